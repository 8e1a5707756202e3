// Import of drawings, PDF pages, HEIF photographs and camera files through the
// renderer process, the SVG text for the editor and the format facets.
// Fixtures are written here or made with heif-enc and exiv2.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <xxhash.h>

#include "app/commands.hpp"
#include "store/db.hpp"
#include "import/import.hpp"
#include "store/library.hpp"
#include "picture_fixtures.hpp"
#include "app/recording_app.hpp"
#include "testkit.hpp"
#include "media/vector.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Vault : testkit::TestVault {
  // The span points into the local string, so the bytes are valid only during the call. The
  // extension is passed separately and is not taken from the file name.
  std::expected<Ingested, std::string> ingest(const fs::path& file, std::string_view ext) {
    std::string bytes = testkit::read(file);
    return import::ingest_vector(db, root, app, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                                 file.filename().string(), ext);
  }
  // Stored files, their metadata files aside.
  size_t originals() {
    // Stored files lie in subfolders, hence the recursive walk. The iterator throws if originals/
    // does not exist.
    size_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(root / "originals"))
      if (e.is_regular_file() && e.path().extension() != ".corvane") ++n;
    return n;
  }
};

// Whole numbers print without a decimal point, so 40 gives a width of "40".
std::string svg(double w, double h, const std::string& body = "") {
  return fmt::format(R"(<svg xmlns="http://www.w3.org/2000/svg" width="{}" height="{}">{}</svg>)", w, h, body);
}

// A minimal linear DNG: 16-bit RGB, uncompressed, with make, model and orientation.
std::string dng(uint32_t w, uint32_t h, uint16_t orientation) {
  // Low byte first, as the II at the start of the file announces: 300 is 0x012C and becomes 2C 01.
  auto le16 = [](std::initializer_list<uint16_t> v) {
    std::string s;
    for (auto x : v) s += {char(x & 255), char(x >> 8)};
    return s;
  };
  auto le32 = [](std::initializer_list<uint32_t> v) {
    std::string s;
    for (auto x : v)
      for (int i = 0; i < 4; ++i) s.push_back(char((x >> (8 * i)) & 255));
    return s;
  };
  // The closing null byte counts towards the length in the entry: Corvane has 7 letters and a
  // count of 8.
  auto text = [](std::string t) { return t.push_back('\0'), t; };
  // Green rises from left to right and stays within 16 bits: at a width of 300 the last column
  // gets 299 * 60000 / 300 = 59800.
  std::string pixels;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) pixels += le16({40000, uint16_t(x * 60000 / w), 8000});
  struct Entry {
    uint16_t tag, type;
    uint32_t count;
    std::string data;
  };
  // Entries must stay in rising order of tag, as TIFF requires, and each count must fit its data.
  // The nine values of type 10 are pairs of 32-bit numbers, so they need 18 numbers.
  std::vector<Entry> es = {
      {254, 4, 1, le32({0})},           {256, 4, 1, le32({w})},
      {257, 4, 1, le32({h})},           {258, 3, 3, le16({16, 16, 16})},
      {259, 3, 1, le16({1})},           {262, 3, 1, le16({34892})},  // linear raw
      {271, 2, 8, text("Corvane")},     {272, 2, 8, text("TestCam")},
      {273, 4, 1, le32({0})},           {274, 3, 1, le16({orientation})},
      {277, 3, 1, le16({3})},           {278, 4, 1, le32({h})},
      {279, 4, 1, le32({uint32_t(pixels.size())})}, {284, 3, 1, le16({1})},
      {50706, 1, 4, std::string("\x01\x04\x00\x00", 4)},  // DNG 1.4
      {50708, 2, 16, text("Corvane TestCam")},
      {50721, 10, 9, le32({1, 1, 0, 1, 0, 1, 0, 1, 1, 1, 0, 1, 0, 1, 0, 1, 1, 1})},
      {50778, 3, 1, le16({21})},
  };
  // Longer values start behind the 8-byte header, the 2-byte entry count, 12 bytes per entry and
  // the 4-byte link to a next directory. With 18 entries that is 8 + 2 + 216 + 4 = 230.
  const uint32_t extra_at = 8 + 2 + 12 * uint32_t(es.size()) + 4;
  // Adds up the values too long for an entry's own four bytes, each rounded up to an even length:
  // 6 + 8 + 8 + 16 + 72 = 110.
  uint32_t extra_len = 0;
  for (auto& e : es)
    if (e.data.size() > 4) extra_len += uint32_t((e.data.size() + 1) & ~size_t(1));
  // Entry 8, tag 273, receives the place where the pixels begin, 230 + 110 = 340. It could not be
  // known earlier, and since it fits in four bytes, filling it in does not move anything. An entry
  // inserted before it would shift the index.
  es[8].data = le32({extra_at + extra_len});
  std::string out = "II" + le16({42}) + le32({8}) + le16({uint16_t(es.size())}), extra;
  for (auto& e : es) {
    out += le16({e.tag, e.type}) + le32({e.count});
    // Short values sit in the entry itself, padded to four bytes. Longer ones go to the extra
    // block and the entry holds their offset in the file, with the same even padding as in the sum
    // above.
    if (e.data.size() <= 4) {
      out += e.data + std::string(4 - e.data.size(), '\0');
    } else {
      out += le32({extra_at + uint32_t(extra.size())});
      extra += e.data + std::string(e.data.size() & 1, '\0');
    }
  }
  // The zero says that no further directory follows. The extra block must come before the pixels,
  // because the offsets were worked out for that order.
  return out + le32({0}) + extra + pixels;
}

