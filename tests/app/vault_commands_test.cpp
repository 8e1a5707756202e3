// The vault commands through the dispatcher with a recording App: every error
// text and what each call leaves in settings.json, the relaunch that ends a
// switch, the vault list, moves on one volume and across two, and the item
// fetch that has no cloud drive to ask.
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <future>
#include <shared_mutex>

#include "app/commands.hpp"
#include "store/db.hpp"
#include "store/library.hpp"
#include "app/recording_app.hpp"
#include "store/library_settings.hpp"
#include "testkit.hpp"
#include "base/util.hpp"
#include "store/library_vault.hpp"
#include "app/vault_commands.hpp"

namespace fs = std::filesystem;
using commands::Answer;
using nlohmann::json;
using testkit::TempDir;

namespace {

// One catalog row to seed. `hash` also serves as the row's name, and `trashed` becomes a non-null
// deleted_at, which keeps the row out of the item count that list_vaults reports.
struct Item {
  std::string hash;
  std::string path;
  bool trashed = false;
};

// A vault folder with its catalog in the configuration folder, holding `items`.
sql::Connection make_vault(const fs::path& config, const fs::path& root, const std::vector<Item>& items = {}) {
  // Checks in here use EXPECT because the function returns a value; the ASSERT macros contain a
  // bare return and compile only in void functions.
  EXPECT_TRUE(library::ensure_dirs(root));
  auto catalog = library::db_path(config, root);
  EXPECT_TRUE(catalog) << catalog.error();
  auto conn = db::open(*catalog);
  EXPECT_TRUE(conn) << conn.error();
  // Rows go into a fresh catalog in list order, so their ids run from 1. DownloadOriginal relies
  // on this when it asks for assetId 1 to 4.
  for (const auto& it : items) {
    auto st = conn->prepare(
        "INSERT INTO assets (hash, path, name, width, height, ratio, deleted_at) VALUES (?1, ?2, ?1, 1, 1, 1, ?3)");
    EXPECT_TRUE(st);
    // ?1 fills both hash and name. A trashed item gets a deleted_at of 1, any other gets NULL, and
    // the tests only look at whether it is NULL.
    st->bind_all(it.hash, it.path, it.trashed ? std::optional<int64_t>(1) : std::nullopt);
    EXPECT_TRUE(st->run());
  }
  return std::move(*conn);
}

// A running application on the vault `{dir}/vaults/Main`, whose relaunch is counted.
struct Env {
  // Must stay the first member: `config` and `root` are built from it, and members are destroyed
  // in reverse order, so the folder outlives the state and the app that use files in it.
  TempDir dir;
  fs::path config = dir / "config";
  fs::path root = dir / "vaults" / "Main";
  RecordingApp app;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  // Atomic because a command may finish on another thread. MoveWaitsForWritersAndTheCatalog shows
  // one waiting elsewhere while the test thread holds the locks.
  std::atomic<int> relaunches{0};

  explicit Env(const std::vector<Item>& items = {}) {
    // The state is filled in completely before the app is given it, as commands find the database,
    // the vault folder and the configuration folder through it.
    state->db = std::make_shared<db::Db>(make_vault(config, root, items));
    state->root = root;
    state->config = config;
    app.manage(state);
    // The hook is one for the whole process and points into this object. Two live Envs would share
    // it, the later one taking all the counts, so tests that need several build them one after the
    // other.
    vaultcmd::set_relaunch([this] { ++relaunches; });
  }
  // Takes the hook back, otherwise a relaunch after this point would count into a destroyed Env.
  ~Env() { vaultcmd::set_relaunch({}); }

  // Turns the asynchronous dispatcher into a plain call: the arguments go through text into a
  // Payload as a real request would, the callback fulfils a promise, and the caller waits on its
  // future. Don't use it while holding a lock the command needs, because the wait happens on the
  // calling thread.
  Answer call(const std::string& name, const json& args) {
    auto payload = commands::Payload::parse(args.dump());
    EXPECT_TRUE(payload);
    // Shared, since std::promise cannot be copied while the callback holding it may have to be. It
    // also stays alive with the callback when the answer comes after this function has returned.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    bool found = commands::dispatch(app, commands::Call{name, std::move(*payload)},
                                    [promise](Answer a) { promise->set_value(std::move(a)); });
    EXPECT_TRUE(found) << name;
    // For an unknown command no handler took the callback over, so waiting on the future would
    // gain nothing.
    if (!found) return std::unexpected("not found");
    EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return future.get();
  }

  // Read again on each call, so a value taken before a command and one taken after it show what
  // the command stored.
  json settings() const { return library::read_settings(config); }
  // The text form in which the tests pass paths to commands and expect to find them in the
  // settings and answers.
  std::string text(const fs::path& p) const { return util::utf8_lossy(p.native()); }
};

