// The one writer of catalog items. Every path that makes an item (single
// pictures, file and folder imports, videos, vector and camera files, drops, the
// metadata scan and the rebuild) fills a `NewItem` and hands it to a `Writer`,
// so the columns of an item, the lookup of an item by its content digest, the
// revival of known content and the moment its metadata file is written are
// said here once.
//
//   auto conn = db->lock();                        // the read-write connection
//   library::items::Writer w(*conn);
//   auto added = w.add(item);                      // INSERT OR IGNORE, then the id
//   if (!added) return std::unexpected(added.error());
//   library::items::publish(*conn, vault, added->id);  // the row is final
//
// The metadata-file rule: an item's metadata file is written (`publish`) once
// its row is final, that is with the name, format, size, dates, tags and
// collections it will keep. The palette and the thumbnail state are not part of
// the file, so an item whose thumbnails are still being made is already final;
// an importer that renames the item or links it to a collection does so before
// it publishes, never after.
//
// Locks: every function takes the read-write catalog connection, which the
// caller holds under the catalog mutex for the call (`publish` writes the
// metadata file inside that hold, as sidecar::touch does). A Writer keeps its
// prepared statements, and the ids of the tags it has linked, for the life of
// that hold and must not outlive it; no tag row is deleted while one is in use.
// Failures are the database's own message.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/sqlite.hpp"

namespace library::items {

namespace fs = std::filesystem;

// Whether the item's thumbnails are made ('done') or still to be made ('pending',
// finished by the importer or, after an interruption, by the repair pass).
enum class ThumbState { Pending, Done };

// A link of the item to a collection (by the `id` of its `folders` row).
struct FolderLink {
  int64_t folder_id = 0;
  bool pinned = false;
};

// A time marker of a video (`markers` row).
struct Marker {
  double t = 0;  // seconds into the video
  std::string label;
};

// One item as it enters the catalog. The fields mirror the columns of `assets`
// an empty optional is NULL. The metadata file carries everything here but `hash`, `path`, `ratio`,
// `palette`, `exif` and `thumbs`.
struct NewItem {
  // Identity: the content digest (16 lower-case hexadecimal digits) and the
  // stored file relative to the vault ("" for an item without one).
  std::string hash;
  std::string path;

  std::string name;
  std::string format;  // lower-case extension; "" when unknown
  std::optional<std::string> kind;
  int64_t width = 0;
  int64_t height = 0;
  double ratio = 1.0;  // see ratio_of
  int64_t size = 0;    // bytes of the stored file
  std::optional<double> duration;
  std::optional<bool> animated;  // nothing: not tested yet

  // Unix seconds. `file_created_at` follows `file_created` below.
  std::optional<int64_t> created_at;
  std::optional<int64_t> file_created_at;
  std::optional<int64_t> deleted_at;

  std::optional<std::string> title;
  std::optional<std::string> description;
  int64_t rating = 0;
  std::optional<std::string> source_url;
  std::optional<std::string> ocr_text;
  std::optional<std::string> content;
  std::optional<std::string> content_media;  // JSON object text
  std::optional<std::string> video_path;
  std::optional<std::string> page_meta;  // PageMeta JSON text
  std::optional<std::string> site_name;
  std::optional<std::string> author;
  std::optional<std::string> published_at;

  // Links, written with the row (`add` when it inserts, `update` replacing them).
  std::vector<std::string> tags;  // tag names, created when missing
  std::vector<FolderLink> folders;
  std::vector<Marker> markers;  // their `created_at` is the time of the write

