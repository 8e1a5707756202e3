// Catalog schema, migrations, recovery and connections; see db.hpp.
//
// Schema changes only ever add tables, columns and indexes, so every step below
// is idempotent: creations are "IF NOT EXISTS" and column additions meet
// "duplicate column" on a current catalog.
#include "store/db.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "base/logger.hpp"

namespace db {

namespace {

constexpr std::string_view kLog = "Corvane::db";

std::atomic<int> g_busy_timeout_ms{kBusyTimeoutMs};
// A catalog locked by another process is tried this many times in all, with a
// pause between, before start-up gives up; every try also waits the busy time-out.
constexpr int kLockAttempts = 3;
std::atomic<int> g_retry_pause_ms{1000};

// The fifteen first columns of `assets` and the first tables, as a catalog
// created from nothing has them.
constexpr const char* kBaseBatch = R"sql(
CREATE TABLE IF NOT EXISTS assets (
  id INTEGER PRIMARY KEY,
  hash TEXT NOT NULL,
  path TEXT NOT NULL,
  name TEXT NOT NULL,
  format TEXT,
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  ratio REAL NOT NULL,
  size INTEGER,
  palette TEXT,
  title TEXT,
  description TEXT,
  thumb_status TEXT DEFAULT 'pending',
  created_at INTEGER,
  file_created_at INTEGER
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_assets_hash ON assets(hash);
CREATE INDEX IF NOT EXISTS idx_assets_format ON assets(format);
CREATE INDEX IF NOT EXISTS idx_assets_ratio ON assets(ratio);
CREATE TABLE IF NOT EXISTS folders (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  parent_id INTEGER
);
CREATE TABLE IF NOT EXISTS tags (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS asset_folders (
  asset_id INTEGER NOT NULL,
  folder_id INTEGER NOT NULL,
  PRIMARY KEY (asset_id, folder_id)
);
CREATE TABLE IF NOT EXISTS asset_tags (
  asset_id INTEGER NOT NULL,
  tag_id INTEGER NOT NULL,
  PRIMARY KEY (asset_id, tag_id)
);
)sql";

struct Column {
  const char* table;
  const char* definition;
};

// First round of additions. The first group repeats columns of the base batch:
// on a catalog made by it they meet "duplicate column"; on catalogs from before
// those columns existed they add them. They are listed in the base batch's order
// so that a catalog brought up from the oldest shape (assets with only id..ratio,
// folders with only id, name) ends with the same column order as a new one.
constexpr std::array kFirstColumns = {
    Column{"assets", "size INTEGER"},
    Column{"assets", "palette TEXT"},
    Column{"assets", "title TEXT"},
    Column{"assets", "description TEXT"},
    Column{"assets", "thumb_status TEXT DEFAULT 'pending'"},
    Column{"assets", "created_at INTEGER"},
    Column{"assets", "file_created_at INTEGER"},
    Column{"folders", "parent_id INTEGER"},
    Column{"folders", "icon TEXT"},
    Column{"folders", "color TEXT"},
    Column{"assets", "ocr_text TEXT"},
    Column{"assets", "ai_status TEXT"},
    Column{"assets", "rating INTEGER DEFAULT 0"},
    Column{"assets", "source_url TEXT"},
    Column{"assets", "duration REAL"},
    Column{"assets", "kind TEXT"},
    Column{"assets", "site_name TEXT"},
    Column{"assets", "author TEXT"},
    Column{"assets", "published_at TEXT"},
    Column{"assets", "fetched_at INTEGER"},
    Column{"assets", "link_status INTEGER"},
    Column{"assets", "checked_at INTEGER"},
    Column{"assets", "content TEXT"},
    Column{"assets", "video_path TEXT"},
    Column{"assets", "deleted_at INTEGER"},
};

constexpr const char* kMarkersTable = R"sql(
CREATE TABLE IF NOT EXISTS markers (
  id INTEGER PRIMARY KEY,
  asset_id INTEGER NOT NULL,
  t REAL NOT NULL,
  label TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
);
)sql";

constexpr const char* kMarkersIndex = "CREATE INDEX IF NOT EXISTS idx_markers_asset ON markers(asset_id, t);";

constexpr std::array kSecondColumns = {
    Column{"assets", "animated INTEGER"},
    Column{"assets", "exif TEXT"},
    Column{"asset_folders", "pinned INTEGER DEFAULT 0"},
};

constexpr std::array kLaterTables = {
    R"sql(
CREATE TABLE IF NOT EXISTS embeddings (
  asset_id INTEGER PRIMARY KEY,
  vector BLOB NOT NULL,
  model TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);)sql",
    R"sql(
CREATE TABLE IF NOT EXISTS clip_vectors (
  asset_id INTEGER PRIMARY KEY,
  vector BLOB NOT NULL,
  model TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);)sql",
    R"sql(
CREATE TABLE IF NOT EXISTS ai_usage (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  prompt_tokens INTEGER NOT NULL DEFAULT 0,
  completion_tokens INTEGER NOT NULL DEFAULT 0,
  calls INTEGER NOT NULL DEFAULT 0,
  model TEXT,
  updated_at INTEGER NOT NULL DEFAULT 0
);)sql",
    R"sql(
