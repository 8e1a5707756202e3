// The arithmetic and decisions behind the windows, free of GTK so that tests can
// state them as tables: where the tray panel goes, whether a click on the tray
// icon shows or hides it, what the main window's geometry is saved as, and the
// throttle of geometry saves.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace shell {

inline constexpr double kTrayPanelWidth = 300;
inline constexpr double kTrayPanelHeight = 436;
inline constexpr double kTrayPanelGap = 6;              // points between icon and panel
inline constexpr uint64_t kTrayReopenGuardMs = 400;     // a click right after a focus-loss hide
inline constexpr double kTrayFallbackScale = 2.0;       // when the panel's scale cannot be read
inline constexpr auto kGeometrySaveThrottle = std::chrono::milliseconds(500);

// The tray icon's rectangle as the tray reports it, in physical pixels or logical points.
struct IconRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool physical = false;
};

struct Point {
  double x = 0, y = 0;
};

// Logical position of the 300-point panel: centred under the icon, 6 points below it.
Point tray_panel_position(const IconRect& icon, double scale);

enum class TrayToggle { Show, Hide };

// What a click on the tray icon does to an existing panel. `hidden_at_ms` is the
// moment of the last focus-loss hide (0: never); a panel hidden less than 400 ms
// ago stays hidden, because the click that took its focus meant to close it.
TrayToggle tray_toggle(bool visible, uint64_t now_ms, uint64_t hidden_at_ms);

struct Geometry {
  double x = 0, y = 0, width = 0, height = 0;
};

// Physical outer position and inner size -> the logical geometry settings.json keeps.
Geometry logical_geometry(int x, int y, unsigned width, unsigned height, double scale);

// At most one save per 500 ms; changes inside the window are dropped, not deferred.
class SaveThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SaveThrottle(Clock::time_point start) : last_save_(start) {}
  // True when a save is due now; then `now` becomes the last save.
  bool due(Clock::time_point now);

 private:
  std::mutex mutex_;
  Clock::time_point last_save_;
};

// What an outside page's window does with a navigation it is about to make.
enum class OutsideNavigation { Allow, Refuse, RefuseAndClose };

// A "corvane:" address is the preview's request to close: refused, and the
// window closes. Requests: http and https go; about, data and blob (frames a
// page builds for itself) are judged again as responses; every other scheme
// (file, javascript, mailto, ...) is refused. Responses of the main frame: only
// http and https. Schemes are compared without regard to letter case.
OutsideNavigation outside_navigation(std::string_view uri, bool main_frame_response);

}  // namespace shell
