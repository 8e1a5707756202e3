// Export: file names, the encoders read back, the export command on a small
// vault, and the failures that must leave existing files alone.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "export/export.hpp"
#include "export/export_encode.hpp"
#include "picture_fixtures.hpp"
#include "testkit.hpp"

namespace {

namespace fs = std::filesystem;
using fixtures::open;
using fixtures::pixel;
using fixtures::save;
using fixtures::solid;
using vips::VImage;

// Names in a folder other than temporaries of ours: nothing may be left behind.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // directory_iterator returns entries in no set order, so the sort lets callers compare with a
  // literal list. Such lists must be in byte order: "Sunset-2.jpg" comes before "Sunset.jpg"
  // because '-' sorts below '.'. Nothing is filtered out, so a stray temporary would show up in
  // the result.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ExportNames, StemFor) {
  struct Case {
    std::optional<std::string> title;
    std::string name, want;
  };
  // A title wins if something is left after trimming, and the trim covers Unicode spaces such as
  // U+00A0 and U+3000. Otherwise the name is used. Only the last path component counts, then
  // forbidden characters become '-': "a/b: c" gives "b: c" and then "b- c". The last extension
  // goes, also from a title, but a leading dot starts no extension, so ".hidden" stays whole.
  const Case cases[] = {
      {"  Sunset  ", "IMG_1.jpg", "Sunset"},
      {"   ", "IMG_1.jpg", "IMG_1"},
      {std::nullopt, "photo.final.png", "photo.final"},
      {"a/b: c", "x.png", "b- c"},
      {std::nullopt, "", "Untitled"},
      {std::nullopt, ".hidden", ".hidden"},
      {std::nullopt, "a.b.c", "a.b"},
      {std::nullopt, "abc.", "abc"},
      {std::nullopt, "/", "-"},
      {std::nullopt, "x/..", "x-.."},
      {std::nullopt, "a\\b", "a-b"},
      {"\u00a0Caf\u00e9 Noir.jpg\u3000", "n", "Caf\u00e9 Noir"},
      {std::nullopt, "dir/sub/", "sub"},
  };
  for (const Case& c : cases) EXPECT_EQ(export_::stem_for(c.title, c.name), c.want) << c.name;
}

TEST(ExportNames, FreePathTakesTheNextCounterAndReservesIt) {
  testkit::TempDir dir;
  testkit::write(dir / "a.png", "x");
  testkit::write(dir / "a-2.png", "x");
  // a.png and a-2.png are both taken, so the first free counter is 3.
  const fs::path got = export_::free_path(dir.path(), "a", "png");
  EXPECT_EQ(got, dir / "a-3.png");
  // Reserved: the next export of the same stem goes on to -4.
  EXPECT_TRUE(fs::exists(got));
  // The test wrote nothing between the two calls, so only the file created by the first one can
  // push this result on to -4.
  EXPECT_EQ(export_::free_path(dir.path(), "a", "png"), dir / "a-4.png");
  // A link that points nowhere is no free name either.
  fs::create_symlink(dir / "nowhere", dir / "b.png");
  // An existence test that follows links would report b.png as absent, and a write there would go
  // through the link to its target.
  EXPECT_EQ(export_::free_path(dir.path(), "b", "png"), dir / "b-2.png");
}

TEST(ExportEncode, FlattenWhite) {
  struct Case {
    std::vector<double> rgba, want;
  };
  // Each channel is mixed with white by alpha. For {255, 0, 0, 128}, green is 0 × 128/255 + 255 ×
  // 127/255 = 127, while red stays 255. Alpha 0 must hide the stored colour completely, and alpha
  // 1 still darkens white by one step to 254.
  const Case cases[] = {
      {{10, 200, 30, 0}, {255, 255, 255}},
      {{255, 0, 0, 128}, {255, 127, 127}},
      {{10, 200, 30, 255}, {10, 200, 30}},
      {{0, 0, 0, 1}, {254, 254, 254}},
  };
  for (const Case& c : cases) {
    const VImage out = export_::flatten_white(solid(3, 2, c.rgba));
    EXPECT_EQ(out.bands(), 3);
    EXPECT_EQ(out.format(), VIPS_FORMAT_UCHAR);
    // (2, 1) is the last pixel of the 3 × 2 picture.
    EXPECT_EQ(pixel(out, 2, 1), c.want) << c.rgba[3];
  }
  // Grey and 16-bit pictures come out as 8-bit RGB too.
  const VImage grey16 = (solid(2, 2, {0}) + 65535).cast(VIPS_FORMAT_USHORT).copy(
      VImage::option()->set("interpretation", VIPS_INTERPRETATION_GREY16));
  // White in 16 bits is 65535, which has to be scaled down to 255 and spread over three bands. The
  // interpretation was set by hand above because a cast changes the number format of the samples
  // and not what they mean.
  EXPECT_EQ(pixel(export_::flatten_white(grey16), 0, 0), (std::vector<double>{255, 255, 255}));
}