CREATE TABLE IF NOT EXISTS fonts (
  asset_id INTEGER PRIMARY KEY,
  family TEXT NOT NULL,
  style TEXT NOT NULL,
  postscript TEXT,
  weight INTEGER,
  width INTEGER,
  italic INTEGER,
  monospaced INTEGER,
  variable INTEGER,
  glyphs INTEGER,
  scripts TEXT,
  designer TEXT,
  foundry TEXT,
  license TEXT,
  version TEXT
);)sql",
};

constexpr std::array kThirdColumns = {
    Column{"assets", "content_media TEXT"},
    Column{"folders", "uid TEXT"},
};

constexpr std::array kFourthColumns = {
    Column{"assets", "sidecar_mtime INTEGER"},
    Column{"folders", "sidecar_mtime INTEGER"},
    Column{"assets", "offloaded INTEGER DEFAULT 0"},
    Column{"assets", "page_meta TEXT"},
};

constexpr const char* kIndexBatch = R"sql(
CREATE INDEX IF NOT EXISTS idx_assets_kind ON assets(kind);
CREATE INDEX IF NOT EXISTS idx_assets_deleted ON assets(deleted_at);
CREATE INDEX IF NOT EXISTS idx_assets_thumb ON assets(thumb_status);
CREATE INDEX IF NOT EXISTS idx_assets_created ON assets(created_at);
CREATE INDEX IF NOT EXISTS idx_assets_checked ON assets(kind, checked_at);
CREATE INDEX IF NOT EXISTS idx_asset_folders_f ON asset_folders(folder_id);
CREATE INDEX IF NOT EXISTS idx_asset_tags_t ON asset_tags(tag_id);
CREATE INDEX IF NOT EXISTS idx_folders_uid ON folders(uid);
CREATE INDEX IF NOT EXISTS idx_folders_parent ON folders(parent_id);
CREATE INDEX IF NOT EXISTS idx_assets_live ON assets(thumb_status, deleted_at, kind, format, source_url);
)sql";

// The first 900 characters and the length of each item's text, kept beside it by
// triggers: the grid shows an article's excerpt and reading time, and reading
// them from `content` loads every article's whole text (tens of kilobytes
// each) on every grid query. Values are stored exactly as the expressions give
// them (no column affinity). A row is removed with its item's, and replaced
// before a reused id could meet an old one.
constexpr const char* kHeadsTable =
    "CREATE TABLE IF NOT EXISTS article_heads (asset_id INTEGER PRIMARY KEY, head, chars)";
