// The Eagle library import. Reading the library's files, digesting and storing
// them runs on the worker pool and outside the catalog lock; each item's rows
// are then written in listing order under a short hold of the lock, so a large
// library never keeps the window's edits waiting for the whole pass. The item
// rows go through the store's item writer; thumbnails follow once every item
// is in, also on the pool.
#include "import/eagle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/logger.hpp"
#include "base/util.hpp"
#include "import/import_progress.hpp"
#include "media/thumbs.hpp"
#include "store/db.hpp"
#include "store/library.hpp"
#include "store/library_items.hpp"
#include "store/library_vault.hpp"
#include "store/sidecar.hpp"
#include "store/sqlite.hpp"

namespace eagle {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kTarget = "Corvane::eagle";
// Thumbnail progress is reported for every this many items (and the last), as
// the batch import does, so a library of thousands does not flood the page.
constexpr int64_t kProgressEvery = 16;
// The first read of an item's file: enough for the header of every picture
// format we take, short of a TIFF whose directory sits behind its pixels (that
// one is read whole, within thumbs::kMaxReadBytes). A video that Eagle holds
// beside the pictures is thus never read past this.
constexpr size_t kHeaderBytes = 1 << 20;
// Item folders prepared on the pool before their rows are written. Small enough
// that a failing statement leaves few stored files without a row, large enough
// to keep every core busy.
constexpr size_t kChunk = 64;
// A pause between two items' holds of the catalog lock: the mutex is not fair,
// so a command of the window waiting for it would otherwise lose every race to
// the next item and wait for a whole chunk.
constexpr auto kTurnForOthers = std::chrono::microseconds(500);
// Eagle keeps at most this many colours per item; more entries are ignored.
constexpr size_t kPaletteColours = 6;

// ---- reading the JSON records ------------------------------------------------------

// A key missing or of the wrong type: ends the reading of the whole file.
struct Bad {
  std::string text;
};

// Counts the nesting of arrays and objects outside strings, so that a file
// nested absurdly deep is refused before anything recursive sees it.
bool too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

std::expected<Json, std::string> parse(std::string_view text) {
  if (too_deep(text)) return std::unexpected(fmt::format("metadata.json is nested deeper than {} levels", kMaxDepth));
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

const char* type_name(const Json& j) { return j.is_null() ? "null" : j.type_name(); }

void need_object(const Json& j, std::string_view what) {
  if (!j.is_object()) throw Bad{fmt::format("invalid type: {}, expected {} object", type_name(j), what)};
}

// The value of `key`, or nothing when absent; `required` makes absence an error.
const Json* field(const Json& obj, const char* key, bool required) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (required) throw Bad{fmt::format("missing field `{}`", key)};
    return nullptr;
  }
  return &*it;
}

[[noreturn]] void wrong(const Json& j, const char* key, std::string_view expected) {
  throw Bad{fmt::format("invalid type for `{}`: {}, expected {}", key, type_name(j), expected)};
}

std::string text_of(const Json& j, const char* key) {
  if (!j.is_string()) wrong(j, key, "a string");
  return j.get<std::string>();
}

// Integers only: a fraction or a number past the signed 64-bit range is refused.
int64_t int_of(const Json& j, const char* key) {
  if (j.is_number_unsigned()) {
    const auto u = j.get<uint64_t>();
    if (u > uint64_t(INT64_MAX)) wrong(j, key, "a 64-bit integer");
    return int64_t(u);
  }
  if (!j.is_number_integer()) wrong(j, key, "an integer");
  return j.get<int64_t>();
}

std::vector<std::string> texts_of(const Json& j, const char* key) {
  if (!j.is_array()) wrong(j, key, "an array of strings");
  std::vector<std::string> out;
  out.reserve(j.size());
  for (const Json& e : j) out.push_back(text_of(e, key));
  return out;
}

// Depth is bounded by the check in `parse`.
EagleFolder folder_of(const Json& j) {
  need_object(j, "a folder");
  EagleFolder f;
  f.id = text_of(*field(j, "id", true), "id");
  f.name = text_of(*field(j, "name", true), "name");
  if (const Json* c = field(j, "children", false)) {
    if (!c->is_array()) wrong(*c, "children", "an array of folders");
    f.children.reserve(c->size());
    for (const Json& e : *c) f.children.push_back(folder_of(e));
  }
  return f;
}

}  // namespace