TEST(ExportEncode, QuantizerFromQuality) {
  // The AVIF scale runs the other way from quality: 0 is the finest step and 63 the coarsest. The
  // three points fit (100 − quality) × 63 / 100 rounded to the nearest integer: quality 90 gives
  // 6.3 and so 6, quality 50 gives 31.5 and so 32.
  EXPECT_EQ(export_::avif_quantizer(100), 0);
  EXPECT_EQ(export_::avif_quantizer(90), 6);
  EXPECT_EQ(export_::avif_quantizer(50), 32);
}

// A picture with a hard edge and half-transparent pixels: lossless formats must
// give it back exactly.
VImage sample() {
  // The half-transparent block covers x 10 to 39 and y 10 to 29, and the cleared square below
  // covers x 45 to 54 and y 5 to 14. The read-back test samples fixed points inside these areas,
  // so moving either one means changing those coordinates too.
  VImage img = fixtures::paint(solid(64, 48, {20, 120, 220, 255}), 10, 10, 30, 20, {250, 40, 10, 128});
  return fixtures::paint(img, 45, 5, 10, 10, {0, 0, 0, 0});
}

TEST(ExportEncode, ReadBack) {
  testkit::TempDir dir;
  const VImage src = sample();
  // libvips pictures are lazy pipelines; this renders the source once into memory as the reference
  // for the exact comparisons.
  const VImage src_bytes = src.copy_memory();

  // Lossless WebP: alpha exact, every visible pixel exact (the encoder may
  // change the colour under fully transparent pixels).
  ASSERT_TRUE(export_::encode(src, dir / "a.webp", "webp", 90));
  const VImage webp = open(dir / "a.webp");
  EXPECT_EQ(webp.bands(), 4);
  // A libvips comparison gives 255 where samples are equal and 0 where they differ, so a minimum
  // of 255 means that every sample matches.
  EXPECT_EQ((webp.extract_band(3) == src_bytes.extract_band(3)).min(), 255);
  // Flattening both sides turns fully transparent pixels white, which removes the one difference
  // the encoder is allowed.
  EXPECT_EQ((export_::flatten_white(webp) == export_::flatten_white(src_bytes)).min(), 255);

  // libvips reads a trailing "[...]" in a file name as options, so this name checks that brackets
  // are taken literally.
  ASSERT_TRUE(export_::encode(src, dir / "odd[1].png", "png", 90));
  EXPECT_EQ((open(dir / "odd[1].png") == src_bytes).min(), 255);

  // AVIF keeps alpha: decoded with the reference tool.
  ASSERT_TRUE(export_::encode(src, dir / "a.avif", "avif", 100));
  fixtures::run("avifdec " + fixtures::shell_quote((dir / "a.avif").string()) + " " +
                fixtures::shell_quote((dir / "avif.png").string()) + " >/dev/null");
  const VImage avif = open(dir / "avif.png");
  ASSERT_EQ(avif.bands(), 4);
  // The samples fall in the cleared square, the half-transparent block and the opaque background,
  // in that order. They are compared within a tolerance, unlike the exact WebP and PNG checks.
  EXPECT_NEAR(pixel(avif, 50, 10)[3], 0, 2);
  EXPECT_NEAR(pixel(avif, 20, 20)[3], 128, 3);
  EXPECT_NEAR(pixel(avif, 2, 40)[2], 220, 6);

  // HEIC is flattened: no alpha, the transparent square white.
  ASSERT_TRUE(export_::encode(src, dir / "a.heic", "heic", 90));
  fixtures::run("heif-convert " + fixtures::shell_quote((dir / "a.heic").string()) + " " +
                fixtures::shell_quote((dir / "heic.png").string()) + " >/dev/null");
  const VImage heic = open(dir / "heic.png");
  EXPECT_EQ(heic.bands(), 3);
  // The cleared square is stored as black with alpha 0, so merely dropping the alpha band would
  // give black here. White shows that the picture was composited.
  EXPECT_TRUE(fixtures::near_colour(pixel(heic, 50, 10), {255, 255, 255}, 8));

  // JPEG: flattened on white the same way.
  ASSERT_TRUE(export_::encode(src, dir / "a.jpg", "jpeg", 95));
  EXPECT_EQ(open(dir / "a.jpg").bands(), 3);
  EXPECT_TRUE(fixtures::near_colour(pixel(open(dir / "a.jpg"), 50, 10), {255, 255, 255}, 6));

  // The saver follows the destination's extension, not the format's name.
  ASSERT_TRUE(export_::encode(src, dir / "b.tif", "png", 90));
  // "II" is the byte-order mark that opens a little-endian TIFF; a PNG would start with other
  // bytes.
  EXPECT_EQ(fixtures::bytes_of(dir / "b.tif").substr(0, 2), "II");

  EXPECT_EQ(export_::encode(src, dir / "c.png", "gif", 90).error(), "unsupported format gif");
  // This comes after all the encodes, so it catches a temporary left by any of them, including the
  // refused gif.
  for (const std::string& name : listing(dir.path())) EXPECT_EQ(name.find(".corvane-"), std::string::npos) << name;
}

