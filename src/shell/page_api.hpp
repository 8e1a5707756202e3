// The script every window of our own page gets before the page's scripts run:
// `window.__CORVANE__`, the page's whole view of the back end.
//
//   const { invoke, listen, emit } = window.__CORVANE__;
//   const answer = await invoke("get_asset", { assetId: 12 });   // rejects with the error text
//   const stop = await listen("library-changed", (e) => reload(e.payload));
//   stop();
//
// Also: unlisten(id), emitTo(target, event, payload), convertFileSrc(path) ->
// "asset://localhost/<encoded path>", window.{label, setTheme, setFullscreen,
// setAlwaysOnTop, setBadgeCount, startDragging, close, setFocus}, dialog.{open,
// save, message, ask, confirm}, app.version(), updater.{check, download, install,
// downloadAndInstall}. Built-ins travel as commands named "shell:<op>".
//
// The transport is the host's: `post(text)` sends {"cmd","args"} as JSON text
// and answers a promise of the envelope {"ok":true,"value":...} or
// {"ok":false,"error":"..."} (as JSON text or object). Events arrive through
// `window.__CORVANE__.__deliver(event, payload)`.
#pragma once

#include <string>
#include <string_view>

namespace shell {

// `post_js`: a JavaScript function expression taking the message text and
// answering a promise of the envelope. `label`: the window's label.
std::string page_api_script(std::string_view post_js, std::string_view label);

// The JavaScript call that hands an event to a page (both arguments JSON text).
std::string deliver_event_script(std::string_view event_json, std::string_view payload_json);

}  // namespace shell