constexpr const char* kHeadsTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS article_heads_insert AFTER INSERT ON assets BEGIN
  DELETE FROM article_heads WHERE asset_id = NEW.id;
  INSERT INTO article_heads SELECT NEW.id, substr(NEW.content, 1, 900), length(NEW.content) WHERE NEW.content IS NOT NULL;
END;
CREATE TRIGGER IF NOT EXISTS article_heads_update AFTER UPDATE OF id, content ON assets BEGIN
  DELETE FROM article_heads WHERE asset_id IN (OLD.id, NEW.id);
  INSERT INTO article_heads SELECT NEW.id, substr(NEW.content, 1, 900), length(NEW.content) WHERE NEW.content IS NOT NULL;
END;
CREATE TRIGGER IF NOT EXISTS article_heads_delete AFTER DELETE ON assets BEGIN
  DELETE FROM article_heads WHERE asset_id = OLD.id;
END;
)sql";

// Creates the heads table with its triggers; a catalog that had none gets the
// heads of the texts it already holds, in the same transaction.
std::expected<void, std::string> ensure_article_heads(sql::Connection& conn) {
  {
    auto exists = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'article_heads'");
    if (!exists) return std::unexpected(exists.error());
    auto found = exists->step();
    if (!found) return std::unexpected(found.error());
    if (*found) return conn.exec(kHeadsTriggers);
  }
  auto tx = sql::Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  for (const char* step : {kHeadsTable, kHeadsTriggers,
                           "INSERT INTO article_heads SELECT id, substr(content, 1, 900), length(content) FROM assets "
                           "WHERE content IS NOT NULL"})
    if (auto r = conn.exec(step); !r) return std::unexpected(r.error());
  return tx->commit();
}

}  // namespace

std::expected<void, std::string> pause_article_heads(sql::Connection& conn) {
  return conn.exec(
      "DROP TRIGGER IF EXISTS article_heads_insert; DROP TRIGGER IF EXISTS article_heads_update; "
      "DROP TRIGGER IF EXISTS article_heads_delete;");
}

std::expected<void, std::string> resume_article_heads(sql::Connection& conn) {
  for (const char* step : {kHeadsTriggers, "DELETE FROM article_heads WHERE asset_id IN (SELECT id FROM assets)",
                           "INSERT INTO article_heads SELECT id, substr(content, 1, 900), length(content) FROM assets "
                           "WHERE content IS NOT NULL"})
    if (auto r = conn.exec(step); !r) return std::unexpected(r.error());
  return {};
}

