// Library editing through the command table against a small catalog and vault:
// collections, tags, item edits, the trash with permanent deletion, and markers,
// each with the metadata files it rewrites read back.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>

#include "app/app.hpp"
#include "app/commands.hpp"
#include "store/db.hpp"
#include "library/item_edits.hpp"
#include "app/recording_app.hpp"
#include "base/text_limits.hpp"
#include "store/sidecar.hpp"
#include "testkit.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Sixteen hex digits padded with zeros, so id 1 gives "0000000000000001" and id 66 gives
// "0000000000000042". Different ids give different hashes, and a test can work out each file name
// from the id alone.
std::string hash_of(int64_t id) { return fmt::format("{:016x}", id); }
// Puts the original under originals/00, a directory the fixture constructor creates; the "00" is
// the same for all ids and is not derived from the hash.
std::string path_of(int64_t id) { return "originals/00/" + hash_of(id) + ".png"; }

// A temporary vault with its catalog beside it, and helpers that run commands, query the catalog
// and parse the files written. `dir` is declared first so that it is destroyed last, after the app
// and the state that hold the open database.
struct Library {
  testkit::TempDir dir;
  RecordingApp app;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();

  // Uses EXPECT and not ASSERT, because a fatal assertion returns from the enclosing function and
  // gtest does not allow that in a constructor.
  Library() {
    state->root = dir / "vault";
    state->config = dir / "config";
    // originals/00 must exist before `add` writes an original into it. The other three take
    // thumbnails, collection files and the metadata of items with no original.
    for (auto sub : {"originals/00", "thumbs", "collections", "meta"}) fs::create_directories(state->root / sub);
    auto conn = db::open(dir / "catalog.db");
    EXPECT_TRUE(conn.has_value()) << conn.error();
    // The writing connection sits behind a lock that `exec`, `scalar` and `text` take for one call
    // each. `state->reader` is a second connection to the same database file.
    state->db = std::make_shared<db::Db>(std::move(*conn));
    auto reader = db::open_reader(dir / "catalog.db");
    EXPECT_TRUE(reader.has_value()) << reader.error();
    state->reader = std::make_shared<db::Reader>(std::move(*reader));
    // The fixture and the app share one state, so a row inserted here is visible to the next
    // command and a command's result is visible to the queries here.
    app.manage(state);
  }

  const fs::path& root() const { return state->root; }

  // Runs one or more statements and releases the writer on return. A failed ASSERT leaves only
  // this helper: the failure is recorded, but the calling test goes on to its next line.
  void exec(const std::string& statement) {
    auto c = state->db->lock();
    auto r = c->exec(statement);
    ASSERT_TRUE(r.has_value()) << r.error() << "\n" << statement;
  }

  // An item with its original on disk (path "" keeps its metadata under meta/).
  void add(int64_t id, const std::string& extra_cols = "", const std::string& extra_vals = "",
           std::optional<std::string> path = std::nullopt) {
    // Only an absent argument selects the default path. An empty string counts as a given path and
    // is stored as it is.
    std::string p = path.value_or(path_of(id));
    // Both extra strings must begin with a comma, since they are pasted directly after the last
    // column and the last value: ", deleted_at" with ", 5" ends the statement in "thumb_status,
    // deleted_at) VALUES (..., 'done', 5)".
    exec(fmt::format("INSERT INTO assets (id, hash, path, name, width, height, ratio, thumb_status{}) "
                     "VALUES ({}, '{}', '{}', 'item{}', 10, 10, 1.0, 'done'{})",
                     extra_cols, id, hash_of(id), p, id, extra_vals));
    // No file is made for a path the caller chose; such a test lays out its own files.
    if (!path) testkit::write(root() / p, "pixels");
  }

  // Reads the first column of the first row as an integer; a statement without a row fails the
  // test. The prepared statement is declared after the lock, so it is destroyed while the lock is
  // still held.
  int64_t scalar(const std::string& statement) {
    auto c = state->db->lock();
    auto st = c->prepare(statement);
    EXPECT_TRUE(st.has_value()) << st.error();
    auto row = st->step();
    EXPECT_TRUE(row && *row) << statement;
    return st->column_int64(0);
  }

  // Like `scalar`, but NULL becomes nullopt, which lets a test tell NULL from an empty string.
  // Integer columns can be read this way too when NULL matters, as the move test does with
  // parent_id.
  std::optional<std::string> text(const std::string& statement) {
    auto c = state->db->lock();
    auto st = c->prepare(statement);
    EXPECT_TRUE(st.has_value()) << st.error();
    auto row = st->step();
    EXPECT_TRUE(row && *row) << statement;
    return st->column_opt_text(0);
  }

