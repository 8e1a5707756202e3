// The window, menu and tray commands of the shell: the tray panel's actions, the
// capture shortcut, the Undo and Redo labels, item viewers and the page preview.
// They act through the App handle only, so they run headless in tests.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"

namespace windows {

inline constexpr const char* kDefaultCaptureShortcut = "CmdOrCtrl+Shift+M";
inline constexpr const char* kSecondCaptureShortcut = "CmdOrCtrl+Shift+Semicolon";

// Starts a screen capture in `mode` ("area", "window", "window-framed",
// "screen"). The capture module installs the real starter; until then a capture
// request is logged and dropped.
void set_capture_starter(std::function<void(App&, const std::string&)> starter);
void start_capture(App& app, const std::string& mode);

// A press of any registered global shortcut: an area capture.
void on_shortcut(App& app);

// The tray panel's buttons: hides the panel, then captures, hides, quits (exit
// status 0, no answer), or brings the main window forward and, unless the id is
// "open", sends it the id as a "menu" event.
void tray_action(App& app, std::string id);

// Unregisters every shortcut, then registers the trimmed `accel` (saved) or, when
// it is empty, the two defaults (saved choice removed). Answers the shortcut in
// force. Errors: "A shortcut can have at most 1,000 characters." (nothing
// changes), the facility's text, "Could not register this shortcut: {}" (the
// defaults are registered again; at most 200 characters of the reason), the
// settings file's error.
std::expected<std::string, std::string> set_capture_shortcut(App& app, AppState& state, std::string accel);

// "Undo {}" / "Redo {}" enabled, or the bare word disabled. Failures are ignored.
void set_undo_labels(App& app, std::optional<std::string> undo, std::optional<std::string> redo);

// Focuses the item's viewer window, or opens one titled with the item's title,
// else its name, else "Corvane". Error: the window system's text.
std::expected<void, std::string> open_viewer(App& app, AppState& state, int64_t asset_id);

// Closes the page preview when it is open; its end is announced as "peek-closed".
void peek_close(App& app);

// The page preview (windows_peek.cpp): shows the web page at `url` (trimmed) in
// the window "peek", reusing it when open (navigated, retitled, shown, focused),
// else creating it at 1100 x 760, at least 480 x 320, with kPeekScript. Errors:
// "This is not a web address.", "Only web links can be previewed.", the window
// system's text when it cannot create or navigate the window.
std::expected<void, std::string> peek_url(App& app, std::string url, std::optional<std::string> title);

// The preview's title: `host` without its leading "www." prefixes, " · ", the
// trimmed title; the host alone without a title (absent or blank), the title
// alone without a host.
std::string peek_title(std::string_view host, const std::optional<std::string>& title);

// Run in every page of the preview before the page's own scripts: Space or
// Escape outside a text field, without Meta, Control or Alt, asks the window to
// close by navigating to "corvane://peek-close".
extern const char* const kPeekScript;

}  // namespace windows
