// The pieces of the export encoders that the contact sheet, the image copy and
// the tests share: pixel conversion, the AVIF quantizer and the temporary
// sibling through which every exported file reaches its destination.
// Includes libvips's C++ headers: include it only where pictures are handled.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include <vips/vips8>

namespace export_ {

namespace fs = std::filesystem;

// `picture` as 8-bit sRGB with alpha (opaque when it had none), in memory.
// Throws vips::VError when libvips cannot read it.
vips::VImage to_rgba8(const vips::VImage& picture);

// The AVIF quantizer (0 best … 63 worst) for a quality of 0..100:
// ((100 − q) × 63 + 50) / 100, the same for colour and alpha.
int avif_quantizer(uint8_t quality);

// Creates an empty ".corvane-{random}.tmp" beside `dest` (exclusively, 0666
// before the process mask). Error: the system's text (a missing folder: "No
// such file or directory").
std::expected<fs::path, std::string> create_temp_sibling(const fs::path& dest);

// Flushes `tmp` and renames it over `dest`; on failure removes `tmp` and
// answers the system's text, leaving `dest` as it was.
std::expected<void, std::string> commit_temp(const fs::path& tmp, const fs::path& dest);

// Saves `picture` to `target` with the libvips saver that the extension of
// `dest` names, with the saver's defaults (WebP: lossless). Error: the
// codec's text.
std::expected<void, std::string> save_by_extension(const vips::VImage& picture, const fs::path& dest,
                                                   const fs::path& target);

}  // namespace export_
