// The catalog rebuild: a catalog made from the vault's files alone, derived data
// carried over from the live catalog by digest, a failing last step that leaves
// nothing to adopt, and the adoption at the next start.
#include <gtest/gtest.h>

#include <cstdlib>

#include "store/db.hpp"
#include "store/library.hpp"
#include "store/library_rebuild.hpp"
#include "store/sidecar.hpp"
#include "store/sqlite.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;
using testkit::TempDir;

namespace {

struct Fx {
  TempDir tmp;
  fs::path vault = tmp / "vault";
  fs::path live = tmp / "caches" / "v1" / "catalog.db";
  fs::path rebuilt = tmp / "caches" / "v1" / "catalog.rebuild.db";

  Fx() {
    fs::create_directories(live.parent_path());
    put("collections/c-p.toml", "spec = 1\nname = \"P\"\n");
    put("collections/c-k.toml", "spec = 1\nname = \"K\"\nparent = \"c-p\"\n");
    put("collections/c-orphan.toml", "spec = 1\nname = \"O\"\nparent = \"c-gone\"\n");
    put("originals/aa/aa01.png", "stored");
    put("originals/aa/aa01.png.corvane",
        "spec = 1\nname = \"a\"\nadded = \"2024-01-01T00:00:00Z\"\ntags = [\"t1\"]\ncollections = [\"c-k\"]\n"
        "\n[[markers]]\nt = 1.0\n\n[file]\nwidth = 4\nheight = 2\nformat = \"png\"\n");
    put("originals/tr/tr01.jpg", "stored");
    put("originals/tr/tr01.jpg.corvane",
        "spec = 1\nname = \"trashed\"\ndeleted = \"2024-02-02T00:00:00Z\"\n\n[file]\nwidth = 1\nheight = 1\n");
    put("meta/bm/bm01.corvane", "spec = 1\nname = \"bookmark\"\nkind = \"bookmark\"\n\n[file]\nwidth = 0\nheight = 0\n\n[bookmark]\nsite = \"S\"\n");
    // Stored files without a metadata file, and a cloud placeholder.
    fs::create_directories(vault / "originals/pn");
    EXPECT_EQ(std::system(("vips black '" + (vault / "originals/pn/pn01.PNG").string() + "' 7 5").c_str()), 0);
    put("originals/zz/zz01.bin", "not a picture");
    put("originals/xx/.xx01.png.icloud", "");
    put("thumbs/aa01_grid.jpg", "j");
    put("thumbs/pn01_grid.jpg", "j");
  }

  // Files the scan would merge: made after the live catalog's scan.
  void add_copies() {
    put("originals/aa/aa01 2.png.corvane", "spec = 1\nname = \"copy\"\n\n[file]\nwidth = 1\nheight = 1\n");
    // One digest, two files: the earlier `added` wins, nothing is merged.
    put("meta/dd/dd01.corvane", "spec = 1\nname = \"later\"\nadded = \"2024-06-01T00:00:00Z\"\n\n[file]\nwidth = 0\nheight = 0\n");
    put("originals/dd/dd01.png.corvane", "spec = 1\nname = \"earlier\"\nadded = \"2023-06-01T00:00:00Z\"\n\n[file]\nwidth = 0\nheight = 0\n");
  }

  void put(const std::string& rel, const std::string& text) {
    fs::create_directories((vault / rel).parent_path());
    testkit::write(vault / rel, text);
  }
};

std::string one(sql::Connection& c, const std::string& sql) {
  auto st = c.prepare(sql);
  EXPECT_TRUE(st.has_value()) << sql;
  if (!st) return "<error>";
  auto row = st->step();
  if (!row || !*row) return "<none>";
  return st->column_is_null(0) ? "NULL" : st->column_text(0);
}

void exec(sql::Connection& c, const std::string& sql) {
  auto r = c.exec(sql);
  ASSERT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error());
}

