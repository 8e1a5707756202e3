// The demo library: download, extraction, merge into the open vault and
// removal; see demo.hpp. The merge copies rows across the attached pack
// catalog with set statements, matching items by digest and never by id.
#include "import/demo.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/logger.hpp"
#include "base/paths.hpp"
#include "base/util.hpp"
#include "library/item_edits.hpp"
#include "store/db.hpp"
#include "store/library.hpp"
#include "store/library_settings.hpp"
#include "store/sidecar.hpp"
#include "store/sqlite.hpp"
#include "web/net.hpp"

#ifndef CORVANE_DEMO_SERVICE
// Used when the build defines no address of its own. It has no trailing slash, because
// `fetch_demo_pack` appends a path that starts with one.
#define CORVANE_DEMO_SERVICE "https://quolet.com"
#endif

namespace demo {

namespace {

constexpr std::string_view kTarget = "Corvane::demo";
// A folder below `state.config`, where `demo_fill_current_vault` unpacks before it merges. It is
// cleared before each use and again after the merge.
constexpr std::string_view kTempFolder = "demo-tmp";
// One request bounds connection, answer and whole body together.
constexpr net::Millis kRequestTotal{90'000};
// The pack catalog's tables a merge reads: each must be a table when present.
constexpr std::string_view kPackTables[] = {"assets", "tags", "asset_tags", "folders", "asset_folders", "markers",
                                            "embeddings"};

// Guards the string behind `service()`. A function-local static is built on first use, and the
// language makes that first use sound across threads.
std::mutex& service_mutex() {
  static std::mutex m;
  return m;
}
// Hands out a reference to the shared string, so a caller must hold `service_mutex()` for as long
// as it touches it.
std::string& service() {
  static std::string base = CORVANE_DEMO_SERVICE;
  return base;
}

using Json = nlohmann::json;

std::string sys_text(const std::error_code& ec) { return ec.message(); }

// ---- extraction ----------------------------------------------------------------

// The entry's path as a relative path below the pack root, or nothing when it
// is the root itself or could lead outside (absolute, "..", NUL, empty parts).
std::optional<fs::path> entry_rel(std::string_view name) {
  while (name.starts_with("./")) name.remove_prefix(2);
  while (name.ends_with('/')) name.remove_suffix(1);
  // Stripping comes first, so "./" ends up empty here and counts as the root, while "./originals/"
  // goes on as "originals".
  if (name.empty() || name == ".") return std::nullopt;
  // A placeholder root, since the check joins a name to some root. "originals/a.png" becomes
  // "/r/originals/a.png" and is cut back to "originals/a.png"; `unpack_demo` joins that to the
  // real target.
  fs::path root("/r");
  auto joined = util::vault_file(root, name);
  if (!joined) return std::nullopt;
  return joined->lexically_relative(root);
}

// Lets a `unique_ptr` own the reading handle, so that each early return in `unpack_demo` closes
// and frees it.
struct ArchiveCloser {
  void operator()(archive* a) const {
    if (a) archive_read_free(a);
  }
};
// A type of its own because libarchive frees writing handles with a different call than reading
// ones.
struct WriterCloser {
  void operator()(archive* a) const {
    if (a) archive_write_free(a);
  }
};

std::string unpack_error(std::string_view why) { return fmt::format("{}{}", kUnpackPrefix, why); }

// ---- catalog helpers -----------------------------------------------------------------

std::expected<std::vector<std::string>, std::string> columns(sql::Connection& conn, std::string_view schema,
                                                             std::string_view table) {
  // Both names are constants of this file, never outside text.
  auto st = conn.prepare(fmt::format("PRAGMA {}.table_info({})", schema, table));
  // SQLite answers `table_info` for an unknown table with no rows and no error, so a missing table
  // gives an empty list here.
  if (!st) return std::unexpected(st.error());
  std::vector<std::string> out;
  while (true) {
    // A step has three outcomes: an error, true for a row, and false at the end. The two tests
    // below keep a failed read from passing for a complete list.
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // Column 1 of `table_info` is the column's name; column 0 is its position.
    out.push_back(st->column_text(1));
  }
  return out;
}

// Quotes a name as an SQL identifier, doubling quotes inside it: a"b becomes "a""b". Column names
// cannot be bound as parameters, and those in `copy_rows` come from the pack, so they enter the
// statement text through here.
std::string sql_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// The defensive flag on while the pack is attached, so that the pack cannot
// reach the connection's schema internals; restored afterwards.
class PackGuard {
 public:
  // The value -1 asks for the present setting without changing it. It is kept in `defensive_` for
  // the destructor before the next call turns the flag on.
  explicit PackGuard(sql::Connection& conn) : conn_(conn) {
    sqlite3_db_config(conn.handle(), SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive_);
    sqlite3_db_config(conn.handle(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  }
  ~PackGuard() {
    // SQLite refuses to detach a database that a transaction or running statement still uses. The
    // guard must therefore be declared before these, as in `merge_demo`, so that it is destroyed
    // after them.
    if (attached_) (void)conn_.exec("DETACH DATABASE demo");
    sqlite3_db_config(conn_.handle(), SQLITE_DBCONFIG_DEFENSIVE, defensive_, nullptr);
  }
  PackGuard(const PackGuard&) = delete;
  PackGuard& operator=(const PackGuard&) = delete;
  // To be called once ATTACH has succeeded; without it the destructor restores the flag and leaves
  // out the DETACH.
  void attached() { attached_ = true; }

 private:
  // Held by reference: the locked connection must outlive the guard.
  sql::Connection& conn_;
  int defensive_ = 0;
  bool attached_ = false;
};

// Whether the pack catalog is one a merge may read: intact, with `assets`,
// every table it reads a real table without generated columns, so that reading
// it runs nothing of the pack's (its triggers fire only on writes to its own
// tables, which a merge never makes). Looked at on a
// connection of its own, read-only and defensive, before it is attached: with
// nothing executable in it, the pack cannot run code with the rights of the
// catalog connection, which only ever reads it. (Turning schema trust off
// instead is not possible: this SQLite does not count its JSON functions as
// innocuous, and the catalog's own indexes, which a pack made by the builder
// carries too, use them.)
bool pack_usable(const fs::path& catalog) {
  auto conn = sql::Connection::open(catalog, SQLITE_OPEN_READONLY);
  if (!conn) return false;
  // Nothing of the application is registered on this connection, and it cannot
  // write: what the pack's checks run here can do no harm.
  sqlite3_db_config(conn->handle(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  // Gives the first column of the first row, or nothing when preparing or stepping fails or there
  // is no row. An empty optional differs from any text, so the `!=` tests below treat a failed
  // query as a failed check.
  auto one_text = [&](std::string_view sql, std::optional<std::string_view> bind) -> std::optional<std::string> {
    auto st = conn->prepare(sql);
    if (!st) return std::nullopt;
    if (bind) st->bind_text(1, *bind);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return st->column_text(0);
  };
  // An intact catalog answers with the single row "ok"; otherwise the first row is a description
  // of a problem.
  if (one_text("PRAGMA quick_check", std::nullopt) != "ok") return false;
  for (std::string_view table : kPackTables) {
    // SQLite matches table names without regard to case, so a view called "Assets" would be what
    // `demo.assets` reads. An exact comparison here would miss it.
    auto type = one_text("SELECT type FROM sqlite_master WHERE name = ?1 COLLATE NOCASE", table);
    if (!type) {
      // Absence ends the check for `assets` alone. The others pass here, but `copy_rows` still
      // returns an error without the tag and folder tables; it goes on without `markers` or
      // `embeddings`.
      if (table == "assets") return false;
      continue;
    }
    if (*type != "table") return false;
    // Hidden 2 and 3: generated columns, computed as they are read.
    if (one_text("SELECT COUNT(*) FROM pragma_table_xinfo(?1) WHERE hidden IN (2, 3)", table) != "0") return false;
  }
  return true;
}

std::expected<void, std::string> run(sql::Connection& conn, std::string_view sql) { return conn.exec(sql); }

// The items of the pack the open catalog lacks and whose stored paths stay
// inside a vault: only those are copied.
std::expected<void, std::string> fill_new(sql::Connection& conn, const fs::path& vault, bool has_video_path) {
  // The temporary table belongs to the connection and could remain from an earlier call, so it is
  // created if needed and then emptied. Later statements join it to limit themselves to the items
  // being added.
  if (auto r = run(conn, "CREATE TEMP TABLE IF NOT EXISTS demo_new (hash TEXT PRIMARY KEY);\nDELETE FROM demo_new;");
      !r)
    return r;
  // The comparison covers trashed rows as well, so an item the user has put in the trash is not
  // brought in again. A pack without `video_path` selects NULL in its place, which keeps column 2
  // present for the reading below.
  auto st = conn.prepare(fmt::format("SELECT hash, path, {} FROM demo.assets WHERE hash NOT IN (SELECT hash FROM "
                                     "main.assets)",
                                     has_video_path ? "video_path" : "NULL"));
  if (!st) return std::unexpected(st.error());
  auto ins = conn.prepare("INSERT OR IGNORE INTO demo_new (hash) VALUES (?1)");
  if (!ins) return std::unexpected(ins.error());
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    std::string hash = st->column_text(0);
    std::string path = st->column_text(1);
    std::optional<std::string> video = st->column_opt_text(2);
    // `path` must resolve inside the vault, and so must a video path when there is one; NULL and
    // empty video paths are accepted as "no video".
    bool safe = util::is_digest(hash) && util::vault_file(vault, path) &&
                (!video || video->empty() || util::vault_file(vault, *video));
    // One unusable item is left out and the rest go on. As it never enters `demo_new`, its tags,
    // collection links, markers and embeddings stay behind too.
    if (!safe) {
      logger::warn(kTarget, "demo pack item {} skipped: its stored path is not usable",
                   util::utf8_lossy(hash.substr(0, 40)));
      continue;
    }
    // The statement is prepared once and run for each item, so it has to be reset before new
    // values are bound.
    ins->reset();
    ins->bind_text(1, hash);
    if (auto r = ins->run(); !r) return r;
  }
  return {};
}

// What one merge added. The ids serve the metadata files written after the commit; the hashes,
// collection uids and tag names go into the vault's record, from which `demo_remove` later works.
struct MergeResult {
  std::vector<std::string> hashes;
  std::vector<int64_t> ids;
  std::vector<std::pair<std::string, int64_t>> created_collections;  // uid, id
  std::vector<std::string> created_tags;
};

// Collects the first column of every row; the first failed step discards what was read and returns
// the error.
std::expected<std::vector<std::string>, std::string> texts(sql::Connection& conn, std::string_view sql) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error());
  std::vector<std::string> out;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    out.push_back(st->column_text(0));
  }
  return out;
}

// Steps 5 to 13 of a merge: everything copied from the attached pack, inside
// the caller's transaction.
std::expected<MergeResult, std::string> copy_rows(sql::Connection& conn, const fs::path& vault,
                                                  const std::vector<std::string>& cols, bool has_video_path) {
  MergeResult out;
  // Has to come before the insert into `main.assets`: afterwards the pack's hashes would be found
  // there and nothing would count as new.
  if (auto r = fill_new(conn, vault, has_video_path); !r) return std::unexpected(r.error());

  // The same list serves both sides of the insert, so values meet by column name even when the two
  // catalogs order their columns differently. With hash and path it reads "hash", "path", quotes
  // included.
  std::string list;
  for (const std::string& c : cols) list += (list.empty() ? "" : ", ") + sql_name(c);
  if (auto r = run(conn, fmt::format("INSERT OR IGNORE INTO main.assets ({})\nSELECT {} FROM demo.assets WHERE hash "
                                     "IN (SELECT hash FROM demo_new)",
                                     list, list));
      !r)
    return std::unexpected(r.error());

  auto hashes = texts(conn, "SELECT hash FROM demo_new");
  if (!hashes) return std::unexpected(hashes.error());
  out.hashes = std::move(*hashes);
  {
    // `id` is not among the copied columns, so SQLite numbers the new rows itself; their ids are
    // found again through the hash.
    auto st = conn.prepare("SELECT a.id FROM main.assets a JOIN demo_new n ON n.hash = a.hash");
    if (!st) return std::unexpected(st.error());
    while (true) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      out.ids.push_back(st->column_int64(0));
    }
  }

  // Tags: the names this merge brings in are remembered, so that a removal
  // deletes those and never a tag of the user's.
  auto fresh = texts(conn, "SELECT DISTINCT name FROM demo.tags WHERE name NOT IN (SELECT name FROM main.tags)");
  if (!fresh) return std::unexpected(fresh.error());
  // These names had to be read before the insert below, after which every pack tag exists in
  // `main.tags` and none would look new.
  out.created_tags = std::move(*fresh);
  // Pack ids mean nothing in the vault, so links are translated: the item through its hash, the
  // tag through its name. A pack link from item 3 to tag 7, "red", may become one from item 120 to
  // tag 15. The join with `demo_new` keeps pack tags off items the vault already had.
  if (auto r = run(conn,
                   "INSERT OR IGNORE INTO main.tags (name) SELECT name FROM demo.tags;\n"
                   "INSERT OR IGNORE INTO main.asset_tags (asset_id, tag_id)\n"
                   "SELECT a.id, t.id FROM demo.asset_tags dat\n"
                   "JOIN demo.assets da ON da.id = dat.asset_id\n"
                   "JOIN demo_new n ON n.hash = da.hash\n"
                   "JOIN main.assets a ON a.hash = da.hash\n"
                   "JOIN demo.tags dt ON dt.id = dat.tag_id\n"
                   "JOIN main.tags t ON t.name = dt.name;");
      !r)
    return std::unexpected(r.error());

  // Collections, one at a time: a top-level one meets the vault's collection of
  // the same name; every other one is made anew.
  struct PackFolder {
    int64_t id;
    std::string name;
    std::optional<int64_t> parent;
    std::optional<std::string> icon, color;
  };
  std::vector<PackFolder> pack;
  {
    auto st = conn.prepare("SELECT id, name, parent_id, icon, color FROM demo.folders ORDER BY id");
    if (!st) return std::unexpected(st.error());
    while (true) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      pack.push_back({st->column_int64(0), st->column_text(1), st->column_opt_int64(2), st->column_opt_text(3),
                      st->column_opt_text(4)});
    }
  }
  // Pack collection id to vault collection id, for matched and newly made collections alike.
  std::map<int64_t, int64_t> mapped;
  // Holds pack ids, not vault ids: the collections made in this merge, and so the ones whose
  // parent may be set below.
  std::set<int64_t> created;
  for (const PackFolder& f : pack) {
    if (!f.parent) {
      // If the pack's top-level "Demo" has id 1 and the vault's has id 40, `mapped[1]` becomes 40
      // and nothing is created, so a later removal does not list the user's collection. Two pack
      // collections of one name also meet here: the second finds the one made for the first.
      auto find = conn.prepare("SELECT id FROM main.folders WHERE name = ?1 AND parent_id IS NULL");
      if (!find) return std::unexpected(find.error());
      find->bind_text(1, f.name);
      auto row = find->step();
      if (!row) return std::unexpected(row.error());
      if (*row) {
        mapped[f.id] = find->column_int64(0);
        continue;
      }
    }
    // The collection gets a new uid of its own. This uid is recorded in the vault and is how
    // `demo_remove` finds the collection again.
    std::string uid = db::new_collection_uid();
    // Inserted without a parent, because the parent may come later in the list and have no vault
    // id yet.
    auto ins = conn.prepare("INSERT INTO main.folders (name, icon, color, uid) VALUES (?1, ?2, ?3, ?4)");
    if (!ins) return std::unexpected(ins.error());
    ins->bind_all(f.name, f.icon, f.color, uid);
    if (auto r = ins->run(); !r) return std::unexpected(r.error());
    // Must be read before anything else is inserted on this connection, or it would name another
    // row.
    int64_t id = conn.last_insert_rowid();
    mapped[f.id] = id;
    created.insert(f.id);
    out.created_collections.emplace_back(uid, id);
  }
  // A second pass, since only now is every pack id mapped. A child with pack id 2 under parent 5
  // could not have been placed in the first pass.
  for (const PackFolder& f : pack) {
    // Matched collections keep their place in the vault, and a new one whose parent is not in the
    // pack stays at the top level.
    if (!f.parent || !created.contains(f.id) || !mapped.contains(*f.parent)) continue;
    auto up = conn.prepare("UPDATE main.folders SET parent_id = ?1 WHERE id = ?2");
    // A failed update does not end the merge; the collection then simply stays at the top level.
    if (up) (void)up->bind_all(mapped[*f.parent], mapped[f.id]).run();
  }