namespace {

template <size_t N>
void add_columns(sql::Connection& conn, const std::array<Column, N>& columns) {
  for (const auto& c : columns) add_column(conn, c.table, c.definition);
}

// A failed opening with SQLite's extended result code, for open_or_recover.
struct Failure {
  int code;
  std::string message;
};

int primary(int code) { return code & 0xff; }
bool is_damage(int code) { return primary(code) == SQLITE_CORRUPT || primary(code) == SQLITE_NOTADB; }
bool is_busy(int code) { return primary(code) == SQLITE_BUSY || primary(code) == SQLITE_LOCKED; }

// A connection that failed is closed without the usual checkpoint: a damaged
// catalog must not be written to, and closing would otherwise fold its "-wal"
// into it or delete the log before it can be moved aside with the catalog.
void close_untouched(sql::Connection& conn) {
  if (conn) sqlite3_db_config(conn.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  conn.close();
}

int32_t read_user_version(sql::Connection& conn) {
  auto st = conn.prepare("PRAGMA user_version");
  if (!st) return 0;
  auto row = st->step();
  if (!row || !*row) return 0;
  return static_cast<int32_t>(st->column_int64(0));
}

std::expected<sql::Connection, Failure> open_catalog(const fs::path& path) {
  int code = SQLITE_OK;
  auto opened = sql::Connection::open(
      path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, &code);
  if (!opened) return std::unexpected(Failure{code, opened.error()});
  sql::Connection conn = std::move(*opened);

  auto failed = [&](const std::string& message) {
    Failure f{conn.error_code(), message};
    close_untouched(conn);
    return std::unexpected(std::move(f));
  };

  if (auto r = conn.busy_timeout(g_busy_timeout_ms.load()); !r) return failed(r.error());
  if (auto r = conn.exec("PRAGMA journal_mode=WAL"); !r) return failed(r.error());
  if (auto r = conn.exec("PRAGMA synchronous=NORMAL"); !r) return failed(r.error());

  const int32_t version = read_user_version(conn);
  if (version > kSchemaVersion)
    logger::warn(kLog, "catalog written by a newer schema (v{} > v{}); opening read-compatible", version,
                 kSchemaVersion);

  if (auto r = conn.exec(kBaseBatch); !r) return failed(r.error());
  add_columns(conn, kFirstColumns);
  if (auto r = conn.exec(kMarkersTable); !r) return failed(r.error());
  if (auto r = conn.exec(kMarkersIndex); !r) return failed(r.error());
  add_columns(conn, kSecondColumns);
  for (const char* table : kLaterTables)
    if (auto r = conn.exec(table); !r) return failed(r.error());
  add_columns(conn, kThirdColumns);
  backfill_folder_uids(conn);
  add_columns(conn, kFourthColumns);
  if (auto r = conn.exec(kIndexBatch); !r) return failed(r.error());
  // The photo count of the format facets would otherwise read every row whole.
  if (auto r = conn.exec(fmt::format(
          "CREATE INDEX IF NOT EXISTS idx_assets_camera ON assets(thumb_status, deleted_at) WHERE {}", kCameraCondition));
      !r)
    return failed(r.error());
  if (auto r = ensure_article_heads(conn); !r) return failed(r.error());
  if (version < kSchemaVersion) {
    if (auto r = conn.exec(fmt::format("PRAGMA user_version = {}", kSchemaVersion)); !r) return failed(r.error());
  }
  return conn;
}

// The first column of the first row of "PRAGMA quick_check(1)", or the failure.
std::expected<std::string, Failure> quick_check(sql::Connection& conn) {
  auto st = conn.prepare("PRAGMA quick_check(1)");
  if (!st) return std::unexpected(Failure{conn.error_code(), st.error()});
  auto row = st->step();
  if (!row) return std::unexpected(Failure{conn.error_code(), row.error()});
  if (!*row) return std::string();
  return st->column_text(0);
}

// Renames the catalog and its companions to "catalog-corrupt-{seconds}.db{suffix}"
// in the catalog's folder. A failed rename is ignored: the next opening then
// meets whatever is still at the path.
void move_aside(const fs::path& path) {
  const int64_t seconds = util::unix_seconds();
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path from = path;
    from += suffix;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(from, ec))) continue;
    fs::path to = path.parent_path() / fmt::format("catalog-corrupt-{}.db{}", seconds, suffix);
    fs::rename(from, to, ec);
    if (ec) logger::warn(kLog, "could not move {} aside: {}", from.string(), ec.message());
  }
}

}  // namespace

void add_column(sql::Connection& conn, std::string_view table, std::string_view definition) {
  auto r = conn.exec(fmt::format("ALTER TABLE {} ADD COLUMN {}", table, definition));
  if (r || r.error().find("duplicate column") != std::string::npos) return;
  logger::warn(kLog, "schema: ALTER {} ADD {} failed: {}", table, definition, r.error());
}

std::expected<sql::Connection, std::string> open(const fs::path& path) {
  auto r = open_catalog(path);
  if (!r) return std::unexpected(std::move(r.error().message));
  return std::move(*r);
}

