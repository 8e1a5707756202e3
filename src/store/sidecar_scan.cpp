// Bringing the catalog into line with the vault's metadata files (the scan), and
// building a fresh catalog from them alone (the rebuild). Both share the folder
// walk and the routine that writes one item record into the catalog.
//
// The quiet rescan is the hot path: the watcher runs it after every burst of file
// changes while holding the catalog lock. On an unchanged vault it costs the
// directory walks, one stat per metadata file, one stat per stored file and
// three whole-table queries; no unchanged file is opened.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>
#include <vips/vips.h>

#include "store/db.hpp"
#include "store/library_items.hpp"
#include "base/logger.hpp"
#include "store/sidecar.hpp"
#include "base/util.hpp"

namespace sidecar {

namespace {

constexpr std::string_view kTarget = "Corvane::sidecar";
constexpr std::string_view kItemExt = ".corvane";

// --- test hook -------------------------------------------------------------------

std::mutex g_hook_mutex;
std::function<int(const fs::path&)> g_list_hook;

int hooked_error(const fs::path& dir) {
  std::lock_guard lock(g_hook_mutex);
  return g_list_hook ? g_list_hook(dir) : 0;
}

// --- folder walk ------------------------------------------------------------------

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// An item metadata file: extension exactly "corvane". A bare ".corvane" is a
// hidden file without extension.
bool is_item_file_name(std::string_view name) { return name.size() > kItemExt.size() && ends_with(name, kItemExt); }

// The digest key of a file name: the name up to the first of `stops`; empty for
// a name that is not UTF-8 (and for names beginning with a stop character).
std::string key_of(std::string_view name, std::string_view stops) {
  if (!util::valid_utf8(name)) return {};
  return std::string(name.substr(0, std::min(name.find_first_of(stops), name.size())));
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// Opens a folder for listing. The top folder of a walk is opened through links
// (the vault itself, or one of its folders, may be a link the user made); every
// folder below is opened relative to its parent without following a link.
// Error: errno.
std::expected<std::unique_ptr<DIR, DirCloser>, int> open_dir(int parent_fd, const fs::path& path,
                                                            const char* name) {
  if (int injected = hooked_error(path); injected != 0) return std::unexpected(injected);
  int fd = parent_fd < 0 ? ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                         : ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  DIR* d = fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return std::unexpected(e);
  }
  return std::unique_ptr<DIR, DirCloser>(d);
}

enum class EntryKind { Folder, Other, Skip };

// What an entry is without following links: folders are descended into, links to
// folders are not (a link could lead outside the vault or round in a circle),
// anything else is a candidate file.
EntryKind kind_of(int dir_fd, const dirent* e) {
  unsigned char type = e->d_type;
  if (type == DT_UNKNOWN) {
    struct stat st;
    if (fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::Skip;
    if (S_ISDIR(st.st_mode)) return EntryKind::Folder;
    type = S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
  }
  if (type == DT_DIR) return EntryKind::Folder;
  if (type == DT_LNK) {
    struct stat st;
    if (fstatat(dir_fd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)) return EntryKind::Skip;
  }
  return EntryKind::Other;
}

// Walks `dir` recursively and calls on_file(folder path text, entry name) for every
// entry that is not a folder. Returns whether every folder was listed completely;
// a top folder that does not exist counts as complete (there is nothing to list),
// any other failure (including a sub-folder that vanished mid-walk) does not.
template <typename OnFile>
bool walk(const fs::path& top, OnFile&& on_file) {
  struct Frame {
    std::unique_ptr<DIR, DirCloser> dir;
    std::string path;
  };
  auto first = open_dir(-1, top, nullptr);
  if (!first) return first.error() == ENOENT;
  bool complete = true;
  std::vector<Frame> stack;
  stack.push_back({std::move(*first), top.string()});
  while (!stack.empty()) {
    Frame& f = stack.back();
    errno = 0;
    dirent* e = readdir(f.dir.get());
    if (!e) {
      if (errno != 0) complete = false;
      stack.pop_back();
      continue;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    int fd = dirfd(f.dir.get());
    switch (kind_of(fd, e)) {
      case EntryKind::Folder: {
        std::string sub = f.path;
        sub += '/';
        sub += name;
        auto d = open_dir(fd, sub, e->d_name);
        if (!d) {
          complete = false;
          break;
        }
        stack.push_back({std::move(*d), std::move(sub)});  // invalidates f
        break;
      }
      case EntryKind::Other:
        on_file(std::string_view(f.path), name);
        break;
      case EntryKind::Skip:
        break;
    }
  }
  return complete;
}

std::string join(std::string_view dir, std::string_view name) {
  std::string p;
  p.reserve(dir.size() + 1 + name.size());
  p += dir;
  p += '/';
  p += name;
  return p;
}

// The vault folder without trailing separators or dot components, so that paths
// made by the walk and paths made from catalog rows compare equal.
fs::path clean_root(const fs::path& vault) {
  fs::path p = vault.lexically_normal();
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p;
}

// Identity of the vault folder, to notice it being moved away during a scan.
struct RootId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool ok = false;
};

RootId root_id(const fs::path& vault) {
  struct stat st;
  if (::stat(vault.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return {st.st_dev, st.st_ino, true};
}

bool same_root(const RootId& a, const RootId& b) { return a.ok && b.ok && a.dev == b.dev && a.ino == b.ino; }

// --- item path and canonical metadata path -------------------------------------------

// The vault-relative item path of a metadata file: every trailing ".corvane" cut,
// empty for files under meta/ (items without a stored file).
std::string item_path_of(const fs::path& vault, const fs::path& file) {
  std::string rel = util::utf8_lossy(file.lexically_relative(vault).generic_string());
  while (ends_with(rel, kItemExt)) rel.resize(rel.size() - kItemExt.size());
  if (rel.starts_with("meta/")) return {};
  return rel;
}

std::optional<int64_t> secs(const std::optional<std::string>& t) {
  if (!t) return std::nullopt;
  return parse_rfc3339(*t);
}

template <typename T>
std::optional<T> newer_or(const std::optional<T>& n, const std::optional<T>& o) {
  return n ? n : o;
}

std::vector<std::string> sorted_union(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::set<std::string> s(a.begin(), a.end());
  s.insert(b.begin(), b.end());
  return {s.begin(), s.end()};
}

// Marker times are compared as numbers; a NaN (TOML allows one) sorts last so
// the order stays strict.
bool t_less(double x, double y) {
  if (std::isnan(x)) return false;
  if (std::isnan(y)) return true;
  return x < y;
}
bool t_equal(double x, double y) { return (std::isnan(x) && std::isnan(y)) || x == y; }

// --- item records into the catalog ---------------------------------------------------

// The catalog item of one metadata record; the item writer owns the columns. Collection links only
// when the record lists collections and the uid map knows them; a uid listed
// only under `pinned` links nothing.
library::items::NewItem to_item(std::string_view digest, std::string_view path, const Sidecar& rec,
                                const std::unordered_map<std::string, int64_t>& uids) {
  library::items::NewItem it;
  it.hash = std::string(digest);
  it.path = std::string(path);
  it.name = rec.name;
  it.format = rec.file.format;
  it.kind = rec.kind;
  it.width = rec.file.width;
  it.height = rec.file.height;
  it.ratio = library::items::ratio_of(rec.file.width, rec.file.height);
  it.size = rec.file.size;
  it.duration = rec.file.duration;
  it.animated = rec.file.animated;
  it.created_at = secs(rec.added);
  it.file_created_at = secs(rec.file_created);
  it.deleted_at = secs(rec.deleted);
  it.title = rec.title;
  it.description = rec.description;
  it.rating = rec.rating;
  it.source_url = rec.source_url;
  it.ocr_text = rec.ocr;
  it.content = rec.content;
  it.video_path = rec.video;
  if (rec.bookmark) {
    it.site_name = rec.bookmark->site;
    it.author = rec.bookmark->author;
    it.published_at = rec.bookmark->published;
  }
  if (!rec.content_media.empty()) {
    try {
      nlohmann::json obj = nlohmann::json::object();
      for (const auto& [k, v] : rec.content_media) obj[k] = v;
      it.content_media = obj.dump();
    } catch (const std::exception&) {
      // Text that is not UTF-8 cannot become JSON: the column stays NULL.
    }
  }
  if (rec.page) {
    try {
      it.page_meta = rec.page->to_json_text();
    } catch (const std::exception&) {
    }
  }
  it.tags = rec.tags;
  if (!rec.collections.empty() && !uids.empty()) {
    for (const auto& uid : rec.collections) {
      auto found = uids.find(uid);
      if (found == uids.end()) continue;
      const bool pinned = std::find(rec.pinned.begin(), rec.pinned.end(), uid) != rec.pinned.end();
      it.folders.push_back({found->second, pinned});
    }
  }
  for (const auto& m : rec.markers) it.markers.push_back({m.t, m.label});
  return it;
}

// The scan's and the rebuild's writes: the item writer, and the file time the
// scan records for each file it applied.
class ItemWriter {
 public:
  explicit ItemWriter(sql::Connection& conn) : conn_(conn), items_(conn) {}

  std::expected<void, std::string> insert(const std::unordered_map<std::string, int64_t>& uids,
                                          std::string_view digest, std::string_view path, const Sidecar& rec) {
    auto added = items_.add(to_item(digest, path, rec, uids));
    if (!added) return std::unexpected(added.error());
    return {};
  }

  // Inserts the row with its file time in one statement when the digest has
  // none; nothing when it has one (left as it was).
  std::expected<std::optional<int64_t>, std::string> insert_new(const std::unordered_map<std::string, int64_t>& uids,
                                                                 std::string_view digest, std::string_view path,
                                                                 const Sidecar& rec, int64_t mtime) {
    auto item = to_item(digest, path, rec, uids);
    item.sidecar_mtime = mtime;
    auto added = items_.add(item);
    if (!added) return std::unexpected(added.error());
    if (!added->inserted) return std::nullopt;
    return added->id;
  }

  std::expected<void, std::string> update(int64_t id, const std::unordered_map<std::string, int64_t>& uids,
                                          std::string_view digest, std::string_view path, const Sidecar& rec) {
    return items_.update(id, to_item(digest, path, rec, uids));
  }

  std::expected<std::optional<int64_t>, std::string> lookup(std::string_view digest) { return items_.find(digest); }

  void record_mtime(std::string_view digest, int64_t mtime) {
    if (!mtime_) {
      auto st = conn_.prepare("UPDATE assets SET sidecar_mtime = ?1 WHERE hash = ?2");
      if (!st) return;
      mtime_.emplace(std::move(*st));
    } else {
      mtime_->reset();
    }
    mtime_->bind(1, mtime).bind(2, digest);
    (void)mtime_->run();
  }

 private:
  sql::Connection& conn_;
  library::items::Writer items_;
  std::optional<sql::Statement> mtime_;
};

// --- collection files --------------------------------------------------------------------

struct CollectionFile {
  std::string uid;
  fs::path path;
};

// The collection files directly inside `collections`: extension exactly "toml",
// the UTF-8 stem as uid. `complete` is false when the folder could not be listed
// for any reason but its absence.
std::vector<CollectionFile> list_collections(const fs::path& vault, bool& complete) {
  std::vector<CollectionFile> out;
  fs::path dir = vault / "collections";
  auto d = open_dir(-1, dir, nullptr);
  if (!d) {
    complete = d.error() == ENOENT;
    return out;
  }
  complete = true;
  for (;;) {
    errno = 0;
    dirent* e = readdir(d->get());
    if (!e) {
      if (errno != 0) complete = false;
      break;
    }
    std::string_view name = e->d_name;
    fs::path p = dir / std::string(name);
    if (p.extension() != ".toml") continue;
    std::string stem = p.stem().string();
    if (stem.empty() || !util::valid_utf8(stem)) continue;
    out.push_back({std::move(stem), std::move(p)});
  }
  return out;
}

std::expected<std::string, std::string> read_text(const fs::path& p) { return util::read_file(p); }

// --- scan steps ------------------------------------------------------------------------

struct SnapRow {
  int64_t id;
  std::string path;
  std::optional<int64_t> mtime;
  int64_t offloaded;
  bool found = false;  // the walk met a file of this digest
};

using UidMap = std::unordered_map<std::string, int64_t>;

// Steps 1-3: collection files into `folders`.
std::expected<void, std::string> scan_collections(sql::Connection& conn, const fs::path& vault,
                                                  const RootId& root, ScanReport& report) {
  bool complete = false;
  auto files = list_collections(vault, complete);
  std::unordered_set<std::string> seen;
  std::vector<std::pair<std::string, std::optional<std::string>>> applied;

  auto find = conn.prepare("SELECT id, sidecar_mtime FROM folders WHERE uid = ?1");
  if (!find) return std::unexpected(find.error());
  for (const auto& f : files) {
    seen.insert(f.uid);
    int64_t m = mtime_ms(f.path).value_or(0);
    std::optional<int64_t> row_id;
    std::optional<int64_t> row_mtime;
    find->reset();
    find->bind(1, f.uid);
    if (auto row = find->step(); row && *row) {
      row_id = find->column_int64(0);
      row_mtime = find->column_opt_int64(1);
    }
    find->reset();
    if (row_id && row_mtime == m) continue;
    auto text = read_text(f.path);
    if (!text) continue;
    auto meta = CollectionMeta::from_toml(*text);
    if (!meta) continue;
    if (!row_id) {
      auto st = conn.prepare("INSERT INTO folders (name, uid, icon, color, sidecar_mtime) VALUES (?1,?2,?3,?4,?5)");
      if (!st) return std::unexpected(st.error());
      st->bind_all(meta->name, f.uid, meta->icon, meta->color, m);
      if (auto r = st->run(); !r) return std::unexpected(r.error());
    } else {
      auto st = conn.prepare("UPDATE folders SET name=?1, icon=?2, color=?3, sidecar_mtime=?4 WHERE id=?5");
      if (!st) return std::unexpected(st.error());
      st->bind_all(meta->name, meta->icon, meta->color, m, *row_id);
      if (auto r = st->run(); !r) return std::unexpected(r.error());
    }
    applied.emplace_back(f.uid, meta->parent);
    ++report.collections;
  }

  // Step 2: parent links of the applied files; failures are passed over.
  for (const auto& [uid, parent] : applied) {
    std::optional<int64_t> parent_id;
    if (parent) {
      if (auto st = conn.prepare("SELECT id FROM folders WHERE uid = ?1")) {
        st->bind(1, *parent);
        if (auto row = st->step(); row && *row) parent_id = st->column_int64(0);
      }
    }
    if (auto st = conn.prepare("UPDATE folders SET parent_id = ?1 WHERE uid = ?2")) {
      st->bind(1, parent_id).bind(2, uid);
      (void)st->run();
    }
  }

  // Step 3: collections whose file is gone. Only a listing that really saw the
  // folder (or saw that it does not exist, in a vault that is still there) may
  // remove anything: a folder that cannot be read is not a folder that is empty.
  if (!complete || !same_root(root, root_id(vault))) {
    if (!complete) logger::warn(kTarget, "collections folder cannot be listed; no collection removed");
    return {};
  }
  std::vector<std::pair<int64_t, std::string>> rows;
  if (auto st = conn.prepare("SELECT id, uid FROM folders WHERE uid IS NOT NULL AND sidecar_mtime IS NOT NULL")) {
    for (;;) {
      auto row = st->step();
      if (!row || !*row) break;
      rows.emplace_back(st->column_int64(0), st->column_text(1));
    }
  }
  for (const auto& [id, uid] : rows) {
    if (seen.contains(uid)) continue;
    for (const char* sql : {"UPDATE folders SET parent_id = NULL WHERE parent_id = ?1",
                            "DELETE FROM asset_folders WHERE folder_id = ?1", "DELETE FROM folders WHERE id = ?1"}) {
      if (auto st = conn.prepare(sql)) {
        st->bind(1, id);
        (void)st->run();
      }
    }
  }
  return {};
}

// Reads and parses one item file; logs and yields nothing when it cannot.
std::optional<Sidecar> read_item_file(const fs::path& p) {
  auto text = read_text(p);
  if (!text) {
    logger::warn(kTarget, "sidecar {} cannot be read: {}", p.string(), text.error());
    return std::nullopt;
  }
  auto rec = Sidecar::from_toml(*text);
  if (!rec) {
    logger::warn(kTarget, "sidecar {} unreadable, skipped: {}", p.string(), rec.error());
    return std::nullopt;
  }
  return std::move(*rec);
}

fs::path canonical_meta_path(const fs::path& vault, const SnapRow& row, std::string_view digest) {
  return item_path(vault, row.path, digest);
}


// --- one group of item files ------------------------------------------------------------

// One digest's files on their way into the catalog. `decide_group` and
// `read_group` do the file work and may run on any thread, one group each;
// `apply_group` writes the catalog on the scanning thread.
struct GroupWork {
  const std::string* digest = nullptr;
  std::vector<fs::path>* files = nullptr;  // ordered: the primary first
  const SnapRow* snap = nullptr;           // the row the digest had when the scan began
  int64_t m = 0;                           // the primary's time when looked at
  bool looked = false;                     // m is set (by decide_group)
  bool unchanged = false;
  // Nothing: no file could be parsed. On the heap: a record is large, and a
  // scan keeps one entry per group of the vault while it tells the few changed
  // groups from the rest; held inline, 100,000 unchanged groups cost over
  // 100 MB of fresh memory to fill and free at every start.
  std::unique_ptr<Sidecar> merged;
  int64_t applied_mtime = 0;               // the primary's time to record
  std::optional<std::string> error;        // the serializer's message: ends the scan
};

// Orders the files, picks the primary and tells an unchanged file by its time.
void decide_group(const fs::path& vault, GroupWork& g) {
  auto& files = *g.files;
  if (files.size() >= 2)
    std::stable_sort(files.begin(), files.end(),
                     [](const fs::path& a, const fs::path& b) { return a.native().size() < b.native().size(); });
  if (g.snap && files.size() >= 2) {
    fs::path canonical = canonical_meta_path(vault, *g.snap, *g.digest);
    auto it = std::find(files.begin(), files.end(), canonical);
    if (it != files.end()) std::iter_swap(files.begin(), it);
  }
  // A file new to the catalog is read whatever its time: read_group looks at
  // the time then, just before reading, instead of in a pass of its own.
  if (!g.snap && files.size() == 1) return;
  g.m = mtime_ms(files.front()).value_or(0);
  g.looked = true;
  g.unchanged = files.size() == 1 && g.snap && g.snap->mtime == g.m;
}

// Reads and merges the group's files; copies are merged into the primary and
// deleted. The time recorded is the one looked at before reading: a file changed
// while it was being read then differs from it and is read again next time.
void read_group(GroupWork& g) {
  const auto& files = *g.files;
  const fs::path& primary = files.front();
  if (!g.looked) g.m = mtime_ms(primary).value_or(0);
  g.applied_mtime = g.m;
  std::vector<size_t> parts;
  bool newer_spec = false;
  for (size_t i = 0; i < files.size(); ++i) {
    auto rec = read_item_file(files[i]);
    if (!rec) continue;
    parts.push_back(i);
    newer_spec = newer_spec || rec->spec > 1;
    if (g.merged) *g.merged = merge(*g.merged, *rec);
    else g.merged = std::make_unique<Sidecar>(std::move(*rec));
  }
  if (!g.merged || files.size() < 2) return;
  if (newer_spec && parts.size() >= 2)
    logger::warn(kTarget, "sidecar {}: merging copies written by a newer format (version > 1)", primary.string());
  auto text = g.merged->to_toml();
  if (!text) {
    g.error = text.error();
    return;
  }
  // The merged record goes to the primary only when the primary itself took
  // part (an unreadable primary is left for the user rather than replaced),
  // and the other copies are deleted only once that write succeeded.
  if (parts.empty() || parts.front() != 0) return;
  auto w = write_atomic(primary, *text);
  if (!w) {
    logger::warn(kTarget, "sidecar {}: merged record not written: {}", primary.string(), w.error());
    return;
  }
  for (size_t i : parts) {
    if (i == 0) continue;
    std::error_code ec;
    fs::remove(files[i], ec);
  }
  g.applied_mtime = mtime_ms(primary).value_or(g.m);
}

// Inserts or updates the group's item row and records its file time.
std::expected<void, std::string> apply_group(ItemWriter& writer, const fs::path& vault, const UidMap& uids,
                                             const GroupWork& g, ScanReport& report) {
  if (g.error) return std::unexpected(*g.error);
  if (!g.merged) return {};
  const std::string& digest = *g.digest;
  std::string path = item_path_of(vault, g.files->front());
  int64_t item_id = 0;
  // A digest without a row when the scan began has none now (each digest is one
  // group): the row goes in whole, with its file time, in one statement.
  std::optional<int64_t> inserted;
  if (!g.snap) {
    auto r = writer.insert_new(uids, digest, path, *g.merged, g.applied_mtime);
    if (!r) return std::unexpected(r.error());
    inserted = *r;
  }
  if (inserted) {
    item_id = *inserted;
  } else {
    auto id = writer.lookup(digest);
    if (!id) return std::unexpected(id.error());
    if (!*id) {
      if (auto r = writer.insert(uids, digest, path, *g.merged); !r) return std::unexpected(r.error());
      auto again = writer.lookup(digest);
      if (!again) return std::unexpected(again.error());
      if (!*again) return std::unexpected(std::string("item row not found after insert"));
      item_id = **again;
    } else {
      item_id = **id;
      if (auto r = writer.update(item_id, uids, digest, path, *g.merged); !r) return std::unexpected(r.error());
    }
    writer.record_mtime(digest, g.applied_mtime);
  }
  if (g.snap) {
    ++report.updated;
  } else {
    ++report.added;
    report.arrivals.push_back(item_id);
  }
  return {};
}

// The secondary indexes of the tables a first scan fills, and the article heads:
// built once from the finished rows instead of entry by entry as each row goes
// in, which on an empty catalog costs several times more. The unique index on
// the digest stays, since the scan looks rows up by it. Both steps run inside the
// scan's transaction, so a scan that fails or is killed leaves them as they were.
class DeferredIndexes {
 public:
  std::expected<void, std::string> drop(sql::Connection& conn) {
    auto st = conn.prepare(
        "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL AND name != 'idx_assets_hash' "
        "AND tbl_name IN ('assets', 'asset_tags', 'asset_folders', 'markers', 'article_heads') ORDER BY name");
    if (!st) return std::unexpected(st.error());
    std::vector<std::pair<std::string, std::string>> found;
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      found.emplace_back(st->column_text(0), st->column_text(1));
    }
    st->reset();
    for (auto& [name, sql] : found) {
      // The names come from the catalog's own schema; quoted all the same.
      std::string quoted = "\"";
      for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
      quoted += '"';
      if (auto r = conn.exec("DROP INDEX " + quoted); !r) return std::unexpected(r.error());
      dropped_.push_back(std::move(sql));
    }
    if (auto r = db::pause_article_heads(conn); !r) return std::unexpected(r.error());
    heads_paused_ = true;
    return {};
  }

  std::expected<void, std::string> restore(sql::Connection& conn) {
    for (const auto& sql : dropped_)
      if (auto r = conn.exec(sql); !r) return std::unexpected(r.error());
    dropped_.clear();
    if (heads_paused_) {
      if (auto r = db::resume_article_heads(conn); !r) return std::unexpected(r.error());
      heads_paused_ = false;
    }
    return {};
  }

 private:
  std::vector<std::string> dropped_;
  bool heads_paused_ = false;
};

// A first scan of a large vault (a restore, a first sync) inserts every row and
// index entry in its one transaction. Two SQLite defaults made that slow: each
// insert (it fires the article-heads trigger) keeps a statement journal that
// goes to a temporary file once it passes 64 KiB, and the page cache of 2 MB
// spills dirty pages to the log long before the commit; 30,000 items took 25 s,
// nearly all of it in those writes. For the time of the scan the journals stay
// in memory and the cache may grow to kScanCacheKiB (pages are only taken as
// they are used); the connection's own settings come back afterwards.
constexpr int64_t kScanCacheKiB = 512 * 1024;

class ScanCache {
 public:
  explicit ScanCache(sql::Connection& conn) : conn_(conn) {
    cache_ = read("PRAGMA cache_size");
    temp_ = read("PRAGMA temp_store");
    if (cache_) (void)conn_.exec(fmt::format("PRAGMA cache_size = {}", -kScanCacheKiB));
    if (temp_) (void)conn_.exec("PRAGMA temp_store = MEMORY");
    checkpoint_ = read("PRAGMA wal_autocheckpoint");
    if (checkpoint_) (void)conn_.exec("PRAGMA wal_autocheckpoint = 0");
  }
  ~ScanCache() {
    if (checkpoint_) (void)conn_.exec(fmt::format("PRAGMA wal_autocheckpoint = {}", *checkpoint_));
    if (cache_) (void)conn_.exec(fmt::format("PRAGMA cache_size = {}", *cache_));
    if (temp_) (void)conn_.exec(fmt::format("PRAGMA temp_store = {}", *temp_));
  }
  ScanCache(const ScanCache&) = delete;
  ScanCache& operator=(const ScanCache&) = delete;

 private:
  std::optional<int64_t> read(const char* pragma) {
    auto st = conn_.prepare(pragma);
    if (!st) return std::nullopt;
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return st->column_int64(0);
  }

  sql::Connection& conn_;
  std::optional<int64_t> cache_, temp_, checkpoint_;
};

}  // namespace

// --- public ------------------------------------------------------------------------------

namespace testing {
void set_list_hook(std::function<int(const fs::path&)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_list_hook = std::move(hook);
}
}  // namespace testing

namespace {
// stat(2), with the test hook's injected failure.
int stat_path(const fs::path& p, struct stat* st) {
  if (int injected = hooked_error(p); injected != 0) {
    errno = injected;
    return -1;
  }
  return ::stat(p.c_str(), st);
}
}  // namespace

FileState file_state(const fs::path& path) {
  struct stat st;
  if (stat_path(path, &st) == 0) return FileState::Present;
  // Only "does not exist" means absent. A path that cannot be looked at (no
  // permission on its folder, an I/O error) may well be there: answering Missing
  // would let the scan delete a row whose files merely could not be seen.
  if (errno != ENOENT && errno != ENOTDIR) return FileState::Present;
  std::string name = path.filename().string();
  if (name.empty() || !util::valid_utf8(name)) return FileState::Missing;
  fs::path placeholder = path.parent_path() / ("." + name + ".icloud");
  if (stat_path(placeholder, &st) == 0) return FileState::Offloaded;
  if (errno != ENOENT && errno != ENOTDIR) return FileState::Present;
  return FileState::Missing;
}

bool collect_files(const fs::path& folder, FileGroups& groups) {
  return walk(folder, [&](std::string_view dir, std::string_view name) {
    if (!is_item_file_name(name)) return;
    std::string key = key_of(name, ". ");
    if (key.empty()) return;
    groups[std::move(key)].emplace_back(join(dir, name));
  });
}

bool collect_files(const fs::path& folder, std::vector<fs::path>& items, std::string_view top,
                   std::vector<fs::path>& stored) {
  bool originals = top == "originals";
  return walk(folder, [&](std::string_view dir, std::string_view name) {
    if (is_item_file_name(name))
      items.emplace_back(join(dir, name));
    else if (originals)
      stored.emplace_back(join(dir, name));
  });
}

Sidecar merge(const Sidecar& so_far, const Sidecar& other) {
  bool other_newer = secs(other.updated).value_or(0) > secs(so_far.updated).value_or(0);
  const Sidecar& n = other_newer ? other : so_far;
  const Sidecar& o = other_newer ? so_far : other;
  Sidecar r;
  r.spec = 1;
  r.name = n.name.empty() ? o.name : n.name;
  r.kind = newer_or(n.kind, o.kind);
  r.added = newer_or(n.added, o.added);
  r.file_created = newer_or(n.file_created, o.file_created);
  r.updated = n.updated;
  r.deleted = n.deleted;
  r.title = newer_or(n.title, o.title);
  r.description = newer_or(n.description, o.description);
  r.rating = n.rating != 0 ? n.rating : o.rating;
  r.tags = sorted_union(n.tags, o.tags);
  r.collections = sorted_union(n.collections, o.collections);
  r.pinned = sorted_union(n.pinned, o.pinned);
  r.source_url = newer_or(n.source_url, o.source_url);
  r.ocr = newer_or(n.ocr, o.ocr);
  r.video = newer_or(n.video, o.video);
  r.content = newer_or(n.content, o.content);
  r.content_media = n.content_media.empty() ? o.content_media : n.content_media;
  r.markers = n.markers;
  r.markers.insert(r.markers.end(), o.markers.begin(), o.markers.end());
  std::stable_sort(r.markers.begin(), r.markers.end(), [](const Marker& a, const Marker& b) {
    if (t_less(a.t, b.t)) return true;
    if (t_less(b.t, a.t)) return false;
    return a.label < b.label;
  });
  r.markers.erase(std::unique(r.markers.begin(), r.markers.end(),
                              [](const Marker& a, const Marker& b) { return t_equal(a.t, b.t) && a.label == b.label; }),
                  r.markers.end());
  r.file = n.file.width >= 1 ? n.file : o.file;
  r.bookmark = newer_or(n.bookmark, o.bookmark);
  r.page = newer_or(n.page, o.page);
  r.extra = o.extra;
  for (const auto& [k, v] : n.extra) r.extra.insert_or_assign(k, v);
  return r;
}

std::expected<void, std::string> insert_from_sidecar(sql::Connection& conn,
                                                     const std::unordered_map<std::string, int64_t>& uids,
                                                     std::string_view digest, std::string_view path,
                                                     const Sidecar& rec) {
  ItemWriter w(conn);
  return w.insert(uids, digest, path, rec);
}

std::expected<ScanReport, std::string> scan_in(sql::Connection& conn, const fs::path& vault_arg,
                                               const ScanOptions& options) {
  const fs::path vault = clean_root(vault_arg);
  ScanReport report;
  const RootId root = root_id(vault);

  if (auto r = scan_collections(conn, vault, root, report); !r) return std::unexpected(r.error());

  // Step 4: snapshots, after the collection steps.
  std::unordered_map<std::string, SnapRow> snap;
  {
    auto st = conn.prepare("SELECT hash, id, path, sidecar_mtime, offloaded FROM assets");
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      snap.insert_or_assign(st->column_text(0), SnapRow{st->column_int64(1), st->column_text(2),
                                                        st->column_opt_int64(3), st->column_int64(4)});
    }
  }
  UidMap uids;
  {
    auto st = conn.prepare("SELECT uid, id FROM folders WHERE uid IS NOT NULL");
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      uids.insert_or_assign(st->column_text(0), st->column_int64(1));
    }
  }

