// The catalog: one SQLite file per vault (caches/{vault_id}/catalog.db in the
// configuration folder) indexing items, collections, tags, markers, fonts and
// vectors. It is a cache of the vault's metadata files, so a damaged catalog is
// moved aside and replaced by an empty one that the metadata scan refills.
//
// This module owns the schema and its additive migrations, the start-up opening
// with recovery, the read-only connection and collection identifiers. Other
// modules read and write the tables with their own SQL through the connections
// made here. Log records go to the target "Corvane::db".
//
// Locks: the functions that take a sql::Connection& expect the caller to hold
// that connection's mutex (Db::lock / Reader::lock) whenever the connection is
// shared; open, open_or_recover and open_reader make new connections and need none.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.hpp"
#include "base/util.hpp"  // hex_lower, shared with the vault identity and others

namespace db {

namespace fs = std::filesystem;

// The schema number this program writes to PRAGMA user_version.
inline constexpr int kSchemaVersion = 1;
// How long a connection waits for a lock held by the other connection or by
// another process before SQLite answers "database is locked".
inline constexpr int kBusyTimeoutMs = 5000;

// Items whose EXIF facts name a camera model, the condition of the partial
// index `idx_assets_camera`: a query counts them through that index only when
// its WHERE clause holds this exact text. The test of json_valid keeps
// malformed EXIF text out (json_extract raises an error on it, which in an
// index would fail every write of such a row and the catalog's opening).
inline constexpr std::string_view kCameraCondition =
    "CASE WHEN json_valid(exif) THEN json_extract(exif,'$.model') END IS NOT NULL";

// The notice the user sees after a damaged catalog was replaced.
inline constexpr std::string_view kRecoveredNotice =
    "The catalog cache was damaged and has been rebuilt from your files. Thumbnails may take a moment to reappear.";

// Opens (creating when missing) a read-write connection in write-ahead-log mode
// and brings the schema up to date; running it on a current catalog changes
// nothing but the collection-uid back-fill. A catalog whose user_version is newer
// than kSchemaVersion is opened as it is, with a warning, and keeps its number.
// Error: SQLite's message; the connection is then closed.
std::expected<sql::Connection, std::string> open(const fs::path& path);

struct Opened {
  sql::Connection conn;
  std::optional<std::string> notice;  // kRecoveredNotice when the catalog was replaced
};

// The start-up opening of the live catalog: db::open, then a quick_check.
// When SQLite reports damage (SQLITE_CORRUPT, SQLITE_NOTADB, or a quick_check
// answer other than "ok") the catalog and its "-wal"/"-shm" files are renamed to
// "catalog-corrupt-{seconds}.db{suffix}" beside it and a fresh catalog is opened,
// with the notice. A catalog that is busy or locked by another process is not
// damaged: the opening is retried, then fails with
//   "The catalog {path} is in use by another program: {SQLite message}"
// and the file is left alone. Any other failure is returned as SQLite's message,
// also without touching the file. Runs before background threads exist.
std::expected<Opened, std::string> open_or_recover(const fs::path& path);

// A read-only connection (no creation, no schema work) with the busy time-out.
// Relies on the write-ahead-log mode that db::open recorded in the file.
std::expected<sql::Connection, std::string> open_reader(const fs::path& path);

// ALTER TABLE {table} ADD COLUMN {definition}. "duplicate column" is silent; any
// other failure is logged as a warning and ignored. `table` and `definition` are
// program constants: they are spliced into the SQL and must never carry outside text.
void add_column(sql::Connection& conn, std::string_view table, std::string_view definition);

// "c-" followed by 16 lower-case hex digits from 8 random bytes.
std::string new_collection_uid();

// Gives every collection whose uid is NULL or '' a new one; failures are silent.
void backfill_folder_uids(sql::Connection& conn);

// The article heads (`article_heads`, kept by triggers on `assets`) for a bulk
// insert into a catalog whose `assets` table is empty: `pause_article_heads`
// drops the triggers, `resume_article_heads` puts them back and makes the heads
// of every row at once, as the triggers would have one row at a time. Call both
// inside one transaction, with no other change to `assets` in between but inserts.
std::expected<void, std::string> pause_article_heads(sql::Connection& conn);
std::expected<void, std::string> resume_article_heads(sql::Connection& conn);

// A connection and the mutex that serialises it. Hold the lock for one unit of
// work and never twice; do file work outside it.
//   auto c = state.db->lock();
//   auto st = c->prepare("...");
class Guarded {
 public:
  explicit Guarded(sql::Connection conn) : conn_(std::move(conn)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Lock {
   public:
    sql::Connection& operator*() const { return *conn_; }
    sql::Connection* operator->() const { return conn_; }

   private:
    friend class Guarded;
    Lock(std::mutex& m, sql::Connection& c) : guard_(m), conn_(&c) {}
    std::unique_lock<std::mutex> guard_;
    sql::Connection* conn_;
  };

  // Blocks until the connection is free.
  Lock lock() {
    waiting_.fetch_add(1, std::memory_order_relaxed);
    Lock held(mutex_, conn_);
    waiting_.fetch_sub(1, std::memory_order_relaxed);
    return held;
  }
  // For background work that takes the connection a small share at a time:
  // lets the threads already waiting for it have it first (the mutex alone
  // would often hand it straight back to the pass), so that a long pass never
  // keeps a command waiting for more than one share.
  Lock lock_after_others();

 private:
  std::mutex mutex_;
  std::atomic<int> waiting_{0};
  sql::Connection conn_;
};

// The live catalog's read-write connection (AppState::db), shared by reference
// count with the background threads.
class Db : public Guarded {
 public:
  using Guarded::Guarded;
};

// Further read-only connections on a catalog, for splitting one long scan across
// threads: `scans` each step a share of it, and `probe` tells whether a commit
// came between the moments they began reading (see `search_assets_json`).
struct ScanHelpers {
  sql::Connection* probe = nullptr;
  std::span<sql::Connection> scans;
};

// The read-only connection (AppState::reader) for the grid, counts and other
// reads that must not wait behind a long write.
class Reader : public Guarded {
 public:
  using Guarded::Guarded;

  // The reader's helpers, opened on first use and kept with it; none for a
  // catalog without a file, or when they cannot be opened. Only for the holder
  // of `lock`.
  ScanHelpers scan_helpers(const Lock& lock);
  // Closes the helpers and the reader itself (at exit); only for the holder of
  // `lock`, who keeps it so that no thread finds the reader closed.
  void close(const Lock& lock);

 private:
  bool helpers_tried_ = false;
  std::vector<sql::Connection> helpers_;  // the probe, then the scans
};

namespace testing {
// Shortens the busy time-out and the pause between lock retries so that tests of
// a locked catalog run in milliseconds. Not for use outside tests.
void set_lock_waits(int busy_timeout_ms, int retry_pause_ms);
}  // namespace testing

}  // namespace db
