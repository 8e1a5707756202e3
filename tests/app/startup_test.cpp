// Start-up: vault choice, fall-backs and notices, catalog recovery notice,
// font-card reset, the state handed to the application.
#include <gtest/gtest.h>

#include "visual/clip.hpp"
#include "store/db.hpp"
#include "store/library.hpp"
#include "app/recording_app.hpp"
#include "store/library_settings.hpp"
#include "app/startup.hpp"
#include "sync/app.hpp"
#include "testkit.hpp"

namespace {

namespace fs = std::filesystem;

// A temporary HOME with its own configuration folder and Pictures folder.
struct Home {
  // The members below are built from dir, and config_env from config, so the declaration order
  // matters.
  testkit::TempDir dir;
  fs::path config = dir / "config";
  fs::path pictures = dir / "home/Pictures";
  testkit::EnvVar home{"HOME", (dir / "home").c_str()};
  testkit::EnvVar config_env{"CORVANE_CONFIG_DIR", config.c_str()};
  testkit::EnvVar scan{"CORVANE_SCAN_HOME", (dir / "home").c_str()};
  testkit::EnvVar xdg{"XDG_CONFIG_HOME", nullptr};
  // No link sweep: its thread would outlive the test's App.
  testkit::EnvVar offline{"CORVANE_OFFLINE", "1"};
  // Only the home folder is made. The configuration and Pictures folders stay absent, so a test
  // that adds nothing meets the state of a very first start.
  Home() { fs::create_directories(dir / "home"); }
};

// A vault with an identity gets the process's one sync runner, which outlives
// the test's application handle: it must stop emitting to it first.
struct DetachSyncRunner {
  // Declare it after the application handle: locals are destroyed in reverse order, so the detach
  // then runs while the handle still exists. Without a runner it does nothing.
  ~DetachSyncRunner() {
    if (auto* r = vault_sync::app::runner()) r->detach_app();
  }
};

TEST(Startup, FirstStartUsesTheScratchVault) {
  Home h;
  RecordingApp app;
  ASSERT_TRUE(startup::setup(app).has_value());
  auto state = app.state();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->first_run);
  EXPECT_EQ(state->root, h.config / "first-run");
  EXPECT_TRUE(fs::is_directory(h.config / "first-run/originals"));
  // The scratch vault is used but neither listed nor recorded, so it does not count as a choice of
  // the user's.
  EXPECT_TRUE(library::known_vaults(h.config).empty());
  EXPECT_FALSE(library::read_library_path(h.config));
  ASSERT_TRUE(state->clip);
  // Start-up hands over the cell and the vector cache empty; neither the model nor the vectors are
  // loaded yet.
  EXPECT_FALSE(state->clip->loaded());
  EXPECT_FALSE(state->vectors.lock()->has_value());
  EXPECT_FALSE(state->notice.lock()->has_value());

  auto boot = startup::boot_state(app, *state);
  // Comparing the dumped text of ordered JSON also fixes the order of the keys.
  EXPECT_EQ(boot.dump(), nlohmann::ordered_json({{"first_run", true},
                                                 {"default_parent", h.pictures.string()},
                                                 {"default_name", "Corvane"},
                                                 {"icloud_parent", nullptr}})
                             .dump());
  // The main window was made, placed at 92 % of the work area and focused.
  EXPECT_TRUE(app.has_window("main"));
  EXPECT_EQ(app.window_geometry("main")->outer.w, 1766);
  EXPECT_EQ(app.registered_shortcuts().size(), 2u);
}

TEST(Startup, MissingRecordedVaultFallsBackWithNotice) {
  Home h;
  // Neither the vault nor its parent folder exists, as with a drive that is not connected.
  fs::path gone = h.dir / "unplugged/Vault";
  ASSERT_TRUE(library::write_library_path(h.config, gone).has_value());
  auto c = startup::choose_vault(h.config);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->first_run);
  EXPECT_EQ(c->root, h.config / "first-run");
  EXPECT_EQ(*c->notice, "Your library at " + gone.string() +
                            " could not be opened (No such file or directory). Reconnect the drive or choose another "
                            "location.");
  // The missing path must not be created, or an empty vault would stand where the real one
  // belongs.
  EXPECT_FALSE(fs::exists(gone));
  // The record survives the fall-back, so a later start can find the vault once the drive is back.
  EXPECT_EQ(*library::read_library_path(h.config), gone);
}

