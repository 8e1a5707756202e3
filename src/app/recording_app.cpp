// The desktop-less App; see recording_app.hpp.
#include "app/recording_app.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "base/util.hpp"
#include "app/watcher.hpp"
#include "capture/clipwatch.hpp"

namespace {

// The custom items of the menu bar, all enabled at start.
constexpr const char* kMenuIds[] = {
    "check-updates", "settings", "import-files", "import-fonts", "import", "curator", "vaults", "move-library",
    "capture-area", "capture-window", "capture-window-framed", "capture-screen", "undo", "redo", "center-fill",
    "feedback", "help-docs"};

// Paths are raw bytes on Linux, while nlohmann::json throws when it dumps a string that is not
// valid UTF-8, so each path goes through here before it enters a log entry.
std::string path_text(const std::filesystem::path& p) { return util::utf8_lossy(p.native()); }

nlohmann::json dialog_json(const MessageDialog& d) {
  // Any kind other than Error and Warning is written as "info".
  const char* kind = d.kind == DialogKind::Error ? "error" : d.kind == DialogKind::Warning ? "warning" : "info";
  return {{"title", d.title}, {"message", d.text}, {"kind", kind}};
}

}  // namespace

RecordingApp::RecordingApp() {
  for (const char* id : kMenuIds) menu_[id] = {{"label", nullptr}, {"enabled", true}};
}

// The destructor body runs before the members are destroyed, so the mutex, the logs and the
// scripted state are all still there while the watcher is being stopped.
RecordingApp::~RecordingApp() { watcher::stop(*this); }

// Takes mutex_ itself, so callers log first and take their own guard afterwards, never the other
// way round. A call is therefore recorded even when it goes on to fail, for example on an unknown
// window label, and another thread may get in between the log entry and the change of state.
void RecordingApp::log(Json entry) {
  std::lock_guard guard(mutex_);
  calls_.push_back(std::move(entry));
}

std::vector<nlohmann::json> RecordingApp::calls() const {
  std::lock_guard guard(mutex_);
  return calls_;
}

// Returns copies in the order the calls were made. An entry without a "call" key counts as having
// an empty name.
std::vector<nlohmann::json> RecordingApp::calls_named(std::string_view name) const {
  std::lock_guard guard(mutex_);
  std::vector<Json> out;
  for (const Json& c : calls_)
    if (c.value("call", "") == name) out.push_back(c);
  return out;
}

std::vector<RecordingApp::Event> RecordingApp::events() const {
  std::lock_guard guard(mutex_);
  return events_;
}

// Empties the two records only. Windows, menu state, shortcuts, clipboard contents and scripted
// answers that are still queued stay as they are.
void RecordingApp::clear() {
  std::lock_guard guard(mutex_);
  calls_.clear();
  events_.clear();
}

// Scripted dialog answers form queues, one for each kind of dialog: every dialog shown takes the
// oldest answer, so a test scripts them in the order in which the dialogs will come.
void RecordingApp::script_confirm(bool answer) {
  std::lock_guard guard(mutex_);
  confirms_.push_back(answer);
}
// A scripted nullopt stands for a cancelled dialog and uses up its place in the queue like a real
// choice.
void RecordingApp::script_open(std::optional<std::vector<std::filesystem::path>> answer) {
  std::lock_guard guard(mutex_);
  opens_.push_back(std::move(answer));
}
void RecordingApp::script_save(std::optional<std::filesystem::path> answer) {
  std::lock_guard guard(mutex_);
  saves_.push_back(std::move(answer));
}
// The text stays in force for every later open_uri and show_in_file_manager until it is replaced;
// an empty string means that opening succeeds again.
void RecordingApp::script_open_failure(std::string error) {
  std::lock_guard guard(mutex_);
  open_failure_ = std::move(error);
}
// Each op has its own queue. The answer is an object holding either "value" or "error"; progress
// payloads are emitted before it is returned, and hold_ms delays it after the last of them.
void RecordingApp::script_updater(std::string op, Json answer, std::vector<Json> progress, int hold_ms) {
  std::lock_guard guard(mutex_);
  updater_answers_[std::move(op)].push_back({std::move(answer), std::move(progress), hold_ms});
}

