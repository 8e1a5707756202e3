// The constellation as the front end asks for it (`constellation_run`) and the
// sheet it saves (`render_svg_png`). Both are task commands whose work runs on
// the blocking pool; neither holds a lock across the other's work.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "visual/constellation.hpp"

namespace constellation {

inline constexpr uint64_t kDefaultLimit = 16;
inline constexpr uint64_t kMinLimit = 6;
inline constexpr uint64_t kMaxLimit = 30;
inline constexpr size_t kMaxSeeds = 5;
inline constexpr std::string_view kSheetTooLarge = "sheet too large";

// "colors", "light", "style", "close" (case matters).
std::optional<Keep> keep_of(std::string_view text);

// The answer: {seeds, items, surprise, style, palette, collections}, each star
// {asset, look, near, words, palette_match, collection}, swatches {hex, role},
// words {word, weight}. Floats carry their shortest 32-bit digits.
// Errors: "unknown keep: {}" before anything runs; then `load`'s and
// `compute`'s texts and the database's text of the collection names.
std::expected<nlohmann::ordered_json, std::string> constellation_run(
    AppState& state, std::vector<int64_t> seeds, std::optional<std::string> keep, std::optional<std::vector<int64_t>> exclude,
    std::optional<std::vector<std::string>> drop_words, std::optional<uint64_t> limit);

// The answer of `constellation_run` after its keep check, on the calling thread.
std::expected<nlohmann::ordered_json, std::string> run_on(AppState& state, const Params& params);

// A float as JSON with the shortest digits that read back as the same float.
double shortest(float f);

// Renders `svg` to a PNG of `width` pixels at `path` (absolute), through a
// temporary file beside it. Files the drawing names load only from inside
// `base_dir` (the vault's thumbs folder). Answers `path` as given.
// Errors: "path must be absolute", the parser's message, kSheetTooLarge (an empty
// size, a side over cairo's 32,767 pixels or a buffer over 2^28 bytes), the
// renderer's, encoder's or file system's message. Nothing is written on failure.
std::expected<std::string, std::string> render_sheet(const std::filesystem::path& base_dir, std::string_view svg,
                                                     const std::string& path, uint32_t width);

// The command: `render_sheet` against the open vault's thumbs folder, on the
// blocking pool.
std::expected<std::string, std::string> render_svg_png(AppState& state, std::string svg, std::string path, uint32_t width);

}  // namespace constellation
