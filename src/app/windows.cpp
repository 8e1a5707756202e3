// Window, menu and tray commands; see windows.hpp.
#include "app/windows.hpp"

#include <fmt/format.h>

#include <mutex>

#include "store/db.hpp"
#include "base/logger.hpp"
#include "store/library_settings.hpp"
#include "base/text_limits.hpp"

namespace windows {

namespace {

// Carries out tray, shortcut, menu and viewer commands through the App handle. Tray buttons and
// shortcut presses both lead to start_capture, which calls whatever starter was installed last.
// That starter is the only state kept here, guarded by this mutex; windows are found again by
// their labels, and the chosen shortcut is saved through the library settings.
std::mutex g_starter_mutex;
std::function<void(App&, const std::string&)> g_starter;

// "  Ctrl+K " gives a = 2 and a last character at 7, so 6 characters are kept. Blank text gives
// "", which set_capture_shortcut takes as a return to the defaults.
std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  auto a = s.find_first_not_of(ws);
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

void register_defaults(App& app) {
  (void)app.register_shortcut(kDefaultCaptureShortcut);
  (void)app.register_shortcut(kSecondCaptureShortcut);
}

}  // namespace

void set_capture_starter(std::function<void(App&, const std::string&)> starter) {
  std::lock_guard lock(g_starter_mutex);
  g_starter = std::move(starter);
}

void start_capture(App& app, const std::string& mode) {
  std::function<void(App&, const std::string&)> starter;
  {
    std::lock_guard lock(g_starter_mutex);
    // Copied so that the starter runs without the mutex; it may take long or install another
    // starter without blocking on it.
    starter = g_starter;
  }
  if (starter)
    starter(app, mode);
  else
    logger::warn("Corvane", "capture {} requested, but screen capture is not available in this build", mode);
}

void on_shortcut(App& app) { start_capture(app, "area"); }

void tray_action(App& app, std::string id) {
  // Comes before the id is looked at, so every early return below leaves the panel hidden; "hide"
  // needs nothing more.
  if (app.has_window("tray")) (void)app.hide_window("tray");
  if (id == "capture-area") return start_capture(app, "area");
  if (id == "capture-window") return start_capture(app, "window");
  if (id == "capture-window-framed") return start_capture(app, "window-framed");
  if (id == "capture-screen") return start_capture(app, "screen");
  if (id == "hide") return;
  if (id == "quit") app.quit(0);
  if (app.has_window("main")) {
    (void)app.show_window("main");
    if (auto g = app.window_geometry("main"); g && g->minimized) (void)app.unminimize_window("main");
    (void)app.focus_window("main");
  }
  // Sent even when there is no main window, and for ids not named above as well.
  if (id != "open") (void)app.emit("menu", id);
}

std::expected<std::string, std::string> set_capture_shortcut(App& app, AppState& state, std::string accel) {
  std::string wanted = trim(accel);
  // Checked before anything is unregistered, so a text that is too long leaves the present
  // shortcuts working.
  if (auto r = text_limits::check_name(wanted, "A shortcut"); !r) return std::unexpected(r.error());
  if (auto r = app.unregister_all_shortcuts(); !r) return std::unexpected(r.error());
  if (wanted.empty()) {
    register_defaults(app);
    if (auto w = library::write_capture_shortcut(state.config, std::nullopt); !w) return std::unexpected(w.error());
    return std::string(kDefaultCaptureShortcut);
  }
  if (auto r = app.register_shortcut(wanted); !r) {
    // The old shortcuts are already gone at this point; without this a refused choice would leave
    // none registered.
    register_defaults(app);
    return std::unexpected(fmt::format("Could not register this shortcut: {}", text_limits::quote(r.error())));
  }
  // Saved only after registration succeeded, so a refused shortcut never reaches the settings.
  if (auto w = library::write_capture_shortcut(state.config, wanted); !w) return std::unexpected(w.error());
  return wanted;
}

void set_undo_labels(App& app, std::optional<std::string> undo, std::optional<std::string> redo) {
  auto apply = [&](const char* id, const char* word, const std::optional<std::string>& text) {
    // With the text "Delete" the item reads "Undo Delete" and is enabled; without a text it reads
    // "Undo" and is disabled.
    std::string label = text ? fmt::format("{} {}", word, *text) : std::string(word);
    (void)app.set_menu_item(id, label, text.has_value());
  };
  apply("undo", "Undo", undo);
  apply("redo", "Redo", redo);
}

std::expected<void, std::string> open_viewer(App& app, AppState& state, int64_t asset_id) {
  // The label is built from the id, so a second request for item 42 finds "viewer-42" and focuses
  // it instead of opening another.
  std::string label = fmt::format("viewer-{}", asset_id);
  if (app.has_window(label)) {
    (void)app.focus_window(label);
    return {};
  }
  std::string title = "Corvane";
  if (state.db) {
    // The catalog lock ends with this block, before the window is created. A failed look-up or an
    // unknown id keeps the title "Corvane".
    auto conn = state.db->lock();
    auto st = conn->prepare("SELECT COALESCE(NULLIF(title, ''), name) FROM assets WHERE id = ?1");
    if (st) {
      st->bind(1, asset_id);
      if (auto row = st->step(); row && *row)
        if (auto t = st->column_opt_text(0)) title = *t;
    }
  }
  WindowSpec shape;
  shape.label = label;
  shape.query = fmt::format("viewer={}", asset_id);
  shape.title = title;
  shape.width = 960;
  shape.height = 720;
  shape.min_width = 320;
  shape.min_height = 240;
  return app.create_window(shape);
}

void peek_close(App& app) {
  if (app.has_window("peek")) (void)app.close_window("peek");
}

}  // namespace windows