// A live catalog scanned from the vault, with derived data the files do not hold.
sql::Connection make_live(Fx& fx) {
  auto c = db::open(fx.live);
  EXPECT_TRUE(c.has_value());
  EXPECT_TRUE(sidecar::scan(*c, fx.vault).has_value());
  exec(*c,
       "UPDATE assets SET palette = '[\"#fff\"]', exif = '{\"Make\":\"X\"}', animated = 1, duration = 2.5, "
       "file_created_at = 111, ai_status = 'done', link_status = 200, offloaded = 1 WHERE hash = 'aa01'");
  exec(*c, "INSERT INTO assets (hash, path, name, width, height, ratio, palette, created_at) VALUES "
           "('pn01', 'originals/pn/pn01.PNG', 'p', 0, 0, 1, 'pn-palette', 222)");
  exec(*c, "INSERT INTO clip_vectors SELECT id, x'0000803f', 'clip', 5 FROM assets WHERE hash = 'aa01'");
  exec(*c, "INSERT INTO embeddings SELECT id, x'00000040', 'emb', 6 FROM assets WHERE hash = 'tr01'");
  exec(*c,
       "INSERT INTO fonts SELECT id, 'Fam', 'Bold', 'Fam-Bold', 700, 5, 0, 0, 1, 300, 'Latn', 'D', 'F', 'OFL', "
       "'1.0' FROM assets WHERE hash = 'bm01'");
  // An item only the live catalog knows: its vectors have nowhere to go.
  exec(*c, "INSERT INTO assets (hash, path, name, width, height, ratio) VALUES ('only-live', '', 'x', 0, 0, 1)");
  exec(*c, "INSERT INTO clip_vectors SELECT id, x'00', 'clip', 1 FROM assets WHERE hash = 'only-live'");
  fx.add_copies();
  return std::move(*c);
}

}  // namespace

