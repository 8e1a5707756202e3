// Thumbnail throughput: thumbs::process (grid + preview + palette) on all cores
// against vipsthumbnail making the same two sizes on all cores, over the same
// generated files: 12-megapixel JPEGs and 3-megapixel PNGs. Prints files per
// second of each and their ratio (ours / reference; goal >= 1.2).
//
// Usage: thumbs_bench [build folder]. The pictures are generated once into
// {build}/bench-data/thumbs and reused. The quick size (120 JPEGs and 24 PNGs)
// always runs; CORVANE_BENCH_BIG=1 adds the large one (1,000 and 200).
// CORVANE_BENCH_JPEGS and CORVANE_BENCH_PNGS replace the quick counts.
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "media/thumbs.hpp"

namespace fs = std::filesystem;
using vips::VImage;

namespace {

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// A textured colour picture: three Perlin noise bands at different cell sizes,
// so the encoders see photograph-like detail rather than flat colour.
VImage make_picture(int w, int h, int seed) {
  auto band = [&](int cell, int s) {
    return VImage::perlin(w, h, VImage::option()->set("cell_size", cell)->set("uchar", true)->set("seed", s));
  };
  VImage rgb = VImage::bandjoin({band(64 + seed % 7 * 16, seed), band(128, seed + 1), band(23, seed + 2)});
  return rgb.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// `count` files named {prefix}{i}.{ext}: a few distinct pictures, the rest hard
// links to them (thumbnailing reads the bytes either way).
std::vector<fs::path> ensure_files(const fs::path& dir, const std::string& prefix, const std::string& ext, int count,
                                   int distinct, int w, int h, const char* save_opts) {
  fs::create_directories(dir);
  std::vector<fs::path> files;
  for (int i = 0; i < count; ++i) {
    fs::path p = dir / fmt::format("{}{:03}.{}", prefix, i, ext);
    files.push_back(p);
    if (fs::exists(p)) continue;
    if (i < distinct) {
      fmt::print("  generating {}\n", p.filename().string());
      std::fflush(stdout);
      make_picture(w, h, i).write_to_file((p.string() + save_opts).c_str());
    } else {
      fs::create_hard_link(files[i % distinct], p);
    }
  }
  return files;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

double run_ours(const std::vector<fs::path>& files, const fs::path& out) {
  fs::remove_all(out);
  fs::create_directories(out);
  std::atomic<int> failed{0};
  auto t0 = std::chrono::steady_clock::now();
  tbb::parallel_for(size_t(0), files.size(), [&](size_t i) {
    auto r = thumbs::process(files[i], out, fmt::format("{:016x}", i));
    if (!r) {
      if (failed++ == 0) fmt::print(stderr, "  thumbs::process failed: {}\n", r.error());
    }
  });
  double s = seconds_since(t0);
  if (failed) fmt::print("  {} failures\n", failed.load());
  return s;
}

// vipsthumbnail once per size, each run spread over all cores by xargs.
double run_reference(const std::vector<fs::path>& files, const fs::path& out) {
  fs::remove_all(out);
  fs::create_directories(out);
  fs::path list = out / "files.txt";
  {
    std::ofstream f(list);
    for (const auto& p : files) f << p.string() << '\n';
  }
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  auto t0 = std::chrono::steady_clock::now();
  for (auto [size, suffix] : {std::pair{1600, "preview"}, std::pair{1000, "grid"}}) {
    std::string cmd = fmt::format("xargs -a {} -d '\\n' -P {} -n 4 vipsthumbnail -s {} -o {} >/dev/null 2>&1",
                                  quote(list.string()), cores, size,
                                  quote((out / fmt::format("%s_{}.jpg[Q=88,strip]", suffix)).string()));
    if (std::system(cmd.c_str()) != 0) fmt::print(stderr, "  vipsthumbnail reported a failure: {}\n", cmd);
  }
  return seconds_since(t0);
}

// One size: both runs over the same files, the ratio beside its reference.
void measure(const fs::path& data, int njpeg, int npng) {
  fmt::print("{} JPEGs of 4000 x 3000 and {} PNGs of 2000 x 1500 in {}\n", njpeg, npng, data.string());
  std::fflush(stdout);
  auto jpegs = ensure_files(data / "src-12mp", "photo", "jpg", njpeg, 12, 4000, 3000, "[Q=90]");
  auto pngs = ensure_files(data / "src-12mp", "scan", "png", npng, 6, 2000, 1500, "[compression=6]");
  std::vector<fs::path> all = jpegs;
  all.insert(all.end(), pngs.begin(), pngs.end());

  // Warm the page cache and both code paths once, outside the timings.
  run_ours({jpegs.front(), pngs.front()}, data / "warm");
  run_reference({jpegs.front(), pngs.front()}, data / "warm");

  double ref = run_reference(all, data / "ref");
  double ours = run_ours(all, data / "ours");
  double n = double(all.size());
  fmt::print("  vipsthumbnail (2 sizes): {:.1f} files/s ({:.1f} s)\n", n / ref, ref);
  fmt::print("  thumbs::process (2 sizes + palette): {:.1f} files/s ({:.1f} s)\n", n / ours, ours);
  fmt::print("  thumbnails ratio, {} + {} files: {:.2f} beside vipsthumbnail's 1.00 (goal >= 1.20)\n", njpeg, npng,
             ref / ours);
  fs::remove_all(data / "ref");
  fs::remove_all(data / "ours");
  fs::remove_all(data / "warm");
}

}  // namespace

int main(int argc, char** argv) {
  // Absolute: vipsthumbnail reads a relative output name against each input's folder.
  fs::path build = fs::absolute(argc > 1 ? fs::path(argv[1]) : fs::path("build"));
  fs::path data = build / "bench-data" / "thumbs";
  thumbs::init_vips();
  measure(data, env_int("CORVANE_BENCH_JPEGS", 120), env_int("CORVANE_BENCH_PNGS", 24));
  if (env_int("CORVANE_BENCH_BIG", 0) == 1) measure(data, 1000, 200);
  return 0;
}