// Points the renderer at a script that never ends and writes its process id.
struct HangingHelper {
  fs::path script, pid_file;
  explicit HangingHelper(const testkit::TempDir& tmp, double limit)
      : script(tmp / "hang.sh"), pid_file(tmp / "hang.pid") {
    // exec turns the shell into sleep under the same process id, so the id in the file is that of
    // the process that hangs.
    testkit::write(script, fmt::format("#!/bin/sh\necho $$ > '{}'\nexec sleep 60\n", pid_file.string()));
    fs::permissions(script, fs::perms::owner_all);
    vector::testing::set_helper(script);
    vector::testing::set_time_limit(limit);
  }
  // Brings back the normal renderer and limit even if an assertion ends the test early.
  ~HangingHelper() {
    vector::testing::set_helper(std::nullopt);
    vector::testing::set_time_limit(std::nullopt);
  }
  // Signal 0 is not delivered; it only asks whether the process exists. A killed process that
  // nobody has waited for still exists, so false means it was reaped as well. The script must have
  // written its id first.
  bool still_running() {
    pid_t pid = std::stoi(testkit::read(pid_file));
    return ::kill(pid, 0) == 0;
  }
};

}  // namespace

TEST(Import, PdfThumbnailsOnWhite) {
  testkit::TempDir tmp;
  fixtures::write_pdf(tmp / "page.pdf");
  // The page's thumbnails are on white too.
  Vault v;
  auto got = v.ingest(tmp / "page.pdf", "pdf");
  ASSERT_TRUE(got) << got.error();
  auto grid = fixtures::open(thumbs::thumb_path(v.root / "thumbs", v.column(got->id, "hash"), "grid"));
  EXPECT_EQ(grid.width(), 1000);
  EXPECT_TRUE(fixtures::near_colour(fixtures::pixel(grid, 2, 2), {255, 255, 255}, 6));
  EXPECT_EQ(v.column(got->id, "exif"), "NULL");  // documents get no camera facts
}

