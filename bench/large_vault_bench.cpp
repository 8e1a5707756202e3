// A large vault as a restore or a first sync to a new machine leaves it:
// metadata files and grid thumbnails only, no catalog. The application is started
// on it through the test bridge, and each figure is printed beside its reference
// from the same run on the same files:
//   - first answer after start (`boot_state`) against a plain walk that reads
//     every metadata file;
//   - background work until the process is quiet, and the palette rate of the
//     repair pass against `djpeg -scale 1/8` over the same thumbnails on all cores;
//   - the write-all pass over every item file against `cp` of the same files
//     followed by one `sync`;
//   - a word search during a stream of 20 rating edits a second against the same
//     search on the idle catalog;
//   - `library_counts` and the whole grid on the idle catalog.
// A goal missed is marked, never fatal: the run always completes.
//
//   large_vault_bench [BUILD_DIR] [first-answer [RUNS]] [--write-all]
// With "first-answer" only the first figure is taken, RUNS times (default 3) on
// the same vault, each start on a fresh catalog; the median is the figure.
// --write-all measures the write-all figure alone: the catalog is made by the
// metadata scan in this process instead of by the application, and the first
// pass that gives every file the writer's layout runs before the measured one.
// CORVANE_LARGE_ITEMS sets the number of items (default 100,000; the shape
// scales with it) for quick runs. The vault lives in the process's private
// temporary folder and is removed at the end, unless CORVANE_LARGE_KEEP is set
// (to start the application on it again under a profiler).
#include <signal.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <vips/vips.h>

#include "app/app.hpp"
#include "app/recording_app.hpp"
#include "base/util.hpp"
#include "import/import.hpp"
#include "library/browse.hpp"
#include "library/item_edits.hpp"
#include "media/thumbs.hpp"
#include "store/db.hpp"
#include "store/library.hpp"
#include "store/library_settings.hpp"
#include "store/sidecar.hpp"
#include "store/sqlite.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kToken = "large-vault-bench";
// Distinct thumbnails; the others are hard links to them, so that a full-size
// vault costs some 40 MB of disk instead of gigabytes. Every file is still
// opened and decoded on its own.
constexpr int kDistinctThumbs = 256;
// Palettes and djpeg decodes measured over this many thumbnails.
constexpr int64_t kPaletteSample = 20'000;
// Quiet: the process used less than this share of one core over the window.
constexpr double kQuietShare = 0.05;
constexpr auto kQuietWindow = std::chrono::seconds(3);
constexpr auto kQuietLimit = std::chrono::minutes(20);

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

void die(const std::string& what) {
  fmt::print(stderr, "large_vault: {}\n", what);
  std::exit(1);
}

void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) die("cannot write " + p.string());
}

// One figure with its reference and goal.
void report(const std::string& what, bool met, const std::string& detail) {
  fmt::print("  {} {:<44} {}\n", met ? "\u2714" : "\u2718", what, detail);
  std::fflush(stdout);
}

struct Shape {
  int pictures, articles, bookmarks, tags, collections;
  int items() const { return pictures + articles + bookmarks; }
};

