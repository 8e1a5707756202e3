// Catalog to file: builds each item's and collection's record from the catalog
// and writes it when its text changed. The other direction (file to catalog)
// is the metadata scan.
#include <algorithm>
#include <thread>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "base/logger.hpp"
#include "store/sidecar.hpp"
#include "store/sqlite.hpp"
#include "base/util.hpp"

namespace sidecar {

namespace {

constexpr std::string_view kLog = "Corvane::sidecar";
// The newest file layout this writer knows; files of a later one are left alone.
constexpr uint32_t kSpec = 1;

// Whether `c` has the Unicode White_Space property.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// True when `s` holds no character other than white space (ill-formed bytes
// count as characters).
bool blank(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    char32_t c = len == 1 ? b : b & (0x7f >> len);
    for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    if (!is_space(c)) return false;
    i += len;
  }
  return true;
}

// Title, description and recognised text: absent when NULL or blank, otherwise
// exactly as stored (not trimmed).
std::optional<std::string> unless_blank(std::optional<std::string> v) {
  if (v && blank(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> unless_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

std::optional<std::string> time_text(std::optional<int64_t> seconds) {
  if (!seconds) return std::nullopt;
  return rfc3339(*seconds);
}

std::map<std::string, std::string> media_map(const std::optional<std::string>& text) {
  std::map<std::string, std::string> out;
  if (!text) return out;
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (!value.is_object()) return out;
  for (const auto& [k, v] : value.items()) {
    if (!v.is_string()) return {};
    out[k] = v.get<std::string>();
  }
  return out;
}

// The statements that read items' rows and links, prepared once for the many
// items of one share: prepared anew for each item, SQLite's parser took most of
// the start-up pass's time on a large vault, a core busy beside the window for
// as long as the pass ran. Each use starts with a reset; the caller drops the
// set before it writes, so no half-read statement keeps a read open.
class ItemQueries {
 public:
  explicit ItemQueries(sql::Connection& conn) : conn_(conn) {}

  enum Which { kRow, kTags, kLinks, kMarkers, kCount };

  std::expected<sql::Statement*, std::string> get(Which which) {
    static constexpr const char* kSql[kCount] = {
        "SELECT hash, path, name, format, width, height, size, title, description, rating, source_url, kind, "
        "created_at, deleted_at, site_name, author, published_at, content, content_media, video_path, ocr_text, "
        "duration, animated, file_created_at, page_meta FROM assets WHERE id = ?1",
        "SELECT t.name FROM tags t JOIN asset_tags at ON at.tag_id = t.id WHERE at.asset_id = ?1",
        "SELECT f.uid, COALESCE(af.pinned, 0) FROM asset_folders af JOIN folders f ON f.id = af.folder_id "
        "WHERE af.asset_id = ?1 AND f.uid IS NOT NULL",
        "SELECT t, label FROM markers WHERE asset_id = ?1 ORDER BY t",
    };
    std::optional<sql::Statement>& slot = statements_[which];
    if (slot) {
      slot->reset();
      return &*slot;
    }
    auto st = conn_.prepare(kSql[which]);
    if (!st) return std::unexpected(st.error());
    slot.emplace(std::move(*st));
    return &*slot;
  }

 private:
  sql::Connection& conn_;
  std::optional<sql::Statement> statements_[kCount];
};

struct ItemRow {
  std::string hash;
  std::string path;
  Sidecar record;
};

// Step 1 of write_for: the `assets` row as a record (without `updated` and
// `extra`), or nothing when no row has that id.
std::expected<std::optional<ItemRow>, std::string> read_item(ItemQueries& queries, int64_t id) {
  auto got = queries.get(ItemQueries::kRow);
  if (!got) return std::unexpected(got.error());
  sql::Statement* st = *got;
  st->bind(1, id);
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;

  ItemRow item;
  item.hash = st->column_text(0);
  item.path = st->column_text(1);
  Sidecar& s = item.record;
  s.spec = kSpec;
  s.name = st->column_text(2);
  s.file.format = st->column_text(3);
  s.file.width = st->column_int64(4);
  s.file.height = st->column_int64(5);
  s.file.size = st->column_int64(6);
  s.title = unless_blank(st->column_opt_text(7));
  s.description = unless_blank(st->column_opt_text(8));
  s.rating = st->column_int64(9);
  s.source_url = unless_empty(st->column_opt_text(10));
  s.kind = unless_empty(st->column_opt_text(11));
  s.added = time_text(st->column_opt_int64(12));
  s.deleted = time_text(st->column_opt_int64(13));
  auto site = st->column_opt_text(14);
  auto author = st->column_opt_text(15);
  auto published = st->column_opt_text(16);
  if (site || author || published) s.bookmark = BookmarkMeta{site, author, published};
  s.content = unless_empty(st->column_opt_text(17));
  s.content_media = media_map(st->column_opt_text(18));
  s.video = unless_empty(st->column_opt_text(19));
  s.ocr = unless_blank(st->column_opt_text(20));
  s.file.duration = st->column_opt_double(21);
  if (auto animated = st->column_opt_int64(22)) s.file.animated = *animated != 0;
  s.file_created = time_text(st->column_opt_int64(23));
  if (auto text = st->column_opt_text(24)) {
    auto page = bookmark::PageMeta::from_json_text(*text);
    if (page && !page->is_empty()) s.page = std::move(*page);
  }
  return item;
}

std::expected<void, std::string> read_links(ItemQueries& queries, int64_t id, Sidecar& s) {
  auto tags_got = queries.get(ItemQueries::kTags);
  if (!tags_got) return std::unexpected(tags_got.error());
  sql::Statement* tags = *tags_got;
  tags->bind(1, id);
  for (;;) {
    auto row = tags->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    s.tags.push_back(tags->column_text(0));
  }
  std::sort(s.tags.begin(), s.tags.end());

  auto links_got = queries.get(ItemQueries::kLinks);
  if (!links_got) return std::unexpected(links_got.error());
  sql::Statement* links = *links_got;
  links->bind(1, id);
  std::vector<std::pair<std::string, bool>> pairs;
  for (;;) {
    auto row = links->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    pairs.emplace_back(links->column_text(0), links->column_int64(1) != 0);
  }
  std::sort(pairs.begin(), pairs.end());
  for (const auto& [uid, pinned] : pairs) {
    s.collections.push_back(uid);
    if (pinned) s.pinned.push_back(uid);
  }

  auto markers_got = queries.get(ItemQueries::kMarkers);
  if (!markers_got) return std::unexpected(markers_got.error());
  sql::Statement* markers = *markers_got;
  markers->bind(1, id);
  for (;;) {
    auto row = markers->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    s.markers.push_back({markers->column_double(0), markers->column_text(1)});
  }
  return {};
}

// A file's time in its row, so the scan knows the file as the catalog's own.
// The mark only spares the scan a re-read; a failure here costs one.
class TimeNotes {
 public:
  TimeNotes(sql::Connection& conn, std::string_view table)
      : conn_(conn),
        sql_(table == "assets" ? "UPDATE assets SET sidecar_mtime = ?1 WHERE id = ?2"
                               : "UPDATE folders SET sidecar_mtime = ?1 WHERE id = ?2") {}

  void note(const fs::path& path, int64_t id) {
    if (!st_) {
      auto st = conn_.prepare(sql_);
      if (!st) return;
      st_.emplace(std::move(*st));
    } else {
      st_->reset();
    }
    (void)st_->bind_all(mtime_ms(path), id).run();
  }

 private:
  sql::Connection& conn_;
  const char* sql_;
  std::optional<sql::Statement> st_;
};

std::expected<std::vector<int64_t>, std::string> ids(sql::Connection& conn, std::string_view sql) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error());
  std::vector<int64_t> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    out.push_back(st->column_int64(0));
  }
  return out;
}

constexpr std::string_view kItemIds = "SELECT id FROM assets";
constexpr std::string_view kCollectionIds = "SELECT id FROM folders WHERE uid IS NOT NULL";

// The writer's view of one file: where it goes and the record the catalog gives.
struct Loaded {
  fs::path path;
  Sidecar record;
};

// The catalog part of write_for: the item's row and links as a record. Nothing
// for an id without a row, and for a row whose path or digest could name a place
// outside the vault (absolute, "..", a malformed digest: a damaged or hand-edited
// catalog).
std::expected<std::optional<Loaded>, std::string> load_item(ItemQueries& queries, const fs::path& vault, int64_t id) {
  auto item = read_item(queries, id);
  if (!item) return std::unexpected(item.error());
  if (!*item) return std::nullopt;
  Sidecar& record = (*item)->record;
  if (auto r = read_links(queries, id, record); !r) return std::unexpected(r.error());
  const std::string& stored = (*item)->path;
  const std::string& hash = (*item)->hash;
  std::string place = stored;
  if (place.empty()) place = "meta/" + (hash.size() >= 2 ? hash.substr(0, 2) : "00") + "/" + hash + ".corvane";
  if (!util::vault_file(vault, place)) {
    logger::warn(kLog, "sidecar: asset {} has no place in the vault, no file written", id);
    return std::nullopt;
  }
  return Loaded{item_path(vault, stored, hash), std::move(record)};
}

// The file part of write_for: the text the file should hold, keeping the unknown
// top-level keys of the file on disk and its `updated` unless the rest of the
// text changes. Nothing when the file on disk is of a later layout (left alone,
// with the warning) or already holds exactly that text. Reads the file once and
// touches no catalog, so files of many items can be made side by side.
// Error: the serialiser's message.
std::expected<std::optional<std::string>, std::string> render(Loaded& item) {
  Sidecar& record = item.record;
  auto current = util::read_file(item.path);
  if (current && util::valid_utf8(*current)) {
    if (auto existing = Sidecar::from_toml(*current)) {
      if (existing->spec > kSpec) {
        logger::warn(kLog, "sidecar {}: spec {} > {}, left untouched", item.path.string(), existing->spec, kSpec);
        return std::nullopt;
      }
      record.extra = std::move(existing->extra);
      record.updated = std::move(existing->updated);
    }
  }
  // `updated` moves only when the rest of the text changes: compare the record
  // with the kept `updated` against the file as it is now.
  auto unchanged_text = record.to_toml();
  if (unchanged_text && current && *current == *unchanged_text) return std::nullopt;
  record.updated = rfc3339(util::unix_seconds());
  auto text = record.to_toml();
  if (!text) return std::unexpected(text.error());
  return std::move(*text);
}

// The catalog part of write_collection: the file's place and text.
std::expected<std::pair<fs::path, std::string>, std::string> load_collection(sql::Connection& conn,
                                                                            const fs::path& vault, int64_t id) {
  auto st = conn.prepare(
      "SELECT f.uid, f.name, f.icon, f.color, (SELECT p.uid FROM folders p WHERE p.id = f.parent_id) "
      "FROM folders f WHERE f.id = ?1");
  if (!st) return std::unexpected(st.error());
  st->bind(1, id);
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected("Query returned no rows");
  auto uid = st->column_opt_text(0);
  CollectionMeta c{.spec = kSpec,
                   .name = st->column_text(1),
                   .parent = st->column_opt_text(4),
                   .icon = st->column_opt_text(2),
                   .color = st->column_opt_text(3)};
  st->reset();
  if (!uid) return std::unexpected("collection has no uid");
  auto text = c.to_toml();
  if (!text) return std::unexpected(text.error());
  return std::pair{collection_path(vault, *uid), std::move(*text)};
}

// Files go to disk a few hundred at a time: enough for the flushes of one share
// to serve many files, few enough that a command waiting for the catalog lock
// while the start-up pass holds it waits some tens of milliseconds at most.
constexpr size_t kShare = 256;

struct ShareResult {
  size_t written = 0;                // item files replaced
  std::optional<std::string> error;  // the first failure, in the order of the ids
};

// Writes the item files of `ids` (one share) through one batch. The rows are
// read one after the other on the caller's connection, which the caller holds
// for the whole call; the files are read, made and staged on several threads.
ShareResult write_items(sql::Connection& conn, const fs::path& vault, std::span<const int64_t> ids) {
  std::vector<std::optional<std::string>> errors(ids.size());
  std::vector<Loaded> items;
  std::vector<size_t> at;  // position in `ids` of each loaded item
  items.reserve(ids.size());
  {
    ItemQueries queries(conn);
    for (size_t i = 0; i < ids.size(); ++i) {
      auto loaded = load_item(queries, vault, ids[i]);
      if (!loaded) {
        errors[i] = loaded.error();
      } else if (*loaded) {
        items.push_back(std::move(**loaded));
        at.push_back(i);
      }
    }
  }

  util::FileBatch batch;
  std::vector<std::optional<size_t>> staged(items.size());
  // Isolated: the caller holds the catalog lock, and this thread must not pick up
  // some outer parallel loop's work that would wait for that lock.
  tbb::this_task_arena::isolate([&] { tbb::parallel_for(size_t(0), items.size(), [&](size_t k) {
    auto text = render(items[k]);
    if (!text) {
      errors[at[k]] = text.error();
      return;
    }
    if (!*text) return;
    auto index = stage_atomic(batch, items[k].path, **text);
    if (!index) errors[at[k]] = index.error();
    else staged[k] = *index;
  }); });
  auto results = batch.commit();

  // The times go in after the renames, and together.
  ShareResult out;
  std::optional<sql::Transaction> tx;
  if (auto t = sql::Transaction::begin(conn, sql::Transaction::Kind::Deferred)) tx.emplace(std::move(*t));
  TimeNotes times(conn, "assets");
  for (size_t k = 0; k < items.size(); ++k) {
    if (!staged[k]) continue;
    const auto& r = results[*staged[k]];
    if (!r) {
      errors[at[k]] = r.error();
      continue;
    }
    times.note(items[k].path, ids[at[k]]);
    ++out.written;
  }
  if (tx) (void)tx->commit();
  for (auto& e : errors) {
    if (e) {
      out.error = std::move(e);
      break;
    }
  }
  return out;
}

// The same for collection files.
std::optional<std::string> write_collections(sql::Connection& conn, const fs::path& vault,
                                             std::span<const int64_t> ids) {
  std::vector<std::optional<std::string>> errors(ids.size());
  std::vector<std::pair<fs::path, size_t>> staged;  // file, index in the batch
  std::vector<size_t> at;
  util::FileBatch batch;
  for (size_t i = 0; i < ids.size(); ++i) {
    auto file = load_collection(conn, vault, ids[i]);
    if (!file) {
      errors[i] = file.error();
      continue;
    }
    auto index = stage_atomic(batch, file->first, file->second);
    if (!index) {
      errors[i] = index.error();
    } else if (*index) {
      staged.emplace_back(file->first, **index);
      at.push_back(i);
    }
  }
  auto results = batch.commit();
  std::optional<sql::Transaction> tx;
  if (auto t = sql::Transaction::begin(conn, sql::Transaction::Kind::Deferred)) tx.emplace(std::move(*t));
  TimeNotes times(conn, "folders");
  for (size_t k = 0; k < staged.size(); ++k) {
    const auto& r = results[staged[k].second];
    if (!r) errors[at[k]] = r.error();
    else times.note(staged[k].first, ids[at[k]]);
  }
  if (tx) (void)tx->commit();
  for (auto& e : errors)
    if (e) return std::move(e);
  return std::nullopt;
}

}  // namespace

