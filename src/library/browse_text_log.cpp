// The change list behind the grid's text copies: which items' searchable text the
// watched writer connection has changed, and how far those changes are
// committed. The writer notes each change through temporary triggers of its own
// (they live in the connection, never in the catalog file); its commit and
// rollback hooks say when the changes noted so far are settled. A reader's text
// copy then reads again only the items listed since it last looked, instead of
// every item after any write (browse_text.cpp).
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "library/browse.hpp"
#include "library/browse_rows.hpp"

namespace browse {

namespace rows {

namespace {

// The most changes kept; past it the older half of what is settled is dropped,
// and a copy that had not read that far reads every item again.
constexpr size_t kMaxLoggedChanges = size_t{1} << 20;

// The writer's automatic checkpoint, which a connection's own WAL hook replaces:
// SQLite's default size of the write-ahead log in pages before a checkpoint.
constexpr int kAutoCheckpointPages = 1000;

constexpr const char* kChangedFunction = "corvane_text_changed";

// Every statement that can change what an item's text holds: its own text
// columns (a new id included), its tag links, and the names of its tags. A tag
// that is renamed, added or removed lists the items linked to its id.
constexpr const char* kTriggers = R"sql(
CREATE TEMP TRIGGER IF NOT EXISTS corvane_text_assets_insert AFTER INSERT ON main.assets
BEGIN SELECT corvane_text_changed(NEW.id); END;
CREATE TEMP TRIGGER IF NOT EXISTS corvane_text_assets_update
AFTER UPDATE OF id, name, title, description, ocr_text, content, source_url, exif ON main.assets
BEGIN SELECT corvane_text_changed(OLD.id), corvane_text_changed(NEW.id); END;
CREATE TEMP TRIGGER IF NOT EXISTS corvane_text_assets_delete AFTER DELETE ON main.assets
BEGIN SELECT corvane_text_changed(OLD.id); END;
CREATE TEMP TRIGGER IF NOT EXISTS corvane_text_links_insert AFTER INSERT ON main.asset_tags
BEGIN SELECT corvane_text_changed(NEW.asset_id); END;
CREATE TEMP TRIGGER IF NOT EXISTS corvane_text_links_update AFTER UPDATE ON main.asset_tags
BEGIN SELECT corvane_text_changed(OLD.asset_id), corvane_text_changed(NEW.asset_id); END;
CREATE TEMP TRIGGER IF NOT EXISTS corvane_text_links_delete AFTER DELETE ON main.asset_tags
BEGIN SELECT corvane_text_changed(OLD.asset_id); END;
CREATE TEMP TRIGGER IF NOT EXISTS corvane_text_tags_insert AFTER INSERT ON main.tags
BEGIN SELECT corvane_text_changed(asset_id) FROM main.asset_tags WHERE tag_id = NEW.id; END;
CREATE TEMP TRIGGER IF NOT EXISTS corvane_text_tags_update AFTER UPDATE OF id, name ON main.tags
BEGIN SELECT corvane_text_changed(asset_id) FROM main.asset_tags WHERE tag_id IN (OLD.id, NEW.id); END;
CREATE TEMP TRIGGER IF NOT EXISTS corvane_text_tags_delete AFTER DELETE ON main.tags
BEGIN SELECT corvane_text_changed(asset_id) FROM main.asset_tags WHERE tag_id = OLD.id; END;
)sql";

// The catalog file a connection reads, by device and inode: the reader and the
// writer name the same file whatever path each was opened with.
using FileKey = std::pair<dev_t, ino_t>;

std::optional<FileKey> file_key(sqlite3* db) {
  const char* file = sqlite3_db_filename(db, "main");
  struct stat st {};
  if (!file || !*file || ::stat(file, &st) != 0) return std::nullopt;
  return FileKey{st.st_dev, st.st_ino};
}

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
// The list of each watched catalog; it lives as long as its writer connection.
std::map<FileKey, std::weak_ptr<TextLog>>& registry() {
  static auto* m = new std::map<FileKey, std::weak_ptr<TextLog>>();
  return *m;
}

// What the writer connection's function and hooks hold; freed with the function
// when the connection closes (no hook runs after that).
struct Watch {
  std::shared_ptr<TextLog> log;
};

void changed(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  auto* watch = static_cast<Watch*>(sqlite3_user_data(ctx));
  // Item ids are integers; a link to anything else matches no item and is not
  // in any copy either.
  if (argc == 1 && sqlite3_value_type(argv[0]) == SQLITE_INTEGER) watch->log->changed(sqlite3_value_int64(argv[0]));
  sqlite3_result_null(ctx);
}

int committed(void* p, sqlite3* db, const char* name, int pages) {
  static_cast<Watch*>(p)->log->settled(true);
  if (pages >= kAutoCheckpointPages) sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

void rolled_back(void* p) { static_cast<Watch*>(p)->log->settled(false); }

void forget(void* p) { delete static_cast<Watch*>(p); }

}  // namespace

void TextLog::changed(int64_t id) {
  std::lock_guard lock(mutex_);
  ids_.push_back(id);
}

void TextLog::settled(bool commit) {
  std::lock_guard lock(mutex_);
  confirmed_ = base_ + ids_.size();
  if (commit) ++commits_;
  if (ids_.size() > kMaxLoggedChanges) {
    const size_t drop = ids_.size() / 2;
    ids_.erase(ids_.begin(), ids_.begin() + static_cast<std::ptrdiff_t>(drop));
    base_ += drop;
  }
}

TextLog::Position TextLog::position() const {
  std::lock_guard lock(mutex_);
  return Position{base_, confirmed_, base_ + ids_.size(), commits_};
}

std::vector<int64_t> TextLog::ids(uint64_t from, uint64_t to) const {
  std::lock_guard lock(mutex_);
  from = std::max(from, base_);
  to = std::min(to, base_ + ids_.size());
  std::vector<int64_t> out;
  if (from < to)
    out.assign(ids_.begin() + static_cast<std::ptrdiff_t>(from - base_),
               ids_.begin() + static_cast<std::ptrdiff_t>(to - base_));
  return out;
}

std::shared_ptr<TextLog> text_log_for(sql::Connection& conn) {
  auto key = file_key(conn.handle());
  if (!key) return nullptr;
  std::lock_guard lock(registry_mutex());
  auto it = registry().find(*key);
  if (it == registry().end()) return nullptr;
  auto log = it->second.lock();
  if (!log) registry().erase(it);
  return log;
}

}  // namespace rows

Answer<void> watch_text_changes(sql::Connection& writer) {
  sqlite3* db = writer.handle();
  auto key = rows::file_key(db);
  if (!key) return std::unexpected(std::string("The catalog has no file whose changes could be followed."));
  {
    std::lock_guard lock(rows::registry_mutex());
    if (auto it = rows::registry().find(*key); it != rows::registry().end()) {
      if (auto log = it->second.lock()) {
        if (log->writer() == db) return {};
        return std::unexpected(std::string("Another connection already reports the changes of this catalog."));
      }
    }
  }
  auto* watch = new rows::Watch{std::make_shared<rows::TextLog>(db)};
  auto log = watch->log;
  // On failure SQLite has already called `forget`.
  if (sqlite3_create_function_v2(db, rows::kChangedFunction, 1, SQLITE_UTF8, watch, rows::changed, nullptr, nullptr,
                                 rows::forget) != SQLITE_OK)
    return std::unexpected(std::string(sqlite3_errmsg(db)));
  if (auto r = writer.exec(rows::kTriggers); !r) return std::unexpected(r.error());
  sqlite3_wal_hook(db, rows::committed, watch);
  sqlite3_rollback_hook(db, rows::rolled_back, watch);
  std::lock_guard lock(rows::registry_mutex());
  rows::registry()[*key] = log;
  return {};
}

}  // namespace browse