  // Step 5: item files under originals and meta.
  FileGroups groups;
  bool complete = collect_files(vault / "originals", groups);
  complete = collect_files(vault / "meta", groups) && complete;

  // Step 6: apply each group. The file work runs ahead of the writer on the
  // worker pool; the catalog statements stay on this thread, in walk order, so
  // row ids and arrivals come out as a plain loop over the groups gives them.
  std::vector<GroupWork> work;
  work.reserve(groups.size());
  for (auto& [digest, files] : groups) {
    auto snap_it = snap.find(digest);
    if (snap_it != snap.end()) snap_it->second.found = true;
    work.push_back({&digest, &files, snap_it == snap.end() ? nullptr : &snap_it->second});
  }
  // Which groups must be read: one stat per group, in parallel on a large vault.
  auto decide = [&](size_t i) { decide_group(vault, work[i]); };
  if (options.parallel)
    tbb::this_task_arena::isolate([&] { tbb::parallel_for(size_t(0), work.size(), decide); });
  else
    for (size_t i = 0; i < work.size(); ++i) decide(i);
  std::erase_if(work, [](const GroupWork& g) { return g.unchanged; });

  DeferredIndexes deferred;
  if (snap.empty() && work.size() >= options.defer_indexes_from)
    if (auto r = deferred.drop(conn); !r) return std::unexpected(r.error());
  ItemWriter writer(conn);
  const uint64_t total = work.size();
  const size_t batch = std::max<size_t>(options.batch, 1);
  auto read_range = [&](size_t from, size_t to) {
    auto one = [&](size_t i) { read_group(work[i]); };
    if (options.parallel)
      tbb::this_task_arena::isolate([&] { tbb::parallel_for(from, to, one); });
    else
      for (size_t i = from; i < to; ++i) one(i);
  };
  std::expected<void, std::string> failed;
  if (options.parallel) {
    // The next batch is read while this one is written; at most two batches of
    // records are held at once.
    tbb::task_group ahead;
    read_range(0, std::min(batch, work.size()));
    for (size_t from = 0; from < work.size(); from += batch) {
      const size_t to = std::min(from + batch, work.size());
      const size_t next_to = std::min(to + batch, work.size());
      if (to < next_to) ahead.run([&, to, next_to] { read_range(to, next_to); });
      for (size_t i = from; i < to && failed; ++i) {
        failed = apply_group(writer, vault, uids, work[i], report);
        work[i].merged.reset();
      }
      ahead.wait();
      if (!failed) break;
      if (options.progress) options.progress(to, total);
    }
  } else {
    for (size_t i = 0; i < work.size() && failed; ++i) {
      read_range(i, i + 1);
      failed = apply_group(writer, vault, uids, work[i], report);
      work[i].merged.reset();
      if (options.progress && ((i + 1) % batch == 0 || i + 1 == work.size())) options.progress(i + 1, total);
    }
  }
  if (!failed) return std::unexpected(failed.error());
  if (auto r = deferred.restore(conn); !r) return std::unexpected(r.error());

