// The thumbnails and palette that thumbs::process makes, held against an older
// way of making them kept here as the reference: every picture decoded at full
// size (JPEG block-shrunk only while a factor of two stays for Lanczos3), both
// sizes resampled from that one decode, the palette sampled from it too. The
// faster path decodes less and resamples from smaller buffers; this table shows
// that what the user sees stays the same: the same sizes, pixels within 40 dB
// PSNR, and the same palette or one whose colours each lie within the grid's
// default colour tolerance of a reference colour.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "library/colors.hpp"
#include "media/vector.hpp"
#include "picture_fixtures.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;
using fixtures::VImage;

namespace {

constexpr const char* kDigest = "5eed00000000c0de";
// 40 dB means a mean squared error of about 6.5, which is roughly 2.5 levels of 255 per sample.
constexpr double kMinPsnr = 40.0;
// The grid query's default colour tolerance (OKLab distance).
constexpr double kColourTolerance = 0.22;

// ---- the reference ------------------------------------------------------------

namespace reference {

// Brings a decoded picture to three 8-bit sRGB bands. Alpha goes first, so that the later band
// counts speak of colour bands alone.
VImage to_rgb8(VImage x) {
  // Alpha is taken to be the last band and is dropped without blending, so colours stored under
  // transparent pixels survive.
  if (x.has_alpha()) x = x.extract_band(0, VImage::option()->set("n", x.bands() - 1));
  if (x.interpretation() == VIPS_INTERPRETATION_CMYK && x.bands() >= 4) {
    // An embedded profile is used where there is one; the built-in CMYK profile is the fallback.
    x = x.icc_transform("srgb",
                        VImage::option()->set("embedded", true)->set("input_profile", "cmyk")->set("depth", 8));
  } else {
    x = x.colourspace(VIPS_INTERPRETATION_sRGB);
  }
  // Dividing by 257 maps 65535 to exactly 255. A bare cast would clip each value above 255 to
  // white instead of scaling it.
  if (x.format() == VIPS_FORMAT_USHORT) x = (x / 257.0).cast(VIPS_FORMAT_UCHAR);
  else if (x.format() != VIPS_FORMAT_UCHAR) x = x.cast(VIPS_FORMAT_UCHAR);
  if (x.bands() > 3) x = x.extract_band(0, VImage::option()->set("n", 3));
  if (x.bands() == 1) x = VImage::bandjoin({x, x, x});
  return x.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Only reductions: every fixture is larger than the preview box.
VImage resize_exact(const VImage& img, thumbs::Size t) {
  // Each side has its own scale because the target sides are rounded separately: 1800 x 1000
  // becomes 1600 x 889, so the scales are 0.8889 and 0.889.
  VImage r = img.resize(double(t.width) / img.width(), VImage::option()
                                                         ->set("vscale", double(t.height) / img.height())
                                                         ->set("kernel", VIPS_KERNEL_LANCZOS3));
  // The resize rounds its output size by itself and may miss the target by a pixel. A surplus is
  // cropped and a gap is filled by repeating the edge pixels, so no dark border enters the PSNR.
  if (r.width() > t.width || r.height() > t.height)
    r = r.crop(0, 0, std::min(r.width(), t.width), std::min(r.height(), t.height));
  if (r.width() < t.width || r.height() < t.height)
    r = r.embed(0, 0, t.width, t.height, VImage::option()->set("extend", VIPS_EXTEND_COPY));
  return r;
}

// Picks a decode shrink that leaves a reduction of at least two for the resampler. 4000 to 1600 is
// 2.5, so nothing is shrunk; 6400 to 1600 is 4, so the decode halves it to 3200 and a factor of
// two remains.
int jpeg_shrink(double width, double target) {
  double s = width / target;
  if (s >= 16) return 8;
  if (s >= 8) return 4;
  if (s >= 4) return 2;
  return 1;
}

struct Output {
  VImage grid, preview;
  thumbs::Palette palette;
};

// JPEG files as the encoder of the thumbnails writes them, read back.
VImage encoded(const VImage& rgb) {
  // The returned blob belongs to this function and is released by the unref below.
  VipsBlob* blob = rgb.jpegsave_buffer(
      VImage::option()->set("Q", thumbs::kJpegQuality)->set("strip", true)->set("optimize_coding", true));
  size_t len = 0;
  const void* data = vips_area_get_data(reinterpret_cast<VipsArea*>(blob), &len, nullptr, nullptr, nullptr);
  // new_from_buffer does not copy the bytes it is given, so copy_memory must decode all pixels
  // before the blob is released.
  VImage back = VImage::new_from_buffer(data, len, "").copy_memory();
  vips_area_unref(reinterpret_cast<VipsArea*>(blob));
  return back;
}

// Builds both reference thumbnails and the palette from one decode. Sizes are worked out for the
// upright picture, while the resampling runs on the pixels as stored and the turn comes last.
Output make(const fs::path& file, const std::string& ext) {
  VImage head;
  if (vector::needs_native_decode(ext)) {
    auto pic = vector::render(file, ext);
    if (!pic) throw std::runtime_error("the renderer drew nothing");
    head = *pic;
  } else {
    // Opening reads only the header; the pixels are decoded when they are first needed. Reopening
    // the file below with a shrink therefore does not cost a second full decode.
    head = VImage::new_from_file(file.c_str());
  }
  const int orientation = vips_image_get_orientation(head.get_image());
  const bool swap = orientation >= 5 && orientation <= 8;
  thumbs::Size full = swap ? thumbs::Size{head.height(), head.width()} : thumbs::Size{head.width(), head.height()};
  VImage src = head;
  if (ext == "jpg") {
    // The upright width is compared with the upright target. For the rotated fixture that is 3000
    // against 1200, again 2.5, so the ratio is the same as for the stored sides.
    int shrink = jpeg_shrink(full.width, thumbs::fit(full.width, full.height, thumbs::kPreviewBox).width);
    if (shrink > 1) src = VImage::new_from_file(file.c_str(), VImage::option()->set("shrink", shrink));
  }
  // The pixels are held in memory because both resizes and the palette read them.
  VImage rgb = to_rgb8(src).copy_memory();
  Output out;
  for (auto [box, slot] : {std::pair{thumbs::kPreviewBox, &out.preview}, std::pair{thumbs::kGridBox, &out.grid}}) {
    thumbs::Size t = thumbs::fit(full.width, full.height, box);
    // The target is turned back to the stored orientation. For the rotated fixture 1200 x 1600
    // becomes 1600 x 1200, and autorot restores the upright shape afterwards.
    if (swap) std::swap(t.width, t.height);
    VImage o = resize_exact(rgb, t);
    if (orientation > 1) {
      // autorot takes the turn from this metadata field, so it has to be present on the resized
      // picture.
      o.set("orientation", orientation);
      o = o.autorot();
    }
    *slot = encoded(o);
  }
  auto palette = thumbs::palette(rgb);
  if (!palette) throw std::runtime_error(palette.error());
  out.palette = *palette;
  return out;
}

}  // namespace reference

// ---- measures -------------------------------------------------------------------

double psnr(const VImage& a, const VImage& b) {
  // The average runs over all pixels and all bands, which gives one error figure for the whole
  // picture.
  VImage d = (a.cast(VIPS_FORMAT_FLOAT) - b.cast(VIPS_FORMAT_FLOAT));
  double mse = (d * d).avg();
  // Identical pictures have no error and would divide by zero; 99 stands for a perfect match.
  if (mse <= 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

double oklab_distance(const std::string& x, const std::string& y) {
  auto a = colors::parse_hex(x), b = colors::parse_hex(y);
  // A colour that does not parse counts as immensely far away, so the comparison fails instead of
  // dereferencing nothing.
  if (!a || !b) return 1e9;
  auto la = colors::oklab(*a), lb = colors::oklab(*b);
  return std::sqrt((la.l - lb.l) * (la.l - lb.l) + (la.a - lb.a) * (la.a - lb.a) + (la.b - lb.b) * (la.b - lb.b));
}

// Equal, or as many colours, each within the tolerance of a colour of the other.
::testing::AssertionResult palettes_match(const thumbs::Palette& got, const thumbs::Palette& want) {
  if (got == want) return ::testing::AssertionSuccess();
  auto covered = [](const thumbs::Palette& from, const thumbs::Palette& by) {
    for (const auto& c : from) {
      double best = 1e9;
      for (const auto& d : by) best = std::min(best, oklab_distance(c, d));
      if (best >= kColourTolerance) return false;
    }
    return true;
  };
  // Both directions are needed. Two near reds against a red and a blue have equal sizes and each
  // red is covered, but the blue has no partner. Order does not matter here.
  if (got.size() == want.size() && covered(got, want) && covered(want, got)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << fmt::format("palette [{}] against [{}]", fmt::join(got, " "),
                                                      fmt::join(want, " "));
}

// ---- fixtures -------------------------------------------------------------------

// Photograph-like texture: smooth Perlin bands of different cell sizes, a band
// of fine detail, and a few hard-edged blocks.
VImage texture(int w, int h, int seed) {
  auto band = [&](int cell, int s) {
    return VImage::perlin(w, h, VImage::option()->set("cell_size", cell)->set("uchar", true)->set("seed", s));
  };
  VImage rgb = VImage::bandjoin({band(96, seed), band(128, seed + 1), band(17, seed + 2)});
  // draw_rect paints into the picture itself, so the noise is first rendered into memory.
  rgb = rgb.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)).copy_memory();
  for (int i = 0; i < 6; ++i)
    rgb.draw_rect({double(40 * i), double(250 - 40 * i), 30.0}, w / 8 * i + 20, h / 9 * i + 10, w / 10, h / 12,
                  VImage::option()->set("fill", true));
  return rgb;
}

struct Case {
  std::string name;
  std::string ext;
  std::function<fs::path(const fs::path&)> make;
};

std::vector<Case> cases() {
  return {
      {"jpeg 12 MP", "jpg", [](const fs::path& d) { return fixtures::save(texture(4000, 3000, 1), d / "a.jpg", "[Q=90]"); }},
      {"jpeg 30 MP", "jpg", [](const fs::path& d) { return fixtures::save(texture(6400, 4800, 2), d / "b.jpg", "[Q=90]"); }},
      {"png with alpha", "png",
       [](const fs::path& d) {
         VImage alpha = VImage::perlin(2400, 1800, VImage::option()->set("cell_size", 200)->set("uchar", true));
         return fixtures::save(texture(2400, 1800, 3).bandjoin(alpha), d / "alpha.png");
       }},
      {"png 16-bit", "png",
       [](const fs::path& d) {
         // Multiplying by 257 spreads 0-255 over the whole 16-bit range (255 becomes 65535). The
         // product is no longer 16-bit integer data, hence the second cast.
         VImage deep = (texture(2000, 1800, 4).cast(VIPS_FORMAT_USHORT) * 257)
                           .cast(VIPS_FORMAT_USHORT)
                           .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
         return fixtures::save(deep, d / "deep.png");
       }},
      {"jpeg cmyk", "jpg",
       [](const fs::path& d) {
         // The source is a lossless PNG, so the CMYK file has been through JPEG compression only
         // once.
         auto rgb = fixtures::save(texture(2400, 1800, 5), d / "cmyk-src.png");
         auto out = d / "cmyk.jpg";
         fixtures::run("/usr/bin/convert " + fixtures::shell_quote(rgb.string()) + " -colorspace CMYK -quality 92 " +
                       fixtures::shell_quote(out.string()));
         return out;
       }},
      {"jpeg rotated", "jpg",
       [](const fs::path& d) {
         auto p = fixtures::save(texture(4000, 3000, 6), d / "turned.jpg", "[Q=90]");
         // Orientation 6 is a quarter turn: stored as 4000 x 3000, shown as 3000 x 4000.
         fixtures::exiv2_set(p, {"set Exif.Image.Orientation Short 6"});
         return p;
       }},
      {"webp", "webp", [](const fs::path& d) { return fixtures::save(texture(3600, 2700, 7), d / "w.webp", "[Q=90]"); }},
      {"heic", "heic", [](const fs::path& d) { return fixtures::save(texture(1800, 1000, 8), d / "h.heic", "[Q=90,effort=0]"); }},
      {"gif", "gif", [](const fs::path& d) { return fixtures::save(texture(2000, 1700, 9), d / "g.gif", "[effort=1,dither=0]"); }},
  };
}

}  // namespace

// One row per kind of picture: sizes, PSNR of both thumbnails and the palettes,
// printed as a table, then checked.
TEST(ThumbnailQuality, MatchesTheFullDecodeReference) {
  thumbs::init_vips();
  testkit::TempDir tmp;
  fmt::print("{:<16} {:>11} {:>11} {:>9} {:>9}  palette (ours | reference)\n", "picture", "preview", "grid",
             "dB prev", "dB grid");
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const fs::path src = c.make(tmp.path());
    // Every case uses the same digest, and an existing grid thumbnail counts as done. Sharing a
    // folder would therefore compare an earlier case's files.
    const fs::path out = tmp / fmt::format("out-{}", c.ext + std::to_string(std::hash<std::string>{}(c.name) % 1000));
    fs::create_directories(out);
    auto ours = thumbs::process(src, out, kDigest);
    ASSERT_TRUE(ours) << ours.error();
    reference::Output ref = reference::make(src, c.ext);
    VImage grid = fixtures::open(thumbs::thumb_path(out, kDigest, "grid"));
    VImage preview = fixtures::open(thumbs::thumb_path(out, kDigest, "preview"));
    // Sizes must agree before the PSNR is taken, since it subtracts pixel by pixel. The outer
    // parentheses keep the commas within the braces from splitting the macro's arguments.
    ASSERT_EQ((thumbs::Size{preview.width(), preview.height()}), (thumbs::Size{ref.preview.width(), ref.preview.height()}));
    ASSERT_EQ((thumbs::Size{grid.width(), grid.height()}), (thumbs::Size{ref.grid.width(), ref.grid.height()}));
    ASSERT_EQ(grid.bands(), 3);
    const double db_preview = psnr(preview, ref.preview), db_grid = psnr(grid, ref.grid);
    fmt::print("{:<16} {:>5}x{:<5} {:>5}x{:<5} {:>9.1f} {:>9.1f}  {} | {}\n", c.name, preview.width(),
               preview.height(), grid.width(), grid.height(), db_preview, db_grid, fmt::join(*ours, " "),
               fmt::join(ref.palette, " "));
    // The row is printed before these checks, and they do not stop the loop, so a weak result
    // still shows next to the others.
    EXPECT_GE(db_preview, kMinPsnr);
    EXPECT_GE(db_grid, kMinPsnr);
    EXPECT_TRUE(palettes_match(*ours, ref.palette));
  }
}