TEST(Rebuild, FromFilesWithDerivedDataCarriedOver) {
  Fx fx;
  // The live catalog's ids differ from the rebuilt ones: carry-over goes by digest.
  auto live = make_live(fx);
  exec(live, "UPDATE assets SET id = id + 1000");
  exec(live, "UPDATE clip_vectors SET asset_id = asset_id + 1000");
  exec(live, "UPDATE embeddings SET asset_id = asset_id + 1000");
  exec(live, "UPDATE fonts SET asset_id = asset_id + 1000");

  auto counts = library::build_rebuilt(fx.vault, fx.live);
  ASSERT_TRUE(counts.has_value()) << counts.error();
  // aa01, "aa01 2", tr01, bm01, dd01 from files; pn01 and zz01 without.
  EXPECT_EQ(counts->items, 7u);
  EXPECT_EQ(counts->collections, 3u);
  EXPECT_EQ(counts->without_sidecar, 2u);
  ASSERT_TRUE(fs::exists(fx.rebuilt));

  auto c = db::open(fx.rebuilt);
  ASSERT_TRUE(c.has_value());
  auto& r = *c;
  EXPECT_EQ(one(r, "SELECT group_concat(hash, ',') FROM (SELECT hash FROM assets ORDER BY hash)"),
            "aa01,aa01 2,bm01,dd01,pn01,tr01,zz01");
  // Carried: by digest, only where the rebuilt value is NULL.
  EXPECT_EQ(one(r, "SELECT palette || '|' || exif || '|' || animated || '|' || duration || '|' || file_created_at "
                   "FROM assets WHERE hash = 'aa01'"),
            "[\"#fff\"]|{\"Make\":\"X\"}|1|2.5|111");
  EXPECT_EQ(one(r, "SELECT palette || '|' || created_at FROM assets WHERE hash = 'pn01'"), "pn-palette|222");
  EXPECT_EQ(one(r, "SELECT a.hash || '|' || c.model || '|' || hex(c.vector) || '|' || c.updated_at FROM clip_vectors c "
                   "JOIN assets a ON a.id = c.asset_id"),
            "aa01|clip|0000803F|5");
  EXPECT_EQ(one(r, "SELECT a.hash || '|' || e.model FROM embeddings e JOIN assets a ON a.id = e.asset_id"), "tr01|emb");
  EXPECT_EQ(one(r, "SELECT a.hash || '|' || family || style || postscript || weight || f.width || italic || monospaced "
                   "|| variable || glyphs || scripts || designer || foundry || license || version FROM fonts f "
                   "JOIN assets a ON a.id = f.asset_id"),
            "bm01|FamBoldFam-Bold7005001300LatnDFOFL1.0");
  // Not carried.
  EXPECT_EQ(one(r, "SELECT coalesce(ai_status, 'NULL') || coalesce(link_status, 'NULL') || offloaded || "
                   "coalesce(sidecar_mtime, 'NULL') FROM assets WHERE hash = 'aa01'"),
            "NULLNULL0NULL");
  // From the files.
  EXPECT_EQ(one(r, "SELECT deleted_at FROM assets WHERE hash = 'tr01'"), "1706832000");
  EXPECT_EQ(one(r, "SELECT name || '|' || path FROM assets WHERE hash = 'dd01'"), "earlier|originals/dd/dd01.png");
  EXPECT_EQ(one(r, "SELECT path || '|' || site_name FROM assets WHERE hash = 'bm01'"), "|S");
  EXPECT_EQ(one(r, "SELECT group_concat(t.name) FROM tags t JOIN asset_tags x ON x.tag_id = t.id"), "t1");
  EXPECT_EQ(one(r, "SELECT f.uid FROM asset_folders af JOIN folders f ON f.id = af.folder_id"), "c-k");
  EXPECT_EQ(one(r, "SELECT count(*) FROM markers"), "1");
  EXPECT_EQ(one(r, "SELECT p.uid FROM folders k JOIN folders p ON p.id = k.parent_id WHERE k.uid = 'c-k'"), "c-p");
  EXPECT_EQ(one(r, "SELECT coalesce(parent_id, 'top') FROM folders WHERE uid = 'c-orphan'"), "top");
  EXPECT_EQ(one(r, "SELECT count(*) FROM folders WHERE sidecar_mtime IS NOT NULL"), "0");
  // A stored file without metadata: its name, lower-case format, picture size and length.
  EXPECT_EQ(one(r, "SELECT name || '|' || format || '|' || width || 'x' || height || '|' || (size = " +
                       std::to_string(fs::file_size(fx.vault / "originals/pn/pn01.PNG")) +
                       ") || '|' || path || '|' || coalesce(title, 'no title') FROM assets WHERE hash = 'pn01'"),
            "pn01.PNG|png|7x5|1|originals/pn/pn01.PNG|no title");
  EXPECT_EQ(one(r, "SELECT format || '|' || width || 'x' || height || '|' || size FROM assets WHERE hash = 'zz01'"),
            "bin|0x0|13");
  // Grid thumbnails on disk count for items from files only.
  EXPECT_EQ(one(r, "SELECT group_concat(hash || ':' || thumb_status) FROM (SELECT hash, thumb_status FROM assets "
                   "WHERE hash IN ('aa01', 'pn01', 'tr01') ORDER BY hash)"),
            "aa01:done,pn01:pending,tr01:pending");
  EXPECT_FALSE(fs::exists(fx.live.parent_path() / "catalog.rebuild-partial.db"));
}

TEST(Rebuild, FailureInTheLastStepLeavesNothingToAdopt) {
  Fx fx;
  auto live = make_live(fx);
  // The carry-over reads old.fonts: without it the last step fails.
  exec(live, "DROP TABLE fonts");
  testkit::write(fx.rebuilt, "left over from an earlier run");
  auto counts = library::build_rebuilt(fx.vault, fx.live);
  ASSERT_FALSE(counts.has_value());
  EXPECT_NE(counts.error().find("fonts"), std::string::npos) << counts.error();
  for (const auto& e : fs::directory_iterator(fx.live.parent_path()))
    EXPECT_TRUE(e.path().filename().string().starts_with("catalog.db")) << e.path();
  EXPECT_EQ(one(live, "SELECT count(*) FROM assets"), "5");  // the live catalog is untouched
}