  // Step 7: rows whose files are both gone. A walk that could not list every
  // folder, or a vault that went away under us, removes nothing: the rows would
  // be lost and the next write would spread the loss through sync.
  if (!complete) logger::warn(kTarget, "vault folders cannot all be listed; no item removed");
  if (complete && same_root(root, root_id(vault))) {
    std::vector<int64_t> doomed;
    for (const auto& [digest, row] : snap) {
      if (row.found || !row.mtime) continue;
      FileState meta = file_state(canonical_meta_path(vault, row, digest));
      bool gone = meta == FileState::Missing;
      if (gone && !row.path.empty()) gone = file_state(vault / row.path) == FileState::Missing;
      if (gone) doomed.push_back(row.id);
    }
    // Looked at again after the checks: a vault moved away during them makes
    // every file look missing.
    if (!doomed.empty() && same_root(root, root_id(vault))) {
      for (int64_t id : doomed) {
        for (const char* sql :
             {"DELETE FROM asset_tags WHERE asset_id = ?1", "DELETE FROM asset_folders WHERE asset_id = ?1",
              "DELETE FROM markers WHERE asset_id = ?1", "DELETE FROM embeddings WHERE asset_id = ?1",
              "DELETE FROM clip_vectors WHERE asset_id = ?1", "DELETE FROM assets WHERE id = ?1"}) {
          if (auto st = conn.prepare(sql)) {
            st->bind(1, id);
            (void)st->run();
          }
        }
        ++report.removed;
      }
    }
  }

