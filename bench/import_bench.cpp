// Batch import throughput: import::import_file_list over generated 12-megapixel
// JPEGs and 3-megapixel PNGs into an empty vault, until every item has its thumbnails,
// against the same work done by command-line tools on all cores (xxhsum -H3,
// cp, and vipsthumbnail at both sizes, per file, over xargs -P). Prints items
// per second of each and their ratio (ours / reference; goal >= 1.5), the
// import's peak memory (goal < 2 GiB) and the longest wait for the catalog
// writer lock seen by a probe thread during the import (goal <= 100 ms: that
// is how long a command of the window could have been kept waiting).
//
// Usage: import_bench [build folder]. The pictures are made once into
// {build}/bench-data/import/src-* and reused. The quick size (120 JPEGs and 24
// PNGs) always runs; CORVANE_BENCH_BIG=1 adds the large one (1,000 and 200).
// CORVANE_BENCH_IMPORT_JPEGS and CORVANE_BENCH_IMPORT_PNGS replace the quick counts.
// The import runs in a child process (this program again, with --run-import)
// so that its peak memory is its own, not that of the picture generation.
//
// Then the two commands on one list of files: `import_paths` (each file
// imported as it would be alone, files in parallel) against `import_folder`
// (the batch importer) on the same generated 12-megapixel JPEGs (default 200,
// CORVANE_BENCH_PATHS_JPEGS), each into a new vault in a child process of its
// own (--run-command), best of two runs each. Prints both in items per second
// and their ratio (goal: import_paths >= 0.9 of import_folder).
// `import_bench --commands-only [build folder]` runs this comparison alone.
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "store/db.hpp"
#include "import/import.hpp"
#include "store/library.hpp"
#include "app/recording_app.hpp"
#include "media/thumbs.hpp"

namespace fs = std::filesystem;
using vips::VImage;

