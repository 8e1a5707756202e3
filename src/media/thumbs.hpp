// Thumbnails: the names of an item's two thumbnail files, making them and the
// item's palette from a stored file or a decoded picture, and the animation test
// of GIF and WebP bytes.
//
// Pictures are libvips images (`media::Picture`). Every function that decodes
// or resamples starts libvips itself (`thumbs::init_vips`); nothing here touches
// the catalog or takes its lock.
//
//   auto palette = thumbs::process(vault / rel_path, vault / "thumbs", hash);
//   if (palette) store(nlohmann::json(*palette).dump());
//
// Threads: every function may run on many threads at once. Two writers of the
// same digest in this process are serialised (the second waits, then finds the
// grid thumbnail and writes nothing); writers of different digests never wait.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <vips/vips8>

#include "media/picture.hpp"
#include "media/thumbs_palette.hpp"

namespace thumbs {

namespace fs = std::filesystem;

// Fitting boxes of the two thumbnails and of the palette sample.
inline constexpr int kGridBox = 1000;
inline constexpr int kPreviewBox = 1600;
inline constexpr int kPaletteBox = 32;
inline constexpr int kJpegQuality = 88;
// The largest decoded picture we accept, in bytes of pixel data (all bands at
// their stored depth). Larger pictures are refused from their header, before a
// single pixel is decoded.
inline constexpr uint64_t kMaxDecodedBytes = 512ull << 20;
// libvips threads per pipeline. Thumbnails are made one picture per core on the
// shared worker pool, so more threads per picture would only oversubscribe.
inline constexpr int kVipsThreads = 1;
// WebP pictures at least this many times larger than the preview are decoded
// scaled down; closer to the preview the saving does not pay for the rescale.
inline constexpr double kWebpScaleRoom = 1.5;
// Whole-file reads (animation test, fonts) are limited to regular files of at
// most this size.
inline constexpr uint64_t kMaxReadBytes = 512ull << 20;

// `thumbs_dir` / "{digest}_{variant}.jpg", variant "grid" or "preview". Pure path
// arithmetic: callers check the digest's form first when it comes from outside.
fs::path thumb_path(const fs::path& thumbs_dir, std::string_view digest, std::string_view variant);

// Starts libvips once per process (idempotent, thread-safe). Aborts the process
// when libvips cannot start: no picture could ever be read.
void init_vips();

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};
// The size of a `width` x `height` picture fitted into `box` x `box` with its
// aspect ratio kept; smaller pictures are enlarged; no side drops below 1.
Size fit(int width, int height, int box);

// Pictures keep the EXIF orientation tag of their file; every function here
// applies it, so thumbnails and palettes show the picture upright.
//
// Decodes a stored file with the decoder its extension names (lower-cased;
// the content is not sniffed).
// Errors: "unsupported format: {ext}", the size refusal, or libvips's text.
std::expected<media::Picture, std::string> decode_file(const fs::path& path, std::string_view ext);
// Decodes bytes whose format is recognised from the content.
std::expected<media::Picture, std::string> decode_bytes(std::span<const uint8_t> bytes);
// Decodes `bytes` completely with the decoder that `ext` names (jpg, png, gif,
// webp, tiff, bmp), failing on truncated or damaged data and on pictures above
// kMaxDecodedBytes (refused from the header), and answers the upright size.
// Pixels are streamed, not kept. Errors: the decoder's own text.
std::expected<Size, std::string> decode_check(std::span<const uint8_t> bytes, std::string_view ext);

// The size of `picture` as shown, its EXIF orientation applied.
Size upright_size(const media::Picture& picture);

// Writes the preview and then the grid thumbnail of `picture` (an upright
// picture, any depth and band count) unless the grid thumbnail exists, then
// answers the palette. Errors: libvips's or the file system's text; a failure
// while writing leaves no temporary file and no palette.
std::expected<Palette, std::string> process_image(const media::Picture& picture, const fs::path& thumbs_dir,
                                                  std::string_view digest);
// Like process_image, but writes both files even when they exist, each replacing
// the old one only once the new one is complete.
std::expected<Palette, std::string> replace_image(const media::Picture& picture, const fs::path& thumbs_dir,
                                                  std::string_view digest);

// The palette alone. For pixels already in memory and for grid thumbnail files,
// thumbs_palette.hpp has the same palette without a libvips pipeline.
std::expected<Palette, std::string> palette(const media::Picture& picture);

// Opens a stored file and makes its thumbnails and palette as process_image
// does. The extension chooses the decoder (jpg, jpeg, png, gif, webp, tif,
// tiff, bmp) or, for the natively rendered ones (vector::needs_native_decode),
// vector::render; any other extension, and a native file that does not render,
// fails with "Unsupported image format: {ext}".
// When the grid thumbnail exists only the palette is made, from a reduced
// decode where the format allows one.
std::expected<Palette, std::string> process(const fs::path& path, const fs::path& thumbs_dir,
                                            std::string_view digest);

// process for the content of a stored file held in memory (the bytes read once
// for its digest and copy): the same decoder choice by `ext`, the same results
// and errors. Nothing refers to `bytes` after the call.
std::expected<Palette, std::string> process_bytes(std::span<const uint8_t> bytes, std::string_view ext,
                                                  const fs::path& thumbs_dir, std::string_view digest);
// The upright size from the header of `bytes` as the decoder `ext` names reads
// it; no pixel is decoded. Errors: "Unsupported image format: {ext}" or the
// decoder's text.
std::expected<Size, std::string> header_size(std::span<const uint8_t> bytes, std::string_view ext);

// A picture decoded whole for its thumbnails: 8-bit RGB in memory (a JPEG or
// WebP far larger than the preview is reduced while it is decoded, never below
// the preview's size), with the size and orientation of the full picture.
struct Decoded {
  Size size;  // upright size of the full picture
  int orientation = 1;
  media::Picture rgb;
};
// decode_check that keeps what the thumbnails need, so that a picture is
// decoded once: reads all of `bytes` with the decoder that `ext` names and
// fails as decode_check fails (truncated or damaged data, pictures above
// kMaxDecodedBytes), with the same errors. The result no longer refers to `bytes`.
std::expected<Decoded, std::string> decode_whole(std::span<const uint8_t> bytes, std::string_view ext);
// process_image for a picture from decode_whole: writes its thumbnails unless
// the grid thumbnail exists, then answers its palette.
std::expected<Palette, std::string> process_decoded(const Decoded& picture, const fs::path& thumbs_dir,
                                                    std::string_view digest);

// True for an animated GIF ("gif": the graphic-control header 00 21 F9 04 occurs
// at least twice) or WebP ("webp": "ANIM" within the first 200 bytes of data
// longer than 20 bytes). Any other extension, compared exactly, gives false.
bool is_animated(std::string_view ext, std::span<const uint8_t> bytes);
inline bool is_animated(std::string_view ext, std::string_view bytes) {
  return is_animated(ext, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Reads a whole regular file of at most `cap` bytes. Errors: the system's text,
// "not a regular file" or "file too large".
std::expected<std::string, std::string> read_regular_file(const fs::path& path, uint64_t cap = kMaxReadBytes);

}  // namespace thumbs