  auto link_cols = columns(conn, "demo", "asset_folders");
  if (!link_cols) return std::unexpected(link_cols.error());
  // The pack may lack this column. It is then left out of both halves of the insert, and the
  // vault's column default applies.
  bool pinned = std::find(link_cols->begin(), link_cols->end(), "pinned") != link_cols->end();
  // Parameter 1 is the pack's collection, used to select the links; parameter 2 is the vault's
  // collection, written as a constant into each row. One prepared statement thus serves every pair
  // in `mapped`. A NULL `pinned` is stored as 0.
  auto link = conn.prepare(fmt::format(
      "INSERT OR IGNORE INTO main.asset_folders (asset_id, folder_id{})\n"
      "SELECT a.id, ?2{} FROM demo.asset_folders daf\n"
      "JOIN demo.assets da ON da.id = daf.asset_id\n"
      "JOIN demo_new n ON n.hash = da.hash\n"
      "JOIN main.assets a ON a.hash = da.hash\n"
      "WHERE daf.folder_id = ?1",
      pinned ? ", pinned" : "", pinned ? ", COALESCE(daf.pinned, 0)" : ""));
  if (!link) return std::unexpected(link.error());
  for (const auto& [pack_id, own_id] : mapped) {
    link->reset();
    link->bind_all(pack_id, own_id);
    if (auto r = link->run(); !r) return std::unexpected(r.error());
  }

