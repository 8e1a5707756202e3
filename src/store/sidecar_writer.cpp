// Catalog to file: builds each item's and collection's record from the catalog
// and writes it when its text changed. The other direction (file to catalog)
// is the metadata scan.
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <nlohmann/json.hpp>

#include "base/background.hpp"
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

struct ItemRow {
  std::string hash;
  std::string path;
  Sidecar record;
};

// A statement prepared on first use and reset for each later one, so that a
// share of a few hundred items costs a few prepares instead of a few per item.
class Reused {
 public:
  Reused(sql::Connection& conn, std::string_view sql) : conn_(conn), sql_(sql) {}

  std::expected<sql::Statement*, std::string> get() {
    if (st_) {
      st_->reset();
      return &*st_;
    }
    auto st = conn_.prepare(sql_);
    if (!st) return std::unexpected(st.error());
    return &st_.emplace(std::move(*st));
  }

 private:
  sql::Connection& conn_;
  std::string_view sql_;
  std::optional<sql::Statement> st_;
};

// The statements that read one item for its file, kept for the items of a share.
struct ItemStatements {
  explicit ItemStatements(sql::Connection& conn)
      : item(conn,
             "SELECT hash, path, name, format, width, height, size, title, description, rating, source_url, kind, "
             "created_at, deleted_at, site_name, author, published_at, content, content_media, video_path, "
             "ocr_text, duration, animated, file_created_at, page_meta FROM assets WHERE id = ?1"),
        tags(conn, "SELECT t.name FROM tags t JOIN asset_tags at ON at.tag_id = t.id WHERE at.asset_id = ?1"),
        links(conn,
              "SELECT f.uid, COALESCE(af.pinned, 0) FROM asset_folders af JOIN folders f ON f.id = af.folder_id "
              "WHERE af.asset_id = ?1 AND f.uid IS NOT NULL"),
        markers(conn, "SELECT t, label FROM markers WHERE asset_id = ?1 ORDER BY t") {}

  Reused item, tags, links, markers;
};

// Step 1 of write_for: the `assets` row as a record (without `updated` and
// `extra`), or nothing when no row has that id.
std::expected<std::optional<ItemRow>, std::string> read_item(ItemStatements& sts, int64_t id) {
  auto st = sts.item.get();
  if (!st) return std::unexpected(st.error());
  (*st)->bind(1, id);
  auto row = (*st)->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;

  sql::Statement& r = **st;
  ItemRow item;
  item.hash = r.column_text(0);
  item.path = r.column_text(1);
  Sidecar& s = item.record;
  s.spec = kSpec;
  s.name = r.column_text(2);
  s.file.format = r.column_text(3);
  s.file.width = r.column_int64(4);
  s.file.height = r.column_int64(5);
  s.file.size = r.column_int64(6);
  s.title = unless_blank(r.column_opt_text(7));
  s.description = unless_blank(r.column_opt_text(8));
  s.rating = r.column_int64(9);
  s.source_url = unless_empty(r.column_opt_text(10));
  s.kind = unless_empty(r.column_opt_text(11));
  s.added = time_text(r.column_opt_int64(12));
  s.deleted = time_text(r.column_opt_int64(13));
  auto site = r.column_opt_text(14);
  auto author = r.column_opt_text(15);
  auto published = r.column_opt_text(16);
  if (site || author || published) s.bookmark = BookmarkMeta{site, author, published};
  s.content = unless_empty(r.column_opt_text(17));
  s.content_media = media_map(r.column_opt_text(18));
  s.video = unless_empty(r.column_opt_text(19));
  s.ocr = unless_blank(r.column_opt_text(20));
  s.file.duration = r.column_opt_double(21);
  if (auto animated = r.column_opt_int64(22)) s.file.animated = *animated != 0;
  s.file_created = time_text(r.column_opt_int64(23));
  if (auto text = r.column_opt_text(24)) {
    auto page = bookmark::PageMeta::from_json_text(*text);
    if (page && !page->is_empty()) s.page = std::move(*page);
  }
  // Done with the row: a statement left on it would keep its read open.
  r.reset();
  return item;
}

