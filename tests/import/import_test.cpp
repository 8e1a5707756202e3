/*
 * Exercises picture import against a vault on disk: bytes are recognised by signature, stored
 * under their hash, given thumbnails and a palette, and recorded as one row in `assets`. The tests
 * that need storage build their own Vault, act through ingest, the repair pass, the back-fills or
 * the thumbnail setter, and then check rows, files and recorded events against each other. Repair
 * and back-fill tests skip ingest and write rows with add_row, because they need states that a
 * finished import does not leave behind. Originals, thumbnails and sidecars are found through the
 * content hash, so pictures within one test must differ in their bytes unless sharing an item is
 * the point. Events pile up in the app object, so a test that expects silence clears them first.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "library/browse.hpp"
#include "store/db.hpp"
#include "media/exif.hpp"
#include "import/import.hpp"
#include "store/library.hpp"
#include "picture_fixtures.hpp"
#include "app/recording_app.hpp"
#include "store/sidecar.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;
using fixtures::VImage;

namespace {

// Adds shorthands to the shared vault fixture, from which it takes the database, root folder,
// event recorder and scratch folder. The helpers read the real state each time they are called and
// cache nothing, so they can be used before and after a step to compare.
struct Vault : testkit::TestVault {
  // Encodes by saving to a file and reading it back. The file is src.<ext> in the scratch folder,
  // so a later call with the same extension reuses that path; the returned string is a copy of the
  // bytes and stays as it was.
  std::string bytes(const VImage& img, const char* ext, const char* opts = "") {
    return fixtures::bytes_of(fixtures::save(img, tmp / (std::string("src.") + ext), opts));
  }

  std::expected<Ingested, std::string> ingest(const std::string& bytes, std::optional<std::string> source = {}) {
    return import::ingest(db, root, app, bytes, std::move(source));
  }

  // The condition is pasted into the SQL as it stands, and the default "1" matches every row,
  // trashed ones included. A failed step gives -1, so that an error can't pass for an empty table
  // in a check against 0.
  int64_t count(const std::string& where = "1") {
    auto c = db->lock();
    auto st = c->prepare("SELECT COUNT(*) FROM assets WHERE " + where);
    EXPECT_TRUE(st);
    auto row = st->step();
    return row && *row ? st->column_int64(0) : -1;
  }
  // Names come in the order the events were recorded, so comparing the whole list also checks
  // their order and that nothing extra was sent.
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& e : app.events()) out.push_back(e.event);
    return out;
  }
  std::vector<nlohmann::json> progress() {
    std::vector<nlohmann::json> out;
    for (const auto& e : app.events())
      if (e.event == "import-progress") out.push_back(e.payload);
    return out;
  }
  fs::path grid(const std::string& hash) { return thumbs::thumb_path(root / "thumbs", hash, "grid"); }
  fs::path preview(const std::string& hash) { return thumbs::thumb_path(root / "thumbs", hash, "preview"); }
  // Counts regular files at any depth, so the two-character subfolders under originals don't add
  // to the number. The folder must exist: the iterator's constructor throws if it does not.
  size_t files_under(const std::string& folder) {
    size_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(root / folder))
      if (e.is_regular_file()) ++n;
    return n;
  }
};

// The span only points into the string, which must outlive it. Passing a temporary string and
// keeping the span would leave it dangling.
std::span<const uint8_t> as_bytes(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace

// The two error texts mean different things: "Unsupported" is for a signature that is known but
// not imported, "Unrecognized" for bytes that match nothing. Some containers need more than their
// first bytes: RIFF counts only with WEBP at offset 8, so the WAVE lead and the bare "RIFF" are
// both refused. Leads that depend on NUL bytes are built with an explicit length, because a plain
// literal would end at the first NUL.
TEST(Sniff, SignatureTable) {
  struct Case {
    std::string lead;
    std::string want;  // extension or error text
  } cases[] = {
      {std::string("\x89PNG\r\n\x1a\n", 8), "png"},
      {"\xFF\xD8\xFF\xE0", "jpg"},
      {"GIF89a..", "gif"},
      {"GIF87a", "gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "webp"},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "Unrecognized image format"},
      {"RIFF", "Unrecognized image format"},
      {std::string("MM\0*", 4), "tiff"},
      {std::string("II*\0", 4), "tiff"},
      {"DDS |", "Unsupported image format"},
      {"BM\x36\0", "bmp"},
      {std::string("\0\0\1\0\1\0", 6), "Unsupported image format"},
      {"#?RADIANCE\n", "Unsupported image format"},
      {std::string("\0\0\0\x1c" "ftypavif", 12), "Unsupported image format"},
      {std::string("\0\0\0\x1c" "ftypheic", 12), "Unrecognized image format"},
      {"\x76\x2F\x31\x01", "Unsupported image format"},
      {"qoif", "Unsupported image format"},
      {"P6\n1 1\n255\n", "Unsupported image format"},
      {"P8", "Unrecognized image format"},
      {"farbfeld", "Unsupported image format"},
      {"", "Unrecognized image format"},
      {"\x89PNG", "Unrecognized image format"},  // shorter than the signature
      {"\xFF\xD8", "Unrecognized image format"},
      {"hello", "Unrecognized image format"},
  };
  for (const auto& c : cases) {
    auto got = import::sniff(as_bytes(c.lead));
    // Folds success and failure into one string, so the table needs a single column for the
    // extension or the error text.
    EXPECT_EQ(got ? *got : got.error(), c.want) << c.lead;
  }
}

// The first three inputs are turned away by their signature. The two cut PNGs still begin with a
// valid signature and have to fail later, in decoding. In the 40-byte one the signature (8 bytes)
// and header chunk (25 bytes) are whole, which leaves 7 bytes of the next chunk and no pixels.
TEST(Ingest, RefusalsStoreNothing) {
  Vault v;
  std::string png = v.bytes(fixtures::solid(300, 300, {5, 6, 7}), "png");
  struct Case {
    std::string bytes;
    std::string error;  // empty: any decoder text
  } cases[] = {
      {"", "Unrecognized image format"},
      {std::string("\0\0\1\0\1\0\x10\x10", 8), "Unsupported image format"},
      {"qoif\0\0\0\x10", "Unsupported image format"},
      {png.substr(0, png.size() / 2), ""},
      {png.substr(0, 40), ""},
  };
  for (const auto& c : cases) {
    auto got = v.ingest(c.bytes);
    ASSERT_FALSE(got);
    // Decoder messages come from the image library, so for those cases it is only checked that
    // some text is given.
    if (!c.error.empty()) {
      EXPECT_EQ(got.error(), c.error);
    }
    EXPECT_FALSE(got.error().empty());
  }
  // Checked once after all the cases, on the same vault, so a leftover from any one of them shows
  // up here.
  EXPECT_EQ(v.files_under("originals"), 0u);
  EXPECT_EQ(v.files_under("thumbs"), 0u);
  EXPECT_EQ(v.count(), 0);
  EXPECT_TRUE(v.app.events().empty());
}

TEST(Ingest, NewPictureBecomesACompleteItem) {
  Vault v;
  // The dark band covers whole palette samples (10 x 10 pixels each), so no
  // sample mixes the two colours.
  VImage img = fixtures::paint(fixtures::solid(320, 200, {250, 250, 250}), 0, 0, 80, 200, {20, 20, 20});
  auto jpg_path = fixtures::save(img, v.tmp / "cam.jpg");
  // The tags are written into the file before its bytes are read, so they are part of the content
  // that gets hashed and stored.
  fixtures::exiv2_set(jpg_path, {"set Exif.Image.Model Ascii X100", "set Exif.Photo.DateTimeOriginal Ascii 2024:05:01 12:34:56"});
  std::string jpg = fixtures::bytes_of(jpg_path);

  auto got = v.ingest(jpg, "  ");
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->created);
  // Compared as text, so the order of the keys matters as well as their values.
  EXPECT_EQ(to_json(*got).dump(), fmt::format(R"({{"id":{},"created":true}})", got->id));

  const std::string hash = v.column(got->id, "hash");
  ASSERT_EQ(hash.size(), 16u);
  // The first two hash characters name the subfolder: a hash starting with "ab" is stored under
  // originals/ab/.
  const std::string rel = fmt::format("originals/{}/{}.jpg", hash.substr(0, 2), hash);
  EXPECT_EQ(v.column(got->id, "path"), rel);
  // The original is kept byte for byte, with its metadata, and not encoded again.
  EXPECT_EQ(fixtures::bytes_of(v.root / rel), jpg);
  EXPECT_EQ(v.column(got->id, "format"), "jpg");
  EXPECT_EQ(v.column(got->id, "name"), "pasted-" + hash + ".jpg");
  EXPECT_EQ(v.column(got->id, "width"), "320");
  EXPECT_EQ(v.column(got->id, "height"), "200");
  EXPECT_EQ(v.column(got->id, "ratio"), "1.6");
  EXPECT_EQ(v.column(got->id, "size"), std::to_string(jpg.size()));
  EXPECT_EQ(v.column(got->id, "source_url"), "NULL");  // blank source counts as none
  EXPECT_EQ(v.column(got->id, "thumb_status"), "done");
  // Colours come out coarser than they went in: 250 is reported as e0 (224) and 20 as 00. The
  // light colour is first because it covers 240 of the 320 columns and the dark band only 80.
  EXPECT_EQ(v.column(got->id, "palette"), R"(["#e0e0e0","#000000"])");
  EXPECT_EQ(v.column(got->id, "animated"), "0");
  // The EXIF time has no zone and is taken as UTC: midnight on 2024-05-01 is 1714521600, and
  // 12:34:56 adds 45296 seconds.
  EXPECT_EQ(v.column(got->id, "file_created_at"), "1714566896");
  EXPECT_NE(v.column(got->id, "exif").find(R"("model":"X100")"), std::string::npos);
  EXPECT_TRUE(fs::exists(v.grid(hash)));
  EXPECT_TRUE(fs::exists(v.preview(hash)));
  EXPECT_TRUE(fs::exists(sidecar::item_path(v.root, rel, hash)));
  // The stage message has to come before the progress event, which reports the single picture as
  // finished.
  EXPECT_EQ(v.event_names(), (std::vector<std::string>{"paste-stage", "import-progress"}));
  EXPECT_EQ(v.app.events()[0].payload, "Generating thumbnail…");
  EXPECT_EQ(v.app.events()[1].payload, (nlohmann::json{{"done", 1}, {"total", 1}}));
}

TEST(Ingest, FormatsAndAnimation) {
  Vault v;
  VImage frames = VImage::arrayjoin({fixtures::solid(8, 8, {255, 0, 0}), fixtures::solid(8, 8, {0, 0, 255})},
                                    VImage::option()->set("across", 1));
  // The join stacks the two 8 x 8 pictures into one strip 8 wide and 16 high. The page height of 8
  // is what makes the saver cut it into two frames; without it the GIF would be one still picture.
  frames.set("page-height", 8);
  struct Case {
    std::string bytes;
    std::string format, animated;
  } cases[] = {
      {v.bytes(frames, "gif"), "gif", "1"},
      {v.bytes(fixtures::solid(30, 20, {1, 2, 3}), "png"), "png", "0"},
      {v.bytes(fixtures::solid(9, 9, {1, 2, 3}), "tif"), "tiff", "0"},
      {v.bytes(fixtures::solid(9, 9, {1, 2, 3}), "webp"), "webp", "0"},
  };
  for (const auto& c : cases) {
    auto got = v.ingest(c.bytes);
    ASSERT_TRUE(got) << c.format << ": " << got.error();
    EXPECT_EQ(v.column(got->id, "format"), c.format);
    EXPECT_EQ(v.column(got->id, "animated"), c.animated) << c.format;
    // "pasted-" is 7 characters and the hash 16, so position 23 is where the extension starts.
    EXPECT_EQ(v.column(got->id, "name").substr(23), "." + c.format);
    if (c.format == "png") {
      EXPECT_EQ(v.column(got->id, "ratio"), "1.5");
    }
  }
}

// Known content answers the existing item: no event, nothing remade; a blank
// or second source never replaces the first; an item in the trash comes back.
TEST(Ingest, SameBytesAnswerTheSameItem) {
  Vault v;
  std::string png = v.bytes(fixtures::solid(40, 30, {9, 99, 199}), "png");
  auto first = v.ingest(png);
  ASSERT_TRUE(first);
  const std::string hash = v.column(first->id, "hash");
  struct stat before{};
  // The inode number identifies the file itself, so a thumbnail written anew and moved into place
  // would show a different one even if its contents were the same.
  ASSERT_EQ(::stat(v.grid(hash).c_str(), &before), 0);
  v.app.clear();

  // The first import gave no source, so this one fills the empty column although the item is
  // already known. The next call brings another address and must not displace it.
  auto again = v.ingest(png, "https://a.example/pic.png");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, first->id);
  EXPECT_FALSE(again->created);
  EXPECT_TRUE(v.app.events().empty());
  struct stat after{};
  ASSERT_EQ(::stat(v.grid(hash).c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(v.column(first->id, "source_url"), "https://a.example/pic.png");
  ASSERT_TRUE(v.ingest(png, "https://b.example/other.png"));
  EXPECT_EQ(v.column(first->id, "source_url"), "https://a.example/pic.png");

  v.exec("UPDATE assets SET deleted_at = 1700000000");
  // With the sidecar gone, finding it again below proves that bringing the item back writes it
  // anew.
  fs::remove(sidecar::item_path(v.root, v.column(first->id, "path"), hash));
  auto revived = v.ingest(png);
  ASSERT_TRUE(revived);
  EXPECT_EQ(revived->id, first->id);
  // An item brought back from the trash reports created = true, like a new one, but keeps its id
  // and row.
  EXPECT_TRUE(revived->created);
  EXPECT_EQ(v.column(first->id, "deleted_at"), "NULL");
  EXPECT_TRUE(fs::exists(sidecar::item_path(v.root, v.column(first->id, "path"), hash)));
  EXPECT_EQ(v.count(), 1);
}

TEST(Ingest, ThumbnailFailureStillMakesADoneItem) {
  Vault v;
  fs::remove_all(v.root / "thumbs");
  // A plain file where the folder belongs makes it impossible to write any thumbnail below it,
  // whatever the picture.
  testkit::write(v.root / "thumbs", "not a folder");
  auto got = v.ingest(v.bytes(fixtures::solid(20, 20, {1, 1, 1}), "png"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->created);
  // The import counts as successful because the original is stored. Being 'done' does not rule out
  // a later repair: the repair pass also takes up 'done' rows whose grid thumbnail is missing.
  EXPECT_EQ(v.column(got->id, "thumb_status"), "done");
  EXPECT_EQ(v.column(got->id, "palette"), "NULL");
}

// Sixteen threads ingesting one buffer: one row, exactly one created = true.
TEST(Ingest, ConcurrentSameBytesMakeOneItem) {
  Vault v;
  std::string png = v.bytes(fixtures::solid(64, 48, {200, 10, 10}), "png");
  std::atomic<int> created{0}, ok{0};
  // Sized before the threads start, and each thread writes only its own element, so the vector
  // needs no lock. It is read only after all the joins.
  std::vector<int64_t> ids(16);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      auto got = v.ingest(png);
      // A failed import leaves its id at 0 and is missing from the ok count, which is how the main
      // thread learns of it.
      if (!got) return;
      ++ok;
      created += got->created;
      ids[i] = got->id;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 16);
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(v.count(), 1);
  for (auto id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(v.column(ids[0], "thumb_status"), "done");
}

TEST(Ingest, DedupHitOnlyRevivesTrashedItems) {
  Vault v;
  auto got = v.ingest(v.bytes(fixtures::solid(10, 10, {0, 0, 0}), "png"));
  ASSERT_TRUE(got);
  auto conn = v.db->lock();
  // dedup_hit works on a connection that the caller has already locked. It returns the id it was
  // given and whether the item came back from the trash, so a live item gives false.
  EXPECT_EQ(import::dedup_hit(*conn, v.root, got->id), std::make_pair(got->id, false));
  ASSERT_TRUE(conn->exec("UPDATE assets SET deleted_at = 5"));
  EXPECT_EQ(import::dedup_hit(*conn, v.root, got->id), std::make_pair(got->id, true));
  // An id without a row is handed back with false and is not reported as an error.
  EXPECT_EQ(import::dedup_hit(*conn, v.root, 999), std::make_pair(int64_t(999), false));
}

// ---- repair pass ----------------------------------------------------------------

namespace {

// Inserts a row for a stored picture the way a sync or an interrupted import
// leaves it: original present, row 'pending' or 'done', thumbnails as given.
int64_t add_row(Vault& v, const std::string& bytes, const std::string& ext, const char* status,
                std::optional<std::string> palette = {}) {
  // Any distinct 16-digit hex name will do here, so std::hash is enough. Equal bytes would give
  // the same hash and with it the same original and thumbnail paths, which is why callers vary the
  // size or colour of their pictures.
  std::string hash = fmt::format("{:016x}", std::hash<std::string>{}(bytes));
  auto rel = library::store_bytes(v.root, hash, ext, bytes);
  EXPECT_TRUE(rel);
  // The lock is held until the return, so the row id read at the end belongs to this insert and
  // not to one made by another thread.
  auto c = v.db->lock();
  auto st = c->prepare(
      "INSERT INTO assets (hash, path, name, format, width, height, ratio, thumb_status, palette) "
      "VALUES (?1, ?2, 'n', ?3, 1, 1, 1, ?4, ?5)");
  // A palette that is not given is bound as NULL, the state in which the repair pass still has to
  // work one out. Width, height and ratio are dummies of 1, so sizes checked later must come from
  // the picture files.
  st->bind_all(hash, *rel, ext, status, palette);
  auto r = st->run();
  EXPECT_TRUE(r) << r.error();
  return c->last_insert_rowid();
}

}  // namespace

TEST(Repair, FinishesPendingRowsAndRemakesMissingThumbnails) {
  Vault v;
  // a: pending with a grid thumbnail and no palette -> done, palette from the grid.
  int64_t a = add_row(v, v.bytes(fixtures::solid(50, 50, {250, 0, 0}), "png"), "png", "pending");
  std::string ha = v.column(a, "hash");
  // The grid is blue while the original is red, so the palette shows which was read: "#0000e0" can
  // only come from the grid.
  ASSERT_TRUE(thumbs::replace_image(fixtures::solid(30, 30, {0, 0, 250}), v.root / "thumbs", ha));
  fs::remove(v.root / v.column(a, "path"));  // not read: the grid is enough
  // b: pending with a grid and a palette -> keeps its palette.
  int64_t b = add_row(v, v.bytes(fixtures::solid(51, 50, {1, 1, 1}), "png"), "png", "pending", R"(["#202020"])");
  // The green grid would give "#00e000", so finding "#202020" afterwards means the stored palette
  // was not worked out again.
  ASSERT_TRUE(thumbs::replace_image(fixtures::solid(30, 30, {0, 250, 0}), v.root / "thumbs", v.column(b, "hash")));
  // c: done, grid deleted -> both remade, palette set again.
  int64_t c = add_row(v, v.bytes(fixtures::solid(52, 50, {0, 250, 0}), "png"), "png", "done", R"(["#ffffff"])");
  // d: original and grid missing -> unchanged.
  int64_t d = add_row(v, v.bytes(fixtures::solid(53, 50, {0, 0, 0}), "png"), "png", "pending");
  fs::remove(v.root / v.column(d, "path"));
  // e: a bookmark without a stored file -> left alone.
  v.exec("INSERT INTO assets (hash, path, name, width, height, ratio, kind, thumb_status) "
         "VALUES ('00000000000000ee', '', 'link', 0, 0, 1, 'bookmark', 'pending')");

  // f: a video file no tool can take a frame from -> stays pending, tried again
  // at every pass.
  int64_t f = add_row(v, "not really a movie", "mp4", "pending");

  import::reconcile(v.db, v.root, v.app);

  EXPECT_EQ(v.column(f, "thumb_status"), "pending");
  EXPECT_EQ(v.column(a, "thumb_status"), "done");
  EXPECT_EQ(v.column(a, "palette"), R"(["#0000e0"])");
  EXPECT_EQ(v.column(b, "thumb_status"), "done");
  EXPECT_EQ(v.column(b, "palette"), R"(["#202020"])");
  EXPECT_EQ(v.column(c, "thumb_status"), "done");
  EXPECT_EQ(v.column(c, "palette"), R"(["#00e000"])");
  auto g = fixtures::open(v.grid(v.column(c, "hash")));
  // The 52 x 50 original is scaled to a width of 1000, and 50 * 1000 / 52 = 961.5 rounds to a
  // height of 962.
  EXPECT_EQ(g.width(), 1000);
  EXPECT_EQ(g.height(), 962);
  EXPECT_TRUE(fs::exists(v.preview(v.column(c, "hash"))));
  // Without a grid or an original there is nothing to make a thumbnail from, so the row keeps its
  // status and is not marked as failed.
  EXPECT_EQ(v.column(d, "thumb_status"), "pending");
  EXPECT_EQ(v.column(d, "palette"), "NULL");
  EXPECT_EQ(v.count("kind = 'bookmark' AND thumb_status = 'pending'"), 1);
  // With so few rows only the last one of a run reports, hence done equals total in both events.
  EXPECT_EQ(v.progress(), (std::vector<nlohmann::json>{{{"done", 2}, {"total", 2}}, {{"done", 2}, {"total", 2}}}));

  // Nothing left to do: no event at all.
  fs::remove(v.root / v.column(f, "path"));
  v.app.clear();
  import::reconcile(v.db, v.root, v.app);
  EXPECT_TRUE(v.app.events().empty());
}

// Grid thumbnails that the parallel scaled decode leaves (a CMYK file written
// by another tool, bytes that are no JPEG) get the libvips path's palette, or
// none, after the parallel loop.
TEST(Repair, GridsTheScaledDecodeLeavesGoThroughLibvips) {
  Vault v;
  int64_t cmyk = add_row(v, v.bytes(fixtures::solid(40, 40, {9, 9, 9}), "png"), "png", "pending");
  int64_t junk = add_row(v, v.bytes(fixtures::solid(41, 40, {9, 9, 9}), "png"), "png", "pending");
  int64_t plain = add_row(v, v.bytes(fixtures::solid(42, 40, {9, 9, 9}), "png"), "png", "pending");
  const fs::path cmyk_grid = v.grid(v.column(cmyk, "hash"));
  fixtures::run("/usr/bin/convert -size 300x200 xc:'rgb(250,10,10)' -colorspace CMYK -quality 88 " +
                fixtures::shell_quote(cmyk_grid.string()));
  // This row's original is a good picture, but a grid file that exists is not remade from it, even
  // if it can't be decoded. The palette therefore stays NULL.
  testkit::write(v.grid(v.column(junk, "hash")), "no picture here");
  ASSERT_TRUE(thumbs::replace_image(fixtures::solid(300, 200, {10, 250, 10}), v.root / "thumbs",
                                    v.column(plain, "hash")));
  // The expected palette is worked out from the same file with the same two calls instead of being
  // written down, since the exact colours depend on the CMYK conversion and on JPEG loss.
  auto cmyk_picture = thumbs::decode_file(cmyk_grid, "jpg");
  ASSERT_TRUE(cmyk_picture) << cmyk_picture.error();
  auto cmyk_palette = thumbs::palette(*cmyk_picture);
  ASSERT_TRUE(cmyk_palette);
  ASSERT_FALSE(cmyk_palette->empty());

  import::reconcile(v.db, v.root, v.app);

  EXPECT_EQ(v.column(cmyk, "palette"), nlohmann::json(*cmyk_palette).dump());
  EXPECT_EQ(v.column(plain, "palette"), R"(["#00e000"])");
  EXPECT_EQ(v.column(junk, "palette"), "NULL");
  // A grid that yields no palette still ends as 'done', so the row does not stay pending for good.
  for (auto id : {cmyk, junk, plain}) EXPECT_EQ(v.column(id, "thumb_status"), "done");
}

TEST(Repair, ProgressEverySixteenthAndTheLast) {
  Vault v;
  // The red value runs from 0 to 32 to give every picture its own bytes and hash. The rows are
  // 'done' but have no thumbnails, which is enough for the pass to take them up.
  for (int i = 0; i < 33; ++i) add_row(v, v.bytes(fixtures::solid(4, 3, {double(i), 0, 0}), "png"), "png", "done");
  import::reconcile(v.db, v.root, v.app);
  std::vector<int> done;
  for (const auto& p : v.progress()) {
    EXPECT_EQ(p["total"], 33);
    done.push_back(p["done"]);
  }
  // Rows are worked on in parallel, so events may be recorded out of order; only the set of values
  // is fixed. For 33 rows these are the multiples 16 and 32, and 33 as the last.
  std::sort(done.begin(), done.end());
  EXPECT_EQ(done, (std::vector<int>{16, 32, 33}));
  // A grid and a preview for each of the 33 rows.
  EXPECT_EQ(v.files_under("thumbs"), 66u);
}

// Two passes asked for at once: one runs, the other makes it go round again;
// every thumbnail ends whole.
TEST(Repair, OverlappingPassesLeaveWholeThumbnails) {
  Vault v;
  std::vector<int64_t> ids;
  for (int i = 0; i < 6; ++i)
    ids.push_back(add_row(v, v.bytes(fixtures::solid(300 + i, 200, {0, double(40 * i), 0}), "jpg"), "jpg", "pending"));
  std::thread t1([&] { import::reconcile(v.db, v.root, v.app); });
  std::thread t2([&] { import::reconcile(v.db, v.root, v.app); });
  // Both calls must have returned before anything is checked: the one that finds a pass running
  // may return early, while the other is still going round again.
  t1.join();
  t2.join();
  for (auto id : ids) {
    const std::string h = v.column(id, "hash");
    EXPECT_EQ(v.column(id, "thumb_status"), "done");
    // The sources are only 300 to 305 pixels wide, so both sizes are reached by enlarging.
    EXPECT_EQ(fixtures::open(v.grid(h)).width(), 1000);
    EXPECT_EQ(fixtures::open(v.preview(h)).width(), 1600);
  }
  // Six rows with two files each. A higher count would mean that a half-written or temporary file
  // was left behind.
  EXPECT_EQ(v.files_under("thumbs"), 12u);
}

// ---- back-fills and set_asset_thumb ------------------------------------------------

TEST(Backfill, AnimationAndExif) {
  Vault v;
  VImage frames = VImage::arrayjoin({fixtures::solid(8, 8, {255, 0, 0}), fixtures::solid(8, 8, {0, 0, 255})},
                                    VImage::option()->set("across", 1));
  frames.set("page-height", 8);
  int64_t anim = add_row(v, v.bytes(frames, "gif"), "gif", "done");
  int64_t still = add_row(v, v.bytes(fixtures::solid(8, 8, {1, 1, 1}), "gif"), "gif", "done");
  // The flip gives this animation other bytes than the first one, and so its own hash and file.
  int64_t trashed = add_row(v, v.bytes(frames.flip(VIPS_DIRECTION_VERTICAL), "gif"), "gif", "done");
  int64_t missing = add_row(v, v.bytes(fixtures::solid(8, 9, {1, 1, 1}), "gif"), "gif", "done");
  v.exec(fmt::format("UPDATE assets SET deleted_at = 1 WHERE id = {}", trashed));
  fs::remove(v.root / v.column(missing, "path"));
  auto cam = fixtures::save(fixtures::solid(16, 16, {1, 1, 1}), v.tmp / "cam.jpg");
  fixtures::exiv2_set(cam, {"set Exif.Image.Make Ascii Canon"});
  int64_t jpg = add_row(v, fixtures::bytes_of(cam), "jpg", "done");
  int64_t png = add_row(v, v.bytes(fixtures::solid(8, 8, {1, 1, 1}), "png"), "png", "done");

  backfill_animated(v.db, v.root);
  EXPECT_EQ(v.column(anim, "animated"), "1");
  EXPECT_EQ(v.column(still, "animated"), "0");
  // NULL means not looked at yet. Items in the trash are passed over and keep it.
  EXPECT_EQ(v.column(trashed, "animated"), "NULL");
  EXPECT_EQ(v.column(missing, "animated"), "NULL");  // tried again next time

  exif::backfill(v.db, v.root);
  EXPECT_NE(v.column(jpg, "exif").find(R"("make":"Canon")"), std::string::npos);
  // An empty object records that the file was read and held no EXIF, which sets it apart from the
  // NULL of a row that was never read.
  EXPECT_EQ(v.column(png, "exif"), "{}");
  EXPECT_EQ(v.column(anim, "exif"), "NULL");  // GIF is not a format that carries EXIF here
}

TEST(SetAssetThumb, ReplacesThumbnailsAndPalette) {
  Vault v;
  auto got = v.ingest(v.bytes(fixtures::solid(40, 40, {255, 255, 255}), "png"));
  ASSERT_TRUE(got);
  const std::string hash = v.column(got->id, "hash");
  std::string red = fixtures::bytes_of(fixtures::save(fixtures::solid(20, 10, {250, 0, 0}), v.tmp / "red.png"));

  // Blanks and line ends around the text are accepted here, although the base64 decoder itself
  // rejects a space. The next call shows that a data URL prefix is accepted too.
  ASSERT_TRUE(set_asset_thumb(v.state, got->id, "  " + base64::encode(red) + "\n"));
  EXPECT_EQ(v.column(got->id, "palette"), R"(["#e00000"])");
  auto g = fixtures::open(v.grid(hash));
  // The 20 x 10 picture keeps its 2:1 shape when enlarged to a width of 1000.
  EXPECT_EQ(g.width(), 1000);
  EXPECT_EQ(g.height(), 500);
  // Thumbnails are JPEG, which alters colours slightly, so the middle pixel may be off by a
  // little.
  EXPECT_TRUE(fixtures::near_colour(fixtures::pixel(g, 500, 250), {250, 0, 0}, 8));

  std::string blue = fixtures::bytes_of(fixtures::save(fixtures::solid(10, 10, {0, 0, 250}), v.tmp / "b.jpg"));
  ASSERT_TRUE(set_asset_thumb(v.state, got->id, "data:image/jpeg;base64," + base64::encode(blue)));
  EXPECT_EQ(v.column(got->id, "palette"), R"(["#0000e0"])");

  struct stat before{};
  ASSERT_EQ(::stat(v.grid(hash).c_str(), &before), 0);
  // The picture is valid, so the error is about the unknown id alone.
  auto none = set_asset_thumb(v.state, 9999, base64::encode(red));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Query returned no rows");
  // "QUJD" is a complete group, so decoding gets as far as offset 4 and stops at the '*',
  // character 42.
  auto bad = set_asset_thumb(v.state, got->id, "QUJD*");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid symbol 42, offset 4.");
  // Valid base64 this time, so the failure comes from reading the decoded bytes as a picture.
  auto junk = set_asset_thumb(v.state, got->id, base64::encode("not a picture"));
  ASSERT_FALSE(junk);
  struct stat after{};
  ASSERT_EQ(::stat(v.grid(hash).c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // failures leave the thumbnails as they were
  EXPECT_EQ(v.column(got->id, "thumb_status"), "done");
}

// The thumbnail path in the record has three states. Unset falls back to the grid file named after
// the hash, a filled one is used as it is, and an empty one means no thumbnail, without a
// fallback. In the fallback a hash that contains path parts gives no result instead of a path
// leading out of the thumbs folder.
TEST(AssetThumbAbs, RecordPathOrGridThumbnail) {
  browse::AssetDto item;
  item.hash = "00a1b2c3d4e5f607";
  EXPECT_EQ(asset_thumb_abs("/v", item), fs::path("/v/thumbs/00a1b2c3d4e5f607_grid.jpg"));
  item.thumb_path = "/elsewhere/card.jpg";
  EXPECT_EQ(asset_thumb_abs("/v", item), fs::path("/elsewhere/card.jpg"));
  item.thumb_path = "";
  EXPECT_FALSE(asset_thumb_abs("/v", item));
  item.thumb_path.reset();
  item.hash = "../../etc/passwd";
  EXPECT_FALSE(asset_thumb_abs("/v", item));
}

// Padding is required and unused bits must be zero, so each byte string has a single accepted
// spelling. In "QR==" the R stands for 17, binary 010001: its first two bits complete the byte and
// the other four, 0001, are left over and not zero. "Q===" fails at the first '=', because one
// symbol carries only 6 bits and can't form a byte.
TEST(Base64, StrictDecoding) {
  struct Case {
    std::string text;
    std::string want;  // decoded bytes, or "!" + error
  } cases[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"QQ", "!Invalid padding"},
      {"QQ=", "!Invalid padding"},
      {"QUJD=", "!Invalid padding"},
      {"QR==", "!Invalid last symbol 82, offset 1."},
      {"Q===", "!Invalid symbol 61, offset 1."},
      {"QUJDR", "!Encoded text cannot have a 6-bit remainder."},
      {"QU JD", "!Invalid symbol 32, offset 2."},
  };
  for (const auto& c : cases) {
    auto got = base64::decode(c.text);
    // The "!" marks errors, so that one column can hold either outcome.
    EXPECT_EQ(got ? *got : "!" + got.error(), c.want) << c.text;
  }
  // Lengths 0 to 4 cover every remainder modulo 3, and so every amount of padding. The last string
  // checks that NUL and high bytes survive the round trip.
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)})
    EXPECT_EQ(base64::decode(base64::encode(s)).value_or("?"), s);
}