// Nullopt means that nothing is scripted for op, and such a call leaves no log entry. Otherwise
// one answer is used up, even if it is an error.
std::optional<std::expected<nlohmann::json, std::string>> RecordingApp::updater(std::string_view op) {
  UpdaterAnswer next;
  {
    std::lock_guard guard(mutex_);
    auto it = updater_answers_.find(op);
    if (it == updater_answers_.end() || it->second.empty()) return std::nullopt;
    // The answer is moved out and the lock released before the rest runs, because log and emit
    // take mutex_ themselves and the sleep would otherwise block every other call on this object.
    next = std::move(it->second.front());
    it->second.pop_front();
  }
  log({{"call", "updater"}, {"op", op}});
  for (const Json& p : next.progress) (void)emit("updater-progress", p);
  if (next.hold_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(next.hold_ms));
  // An "error" key wins over "value". A string is passed on as it is and anything else as its JSON
  // text, so {"error":{"code":5}} fails with the text {"code":5}.
  if (next.answer.is_object() && next.answer.contains("error"))
    return std::unexpected(next.answer["error"].is_string() ? next.answer["error"].get<std::string>() : next.answer["error"].dump());
  // An answer with neither key, or one that is not an object, succeeds with null.
  return next.answer.is_object() && next.answer.contains("value") ? next.answer["value"] : Json(nullptr);
}

// Compared later as exact text, so another spelling of the same key combination is not rejected.
void RecordingApp::reject_shortcut(std::string accelerator) {
  std::lock_guard guard(mutex_);
  rejected_shortcuts_.insert(std::move(accelerator));
}
// There is one listener at a time: a new one replaces the last, and an empty function removes it.
// It runs on whichever thread emits the event.
void RecordingApp::on_event(std::function<void(const Event&)> listener) {
  std::lock_guard guard(mutex_);
  listener_ = std::move(listener);
}
void RecordingApp::on_quit(std::function<void(int)> hook) {
  std::lock_guard guard(mutex_);
  quit_hook_ = std::move(hook);
}
std::set<std::string> RecordingApp::registered_shortcuts() const {
  std::lock_guard guard(mutex_);
  return shortcuts_;
}

// The event is stored before the listener hears of it, so a listener that reads events() finds it
// there. An empty target means the event was not addressed to one window.
App::Status RecordingApp::emit(std::string_view event, const Json& payload) {
  // The capture bar's own events reach the capture bar only.
  std::string target = (event == "bar-show" || event == "bar-hover") ? "capture-bar" : "";
  Event e{std::string(event), payload, target};
  std::function<void(const Event&)> listener;
  {
    std::lock_guard guard(mutex_);
    events_.push_back(e);
    // The listener is copied under the lock and called after it is released, so it may call back
    // into this object or replace itself. With several emitting threads, listeners can therefore
    // run in another order than the one in events_.
    listener = listener_;
  }
  if (listener) listener(e);
  return {};
}

// The label is recorded without a check, so an event sent to a window that does not exist still
// succeeds and reaches the listener.
App::Status RecordingApp::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  Event e{std::string(event), payload, std::string(label)};
  std::function<void(const Event&)> listener;
  {
    std::lock_guard guard(mutex_);
    events_.push_back(e);
    listener = listener_;
  }
  if (listener) listener(e);
  return {};
}

