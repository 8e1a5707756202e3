// Tray actions, the capture shortcut, Undo/Redo labels, viewers and the page
// preview, against the recording App.
#include <gtest/gtest.h>

#include <string>

#include "app/recording_app.hpp"
#include "store/library_settings.hpp"
#include "testkit.hpp"
#include "app/windows.hpp"

namespace {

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

  windows::tray_action(f.app, "capture-window-framed");
  windows::tray_action(f.app, "capture-screen");
  EXPECT_EQ(f.captures, (std::vector<std::string>{"window-framed", "screen"}));
  EXPECT_EQ(f.app.calls_named("hide_window").size(), 2u);  // every action hides the panel

  f.app.clear();
  windows::tray_action(f.app, "hide");
  EXPECT_TRUE(f.app.calls_named("focus_window").empty());
  windows::tray_action(f.app, "open");  // forward, nothing emitted
  EXPECT_EQ(f.app.calls_named("focus_window").size(), 1u);
  EXPECT_TRUE(f.menu_events().empty());
  windows::tray_action(f.app, "settings");
  EXPECT_EQ(f.menu_events(), (std::vector<std::string>{"settings"}));

  windows::on_shortcut(f.app);
  EXPECT_EQ(f.captures.back(), "area");
}

TEST(WindowCommands, CaptureShortcutFlows) {
  Fixture f;
  // A new choice replaces the set and is saved.
  auto r = windows::set_capture_shortcut(f.app, *f.state, "  Ctrl+Shift+K ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Ctrl+Shift+K");
  EXPECT_EQ(f.app.registered_shortcuts(), (std::set<std::string>{"Ctrl+Shift+K"}));
  EXPECT_EQ(library::capture_shortcut(f.state->config), "Ctrl+Shift+K");

  // A shortcut the facility refuses: the defaults come back, the saved value stays.
  f.app.reject_shortcut("Ctrl+Q");
  r = windows::set_capture_shortcut(f.app, *f.state, "Ctrl+Q");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not register this shortcut: Ctrl+Q is not a valid shortcut");
  EXPECT_EQ(f.app.registered_shortcuts(),
            (std::set<std::string>{"CmdOrCtrl+Shift+M", "CmdOrCtrl+Shift+Semicolon"}));
  EXPECT_EQ(library::capture_shortcut(f.state->config), "Ctrl+Shift+K");

  // Only spaces: the defaults, the saved choice removed.
  r = windows::set_capture_shortcut(f.app, *f.state, "   ");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "CmdOrCtrl+Shift+M");
  EXPECT_FALSE(library::capture_shortcut(f.state->config));
}

TEST(WindowCommands, UndoLabelsViewersAndPeek) {
  Fixture f;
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
  auto made = f.app.calls_named("create_window");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]["label"], "viewer-42");
  EXPECT_EQ(made[0]["query"], "viewer=42");
  EXPECT_EQ(made[0]["title"], "Corvane");
  EXPECT_EQ(f.app.calls_named("focus_window").size(), 1u);

  windows::peek_close(f.app);  // nothing open: nothing happens
  EXPECT_TRUE(f.app.calls_named("close_window").empty());
}