// Every entry below `dir` with its kind and content, links listed as links.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // The error_code forms keep the walk from throwing: a folder that cannot be opened gives an
  // empty map. By default the iterator does not descend into linked folders, so their content
  // never shows up here.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Names are relative to `dir`, so a vault's snapshot from before a move can be compared with
    // one taken at its new place.
    std::string rel = it->path().lexically_relative(dir).string();
    // Asked first because is_directory follows links: a link to a folder would otherwise be listed
    // as "dir" and a change of its target would go unnoticed.
    if (it->is_symlink()) {
      out[rel] = "link:" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "dir";
    } else {
      std::string bytes = testkit::read(it->path());
      // Short files are kept word for word so a failed comparison can be read. Longer ones shrink
      // to size and hash: the 3 MiB file of MoveAcrossVolumes becomes "3145728 bytes, hash ...".
      // The hash only has to agree within one run, where both snapshots are taken.
      out[rel] = bytes.size() <= 64 ? bytes : fmt::format("{} bytes, hash {}", bytes.size(), std::hash<std::string>()(bytes));
    }
  }
  return out;
}

// The permission bits alone, for example 0600. lstat looks at a link itself and not at its target,
// and a path that cannot be examined gives 0 because `st` starts out zeroed.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

// One table over every command: its answer, whether it relaunched, and the
// settings keys it left behind.
TEST(VaultCommands, ErrorsSettingsAndRelaunch) {
  struct Case {
    const char* what;
    std::string command;
    // A function and not a value, because the paths depend on an Env that does not exist yet when
    // the table is built.
    std::function<json(Env&)> args;  // may prepare folders first
    std::string error;               // "" = answered null; "{dir}" stands for the test folder
    bool relaunch;
    // Expected library_path and known_libraries afterwards; nullopt = settings.json untouched.
    std::function<std::optional<json>(Env&)> settings;
  };
  // Stands for "no settings expected": the loop then compares the whole of the settings before and
  // after the call.
  auto untouched = [](Env&) { return std::optional<json>(); };
  // Builds the expectation for a successful switch. create_vault and switch_vault also register
  // the vault, whereas open_library sets library_path alone, which is what `registered_too` tells
  // apart.
  auto recorded = [](std::function<fs::path(Env&)> vault, bool registered_too) {
    // Captures by copy, as the returned function is called long after `recorded` has returned and
    // its parameters are gone.
    return [=](Env& e) {
      json s;
      s["library_path"] = e.text(vault(e));
      // The list is expected to hold the new vault and nothing else: each Env starts with an empty
      // registry, and the vault that was in use is not added on the way.
      if (registered_too) s["known_libraries"] = json::array({e.text(vault(e))});
      return std::optional<json>(s);
    };
  };
  // Two missing levels, so a case using it passes only if the command makes the intermediate
  // folders as well.
  auto fresh = [](Env& e) { return e.dir / "new" / "parent"; };

  const std::vector<Case> cases = {
      {"blank name", "create_vault", [](Env& e) { return json{{"parent", e.text(e.dir.path())}, {"name", "  \t "}}; },
       "Give your vault a name.", false, untouched},
      {"slash in name", "create_vault", [](Env& e) { return json{{"parent", e.text(e.dir.path())}, {"name", "a/b"}}; },
       "Vault name cannot contain / or :", false, untouched},
      {"colon in name", "create_vault", [](Env& e) { return json{{"parent", e.text(e.dir.path())}, {"name", " a:b"}}; },
       "Vault name cannot contain / or :", false, untouched},
      {"hidden file makes a folder non-empty", "create_vault",
       [](Env& e) {
         // The folder holds nothing but a dotfile, so an emptiness check that skipped hidden
         // entries would let the command take it over.
         testkit::write(e.dir / "taken" / ".hidden", "x");
         return json{{"parent", e.text(e.dir.path())}, {"name", "taken"}};
       },
       "A non-empty folder with this name already exists there.", false, untouched},
      {"a file where the folder would go", "create_vault",
       [](Env& e) {
         // A regular file at the target gets the same answer as a filled folder, although the text
         // speaks of a folder.
         testkit::write(e.dir / "plain", "x");
         return json{{"parent", e.text(e.dir.path())}, {"name", "plain"}};
       },
       "A non-empty folder with this name already exists there.", false, untouched},
      {"new vault under a missing parent, name trimmed", "create_vault",
       [&](Env& e) { return json{{"parent", e.text(fresh(e))}, {"name", "  Moodboards "}}; }, "", true,
       recorded([&](Env& e) { return fresh(e) / "Moodboards"; }, true)},
      {"existing vault adopted", "create_vault",
       [](Env& e) {
         // The folder is not empty either, but vault.json marks it as a vault, which turns the
         // refusal of the two cases above into adoption.
         testkit::write(e.dir / "Old" / "vault.json", R"({"name":"Old"})");
         return json{{"parent", e.text(e.dir.path())}, {"name", "Old"}};
       },
       "", true, recorded([](Env& e) { return e.dir / "Old"; }, true)},
      {"switch to the vault in use", "switch_vault",
       [](Env& e) { return json{{"path", e.text(e.root) + "/"}}; }, "", false, untouched},
      {"switch to a non-empty folder", "switch_vault",
       [](Env& e) {
         // An ordinary file makes the folder neither empty nor a vault, so switch_vault has
         // nothing it may use.
         testkit::write(e.dir / "docs" / "a.txt", "x");
         return json{{"path", e.text(e.dir / "docs")}};
       },
       "This folder is not a Corvane vault (no vault.json or catalog.db found).", false, untouched},
      {"switch to a missing folder creates it", "switch_vault",
       [&](Env& e) { return json{{"path", e.text(fresh(e) / "V")}}; }, "", true,
       recorded([&](Env& e) { return fresh(e) / "V"; }, true)},
      {"switch to an empty folder", "switch_vault",
       [](Env& e) {
         fs::create_directories(e.dir / "empty");
         return json{{"path", e.text(e.dir / "empty")}};
       },
       "", true, recorded([](Env& e) { return e.dir / "empty"; }, true)},
      {"open a missing folder", "open_library", [](Env& e) { return json{{"path", e.text(e.dir / "nowhere")}}; },
       "This folder is not a Corvane library (no vault.json or catalog.db found).", false, untouched},
      {"open an empty folder", "open_library",
       [](Env& e) {
         // The same empty folder that switch_vault accepts above is refused here: open_library
         // takes existing vaults and does not start new ones.
         fs::create_directories(e.dir / "empty");
         return json{{"path", e.text(e.dir / "empty")}};
       },
       "This folder is not a Corvane library (no vault.json or catalog.db found).", false, untouched},
      {"open a vault: recorded, not registered", "open_library",
       [](Env& e) {
         // A folder named originals is enough to be taken for a vault; neither vault.json nor
         // catalog.db has to be there.
         fs::create_directories(e.dir / "Other" / "originals");
         return json{{"path", e.text(e.dir / "Other")}};
       },
       "", true, recorded([](Env& e) { return e.dir / "Other"; }, false)},
      {"forget the vault in use", "forget_vault", [](Env& e) { return json{{"path", e.text(e.root) + "/."}}; },
       "You can't remove the current vault from the list.", false, untouched},
      {"forget an unknown path rewrites the registry", "forget_vault",
       [](Env&) { return json{{"path", "/not/known"}}; }, "", false,
       [](Env&) { return std::optional<json>(json{{"known_libraries", json::array()}}); }},
      {"meta of a missing vault", "update_vault_meta",
       [](Env& e) { return json{{"path", e.text(e.dir / "gone")}, {"name", "x"}, {"description", ""}}; },
       "This vault's folder is missing.", false, untouched},
      {"move onto itself", "move_library", [](Env& e) { return json{{"dest", e.text(e.dir / "vaults")}}; }, "",
       false, untouched},
      {"move into its own subtree", "move_library",
       [](Env& e) { return json{{"dest", e.text(e.root / "thumbs" / "deeper")}}; },
       "You can't move the vault into itself.", false, untouched},
      {"move into the vault folder itself", "move_library", [](Env& e) { return json{{"dest", e.text(e.root)}}; },
       "You can't move the vault into itself.", false, untouched},
      {"move onto an existing folder", "move_library",
       [](Env& e) {
         // A move keeps the vault's folder name, so the target is dest/Main. `dest` itself may
         // exist, but anything at dest/Main blocks the move, even an empty folder.
         fs::create_directories(e.dir / "dest" / "Main");
         return json{{"dest", e.text(e.dir / "dest")}};
       },
       "A folder already exists here: {dir}/dest/Main", false, untouched},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new Env for each case, so settings, relaunch count and folders of one case cannot reach
    // the next.
    Env e;
    // Runs before the settings are read, so that `before` describes the moment just ahead of the
    // command, with any prepared folders in place.
    json args = c.args(e);
    json before = e.settings();
    Answer a = e.call(c.command, args);
    std::string error = c.error;
    // Fills in the test folder, whose name is known only at run time; 5 is the length of "{dir}".
    // "{dir}/dest/Main" thus becomes the full path the command reports.
    if (auto at = error.find("{dir}"); at != std::string::npos) error.replace(at, 5, e.text(e.dir.path()));
    if (error.empty()) {
      // ASSERT and not EXPECT, because an answer holding an error has no value to look into on the
      // next line.
      ASSERT_TRUE(a) << a.error();
      EXPECT_TRUE(a->is_null());
    } else {
      ASSERT_FALSE(a) << a->dump();
      EXPECT_EQ(a.error(), error);
    }
    EXPECT_EQ(e.relaunches.load(), c.relaunch ? 1 : 0);
    json after = e.settings();
    if (auto expected = c.settings(e)) {
      // Only the expected keys are compared, so a command may store others. A missing key reads as
      // null and then fails against the expected text or list.
      for (const auto& [key, value] : expected->items()) EXPECT_EQ(after.value(key, json()), value) << key;
      // Covers forget_vault on an unknown path: it writes the registry but must not record a vault
      // to open at the next start.
      if (!expected->contains("library_path")) {
        EXPECT_FALSE(after.contains("library_path"));
      }
    } else {
      EXPECT_EQ(after, before);
    }
    // The vault in use is never touched by any of these.
    EXPECT_TRUE(library::is_vault(e.root));
  }
}