TEST(Startup, UnwritableVaultGivesTheReadOnlyNotice) {
  Home h;
  fs::path vault = h.dir / "Vault";
  ASSERT_TRUE(library::ensure_dirs(vault).has_value());
  // vault.json as a folder: the vault cannot be given its identity, even as root.
  fs::create_directories(vault / "vault.json");
  ASSERT_TRUE(library::write_library_path(h.config, vault).has_value());
  auto c = startup::choose_vault(h.config);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->first_run);
  // Only the text around the brackets is compared; the reason inside them is left open.
  EXPECT_TRUE(c->notice->starts_with("Your library at " + vault.string() + " is read-only ("));
  EXPECT_TRUE(c->notice->ends_with("). Corvane needs to write there. Choose another location."));
}

TEST(Startup, RecordedVaultInsideTheScratchVaultIsKept) {
  Home h;
  // This vault lies below the scratch folder without being it. It has to be opened as an ordinary
  // recorded vault, and its contents must survive the choice.
  fs::path vault = h.config / "first-run/Mine";
  fs::create_directories(vault);
  testkit::write(vault / "keep.txt", "x");
  ASSERT_TRUE(library::write_library_path(h.config, vault).has_value());
  auto c = startup::choose_vault(h.config);
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(c->first_run);
  EXPECT_EQ(c->root, vault);
  EXPECT_TRUE(fs::exists(vault / "keep.txt"));
}

TEST(Startup, DefaultVaultInPicturesIsRecorded) {
  Home h;
  fs::path d = h.pictures / "Corvane";
  // Nothing is recorded, but a vault folder already stands at the default place. It is taken over
  // without a first run, then recorded and listed as known.
  ASSERT_TRUE(library::ensure_dirs(d).has_value());
  auto c = startup::choose_vault(h.config);
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(c->first_run);
  EXPECT_EQ(c->root, d);
  EXPECT_EQ(*library::read_library_path(h.config), d);
  EXPECT_EQ(library::known_vaults(h.config).size(), 1u);
}

// A vault that arrives with files and no catalog (a restore, a first sync):
// the start-up scan tells the page how far it is, as an import does.
TEST(Startup, ScanOfANewVaultReportsImportProgress) {
  Home h;
  fs::path d = h.pictures / "Corvane";
  ASSERT_TRUE(library::ensure_dirs(d).has_value());
  // Each file goes in a folder named after the first two characters of its digest: "aa01" becomes
  // meta/aa/aa01.corvane. With a char pointer, the 2 is a length; with a std::string it would be a
  // start position.
  for (const char* digest : {"aa01", "bb02", "cc03"})
    testkit::write(d / "meta" / std::string(digest, 2) / (std::string(digest) + ".corvane"),
                   "spec = 1\nname = \"n\"\nkind = \"bookmark\"\n");
  RecordingApp app;
  // Declared after app on purpose, so that it is destroyed first.
  DetachSyncRunner detach;
  ASSERT_TRUE(startup::setup(app).has_value());
  std::vector<nlohmann::json> progress;
  for (const auto& e : app.events())
    if (e.event == "import-progress") progress.push_back(e.payload);
  // Only the last report is fixed, three of three for the three files above; how many come before
  // it is left open.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), (nlohmann::json{{"done", 3}, {"total", 3}}));
}

TEST(Startup, RecoveryNoticeJoinsAnEarlierNotice) {
  Home h;
  startup::VaultChoice c;
  c.catalog = h.dir / "catalog.db";
  c.notice = "Earlier notice.";
  // A page of the letter x is no database, so opening has to go through recovery, and it still
  // must return a working connection.
  testkit::write(c.catalog, std::string(4096, 'x'));
  auto conn = startup::open_catalog(c);
  ASSERT_TRUE(conn.has_value()) << conn.error();
  // The earlier notice is kept in front and the new one added after a single space; with no
  // earlier notice, as below, the new one stands alone.
  EXPECT_EQ(*c.notice, "Earlier notice. " + std::string(db::kRecoveredNotice));
  EXPECT_EQ(startup::merge_notice(std::nullopt, "R."), "R.");
}

