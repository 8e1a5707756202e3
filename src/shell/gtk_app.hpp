// The desktop `App`: GTK windows with WebKit views, the command channel, events,
// dialogs, clipboard, menus, global shortcuts and the tray. One per process.
//
// Thread rule: every method may be called from any thread. GTK work runs on the
// GTK thread; callers on other threads wait for it when the method answers a
// value, and return at once otherwise (events, window changes that answer only
// a status still wait, so that a caller sees the result of its call).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "shell/window_logic.hpp"

namespace shell {

inline constexpr std::string_view kAppOrigin = "corvane://app/";

struct WindowEntry {
  std::string label;
  GtkWindow* window = nullptr;
  GtkBox* box = nullptr;                          // holds the menu bar (main) and the view
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;    // only on windows showing our own page
  bool app_page = false;
  bool fullscreen = false;
  bool on_top = false;
};

class GtkApp final : public App {
 public:
  GtkApp();

  // --- App ---------------------------------------------------------------------
  Status emit(std::string_view event, const Json& payload) override;
  Status emit_to(std::string_view label, std::string_view event, const Json& payload) override;
  std::vector<std::string> window_labels() override;
  bool has_window(std::string_view label) override;
  Status create_window(const WindowSpec& shape) override;
  Status show_window(std::string_view label) override;
  Status hide_window(std::string_view label) override;
  Status unminimize_window(std::string_view label) override;
  Status focus_window(std::string_view label) override;
  Status close_window(std::string_view label) override;
  Status set_window_title(std::string_view label, std::string_view title) override;
  Status navigate_window(std::string_view label, std::string_view url) override;
  std::optional<WindowGeometry> window_geometry(std::string_view label) override;
  Status set_window_rect(std::string_view label, const paths::Rect& rect) override;
  std::optional<paths::Rect> window_work_area(std::string_view label) override;
  std::vector<paths::Monitor> monitors() override;
  void present_main() override;
  void run_beside_loop(const std::function<void()>& work) override;
  Status set_fullscreen(std::string_view label, bool on) override;
  Status set_always_on_top(std::string_view label, bool on) override;
  Status minimize_window(std::string_view label) override;
  Status start_dragging(std::string_view label) override;
  Status set_theme(std::string_view theme) override;
  std::optional<std::expected<Json, std::string>> updater(std::string_view op) override;
  Status set_menu_item(std::string_view id, std::optional<std::string> label, std::optional<bool> enabled) override;
  Status register_shortcut(std::string_view accelerator) override;
  Status unregister_all_shortcuts() override;
  void message(const MessageDialog& dialog) override;
  bool confirm(const MessageDialog& dialog) override;
  std::optional<std::vector<std::filesystem::path>> open_dialog(const FileDialog& dialog) override;
  std::optional<std::filesystem::path> save_dialog(const FileDialog& dialog) override;
  std::optional<std::string> clipboard_text() override;
  Status set_clipboard_text(std::string_view text) override;
  int64_t clipboard_change_count() override;
  std::vector<std::string> clipboard_targets() override;
  std::optional<ClipboardImage> clipboard_image() override;
  Status set_clipboard_image(const ClipboardImage& image) override;
  std::optional<bool> window_focused(std::string_view label) override;
  bool own_window_active() override;
  Status set_window_opacity(std::string_view label, double opacity) override;
  std::optional<uint64_t> native_window_id(std::string_view label) override;
  std::optional<std::pair<double, double>> pointer_position() override;
  Status start_file_drag(std::string_view label, const std::filesystem::path& file,
                         const std::filesystem::path& icon) override;
  Status open_uri(std::string_view uri) override;
  Status show_in_file_manager(std::string_view file_uri) override;
  Status allow_asset_path(const std::filesystem::path& folder, bool recursive) override;
  [[noreturn]] void quit(int code) override;

  // Ends the process with `code`: the main window's geometry is saved, then
  // `startup::exit_cleanly`. GTK thread only.
  [[noreturn]] void finish(int code);

  // --- the shell's own ------------------------------------------------------------
  // GTK thread only.
  WindowEntry* find(std::string_view label);
  WindowEntry* find_by_content(WebKitUserContentManager* content);
  WindowEntry* find_by_view(WebKitWebView* view);
  // Drops a destroyed window from the registry.
  void forget(std::string_view label);

  // Runs `f` on the GTK thread and answers its result.
  template <typename F>
  auto on_gtk(F&& f) -> decltype(f()) {
    if (std::this_thread::get_id() == gtk_thread_) return f();
    using R = decltype(f());
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto result = task->get_future();
    post([task] { (*task)(); });
    return result.get();
  }
  // Queues `f` on the GTK thread.
  static void post(std::function<void()> f);
  bool on_gtk_thread() const { return std::this_thread::get_id() == gtk_thread_; }

  // The configuration folder once start-up knows it (geometry saves, quit).
  void set_config(const std::filesystem::path& config) { config_ = config; }
  const std::filesystem::path& config() const { return config_; }

  // Menu items by id, filled by the menu bar (GTK thread).
  std::map<std::string, GtkWidget*, std::less<>> menu_items;
  GtkAccelGroup* accel_group = nullptr;

  // Global shortcuts in force, in GTK accelerator form (GTK thread).
  std::vector<std::string> bound_shortcuts;
  std::function<void()> on_shortcut;

  // A script added after the page API to every window of our page that opens
  // later: tests and benchmarks measure the page with it; empty in the
  // application (GTK thread).
  std::string extra_page_script;

  // Tray panel state (GTK thread).
  uint64_t tray_hidden_at_ms = 0;

  // Main window geometry throttle, set when the handler is attached.
  std::unique_ptr<SaveThrottle> save_throttle;

  // Owner changes of the CLIPBOARD selection since start (capture_support.cpp).
  std::atomic<int64_t> clipboard_changes{0};

  WebKitWebContext* app_context = nullptr;    // our page: app and asset schemes
  WebKitWebContext* outside_context = nullptr;  // outside pages: neither scheme, no channel

 private:
  std::thread::id gtk_thread_;
  std::filesystem::path config_;
  std::map<std::string, std::unique_ptr<WindowEntry>, std::less<>> windows_;
  Status create_on_gtk(const WindowSpec& shape);
  void deliver(WindowEntry& w, const std::string& script);
};

// The process's one desktop application (created by `run`).
GtkApp& gtk_app();
GtkApp* gtk_app_if_any();
void set_gtk_app(GtkApp* app);

// Schemes (schemes.cpp) and the command channel (channel.cpp).
void register_schemes(WebKitWebContext* app_context);
void attach_channel(GtkApp& app, WindowEntry& w);

// System-wide shortcuts (hotkeys.cpp): grabs the parsed accelerator and answers
// its GTK form; presses call the App's `on_shortcut`.
std::expected<std::string, std::string> grab_shortcut(std::string_view accelerator);
void ungrab_all_shortcuts();
// Runs the App's `on_shortcut` (called by the grab filter).
void fire_shortcut();

// Main-window geometry (windows.cpp).
void save_window_geometry(GtkApp& app, const std::filesystem::path& config);

// Tray panel toggle at an icon rectangle (tray.cpp).
void toggle_tray_panel(GtkApp& app, const IconRect& icon);

// Clipboard owner counting and the pointer's coming and going over a window that
// asked for it (capture_support.cpp). GTK thread.
void watch_clipboard(GtkApp& app);
void watch_hover(WindowEntry& w);

// The menu handler (menu.cpp).
void on_menu_event(GtkApp& app, std::string_view id);

}  // namespace shell
