// The single writer of saved web pages: every bookmark and article becomes, or
// refreshes, one catalog item through `store_bookmark`. Callers gather the page
// facts first (page record, article reader) and hand them over as plain values;
// this module decides the item's identity, stores its preview picture, thumbnails
// and site icon, and writes the row and its metadata file.
//
//   auto got = import::store_bookmark(state.db, state.root, {.address = url, .kind = "bookmark", ...});
//
// Locks: the picture work runs before the catalog lock is taken; the lock is
// then held once, from the look-up of the item to its metadata file. The caller
// must not hold it. Blocks on file and picture work: run it off the GTK thread
// and off the task threads' hot paths (the blocking pool or a task thread).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "import/import.hpp"
#include "web/bookmark_page_meta.hpp"

namespace import {

// Site icons are kept within this square; smaller ones are not enlarged.
inline constexpr int kIconBox = 128;
// The size a page without a preview picture takes in the grid.
inline constexpr int64_t kNoPreviewWidth = 1200;
inline constexpr int64_t kNoPreviewHeight = 757;

struct PageSave {
  std::string address;                   // as the caller has it; trimmed here
  std::string kind;                      // "bookmark" or "article"; stored as given
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> article;    // the article's Markdown; none for a bookmark
  std::optional<std::string> site_name;
  std::optional<std::string> author;
  std::optional<std::string> published;
  std::optional<std::string> preview;    // picture bytes as downloaded
  std::optional<std::string> icon;       // picture bytes as downloaded
  int64_t link_status = 0;               // the page's HTTP status as fetched
  bool identity_by_address = true;       // false: a new item every time
  std::optional<bookmark::PageMeta> page;
};

// The item's identity digest: XXH3-64 (seed 0) of `identity` as 16 lower-case
// hex digits.
std::string web_digest(std::string_view identity);

// The item name of a saved page: the address's host without its leading "www."
// (all of them), else the whole trimmed address.
std::string site_label(std::string_view trimmed_address);

// Stores or refreshes one saved page. A new item answers `created` true; a
// known address (identity by address) updates that item field by field and
// answers `created` true only when it came back from the trash. A preview or
// icon that does not decode is left out silently. Errors: the database's text
// when the new row cannot be inserted or read back.
std::expected<Ingested, std::string> store_bookmark(const DbHandle& db, const std::filesystem::path& vault,
                                                    const PageSave& save);

}  // namespace import
