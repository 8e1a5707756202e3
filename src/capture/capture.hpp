// Screen capture: pictures of an area, a window or a whole display become items,
// or go to the Studio editor; plus the display previews of the screen picker and
// the picture of our own main window that feedback attaches.
//
// The pictures are taken by our capture helper (`corvane_capture`, beside the
// executable; src/bin/corvane_capture.cpp) in the role the system capture tool
// has elsewhere. Its contract: options, then the output path last; exit status 0
// with a picture written, or 0 with no file and an empty standard error when
// the user pressed Escape, or a reason on standard error. `--probe` ends with
// status 0 when the X11 display opens: that stands for "screen recording allowed".
//
// Thread rule: `run`, `screen_previews` and `capture_own_window` block on the
// helper; call them off the GTK thread. `set_main_alpha` waits for the GTK
// thread and must never be called on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "base/protected.hpp"

namespace capture {

namespace fs = std::filesystem;

// Requests within this time of the last accepted one are dropped.
inline constexpr std::chrono::milliseconds kRepeatGuard{400};
// The desktop needs a moment to take a hidden or faded window off the screen
// before the helper freezes it.
inline constexpr std::chrono::milliseconds kHideSettle{250};
inline constexpr std::chrono::milliseconds kFadeSettle{120};
// `set_main_alpha` waits at most this long for the GTK thread.
inline constexpr std::chrono::milliseconds kAlphaWait{500};
// Longer side of a display preview.
inline constexpr int kPreviewSide = 560;

// The start of the last capture that passed the repeat guard; never cleared.
inline Protected<std::optional<std::chrono::steady_clock::time_point>> LAST;

// The helper program. Tests point it at a stand-in; empty = beside the executable.
void set_helper_path(fs::path helper);
fs::path helper_path();

// Whether the helper can reach the screen (the X11 display opens).
bool permission_allowed();

// The helper's options for a capture mode, the output path not included.
// "screen:N" (N an unsigned 32-bit decimal, "+" allowed) is display N of
// `screen_previews`' order, given as "-R x,y,w,h"; a number without such a
// display answers nothing. "screen" is "-m", "window" and "window-framed"
// "-i -w", everything else an area, "-i -s".
std::optional<std::vector<std::string>> helper_args(const std::string& mode,
                                                     const std::vector<paths::Monitor>& monitors);

// Displays in preview order: those at the primary display's position first
// (stable), the rest as the window system lists them. Index = position + 1.
std::vector<paths::Monitor> preview_order(std::vector<paths::Monitor> monitors);

// The Studio file: "corvane_frame_{pid}.png" in the private temporary folder.
fs::path studio_file();

// One capture (see the file comment). Emits "capture-permission" "missing",
// "capture-done" {id, created} or "frame-capture" with the Studio file's path;
// a cancelled or dropped request emits nothing. Errors: "guard", "Capture
// failed: {reason}. …" (the helper's standard error), the Studio file's write
// error, `import::ingest`'s text, "The capture helper could not start: {}".
std::expected<void, std::string> run(App& app, const std::string& mode);

// Runs `run` on a thread of its own and returns at once; a failure becomes
// "capture-error" with its text.
void do_capture(App& app, const std::string& mode);

// The command: starts the capture and answers null before it has begun.
nlohmann::json capture_screenshot(App& app, std::string mode);

// One display preview (`screen_previews`).
struct ScreenPreview {
  uint32_t index = 0;
  std::string name;
  uint32_t width = 0, height = 0;
  int32_t x = 0, y = 0;
  std::string data;  // Base64 JPEG, longer side at most kPreviewSide; "" without permission
};
nlohmann::ordered_json to_json(const ScreenPreview& p);

// Previews of every display in preview order; a display whose picture fails is
// left out (its index stays used). Error: "No display is connected." when the
// window system lists none.
std::expected<std::vector<ScreenPreview>, std::string> screen_previews(App& app);
std::expected<nlohmann::ordered_json, std::string> screen_previews_json(App& app);

// The number of displays, at least 1.
uint32_t display_count(App& app);

// A PNG of the main window (more than 100 bytes), or nothing.
std::optional<std::string> capture_own_window(App& app);

// Sets the main window's opacity and waits up to kAlphaWait for it.
void set_main_alpha(App& app, double alpha);

}  // namespace capture