std::expected<bool, std::string> write_for(sql::Connection& conn, const fs::path& vault, int64_t id) {
  auto item = [&] {
    ItemQueries queries(conn);
    return load_item(queries, vault, id);
  }();
  if (!item) return std::unexpected(item.error());
  if (!*item) return false;
  auto text = render(**item);
  if (!text) return std::unexpected(text.error());
  if (!*text) return false;
  const fs::path& path = (*item)->path;
  auto written = write_atomic(path, **text);
  if (!written) return std::unexpected(written.error());
  if (*written) TimeNotes(conn, "assets").note(path, id);
  return *written;
}

void touch(sql::Connection& conn, const fs::path& vault, std::span<const int64_t> ids) {
  for (int64_t id : ids) {
    if (auto r = write_for(conn, vault, id); !r)
      logger::warn(kLog, "sidecar: write failed for asset {}: {}", id, r.error());
  }
}

std::expected<size_t, std::string> write_all(sql::Connection& conn, const fs::path& vault) {
  auto items = ids(conn, kItemIds);
  if (!items) return std::unexpected(items.error());
  size_t written = 0;
  for (size_t i = 0; i < items->size(); i += kShare) {
    auto share = std::span<const int64_t>(*items).subspan(i, std::min(kShare, items->size() - i));
    auto r = write_items(conn, vault, share);
    written += r.written;
    if (r.error) return std::unexpected(*r.error);
  }
  auto collections = ids(conn, kCollectionIds);
  if (!collections) return std::unexpected(collections.error());
  for (size_t i = 0; i < collections->size(); i += kShare) {
    auto share = std::span<const int64_t>(*collections).subspan(i, std::min(kShare, collections->size() - i));
    if (auto e = write_collections(conn, vault, share)) return std::unexpected(*e);
  }
  return written;
}

