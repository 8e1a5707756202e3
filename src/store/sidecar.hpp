// Item and collection metadata files (".corvane", collections/{uid}.toml) and the
// collections' taste notes: the durable record of the vault, which the catalog
// only caches. This header holds the records, their TOML readers and our own
// writer (always the same bytes for the same record, which the write-if-changed
// rule depends on), the file operations of the writer, and the UTC time texts
// shared with sync, the inbox and the agent server.
//
// Records and conversions are plain values and pure functions: no lock, no file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "web/bookmark_page_meta.hpp"

namespace sql {
class Connection;
}
namespace db {
class Db;
}
namespace util {
class FileBatch;
}

namespace sidecar {

namespace fs = std::filesystem;

// The table `file`: facts of the item's stored file.
struct FileMeta {
  int64_t width = 0;   // pixels, always written
  int64_t height = 0;  // pixels, always written
  int64_t size = 0;    // bytes, written when not 0
  std::string format;  // written when not empty
  std::optional<double> duration;  // seconds
  std::optional<bool> animated;
  friend bool operator==(const FileMeta&, const FileMeta&) = default;
};

// The table `bookmark`: facts of a saved web page (each written when present).
struct BookmarkMeta {
  std::optional<std::string> site;
  std::optional<std::string> author;
  std::optional<std::string> published;  // as text, as the page gave it
  friend bool operator==(const BookmarkMeta&, const BookmarkMeta&) = default;
};

// One table of the array `markers`: a time marker of a video.
struct Marker {
  double t = 0;       // seconds, required on reading
  std::string label;  // written when not empty
  friend bool operator==(const Marker&, const Marker&) = default;
};

// The item metadata record, fields in written order. Time texts are UTC
// "YYYY-MM-DDTHH:MM:SSZ" (see rfc3339); a reader does not check their form.
struct Sidecar {
  uint32_t spec = 1;  // layout version; the only key a file must have
  std::string name;   // always written, also when empty
  std::optional<std::string> kind;
  std::optional<std::string> added;
  std::optional<std::string> file_created;
  std::optional<std::string> updated;
  std::optional<std::string> deleted;
  std::optional<std::string> title;
  std::optional<std::string> description;
  int64_t rating = 0;                    // written when not 0
  std::vector<std::string> tags;         // each list written when not empty
  std::vector<std::string> collections;  // collection uids
  std::vector<std::string> pinned;       // uids of the collections pinning the item
  std::optional<std::string> source_url;
  std::optional<std::string> ocr;
  std::optional<std::string> video;
  std::optional<std::string> content;
  std::map<std::string, std::string> content_media;  // media address -> stored location
  std::vector<Marker> markers;                       // ascending time
  FileMeta file;                                     // always written
  std::optional<BookmarkMeta> bookmark;              // present and empty: a bare header
  std::optional<bookmark::PageMeta> page;
  // Top-level keys the format does not name, kept unchanged through a rewrite and
  // written after the known ones in ascending byte order of their keys.
  toml::table extra;

  // The file's text. Error: a text or key that is not valid UTF-8 (TOML cannot hold it).
  std::expected<std::string, std::string> to_toml() const;
  // Reads a whole item file. Error (the file is unreadable): a TOML syntax error,
  // a key defined twice, no `spec`, or a known key holding a value of the wrong type.
  static std::expected<Sidecar, std::string> from_toml(std::string_view text);
  // The same reader over a parsed document, except that every TOML date-time,
  // wherever it stands, is taken as its TOML text (so a known text field accepts
  // an unquoted date-time, and one inside an extra key becomes a string).
  static std::expected<Sidecar, std::string> from_toml_value(const toml::table& doc);

  friend bool operator==(const Sidecar&, const Sidecar&) = default;
};

// The collection record of collections/{uid}.toml; the uid is the file name.
struct CollectionMeta {
  uint32_t spec = 1;
  std::string name;
  std::optional<std::string> parent;  // the parent collection's uid
  std::optional<std::string> icon;
  std::optional<std::string> color;