TEST(Startup, FontCardsAreResetOncePerVault) {
  Home h;
  fs::path root = h.dir / "vault";
  fs::create_directories(root / "thumbs");
  auto conn = db::open(h.dir / "catalog.db");
  ASSERT_TRUE(conn.has_value());
  // One font and one picture, both done, so that the reset can be seen to touch the font alone.
  ASSERT_TRUE(conn->exec("INSERT INTO assets (hash, path, name, width, height, ratio, kind, thumb_status) VALUES "
                         "('a0a0a0a0a0a0a0a0', 'originals/a0a0a0a0a0a0a0a0.ttf', 'f', 1, 1, 1, "
                         "'font', 'done'), ('b0b0b0b0b0b0b0b0', 'originals/b0b0b0b0b0b0b0b0.png', 'p', 1, 1, 1, 'image', 'done')")
                  .has_value());
  DbHandle db = std::make_shared<db::Db>(std::move(*conn));
  // Thumbnails are found by the item's hash plus a suffix; the font has both a grid and a preview
  // file, and both must go.
  for (const char* name : {"a0a0a0a0a0a0a0a0_grid.jpg", "a0a0a0a0a0a0a0a0_preview.jpg", "b0b0b0b0b0b0b0b0_grid.jpg"}) testkit::write(root / "thumbs" / name, "j");
  startup::reset_font_cards(db, root);
  EXPECT_FALSE(fs::exists(root / "thumbs/a0a0a0a0a0a0a0a0_grid.jpg"));
  EXPECT_FALSE(fs::exists(root / "thumbs/a0a0a0a0a0a0a0a0_preview.jpg"));
  EXPECT_TRUE(fs::exists(root / "thumbs/b0b0b0b0b0b0b0b0_grid.jpg"));
  // This marker file in the vault records that the reset has been done.
  EXPECT_TRUE(fs::exists(root / "thumbs/.fontcards-v2"));
  {
    // The block ends the lock before reset_font_cards is called again on the same database.
    auto c = db->lock();
    // Ordering by hash puts the font (a0...) first and the picture (b0...) second.
    auto st = c->prepare("SELECT thumb_status FROM assets ORDER BY hash");
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->column_text(0), "pending");
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->column_text(0), "done");
  }
  // Stands for a card drawn anew after the reset. With the marker present the second call must
  // leave it, or font cards would be lost at every start.
  testkit::write(root / "thumbs/a0a0a0a0a0a0a0a0_grid.jpg", "new");
  startup::reset_font_cards(db, root);
  EXPECT_TRUE(fs::exists(root / "thumbs/a0a0a0a0a0a0a0a0_grid.jpg"));
}

}  // namespace

TEST(Startup, GeometryOnScreen) {
  // Monitor rectangles are in pixels, window positions in points. The first is 2880 by 1800 at
  // scale 2, so 1440 by 900 points; the second covers 2880 to 4800 across at scale 1.
  std::vector<paths::Monitor> monitors = {{{0, 0, 2880, 1800}, 2.0}, {{2880, 0, 1920, 1080}, 1.0}};
  // The cases sit one point either side of each limit. A top edge may be 8 points above the screen
  // but not 9. At y 839, 61 of the 900 points remain below it and the window passes; at 840
  // exactly 60 remain and it fails. Across, x -599 with width 800 leaves 201 points visible and
  // passes, while 200 is too few.
  struct Case {
    double x, y, w;
    bool ok;
  } cases[] = {
      {100, -8, 800, true},   {100, -9, 800, false},  {100, 839, 800, true},   {100, 840, 800, false},
      {-600, 10, 800, false},  // exactly 200 points over the first monitor
      {-599, 10, 800, true},   {2700, 100, 800, true}, {5000, 100, 800, false},
  };
  // The window at 2700 reaches 3500, so 620 points of it lie on the second monitor; the one at
  // 5000 starts past that monitor's right edge at 4800.
  for (const auto& c : cases)
    EXPECT_EQ(startup::geometry_on_screen(monitors, c.x, c.y, c.w), c.ok) << c.x << "," << c.y;
  // With no monitors, no position counts as on screen.
  EXPECT_FALSE(startup::geometry_on_screen({}, 0, 0, 800));
}