  // Markers and text embeddings come along when the pack has them; their
  // failure does not end the merge. Visual vectors and font facts stay behind.
  if (auto r = run(conn,
                   "INSERT INTO main.markers (asset_id, t, label, created_at)\n"
                   "SELECT a.id, m.t, m.label, m.created_at FROM demo.markers m\n"
                   "JOIN demo.assets da ON da.id = m.asset_id\n"
                   "JOIN demo_new n ON n.hash = da.hash\n"
                   "JOIN main.assets a ON a.hash = da.hash;\n"
                   "INSERT OR IGNORE INTO main.embeddings (asset_id, vector, model, updated_at)\n"
                   "SELECT a.id, e.vector, e.model, e.updated_at FROM demo.embeddings e\n"
                   "JOIN demo.assets da ON da.id = e.asset_id\n"
                   "JOIN demo_new n ON n.hash = da.hash\n"
                   "JOIN main.assets a ON a.hash = da.hash;");
      !r)
    logger::warn(kTarget, "demo markers or embeddings not copied: {}", r.error());

  // Dropped inside the transaction. On an earlier error return, the caller's rollback undoes the
  // table's creation.
  if (auto r = run(conn, "DROP TABLE IF EXISTS demo_new;"); !r) return std::unexpected(r.error());
  return out;
}

// Appends the values not yet in the list and keeps the existing order: ["a","b"] with "b" and "c"
// added gives ["a","b","c"]. A value that is not an array is first replaced by an empty one.
template <typename T>
void append_new(Json& list, const std::vector<T>& add) {
  if (!list.is_array()) list = Json::array();
  for (const T& v : add)
    if (std::find(list.begin(), list.end(), Json(v)) == list.end()) list.push_back(v);
}

// Keeps only the text elements of a list key (the removal's reading of it).
Json text_list(const Json& doc, std::string_view key) {
  // A missing key, a value that is not a list and a document that is not an object all give an
  // empty list; ["a", 3, "b"] gives ["a","b"]. `demo_remove` relies on this when it reads each
  // element as a string without a type check.
  Json out = Json::array();
  if (!doc.is_object()) return out;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) return out;
  for (const Json& v : *it)
    if (v.is_string()) out.push_back(v);
  return out;
}

