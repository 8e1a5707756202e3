// Vault-wide operations beside the vault folder rules of library.hpp: the tree
// copy and comparison of a vault move, the gate that keeps other vault writers
// out while a vault moves, the start-up pass that fills missing creation dates,
// and the one-time migration of the older layout (a catalog in the data folder
// whose items named the user's own files) into a vault.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>

#include "store/db.hpp"

namespace library {

namespace fs = std::filesystem;

// Compares a tree with its copy made by copy_dir: the same names in every
// folder, folders for folders, links to folders with the same link text, and
// files of the same length and bytes. Error: which path differs and how, or
// why a path could not be read.
std::expected<void, std::string> same_tree(const fs::path& source, const fs::path& copy);

// Held shared by every writer that puts files into the open vault outside the
// catalog lock (imports, the sync runner) for one unit of work; held exclusively
// by a vault move from before its copy until the process ends. Take it before
// the catalog lock, never while holding that lock.
std::shared_mutex& vault_writers();

// Fills missing creation dates: for each item whose created_at is NULL, the
// creation time of its file (library::ctime_secs; an empty path names the vault
// folder) becomes created_at, and file_created_at where that is NULL, in one
// UPDATE per item. Items whose file gives no time are left alone; every failure
// is passed over. Holds the catalog lock for the whole pass; runs at start-up
// before any background thread.
void backfill_dates(db::Db& db, const fs::path& vault);

// Turns an installation of the older layout into the vault `vault`: makes its
// standard folders, copies `older_catalog` (the main file only) to catalog.db in
// the vault and opens it at the current schema, copies each item's file in by
// its digest and points the item's path at the stored file, and copies the
// regular files of `older_thumbs` into the vault's thumbs folder. The older
// files are only read. Answer: the summary for the user,
//   "Library created at:\n{vault}\n\n{copied} image(s) copied."
// followed, when some files were not found, by
//   "\n{missing} original(s) not found (moved/deleted file): the entry and
//    thumbnail are kept, but full view will be unavailable."
// Errors (what was done stays): making the folders, copying the catalog, opening
// it, reading its item rows (then no row has been changed). From the item copies
// on nothing fails: a missing file is counted, a failed copy or update skipped.
std::expected<std::string, std::string> migrate(const fs::path& older_catalog, const fs::path& older_thumbs,
                                                const fs::path& vault);

// The start-up step for a configuration with no recorded vault. When the older
// layout's catalog (catalog.db in paths::data_dir) exists and `default_vault` is
// not a vault: migrates it into `default_vault` (older thumbnails: "thumbs" in
// paths::cache_dir), makes the vault's folders and records it as the vault in
// use, whether the migration succeeded or not. Answer: nothing when no migration
// was due (nothing done); else the start-up notice, the migration's summary or
// "Migration partielle : {error}". Errors end start-up: the data or cache folder
// cannot be resolved, or the folders cannot be made or the path recorded.
std::expected<std::optional<std::string>, std::string> migrate_if_due(const fs::path& config,
                                                                      const fs::path& default_vault);

}  // namespace library
