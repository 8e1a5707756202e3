// The renderers of drawings, PDF pages, HEIF photographs and camera files,
// which run in the renderer process, and the stream in which a picture comes
// back from it. Fixtures are written here.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "media/vector.hpp"
#include "picture_fixtures.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string svg(double w, double h, const std::string& body = "") {
  return fmt::format(R"(<svg xmlns="http://www.w3.org/2000/svg" width="{}" height="{}">{}</svg>)", w, h, body);
}

}  // namespace

TEST(Render, SvgSizesFollowTheScaleRule) {
  testkit::TempDir tmp;
  struct Case {
    double w, h;
    bool full;
    int want_w, want_h;  // 0: refused
  } cases[] = {
      {100, 50, false, 800, 400},      // enlarged, at most 8 times
      {4000, 1000, false, 1600, 400},  // fitted to 1600
      {100000, 10, true, 5000, 1},     // at least 0.05 times, within the export budget
      {100000, 10, false, 0, 0},       // wider than the thumbnail box even so
      {0, 50, false, 0, 0},            // no size
  };
  for (const auto& c : cases) {
    fs::path f = tmp / "d.svg";
    testkit::write(f, svg(c.w, c.h, R"(<rect width="100%" height="100%" fill="#2040c0"/>)"));
    auto pic = c.full ? vector::render_full(f, "svg") : vector::render(f, "svg");
    SCOPED_TRACE(fmt::format("{} x {} full={}", c.w, c.h, c.full));
    if (c.want_w == 0) {
      EXPECT_FALSE(pic);
      continue;
    }
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->width(), c.want_w);
    EXPECT_EQ(pic->height(), c.want_h);
    EXPECT_EQ(pic->bands(), 4);
  }
  // A drawing that would need a canvas of 50000 x 50000 is refused before any
  // canvas exists, so the answer comes at once.
  testkit::write(tmp / "huge.svg", svg(1e6, 1e6));
  // (The bound is loose for busy machines; drawing it would take minutes or fail
  // for want of memory.)
  for (bool full : {false, true}) {
    auto t0 = Clock::now();
    EXPECT_FALSE(full ? vector::render_full(tmp / "huge.svg", "svg") : vector::render(tmp / "huge.svg", "svg"));
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
  }
}

TEST(Render, SvgOutsideReferencesDoNotResolve) {
  testkit::TempDir tmp;
  auto red = fixtures::save(fixtures::solid(10, 10, {255, 0, 0}), tmp / "red.png");
  testkit::write(tmp / "ref.svg",
                 svg(10, 10, fmt::format(R"(<image href="{}" width="10" height="10"/>)", red.filename().string())));
  auto pic = vector::render(tmp / "ref.svg", "svg");
  ASSERT_TRUE(pic);
  EXPECT_TRUE(fixtures::near_colour(fixtures::pixel(*pic, 40, 40), {255, 255, 255, 255}, 2));
}

TEST(Render, PdfPageOnWhite) {
  testkit::TempDir tmp;
  fixtures::write_pdf(tmp / "page.pdf");
  for (bool full : {false, true}) {
    auto pic = full ? vector::render_full(tmp / "page.pdf", "pdf") : vector::render(tmp / "page.pdf", "pdf");
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->width(), 1600);
    EXPECT_EQ(pic->height(), 800);
    for (auto [x, y] : {std::pair{0, 0}, {1599, 0}, {0, 799}, {1599, 799}})
      EXPECT_TRUE(fixtures::near_colour(fixtures::pixel(*pic, x, y), {255, 255, 255, 255}, 2)) << x << "," << y;
    EXPECT_TRUE(fixtures::near_colour(fixtures::pixel(*pic, 800, 400), {255, 0, 0, 255}, 8));
  }
}

TEST(Render, OtherExtensionsAndMissingFilesGiveNothing) {
  testkit::TempDir tmp;
  auto png = fixtures::save(fixtures::solid(10, 10, {1, 2, 3}), tmp / "a.png");
  EXPECT_FALSE(vector::render(png, "png"));
  for (auto ext : {"svg", "pdf", "heic", "dng"}) EXPECT_FALSE(vector::render(tmp / "gone", ext)) << ext;
  testkit::write(tmp / "junk.dng", "not a camera file");
  EXPECT_FALSE(vector::render(tmp / "junk.dng", "dng"));
  EXPECT_FALSE(vector::raw_dimensions(tmp / "junk.dng"));
}

TEST(PictureStream, RoundTripAndDamage) {
  std::string px = {char(10), char(20), char(30), char(40), char(50), char(60)};
  auto pic = vector::decode_picture(vector::encode_picture(2, 1, 3, px), 100);
  ASSERT_TRUE(pic) << pic.error();
  EXPECT_EQ(pic->width(), 2);
  EXPECT_TRUE(fixtures::near_colour(fixtures::pixel(*pic, 1, 0), {40, 50, 60}, 0));
  EXPECT_FALSE(vector::decode_picture(vector::encode_picture(2, 1, 3, px.substr(1)), 100));  // short
  EXPECT_FALSE(vector::decode_picture(vector::encode_picture(2, 1, 2, px.substr(2)), 100));  // band count
  EXPECT_FALSE(vector::decode_picture(vector::encode_picture(2, 1, 3, px), 1));              // beyond the cap
  EXPECT_FALSE(vector::decode_picture(vector::encode_picture(0, 1, 3, ""), 100));
  EXPECT_FALSE(vector::decode_picture("CVR", 100));
}