// Resets the shared vectors after catalog rows were added or removed. Both callers still hold the
// connection's guard here, so the lock order is catalog first, then vectors; code that takes both
// must keep that order or risk a deadlock.
void drop_vectors(AppState& state) { state.vectors.lock()->reset(); }

// A path that is missing or cannot be read counts as not empty.
bool empty_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_empty(p, ec) && !ec;
}

}  // namespace

// Returns a copy made under the lock, so callers can use it without holding the mutex.
std::string service_base() {
  std::lock_guard lock(service_mutex());
  return service();
}

// Trailing slashes are cut so that the path appended in `fetch_demo_pack` does not start with a
// double one. This needs no lock, as `base` is the function's own copy.
void set_service_for_tests(std::string base) {
  while (base.ends_with('/')) base.pop_back();
  std::lock_guard lock(service_mutex());
  service() = std::move(base);
}

// Streams the pack into a temporary file and answers its path. On success the file belongs to the
// caller, who must delete it; on failure it has already been removed.
std::expected<fs::path, std::string> fetch_demo_pack() {
  // The time in the query changes the address from second to second, so a cache keyed by address
  // does not answer with an older pack.
  net::Request req{.url = fmt::format("{}/demo/demo-pack.tar.gz?t={}", service_base(), util::unix_seconds()),
                   .total = kRequestTotal};
  auto res = net::send(net::corvane(), std::move(req));
  if (!res) return std::unexpected(std::string(kUnreachable));
  // Refuses an announced oversize before any file is made. The length may be absent or wrong, so
  // the bytes are counted again as they arrive.
  if (auto len = res->content_length(); len && *len > kMaxPackBytes) return std::unexpected(std::string(kTooLarge));
  auto file = util::create_temp_file(".tar.gz");
  if (!file) return std::unexpected(file.error());
  // O_NOFOLLOW makes the open fail if the path has become a symbolic link, and O_CLOEXEC keeps the
  // descriptor out of programs started meanwhile.
  int fd = ::open(file->c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // `errno` is saved before the removal, which could overwrite it.
    std::error_code why(errno, std::generic_category()), ec;
    fs::remove(*file, ec);
    return std::unexpected("Could not write a temporary file: " + sys_text(why));
  }
  uint64_t total = 0;
  bool too_large = false;
  std::optional<std::string> write_error;
  auto read = net::read_pieces(std::move(*res), [&](std::string_view piece) {
    // Counted before writing, so the piece that crosses the limit never reaches the disk.
    // Returning false stops the reading, and the flag remembers why.
    total += piece.size();
    if (total > kMaxPackBytes) {
      too_large = true;
      return false;
    }
    const char* p = piece.data();
    size_t left = piece.size();
    // A write may take fewer bytes than offered: of 65536 it might take 40000, and the next round
    // offers the remaining 25536. An interrupted call is repeated with nothing advanced.
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        write_error = "Could not write a temporary file: " + sys_text(std::error_code(errno, std::generic_category()));
        return false;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    return true;
  });
  ::close(fd);
  std::optional<std::string> failure;
  // The reasons noted by the callback come before `read`'s own, so a reading that was stopped on
  // purpose is reported with its real cause.
  if (too_large) failure = std::string(kTooLarge);
  else if (write_error) failure = *write_error;
  else if (!read) failure = read.error();
  if (failure) {
    std::error_code ec;
    fs::remove(*file, ec);
    return std::unexpected(*failure);
  }
  return *file;
}

