// The metadata scan: a table of vault situations and what the catalog and the
// files look like after a scan; a failure injected half-way; listings that fail
// or a vault moved away mid-scan, which must remove nothing.
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <tuple>

#include "store/db.hpp"
#include "store/sidecar.hpp"
#include "store/sqlite.hpp"
#include "testkit.hpp"
#include "base/util.hpp"

namespace fs = std::filesystem;
using testkit::TempDir;

namespace {

// Returns what the command prints to standard output. Neither a failed popen nor the exit status
// is reported, so a command that cannot run looks like one with empty output. A caller that
// compares two results must first check that the first one holds something.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Sets a file's modification time (seconds) so that tests can tell "unchanged"
// from "changed" without sleeping.
void set_mtime(const fs::path& p, int64_t secs) {
  // Access and modification time are both set, in whole seconds, so a time recorded in
  // milliseconds ends in 000.
  struct utimbuf t {secs, secs};
  ASSERT_EQ(::utime(p.c_str(), &t), 0) << p;
}

// One temporary vault with its own catalog. The member order matters: vault and catalog are
// initialised from tmp, so tmp comes first, and since members are destroyed in reverse order the
// connection goes before the folder that holds its database.
struct Fx {
  TempDir tmp;
  fs::path vault = tmp / "vault";
  fs::path catalog = tmp / "catalog.db";
  sql::Connection conn;
  int64_t clock = 1'700'000'000;  // modification times handed out, one step per write

  Fx() {
    fs::create_directories(vault / "originals");
    auto c = db::open(catalog);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
    conn = std::move(*c);
  }

  // Writes a file with a fresh, distinct modification time.
  fs::path put(const std::string& rel, const std::string& text) {
    // The time is set after the write, because the write itself moves it. The clock is stepped
    // before use, so the first file gets 1'700'000'001, and putting the same path twice gives the
    // second version a later time, which the next scan sees as a change.
    fs::path p = vault / rel;
    fs::create_directories(p.parent_path());
    testkit::write(p, text);
    set_mtime(p, ++clock);
    return p;
  }

  // A failed scan is recorded as a test failure and yields an empty report, so the checks that
  // follow still run, against zero counts.
  sidecar::ScanReport scan() {
    auto r = sidecar::scan(conn, vault);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : sidecar::ScanReport{};
  }

  std::string one(const std::string& sql) {
    auto st = conn.prepare(sql);
    EXPECT_TRUE(st.has_value()) << sql;
    if (!st) return "<error>";
    auto row = st->step();
    if (!row || !*row) return "<none>";
    return st->column_is_null(0) ? "NULL" : st->column_text(0);
  }
  // For queries that yield a number only: std::stoll throws on the words that one() returns for an
  // error, a missing row or a null.
  int64_t count(const std::string& sql) { return std::stoll(one(sql)); }
  // The ASSERT leaves only this helper. The calling test goes on, with the failure recorded.
  void exec(const std::string& sql) {
    auto r = conn.exec(sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error());
  }
};

// The text of an item file. What is passed as more lands above the [file] header, so plain keys in
// it are top-level keys. A table such as [[markers]] or [bookmark] must come last in more, because
// TOML gives the keys after a header to that table; the [file] header then closes it. The name is
// not escaped.
std::string item(const std::string& name, const std::string& more = "", const std::string& file = "width = 4\nheight = 2\n") {
  return "spec = 1\nname = \"" + name + "\"\n" + more + "\n[file]\n" + file;
}

// The inner query sorts the names before group_concat joins them, so the result can be compared
// with a fixed string such as "a,b,c". An item without tags gives "NULL", as group_concat over no
// rows is null.
std::string tags_of(Fx& fx, const std::string& hash) {
  return fx.one("SELECT group_concat(name, ',') FROM (SELECT t.name FROM tags t JOIN asset_tags at ON at.tag_id = t.id "
                "JOIN assets a ON a.id = at.asset_id WHERE a.hash = '" + hash + "' ORDER BY t.name)");
}

// One row of the table. The loop at the end of the test runs arrange, then a scan, then check with
// the report of that last scan. Reports of scans made inside arrange are not passed on, so they
// have to be checked there.
struct Case {
  const char* name;
  std::function<void(Fx&)> arrange;  // may scan already
  std::function<void(Fx&, const sidecar::ScanReport&)> check;
};

}  // namespace

