#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "library/colors.hpp"
#include "media/thumbs.hpp"
#include "media/thumbs_palette.hpp"
#include "picture_fixtures.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;
using fixtures::VImage;

namespace {

// A textured colour picture: Perlin noise bands at different cell sizes.
VImage noise(int w, int h, int seed) {
  thumbs::init_vips();
  auto band = [&](int cell, int s) {
    return VImage::perlin(w, h, VImage::option()->set("cell_size", cell)->set("uchar", true)->set("seed", s));
  };
  VImage rgb = VImage::bandjoin({band(48 + seed % 5 * 24, seed), band(96, seed + 1), band(31, seed + 2)});
  return rgb.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

thumbs::RgbPixels pixels_of(const VImage& rgb) {
  return {static_cast<const uint8_t*>(rgb.data()), rgb.width(), rgb.height(), size_t(rgb.width()) * 3};
}

std::expected<thumbs::Palette, std::string> libvips_palette(const fs::path& jpeg) {
  auto pic = thumbs::decode_file(jpeg, "jpg");
  if (!pic) return std::unexpected(pic.error());
  return thumbs::palette(*pic);
}

double oklab_dist(const std::string& x, const std::string& y) {
  auto a = colors::oklab(*colors::parse_hex(x)), b = colors::oklab(*colors::parse_hex(y));
  return std::sqrt((a.l - b.l) * (a.l - b.l) + (a.a - b.a) * (a.a - b.a) + (a.b - b.b) * (a.b - b.b));
}

}  // namespace

// The buffer path answers exactly what the libvips path answers for the same
// pixels: sizes that shrink by whole factors with a remainder, that only
// enlarge, that reduce to one row, and the tiniest picture.
TEST(PaletteRgb, SameAsLibvipsForTheSamePixels) {
  struct Case {
    const char* name;
    VImage img;
  };
  std::vector<Case> cases = {
      {"landscape", noise(1000, 750, 1)},    {"portrait", noise(563, 1000, 2)},
      {"odd sizes", noise(999, 13, 3)},      {"one row", noise(5000, 10, 4)},
      {"exact box", noise(64, 64, 5)},       {"just above", noise(95, 70, 6)},
      {"enlarged", noise(7, 5, 7)},          {"one pixel", fixtures::solid(1, 1, {128, 64, 32})},
      {"flat two", fixtures::paint(fixtures::solid(640, 480, {250, 250, 250}), 0, 0, 640, 130, {20, 20, 30})},
  };
  for (auto& c : cases) {
    VImage m = c.img.copy_memory();
    auto want = thumbs::palette(m);
    ASSERT_TRUE(want) << c.name;
    EXPECT_EQ(thumbs::palette_rgb(pixels_of(m)), *want) << c.name;
  }
  EXPECT_TRUE(thumbs::palette_rgb({}).empty());
}

namespace {

// Colour by colour, as the grid's colour filter compares them: every colour of
// each palette lies below the filter's default tolerance (0.22 in OKLab) from
// some colour of the other.
::testing::AssertionResult palettes_match(const thumbs::Palette& want, const thumbs::Palette& got) {
  constexpr double kTolerance = 0.22;
  auto text = [](const thumbs::Palette& p) {
    std::string t;
    for (const auto& c : p) t += c + " ";
    return t;
  };
  if (want.empty() != got.empty()) return ::testing::AssertionFailure() << text(want) << "vs " << text(got);
  for (auto [from, to] : {std::pair{&want, &got}, std::pair{&got, &want}}) {
    for (const auto& c : *from) {
      double best = 9;
      for (const auto& o : *to) best = std::min(best, oklab_dist(c, o));
      if (!(best < kTolerance))
        return ::testing::AssertionFailure() << c << " is " << best << " from " << text(*to) << "(want " << text(want)
                                             << ", got " << text(got) << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

// The largest difference, in levels of one channel, between the samples of
// the scaled decode and those of the libvips path for the same file.
int sample_gap(const fs::path& jpeg) {
  VImage m = fixtures::open(jpeg);
  if (m.bands() != 3) m = VImage::bandjoin({m, m, m}).copy_memory();
  auto want = thumbs::detail::rgb_sample(pixels_of(m));
  auto got = thumbs::detail::thumb_sample(jpeg);
  if (!got || got->width != want.width || got->height != want.height) return 999;
  int gap = 0;
  for (size_t i = 0; i < want.rgb.size(); ++i) gap = std::max(gap, std::abs(int(want.rgb[i]) - int(got->rgb[i])));
  return gap;
}

}  // namespace

// The scaled decode samples each area of a thumbnail within a few levels of
// the libvips path's sample (the 4 x 4 block means stand in for single pixels
// only where an area's border cuts a block), so a palette changes only where a
// sample lies within those few levels of a bucket border: colours of near-equal
// counts may trade places, or one near-tie colour replace another, and every
// colour stays below the colour filter's tolerance from one of the other
// palette. Shown on awkward thumbnails, and on strongly textured ones, where
// the most samples sit near borders.
constexpr int kMaxSampleGap = 6;

TEST(ThumbPalette, AwkwardThumbnailsMatchTheLibvipsPath) {
  testkit::TempDir tmp;
  int n = 0;
  // A grid thumbnail made the way the thumbnailer makes it.
  auto grid_of = [&](const VImage& source) {
    std::string digest = fmt::format("{:016x}", ++n);
    auto made = thumbs::process_image(source, tmp.path(), digest);
    EXPECT_TRUE(made) << made.error();
    return thumbs::thumb_path(tmp.path(), digest, "grid");
  };
  auto saved = [&](const VImage& img, const char* name, const char* opts) {
    return fixtures::save(img, tmp / name, opts);
  };
  VImage text = fixtures::solid(900, 1200, {250, 250, 250});
  for (int y = 40; y < 1160; y += 36) text = fixtures::paint(text, 60, y, 700 - y % 300, 12, {25, 25, 30});
  VImage alpha = fixtures::paint(fixtures::solid(400, 300, {0, 90, 200, 0}), 0, 0, 200, 300, {230, 40, 40, 255});
  struct Case {
    const char* name;
    std::function<fs::path()> file;
    bool scaled;  // false: the libvips path answers
  };
  std::vector<Case> cases = {
      {"photo", [&] { return grid_of(noise(1500, 1000, 11)); }, true},
      {"portrait", [&] { return grid_of(noise(700, 1400, 12)); }, true},
      {"text", [&] { return grid_of(text); }, true},
      {"alpha source", [&] { return grid_of(alpha); }, true},
      {"tiny source",
       [&] { return grid_of(fixtures::paint(fixtures::solid(3, 2, {200, 30, 30}), 0, 0, 1, 2, {20, 20, 200})); },
       true},
      {"one-pixel-high thumbnail", [&] { return grid_of(noise(5000, 10, 13)); }, true},
      {"grey", [&] { return saved(noise(1000, 700, 14).extract_band(1), "grey.jpg", "[Q=88]"); }, true},
      {"progressive", [&] { return saved(noise(1000, 750, 15), "progressive.jpg", "[Q=88,interlace]"); }, true},
      {"no chroma subsampling",
       [&] { return saved(noise(750, 1000, 16), "444.jpg", "[Q=95,subsample_mode=off]"); },
       true},
      {"small", [&] { return saved(noise(120, 90, 17), "small.jpg", "[Q=88]"); }, true},
      {"cmyk",
       [&] {
         fs::path p = tmp / "cmyk.jpg";
         fixtures::run("/usr/bin/convert -size 300x200 gradient:'rgb(250,200,10)-rgb(10,60,200)' -colorspace CMYK " +
                       fixtures::shell_quote(p.string()));
         return p;
       },
       false},
      {"truncated",
       [&] {
         std::string bytes = fixtures::bytes_of(grid_of(noise(1200, 900, 18)));
         fs::path p = tmp / "truncated.jpg";
         testkit::write(p, bytes.substr(0, bytes.size() * 3 / 5));
         return p;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = c.file();
    auto want = libvips_palette(file);
    ASSERT_TRUE(want) << want.error();
    auto got = thumbs::thumb_palette(file);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(thumbs::thumb_palette_scaled(file).has_value(), c.scaled);
    if (!c.scaled) {
      EXPECT_EQ(*got, *want);
      continue;
    }
    EXPECT_LE(sample_gap(file), kMaxSampleGap);
    EXPECT_TRUE(palettes_match(*want, *got));
  }
}

TEST(ThumbPalette, TexturedThumbnailsStayWithinAFewLevels) {
  testkit::TempDir tmp;
  for (int seed = 0; seed < 24; ++seed) {
    SCOPED_TRACE(seed);
    // Contrast stretched noise: most samples sit near some bucket border.
    VImage src = (noise(1000 + seed % 5 * 130, 700 + seed % 7 * 110, 100 + seed) - 128) * 3 + 128;
    src = src.cast(VIPS_FORMAT_UCHAR).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    std::string digest = fmt::format("{:016x}", seed);
    ASSERT_TRUE(thumbs::process_image(src, tmp.path(), digest));
    fs::path grid = thumbs::thumb_path(tmp.path(), digest, "grid");
    EXPECT_LE(sample_gap(grid), kMaxSampleGap);
    auto want = libvips_palette(grid);
    auto got = thumbs::thumb_palette_scaled(grid);
    ASSERT_TRUE(want && got);
    EXPECT_TRUE(palettes_match(*want, *got));
  }
}

// Files that are no JPEG, or no file at all, fail cleanly on both ways.
TEST(ThumbPalette, UnreadableFilesFail) {
  testkit::TempDir tmp;
  testkit::write(tmp / "text_grid.jpg", "no picture here");
  testkit::write(tmp / "empty_grid.jpg", "");
  auto png = fixtures::save(fixtures::solid(20, 20, {1, 2, 3}), tmp / "a.png");
  testkit::write(tmp / "png_grid.jpg", fixtures::bytes_of(png));
  fs::create_directories(tmp / "folder_grid.jpg");
  for (const char* name : {"text_grid.jpg", "empty_grid.jpg", "png_grid.jpg", "folder_grid.jpg", "missing_grid.jpg"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(thumbs::thumb_palette_scaled(tmp / name));
    auto got = thumbs::thumb_palette(tmp / name);
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().empty());
  }
}
