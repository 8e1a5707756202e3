// The catalog item writer: the file-creation-time rule as a table, and what
// each write does to a row, read back from the catalog.
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "store/db.hpp"
#include "store/library_items.hpp"
#include "store/sidecar.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;
namespace items = library::items;

namespace {

// A catalog beside a vault, both inside one temporary folder. Members are destroyed in reverse
// order, so conn goes before the folder its database lies in; keep it declared after tmp.
struct Fx {
  testkit::TempDir tmp;
  fs::path vault = tmp / "vault";
  sql::Connection conn;

  Fx() {
    fs::create_directories(vault / "originals");
    auto c = db::open(tmp / "catalog.db");
    EXPECT_TRUE(c) << c.error();
    conn = std::move(*c);
  }
  // First column of the first row as text. A NULL and a missing row have answers of their own, so
  // neither can pass for an empty string. The check on prepare is an EXPECT because the ASSERT
  // macros need a function that returns void.
  std::string one(const std::string& sql) {
    auto st = conn.prepare(sql);
    EXPECT_TRUE(st) << sql;
    if (!st) return "<error>";
    auto row = st->step();
    if (!row || !*row) return "<none>";
    return st->column_is_null(0) ? "NULL" : st->column_text(0);
  }
  void exec(const std::string& sql) { ASSERT_TRUE(conn.exec(sql)) << sql; }
};

// The record the write tests start from. The stored path follows from the hash: "0123456789abcdef"
// gives originals/01/0123456789abcdef.png. The two times differ, so a swap of their columns shows
// in the row read back.
items::NewItem picture(const std::string& hash) {
  items::NewItem it;
  it.hash = hash;
  it.path = fmt::format("originals/{}/{}.png", hash.substr(0, 2), hash);
  it.name = "p.png";
  it.format = "png";
  it.width = 300;
  it.height = 200;
  it.ratio = items::ratio_of(300, 200);
  it.size = 1234;
  it.created_at = 1700000000;
  it.file_created_at = 1600000000;
  it.exif = "{}";
  it.animated = false;
  return it;
}

}  // namespace

TEST(LibraryItems, FileCreatedRule) {
  struct Case {
    items::Born born;
    // nullopt is the answer only when none of the three times is set: file_time alone, 20, still
    // yields 20.
    std::optional<int64_t> want;
  } cases[] = {
      {{.taken = 10, .file_time = 20, .otherwise = 30}, 10},
      {{.taken = 10, .file_time = 20, .otherwise = 30, .file_first = true}, 20},
      {{.file_time = 20, .otherwise = 30}, 20},
      {{.taken = 10, .otherwise = 30, .file_first = true}, 10},
      {{.otherwise = 30}, 30},
      {{.otherwise = 30, .file_first = true}, 30},
      {{}, std::nullopt},
      {{.file_time = 20}, 20},
  };
  // The capture time wins over the file time unless file_first swaps the two; otherwise is used
  // when neither is there. With 10, 20 and 30 set the answer is 10, or 20 with file_first. The
  // message is the failing row's index, counted from 0.
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(items::file_created(cases[i].born), cases[i].want) << i;

  EXPECT_EQ(items::ratio_of(3000, 2000), 1.5);
  // A zero height cannot be divided by, so a fallback stands in: 1.0 unless the caller passes a
  // third argument, as the next check does.
  EXPECT_EQ(items::ratio_of(10, 0), 1.0);
  EXPECT_EQ(items::ratio_of(0, 0, 16.0 / 9.0), 16.0 / 9.0);
}