namespace {

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void write_all(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(bytes.data(), std::streamsize(bytes.size()));
}

// A textured colour picture (three Perlin bands), photograph-like for the encoders.
VImage make_picture(int w, int h, int seed) {
  auto band = [&](int cell, int s) {
    return VImage::perlin(w, h, VImage::option()->set("cell_size", cell)->set("uchar", true)->set("seed", s));
  };
  VImage rgb = VImage::bandjoin({band(64 + seed % 7 * 16, seed), band(128, seed + 1), band(23, seed + 2)});
  return rgb.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Every file must be new content for the importer, but encoding a thousand
// 12-megapixel pictures would take longer than the import itself. So a few
// pictures are encoded and each file is one of them with its number written
// into a comment: a JPEG COM segment after SOI, a PNG tEXt chunk after IHDR.
std::string numbered_jpeg(const std::string& base, int n) {
  const std::string text = fmt::format("corvane bench {}", n);
  const size_t len = text.size() + 2;
  std::string seg = "\xFF\xFE";
  seg += char(len >> 8);
  seg += char(len & 0xFF);
  seg += text;
  return base.substr(0, 2) + seg + base.substr(2);
}

// The CRC-32 of PNG chunks (polynomial 0xEDB88320, bit by bit: a few bytes per file).
uint32_t png_crc(const std::string& bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return c ^ 0xFFFFFFFFu;
}

std::string numbered_png(const std::string& base, int n) {
  const std::string data = fmt::format("Comment{}corvane bench {}", '\0', n);
  std::string chunk;
  for (int shift : {24, 16, 8, 0}) chunk += char((data.size() >> shift) & 0xFF);
  std::string body = "tEXt" + data;
  chunk += body;
  const uint32_t crc = png_crc(body);
  for (int shift : {24, 16, 8, 0}) chunk += char((crc >> shift) & 0xFF);
  const size_t after_ihdr = 8 + 25;  // signature, then the 13-byte IHDR chunk with length, type and CRC
  return base.substr(0, after_ihdr) + chunk + base.substr(after_ihdr);
}

std::vector<fs::path> ensure_files(const fs::path& dir, const std::string& ext, int count, int distinct, int w,
                                   int h, const char* save_opts) {
  fs::create_directories(dir);
  std::vector<std::string> bases(size_t(std::min(count, distinct)));
  std::vector<fs::path> files;
  const char* stem = ext == "jpg" ? "photo" : "scan";
  for (int i = 0; i < count; ++i) files.push_back(dir / fmt::format("{}{:04}.{}", stem, i, ext));
  tbb::parallel_for(size_t(0), files.size(), [&](size_t i) {
    if (fs::exists(files[i])) return;
    const size_t b = i % bases.size();
    // Each base is made by the first file that needs it; the others wait for it.
    static std::mutex mu;
    std::string base;
    {
      std::lock_guard lk(mu);
      if (bases[b].empty()) {
        fs::path tmp = dir / fmt::format("base-{}.{}", b, ext);
        const int seed = int(b) + (ext == "png" ? 100 : 0);
        if (!fs::exists(tmp)) make_picture(w, h, seed).write_to_file((tmp.string() + save_opts).c_str());
        bases[b] = read_all(tmp);
      }
      base = bases[b];
    }
    write_all(files[i], ext == "jpg" ? numbered_jpeg(base, int(i)) : numbered_png(base, int(i)));
  });
  return files;
}

// The reference: per file, its digest, a copy, and both thumbnail sizes, the
// files spread over all cores by xargs.
double run_reference(const std::vector<fs::path>& files, const fs::path& out) {
  fs::remove_all(out);
  fs::create_directories(out / "copies");
  fs::create_directories(out / "thumbs");
  fs::path list = out / "files.txt";
  {
    std::ofstream f(list);
    for (const auto& p : files) f << p.string() << '\n';
  }
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::string script =
      "for f; do xxhsum -H3 \"$f\" >/dev/null 2>&1 && cp \"$f\" \"$OUT/copies/\" && "
      "vipsthumbnail -s 1600 -o \"$OUT/thumbs/%s_preview.jpg[Q=88,strip]\" \"$f\" && "
      "vipsthumbnail -s 1000 -o \"$OUT/thumbs/%s_grid.jpg[Q=88,strip]\" \"$f\" || exit 255; done";
  const std::string cmd = fmt::format("OUT={} xargs -a {} -d '\\n' -P {} -n 2 sh -c {} sh", quote(out.string()),
                                      quote(list.string()), cores, quote(script));
  auto t0 = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) fmt::print(stderr, "  the reference reported a failure\n");
  return seconds_since(t0);
}

// The child: imports every file of `src` into a new vault under `out`, and
// prints "seconds items peak_kib longest_lock_ms".
int run_import(const fs::path& src, const fs::path& out) {
  thumbs::init_vips();
  fs::remove_all(out);
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(src)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("base-")) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  const fs::path root = out / "vault";
  if (auto r = library::ensure_dirs(root); !r) {
    fmt::print(stderr, "{}\n", r.error());
    return 1;
  }
  auto conn = db::open(out / "catalog.db");
  if (!conn) {
    fmt::print(stderr, "{}\n", conn.error());
    return 1;
  }
  AppState state;
  state.db = std::make_shared<db::Db>(std::move(*conn));
  state.root = root;
  RecordingApp app;

