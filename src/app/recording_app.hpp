// An App without a desktop: it keeps windows, menu items and shortcuts as plain
// records, logs every call, collects events, and answers dialogs from scripted
// queues. Unit tests use it directly; the test bridge builds on it.
//
// Log entries are JSON objects {"call": name, ...arguments}, in call order.
// Dialogs without a scripted answer are cancelled (confirm answers false).
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/app.hpp"

class RecordingApp : public App {
 public:
  struct Event {
    std::string event;
    Json payload;
    std::string target;  // "" = every window
  };

  RecordingApp();
  // The vault watchers started with this handle end first.
  ~RecordingApp() override;

  // --- what happened ----------------------------------------------------------
  std::vector<Json> calls() const;
  std::vector<Json> calls_named(std::string_view name) const;
  std::vector<Event> events() const;
  void clear();

  // --- scripting -------------------------------------------------------------
  void script_confirm(bool answer);
  void script_open(std::optional<std::vector<std::filesystem::path>> answer);
  void script_save(std::optional<std::filesystem::path> answer);
  // Makes open_uri / show_in_file_manager fail with this text ("" = succeed).
  void script_open_failure(std::string error);
  // The next updater built-in `op` ("check", "download_and_install", ...) emits
  // "updater-progress" with each of `progress`, waits `hold_ms`, then answers
  // `answer`: {"value": ...} or {"error": "..."}. Answers queue per op; an op
  // without one is a built-in this App does not have.
  void script_updater(std::string op, Json answer, std::vector<Json> progress = {}, int hold_ms = 0);
  // Shortcuts register_shortcut refuses with "{accelerator} is not a valid shortcut".
  void reject_shortcut(std::string accelerator);
  // Called for every event as it is emitted (the bridge streams them).
  void on_event(std::function<void(const Event&)> listener);
  // Called by quit() before the process ends (default: nothing).
  void on_quit(std::function<void(int)> hook);
  std::set<std::string> registered_shortcuts() const;
  // Displays as the window system lists them (default: one `kScreen`, primary).
  void script_monitors(std::vector<paths::Monitor> monitors);
  // Whether the window holds the focus (nothing: the question fails).
  void script_focus(std::string label, std::optional<bool> focused);
  void script_own_active(bool active);
  void script_pointer(std::optional<std::pair<double, double>> at);
  // A copy to the clipboard offering `targets` (and `image` for picture formats);
  // `own`: made by one of our windows. Advances the change count.
  void script_clipboard(std::vector<std::string> targets, std::optional<ClipboardImage> image, bool own = false);
  // Opacity last set on the window (1 when never set).
  double window_opacity(std::string_view label) const;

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
  Status set_fullscreen(std::string_view label, bool on) override;
  Status set_always_on_top(std::string_view label, bool on) override;
  Status minimize_window(std::string_view label) override;
  Status start_dragging(std::string_view label) override;
  Status set_theme(std::string_view theme) override;
  Status set_menu_item(std::string_view id, std::optional<std::string> label, std::optional<bool> enabled) override;
  Status register_shortcut(std::string_view accelerator) override;
  Status unregister_all_shortcuts() override;
  std::optional<std::expected<Json, std::string>> updater(std::string_view op) override;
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

  // A 1920 x 1080 monitor at the origin, scale 1, work area below a 25 px bar.
  static constexpr paths::Rect kScreen{0, 0, 1920, 1080};
  static constexpr paths::Rect kWorkArea{0, 25, 1920, 1055};

 private:
  struct Window {
    WindowSpec shape;
    paths::Rect rect;
    bool visible = true;
    bool minimized = false;
    bool fullscreen = false;
    bool always_on_top = false;
  };

  void log(Json entry);
  Status window_call(const char* name, std::string_view label);
  // Logs {"call": name, "label": label, "on": on} and sets the window's flag.
  Status window_flag(const char* name, std::string_view label, bool on, bool Window::*flag);

  mutable std::mutex mutex_;
  std::vector<Json> calls_;
  std::vector<Event> events_;
  std::map<std::string, Window, std::less<>> windows_;
  std::map<std::string, Json, std::less<>> menu_;
  std::set<std::string> shortcuts_;
  std::set<std::string> rejected_shortcuts_;
  std::deque<bool> confirms_;
  std::deque<std::optional<std::vector<std::filesystem::path>>> opens_;
  std::deque<std::optional<std::filesystem::path>> saves_;
  struct UpdaterAnswer {
    Json answer;
    std::vector<Json> progress;
    int hold_ms = 0;
  };
  std::map<std::string, std::deque<UpdaterAnswer>, std::less<>> updater_answers_;
  std::string open_failure_;
  std::string clipboard_;
  std::vector<paths::Monitor> monitors_{paths::Monitor{kScreen, 1.0, kWorkArea, true, "Built-in"}};
  std::map<std::string, std::optional<bool>, std::less<>> focus_;
  std::map<std::string, double, std::less<>> opacity_;
  bool own_active_ = false;
  std::optional<std::pair<double, double>> pointer_;
  int64_t clip_count_ = 0;
  std::vector<std::string> clip_targets_;
  std::optional<ClipboardImage> clip_image_;
  std::function<void(const Event&)> listener_;
  std::function<void(int)> quit_hook_;
};