// Every path argument of the vault commands must be a full path: an empty or
// relative one would be resolved against the folder the process runs in, and
// recorded so, it names another folder at the next start. Each is refused, and
// nothing is made in the working folder, recorded or restarted.
TEST(VaultCommands, PathsThatAreNotFullAreRefused) {
  // The length is given because a plain literal would end at the zero byte: six characters of
  // "/tmp/a", the zero and "/b" make 9. The path starts with a slash, so it is the embedded zero
  // that gets it refused.
  const std::string nul("/tmp/a\0/b", 9);
  const std::vector<std::string> bad_paths = {"", "V", "./V", "../V", "sub/V", "~/V", nul};
  // Each entry puts the path under test into the argument that its command reads as a path and
  // fills the others with valid values, so the path is the one thing left to refuse.
  const std::vector<std::pair<std::string, std::function<json(const std::string&)>>> commands = {
      {"create_vault", [](const std::string& p) { return json{{"parent", p}, {"name", "V"}}; }},
      {"switch_vault", [](const std::string& p) { return json{{"path", p}}; }},
      {"open_library", [](const std::string& p) { return json{{"path", p}}; }},
      {"move_library", [](const std::string& p) { return json{{"dest", p}}; }},
      {"forget_vault", [](const std::string& p) { return json{{"path", p}}; }},
      {"update_vault_meta", [](const std::string& p) { return json{{"path", p}, {"name", "n"}, {"description", ""}}; }},
  };
  Env e;
  // Gives the registry an entry, so a forget_vault or move_library that wrongly went ahead would
  // show up in the settings.
  ASSERT_TRUE(library::register_vault(e.config, e.root));
  // The relative forms are resolved nowhere else than here.
  testkit::TempDir cwd;
  fs::create_directories(cwd / "V" / "originals");  // a vault a relative path would find
  const fs::path was = fs::current_path();
  fs::current_path(cwd.path());
  // Taken after V is prepared: the comparison at the end notices a folder made in here as well as
  // a change to V.
  const auto files = snapshot(cwd.path());
  const json settings = e.settings();
  // All calls share one Env and one working folder, which is why files, settings and relaunches
  // are compared once, after the loops.
  for (const auto& [command, args] : commands) {
    for (const std::string& path : bad_paths) {
      SCOPED_TRACE(command + " " + path);
      Answer a = e.call(command, args(path));
      ASSERT_FALSE(a) << a->dump();
      EXPECT_EQ(a.error(), vaultcmd::kNotFullPath);
    }
  }
  // The working folder belongs to the whole process, so it is put back before `cwd` goes away at
  // the end of the test.
  fs::current_path(was);
  EXPECT_EQ(snapshot(cwd.path()), files);
  EXPECT_EQ(e.settings(), settings);
  EXPECT_EQ(e.relaunches.load(), 0);
  EXPECT_TRUE(library::is_vault(e.root));
}