std::expected<void, std::string> read_links(ItemStatements& sts, int64_t id, Sidecar& s) {
  auto tags = sts.tags.get();
  if (!tags) return std::unexpected(tags.error());
  (*tags)->bind(1, id);
  for (;;) {
    auto row = (*tags)->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    s.tags.push_back((*tags)->column_text(0));
  }
  std::sort(s.tags.begin(), s.tags.end());

  auto links = sts.links.get();
  if (!links) return std::unexpected(links.error());
  (*links)->bind(1, id);
  std::vector<std::pair<std::string, bool>> pairs;
  for (;;) {
    auto row = (*links)->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    pairs.emplace_back((*links)->column_text(0), (*links)->column_int64(1) != 0);
  }
  std::sort(pairs.begin(), pairs.end());
  for (const auto& [uid, pinned] : pairs) {
    s.collections.push_back(uid);
    if (pinned) s.pinned.push_back(uid);
  }

  auto markers = sts.markers.get();
  if (!markers) return std::unexpected(markers.error());
  (*markers)->bind(1, id);
  for (;;) {
    auto row = (*markers)->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    s.markers.push_back({(*markers)->column_double(0), (*markers)->column_text(1)});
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

// What stat says of a file: which file it is and when it last changed. Equal
// stamps taken at two moments: nobody wrote or replaced the file in between.
struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

// Nothing when there is no file (or it cannot be looked at).
std::optional<Stamp> stamp_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto ns = [](const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return Stamp{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

// The writer's view of one file: where it goes, the record the catalog gives,
// and the file as it was when the record was read.
struct Loaded {
  fs::path path;
  Sidecar record;
  std::optional<Stamp> seen;
};

// The catalog part of write_for: the item's row and links as a record. Nothing
// for an id without a row, and for a row whose path or digest could name a place
// outside the vault (absolute, "..", a malformed digest: a damaged or hand-edited
// catalog).
std::expected<std::optional<Loaded>, std::string> load_item(ItemStatements& sts, const fs::path& vault,
                                                            int64_t id) {
  auto item = read_item(sts, id);
  if (!item) return std::unexpected(item.error());
  if (!*item) return std::nullopt;
  Sidecar& record = (*item)->record;
  if (auto r = read_links(sts, id, record); !r) return std::unexpected(r.error());
  const std::string& stored = (*item)->path;
  const std::string& hash = (*item)->hash;
  std::string place = stored;
  if (place.empty()) place = "meta/" + (hash.size() >= 2 ? hash.substr(0, 2) : "00") + "/" + hash + ".corvane";
  if (!util::vault_file(vault, place)) {
    logger::warn(kLog, "sidecar: asset {} has no place in the vault, no file written", id);
    return std::nullopt;
  }
  fs::path path = item_path(vault, stored, hash);
  auto seen = stamp_of(path);
  return Loaded{std::move(path), std::move(record), seen};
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

// The catalog is read, and files replaced, a few hundred at a time: the catalog
// lock is held for that and nothing else, so a command waits for it some
// milliseconds at most. Files reach the disk some thousands at a time: a flush
// of the file system before and after the renames waits for the disk whatever
// it carries, so it should carry many.
constexpr size_t kShare = 256;

// How the writer reaches the catalog: runs `work` on the connection while
// holding whatever must be held for it.
using WithCatalog = std::function<void(const std::function<void(sql::Connection&)>& work)>;

// Runs fn(0) .. fn(n - 1) on several threads and returns when all have.
using Spread = void (*)(size_t n, const std::function<void(size_t)>& fn);

// The shared TBB pool, for passes somebody waits for. Isolated: this thread
// must not pick up some outer parallel loop's work that would wait for the
// catalog lock.
void on_pool(size_t n, const std::function<void(size_t)>& fn) {
  tbb::this_task_arena::isolate([&] { tbb::parallel_for(size_t(0), n, fn); });
}

struct ShareResult {
  size_t written = 0;                // item files replaced
  std::optional<std::string> error;  // the first failure, in the order of the ids
};

// The files of up to kPassBatch rows (items, or collections), written as
// temporaries and waiting to replace their targets.
struct Pending {
  struct File {
    size_t at;                  // position in the batch's ids
    int64_t id;
    fs::path path;
    std::optional<Stamp> seen;  // the file when the row was read
    size_t index;               // in `files`
  };
  util::FileBatch files;
  std::vector<File> staged;                      // in the order of the ids
  std::vector<std::optional<std::string>> errors;  // by position in the ids
  std::unordered_set<std::string> targets;       // the paths of `staged`
  std::vector<bool> replaced;                    // by position in `staged`
  bool keep = false;                             // the files it replaces are kept as spares
  std::vector<std::expected<void, std::string>> results;  // of `files`
};

// The files a pass replaced, each kept under a name beside its target (see
// util::WriteOptions::keep_replaced_as), for the pass's later batches to write
// over: a pass over 100,000 files then frees and allocates two batches' worth,
// not 100,000, and on a disk mounted with online discard each free waits for
// the disk. What is left at the end is let go of.
class Spares {
 public:
  std::optional<fs::path> take() {
    std::lock_guard lock(mu_);
    if (kept_.empty()) return std::nullopt;
    fs::path p = std::move(kept_.back());
    kept_.pop_back();
    return p;
  }
  void add(std::vector<fs::path> kept) {
    std::lock_guard lock(mu_);
    kept_.insert(kept_.end(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  }
  void let_go_rest() {
    std::lock_guard lock(mu_);
    util::FileBatch::let_go(kept_);
    kept_.clear();
  }
  ~Spares() { let_go_rest(); }

 private:
  std::mutex mu_;
  std::vector<fs::path> kept_;
};

fs::path kept_name(const fs::path& path) {
  fs::path kept = path;
  return kept.replace_extension("kept.corvane.tmp");
}

// Stages `bytes` for `path` under the pass's own temporary name: not the one
// write_atomic uses, since an edit may write the same file at that moment (it
// holds the catalog lock; the pass writes its temporaries without it), or into
// a file an earlier batch replaced. The names end in ".corvane.tmp", which the
// vault watcher and sync pass over.
std::expected<size_t, std::string> stage_for_pass(util::FileBatch& batch, const fs::path& path,
                                                  std::string_view bytes, Spares* spares, bool keep) {
  if (fs::path parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected("Could not create " + parent.string() + ": " + ec.message());
  }
  std::optional<fs::path> spare = spares ? spares->take() : std::nullopt;
  fs::path tmp = path;
  if (spare) tmp = std::move(*spare);
  else tmp.replace_extension("all.corvane.tmp");
  return batch.stage(path, bytes,
                     {.durable = true,
                      .tmp_path = std::move(tmp),
                      .keep_replaced_as = keep ? kept_name(path) : fs::path(),
                      .reuse_tmp = spare.has_value()});
}

// Reads the rows of `ids` a share at a time under the catalog, and makes and
// stages their files on several threads without it. `before_writing` sees each
// share's files before their temporaries are written.
std::unique_ptr<Pending> prepare(const WithCatalog& with_catalog, const fs::path& vault,
                                 std::span<const int64_t> ids, Spread spread, Spares* spares, bool keep,
                                 const std::function<void(std::span<const Loaded>)>& before_writing) {
  auto pending = std::make_unique<Pending>();
  pending->errors.resize(ids.size());
  pending->keep = keep;
  for (size_t from = 0; from < ids.size(); from += kShare) {
    const size_t n = std::min(kShare, ids.size() - from);
    std::vector<Loaded> items;
    std::vector<size_t> at;  // position in `ids` of each loaded item
    items.reserve(n);
    with_catalog([&](sql::Connection& conn) {
      // One read transaction for the share: each statement alone would begin
      // and end one (a lock taken and the log's index read again), four an item.
      auto tx = sql::Transaction::begin(conn, sql::Transaction::Kind::Deferred);
      ItemStatements sts(conn);
      for (size_t i = from; i < from + n; ++i) {
        auto loaded = load_item(sts, vault, ids[i]);
        if (!loaded) {
          pending->errors[i] = loaded.error();
        } else if (*loaded) {
          items.push_back(std::move(**loaded));
          at.push_back(i);
        }
      }
    });
    before_writing(items);
    std::vector<std::optional<size_t>> staged(items.size());
    spread(items.size(), [&](size_t k) {
      auto text = render(items[k]);
      if (!text) {
        pending->errors[at[k]] = text.error();
        return;
      }
      if (!*text) return;
      // render found the file's text different already.
      auto index = stage_for_pass(pending->files, items[k].path, **text, spares, keep);
      if (!index) pending->errors[at[k]] = index.error();
      else staged[k] = *index;
    });
    for (size_t k = 0; k < items.size(); ++k) {
      if (!staged[k]) continue;
      pending->targets.insert(items[k].path.native());
      pending->staged.push_back({at[k], ids[at[k]], std::move(items[k].path), items[k].seen, *staged[k]});
    }
  }
  return pending;
}

// Flushes the batch's temporaries, replaces their targets a share at a time
// under the catalog and flushes the folders. A file is given up when it changed
// since its row was read: whoever changed it (an edit writing its file) holds
// the catalog lock as this does, so its file is the newer one.
void replace_files(const WithCatalog& with_catalog, Pending& pending, Spares* spares) {
  pending.files.flush();
  pending.replaced.assign(pending.staged.size(), false);
  for (size_t from = 0; from < pending.staged.size(); from += kShare) {
    const size_t to = std::min(pending.staged.size(), from + kShare);
    // Few replaced files held open, and the lock not held while they are let go of.
    pending.files.wait_released(kShare);
    with_catalog([&](sql::Connection&) {
      std::vector<size_t> indexes;
      for (size_t k = from; k < to; ++k) {
        const auto& f = pending.staged[k];
        if (stamp_of(f.path) != f.seen) {
          pending.files.drop(f.index);
          continue;
        }
        indexes.push_back(f.index);
        pending.replaced[k] = true;
      }
      pending.files.replace(indexes);
    });
  }
  pending.results = pending.files.commit();
  if (!spares || !pending.keep) return;
  std::vector<fs::path> kept;
  for (size_t k = 0; k < pending.staged.size(); ++k)
    if (pending.replaced[k] && pending.results[pending.staged[k].index]) kept.push_back(kept_name(pending.staged[k].path));
  spares->add(std::move(kept));
}

// Records the times of the files replace_files replaced, a share per
// transaction. They go in only now that the folders are flushed: a time recorded
// for a rename a crash undid would make the scan take the old file for an edit.
ShareResult note_times(const WithCatalog& with_catalog, Pending& pending, std::string_view table) {
  ShareResult out;
  for (size_t from = 0; from < pending.staged.size(); from += kShare) {
    const size_t to = std::min(pending.staged.size(), from + kShare);
    with_catalog([&](sql::Connection& conn) {
      std::optional<sql::Transaction> tx;
      if (auto t = sql::Transaction::begin(conn, sql::Transaction::Kind::Deferred)) tx.emplace(std::move(*t));
      TimeNotes times(conn, table);
      for (size_t k = from; k < to; ++k) {
        const auto& f = pending.staged[k];
        if (!pending.replaced[k]) continue;
        if (const auto& r = pending.results[f.index]; !r) {
          pending.errors[f.at] = r.error();
          continue;
        }
        times.note(f.path, f.id);
        ++out.written;
      }
      if (tx) (void)tx->commit();
    });
  }
  for (auto& e : pending.errors) {
    if (e) {
      out.error = std::move(e);
      break;
    }
  }
  return out;
}

ShareResult finish(const WithCatalog& with_catalog, Pending& pending, std::string_view table = "assets",
                   Spares* spares = nullptr) {
  replace_files(with_catalog, pending, spares);
  return note_times(with_catalog, pending, table);
}

// Every item file of `ids`, a batch at a time. With `overlap` (the start-up
// pass), a batch is flushed and renamed on a thread of its own while the next
// one is made (the one waits for the disk, the other for the processors), and a
// failure does not stop the later batches; `with_catalog` must then serialise
// the catalog's users. Without it, the first batch with a failure is the last.
ShareResult write_items(const WithCatalog& with_catalog, const fs::path& vault, std::span<const int64_t> ids,
                        bool overlap, Spread spread = on_pool, size_t batch_files = kPassBatch) {
  ShareResult total;
  Spares spares;
  auto add = [&](ShareResult r) {
    total.written += r.written;
    if (r.error && !total.error) total.error = std::move(r.error);
  };
  auto batch = [&](size_t from) { return ids.subspan(from, std::min(batch_files, ids.size() - from)); };
  // What a batch keeps is written over two batches later (the next one is made
  // while this one is replaced): the last two let go of what they replace while
  // the pass goes on, instead of leaving it all for its end.
  auto keep = [&](size_t from) { return from + 2 * batch_files < ids.size(); };
  if (!overlap) {
    for (size_t from = 0; from < ids.size() && !total.error; from += batch_files)
      add(finish(with_catalog, *prepare(with_catalog, vault, batch(from), spread, &spares, keep(from), [](std::span<const Loaded>) {}),
                 "assets", &spares));
    return total;
  }
  // Three batches on their way at once: one made (here), one replacing its
  // files, one recording its times.
  std::unique_ptr<Pending> replacing, noting;
  std::future<void> replaced;
  std::future<ShareResult> noted;
  // Two rows naming one file (a damaged catalog) must not have their temporaries
  // written and renamed at the same moment.
  auto unless_shared = [&](std::span<const Loaded> items) {
    if (replaced.valid() && std::any_of(items.begin(), items.end(), [&](const Loaded& it) {
          return replacing->targets.contains(it.path.native());
        }))
      replaced.get();
  };
  auto advance = [&](std::unique_ptr<Pending> next) {
    if (replaced.valid()) replaced.get();
    if (noted.valid()) add(noted.get());
    noting = std::move(replacing);
    if (noting) noted = std::async(std::launch::async, [&with_catalog, p = noting.get()] {
      return note_times(with_catalog, *p, "assets");
    });
    replacing = std::move(next);
    if (replacing) replaced = std::async(std::launch::async, [&with_catalog, &spares, p = replacing.get()] {
      replace_files(with_catalog, *p, &spares);
    });
  };
  for (size_t from = 0; from < ids.size(); from += batch_files)
    advance(prepare(with_catalog, vault, batch(from), spread, &spares, keep(from), unless_shared));
  advance(nullptr);
  advance(nullptr);
  // The pass is done when the files it replaced are let go of, not before (the
  // threads that let go of them serve every batch).
  spares.let_go_rest();
  util::FileBatch().wait_released(0);
  return total;
}

// The collection files of `ids`, made under the catalog and staged without it.
std::unique_ptr<Pending> prepare_collections(const WithCatalog& with_catalog, const fs::path& vault,
                                             std::span<const int64_t> ids) {
  auto pending = std::make_unique<Pending>();
  pending->errors.resize(ids.size());
  struct Made {
    size_t at;
    fs::path path;
    std::string text;
    std::optional<Stamp> seen;
  };
  std::vector<Made> made;
  with_catalog([&](sql::Connection& conn) {
    for (size_t i = 0; i < ids.size(); ++i) {
      auto file = load_collection(conn, vault, ids[i]);
      if (!file) {
        pending->errors[i] = file.error();
        continue;
      }
      auto seen = stamp_of(file->first);
      made.push_back({i, std::move(file->first), std::move(file->second), seen});
    }
  });
  for (auto& m : made) {
    // Equal bytes leave the file alone, as write_atomic does.
    if (auto current = util::read_file(m.path); current && *current == m.text) continue;
    auto index = stage_for_pass(pending->files, m.path, m.text, nullptr, false);
    if (!index) pending->errors[m.at] = index.error();
    else pending->staged.push_back({m.at, ids[m.at], std::move(m.path), m.seen, *index});
  }
  return pending;
}

}  // namespace

std::expected<bool, std::string> write_for(sql::Connection& conn, const fs::path& vault, int64_t id) {
  ItemStatements sts(conn);
  auto item = load_item(sts, vault, id);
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
  const WithCatalog with_catalog = [&](const auto& work) { work(conn); };
  auto items = ids(conn, kItemIds);
  if (!items) return std::unexpected(items.error());
  auto r = write_items(with_catalog, vault, *items, false);
  if (r.error) return std::unexpected(*r.error);
  auto collections = ids(conn, kCollectionIds);
  if (!collections) return std::unexpected(collections.error());
  if (auto c = finish(with_catalog, *prepare_collections(with_catalog, vault, *collections), "folders"); c.error)
    return std::unexpected(*c.error);
  return r.written;
}

std::expected<void, std::string> write_collection(sql::Connection& conn, const fs::path& vault, int64_t id) {
  auto file = load_collection(conn, vault, id);
  if (!file) return std::unexpected(file.error());
  auto written = write_atomic(file->first, file->second);
  if (!written) return std::unexpected(written.error());
  if (*written) TimeNotes(conn, "folders").note(file->first, id);
  return {};
}

namespace {

size_t write_all_pass_on(db::Db& db, const fs::path& vault, Spread spread, size_t batch_files) {
  std::vector<int64_t> items, collections;
  {
    auto conn = db.lock();
    items = ids(*conn, kItemIds).value_or(std::vector<int64_t>{});
    collections = ids(*conn, kCollectionIds).value_or(std::vector<int64_t>{});
  }
  const WithCatalog with_catalog = [&](const auto& work) {
    auto conn = db.lock_after_others();
    work(*conn);
  };
  const size_t written = write_items(with_catalog, vault, items, true, spread, batch_files).written;
  (void)finish(with_catalog, *prepare_collections(with_catalog, vault, collections), "folders");
  if (written > 0) logger::warn("Corvane", "sidecars: {} written", written);
  return written;
}

}  // namespace

size_t write_all_pass(db::Db& db, const fs::path& vault, size_t batch_files) {
  return write_all_pass_on(db, vault, on_pool, batch_files);
}

// Nobody waits for it: the pass and the threads it starts run below the
// window's priority (a new vault's first start rewrites every file while the
// grid is scrolled).
void start_write_all_thread(std::shared_ptr<db::Db> db, fs::path vault) {
  std::thread([db = std::move(db), vault = std::move(vault)] {
    background::lower_this_thread();
    write_all_pass_on(*db, vault, background::parallel_for, kPassBatch);
  }).detach();
}

}  // namespace sidecar