TEST(Rebuild, AdoptionKeepsThreeNewestPreviousCatalogs) {
  TempDir t;
  fs::path live = t / "catalog.db";
  // Nothing waiting: nothing happens, no previous copy is deleted.
  for (const char* n : {"catalog-pre-rebuild-100.db", "catalog-pre-rebuild-200.db", "catalog-pre-rebuild-300.db",
                        "catalog-pre-rebuild-400.db", "catalog-pre-rebuild-100.db-wal", "catalog-pre-rebuild-x.db"})
    testkit::write(t / n, "old");
  {
    auto c = db::open(live);
    ASSERT_TRUE(c.has_value());
    exec(*c, "INSERT INTO tags (name) VALUES ('live')");
  }
  // A rebuild killed half-way left its partial file: it goes at the next start.
  for (const char* n : {"catalog.rebuild-partial.db", "catalog.rebuild-partial.db-wal"})
    testkit::write(t / n, "killed");
  library::adopt_rebuilt(live);
  EXPECT_TRUE(fs::exists(t / "catalog-pre-rebuild-100.db"));
  EXPECT_FALSE(fs::exists(t / "catalog.rebuild-partial.db"));
  EXPECT_FALSE(fs::exists(t / "catalog.rebuild-partial.db-wal"));

  {
    auto c = db::open(t / "catalog.rebuild.db");
    ASSERT_TRUE(c.has_value());
    exec(*c, "INSERT INTO tags (name) VALUES ('rebuilt')");
  }
  // A live catalog with uncheckpointed changes in its log.
  auto holder = db::open(live);
  ASSERT_TRUE(holder.has_value());
  exec(*holder, "INSERT INTO tags (name) VALUES ('in the log')");
  holder->close();

  library::adopt_rebuilt(live);
  EXPECT_FALSE(fs::exists(t / "catalog.rebuild.db"));
  auto c = db::open(live);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(one(*c, "SELECT group_concat(name) FROM tags"), "rebuilt");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(t.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::string kept;
  fs::path newest;
  for (const auto& n : names)
    if (n.starts_with("catalog-pre-rebuild-")) {
      kept += n + " ";
      if (n != "catalog-pre-rebuild-300.db" && n != "catalog-pre-rebuild-400.db" && n != "catalog-pre-rebuild-x.db")
        newest = t / n;
    }
  EXPECT_EQ(kept.find("-100.db"), std::string::npos) << kept;
  EXPECT_EQ(kept.find("-200.db"), std::string::npos) << kept;
  EXPECT_NE(kept.find("-300.db "), std::string::npos) << kept;
  EXPECT_NE(kept.find("-400.db "), std::string::npos) << kept;
  EXPECT_NE(kept.find("-x.db "), std::string::npos) << kept;  // not a kept catalog's name: left alone
  ASSERT_FALSE(newest.empty()) << kept;
  auto old = db::open(newest);
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(one(*old, "SELECT group_concat(name) FROM tags ORDER BY id"), "live,in the log");
}

// The command's work: metadata files are written from the live catalog first,
// so an item in the trash whose file said nothing of it is still in the trash.
TEST(Rebuild, CommandWritesFilesFirstThenBuildsBesideTheCatalog) {
  TempDir t;
  fs::path config = t / "config", vault = t / "vault";
  fs::create_directories(vault / "originals/ab");
  testkit::write(vault / "originals/ab/ab01.png", "stored");
  auto live = library::db_path(config, vault);
  ASSERT_TRUE(live.has_value());
  auto conn = db::open(*live);
  ASSERT_TRUE(conn.has_value());
  exec(*conn, "INSERT INTO assets (hash, path, name, width, height, ratio, deleted_at, palette) VALUES "
              "('ab01', 'originals/ab/ab01.png', 'in the trash', 3, 2, 1.5, 1706832000, 'p')");
  db::Db db(std::move(*conn));

  auto counts = library::vault_rebuild(db, config, vault);
  ASSERT_TRUE(counts.has_value()) << counts.error();
  EXPECT_EQ(counts->items, 1u);
  EXPECT_TRUE(fs::exists(vault / "originals/ab/ab01.png.corvane"));
  auto r = db::open(live->parent_path() / "catalog.rebuild.db");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(one(*r, "SELECT name || '|' || deleted_at || '|' || palette || '|' || width FROM assets"),
            "in the trash|1706832000|p|3");
  EXPECT_EQ(one(*db.lock(), "SELECT count(*) FROM assets"), "1");
}
