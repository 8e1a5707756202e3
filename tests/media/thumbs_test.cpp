/*
 * Runs the thumbnailer on small generated pictures and reads the written files back to check size,
 * colour, orientation, palette and what is left in the folder. Most tests follow one path: save a
 * fixture into a temporary folder, process it under a fixed digest, then open the grid and preview
 * files by that digest. Because an existing grid file makes process skip its work, each case needs
 * a fresh folder unless the skipping itself is under test. Other tests feed bytes straight to the
 * decode check, the animation test and the file reader, including cut, forged and special files.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "picture_fixtures.hpp"
#include "testkit.hpp"
#include "media/thumbs.hpp"

namespace fs = std::filesystem;
using fixtures::near_colour;
using fixtures::VImage;

namespace {

constexpr const char* kDigest = "00a1b2c3d4e5f607";

struct Made {
  VImage grid, preview;
};

// Finds the files by name alone, so the digest must be the one the thumbnails were written under.
Made made(const fs::path& dir, const char* digest = kDigest) {
  return {fixtures::open(thumbs::thumb_path(dir, digest, "grid")),
          fixtures::open(thumbs::thumb_path(dir, digest, "preview"))};
}

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  // Directory iteration has no defined order; sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(ThumbNames, PathAndFit) {
  EXPECT_EQ(thumbs::thumb_path("/v/thumbs", kDigest, "grid"), fs::path("/v/thumbs/00a1b2c3d4e5f607_grid.jpg"));
  EXPECT_EQ(thumbs::thumb_path("/v/thumbs", kDigest, "preview").filename(), "00a1b2c3d4e5f607_preview.jpg");
  // The longer side becomes the box size, enlarging if need be, and the other is rounded but never
  // below 1. 3000 x 2000 in 32 gives 21.33, so 21; 10000 x 1 in 1000 gives 0.1, which is raised to
  // 1.
  struct Case {
    int w, h, box;
    thumbs::Size want;
  } cases[] = {
      {200, 100, 1000, {1000, 500}}, {200, 100, 1600, {1600, 800}}, {5000, 10, 1000, {1000, 2}},
      {10000, 1, 1000, {1000, 1}},   {1, 10000, 1600, {1, 1600}},   {1000, 1000, 1000, {1000, 1000}},
      {3000, 2000, 32, {32, 21}},    {1, 1, 1000, {1000, 1000}},
  };
  for (const auto& c : cases) EXPECT_EQ(thumbs::fit(c.w, c.h, c.box), c.want) << c.w << "x" << c.h << " in " << c.box;
}

// Sizes come out exactly as the fitting rule says, through every path: enlarged,
// reduced, reduced with shrink-on-load, and extreme shapes.
TEST(Thumbnails, SizesFollowTheFittingRule) {
  // The odd shapes pin the rounding: 3000 x 1000 / 7000 is 428.57, so 429, and 10 x 1600 / 5000 is
  // 3.2, so 3.
  struct Case {
    int w, h;
    const char* ext;
    thumbs::Size grid, preview;
  } cases[] = {
      {200, 100, "png", {1000, 500}, {1600, 800}},
      {5000, 10, "png", {1000, 2}, {1600, 3}},
      {10000, 1, "png", {1000, 1}, {1600, 1}},
      {1, 1, "png", {1000, 1000}, {1600, 1600}},
      {1000, 1000, "png", {1000, 1000}, {1600, 1600}},
      {7000, 3000, "jpg", {1000, 429}, {1600, 686}},
      {999, 3001, "jpg", {333, 1000}, {533, 1600}},
      {1200, 900, "webp", {1000, 750}, {1600, 1200}},
  };
  for (const auto& c : cases) {
    // Each case gets its own folder because the digest repeats. The source is stored there as
    // well, which is why three entries are expected at the end.
    testkit::TempDir tmp;
    auto src = fixtures::save(fixtures::solid(c.w, c.h, {40, 120, 200}), tmp / (std::string("in.") + c.ext));
    auto pal = thumbs::process(src, tmp.path(), kDigest);
    ASSERT_TRUE(pal) << pal.error();
    auto m = made(tmp.path());
    EXPECT_EQ((thumbs::Size{m.grid.width(), m.grid.height()}), c.grid) << c.w << "x" << c.h;
    EXPECT_EQ((thumbs::Size{m.preview.width(), m.preview.height()}), c.preview) << c.w << "x" << c.h;
    EXPECT_EQ(m.grid.bands(), 3);
    EXPECT_EQ(m.grid.format(), VIPS_FORMAT_UCHAR);
    // The source is one flat colour, so the small tolerance only has to absorb JPEG loss and
    // rounding.
    EXPECT_TRUE(near_colour(fixtures::pixel(m.grid, m.grid.width() / 2, m.grid.height() / 2), {40, 120, 200}, 6));
    // Only the two files remain: no temporary is left behind.
    EXPECT_EQ(entries(tmp.path()).size(), 3u);
  }
}

TEST(Thumbnails, WrittenAsBaselineJpegWithoutMetadata) {
  testkit::TempDir tmp;
  auto src = fixtures::save(fixtures::solid(300, 200, {255, 0, 0}), tmp / "in.jpg");
  // The source is given an Exif tag so that there is metadata to lose; without it the last check
  // would prove nothing.
  fixtures::exiv2_set(src, {"set Exif.Image.Make Ascii Maker"});
  ASSERT_TRUE(thumbs::process(src, tmp.path(), kDigest));
  std::string jpg = fixtures::bytes_of(thumbs::thumb_path(tmp.path(), kDigest, "grid"));
  ASSERT_GT(jpg.size(), 4u);
  EXPECT_EQ(jpg.substr(0, 2), "\xFF\xD8");
  // Inside compressed JPEG data an FF byte is followed by 00 or a restart marker, so this search
  // cannot hit a chance pair in the picture data.
  EXPECT_NE(jpg.find("\xFF\xC0"), std::string::npos) << "baseline frame marker";
  EXPECT_EQ(jpg.find("\xFF\xC2"), std::string::npos) << "no progressive frame";
  EXPECT_EQ(jpg.find("Exif"), std::string::npos);
}

// The stored orientation is applied: sides swap for 5-8 and the corner that was
// top-left in the stored pixels ends where a viewer shows it.
TEST(Thumbnails, FollowExifOrientation) {
  // The corners run clockwise, and their values index xs and ys below.
  enum Corner { TL, TR, BR, BL };
  // Indexed by orientation, so entry 0 is a filler. Orientation 6, for example, moves the red
  // quarter to the top right. Orientations that share a corner, such as 2 and 6, differ in the
  // size they produce, so all eight can be told apart.
  const Corner where[9] = {TL, TL, TR, BR, BL, TL, TR, BR, BL};
  for (int o = 1; o <= 8; ++o) {
    testkit::TempDir tmp;
    // 400 x 200, red top-left quarter on white.
    auto img = fixtures::paint(fixtures::solid(400, 200, {255, 255, 255}), 0, 0, 200, 100, {255, 0, 0});
    auto src = fixtures::save(img, tmp / "in.jpg", "[Q=95]");
    fixtures::exiv2_set(src, {"set Exif.Image.Orientation Short " + std::to_string(o)});
    ASSERT_TRUE(thumbs::process(src, tmp.path(), kDigest)) << o;
    auto g = made(tmp.path()).grid;
    // 400 x 200 fits as 1000 x 500, and the sides trade places for orientations 5 to 8.
    thumbs::Size want = o >= 5 ? thumbs::Size{500, 1000} : thumbs::Size{1000, 500};
    ASSERT_EQ((thumbs::Size{g.width(), g.height()}), want) << "orientation " << o;
    // The sample points are the centres of the four quarters, (250, 125) for the first in a 1000 x
    // 500 picture, far from the borders that resampling and JPEG blur.
    int qx = g.width() / 4, qy = g.height() / 4;
    int xs[4] = {qx, g.width() - qx, g.width() - qx, qx};
    int ys[4] = {qy, qy, g.height() - qy, g.height() - qy};
    for (int c = 0; c < 4; ++c) {
      std::vector<double> want_colour = c == where[o] ? std::vector<double>{255, 0, 0} : std::vector<double>{255, 255, 255};
      EXPECT_TRUE(near_colour(fixtures::pixel(g, xs[c], ys[c]), want_colour, 30)) << "orientation " << o << " corner " << c;
    }
    // A decoded picture carries its orientation too.
    auto pic = thumbs::decode_file(src, "jpg");
    ASSERT_TRUE(pic);
    EXPECT_EQ(thumbs::upright_size(*pic), (o >= 5 ? thumbs::Size{200, 400} : thumbs::Size{400, 200}));
  }
}

// Awkward sources: CMYK JPEG, 16-bit PNG, grey with alpha, transparent pixels
// that store a colour, and BMP through ImageMagick.
TEST(Thumbnails, AwkwardSourcesKeepTheirColours) {
  testkit::TempDir tmp;
  struct Case {
    std::string name;
    std::function<fs::path()> make;
    std::vector<double> colour;
    double tol;
    std::vector<std::string> palette;
  };
  std::vector<Case> cases = {
      {"cmyk",
       [&] {
         auto p = tmp / "cmyk.jpg";
         fixtures::run("/usr/bin/convert -size 120x80 xc:'rgb(255,0,0)' -colorspace CMYK " +
                       fixtures::shell_quote(p.string()));
         // Confirms that the fixture really is CMYK; otherwise the case would pass without any
         // conversion taking place.
         EXPECT_EQ(fixtures::open(p).interpretation(), VIPS_INTERPRETATION_CMYK);
         return p;
       },
       {255, 0, 0}, 45, {}},
      {"rgb16",
       [&] {
         thumbs::init_vips();
         // The values are 8-bit colours times 257: 65535 is 255 and 32896 is 128. In the palette
         // 255 falls to e0 and 128 stays 80.
         VImage img = (VImage::black(120, 80, VImage::option()->set("bands", 3)) + std::vector<double>{65535, 0, 32896})
                          .cast(VIPS_FORMAT_USHORT)
                          .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
         auto p = fixtures::save(img, tmp / "deep.png");
         // Checks that the PNG kept its 16 bits, since an 8-bit file would not exercise the
         // reduction.
         EXPECT_EQ(fixtures::open(p).format(), VIPS_FORMAT_USHORT);
         return p;
       },
       {255, 0, 128}, 3, {"#e00080"}},
      {"grey-alpha", [&] { return fixtures::save(fixtures::solid(60, 60, {200, 255}), tmp / "ga.png"); },
       {200, 200, 200}, 3, {"#c0c0c0"}},
      {"transparent-black",
       [&] { return fixtures::save(fixtures::solid(64, 64, {0, 0, 0, 0}), tmp / "clear.png"); },
       {0, 0, 0}, 3, {"#000000"}},
      {"transparent-green",
       [&] { return fixtures::save(fixtures::solid(64, 64, {0, 255, 0, 0}), tmp / "cleargreen.png"); },
       {0, 255, 0}, 3, {"#00e000"}},
      {"bmp",
       [&] {
         auto p = tmp / "pic.bmp";
         // The BMP3: prefix tells ImageMagick which format to write.
         fixtures::run("/usr/bin/convert -size 50x40 xc:'rgb(10,20,250)' " + fixtures::shell_quote("BMP3:" + p.string()));
         return p;
       },
       {10, 20, 250}, 3, {"#0000e0"}},
  };
  for (auto& c : cases) {
    auto src = c.make();
    // A folder per case, since a grid left by the case before would be taken as finished work.
    fs::path out = tmp / c.name;
    fs::create_directories(out);
    auto pal = thumbs::process(src, out, kDigest);
    ASSERT_TRUE(pal) << c.name << ": " << pal.error();
    auto m = made(out);
    EXPECT_EQ(m.grid.bands(), 3) << c.name;
    EXPECT_TRUE(near_colour(fixtures::pixel(m.grid, 5, 5), c.colour, c.tol)) << c.name;
    EXPECT_TRUE(near_colour(fixtures::pixel(m.preview, m.preview.width() - 3, 3), c.colour, c.tol)) << c.name;
    // An empty list means the palette is not pinned. The CMYK case uses this: its colour may drift
    // by up to 45 levels, enough to land in another bucket.
    if (!c.palette.empty()) {
      EXPECT_EQ(*pal, c.palette) << c.name;
    }
  }
}

// Pictures whose bands name no colour space (multiband, float) still come out
// as 8-bit RGB.
TEST(Thumbnails, FreeFormBandsBecomeRgb) {
  testkit::TempDir tmp;
  struct Case {
    const char* name;
    VImage img;
    std::vector<double> colour;
  } cases[] = {
      {"one-band", fixtures::solid(20, 10, {77}).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_MULTIBAND)),
       {77, 77, 77}},
      {"float-rgb", (VImage::black(20, 10, VImage::option()->set("bands", 3)) + std::vector<double>{10.4, 200.2, 90.6})
                        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)),
       {10, 200, 91}},
  };
  for (auto& c : cases) {
    // The digest is the same for both pictures, so each needs a folder of its own.
    fs::path out = tmp / c.name;
    fs::create_directories(out);
    ASSERT_TRUE(thumbs::process_image(c.img, out, kDigest)) << c.name;
    auto m = made(out);
    EXPECT_EQ(m.grid.bands(), 3) << c.name;
    // A 20 x 10 source gives a 1000 x 500 grid, so this is its centre. The single band of 77 must
    // appear in all three channels.
    EXPECT_TRUE(near_colour(fixtures::pixel(m.grid, 500, 250), c.colour, 4)) << c.name;
  }
}

// Each channel is rounded down to a multiple of 32, so 95, 160, 31 becomes 64, 160, 0, written
// #40a000. Likewise 250 becomes e0 and 30 becomes 00. The two-colour cases swap the areas to show
// that the order follows frequency and not brightness or position.
TEST(Palette, BucketsMostFrequentFirst) {
  struct Case {
    const char* name;
    VImage img;
    std::vector<std::string> want;
  } cases[] = {
      {"white", fixtures::solid(50, 50, {255, 255, 255}), {"#e0e0e0"}},
      {"black", fixtures::solid(3000, 7, {0, 0, 0}), {"#000000"}},
      // Three quarters dark text colour, one quarter white: dark first.
      {"two", fixtures::paint(fixtures::solid(64, 64, {30, 30, 30}), 0, 0, 64, 16, {250, 250, 250}),
       {"#000000", "#e0e0e0"}},
      {"two-white-first", fixtures::paint(fixtures::solid(64, 64, {250, 250, 250}), 0, 0, 64, 16, {30, 30, 30}),
       {"#e0e0e0", "#000000"}},
      {"bucket-corner", fixtures::solid(10, 10, {95, 160, 31}), {"#40a000"}},
      {"tiny-enlarged", fixtures::solid(1, 1, {128, 64, 32}), {"#804020"}},
  };
  for (auto& c : cases) {
    auto p = thumbs::palette(c.img);
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(*p, c.want) << c.name;
  }
  // Six colour stripes: at most five come back, all on bucket corners.
  VImage six = fixtures::solid(60, 10, {0, 0, 0});
  // The reds 40, 80, 120, 160 and 200 fall to 32, 64, 96, 160 and 192, so with black there are six
  // separate buckets. The stripes are equally wide, so which five come back is not pinned.
  for (int i = 1; i < 6; ++i) six = fixtures::paint(six, i * 10, 0, 10, 10, {double(40 * i), 0, 255});
  auto p = thumbs::palette(six);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 5u);
  for (const auto& c : *p) {
    // The length is checked first so that the two-digit slices at offsets 1, 3 and 5 stay inside
    // the string.
    ASSERT_EQ(c.size(), 7u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(std::stoi(c.substr(1 + 2 * i, 2), nullptr, 16) % 32, 0) << c;
  }
}

// An existing grid thumbnail means "done": a second call writes nothing and
// answers the palette; replace_image writes new files whole.
TEST(Thumbnails, ExistingGridIsKeptReplaceWritesAnew) {
  testkit::TempDir tmp;
  auto src = fixtures::save(fixtures::solid(800, 600, {255, 255, 255}), tmp / "in.jpg");
  auto first = thumbs::process(src, tmp.path(), kDigest);
  ASSERT_TRUE(first);
  auto grid = thumbs::thumb_path(tmp.path(), kDigest, "grid");
  struct stat before{};
  ASSERT_EQ(::stat(grid.c_str(), &before), 0);
  auto second = thumbs::process(src, tmp.path(), kDigest);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  struct stat after{};
  ASSERT_EQ(::stat(grid.c_str(), &after), 0);
  // A file swapped in by a rename would have another inode, so an equal number shows that the grid
  // was not replaced.
  EXPECT_EQ(before.st_ino, after.st_ino);

  auto pic = thumbs::decode_file(src, "jpg");
  ASSERT_TRUE(pic);
  // process_image follows the same rule for a picture already in memory: it answers the palette
  // but leaves the file alone.
  auto again = thumbs::process_image(*pic, tmp.path(), kDigest);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::vector<std::string>{"#e0e0e0"});
  ASSERT_EQ(::stat(grid.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // The new picture differs in colour and shape, so a thumbnail left from the white source would
  // show in the checks below.
  auto red = thumbs::replace_image(fixtures::solid(100, 100, {255, 0, 0}), tmp.path(), kDigest);
  ASSERT_TRUE(red);
  EXPECT_EQ(*red, std::vector<std::string>{"#e00000"});
  auto m = made(tmp.path());
  EXPECT_EQ(m.grid.width(), 1000);
  EXPECT_TRUE(near_colour(fixtures::pixel(m.grid, 10, 10), {255, 0, 0}, 6));
  EXPECT_TRUE(near_colour(fixtures::pixel(m.preview, 10, 10), {255, 0, 0}, 6));
  EXPECT_EQ(entries(tmp.path()).size(), 3u);
}

TEST(Thumbnails, FailuresLeaveNothingBehind) {
  testkit::TempDir tmp;
  auto src = fixtures::save(fixtures::solid(40, 40, {1, 2, 3}), tmp / "in.png");
  auto out = tmp / "thumbs";
  fs::create_directories(out);
  // Unknown extension, natively rendered extension, a file that is not what its
  // extension says, and a missing file.
  EXPECT_FALSE(thumbs::process(tmp / "in.xyz", out, kDigest));
  EXPECT_FALSE(thumbs::process(tmp / "in.svg", out, kDigest));
  // PNG bytes under a JPEG name: the extension chooses the decoder, so this has to fail even
  // though the picture itself is intact.
  fs::copy_file(src, tmp / "fake.jpg");
  auto wrong = thumbs::process(tmp / "fake.jpg", out, kDigest);
  ASSERT_FALSE(wrong);
  EXPECT_FALSE(wrong.error().empty());
  EXPECT_FALSE(thumbs::process(tmp / "gone.png", out, kDigest));
  // A folder that cannot take files.
  auto ro = tmp / "ro";
  fs::create_directories(ro);
  fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
  // Permission bits do not stop root from writing, so the check runs only where the folder really
  // refuses.
  if (::access(ro.c_str(), W_OK) != 0) {
    EXPECT_FALSE(thumbs::process(src, ro, kDigest));
  }
  fs::permissions(ro, fs::perms::owner_all);
  EXPECT_TRUE(entries(out).empty());
  EXPECT_TRUE(entries(ro).empty());
}

TEST(Decode, CheckRefusesDamagedAndHugePictures) {
  testkit::TempDir tmp;
  auto png = fixtures::bytes_of(fixtures::save(fixtures::solid(300, 300, {9, 9, 9}), tmp / "a.png"));
  auto jpg = fixtures::bytes_of(fixtures::save(fixtures::solid(300, 200, {9, 9, 9}), tmp / "a.jpg"));
  // The span only points into the string, so the cut and forged inputs are kept in named variables
  // while they are checked.
  auto as_span = [](const std::string& s) { return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };

  auto ok = thumbs::decode_check(as_span(jpg), "jpg");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (thumbs::Size{300, 200}));
  EXPECT_TRUE(thumbs::decode_check(as_span(png), "png"));

  // Half a file still begins like a valid picture, so a look at the header alone would accept it.
  // The check has to notice that the pixel data stops early.
  std::string cut_png = png.substr(0, png.size() / 2), cut_jpg = jpg.substr(0, jpg.size() / 2);
  auto e1 = thumbs::decode_check(as_span(cut_png), "png");
  ASSERT_FALSE(e1);
  EXPECT_FALSE(e1.error().empty());
  EXPECT_FALSE(thumbs::decode_check(as_span(cut_jpg), "jpg"));
  // The format named is the one used: PNG bytes are not a GIF.
  EXPECT_FALSE(thumbs::decode_check(as_span(png), "gif"));

  // A PNG header that claims 30000 x 30000 RGBA is refused before any pixel.
  auto be32 = [](uint32_t v) {
    // PNG stores its numbers with the highest byte first; each cast keeps the low eight bits of
    // the shifted value.
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  // After the two sides come bit depth 8, colour type 6 (RGBA) and three zero bytes. The length of
  // 5 is given because the zeros would otherwise end the string. Decoded, the picture would need
  // 3.6 billion bytes.
  std::string ihdr = "IHDR" + be32(30000) + be32(30000) + std::string("\x08\x06\x00\x00\x00", 5);
  auto chunk = [&](const std::string& type_and_data) {
    // The usual CRC-32, begun with all ones and inverted at the end. It has to be right, or the
    // file could be refused for a bad checksum instead of its size.
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : type_and_data) {
      crc ^= c;
      // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the polynomial
      // is applied only when that bit is set.
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    // The stored length leaves out the four type bytes, while the checksum covers type and data;
    // that is why both arrive in one string.
    return be32(uint32_t(type_and_data.size() - 4)) + type_and_data + be32(~crc);
  };
  std::string huge = std::string("\x89PNG\r\n\x1a\n", 8) + chunk(ihdr) + chunk("IDAT") + chunk("IEND");
  auto e2 = thumbs::decode_check(as_span(huge), "png");
  ASSERT_FALSE(e2);
  // The file holds no pixel data and would fail in any case, so the message is what proves that
  // the size was the reason.
  EXPECT_NE(e2.error().find("too large"), std::string::npos) << e2.error();
}

TEST(Animation, GifAndWebpTests) {
  // The length is explicit because the first byte is NUL. A GIF counts as animated once this whole
  // four-byte sequence occurs twice; a repeat without its leading NUL does not count.
  const std::string gce("\x00\x21\xF9\x04", 4);
  // The header takes 16 bytes, so 180 fillers put ANIM at 196 and it ends at byte 200. One more
  // filler pushes its last letter past the first 200 bytes, and it is no longer found.
  std::string anim_at_196 = "RIFF....WEBPVP8X" + std::string(180, 'x') + "ANIM" + std::string(50, 'y');
  std::string anim_at_197 = "RIFF....WEBPVP8X" + std::string(181, 'x') + "ANIM" + std::string(50, 'y');
  ASSERT_EQ(anim_at_196.find("ANIM"), 196u);
  struct Case {
    const char* ext;
    std::string bytes;
    bool want;
  } cases[] = {
      {"gif", "GIF89a" + gce + "...." + gce, true},
      {"gif", "GIF89a" + gce + "....", false},
      {"gif", std::string("\x00\x21\xF9\x04\x21\xF9\x04", 7), false},
      {"gif", gce + gce.substr(1) + std::string("\x00\x21\xF9\x04", 4), true},
      {"GIF", "GIF89a" + gce + gce, false},
      {"gif", "", false},
      {"gif", std::string("\x00\x21\xF9", 3), false},
      {"webp", "RIFF....WEBPANIMxxxx", false},  // 20 bytes exactly
      {"webp", "RIFF....WEBPANIMxxxxx", true},
      {"webp", anim_at_196, true},
      {"webp", anim_at_197, false},
      {"webp", "RIFF....WEBPVP8 " + std::string(100, 'x'), false},
      {"png", "ANIM" + gce + gce + std::string(30, 'x'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(thumbs::is_animated(c.ext, c.bytes), c.want) << c.ext << " " << c.bytes.size();
}

TEST(Animation, RealFiles) {
  testkit::TempDir tmp;
  auto p = tmp / "a.gif";
  // Stacks the frames into a single column, 8 wide and 24 high, which is how libvips holds an
  // animation.
  VImage frames = VImage::arrayjoin({fixtures::solid(8, 8, {255, 0, 0}), fixtures::solid(8, 8, {0, 0, 255}),
                                      fixtures::solid(8, 8, {0, 255, 0})},
                                     VImage::option()->set("across", 1));
  // Tells the GIF writer to cut the column every 8 rows into three frames; without it the result
  // would be one tall still picture.
  frames.set("page-height", 8);
  fixtures::save(frames, p);
  EXPECT_TRUE(thumbs::is_animated("gif", fixtures::bytes_of(p)));
  auto s = tmp / "s.gif";
  fixtures::save(fixtures::solid(8, 8, {1, 2, 3}), s);
  EXPECT_FALSE(thumbs::is_animated("gif", fixtures::bytes_of(s)));
}

TEST(ReadRegularFile, RefusesOthersAndLargeFiles) {
  testkit::TempDir tmp;
  testkit::write(tmp / "f", "hello");
  EXPECT_EQ(thumbs::read_regular_file(tmp / "f").value_or("?"), "hello");
  // The file holds five bytes, one more than the limit given here.
  EXPECT_FALSE(thumbs::read_regular_file(tmp / "f", 4));
  EXPECT_FALSE(thumbs::read_regular_file(tmp.path()));
  // A plain open for reading waits on a fifo until a writer appears, and none ever does. A reader
  // that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(thumbs::read_regular_file(tmp / "fifo"));  // must not block
  EXPECT_FALSE(thumbs::read_regular_file(tmp / "missing"));
}

// Many writers of one digest at once: each finishes, every file decodes, no
// temporary remains.
TEST(Thumbnails, ConcurrentWritersOfOneDigest) {
  testkit::TempDir tmp;
  auto src = fixtures::save(fixtures::solid(640, 480, {10, 200, 10}), tmp / "in.jpg");
  auto out = tmp / "t";
  fs::create_directories(out);
  std::vector<std::thread> threads;
  // Atomic because several threads add to it. The results are counted here and checked once, after
  // the join.
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference and stays alive until the threads are joined.
    threads.emplace_back([&, i] {
      // Three threads call process, which may find a grid already present, and three replace both
      // files regardless, so both ways of writing race each other.
      bool r = i % 2 ? bool(thumbs::process(src, out, kDigest))
                     : bool(thumbs::replace_image(fixtures::solid(640, 480, {10, 200, 10}), out, kDigest));
      ok += r;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 6);
  // The source is outside this folder, so exactly the grid and the preview may remain.
  EXPECT_EQ(entries(out).size(), 2u);
  auto m = made(out);
  EXPECT_EQ(m.grid.width(), 1000);
  EXPECT_EQ(m.preview.width(), 1600);
}
