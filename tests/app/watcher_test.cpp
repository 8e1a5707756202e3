// The vault watcher: which paths matter to the catalog and to sync, which
// arrivals are enriched, and the inotify tree watch (folders made later, files
// made before their folder was watched, a real queue overflow, the vault going
// away and coming back). The timing of bursts is shown end to end through the
// test bridge (tests/scripts/watcher_bridge.sh).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/addons.hpp"
#include "store/db.hpp"
#include "picture_fixtures.hpp"
#include "app/recording_app.hpp"
#include "store/sidecar.hpp"
#include "store/sqlite.hpp"
#include "sync/app.hpp"
#include "sync/plan.hpp"
#include "testkit.hpp"
#include "base/util.hpp"
#include "app/watcher.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::FsEvent;
using testkit::TempDir;

namespace {

// In whole seconds, the unit in which the tests write created_at and deleted_at.
int64_t now() { return util::unix_seconds(); }

// Polls `cond` for up to `limit`.
template <typename F>
bool eventually(F cond, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // Asked once more after the deadline, so a condition that came true during the last sleep still
  // counts.
  return cond();
}

}  // namespace

TEST(WatcherFilter, CatalogRelevanceAndSyncIgnore) {
  // Two separate questions about a path relative to the vault, and neither answer follows from the
  // other. A thumbnail matters to sync but not to the catalog, "originals/.hidden/x" is the
  // reverse, and "syncing/x" shows that "sync" is matched as a whole folder name.
  struct Case {
    const char* rel;
    bool relevant;
    bool sync_ignored;
  };
  const Case cases[] = {
      {"originals/ab/abcd.png", true, false},
      {"originals/ab/abcd.png.corvane", true, false},
      {"originals/ab", true, false},
      {"originals/ab/abcd.png.corvane.corvane.tmp", false, true},
      {"meta/ab/abcd.corvane", true, false},
      {"collections/c-1.toml", true, false},
      {"collections/.DS_Store", false, true},
      {"inbox/shot.png", true, false},
      {"inbox/failed/shot.png", false, false},
      {"inbox", false, false},
      {"originals", false, false},
      {"thumbs/abcd_grid.jpg", false, false},
      {"favicons/example.com.png", false, false},
      {"vault.json", false, false},
      {"", false, true},
      {"sync", false, true},
      {"sync/state.json", false, true},
      {"debug-share/x", false, true},
      {"syncing/x", false, false},
      {"originals/.hidden/x", true, true},
      {"thumbs/x.tmp", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(watcher::relevant(c.rel), c.relevant) << c.rel;
    EXPECT_EQ(vault_sync::plan::ignored(c.rel), c.sync_ignored) << c.rel;
  }
}

TEST(WatcherFilter, OneSignalAndOneSyncTriggerPerEvent) {
  std::atomic<int> triggers{0};
  const fs::path vault = "/v/lib";
  // `triggers` is counted per event and not per path: the first case has two relevant paths and
  // still expects 1. A single path that matters is enough, as in the last case, where only
  // vault.json is not ignored by sync.
  struct Case {
    std::vector<fs::path> paths;
    bool signal;
    int triggers;
  };
  const Case cases[] = {
      {{"/v/lib/originals/ab/x.corvane", "/v/lib/meta/cd/y.corvane"}, true, 1},
      {{"/v/lib/originals/ab/x.corvane.corvane.tmp"}, false, 0},
      {{"/v/lib/thumbs/x_grid.jpg"}, false, 1},
      {{"/v/lib/inbox/failed/a.png"}, false, 1},
      {{"/v/library/originals/ab/x"}, false, 0},  // shares the text, not the folder
      {{"/elsewhere/originals/ab/x"}, false, 0},
      {{"/v/lib/sync/state.json", "/v/lib/thumbs/.hidden", "/v/lib/vault.json"}, false, 1},
  };
  // The first round runs with no sync hook installed: the catalog's signal must come all the same,
  // and no trigger is counted.
  for (bool runner : {false, true}) {
    if (runner) vault_sync::app::set_local_change([&] { ++triggers; });
    for (const auto& c : cases) {
      // A new channel for each case, so a signal left by one event cannot be taken for the next.
      watcher::Channel ch;
      triggers = 0;
      watcher::handle_event(ch, vault, FsEvent{FsEvent::Kind::Changed, c.paths});
      // A wait of 0 ms only looks and does not block. It also uses the signal up, as the checks
      // further down rely on.
      EXPECT_EQ(ch.signal.wait_for(0ms), c.signal) << c.paths.front();
      EXPECT_EQ(triggers.load(), runner ? c.triggers : 0) << c.paths.front();
    }
    // A trailing separator on the vault changes nothing.
    watcher::Channel ch;
    watcher::handle_event(ch, "/v/lib/", FsEvent{FsEvent::Kind::Changed, {"/v/lib/originals/ab/x"}});
    EXPECT_TRUE(ch.signal.wait_for(0ms));
  }

  // Lost events and the vault's return are changes of everything; its leaving is not.
  watcher::Channel ch;
  // The hook from the second round is still installed, so the count restarts here for the three
  // events that follow.
  triggers = 0;
  watcher::handle_event(ch, vault, FsEvent{FsEvent::Kind::Rescan, {vault}});
  EXPECT_TRUE(ch.signal.wait_for(0ms));
  watcher::handle_event(ch, vault, FsEvent{FsEvent::Kind::RootGone, {vault}});
  // Can only be false because the check after the rescan has taken that signal. A vault that left
  // must not start a scan, which would find all its files gone.
  EXPECT_FALSE(ch.signal.wait_for(0ms));
  EXPECT_FALSE(ch.vault_present);
  watcher::handle_event(ch, vault, FsEvent{FsEvent::Kind::RootBack, {vault}});
  EXPECT_TRUE(ch.signal.wait_for(0ms));
  EXPECT_TRUE(ch.vault_present);
  // One for the rescan and one for the return; the leaving adds none.
  EXPECT_EQ(triggers.load(), 2);
  watcher::handle_event(ch, vault, std::unexpected(std::string("queue read failed")));
  EXPECT_FALSE(ch.signal.wait_for(0ms));
  // The hook refers to the local `triggers` and must not outlive this test.
  vault_sync::app::set_local_change(nullptr);
}

namespace {

struct Vault {
  TempDir tmp;
  fs::path root = tmp / "vault";
  DbHandle db;
  // The id of the next row, given out here so tests can rely on ids from 1 upwards in the order of
  // their `add` calls.
  int64_t next = 1;

  Vault() {
    fs::create_directories(root / "originals");
    // The catalog lies beside the vault folder and not in it, so it stays in place when a test
    // renames the vault away.
    auto c = db::open(tmp / "catalog.db");
    EXPECT_TRUE(c.has_value());
    db = std::make_shared<db::Db>(std::move(*c));
  }

  // An item row; `file` creates its stored file (a small JPEG with a camera make).
  int64_t add(std::optional<std::string> kind, int64_t created, std::optional<int64_t> deleted = {},
              std::string title = "", bool file = true, std::string exif = "") {
    int64_t id = next++;
    // Derived from the id: item 2 gets the hash 0000000000000002 and the path
    // originals/00/0000000000000002.jpg. A bookmark gets an empty path, as it has no stored file.
    std::string hash = fmt::format("{:016x}", id);
    std::string path = kind && *kind == "bookmark" ? "" : fmt::format("originals/{}/{}.jpg", hash.substr(0, 2), hash);
    if (file && !path.empty()) {
      fs::create_directories((root / path).parent_path());
      fs::copy_file(sample(), root / path);
    }
    // Held until the function returns, so `add` and `one` must not be called by a test that holds
    // this lock itself.
    auto conn = db->lock();
    auto st = conn->prepare(
        "INSERT INTO assets (id, hash, path, name, kind, title, created_at, deleted_at, exif, thumb_status, "
        "width, height, ratio) "
        "VALUES (?1, ?2, ?3, 'n', ?4, NULLIF(?5, ''), ?6, ?7, NULLIF(?8, ''), 'done', 16, 12, 1.3)");
    EXPECT_TRUE(st.has_value());
    // Parameters 4 and 7 are bound only when there is a value, as SQLite reads an unbound one as
    // NULL. Empty title and exif texts become NULL through NULLIF.
    st->bind(1, id).bind(2, hash).bind(3, path).bind(5, title).bind(6, created).bind(8, exif);
    if (kind) st->bind(4, *kind);
    if (deleted) st->bind(7, *deleted);
    EXPECT_TRUE(st->run().has_value());
    return id;
  }

  // The picture is made on first use and then copied for each item. Its camera make lets a test
  // see that metadata was really read from the file.
  fs::path sample() {
    fs::path p = tmp / "sample.jpg";
    if (!fs::exists(p)) {
      fixtures::save(fixtures::solid(16, 12, {80, 80, 80}), p);
      fixtures::exiv2_set(p, {"set Exif.Image.Make Ascii Canon"});
    }
    return p;
  }

  std::string one(int64_t id, const char* column) {
    auto conn = db->lock();
    auto st = conn->prepare(fmt::format("SELECT {} FROM assets WHERE id = ?1", column));
    st->bind(1, id);
    auto row = st->step();
    if (!row || !*row) return "<none>";
    return st->column_is_null(0) ? "NULL" : st->column_text(0);
  }

  // The sidecar sits beside the stored file with .corvane added. The answer means something only
  // for items that have a stored path.
  bool sidecar_written(int64_t id) {
    std::string path = one(id, "path");
    return fs::exists(root / (path + ".corvane"));
  }
};

}  // namespace

TEST(Enrichment, SelectsRecentPicturesAndVideosOnly) {
  Vault v;
  const int64_t day = 86400;
  struct Case {
    const char* what;
    int64_t id;
    bool selected;
  };
  // Braced initialisers are evaluated in order, so the first picture has id 1 and the one without
  // a kind id 2, which the checks after the table use. The 60 seconds inside the seven-day limit
  // leave room for the time the test itself takes.
  const Case cases[] = {
      {"picture of today", v.add("image", now()), true},
      {"no kind counts as a picture", v.add(std::nullopt, now()), true},
      {"video six days old", v.add("video", now() - 6 * day), true},
      {"picture just inside seven days", v.add("image", now() - 7 * day + 60), true},
      {"picture eight days old", v.add("image", now() - 8 * day), false},
      {"in the trash", v.add("image", now(), now()), false},
      {"bookmark", v.add("bookmark", now()), false},
      {"article", v.add("article", now()), false},
      {"font", v.add("font", now()), false},
      {"unknown id", 999, false},
  };
  // Taken only now because each `add` in the table locks the database for itself.
  auto conn = v.db->lock();
  for (const auto& c : cases) EXPECT_EQ(watcher::select_arrival(*conn, c.id).has_value(), c.selected) << c.what;
  {
    auto st = conn->prepare("UPDATE assets SET path = '' WHERE id = 1");
    ASSERT_TRUE(st->run().has_value());
  }
  EXPECT_FALSE(watcher::select_arrival(*conn, 1)) << "no stored file";
  // Item 2 was added without exif and title, so both flags that tell the enrichment what is left
  // to fill in are set.
  auto row = watcher::select_arrival(*conn, 2);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->path, "originals/00/0000000000000002.jpg");
  EXPECT_TRUE(row->exif_missing);
  EXPECT_TRUE(row->title_empty);
}