std::expected<EagleLibMeta, std::string> read_lib_meta(std::string_view text) {
  auto j = parse(text);
  if (!j) return std::unexpected(j.error());
  try {
    need_object(*j, "a library");
    const Json& list = *field(*j, "folders", true);
    if (!list.is_array()) wrong(list, "folders", "an array of folders");
    EagleLibMeta meta;
    meta.folders.reserve(list.size());
    for (const Json& e : list) meta.folders.push_back(folder_of(e));
    return meta;
  } catch (const Bad& b) {
    return std::unexpected(b.text);
  }
}

std::expected<EagleAsset, std::string> read_asset(std::string_view text) {
  auto j = parse(text);
  if (!j) return std::unexpected(j.error());
  try {
    need_object(*j, "an item");
    EagleAsset a;
    a.name = text_of(*field(*j, "name", true), "name");
    a.ext = text_of(*field(*j, "ext", true), "ext");
    if (const Json* v = field(*j, "tags", false)) a.tags = texts_of(*v, "tags");
    if (const Json* v = field(*j, "folders", false)) a.folders = texts_of(*v, "folders");
    if (const Json* v = field(*j, "annotation", false)) a.annotation = text_of(*v, "annotation");
    if (const Json* v = field(*j, "isDeleted", false)) {
      if (!v->is_boolean()) wrong(*v, "isDeleted", "a boolean");
      a.is_deleted = v->get<bool>();
    }
    if (const Json* v = field(*j, "palettes", false)) {
      if (!v->is_array()) wrong(*v, "palettes", "an array of palettes");
      for (const Json& e : *v) {
        need_object(e, "a palette");
        const Json& c = *field(e, "color", true);
        if (!c.is_array()) wrong(c, "color", "an array of integers");
        EaglePalette p;
        for (const Json& n : c) p.color.push_back(int_of(n, "color"));
        a.palettes.push_back(std::move(p));
      }
    }
    if (const Json* v = field(*j, "btime", false)) a.btime = int_of(*v, "btime");
    if (const Json* v = field(*j, "modificationTime", false)) a.modification_time = int_of(*v, "modificationTime");
    return a;
  } catch (const Bad& b) {
    return std::unexpected(b.text);
  }
}

std::string palette_json(const std::vector<EaglePalette>& palettes) {
  Json out = Json::array();
  for (size_t i = 0; i < palettes.size() && i < kPaletteColours; ++i) {
    const auto& c = palettes[i].color;
    if (c.size() < 3) continue;
    auto ch = [](int64_t v) { return unsigned(std::clamp<int64_t>(v, 0, 255)); };
    out.push_back(fmt::format("#{:02x}{:02x}{:02x}", ch(c[0]), ch(c[1]), ch(c[2])));
  }
  return out.dump();
}

bool usable_ext(std::string_view ext) {
  if (ext.empty() || ext.size() > 16) return false;
  return std::all_of(ext.begin(), ext.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// Each collection gets its uid and its file as it is made, like any other
// collection: the items' metadata files name their collections by uid, so an
// item keeps its collections when the catalog is lost.
std::expected<void, std::string> create_folders(sql::Connection& conn, const fs::path& vault,
                                                const std::vector<EagleFolder>& folders,
                                                std::optional<int64_t> parent, FolderMap& map) {
  auto st = conn.prepare("INSERT INTO folders (name, parent_id, uid) VALUES (?1, ?2, ?3)");
  if (!st) return std::unexpected(st.error());
  // Depth first with a stack of our own: each folder's children are written
  // right after it, before its next sibling.
  struct Level {
    const std::vector<EagleFolder>* list;
    size_t next;
    std::optional<int64_t> parent;
  };
  std::vector<Level> stack{{&folders, 0, parent}};
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next == top.list->size()) {
      stack.pop_back();
      continue;
    }
    const EagleFolder& f = (*top.list)[top.next++];
    st->reset();
    st->bind(1, f.name).bind(2, top.parent).bind(3, db::new_collection_uid());
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    const int64_t id = conn.last_insert_rowid();
    // A file that cannot be written does not fail the import: the next write
    // of the collection catches up.
    (void)sidecar::write_collection(conn, vault, id);
    map[f.id] = id;
    if (!f.children.empty()) stack.push_back({&f.children, 0, id});  // `top` is not used past here
  }
  return {};
}

