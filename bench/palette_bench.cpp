// Palettes of grid thumbnails, as the repair pass makes them for a restored
// vault: thumbs::thumb_palette on all cores against `djpeg -scale 1/8` decoding
// the same files on all cores (goal: at least 0.5 of djpeg's rate). Also shown,
// beside it: the libvips path the pass used before (decode_file + palette), a
// bare in-process 1/8 decode with libjpeg-turbo, and how the palettes compare
// with the libvips path's.
//
// Usage: palette_bench [build folder]. The thumbnails are made once into
// {build}/bench-data/palette (CORVANE_BENCH_PALETTE_DISTINCT distinct ones,
// default 300, made by thumbs::process_image from generated pictures) and hard
// linked up to CORVANE_BENCH_PALETTES files (default 10,000).
#include <tbb/parallel_for.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <jpeglib.h>

#include <fmt/format.h>

#include "library/colors.hpp"
#include "media/thumbs.hpp"
#include "media/thumbs_palette.hpp"

namespace fs = std::filesystem;
using vips::VImage;

namespace {

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// Photograph-like pictures of many shapes: Perlin noise in three bands, some
// flat areas, some grey; sizes vary so thumbnails are landscape and portrait.
VImage make_picture(int i) {
  const int w = 900 + (i * 37) % 1400, h = 700 + (i * 53) % 1300;
  auto band = [&](int cell, int s) {
    return VImage::perlin(w, h, VImage::option()->set("cell_size", cell)->set("uchar", true)->set("seed", s));
  };
  VImage rgb = VImage::bandjoin({band(40 + i % 9 * 20, i), band(96 + i % 4 * 30, i + 1), band(23 + i % 3 * 40, i + 2)});
  if (i % 5 == 1) {
    VImage grey = rgb.extract_band(0);
    rgb = VImage::bandjoin({grey, grey, grey});
  }
  rgb = rgb.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)).copy_memory();
  if (i % 7 == 2) rgb.draw_rect({250, 250, 245}, 0, 0, w / 2, h, VImage::option()->set("fill", true));
  return rgb;
}

std::vector<fs::path> ensure_thumbs(const fs::path& dir, int count, int distinct) {
  fs::create_directories(dir);
  std::vector<fs::path> files;
  for (int i = 0; i < count; ++i) {
    std::string digest = fmt::format("{:016x}", i);
    fs::path p = thumbs::thumb_path(dir, digest, "grid");
    files.push_back(p);
    if (fs::exists(p)) continue;
    if (i < distinct) {
      if (i % 50 == 0) {
        fmt::print("  generating thumbnails {}..\n", i);
        std::fflush(stdout);
      }
      auto r = thumbs::process_image(make_picture(i), dir, digest);
      if (!r) fmt::print(stderr, "  thumbnail {} failed: {}\n", i, r.error());
      fs::remove(thumbs::thumb_path(dir, digest, "preview"));
    } else {
      fs::create_hard_link(files[size_t(i % distinct)], p);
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

double run_djpeg(const std::vector<fs::path>& files, const fs::path& work) {
  fs::path list = work / "files.txt";
  {
    std::ofstream f(list);
    for (const auto& p : files) f << p.string() << '\n';
  }
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::string cmd = fmt::format("xargs -a {} -d '\\n' -P {} -n 1 djpeg -scale 1/8 -outfile /dev/null",
                                quote(list.string()), cores);
  auto t0 = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) fmt::print(stderr, "  djpeg reported a failure\n");
  return seconds_since(t0);
}

template <class F>
double run_parallel(const std::vector<fs::path>& files, F&& one) {
  std::atomic<int> failed{0};
  auto t0 = std::chrono::steady_clock::now();
  tbb::parallel_for(size_t(0), files.size(), [&](size_t i) {
    if (!one(files[i])) failed++;
  });
  double s = seconds_since(t0);
  if (failed) fmt::print("  {} failures\n", failed.load());
  return s;
}

// Decode only: the 1/8 decode of libjpeg-turbo into a buffer, nothing else.
bool bare_decode(const fs::path& p) {
  FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return false;
  struct Err {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
  } err;
  jpeg_decompress_struct ci;
  ci.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<Err*>(c->err)->jump, 1); };
  jpeg_create_decompress(&ci);
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&ci);
    std::fclose(f);
    return false;
  }
  jpeg_stdio_src(&ci, f);
  jpeg_read_header(&ci, TRUE);
  ci.scale_num = 1;
  ci.scale_denom = 8;
  jpeg_start_decompress(&ci);
  std::vector<uint8_t> buf(size_t(ci.output_width) * ci.output_components * ci.output_height);
  while (ci.output_scanline < ci.output_height) {
    JSAMPROW row = buf.data() + size_t(ci.output_scanline) * ci.output_width * ci.output_components;
    jpeg_read_scanlines(&ci, &row, 1);
  }
  jpeg_finish_decompress(&ci);
  jpeg_destroy_decompress(&ci);
  std::fclose(f);
  return true;
}

