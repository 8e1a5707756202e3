// The page metadata record of a saved bookmark or article: facts about the web
// page kept beside the item. It travels as compact JSON text in the catalog
// column `page_meta`, as an in-memory JSON value for the agent server, and as the
// table `page` of an item metadata file (read and written by the sidecar module).
// Every form uses the field names below as keys, in this order, leaving out a
// key whose value is absent and `keywords` when the list is empty.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace bookmark {

struct PageMeta {
  std::optional<std::string> modified;      // as the page states it, not reformatted
  std::optional<std::string> canonical;     // absolute http(s) address
  std::optional<std::string> section;
  std::vector<std::string> keywords;        // possibly empty
  std::optional<bool> paywalled;            // false is a value: the page says it is free
  std::optional<std::string> content_type;  // structured-data type of the main object
  std::optional<std::string> lang;          // ISO 639-3 code of the article text
  std::optional<int64_t> words;             // words of the article text

  // True exactly when every optional field is absent and `keywords` is empty.
  bool is_empty() const;
  // Copies each of `other`'s values into the fields of this record that are
  // absent (for `keywords`: empty); fields already set stay as they are.
  void merge_missing(const PageMeta& other);

  // Measures an article's Markdown: with decoration removed (images entirely,
  // links down to their text, runs of # * _ > `), `words` becomes the number
  // of runs of non-white-space characters (Unicode white space separates); a
  // text of 20 words or more whose language the detector names with confidence
  // above 0.9 sets `lang` (ISO 639-3). A text without words changes nothing;
  // an unsure detection leaves `lang` as it was.
  void measure(std::string_view markdown);

  // Compact JSON text ("{}" for the empty record), standard escaping; ill-formed
  // UTF-8 in a text comes out as U+FFFD.
  std::string to_json_text() const;
  // The same object as a JSON value.
  nlohmann::ordered_json to_json() const;
  // Reads the JSON text of a record. Every key is optional, null reads as absent
  // for the optional fields, other keys are ignored. Error: the text is not a JSON
  // object, a key appears twice, or a value has the wrong type.
  static std::expected<PageMeta, std::string> from_json_text(std::string_view text);
  // The same reader over an already parsed value (duplicate keys cannot be seen here).
  static std::expected<PageMeta, std::string> from_json(const nlohmann::json& value);

  friend bool operator==(const PageMeta&, const PageMeta&) = default;
};

}  // namespace bookmark
