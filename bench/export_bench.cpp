// Export speed against the codecs' own tools on the same files in the same run.
//
// 1. Encoding: 12 generated 12-megapixel photos, each decoded from its PNG and
//    written by export_::encode as lossless WebP and as AVIF at quality 86
//    (quantizer 9), against `cwebp -lossless` and `avifenc -s 6 --min 9 --max 9`
//    (4:4:4, the same thread count) on the same PNGs. Goal: within 1.2x.
// 2. Contact sheet: 30 12-megapixel JPEGs through export_contact_sheet, against
//    `vipsthumbnail` making the 30 cells over `xargs -P` (all cores). Goal:
//    within 1.5x, and a peak memory of the sheet's process under 1 GiB.
//
// Usage: export_bench [build folder]. The pictures are generated once into
// {build}/bench-data/export and reused. The sheet runs in a child process of
// its own (this program with "sheet"), so that its peak memory is its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "export/export.hpp"
#include "export/export_sheet.hpp"
#include "media/thumbs.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;
using vips::VImage;

namespace {

constexpr int kPhotos = 12;
constexpr int kSheetPhotos = 30;
constexpr uint8_t kAvifQuality = 86;  // quantizer ((100 - 86) * 63 + 50) / 100 = 9

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Photograph-like detail: three noise bands at different cell sizes.
VImage make_photo(int seed) {
  auto band = [&](int cell, int s) {
    return VImage::perlin(4000, 3000, VImage::option()->set("cell_size", cell)->set("uchar", true)->set("seed", s));
  };
  VImage rgb = VImage::bandjoin({band(64 + seed % 7 * 16, seed), band(128, seed + 1), band(23, seed + 2)});
  return rgb.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

std::vector<fs::path> ensure(const fs::path& dir, const std::string& ext, int count) {
  fs::create_directories(dir);
  std::vector<fs::path> files;
  for (int i = 0; i < count; ++i) {
    const fs::path p = dir / fmt::format("photo{:02}.{}", i, ext);
    if (!fs::exists(p)) make_photo(i).write_to_file(p.c_str());
    files.push_back(p);
  }
  return files;
}

double run_shell(const std::string& cmd) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) fmt::print("  command failed: {}\n", cmd);
  return since(start);
}

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// The child: the sheet of every JPEG in `dir`, from a vault made there.
int sheet_child(const fs::path& dir) {
  testkit::TestVault v;
  std::vector<int64_t> ids;
  int64_t id = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".jpg") continue;
    ++id;
    fs::create_hard_link(e.path(), v.root / "originals" / e.path().filename());
    v.exec(fmt::format("INSERT INTO assets (id, hash, path, name, width, height, ratio) VALUES ({}, '{:016x}', "
                       "'originals/{}', 'p', 1, 1, 1.0)",
                       id, id, e.path().filename().string()));
    ids.push_back(id);
  }
  const auto start = std::chrono::steady_clock::now();
  auto got = export_::export_contact_sheet(v.state, ids, (v.tmp / "sheet.jpg").string(), true);
  const double took = since(start);
  if (!got) {
    fmt::print(stderr, "sheet failed: {}\n", got.error());
    return 1;
  }
  fmt::print("{:.6f}\n", took);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "sheet") return sheet_child(argv[2]);
  const fs::path build = argc > 1 ? argv[1] : "build";
  const fs::path data = fs::absolute(build / "bench-data" / "export");
  const fs::path out = data / "out";
  fs::create_directories(out);
  thumbs::init_vips();
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  bool ok = true;

  // 1. Encoding.
  fmt::print("generating {} photos of 12 MP (once)\n", kPhotos);
  std::fflush(stdout);
  const auto photos = ensure(data / "png", "png", kPhotos);
  double ours_webp = 0, ours_avif = 0, ref_webp = 0, ref_avif = 0;
  for (const fs::path& src : photos) {
    const std::string stem = src.stem().string();
    auto t = std::chrono::steady_clock::now();
    auto pic = thumbs::decode_file(src, "png");
    if (!pic || !export_::encode(*pic, out / (stem + ".webp"), "webp", 90)) ok = false;
    ours_webp += since(t);
    t = std::chrono::steady_clock::now();
    pic = thumbs::decode_file(src, "png");
    if (!pic || !export_::encode(*pic, out / (stem + ".avif"), "avif", kAvifQuality)) ok = false;
    ours_avif += since(t);
    ref_webp += run_shell(fmt::format("cwebp -quiet -lossless {} -o {}", q(src), q(out / (stem + ".ref.webp"))));
    ref_avif += run_shell(fmt::format("avifenc -s 6 --min 9 --max 9 -y 444 -j {} {} {} >/dev/null", threads, q(src),
                                      q(out / (stem + ".ref.avif"))));
  }
  const double webp_ratio = ours_webp / ref_webp, avif_ratio = ours_avif / ref_avif;
  fmt::print("webp lossless  ours {:.2f} s  cwebp {:.2f} s  ratio {:.2f} (goal <= 1.2)\n", ours_webp, ref_webp,
             webp_ratio);
  fmt::print("avif q86       ours {:.2f} s  avifenc {:.2f} s  ratio {:.2f} (goal <= 1.2)\n", ours_avif, ref_avif,
             avif_ratio);

  // 2. Contact sheet.
  fmt::print("generating {} JPEGs of 12 MP (once)\n", kSheetPhotos);
  std::fflush(stdout);
  const fs::path jpegs = data / "jpg";
  ensure(jpegs, "jpg", kSheetPhotos);
  const fs::path cells = data / "cells";
  fs::remove_all(cells);
  fs::create_directories(cells);
  const double ref_sheet =
      run_shell(fmt::format("ls {}/*.jpg | xargs -P {} -I{{}} vipsthumbnail {{}} --size 480x480 -o {}/%s.jpg",
                            q(jpegs), threads, q(cells)));
  // The sheet's own process, waited for with wait4: its peak memory alone.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string dir = jpegs.string();
  int fds[2];
  if (pipe(fds) != 0) return 1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    execl(self.c_str(), self.c_str(), "sheet", dir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string child_out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) child_out.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || child_out.empty()) {
    fmt::print("sheet run failed\n");
    return 1;
  }
  const double ours_sheet = std::stod(child_out);
  const double peak_mib = double(usage.ru_maxrss) / 1024.0;
  fmt::print("contact sheet  ours {:.2f} s  vipsthumbnail x{} {:.2f} s  ratio {:.2f} (goal <= 1.5)\n", ours_sheet,
             threads, ref_sheet, ours_sheet / ref_sheet);
  fmt::print("contact sheet  peak memory {:.0f} MiB (goal < 1024)\n", peak_mib);
  return ok ? 0 : 1;
}
