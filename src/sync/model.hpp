// The records every part of sync shares: local versions, the atomic write of
// sync files, the per-library state file, the change journal a device leaves on
// the storage after a pass, and the records of one pass (its result, its
// failure, its execution context and the remote-folder memo `ensure_dir`).
// No threads and no network of its own; `ensure_dir` calls the storage it is given.
//
// State files grow with the vault (tens of MB for 100,000 items): they are read
// straight into the records (the writer's own compact form without a general
// JSON parser, any other form with a SAX reader) and written as text piece by
// piece, never through a JSON document tree.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/protected.hpp"
#include "sync/plan.hpp"
#include "sync/storage.hpp"

namespace vault_sync {

namespace fs = std::filesystem;

// The version text and length of a local regular file (links followed):
// "{mtime in ns since 1970}|{size}", a time before 1970 or unreadable counting as 0.
// Nothing for a missing file, a folder or any other kind.
std::optional<Snap> snap_of(const fs::path& file);

// "{name}.corvane.tmp" beside `file` (invalid UTF-8 in the name replaced by
// U+FFFD; no final name gives ".corvane.tmp"). Ends in ".tmp", so sync ignores it.
fs::path tmp_path(const fs::path& file);

// Replaces `file`'s content: makes the missing parent folders, writes `bytes` to
// tmp_path(file), fsyncs it and renames it onto `file`. On failure the old
// content is intact and the temporary is removed. Error: the system's reason in a
// sentence naming the file. `mode` is the new file's permission bits.
std::expected<void, std::string> write_atomic(const fs::path& file, std::string_view bytes, unsigned mode = 0644);

// The last agreed state of one library, kept in "sync/{vault id}.json" under the
// configuration folder.
struct State {
  std::string device;  // this installation as a journal writer: 8 lower-case hex digits
  std::string vault_id;
  uint64_t last_run = 0;        // Unix seconds of the last finished pass
  uint64_t last_inventory = 0;  // Unix seconds of the last pass that listed the whole storage
  std::set<std::string> seen;   // journal names taken into account or written
  std::set<std::string> dirs;   // storage folders known to exist
  plan::BaseMap files;          // last agreed version of every synced path

  // Reads a state file. Never fails: a missing, unreadable or malformed file
  // (a required field missing, a negative or fractional integer, a wrong type)
  // gives the empty state; a state without device gets a new random one.
  static State load(const fs::path& file);
  // The state as compact JSON, keys in field order, `files` in byte order of
  // paths, an absent `text` left out.
  std::string encode() const;
  // Writes the encoding as a 0600 file, streamed to the temporary beside it a
  // megabyte at a time, flushed and renamed onto `file` (a failure leaves the old
  // file whole); a missing parent folder is made 0700. Error: "Could not write
  // {file}: {reason}".
  std::expected<void, std::string> save(const fs::path& file) const;
};

// One changed path of a journal. No hash means the path was deleted.
struct Change {
  std::string path;
  std::optional<std::string> hash;
  uint64_t size = 0;
  bool operator==(const Change&) const = default;
};

// The changes one device made on the storage in one pass.
struct Journal {
  std::string device;
  uint64_t at = 0;  // Unix seconds at the start of the writing pass
  std::vector<Change> changes;
  bool operator==(const Journal&) const = default;