TEST(ExportEncode, FailuresLeaveTheDestinationAndNoTemporary) {
  testkit::TempDir dir;
  const VImage src = sample();
  for (const char* format : {"png", "webp", "tiff"}) {
    // The file is written again in each round, so every format starts from the same content even
    // if an earlier one damaged it.
    testkit::write(dir / "keep.xyz", "precious");
    auto got = export_::encode(src, dir / "keep.xyz", format, 90);
    ASSERT_FALSE(got) << format;
    EXPECT_NE(got.error().find("not a known file format"), std::string::npos) << got.error();
    EXPECT_EQ(testkit::read(dir / "keep.xyz"), "precious") << format;
  }
  // Comparing the whole listing catches a leftover under any name, not just one with the usual
  // temporary marker.
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"keep.xyz"});
  // A missing folder: the system's text for every format, nothing created.
  for (std::string_view format : export_::kFormats) {
    auto got = export_::encode(src, dir / "missing" / "a.png", format, 90);
    ASSERT_FALSE(got) << format;
    EXPECT_EQ(got.error(), "No such file or directory") << format;
  }
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"keep.xyz"});
}

// ---- the command on a small vault ----------------------------------------------

struct ExportVault : testkit::TestVault {
  // The base class is built first, so tmp is ready when this initializer runs. The folder itself
  // is only created in the constructor.
  fs::path out = tmp / "out";

  ExportVault() { fs::create_directories(out); }

  // An item row with its stored file under originals/.
  int64_t add(int64_t id, const std::string& file, const VImage* picture, std::optional<std::string> title,
              std::optional<std::string> kind = std::nullopt, const std::string& format = "") {
    // With a null picture no file is written: the item then has no stored file, unless the test
    // put one there itself.
    const std::string rel = "originals/" + file;
    if (picture) save(*picture, root / rel);
    auto c = db->lock();
    // Width and height are always stored as 1, so a test that expects real dimensions in the
    // output shows that they come from the decoded picture and not from the row.
    auto st = c->prepare(
        "INSERT INTO assets (id, hash, path, name, format, width, height, ratio, title, kind) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 1, 1, 1.0, ?6, ?7)");
    EXPECT_TRUE(st);
    // An empty format falls back to the extension without its dot. A file name with no extension
    // needs an explicit format, because substr(1) throws on an empty string.
    st->bind_all(id, fmt::format("{:016x}", id), rel, file, format.empty() ? fs::path(file).extension().string().substr(1) : format,
                 title, kind);
    EXPECT_TRUE(st->run());
    return id;
  }