TEST(Enrichment, FiftyAreEnrichedFiftyOneAreNot) {
  RecordingApp app;
  std::mutex mu;
  std::vector<int64_t> curated;
  // The hook refers to locals of this test, which is why the hooks are reset at its end.
  watcher::set_hooks({.inbox_spawn = {}, .auto_curate = [&](App&, int64_t id) {
                        std::lock_guard lock(mu);
                        curated.push_back(id);
                      }});
  // With many old items among the ids (a vault that just arrived), the recent
  // ones are found first through the index; the outcome is the same.
  for (auto [count, old_ones] : {std::pair{size_t{50}, 0}, {size_t{51}, 0}, {size_t{50}, 200}, {size_t{51}, 200}}) {
    SCOPED_TRACE(old_ones);
    Vault v;
    curated.clear();
    std::vector<int64_t> ids;
    // The first item has a title and the second has exif already. Within the limit, id 1 is thus
    // not curated and id 2 keeps its exif, while both still get a sidecar.
    for (size_t i = 0; i < count; ++i)
      ids.push_back(v.add("image", now(), {}, i == 0 ? "Has a title" : "", true, i == 1 ? R"({"make":"Kept"})" : ""));
    // Skipped whatever the count: they neither qualify nor count towards 50.
    int64_t old = v.add("image", now() - 8 * 86400);
    int64_t trashed = v.add("image", now(), now());
    int64_t bookmark = v.add("bookmark", now());
    // Put among the qualifying ids and not after them, so code that cut the list by position or
    // counted all entries would be noticed. With 200 old items a list of 50 grows to 254 entries
    // and must still be enriched.
    ids.insert(ids.begin() + 3, {old, trashed, bookmark, 4242});
    std::vector<int64_t> older;
    for (int k = 0; k < old_ones; ++k) older.push_back(v.add("image", now() - 30 * 86400));
    ids.insert(ids.begin() + 5, older.begin(), older.end());

    watcher::enrich_arrivals(app, v.db, v.root, ids);

    const bool enriched = count <= watcher::kMaxArrivals;
    for (size_t i = 0; i < count; ++i) {
      // The qualifying items were added first to a new vault, so index 0 is id 1.
      int64_t id = static_cast<int64_t>(i) + 1;
      EXPECT_EQ(v.sidecar_written(id), enriched) << count << " item " << id;
      std::string exif = v.one(id, "exif");
      if (i == 1) EXPECT_EQ(exif, R"({"make":"Kept"})");
      else if (enriched) EXPECT_NE(exif.find("Canon"), std::string::npos) << exif;
      else EXPECT_EQ(exif, "NULL");
    }
    for (int64_t id : {old, trashed}) {
      EXPECT_EQ(v.one(id, "exif"), "NULL");
      EXPECT_FALSE(v.sidecar_written(id));
    }
    // An item without a stored file has its sidecar under meta, so the folder would appear if the
    // bookmark had been written.
    EXPECT_FALSE(fs::exists(v.root / "meta")) << "the bookmark's file is not written";
    std::vector<int64_t> want;
    // Starts at 2 because id 1 has a title. Over the limit the list stays empty: with 51 arrivals
    // none is curated, rather than the first 50.
    if (enriched)
      for (int64_t id = 2; id <= static_cast<int64_t>(count); ++id) want.push_back(id);
    EXPECT_EQ(curated, want) << "titled items and skipped ones are not curated";
  }

  // With the curator add-on off nothing is curated, the rest still happens.
  Vault v;
  curated.clear();
  int64_t id = v.add("image", now());
  // A switch for the whole process, turned back on straight after the call so that later tests
  // find it as it was.
  addons::CURATOR = false;
  watcher::enrich_arrivals(app, v.db, v.root, std::vector<int64_t>{id});
  addons::CURATOR = true;
  EXPECT_TRUE(v.sidecar_written(id));
  EXPECT_TRUE(curated.empty());
  watcher::set_hooks({});
}

