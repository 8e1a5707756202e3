// The demo manifest: what the demo vault builder makes (collections, media
// items, saved articles). Read whole and strictly: a missing or repeated key,
// a value of the wrong type, or text after the value refuses the whole file
// with the reader's description and the place it stopped ("missing field
// `name` at line 3 column 1"). Keys that no record declares are ignored, and
// each record may also be written as an array of its values in declaration
// order.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace showcase_builder {

struct Chapter {
  double t = 0;
  std::string label;
};

struct CollectionDef {
  std::string name;
  std::optional<std::string> icon;
};

struct Item {
  std::string file;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::vector<std::string> tags;
  std::vector<std::string> collections;
  std::optional<int64_t> rating;
  bool pinned = false;
  std::vector<Chapter> chapters;
  std::optional<double> days_ago;
};

struct Article {
  std::string url;
  std::string title;
  std::string description;
  std::string site_name;
  std::string content;
  std::string cover;
  std::vector<std::string> tags;
  std::vector<std::string> collections;
};

struct Manifest {
  std::string name;
  std::string description;
  std::vector<Item> items;
  std::vector<Article> articles;
  std::vector<CollectionDef> collections;
};

// Parses the manifest's text (UTF-8 checked by the caller). Error: the
// reader's description with "at line L column C".
std::expected<Manifest, std::string> parse_manifest(std::string_view text);

}  // namespace showcase_builder