TEST(LibraryItems, AddFindAndKnownContent) {
  Fx fx;
  items::Writer w(fx.conn);
  EXPECT_EQ(w.find("0123456789abcdef").value(), std::nullopt);

  items::NewItem it = picture("0123456789abcdef");
  it.thumbs = items::ThumbState::Done;
  it.palette = R"(["#e0e0e0"])";
  it.source_url = "https://a.example/p.png";
  auto first = w.add(it);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->inserted);
  EXPECT_EQ(w.find(it.hash).value(), first->id);
  // The row is joined into one string so that a single comparison covers it. In SQLite a NULL
  // operand makes the whole || result NULL, hence COALESCE around deleted_at and kind, which are
  // unset here; a NULL in another column would turn the answer into "NULL".
  const std::string row = fmt::format(
      "SELECT hash || '|' || path || '|' || name || '|' || format || '|' || width || 'x' || height || '|' || ratio "
      "|| '|' || size || '|' || created_at || '|' || file_created_at || '|' || exif || '|' || animated || '|' || "
      "thumb_status || '|' || palette || '|' || source_url || '|' || rating || '|' || "
      "COALESCE(deleted_at, '-') || '|' || COALESCE(kind, '-') FROM assets WHERE id = {}",
      first->id);
  EXPECT_EQ(fx.one(row),
            "0123456789abcdef|originals/01/0123456789abcdef.png|p.png|png|300x200|1.5|1234|1700000000|1600000000|{}|0|"
            "done|[\"#e0e0e0\"]|https://a.example/p.png|0|-|-");

  // The same content again: the row that holds it, left as it was.
  items::NewItem other = picture("0123456789abcdef");
  other.name = "other.png";
  auto second = w.add(other);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->inserted);
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(fx.one("SELECT name FROM assets"), "p.png");

  // Small changes importers make to known content.
  struct Step {
    const char* what;
    // The steps share one row and run in table order, so a later one may rest on an earlier:
    // "s.png5" still holds the 5 set by the rename before it, and 77 survives the refresh that
    // gives no capture time. Inserting or moving a step can change what the following ones see.
    std::function<void()> run;
    const char* column;
    const char* want;
  } steps[] = {
      {"source kept", [&] { ASSERT_TRUE(w.fill_source(it.hash, "https://b.example/")); }, "source_url",
       "https://a.example/p.png"},
      {"source filled", [&] {
         // Emptied first because fill_source leaves an existing source alone, as the step before
         // shows; an empty string counts as no source.
         fx.exec("UPDATE assets SET source_url = ''");
         ASSERT_TRUE(w.fill_source(it.hash, "https://b.example/"));
       }, "source_url", "https://b.example/"},
      {"renamed, file time given", [&] { ASSERT_TRUE(w.rename(first->id, "r.png", 5)); }, "name || file_created_at",
       "r.png5"},
      {"renamed, no file time", [&] { ASSERT_TRUE(w.rename(first->id, "s.png", std::nullopt)); },
       "name || file_created_at", "s.png5"},
      {"facts again", [&] { ASSERT_TRUE(w.refresh_facts(first->id, R"({"model":"X"})", 77, true)); },
       "exif || file_created_at || animated", R"({"model":"X"}771)"},
      {"facts again, no capture time", [&] { ASSERT_TRUE(w.refresh_facts(first->id, "{}", std::nullopt, false)); },
       "exif || file_created_at || animated", "{}770"},
      {"thumbnails failed", [&] { ASSERT_TRUE(w.thumbs_done(it.hash, std::nullopt)); },
       "COALESCE(palette, 'none') || thumb_status", "nonedone"},
      {"not in the trash: nothing to revive", [&] { EXPECT_FALSE(w.revive(first->id).value()); }, "deleted_at", "NULL"},
      {"revived", [&] {
         // Puts the row in the trash first: revive answers true when it took the item out and
         // false, as in the step before, when deleted_at was already NULL.
         fx.exec("UPDATE assets SET deleted_at = 9");
         EXPECT_TRUE(w.revive(first->id).value());
       }, "deleted_at", "NULL"},
      {"linked twice, one link", [&] {
         fx.exec("INSERT INTO folders (id, name) VALUES (3, 'F')");
         ASSERT_TRUE(w.link(first->id, 3));
         ASSERT_TRUE(w.link(first->id, 3));
       }, "(SELECT COUNT(*) FROM asset_folders WHERE asset_id = assets.id AND folder_id = 3)", "1"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.run();
    EXPECT_EQ(fx.one(fmt::format("SELECT {} FROM assets WHERE id = {}", s.column, first->id)), s.want);
  }
}

