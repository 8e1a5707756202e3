// The repair pass over font items against the same pass over pictures: 400
// font items whose specimen cards are missing (copies of DejaVu Sans, each
// renamed with fontTools so that every copy is its own content) and 400 PNGs
// of 1200 x 900 (the card's size) whose thumbnails are missing, each set in a
// vault of its own, both passes in the same run. Prints items per second of
// each and their ratio (fonts / pictures; goal >= 0.5).
//
// Usage: font_bench [build folder]. The files are made once into
// {build}/bench-data/fonts and reused. CORVANE_BENCH_FONT_ITEMS changes the
// count of each (default 400).
#include <sys/resource.h>
#include <xxhash.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <vips/vips8>

#include "app/recording_app.hpp"
#include "base/memory.hpp"
#include "import/import.hpp"
#include "media/thumbs.hpp"
#include "store/db.hpp"
#include "store/library.hpp"

namespace fs = std::filesystem;

namespace {

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

struct Usage {
  double cpu_seconds = 0;
  long page_faults = 0;  // minor: fresh pages the kernel had to hand over
};

Usage usage() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return {double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6,
          ru.ru_minflt};
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Copies of DejaVu Sans with family names "Bench Sans {i}"; fontTools reads the
// font lazily, so each save recompiles only the naming table.
constexpr const char* kRename = R"PY(
import os, sys
from fontTools.ttLib import TTFont
src, out, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
for i in range(n):
    path = os.path.join(out, "font%04d.ttf" % i)
    if os.path.exists(path):
        continue
    f = TTFont(src, lazy=True)
    name = f["name"]
    for rec in name.names:
        if rec.nameID in (1, 4, 16):
            rec.string = "Bench Sans %d" % i
        elif rec.nameID == 6:
            rec.string = "BenchSans%d" % i
    f.save(path + ".part")
    os.replace(path + ".part", path)
)PY";

std::vector<fs::path> ensure_fonts(const fs::path& dir, int n) {
  fs::create_directories(dir);
  const fs::path script = dir / "rename.py";
  {
    FILE* f = std::fopen(script.c_str(), "w");
    std::fputs(kRename, f);
    std::fclose(f);
  }
  const std::string cmd = fmt::format("/usr/bin/python3 '{}' /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf '{}' {}",
                                      script.string(), dir.string(), n);
  if (std::system(cmd.c_str()) != 0) fmt::print(stderr, "fontTools could not make the fonts\n");
  std::vector<fs::path> out;
  for (int i = 0; i < n; ++i) out.push_back(dir / fmt::format("font{:04d}.ttf", i));
  return out;
}

// Pictures of the card's size with some structure, so that PNG has work to do.
std::vector<fs::path> ensure_pngs(const fs::path& dir, int n) {
  fs::create_directories(dir);
  std::vector<fs::path> out;
  vips::VImage base = vips::VImage::xyz(1200, 900);
  const vips::VImage grey = (base[0] * 0.2 + base[1] * 0.1).cast(VIPS_FORMAT_UCHAR);
  base = vips::VImage::bandjoin(std::vector<vips::VImage>{grey, grey * 0.5, grey * 0.8}).cast(VIPS_FORMAT_UCHAR);
  for (int i = 0; i < n; ++i) {
    const fs::path p = dir / fmt::format("pic{:04d}.png", i);
    out.push_back(p);
    if (fs::exists(p)) continue;
    vips::VImage pic = (base + std::vector<double>{double(i % 50), double(i / 50), 0.0}).cast(VIPS_FORMAT_UCHAR);
    pic.write_to_file((p.string() + ".part.png").c_str());
    fs::rename(p.string() + ".part.png", p);
  }
  return out;
}

std::string digest_of(const fs::path& p) {
  auto bytes = thumbs::read_regular_file(p);
  return fmt::format("{:016x}", XXH3_64bits(bytes->data(), bytes->size()));
}