TEST(Import, HeicAndAvifWithSizeAndExif) {
  Vault v;
  auto jpg = fixtures::save(fixtures::solid(64, 48, {200, 30, 30}), v.tmp / "src.jpg");
  // The camera facts are set before the conversion, so finding TestCam later shows that they
  // survived it and were read from the converted file.
  fixtures::exiv2_set(jpg, {"set Exif.Image.Make Acme", "set Exif.Image.Model TestCam"});
  for (auto ext : {"heic", "avif"}) {
    SCOPED_TRACE(ext);
    fs::path out = v.tmp / (std::string("photo.") + ext);
    fixtures::run(fmt::format("heif-enc -q 60 {} -o {} >/dev/null 2>&1", fixtures::shell_quote(jpg.string()),
                              fixtures::shell_quote(out.string())));
    auto got = v.ingest(out, ext);
    ASSERT_TRUE(got) << got.error();
    // Both files come from one photograph but differ in their bytes, so the second is new as well
    // and not a repeat of the first.
    EXPECT_TRUE(got->created);
    EXPECT_EQ(v.column(got->id, "width"), "64");
    EXPECT_EQ(v.column(got->id, "height"), "48");
    EXPECT_EQ(v.column(got->id, "format"), ext);
    EXPECT_EQ(v.column(got->id, "thumb_status"), "done");
    EXPECT_EQ(v.column(got->id, "json_extract(exif,'$.model')"), "TestCam");
    EXPECT_EQ(v.column(got->id, "name"), out.filename().string());
    EXPECT_NE(v.column(got->id, "palette"), "NULL");
    EXPECT_TRUE(fs::exists(thumbs::thumb_path(v.root / "thumbs", v.column(got->id, "hash"), "preview")));
  }
}

TEST(Import, CameraFileSizeAndFacets) {
  Vault v;
  // Stored 300 x 200, shown turned a quarter clockwise.
  testkit::write(v.tmp / "shot.dng", dng(300, 200, 6));
  auto dims = vector::raw_dimensions(v.tmp / "shot.dng");
  ASSERT_TRUE(dims);
  EXPECT_EQ(*dims, (std::pair<uint32_t, uint32_t>{200, 300}));
  // No embedded preview: the full development is the picture.
  auto pic = vector::render(v.tmp / "shot.dng", "dng");
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->width(), 200);
  EXPECT_EQ(pic->height(), 300);

  auto got = v.ingest(v.tmp / "shot.dng", "dng");
  ASSERT_TRUE(got) << got.error();
  // The row must hold the turned size, in agreement with raw_dimensions and the rendered picture.
  EXPECT_EQ(v.column(got->id, "width"), "200");
  EXPECT_EQ(v.column(got->id, "height"), "300");
  EXPECT_EQ(v.column(got->id, "json_extract(exif,'$.model')"), "TestCam");

  // Beside it: 3 "JPG", 2 "jpeg", two bookmarks, and a trashed and a pending picture.
  const char* rows[] = {
      "'JPG', 'done', NULL, NULL",  "'JPG', 'done', NULL, NULL",  "'JPG', 'done', NULL, NULL",
      "'jpeg', 'done', NULL, NULL", "'jpeg', 'done', NULL, NULL", "'png', 'done', 1, NULL",
      "'png', 'pending', NULL, 'https://example.com/p'",
  };
  // Numbers the rows so that each gets a 16-digit hash of its own, from 0000000000000001 on.
  int n = 0;
  for (auto r : rows)
    v.exec(fmt::format("INSERT INTO assets (hash, path, name, width, height, ratio, format, thumb_status, "
                       "deleted_at, source_url) VALUES ('{:016x}', 'x', 'n', 1, 1, 1, {})",
                       ++n, r));
  for (auto h : {"00000000000000aa", "00000000000000ab"})
    v.exec(fmt::format("INSERT INTO assets (hash, path, name, width, height, ratio, kind, thumb_status, source_url) "
                       "VALUES ('{}', '', 'b', 0, 0, 1, 'bookmark', 'done', 'https://example.com/{}')",
                       h, h));
  // JPG and jpeg are joined, 3 + 2 = 5, and the dng counts as raw. The trashed and the pending png
  // are in no count, so png is absent and clipped is 2 despite three rows with a source address.
  // An asset may count under more than one heading: eight assets give counts that add up to 11.
  auto formats = vector::list_formats(v.state);
  ASSERT_TRUE(formats) << formats.error();
  // The ordered type keeps the keys as inserted, so the dump can be compared as text.
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& f : *formats) j.push_back(to_json(f));
  EXPECT_EQ(j.dump(),
            R"([{"format":"photo","count":1},{"format":"clipped","count":2},{"format":"jpg","count":5},)"
            R"({"format":"bookmark","count":2},{"format":"raw","count":1}])");
}