// Each case starts from a new vault and an empty catalog, so cases can reuse hashes and select
// from assets without a filter when they hold one item.
TEST(SidecarScan, Situations) {
  const std::vector<Case> cases = {
      {"a new item file inserts one row and reports it as an arrival",
       [](Fx& fx) { fx.put("originals/d1/d1aa.png.corvane", item("one", "title = \"T\"\nadded = \"2024-03-09T07:05:00Z\"\n")); },
       [](Fx& fx, const sidecar::ScanReport& r) {
         EXPECT_EQ(r.added, 1u);
         ASSERT_EQ(r.arrivals.size(), 1u);
         // An arrival is the id of the inserted row, not its hash or path.
         EXPECT_EQ(fx.one("SELECT id FROM assets WHERE hash = 'd1aa'"), std::to_string(r.arrivals[0]));
         // The path is that of the stored file, which is the metadata path without ".corvane",
         // even though no such picture exists here. 2024-03-09T07:05:00Z is 1709967900 in Unix
         // seconds. Joining with || gives null as soon as one column is null, so the comparison
         // also shows that all five are set.
         EXPECT_EQ(fx.one("SELECT path || '|' || name || '|' || title || '|' || created_at || '|' || thumb_status "
                          "FROM assets"),
                   "originals/d1/d1aa.png|one|T|1709967900|pending");
         // The row records the metadata file's time in milliseconds. Later scans compare it with
         // the file to decide whether to read it again.
         EXPECT_EQ(fx.one("SELECT sidecar_mtime FROM assets"),
                   std::to_string(*sidecar::mtime_ms(fx.vault / "originals/d1/d1aa.png.corvane")));
       }},
      {"duplicates with a catalog row: merged into the row's file, the copy deleted, counted as updated",
       [](Fx& fx) {
         fx.put("originals/ab/abcd.png", "png");
         fx.put("originals/ab/abcd.png.corvane",
                item("first", "updated = \"2024-01-01T00:00:00Z\"\ntags = [\"a\", \"c\"]\n"));
         fx.scan();
         // The copy has the shorter path: only the row's path makes the file
         // beside the stored file the primary.
         fx.put("meta/ab/abcd.corvane", item("second", "updated = \"2024-02-01T00:00:00Z\"\ntags = [\"b\"]\n"));
       },
       [](Fx& fx, const sidecar::ScanReport& r) {
         // The row was there before the scan, so the merge is an update and no arrival, although a
         // metadata file with a new path turned up.
         EXPECT_EQ(r.updated, 1u);
         EXPECT_EQ(r.added, 0u);
         EXPECT_TRUE(r.arrivals.empty());
         EXPECT_FALSE(fs::exists(fx.vault / "meta/ab/abcd.corvane"));
         EXPECT_EQ(fx.one("SELECT path FROM assets"), "originals/ab/abcd.png");
         // The merge has to reach the file as well as the row. The name comes from the February
         // record, the newer one, while the tags are the union of both sides: a and c from the
         // first, b from the second.
         auto merged = sidecar::Sidecar::from_toml(testkit::read(fx.vault / "originals/ab/abcd.png.corvane"));
         ASSERT_TRUE(merged.has_value());
         EXPECT_EQ(merged->name, "second");
         EXPECT_EQ(merged->tags, (std::vector<std::string>{"a", "b", "c"}));
         EXPECT_EQ(tags_of(fx, "abcd"), "a,b,c");
         EXPECT_EQ(fx.count("SELECT count(*) FROM assets"), 1);
       }},
      {"duplicates without a row: the shorter path is the primary, one insert, one arrival",
       [](Fx& fx) {
         // Both names give the hash ef01: the " copy" after it is not part of the hash. With no
         // row to point at one of them, path length decides.
         fx.put("originals/ef/ef01.jpg.corvane", item("short", "tags = [\"x\"]\n"));
         fx.put("originals/ef/ef01 copy.jpg.corvane", item("long", "tags = [\"y\"]\n"));
       },
       [](Fx& fx, const sidecar::ScanReport& r) {
         EXPECT_EQ(r.added, 1u);
         EXPECT_EQ(r.arrivals.size(), 1u);
         EXPECT_TRUE(fs::exists(fx.vault / "originals/ef/ef01.jpg.corvane"));
         EXPECT_FALSE(fs::exists(fx.vault / "originals/ef/ef01 copy.jpg.corvane"));
         EXPECT_EQ(fx.one("SELECT path FROM assets"), "originals/ef/ef01.jpg");
         EXPECT_EQ(tags_of(fx, "ef01"), "x,y");
       }},
      {"equal updated: the primary's values win wherever it has one",
       [](Fx& fx) {
         // Both records carry the same time, so neither is newer and the primary, here the shorter
         // path e9.corvane, goes first. It has an empty name, a rating of 0 and no description,
         // and all three count as having no value.
         const std::string u = "updated = \"2024-05-05T00:00:00Z\"\n";
         fx.put("meta/e9/e9.corvane", item("", u + "title = \"primary\"\nrating = 0\n"));
         fx.put("meta/e9/e9 (1).corvane", item("copy-name", u + "title = \"copy\"\nrating = 4\ndescription = \"d\"\n"));
       },
       [](Fx& fx, const sidecar::ScanReport&) {
         // Only the title is the primary's; name, rating and description are filled from the copy.
         // The last field is empty because an item under meta has no stored file. It is an empty
         // text and not null, or the whole joined value would be null.
         EXPECT_EQ(fx.one("SELECT name || '|' || title || '|' || rating || '|' || description || '|' || path FROM assets"),
                   "copy-name|primary|4|d|");
       }},
      {"deleted comes only from the newer record",
       [](Fx& fx) {
         // The two items are mirror images: aa11 has the deletion in the older record, bb22 in the
         // newer one. Other fields fall back to the older record when the newer has none. If
         // deleted did so too, an item restored on one machine would be deleted again by an old
         // copy.
         fx.put("meta/aa/aa11.corvane",
                item("old", "updated = \"2024-01-01T00:00:00Z\"\ndeleted = \"2024-01-01T00:00:00Z\"\n"));
         fx.put("meta/aa/aa11 2.corvane", item("new", "updated = \"2024-06-01T00:00:00Z\"\n"));
         fx.put("meta/bb/bb22.corvane", item("old", "updated = \"2024-01-01T00:00:00Z\"\n"));
         fx.put("meta/bb/bb22 2.corvane",
                item("new", "updated = \"2024-06-01T00:00:00Z\"\ndeleted = \"2024-06-01T00:00:00Z\"\n"));
       },
       [](Fx& fx, const sidecar::ScanReport&) {
         EXPECT_EQ(fx.one("SELECT deleted_at FROM assets WHERE hash = 'aa11'"), "NULL");
         // 2024-06-01T00:00:00Z in Unix seconds.
         EXPECT_EQ(fx.one("SELECT deleted_at FROM assets WHERE hash = 'bb22'"), "1717200000");
         // The primary is the shorter path, which held the older record with the deletion. The
         // merged text written there must have lost it, or the item would be deleted again when
         // the file is next read.
         auto rec = sidecar::Sidecar::from_toml(testkit::read(fx.vault / "meta/aa/aa11.corvane"));
         ASSERT_TRUE(rec.has_value());
         EXPECT_FALSE(rec->deleted.has_value());
       }},
      {"a stored file turning into a placeholder and back flips offloaded; the row stays",
       [](Fx& fx) {
         fx.put("originals/cc/cc33.gif", "gif");
         fx.put("originals/cc/cc33.gif.corvane", item("c"));
         fx.scan();
         // The metadata file goes as well and does not come back, so in both later scans it is the
         // stored file, present or as a placeholder, that keeps the row.
         fs::remove(fx.vault / "originals/cc/cc33.gif.corvane");
         // A placeholder has the stored file's name with a dot before it and ".icloud" after it:
         // cc33.gif becomes .cc33.gif.icloud.
         fs::rename(fx.vault / "originals/cc/cc33.gif", fx.vault / "originals/cc/.cc33.gif.icloud");
         auto r = fx.scan();
         EXPECT_EQ(r.removed, 0u);
         EXPECT_EQ(fx.one("SELECT offloaded FROM assets WHERE hash = 'cc33'"), "1");
         fs::rename(fx.vault / "originals/cc/.cc33.gif.icloud", fx.vault / "originals/cc/cc33.gif");
       },
       [](Fx& fx, const sidecar::ScanReport& r) {
         EXPECT_EQ(r.removed, 0u);
         EXPECT_EQ(fx.one("SELECT offloaded FROM assets WHERE hash = 'cc33'"), "0");
       }},
      {"a bookmark whose file is gone is removed with its links, markers and vectors",
       [](Fx& fx) {
         fx.put("collections/c-1.toml", "spec = 1\nname = \"C\"\n");
         // A bookmark has no stored file, so once its metadata file is gone nothing in the vault
         // stands for the row any more.
         fx.put("meta/bo/bo01.corvane",
                item("b", "kind = \"bookmark\"\ntags = [\"t\"]\ncollections = [\"c-1\"]\n"
                          "\n[[markers]]\nt = 1.5\n\n[bookmark]\nsite = \"S\"\n"));
         fx.scan();
         // The vectors do not come from the metadata file, so they are put in by hand. The
         // subselect works because the catalog holds exactly one item.
         fx.exec("INSERT INTO embeddings VALUES ((SELECT id FROM assets), x'00000000', 'm', 1)");
         fx.exec("INSERT INTO clip_vectors VALUES ((SELECT id FROM assets), x'00000000', 'm', 1)");
         // These two checks show that the first scan filled the columns and links. Without them
         // the zero counts after the removal could pass for an item that never had any.
         EXPECT_EQ(fx.one("SELECT site_name FROM assets"), "S");
         EXPECT_EQ(fx.count("SELECT count(*) FROM asset_folders"), 1);
         fs::remove(fx.vault / "meta/bo/bo01.corvane");
       },
       [](Fx& fx, const sidecar::ScanReport& r) {
         EXPECT_EQ(r.removed, 1u);
         for (const char* t : {"assets", "asset_tags", "asset_folders", "markers", "embeddings", "clip_vectors"})
           EXPECT_EQ(fx.count(std::string("SELECT count(*) FROM ") + t), 0) << t;
       }},
      {"height 0 gives ratio 1.0; unknown and pinned-only uids add no link",
       [](Fx& fx) {
         fx.put("collections/c-known.toml", "spec = 1\nname = \"K\"\n");
         // With height 0 the ratio 7/0 has no value, so a fixed one is stored. Of the uids, only
         // c-known has a collection file. c-nowhere is listed without one, and c-only-pinned
         // appears in pinned but not in collections.
         fx.put("originals/00/0f.png.corvane",
                item("z", "collections = [\"c-known\", \"c-nowhere\"]\npinned = [\"c-known\", \"c-only-pinned\"]\n",
                     "width = 7\nheight = 0\n"));
       },
       [](Fx& fx, const sidecar::ScanReport& r) {
         EXPECT_EQ(r.collections, 1u);
         EXPECT_EQ(fx.one("SELECT ratio FROM assets"), "1.0");
         // Just one link is left, and its pinned flag is set: pinned marks a link that collections
         // makes and adds none of its own.
         EXPECT_EQ(fx.one("SELECT group_concat(f.uid || ':' || af.pinned) FROM asset_folders af JOIN folders f ON f.id = af.folder_id"),
                   "c-known:1");
       }},
      {"an unchanged file is not read again; a row never tied to a file survives",
       [](Fx& fx) {
         auto p = fx.put("originals/11/1122.png.corvane", item("kept"));
         fx.scan();
         // Garbage with the recorded time: a read would log and skip, an update
         // would change the name. Neither may happen.
         testkit::write(p, "not toml [");
         // The clock still holds the time of the last put, which was this file, so the rewritten
         // file carries exactly the recorded time.
         set_mtime(p, fx.clock);
         // This row has no recorded metadata time. The scan found no file for it, but it never had
         // one either, so that absence says nothing and the row must stay.
         fx.exec("INSERT INTO assets (hash, path, name, width, height, ratio) VALUES ('nofile', 'originals/no/nofile.png', 'n', 0, 0, 1)");
       },
       [](Fx& fx, const sidecar::ScanReport& r) {
         EXPECT_EQ(r.added + r.updated + r.removed, 0u);
         EXPECT_EQ(fx.one("SELECT name FROM assets WHERE hash = '1122'"), "kept");
         EXPECT_EQ(fx.count("SELECT count(*) FROM assets WHERE hash = 'nofile'"), 1);
       }},
      {"a changed file updates its row; markers get the scan's time",
       [](Fx& fx) {
         fx.put("originals/22/2233.mp4.corvane", item("v1"));
         fx.scan();
         // The same path gets the next clock step and so counts as changed. The markers are given
         // out of time order, and the first version of the file had none.
         fx.put("originals/22/2233.mp4.corvane", item("v2", "\n[[markers]]\nt = 2.0\nlabel = \"b\"\n\n[[markers]]\nt = 1.0\n"));
       },
       [](Fx& fx, const sidecar::ScanReport& r) {
         EXPECT_EQ(r.updated, 1u);
         EXPECT_EQ(fx.one("SELECT name FROM assets"), "v2");
         EXPECT_EQ(fx.count("SELECT count(*) FROM markers"), 2);
         // The marker's creation time must be close to now. The file's own time lies just after
         // 1'700'000'000, so a value taken from the file would be far outside the five seconds.
         EXPECT_LE(std::abs(fx.count("SELECT min(created_at) FROM markers") - util::unix_seconds()), 5);
       }},
      {"collections: parents linked, a removed file unlinks items and frees children, no-uid folders stay",
       [](Fx& fx) {
         fx.put("collections/c-p.toml", "spec = 1\nname = \"P\"\n");
         fx.put("collections/c-k.toml", "spec = 1\nname = \"K\"\nparent = \"c-p\"\n");
         // Only .toml files in the folder are collections; this one must not become a folder row.
         fx.put("collections/c-k.taste.md", "not a collection");
         fx.put("collections/c-orphan.toml", "spec = 1\nname = \"O\"\nparent = \"c-missing\"\n");
         fx.put("meta/i1/i1.corvane", item("i", "collections = [\"c-p\"]\n"));
         fx.scan();
         // The links are checked before the parent's file is removed; the nulls expected later
         // would otherwise prove nothing. A parent uid without a file leaves parent_id null and
         // does not fail the scan.
         EXPECT_EQ(fx.one("SELECT p.uid FROM folders k JOIN folders p ON p.id = k.parent_id WHERE k.uid = 'c-k'"), "c-p");
         EXPECT_EQ(fx.one("SELECT parent_id FROM folders WHERE uid = 'c-orphan'"), "NULL");
         // Two folders that no file ever stood for, one without a uid and one with. Neither may be
         // taken for a collection whose file has vanished.
         fx.exec("INSERT INTO folders (name) VALUES ('no uid')");
         fx.exec("INSERT INTO folders (name, uid) VALUES ('never tied', 'c-untied')");
         fs::remove(fx.vault / "collections/c-p.toml");
       },
       [](Fx& fx, const sidecar::ScanReport& r) {
         // The count covers collections that were applied. Unchanged files do not add to it, and
         // neither does the one that was removed.
         EXPECT_EQ(r.collections, 0u);
         EXPECT_EQ(fx.count("SELECT count(*) FROM folders WHERE uid = 'c-p'"), 0);
         EXPECT_EQ(fx.one("SELECT parent_id FROM folders WHERE uid = 'c-k'"), "NULL");
         EXPECT_EQ(fx.count("SELECT count(*) FROM asset_folders"), 0);
         EXPECT_EQ(fx.count("SELECT count(*) FROM folders WHERE name IN ('no uid', 'never tied')"), 2);
       }},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fx fx;
    c.arrange(fx);
    auto report = fx.scan();
    c.check(fx, report);
  }
}