  // Catalog only: not in the metadata file.
  std::optional<std::string> palette;  // compact JSON array of colour texts
  std::optional<std::string> exif;     // compact JSON object; nothing: not examined
  ThumbState thumbs = ThumbState::Pending;
  // The metadata file's modification time (ms) the scan read the item from;
  // nothing for items that did not come from a metadata file. Written by `add` only.
  std::optional<int64_t> sidecar_mtime;
};

// width / height as a double; `when_flat` when the height is below 1 (1.0 for
// pictures and the metadata scan, 16 / 9 for a video whose frame has no size).
double ratio_of(int64_t width, int64_t height, double when_flat = 1.0);

// The times from which an item's `file_created_at` is chosen.
struct Born {
  std::optional<int64_t> taken;      // capture time of the EXIF facts
  std::optional<int64_t> file_time;  // the source file's creation time (library::ctime_secs)
  std::optional<int64_t> otherwise;  // when neither is known: the import time for single
                                     // imports; nothing for batches and videos
  bool file_first = false;           // the file's time wins over the capture time
};
// The one rule for `file_created_at`: the capture time, else the file's time,
// else `otherwise`; with `file_first`, the file's time before the capture time.
// Which import passes what (each kind of import has its own rule):
//   pasted or dropped bytes, vector and camera files alone   taken, else now
//   a raster file alone (import_paths, drops)                    file time, else taken, else now
//   batch rasters and native files                              taken, else file time, else NULL
//   videos                                                      file time, else NULL
std::optional<int64_t> file_created(const Born& born);

// The answer of `Writer::add`: the row that holds the content, and whether this
// call inserted it (false: the content had a row, which was left as it was).
struct Added {
  int64_t id = 0;
  bool inserted = false;
};

class Writer {
 public:
  explicit Writer(sql::Connection& conn) : conn_(conn) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // The id of the item holding content `hash`; nothing when there is none.
  std::expected<std::optional<int64_t>, std::string> find(std::string_view hash);

  // "INSERT OR IGNORE" of the whole row (the unique index on `hash` refuses a
  // second row for one content, which is then left as it was), then the item's
  // tags, collection links and markers on the row holding the content.
  // Answers that row's id and whether it was inserted here.
  std::expected<Added, std::string> add(const NewItem& item);

  // The metadata scan's update of an existing row: every column the metadata
  // file carries (and `path`) takes the item's value; `hash`, `palette`, `exif`,
  // `thumb_status` and the columns not named in NewItem keep theirs. Tags,
  // collection links and markers are replaced by the item's.
  std::expected<void, std::string> update(int64_t id, const NewItem& item);

  // Takes item `id` out of the trash. Answers whether it was there.
  std::expected<bool, std::string> revive(int64_t id);

  // What a file import gives an item it made or brought back: its name and,
  // when known, the file's creation time in place of the one it has.
  std::expected<void, std::string> rename(int64_t id, std::string_view name, std::optional<int64_t> file_time);

  // Sets the source address of the content's row when it has none (NULL or
  // empty); an existing address is never replaced.
  std::expected<void, std::string> fill_source(std::string_view hash, std::string_view source);

  // Links item `id` into collection `folder_id`; an existing link is kept.
  std::expected<void, std::string> link(int64_t id, int64_t folder_id);

  // The EXIF facts (`exif_json`: "{}" when the file holds none; a capture time
  // `taken` replaces `file_created_at`) and the animation flag, made again for
  // content a batch import already knew.
  std::expected<void, std::string> refresh_facts(int64_t id, std::string_view exif_json,
                                                 std::optional<int64_t> taken, bool animated);

  // The thumbnails of content `hash` are made: its palette (nothing: NULL) and
  // `thumb_status` 'done'.
  std::expected<void, std::string> thumbs_done(std::string_view hash, const std::optional<std::string>& palette);

 private:
  // The statement, prepared on first use and reset for the next.
  std::expected<sql::Statement*, std::string> get(std::optional<sql::Statement>& slot, const char* sql);
  std::expected<void, std::string> add_links(int64_t id, const NewItem& item);
  // The id of tag `name`, created when missing.
  std::expected<int64_t, std::string> tag_id_of(const std::string& name);

  sql::Connection& conn_;
  std::optional<sql::Statement> find_, insert_, update_, revive_, rename_, source_, link_, facts_, thumbs_,
      del_tags_, del_folders_, del_markers_, tag_, tag_find_, tag_link_, folder_link_, marker_;
  std::unordered_map<std::string, int64_t> tag_ids_;
};

// Writes (or rewrites when its text changes) the metadata file of each item:
// sidecar::touch. Call it once the rows are final (see the rule above). Never
// fails its caller: a failure is logged by the metadata-file writer.
void publish(sql::Connection& conn, const fs::path& vault, std::span<const int64_t> ids);
void publish(sql::Connection& conn, const fs::path& vault, int64_t id);

}  // namespace library::items