std::vector<std::string> RecordingApp::window_labels() {
  std::lock_guard guard(mutex_);
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

bool RecordingApp::has_window(std::string_view label) {
  std::lock_guard guard(mutex_);
  return windows_.find(label) != windows_.end();
}

// A second window with the same label is refused and the first is left untouched, though the
// attempt is logged. A new window sits at 0,0 with the requested size.
App::Status RecordingApp::create_window(const WindowSpec& shape) {
  log({{"call", "create_window"}, {"label", shape.label}, {"query", shape.query}, {"url", shape.url},
       {"title", shape.title}, {"width", shape.width}, {"height", shape.height}, {"min_width", shape.min_width},
       {"min_height", shape.min_height}, {"init_script", shape.init_script}});
  std::lock_guard guard(mutex_);
  if (windows_.find(shape.label) != windows_.end())
    return std::unexpected(fmt::format("a window labelled {} exists", shape.label));
  // A floating panel counts as always on top even when its specification does not ask for it.
  Window w{shape, {0, 0, shape.width, shape.height}, shape.visible, false, false,
           shape.always_on_top || shape.floating_panel};
  windows_.emplace(shape.label, std::move(w));
  return {};
}

// Shared body of the window calls that take only a label. The name is both the log entry and the
// choice of state change; focus_window and start_dragging match none of the cases below, so they
// only check that the window exists.
App::Status RecordingApp::window_call(const char* name, std::string_view label) {
  log({{"call", name}, {"label", label}});
  std::lock_guard guard(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(fmt::format("window not found: {}", label));
  // As a string_view the name is compared by its characters; comparing the const char* itself
  // would compare addresses.
  std::string_view n = name;
  if (n == "show_window") it->second.visible = true;
  if (n == "hide_window") it->second.visible = false;
  if (n == "unminimize_window") it->second.minimized = false;
  if (n == "minimize_window") it->second.minimized = true;
  // Erasing invalidates the iterator, so this has to stay the last use of it.
  if (n == "close_window") windows_.erase(it);
  return {};
}

App::Status RecordingApp::show_window(std::string_view label) { return window_call("show_window", label); }
App::Status RecordingApp::hide_window(std::string_view label) { return window_call("hide_window", label); }
App::Status RecordingApp::unminimize_window(std::string_view label) { return window_call("unminimize_window", label); }
App::Status RecordingApp::focus_window(std::string_view label) { return window_call("focus_window", label); }
App::Status RecordingApp::close_window(std::string_view label) { return window_call("close_window", label); }
App::Status RecordingApp::minimize_window(std::string_view label) { return window_call("minimize_window", label); }
App::Status RecordingApp::start_dragging(std::string_view label) { return window_call("start_dragging", label); }

// The pointer to member picks which bool of Window to set, so one body serves both setters below.
App::Status RecordingApp::window_flag(const char* name, std::string_view label, bool on, bool Window::*flag) {
  log({{"call", name}, {"label", label}, {"on", on}});
  std::lock_guard guard(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(fmt::format("window not found: {}", label));
  it->second.*flag = on;
  return {};
}

App::Status RecordingApp::set_fullscreen(std::string_view label, bool on) {
  return window_flag("set_fullscreen", label, on, &Window::fullscreen);
}
App::Status RecordingApp::set_always_on_top(std::string_view label, bool on) {
  return window_flag("set_always_on_top", label, on, &Window::always_on_top);
}

App::Status RecordingApp::set_theme(std::string_view theme) {
  log({{"call", "set_theme"}, {"theme", theme}});
  return {};
}

App::Status RecordingApp::set_window_title(std::string_view label, std::string_view title) {
  log({{"call", "set_window_title"}, {"label", label}, {"title", title}});
  std::lock_guard guard(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(fmt::format("window not found: {}", label));
  it->second.shape.title = title;
  return {};
}

// Only a window created with a URL of its own can be navigated. One with an empty url shows the
// application page and is refused, so it never gains a URL this way.
App::Status RecordingApp::navigate_window(std::string_view label, std::string_view url) {
  log({{"call", "navigate_window"}, {"label", label}, {"url", url}});
  std::lock_guard guard(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(fmt::format("window not found: {}", label));
  if (it->second.shape.url.empty()) return std::unexpected(fmt::format("window {} shows the application page", label));
  it->second.shape.url = url;
  return {};
}

// Built from the recorded state and not logged. The second field is 1.0 for every window, whatever
// monitors have been scripted.
std::optional<WindowGeometry> RecordingApp::window_geometry(std::string_view label) {
  std::lock_guard guard(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  const Window& w = it->second;
  return WindowGeometry{w.rect, 1.0, w.minimized, w.visible, w.fullscreen, w.always_on_top};
}

App::Status RecordingApp::set_window_rect(std::string_view label, const paths::Rect& r) {
  log({{"call", "set_window_rect"}, {"label", label}, {"x", r.x}, {"y", r.y}, {"width", r.w}, {"height", r.h}});
  std::lock_guard guard(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(fmt::format("window not found: {}", label));
  it->second.rect = r;
  return {};
}

// No guard here, because has_window takes the lock itself. Every existing window gets the same
// fixed area, wherever its rectangle lies.
std::optional<paths::Rect> RecordingApp::window_work_area(std::string_view label) {
  if (!has_window(label)) return std::nullopt;
  return kWorkArea;
}

std::vector<paths::Monitor> RecordingApp::monitors() {
  std::lock_guard guard(mutex_);
  return monitors_;
}

void RecordingApp::present_main() { log({{"call", "present_main"}}); }

// An argument left out keeps the item's present value and appears as null in the log, which tells
// "not changed" apart from an empty label or from false. Only ids set up by the constructor are
// known; others are logged and then refused.
App::Status RecordingApp::set_menu_item(std::string_view id, std::optional<std::string> label,
                                        std::optional<bool> enabled) {
  Json entry = {{"call", "set_menu_item"}, {"id", id}, {"label", nullptr}, {"enabled", nullptr}};
  if (label) entry["label"] = *label;
  if (enabled) entry["enabled"] = *enabled;
  log(entry);
  std::lock_guard guard(mutex_);
  auto it = menu_.find(id);
  if (it == menu_.end()) return std::unexpected(fmt::format("no menu item {}", id));
  if (label) it->second["label"] = *label;
  if (enabled) it->second["enabled"] = *enabled;
  return {};
}

// Registering the same accelerator twice succeeds and leaves one entry, since the shortcuts are a
// set.
App::Status RecordingApp::register_shortcut(std::string_view accelerator) {
  log({{"call", "register_shortcut"}, {"accelerator", accelerator}});
  std::lock_guard guard(mutex_);
  if (rejected_shortcuts_.contains(std::string(accelerator)))
    return std::unexpected(fmt::format("{} is not a valid shortcut", accelerator));
  shortcuts_.insert(std::string(accelerator));
  return {};
}

// The accelerators marked as rejected are kept, so they go on failing after this.
App::Status RecordingApp::unregister_all_shortcuts() {
  log({{"call", "unregister_all_shortcuts"}});
  std::lock_guard guard(mutex_);
  shortcuts_.clear();
  return {};
}

void RecordingApp::message(const MessageDialog& d) {
  Json entry = dialog_json(d);
  entry["call"] = "message";
  log(entry);
}

bool RecordingApp::confirm(const MessageDialog& d) {
  Json entry = dialog_json(d);
  entry["call"] = "confirm";
  log(entry);
  std::lock_guard guard(mutex_);
  // With no answer scripted the question counts as declined, so code under test does not go ahead
  // with a confirmed action by accident.
  if (confirms_.empty()) return false;
  bool answer = confirms_.front();
  confirms_.pop_front();
  return answer;
}

// Nullopt comes back both when nothing is scripted and when a cancelled dialog was; only the
// second takes an entry off the queue.
std::optional<std::vector<std::filesystem::path>> RecordingApp::open_dialog(const FileDialog& d) {
  log({{"call", "open_dialog"}, {"title", d.title}, {"directory", d.directory}, {"multiple", d.multiple}});
  std::lock_guard guard(mutex_);
  if (opens_.empty()) return std::nullopt;
  // Both the flag and the paths are copied out before pop_front, which destroys the element they
  // are read from.
  bool picked = opens_.front().has_value();
  std::vector<std::filesystem::path> paths = picked ? *opens_.front() : std::vector<std::filesystem::path>();
  opens_.pop_front();
  if (!picked) return std::nullopt;
  return paths;
}

std::optional<std::filesystem::path> RecordingApp::save_dialog(const FileDialog& d) {
  log({{"call", "save_dialog"},
       {"title", d.title},
       {"default_path", d.default_path ? Json(path_text(*d.default_path)) : Json(nullptr)}});
  std::lock_guard guard(mutex_);
  if (saves_.empty()) return std::nullopt;
  auto answer = std::move(saves_.front());
  saves_.pop_front();
  return answer;
}

std::optional<std::string> RecordingApp::clipboard_text() {
  std::lock_guard guard(mutex_);
  return clipboard_;
}

// Text is kept apart from the scripted targets and image: setting it changes neither of them, nor
// the change count.
App::Status RecordingApp::set_clipboard_text(std::string_view text) {
  log({{"call", "set_clipboard_text"}, {"text", text}});
  std::lock_guard guard(mutex_);
  clipboard_ = text;
  return {};
}

App::Status RecordingApp::open_uri(std::string_view uri) {
  log({{"call", "open_uri"}, {"uri", uri}});
  std::lock_guard guard(mutex_);
  if (!open_failure_.empty()) return std::unexpected(open_failure_);
  return {};
}

App::Status RecordingApp::show_in_file_manager(std::string_view file_uri) {
  log({{"call", "show_in_file_manager"}, {"uri", file_uri}});
  std::lock_guard guard(mutex_);
  if (!open_failure_.empty()) return std::unexpected(open_failure_);
  return {};
}

App::Status RecordingApp::allow_asset_path(const std::filesystem::path& folder, bool recursive) {
  log({{"call", "allow_asset_path"}, {"path", path_text(folder)}, {"recursive", recursive}});
  return {};
}

// Never returns. The hook runs first, outside the lock so that it can still read calls() and
// events(); it is the last chance to save them.
void RecordingApp::quit(int code) {
  log({{"call", "quit"}, {"code", code}});
  std::function<void(int)> hook;
  {
    std::lock_guard guard(mutex_);
    hook = quit_hook_;
  }
  if (hook) hook(code);
  // _Exit ends the process without running destructors or atexit handlers and need not flush open
  // streams, so whatever the hook writes it must flush itself.
  std::_Exit(code);
}

void RecordingApp::script_monitors(std::vector<paths::Monitor> monitors) {
  std::lock_guard guard(mutex_);
  monitors_ = std::move(monitors);
}

// A stored nullopt differs from no entry: it makes window_focused answer "unknown" even for a
// window that exists.
void RecordingApp::script_focus(std::string label, std::optional<bool> focused) {
  std::lock_guard guard(mutex_);
  focus_[std::move(label)] = focused;
}

void RecordingApp::script_own_active(bool active) {
  std::lock_guard guard(mutex_);
  own_active_ = active;
}

void RecordingApp::script_pointer(std::optional<std::pair<double, double>> at) {
  std::lock_guard guard(mutex_);
  pointer_ = at;
}

// Each call counts as one clipboard change, even with the same contents. For a change made by the
// application itself, the new count is also put in clipwatch::OWN: if the count was 4 and own is
// true, both become 5. With own false, OWN keeps its older value and the two differ.
void RecordingApp::script_clipboard(std::vector<std::string> targets, std::optional<ClipboardImage> image, bool own) {
  std::lock_guard guard(mutex_);
  ++clip_count_;
  clip_targets_ = std::move(targets);
  clip_image_ = std::move(image);
  if (own) clipwatch::OWN.store(clip_count_, std::memory_order_release);
}

// A window whose opacity was never set reads as 1.0, and so does an unknown label.
double RecordingApp::window_opacity(std::string_view label) const {
  std::lock_guard guard(mutex_);
  auto it = opacity_.find(label);
  return it == opacity_.end() ? 1.0 : it->second;
}

int64_t RecordingApp::clipboard_change_count() {
  std::lock_guard guard(mutex_);
  return clip_count_;
}

std::vector<std::string> RecordingApp::clipboard_targets() {
  log({{"call", "clipboard_targets"}});
  std::lock_guard guard(mutex_);
  return clip_targets_;
}

std::optional<ClipboardImage> RecordingApp::clipboard_image() {
  log({{"call", "clipboard_image"}});
  std::lock_guard guard(mutex_);
  return clip_image_;
}

// An image with no width or height is logged but leaves the contents and the change count alone.
// Otherwise this goes through script_clipboard as the application's own change, offering
// "image/png" as the only target; no guard may be held here, since that call takes the lock.
App::Status RecordingApp::set_clipboard_image(const ClipboardImage& image) {
  log({{"call", "set_clipboard_image"}, {"width", image.width}, {"height", image.height}});
  if (image.width == 0 || image.height == 0) return std::unexpected("Empty image");
  script_clipboard({"image/png"}, image, true);
  return {};
}

// A scripted answer comes first, whether or not the window exists. Without one, an existing window
// is reported as not focused and an unknown label as nullopt.
std::optional<bool> RecordingApp::window_focused(std::string_view label) {
  std::lock_guard guard(mutex_);
  if (auto it = focus_.find(label); it != focus_.end()) return it->second;
  return windows_.contains(label) ? std::optional<bool>(false) : std::nullopt;
}

bool RecordingApp::own_window_active() {
  std::lock_guard guard(mutex_);
  return own_active_;
}

App::Status RecordingApp::set_window_opacity(std::string_view label, double opacity) {
  log({{"call", "set_window_opacity"}, {"label", label}, {"opacity", opacity}});
  std::lock_guard guard(mutex_);
  if (!windows_.contains(label)) return std::unexpected(fmt::format("window not found: {}", label));
  opacity_[std::string(label)] = opacity;
  return {};
}

// The id is made up from the window's position in windows_: the first gets 0x400000, the third
// 0x400002. It holds only for the present set of windows, as opening or closing one can shift the
// positions.
std::optional<uint64_t> RecordingApp::native_window_id(std::string_view label) {
  std::lock_guard guard(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return static_cast<uint64_t>(0x400000 + std::distance(windows_.begin(), it));
}

std::optional<std::pair<double, double>> RecordingApp::pointer_position() {
  std::lock_guard guard(mutex_);
  return pointer_;
}

// Only the window label is checked; neither the file nor the icon has to exist. Success means the
// drag was recorded.
App::Status RecordingApp::start_file_drag(std::string_view label, const std::filesystem::path& file,
                                          const std::filesystem::path& icon) {
  log({{"call", "start_file_drag"}, {"label", label}, {"file", path_text(file)}, {"icon", path_text(icon)}});
  std::lock_guard guard(mutex_);
  if (!windows_.contains(label)) return std::unexpected(fmt::format("window not found: {}", label));
  return {};
}