void log_skipped(App& app, uint64_t count) { (void)app.emit("eagle-skipped", count); }

namespace {

// "/x/My.library/" names the same folder as "/x/My.library".
fs::path without_trailing_slash(fs::path p) {
  while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  return p;
}

std::optional<fs::path> library_root(const std::string& given) {
  if (given.empty() || given.find('\0') != std::string::npos) return std::nullopt;
  const fs::path p = without_trailing_slash(given);
  std::error_code ec;
  if (fs::exists(p / "metadata.json", ec)) return p;
  if (fs::exists(p.parent_path() / "metadata.json", ec)) return p.parent_path();
  return std::nullopt;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads from `fd` at `offset` into out[from, out.size()); answers the bytes got,
// fewer at the end of the file; nothing on a read error.
std::optional<size_t> read_at(int fd, std::string& out, size_t from) {
  size_t got = from;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += size_t(n);
  }
  return got;
}

// An item ready for its rows: its file stored in the vault.
struct Taken {
  EagleAsset meta;
  std::string digest;
  std::string rel;     // stored path, relative to the vault
  std::string format;  // `ext` lower-cased
  int64_t width = 0;
  int64_t height = 0;
  int64_t size = 0;
  std::string palette;
  std::optional<int64_t> created_at;
  std::optional<int64_t> file_created_at;
};

// How an item folder ended its preparation: passed over silently, counted as
// skipped (its file unreadable or empty), or taken.
struct Prepared {
  bool skipped = false;
  std::optional<Taken> item;
};

// The item's file: the first entry whose extension is `ext` exactly and which
// is not one of Eagle's own thumbnails.
std::optional<fs::path> item_file(const fs::path& dir, const std::string& ext) {
  const std::string dotted = "." + ext;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension().native() != dotted) continue;
    if (util::utf8_lossy(p.stem().native()).ends_with("_thumbnail")) continue;
    return p;
  }
  return std::nullopt;
}

std::optional<int64_t> seconds_or(int64_t millis, const std::optional<int64_t>& otherwise) {
  return millis >= 1 ? std::optional<int64_t>(millis / 1000) : otherwise;
}