  // What a command of the window would wait for the writer lock meanwhile.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> longest_us{0};
  std::thread probe([&] {
    // Real-time priority where allowed, so that the figure is the lock's and
    // not the scheduler's on a busy machine.
    sched_param sp{};
    sp.sched_priority = 1;
    const bool realtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0;
    if (!realtime) fmt::print(stderr, "  lock probe runs at normal priority\n");
    while (!stop) {
      auto t0 = std::chrono::steady_clock::now();
      { auto c = state.db->lock(); }
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
      if (us > longest_us) longest_us = us;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  auto n = import::import_file_list(app, state, files);
  const double s = seconds_since(t0);
  stop = true;
  probe.join();
  if (!n) {
    fmt::print(stderr, "import failed: {}\n", n.error());
    return 1;
  }
  int64_t done = 0;
  {
    auto c = state.db->lock();
    auto st = c->prepare("SELECT COUNT(*) FROM assets WHERE thumb_status = 'done' AND palette IS NOT NULL");
    if (st && st->step().value_or(false)) done = st->column_int64(0);
  }
  if (done != int64_t(files.size()))
    fmt::print(stderr, "  only {} of {} items were finished\n", done, files.size());
  struct rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  fmt::print("{} {} {} {}\n", s, *n, ru.ru_maxrss, double(longest_us) / 1000.0);
  return 0;
}

// The child of the command comparison: runs `command` ("folder" or "paths")
// over the files of `src` into a new vault under `out`, until every item has
// its thumbnails and metadata file, and prints "seconds items".
int run_command(const std::string& command, const fs::path& src, const fs::path& out) {
  thumbs::init_vips();
  fs::remove_all(out);
  const fs::path root = out / "vault";
  if (auto r = library::ensure_dirs(root); !r) {
    fmt::print(stderr, "{}\n", r.error());
    return 1;
  }
  auto conn = db::open(out / "catalog.db");
  if (!conn) {
    fmt::print(stderr, "{}\n", conn.error());
    return 1;
  }
  AppState state;
  state.db = std::make_shared<db::Db>(std::move(*conn));
  state.root = root;
  state.config = out / "config";
  RecordingApp app;
  std::vector<std::string> paths;
  for (const auto& e : fs::directory_iterator(src))
    if (e.is_regular_file()) paths.push_back(e.path().string());
  std::sort(paths.begin(), paths.end());

  auto t0 = std::chrono::steady_clock::now();
  auto n = command == "paths" ? importcmd::import_paths(app, state, paths, std::nullopt)
                              : importcmd::import_folder(app, state, src.string());
  const double s = seconds_since(t0);
  if (!n) {
    fmt::print(stderr, "{} failed: {}\n", command, n.error());
    return 1;
  }
  int64_t done = 0;
  {
    auto c = state.db->lock();
    auto st = c->prepare(
        "SELECT COUNT(*) FROM assets WHERE thumb_status = 'done' AND palette IS NOT NULL AND sidecar_mtime IS NOT NULL");
    if (st && st->step().value_or(false)) done = st->column_int64(0);
  }
  if (done != int64_t(paths.size()))
    fmt::print(stderr, "  {}: only {} of {} items were finished\n", command, done, paths.size());
  fmt::print("{} {}\n", s, done);
  return 0;
}

// Runs the command comparison child once; answers its seconds (0 on failure).
double time_command(const std::string& command, const fs::path& src, const fs::path& out) {
  const std::string self = fmt::format("/proc/{}/exe", ::getpid());
  std::string cmd = fmt::format("{} --run-command {} {} {}", quote(self), command, quote(src.string()),
                                quote(out.string()));
  FILE* child = ::popen(cmd.c_str(), "r");
  double secs = 0;
  long long items = 0;
  bool ok = child && std::fscanf(child, "%lf %lld", &secs, &items) == 2;
  if (child) ok = ::pclose(child) == 0 && ok;
  fs::remove_all(out);
  return ok ? secs : 0;
}

int compare_commands(const fs::path& data) {
  const int n = env_int("CORVANE_BENCH_PATHS_JPEGS", 200);
  const fs::path src = data / fmt::format("paths-src-{}", n);
  fmt::print("preparing {} JPEGs of 4000 x 3000 in {}\n", n, src.string());
  std::fflush(stdout);
  auto made = ensure_files(src, "jpg", n, 8, 4000, 3000, "[Q=90]");
  // The folder both commands take holds exactly these files (the encoded bases
  // stay outside it), linked rather than copied.
  const fs::path folder_in = src / "files";
  std::vector<fs::path> files;
  fs::create_directories(folder_in);
  for (const auto& p : made) {
    const fs::path link = folder_in / p.filename();
    std::error_code ec;
    if (!fs::exists(link)) fs::create_hard_link(p, link, ec);
    if (ec) fs::copy_file(p, link, ec);
    files.push_back(link);
  }
  for (const auto& p : files) (void)read_all(p).size();
  double folder = 0, paths = 0;
  for (int round = 0; round < 2; ++round) {
    for (const char* command : {"folder", "paths"}) {
      const double s = time_command(command, folder_in, data / fmt::format("cmd-{}", command));
      if (s <= 0) {
        fmt::print(stderr, "the {} run failed\n", command);
        return 1;
      }
      double& best = std::string(command) == "folder" ? folder : paths;
      if (best == 0 || s < best) best = s;
    }
  }
  const double items = double(files.size());
  fmt::print("import_folder: {:.1f} items/s ({:.1f} s, {} items)\n", items / folder, folder, files.size());
  fmt::print("import_paths:  {:.1f} items/s ({:.1f} s, {} items)\n", items / paths, paths, files.size());
  fmt::print("import_paths / import_folder: {:.2f} (goal >= 0.90)\n", folder / paths);
  return 0;
}

// One size of the import against the shell pipeline, each ratio beside its
// reference. False when the import run failed.
bool measure_import(const fs::path& data, int njpeg, int npng) {
  // The source folder holds exactly this run's files.
  fs::path src = data / fmt::format("src-{}-{}", njpeg, npng);
  fmt::print("preparing {} JPEGs of 4000 x 3000 and {} PNGs of 2000 x 1500 in {}\n", njpeg, npng, src.string());
  std::fflush(stdout);
  auto jpegs = ensure_files(src, "jpg", njpeg, 8, 4000, 3000, "[Q=90]");
  auto pngs = ensure_files(src, "png", npng, 4, 2000, 1500, "[compression=6]");
  std::vector<fs::path> all = jpegs;
  all.insert(all.end(), pngs.begin(), pngs.end());

  // Warm the page cache once for both.
  for (const auto& p : all) (void)read_all(p).size();

  double ref = run_reference(all, data / "ref");
  fs::remove_all(data / "ref");

  // This very program (this process's executable, also when a rebuild has
  // replaced its file meanwhile).
  const std::string self = fmt::format("/proc/{}/exe", ::getpid());
  const fs::path out = data / "ours";
  std::string cmd = fmt::format("{} --run-import {} {}", quote(self), quote(src.string()), quote(out.string()));
  FILE* child = ::popen(cmd.c_str(), "r");
  double ours = 0, lock_ms = 0;
  long long items = 0, peak_kib = 0;
  bool ok = child && std::fscanf(child, "%lf %lld %lld %lf", &ours, &items, &peak_kib, &lock_ms) == 4;
  if (child) ok = ::pclose(child) == 0 && ok;
  fs::remove_all(out);
  if (!ok) {
    fmt::print(stderr, "the import run failed\n");
    return false;
  }
  const double n = double(all.size());
  fmt::print("  reference (xxhsum + cp + vipsthumbnail x2, xargs -P): {:.1f} items/s ({:.1f} s)\n", n / ref, ref);
  fmt::print("  import_file_list: {:.1f} items/s ({:.1f} s, {} items)\n", n / ours, ours, items);
  fmt::print("  import ratio, {} + {} files: {:.2f} beside the shell pipeline's 1.00 (goal >= 1.50)\n", njpeg, npng,
             ref / ours);
  fmt::print("  import peak memory: {:.0f} MiB (goal < 2048)\n", double(peak_kib) / 1024.0);
  fmt::print("  longest wait for the catalog writer lock: {:.1f} ms (goal <= 100)\n", lock_ms);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--run-import") return run_import(argv[2], argv[3]);
  if (argc == 5 && std::string(argv[1]) == "--run-command") return run_command(argv[2], argv[3], argv[4]);
  if (argc >= 2 && std::string(argv[1]) == "--commands-only") {
    thumbs::init_vips();
    fs::path build = fs::absolute(argc > 2 ? fs::path(argv[2]) : fs::path("build"));
    return compare_commands(build / "bench-data" / "import");
  }

  fs::path build = fs::absolute(argc > 1 ? fs::path(argv[1]) : fs::path("build"));
  fs::path data = build / "bench-data" / "import";
  thumbs::init_vips();
  if (!measure_import(data, env_int("CORVANE_BENCH_IMPORT_JPEGS", 120), env_int("CORVANE_BENCH_IMPORT_PNGS", 24)))
    return 1;
  if (env_int("CORVANE_BENCH_BIG", 0) == 1 && !measure_import(data, 1000, 200)) return 1;
  return compare_commands(data);
}
