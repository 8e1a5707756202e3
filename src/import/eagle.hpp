// Import of an Eagle library folder (another picture-library application's
// layout: metadata.json with the folder tree at the root, one folder per item
// under images/, each with its own metadata.json and file). Eagle's folders
// become a new tree of collections, every live picture item an item with its
// name, note, palette, dates, tags and collection links; thumbnails are made
// afterwards on the parallel worker pool. The library is only read.
//
//   auto n = eagle::import_eagle_library(app, state, "/home/u/Pictures/My.library");
//   if (n) reply(*n); else reply(std::unexpected(n.error()));
//
// Locks: `import_eagle_library` takes the catalog writer lock itself, in short
// spans (the folder tree once, then each item's statements), never while it
// reads, digests or stores a file; the caller must not hold it.
// `create_folders` expects the caller to hold it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/app.hpp"

namespace sql {
class Connection;
}

namespace eagle {

// JSON nested deeper than this (objects and arrays counted together) is
// refused before it is read, so a hostile file cannot exhaust the stack of
// anything that walks it afterwards. Eagle's own files stay far below it.
inline constexpr int kMaxDepth = 256;

// The records read from the library. Every key listed here must have its type
// when present (null counts as a wrong type) or the whole file is unreadable;
// other keys are ignored.
struct EagleFolder {
  std::string id;
  std::string name;
  std::vector<EagleFolder> children;
};

struct EagleLibMeta {
  std::vector<EagleFolder> folders;  // required
};

struct EaglePalette {
  std::vector<int64_t> color;  // red, green, blue, ...; required
};

struct EagleAsset {
  std::string name;  // required
  std::string ext;   // required; the extension without its dot, as Eagle wrote it
  std::vector<std::string> tags;
  std::vector<std::string> folders;  // ids of EagleFolder
  std::string annotation;
  bool is_deleted = false;
  std::vector<EaglePalette> palettes;
  int64_t btime = 0;              // milliseconds since 1970
  int64_t modification_time = 0;  // milliseconds since 1970
};

// The library's metadata.json text as EagleLibMeta. Error: the JSON reader's
// message, "metadata.json is nested deeper than 256 levels", or one naming the
// key whose value is missing or of the wrong type.
std::expected<EagleLibMeta, std::string> read_lib_meta(std::string_view text);
// An item's metadata.json text as EagleAsset; errors as read_lib_meta.
std::expected<EagleAsset, std::string> read_asset(std::string_view text);

// The item palette from Eagle's: the first six entries, each with at least three
// numbers giving "#rrggbb" (each number limited to 0..255); shorter entries give
// nothing but count among the six. A compact JSON array, "[]" when empty.
std::string palette_json(const std::vector<EaglePalette>& palettes);

// Whether `ext`, lower-cased, is 1 to 16 ASCII letters or digits: only such an
// extension may name a file that is stored in the vault.
bool usable_ext(std::string_view ext);

// Eagle folder id -> row id of the collection made for it.
using FolderMap = std::unordered_map<std::string, int64_t>;

// Inserts `folders` and their children depth first, parents before children, in
// the given order, under `parent` (NULL: top level), recording each row id under
// its Eagle id (a later folder with the same id replaces the entry). The first
// failing insert ends the call with the database's message; rows made before stay.
// REQUIRES: `conn` is the locked read-write connection.
std::expected<void, std::string> create_folders(sql::Connection& conn, const std::vector<EagleFolder>& folders,
                                                std::optional<int64_t> parent, FolderMap& map);

// Emits "eagle-skipped" with `count`; a failure to emit is ignored.
void log_skipped(App& app, uint64_t count);

// Imports the library at `lib_path` (the library folder, or any folder directly
// inside it such as its images folder) into the open vault and answers how many
// items it took, known ones included. Every call makes a new tree of
// collections. Emits "eagle-skipped" with the number of items whose file could
// not be read or was empty (when above 0), and "import-progress" for every 16th
// item whose thumbnails are made and the last. Writes no metadata file: the
// start-up pass writes those of the new items.
// Errors: "This folder is not a supported library format (metadata.json not
// found).\nReceived: {lib_path}"; the file system's or the JSON reader's text
// for the library's metadata.json; the file system's text when images/ cannot be
// listed; the database's message (items taken before stay, with their
// thumbnails left to the repair pass). Blocks until done: run it on a task.
// Also the command `import_eagle_library` {libPath}.
std::expected<uint64_t, std::string> import_eagle_library(App& app, AppState& state, std::string lib_path);

}  // namespace eagle