// Calls merge directly, without files or a catalog. b has the later updated value, so it is the
// newer record, and its empty name, missing rating and zero width must fall back to a.
TEST(SidecarScan, MergeRules) {
  sidecar::Sidecar a, b;
  a.updated = "2024-01-01T00:00:00Z";
  a.name = "a";
  a.rating = 3;
  a.file.width = 10;
  a.markers = {{2.0, "x"}, {1.0, "b"}};
  a.extra.insert_or_assign("k", 1);
  a.extra.insert_or_assign("only_old", true);
  b.updated = "2024-01-02T00:00:00Z";
  b.name = "";
  b.file.width = 0;
  b.markers = {{1.0, "a"}, {2.0, "x"}};
  b.extra.insert_or_assign("k", 2);
  b.spec = 7;
  auto m = sidecar::merge(a, b);
  // The result has spec 1 although the newer record says 7, so this field does not follow the
  // newer side.
  EXPECT_EQ(m.spec, 1u);
  EXPECT_EQ(m.name, "a");  // newer's empty name falls back
  EXPECT_EQ(m.rating, 3);
  EXPECT_EQ(m.file.width, 10);
  EXPECT_EQ(m.updated, b.updated);
  // Four markers go in and three come out: (2.0, x) is in both records and kept once. The rest is
  // sorted by time and then by label, so a comes before b at 1.0.
  ASSERT_EQ(m.markers.size(), 3u);
  EXPECT_EQ(m.markers[0], (sidecar::Marker{1.0, "a"}));
  EXPECT_EQ(m.markers[1], (sidecar::Marker{1.0, "b"}));
  EXPECT_EQ(m.markers[2], (sidecar::Marker{2.0, "x"}));
  // Keys unknown to the record are merged one by one: the newer value wins for k, and only_old
  // survives although the newer record lacks it.
  EXPECT_EQ(m.extra["k"].value<int64_t>(), 2);
  EXPECT_EQ(m.extra["only_old"].value<bool>(), true);
}