// A vault's name has at most 1,000 characters and its description 1 MiB.
TEST(VaultCommands, NameAndDescriptionLimits) {
  Env e;
  // One character over the limit; the accepted call at the end uses exactly 1,000, which pins the
  // boundary from both sides.
  const std::string long_name(1001, 'n');
  EXPECT_EQ(e.call("create_vault", {{"parent", e.text(e.dir.path())}, {"name", long_name}}).error(),
            "A vault name can have at most 1,000 characters.");
  EXPECT_EQ(e.call("update_vault_meta", {{"path", e.text(e.root)}, {"name", long_name}, {"description", ""}}).error(),
            "A vault name can have at most 1,000 characters.");
  // 1 << 20 is 1,048,576, so this text is a single byte too long.
  EXPECT_EQ(e.call("update_vault_meta", {{"path", e.text(e.root)}, {"name", "n"},
                                         {"description", std::string((1 << 20) + 1, 'd')}})
                .error(),
            "A vault description can have at most 1 MiB of text.");
  std::error_code ec;
  // The error_code form is needed: a name of 1,001 characters is longer than Linux file systems
  // allow, and the plain form of exists would throw on that error.
  EXPECT_FALSE(fs::exists(e.dir / long_name, ec));
  // The refused updates must stop before writing, so vault.json still has no name at all.
  EXPECT_FALSE(library::read_vault_json(e.root).contains("name"));
  // The longest name is tried through update_vault_meta, where it is only text in vault.json. As a
  // folder name for create_vault it would run into the file system's own limit.
  EXPECT_TRUE(e.call("update_vault_meta", {{"path", e.text(e.root)}, {"name", std::string(1000, 'n')}, {"description", ""}}));
  EXPECT_EQ(e.relaunches.load(), 0);
}

TEST(VaultCommands, CreatedAndAdoptedFolders) {
  Env e;
  testkit::write(e.dir / "Old" / "vault.json", R"({"name":"Old"})");
  testkit::write(e.dir / "Old" / "keep.txt", "mine");
  // nlohmann::json reads a braced list of pairs that start with a string as an object, so this is
  // {"parent": ..., "name": "Old"}.
  ASSERT_TRUE(e.call("create_vault", {{"parent", e.text(e.dir.path())}, {"name", "Old"}}));
  // Adoption adds nothing to the folder: no subfolders are made and vault.json keeps its exact
  // bytes.
  EXPECT_EQ(snapshot(e.dir / "Old"),
            (std::map<std::string, std::string>{{"keep.txt", "mine"}, {"vault.json", R"({"name":"Old"})"}}));

  ASSERT_TRUE(e.call("create_vault", {{"parent", e.text(e.dir / "p" / "q")}, {"name", " New "}}));
  // A new vault consists of three empty folders. There is no vault.json yet, so code that reads
  // one has to cope with its absence.
  EXPECT_EQ(snapshot(e.dir / "p" / "q" / "New"),
            (std::map<std::string, std::string>{{"favicons", "dir"}, {"originals", "dir"}, {"thumbs", "dir"}}));
  // Entries are appended in the order of the calls, and a second registration leaves the first in
  // place.
  EXPECT_EQ(e.settings()["known_libraries"],
            json::array({e.text(e.dir / "Old"), e.text(e.dir / "p" / "q" / "New")}));
}