std::expected<void, std::string> write_collection(sql::Connection& conn, const fs::path& vault, int64_t id) {
  auto file = load_collection(conn, vault, id);
  if (!file) return std::unexpected(file.error());
  auto written = write_atomic(file->first, file->second);
  if (!written) return std::unexpected(written.error());
  if (*written) TimeNotes(conn, "folders").note(file->first, id);
  return {};
}

size_t write_all_pass(db::Db& db, const fs::path& vault) {
  std::vector<int64_t> items, collections;
  {
    auto conn = db.lock();
    items = ids(*conn, kItemIds).value_or(std::vector<int64_t>{});
    collections = ids(*conn, kCollectionIds).value_or(std::vector<int64_t>{});
  }
  size_t written = 0;
  for (size_t i = 0; i < items.size(); i += kShare) {
    auto share = std::span<const int64_t>(items).subspan(i, std::min(kShare, items.size() - i));
    auto conn = db.lock();
    written += write_items(*conn, vault, share).written;
  }
  for (size_t i = 0; i < collections.size(); i += kShare) {
    auto share = std::span<const int64_t>(collections).subspan(i, std::min(kShare, collections.size() - i));
    auto conn = db.lock();
    (void)write_collections(*conn, vault, share);
  }
  if (written > 0) logger::warn("Corvane", "sidecars: {} written", written);
  return written;
}

void start_write_all_thread(std::shared_ptr<db::Db> db, fs::path vault) {
  std::thread([db = std::move(db), vault = std::move(vault)] { write_all_pass(*db, vault); }).detach();
}

}  // namespace sidecar
