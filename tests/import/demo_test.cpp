// The demo library against a loopback service: packs are built at test time
// from a small vault (tags, nested collections, one named like the user's,
// markers, embeddings, links without `pinned`), and hostile packs are written
// entry by entry (paths leaving the target, links, devices, a huge sparse
// entry, a view in place of a table, stored paths leading out of the vault).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <sqlite3.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixture_server.hpp"
#include "import/demo.hpp"
#include "import/import.hpp"
#include "picture_fixtures.hpp"
#include "store/library.hpp"
#include "store/library_settings.hpp"
#include "store/sqlite.hpp"
#include "testkit.hpp"
#include "web/net_policy.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Width and colour both follow the seed: seed 1 gives a 31x20 picture with channels 53, 17 and 90.
// Equal seeds give the same content, which is how a test puts one of the pack's pictures into the
// user's vault beforehand.
std::string png(int seed) {
  testkit::TempDir tmp;
  auto img = fixtures::solid(30 + seed, 20, {double(seed * 53 % 256), double(seed * 17 % 256), 90});
  return testkit::read(fixtures::save(img, tmp / "p.png", ""));
}

// A failed ingest is recorded as a test failure and answered with 0, so the caller runs on instead
// of reading an absent result.
int64_t add_picture(testkit::TestVault& v, int seed) {
  auto got = import::ingest(v.db, v.root, v.app, png(seed), std::nullopt);
  EXPECT_TRUE(got) << got.error();
  return got ? got->id : 0;
}

// Columns are joined with "|" and SQL NULL is spelled out as NULL, so it can't be mistaken for an
// empty text: a collection without icon and colour reads "Travel|-|NULL|NULL".
std::vector<std::string> rows(testkit::TestVault& v, const std::string& sql) {
  // The lock is declared before the statement, so it is released only after the statement is gone.
  auto c = v.db->lock();
  auto st = c->prepare(sql);
  EXPECT_TRUE(st) << sql;
  std::vector<std::string> out;
  while (st && *st->step()) {
    std::string line;
    for (int i = 0; i < st->column_count(); ++i)
      line += (i ? "|" : "") + (st->column_is_null(i) ? std::string("NULL") : st->column_text(i));
    out.push_back(line);
  }
  return out;
}

// ASSERT_EQ needs a function returning void, and it leaves only this function: the caller
// continues after a failed command, with the failure recorded.
void sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// A demo vault of three pictures; the pack is its folder with the catalog.
struct Pack {
  testkit::TestVault v;
  // Built from `v.tmp`, so `v` has to stay declared above it.
  fs::path dir = v.tmp / "pack";
  std::vector<std::string> hashes;

