// The capture bar: a small floating panel at the bottom right of the screen under
// the pointer that offers one thing just made (an item, or a picture another
// program copied), and the commands its page calls.
//
// The panel is the window "capture-bar" (page "index.html?bar=1"), a
// non-activating floating panel with a transparent background. It learns what to
// show from "bar-show" and the pointer's coming and going from "bar-hover"
// (emitted by the shell for this window), both sent to the bar only.
//
// Thread rule: any thread. The window work goes through the App, which runs it
// on the GTK thread; `show` returns without waiting for a first reveal.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "base/protected.hpp"

// What the bar offers: an item, or a clipboard picture (a PNG file of the
// clipboard watcher with its size in pixels).
struct BarAsset {
  int64_t id = 0;
};
struct BarClip {
  std::string path;
  uint32_t width = 0, height = 0;
};
using BarItem = std::variant<BarAsset, BarClip>;
// {"mode": "asset", "id"} or {"mode": "clip", "path", "width", "height"}.
nlohmann::ordered_json to_json(const BarItem& item);

namespace capture_bar {

namespace fs = std::filesystem;

inline constexpr const char* kLabel = "capture-bar";
inline constexpr double kWidth = 540, kHeight = 92, kMaxHeight = 420;
inline constexpr double kMargin = 16;  // from the work area's right and bottom
// The first reveal waits for the new page to load and subscribe to "bar-show".
inline constexpr std::chrono::milliseconds kFirstRevealDelay{250};
inline constexpr const char* kDefaultDragName = "Corvane capture.png";

// The bar's corner that stays put while its height changes: left edge and bottom
// edge in physical pixels, with the monitor's scale.
struct Anchor {
  double x = 0, bottom = 0, scale = 1;
};

// The item last given to `show`; emptied by `bar_hide`.
inline Protected<std::optional<BarItem>> CURRENT;
// Set at every reveal.
inline Protected<std::optional<Anchor>> ANCHOR;

// Makes `item` current and reveals the bar: at once when the panel exists, else
// after creating it and waiting kFirstRevealDelay. The delayed reveal shows what
// is current by then, so a later show is never replaced by an earlier item.
void show(App& app, BarItem item);
// Creates the panel, hidden, when it does not exist. False when it cannot.
bool ensure(App& app);
// Places the panel on the monitor under the pointer (else the primary one),
// emits "bar-show" with the item and shows the panel without focusing it.
void reveal(App& app, const BarItem& item);

// --- commands ---------------------------------------------------------------
nlohmann::json bar_current();
void bar_show_asset(App& app, int64_t id);
// Errors: the file's read error, `import::ingest`'s text.
std::expected<int64_t, std::string> bar_save_clip(App& app, AppState& state, std::string path,
                                                  std::optional<int64_t> folder_id);
void bar_set_height(App& app, double height);
void bar_hide(App& app);
// Errors: "no bar", the drag facility's text.
std::expected<void, std::string> bar_drag(App& app, std::string path, std::string name, std::optional<std::string> icon);

// The file name a drag gives `name`: "/" and ":" become "-", blanks at both ends
// and NUL bytes go; nothing left, "." or ".." is kDefaultDragName.
std::string drag_name(std::string_view name);
// "corvane-drag-{pid}" in the private temporary folder.
fs::path drag_folder();

}  // namespace capture_bar
