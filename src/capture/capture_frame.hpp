// Framing a window capture for the Studio: the capture, cut down to its visible
// pixels, sits in the middle of a larger canvas whose margin holds a backdrop (a
// gradient in the capture's own colours, a blurred enlargement of it, a flat
// colour, or nothing). Besides the picture each function answers the capture
// window: where the capture sits in the framed picture, as fractions of the
// framed picture's width and height, which the annotations and the page use to
// place marks given as fractions of the capture.
//
// The arithmetic runs in single precision step by step; this file's translation
// unit is built without fused multiply-add, which would change truncated values.
// Plain functions without state, safe on any thread; they answer nothing rather
// than an error text, and the caller decides what to do then.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace capture {

// 8-bit RGBA, row-major, straight alpha, no row padding.
struct Rgba {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> px;
};

// Where the capture lies in its framed picture: (x, y, width, height) as
// fractions of the framed picture; (0, 0, 1, 1) for an unframed one.
struct CaptureWindow {
  float x = 0, y = 0, w = 1, h = 1;
};

struct Framed {
  Rgba picture;
  CaptureWindow window;
};

struct FramedPng {
  std::string png;
  CaptureWindow window;
};

// The live preview fits its copy of the capture into a square of this side.
inline constexpr uint32_t kPreviewFit = 1500;
// The padding ratio is clamped to [0, kMaxPad] before use.
inline constexpr float kMaxPad = 0.25f;
// Without an opaque sample the gradient is made from the house colour.
inline constexpr uint8_t kFallbackMean[3] = {184, 74, 46};
// A malformed "#rrggbb" backdrop fills with this colour.
inline constexpr uint8_t kFallbackFlat[3] = {250, 247, 242};

// Backdrop texts: exactly "blur", exactly "transparent", seven bytes starting
// with "#" (flat colour); anything else (the page sends "auto") is the gradient.
// Nothing when the picture has no pixels or its non-transparent pixels do not
// span at least two columns and two rows.
std::optional<Framed> frame_image(const Rgba& picture, std::string_view backdrop, float pad);

// Decodes `bytes` (any format the codec recognises by content), frames them
// and answers the PNG. Nothing when decoding, framing or encoding fails.
std::optional<FramedPng> frame_window(std::string_view bytes, std::string_view backdrop, float pad);

// As `frame_window` without the encoding, on a copy whose longer side is first
// scaled down to `fit` (proportions kept) when it is longer.
std::optional<Framed> frame_preview_image(std::string_view bytes, std::string_view backdrop, uint32_t fit,
                                          float pad);

// The codec's own steps, shared with the annotations and the commands.
// Any decodable picture as RGBA; nothing when the codec cannot read it.
std::optional<Rgba> decode_rgba(std::string_view bytes);
// PNG (default settings) or JPEG without alpha; nothing on a codec failure, with
// the codec's text in `error` when given.
std::optional<std::string> encode_png(const Rgba& picture, std::string* error = nullptr);
std::optional<std::string> encode_jpeg(const Rgba& picture, int quality, std::string* error = nullptr);
// The picture resampled to exactly w x h with the codec's triangle filter;
// nothing on a codec failure.
std::optional<Rgba> resample_linear(const Rgba& picture, uint32_t w, uint32_t h);

}  // namespace capture