Shape shape_for(int items) {
  const double s = items / 100'000.0;
  Shape sh;
  sh.articles = std::max(1, static_cast<int>(5'000 * s));
  sh.bookmarks = std::max(1, static_cast<int>(5'000 * s));
  sh.pictures = std::max(1, items - sh.articles - sh.bookmarks);
  sh.tags = std::max(10, static_cast<int>(2'000 * s));
  sh.collections = std::max(5, static_cast<int>(500 * s));
  return sh;
}

std::string digest_of(int i) { return fmt::format("{:016x}", (static_cast<uint64_t>(i) + 1) * 0x9E3779B97F4A7C15ull); }

// Grid thumbnails fitted into 1000 x 1000 as the importer makes them: smooth
// gradients with a few blocks of colour, JPEG quality 80.
void make_thumbnails(const fs::path& dir, std::vector<fs::path>& out) {
  if (vips_init("large_vault") != 0) die("vips_init failed");
  std::mt19937 rng(7);
  for (int k = 0; k < kDistinctThumbs; ++k) {
    const int w = 1000, h = 560 + static_cast<int>(rng() % 440);
    std::vector<unsigned char> px(static_cast<size_t>(w) * h * 3);
    unsigned char base[3] = {static_cast<unsigned char>(rng()), static_cast<unsigned char>(rng()),
                             static_cast<unsigned char>(rng())};
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        unsigned char* p = &px[(static_cast<size_t>(y) * w + x) * 3];
        p[0] = static_cast<unsigned char>(base[0] + x / 8);
        p[1] = static_cast<unsigned char>(base[1] + y / 6);
        p[2] = static_cast<unsigned char>(base[2] + (x + y) / 10);
      }
    for (int b = 0; b < 6; ++b) {
      int bx = static_cast<int>(rng() % (w - 200)), by = static_cast<int>(rng() % (h - 200));
      unsigned char c[3] = {static_cast<unsigned char>(rng()), static_cast<unsigned char>(rng()),
                            static_cast<unsigned char>(rng())};
      for (int y = by; y < by + 180; ++y)
        for (int x = bx; x < bx + 180; ++x) std::copy(c, c + 3, &px[(static_cast<size_t>(y) * w + x) * 3]);
    }
    VipsImage* img = vips_image_new_from_memory(px.data(), px.size(), w, h, 3, VIPS_FORMAT_UCHAR);
    if (!img) die("vips_image_new_from_memory failed");
    fs::path p = dir / fmt::format("base{}.jpg", k);
    if (vips_jpegsave(img, p.c_str(), "Q", 80, nullptr) != 0) die("vips_jpegsave failed");
    g_object_unref(img);
    out.push_back(p);
  }
}

// The vault: collections in a tree, pictures under originals (metadata files
// only), articles of about 3,000 words and bookmarks under meta, a grid thumbnail
// for every item. The files carry a comment line the writer does not write, as
// files of another version would, so the write-all pass has every file to do.
void generate(const fs::path& vault, const Shape& sh) {
  std::mt19937_64 rng(42);
  for (const char* d : {"originals", "meta", "collections", "thumbs", "favicons", "inbox"})
    fs::create_directories(vault / d);

  std::vector<std::string> words;
  for (int i = 0; i < 4000; ++i) words.push_back(fmt::format("{}{}", "kalimeroputsa"[i % 13], i * 7919 % 100'000));
  std::vector<std::string> uids;
  for (int c = 0; c < sh.collections; ++c) {
    uids.push_back(fmt::format("c-{:016x}", static_cast<uint64_t>(c + 1) * 0xC2B2AE3D27D4EB4Full));
    sidecar::CollectionMeta m;
    m.name = fmt::format("Collection {}", c);
    // Five trees, each branch a little deeper than its parent.
    if (c >= 5) m.parent = uids[static_cast<size_t>(rng() % c)];
    write_file(vault / "collections" / (uids.back() + ".toml"), *m.to_toml());
  }

  std::vector<fs::path> thumbs;
  fs::path bases = vault.parent_path() / "thumb-bases";
  fs::create_directories(bases);
  make_thumbnails(bases, thumbs);

  const std::string header = "# written by an older version\n";
  for (int i = 0; i < sh.items(); ++i) {
    const std::string digest = digest_of(i);
    const std::string hh = digest.substr(0, 2);
    const bool article = i % 20 == 1 && i / 20 < sh.articles;
    const bool bookmark = i % 20 == 2 && i / 20 < sh.bookmarks;
    sidecar::Sidecar rec;
    rec.added = sidecar::rfc3339(1'600'000'000 + i * 600LL);
    rec.updated = rec.added;
    rec.rating = static_cast<int64_t>(rng() % 6);
    for (int t = static_cast<int>(rng() % 5); t > 0; --t) rec.tags.push_back(fmt::format("tag {}", rng() % sh.tags));
    std::sort(rec.tags.begin(), rec.tags.end());
    rec.tags.erase(std::unique(rec.tags.begin(), rec.tags.end()), rec.tags.end());
    if (rng() % 3 != 0) rec.collections.push_back(uids[rng() % uids.size()]);
    if (!rec.collections.empty() && rng() % 50 == 0) rec.pinned = rec.collections;
    fs::path meta;
    if (article || bookmark) {
      rec.kind = article ? "article" : "bookmark";
      rec.name = fmt::format("{} {}", *rec.kind, i);
      rec.title = fmt::format("A page about {} and {}", words[rng() % words.size()], words[rng() % words.size()]);
      rec.source_url = fmt::format("https://site{}.example.org/page/{}", i % 800, i);
      rec.bookmark = sidecar::BookmarkMeta{fmt::format("Site {}", i % 800), std::nullopt, std::nullopt};
      if (article) {
        std::string text;
        for (int w = 0; w < 3000; ++w) {
          text += words[rng() % words.size()];
          text += w % 17 == 16 ? ".\n\n" : " ";
        }
        rec.content = std::move(text);
      }
      fs::create_directories(vault / "meta" / hh);
      meta = vault / "meta" / hh / (digest + ".corvane");
    } else {
      rec.name = fmt::format("IMG_{:05}.jpg", i);
      rec.file.format = "jpg";
      rec.file.width = 4000 + static_cast<int64_t>(rng() % 2000);
      rec.file.height = 3000;
      rec.file.size = 2'000'000 + static_cast<int64_t>(rng() % 3'000'000);
      fs::create_directories(vault / "originals" / hh);
      meta = vault / "originals" / hh / (digest + ".jpg.corvane");
    }
    auto text = rec.to_toml();
    if (!text) die("to_toml: " + text.error());
    write_file(meta, header + *text);
    std::error_code ec;
    fs::create_hard_link(thumbs[static_cast<size_t>(i) % thumbs.size()],
                         thumbs::thumb_path(vault / "thumbs", digest, "grid"), ec);
    if (ec) die("link: " + ec.message());
  }
}

// The least a first start must do: read every metadata file once.
double plain_walk_ms(const fs::path& vault, size_t* files) {
  auto t0 = Clock::now();
  size_t n = 0;
  for (const char* top : {"collections", "originals", "meta"}) {
    for (const auto& e : fs::recursive_directory_iterator(vault / top)) {
      if (!e.is_regular_file()) continue;
      auto text = util::read_file(e.path());
      if (!text) die("cannot read " + e.path().string());
      ++n;
    }
  }
  if (files) *files = n;
  return ms_since(t0);
}

double cpu_seconds(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string line;
  std::getline(f, line);
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
    if (i == 15) break;
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Bridge {
  pid_t pid = -1;
  int port = 0;
};

Bridge start_bridge(const fs::path& build, const fs::path& config, const fs::path& home, const fs::path& log) {
  Bridge b;
  b.port = 20000 + static_cast<int>(getpid() % 20000);
  b.pid = fork();
  if (b.pid < 0) die("fork failed");
  if (b.pid == 0) {
    setenv("HOME", home.c_str(), 1);
    setenv("CORVANE_CONFIG_DIR", config.c_str(), 1);
    setenv("CORVANE_TEST_TOKEN", kToken, 1);
    setenv("CORVANE_OFFLINE", "1", 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_CACHE_HOME");
    FILE* err = std::fopen(log.c_str(), "w");
    if (err) dup2(fileno(err), 2);
    std::string exe = (build / "corvane").string(), port = std::to_string(b.port);
    execl(exe.c_str(), exe.c_str(), "--test-bridge", port.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return b;
}

// Waits for the first successful answer of `boot_state`; ms since `t0`.
double first_answer(const Bridge& b, Clock::time_point t0) {
  httplib::Client client("127.0.0.1", b.port);
  client.set_connection_timeout(std::chrono::milliseconds(200));
  client.set_read_timeout(std::chrono::seconds(60));
  for (;;) {
    int status = 0;
    if (waitpid(b.pid, &status, WNOHANG) == b.pid) die("the application ended during start-up");
    auto res = client.Post("/invoke/boot_state", httplib::Headers{{"x-test-token", kToken}}, "{}", "application/json");
    if (res && res->status == 200) {
      auto body = nlohmann::json::parse(res->body, nullptr, false);
      if (body.is_object() && body.value("ok", false)) return ms_since(t0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Seconds until the process used less than kQuietShare of a core over a whole window.
double until_quiet(const Bridge& b, Clock::time_point t0) {
  std::vector<std::pair<Clock::time_point, double>> samples;
  for (;;) {
    auto now = Clock::now();
    samples.emplace_back(now, cpu_seconds(b.pid));
    while (samples.size() > 1 && now - samples[1].first >= kQuietWindow) samples.erase(samples.begin());
    const auto span = now - samples.front().first;
    if (span >= kQuietWindow) {
      double used = samples.back().second - samples.front().second;
      if (used / std::chrono::duration<double>(span).count() < kQuietShare)
        return std::chrono::duration<double>(samples.front().first - t0).count();
    }
    if (now - t0 > kQuietLimit) return std::chrono::duration<double>(now - t0).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

void stop_bridge(Bridge& b) {
  if (b.pid <= 0) return;
  kill(b.pid, SIGTERM);
  int status = 0;
  waitpid(b.pid, &status, 0);
  b.pid = -1;
}

// Thumbnails per second that `djpeg -scale 1/8` decodes, one process per file,
// spread over every core.
double djpeg_rate(const fs::path& thumbs, size_t sample) {
  fs::path list = thumbs.parent_path().parent_path() / "djpeg-list";
  {
    std::ofstream f(list);
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(thumbs)) {
      if (n == sample) break;
      if (e.path().string().ends_with("_grid.jpg")) {
        f << e.path().string() << '\n';
        ++n;
      }
    }
    sample = n;
  }
  std::string cmd = fmt::format(
      "xargs -a '{}' -P {} -n 64 sh -c 'for f; do djpeg -scale 1/8 \"$f\" > /dev/null || exit 1; done' _",
      list.string(), std::thread::hardware_concurrency());
  auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) return 0;
  return static_cast<double>(sample) / (ms_since(t0) / 1000.0);
}

double thread_cpu_ms() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Median wall time of `runs` calls after a warming one; the median CPU time of
// the calling thread goes to `cpu_ms`: on a machine others keep busy it shows
// what the call itself costs.
template <typename F>
double median_ms(int runs, F&& f, double* cpu_ms = nullptr) {
  f();  // warm
  std::vector<double> ms, cpu;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    double c0 = thread_cpu_ms();
    f();
    cpu.push_back(thread_cpu_ms() - c0);
    ms.push_back(ms_since(t0));
  }
  std::sort(ms.begin(), ms.end());
  std::sort(cpu.begin(), cpu.end());
  if (cpu_ms) *cpu_ms = cpu[cpu.size() / 2];
  return ms[ms.size() / 2];
}

void print_load() {
  std::FILE* p = popen("uptime", "r");
  char line[256] = {};
  if (p && std::fgets(line, sizeof line, p)) fmt::print("  machine load at the end: {}", line);
  if (p) pclose(p);
}

// Every item file changed in the catalog, then the write-all pass, against cp of
// the same files followed by one sync. Meanwhile a stand-in command takes the
// catalog lock every 20 ms: its longest wait is what a command waits behind the pass.
void write_all_figure(db::Db& db, const fs::path& vault, const fs::path& work, int64_t items) {
  {
    auto conn = db.lock();
    (void)conn->exec("UPDATE assets SET rating = (COALESCE(rating, 0) + 1) % 6");
  }
  std::atomic<bool> done{false};
  std::vector<double> waits;
  std::thread command([&] {
    while (!done) {
      auto t = Clock::now();
      { auto conn = db.lock(); waits.push_back(ms_since(t)); }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto w0 = Clock::now();
  const size_t written = sidecar::write_all_pass(db, vault);
  const double write_s = ms_since(w0) / 1000;
  done = true;
  command.join();
  std::sort(waits.begin(), waits.end());
  const double write_rate = static_cast<double>(written) / write_s;
  fs::path copy = work / "copy";
  fs::create_directories(copy);
  std::string cmd = fmt::format("cp -r '{}' '{}' '{}' && sync", (vault / "originals").string(),
                                (vault / "meta").string(), copy.string());
  auto c0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) die("cp failed");
  const double cp_rate = static_cast<double>(items) / (ms_since(c0) / 1000);
  report("write-all of every item file", write_rate >= 2000 && write_rate >= 0.3 * cp_rate,
         fmt::format("{} files, {:.0f} files/s; cp + sync {:.0f} files/s; ratio {:.2f} (goals >= 2000/s, >= 0.30)",
                     written, write_rate, cp_rate, write_rate / cp_rate));
  if (!waits.empty())
    fmt::print("  a command's wait for the catalog during the pass: median {:.1f} ms, p99 {:.1f} ms, longest {:.1f} ms "
               "({} waits)\n",
               waits[waits.size() / 2], waits[waits.size() * 99 / 100], waits.back(), waits.size());
}

// The write-all figure on a catalog the metadata scan makes here.
void write_all_alone(const fs::path& vault, const fs::path& work) {
  auto conn = db::open(work / "catalog.db");
  if (!conn) die(conn.error());
  auto t0 = Clock::now();
  auto scanned = sidecar::scan(*conn, vault);
  if (!scanned) die(scanned.error());
  fmt::print("  scanned {} items in {:.1f} s\n", scanned->added, ms_since(t0) / 1000);
  db::Db db(std::move(*conn));
  t0 = Clock::now();
  const size_t normalised = sidecar::write_all_pass(db, vault);
  fmt::print("  first pass (every file to the writer's layout): {} files in {:.1f} s\n", normalised,
             ms_since(t0) / 1000);
  write_all_figure(db, vault, work, static_cast<int64_t>(scanned->added));
  print_load();
  db.lock()->close();
  std::error_code ec;
  fs::remove_all(util::private_temp_dir(), ec);
}

}  // namespace

// The run's files are removed at the end unless CORVANE_LARGE_KEEP asks to keep them.
int leave(const fs::path& work) {
  if (std::getenv("CORVANE_LARGE_KEEP")) {
    fmt::print("  kept: {}\n", work.string());
    return 0;
  }
  std::error_code ec;
  fs::remove_all(util::private_temp_dir(), ec);
  return 0;
}

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bool write_all_only = false, first_answer_only = false;
  int first_answer_runs = 3;
  fs::path build = "build";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--write-all") {
      write_all_only = true;
    } else if (arg == "first-answer") {
      first_answer_only = true;
      if (i + 1 < argc && std::atoi(argv[i + 1]) > 0) first_answer_runs = std::atoi(argv[++i]);
    } else {
      build = argv[i];
    }
  }
  build = fs::absolute(build);
  if (!write_all_only && !fs::exists(build / "corvane")) die("no corvane in " + build.string());
  const Shape sh = shape_for(env_int("CORVANE_LARGE_ITEMS", 100'000));
  const fs::path work = util::private_temp_dir() / "large_vault";
  const fs::path vault = work / "vault", config = work / "config", home = work / "home";
  fs::create_directories(home);
  fs::create_directories(config);

  auto t0 = Clock::now();
  generate(vault, sh);
  fmt::print("  generated {} pictures, {} articles, {} bookmarks, {} tags, {} collections in {:.1f} s\n", sh.pictures,
             sh.articles, sh.bookmarks, sh.tags, sh.collections, ms_since(t0) / 1000);
  if (auto r = library::write_library_path(config, vault); !r) die(r.error());
  if (auto r = library::register_vault(config, vault); !r) die(r.error());
  if (write_all_only) {
    write_all_alone(vault, work);
    return 0;
  }

  // 1. First answer after start, against a plain walk over the same files (both warm).
  size_t files = 0;
  plain_walk_ms(vault, &files);
  const double walk = plain_walk_ms(vault, &files);
  if (first_answer_only) {
    const int runs = first_answer_runs;
    auto catalog = library::db_path(config, vault);
    if (!catalog) die(catalog.error());
    std::vector<double> firsts, walks;
    for (int r = 0; r < runs; ++r) {
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(catalog->string() + suffix);
      walks.push_back(plain_walk_ms(vault, &files));
      Bridge b = start_bridge(build, config, home, work / fmt::format("bridge-{}.log", r));
      firsts.push_back(first_answer(b, Clock::now()));
      stop_bridge(b);
      fmt::print("  run {}: first answer {:.0f} ms, plain walk {:.0f} ms\n", r + 1, firsts.back(), walks.back());
    }
    std::sort(firsts.begin(), firsts.end());
    std::sort(walks.begin(), walks.end());
    const double first = firsts[firsts.size() / 2], median_walk = walks[walks.size() / 2];
    report("first answer after start", first <= 5000 && first <= 4 * median_walk,
           fmt::format("median of {}: {:.0f} ms; plain walk reading {} metadata files {:.0f} ms; ratio {:.2f} "
                       "(goals <= 5000 ms, <= 4.00)",
                       runs, first, files, median_walk, first / median_walk));
    print_load();
    return leave(work);
  }
  Bridge bridge = start_bridge(build, config, home, work / "bridge.log");
  const auto started = Clock::now();
  const double first = first_answer(bridge, started);
  report("first answer after start", first <= 5000 && first <= 4 * walk,
         fmt::format("{:.0f} ms; plain walk reading {} metadata files {:.0f} ms; ratio {:.2f} (goals <= 5000 ms, "
                     "<= 4.00)",
                     first, files, walk, first / walk));

  // 2. Background work (write-all, repair pass with palettes, back-fills) until quiet.
  const double quiet = until_quiet(bridge, started);
  stop_bridge(bridge);
  fmt::print("  background work until quiet: {:.1f} s after start ({:.1f} s after the first answer)\n", quiet,
             quiet - first / 1000);

  auto catalog = library::db_path(config, vault);
  if (!catalog) die(catalog.error());
  auto writer = db::open(*catalog);
  auto reader = db::open_reader(*catalog);
  if (!writer || !reader) die("cannot open the catalog the application made");
  auto state = std::make_shared<AppState>();
  state->root = vault;
  state->config = config;
  state->db = std::make_shared<db::Db>(std::move(*writer));
  state->reader = std::make_shared<db::Reader>(std::move(*reader));
  if (auto w = browse::watch_text_changes(*state->db->lock()); !w) die(w.error());
  int64_t items = 0, palettes = 0;
  {
    auto conn = state->db->lock();
    auto st = conn->prepare("SELECT count(*), count(palette) FROM assets");
    if (st && *st->step()) {
      items = st->column_int64(0);
      palettes = st->column_int64(1);
    }
  }
  fmt::print("  catalog after the run: {} items, {} with a palette\n", items, palettes);

  // 3. The palette rate of the repair pass alone, against djpeg on all cores,
  // over a sample of the same size.
  const int64_t sample = std::min<int64_t>(items, kPaletteSample);
  {
    auto conn = state->db->lock();
    auto st = conn->prepare("UPDATE assets SET palette = NULL, thumb_status = 'pending' WHERE id <= ?1");
    if (st) (void)st->bind(1, sample).run();
  }
  RecordingApp app;
  app.manage(state);
  auto p0 = Clock::now();
  import::reconcile(state->db, vault, app);
  const double palette_rate = static_cast<double>(sample) / (ms_since(p0) / 1000);
  const double djpeg = djpeg_rate(vault / "thumbs", static_cast<size_t>(sample));
  report("palettes from thumbnails", palette_rate >= 0.5 * djpeg,
         fmt::format("{:.0f}/s; djpeg -scale 1/8 on {} cores {:.0f}/s; ratio {:.2f} (goal >= 0.50)", palette_rate,
                     std::thread::hardware_concurrency(), djpeg, djpeg > 0 ? palette_rate / djpeg : 0.0));

  // 4. Idle reads: the sidebar counts and the whole grid.
  double cpu = 0;
  const double counts = median_ms(9, [&] {
    auto r = browse::library_counts(*state);
    if (!r) die(r.error());
  }, &cpu);
  report("library_counts, idle", counts < 50, fmt::format("{:.1f} ms, calling thread's cpu {:.1f} ms (goal < 50)", counts, cpu));
  auto search = [&](const browse::SearchArgs& args) {
    auto conn = state->reader->lock();
    auto r = browse::search_assets_json(*conn, vault, args, state->reader->scan_helpers(conn));
    if (!r) die(r.error());
  };
  const double grid = median_ms(7, [&] { search(browse::SearchArgs{.query = ""}); }, &cpu);
  report("whole grid, idle", grid < 300, fmt::format("{:.1f} ms, calling thread's cpu {:.1f} ms (goal < 300)", grid, cpu));

  // 5. A word no item holds, idle and during 20 rating edits a second.
  const browse::SearchArgs absent{.query = "quixotry"};
  const double idle = median_ms(9, [&] { search(absent); });
  std::vector<int64_t> ids;
  {
    auto conn = state->db->lock();
    auto st = conn->prepare("SELECT id FROM assets WHERE id % 97 = 5 ORDER BY id");
    while (st && *st->step()) ids.push_back(st->column_int64(0));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> edits{0};
  std::thread editor([&] {
    for (size_t i = 0; !stop; ++i) {
      if (auto r = item_edits::set_rating(*state, ids[i % ids.size()], static_cast<int64_t>(i % 6)); !r)
        die("set_rating: " + r.error());
      ++edits;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  while (edits < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double busy = median_ms(15, [&] { search(absent); });
  stop = true;
  editor.join();
  report("word search during 20 edits/s", busy <= 2 * idle && busy < 200,
         fmt::format("{:.1f} ms; idle {:.1f} ms; ratio {:.2f} (goals <= 2.00, < 200 ms); {} edits", busy, idle,
                     busy / idle, edits.load()));

  // 6. Write-all of every item file, each changed, against cp of the same files and one sync.
  write_all_figure(*state->db, vault, work, items);

  print_load();
  {
    auto lock = state->reader->lock();
    state->reader->close(lock);
  }
  state->db->lock()->close();
  return leave(work);
}
