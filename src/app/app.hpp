// The application handle and the application-wide state.
//
// `App` is everything core code may ask of the desktop around it: events to the
// pages, windows, menus, global shortcuts, dialogs, the clipboard and the system
// opener. The GTK shell implements it for the desktop, the test bridge for
// headless runs, and tests use `RecordingApp` (app/recording_app.hpp). Core code
// never includes a GTK header; it talks to the desktop only through this class.
//
// Thread rule: every method may be called from any thread. Implementations that
// must act on the GTK main thread post the work there; the methods that answer a
// value (dialogs, look-ups) wait for it. Dialogs block their caller until the user
// answers, so they are never called on the GTK thread itself.
//
// `AppState` is installed once by start-up (`App::manage`) and never replaced;
// commands and background code reach it through `App::state()`, which answers
// null before start-up has installed it.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "base/paths.hpp"
#include "base/protected.hpp"

// The visual model cell of the visual search (filled on first use).
namespace clip {
struct ClipCell;
}  // namespace clip

// Shared handle to the one read-write catalog connection. Lock it for one unit of
// work (`auto conn = handle->lock();`), never twice, and do file work outside it.
using DbHandle = std::shared_ptr<db::Db>;
// The read-only connection of the same catalog, behind its own mutex.
using ReaderHandle = std::shared_ptr<db::Reader>;

// Item id and its visual vector, as cached by the visual search.
using VectorCache = std::vector<std::pair<int64_t, std::vector<float>>>;

struct AppState {
  DbHandle db;                                   // read-write catalog connection
  ReaderHandle reader;                           // read-only catalog connection
  std::filesystem::path root;                    // the vault folder in use (scratch vault in first-run mode)
  std::filesystem::path config;                  // the configuration folder
  Protected<std::optional<std::string>> notice;    // start-up notice, taken once by `take_notice`
  std::shared_ptr<clip::ClipCell> clip;          // visual model cell; empty at start
  Protected<std::optional<VectorCache>> vectors;   // cached visual vectors; empty at start
  bool first_run = false;                        // the scratch vault is in use
};

// A window the shell creates. Every window shows the embedded page; `query` picks
// its role ("" for main, "tray=1", "viewer=12", "bar=1"). A window with `url` set
// shows that outside page instead (the page preview "peek"), without the command
// bridge or our schemes, following only http and https navigations; a "corvane:"
// navigation in it is refused and closes the window.
struct WindowSpec {
  std::string label;
  std::string query;
  std::string url;
  std::string init_script;                      // outside pages: run in every page before its own scripts
  std::string title = "Corvane";
  double width = 800, height = 600;            // logical points
  double min_width = 0, min_height = 0;
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool transparent = false;
  bool floating_panel = false;                  // non-activating panel (accept-focus false, sticky)
  bool center = false;
  std::optional<std::pair<double, double>> position;  // logical points
};

enum class DialogKind { Info, Warning, Error };

struct MessageDialog {
  std::string title;
  std::string text;
  DialogKind kind = DialogKind::Info;
  std::string ok_label;      // empty: the toolkit's default
  std::string cancel_label;  // confirm/ask only
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct FileDialog {
  std::string title;
  std::optional<std::filesystem::path> default_path;
  std::vector<FileFilter> filters;
  bool directory = false;  // open: pick folders instead of files
  bool multiple = false;   // open: allow several
};

// Geometry of a window in physical pixels with its scale factor, and its state.
struct WindowGeometry {
  paths::Rect outer;
  double scale = 1.0;
  bool minimized = false;
  bool visible = true;
  bool fullscreen = false;
  bool always_on_top = false;  // also for windows created always on top or as floating panels
};

class App {
 public:
  using Json = nlohmann::json;
  using Status = std::expected<void, std::string>;

  virtual ~App() = default;

  // --- managed state (the same for every implementation) -------------------
  // Null until start-up has called `manage`.
  std::shared_ptr<AppState> state() const { return std::atomic_load(&state_); }
  void manage(std::shared_ptr<AppState> state) { std::atomic_store(&state_, std::move(state)); }

  // --- events ---------------------------------------------------------------
  // To every window, except "bar-show" and "bar-hover", which go to the window
  // "capture-bar" only. An error names the failure; callers may ignore it.
  virtual Status emit(std::string_view event, const Json& payload) = 0;
  // To the window with that label only.
  virtual Status emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;