  std::expected<export_::ExportReport, std::string> run(export_::ExportArgs args) {
    // Recorded events are dropped first, so progress() reports on the latest run only. Read it
    // before calling run() again.
    app.clear();
    return export_::export_assets(app, state, std::move(args));
  }
  std::vector<nlohmann::json> progress() {
    // This local hides the member of the same name, which is the export folder.
    std::vector<nlohmann::json> out;
    for (const auto& e : app.events())
      if (e.event == "export-progress") out.push_back(e.payload);
    return out;
  }
};

TEST(ExportAssets, ArgumentsAreCheckedBeforeAnythingHappens) {
  ExportVault v;
  const VImage pic = solid(8, 8, {1, 2, 3});
  v.add(1, "a.png", &pic, "A");
  struct Case {
    export_::ExportArgs args;
    std::string error;
  };
  // The format is lowercased before it is checked, so "JPG" is reported as "jpg", and it is
  // refused because the accepted name is "jpeg". A single destination file counts ids as given:
  // neither the repeated 1 nor the unknown 999 is dropped before that check.
  const Case cases[] = {
      {{.asset_ids = {1}, .dest_dir = v.out.string(), .format = "JPG"}, "Unsupported format: jpg"},
      {{.asset_ids = {1}, .dest_dir = v.out.string(), .format = "gif"}, "Unsupported format: gif"},
      {{.asset_ids = {1, 999}, .dest_file = (v.out / "x.png").string(), .format = "png"},
       "A single destination file needs a single item"},
      {{.asset_ids = {1, 1}, .dest_file = (v.out / "x.png").string(), .format = "png"},
       "A single destination file needs a single item"},
      {{.asset_ids = {1}, .format = "png"}, "No destination"},
  };
  for (const Case& c : cases) {
    auto got = v.run(c.args);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error(), c.error);
    EXPECT_TRUE(v.app.events().empty());
  }
  EXPECT_TRUE(listing(v.out).empty());

  // Accepted in any case; an unknown single id or no ids write nothing and emit nothing.
  auto unknown = v.run({.asset_ids = {999}, .dest_file = (v.out / "x.png").string(), .format = "PNG"});
  ASSERT_TRUE(unknown);
  // An id without a row is neither exported nor failed, so it appears in neither result.
  EXPECT_EQ(unknown->done, 0u);
  EXPECT_TRUE(unknown->failed.empty());
  auto none = v.run({.asset_ids = {}, .dest_dir = v.out.string(), .format = "png"});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->done, 0u);
  EXPECT_TRUE(v.progress().empty());
}

TEST(ExportAssets, NamesSizesKindsAndProgress) {
  ExportVault v;
  const VImage big = solid(4000, 3000, {200, 10, 10});
  const VImage small = solid(800, 600, {10, 200, 10});
  // Items 1 and 2 share a title so that their names collide, item 3 is of a kind that is refused,
  // and item 4 has a row but no stored file.
  v.add(1, "big.png", &big, "Sunset");
  v.add(2, "small.png", &small, "Sunset");
  v.add(3, "page.html", nullptr, "Reading list", "bookmark");
  v.add(4, "gone.png", nullptr, "Gone");

  auto got = v.run({.asset_ids = {1, 2, 3, 4, 777}, .dest_dir = v.out.string(), .format = "JPEG", .max_side = 1000});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->done, 2u);
  ASSERT_EQ(got->failed.size(), 2u);
  EXPECT_EQ(got->failed[0], "Reading list: bookmarks can't be exported as images");
  // Searching with rfind from position 0 is a prefix test; the rest of the message is left open.
  EXPECT_EQ(got->failed[1].rfind("Gone: ", 0), 0u) << got->failed[1];
  EXPECT_EQ(listing(v.out), (std::vector<std::string>{"Sunset-2.jpg", "Sunset.jpg"}));
  // The longer side is brought to max_side: 4000 × 3000 is scaled by 0.25 to 1000 × 750. The 800 ×
  // 600 picture is already within the limit and must not be enlarged.
  EXPECT_EQ(open(v.out / "Sunset.jpg").width(), 1000);
  EXPECT_EQ(open(v.out / "Sunset.jpg").height(), 750);
  EXPECT_EQ(open(v.out / "Sunset-2.jpg").width(), 800);
  EXPECT_EQ(open(v.out / "Sunset-2.jpg").height(), 600);

  // The bookmark emits nothing of its own; the last event reaches the total.
  std::vector<nlohmann::json> want = {{{"done", 1}, {"total", 4}}, {{"done", 2}, {"total", 4}},
                                      {{"done", 4}, {"total", 4}}};
  // In these events "done" counts the items passed, failures included, whereas done in the report
  // counts successes only: 4 here against 2 there. The total is 4 and not 5 because id 777 has no
  // row.
  EXPECT_EQ(v.progress(), want);

  // An item that fails before its encode is last: one closing event still reaches the total.
  auto tail = v.run({.asset_ids = {2, 3}, .dest_dir = v.out.string(), .format = "png", .max_side = 0});
  ASSERT_TRUE(tail);
  EXPECT_EQ(v.progress().back(), (nlohmann::json{{"done", 2}, {"total", 2}}));
  // A max_side of 0 means no limit. The name carries no counter because the earlier exports of
  // this title took only .jpg names.
  EXPECT_EQ(open(v.out / "Sunset.png").width(), 800);
}