TEST(Import, SameContentAndFailedRenders) {
  Vault v;
  testkit::write(v.tmp / "a.svg", svg(40, 20));
  auto first = v.ingest(v.tmp / "a.svg", "svg");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->created);
  // The small drawing is recorded at eight times its size with its proportions kept: 40 by 20
  // becomes 320 by 160.
  EXPECT_EQ(v.column(first->id, "width"), "320");
  EXPECT_EQ(v.column(first->id, "height"), "160");
  EXPECT_EQ(v.column(first->id, "exif"), "NULL");
  auto again = v.ingest(v.tmp / "a.svg", "svg");
  ASSERT_TRUE(again);
  // The same bytes lead back to the same asset, and nothing is reported as created.
  EXPECT_EQ(again->id, first->id);
  EXPECT_FALSE(again->created);
  // Importing a trashed asset's content again takes it out of the trash and reports it as created,
  // without storing a second file.
  v.exec(fmt::format("UPDATE assets SET deleted_at = 5 WHERE id = {}", first->id));
  auto back = v.ingest(v.tmp / "a.svg", "svg");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->created);
  EXPECT_EQ(v.column(first->id, "deleted_at"), "NULL");
  EXPECT_EQ(v.originals(), 1u);

  // A drawing without a size: refused, and the file this import stored is gone.
  testkit::write(v.tmp / "flat.svg", svg(0, 20));
  auto flat = v.ingest(v.tmp / "flat.svg", "svg");
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error(), "Could not render this SVG file");
  EXPECT_EQ(v.originals(), 1u);

  // A stored file this import did not put there stays.
  std::string bytes = testkit::read(v.tmp / "flat.svg");
  // The file is named by the hash of its content, as the import names it, so it already lies where
  // the import would put it. Cleaning up after the failed render must not delete it, since another
  // owner may rely on it.
  auto kept = library::store_bytes(v.root, fmt::format("{:016x}", XXH3_64bits(bytes.data(), bytes.size())), "svg", bytes);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(v.ingest(v.tmp / "flat.svg", "svg"));
  EXPECT_TRUE(fs::exists(v.root / *kept));
}

TEST(Import, HangingRendererIsKilledAtItsLimit) {
  Vault v;
  testkit::write(v.tmp / "a.svg", svg(40, 20));
  // Declared after the vault, so it is destroyed first and the normal renderer is back before the
  // vault goes.
  HangingHelper hang(v.tmp, 0.5);
  auto t0 = Clock::now();
  auto got = v.ingest(v.tmp / "a.svg", "svg");
  auto took = Clock::now() - t0;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Could not render this SVG file");
  // The lower bound, a little under the half-second limit, shows that the import really waited and
  // did not fail at once. The upper bound is far below the script's 60 seconds, so the import
  // cannot have waited for it to end by itself.
  EXPECT_GE(took, std::chrono::milliseconds(450));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_FALSE(hang.still_running());
  EXPECT_EQ(v.originals(), 0u);
  // The first asset of a new vault would get id 1, so this shows that no row was left behind.
  EXPECT_EQ(v.column(1, "id"), "<no row>");
}

