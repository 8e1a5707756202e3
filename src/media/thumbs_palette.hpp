// Palettes without libvips: the palette of 8-bit RGB pixels in memory, and the
// palette of a grid thumbnail file read with libjpeg-turbo's DCT scaling. These
// are the palette paths of the background repair pass, which reads tens of
// thousands of small thumbnails, and of callers that already hold a small RGB
// picture; `thumbs::palette` (thumbs.hpp) stays the path for libvips pictures.
//
//   auto pal = thumbs::thumb_palette(thumbs::thumb_path(dir, hash, "grid"));
//   if (pal) store(nlohmann::json(*pal).dump());
//
// Light header (no libvips): include it where only palettes are needed.
// Threads: every function may run on many threads at once; none takes a lock
// shared with other threads, and none starts threads of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace thumbs {

// Up to five colour texts "#rrggbb", most frequent first.
using Palette = std::vector<std::string>;

// 8-bit RGB pixels, three bytes per pixel, rows `stride` bytes apart (at least
// 3 x width). The caller keeps them alive for the call.
struct RgbPixels {
  const uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  size_t stride = 0;
};

// The palette of the pixels: exactly what `thumbs::palette` answers for a
// libvips picture holding the same 8-bit RGB pixels. An empty picture (a side
// of 0, no data) has the empty palette.
Palette palette_rgb(const RgbPixels& pixels);

// The palette of a JPEG file, normally a grid thumbnail. The file is decoded
// straight into memory at a reduced scale (1/4 for a grid thumbnail: each
// decoded pixel is the mean of a 4 x 4 block) and the palette is sampled from
// that buffer over the same areas of the picture as the libvips path samples. Grey, RGB and
// YCbCr JPEGs take this way. Others (CMYK), files with damaged data (any
// decoder warning) and files the decoder refuses go through libvips
// (`thumbs::decode_file` + `thumbs::palette`), so they get exactly the palette,
// or the error, they always had.
// Errors: libvips's text (a missing or unreadable file, data that is no JPEG,
// the size refusal).
std::expected<Palette, std::string> thumb_palette(const std::filesystem::path& jpeg);

// The scaled way of thumb_palette alone: nothing when the file cannot take it
// (unreadable, not a grey, RGB or YCbCr JPEG, damaged, too large). Never starts
// libvips, so a parallel loop over many files can use every core without
// libvips's worker threads competing for them; the files it leaves go to
// thumb_palette afterwards.
std::optional<Palette> thumb_palette_scaled(const std::filesystem::path& jpeg);

}  // namespace thumbs

namespace thumbs::detail {

// The palette's two steps, apart so that tests can hold the samples of two
// paths side by side.
struct Sample {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;  // width x height pixels, 3 bytes each
};
// `pixels` (already block-shrunk by whole factors, or decoded at 1/`block`
// scale) box-averaged to `out_width` x `out_height` samples, whose areas are
// measured on a picture of `full_width` x `full_height` of which each pixel of
// `pixels` covers `block` x `block` (the last row and column: the rest).
Sample box_sample(const RgbPixels& pixels, int full_width, int full_height, int block, int out_width,
                  int out_height);
// The samples bucketed (3 bits per channel) and the five largest buckets named.
Palette rank_buckets(const Sample& sample);
// The samples behind palette_rgb and behind thumb_palette_scaled (nothing when
// the file cannot take the scaled way).
Sample rgb_sample(const RgbPixels& pixels);
std::optional<Sample> thumb_sample(const std::filesystem::path& jpeg);

}  // namespace thumbs::detail