  // `spec` and `name`, then `parent`, `icon`, `color` when present; no sections.
  std::expected<std::string, std::string> to_toml() const;
  // Error: a TOML syntax error, `spec` or `name` missing or of the wrong type, or a
  // known optional key that is not a string. Other keys are ignored (not kept).
  static std::expected<CollectionMeta, std::string> from_toml(std::string_view text);
  static std::expected<CollectionMeta, std::string> from_toml_value(const toml::table& doc);

  friend bool operator==(const CollectionMeta&, const CollectionMeta&) = default;
};

// --- places -------------------------------------------------------------------

// The item file of an item: beside its stored file ("{path}.corvane"), or
// meta/{hh}/{hash}.corvane when `path` is empty ({hh}: the hash's first two
// characters, "00" when it is shorter).
fs::path item_path(const fs::path& vault, std::string_view path, std::string_view hash);
// collections/{uid}.toml
fs::path collection_path(const fs::path& vault, std::string_view uid);
// collections/{uid}.taste.md
fs::path taste_path(const fs::path& vault, std::string_view uid);

// --- the writer: catalog to file ------------------------------------------------
//
// These take the read-write catalog connection, which the caller holds under the
// catalog mutex for the whole call (file work included, so two writers never
// meet on one file). Log target "Corvane::sidecar".

// Rebuilds item `id`'s file from its catalog row, tags, collections and markers,
// keeping the unknown top-level keys of the file on disk. `updated` keeps the
// file's value unless the text changes (or the file is new), then it becomes
// now. A file whose `spec` is above 1 is never touched (warning "sidecar {path}:
// spec {n} > 1, left untouched"); an unreadable one is replaced. After a write
// the row's `sidecar_mtime` is set to the file's time.
// Result: whether the file was replaced (false also for an id with no row, and
// for a row whose path or digest would place the file outside the vault).
// Error: the database's message, the serialiser's, or the system's reason for a
// failed write; the file is then unchanged.
std::expected<bool, std::string> write_for(sql::Connection& conn, const fs::path& vault, int64_t id);
// write_for for each id in order; a failure is logged as the warning
// "sidecar: write failed for asset {id}: {error}" and the next id follows.
void touch(sql::Connection& conn, const fs::path& vault, std::span<const int64_t> ids);
// Every item file, then every collection file (collections with a uid), written
// as write_for writes them but through shared flushes (util::FileBatch), some
// thousands of files at a time; files are read and their texts made on several
// threads. Result: how many item files were written. Error: the first failure
// (in the order of the ids); the files of the same thousands that could be
// written are, the later ones are not.
std::expected<size_t, std::string> write_all(sql::Connection& conn, const fs::path& vault);
// Rewrites collections/{uid}.toml whole from the `folders` row and sets its
// `sidecar_mtime` after a write. Error: "collection has no uid", "Query returned
// no rows" for an unknown id, the database's message or the system's reason.
std::expected<void, std::string> write_collection(sql::Connection& conn, const fs::path& vault, int64_t id);

// The start-up pass over all files, as write_all: takes the catalog lock once to
// list the items and collections, then only to read the rows of a few hundred
// items, to replace a few hundred files or to record their times, so commands
// wait some milliseconds at most; the files are made, written and flushed
// without it. A file that changed after its row was read (an edit wrote it) is
// left as it is. Failures are dropped; when files were written it logs the
// warning "sidecars: {n} written" (target "Corvane").
// `batch_files`: files flushed together (smaller in tests, so that later
// batches write into the files earlier ones replaced).
// Result: the number of item files written.
inline constexpr size_t kPassBatch = 8192;
size_t write_all_pass(db::Db& db, const fs::path& vault, size_t batch_files = kPassBatch);
// Runs write_all_pass on a thread of its own that nobody waits for.
void start_write_all_thread(std::shared_ptr<db::Db> db, fs::path vault);

// --- file operations ------------------------------------------------------------

// Replaces `path` with `bytes` unless it already holds exactly them (then false,
// and nothing on disk changes, not even the modification time). Missing folders
// are created. The bytes go to the target with its last extension replaced by
// "corvane.tmp" (ignored by the vault watcher and sync), are flushed to disk and
// renamed over the target, so a power cut leaves the old file or the new one.
// Error: the system's reason, the target untouched. Any thread.
std::expected<bool, std::string> write_atomic(const fs::path& path, std::string_view bytes);

// write_atomic's rule for a file written with many others in one pass: unless
// `path` already holds exactly `bytes` (then nothing), creates the missing
// folders and stages the bytes in `batch` under the same temporary name; the
// file is replaced when the batch commits. Result: the file's index in the
// batch's results. Error: the system's reason, nothing staged. Any thread
// (different paths at once).
std::expected<std::optional<size_t>, std::string> stage_atomic(util::FileBatch& batch, const fs::path& path,
                                                               std::string_view bytes);

// Modification time in milliseconds since the Unix epoch (symbolic links
// followed); nothing when it cannot be read or lies before 1970.
std::optional<int64_t> mtime_ms(const fs::path& path);

// Deletes the item file of an item (path rule of item_path); failures ignored.
void remove_for(const fs::path& vault, std::string_view path, std::string_view hash);
// Deletes collections/{uid}.toml (not the taste note); failures ignored.
// A uid that is not a plain file name (empty, ".", "..", holding "/") is refused
// here and by the taste-note functions: the agent server passes uids it was sent.
void remove_collection(const fs::path& vault, std::string_view uid);

// The taste note's text; nothing when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_taste(const fs::path& vault, std::string_view uid);
// Writes the note atomically, or deletes it (failures ignored) when `text` is
// nothing. Error: the system's reason for a failed write, "Invalid collection id.".
std::expected<void, std::string> write_taste(const fs::path& vault, std::string_view uid,
                                             const std::optional<std::string>& text);

// --- UTC time texts -------------------------------------------------------------

// Unix seconds as "YYYY-MM-DDTHH:MM:SSZ" (UTC, year zero-padded to four digits).
std::string rfc3339(int64_t seconds);
// The instant of a time text, or nothing when it cannot be read. Accepts "T" or a
// space, fractional seconds, "Z", a "+HH:MM"/"-HH:MM" offset or no zone (UTC).
std::optional<int64_t> parse_rfc3339(std::string_view text);
// Days since 1970-01-01 of a proleptic Gregorian date (out-of-range days roll over).
int64_t days_from_civil(int64_t year, int64_t month, int64_t day);

}  // namespace sidecar