TEST(SvgSource, SizeLimitAndRefusals) {
  Vault v;
  const size_t limit = 5 * 1024 * 1024;
  std::string head = R"(<svg xmlns="http://www.w3.org/2000/svg" width="1" height="1"><!--)", tail = "--></svg>";
  // Pads the comment so that the whole document is exactly 5 MiB, the largest size still accepted.
  std::string exact = head + std::string(limit - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), limit);
  auto put = [&](const std::string& rel, const std::string& bytes) {
    fs::create_directories((v.root / rel).parent_path());
    testkit::write(v.root / rel, bytes);
    // The counter serves both as the hash and as the returned row id. That holds only while these
    // are the table's only inserts, made one after another.
    static int n = 0;
    v.exec(fmt::format("INSERT INTO assets (hash, path, name, width, height, ratio, format) "
                       "VALUES ('{:016x}', '{}', 'n', 1, 1, 1, 'svg')",
                       ++n, rel));
    return int64_t(n);
  };
  int64_t at_limit = put("originals/aa/a.svg", exact);
  // The added space leaves the drawing valid, so size is the only ground for refusal. The .SVG
  // ending must be recognised too, or the error would be a different one.
  int64_t above = put("originals/aa/b.SVG", exact + " ");
  // The row says svg like the others; the .png ending of the path is what makes it no SVG.
  int64_t png = put("originals/aa/c.png", "png");
  // The file really exists beside the vault's root, so the refusal is due to the path and not to a
  // missing file.
  int64_t outside = put("../outside.svg", "<svg/>");
  auto text = vector::svg_source(v.state, at_limit);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->size(), limit);
  EXPECT_EQ(vector::svg_source(v.state, above).error(), "SVG too large to edit");
  EXPECT_EQ(vector::svg_source(v.state, png).error(), "Not an SVG");
  EXPECT_FALSE(vector::svg_source(v.state, outside));
  EXPECT_EQ(vector::svg_source(v.state, 999).error(), "Query returned no rows");
  // The byte ff never occurs in UTF-8, so this file cannot be handed out as text.
  int64_t bad = put("originals/aa/d.svg", "<svg>\xff</svg>");
  EXPECT_FALSE(vector::svg_source(v.state, bad));
}

TEST(Commands, ListFormatsAndSvgSourceThroughTheTable) {
  Vault v;
  // A state of its own for the app, set to the vault's database, reader and root, so the commands
  // see what ingest stored.
  auto state = std::make_shared<AppState>();
  state->db = v.state.db;
  state->reader = v.state.reader;
  state->root = v.state.root;
  v.app.manage(state);
  testkit::write(v.tmp / "a.svg", svg(40, 20));
  auto got = v.ingest(v.tmp / "a.svg", "svg");
  ASSERT_TRUE(got) << got.error();
  // dispatch answers through a callback, perhaps on another thread, and the future turns that into
  // a plain return value. A promise cannot be copied but a callback may need to be, hence the
  // shared pointer. A command that never answered would block here.
  auto call = [&](const std::string& name, const nlohmann::json& args) {
    auto promise = std::make_shared<std::promise<commands::Answer>>();
    auto future = promise->get_future();
    EXPECT_TRUE(commands::dispatch(v.app, commands::Call{name, commands::Payload(args)},
                                   [promise](commands::Answer a) { promise->set_value(std::move(a)); }));
    return future.get();
  };
  auto formats = call("list_formats", nlohmann::json::object());
  ASSERT_TRUE(formats) << formats.error();
  EXPECT_EQ(formats->dump(), R"([{"format":"svg","count":1}])");
  auto text = call("svg_source", {{"assetId", got->id}});
  ASSERT_TRUE(text) << text.error();
  // The editor must get the stored drawing back unchanged.
  EXPECT_EQ(text->get<std::string>(), svg(40, 20));
  // The vault holds a single asset, so the next id is missing, and the table passes the function's
  // error on as it is.
  EXPECT_EQ(call("svg_source", {{"assetId", got->id + 1}}).error(), "Query returned no rows");
}