TEST(VaultCommands, UpdateVaultMetaTrimsAndKeepsOtherKeys) {
  Env e;
  // A key that update_vault_meta knows nothing of; it would be lost if the command wrote a new
  // object in place of changing the stored one.
  ASSERT_TRUE(library::update_vault_json(e.root, [](library::Json& v) { v["demo"] = true; }));
  // Taken before the update because the catalog is found through this identity; a rewrite that
  // dropped or renewed it would part the vault from its catalog.
  auto id = library::vault_id_ro(e.root);
  ASSERT_TRUE(e.call("update_vault_meta", {{"path", e.text(e.root)}, {"name", "  Trips "}, {"description", " x\n"}}));
  json v = library::read_vault_json(e.root);
  EXPECT_EQ(v["name"], "Trips");
  EXPECT_EQ(v["description"], "x");
  EXPECT_EQ(v["demo"], true);
  EXPECT_EQ(library::vault_id_ro(e.root), id);

  // An empty name is stored; the list then shows the folder's name.
  ASSERT_TRUE(e.call("update_vault_meta", {{"path", e.text(e.root)}, {"name", " "}, {"description", ""}}));
  // A name of one space is trimmed to "" and stored as such. The fallback to the folder name
  // happens only when the list is built, so it does not end up in vault.json.
  EXPECT_EQ(library::read_vault_json(e.root)["name"], "");
  auto rows = e.call("list_vaults", json::object());
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0]["name"], "Main");
  EXPECT_EQ(e.relaunches.load(), 0);
}

TEST(VaultCommands, ListVaults) {
  // Three rows, one of them in the trash, hence the 2 under "items" below.
  Env e({{"aa", "originals/aa/aa.png"}, {"bb", "originals/bb/bb.png"}, {"cc", "x", true}});

  // An empty registry: one row, the vault in use, keys in their order.
  auto rows = e.call("list_vaults", json::object());
  ASSERT_TRUE(rows) << rows.error();
  // Both sides are compared as dumped text, so the order of the keys is checked along with their
  // values.
  EXPECT_EQ(rows->dump(), nlohmann::ordered_json::array({nlohmann::ordered_json{{"name", "Main"},
                                                                                {"description", ""},
                                                                                {"path", e.text(e.root)},
                                                                                {"current", true},
                                                                                {"items", 2},
                                                                                {"missing", false},
                                                                                {"demo", false},
                                                                                {"demo_items", 0}}})
                              .dump());
  // The row for the vault in use is made up for the answer; listing must not write it to the
  // registry.
  EXPECT_FALSE(e.settings().contains("known_libraries"));

  // A deleted folder; a demo vault whose catalog still lives inside it; the vault
  // in use registered with a trailing separator; a duplicate.
  const fs::path demo = e.dir / "Demo";
  {
    // The inner scope closes this connection before the vaults are listed. The catalog is put
    // inside the vault folder on purpose, where db_path would not place it.
    ASSERT_TRUE(library::ensure_dirs(demo));
    auto conn = db::open(demo / "catalog.db");
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("INSERT INTO assets (hash, path, name, width, height, ratio) VALUES ('d', 'p', 'n', 1, 1, 1)"));
  }
  // Name and description carry spaces that the list trims, and the number 3 among the demo items
  // is not counted, which gives a demo_items of 2.
  testkit::write(demo / "vault.json",
                 R"({"name":" Show ","description":" Samples ","demo":true,"demo_items":["a","b",3]})");
  ASSERT_TRUE(library::register_vault(e.config, e.dir / "Gone"));
  ASSERT_TRUE(library::register_vault(e.config, demo));
  ASSERT_TRUE(library::register_vault(e.config, fs::path(e.text(e.root) + "/")));
  // Written straight into the settings, so the duplicate gets there whatever register_vault does
  // with a path it already has.
  ASSERT_TRUE(library::update_settings(e.config, [&](json& s) { s["known_libraries"].push_back(e.text(demo)); }));

  rows = e.call("list_vaults", json::object());
  ASSERT_TRUE(rows);
  // The registry holds Gone, Demo, Main with a slash, and Demo again, and the rows follow that
  // order. Main is recognised despite the slash, so no fifth row is added for the vault in use.
  ASSERT_EQ(rows->size(), 4u);
  const auto& gone = (*rows)[0];
  EXPECT_EQ(gone["name"], "Gone");
  EXPECT_TRUE(gone["missing"].get<bool>());
  // Null means the count is unknown, which is not the same as an empty vault with 0 items.
  EXPECT_TRUE(gone["items"].is_null());
  EXPECT_FALSE(gone["demo"].get<bool>());
  EXPECT_EQ(gone["demo_items"], 0);
  EXPECT_FALSE(gone["current"].get<bool>());

  const auto& shown = (*rows)[1];
  EXPECT_EQ(shown["name"], "Show");
  EXPECT_EQ(shown["description"], "Samples");
  EXPECT_EQ(shown["items"], 1);
  EXPECT_TRUE(shown["demo"].get<bool>());
  EXPECT_EQ(shown["demo_items"], 2);
  // The duplicate is not dropped but shown as a second, equal row.
  EXPECT_EQ((*rows)[3], shown);
  EXPECT_TRUE(fs::exists(demo / "catalog.db")) << "listing moves no catalog";

  EXPECT_TRUE((*rows)[2]["current"].get<bool>());
  EXPECT_EQ((*rows)[2]["items"], 2);

  // A vault whose catalog cannot be opened is listed without a count.
  fs::remove_all(e.config / "caches");
  rows = e.call("list_vaults", json::object());
  ASSERT_TRUE(rows);
  EXPECT_TRUE((*rows)[2]["items"].is_null());
  // "missing" speaks of the vault's folder, which is still there, and not of its catalog.
  EXPECT_FALSE((*rows)[2]["missing"].get<bool>());
}

