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
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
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
// The decoded text embeddings of the search by meaning (made on first use).
namespace ai {
struct TextIndex;
}  // namespace ai

// Shared handle to the one read-write catalog connection. Lock it for one unit of
// work (`auto conn = handle->lock();`), never twice, and do file work outside it.
using DbHandle = std::shared_ptr<db::Db>;
// The read-only connection of the same catalog, behind its own mutex.
using ReaderHandle = std::shared_ptr<db::Reader>;

// Item id and its visual vector, as cached by the visual search.
using VectorCache = std::vector<std::pair<int64_t, std::vector<float>>>;

// The visual vectors as the ranking reads them (visual/clip_index.hpp): one
// immutable list shared by every reader, since a copy per query of a large
// library's index (200 MB) costs more than the ranking itself.
struct VectorCacheSlot {
  std::shared_ptr<const VectorCache> list;  // null: absent, read again from the catalog
  // Counts the drops, so that a read that began before a drop does not store
  // the list it read (it may lack the vector whose write caused the drop).
  uint64_t drops = 0;

  bool has_value() const { return list != nullptr; }
  void reset() {
    list.reset();
    ++drops;
  }
};

struct AppState {
  DbHandle db;                                   // read-write catalog connection
  ReaderHandle reader;                           // read-only catalog connection
  std::filesystem::path root;                    // the vault folder in use (scratch vault in first-run mode)
  std::filesystem::path config;                  // the configuration folder
  Protected<std::optional<std::string>> notice;    // start-up notice, taken once by `take_notice`
  std::shared_ptr<clip::ClipCell> clip;          // visual model cell; empty at start
  Protected<VectorCacheSlot> vectors;              // cached visual vectors; empty at start
  // Bumped by the visual model's removal: an index build that started before it
  // writes nothing after it.
  std::atomic<uint64_t> clip_epoch{0};
  Protected<std::shared_ptr<ai::TextIndex>> text_index;  // cached text embeddings; made on first use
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
  bool hover_events = false;                    // emits "bar-hover" true/false to itself as the pointer comes and goes
  bool center = false;
  std::optional<std::pair<double, double>> position;  // logical points
};

enum class DialogKind { Info, Warning, Error };

// A picture on the clipboard: 8-bit RGBA rows without padding.
struct ClipboardImage {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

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
  // Runs `work` to its end while the windows stay alive: a shell with an event
  // loop runs it on a thread of its own and keeps serving the loop meanwhile, so
  // the window paints and its page hears events. Without a loop, in place.
  virtual void run_beside_loop(const std::function<void()>& work) { work(); }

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
  // Counts changes of the clipboard's owner since start (0 at start). A change
  // whose new owner is one of our own windows is also stored in `clipwatch::OWN`
  // by the implementation, so that our own copies are never offered back.
  virtual int64_t clipboard_change_count() { return 0; }
  // The formats the clipboard's owner offers (MIME types and X11 target names).
  virtual std::vector<std::string> clipboard_targets() { return {}; }
  // The clipboard's picture; nothing when there is none or it cannot be read.
  virtual std::optional<ClipboardImage> clipboard_image() { return std::nullopt; }
  // Puts the picture on the clipboard (offered as PNG and the usual image formats).
  // Errors: "Empty image", the window system's text.
  virtual Status set_clipboard_image(const ClipboardImage& image) {
    (void)image;
    return std::unexpected("The clipboard is not available.");
  }

  // --- windows seen by screen capture -------------------------------------------
  // Whether the window holds the keyboard focus; nothing when it is unknown.
  virtual std::optional<bool> window_focused(std::string_view label) {
    (void)label;
    return std::nullopt;
  }
  // Whether one of our windows is the active (frontmost) window of the desktop.
  virtual bool own_window_active() { return false; }
  // Whole-window opacity, 0 transparent to 1 opaque (_NET_WM_WINDOW_OPACITY).
  virtual Status set_window_opacity(std::string_view label, double opacity) {
    (void)label, (void)opacity;
    return std::unexpected("opacity is not available");
  }
  // The window system's id of the window's top level (an X11 XID); nothing
  // without a window or before it is realised.
  virtual std::optional<uint64_t> native_window_id(std::string_view label) {
    (void)label;
    return std::nullopt;
  }
  // The pointer's position on the screen in physical pixels.
  virtual std::optional<std::pair<double, double>> pointer_position() { return std::nullopt; }
  // Starts dragging one file out of the window (offered as text/uri-list) with
  // `icon` as the drag picture. Error: the window system's text.
  virtual Status start_file_drag(std::string_view label, const std::filesystem::path& file,
                                 const std::filesystem::path& icon) {
    (void)label, (void)file, (void)icon;
    return std::unexpected("dragging is not available");
  }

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