std::expected<thumbs::Palette, std::string> libvips_palette(const fs::path& p) {
  auto pic = thumbs::decode_file(p, "jpg");
  if (!pic) return std::unexpected(pic.error());
  return thumbs::palette(*pic);
}

double oklab_dist(const std::string& x, const std::string& y) {
  auto a = colors::oklab(*colors::parse_hex(x)), b = colors::oklab(*colors::parse_hex(y));
  return std::hypot(a.l - b.l, a.a - b.a, a.b - b.b);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path build = fs::absolute(argc > 1 ? fs::path(argv[1]) : fs::path("build"));
  fs::path data = build / "bench-data" / "palette";
  thumbs::init_vips();
  const int count = env_int("CORVANE_BENCH_PALETTES", 10000);
  const int distinct = std::min(count, env_int("CORVANE_BENCH_PALETTE_DISTINCT", 300));
  if (std::system("command -v djpeg >/dev/null 2>&1") != 0) {
    fmt::print(stderr, "djpeg not found (libjpeg-turbo-progs)\n");
    return 1;
  }
  fmt::print("preparing {} grid thumbnails ({} distinct) in {}\n", count, distinct, data.string());
  auto files = ensure_thumbs(data / "thumbs", count, distinct);

  // The palettes, compared with the libvips path's, over the distinct files:
  // identical, or colour by colour below the colour filter's default
  // tolerance (0.22 in OKLab) from some colour of the other palette.
  int identical = 0, close = 0, scaled = 0;
  for (int i = 0; i < distinct; ++i) {
    auto want = libvips_palette(files[size_t(i)]);
    auto got = thumbs::thumb_palette_scaled(files[size_t(i)]);
    if (!want || !got) continue;
    ++scaled;
    if (*want == *got) {
      ++identical;
      ++close;
      continue;
    }
    bool all = true;
    for (auto [from, to] : {std::pair{&*want, &*got}, std::pair{&*got, &*want}}) {
      for (const auto& c : *from) {
        double best = 9;
        for (const auto& o : *to) best = std::min(best, oklab_dist(c, o));
        all = all && best < 0.22;
      }
    }
    close += all;
  }

  // Warm the page cache and the code paths once, outside the timings.
  run_djpeg({files.begin(), files.begin() + std::min<size_t>(files.size(), 64)}, data);
  run_parallel(files, [](const fs::path& p) { return fs::file_size(p) > 0; });

  double ref = run_djpeg(files, data);
  double ours = run_parallel(files, [](const fs::path& p) { return thumbs::thumb_palette(p).has_value(); });
  double bare = run_parallel(files, bare_decode);
  // The old path is slow: a share of the files is enough for its rate.
  std::vector<fs::path> some(files.begin(), files.begin() + std::min<size_t>(files.size(), 2000));
  double old = run_parallel(some, [](const fs::path& p) { return libvips_palette(p).has_value(); });

  const double n = double(files.size());
  fmt::print("djpeg -scale 1/8 (all cores, one process per file): {:.0f} files/s ({:.2f} s)\n", n / ref, ref);
  fmt::print("libjpeg-turbo 1/8 decode in process (all cores): {:.0f} files/s ({:.2f} s)\n", n / bare, bare);
  fmt::print("libvips decode + palette, the former path (all cores): {:.0f} palettes/s\n", double(some.size()) / old);
  fmt::print("thumbs::thumb_palette (all cores): {:.0f} palettes/s ({:.2f} s)\n", n / ours, ours);
  fmt::print("palettes against the libvips path's, of {} decoded at scale: {} identical, {} colour by colour "
             "within the colour filter's tolerance\n",
             scaled, identical, close);
  fmt::print("palette ratio (ours / djpeg -scale 1/8): {:.2f} (goal >= 0.50)\n", ref / ours);
  fs::remove(data / "files.txt");
  return 0;
}
