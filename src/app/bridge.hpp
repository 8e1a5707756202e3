// The test bridge: the real back end without GTK, driven over HTTP on loopback,
// so that front-end and end-to-end tests run headless. It is a testing aid and is
// only ever started by `corvane --test-bridge PORT`.
//
// It refuses to start unless CORVANE_CONFIG_DIR and CORVANE_TEST_TOKEN are both
// set and not empty; every request must carry the header `x-test-token` with the
// token (compared in constant time). It binds 127.0.0.1 only and runs the same
// start-up as the desktop, with a recording App in place of the windows.
//
//   POST /invoke/<command>    body: the JSON arguments (an octet-stream body is a
//                             bytes payload); header x-window-label names the
//                             calling window (default "main").
//                             -> {"ok":true,"value":...} | {"ok":false,"error":"..."}
//   GET  /events              Server-Sent Events, one {"event","payload","target"}
//                             per event ("target" "" = every window)
//   GET  /test/events         every event so far, as a JSON list
//   GET  /test/calls          the log of window, dialog and opener calls
//   POST /test/clear          forgets both logs
//   POST /test/confirm        {"answer": bool}        next confirm/ask answer
//   POST /test/open           {"paths": [..] | null}  next file-open dialog answer
//   POST /test/save           {"path": ".." | null}   next file-save dialog answer
//   POST /test/open-failure   {"error": "..."}        opener failure ("" = none)
//   POST /test/watcher        {"paused": bool}        stops or resumes reading the
//                             vault watcher's kernel queue (to make it overflow)
//   POST /test/updater        {"op", "value" | "error", "progress": [..], "hold_ms"}
//                             next answer of the updater built-in `op`, after
//                             "updater-progress" with each step and a pause
//   POST /test/models         {"origin", "files": [{"name", "size", "sha256"}]}
//                             the visual model's download source (a loopback fake)
//   POST /test/demo-service   {"origin"}  the demo pack's service (a loopback fake)
//   POST /test/reject-shortcut {"accelerator": ".."}
//   GET  /test/info           {"pid", "config", "started"}
//   GET  /asset/<encoded path> a file of the asset scope (what the desktop serves
//                             as asset://localhost/<encoded path>)
//   GET  /, /index.html?...   the embedded front end with the page API injected
//                             (window label from the query: tray=1, viewer=N, bar=1)
//
// Commands that end the process (`relaunch_app`) close the connection without an
// answer; a relaunch starts the same command line once this process has ended.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace bridge {

// What the bridge borrows from the shell layer, which core code cannot link.
struct Hooks {
  // The page API script: given the transport function's JavaScript and the
  // window label, the script that defines `window.__CORVANE__`.
  std::string (*page_api)(std::string_view post_js, std::string_view label, std::string_view media_base) = nullptr;
  // Adds a folder to the asset scope.
  void (*allow_asset)(const std::filesystem::path& folder) = nullptr;
  // The file an asset request path (still percent-encoded) names, when allowed.
  std::expected<std::filesystem::path, std::string> (*resolve_asset)(std::string_view request_path) = nullptr;
};

// Runs the bridge for `corvane --test-bridge PORT`; returns the exit status.
int main(int argc, char** argv, const Hooks& hooks);

// The label of the window a page with this query string plays ("main", "tray",
// "viewer-12", "capture-bar").
std::string window_label(std::string_view query);

}  // namespace bridge