// Unpacks entry by entry and stops at the first hard error; entries written before it stay in
// `target`. Entries of an unwanted kind or with an unusable path are logged and passed over
// instead.
std::expected<void, std::string> unpack_demo(const fs::path& pack, const fs::path& target) {
  if (auto made = util::create_dirs(target, 0777); !made) return std::unexpected(made.error());
  // Only gzip and tar are enabled on the reader, so other compressions and archive formats are
  // refused at opening.
  std::unique_ptr<archive, ArchiveCloser> in(archive_read_new());
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_filename(in.get(), pack.c_str(), 1 << 16) != ARCHIVE_OK)
    return std::unexpected(unpack_error(archive_error_string(in.get()) ? archive_error_string(in.get()) : "unreadable"));
  std::unique_ptr<archive, WriterCloser> out(archive_write_disk_new());
  // Never through a link, never above the target: each entry's path is
  // checked and joined to the target here, and the flags are the second guard.
  // (The flag against absolute paths cannot be set: the joined paths are
  // absolute, and the process's working folder is not ours to change.)
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_UNLINK |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  uint64_t entries = 0, bytes = 0;
  while (true) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // libarchive's codes fall with severity: OK is 0, warnings lie below it and failures lower
    // still. Testing for less than ARCHIVE_WARN lets warnings through, here and at the writing
    // calls below.
    if (rc < ARCHIVE_WARN) return std::unexpected(unpack_error(archive_error_string(in.get())));
    // Counts each entry read, including those passed over. The entry numbered `kMaxEntries` is
    // still accepted and the next one ends the unpacking.
    if (++entries > kMaxEntries)
      return std::unexpected(unpack_error(fmt::format("the pack holds more than {} entries", kMaxEntries)));
    const char* raw_name = archive_entry_pathname(entry);
    auto rel = entry_rel(raw_name ? raw_name : "");
    const mode_t type = archive_entry_filetype(entry);
    const bool hard_link = archive_entry_hardlink(entry) != nullptr;
    // Hard links are tested separately because the file type alone does not reveal them; symbolic
    // links and devices fail the type test. Passing over needs no further reading, as the next
    // header call skips unread data.
    if (!rel || hard_link || (type != AE_IFREG && type != AE_IFDIR)) {
      logger::warn(kTarget, "demo pack entry passed over: {}",
                   util::utf8_lossy(std::string_view(raw_name ? raw_name : "").substr(0, 200)));
      continue;
    }
    if (type == AE_IFREG) {
      int64_t size = archive_entry_size(entry);
      // The declared size is checked before the file is created. Negative sizes are caught first,
      // since the cast would turn them into huge numbers.
      if (size < 0 || bytes + static_cast<uint64_t>(size) > kMaxUnpackedBytes)
        return std::unexpected(unpack_error("the pack is larger than 4 GiB"));
    }
    const fs::path dest = target / *rel;
    archive_entry_set_pathname(entry, dest.c_str());
    // Plain permissions of our own: nothing set-id, nothing only root can read.
    archive_entry_set_perm(entry, type == AE_IFDIR ? 0777 : 0666);
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
      return std::unexpected(unpack_error(archive_error_string(out.get())));
    if (type == AE_IFREG) {
      const void* buf = nullptr;
      size_t len = 0;
      la_int64_t offset = 0;
      while ((rc = archive_read_data_block(in.get(), &buf, &len, &offset)) == ARCHIVE_OK) {
        // The data actually delivered is what counts toward the limit, across all files together;
        // the header's size is only an announcement.
        bytes += len;
        if (bytes > kMaxUnpackedBytes) return std::unexpected(unpack_error("the pack is larger than 4 GiB"));
        if (archive_write_data_block(out.get(), buf, len, offset) < ARCHIVE_WARN)
          return std::unexpected(unpack_error(archive_error_string(out.get())));
      }
      // The loop ends on anything but OK, and only the end of the entry's data is a good ending.
      // Unlike at the headers, a warning here fails the unpacking.
      if (rc != ARCHIVE_EOF) return std::unexpected(unpack_error(archive_error_string(in.get())));
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
      return std::unexpected(unpack_error(archive_error_string(out.get())));
  }
  // Closed explicitly because libarchive puts off some folder attributes until then, and an error
  // from this would be lost if the deleter did the closing.
  if (archive_write_close(out.get()) < ARCHIVE_WARN)
    return std::unexpected(unpack_error(archive_error_string(out.get())));
  return {};
}