std::expected<Opened, std::string> open_or_recover(const fs::path& path) {
  for (int attempt = 1;; ++attempt) {
    std::optional<Failure> failure;
    auto opened = open_catalog(path);
    if (opened) {
      auto check = quick_check(*opened);
      if (check && *check == "ok") return Opened{std::move(*opened), std::nullopt};
      if (check) {
        logger::error(kLog, "catalog {} failed quick_check", path.string());
        failure = Failure{SQLITE_CORRUPT, *check};
      } else {
        failure = check.error();
        logger::error(kLog, "catalog {} failed quick_check: {}", path.string(), failure->message);
      }
      close_untouched(*opened);
    } else {
      failure = opened.error();
      logger::error(kLog, "catalog {} cannot be opened: {}", path.string(), failure->message);
    }

    if (is_busy(failure->code)) {
      // Another program holds the catalog: that is not damage, and moving the
      // file aside would throw away a healthy catalog.
      if (attempt < kLockAttempts) {
        std::this_thread::sleep_for(std::chrono::milliseconds(g_retry_pause_ms.load()));
        continue;
      }
      return std::unexpected(
          fmt::format("The catalog {} is in use by another program: {}", path.string(), failure->message));
    }
    if (!is_damage(failure->code)) return std::unexpected(failure->message);
    break;
  }

  move_aside(path);
  auto fresh = open(path);
  if (!fresh) return std::unexpected(fresh.error());
  return Opened{std::move(*fresh), std::string(kRecoveredNotice)};
}

std::expected<sql::Connection, std::string> open_reader(const fs::path& path) {
  auto conn = sql::Connection::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!conn) return conn;
  if (auto r = conn->busy_timeout(g_busy_timeout_ms.load()); !r) return std::unexpected(r.error());
  // The reader serves whole-library scans: map the catalog into memory instead of
  // reading it a page at a time through system calls (the reads of long article
  // texts dominate otherwise). A failure only costs speed.
  (void)conn->exec("PRAGMA mmap_size = 1073741824");
  return conn;
}

Guarded::Lock Guarded::lock_after_others() {
  // A waiting thread is woken when the lock is let go of, but needs a moment to
  // run: polling the count leaves it that moment.
  while (waiting_.load(std::memory_order_relaxed) > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  return lock();
}

ScanHelpers Reader::scan_helpers(const Lock& lock) {
  if (!helpers_tried_) {
    helpers_tried_ = true;
    const char* file = sqlite3_db_filename(lock->handle(), "main");
    // A share per thread, while the other cores turn the rows into records: one
    // scan beside the reader's own up to five cores, two up to eight, three beyond.
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    const size_t scans = std::clamp<size_t>(cores / 3, 1, 3);
    if (file && *file) {
      for (size_t i = 0; i < scans + 1; ++i) {
        auto conn = open_reader(file);
        if (!conn) {
          logger::warn("Corvane::db", "no helper connection for long scans: {}", conn.error());
          helpers_.clear();
          break;
        }
        helpers_.push_back(std::move(*conn));
      }
    }
  }
  if (helpers_.size() < 2) return {};
  return ScanHelpers{&helpers_.front(), std::span(helpers_).subspan(1)};
}

void Reader::close(const Lock& lock) {
  helpers_.clear();
  helpers_tried_ = true;
  lock->close();
}

std::string new_collection_uid() {
  std::array<uint8_t, 8> bytes{};
  util::random_bytes(bytes);
  return "c-" + hex_lower(bytes);
}

void backfill_folder_uids(sql::Connection& conn) {
  std::vector<int64_t> ids;
  {
    auto st = conn.prepare("SELECT id FROM folders WHERE uid IS NULL OR uid = ''");
    if (!st) return;
    for (;;) {
      auto row = st->step();
      if (!row) return;
      if (!*row) break;
      ids.push_back(st->column_int64(0));
    }
  }
  auto update = conn.prepare("UPDATE folders SET uid = ?1 WHERE id = ?2");
  if (!update) return;
  for (int64_t id : ids) {
    update->reset();
    (void)update->bind_all(new_collection_uid(), id).run();
  }
}

namespace testing {
void set_lock_waits(int busy_timeout_ms, int retry_pause_ms) {
  g_busy_timeout_ms.store(busy_timeout_ms);
  g_retry_pause_ms.store(retry_pause_ms);
}
}  // namespace testing

}  // namespace db
