// The page API script (no GTK here: the test bridge injects the same text).
#include "shell/page_api.hpp"

#include <nlohmann/json.hpp>

namespace shell {

namespace {

// How a transport reads a reply that arrives as an HTTP response: the test
// bridge's command answers and the shell's stored answers both do. The body is
// read as bytes and decoded in one go: a 100,000-item grid answer (23 MB) is in
// about 150 ms sooner than through Response.json().
//
// A caller that passes `onHead` for a long list answer also gets the records that
// arrived first, parsed on their own, while the rest is still on its way: the
// grid can show its first screen before the whole answer is in. Such a body is
// read and decoded chunk by chunk; once HEAD_BYTES are in, `head` hands the
// complete records among them to `onHead`. A list answer begins with the envelope
// and an array of objects whose first key is "id"; the text `},{"id":` cannot
// occur inside a JSON string (its quote would be escaped), so its last occurrence
// ends the last complete record.
constexpr std::string_view kReadReply = R"JS(
  const HEAD_MIN = 1 << 20;
  const HEAD_BYTES = 1 << 18;
  const ENVELOPE = '{"ok":true,"value":';
  const head = (bytes) => {
    const text = new TextDecoder().decode(bytes);
    const end = text.lastIndexOf('},{"id":');
    if (!text.startsWith(ENVELOPE + '[{"id":') || end < 0) return null;
    try {
      return JSON.parse(text.slice(ENVELOPE.length, end + 1) + "]");
    } catch {
      return null;
    }
  };
  const readWithHead = async (reader, onHead) => {
    const decoder = new TextDecoder();
    const pieces = [];
    let first = new Uint8Array(HEAD_BYTES);
    let at = 0;
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      pieces.push(decoder.decode(value, { stream: true }));
      if (at >= HEAD_BYTES) continue;
      first.set(value.subarray(0, HEAD_BYTES - at), at);
      at += value.length;
      if (at < HEAD_BYTES) continue;
      const items = head(first);
      first = null;
      if (!items) continue;
      try {
        onHead(items);
      } catch (e) {
        setTimeout(() => { throw e; });
      }
      await headPainted();
    }
    pieces.push(decoder.decode());
    return pieces.join("");
  };
  // Lets the head be painted before the rest is read and parsed: past the
  // second animation frame, the first one has been shown. A hidden page
  // paints nothing, and a timer that could fire before the first frame
  // would let the parse hold the head back after all, so it is long.
  const headPainted = () =>
    document.hidden
      ? Promise.resolve()
      : new Promise((resolve) => {
          requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve)));
          setTimeout(resolve, 1000);
        });
  // For a host that keeps an answer at `url` to be read in two parts, its first
  // bytes at `url + "/head"` (the whole text when it is short) and the rest at
  // `url + "/rest/" + offset` (see shell/replies.hpp): with `onHead`, the first
  // records are handed on and painted before the rest is asked for.
  const readInTwo = async (url, onHead) => {
    if (typeof onHead !== "function") return fetch(url).then((r) => readReply(r));
    const r = await fetch(url + "/head");
    if (!r.ok) throw new Error("reply " + r.status);
    const total = Number(r.headers.get("x-reply-length"));
    const first = new Uint8Array(await r.arrayBuffer());
    if (!(total > first.length)) return new TextDecoder().decode(first);
    const items = total > HEAD_MIN ? head(first) : null;
    if (items) {
      try {
        onHead(items);
      } catch (e) {
        setTimeout(() => { throw e; });
      }
      await headPainted();
    }
    const rest = await fetch(url + "/rest/" + first.length);
    if (!rest.ok) throw new Error("reply " + rest.status);
    const whole = new Uint8Array(total);
    whole.set(first);
    const tail = new Uint8Array(await rest.arrayBuffer());
    if (first.length + tail.length !== total) throw new Error("reply cut short");
    whole.set(tail, first.length);
    return new TextDecoder().decode(whole);
  };
  const readReply = (r, onHead) => {
    if (!r.ok) throw new Error("reply " + r.status);
    const size = Number(r.headers.get("content-length"));
    if (typeof onHead !== "function" || !r.body || !(size > HEAD_MIN))
      return r.arrayBuffer().then((b) => new TextDecoder().decode(b));
    return readWithHead(r.body.getReader(), onHead);
  };
)JS";

constexpr std::string_view kBody = R"JS(
  if (window.__CORVANE__) return;
  const listeners = new Map();  // id -> { event, handler }
  let nextId = 1;
  // `onHead` is a hint to a transport that receives replies piece by piece (see
  // ipc.ts); one that receives them whole ignores it.
  const call = (cmd, args, onHead) =>
    Promise.resolve(post(JSON.stringify({ cmd, args: args === undefined || args === null ? {} : args }), onHead))
      .catch(() => { throw "The command channel failed."; })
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
    mediaUrl: (path) => (mediaBase || "asset://localhost/") + encodeURIComponent(path),
    label,
  };
  Object.defineProperty(api, "__deliver", { value: deliver });
  Object.defineProperty(window, "__CORVANE__", { value: Object.freeze(api), writable: false, configurable: false });
)JS";

}  // namespace

std::string page_api_script(std::string_view post_js, std::string_view label, std::string_view media_base) {
  std::string s = "(function () {";
  s += kReadReply;
  s += "  const post = ";
  s += post_js;
  s += ";\n  const label = ";
  s += nlohmann::json(std::string(label)).dump();
  s += ";\n  const mediaBase = ";
  s += nlohmann::json(std::string(media_base)).dump();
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