// Copies files first, then rows in one transaction, then writes metadata files and the vault's
// record, so a committed row does not precede its files. It locks `state.db` itself, and that
// mutex is not recursive: the caller must not hold it.
std::expected<int64_t, std::string> merge_demo(App& app, AppState& state, const fs::path& dir) {
  const fs::path& vault = state.root;
  for (const char* sub : {"originals", "thumbs", "favicons"})
    if (auto r = library::copy_tree_skip_existing(dir / sub, vault / sub); !r) return std::unexpected(r.error());
  std::error_code ec;
  if (!fs::is_regular_file(dir / "catalog.db", ec)) return std::unexpected(std::string(kIncomplete));

  // Must precede ATTACH, which would already expose the pack to the catalog connection.
  if (!pack_usable(dir / "catalog.db")) return std::unexpected(std::string(kIncomplete));

  auto conn = state.db->lock();
  MergeResult merged;
  {
    // Declared first in this block, so it is destroyed last, after the transaction and the
    // statements. The block ends before the metadata files are written, with the pack detached by
    // then.
    PackGuard guard(*conn);
    auto attach = conn->prepare("ATTACH DATABASE ?1 AS demo");
    if (!attach) return std::unexpected(attach.error());
    // Bound as a value, so quotes in the path need no escaping.
    attach->bind_text(1, (dir / "catalog.db").string());
    if (auto r = attach->run(); !r) return std::unexpected(r.error());
    guard.attached();

    auto own = columns(*conn, "main", "assets");
    if (!own) return std::unexpected(own.error());
    auto theirs = columns(*conn, "demo", "assets");
    if (!theirs) return std::unexpected(theirs.error());
    std::vector<std::string> cols;
    for (const std::string& c : *theirs) {
      // The id is assigned anew by the vault, and the other three are left to the vault's
      // defaults. Of id, hash, path and a column the vault lacks, only hash and path are copied.
      if (c == "id" || c == "offloaded" || c == "deleted_at" || c == "sidecar_mtime") continue;
      if (std::find(own->begin(), own->end(), c) != own->end()) cols.push_back(c);
    }
    const bool has_video_path = std::find(theirs->begin(), theirs->end(), "video_path") != theirs->end();

    auto tx = sql::Transaction::begin(*conn);
    if (!tx) return std::unexpected(tx.error());
    auto copied = copy_rows(*conn, vault, cols, has_video_path);
    if (!copied) {
      tx->rollback();
      return std::unexpected(copied.error());
    }
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    // Taken over only after the commit, so everything below works from rows that are kept.
    merged = std::move(*copied);
  }

  // Needs the committed rows, read through the connection that is still locked. A collection file
  // that cannot be written is logged below and does not undo the merge.
  sidecar::touch(*conn, vault, merged.ids);
  for (const auto& [uid, id] : merged.created_collections)
    if (auto r = sidecar::write_collection(*conn, vault, id); !r)
      logger::warn(kTarget, "collection file not written: {}", r.error());

  std::vector<std::string> uids;
  for (const auto& c : merged.created_collections) uids.push_back(c.first);
  // Adds to the lists of earlier merges instead of replacing them. A second merge of the same pack
  // finds nothing new, and replacing would then erase what `demo_remove` needs to know.
  auto written = library::update_vault_json(vault, [&](Json& doc) {
    if (!doc.is_object()) doc = Json::object();
    Json items = text_list(doc, "demo_items"), collections = text_list(doc, "demo_collections"),
         tags = text_list(doc, "demo_tags");
    append_new(items, merged.hashes);
    append_new(collections, uids);
    append_new(tags, merged.created_tags);
    doc["demo_items"] = std::move(items);
    doc["demo_collections"] = std::move(collections);
    doc["demo_tags"] = std::move(tags);
  });
  if (!written) return std::unexpected(written.error());

  drop_vectors(state);
  // Counts items added, not items in the pack: with 50 in the pack and 12 already in the vault it
  // is 38, and an immediate repeat gives 0.
  const auto n = static_cast<int64_t>(merged.ids.size());
  (void)app.emit("import-progress", Json{{"done", n}, {"total", n}});
  return n;
}

