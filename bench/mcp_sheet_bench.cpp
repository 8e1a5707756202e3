// The agent's contact sheet against libvips's own tools on the same files.
//
// 30 items with 1600-pixel previews (photo-like JPEGs of 1600 × 1200) drawn as
// one sheet of 8 columns of 400 pixels and encoded as the JPEG block agents
// receive (`mcp::contact_sheet` + `mcp::jpeg_content`), against
// `vipsthumbnail --size 400` of the same 30 files followed by one
// `vips arrayjoin` of the cells, 8 across, in the same run. Goal: at most 1.5x.
//
// The sheet draws one picture after another with one libvips thread, so the
// whole bench (the tools it starts included) runs pinned to one core: the
// figure compares the work done, not how many idle cores the machine had.
//
// Usage: mcp_sheet_bench [build folder]. The previews are generated once into
// {build}/bench-data/mcp_sheet and reused. Best of five runs on each side.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <vips/vips8>

#include "endpoint/mcp_read.hpp"
#include "media/thumbs.hpp"

namespace fs = std::filesystem;
using vips::VImage;

namespace {

constexpr int kItems = 30;
constexpr uint32_t kColumns = 8, kCell = 400;
constexpr int kRuns = 5;

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Photograph-like detail: three noise bands at different cell sizes.
VImage make_photo(int seed) {
  auto band = [&](int cell, int s) {
    return VImage::perlin(1600, 1200, VImage::option()->set("cell_size", cell)->set("uchar", true)->set("seed", s));
  };
  VImage rgb = VImage::bandjoin({band(48 + seed % 7 * 16, seed), band(96, seed + 1), band(17, seed + 2)});
  return rgb.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

std::string hash_of(int i) { return fmt::format("{:016x}", 0x5eed0000 + i); }

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

bool run_shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

}  // namespace

int main(int argc, char** argv) {
  const fs::path build = argc > 1 ? argv[1] : "build";
  // One core, this process and its children alike.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(std::max(sched_getcpu(), 0), &one);
  sched_setaffinity(0, sizeof one, &one);

  thumbs::init_vips();
  const fs::path vault = fs::absolute(build / "bench-data" / "mcp_sheet");
  fs::create_directories(vault / "thumbs");
  std::vector<browse::AssetDto> items;
  std::vector<fs::path> previews;
  for (int i = 0; i < kItems; ++i) {
    const std::string hash = hash_of(i);
    const fs::path preview = vault / "thumbs" / (hash + "_preview.jpg");
    if (!fs::exists(preview))
      make_photo(i).jpegsave(preview.c_str(), VImage::option()->set("Q", thumbs::kJpegQuality));
    previews.push_back(preview);
    items.push_back(browse::AssetDto{.id = 1000 + i, .hash = hash, .rel = "originals/" + hash + ".jpg"});
  }
  AppState state;
  state.root = vault;

  double ours = 1e9;
  size_t jpeg_bytes = 0;
  for (int r = 0; r < kRuns; ++r) {
    const auto start = std::chrono::steady_clock::now();
    auto block = mcp::jpeg_content(mcp::contact_sheet(state, items, kColumns, kCell), 88);
    ours = std::min(ours, since(start));
    if (!block) {
      fmt::print("  sheet failed: {}\n", block.error());
      return 1;
    }
    jpeg_bytes = (*block)["data"].get_ref<const std::string&>().size() * 3 / 4;
  }

  const fs::path cells = vault / "cells";
  std::string files, joined;
  for (const auto& p : previews) files += " " + q(p);
  for (const auto& p : previews) joined += (joined.empty() ? "" : " ") + (cells / p.filename()).string();
  double theirs = 1e9;
  for (int r = 0; r < kRuns; ++r) {
    fs::remove_all(cells);
    fs::create_directories(cells);
    const auto start = std::chrono::steady_clock::now();
    const bool ok =
        run_shell(fmt::format("vipsthumbnail --size {} -o {}/%s.jpg{}", kCell, cells.string(), files)) &&
        run_shell(fmt::format("vips arrayjoin '{}' {} --across {}", joined, q(vault / "sheet.jpg"), kColumns));
    theirs = std::min(theirs, since(start));
    if (!ok) {
      fmt::print("  reference failed\n");
      return 1;
    }
  }
  const double ratio = ours / theirs;
  fmt::print("agent contact sheet ({} items, {} columns of {} px, JPEG {} KiB)  ours {:.3f} s  "
             "vipsthumbnail + arrayjoin {:.3f} s  ratio {:.2f} (goal <= 1.5){}\n",
             kItems, kColumns, kCell, jpeg_bytes >> 10, ours, theirs, ratio, ratio <= 1.5 ? "" : "  MISSED");
  return 0;
}