  explicit Pack(int first_seed = 1) {
    for (int i = 0; i < 3; ++i) add_picture(v, first_seed + i);
    // In id order, so `hashes[0]` belongs to the picture of `first_seed`, `hashes[1]` to the next
    // seed and so on.
    hashes = rows(v, "SELECT hash FROM assets ORDER BY id");
    // The rows name assets 1 to 3 outright, which relies on the new vault numbering its pictures
    // from 1. Pictures 1 and 3 share 'sky', picture 2 has 'sea', and the third tag has no picture,
    // to show whether unused tags are carried over. Only picture 2 has a marker and an embedding.
    v.exec(
        "INSERT INTO tags (id, name) VALUES (1, 'sky'), (2, 'sea'), (3, 'unused-pack-tag');"
        "INSERT INTO asset_tags VALUES (1, 1), (2, 2), (3, 1);"
        "INSERT INTO folders (id, name, parent_id, icon, color, uid) VALUES"
        " (1, 'Travel', NULL, 'plane', '#ff0000', 'c-pack1'), (2, 'Beach', 1, NULL, NULL, 'c-pack2'),"
        " (3, 'Demo only', NULL, NULL, '#00ff00', 'c-pack3');"
        "INSERT INTO asset_folders (asset_id, folder_id) VALUES (1, 1), (2, 2), (3, 3);"
        "INSERT INTO markers (asset_id, t, label, created_at) VALUES (2, 1.5, 'wave', 100);"
        "INSERT INTO embeddings (asset_id, vector, model, updated_at) VALUES (2, x'00000000', 'm', 5);");
  }
  // The pack folder: the vault's files, its catalog (with `tweak` run on it) and vault.json.
  fs::path build(const std::string& tweak = "") {
    // Meant to run once per Pack: VACUUM INTO fails when its target file already holds a database.
    fs::create_directories(dir);
    library::copy_dir(v.root / "originals", dir / "originals");
    library::copy_dir(v.root / "thumbs", dir / "thumbs");
    {
      // The copy is made by SQLite rather than by copying the file, so it is a consistent single
      // file even though the vault's own connection is still open. The inner block gives the lock
      // back before the copy is opened for changes.
      auto c = v.db->lock();
      auto st = c->prepare("VACUUM INTO ?1");
      st->bind_text(1, (dir / "catalog.db").string());
      EXPECT_TRUE(st->run());
    }
    auto conn = sql::Connection::open(dir / "catalog.db", SQLITE_OPEN_READWRITE);
    EXPECT_TRUE(conn);
    // Packs of older builders have no `pinned` column.
    EXPECT_TRUE(conn->exec(
        "CREATE TABLE af AS SELECT asset_id, folder_id FROM asset_folders; DROP TABLE asset_folders;"
        "ALTER TABLE af RENAME TO asset_folders;"));
    // The tweak runs last and on the copy alone, so it sees the `asset_folders` table without
    // `pinned`, and the vault behind the pack keeps its normal schema.
    if (!tweak.empty()) {
      EXPECT_TRUE(conn->exec(tweak)) << tweak;
    }
    testkit::write(dir / "vault.json", R"({"demo":true,"name":"Demo"})");
    return dir;
  }
  fs::path tarball(const std::string& tweak = "") {
    build(tweak);
    fs::path out = v.tmp / "demo-pack.tar.gz";
    // With -C and "." the entries are relative to the pack folder, so catalog.db sits at the top
    // of the archive and not under "pack/". The archive is written beside that folder, so tar
    // doesn't meet its own output.
    sh(fmt::format("tar -czf '{}' -C '{}' .", out.string(), dir.string()));
    return out;
  }
};

// The user's vault: an own picture, the content of the pack's first item, an
// unused tag and a top-level collection named like one of the pack.
struct User : testkit::TestVault {
  fixture::Server server;
  User() {
    state.config = tmp / "config";
    fs::create_directories(state.config);
    int64_t own = add_picture(*this, 90);
    // The tag's id is looked up by name because the catalog assigns it. 'sky' and 'Travel' also
    // exist in the pack, so a merge has to reuse them, and a removal has to leave them.
    exec(fmt::format(
        "INSERT INTO tags (name) VALUES ('mine'), ('sky');"
        "INSERT INTO asset_tags (asset_id, tag_id) SELECT {}, id FROM tags WHERE name = 'sky';"
        "INSERT INTO folders (name, uid) VALUES ('Travel', 'c-user1');",
        own));
    net::policy::allow_loopback_for_tests(true);
    // Each User directs the demo code to its own server, so the hit counts of one test don't mix
    // with another's.
    demo::set_service_for_tests(server.url(""));
  }
  void serve(const fs::path& pack) {
    server.answer("/demo/demo-pack.tar.gz", {.headers = {{"Content-Type", "application/gzip"}},
                                             .body = testkit::read(pack)});
  }
  std::vector<Json> progress() {
    std::vector<Json> out;
    for (const auto& e : app.events())
      if (e.event == "import-progress") out.push_back(e.payload);
    return out;
  }
};