namespace {

// Collects what a TreeWatch reports.
struct Collector {
  // Events arrive on the watch's own thread while the test reads them, so `events` is touched only
  // under this lock.
  std::mutex mu;
  std::vector<FsEvent> events;

  platform::FsHandler handler() {
    // The handler points at this object, so a Collector has to be declared before its TreeWatch
    // and thereby outlive it. Errors are dropped; the tests look at events alone.
    return [this](const std::expected<FsEvent, std::string>& ev) {
      if (!ev) return;
      std::lock_guard lock(mu);
      events.push_back(*ev);
    };
  }
  bool saw(FsEvent::Kind kind) {
    std::lock_guard lock(mu);
    for (const auto& e : events)
      if (e.kind == kind) return true;
    return false;
  }
  bool saw_path(const fs::path& p) {
    std::lock_guard lock(mu);
    for (const auto& e : events)
      for (const auto& q : e.paths)
        if (q == p) return true;
    return false;
  }
  void clear() {
    std::lock_guard lock(mu);
    events.clear();
  }
};

// The temporary stream is closed at the end of the statement, so the file is complete when the
// function returns.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

}  // namespace

TEST(TreeWatch, NewFoldersAreWatchedAndCaughtUp) {
  TempDir tmp;
  fs::path root = tmp / "vault";
  fs::create_directories(root / "originals");
  Collector got;
  auto w = platform::TreeWatch::create(got.handler());
  ASSERT_TRUE(w.has_value()) << w.error();
  ASSERT_TRUE((*w)->watch(root).has_value());

  touch(root / "originals/a.txt");
  EXPECT_TRUE(eventually([&] { return got.saw_path(root / "originals/a.txt"); }));

  // A folder tree made elsewhere and moved in at once: its files predate any watch.
  fs::create_directories(tmp / "outside/ab/cd");
  touch(tmp / "outside/ab/cd/early.txt");
  // The kernel reports the arrival of `ab` only. early.txt can be reported only if the watch goes
  // through the new folder itself.
  fs::rename(tmp / "outside/ab", root / "originals/ab");
  EXPECT_TRUE(eventually([&] { return got.saw_path(root / "originals/ab/cd/early.txt"); }));
  // ...and the folders are watched from then on.
  touch(root / "originals/ab/cd/late.txt");
  EXPECT_TRUE(eventually([&] { return got.saw_path(root / "originals/ab/cd/late.txt"); }));

  // A folder moved within the tree reports under its new name.
  fs::rename(root / "originals/ab", root / "originals/ef");
  // An inotify watch stays with the folder through a rename, so the watch has to correct the path
  // it keeps for it, including that of `cd` below. Otherwise this file would be reported under
  // originals/ab.
  touch(root / "originals/ef/cd/moved.txt");
  EXPECT_TRUE(eventually([&] { return got.saw_path(root / "originals/ef/cd/moved.txt"); }));

  // Renames report the final name (an atomic write).
  touch(root / "originals/b.corvane.tmp");
  fs::rename(root / "originals/b.corvane.tmp", root / "originals/b.corvane");
  EXPECT_TRUE(eventually([&] { return got.saw_path(root / "originals/b.corvane"); }));
  // None of the steps may fall back on a rescan, which would hide that single paths were missed.
  EXPECT_FALSE(got.saw(FsEvent::Kind::Rescan));
}

