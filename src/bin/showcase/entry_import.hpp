// How the demo vault builder turns one manifest entry into one catalog item:
// the stored file, its thumbnails and palette, its row, font facts, and its
// links to tags, collections and chapter markers. Built from the application's
// own storing, thumbnail, renderer and font modules, used as it uses them.
// Entries that cannot be taken are passed over with one line on standard
// error; a failed store or row insert ends the program (cli::fatal).
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bin/showcase/manifest.hpp"
#include "store/sqlite.hpp"

namespace showcase_builder {

namespace fs = std::filesystem;

// What every entry import works with.
struct Target {
  sql::Connection& conn;
  fs::path out;     // the vault folder being built
  fs::path assets;  // the folder the manifest's paths are relative to
  const std::map<std::string, int64_t>& collections;  // name -> id of the last row made with it
};

// The values of one media item's row.
struct AssetRow {
  std::string hash, path, name, format;
  int64_t width = 0, height = 0;
  int64_t size = 0;
  std::optional<std::string> palette, title, description;
  int64_t rating = 0;
  std::optional<double> duration;  // kind "video" when set
  int64_t created_at = 0;
};

// Inserts the row (an existing row of the same digest stays), reads its id back
// and links the entry's tags, collections and chapters to it.
int64_t insert_asset(const Target& t, const AssetRow& row, const Item& entry);

// The tag, collection and marker links of a media item or font.
void attach(const Target& t, int64_t id, const Item& entry);

// One manifest item / article; true when it reached its catalog row.
bool import_item(const Target& t, const Item& entry);
bool import_article(const Target& t, const Article& entry);

}  // namespace showcase_builder