TEST(SidecarScan, FileState) {
  TempDir t;
  testkit::write(t / "here.png", "x");
  testkit::write(t / ".away.png.icloud", "");
  EXPECT_EQ(sidecar::file_state(t / "here.png"), sidecar::FileState::Present);
  EXPECT_EQ(sidecar::file_state(t / "away.png"), sidecar::FileState::Offloaded);
  EXPECT_EQ(sidecar::file_state(t / "gone.png"), sidecar::FileState::Missing);
  EXPECT_EQ(sidecar::file_state(t / "gone" / "x.png"), sidecar::FileState::Missing);
  // A path that cannot be looked at is not a path that is gone.
  sidecar::testing::set_list_hook([](const fs::path&) { return EACCES; });
  EXPECT_EQ(sidecar::file_state(t / "gone.png"), sidecar::FileState::Present);
  // The hook is shared by the whole process, so it has to be cleared or the following tests would
  // see the same error.
  sidecar::testing::set_list_hook(nullptr);
}

TEST(SidecarScan, WalkSkipsLinkedFoldersAndOddNames) {
  TempDir t;
  fs::create_directories(t / "o/ab/deep/er");
  fs::create_directories(t / "elsewhere");
  // Only this file and the next should be collected, both under the hash d1: depth does not
  // matter, and " 2" marks a copy. The others are a hidden file, a bare suffix with no name before
  // it, and a suffix in capitals.
  testkit::write(t / "o/ab/deep/er/d1.png.corvane", "");
  testkit::write(t / "o/ab/d1 2.png.corvane", "");
  testkit::write(t / "o/ab/.hidden.corvane", "");
  testkit::write(t / "o/ab/.corvane", "");
  testkit::write(t / "o/ab/x.CORVANE", "");
  testkit::write(t / "elsewhere/zz.corvane", "");
  fs::create_directory_symlink(t / "elsewhere", t / "o/link");
  // This link leads back to a folder above itself, so a walk that followed links would go round in
  // it.
  fs::create_directory_symlink(t / "o", t / "o/ab/loop");
  sidecar::FileGroups g;
  EXPECT_TRUE(sidecar::collect_files(t / "o", g));
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g["d1"].size(), 2u);
  // The groups from the first call are passed in again, since the function adds to the map it is
  // given.
  EXPECT_TRUE(sidecar::collect_files(t / "absent", g));  // nothing there is not a failure
}