TEST(DemoLibrary, FillAgainAndRemove) {
  User u;
  // Becomes asset 2, after the own picture from the constructor; later queries use `a.id > 2` to
  // pick out what the merge added.
  add_picture(u, 1);  // the pack's first item, already the user's
  Pack pack(1);
  u.serve(pack.tarball());
  // Drops the events collected during setup, so `progress()` holds just those of the fill.
  u.app.clear();

  auto n = demo::demo_fill_current_vault(u.app, u.state);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 2);
  // The total counts new items, not the pack's three: the known picture is left out before
  // counting.
  EXPECT_EQ(u.progress(), (std::vector<Json>{Json{{"done", 2}, {"total", 2}}}));
  EXPECT_FALSE(fs::exists(u.state.config / "demo-tmp"));
  const std::string h2 = pack.hashes[1], h3 = pack.hashes[2];
  // Items with their tags, collections, markers and embeddings; the known one skipped with all of its.
  EXPECT_EQ(rows(u, "SELECT a.hash, t.name FROM asset_tags x JOIN assets a ON a.id = x.asset_id "
                    "JOIN tags t ON t.id = x.tag_id WHERE a.id > 2 ORDER BY a.hash"),
            (std::vector<std::string>{std::min(h2 + "|sea", h3 + "|sky"), std::max(h2 + "|sea", h3 + "|sky")}));
  // 'Travel' matches the user's top-level collection and keeps its empty icon and colour, although
  // the pack has 'plane' and '#ff0000'. 'Beach' is hung under that existing collection.
  EXPECT_EQ(rows(u, "SELECT f.name, IFNULL(p.name, '-'), f.icon, f.color FROM folders f LEFT JOIN folders p "
                    "ON p.id = f.parent_id ORDER BY f.id"),
            (std::vector<std::string>{"Travel|-|NULL|NULL", "Beach|Travel|NULL|NULL", "Demo only|-|NULL|#00ff00"}));
  // Nothing is filed in Travel, because the pack's only item there is the skipped one. `pinned` is
  // 0 although the pack has no such column.
  EXPECT_EQ(rows(u, "SELECT a.hash, f.name, x.pinned FROM asset_folders x JOIN assets a ON a.id = x.asset_id "
                    "JOIN folders f ON f.id = x.folder_id ORDER BY f.id"),
            (std::vector<std::string>{h2 + "|Beach|0", h3 + "|Demo only|0"}));
  // Joined to the hash, since the pack's asset 2 has another id in this vault.
  EXPECT_EQ(rows(u, "SELECT a.hash, m.t, m.label FROM markers m JOIN assets a ON a.id = m.asset_id"),
            (std::vector<std::string>{h2 + "|1.5|wave"}));
  EXPECT_EQ(rows(u, "SELECT a.hash FROM embeddings e JOIN assets a ON a.id = e.asset_id"),
            (std::vector<std::string>{h2}));
  for (const auto& h : {h2, h3}) EXPECT_TRUE(fs::exists(u.root / "thumbs" / (h + "_grid.jpg"))) << h;
  Json vj = library::read_vault_json(u.root);
  EXPECT_EQ(vj["demo_items"], (Json{h2, h3}));
  EXPECT_EQ(vj["demo_collections"].size(), 2u);  // Beach and Demo only; Travel was the user's
  // 'sky' is missing from the record because the user had it already; the record decides what a
  // later removal may delete.
  EXPECT_EQ(vj["demo_tags"], (Json{"sea", "unused-pack-tag"}));

  // Again: nothing new, no repeats; the nested collection comes again, empty.
  u.app.clear();
  auto again = demo::demo_fill_current_vault(u.app, u.state);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(u.progress(), (std::vector<Json>{Json{{"done", 0}, {"total", 0}}}));
  // The record of the first run must survive a run that adds nothing, or the removal below would
  // no longer find the two items.
  vj = library::read_vault_json(u.root);
  EXPECT_EQ(vj["demo_items"], (Json{h2, h3}));
  EXPECT_EQ(vj["demo_tags"], (Json{"sea", "unused-pack-tag"}));

  auto removed = demo::demo_remove(u.state);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 2);
  EXPECT_EQ(rows(u, "SELECT name FROM tags ORDER BY name"), (std::vector<std::string>{"mine", "sky"}));
  // Both copies of Beach are gone, while Travel stays although demo collections were nested in it.
  EXPECT_EQ(rows(u, "SELECT name FROM folders ORDER BY id"), (std::vector<std::string>{"Travel"}));
  EXPECT_EQ(rows(u, "SELECT hash FROM assets ORDER BY id").size(), 2u);  // the user's two
  vj = library::read_vault_json(u.root);
  // The keys are erased, not left behind as empty lists.
  EXPECT_FALSE(vj.contains("demo_items") || vj.contains("demo_collections") || vj.contains("demo_tags"));
}

