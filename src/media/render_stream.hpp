// What the renderer process (src/bin/corvane_render.cpp) and its caller (the
// vector module) agree on: the sizes and limits of a render and the stream in
// which a picture travels back. Kept free of libvips so that the renderer does
// not have to load it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vector {

// Renders fitted into this box: SVG drawings, PDF pages and camera previews.
inline constexpr int kRenderBox = 1600;
// An SVG is drawn at 1600 / its longest side, kept within these factors so that
// tiny drawings are not blown up beyond eight times.
inline constexpr double kSvgMinScale = 0.05;
inline constexpr double kSvgMaxScale = 8.0;
// The largest picture a full-size render may answer, in pixels: an SVG whose
// scaled size lies beyond it is refused before any canvas is allocated, and a
// photograph or camera file beyond it is not developed. It is the largest RGBA
// picture the thumbnail writer takes (thumbs::kMaxDecodedBytes / 4).
inline constexpr uint64_t kFullPixelBudget = (512ull << 20) / 4;
// The renderer reads at most this many bytes of a drawing or document.
inline constexpr uint64_t kMaxSourceBytes = 512ull << 20;

// A picture travels as the four bytes "CVRP", width, height and band count (3 or
// 4) as little-endian 32-bit integers, then width x height x bands bytes of 8-bit
// sRGB pixels, row by row. This is the header with `pixels` appended.
inline std::string encode_picture(uint32_t width, uint32_t height, uint32_t bands, std::string_view pixels) {
  std::string s = "CVRP";
  for (uint32_t v : {width, height, bands})
    for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
  s.append(pixels);
  return s;
}

}  // namespace vector