TEST(TreeWatch, OverflowIsAChangeOfEverythingAndFoldersCatchUp) {
  TempDir tmp;
  fs::path root = tmp / "vault";
  fs::create_directories(root);
  Collector got;
  auto w = platform::TreeWatch::create(got.handler());
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->watch(root).has_value());

  // Unread, the kernel queue (fs.inotify.max_queued_events) fills and overflows.
  int limit = 16384;
  // Uses the limit of the running system; if the file cannot be opened, 16384 stays.
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  platform::testing::pause_reading(true);
  // Gives the reading thread time to reach the pause before events begin to pile up.
  std::this_thread::sleep_for(50ms);
  fs::create_directories(root / "late");
  // One file more than the queue holds, each causing at least one event of its own, so it
  // overflows whatever the limit is.
  for (int i = 0; i <= limit; ++i) touch(root / fmt::format("f{}", i));
  platform::testing::pause_reading(false);
  EXPECT_TRUE(eventually([&] { return got.saw(FsEvent::Kind::Rescan); }, 20s));

  // The folder made while events were lost is watched all the same.
  got.clear();
  touch(root / "late/x");
  EXPECT_TRUE(eventually([&] { return got.saw_path(root / "late/x"); }));
}

TEST(TreeWatch, VaultGoneAndBack) {
  TempDir tmp;
  fs::path root = tmp / "vault";
  fs::create_directories(root / "originals");
  Collector got;
  auto w = platform::TreeWatch::create(got.handler());
  ASSERT_TRUE(w.has_value());
  // The second argument decides whether what is found at the path is the vault again; here it asks
  // for an originals folder.
  ASSERT_TRUE((*w)->watch(root, [](const fs::path& p) { return fs::exists(p / "originals"); }).has_value());

  fs::rename(root, tmp / "away");
  EXPECT_TRUE(eventually([&] { return got.saw(FsEvent::Kind::RootGone); }));
  // An empty folder in its place (a mount point without its drive) is not the vault.
  fs::create_directories(root);
  // An absence can only be shown by waiting: long enough for the watch to have looked at the empty
  // folder.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(got.saw(FsEvent::Kind::RootBack));
  // The placeholder has to go before the vault is renamed back to its path.
  fs::remove(root);
  fs::rename(tmp / "away", root);
  EXPECT_TRUE(eventually([&] { return got.saw(FsEvent::Kind::RootBack); }));
  // The return must also set up new watches below the root, not just report itself.
  touch(root / "originals/after.txt");
  EXPECT_TRUE(eventually([&] { return got.saw_path(root / "originals/after.txt"); }));

  // Watching a folder that does not exist is an error from the start, unlike one that goes away
  // later. No event is expected, so there is no handler.
  EXPECT_FALSE(platform::TreeWatch::create(nullptr).value()->watch(tmp / "missing").has_value());
}