TEST(DemoLibrary, AddVaultThenReuseIt) {
  User u;
  Pack pack(20);
  u.serve(pack.tarball());
  // Moves the home folder the demo code works with into the temporary folder, so the test never
  // touches the real Pictures folder.
  testkit::EnvVar scan("CORVANE_SCAN_HOME", (u.tmp / "home").c_str());
  const fs::path target = u.tmp / "home" / "Pictures" / "Corvane Demo";
  int relaunched = 0;
  // Stands in for restarting the app; the count shows that the request came once per successful
  // call.
  auto relaunch = [&] { ++relaunched; };
  ASSERT_TRUE(demo::demo_add_vault(u.state, relaunch));
  EXPECT_EQ(relaunched, 1);
  EXPECT_TRUE(library::is_vault(target));
  EXPECT_TRUE(fs::exists(target / "catalog.db"));
  EXPECT_EQ(library::known_vaults(u.state.config), (std::vector<fs::path>{target}));
  // Again: the demo vault is there, no request.
  ASSERT_TRUE(demo::demo_add_vault(u.state, relaunch));
  EXPECT_EQ(relaunched, 2);
  EXPECT_EQ(u.server.hits("/demo/demo-pack.tar.gz"), 1u);

  // A folder of the user's with that name is never extracted over.
  fs::remove_all(target);
  testkit::write(target / "notes.txt", "mine");
  auto refused = demo::demo_add_vault(u.state, relaunch);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), demo::kNotAVault);
  EXPECT_EQ(testkit::read(target / "notes.txt"), "mine");
  // Still one hit: the folder is checked before anything is downloaded.
  EXPECT_EQ(u.server.hits("/demo/demo-pack.tar.gz"), 1u);
}

TEST(DemoLibrary, UnreachableAndDamagedPacks) {
  User u;
  // A loopback port where normally nothing listens, so the connection is refused at once and the
  // test needs no timeout.
  demo::set_service_for_tests("http://127.0.0.1:1");
  EXPECT_EQ(demo::demo_fill_current_vault(u.app, u.state).error(), demo::kUnreachable);
  demo::set_service_for_tests(u.server.url(""));
  // The download itself works here and the failure comes from unpacking; only the start of the
  // message is compared, as the rest depends on the unpacker.
  u.server.page("/demo/demo-pack.tar.gz", "<html>not here</html>");
  auto n = demo::demo_fill_current_vault(u.app, u.state);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().starts_with(demo::kUnpackPrefix)) << n.error();
}