// Everything an item needs before its rows, without the catalog: its record,
// its file (regular only, header first), the digest, the size from the header
// and the stored copy.
Prepared prepare(const fs::path& vault, const fs::path& dir) {
  Prepared out;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return out;
  auto text = thumbs::read_regular_file(dir / "metadata.json");
  if (!text) return out;
  auto meta = read_asset(*text);
  if (!meta || meta->is_deleted) return out;
  // The extension names the stored file and the file we look for: nothing but
  // letters and digits may reach a path.
  if (!usable_ext(meta->ext)) return out;
  auto file = item_file(dir, meta->ext);
  if (!file) return out;

  // A FIFO, a device or a folder must neither block nor be read: only a
  // regular file is. O_NONBLOCK keeps the open itself from waiting on a FIFO.
  Fd fd(::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat sb {};
  if (fd.get() < 0 || ::fstat(fd.get(), &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size == 0) {
    out.skipped = true;
    return out;
  }
  const uint64_t length = uint64_t(sb.st_size);
  const std::string format = util::ascii_lower(meta->ext);

  std::string bytes(size_t(std::min<uint64_t>(length, kHeaderBytes)), '\0');
  auto got = read_at(fd.get(), bytes, 0);
  if (!got || *got == 0) {
    out.skipped = true;
    return out;
  }
  bytes.resize(*got);
  auto as_span = [&] { return std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()); };
  auto size = thumbs::header_size(as_span(), format);
  if (!size && (size.error() == fmt::format("Unsupported image format: {}", format) || length <= bytes.size()))
    return out;
  if (length > bytes.size()) {
    // Past the whole-file bound: a file with a picture header counts as one we
    // could not read; anything else is no picture of ours.
    if (length > thumbs::kMaxReadBytes) {
      out.skipped = size.has_value();
      return out;
    }
    const size_t had = bytes.size();
    bytes.resize(size_t(length));
    got = read_at(fd.get(), bytes, had);
    if (!got) {
      out.skipped = true;
      return out;
    }
    bytes.resize(*got);
    if (!size) size = thumbs::header_size(as_span(), format);
  }
  if (!size || size->width <= 0 || size->height <= 0) return out;

  Taken t;
  t.digest = fmt::format("{:016x}", XXH3_64bits(bytes.data(), bytes.size()));
  auto rel = library::store_read(vault, t.digest, format, fd.get(), sb, as_span());
  if (!rel) {
    logger::warn(kTarget, "cannot store {}: {}", t.digest, rel.error());
    return out;
  }
  t.rel = std::move(*rel);
  t.format = format;
  t.width = size->width;
  t.height = size->height;
  t.size = int64_t(bytes.size());
  t.palette = palette_json(meta->palettes);
  const auto file_time = (meta->btime >= 1 && meta->modification_time >= 1) ? std::nullopt
                                                                             : library::ctime_secs(*file);
  t.created_at = seconds_or(meta->btime, file_time);
  t.file_created_at = seconds_or(meta->modification_time, file_time);
  t.meta = std::move(*meta);
  out.item = std::move(t);
  return out;
}

// Tag name -> row id, for the length of one import.
using TagMap = std::unordered_map<std::string, int64_t>;

std::expected<int64_t, std::string> tag_id(sql::Connection& conn, TagMap& tags, const std::string& name) {
  if (auto it = tags.find(name); it != tags.end()) return it->second;
  auto ins = conn.prepare("INSERT OR IGNORE INTO tags (name) VALUES (?1)");
  if (!ins) return std::unexpected(ins.error());
  ins->bind(1, name);
  if (auto r = ins->run(); !r) return std::unexpected(r.error());
  auto sel = conn.prepare("SELECT id FROM tags WHERE name = ?1");
  if (!sel) return std::unexpected(sel.error());
  sel->bind(1, name);
  auto row = sel->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(std::string("tag row not found after insert"));
  const int64_t id = sel->column_int64(0);
  tags.emplace(name, id);
  return id;
}

// The rows of one item, in this order: the item (a known content keeps its row
// as it is), its tags, its collection links. Answers the item's id.
// REQUIRES: `conn` is the locked read-write connection.
std::expected<int64_t, std::string> write_item(sql::Connection& conn, const Taken& t, const FolderMap& folders,
                                               TagMap& tags) {
  namespace items = library::items;
  items::NewItem it;
  it.hash = t.digest;
  it.path = t.rel;
  it.name = fmt::format("{}.{}", t.meta.name, t.meta.ext);
  it.format = t.format;
  it.width = t.width;
  it.height = t.height;
  it.ratio = items::ratio_of(t.width, t.height);
  it.size = t.size;
  it.palette = t.palette;
  it.title = t.meta.name;
  if (!util::trim_space(t.meta.annotation).empty()) it.description = t.meta.annotation;
  it.thumbs = items::ThumbState::Pending;
  it.created_at = t.created_at;
  it.file_created_at = t.file_created_at;
  items::Writer w(conn);
  auto added = w.add(it);
  if (!added) return std::unexpected(added.error());
  const int64_t id = added->id;

  std::optional<sql::Statement> link_tag;
  for (const std::string& raw : t.meta.tags) {
    const std::string name(util::trim_space(raw));
    if (name.empty()) continue;
    auto tid = tag_id(conn, tags, name);
    if (!tid) return std::unexpected(tid.error());
    if (!link_tag) {
      auto st = conn.prepare("INSERT OR IGNORE INTO asset_tags (asset_id, tag_id) VALUES (?1, ?2)");
      if (!st) return std::unexpected(st.error());
      link_tag.emplace(std::move(*st));
    } else {
      link_tag->reset();
    }
    link_tag->bind(1, id).bind(2, *tid);
    if (auto r = link_tag->run(); !r) return std::unexpected(r.error());
  }
  for (const std::string& f : t.meta.folders) {
    auto it_f = folders.find(f);
    if (it_f == folders.end()) continue;
    if (auto r = w.link(id, it_f->second); !r) return std::unexpected(r.error());
  }
  return id;
}

}  // namespace

