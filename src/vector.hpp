// Vector, PDF and camera formats: which extensions need a renderer of our own
// instead of the ordinary picture decoders, the SQL form of the camera list, and
// the format-facet record. The renderers themselves join this module later.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// One format facet: a lower-case extension or one of the facet words
// "jpg", "raw", "bookmark", "article", "photo", "clipped", with its item count.
struct FormatCount {
  std::string format;
  int64_t count = 0;
};
// {"format": ..., "count": ...}, in that order.
nlohmann::ordered_json to_json(const FormatCount& f);

// Each text wrapped in single quotes, nothing escaped. Only ever given fixed
// texts or texts that passed a whitelist: never pass outside input here.
std::vector<std::string> quote_sql_list(std::span<const std::string_view> texts);

namespace vector {

// The 23 camera raw extensions, in the order of their SQL list.
std::span<const std::string_view> raw_exts();

// Exact comparison: callers pass the extension lower-cased.
bool is_raw_ext(std::string_view ext);
// svg, pdf, heic, heif, avif and the camera raw extensions; exact comparison.
bool needs_native_decode(std::string_view ext);

// "'cr2','cr3',...,'srw'": the camera extensions quoted and joined by "," with no
// blanks, to stand inside the parentheses of an SQL IN list.
const std::string& raw_exts_sql();

}  // namespace vector