TEST(ExportAssets, QualityReachesOnlyTheLossyEncoders) {
  ExportVault v;
  VImage pic = solid(96, 64, {0, 0, 0});
  // The coloured blocks give the lossy encoders edges to lose, since a flat picture could come out
  // the same at both qualities. The last block starts at (77, 49) and ends inside the 96 × 64
  // picture.
  for (int i = 0; i < 8; ++i) pic = fixtures::paint(pic, i * 11, i * 7, 9, 13, {30.0 * i, 255 - 25.0 * i, 90});
  v.add(1, "p.png", &pic, "P");
  for (const char* format : {"jpeg", "avif", "png", "webp", "tiff"}) {
    std::string bytes[2];
    int k = 0;
    for (uint8_t quality : {uint8_t(20), uint8_t(130)}) {
      const fs::path dest = v.out / fmt::format("q{}.{}", quality, format);
      auto got = v.run({.asset_ids = {1}, .dest_file = dest.string(), .format = format, .quality = quality});
      // An item that fails still yields a report, so testing got alone would miss it.
      ASSERT_TRUE(got && got->done == 1) << format;
      bytes[k++] = testkit::read(dest);
    }
    // The string_view matters: comparing two const char pointers would compare addresses and not
    // text.
    const bool lossy = std::string_view(format) == "jpeg" || std::string_view(format) == "avif";
    EXPECT_EQ(bytes[0] != bytes[1], lossy) << format;
  }
  // 20 is clamped to 50: the same file as quality 50.
  auto fifty = v.run({.asset_ids = {1}, .dest_file = (v.out / "q50.jpeg").string(), .format = "jpeg", .quality = 50});
  ASSERT_TRUE(fifty);
  // q20.jpeg was written by the loop above, so this check depends on that loop's file naming.
  EXPECT_EQ(testkit::read(v.out / "q50.jpeg"), testkit::read(v.out / "q20.jpeg"));
}