  // Step 8: the offloaded flag of every item that existed when the scan began.
  // The snapshot holds the flag, so only rows whose flag changes cost a
  // statement; the stats, one per stored file, run on the worker pool.
  {
    std::vector<std::pair<const SnapRow*, int64_t>> rows;
    rows.reserve(snap.size());
    for (const auto& [digest, row] : snap)
      if (!row.path.empty()) rows.emplace_back(&row, 0);
    const std::string base = vault.string() + '/';
    auto look = [&](size_t i) {
      rows[i].second = file_state(base + rows[i].first->path) == FileState::Offloaded ? 1 : 0;
    };
    if (options.parallel)
      tbb::this_task_arena::isolate([&] { tbb::parallel_for(size_t(0), rows.size(), look); });
    else
      for (size_t i = 0; i < rows.size(); ++i) look(i);
    std::optional<sql::Statement> st;
    for (const auto& [row, flag] : rows) {
      if (flag == row->offloaded) continue;
      if (!st) {
        auto p = conn.prepare("UPDATE assets SET offloaded = ?1 WHERE id = ?2 AND offloaded != ?1");
        if (!p) break;
        st.emplace(std::move(*p));
      }
      st->reset();
      st->bind(1, flag).bind(2, row->id);
      (void)st->run();
    }
  }
  return report;
}

std::expected<ScanReport, std::string> scan(sql::Connection& conn, const fs::path& vault,
                                            const ScanOptions& options) {
  // Outside the transaction: SQLite refuses to change where temporary data
  // lives inside one. Declared first, so it ends after the transaction.
  ScanCache cache(conn);
  auto tx = sql::Transaction::begin(conn, sql::Transaction::Kind::Deferred);
  if (!tx) return std::unexpected(tx.error());
  auto report = scan_in(conn, vault, options);
  if (!report) return report;  // the transaction rolls back as it goes
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return report;
}

// --- rebuild -------------------------------------------------------------------------------

namespace {

struct ParsedItem {
  fs::path path;
  int64_t sort_key;
  Sidecar rec;
};

// Picture size from the file's header; 0 x 0 when the image reader does not
// understand it. Opening for sequential access reads the header only.
std::pair<int64_t, int64_t> picture_size(const fs::path& p) {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = vips_init("corvane") == 0; });
  if (!ready) return {0, 0};
  VipsImage* img = vips_image_new_from_file(p.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (!img) {
    vips_error_clear();
    return {0, 0};
  }
  std::pair<int64_t, int64_t> size{vips_image_get_width(img), vips_image_get_height(img)};
  g_object_unref(img);
  return size;
}

}  // namespace

