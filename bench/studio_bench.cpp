// The Studio's live preview: `frame_preview` of a 5120 x 2880 window capture (the
// gradient and the blur backdrops) against `vipsthumbnail --size 1500` writing a
// JPEG of quality 88 from the same file, in the same run. Prints the median time
// of each and their ratio (ours / reference; goal <= 1.5, so that changing the
// backdrop or the padding stays interactive).
//
// Usage: studio_bench [build folder]. The capture is generated once into
// {build}/bench-data/studio and reused. CORVANE_BENCH_RUNS sets the runs (7).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <vips/vips8>

#include "base/util.hpp"
#include "capture/capture.hpp"
#include "capture/capture_studio.hpp"
#include "media/thumbs.hpp"

namespace fs = std::filesystem;
using vips::VImage;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename F>
double timed(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path build = argc > 1 ? argv[1] : "build";
  const int runs = std::max(1, std::atoi(std::getenv("CORVANE_BENCH_RUNS") ? std::getenv("CORVANE_BENCH_RUNS") : "7"));
  thumbs::init_vips();
  const fs::path dir = fs::absolute(build) / "bench-data" / "studio";
  fs::create_directories(dir);
  const fs::path source = dir / "capture-5120x2880.png";
  if (!fs::exists(source)) {
    fmt::print("  generating {}\n", source.filename().string());
    auto band = [](int cell, int seed) {
      return VImage::perlin(5120, 2880, VImage::option()->set("cell_size", cell)->set("uchar", true)->set("seed", seed));
    };
    VImage rgb = VImage::bandjoin({band(96, 1), band(160, 2), band(31, 3)}).bandjoin_const({255});
    rgb.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)).write_to_file(source.c_str());
  }
  auto bytes = util::read_file(source);
  if (!bytes) {
    fmt::print(stderr, "studio_bench: {}\n", bytes.error());
    return 1;
  }
  util::write_file_atomic(capture::studio_file(), *bytes);
  const std::string path = capture::studio_file().string();

  const fs::path out = dir / "reference.jpg";
  const std::string reference =
      fmt::format("vipsthumbnail '{}' --size 1500 -o '{}[Q=88]'", source.string(), out.string());
  int status = 0;
  for (const char* bg : {"auto", "blur"}) {
    std::vector<double> ours, ref;
    for (int i = 0; i < runs; ++i) {
      ref.push_back(timed([&] { status |= std::system(reference.c_str()); }));
      ours.push_back(timed([&] {
        if (!capture::frame_preview(path, bg, 0.07f)) status = 1;
      }));
    }
    double a = median(ours), r = median(ref);
    fmt::print("frame_preview {:<5} {:7.1f} ms   vipsthumbnail + JPEG q88 {:7.1f} ms   ratio {:.2f} (goal <= 1.5)\n", bg,
               a * 1000, r * 1000, a / r);
    if (a / r > 1.5) status = 1;
  }
  fs::remove(capture::studio_file());
  return status == 0 ? 0 : 1;
}
