// Tray actions, the capture shortcut, Undo/Redo labels, viewers and the page
// preview, against the recording App.
#include <gtest/gtest.h>

#include <string>

#include "app/recording_app.hpp"
#include "store/library_settings.hpp"
#include "testkit.hpp"
#include "app/windows.hpp"

namespace {

// The capture starter is one slot shared by the whole process, and its lambda holds this fixture's
// address. The destructor has to clear it, or a later capture would append to a destroyed vector.
// The config folder is set before the app receives the state, so saved settings land inside the
// temporary folder.
struct Fixture {
  testkit::TempDir tmp;
  RecordingApp app;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::vector<std::string> captures;
  Fixture() {
    state->config = tmp / "config";
    app.manage(state);
    windows::set_capture_starter([this](App&, const std::string& mode) { captures.push_back(mode); });
  }
  ~Fixture() { windows::set_capture_starter(nullptr); }
  std::vector<std::string> menu_events() {
    std::vector<std::string> out;
    for (const auto& e : app.events())
      if (e.event == "menu") out.push_back(e.payload.get<std::string>());
    return out;
  }
};

}  // namespace

TEST(WindowCommands, TrayActions) {
  Fixture f;
  WindowSpec main;
  main.label = "main";
  ASSERT_TRUE(f.app.create_window(main));
  WindowSpec tray;
  tray.label = "tray";
  ASSERT_TRUE(f.app.create_window(tray));

  // Only the leading "capture-" is cut off, and the rest is passed on as the mode even if it holds
  // a dash: "capture-window-framed" becomes "window-framed".
  windows::tray_action(f.app, "capture-window-framed");
  windows::tray_action(f.app, "capture-screen");
  EXPECT_EQ(f.captures, (std::vector<std::string>{"window-framed", "screen"}));
  EXPECT_EQ(f.app.calls_named("hide_window").size(), 2u);  // every action hides the panel

  // Resets the recorded calls so that the counts below start from zero. The captures vector
  // belongs to the fixture and keeps its two entries.
  f.app.clear();
  windows::tray_action(f.app, "hide");
  EXPECT_TRUE(f.app.calls_named("focus_window").empty());
  windows::tray_action(f.app, "open");  // forward, nothing emitted
  EXPECT_EQ(f.app.calls_named("focus_window").size(), 1u);
  EXPECT_TRUE(f.menu_events().empty());
  windows::tray_action(f.app, "settings");
  EXPECT_EQ(f.menu_events(), (std::vector<std::string>{"settings"}));

  // The shortcut reaches the same starter as the tray, so its fixed mode "area" lands at the end
  // of the list.
  windows::on_shortcut(f.app);
  EXPECT_EQ(f.captures.back(), "area");
}

TEST(WindowCommands, CaptureShortcutFlows) {
  Fixture f;
  // A new choice replaces the set and is saved.
  auto r = windows::set_capture_shortcut(f.app, *f.state, "  Ctrl+Shift+K ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Ctrl+Shift+K");
  // Comparing the whole set shows that nothing else stays registered beside the new choice. The
  // trimmed text is what gets registered, returned and saved.
  EXPECT_EQ(f.app.registered_shortcuts(), (std::set<std::string>{"Ctrl+Shift+K"}));
  EXPECT_EQ(library::capture_shortcut(f.state->config), "Ctrl+Shift+K");

  // A shortcut the facility refuses: the defaults come back, the saved value stays.
  f.app.reject_shortcut("Ctrl+Q");
  r = windows::set_capture_shortcut(f.app, *f.state, "Ctrl+Q");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not register this shortcut: Ctrl+Q is not a valid shortcut");
  // After a refusal the registered set and the saved choice differ on purpose: both defaults are
  // active while Ctrl+Shift+K remains in the settings.
  EXPECT_EQ(f.app.registered_shortcuts(),
            (std::set<std::string>{"CmdOrCtrl+Shift+M", "CmdOrCtrl+Shift+Semicolon"}));
  EXPECT_EQ(library::capture_shortcut(f.state->config), "Ctrl+Shift+K");

  // Only spaces: the defaults, the saved choice removed.
  r = windows::set_capture_shortcut(f.app, *f.state, "   ");
  ASSERT_TRUE(r);
  // The defaults are a pair, but the result holds one string, so it names just the first of the
  // two.
  EXPECT_EQ(*r, "CmdOrCtrl+Shift+M");
  EXPECT_FALSE(library::capture_shortcut(f.state->config));
}