// A failure in the middle of a scan (after the collection step has written, with
// items already applied) leaves the catalog byte for byte as it was.
TEST(SidecarScan, FailureHalfWayLeavesCatalogUnchanged) {
  Fx fx;
  fx.put("collections/c-a.toml", "spec = 1\nname = \"A\"\n");
  // The 20 items are spread over the folders a0 to a2, with hashes a0 to a19.
  for (int i = 0; i < 20; ++i)
    fx.put("originals/a" + std::to_string(i % 3) + "/a" + std::to_string(i) + ".png.corvane",
           item("n" + std::to_string(i), "collections = [\"c-a\"]\n"));
  fx.put("meta/go/gone.corvane", item("gone"));
  fx.scan();
  // Changes of every kind the scan applies, then one item whose insert fails.
  fx.put("collections/c-a.toml", "spec = 1\nname = \"A renamed\"\n");
  fx.put("collections/c-b.toml", "spec = 1\nname = \"B\"\n");
  for (int i = 0; i < 20; ++i)
    fx.put("originals/a" + std::to_string(i % 3) + "/a" + std::to_string(i) + ".png.corvane", item("changed"));
  for (int i = 0; i < 20; ++i) fx.put("meta/n" + std::to_string(i) + "/new" + std::to_string(i) + ".corvane", item("new"));
  fs::remove(fx.vault / "meta/go/gone.corvane");
  fx.put("meta/zz/zzfail.corvane", item("boom"));
  // The trigger is created after the first scan and before the dump, so it is part of both dumps.
  // ABORT undoes only the failing statement. Taking back everything the scan wrote before it is
  // left to the scan.
  fx.exec("CREATE TRIGGER fail_one BEFORE INSERT ON assets WHEN NEW.hash = 'zzfail' "
          "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");

  // The dump is made by the sqlite3 tool in its own process, so it shows what is committed and not
  // what the test's connection has pending.
  const std::string dump = "sqlite3 '" + fx.catalog.string() + "' .dump";
  const std::string before = run(dump);
  // If the tool were missing, both dumps would be empty and compare equal. This check rules that
  // out.
  ASSERT_NE(before.find("CREATE TABLE"), std::string::npos);
  auto r = sidecar::scan(fx.conn, fx.vault);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("injected failure"), std::string::npos) << r.error();
  EXPECT_EQ(run(dump), before);
  // The connection is usable and the next scan (without the fault) applies it all.
  fx.exec("DROP TRIGGER fail_one");
  auto again = fx.scan();
  // 21 is the 20 new items plus zzfail, whose insert is no longer stopped. The 20 updates are the
  // renamed items, the removal is gone.corvane, and the two collections are the renamed c-a and
  // the new c-b.
  EXPECT_EQ(again.added, 21u);
  EXPECT_EQ(again.updated, 20u);
  EXPECT_EQ(again.removed, 1u);
  EXPECT_EQ(again.collections, 2u);

  // A first scan that failed after dropping the indexes it builds at the end
  // leaves them, and everything else, as they were.
  Fx first;
  for (int i = 0; i < 20; ++i) first.put("meta/m" + std::to_string(i) + "/m" + std::to_string(i) + ".corvane", item("m"));
  first.put("meta/zz/zzfail.corvane", item("boom"));
  first.exec("CREATE TRIGGER fail_one BEFORE INSERT ON assets WHEN NEW.hash = 'zzfail' "
             "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
  const std::string first_dump = "sqlite3 '" + first.catalog.string() + "' .dump";
  const std::string empty = run(first_dump);
  ASSERT_NE(empty.find("idx_assets_kind"), std::string::npos);
  sidecar::ScanOptions deferred;
  // With the threshold at 1, this first scan of 21 files takes the path that drops the indexes,
  // which a small vault might not do otherwise.
  deferred.defer_indexes_from = 1;
  auto failed = sidecar::scan(first.conn, first.vault, deferred);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(run(first_dump), empty);
}

// Listings that fail for any reason but absence, and a vault moved away during
// the scan, remove no collection and no item. Tests run as root, where chmod 000
// does not stop a listing; the hook makes the listing really fail.
TEST(SidecarScan, UnlistableFoldersRemoveNothing) {
  // prepare runs after a good first scan and changes the vault. hook is then called for each
  // folder about to be listed and returns an errno to make that listing fail, or 0 to let it go
  // on.
  struct Fault {
    const char* name;
    std::function<void(Fx&)> prepare;
    std::function<int(Fx&, const fs::path&)> hook;
  };
  auto nothing = [](Fx&) {};
  const std::vector<Fault> faults = {
      {"collections and an item folder unreadable (chmod 000)", nothing,
       [](Fx& fx, const fs::path& p) {
         return p == fx.vault / "collections" || util::lexically_within(fx.vault / "originals/a0", p) ? EACCES : 0;
       }},
      {"I/O error listing meta, whose file is really gone",
       [](Fx& fx) { fs::remove(fx.vault / "meta/mm/mm.corvane"); },
       [](Fx& fx, const fs::path& p) { return p == fx.vault / "meta/mm" ? EIO : 0; }},
      {"vault moved away while collections are listed", nothing,
       [](Fx& fx, const fs::path& dir) {
         if (dir == fx.vault / "collections") fs::rename(fx.vault, fx.tmp / "moved");
         return 0;
       }},
      {"vault moved away while items are walked", nothing,
       [](Fx& fx, const fs::path& dir) {
         if (dir == fx.vault / "meta") fs::rename(fx.vault, fx.tmp / "moved");
         return 0;
       }},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    Fx fx;
    fx.put("collections/c-a.toml", "spec = 1\nname = \"A\"\n");
    fx.put("originals/a0/a0.png.corvane", item("a", "collections = [\"c-a\"]\n"));
    fx.put("meta/mm/mm.corvane", item("m"));
    fx.scan();
    ASSERT_EQ(fx.count("SELECT count(*) FROM assets"), 2);
    f.prepare(fx);
    ::chmod((fx.vault / "collections").c_str(), 0);
    // The lambda refers to f and fx of this round. It is cleared right after the scan and before
    // the first ASSERT, because an ASSERT that returns early would leave a hook pointing at
    // destroyed objects.
    sidecar::testing::set_list_hook([&](const fs::path& dir) { return f.hook(fx, dir); });
    auto r = sidecar::scan(fx.conn, fx.vault);
    sidecar::testing::set_list_hook(nullptr);
    ::chmod((fx.vault / "collections").c_str(), 0755);
    // The scan is expected to succeed. An unlistable folder only holds back removals and is not
    // reported as an error.
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->removed, 0u);
    EXPECT_EQ(fx.count("SELECT count(*) FROM assets"), 2);
    EXPECT_EQ(fx.count("SELECT count(*) FROM folders"), 1);
    EXPECT_EQ(fx.count("SELECT count(*) FROM asset_folders"), 1);
  }
}