  // Turns the callback interface into a blocking call: the callback fulfils the promise and this
  // thread waits on its future. An answer that takes more than ten seconds fails the test. Don't
  // call it while holding the writer lock, as a command that needs the writer could then never
  // answer.
  commands::Answer call(const std::string& name, const Json& args = Json::object()) {
    auto promise = std::make_shared<std::promise<commands::Answer>>();
    auto future = promise->get_future();
    bool found = commands::dispatch(app, commands::Call{name, commands::Payload(args)},
                                    [promise](commands::Answer a) { promise->set_value(std::move(a)); });
    EXPECT_TRUE(found) << name;
    // Without a matching command nobody fulfils the promise, and `get` below would block for good.
    if (!found) return std::unexpected("not found");
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready) << name;
    return future.get();
  }

  // Expects success and returns the answer. After a failure it returns a null value, so a caller
  // that converts the answer to a number gets an exception, which gtest reports as a failed test.
  OJson ok(const std::string& name, const Json& args = Json::object()) {
    auto a = call(name, args);
    EXPECT_TRUE(a.has_value()) << name << " " << args.dump() << ": " << (a ? "" : a.error());
    return a ? *a : OJson();
  }

  // Expects failure and returns its message, or an empty string if the command went through, so
  // the caller's comparison fails as well.
  std::string error(const std::string& name, const Json& args) {
    auto a = call(name, args);
    EXPECT_FALSE(a.has_value()) << name << " " << args.dump() << " succeeded";
    return a ? "" : a.error();
  }

  // Derives the location from `path_of`, so it is right only for items added with the default
  // path, not for rows given a path or hash of their own.
  fs::path item_file(int64_t id) { return sidecar::item_path(root(), path_of(id), hash_of(id)); }

  // Parses the item's file from disk each time, so a test sees what the last command wrote. A
  // parse error fails the test and yields an empty record, so the checks that follow can still
  // run.
  sidecar::Sidecar sidecar_of(int64_t id) {
    auto text = testkit::read(item_file(id));
    auto rec = sidecar::Sidecar::from_toml(text);
    EXPECT_TRUE(rec.has_value()) << (rec ? "" : rec.error());
    return rec ? *rec : sidecar::Sidecar{};
  }

  // Ages every item file so that a rewrite shows as a newer modification time.
  void age_item_files(std::initializer_list<int64_t> ids) {
    for (int64_t id : ids) {
      // An item that no command has touched yet has no file, and `last_write_time` throws on a
      // missing one. Setting the rating to 0 makes the file through the normal command path.
      if (!fs::exists(item_file(id))) ok("set_rating", {{"assetId", id}, {"rating", 0}});
      fs::last_write_time(item_file(id), fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
  }
  // Returns the ids whose file was written since `age_item_files`, in the order asked. Aged files
  // are an hour old and fresh ones seconds old, so the half-hour line separates them whatever the
  // file system's time resolution. Each file must exist.
  std::vector<int64_t> rewritten(std::initializer_list<int64_t> ids) {
    std::vector<int64_t> out;
    for (int64_t id : ids)
      if (fs::last_write_time(item_file(id)) > fs::file_time_type::clock::now() - std::chrono::minutes(30))
        out.push_back(id);
    return out;
  }

  // Gives "name/depth" for each row in list order, so one comparison covers sorting, nesting and
  // which collections are left out.
  std::vector<std::string> folder_names() {
    std::vector<std::string> out;
    for (auto& r : ok("list_folders")) out.push_back(r["name"].get<std::string>() + "/" + std::to_string(r["depth"].get<int>()));
    return out;
  }
};

const std::string kIntoSelf = "A folder cannot be moved into itself or one of its subfolders.";

// ---- collections ---------------------------------------------------------------

TEST(Collections, TreeOrderDepthsAndCounts) {
  Library lib;
  // Item 1 is in the trash; its link to collection 3 still has to count.
  lib.add(1, ", deleted_at", ", 5");
  lib.exec(
      "INSERT INTO folders (id, name, parent_id) VALUES (1, 'b', NULL), (2, 'A', NULL), (3, 'z', 2), "
      "(4, 'Art', NULL), (5, 'Art Deco', NULL), (6, 'child', 4), (7, 'orphan', 99), (8, 'below orphan', 7), "
      "(9, 'loop1', 10), (10, 'loop2', 9)");
  // Item 77 has no row in assets, yet its link counts as well, which gives collection 3 the count
  // 2 below.
  lib.exec("INSERT INTO asset_folders (asset_id, folder_id) VALUES (1, 3), (77, 3)");
  // Siblings sort without regard to case, so "A" comes before "b", and children follow their
  // parent directly: "child" stands between "Art" and "Art Deco". Collections 7 to 10 are absent
  // because no chain of parents leads from them to a top-level one: 7 hangs on the missing 99, 8
  // on 7, and 9 and 10 on each other.
  EXPECT_EQ(lib.folder_names(), (std::vector<std::string>{"A/0", "z/1", "Art/0", "child/1", "Art Deco/0", "b/0"}));
  auto rows = lib.ok("list_folders");
  // The dump fixes the order of the keys as well as their values, since the answer is ordered
  // JSON.
  EXPECT_EQ(rows[1].dump(), R"({"id":3,"name":"z","count":2,"parent_id":2,"icon":null,"color":null,"depth":1})");
}

TEST(Collections, CreateRenameStyleAndTheirFiles) {
  Library lib;
  int64_t top = lib.ok("create_folder", {{"name", "  Spaced "}, {"parentId", nullptr}});
  // An empty name is accepted on creation, whereas a rename to a blank one is ignored.
  int64_t orphan = lib.ok("create_folder", {{"name", ""}, {"parentId", 12345}});
  int64_t child = lib.ok("create_folder", {{"name", "Kid"}, {"parentId", top}});
  // Verbatim name; a parent that does not exist gives a top-level collection.
  EXPECT_EQ(lib.text(fmt::format("SELECT name FROM folders WHERE id = {}", top)), "  Spaced ");
  // SQLite answers IS NULL with 1 or 0, so 1 means the collection is at the top level.
  EXPECT_EQ(lib.scalar(fmt::format("SELECT parent_id IS NULL FROM folders WHERE id = {}", orphan)), 1);

  auto uid_of = [&](int64_t id) { return *lib.text(fmt::format("SELECT uid FROM folders WHERE id = {}", id)); };
  // Finds the collection's file through its uid, which names the file; the row id appears nowhere
  // in the path.
  auto meta_of = [&](int64_t id) {
    auto m = sidecar::CollectionMeta::from_toml(testkit::read(sidecar::collection_path(lib.root(), uid_of(id))));
    EXPECT_TRUE(m.has_value());
    return m ? *m : sidecar::CollectionMeta{};
  };
  // The file refers to the parent by uid and not by row id.
  EXPECT_EQ(meta_of(child).parent, uid_of(top));

  // The cases run in order on one collection. The blank name leaves the "  Spaced " from creation
  // in place. The second name loses an ideographic space and a tab, so trimming covers more than
  // ASCII blanks.
  struct Rename {
    std::string name, want;
  } renames[] = {{"   ", "  Spaced "}, {"\u3000New\t", "New"}};
  for (const auto& r : renames) {
    lib.ok("rename_folder", {{"id", top}, {"name", r.name}});
    EXPECT_EQ(lib.text(fmt::format("SELECT name FROM folders WHERE id = {}", top)), r.want);
  }
  EXPECT_EQ(meta_of(top).name, "New");
  // Renaming an id that does not exist succeeds without effect.
  lib.ok("rename_folder", {{"id", 999}, {"name", "ghost"}});

  lib.ok("set_folder_style", {{"id", top}, {"icon", "star"}, {"color", "#ff0000"}});
  EXPECT_EQ(meta_of(top).icon, "star");
  // The colour is left out here and is cleared all the same: each call sets both fields, and a
  // missing one counts as null.
  lib.ok("set_folder_style", {{"id", top}, {"icon", nullptr}});
  EXPECT_EQ(meta_of(top).icon, std::nullopt);
  EXPECT_EQ(meta_of(top).color, std::nullopt);
}

TEST(Collections, MovesRefusedIntoSelfAndLoops) {
  Library lib;
  // 1 holds 2 and 2 holds 3; 4 stands alone; 7 and 8 name each other as parent, a loop put in by
  // SQL because the command refuses to make one.
  lib.exec(
      "INSERT INTO folders (id, name, parent_id, uid) VALUES (1, 'a', NULL, 'c-1'), (2, 'b', 1, 'c-2'), "
      "(3, 'c', 2, 'c-3'), (4, 'd', NULL, 'c-4'), (7, 'x', 8, 'c-7'), (8, 'y', 7, 'c-8')");
  // `after` is the parent the row must have once the case has run, so refused moves are also
  // checked for leaving it alone. The cases share one catalog and depend on their order: 3 moves
  // under 4, then to the top level.
  struct Case {
    int64_t id;
    std::optional<int64_t> parent;
    std::string error;  // empty: succeeds
    std::optional<int64_t> after;
  } cases[] = {
      {1, 1, "", std::nullopt},          // onto itself: nothing changes
      {1, 2, kIntoSelf, std::nullopt},   // into its child
      {1, 3, kIntoSelf, std::nullopt},   // into a grandchild
      {4, 7, kIntoSelf, std::nullopt},   // above 7 the parent links go round: refused, not a hang
      {4, 55, "Query returned no rows", std::nullopt},
      {3, 4, "", 4},
      {3, std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    // A missing parent is sent as an explicit null, which means the top level. An unknown parent
    // such as 55 is an error here, while `create_folder` falls back to the top level.
    Json args = {{"id", c.id}, {"newParentId", c.parent ? Json(*c.parent) : Json(nullptr)}};
    if (c.error.empty()) {
      lib.ok("move_folder", args);
    } else {
      EXPECT_EQ(lib.error("move_folder", args), c.error);
    }
    auto parent = lib.text(fmt::format("SELECT parent_id FROM folders WHERE id = {}", c.id));
    EXPECT_EQ(parent ? std::optional<int64_t>(std::stoll(*parent)) : std::nullopt, c.after) << args.dump();
  }
  // The last case moved collection 3 to the top level, so its file must no longer name the parent
  // c-4 from the case before.
  auto meta = sidecar::CollectionMeta::from_toml(testkit::read(sidecar::collection_path(lib.root(), "c-3")));
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->parent, std::nullopt);
}

TEST(Collections, DeleteAndRestoreRoundTrips) {
  Library lib;
  for (int64_t id : {1, 2, 3}) lib.add(id);
  lib.exec(
      "INSERT INTO folders (id, name, parent_id, uid, icon) VALUES (1, 'Top', NULL, 'c-00000000000000a1', NULL), "
      "(2, 'Mid', 1, 'c-00000000000000a2', 'leaf'), (3, 'Kid', 2, 'c-00000000000000a3', NULL), "
      "(4, 'Kid2', 2, 'c-00000000000000a4', NULL)");
  // Item 1 is pinned in Mid, item 2 is a plain member, and item 3 belongs only to Top, so it must
  // stay out of the snapshot.
  lib.exec("INSERT INTO asset_folders (asset_id, folder_id, pinned) VALUES (1, 2, 1), (2, 2, 0), (3, 1, 0)");
  // Rows inserted by SQL have no file. Setting the style that is already there makes the command
  // write one, so its removal can be seen later.
  lib.ok("set_folder_style", {{"id", 2}, {"icon", "leaf"}, {"color", nullptr}});
  const fs::path file = sidecar::collection_path(lib.root(), "c-00000000000000a2");
  ASSERT_TRUE(fs::exists(file));

  // The snapshot holds what `restore_folder` needs: the uid, the old parent, the direct members
  // and the direct children. It does not record pins.
  OJson snap = lib.ok("delete_folder", {{"id", 2}});
  EXPECT_EQ(snap.dump(), R"({"uid":"c-00000000000000a2","name":"Mid","parent_id":1,"icon":"leaf","color":null,)"
                         R"("members":[1,2],"children":[3,4]})");
  EXPECT_FALSE(fs::exists(file));
  // Kid and Kid2 take over the deleted collection's parent, 1, instead of going with it or to the
  // top level.
  EXPECT_EQ(lib.scalar("SELECT COUNT(*) FROM folders WHERE parent_id = 1"), 2);  // children moved up
  EXPECT_TRUE(lib.sidecar_of(1).collections.empty());
  EXPECT_EQ(lib.error("delete_folder", {{"id", 2}}), "Query returned no rows");

  // The user moves a former child elsewhere; the restore brings it back.
  lib.ok("move_folder", {{"id", 4}, {"newParentId", nullptr}});
  int64_t back = lib.ok("restore_folder", {{"snap", snap}});
  EXPECT_EQ(lib.text(fmt::format("SELECT uid FROM folders WHERE id = {}", back)), "c-00000000000000a2");
  EXPECT_TRUE(fs::exists(file));
  // Both children are back: 3, which the deletion left under Top, and 4, which had been moved to
  // the top level since.
  EXPECT_EQ(lib.scalar(fmt::format("SELECT COUNT(*) FROM folders WHERE parent_id = {}", back)), 2);
  // Item 1 was pinned before the deletion, but as the snapshot has no pins both links return
  // unpinned.
  EXPECT_EQ(lib.scalar(fmt::format("SELECT SUM(pinned) FROM asset_folders WHERE folder_id = {}", back)), 0);
  auto rec = lib.sidecar_of(1);
  EXPECT_EQ(rec.collections, std::vector<std::string>{"c-00000000000000a2"});
  EXPECT_TRUE(rec.pinned.empty());
  // Re-parenting a child also rewrites the child's own file, which names its parent by uid.
  auto kid = sidecar::CollectionMeta::from_toml(testkit::read(sidecar::collection_path(lib.root(), "c-00000000000000a3")));
  EXPECT_EQ(kid->parent, "c-00000000000000a2");

  // A second restore of the same snapshot: a new uid (one file per collection),
  // the children follow the newest copy.
  int64_t again = lib.ok("restore_folder", {{"snap", snap}});
  // The snapshot's uid is in use by the first copy. A generated uid is "c-" and 16 more
  // characters, 18 in all.
  auto uid2 = *lib.text(fmt::format("SELECT uid FROM folders WHERE id = {}", again));
  EXPECT_NE(uid2, "c-00000000000000a2");
  EXPECT_EQ(uid2.size(), 18u);
  EXPECT_TRUE(fs::exists(sidecar::collection_path(lib.root(), uid2)));
  // Item 2 now belongs to both copies, and its file lists both uids.
  EXPECT_EQ(lib.sidecar_of(2).collections.size(), 2u);
}

TEST(Collections, RestoreWithoutUidParentOrSafeChildren) {
  Library lib;
  // C is at the top with P below it. R is restored under P, so C is above R and cannot also become
  // its child.
  lib.exec("INSERT INTO folders (id, name, parent_id, uid) VALUES (1, 'P', 2, 'c-p'), (2, 'C', NULL, 'c-c')");
  // Parent gone, no uid, and child 2 is now the restored collection's grandparent
  // through P: re-parenting it would close a loop, so it stays.
  Json snap = {{"name", "R"}, {"parent_id", 1}, {"members", Json::array()}, {"children", {2}}};
  int64_t id = lib.ok("restore_folder", {{"snap", snap}});
  EXPECT_EQ(lib.scalar(fmt::format("SELECT parent_id FROM folders WHERE id = {}", id)), 1);
  EXPECT_EQ(lib.scalar("SELECT parent_id IS NULL FROM folders WHERE id = 2"), 1);
  // The snapshot has no uid key, so the command makes a uid of its own.
  EXPECT_EQ(lib.text(fmt::format("SELECT uid FROM folders WHERE id = {}", id))->substr(0, 2), "c-");

  // A parent that no longer exists puts the restored collection at the top level, and a null uid
  // is accepted like a missing one.
  Json gone = {{"name", "G"}, {"parent_id", 404}, {"uid", nullptr}, {"members", Json::array()}, {"children", Json::array()}};
  int64_t top = lib.ok("restore_folder", {{"snap", gone}});
  EXPECT_EQ(lib.scalar(fmt::format("SELECT parent_id IS NULL FROM folders WHERE id = {}", top)), 1);

  // `children` is required, and its absence is reported as an argument error before anything is
  // restored. `parent_id` and `uid` are missing here too, but the snapshots above show that `uid`
  // may be left out.
  EXPECT_EQ(lib.error("restore_folder", {{"snap", {{"name", "x"}, {"members", Json::array()}}}}),
            "invalid args `snap` for command `restore_folder`: missing field `children`");
}

TEST(Collections, MembershipPinsAndOnlyChangedFiles) {
  Library lib;
  for (int64_t id : {1, 2, 3}) lib.add(id);
  lib.exec("INSERT INTO folders (id, name, uid) VALUES (5, 'F', 'c-f')");
  lib.ok("set_folder_membership", {{"assetId", 1}, {"folderId", 5}, {"member", true}});
  lib.ok("set_pinned", {{"assetId", 1}, {"folderId", 5}, {"pinned", true}});
  EXPECT_EQ(lib.sidecar_of(1).pinned, std::vector<std::string>{"c-f"});
  // Linking again keeps the pin.
  lib.ok("set_folder_membership", {{"assetId", 1}, {"folderId", 5}, {"member", true}});
  EXPECT_EQ(lib.scalar("SELECT pinned FROM asset_folders WHERE asset_id = 1"), 1);
  // A pin is a property of an existing link. Pinning item 2, which is not in the collection,
  // succeeds but creates no link.
  lib.ok("set_pinned", {{"assetId", 2}, {"folderId", 5}, {"pinned", true}});
  EXPECT_EQ(lib.scalar("SELECT COUNT(*) FROM asset_folders WHERE asset_id = 2"), 0);

  lib.age_item_files({1, 2, 3});
  // The answer lists only the items whose membership changed: 1 was already linked, and 2 appears
  // once although it is named twice.
  EXPECT_EQ(lib.ok("set_folder_membership_many", {{"assetIds", {1, 2, 2, 3}}, {"folderId", 5}, {"member", true}}),
            OJson({2, 3}));
  EXPECT_EQ(lib.rewritten({1, 2, 3}), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(lib.sidecar_of(3).collections, std::vector<std::string>{"c-f"});

  // Aged again, because the files of 2 and 3 were written a moment ago and would still count as
  // rewritten.
  lib.age_item_files({1, 2, 3});
  // Item 4 does not exist at this point. Unlinking skips it without an error, whereas linking a
  // missing item is refused.
  EXPECT_EQ(lib.ok("set_folder_membership_many", {{"assetIds", {3, 4}}, {"folderId", 5}, {"member", false}}),
            OJson({3}));
  EXPECT_EQ(lib.rewritten({1, 2, 3}), std::vector<int64_t>{3});
  EXPECT_EQ(lib.ok("set_folder_membership_many", {{"assetIds", Json::array()}, {"folderId", 5}, {"member", true}}),
            OJson::array());

  // A failing statement undoes the whole selection.
  lib.add(4);
  // The trigger lets item 3's link in and stops item 4's. RAISE(ABORT) takes back only its own
  // statement, so item 3 ends up unlinked only if the command rolls back its whole transaction.
  lib.exec("CREATE TRIGGER no_four BEFORE INSERT ON asset_folders WHEN NEW.asset_id = 4 "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(lib.error("set_folder_membership_many", {{"assetIds", {3, 4}}, {"folderId", 5}, {"member", true}}),
            "refused");
  EXPECT_EQ(lib.scalar("SELECT COUNT(*) FROM asset_folders WHERE asset_id = 3"), 0);
}

// ---- tags --------------------------------------------------------------------------

TEST(Tags, ListAddRemoveAndCase) {
  Library lib;
  for (int64_t id : {1, 2, 3}) lib.add(id);
  // Item 3 goes to the trash, yet the counts below still include its tag.
  lib.exec("UPDATE assets SET deleted_at = 9 WHERE id = 3");
  // Tags get their ids in order of creation: cherry 1, Banana 2, apple 3. The last name is blank
  // after trimming, so it makes no tag.
  for (auto [id, name] : {std::pair{1, "cherry"}, {1, "Banana"}, {3, " apple\n"}, {2, "   "}})
    lib.ok("add_tag", {{"assetId", id}, {"name", name}});
  // The list ignores case when sorting; a plain byte order would put "Banana" before "apple".
  EXPECT_EQ(lib.ok("list_tags").dump(),
            R"([{"id":3,"name":"apple","count":1},{"id":2,"name":"Banana","count":1},{"id":1,"name":"cherry","count":1}])");
  lib.ok("add_tag", {{"assetId", 2}, {"name", "banana"}});  // a second tag, other case
  // cherry, Banana, apple and banana: names that differ only in case are separate tags.
  EXPECT_EQ(lib.scalar("SELECT COUNT(*) FROM tags"), 4);
  EXPECT_EQ(lib.sidecar_of(1).tags, (std::vector<std::string>{"Banana", "cherry"}));

  lib.age_item_files({1, 2, 3});
  // "cherry " is trimmed and meets the existing tag, which item 1 already has, so only 2 and 3
  // change.
  EXPECT_EQ(lib.ok("add_tag_many", {{"assetIds", {1, 2, 3}}, {"name", "cherry "}}), OJson({2, 3}));
  EXPECT_EQ(lib.rewritten({1, 2, 3}), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(lib.ok("add_tag_many", {{"assetIds", {1}}, {"name", " "}}), OJson::array());

  // "BANANA" finds both Banana (1) and banana (2) without regard to case; the
  // exact spelling wins when there is one.
  EXPECT_EQ(lib.ok("remove_tag_many", {{"assetIds", {1, 2}}, {"name", "banana"}}), OJson({2}));
  // No tag is spelled "BANANA", so the match ignores case. Item 2 lost its "banana" in the
  // previous call, which leaves only item 1 to change.
  EXPECT_EQ(lib.ok("remove_tag_many", {{"assetIds", {1, 2}}, {"name", "BANANA"}}), OJson({1}));
  EXPECT_EQ(lib.ok("remove_tag_many", {{"assetIds", {1}}, {"name", "nothing"}}), OJson::array());
  EXPECT_EQ(lib.sidecar_of(1).tags, std::vector<std::string>{"cherry"});

  lib.ok("remove_tag", {{"assetId", 3}, {"tagId", 3}});
  // A tag with no items left stays in the list with the count 0.
  EXPECT_EQ(lib.ok("list_tags")[0].dump(), R"({"id":3,"name":"apple","count":0})");

  // A pass holding the writer (a large vault's start-up) holds neither the list
  // back nor the commands queued behind it on the command thread.
  auto promise = std::make_shared<std::promise<commands::Answer>>();
  // The steps of `call` are written out here because the dispatch and the wait must both happen
  // while this thread holds the writer.
  auto listed = promise->get_future();
  std::future_status status;
  {
    auto writer = lib.state->db->lock();
    commands::dispatch(lib.app, commands::Call{"list_tags", commands::Payload(Json::object())},
                       [promise](commands::Answer a) { promise->set_value(std::move(a)); });
    // The wait has to stay inside this block: once `writer` is released, a list that needed the
    // writer could finish too, and the test would prove nothing.
    status = listed.wait_for(std::chrono::seconds(20));
  }
  // Checked after the release, so a list that was held back can still answer and `get` below
  // returns instead of hanging.
  EXPECT_EQ(status, std::future_status::ready);
  auto tags = listed.get();
  ASSERT_TRUE(tags);
  EXPECT_EQ((*tags)[0].dump(), R"({"id":3,"name":"apple","count":0})");

  // A database error in the middle of a command comes back as the command's own message.
  lib.exec("DROP TABLE tags");
  EXPECT_EQ(lib.error("remove_tag_many", {{"assetIds", {1}}, {"name", "x"}}), "no such table: tags");
}

TEST(Tags, RenameConflictsAndOtherFailures) {
  Library lib;
  lib.add(1);
  lib.ok("add_tag", {{"assetId", 1}, {"name", "Red"}});
  lib.ok("add_tag", {{"assetId", 1}, {"name", "blue"}});
  // The new name is trimmed before it is compared, and the message quotes the trimmed form. Tag 1
  // is "Red" and tag 2 is "blue".
  EXPECT_EQ(lib.error("rename_tag", {{"id", 2}, {"name", " Red "}}), "A tag \u201cRed\u201d already exists");
  // A tag keeping its own name is no conflict. "RED" next to "Red" is none either, since only an
  // exact match counts, and the blank name in the third call leaves "RED" as it is.
  lib.ok("rename_tag", {{"id", 2}, {"name", "blue"}});
  lib.ok("rename_tag", {{"id", 2}, {"name", "RED"}});
  lib.ok("rename_tag", {{"id", 2}, {"name", "  "}});
  EXPECT_EQ(lib.sidecar_of(1).tags, (std::vector<std::string>{"RED", "Red"}));
  // Only a name clash gets the "already exists" sentence; other database errors pass through with
  // their own text.
  lib.exec("CREATE TRIGGER frozen BEFORE UPDATE ON tags BEGIN SELECT RAISE(ABORT, 'tags are frozen'); END");
  EXPECT_EQ(lib.error("rename_tag", {{"id", 2}, {"name", "green"}}), "tags are frozen");
}

TEST(Tags, DeleteAndRestore) {
  Library lib;
  for (int64_t id : {1, 2}) lib.add(id);
  lib.ok("add_tag_many", {{"assetIds", {1, 2}}, {"name", "moss"}});
  lib.age_item_files({1, 2});
  // The snapshot holds the name and the members but not the tag's id, so a restore finds or
  // creates the tag by name.
  OJson snap = lib.ok("delete_tag", {{"id", 1}});
  EXPECT_EQ(snap.dump(), R"({"name":"moss","members":[1,2]})");
  EXPECT_EQ(lib.rewritten({1, 2}), (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(lib.sidecar_of(1).tags.empty());
  EXPECT_EQ(lib.error("delete_tag", {{"id", 1}}), "Query returned no rows");

  lib.age_item_files({1, 2});
  int64_t id = lib.ok("restore_tag", {{"snap", snap}});
  EXPECT_NE(id, 0);
  EXPECT_EQ(lib.rewritten({1, 2}), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(lib.sidecar_of(2).tags, std::vector<std::string>{"moss"});
  // Restored twice: the same tag, no duplicate links.
  EXPECT_EQ(lib.ok("restore_tag", {{"snap", snap}}), id);
  // One link for each of the two items, although the restore ran twice.
  EXPECT_EQ(lib.scalar("SELECT COUNT(*) FROM asset_tags"), 2);
}

// ---- item edits and markers -----------------------------------------------------------

TEST(ItemEdits, FieldsClampsTrimsAndFiles) {
  Library lib;
  lib.add(1);
  // Item 1 has no kind, which makes it a picture to `set_kind`; item 2 is a bookmark and can be
  // converted.
  lib.add(2, ", kind, source_url", ", 'bookmark', 'https://x.test/'");
  // Ratings are clamped to 0 to 5 and not refused: 7 is stored as 5 and -2 as 0, both in the
  // catalog and in the file.
  struct Rating {
    int64_t given, stored;
  } ratings[] = {{7, 5}, {-2, 0}, {3, 3}};
  for (auto r : ratings) {
    lib.ok("set_rating", {{"assetId", 1}, {"rating", r.given}});
    EXPECT_EQ(lib.scalar("SELECT rating FROM assets WHERE id = 1"), r.stored);
    EXPECT_EQ(lib.sidecar_of(1).rating, r.stored);
  }
  lib.ok("set_rating_many", {{"assetIds", {1, 2}}, {"rating", 99}});
  // 99 is clamped to 5 on each of the two items, and 5 + 5 = 10.
  EXPECT_EQ(lib.scalar("SELECT SUM(rating) FROM assets"), 10);
  lib.ok("set_rating_many", {{"assetIds", Json::array()}, {"rating", 1}});

  // The kind is matched exactly, so the capital letter alone gets it refused.
  EXPECT_EQ(lib.error("set_kind", {{"assetId", 2}, {"kind", "Article"}}), "Only links and articles can be converted.");
  lib.ok("set_kind", {{"assetId", 1}, {"kind", "article"}});  // a picture stays a picture
  EXPECT_EQ(lib.text("SELECT kind FROM assets WHERE id = 1"), std::nullopt);
  lib.ok("set_kind", {{"assetId", 2}, {"kind", "article"}});
  EXPECT_EQ(lib.sidecar_of(2).kind, "article");

  // An address that is blank after trimming is stored as NULL and not as an empty string.
  lib.ok("set_source_url", {{"assetId", 2}, {"url", "  \t"}});
  EXPECT_EQ(lib.text("SELECT source_url FROM assets WHERE id = 2"), std::nullopt);
  // The address is trimmed but not checked for being a valid URL.
  lib.ok("set_source_url", {{"assetId", 2}, {"url", " not a url "}});
  EXPECT_EQ(lib.sidecar_of(2).source_url, "not a url");

  lib.ok("update_asset_text", {{"assetId", 1}, {"title", " Hello "}, {"description", "   "}});
  EXPECT_EQ(lib.text("SELECT title FROM assets WHERE id = 1"), "Hello");
  EXPECT_EQ(lib.text("SELECT description FROM assets WHERE id = 1"), std::nullopt);
  EXPECT_EQ(lib.sidecar_of(1).title, "Hello");
  // Each call sets both fields, so the empty title clears the "Hello" stored before.
  lib.ok("update_asset_text", {{"assetId", 1}, {"title", ""}, {"description", "d"}});
  EXPECT_EQ(lib.sidecar_of(1).title, std::nullopt);
  EXPECT_EQ(lib.sidecar_of(1).description, "d");

  lib.ok("delete_asset", {{"id", 1}});
  EXPECT_TRUE(lib.sidecar_of(1).deleted.has_value());
  // Sets an old time so that the renewal shows; two deletions within the same clock tick could
  // otherwise look alike.
  lib.exec("UPDATE assets SET deleted_at = 5 WHERE id = 1");
  lib.ok("delete_asset", {{"id", 1}});  // renews the time
  EXPECT_GT(lib.scalar("SELECT deleted_at FROM assets WHERE id = 1"), 5);
  lib.ok("restore_asset", {{"id", 1}});
  // Restoring an item that is not in the trash succeeds and changes nothing.
  lib.ok("restore_asset", {{"id", 1}});
  EXPECT_EQ(lib.sidecar_of(1).deleted, std::nullopt);
  lib.ok("set_rating", {{"assetId", 404}, {"rating", 1}});  // unknown id: success
}

TEST(ItemEdits, Markers) {
  Library lib;
  lib.add(1);
  // The later marker is added first, so a list sorted by id would come out in the wrong order; the
  // list goes by time.
  int64_t late = lib.ok("add_marker", {{"assetId", 1}, {"t", 12.5}, {"label", " end "}});
  int64_t early = lib.ok("add_marker", {{"assetId", 1}, {"t", 2}, {"label", "  "}});
  // The time given as the integer 2 comes back as 2.0, and the blank label becomes an empty
  // string. The doubled braces are literal braces to fmt.
  EXPECT_EQ(lib.ok("list_markers", {{"assetId", 1}}).dump(),
            fmt::format(R"([{{"id":{},"t":2.0,"label":""}},{{"id":{},"t":12.5,"label":"end"}}])", early, late));
  lib.ok("update_marker", {{"id", early}, {"label", " start"}});
  EXPECT_EQ(lib.sidecar_of(1).markers, (std::vector<sidecar::Marker>{{2, "start"}, {12.5, "end"}}));
  lib.ok("delete_marker", {{"id", late}});
  // Deleting or updating a marker that does not exist succeeds without effect.
  lib.ok("delete_marker", {{"id", 999}});
  lib.ok("update_marker", {{"id", 999}, {"label", "x"}});
  EXPECT_EQ(lib.sidecar_of(1).markers, (std::vector<sidecar::Marker>{{2, "start"}}));
  EXPECT_EQ(lib.ok("list_markers", {{"assetId", 2}}), OJson::array());
}

// A marker or a link naming a row that does not exist would dangle: refused,
// and nothing is written, neither a row nor the item's metadata file.
TEST(ItemEdits, MissingTargetsAndImpossibleTimesWriteNothing) {
  Library lib;
  lib.add(1);
  lib.exec("INSERT INTO folders (id, name, uid) VALUES (5, 'F', 'c-f')");
  // The item's file exists and is aged before the refused calls, so a single stray write would
  // show up in `rewritten`.
  lib.age_item_files({1});
  const double inf = std::numeric_limits<double>::infinity();
  // Each command must fail with its exact sentence. In the lists with two ids, item 1 exists, so
  // its link must not be left behind when the call is refused. -0.001 checks that the time is not
  // rounded to 0 first.
  const struct {
    const char* command;
    Json args;
    std::string error;
  } cases[] = {
      {"add_marker", {{"assetId", 2}, {"t", 1.0}, {"label", ""}}, "No such item."},
      {"add_marker", {{"assetId", 1}, {"t", -5}, {"label", ""}}, std::string(item_edits::kMarkerTimeInvalid)},
      {"add_marker", {{"assetId", 1}, {"t", -0.001}, {"label", ""}}, std::string(item_edits::kMarkerTimeInvalid)},
      {"add_marker", {{"assetId", 1}, {"t", inf}, {"label", ""}}, std::string(item_edits::kMarkerTimeInvalid)},
      {"add_marker", {{"assetId", 1}, {"t", std::nan("")}, {"label", ""}}, std::string(item_edits::kMarkerTimeInvalid)},
      {"set_folder_membership", {{"assetId", 1}, {"folderId", 6}, {"member", true}}, "No such collection."},
      {"set_folder_membership", {{"assetId", 2}, {"folderId", 5}, {"member", true}}, "No such item."},
      {"set_folder_membership_many", {{"assetIds", {1, 2}}, {"folderId", 5}, {"member", true}}, "No such item."},
      {"set_folder_membership_many", {{"assetIds", {1, 1}}, {"folderId", 6}, {"member", true}}, "No such collection."},
  };
  // JSON has no infinity or NaN, so the arguments of those two cases print as null in a failure
  // message.
  for (const auto& c : cases) EXPECT_EQ(lib.error(c.command, c.args), c.error) << c.command << " " << c.args.dump();
  EXPECT_EQ(lib.scalar("SELECT COUNT(*) FROM markers"), 0);
  EXPECT_EQ(lib.scalar("SELECT COUNT(*) FROM asset_folders"), 0);
  EXPECT_EQ(lib.rewritten({1}), std::vector<int64_t>{});

  // The edges that are fine: time 0, an item in the trash, a list naming an
  // item twice, and unlinking, which only ever removes rows.
  lib.exec("UPDATE assets SET deleted_at = 9 WHERE id = 1");
  lib.ok("add_marker", {{"assetId", 1}, {"t", 0}, {"label", ""}});
  EXPECT_EQ(lib.ok("set_folder_membership_many", {{"assetIds", {1, 1}}, {"folderId", 5}, {"member", true}}), OJson({1}));
  // Neither item 2 nor collection 7 exists. The dangling link is put in by SQL, and unlinking must
  // still be able to clear it.
  lib.exec("INSERT INTO asset_folders (asset_id, folder_id) VALUES (2, 7)");
  lib.ok("set_folder_membership", {{"assetId", 2}, {"folderId", 7}, {"member", false}});
  EXPECT_EQ(lib.scalar("SELECT COUNT(*) FROM asset_folders WHERE asset_id = 2"), 0);
}

// Names (1,000 characters) and free texts (1 MiB): one character or byte too
// many is refused with the field's own sentence, and nothing is stored; the
// limit itself is accepted. Characters, not bytes: 1,000 "é" are a name.
TEST(ItemEdits, NamesAndFreeTextsHaveLimits) {
  Library lib;
  lib.add(1);
  // Gives the rename, style and label cases existing rows to work on, so they are refused because
  // of the length and not because of an unknown id.
  lib.exec("INSERT INTO folders (id, name, uid) VALUES (5, 'F', 'c-f'); INSERT INTO tags (id, name) VALUES (3, 't');"
           "INSERT INTO markers (id, asset_id, t, label, created_at) VALUES (8, 1, 1, 'm', 0)");
  // "é" takes two bytes in UTF-8, so this name has 1,000 characters in 2,000 bytes; a limit
  // counted in bytes would refuse it.
  std::string name;
  for (int i = 0; i < 1000; ++i) name += "\u00e9";
  const std::string long_name = name + "x";
  const std::string long_text(text_limits::kMaxFreeTextBytes + 1, 'a');
  const std::string name_limit = " can have at most 1,000 characters.";
  const std::string text_limit = " can have at most 1 MiB of text.";
  const Json snap_folder = {{"name", long_name}, {"members", Json::array()}, {"children", Json::array()}};
  // Each entry breaks one limit and names the field in its message. The `add_tag_many` name has
  // blanks around it and still has 1,001 characters once trimmed. The restore commands are held to
  // the same limits as the commands that create.
  const struct {
    const char* command;
    Json args;
    std::string error;
  } cases[] = {
      {"add_tag", {{"assetId", 1}, {"name", long_name}}, "A tag name" + name_limit},
      {"add_tag_many", {{"assetIds", {1}}, {"name", " " + long_name + " "}}, "A tag name" + name_limit},
      {"rename_tag", {{"id", 3}, {"name", long_name}}, "A tag name" + name_limit},
      {"restore_tag", {{"snap", {{"name", long_name}, {"members", {1}}}}}, "A tag name" + name_limit},
      {"create_folder", {{"name", long_name}, {"parentId", nullptr}}, "A collection name" + name_limit},
      {"rename_folder", {{"id", 5}, {"name", long_name}}, "A collection name" + name_limit},
      {"restore_folder", {{"snap", snap_folder}}, "A collection name" + name_limit},
      {"set_folder_style", {{"id", 5}, {"icon", long_name}, {"color", nullptr}}, "An icon" + name_limit},
      {"set_folder_style", {{"id", 5}, {"icon", nullptr}, {"color", long_name}}, "A colour" + name_limit},
      {"add_marker", {{"assetId", 1}, {"t", 1}, {"label", long_name}}, "A marker label" + name_limit},
      {"update_marker", {{"id", 8}, {"label", long_name}}, "A marker label" + name_limit},
      {"update_asset_text", {{"assetId", 1}, {"title", long_text}, {"description", ""}}, "A title" + text_limit},
      {"update_asset_text", {{"assetId", 1}, {"title", ""}, {"description", long_text}}, "A description" + text_limit},
      {"set_source_url", {{"assetId", 1}, {"url", long_text}}, "An address" + text_limit},
  };
  for (const auto& c : cases) EXPECT_EQ(lib.error(c.command, c.args), c.error) << c.command;
  // The counts equal the rows inserted at the start, and the two checks after them show that no
  // refused value reached an existing row.
  EXPECT_EQ(lib.scalar("SELECT COUNT(*) FROM tags"), 1);
  EXPECT_EQ(lib.scalar("SELECT COUNT(*) FROM folders"), 1);
  EXPECT_EQ(lib.scalar("SELECT COUNT(*) FROM markers"), 1);
  EXPECT_EQ(lib.scalar("SELECT COUNT(*) FROM assets WHERE title IS NULL AND description IS NULL AND source_url IS NULL"), 1);
  EXPECT_EQ(lib.scalar("SELECT COUNT(*) FROM folders WHERE name = 'F' AND icon IS NULL AND color IS NULL"), 1);

  lib.ok("add_tag", {{"assetId", 1}, {"name", name}});
  lib.ok("rename_folder", {{"id", 5}, {"name", name}});
  // Exactly the limit, one byte less than the refused text.
  lib.ok("update_asset_text", {{"assetId", 1}, {"title", std::string(text_limits::kMaxFreeTextBytes, 'b')}, {"description", ""}});
  EXPECT_EQ(lib.sidecar_of(1).tags, std::vector<std::string>{name});
  EXPECT_EQ(lib.text("SELECT name FROM folders WHERE id = 5"), name);

  // A refused rename quotes at most 200 characters of the name it refuses.
  std::string shown;
  for (int i = 0; i < 200; ++i) shown += "\u00e9";
  // Item 1's new tag already has this name, so renaming tag 3 to it clashes. The message shows 200
  // of the 1,000 characters and then an ellipsis.
  EXPECT_EQ(lib.error("rename_tag", {{"id", 3}, {"name", name}}), "A tag \u201c" + shown + "\u2026\u201d already exists");
}

// ---- permanent deletion -----------------------------------------------------------------

struct Purge : Library {
  // An item with a row in every table and every file it owns.
  void full(int64_t id) {
    // `add` comes first because the statements and the rating command below refer to the item's
    // row.
    add(id);
    // Each `last_insert_rowid()` means the row inserted just before it, so a link must follow its
    // tag or collection directly. The inserts without column names depend on the order of the
    // table's columns.
    exec(fmt::format("INSERT INTO tags (name) VALUES ('t{0}'); INSERT INTO asset_tags VALUES ({0}, last_insert_rowid());"
                     "INSERT INTO folders (name, uid) VALUES ('f{0}', 'c-{0}');"
                     "INSERT INTO asset_folders (asset_id, folder_id) VALUES ({0}, last_insert_rowid());"
                     "INSERT INTO markers (asset_id, t, created_at) VALUES ({0}, 1, 0);"
                     "INSERT INTO embeddings VALUES ({0}, x'00', 'm', 0);"
                     "INSERT INTO clip_vectors VALUES ({0}, x'00', 'm', 0);"
                     "INSERT INTO fonts (asset_id, family, style) VALUES ({0}, 'F', 'R');",
                     id));
    ok("set_rating", {{"assetId", id}, {"rating", 1}});  // writes its metadata file
    for (auto v : {"grid", "preview"}) testkit::write(root() / "thumbs" / (hash_of(id) + "_" + v + ".jpg"), "jpg");
  }
  // The original, the metadata file and both thumbnails, which are all the files `full` creates
  // for the item.
  std::vector<fs::path> files(int64_t id) {
    return {root() / path_of(id), item_file(id), root() / "thumbs" / (hash_of(id) + "_grid.jpg"),
            root() / "thumbs" / (hash_of(id) + "_preview.jpg")};
  }
  // Counts the item's rows in six linked tables and in assets, so an item made by `full` gives 6 +
  // 1 = 7. The tags and collections themselves are not counted, since they do not belong to the
  // item.
  int64_t rows(int64_t id) {
    int64_t n = 0;
    for (auto t : {"asset_tags", "asset_folders", "markers", "embeddings", "clip_vectors", "fonts"})
      n += scalar(fmt::format("SELECT COUNT(*) FROM {} WHERE asset_id = {}", t, id));
    return n + scalar(fmt::format("SELECT COUNT(*) FROM assets WHERE id = {}", id));
  }
};

TEST(PurgeTest, EveryRowAndFileGoes) {
  Purge lib;
  lib.full(1);
  lib.full(2);
  EXPECT_EQ(lib.rows(1), 7);
  // Fatal on purpose: if a file had never been made, the check for its absence after the deletion
  // would pass for nothing.
  for (auto& f : lib.files(1)) ASSERT_TRUE(fs::exists(f)) << f;
  // The item was not put in the trash first; this command does not require it. Item 2 has the same
  // kinds of rows and files and shows that nothing else is touched.
  lib.ok("delete_asset_permanent", {{"id", 1}});
  EXPECT_EQ(lib.rows(1), 0);
  for (auto& f : lib.files(1)) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_EQ(lib.rows(2), 7);
  for (auto& f : lib.files(2)) EXPECT_TRUE(fs::exists(f)) << f;
  lib.ok("delete_asset_permanent", {{"id", 404}});

  // Files already missing: the rows still go.
  for (auto& f : lib.files(2)) fs::remove(f);
  lib.ok("delete_asset_permanent", {{"id", 2}});
  EXPECT_EQ(lib.rows(2), 0);
}

TEST(PurgeTest, PathsOutsideTheVaultAndSharedOriginals) {
  Purge lib;
  const fs::path outside = lib.dir / "outside.txt";
  testkit::write(outside, "keep");
  testkit::write(lib.dir / "outside.txt.corvane", "keep");
  testkit::write(lib.root() / "notes.txt", "keep");
  // Four paths that must not be deleted: one climbing out of the vault, one absolute, one inside
  // the vault but not under originals/, and one that names the originals directory itself.
  lib.add(1, "", "", "../outside.txt");
  lib.add(2, "", "", outside.string());
  lib.add(3, "", "", "notes.txt");
  lib.add(4, "", "", "originals/.");
  lib.add(5);
  // Row 6 has a hash of its own but the path of item 5, so two rows share one original.
  lib.exec(fmt::format("INSERT INTO assets (id, hash, path, name, width, height, ratio) "
                       "VALUES (6, '{}', '{}', 'twin', 1, 1, 1)", hash_of(66), path_of(5)));
  // A bookmark whose digest climbs out of thumbs/ and meta/.
  lib.exec("INSERT INTO assets (id, hash, path, name, width, height, ratio) VALUES (7, '../outside', '', 'b', 1, 1, 1)");
  testkit::write(lib.root() / "outside_grid.jpg", "keep");
  testkit::write(lib.dir / "outside.corvane", "keep");
  // Edits of such rows write no metadata file outside the vault either.
  for (int64_t id : {1, 2, 7}) lib.ok("set_rating", {{"assetId", id}, {"rating", 3}});
  EXPECT_EQ(testkit::read(lib.dir / "outside.txt.corvane"), "keep");
  EXPECT_EQ(testkit::read(lib.dir / "outside.corvane"), "keep");
  // All rows except 6, the twin that still needs the original of item 5.
  for (int64_t id : {1, 2, 3, 4, 5, 7}) lib.ok("delete_asset_permanent", {{"id", id}});
  EXPECT_TRUE(fs::exists(lib.root() / "outside_grid.jpg"));
  EXPECT_TRUE(fs::exists(lib.dir / "outside.corvane"));
  // A refused path does not keep the row: the six rows are gone and only row 6 is left.
  EXPECT_EQ(lib.scalar("SELECT COUNT(*) FROM assets"), 1);
  EXPECT_EQ(testkit::read(outside), "keep");
  EXPECT_TRUE(fs::exists(lib.dir / "outside.txt.corvane"));
  EXPECT_TRUE(fs::exists(lib.root() / "notes.txt"));
  EXPECT_TRUE(fs::exists(lib.root() / "originals"));
  EXPECT_TRUE(fs::exists(lib.root() / path_of(5)));  // row 6 still names it
  lib.ok("delete_asset_permanent", {{"id", 6}});
  // With its last row gone the shared original is deleted too.
  EXPECT_FALSE(fs::exists(lib.root() / path_of(5)));
}

TEST(PurgeTest, FailureBeforeCommitKeepsEverything) {
  Purge lib;
  lib.full(1);
  lib.exec("UPDATE assets SET deleted_at = 1 WHERE id = 1");
  lib.full(2);
  lib.exec("UPDATE assets SET deleted_at = 1 WHERE id = 2");
  // Stops the deletion of item 1's row in assets and lets item 2 through, so one run of
  // `empty_trash` meets both a failure and a success.
  lib.exec("CREATE TRIGGER keep_one BEFORE DELETE ON assets WHEN OLD.id = 1 BEGIN SELECT RAISE(ABORT, 'kept'); END");
  EXPECT_EQ(lib.error("delete_asset_permanent", {{"id", 1}}), "kept");
  // All seven rows are still there, so link rows deleted before the failure come back with the
  // rollback. The files are intact too, because they go only after the rows are committed.
  EXPECT_EQ(lib.rows(1), 7);
  for (auto& f : lib.files(1)) EXPECT_TRUE(fs::exists(f)) << f;
  // Emptying the trash purges what it can and answers the failure.
  EXPECT_EQ(lib.error("empty_trash", {}), "kept");
  // Item 2 is purged although item 1 fails in the same run, so each item is committed separately.
  EXPECT_EQ(lib.rows(2), 0);
  EXPECT_EQ(lib.rows(1), 7);
  lib.exec("DROP TRIGGER keep_one");
  lib.ok("empty_trash");
  EXPECT_EQ(lib.scalar("SELECT COUNT(*) FROM assets WHERE deleted_at IS NOT NULL"), 0);
  // Emptying a trash that is already empty succeeds.
  lib.ok("empty_trash");
}

}  // namespace
