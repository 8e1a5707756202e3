// The quiet rescan: a vault of 100,000 items whose files have not changed since
// the last scan, against a bare `find` of the same folders printing modification
// times (the least any scan must do: list every folder and stat every file).
// Both run with a warm cache; the figure is the ratio of the best of several runs.
//
//   scan_bench [BUILD_DIR] [ITEMS]
// The vault is generated in the process's private temporary folder and removed
// at the end; BUILD_DIR (the runner's argument) is not used.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "store/db.hpp"
#include "store/sidecar.hpp"
#include "store/sqlite.hpp"
#include "base/util.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void write_file(const fs::path& p, std::string_view bytes) {
  FILE* f = std::fopen(p.c_str(), "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    std::perror(p.c_str());
    std::exit(1);
  }
  std::fclose(f);
}

// Items spread over 256 folders like real digests, each with a small stored file
// and its metadata file; a few bookmarks under meta and a few collections.
void generate(const fs::path& vault, int items) {
  const int collections = 40;
  fs::create_directories(vault / "collections");
  for (int c = 0; c < collections; ++c) {
    sidecar::CollectionMeta m;
    m.name = fmt::format("Collection {}", c);
    if (c % 4 != 0) m.parent = fmt::format("c-{:016x}", c - c % 4);
    write_file(vault / "collections" / fmt::format("c-{:016x}.toml", c), *m.to_toml());
  }
  for (int i = 0; i < items; ++i) {
    std::string digest = fmt::format("{:016x}{:016x}", static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull, i);
    std::string hh = digest.substr(0, 2);
    bool bookmark = i % 20 == 0;
    sidecar::Sidecar rec;
    rec.name = fmt::format("item {}", i);
    rec.added = sidecar::rfc3339(1'700'000'000 + i);
    rec.updated = rec.added;
    rec.title = fmt::format("A title for item {}", i);
    rec.tags = {fmt::format("tag{}", i % 97), fmt::format("tag{}", i % 13)};
    rec.collections = {fmt::format("c-{:016x}", i % collections)};
    rec.file.width = 1200 + i % 300;
    rec.file.height = 800;
    rec.file.size = 123456;
    fs::path meta;
    if (bookmark) {
      rec.kind = "bookmark";
      rec.source_url = fmt::format("https://example.org/page/{}", i);
      rec.bookmark = sidecar::BookmarkMeta{"Example", std::nullopt, std::nullopt};
      fs::create_directories(vault / "meta" / hh);
      meta = vault / "meta" / hh / (digest + ".corvane");
    } else {
      rec.file.format = "jpg";
      fs::create_directories(vault / "originals" / hh);
      fs::path stored = vault / "originals" / hh / (digest + ".jpg");
      write_file(stored, "stored bytes");
      meta = stored;
      meta += ".corvane";
    }
    write_file(meta, *rec.to_toml());
  }
}

double time_find(const fs::path& vault) {
  std::string cmd = fmt::format("find '{}' '{}' '{}' -printf '%T@\\n' > /dev/null", (vault / "originals").string(),
                                (vault / "meta").string(), (vault / "collections").string());
  auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "find failed\n");
    std::exit(1);
  }
  return ms_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path work = util::private_temp_dir() / "scan_bench";
  int items = argc > 2 ? std::atoi(argv[2]) : 100'000;
  fs::create_directories(work);
  fs::path vault = work / "vault";

  auto t0 = Clock::now();
  generate(vault, items);
  std::printf("scan: generated %d items in %.0f ms\n", items, ms_since(t0));

  auto conn = db::open(work / "catalog.db");
  if (!conn) {
    std::fprintf(stderr, "catalog: %s\n", conn.error().c_str());
    return 1;
  }
  t0 = Clock::now();
  auto first = sidecar::scan(*conn, vault);
  if (!first) {
    std::fprintf(stderr, "first scan failed: %s\n", first.error().c_str());
    return 1;
  }
  std::printf("scan: first scan applied %llu items, %llu collections in %.0f ms\n",
              static_cast<unsigned long long>(first->added), static_cast<unsigned long long>(first->collections),
              ms_since(t0));

  const int runs = 5;
  double best_scan = 1e18, best_find = 1e18;
  time_find(vault);  // warm the cache for both
  for (int r = 0; r < runs; ++r) {
    t0 = Clock::now();
    auto quiet = sidecar::scan(*conn, vault);
    double ms = ms_since(t0);
    if (!quiet || quiet->added + quiet->updated + quiet->removed + quiet->collections != 0) {
      std::fprintf(stderr, "quiet rescan changed something or failed\n");
      return 1;
    }
    best_scan = std::min(best_scan, ms);
    best_find = std::min(best_find, time_find(vault));
  }
  double ratio = best_scan / best_find;
  std::printf("scan: quiet rescan of %d items: %.1f ms; find -printf %%T@ of the same folders: %.1f ms\n", items,
              best_scan, best_find);
  std::printf("scan: quiet rescan / find = %.2fx (goal <= 2.00x) %s\n", ratio, ratio <= 2.0 ? "ok" : "OVER GOAL");
  conn->close();
  std::error_code ec;
  fs::remove_all(util::private_temp_dir(), ec);
  return 0;
}