// Makes the demo library a vault of its own and switches to it. If the target is already a vault,
// it is used as it stands and nothing is downloaded.
std::expected<void, std::string> demo_add_vault(AppState& state, const std::function<void()>& relaunch) {
  auto pictures = default_pictures();
  if (!pictures) return std::unexpected(pictures.error());
  const fs::path target = *pictures / kDemoFolderName;
  if (!library::is_vault(target)) {
    std::error_code ec;
    // A folder of the user's is never extracted over.
    if (fs::exists(target, ec) && !empty_folder(target)) return std::unexpected(std::string(kNotAVault));
    auto pack = fetch_demo_pack();
    if (!pack) return std::unexpected(pack.error());
    auto unpacked = unpack_demo(*pack, target);
    // The download is deleted before the result is looked at, so it goes whether or not the
    // unpacking succeeded.
    fs::remove(*pack, ec);
    if (!unpacked) return std::unexpected(unpacked.error());
  }
  // Registered first, then written as the library to open. The relaunch comes only when both have
  // succeeded, since the restarted application reads these settings.
  if (auto r = library::register_vault(state.config, target); !r) return std::unexpected(r.error());
  if (auto r = library::write_library_path(state.config, target); !r) return std::unexpected(r.error());
  relaunch();
  return {};
}