// The scan's update takes every column the metadata file carries, replaces the
// links, and keeps what only the catalog knows (palette, EXIF, thumbnail state).
TEST(LibraryItems, UpdateTakesTheRecordAndKeepsCatalogFacts) {
  Fx fx;
  fx.exec("INSERT INTO folders (id, name, uid) VALUES (1, 'A', 'c-a'), (2, 'B', 'c-b')");
  items::Writer w(fx.conn);
  items::NewItem it = picture("00000000000000aa");
  it.palette = R"(["#000000"])";
  it.thumbs = items::ThumbState::Done;
  it.tags = {"old"};
  it.folders = {{1, true}};
  it.markers = {{1.5, "x"}};
  auto added = w.add(it);
  ASSERT_TRUE(added);
  EXPECT_EQ(fx.one("SELECT COUNT(*) FROM asset_tags"), "1");
  EXPECT_EQ(fx.one("SELECT pinned FROM asset_folders WHERE folder_id = 1"), "1");
  EXPECT_EQ(fx.one("SELECT label FROM markers"), "x");

  // A fresh record, not a copy of the first: palette, EXIF, thumbnail state, created_at and
  // markers are left unset. The checks below show how these part ways: created_at becomes NULL and
  // the markers go, while palette, EXIF and the done state stay.
  items::NewItem rec;
  rec.hash = it.hash;
  rec.path = it.path;
  rec.name = "renamed";
  rec.format = "png";
  rec.width = 4;
  rec.height = 0;
  rec.ratio = items::ratio_of(4, 0);
  rec.title = "T";
  rec.rating = 3;
  rec.deleted_at = 99;
  rec.animated = true;
  rec.tags = {"new", "other"};
  rec.folders = {{2, false}};
  ASSERT_TRUE(w.update(added->id, rec));
  EXPECT_EQ(fx.one("SELECT name || '|' || width || 'x' || height || '|' || ratio || '|' || title || '|' || rating "
                   "|| '|' || deleted_at || '|' || animated || '|' || COALESCE(created_at, 'NULL') || '|' || "
                   "palette || '|' || exif || '|' || thumb_status FROM assets"),
            "renamed|4x0|1.0|T|3|99|1|NULL|[\"#000000\"]|{}|done");
  EXPECT_EQ(fx.one("SELECT group_concat(t.name) FROM tags t JOIN asset_tags x ON x.tag_id = t.id"), "new,other");
  EXPECT_EQ(fx.one("SELECT group_concat(folder_id || ':' || pinned) FROM asset_folders"), "2:0");
  EXPECT_EQ(fx.one("SELECT COUNT(*) FROM markers"), "0");
}

// The metadata file is the writer's to ask for: publish writes it from the row
// as it stands.
TEST(LibraryItems, PublishWritesTheMetadataFileOfTheRow) {
  Fx fx;
  items::Writer w(fx.conn);
  auto added = w.add(picture("00000000000000bb"));
  ASSERT_TRUE(added);
  // Renamed after the add, so a file built from the added record instead of the current row would
  // still say p.png. The nullopt leaves the file time at 1600000000, which is checked below.
  ASSERT_TRUE(w.rename(added->id, "final.png", std::nullopt));
  items::publish(fx.conn, fx.vault, added->id);
  auto rec = sidecar::Sidecar::from_toml(
      testkit::read(sidecar::item_path(fx.vault, "originals/00/00000000000000bb.png", "00000000000000bb")));
  ASSERT_TRUE(rec) << rec.error();
  EXPECT_EQ(rec->name, "final.png");
  EXPECT_EQ(rec->file.size, 1234);
  EXPECT_EQ(rec->added, sidecar::rfc3339(1700000000));
  EXPECT_EQ(rec->file_created, sidecar::rfc3339(1600000000));
  // After publishing, sidecar_mtime is set in the row as well.
  EXPECT_NE(fx.one("SELECT sidecar_mtime FROM assets"), "NULL");
}
