// JSON forms of the page metadata record; the TOML form lives with the metadata
// file format (sidecar_format.cpp).
#include "web/bookmark_page_meta.hpp"

#include <limits>
#include <unordered_set>

#include <fmt/format.h>

namespace bookmark {

using Json = nlohmann::json;

// Tests presence, not value: `paywalled` holding false still makes the record non-empty.
// store_bookmark relies on this to decide whether there is a `page_meta` text to write at all.
bool PageMeta::is_empty() const {
  return !modified && !canonical && !section && keywords.empty() && !paywalled && !content_type && !lang &&
         !words;
}

void PageMeta::merge_missing(const PageMeta& other) {
  // `mine` is tested for presence, so a `paywalled` of false is kept even when the other record
  // says true.
  auto fill = [](auto& mine, const auto& theirs) {
    if (!mine) mine = theirs;
  };
  fill(modified, other.modified);
  fill(canonical, other.canonical);
  fill(section, other.section);
  // The list is taken whole or not at all, never joined: {"a"} merged with {"b"} stays {"a"}.
  if (keywords.empty()) keywords = other.keywords;
  fill(paywalled, other.paywalled);
  fill(content_type, other.content_type);
  fill(lang, other.lang);
  fill(words, other.words);
}

nlohmann::ordered_json PageMeta::to_json() const {
  // ordered_json keeps insertion order, so the order of the lines below is the key order of the
  // text; plain nlohmann::json would sort the keys.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (modified) out["modified"] = *modified;
  if (canonical) out["canonical"] = *canonical;
  if (section) out["section"] = *section;
  if (!keywords.empty()) out["keywords"] = keywords;
  if (paywalled) out["paywalled"] = *paywalled;
  if (content_type) out["content_type"] = *content_type;
  if (lang) out["lang"] = *lang;
  if (words) out["words"] = *words;
  return out;
}

std::string PageMeta::to_json_text() const {
  // -1 means no line breaks or indentation, and false leaves non-ASCII characters as UTF-8.
  // Without the replace handler, dump would throw on ill-formed UTF-8.
  return to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// A missing key and a null both succeed and leave `field` untouched; only a value of another type
// is an error.
std::expected<void, std::string> read_text(const Json& obj, const char* key, std::optional<std::string>& field) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return std::unexpected(fmt::format("page metadata: `{}` must be a string", key));
  field = it->get<std::string>();
  return {};
}

}  // namespace

std::expected<PageMeta, std::string> PageMeta::from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected("page metadata: not a JSON object");
  PageMeta m;
  // The pairs hold pointers into `m`, so each round fills its field in place, and the first wrong
  // type ends the read.
  for (auto [key, field] : {std::pair{"modified", &m.modified}, {"canonical", &m.canonical},
                            {"section", &m.section}, {"content_type", &m.content_type}, {"lang", &m.lang}}) {
    if (auto r = read_text(value, key, *field); !r) return std::unexpected(r.error());
  }
  // There is no null exception here: a null `keywords` is not an array and is refused. An empty
  // array reads the same as a missing key.
  if (auto it = value.find("keywords"); it != value.end()) {
    if (!it->is_array()) return std::unexpected("page metadata: `keywords` must be an array of strings");
    for (const auto& k : *it) {
      if (!k.is_string()) return std::unexpected("page metadata: `keywords` must be an array of strings");
      m.keywords.push_back(k.get<std::string>());
    }
  }
  if (auto it = value.find("paywalled"); it != value.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::unexpected("page metadata: `paywalled` must be a boolean");
    m.paywalled = it->get<bool>();
  }
  if (auto it = value.find("words"); it != value.end() && !it->is_null()) {
    // is_number_integer is true for unsigned values too, and the parser stores non-negative
    // integers as unsigned. So -3 takes this branch and 1200 the next, while 9223372036854775808
    // (one above the int64_t maximum) and 12.0 end in the error.
    if (it->is_number_integer() && !it->is_number_unsigned()) {
      m.words = it->get<int64_t>();
    } else if (it->is_number_unsigned() &&
               it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      m.words = static_cast<int64_t>(it->get<uint64_t>());
    } else {
      return std::unexpected("page metadata: `words` must be a 64-bit integer");
    }
  }
  return m;
}

std::expected<PageMeta, std::string> PageMeta::from_json_text(std::string_view text) {
  // nlohmann keeps the last of two equal keys silently; the record's reader must
  // refuse them, so the parser's callback tracks the keys of each open object.
  std::vector<std::unordered_set<std::string>> open;
  // Only noted during the parse and judged afterwards, so malformed text is reported as invalid
  // JSON even if a key also repeats.
  bool duplicate = false;
  auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: open.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key:
        // Each open object has its own set: {"a":{"a":1}} passes, {"a":1,"a":2} does not. Nested
        // objects under ignored keys are checked as well.
        if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      default: break;
    }
    // Returning false would make the parser drop the value.
    return true;
  };
  // The last argument turns exceptions off; bad input gives a discarded value instead, tested
  // next.
  Json value = Json::parse(text.begin(), text.end(), watch, false);
  if (value.is_discarded()) return std::unexpected("page metadata: not valid JSON");
  if (duplicate) return std::unexpected("page metadata: a key appears twice");
  return from_json(value);
}

}  // namespace bookmark
