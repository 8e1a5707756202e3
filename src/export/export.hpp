// Export of library items as picture files: the encoders of the six export
// formats, the file names of exported items, and the command `export_assets`.
// The contact sheet (export_sheet.hpp) and the hand-over of one file to the
// desktop (export_share.hpp) build on the same encoders.
//
// (`export` is a C++ keyword, hence the namespace's trailing underscore.)
//
// Every file is written to a temporary sibling ("." + name + ".corvane-{random}.tmp"),
// flushed and renamed over its destination: an export that fails half-way
// never destroys a file that was there, and never leaves a temporary behind.
//
// Threads: every function may run on many threads at once; only
// `export_assets` touches the catalog (the read-write lock, while it reads rows).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/command_args.hpp"
#include "media/picture.hpp"

namespace export_ {

namespace fs = std::filesystem;

// The formats `encode` writes, as the front end names them.
inline constexpr std::string_view kFormats[] = {"png", "jpeg", "webp", "tiff", "heic", "avif"};
inline constexpr uint8_t kDefaultQuality = 90;
inline constexpr uint8_t kMinQuality = 50;
inline constexpr uint8_t kMaxQuality = 100;
// AVIF speed: 6 of 0 (slowest) to 10, the usual balance for stills.
inline constexpr int kAvifSpeed = 6;
// Write buffer of the JPEG and AVIF files.
inline constexpr size_t kWriteBuffer = 8192;

// Writes `picture` to `dest` in `format` ("png", "jpeg", "webp", "tiff",
// "heic", "avif"; exact, lower case) with `quality` (used by JPEG, AVIF and
// HEIC only). PNG, TIFF and WebP use the libvips saver that the extension of
// `dest` names (WebP lossless); JPEG and HEIC are flattened on white first;
// AVIF keeps its alpha. `dest` is replaced only by a complete file; its
// folder must exist.
// Errors: "unsupported format {format}", "could not encode HEIC", the
// system's text for a file that cannot be made (a missing folder: "No such
// file or directory"), or the codec's text.
std::expected<void, std::string> encode(const media::Picture& picture, const fs::path& dest, std::string_view format,
                                        uint8_t quality);

// `picture` as 8-bit RGB of the same size on white: each channel becomes
// floor((a × c + (255 − a) × 255) / 255) for alpha a; alpha 0 is white.
media::Picture flatten_white(const media::Picture& picture);

// The file-name stem of an item: its trimmed title when that is not empty,
// else its name; the last path component without its last extension ("a.b.c"
// → "a.b", ".hidden" stays); "/", ":" and "\" become "-"; trimmed; never
// empty ("Untitled"). The answer holds no path separator.
std::string stem_for(const std::optional<std::string>& title, std::string_view name);

// The first of "{folder}/{stem}.{ext}", "{folder}/{stem}-2.{ext}", -3 … at
// which nothing exists. The answer is reserved by creating it empty and
// exclusively, so that two exports into one folder never pick the same name;
// the caller removes it when it writes nothing there. A folder that cannot be
// written to gives the first free name unreserved (the write then reports why).
fs::path free_path(const fs::path& folder, std::string_view stem, std::string_view ext);

// The arguments of `export_assets`.
struct ExportArgs {
  std::vector<int64_t> asset_ids;
  std::optional<std::string> dest_dir;
  std::optional<std::string> dest_file;  // one item only; replaces a file there
  std::string format;                    // any letter case
  std::optional<uint8_t> quality;        // clamped to 50..100; absent: 90
  std::optional<uint32_t> max_side;      // 0 or absent: full size
};

// The answer: files written, and one "{stem}: {reason}" per item that was not.
struct ExportReport {
  uint64_t done = 0;
  std::vector<std::string> failed;
};
// {"done": …, "failed": […]}, in that order.
void to_json(nlohmann::json& out, const ExportReport& report);
void to_json(nlohmann::ordered_json& out, const ExportReport& report);

// Command `export_assets`: writes the items of `asset_ids` that are in the
// catalog, in that order, and emits "export-progress" {done, total} after
// each written or failed encode, and once more {total, total} at the end.
// Items of another kind than pictures fail with "{stem}: {kind}s can't be
// exported as images"; ids not in the catalog are skipped silently.
// Errors (nothing written, no event): "Unsupported format: {format}",
// "A single destination file needs a single item", "No destination".
std::expected<ExportReport, std::string> export_assets(App& app, AppState& state, ExportArgs args);

}  // namespace export_

namespace commands {
template <>
struct Arguments<export_::ExportArgs> {
  static auto fields(export_::ExportArgs& a) {
    return std::tuple(field("assetIds", a.asset_ids), field("destDir", a.dest_dir), field("destFile", a.dest_file),
                      field("format", a.format), field("quality", a.quality), field("maxSide", a.max_side));
  }
};
}  // namespace commands
