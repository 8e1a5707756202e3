// Item edits: ratings, the bookmark/article switch, the source address, title
// and description, the trash (move there, restore, delete for good, empty it)
// and time markers on videos. After each change of an item's catalog data its
// metadata file is rewritten, so the durable record follows the catalog.
//
// Every command holds the read-write connection for the whole call, file writes
// and removals included, and uses only that connection. None emits an event.
// The agent server calls `set_rating` and `update_asset_text` directly; the demo
// library's removal purges items with `purge_asset`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "library/browse.hpp"

struct AppState;

namespace item_edits {

using browse::Answer;


// One time marker of a video, as `list_markers` answers it (keys in field order).
struct Marker {
  int64_t id = 0;
  double t = 0;  // seconds from the start
  std::string label;
};
nlohmann::ordered_json to_json(const Marker& m);
void to_json(nlohmann::ordered_json& j, const Marker& m);

inline constexpr std::string_view kKindNotConvertible = "Only links and articles can be converted.";
inline constexpr std::string_view kMarkerTimeInvalid = "A marker time must be a finite number of seconds, 0 or more.";

// The rating is clamped into 0..5.
Answer<void> set_rating(AppState& state, int64_t asset_id, int64_t rating);
Answer<void> set_rating_many(AppState& state, std::vector<int64_t> asset_ids, int64_t rating);
// `kind` must be exactly "bookmark" or "article"; other items stay unchanged.
Answer<void> set_kind(AppState& state, int64_t asset_id, std::string kind);
// Trimmed; empty is stored as NULL. Error: "An address can have at most 1 MiB of text."
Answer<void> set_source_url(AppState& state, int64_t asset_id, std::string url);
// Both trimmed and written; empty ones as NULL. Errors: "A title can have at
// most 1 MiB of text.", the same for "A description"; nothing is written then.
Answer<void> update_asset_text(AppState& state, int64_t asset_id, std::string title, std::string description);

Answer<void> delete_asset(AppState& state, int64_t id);
Answer<void> restore_asset(AppState& state, int64_t id);
// Purges the item whether or not it is in the trash; an unknown id does nothing.
// Error: the catalog's message when its rows could not be removed (nothing changed).
Answer<void> delete_asset_permanent(AppState& state, int64_t id);
// Purges every item in the trash, each on its own; the first failure, if any, is
// answered after all were tried.
Answer<void> empty_trash(AppState& state);

// Markers. An empty label is kept as the empty text; a label (trimmed) has at
// most 1,000 characters ("A marker label can have at most 1,000 characters.").
// add_marker refuses a time that is negative or not finite
// (kMarkerTimeInvalid) and an item that has no row ("No such item."); nothing
// is written then.
Answer<int64_t> add_marker(AppState& state, int64_t asset_id, double t, std::string label);
Answer<void> update_marker(AppState& state, int64_t id, std::string label);
Answer<void> delete_marker(AppState& state, int64_t id);
// Ascending time.
Answer<std::vector<Marker>> list_markers(AppState& state, int64_t asset_id);

// ---- permanent deletion --------------------------------------------------------

// The files of a purged item that may be removed once its rows are gone for good.
// Each was checked to lie inside the vault.
struct PurgedFiles {
  std::vector<std::filesystem::path> paths;
};

// Deletes the item's rows (tags, collection links, markers, both kinds of
// vectors, font facts, the item) on a locked connection inside the caller's
// transaction, and answers its files: the metadata file, the original (only a
// stored path below originals/ that no other row names), and both thumbnails.
// Paths that could name a file outside the vault (absolute, "..", a digest that
// is not a plain file name) give no file. An unknown id answers no files.
Answer<PurgedFiles> purge_rows(sql::Connection& conn, const std::filesystem::path& root, int64_t id);
// Removes the files; a missing one or a failed removal is passed over.
void remove_purged_files(const PurgedFiles& files);
// One item for good: purge_rows in a transaction of its own, then, only after
// the commit, remove_purged_files. On failure nothing is changed or removed.
// The caller holds the connection's lock and is in no transaction.
Answer<void> purge_asset(sql::Connection& conn, const std::filesystem::path& root, int64_t id);

}  // namespace item_edits