// Hostile archives, written entry by entry.
TEST(DemoLibrary, UnpackRefusesOrSkipsWhatLeavesTheTarget) {
  testkit::TempDir tmp;
  const fs::path outside = tmp / "outside";
  struct Case {
    std::string name, entries;  // Python statements adding to the tar file `t`
    bool refused;
  };
  const std::string out = outside.string();
  // False in the last field means the unpacking succeeds and merely leaves the bad entry out. With
  // the target at tmp/demo-tmp, '../outside/evil' would land in tmp/outside, the folder checked
  // after each case.
  const std::vector<Case> cases = {
      {"dot-dot", "add('../outside/evil', b'x')", false},
      {"absolute", fmt::format("add('{}/evil', b'x')", out), false},
      {"link then a file through it",
       fmt::format("link('sneaky', '{}'); add('sneaky/evil', b'x')", out), false},
      {"hard link", fmt::format("add('ok', b'x'); hard('h', '{}/evil')", out), false},
      {"device", "dev('null')", false},
      {"5 GiB sparse entry", "huge('big', 5 << 30)", true},
  };
  // tarfile writes names and link targets as given, which the tar command might alter. `huge`
  // writes only a header that claims 5 << 30 = 5368709120 bytes, with no data behind it, so the
  // archive stays tiny.
  const std::string prelude =
      "import io, sys, tarfile\n"
      "t = tarfile.open(sys.argv[1], 'w:gz')\n"
      "def add(n, b):\n"
      "    i = tarfile.TarInfo(n); i.size = len(b); t.addfile(i, io.BytesIO(b))\n"
      "def link(n, to):\n"
      "    i = tarfile.TarInfo(n); i.type = tarfile.SYMTYPE; i.linkname = to; t.addfile(i)\n"
      "def hard(n, to):\n"
      "    i = tarfile.TarInfo(n); i.type = tarfile.LNKTYPE; i.linkname = to; t.addfile(i)\n"
      "def dev(n):\n"
      "    i = tarfile.TarInfo(n); i.type = tarfile.CHRTYPE; i.devmajor = 1; i.devminor = 3; t.addfile(i)\n"
      "def huge(n, size):\n"
      "    i = tarfile.TarInfo(n); i.size = size; t.fileobj.write(i.tobuf(tarfile.GNU_FORMAT))\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both folders start afresh for each case, so leftovers of one can't decide the result of the
    // next.
    fs::remove_all(outside);
    fs::create_directories(outside);
    const fs::path script = tmp / "make.py", pack = tmp / "bad.tar.gz", target = tmp / "demo-tmp";
    fs::remove_all(target);
    testkit::write(script, prelude + c.entries + "\nt.close()\n");
    sh(fmt::format("/usr/bin/python3 '{}' '{}'", script.string(), pack.string()));
    auto r = demo::unpack_demo(pack, target);
    EXPECT_EQ(!r, c.refused) << (r ? "" : r.error());
    if (!r) {
      EXPECT_TRUE(r.error().starts_with(demo::kUnpackPrefix));
    }
    EXPECT_TRUE(fs::is_empty(outside));
    // The iterator throws when the folder is missing, so the target has to exist after a refusal
    // as well.
    for (auto& e : fs::recursive_directory_iterator(target))
      EXPECT_TRUE(e.is_directory() || e.is_regular_file()) << e.path();
  }
}

TEST(DemoLibrary, MergeRefusesUnusablePackCatalogs) {
  struct Case {
    std::string name, tweak, error;
  };
  // The view is caught by the merge's own check and gives its fixed message; the missing column
  // surfaces as SQLite's error text, passed on unchanged.
  const std::vector<Case> cases = {
      {"assets as a view", "ALTER TABLE assets RENAME TO a2; CREATE VIEW assets AS SELECT * FROM a2;",
       std::string(demo::kIncomplete)},
      {"folders without icon",
       "CREATE TABLE f2 AS SELECT id, name, parent_id, color, uid FROM folders; DROP TABLE folders;"
       "ALTER TABLE f2 RENAME TO folders;",
       "no such column: icon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    User u;
    Pack pack(40);
    // The folder goes straight to `merge_demo`, without archive or server, so the errors can only
    // come from the merge.
    const fs::path dir = pack.build(c.tweak);
    const auto before = rows(u, "SELECT COUNT(*) FROM assets");
    auto n = demo::merge_demo(u.app, u.state, dir);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), c.error);
    // A refused merge must leave no partial result: no new assets, none of the pack's tags and no
    // demo record in vault.json.
    EXPECT_EQ(rows(u, "SELECT COUNT(*) FROM assets"), before);
    EXPECT_EQ(rows(u, "SELECT name FROM tags ORDER BY name"), (std::vector<std::string>{"mine", "sky"}));
    EXPECT_FALSE(library::read_vault_json(u.root).contains("demo_items"));
    // The connection is left as it was: no pack attached, schema trust unchanged.
    EXPECT_TRUE(rows(u, "SELECT name FROM pragma_database_list WHERE name = 'demo'").empty());
  }
  // A row whose stored path leads out of the vault is not copied; the others are.
  User u;
  Pack pack(60);
  // Only the catalog row changes; the picture's file is still in the pack. The merge therefore has
  // to reject the row by its path, leaving 2 of 3 items.
  const fs::path dir = pack.build("UPDATE assets SET path = '../../x' WHERE id = 1;");
  auto n = demo::merge_demo(u.app, u.state, dir);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(rows(u, "SELECT COUNT(*) FROM assets WHERE path LIKE '../%'"), (std::vector<std::string>{"0"}));
}

}  // namespace
