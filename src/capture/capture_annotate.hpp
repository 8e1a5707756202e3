// Studio marks burnt into a framed capture: redactions pixelate the picture
// itself, every other mark (arrow, box, text, numbered badge) is drawn through
// one SVG overlay rendered with librsvg and cairo over the redacted pixels.
//
// Positions are fractions of the capture, not of the framed picture, so marks
// stay put when the backdrop or the padding changes; the capture window of the
// framing maps them onto the picture. Plain functions without state, safe on
// any thread; failures answer nothing and the caller keeps its unmarked bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture_frame.hpp"

namespace capture {

// One Studio mark. `kind` is "redact", "arrow", "box", "text" or "badge"; other
// kinds are read and draw nothing. `color` counts only when it begins with "#".
struct Ann {
  std::string kind;
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::string color;
  std::string text;
};

// The mark colour when none (or no "#…" one) is given.
inline constexpr const char* kMarkColor = "#B84A2E";
// Badge labels: dark on light marks, white on the rest.
inline constexpr const char* kLabelDark = "#1C1A17";
inline constexpr const char* kLabelLight = "#FFFFFF";
// A region pixelated by one click still covers this many pixels a side.
inline constexpr uint32_t kMinRedact = 4;

// A JSON array of mark records, read strictly: a required key missing or given
// twice, a value of the wrong type (null included, also for `text`), trailing
// text or any other shape makes the whole list unreadable (nothing).
std::optional<std::vector<Ann>> read_anns(std::string_view json);

// The overlay document for a picture of `width` x `height` with the capture at
// `window`. Nothing when a mark colour holds a character outside
// "#0-9A-Za-z(),.% ": such a colour would otherwise break out of its attribute.
std::optional<std::string> annotation_svg(const std::vector<Ann>& anns, uint32_t width, uint32_t height,
                                          CaptureWindow window);

// Burns the marks into `bytes` (any picture the codec reads) and answers a PNG of
// the same size. An empty list answers `bytes` unchanged. Nothing when the
// picture cannot be decoded, the overlay is refused or cannot be drawn, or the
// encoding fails.
std::optional<std::string> annotate(std::string_view bytes, const std::vector<Ann>& anns, CaptureWindow window);

}  // namespace capture
