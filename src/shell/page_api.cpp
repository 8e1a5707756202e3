// The page API script (no GTK here: the test bridge injects the same text).
#include "shell/page_api.hpp"

#include <nlohmann/json.hpp>

namespace shell {

namespace {

constexpr std::string_view kBody = R"JS(
  if (window.__CORVANE__) return;
  const listeners = new Map();  // id -> { event, handler }
  let nextId = 1;
  // `onHead` is a hint to a transport that receives replies piece by piece (see
  // ipc.ts); one that receives them whole ignores it.
  const call = (cmd, args, onHead) =>
    Promise.resolve(post(JSON.stringify({ cmd, args: args === undefined || args === null ? {} : args }), onHead))
      .then((reply) => {
        const r = typeof reply === "string" ? JSON.parse(reply) : reply;
        if (r && r.ok) return r.value === undefined ? null : r.value;
        throw r && "error" in r ? r.error : "The command channel failed.";
      });
  const deliver = (event, payload) => {
    for (const [, l] of Array.from(listeners)) {
      if (l.event !== event) continue;
      try { l.handler(payload); } catch (e) { setTimeout(() => { throw e; }); }
    }
  };
  const api = {
    invoke: (cmd, args, onHead) => call(String(cmd), args, typeof onHead === "function" ? onHead : undefined),
    // "window.set_theme" travels as the command "shell:window_set_theme".
    builtin: (name, args) => call("shell:" + String(name).replace(".", "_"), args),
    listen: (event, handler) => {
      const id = nextId++;
      listeners.set(id, { event: String(event), handler });
      return () => { listeners.delete(id); };
    },
    emit: (event, payload) =>
      call("shell:event_emit", { event, payload: payload === undefined ? null : payload }).then(() => undefined),
    assetUrl: (path) => "asset://localhost/" + encodeURIComponent(path),
    label,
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
