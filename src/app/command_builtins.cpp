// The shell's built-ins; see command_builtins.hpp.
#include "app/command_builtins.hpp"

#include <fmt/format.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "app/runtime.hpp"
#include "base/paths.hpp"
#include "base/util.hpp"

namespace commands {

namespace {

constexpr std::string_view kPrefix = "shell:";
constexpr std::string_view kWindowArea = "window_";
constexpr std::string_view kUpdaterArea = "updater_";
constexpr std::string_view kDialogArea = "dialog_";

// Windows that show our page in one of its roles; the page preview ("peek")
// shows an outside page and never reaches a built-in.
bool granted(std::string_view label) {
  return label == "main" || label == "tray" || label == "capture-bar" || label.starts_with("viewer-");
}

std::string text_of(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag_of(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// The first of `keys` that holds a boolean; false when none does. The page has
// sent these switches under more than one name over time.
bool first_flag(const Json& args, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (auto it = args.find(k); it != args.end() && it->is_boolean()) return it->get<bool>();
  return false;
}

DialogKind kind_of(const Json& args) {
  std::string kind = text_of(args, "kind");
  if (kind == "warning") return DialogKind::Warning;
  if (kind == "error") return DialogKind::Error;
  return DialogKind::Info;
}

MessageDialog message_of(const Json& args) {
  return {text_of(args, "title"), text_of(args, "message"), kind_of(args), text_of(args, "okLabel"),
          text_of(args, "cancelLabel")};
}

FileDialog file_dialog_of(const Json& args) {
  FileDialog d;
  d.title = text_of(args, "title");
  if (std::string p = text_of(args, "defaultPath"); !p.empty()) d.default_path = p;
  d.directory = flag_of(args, "directory");
  d.multiple = flag_of(args, "multiple");
  if (auto it = args.find("filters"); it != args.end() && it->is_array()) {
    for (const Json& f : *it) {
      if (!f.is_object()) continue;
      FileFilter filter{text_of(f, "name"), {}};
      if (auto ex = f.find("extensions"); ex != f.end() && ex->is_array())
        for (const Json& e : *ex)
          if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
      d.filters.push_back(std::move(filter));
    }
  }
  return d;
}

Answer status_answer(const App::Status& s) {
  if (!s) return std::unexpected(s.error());
  return Out(nullptr);
}

// The page's window controls, on the calling window.
Answer window_builtin(App& app, const std::string& label, std::string_view op, const Json& args) {
  if (op == "close") return status_answer(app.close_window(label));
  if (op == "set_focus") return status_answer(app.focus_window(label));
  if (op == "is_fullscreen" || op == "is_always_on_top") {
    auto state = app.window_geometry(label);
    if (!state) return std::unexpected(fmt::format("window not found: {}", label));
    return Out(op == "is_fullscreen" ? state->fullscreen : state->always_on_top);
  }
  if (op == "set_theme") {
    // A theme that is not a text (the page sends null before it knows) changes nothing.
    auto it = args.find("theme");
    if (it == args.end() || !it->is_string()) return Out(nullptr);
    return status_answer(app.set_theme(it->get<std::string>()));
  }
  if (op == "set_fullscreen")
    return status_answer(app.set_fullscreen(label, first_flag(args, {"fullscreen", "value"})));
  if (op == "set_always_on_top")
    return status_answer(app.set_always_on_top(label, first_flag(args, {"onTop", "alwaysOnTop", "value"})));
  // Linux desktops show no count on a window: accepted, nothing to show.
  if (op == "set_badge_count") return Out(nullptr);
  if (op == "start_dragging") return status_answer(app.start_dragging(label));
  if (op == "minimize") return status_answer(app.minimize_window(label));
  return std::unexpected(fmt::format("unknown window operation: {}", op));
}

// Built-ins that answer at once; nothing for a name this build does not have.
std::optional<Answer> quick_builtin(App& app, const Call& call, std::string_view op, const Json& args) {
  if (op == "app_version") return Out(std::string(paths::kVersion));
  if (op == "event_emit") return status_answer(app.emit(text_of(args, "event"), args.value("payload", Json())));
  if (op == "event_emit_to")
    return status_answer(app.emit_to(text_of(args, "target"), text_of(args, "event"), args.value("payload", Json())));
  if (op.starts_with(kWindowArea)) return window_builtin(app, call.window, op.substr(kWindowArea.size()), args);
  return std::nullopt;
}

// Built-ins that wait for the user or the network.
std::optional<Answer> waiting_builtin(App& app, std::string_view op, const Json& args) {
  if (op == "dialog_message") {
    app.message(message_of(args));
    return Out(nullptr);
  }
  if (op == "dialog_ask" || op == "dialog_confirm") return Out(app.confirm(message_of(args)));
  if (op == "dialog_open") {
    FileDialog d = file_dialog_of(args);
    auto picked = app.open_dialog(d);
    if (!picked || picked->empty()) return Out(nullptr);
    if (!d.multiple) return Out(util::utf8_lossy(picked->front().native()));
    Out list = Out::array();
    for (const auto& p : *picked) list.push_back(util::utf8_lossy(p.native()));
    return list;
  }
  if (op == "dialog_save") {
    auto picked = app.save_dialog(file_dialog_of(args));
    if (!picked) return Out(nullptr);
    return Out(util::utf8_lossy(picked->native()));
  }
  if (op.starts_with(kUpdaterArea)) {
    auto answer = app.updater(op.substr(kUpdaterArea.size()));
    if (!answer) return std::nullopt;
    if (!*answer) return std::unexpected(answer->error());
    return Out(**answer);
  }
  return std::nullopt;
}

bool waits(std::string_view op) { return op.starts_with(kDialogArea) || op.starts_with(kUpdaterArea); }

}  // namespace

bool is_builtin(std::string_view name) { return name.starts_with(kPrefix); }

void run_builtin(App& app, Call call, Reply reply) {
  const std::string op = call.name.substr(kPrefix.size());
  if (!granted(call.window)) return reply(std::unexpected(fmt::format("{} not allowed on window {}", op, call.window)));
  if (op == "process_exit")
    return reply(std::unexpected(fmt::format("process_exit not allowed on window {}", call.window)));
  Json args = call.payload.is_bytes() || !call.payload.json().is_object() ? Json::object() : call.payload.json();
  if (!waits(op)) {
    auto answer = quick_builtin(app, call, op, args);
    return reply(answer ? std::move(*answer) : Answer(std::unexpected(not_found(call.name))));
  }
  // Dialogs block until the user answers: never on the serial command thread,
  // nor on the thread that delivered the call (the GTK thread, for a window).
  runtime::spawn([&app, name = std::move(call.name), op, args = std::move(args), reply = std::move(reply)] {
    auto answer = waiting_builtin(app, op, args);
    reply(answer ? std::move(*answer) : Answer(std::unexpected(not_found(name))));
  });
}

}  // namespace commands
