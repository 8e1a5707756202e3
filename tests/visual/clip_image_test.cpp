// Picture preparation: our triangle resampler against a NumPy one
// (tests/ref/resize_ref.py) on long panoramas, the channel rules, and JPEGs
// decoded without libvips against libvips's pixels.
#include "visual/clip_image.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "picture_fixtures.hpp"
#include "testkit.hpp"
#include "visual/clip.hpp"
#include "visual/clip_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using vips::VImage;

// Checks picture decoding, resizing and conversion to floats against pixels that come from
// somewhere else: a NumPy script, libvips, or values worked out by hand. pattern makes the source
// bytes, to_vips wraps them as a libvips image to be saved, and clip::decode_rgb reads the file
// back. The wrapped image points into the source's bytes, so a source has to outlive the images
// derived from it. Lossless PNGs must come back byte for byte, while resized pictures may be one
// step off per byte.
const fs::path kSource = CORVANE_SOURCE_DIR;

// Smooth gradients with sharp stripes and a little noise: sharp edges show a
// wrong filter width, gradients a wrong phase.
clip::Rgb pattern(size_t w, size_t h) {
  // Both sides must be at least 2, because the gradients divide by w - 1 and h - 1.
  clip::Rgb p{w, h, 3, std::vector<uint8_t>(w * h * 3)};
  uint32_t seed = 12345;
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      // The seed is fixed and the unsigned product wraps, so the noise is the same in every run.
      // It advances once per pixel, row by row.
      seed = seed * 1664525u + 1013904223u;
      uint8_t* px = p.bytes.data() + (y * w + x) * 3;
      px[0] = static_cast<uint8_t>((x * 255) / (w - 1));
      // Cells of 7 by 5 pixels alternate: x = 6, y = 0 gives 20, x = 7, y = 0 gives 230, and x =
      // 7, y = 5 gives 20 again.
      px[1] = static_cast<uint8_t>(((x / 7 + y / 5) % 2) ? 230 : 20);
      // The gradient ends at 200 and the top four bits add at most 15, so the sum stays at 215 or
      // below and never wraps in a byte.
      px[2] = static_cast<uint8_t>((y * 200) / (h - 1) + (seed >> 28));
    }
  return p;
}

VImage to_vips(const clip::Rgb& p) {
  // Comes before the first image is made; the tests below call to_vips before they use libvips
  // directly.
  thumbs::init_vips();
  // libvips keeps the pointer and does not copy the pixels, so p must stay alive until the last
  // image built on it has been written.
  return VImage::new_from_memory(const_cast<uint8_t*>(p.bytes.data()), p.bytes.size(), static_cast<int>(p.width),
                                 static_cast<int>(p.height), static_cast<int>(p.channels), VIPS_FORMAT_UCHAR);
}

// The loop runs over the length of a, so b must be at least as long; callers assert equal sizes
// first. Widening to int keeps 3 - 5 from wrapping.
int max_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  int worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  return worst;
}

TEST(ClipImage, PanoramasScaleToFillAndKeepTheirMiddleLikeTheReference) {
  struct Case {
    size_t w, h, scaled_w, scaled_h;
  };
  // The shorter side becomes 224 and the other follows, rounded to nearest: 301 * 224 / 300 =
  // 224.75 gives 225, and 100 * 224 / 60 = 373.3 gives 373. The last case enlarges, the others
  // shrink.
  const Case cases[] = {{2000, 500, 896, 224}, {500, 2000, 224, 896}, {300, 301, 224, 225}, {100, 60, 373, 224}};
  testkit::TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
    clip::Rgb src = pattern(c.w, c.h);
    to_vips(src).write_to_file((tmp / "in.png").c_str());
    // Raw pixels carry no header, so the script gets width and height as arguments.
    testkit::write(tmp / "in.rgb", std::string(src.bytes.begin(), src.bytes.end()));
    auto sides = clipfix::python(
        {clipfix::ref_script(kSource, "resize_ref.py").string(), (tmp / "in.rgb").string(), std::to_string(c.w),
         std::to_string(c.h), "224", (tmp / "scaled.rgb").string(), (tmp / "crop.rgb").string()},
        120);
    ASSERT_TRUE(sides) << "resize_ref.py failed";
    EXPECT_EQ(*sides, fmt::format("{} {}\n", c.scaled_w, c.scaled_h));

    auto decoded = clip::decode_rgb(tmp / "in.png");
    ASSERT_TRUE(decoded) << decoded.error();
    ASSERT_EQ(decoded->bytes, src.bytes);

    auto scaled = clip::resize_triangle(src, c.scaled_w, c.scaled_h);
    std::string want_scaled = testkit::read(tmp / "scaled.rgb");
    ASSERT_EQ(scaled.bytes.size(), want_scaled.size());
    // Sums in float against sums in double may round a .5 the other way.
    EXPECT_LE(max_difference(scaled.bytes, {want_scaled.begin(), want_scaled.end()}), 1);

    // Starts again from src, not from the scaled picture above, so fill_square's own choice of
    // size is tested along with its crop.
    auto square = clip::fill_square(src, 224);
    std::string want_crop = testkit::read(tmp / "crop.rgb");
    ASSERT_EQ(square.width, 224u);
    ASSERT_EQ(square.bytes.size(), want_crop.size());
    EXPECT_LE(max_difference(square.bytes, {want_crop.begin(), want_crop.end()}), 1);
  }
}