TEST(VaultCommands, MoveOnOneVolume) {
  Env e;
  testkit::write(e.root / "originals" / "ab" / "ab.png", "png");
  // Registered first, so that the check of known_libraries can show the old path being replaced
  // and not joined by the new one.
  ASSERT_TRUE(library::register_vault(e.config, e.root));
  const fs::path dest = e.dir / "elsewhere" / "deep";  // missing: the move makes it
  fs::create_directories(dest);
  auto a = e.call("move_library", {{"dest", e.text(dest)}});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(e.relaunches.load(), 1);
  EXPECT_FALSE(fs::exists(e.root));
  // `dest` is the parent: the vault keeps its own folder name below it.
  EXPECT_EQ(testkit::read(dest / "Main" / "originals" / "ab" / "ab.png"), "png");
  EXPECT_EQ(e.settings()["library_path"], e.text(dest / "Main"));
  EXPECT_EQ(e.settings()["known_libraries"], json::array({e.text(dest / "Main")}));
  // The catalog stays where it was, found through the identity that moved along.
  EXPECT_EQ(*library::db_path(e.config, dest / "Main"), library::db_path_ro(e.config, dest / "Main"));
  EXPECT_TRUE(fs::exists(library::db_path_ro(e.config, dest / "Main")));
}

// /dev/shm is a tmpfs; the temporary folder of the tests lies on the disk.
struct ShmDir {
  fs::path path;
  ShmDir() {
    // mkdtemp writes the chosen name over the X characters, so it needs a buffer of its own that
    // can be changed. `path` stays empty when it fails, and the tests take that as a reason to
    // skip.
    std::string tmpl = "/dev/shm/corvane-move-XXXXXX";
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~ShmDir() {
    std::error_code ec;
    // The error_code form, because an exception leaving a destructor would end the test program.
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// Compares device numbers. A rename cannot cross from one file system to another, so only a
// differing pair makes move_library copy. If either path cannot be examined the answer is false
// and the tests skip.
bool other_volume(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev != sb.st_dev;
}

TEST(VaultCommands, MoveAcrossVolumes) {
  Env e;
  ShmDir shm;
  if (shm.path.empty() || !other_volume(shm.path, e.dir.path())) GTEST_SKIP() << "no second file system";

  // The files differ in size, depth and kind so the copy has to deal with a large file, a short
  // one, a folder beside originals and a hidden file.
  testkit::write(e.root / "originals" / "ab" / "abcd.png", std::string(3 << 20, 'p'));
  testkit::write(e.root / "originals" / "00" / "a.txt", "short");
  testkit::write(e.root / "collections" / "c-1.toml", "name = \"x\"\n");
  testkit::write(e.root / ".hidden", "h");
  // An unusual mode, checked on its own after the move because snapshot does not record
  // permissions.
  fs::permissions(e.root / ".hidden", fs::perms(0600));
  // Lies outside the vault and is reached from within by two links. It shows whether copying pulls
  // in too much and whether removing the source follows a link out of it.
  testkit::write(e.dir / "outside" / "big.bin", "outside");
  fs::create_directory_symlink(e.dir / "outside", e.root / "linked-folder");
  fs::create_symlink(e.dir / "outside" / "big.bin", e.root / "linked-file");
  auto before = snapshot(e.root);
  ASSERT_TRUE(library::register_vault(e.config, e.root));

  auto a = e.call("move_library", {{"dest", e.text(shm.path)}});
  ASSERT_TRUE(a) << a.error();
  const fs::path moved = shm.path / "Main";
  EXPECT_EQ(e.relaunches.load(), 1);
  EXPECT_FALSE(fs::exists(e.root));
  auto after = snapshot(moved);
  // The link to a file arrives as the file's content; everything else as it was.
  before["linked-file"] = "outside";
  // Only the entry of linked-file was changed, from "link:..." to the content. linked-folder must
  // therefore have arrived as a link with the same target.
  EXPECT_EQ(after, before);
  EXPECT_EQ(mode_of(moved / ".hidden"), 0600u);
  EXPECT_EQ(testkit::read(e.dir / "outside" / "big.bin"), "outside") << "a linked folder is not removed with the vault";
  EXPECT_EQ(e.settings()["library_path"], e.text(moved));
  EXPECT_EQ(e.settings()["known_libraries"], json::array({e.text(moved)}));
}

TEST(VaultCommands, FailedCrossVolumeMoveKeepsTheVault) {
  ShmDir shm;
  {
    // A copy that reads differently from its source (the kernel's own status
    // file changes between reads): the comparison finds it, the vault stays.
    Env e;
    if (shm.path.empty() || !other_volume(shm.path, e.dir.path())) GTEST_SKIP() << "no second file system";
    testkit::write(e.root / "originals" / "ab" / "ab.png", "png");
    // A link to a file is copied as content, so this brings a file into the copy that reads
    // differently each time.
    fs::create_symlink("/proc/self/stat", e.root / "changing");
    // Records the link by its target and not by what it reads, so the two snapshots can agree
    // although the content keeps changing.
    auto before = snapshot(e.root);
    auto a = e.call("move_library", {{"dest", e.text(shm.path)}});
    ASSERT_FALSE(a);
    EXPECT_NE(a.error().find("The copy differs from the vault at " + e.text(shm.path / "Main" / "changing")),
              std::string::npos)
        << a.error();
    EXPECT_NE(a.error().find("The vault stays at " + e.text(e.root) + "."), std::string::npos) << a.error();
    EXPECT_EQ(snapshot(e.root), before);
    // Settings and relaunch must come after the comparison: recorded earlier, the next start would
    // open a copy known to differ.
    EXPECT_EQ(e.relaunches.load(), 0);
    EXPECT_FALSE(e.settings().contains("library_path"));
  }
  {
    // A copy that fails part-way (full disk): its text, the vault untouched.
    Env e;
    testkit::write(e.root / "originals" / "ab" / "ab.png", std::string(4096, 'x'));
    // Another destination than in the block above, so nothing left there under Main can answer in
    // place of the failing write.
    fs::path dest = shm.path / "second";
    // The picture has 4096 bytes, so a limit of 1000 is reached in the middle of it and a partial
    // copy is left behind.
    library::testing::fail_writes_after(1000);
    auto a = e.call("move_library", {{"dest", e.text(dest)}});
    // Lifted before the first ASSERT, which would return from the test and leave the failing
    // writes switched on for the tests after it.
    library::testing::fail_writes_after(std::nullopt);
    ASSERT_FALSE(a);
    EXPECT_NE(a.error().find("No space left on device"), std::string::npos) << a.error();
    EXPECT_EQ(testkit::read(e.root / "originals" / "ab" / "ab.png"), std::string(4096, 'x'));
    EXPECT_EQ(e.relaunches.load(), 0);
    EXPECT_FALSE(e.settings().contains("library_path"));
    // The partial copy stays; a second attempt is refused as an existing folder.
    auto again = e.call("move_library", {{"dest", e.text(dest)}});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "A folder already exists here: " + e.text(dest / "Main"));
  }
}

TEST(VaultCommands, MoveRefusedInsideTheVaultMovesNothing) {
  Env e;
  testkit::write(e.root / "originals" / "ab" / "ab.png", "png");
  // Through a link that leads back into the vault as well.
  fs::create_directory_symlink(e.root / "thumbs", e.dir / "back-in");
  // Covers the whole test folder, so besides the vault it would show a folder newly made at the
  // destination or a change to the settings.
  auto before = snapshot(e.dir.path());
  // The first destination lies in the vault by its text alone. The second does so once the link is
  // resolved to thumbs. The third does not exist yet, so its existing part has to be resolved
  // first, which gives thumbs/new.
  for (const fs::path& dest : {e.root / "originals", e.dir / "back-in", e.dir / "back-in" / "new"}) {
    auto a = e.call("move_library", {{"dest", e.text(dest)}});
    ASSERT_FALSE(a) << e.text(dest);
    EXPECT_EQ(a.error(), "You can't move the vault into itself.");
  }
  EXPECT_EQ(snapshot(e.dir.path()), before);
  EXPECT_EQ(e.relaunches.load(), 0);
}

TEST(VaultCommands, MoveRefusesAVaultPathEndingInDots) {
  for (const char* tail : {"/..", "/."}) {
    Env e;
    // Replaces the root after Env has set the vault up. The new folder takes its name from the
    // last part of this path, and with ".." the target to/.. would be the test folder itself.
    e.state->root = fs::path(e.text(e.root / "originals") + tail);
    auto before = snapshot(e.dir.path());
    auto a = e.call("move_library", {{"dest", e.text(e.dir / "to")}});
    ASSERT_FALSE(a) << tail;
    EXPECT_EQ(a.error(), "This vault's folder cannot be moved: its path ends in . or ..");
    // The refusal comes before anything is made, so not even "to" exists afterwards.
    EXPECT_EQ(snapshot(e.dir.path()), before);
  }
}

TEST(VaultCommands, DownloadOriginal) {
  Env e({{"aa", "originals/aa/aa.png"}, {"bb", ""}, {"cc", "originals/cc/cc.png"}, {"dd", "originals/dd/dd.png"}});
  testkit::write(e.root / "originals" / "aa" / "aa.png", "here");
  // iCloud leaves such a placeholder, a dot before the name and .icloud after it, for a file that
  // is not on the disk. Item 4 has neither file nor placeholder and gets the same answer.
  testkit::write(e.root / "originals" / "cc" / ".cc.png.icloud", "placeholder");
  struct Case {
    int64_t id;
    std::string error;
  } cases[] = {
      {1, ""},
      {2, "This item has no file."},
      {3, "Still downloading from iCloud, try again in a moment."},
      {4, "Still downloading from iCloud, try again in a moment."},
      {99, "Query returned no rows"},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto a = e.call("download_original", {{"assetId", c.id}});
    // A bound of its own is needed because `call` would put up with 20 seconds. The steady clock
    // keeps changes of the system time out of the measurement.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "answers at once";
    if (c.error.empty()) {
      ASSERT_TRUE(a) << a.error();
      EXPECT_TRUE(a->is_null());
    } else {
      ASSERT_FALSE(a) << c.id;
      EXPECT_EQ(a.error(), c.error);
    }
  }
}

TEST(VaultCommands, VaultRebuildLeavesTheRebuiltCatalogAndRelaunches) {
  // One item is live and one in the trash, to see whether the rebuilt catalog keeps them apart.
  Env e({{"ab12", "originals/ab/ab12.png"}, {"cd34", "originals/cd/cd34.png", true}});
  testkit::write(e.root / "originals" / "ab" / "ab12.png", "png");
  testkit::write(e.root / "originals" / "cd" / "cd34.png", "png");
  // Asked through db_path so the test looks for the rebuilt file beside the catalog actually in
  // use.
  const fs::path live = *library::db_path(e.config, e.root);
  const fs::path rebuilt = live.parent_path() / "catalog.rebuild.db";

  auto a = e.call("vault_rebuild", json::object());
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(e.relaunches.load(), 1);
  EXPECT_TRUE(fs::exists(e.root / "originals" / "ab" / "ab12.png.corvane"));
  ASSERT_TRUE(fs::exists(rebuilt));
  {
    // Opened read-only: without the create flag SQLite cannot make an empty file here that would
    // hide a missing one.
    auto conn = sql::Connection::open(rebuilt, SQLITE_OPEN_READONLY);
    ASSERT_TRUE(conn);
    // The trash state is reduced to 0 or 1, so the result does not depend on the time stored for
    // it.
    auto st = conn->prepare("SELECT hash, deleted_at IS NOT NULL FROM assets ORDER BY hash");
    std::vector<std::pair<std::string, int64_t>> rows;
    while (*st->step()) rows.emplace_back(st->column_text(0), st->column_int64(1));
    // cd34 comes back with 1: a rebuild that lost the trash state would bring deleted items back
    // into view.
    EXPECT_EQ(rows, (std::vector<std::pair<std::string, int64_t>>{{"ab12", 0}, {"cd34", 1}}));
  }

  // A vault whose catalog cannot be located: its text, nothing rebuilt, no relaunch.
  fs::remove(rebuilt);
  // The identity is used as a folder name, and "../elsewhere" would lead out of the folder that
  // holds the catalogs.
  ASSERT_TRUE(library::update_vault_json(e.root, [](library::Json& v) { v["vault_id"] = "../elsewhere"; }));
  a = e.call("vault_rebuild", json::object());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "The vault identity in " + e.text(e.root / "vault.json") + " is not usable as a folder name");
  EXPECT_FALSE(fs::exists(rebuilt));
  // Still the 1 from the successful rebuild above; the failed one adds nothing.
  EXPECT_EQ(e.relaunches.load(), 1);
}

TEST(VaultCommands, MoveWaitsForWritersAndTheCatalog) {
  Env e;
  testkit::write(e.root / "originals" / "ab" / "ab.png", "png");
  const fs::path dest = e.dir / "dest";
  fs::create_directories(dest);

  // An import in flight holds the writers' gate; a metadata pass holds the catalog.
  std::shared_lock writer(library::vault_writers());
  // An optional, so the lock can be released in the middle of the test. Both locks are declared
  // after `e` and so are gone before the database they belong to.
  std::optional<db::Db::Lock> catalog(e.state->db->lock());
  // Dispatched by hand and not through Env::call, which would sit waiting on this thread while it
  // holds the very locks the move needs.
  auto payload = commands::Payload::parse(json{{"dest", e.text(dest)}}.dump());
  auto done = std::make_shared<std::promise<Answer>>();
  auto answer = done->get_future();
  ASSERT_TRUE(commands::dispatch(e.app, commands::Call{"move_library", std::move(*payload)},
                                 [done](Answer a) { done->set_value(std::move(a)); }));
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // With the writers' gate open only the catalog is still held, so the next timeout shows that
  // this lock alone stops the move.
  writer.unlock();
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_TRUE(fs::exists(e.root / "originals" / "ab" / "ab.png")) << "nothing moves while the catalog is busy";
  catalog.reset();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(answer.get());
  EXPECT_EQ(testkit::read(dest / "Main" / "originals" / "ab" / "ab.png"), "png");
  EXPECT_EQ(e.relaunches.load(), 1);
}