  // --- windows ----------------------------------------------------------------
  virtual std::vector<std::string> window_labels() = 0;
  virtual bool has_window(std::string_view label) = 0;
  // Creates the window; an existing label is an error ("a window labelled {} exists").
  virtual Status create_window(const WindowSpec& shape) = 0;
  virtual Status show_window(std::string_view label) = 0;
  virtual Status hide_window(std::string_view label) = 0;
  virtual Status unminimize_window(std::string_view label) = 0;
  virtual Status focus_window(std::string_view label) = 0;
  virtual Status close_window(std::string_view label) = 0;
  virtual Status set_window_title(std::string_view label, std::string_view title) = 0;
  // Loads `url` in a window showing an outside page; a window of our own page
  // is an error ("window {} shows the application page").
  virtual Status navigate_window(std::string_view label, std::string_view url) = 0;
  virtual std::optional<WindowGeometry> window_geometry(std::string_view label) = 0;
  // Position and size in physical pixels.
  virtual Status set_window_rect(std::string_view label, const paths::Rect& rect) = 0;
  // Work area (physical pixels) of the monitor the window is on.
  virtual std::optional<paths::Rect> window_work_area(std::string_view label) = 0;
  virtual std::vector<paths::Monitor> monitors() = 0;
  // Shows, unminimises and focuses the main window (second start, tray "open").
  virtual void present_main() = 0;

  // --- the page's own window controls (the built-ins "window.*") -------------
  virtual Status set_fullscreen(std::string_view label, bool on) = 0;
  virtual Status set_always_on_top(std::string_view label, bool on) = 0;
  virtual Status minimize_window(std::string_view label) = 0;
  // Moves the window with the pointer while the button that went down on the
  // page's drag region is held. Error when there is no pointer.
  virtual Status start_dragging(std::string_view label) = 0;
  // The pages' colour theme: "light", "dark" or "system" (the desktop's). A
  // desktop with one theme for the whole process applies it to every window.
  virtual Status set_theme(std::string_view theme) = 0;

  // --- the updater (the built-ins "updater.*") ---------------------------------
  // Runs the updater built-in `op` ("check", "download", "install",
  // "download_and_install"; blocks on the network) and answers as the page
  // expects it. Nothing for an op the desktop does not have; an App without
  // an updater has none.
  virtual std::optional<std::expected<Json, std::string>> updater(std::string_view op) {
    (void)op;
    return std::nullopt;
  }

  // --- menus, tray and global shortcuts --------------------------------------
  // Changes a plain menu item; a missing menu or item is an error the caller may ignore.
  virtual Status set_menu_item(std::string_view id, std::optional<std::string> label,
                               std::optional<bool> enabled) = 0;
  virtual Status register_shortcut(std::string_view accelerator) = 0;
  virtual Status unregister_all_shortcuts() = 0;

  // --- dialogs (block until answered) ----------------------------------------
  virtual void message(const MessageDialog& dialog) = 0;
  // True when the user chose OK / Yes.
  virtual bool confirm(const MessageDialog& dialog) = 0;
  // Nothing when cancelled.
  virtual std::optional<std::vector<std::filesystem::path>> open_dialog(const FileDialog& dialog) = 0;
  virtual std::optional<std::filesystem::path> save_dialog(const FileDialog& dialog) = 0;

  // --- clipboard --------------------------------------------------------------
  virtual std::optional<std::string> clipboard_text() = 0;
  virtual Status set_clipboard_text(std::string_view text) = 0;

  // --- the system around us ---------------------------------------------------
  // Opens an already checked URI in the user's default application, without waiting.
  virtual Status open_uri(std::string_view uri) = 0;
  // Shows the item of a file:// URI selected in the file manager.
  virtual Status show_in_file_manager(std::string_view file_uri) = 0;
  // Adds a folder to the asset scheme's scope.
  virtual Status allow_asset_path(const std::filesystem::path& folder, bool recursive) = 0;
  // Ends the event loop and the process with `code`. Does not return.
  [[noreturn]] virtual void quit(int code) = 0;

 private:
  std::shared_ptr<AppState> state_;
};
