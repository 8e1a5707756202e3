// The page API script (no GTK here: the test bridge injects the same text).
#include "shell/page_api.hpp"

#include <nlohmann/json.hpp>

namespace shell {

namespace {

constexpr std::string_view kBody = R"JS(
  if (window.__CORVANE__) return;
  const listeners = new Map();  // id -> { event, handler }
  let nextId = 1;
  const call = (cmd, args) =>
    Promise.resolve(post(JSON.stringify({ cmd, args: args === undefined || args === null ? {} : args })))
      .then((reply) => {
        const r = typeof reply === "string" ? JSON.parse(reply) : reply;
        if (r && r.ok) return r.value === undefined ? null : r.value;
        throw r && "error" in r ? r.error : "The command channel failed.";
      });
  const invoke = (cmd, args) => call(String(cmd), args);
  const builtin = (op, args) => call("shell:" + op, args);
  const unlisten = (id) => { listeners.delete(id); };
  const listen = (event, handler) => {
    const id = nextId++;
    listeners.set(id, { event: String(event), handler });
    return Promise.resolve(() => unlisten(id));
  };
  const deliver = (event, payload) => {
    for (const [id, l] of Array.from(listeners)) {
      if (l.event !== event) continue;
      try { l.handler({ event, id, payload }); } catch (e) { setTimeout(() => { throw e; }); }
    }
  };
  const api = {
    invoke, listen, unlisten,
    emit: (event, payload) => builtin("event_emit", { event, payload: payload === undefined ? null : payload }),
    emitTo: (target, event, payload) =>
      builtin("event_emit_to", { target, event, payload: payload === undefined ? null : payload }),
    convertFileSrc: (path) => "asset://localhost/" + encodeURIComponent(path),
    window: Object.freeze({
      label,
      setTheme: (theme) => builtin("window_set_theme", { theme: theme === undefined ? null : theme }),
      setFullscreen: (value) => builtin("window_set_fullscreen", { value: !!value }),
      setAlwaysOnTop: (value) => builtin("window_set_always_on_top", { value: !!value }),
      setBadgeCount: (count) => builtin("window_set_badge_count", { count: count === undefined ? null : count }),
      startDragging: () => builtin("window_start_dragging", {}),
      close: () => builtin("window_close", {}),
      setFocus: () => builtin("window_set_focus", {}),
    }),
    dialog: Object.freeze({
      open: (options) => builtin("dialog_open", options || {}),
      save: (options) => builtin("dialog_save", options || {}),
      message: (message, options) => builtin("dialog_message", Object.assign({}, options || {}, { message })),
      ask: (message, options) => builtin("dialog_ask", Object.assign({}, options || {}, { message })),
      confirm: (message, options) => builtin("dialog_confirm", Object.assign({}, options || {}, { message })),
    }),
    app: Object.freeze({ version: () => builtin("app_version", {}) }),
    updater: Object.freeze({
      check: () => builtin("updater_check", {}),
      download: () => builtin("updater_download", {}),
      install: () => builtin("updater_install", {}),
      downloadAndInstall: () => builtin("updater_download_and_install", {}),
    }),
  };
  Object.defineProperty(api, "__deliver", { value: deliver });
  Object.defineProperty(window, "__CORVANE__", { value: Object.freeze(api), writable: false, configurable: false });
)JS";

}  // namespace

std::string page_api_script(std::string_view post_js, std::string_view label) {
  std::string s = "(function () {\n  const post = ";
  s += post_js;
  s += ";\n  const label = ";
  s += nlohmann::json(std::string(label)).dump();
  s += ";";
  s += kBody;
  s += "})();\n";
  return s;
}

std::string deliver_event_script(std::string_view event_json, std::string_view payload_json) {
  std::string s = "window.__CORVANE__ && window.__CORVANE__.__deliver(";
  s += event_json;
  s += ", ";
  s += payload_json;
  s += ");";
  return s;
}

}  // namespace shell