// Brings the demo items into the open vault by way of a temporary folder, and answers how many
// were added.
std::expected<int64_t, std::string> demo_fill_current_vault(App& app, AppState& state) {
  auto pack = fetch_demo_pack();
  if (!pack) return std::unexpected(pack.error());
  const fs::path tmp = state.config / kTempFolder;
  std::error_code ec;
  // Removes what an interrupted or failed run left behind; otherwise `merge_demo` would copy those
  // old files along with the new pack's.
  fs::remove_all(tmp, ec);
  auto unpacked = unpack_demo(*pack, tmp);
  fs::remove(*pack, ec);
  if (!unpacked) return std::unexpected(unpacked.error());
  auto merged = merge_demo(app, state, tmp);
  // Cleared whatever the merge answered, as its files have been copied into the vault by then.
  fs::remove_all(tmp, ec);
  return merged;
}

// Undoes the merges from the lists in the vault's record, which are therefore read before anything
// is deleted. Answers the number of items purged; collections and tags are not counted.
std::expected<int64_t, std::string> demo_remove(AppState& state) {
  const fs::path& vault = state.root;
  library::DemoItems listed = library::demo_items(vault);
  const Json tags = text_list(library::read_vault_json(vault), "demo_tags");
  auto conn = state.db->lock();
  int64_t removed = 0;
  // Items go before collections and tags, because those are kept while items still use them. A
  // listed hash that is no longer in the catalog is skipped.
  for (const std::string& hash : listed.items) {
    std::optional<int64_t> id;
    if (auto st = conn->prepare("SELECT id FROM assets WHERE hash = ?1")) {
      st->bind_text(1, hash);
      if (auto row = st->step(); row && *row) id = st->column_int64(0);
    }
    if (id && item_edits::purge_asset(*conn, vault, *id)) ++removed;
  }
  for (const std::string& uid : listed.collections) {
    auto st = conn->prepare("SELECT id FROM folders WHERE uid = ?1");
    if (!st) continue;
    st->bind_text(1, uid);
    auto row = st->step();
    if (!row || !*row) continue;
    int64_t id = st->column_int64(0);
    // Adds the collection's item links and its child collections. With one item of the user's in
    // it the sum is 1 and the collection stays.
    auto used = conn->prepare(
        "SELECT (SELECT COUNT(*) FROM asset_folders WHERE folder_id = ?1) + (SELECT COUNT(*) FROM folders WHERE "
        "parent_id = ?1)");
    if (!used) continue;
    used->bind_int64(1, id);
    auto counted = used->step();
    // A count that cannot be read is treated like a collection in use, so an error leads to
    // keeping it.
    if (!counted || !*counted || used->column_int64(0) != 0) continue;
    auto del = conn->prepare("DELETE FROM folders WHERE id = ?1");
    // The collection's file is removed only once its row is gone, so a failed delete leaves both
    // in place.
    if (del && del->bind_int64(1, id).run()) sidecar::remove_collection(vault, uid);
  }
  // Only the tags the merges brought in, and only when no item carries them.
  auto del_tag = conn->prepare("DELETE FROM tags WHERE name = ?1 AND id NOT IN (SELECT tag_id FROM asset_tags)");
  if (del_tag)
    for (const Json& name : tags) {
      del_tag->reset();
      // Tags are matched by name, so one the user has since renamed is not found and stays.
      del_tag->bind_text(1, name.get<std::string>());
      (void)del_tag->run();
    }
  drop_vectors(state);
  // The lists are dropped even when some collections or tags were kept; from then on these count
  // as the user's own, and a later removal leaves them alone.
  auto written = library::update_vault_json(vault, [](Json& doc) {
    if (!doc.is_object()) return;
    doc.erase("demo_items");
    doc.erase("demo_collections");
    doc.erase("demo_tags");
  });
  if (!written) return std::unexpected(written.error());
  return removed;
}

}  // namespace demo
