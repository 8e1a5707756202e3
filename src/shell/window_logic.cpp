// Window arithmetic (no GTK here).
#include "shell/window_logic.hpp"

#include <string>

namespace shell {

// A physical rectangle is divided by the scale first, a logical one is taken as it is. A physical
// icon at x 2000, y 0, 48 by 48, at scale 2 becomes 1000, 0, 24, 24, so the panel goes to x 1000 +
// 12 - 150 = 862, y 24 + 6 = 30.
Point tray_panel_position(const IconRect& icon, double scale) {
  double s = scale > 0 ? scale : kTrayFallbackScale;
  double d = icon.physical ? s : 1.0;
  double x = icon.x / d, y = icon.y / d, w = icon.width / d, h = icon.height / d;
  return {x + w / 2 - kTrayPanelWidth / 2, y + h + kTrayPanelGap};
}

TrayToggle tray_toggle(bool visible, uint64_t now_ms, uint64_t hidden_at_ms) {
  if (visible) return TrayToggle::Hide;
  // The times are unsigned: after a clock set back the plain difference would wrap to a huge value
  // and show the panel. Counting it as 0 answers Hide.
  uint64_t elapsed = now_ms > hidden_at_ms ? now_ms - hidden_at_ms : 0;
  return elapsed >= kTrayReopenGuardMs ? TrayToggle::Show : TrayToggle::Hide;
}

Geometry logical_geometry(int x, int y, unsigned width, unsigned height, double scale) {
  double s = scale > 0 ? scale : 1.0;
  return {x / s, y / s, width / s, height / s};
}

bool SaveThrottle::due(Clock::time_point now) {
  // Test and update form one step under the lock, so two threads cannot both be told to save.
  std::lock_guard lock(mutex_);
  if (now - last_save_ < kGeometrySaveThrottle) return false;
  last_save_ = now;
  return true;
}

OutsideNavigation outside_navigation(std::string_view uri, bool main_frame_response) {
  size_t colon = uri.find(':');
  // An address without a colon gets an empty scheme, which falls through to Refuse.
  std::string scheme(colon == std::string_view::npos ? std::string_view() : uri.substr(0, colon));
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (scheme == "corvane") return OutsideNavigation::RefuseAndClose;
  if (scheme == "http" || scheme == "https") return OutsideNavigation::Allow;
  if (!main_frame_response && (scheme == "about" || scheme == "data" || scheme == "blob"))
    return OutsideNavigation::Allow;
  return OutsideNavigation::Refuse;
}

}  // namespace shell