  // Compact JSON in field order; an absent hash left out.
  std::string encode() const;
  // Nothing when the text is not a journal (same strictness as the state file).
  static std::optional<Journal> parse(std::string_view text);
};

// The "vault_id" of a vault.json text when it is a non-empty string in a JSON
// object; nothing otherwise.
std::optional<std::string> vault_id(std::string_view vault_json);

// --- one pass -------------------------------------------------------------------

// The result of a pass that ran to its end.
struct Report {
  std::vector<std::string> failed;  // "{path}: {error}", "{folder}: {error}", "journal: {error}"
  uint64_t up = 0;
  uint64_t down = 0;
  uint64_t merged = 0;
  uint64_t deleted_here = 0;
  uint64_t deleted_there = 0;
  uint64_t held = 0;   // deletions held back
  uint64_t files = 0;  // paths in State.files at the end
  bool full = false;   // the pass listed the whole storage
};

// The failure of a pass.
struct SyncError {
  struct OtherLibrary {};  // "This storage holds another Corvane library."
  struct NotLibrary {};    // "This folder isn't empty and isn't a Corvane library."
  struct NoLibrary {};     // "There is no library here or on the storage yet."
  std::variant<StoreError, OtherLibrary, NotLibrary, NoLibrary, std::string> value;
  std::string display() const;
};

// What an action that did something hands back to the pass.
struct Done {
  enum class Kind { Up, Down, Merged, DeletedHere, DeletedThere, None };
  std::optional<plan::Base> base;  // the new agreed state; absent = the path leaves State.files
  std::optional<Change> change;    // an entry for this pass's journal
  bool refresh = false;            // read the remote version again after the transfers
  Kind kind = Kind::None;
  // A downloaded metadata file's bytes, not yet in the vault: the pass writes the
  // downloads of a group through one shared batch of flushes (checking each file
  // is still as planned just before), then fills in `base.local`.
  std::optional<std::string> write;
};

// What one action ends with: nothing to do (or skipped), a Done, or the text of
// its failure.
using Outcome = std::variant<std::monostate, Done, std::string>;

// Storage folders known to exist, each lookup or insert under the lock only.
using Dirs = Protected<std::set<std::string>>;

// The execution context of one pass, shared by all its action threads.
template <typename S>
struct Ctx {
  Ctx(S& storage_, fs::path root_, const Snapshot& local_, const Snapshot& remote_, std::set<std::string> dirs_,
      uint64_t total_, std::function<void(uint64_t done, uint64_t total)> progress_ = {})
      : storage(storage_), root(std::move(root_)), local(local_), remote(remote_), dirs(std::move(dirs_)),
        total(total_), progress(std::move(progress_)) {}

  S& storage;
  fs::path root;           // the vault folder
  const Snapshot& local;   // as taken before planning
  const Snapshot& remote;  // as used for planning
  Dirs dirs;               // starts as State.dirs
  Protected<std::optional<StoreError>> fatal;  // the first connection-class failure
  std::atomic<uint64_t> done{0};               // counted actions finished
  uint64_t total = 0;                          // counted actions of the pass
  std::function<void(uint64_t done, uint64_t total)> progress;
  std::atomic<bool> stop{false};  // read by every action before it starts
  // Where the storage's copy of an opaque file is kept before a conflict replaces
  // it ("" keeps none), and the pass's time.
  fs::path conflicts;
  uint64_t now = 0;

  // The actions (pass.cpp; instantiated for the WebDAV client). `base` is the
  // path's agreed entry when the state has one.
  Outcome exec_inner(const std::string& path, const std::optional<plan::Base>& base, plan::Act act);
  Outcome upload(const std::string& path, const std::optional<plan::Base>& base);
  Outcome adopt(const std::string& path, const std::optional<std::string>& known_hash);
  Outcome delete_local(const std::string& path);
  // The local file is still as it was when the pass planned.
  bool untouched(const std::string& path) const;

  // A connection-class failure stops the pass: no action or transfer group
  // starts after it, and the first such error is kept for the report. Other
  // kinds are the caller's to record. True when `e` was connection-class.
  bool note_failure(const StoreError& e) {
    if (!is_connection_class(e)) return false;
    stop.store(true);
    auto f = fatal.lock();
    if (!*f) *f = e;
    return true;
  }
};

// Makes the storage folder `folder` unless `dirs` already knows it, and
// remembers it on success. The lock is not held during the request; two threads
// asking for one folder may both send it, and both succeed. A failure is returned
// unchanged and leaves `dirs` as it was, so a later call asks again. One folder
// only: callers ask for the ancestors first. "" is the storage folder itself.
template <typename S>
  requires requires(S& s, std::string_view p) {
    { s.mkdir(p) } -> std::same_as<StoreResult<void>>;
  }
StoreResult<void> ensure_dir(S& storage, std::string_view folder, Dirs& dirs) {
  if (dirs.lock()->contains(std::string(folder))) return {};
  if (auto made = storage.mkdir(folder); !made) return made;
  dirs.lock()->emplace(folder);
  return {};
}

}  // namespace vault_sync