// --- scan into the catalog and rebuild (sidecar_scan.cpp) ------------------------------
// The catalog tables are the db module's; the caller owns the connection.

#include <functional>
#include <unordered_map>

namespace sql {
class Connection;
}  // namespace sql

namespace sidecar {

// Whether a file in the vault is there. Offloaded: the file is gone but its
// cloud-drive placeholder "." + name + ".icloud" stands in the same folder.
// Only "does not exist" counts as absence: a path that cannot be looked at (no
// permission, an I/O error) answers Present, so that nothing is removed for it.
enum class FileState { Present, Offloaded, Missing };
FileState file_state(const fs::path& path);

// The answer of a successful scan.
struct ScanReport {
  std::vector<int64_t> arrivals;  // ids of the items inserted, in insertion order
  uint64_t added = 0;             // items applied whose digest had no row when the scan began
  uint64_t updated = 0;           // items applied whose digest had a row
  uint64_t removed = 0;           // item rows deleted because both their files are gone
  uint64_t collections = 0;       // collection files applied
  // The statements of the secondary indexes that a first scan left for its
  // caller to build (ScanOptions::indexes_to_caller); empty otherwise.
  std::vector<std::string> unbuilt_indexes;
};

// Item metadata files by digest key (the file name up to the first "." or " ").
using FileGroups = std::unordered_map<std::string, std::vector<fs::path>>;
// Collection uid -> folder id.
using UidMap = std::unordered_map<std::string, int64_t>;

// Adds every item metadata file (extension exactly "corvane") below `folder` to
// its digest's group. Links to folders are not followed. Returns false when some
// folder could not be listed completely (a missing `folder` itself is complete).
bool collect_files(const fs::path& folder, FileGroups& groups);
// The rebuild's form: item metadata files to `items`; when `top` is "originals",
// every other file to `stored`. Same walk and result as above.
bool collect_files(const fs::path& folder, std::vector<fs::path>& items, std::string_view top,
                   std::vector<fs::path>& stored);

// Merges two records of one item; `so_far` wins ties of `updated`.
Sidecar merge(const Sidecar& so_far, const Sidecar& other);

// Inserts one item row (unless its digest has one) with its tags, collection
// links, pins and markers. Error: the database's message.
std::expected<void, std::string> insert_from_sidecar(sql::Connection& conn, const UidMap& uids,
                                                     std::string_view digest, std::string_view path,
                                                     const Sidecar& rec);

// How a scan runs. Item files that must be read (new, changed or copies to
// merge) are read and parsed by the worker pool `batch` groups ahead of the
// catalog writes, which stay on the calling thread; unchanged files are
// recognised by their time and never opened.
struct ScanOptions {
  // Called on the calling thread after each batch of applied groups, with the
  // groups applied so far and the number that had to be read. Not called when
  // no item file had to be read.
  std::function<void(uint64_t done, uint64_t total)> progress;
  size_t batch = 1024;
  // False: every file is read on the calling thread, one group at a time (the
  // plain order the parallel form must give the same catalog as).
  bool parallel = true;
  // A scan of an empty catalog that inserts at least this many items builds the
  // catalog's secondary indexes once after the inserts instead of entry by entry.
  size_t defer_indexes_from = 2'000;
  // True: those indexes are not built inside the scan's transaction; their
  // statements go to the report, for `build_indexes` once the catalog's first
  // readers are served (start-up). The rows, links and article heads are all
  // committed by the scan; a catalog committed without the indexes gets them
  // back when it is next opened (db::open makes every index it lacks).
  bool indexes_to_caller = false;
};

// Brings the catalog into line with the vault's metadata files, in one
// transaction: a failure rolls every catalog change back (files already merged
// stay merged). The caller holds the read-write connection for the whole call.
// A folder that cannot be listed removes no collection and no item.
std::expected<ScanReport, std::string> scan(sql::Connection& conn, const fs::path& vault,
                                            const ScanOptions& options = {});
// The body of scan, on a connection already inside a transaction; never commits.
std::expected<ScanReport, std::string> scan_in(sql::Connection& conn, const fs::path& vault,
                                               const ScanOptions& options = {});

// Builds the indexes a scan left to its caller (ScanReport::unbuilt_indexes), in
// one transaction. The caller holds the read-write connection. Error: the
// database's message; the catalog then stays without them until it is next opened.
std::expected<void, std::string> build_indexes(sql::Connection& conn, const std::vector<std::string>& statements);

// The counts of one rebuild.
struct RebuildCounts {
  uint64_t items = 0;            // from item files and from stored files alike
  uint64_t collections = 0;
  uint64_t without_sidecar = 0;  // stored files that had no metadata file
};

// Creates `new_catalog` with the full schema and fills it from the vault's files
// alone, in one transaction. Error: the database's message.
std::expected<RebuildCounts, std::string> rebuild(const fs::path& vault, const fs::path& new_catalog);
std::expected<RebuildCounts, std::string> rebuild_in(sql::Connection& conn, const fs::path& vault);

namespace testing {
// Called before each folder of a walk is listed and before file_state looks at a
// path; a non-zero answer is taken as the errno of that call failing. Lets tests
// make listings fail where running as root would let a permission bit through.
// Pass nullptr to remove.
void set_list_hook(std::function<int(const fs::path&)> hook);
}  // namespace testing

}  // namespace sidecar
