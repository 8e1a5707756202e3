// A catalog rebuilt from the vault's files alone: made beside the live catalog by
// `vault_rebuild`, adopted at the next start by `adopt_rebuilt`.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "store/sidecar.hpp"

namespace db {
class Db;
}  // namespace db

namespace library {

namespace fs = std::filesystem;

// Builds a catalog from the vault's files alone (sidecar::rebuild) beside the
// live catalog `live`, and carries over by digest what the files do not hold:
// palettes, EXIF facts, animation flags, durations, dates, visual vectors, text
// embeddings and font facts. The file is made under a temporary name and becomes
// "catalog.rebuild.db" only when every step succeeded, so a failure leaves
// nothing that the next start would adopt. Any earlier "catalog.rebuild.db" is
// deleted first. Error: the database's or the system's message.
std::expected<sidecar::RebuildCounts, std::string> build_rebuilt(const fs::path& vault, const fs::path& live);

// The work of the command `vault_rebuild`: writes every metadata file from the
// live catalog (holding `db`'s lock only for that), then build_rebuilt beside
// the vault's catalog, and logs the counts. The caller relaunches on success.
// Error: the writer's, the system's or the database's message; the live catalog
// is unchanged.
std::expected<sidecar::RebuildCounts, std::string> vault_rebuild(db::Db& db, const fs::path& config,
                                                                 const fs::path& vault);

// At start-up, before the catalog is opened: when "catalog.rebuild.db" waits
// beside `live`, folds the live catalog's log into it, keeps it as
// "catalog-pre-rebuild-{unix seconds}.db", moves the rebuilt file into its place
// and deletes all but the three newest kept catalogs. A partial rebuild left by
// a killed process ("catalog.rebuild-partial.db" and its companions) is
// deleted in any case. Reports nothing.
void adopt_rebuilt(const fs::path& live);

}  // namespace library