TEST(ClipImage, AlphaIsDroppedAndGreyFillsThreeChannels) {
  testkit::TempDir tmp;
  clip::Rgb rgb = pattern(40, 30);
  // Pixels taken from memory carry no colour space; copy only sets the tag and leaves the values
  // alone.
  VImage colour = to_vips(rgb).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  // Adding a constant turns the band into floats, hence the cast back to bytes below. With alpha
  // this low, blending onto black would turn a 230 into about 15, so the exact comparison would
  // notice it.
  VImage alpha = VImage::black(40, 30) + 17.0;
  colour.bandjoin(alpha.cast(VIPS_FORMAT_UCHAR)).write_to_file((tmp / "rgba.png").c_str());
  // Band 1 is the green stripes, which is why the loop below compares with byte 3 * i + 1 of the
  // source.
  VImage grey = colour.extract_band(1).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
  grey.write_to_file((tmp / "grey.png").c_str());
  grey.bandjoin(alpha.cast(VIPS_FORMAT_UCHAR)).write_to_file((tmp / "grey-alpha.png").c_str());

  auto rgba = clip::decode_rgb(tmp / "rgba.png");
  ASSERT_TRUE(rgba) << rgba.error();
  EXPECT_EQ(rgba->bytes, rgb.bytes);
  for (const char* name : {"grey.png", "grey-alpha.png"}) {
    auto g = clip::decode_rgb(tmp / name);
    ASSERT_TRUE(g) << g.error();
    ASSERT_EQ(g->bytes.size(), 40u * 30 * 3) << name;
    for (size_t i = 0; i < 40 * 30; ++i) {
      ASSERT_EQ(g->bytes[3 * i], rgb.bytes[3 * i + 1]) << name << " pixel " << i;
      ASSERT_EQ(g->bytes[3 * i + 1], g->bytes[3 * i]) << name;
      ASSERT_EQ(g->bytes[3 * i + 2], g->bytes[3 * i]) << name;
    }
  }
}

// JPEGs skip libvips's pipeline: the pixels must still be exactly libvips's.
TEST(ClipImage, JpegsDecodeToTheSamePixelsAsLibvips) {
  testkit::TempDir tmp;
  const clip::Rgb src = pattern(333, 250);  // the images below read its bytes
  VImage colour = to_vips(src).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  VImage grey = colour.extract_band(1).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
  struct Case {
    const char* name;
    VImage image;
    const char* options;
  };
  const Case cases[] = {
      {"plain.jpg", colour, "[Q=85]"},                       // 4:2:0, as the grid thumbnails
      {"full-chroma.jpg", colour, "[Q=95,subsample_mode=off]"},
      {"progressive.jpg", colour, "[Q=70,interlace]"},
      {"grey.jpg", grey, "[Q=85]"},
      {"cmyk.jpg", colour.colourspace(VIPS_INTERPRETATION_CMYK), "[Q=90]"},  // libvips's way
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = tmp / c.name;
    // libvips reads the bracketed text after the file name as save options, not as part of the
    // name.
    c.image.write_to_file((file.string() + c.options).c_str());
    VImage want = VImage::new_from_file(file.c_str());
    // Colour space first, then bands: extract_band with n = 3 needs three bands to be there, and
    // it drops a fourth.
    if (want.interpretation() != VIPS_INTERPRETATION_sRGB) want = want.colourspace(VIPS_INTERPRETATION_sRGB);
    if (want.bands() == 1) want = want.bandjoin({want, want});
    want = want.extract_band(0, VImage::option()->set("n", 3)).cast(VIPS_FORMAT_UCHAR);
    size_t size = 0;
    // The caller owns this buffer, so it is copied into the vector and then released with g_free.
    void* mem = want.write_to_memory(&size);
    std::vector<uint8_t> want_bytes(static_cast<uint8_t*>(mem), static_cast<uint8_t*>(mem) + size);
    g_free(mem);

    auto got = clip::decode_rgb(file);
    ASSERT_TRUE(got) << got.error();
    // Neither 333 nor 250 is a multiple of 8, so the last JPEG blocks reach past the picture and
    // the decoder has to trim them.
    EXPECT_EQ(got->width, 333u);
    EXPECT_EQ(got->height, 250u);
    EXPECT_EQ(got->bytes, want_bytes);
  }
  // A cut-off JPEG fails as it did through libvips, not as a half-grey picture.
  std::string whole = testkit::read(tmp / "plain.jpg");
  // The first half still begins like a JPEG, so the failure has to come from the data running out.
  testkit::write(tmp / "cut.jpg", whole.substr(0, whole.size() / 2));
  auto cut = clip::decode_rgb(tmp / "cut.jpg");
  ASSERT_FALSE(cut);
  EXPECT_FALSE(cut.error().empty());
}

TEST(ClipImage, BytesMapToMinusOneThroughOneChannelsFirst) {
  clip::Rgb px{2, 1, 3, {0, 255, 51, 255, 0, 102}};
  auto v = clip::to_pixels(px);
  // Channels first: red of both pixels, then green, then blue.
  const std::vector<float> want = {-1.0f, 1.0f, 1.0f, -1.0f, 51 * 2.0f / 255 - 1, 102 * 2.0f / 255 - 1};
  // Exact float equality: 51 maps to about -0.6 and 102 to about -0.2, and to_pixels must round
  // just as the expressions above do.
  EXPECT_EQ(v, want);
  EXPECT_EQ(v[0], -1.0f);
  EXPECT_EQ(v[1], 1.0f);
}

TEST(ClipImage, UnreadablePicturesSayWhy) {
  testkit::TempDir tmp;
  auto missing = clip::decode_rgb(tmp / "gone.jpg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (tmp / "gone.jpg").string() + ": No such file or directory");
  testkit::write(tmp / "junk.jpg", "not a picture at all");
  auto junk = clip::decode_rgb(tmp / "junk.jpg");
  ASSERT_FALSE(junk);
  EXPECT_FALSE(junk.error().empty());
}

}  // namespace