TEST(Watcher, ScansAfterABurstAndNeverEmptiesTheCatalogOfAMissingVault) {
  Vault v;
  // The watcher thread outlives the test; so does what it holds.
  static RecordingApp app;
  // Counts the app's library-changed events so far. Exact numbers matter here: one burst has to
  // end in one event.
  auto library_changed = [&] {
    int n = 0;
    for (const auto& e : app.events()) n += e.event == "library-changed";
    return n;
  };
  // Static like the app, because the watcher's thread may still use the hook's counter after the
  // test has ended.
  static std::atomic<int> inbox_asks{0};
  watcher::set_hooks({.inbox_spawn = [](App&) { ++inbox_asks; }, .auto_curate = {}});
  watcher::start(v.db, v.root, app);
  // Lets the new thread set up its watch, so that what follows reaches it as events.
  std::this_thread::sleep_for(200ms);

  fs::create_directories(v.root / "originals/ab");
  // Only a sidecar is written, with no picture beside it, and the scan makes row 1 from it.
  // `added` is the present time, which puts the item inside the seven days for enrichment.
  testkit::write(v.root / "originals/ab/ab01.png.corvane",
                 fmt::format("spec = 1\nname = \"one\"\nadded = \"{}\"\n[file]\n", sidecar::rfc3339(now())));
  ASSERT_TRUE(eventually([&] { return library_changed() == 1; }, 5s));
  EXPECT_EQ(v.one(1, "name"), "one");
  EXPECT_NE(v.one(1, "exif"), "NULL") << "the arrival was enriched";

  // A capture file dropped into the inbox asks for an inbox pass; the scan finds nothing.
  std::this_thread::sleep_for(2s);  // the enrichment's own rewrite has come and gone
  // Measured against the count so far, as passes may have been asked for before this point.
  int asked = inbox_asks;
  fs::create_directories(v.root / "inbox");
  testkit::write(v.root / "inbox/shot.png", "png");
  EXPECT_TRUE(eventually([&] { return inbox_asks == asked + 1; }, 5s));
  EXPECT_EQ(library_changed(), 1);
  watcher::set_hooks({});

  // The vault goes away with a change pending, and an empty folder takes its place.
  testkit::write(v.root / "originals/ab/ab01.png.corvane", "spec = 1\nname = \"two\"\n[file]\n");
  // Follows the write at once, so the scan meant for it comes due when the vault is no longer
  // there.
  fs::rename(v.root, v.tmp / "away");
  fs::create_directories(v.root);
  // Long enough for a scan of the empty folder to have happened; taking that folder for the vault
  // would remove the row.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(v.one(1, "name"), "one") << "the row is still there";
  EXPECT_EQ(library_changed(), 1);
  // Once it is back, the change is taken in.
  fs::remove(v.root);
  fs::rename(v.tmp / "away", v.root);
  // No new write is made after the return, so "two" can get into the catalog only through the scan
  // that the return itself sets off.
  EXPECT_TRUE(eventually([&] { return v.one(1, "name") == "two"; }, 6s));
}