std::expected<uint64_t, std::string> import_eagle_library(App& app, AppState& state, std::string lib_path) {
  const DbHandle& db = state.db;
  const fs::path& vault = state.root;

  // 1-2: the library and its folder tree.
  const auto root = library_root(lib_path);
  if (!root)
    return std::unexpected(fmt::format(
        "This folder is not a supported library format (metadata.json not found).\nReceived: {}", lib_path));
  auto text = thumbs::read_regular_file(*root / "metadata.json");
  if (!text) return std::unexpected(fmt::format("{}: {}", (*root / "metadata.json").string(), text.error()));
  auto lib = read_lib_meta(*text);
  if (!lib) return std::unexpected(lib.error());
  text->clear();

  // 3: one tree of collections per import.
  FolderMap folders;
  {
    auto conn = db->lock();
    if (auto r = create_folders(*conn, vault, lib->folders, std::nullopt, folders); !r)
      return std::unexpected(r.error());
  }

  // 4: the item folders, in listing order.
  const fs::path images = *root / "images";
  std::vector<fs::path> entries;
  {
    std::error_code ec;
    fs::directory_iterator it(images, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", images.string(), ec.message()));
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
  }

  // A vault being moved waits until the files of this import are stored,
  // recorded and drawn; taken before the catalog lock, as everywhere.
  std::shared_lock writers(library::vault_writers());

  // 5: prepared on the pool a chunk at a time, the rows then written in
  // listing order, each item under its own short hold of the lock.
  uint64_t skipped = 0;
  std::vector<std::pair<std::string, fs::path>> work;
  TagMap tags;
  std::vector<Prepared> slots;
  for (size_t at = 0; at < entries.size(); at += kChunk) {
    const size_t end = std::min(entries.size(), at + kChunk);
    slots.assign(end - at, Prepared{});
    tbb::parallel_for(
        tbb::blocked_range<size_t>(at, end, 1),
        [&](const tbb::blocked_range<size_t>& range) {
          for (size_t i = range.begin(); i != range.end(); ++i) slots[i - at] = prepare(vault, entries[i]);
        },
        tbb::simple_partitioner());
    for (Prepared& p : slots) {
      if (p.skipped) ++skipped;
      if (!p.item) continue;
      {
        // One commit per item rather than one per statement keeps each hold
        // short; a failing item leaves none of its rows behind.
        auto conn = db->lock();
        auto tx = sql::Transaction::begin(*conn, sql::Transaction::Kind::Immediate);
        if (!tx) return std::unexpected(tx.error());
        auto id = write_item(*conn, *p.item, folders, tags);
        if (!id) return std::unexpected(id.error());
        if (auto r = tx->commit(); !r) return std::unexpected(r.error());
        // The rows are final: the metadata file follows before anything
        // reports the item, so a lost catalog does not lose it.
        library::items::publish(*conn, vault, *id);
      }
      work.emplace_back(p.item->digest, vault / p.item->rel);
      std::this_thread::sleep_for(kTurnForOthers);
    }
  }

  // 7
  if (skipped > 0) log_skipped(app, skipped);

  // 8: thumbnails on the pool. The palette they answer is dropped: the item
  // keeps Eagle's colours, which its user may have picked by hand.
  const fs::path thumbs_dir = vault / "thumbs";
  import::Progress progress(app, int64_t(work.size()), kProgressEvery);
  tbb::parallel_for(
      tbb::blocked_range<size_t>(0, work.size(), 1),
      [&](const tbb::blocked_range<size_t>& range) {
        for (size_t i = range.begin(); i != range.end(); ++i) {
          const auto& [digest, file] = work[i];
          if (auto p = thumbs::process(file, thumbs_dir, digest); !p)
            logger::warn(kTarget, "thumbnails failed for {}: {}", digest, p.error());
          {
            auto conn = db->lock();
            if (auto st = conn->prepare("UPDATE assets SET thumb_status = 'done' WHERE hash = ?1")) {
              st->bind(1, digest);
              (void)st->run();
            }
          }
          progress.step();
        }
      },
      tbb::simple_partitioner());

  // 9
  return uint64_t(work.size());
}

}  // namespace eagle
