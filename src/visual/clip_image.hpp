// Pictures for the vision tower: decoded by libvips, brought to 8-bit RGB (alpha
// dropped, grey in all three channels), scaled to fill the square side with our
// own separable triangle filter, cut to the centred square, and mapped to
// floats v × 2 / 255 − 1, channels first.
//
// The resampler is ours rather than libvips's: libvips shrinks large reductions
// with a box filter first, which gives other values than the triangle filter
// the model's vectors were made with.
//
// Thread rule: free functions without shared state; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace clip {

// An 8-bit picture, rows top to bottom, channels interleaved.
struct Rgb {
  size_t width = 0;
  size_t height = 0;
  size_t channels = 3;
  std::vector<uint8_t> bytes;
};

// Decodes a picture file to 8-bit RGB. Errors (the caller adds "image: "): the
// file system's text for a file that cannot be opened, else libvips's text.
std::expected<Rgb, std::string> decode_rgb(const std::filesystem::path& path);

// Scales to width × height with the triangle (linear) filter, its support
// widened by the reduction factor; rows first, then columns, rounded to the
// nearest byte at the end.
Rgb resize_triangle(const Rgb& in, size_t width, size_t height);

// Scales by the larger of side / width and side / height (sides rounded to whole
// pixels) and keeps the centred side × side square.
Rgb fill_square(const Rgb& in, size_t side);

// The tower's input: 3 × side × side floats, channels first, v × 2 / 255 − 1.
std::vector<float> to_pixels(const Rgb& square);

}  // namespace clip
