// Eagle library import throughput: eagle::import_eagle_library over a generated
// library of 12-megapixel JPEGs (default 1,000; CORVANE_BENCH_EAGLE_JPEGS) with
// folders, tags and palettes, against import::import_file_list of the very same
// files (hard links), each into a new vault in a child process of its own, best
// of two runs each, until every item has its thumbnails. Prints both in items
// per second and their ratio (goal: Eagle >= 0.8 of the batch import), and the
// longest wait for the catalog writer lock that a probe thread saw during the
// Eagle import (goal <= 100 ms: what a command of the window could have waited).
//
// Usage: eagle_bench [build folder]. The library is made once into
// {build}/bench-data/eagle/lib-{n} and reused.
#include <pthread.h>
#include <sched.h>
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
#include <nlohmann/json.hpp>

#include "app/recording_app.hpp"
#include "import/eagle.hpp"
#include "import/import.hpp"
#include "media/thumbs.hpp"
#include "store/db.hpp"
#include "store/library.hpp"

namespace fs = std::filesystem;
using vips::VImage;
using Json = nlohmann::json;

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

// A textured colour picture, photograph-like for the encoders (as import_bench).
VImage make_picture(int w, int h, int seed) {
  auto band = [&](int cell, int s) {
    return VImage::perlin(w, h, VImage::option()->set("cell_size", cell)->set("uchar", true)->set("seed", s));
  };
  VImage rgb = VImage::bandjoin({band(64 + seed % 7 * 16, seed), band(128, seed + 1), band(23, seed + 2)});
  return rgb.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// A few pictures are encoded; each file is one of them with its number in a
// JPEG comment after SOI, so every file is new content without a thousand encodes.
std::string numbered_jpeg(const std::string& base, int n) {
  const std::string text = fmt::format("corvane eagle bench {}", n);
  const size_t len = text.size() + 2;
  std::string seg = "\xFF\xFE";
  seg += char(len >> 8);
  seg += char(len & 0xFF);
  seg += text;
  return base.substr(0, 2) + seg + base.substr(2);
}

constexpr int kFolders = 10;
constexpr int kTags = 20;

// The library: metadata.json with ten folders (two with children) and one item
// folder per picture, each with Eagle's record (name, ext, tags, folder,
// palette, times). Answers the pictures' paths, in item order.
std::vector<fs::path> ensure_library(const fs::path& lib, int count) {
  const fs::path images = lib / "images";
  fs::create_directories(images);
  Json folders = Json::array();
  for (int f = 0; f < kFolders; ++f) {
    Json folder{{"id", fmt::format("F{}", f)}, {"name", fmt::format("Folder {}", f)}};
    if (f < 2) folder["children"] = {{{"id", fmt::format("F{}c", f)}, {"name", "Child"}}};
    folders.push_back(folder);
  }
  write_all(lib / "metadata.json", Json{{"folders", folders}, {"modificationTime", 1700000000000}}.dump());

  std::vector<fs::path> files(static_cast<size_t>(count));
  std::vector<std::string> bases(8);
  std::mutex mu;
  tbb::parallel_for(0, count, [&](int i) {
    const fs::path dir = images / fmt::format("K{:08}.info", i);
    files[size_t(i)] = dir / fmt::format("photo{:04}.jpg", i);
    if (fs::exists(files[size_t(i)])) return;
    fs::create_directories(dir);
    const size_t b = size_t(i) % bases.size();
    std::string base;
    {
      std::lock_guard lk(mu);
      if (bases[b].empty()) {
        const fs::path tmp = lib / fmt::format("base-{}.jpg", b);
        if (!fs::exists(tmp)) make_picture(4000, 3000, int(b)).write_to_file((tmp.string() + "[Q=90]").c_str());
        bases[b] = read_all(tmp);
      }
      base = bases[b];
    }
    Json meta{{"id", fmt::format("K{:08}", i)},
              {"name", fmt::format("photo{:04}", i)},
              {"ext", "jpg"},
              {"size", 0},
              {"btime", 1600000000000 + int64_t(i) * 1000},
              {"mtime", 1600000000000},
              {"modificationTime", 1600000000000 + int64_t(i) * 1000},
              {"tags", {fmt::format("tag {}", i % kTags), fmt::format(" tag {} ", (i + 7) % kTags), "bench"}},
              {"folders", {fmt::format("F{}", i % kFolders)}},
              {"annotation", i % 3 ? "" : "a note"},
              {"isDeleted", false},
              {"palettes",
               {{{"color", {i % 256, 40, 80}}, {"ratio", 40}}, {{"color", {200, 100, 0}}, {"ratio", 30}},
                {{"color", {10, 20, 30}}, {"ratio", 30}}}}};
    write_all(dir / "metadata.json", meta.dump());
    write_all(files[size_t(i)], numbered_jpeg(base, i));
  });
  return files;
}

// The child: imports into a new vault under `out`, either the library
// ("eagle") or its pictures as a list ("files"), and prints
// "seconds items finished longest_lock_ms".
int run_child(const std::string& how, const fs::path& lib, const fs::path& out) {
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

  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(lib / "images"))
    for (const auto& f : fs::directory_iterator(e.path()))
      if (f.path().extension() == ".jpg") files.push_back(f.path());
  std::sort(files.begin(), files.end());

  // The probe of import_bench: what a command of the window would wait for
  // the writer lock meanwhile, at real-time priority where allowed.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> longest_us{0};
  std::thread probe([&] {
    sched_param sp{};
    sp.sched_priority = 1;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) != 0)
      fmt::print(stderr, "  lock probe runs at normal priority\n");
    while (!stop) {
      auto t0 = std::chrono::steady_clock::now();
      { auto c = state.db->lock(); }
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
      if (us > longest_us) longest_us = us;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  int64_t items = 0;
  std::string error;
  if (how == "eagle") {
    auto n = eagle::import_eagle_library(app, state, lib.string());
    if (n) items = int64_t(*n);
    else error = n.error();
  } else {
    auto n = import::import_file_list(app, state, files);
    if (n) items = *n;
    else error = n.error();
  }
  const double s = seconds_since(t0);
  stop = true;
  probe.join();
  if (!error.empty()) {
    fmt::print(stderr, "{} import failed: {}\n", how, error);
    return 1;
  }
  int64_t finished = 0;
  {
    auto c = state.db->lock();
    auto st = c->prepare("SELECT COUNT(*) FROM assets WHERE thumb_status = 'done'");
    if (st && st->step().value_or(false)) finished = st->column_int64(0);
  }
  fmt::print("{} {} {} {}\n", s, items, finished, double(longest_us) / 1000.0);
  return 0;
}

struct Run {
  double seconds = 0;
  long long items = 0, finished = 0;
  double lock_ms = 0;
};

std::optional<Run> time_child(const std::string& how, const fs::path& lib, const fs::path& out) {
  const std::string self = fmt::format("/proc/{}/exe", ::getpid());
  const std::string cmd =
      fmt::format("{} --run {} {} {}", quote(self), how, quote(lib.string()), quote(out.string()));
  FILE* child = ::popen(cmd.c_str(), "r");
  Run r;
  bool ok = child && std::fscanf(child, "%lf %lld %lld %lf", &r.seconds, &r.items, &r.finished, &r.lock_ms) == 4;
  if (child) ok = ::pclose(child) == 0 && ok;
  fs::remove_all(out);
  if (!ok) return std::nullopt;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--run") return run_child(argv[2], argv[3], argv[4]);
  const fs::path build = fs::absolute(argc > 1 ? fs::path(argv[1]) : fs::path("build"));
  const fs::path data = build / "bench-data" / "eagle";
  const int n = env_int("CORVANE_BENCH_EAGLE_JPEGS", 1000);
  thumbs::init_vips();
  const fs::path lib = data / fmt::format("lib-{}", n);
  fmt::print("preparing an Eagle library of {} JPEGs of 4000 x 3000 in {}\n", n, lib.string());
  std::fflush(stdout);
  auto files = ensure_library(lib, n);
  for (const auto& p : files) (void)read_all(p).size();  // warm the page cache for both

  std::optional<Run> best_eagle, best_files;
  double worst_lock = 0, worst_files_lock = 0;
  for (int round = 0; round < 2; ++round) {
    for (const char* how : {"files", "eagle"}) {
      auto r = time_child(how, lib, data / fmt::format("out-{}", how));
      if (!r) {
        fmt::print(stderr, "the {} run failed\n", how);
        return 1;
      }
      if (r->finished != n) fmt::print(stderr, "  {}: only {} of {} items were finished\n", how, r->finished, n);
      auto& best = std::string(how) == "eagle" ? best_eagle : best_files;
      if (!best || r->seconds < best->seconds) best = r;
      double& worst = std::string(how) == "eagle" ? worst_lock : worst_files_lock;
      worst = std::max(worst, r->lock_ms);
    }
  }
  fmt::print("  import_file_list:     {:.1f} items/s ({:.1f} s, {} items)\n", double(n) / best_files->seconds,
             best_files->seconds, best_files->items);
  fmt::print("  import_eagle_library: {:.1f} items/s ({:.1f} s, {} items)\n", double(n) / best_eagle->seconds,
             best_eagle->seconds, best_eagle->items);
  fmt::print("  eagle / import_file_list: {:.2f} (goal >= 0.80)\n", best_files->seconds / best_eagle->seconds);
  fmt::print("  longest wait for the catalog writer lock during the Eagle import: {:.1f} ms (goal <= 100)\n",
             worst_lock);
  fmt::print("  the same during import_file_list, for comparison: {:.1f} ms\n", worst_files_lock);
  return 0;
}
