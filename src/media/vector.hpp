// Vector, PDF, HEIF and camera formats: which extensions need a renderer of our
// own instead of the ordinary picture decoders, the SQL form of the camera list,
// the format-facet record, and the renderers that turn such files into pictures.
//
// Rendering runs in a helper process of ours, `corvane_render`, which lies beside
// the running executable. It runs under process::run_with_timeout and is killed
// when it runs past its time limit, so a hostile drawing, document or camera
// file can hang or crash only the helper:
//
//   auto pic = vector::render(vault / rel_path, "svg");   // nothing on any failure
//   if (pic) thumbs::process_image(*pic, vault / "thumbs", hash);
//
// Threads: every function may run on many threads at once; each call blocks its
// thread up to the time limit of the renderer it runs. No lock is taken.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/picture.hpp"
#include "media/render_stream.hpp"

struct AppState;

// One format facet: a lower-case extension or one of the facet words
// "jpg", "raw", "bookmark", "article", "photo", "clipped", with its item count.
struct FormatCount {
  std::string format;
  int64_t count = 0;
};
// {"format": ..., "count": ...}, in that order.
nlohmann::ordered_json to_json(const FormatCount& f);
// The same, as nlohmann finds it through ADL for command answers.
void to_json(nlohmann::ordered_json& j, const FormatCount& f);

// Each text wrapped in single quotes, nothing escaped. Only ever given fixed
// texts or texts that passed a whitelist: never pass outside input here.
std::vector<std::string> quote_sql_list(std::span<const std::string_view> texts);

namespace vector {

namespace fs = std::filesystem;

// The 23 camera raw extensions, in the order of their SQL list.
std::span<const std::string_view> raw_exts();

// Exact comparison: callers pass the extension lower-cased.
bool is_raw_ext(std::string_view ext);
// svg, pdf, heic, heif, avif and the camera raw extensions; exact comparison.
bool needs_native_decode(std::string_view ext);

// "'cr2','cr3',...,'srw'": the camera extensions quoted and joined by "," with no
// blanks, to stand inside the parentheses of an SQL IN list.
const std::string& raw_exts_sql();

// ---- rendering ------------------------------------------------------------------

// Time limits: the 1600-pixel renders (drawings, PDF pages, camera previews,
// video frames) and the full-size conversions (HEIF photographs, developed
// camera files).
inline constexpr double kBoxSeconds = 30;
inline constexpr double kFullSeconds = 90;

// A picture of the file at `path`, whose lower-cased extension is `ext`, for
// thumbnails and import: SVG fitted to 1600 on white (a drawing that would not
// fit the 1600 box at the smallest scale is refused), PDF first page fitted to
// 1600 on white, HEIC/HEIF/AVIF at full size, camera files from their embedded
// preview fitted to 1600, else developed at full size. Nothing for any other
// extension and on any failure or time-out.
std::optional<media::Picture> render(const fs::path& path, std::string_view ext);
// As `render`, for export: SVG within kFullPixelBudget instead of the box, and
// camera files developed at full size first, their preview second.
std::optional<media::Picture> render_full(const fs::path& path, std::string_view ext);

// The pixel size of a camera file as shown (its orientation applied); nothing
// when the file cannot be read or a side is 0.
std::optional<std::pair<uint32_t, uint32_t>> raw_dimensions(const fs::path& path);

// The helper executable: `corvane_render` in the folder of the running
// executable (or the one a test set).
fs::path helper_path();

// ---- the helper's stream ----------------------------------------------------------

// The helper writes a picture to its standard output as vector::encode_picture
// (render_stream.hpp) lays it out.
// Reads that stream back, checking that its size matches its header and that it
// holds at most `max_pixels` pixels. Errors: a sentence naming the fault.
std::expected<media::Picture, std::string> decode_picture(std::string_view stream, uint64_t max_pixels);

namespace testing {
// Uses `helper` instead of the executable beside this one (nothing: back to it).
void set_helper(std::optional<fs::path> helper);
// Replaces every time limit of the helper and of ffmpeg/ffprobe (nothing: back
// to the normal limits).
void set_time_limit(std::optional<double> seconds);
}  // namespace testing

// The time limit in force for a run normally limited to `seconds`.
double limit(double seconds);

// Command `svg_source`: the text of item `asset_id`'s stored SVG file for the
// editor. Errors: the database's message (also for an unknown item), "Not an
// SVG", "SVG too large to edit" (above 5 MiB), the file system's text
// (including text that is not UTF-8).
std::expected<std::string, std::string> svg_source(AppState& state, int64_t asset_id);

// Command `list_formats`: the format facets of finished items not in the trash:
// "photo" (items with a camera model), "clipped" (items with a source address
// other than a screenshot), then the formats by count, largest first, camera
// raw formats counted as one facet "raw", jpg and jpeg as "jpg".
// Error: the database's message.
std::expected<std::vector<FormatCount>, std::string> list_formats(AppState& state);

}  // namespace vector