namespace {

// Every table of the catalog as text, rows in id order; the markers' creation
// time is the scan's clock and left out, and a recorded file time is shown as
// whether it is the time of the row's metadata file (a merged file's time is
// the moment it was written).
std::string catalog_text(Fx& fx) {
  std::string out;
  // Each query has a fixed order, so two catalogs with equal rows give equal text. SELECT * brings
  // in every column, ids included, so rows must also have been inserted in the same order.
  for (const char* sql :
       {"SELECT * FROM assets ORDER BY id", "SELECT * FROM folders ORDER BY id", "SELECT * FROM tags ORDER BY id",
        "SELECT * FROM asset_tags ORDER BY asset_id, tag_id", "SELECT * FROM asset_folders ORDER BY asset_id, folder_id",
        "SELECT asset_id, t, label FROM markers ORDER BY id", "SELECT * FROM article_heads ORDER BY asset_id"}) {
    auto st = fx.conn.prepare(sql);
    EXPECT_TRUE(st.has_value()) << sql;
    if (!st) continue;
    out += sql;
    out += '\n';
    for (;;) {
      auto row = st->step();
      if (!row || !*row) break;
      for (int c = 0; c < st->column_count(); ++c) {
        std::string value = st->column_is_null(c) ? "NULL" : st->column_text(c);
        // Only the assets table has hash as its second column, which makes it safe to read hash
        // and path from columns 1 and 2. A time that does not match the file stays in the text as
        // a number, so a wrong one shows up as a difference.
        if (std::string_view(sqlite3_column_name(st->handle(), c)) == "sidecar_mtime" && value != "NULL" &&
            std::string_view(sqlite3_column_name(st->handle(), 1)) == "hash") {
          fs::path meta = sidecar::item_path(fx.vault, st->column_text(2), st->column_text(1));
          if (sidecar::mtime_ms(meta) == std::stoll(value)) value = "file time";
        }
        out += value;
        out += '|';
      }
      out += '\n';
    }
  }
  return out;
}

// The item files left in the vault, with their bytes.
std::string files_text(const fs::path& vault) {
  std::vector<std::string> lines;
  // Paths are made relative so that two vaults in different folders can be compared, and the lines
  // are sorted because the iterator has no fixed order. A dangling link is not a regular file and
  // is left out.
  for (const auto& e : fs::recursive_directory_iterator(vault)) {
    if (!e.is_regular_file()) continue;
    lines.push_back(e.path().lexically_relative(vault).string() + "\n" + testkit::read(e.path()));
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n--\n";
  return out;
}

// A vault with the file shapes a restore or another Mac brings: pictures with
// tags, collections, pins and markers, bookmarks and articles under meta, copies
// to merge (one unreadable), broken files, a newer format, and enough groups
// for many batches. Round 2 changes some files, leaves others, removes some.
void shapes(Fx& fx, int round) {
  // The vaults to be compared must get the same calls in the same order, since put hands out times
  // from each fixture's own clock.
  auto n = [](int i) { return std::to_string(i); };
  if (round == 1) {
    fx.put("collections/c-top.toml", "spec = 1\nname = \"Top\"\n");
    fx.put("collections/c-sub.toml", "spec = 1\nname = \"Sub\"\nparent = \"c-top\"\n");
    // Hashes run from p00 to p59, one folder each. The remainders vary the contents: i = 15 gets
    // the tags t1 and shared, rating 3, the collections and a marker. The markers are appended
    // last, because a key after their header would belong to the marker.
    for (int i = 0; i < 60; ++i) {
      std::string hh = i < 10 ? "0" + n(i) : n(i);
      std::string more = "tags = [\"t" + n(i % 7) + "\", \"shared\"]\nrating = " + n(i % 6) + "\n";
      if (i % 3 == 0) more += "collections = [\"c-sub\", \"c-gone\"]\npinned = [\"c-sub\"]\n";
      if (i % 5 == 0) more += "\n[[markers]]\nt = 1.5\nlabel = \"m" + n(i) + "\"\n";
      fx.put("originals/" + hh + "/p" + hh + ".jpg.corvane", item("pic " + n(i), more));
    }
    for (int i = 0; i < 15; ++i)
      fx.put("meta/b" + n(i % 4) + "/bk" + n(i) + ".corvane",
             item("", "kind = \"bookmark\"\nsource_url = \"https://example.org/" + n(i) + "\"\n\n[bookmark]\nsite = \"S\"\n"));
    fx.put("meta/ar/art1.corvane", item("", "kind = \"article\"\ncontent = \"Long text \\u00e9 words\"\n"));
    // Three files of one hash: two readable ones to merge and a broken one that must not spoil the
    // result. In the next group it is the shorter path that cannot be read.
    fx.put("originals/dd/dup1.png.corvane", item("old", "updated = \"2024-01-01T00:00:00Z\"\ntags = [\"a\"]\n"));
    fx.put("originals/dd/dup1 2.png.corvane", item("new", "updated = \"2024-02-01T00:00:00Z\"\ntags = [\"b\"]\n"));
    fx.put("originals/dd/dup1 copy 3.png.corvane", "broken = [");
    fx.put("originals/ee/dup2.png.corvane", "not toml at all");
    fx.put("originals/ee/dup2 2.png.corvane", item("second", "tags = [\"z\"]\n"));
    fx.put("meta/xx/broken.corvane", "spec = 1\nname = ");
    fx.put("meta/xx/empty.corvane", "");
    // The length is given because the text has a zero byte in it: three bytes before "name" and
    // four for it make 7. Without it the string would end at the zero.
    fx.put("meta/xx/binary.corvane", std::string("\xff\xfe\x00name", 7));
    fx.put("meta/xx/future.corvane", "spec = 2\nname = \"later\"\nnew_key = 1\n");
    fs::create_directories(fx.vault / "meta/yy");
    fs::create_symlink(fx.vault / "meta/yy/nowhere", fx.vault / "meta/yy/dangling.corvane");
  } else {
    // Every fourth picture changes, 15 of the 60. The new text has no collections or markers, so
    // the links and markers from round 1 must go.
    for (int i = 0; i < 60; i += 4) {
      std::string hh = i < 10 ? "0" + n(i) : n(i);
      fx.put("originals/" + hh + "/p" + hh + ".jpg.corvane", item("changed " + n(i), "tags = [\"t9\"]\n"));
    }
    // The bookmark's file vanishes while another with the same hash bk1 appears, as after a rename
    // by a sync tool.
    fs::remove(fx.vault / "meta/b1/bk1.corvane");
    fx.put("meta/b1/bk1 2.corvane", item("moved bookmark", "kind = \"bookmark\"\n"));
    // p01 is not among the pictures changed above, so here an unchanged file meets a new copy. The
    // copy's time in 2030 makes it the newer record.
    fx.put("originals/01/p01 2.jpg.corvane", item("copy", "updated = \"2030-01-01T00:00:00Z\"\ntags = [\"copy\"]\n"));
    fx.put("meta/xx/broken.corvane", item("mended"));
    fx.put("collections/c-new.toml", "spec = 1\nname = \"New\"\nparent = \"c-sub\"\n");
    for (int i = 0; i < 12; ++i) fx.put("meta/nw/new" + n(i) + ".corvane", item("new " + n(i), "collections = [\"c-new\"]\n"));
  }
}

}  // namespace

// The parallel scan (files read ahead of the writer in small batches) gives the
// catalog, the report and the merged files of a scan that reads one group at a
// time, on a first scan and on a rescan of changed, unchanged and vanished files.
// A first scan that builds the indexes and the article heads after its inserts
// gives the same catalog, indexes and triggers as one that keeps them up row by row;
// so does one that leaves the indexes to its caller, whether the caller builds
// them or the process ends first and the catalog is opened again.
TEST(SidecarScan, ParallelReadsGiveTheSameCatalogAsOneByOne) {
  // plain is the reference the others are measured against. parallel reads in batches, deferred
  // also builds the indexes at the end, later has the caller build them, and killed reopens the
  // catalog in place of building them.
  Fx plain, parallel, deferred, later, killed;
  sidecar::ScanOptions one_by_one;
  one_by_one.parallel = false;
  // A threshold no vault can reach, so the indexes are kept up row by row.
  one_by_one.defer_indexes_from = SIZE_MAX;
  sidecar::ScanOptions batched;
  // A batch of 5 splits this vault of some 80 groups into many batches, so the order across batch
  // borders is tested too.
  batched.batch = 5;
  batched.defer_indexes_from = SIZE_MAX;
  sidecar::ScanOptions indexes_after = batched;
  indexes_after.defer_indexes_from = 1;
  sidecar::ScanOptions to_caller = indexes_after;
  to_caller.indexes_to_caller = true;
  // All indexes and triggers with their definitions, sorted by name. The indexes SQLite makes by
  // itself have no SQL text; their joined value is null and group_concat skips it.
  const std::string index_sql = "SELECT group_concat(name || ': ' || sql, char(10)) FROM "
                                "(SELECT name, sql FROM sqlite_master WHERE type IN ('index', 'trigger') ORDER BY name)";
  // Taken before any scan, as the state each catalog must return to.
  const std::string indexes = plain.one(index_sql);
  ASSERT_NE(indexes.find("idx_assets_kind"), std::string::npos);
  ASSERT_NE(indexes.find("article_heads_insert"), std::string::npos);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    shapes(plain, round);
    shapes(parallel, round);
    shapes(deferred, round);
    shapes(later, round);
    shapes(killed, round);
    auto a = sidecar::scan(plain.conn, plain.vault, one_by_one);
    auto b = sidecar::scan(parallel.conn, parallel.vault, batched);
    auto c = sidecar::scan(deferred.conn, deferred.vault, indexes_after);
    ASSERT_TRUE(a.has_value()) << a.error();
    ASSERT_TRUE(b.has_value()) << b.error();
    ASSERT_TRUE(c.has_value()) << c.error();
    EXPECT_TRUE(c->unbuilt_indexes.empty());
    for (Fx* fx : {&later, &killed}) {
      auto d = sidecar::scan(fx->conn, fx->vault, to_caller);
      ASSERT_TRUE(d.has_value()) << d.error();
      EXPECT_EQ(d->arrivals, a->arrivals);
      // Only the first scan, on the empty catalog, leaves indexes out; the rows
      // and the article heads are committed whole all the same.
      EXPECT_EQ(d->unbuilt_indexes.empty(), round == 2);
      EXPECT_EQ(catalog_text(*fx), catalog_text(plain));
      if (round == 1) {
        EXPECT_EQ(fx->one(index_sql).find("idx_assets_kind"), std::string::npos);
      }
      // In round 2 the list is empty, and building nothing must succeed as well.
      if (fx == &later) {
        auto built = sidecar::build_indexes(fx->conn, d->unbuilt_indexes);
        ASSERT_TRUE(built.has_value()) << built.error();
      } else {
        // The connection is closed with the indexes still missing, as if the process had ended
        // there. Opening the catalog has to notice and build them.
        fx->conn.close();
        auto reopened = db::open(fx->catalog);
        ASSERT_TRUE(reopened.has_value()) << reopened.error();
        fx->conn = std::move(*reopened);
      }
      EXPECT_EQ(fx->one(index_sql), indexes);
      EXPECT_EQ(catalog_text(*fx), catalog_text(plain));
    }
    EXPECT_EQ(a->arrivals, b->arrivals);
    EXPECT_EQ(a->arrivals, c->arrivals);
    EXPECT_EQ(std::tie(a->added, a->updated, a->removed, a->collections),
              std::tie(b->added, b->updated, b->removed, b->collections));
    EXPECT_EQ(std::tie(a->added, a->updated, a->removed, a->collections),
              std::tie(c->added, c->updated, c->removed, c->collections));
    // Guards against two scans that agree because both did nothing. Round 2 alone changes 15
    // pictures.
    EXPECT_GT(a->added + a->updated, 10u);
    EXPECT_EQ(catalog_text(plain), catalog_text(parallel));
    EXPECT_EQ(catalog_text(plain), catalog_text(deferred));
    EXPECT_EQ(files_text(plain.vault), files_text(parallel.vault));
    EXPECT_EQ(deferred.one(index_sql), indexes);
    EXPECT_EQ(deferred.one("PRAGMA integrity_check"), "ok");
  }
  // Queries that go through the rebuilt indexes find the rows.
  EXPECT_EQ(deferred.one("SELECT count(*) FROM assets INDEXED BY idx_assets_kind WHERE kind = 'bookmark'"),
            plain.one("SELECT count(*) FROM assets WHERE kind = 'bookmark'"));
  EXPECT_EQ(deferred.one("SELECT count(*) FROM asset_tags INDEXED BY idx_asset_tags_t WHERE tag_id > 0"),
            plain.one("SELECT count(*) FROM asset_tags"));
  // The scan's own SQLite settings end with it.
  for (Fx* fx : {&parallel, &deferred, &later}) {
    EXPECT_EQ(fx->one("PRAGMA threads"), "0");
    EXPECT_EQ(fx->one("PRAGMA cache_size"), "-2000");
    EXPECT_EQ(fx->one("PRAGMA temp_store"), "0");
    EXPECT_EQ(fx->one("PRAGMA wal_autocheckpoint"), "1000");
  }
  EXPECT_EQ(parallel.one("SELECT name FROM assets WHERE hash = 'p01'"), "copy");
  EXPECT_EQ(parallel.one("SELECT name FROM assets WHERE hash = 'broken'"), "mended");
  EXPECT_EQ(parallel.count("SELECT count(*) FROM assets WHERE hash IN ('empty', 'binary', 'dangling')"), 0);
}