std::expected<RebuildCounts, std::string> rebuild_in(sql::Connection& conn, const fs::path& vault_arg) {
  const fs::path vault = clean_root(vault_arg);
  RebuildCounts counts;

  // 1. Collections, without sidecar_mtime: the next scan reads every file once.
  UidMap uids;
  std::vector<std::pair<std::string, std::string>> parents;
  {
    bool complete = false;
    auto files = list_collections(vault, complete);
    auto st = conn.prepare("INSERT INTO folders (name, uid, icon, color) VALUES (?1, ?2, ?3, ?4)");
    if (!st) return std::unexpected(st.error());
    for (const auto& f : files) {
      auto text = read_text(f.path);
      if (!text) continue;
      auto meta = CollectionMeta::from_toml(*text);
      if (!meta) continue;
      st->reset();
      st->bind_all(meta->name, f.uid, meta->icon, meta->color);
      if (auto r = st->run(); !r) return std::unexpected(r.error());
      uids.insert_or_assign(f.uid, conn.last_insert_rowid());
      if (meta->parent) parents.emplace_back(f.uid, *meta->parent);
      ++counts.collections;
    }
  }
  // 2. Parent links among the collections just inserted.
  for (const auto& [uid, parent] : parents) {
    auto child = uids.find(uid);
    auto par = uids.find(parent);
    if (child == uids.end() || par == uids.end()) continue;
    if (auto st = conn.prepare("UPDATE folders SET parent_id = ?1 WHERE id = ?2")) {
      st->bind(1, par->second).bind(2, child->second);
      (void)st->run();
    }
  }

  // 3. Listing.
  std::vector<fs::path> item_files, stored;
  (void)collect_files(vault / "originals", item_files, "originals", stored);
  (void)collect_files(vault / "meta", item_files, "meta", stored);

  // 4-5. Reading and ordering: the earliest `added` wins a digest.
  std::vector<ParsedItem> parsed;
  parsed.reserve(item_files.size());
  for (auto& p : item_files) {
    auto text = read_text(p);
    if (!text) continue;
    auto rec = Sidecar::from_toml(*text);
    if (!rec) continue;
    int64_t key = secs(rec->added).value_or(std::numeric_limits<int64_t>::max());
    parsed.push_back({std::move(p), key, std::move(*rec)});
  }
  std::stable_sort(parsed.begin(), parsed.end(), [](const ParsedItem& a, const ParsedItem& b) {
    if (a.sort_key != b.sort_key) return a.sort_key < b.sort_key;
    return a.path.compare(b.path) < 0;
  });

  // 6. Items.
  ItemWriter writer(conn);
  std::unordered_set<std::string> inserted;
  for (const auto& item : parsed) {
    std::string digest = key_of(item.path.filename().native(), ".");
    if (digest.empty() || inserted.contains(digest)) continue;
    if (auto r = writer.insert(uids, digest, item_path_of(vault, item.path), item.rec); !r)
      return std::unexpected(r.error());
    inserted.insert(std::move(digest));
    ++counts.items;
  }

  // 7. Thumbnails already on disk.
  {
    std::vector<std::string> pending;
    if (auto st = conn.prepare("SELECT hash FROM assets WHERE thumb_status = 'pending'")) {
      for (;;) {
        auto row = st->step();
        if (!row || !*row) break;
        pending.push_back(st->column_text(0));
      }
    }
    auto up = conn.prepare("UPDATE assets SET thumb_status = 'done' WHERE hash = ?1");
    if (up) {
      for (const auto& hash : pending) {
        std::error_code ec;
        if (!fs::exists(vault / "thumbs" / (hash + "_grid.jpg"), ec)) continue;
        up->reset();
        up->bind(1, hash);
        (void)up->run();
      }
    }
  }

  // 8. Stored files without a metadata file.
  for (const auto& p : stored) {
    std::string name = p.filename().native();
    std::string digest = key_of(name, ".");
    if (digest.empty() || inserted.contains(digest)) continue;
    Sidecar rec;
    rec.spec = 1;
    rec.name = util::utf8_lossy(name);
    std::string ext = p.extension().native();
    if (!ext.empty()) ext.erase(0, 1);
    rec.file.format = util::utf8_lossy(util::ascii_lower(ext));
    auto [w, h] = picture_size(p);
    rec.file.width = w;
    rec.file.height = h;
    std::error_code ec;
    auto size = fs::file_size(p, ec);
    rec.file.size = ec ? 0 : static_cast<int64_t>(size);
    std::string rel = util::utf8_lossy(p.lexically_relative(vault).generic_string());
    if (auto r = writer.insert(uids, digest, rel, rec); !r) return std::unexpected(r.error());
    inserted.insert(std::move(digest));
    ++counts.items;
    ++counts.without_sidecar;
  }
  return counts;
}

std::expected<RebuildCounts, std::string> rebuild(const fs::path& vault, const fs::path& new_catalog) {
  auto conn = db::open(new_catalog);
  if (!conn) return std::unexpected(conn.error());
  std::expected<RebuildCounts, std::string> counts;
  {
    auto tx = sql::Transaction::begin(*conn, sql::Transaction::Kind::Deferred);
    if (!tx) return std::unexpected(tx.error());
    counts = rebuild_in(*conn, vault);
    if (!counts) return counts;
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  }
  conn->close();
  return counts;
}

}  // namespace sidecar
