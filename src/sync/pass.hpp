// One sync pass: brings the vault folder and its folder on the storage into
// agreement once, records the result in the library's state file and leaves a
// change journal for the other devices.
//
//   vault_sync::PassOptions options{.progress = report};
//   auto report = vault_sync::run(vault, dav, config / "sync" / (id + ".json"), options);
//
// The pass runs its actions on up to 6 threads of its own and returns when they
// have all ended. Log target "Corvane::sync".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/model.hpp"

namespace vault_sync {

class WebDav;

struct PassOptions {
  std::function<void(uint64_t done, uint64_t total)> progress;  // may be called from any action thread
  bool force = false;          // always list the whole storage
  bool allow_deletes = false;  // never hold deletions back
  // Tests only: milliseconds since 1970 in place of the system clock, for the
  // pass's time and its journal's name.
  std::function<uint64_t()> clock_ms;
};

// Every regular file below `vault` that sync does not ignore, with its version.
// Links are not followed (the vault folder itself may be one); hidden entries
// are skipped with everything inside them.
Snapshot local_snapshot(const fs::path& vault);

// One pass against `storage` with the state file `state_file`. The storage's
// copies of opaque files that a conflict replaces are kept under
// "conflicts/{vault id}/" beside the state file.
std::expected<Report, SyncError> run(const fs::path& vault, const WebDav& storage, const fs::path& state_file,
                                     const PassOptions& options = {});

// --- change journals ----------------------------------------------------------------

inline constexpr std::string_view kJournalFolder = "sync/journal";

// "{ms, at least 13 digits}-{device}.json".
std::string journal_name(uint64_t ms, std::string_view device);
// The time of a journal name: the signed number before the first "-"; the
// largest value when there is none.
int64_t journal_time(std::string_view name);
// The names of the files of a listing of the journal folder.
std::vector<std::string> journal_names(const std::vector<Entry>& entries);

}  // namespace vault_sync