TEST(ExportAssets, AFailedWriteKeepsTheFileItWouldReplace) {
  ExportVault v;
  // The bytes are written by hand and the row is added with a null picture, so that add() doesn't
  // replace them with a valid image.
  testkit::write(v.root / "originals" / "broken.png", "not a picture");
  const VImage pic = solid(8, 8, {1, 2, 3});
  v.add(1, "broken.png", nullptr, "Broken");
  v.add(2, "fine.png", &pic, "Fine");
  testkit::write(v.out / "keep.xyz", "precious");
  auto got = v.run({.asset_ids = {1}, .dest_file = (v.out / "keep.xyz").string(), .format = "heic"});
  ASSERT_TRUE(got);
  // A failed item is listed in the report while the call itself succeeds.
  EXPECT_EQ(got->failed.size(), 1u);
  auto wrong = v.run({.asset_ids = {2}, .dest_file = (v.out / "keep.xyz").string(), .format = "webp"});
  ASSERT_TRUE(wrong);
  ASSERT_EQ(wrong->failed.size(), 1u);
  // The message names the destination the user chose, not a temporary.
  EXPECT_EQ(wrong->failed[0], "Fine: VipsForeignSave: \"keep.xyz\" is not a known file format");
  EXPECT_EQ(testkit::read(v.out / "keep.xyz"), "precious");
  // Into a folder that does not exist every item fails, and nothing is left anywhere.
  auto missing = v.run({.asset_ids = {2, 2}, .dest_dir = (v.out / "nope").string(), .format = "avif"});
  ASSERT_TRUE(missing);
  // When exporting into a folder a repeated id is handled twice, so the same failure is listed
  // twice.
  EXPECT_EQ(missing->failed, (std::vector<std::string>{"Fine: No such file or directory",
                                                       "Fine: No such file or directory"}));
  // A failed decode into a folder leaves nothing there either.
  auto into_dir = v.run({.asset_ids = {1}, .dest_dir = v.out.string(), .format = "png"});
  ASSERT_TRUE(into_dir);
  // free_path reserves a name by creating it, so a reservation left behind after the failed decode
  // would be listed here.
  EXPECT_EQ(listing(v.out), std::vector<std::string>{"keep.xyz"});
}

// The dispatcher's keys: quality may be null, maxSide absent.
TEST(ExportAssets, ThroughTheCommandTable) {
  ExportVault v;
  const VImage pic = solid(8, 8, {1, 2, 3});
  v.add(1, "a.png", &pic, "Alpha");
  // The command finds its state through the app, which takes a shared pointer, so a second
  // AppState is filled with the vault's own database, reader and root.
  auto state = std::make_shared<AppState>();
  state->db = v.state.db;
  state->reader = v.state.reader;
  state->root = v.state.root;
  v.app.manage(state);
  auto payload = commands::Payload::parse(
      nlohmann::json{{"assetIds", {1}}, {"destDir", v.out.string()}, {"destFile", nullptr}, {"format", "webp"},
                     {"quality", nullptr}}
          .dump());
  ASSERT_TRUE(payload);
  // The answer arrives through a callback that may run on another thread. Waiting on the future
  // keeps the promise alive until it is set, but there is no timeout, so a callback that never
  // comes would hang the test.
  std::promise<commands::Answer> promise;
  ASSERT_TRUE(commands::dispatch(v.app, commands::Call{"export_assets", std::move(*payload)},
                                 [&](commands::Answer a) { promise.set_value(std::move(a)); }));
  auto answer = promise.get_future().get();
  ASSERT_TRUE(answer) << answer.error();
  // nlohmann::json sorts object keys by default and dump() adds no spaces, which makes the exact
  // text comparable.
  EXPECT_EQ(answer->dump(), R"({"done":1,"failed":[]})");
  EXPECT_TRUE(fs::exists(v.out / "Alpha.webp"));
}

}  // namespace

namespace {

// Formats libvips does not read here (HEIC, camera files, drawings) come
// through the full-size renderer.
TEST(ExportAssets, NativeFormatsThroughTheRenderer) {
  ExportVault v;
  // The input is made with the project's own HEIC encoder, so a fault there also fails this test.
  ASSERT_TRUE(export_::encode(solid(300, 200, {30, 160, 90}), v.root / "originals" / "photo.heic", "heic", 90));
  v.add(1, "photo.heic", nullptr, "Photo", std::nullopt, "heic");
  testkit::write(v.root / "originals" / "broken.heic", "not heic");
  v.add(2, "broken.heic", nullptr, "Broken", std::nullopt, "heic");
  auto got = v.run({.asset_ids = {1, 2}, .dest_dir = v.out.string(), .format = "png"});
  ASSERT_TRUE(got) << got.error();
  // The broken item doesn't stop the batch: the first one is still exported.
  EXPECT_EQ(got->failed, std::vector<std::string>{"Broken: could not decode"});
  const VImage back = open(v.out / "Photo.png");
  // The full 300 pixels show that the original was rendered and not a smaller preview; the colour
  // tolerance below allows for the lossy HEIC source.
  EXPECT_EQ(back.width(), 300);
  EXPECT_TRUE(fixtures::near_colour(pixel(back, 150, 100), {30, 160, 90}, 8));
}

}  // namespace