// A vault whose catalog holds one row per file, originals in place, no
// thumbnails; answers the seconds of one repair pass over it.
double repair_seconds(const fs::path& vault, const std::vector<fs::path>& files, std::string_view kind,
                      std::string_view ext) {
  fs::remove_all(vault);
  fs::create_directories(vault / "thumbs");
  auto conn = db::open(vault / "catalog.db");
  if (!conn) {
    fmt::print(stderr, "catalog: {}\n", conn.error());
    std::exit(1);
  }
  DbHandle db = std::make_shared<db::Db>(std::move(*conn));
  {
    auto c = db->lock();
    (void)c->exec("BEGIN");
    for (const auto& f : files) {
      const std::string hash = digest_of(f);
      auto rel = library::store_bytes(vault, hash, ext, *thumbs::read_regular_file(f));
      auto st = c->prepare(
          "INSERT OR IGNORE INTO assets (hash, path, name, format, width, height, ratio, kind, thumb_status, created_at) "
          "VALUES (?1, ?2, ?3, ?4, 1200, 900, 1.3333, ?5, 'pending', 0)");
      st->bind_all(hash, *rel, f.filename().string(), std::string(ext), std::string(kind));
      (void)st->run();
    }
    (void)c->exec("COMMIT");
  }
  RecordingApp app;
  const Usage u0 = usage();
  const auto t0 = std::chrono::steady_clock::now();
  import::reconcile(db, vault, app);
  const double s = seconds_since(t0);
  const Usage u1 = usage();
  // The processor time beside the wall time shows whether a pass is slow or
  // only waits (on the disk, or on a lock that keeps its threads apart); the
  // page faults per item whether the allocator hands each item's buffers back
  // to the system only to have them faulted in again by the next.
  fmt::print("  {} pass: {:.1f} s wall, {:.1f} s of processor time, {} page faults per item\n", kind, s,
             u1.cpu_seconds - u0.cpu_seconds, (u1.page_faults - u0.page_faults) / long(files.size()));
  size_t made = 0;
  for (auto& e : fs::directory_iterator(vault / "thumbs"))
    if (e.path().string().ends_with("_grid.jpg")) ++made;
  if (made != files.size()) fmt::print(stderr, "  only {} of {} {} cards made\n", made, files.size(), kind);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator as the program sets it up (two arenas). At glibc's defaults
  // each worker thread has an arena of its own, and an arena whose free top
  // grows past twice the largest mapped block freed so far (the enlargement's
  // 17 MB of floats) hands that top back to the system, for the next item to
  // fault in again page by page. Which kind of item ended above that line then
  // decided the comparison (8,000 page faults per card item against 200 per
  // picture) rather than the work each kind of item takes.
  memory::bound_arenas();
  const fs::path build = fs::absolute(argc > 1 ? fs::path(argv[1]) : fs::path("build"));
  const fs::path data = build / "bench-data" / "fonts";
  thumbs::init_vips();
  const int n = env_int("CORVANE_BENCH_FONT_ITEMS", 400);
  fmt::print("preparing {} renamed DejaVu Sans copies and {} PNGs of 1200 x 900 in {}\n", n, n, data.string());
  auto fonts = ensure_fonts(data / "src-fonts", n);
  auto pngs = ensure_pngs(data / "src-pngs", n);

  const double pictures = repair_seconds(data / "vault-pngs", pngs, "image", "png");
  const double cards = repair_seconds(data / "vault-fonts", fonts, "font", "ttf");
  fmt::print("repair pass, PNG items: {:.1f} items/s ({:.1f} s)\n", n / pictures, pictures);
  fmt::print("repair pass, font items: {:.1f} items/s ({:.1f} s)\n", n / cards, cards);
  fmt::print("font repair ratio (fonts / pictures): {:.2f} (goal >= 0.50)\n", pictures / cards);
  fs::remove_all(data / "vault-pngs");
  fs::remove_all(data / "vault-fonts");
  return 0;
}