TEST(WindowCommands, UndoLabelsViewersAndPeek) {
  Fixture f;
  // A missing name means there is nothing to undo or redo. "Rate" gives an enabled "Undo Rate",
  // while nullopt gives a bare, disabled "Redo". One call updates both items, undo first, and the
  // indexes below rely on that order.
  windows::set_undo_labels(f.app, std::string("Rate"), std::nullopt);
  auto calls = f.app.calls_named("set_menu_item");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["id"], "undo");
  EXPECT_EQ(calls[0]["label"], "Undo Rate");
  EXPECT_EQ(calls[0]["enabled"], true);
  EXPECT_EQ(calls[1]["id"], "redo");
  EXPECT_EQ(calls[1]["label"], "Redo");
  EXPECT_EQ(calls[1]["enabled"], false);

  // No catalog row: the viewer still opens, titled "Corvane"; a second call focuses it.
  ASSERT_TRUE(windows::open_viewer(f.app, *f.state, 42));
  ASSERT_TRUE(windows::open_viewer(f.app, *f.state, 42));
  // Covers both calls above: a single entry means the second one found the window by its label,
  // which is built from the id.
  auto made = f.app.calls_named("create_window");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]["label"], "viewer-42");
  EXPECT_EQ(made[0]["query"], "viewer=42");
  EXPECT_EQ(made[0]["title"], "Corvane");
  EXPECT_EQ(f.app.calls_named("focus_window").size(), 1u);

  windows::peek_close(f.app);  // nothing open: nothing happens
  EXPECT_TRUE(f.app.calls_named("close_window").empty());
}

TEST(WindowCommands, PeekTitleRule) {
  struct Case {
    const char* host;
    std::optional<std::string> title;
    const char* want;
  };
  const Case cases[] = {
      {"www.www.a.test", " Title ", "a.test \u00b7 Title"},
      {"www.a.test", "   ", "a.test"},
      {"a.test", std::nullopt, "a.test"},
      {"wwwa.test", "T", "wwwa.test \u00b7 T"},
      {"", " T ", "T"},
      {"a.test", "\u00a0Caf\u00e9\u3000", "a.test \u00b7 Caf\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(windows::peek_title(c.host, c.title), c.want) << c.host;
}

TEST(WindowCommands, PeekOpensThenReusesOneWindow) {
  Fixture f;
  const std::pair<const char*, const char*> refused[] = {
      {"file:///etc/hosts", "Only web links can be previewed."},
      {"mailto:a@b.c", "Only web links can be previewed."},
      {"javascript:alert(1)", "Only web links can be previewed."},
      {"FTP://a.test/x", "Only web links can be previewed."},
      {"not an address", "This is not a web address."},
      {"   ", "This is not a web address."},
      {"http://", "This is not a web address."},
      {"/relative/path", "This is not a web address."},
  };
  for (const auto& [url, error] : refused) {
    auto r = windows::peek_url(f.app, url, std::nullopt);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), error) << url;
  }
  // Checked after the whole table, so a refused address must be turned away before the app is
  // asked for anything.
  EXPECT_TRUE(f.app.calls().empty());

  ASSERT_TRUE(windows::peek_url(f.app, "  https://WWW.A.test/x y \n", std::string(" A page ")));
  auto made = f.app.calls_named("create_window");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]["label"], "peek");
  EXPECT_EQ(made[0]["url"], "https://www.a.test/x%20y");
  EXPECT_EQ(made[0]["query"], "");
  EXPECT_EQ(made[0]["title"], "a.test \u00b7 A page");
  EXPECT_EQ(made[0]["width"], 1100);
  EXPECT_EQ(made[0]["height"], 760);
  EXPECT_EQ(made[0]["min_width"], 480);
  EXPECT_EQ(made[0]["min_height"], 320);
  EXPECT_EQ(made[0]["init_script"], windows::kPeekScript);

  // Clears the recorded calls only; the peek window still exists, which is what sends the next
  // call down the reuse path.
  f.app.clear();
  ASSERT_TRUE(windows::peek_url(f.app, "http://b.test/", std::nullopt));
  std::vector<std::string> calls;
  for (const auto& c : f.app.calls()) calls.push_back(c["call"]);
  // The exact list proves that no second window is created, and its order lets the two checks
  // below use fixed indexes.
  EXPECT_EQ(calls, (std::vector<std::string>{"navigate_window", "set_window_title", "show_window", "focus_window"}));
  EXPECT_EQ(f.app.calls()[0]["url"], "http://b.test/");
  EXPECT_EQ(f.app.calls()[1]["title"], "b.test");

  windows::peek_close(f.app);
  EXPECT_EQ(f.app.calls_named("close_window").size(), 1u);
  EXPECT_FALSE(f.app.has_window("peek"));
}