// A file whose time equals the recorded one is taken as unchanged without being
// opened: here every such file holds a different valid record, which a read
// would apply. Only the file with a new time is read.
TEST(SidecarScan, UnchangedFilesAreNotOpened) {
  Fx fx;
  std::vector<fs::path> files;
  for (int i = 0; i < 40; ++i)
    files.push_back(fx.put("originals/u" + std::to_string(i % 8) + "/u" + std::to_string(i) + ".png.corvane",
                           item("first")));
  fx.scan();
  for (const auto& p : files) {
    // The recorded time is in milliseconds and has to be put back exactly. It is split into
    // seconds and nanoseconds: 1700000001000 gives 1700000001 and 0. The pair is there twice, for
    // access and for modification time.
    auto m = *sidecar::mtime_ms(p);
    testkit::write(p, item("rewritten behind the catalog's back"));
    struct timespec times[2] = {{m / 1000, (m % 1000) * 1'000'000}, {m / 1000, (m % 1000) * 1'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  // u3 was also rewritten in the loop above; this put replaces that text and gives the file a time
  // later than the recorded one.
  fx.put("originals/u3/u3.png.corvane", item("really changed"));
  auto r = fx.scan();
  EXPECT_EQ(r.updated, 1u);
  // The other 39 rows still have the first name, though none of their files does.
  EXPECT_EQ(fx.count("SELECT count(*) FROM assets WHERE name = 'first'"), 39);
  EXPECT_EQ(fx.one("SELECT name FROM assets WHERE hash = 'u3'"), "really changed");
}

// Progress counts the groups that had to be read, batch by batch, and is silent
// when nothing changed; the plain order reports the same steps.
TEST(SidecarScan, ProgressCountsTheFilesRead) {
  for (bool parallel : {true, false}) {
    SCOPED_TRACE(parallel ? "parallel" : "one by one");
    Fx fx;
    for (int i = 0; i < 10; ++i) fx.put("meta/pp/p" + std::to_string(i) + ".corvane", item("p"));
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    sidecar::ScanOptions o;
    o.parallel = parallel;
    o.batch = 4;
    o.progress = [&](uint64_t done, uint64_t total) { seen.emplace_back(done, total); };
    ASSERT_TRUE(sidecar::scan(fx.conn, fx.vault, o).has_value());
    // Ten files with ten hashes make ten groups. With a batch of 4 the steps end at 4, 8 and 10,
    // the last batch being a short one of two.
    EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, uint64_t>>{{4, 10}, {8, 10}, {10, 10}}));
    seen.clear();
    ASSERT_TRUE(sidecar::scan(fx.conn, fx.vault, o).has_value());
    EXPECT_TRUE(seen.empty());
    fx.put("meta/pp/p3.corvane", item("changed"));
    ASSERT_TRUE(sidecar::scan(fx.conn, fx.vault, o).has_value());
    // The total is 1 and not 10: groups whose files are unchanged are sorted out before the
    // counting starts.
    EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 1}}));
  }
}
