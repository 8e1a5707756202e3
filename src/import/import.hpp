// Import of single pictures and the thumbnail repair pass. `import::ingest` is
// the one way picture bytes become a catalog item: every single import (drops,
// pastes, capture inbox, web pictures, the local endpoint, screen captures)
// goes through it. The repair pass brings thumbnails and palettes back in line
// with the vault after interrupted imports, emptied thumbnail folders and syncs.
//
//   auto got = import::ingest(state.db, state.root, app, bytes, "https://...");
//   if (got) reply(to_json(*got)); else reply(unexpected(got.error()));
//
// Locks: the functions taking a DbHandle lock it themselves, in short spans, and
// never while decoding, hashing, writing files or emitting events; the caller
// must not hold it. `dedup_hit` takes the locked connection from its caller.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "import/import_progress.hpp"
#include "media/thumbs.hpp"

namespace sql {
class Connection;
}
namespace browse {
struct AssetDto;
}  // namespace browse

// The answer of every command that imports one file, one set of bytes or one
// address: the item, and whether it is new to the library (also when it came
// back from the trash).
struct Ingested {
  int64_t id = 0;
  bool created = false;
};
// {"id": ..., "created": ...}, in that order.
nlohmann::ordered_json to_json(const Ingested& i);
// The same, as the JSON library's conversion (command answers).
inline void to_json(nlohmann::ordered_json& j, const Ingested& i) { j = to_json(i); }

namespace import {

namespace fs = std::filesystem;

// The extension of the picture format the leading bytes announce: "png", "jpg",
// "gif", "webp", "tiff" or "bmp". Errors: "Unrecognized image format" (no
// signature, an empty buffer) and "Unsupported image format" (a known format we
// do not store: DDS, ICO, Radiance HDR, AVIF, OpenEXR, QOI, PNM, farbfeld).
std::expected<std::string, std::string> sniff(std::span<const uint8_t> bytes);

// What an import knows of an item beyond its bytes. A new item (or one brought
// back from the trash, which counts as new) takes it before its metadata file
// is written, so the file never carries a name or time the item then loses.
struct Origin {
  // Pictures only: the address the picture came from; blank counts as none.
  std::optional<std::string> source;
  // The item's name; nothing: the importer's own ("pasted-{hash}.{ext}" for
  // picture bytes, the file's name for videos and natively rendered files).
  std::optional<std::string> name;
  // Set by file imports: the bytes are a file the user chose or dropped (no
  // "paste-stage" event), created at `file_time` when known (library::ctime_secs).
  bool from_file = false;
  std::optional<int64_t> file_time;
  // Part of a batch import (folders, the first-start import): the item's
  // creation time is its capture time or `file_time`, never the import time.
  bool batch = false;
  // The collection the item joins (also when its content was known already).
  std::optional<int64_t> folder_id;
  // Stepped once when a new item is complete; nothing: the caller reports.
  Progress* progress = nullptr;
};

// Stores one picture as an item, or answers the item that holds the same bytes
// (reviving it from the trash, filling an empty source address). New items get
// their original under `originals`, thumbnails, palette, EXIF facts, animation
// flag and metadata file; "paste-stage" is emitted for bytes that are not a
// file (`origin.from_file` false), and `origin.progress` is stepped.
// Errors: the sniffing texts, the decoder's text, "Empty image", the file
// system's text, the database's message. Blocks until done: call it off the
// GTK thread.
std::expected<Ingested, std::string> ingest(const DbHandle& db, const fs::path& vault, App& app,
                                            std::span<const uint8_t> bytes, const Origin& origin);
// The import of one set of picture bytes from outside: `source` as the
// source address, and "import-progress" {1, 1} when a new item is complete.
std::expected<Ingested, std::string> ingest(const DbHandle& db, const fs::path& vault, App& app,
                                            std::span<const uint8_t> bytes, std::optional<std::string> source);
inline std::expected<Ingested, std::string> ingest(const DbHandle& db, const fs::path& vault, App& app,
                                                   std::string_view bytes, std::optional<std::string> source) {
  return ingest(db, vault, app, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                std::move(source));
}

// Stores one video file as an item (original, poster-frame thumbnails,
// metadata file), or answers the item that holds the same bytes. Reads the
// file from `path`; used by the file importers for video extensions. Emits no
// event (its callers report). `origin`: name, collection (source and progress
// are not used).
// Errors: the reader's, the frame extractor's or the database's text.
std::expected<Ingested, std::string> ingest_video(const DbHandle& db, const fs::path& vault, const fs::path& path,
                                                  const Origin& origin);
std::expected<Ingested, std::string> ingest_video(const DbHandle& db, const fs::path& vault, const fs::path& path);

// Stores one file of a format that needs a renderer of our own (SVG, PDF,
// HEIC/HEIF/AVIF, camera raw): `ext` is the lower-case extension that names
// the format, `name` the file's name (for the item's name unless `origin`
// names it). Answers like `ingest`; steps `origin.progress` for a new item.
// `origin.file_time` (batch imports) stands in for the import time as the
// item's creation time when the file holds no capture time.
// Errors: the renderer's text, the file system's, the database's.
std::expected<Ingested, std::string> ingest_vector(const DbHandle& db, const fs::path& vault, App& app,
                                                   std::span<const uint8_t> bytes, std::string_view name,
                                                   std::string_view ext, const Origin& origin);
// As above with "import-progress" {1, 1} for a new item.
std::expected<Ingested, std::string> ingest_vector(const DbHandle& db, const fs::path& vault, App& app,
                                                   std::span<const uint8_t> bytes, std::string_view name,
                                                   std::string_view ext);

// Stores one font file (ttf, otf, ttc, otc; `ext` lower-case) as an item: the
// stored file, the thumbnails and palette of its specimen card, then its row
// (kind "font", named "{family} {style}.{ext}", 1200 x 900) with its `fonts`
// facts and its metadata file; "import-progress" {1, 1}. Known content is
// answered as `ingest` answers it (revived from the trash: `created` true).
// `created` is true only when this call inserted or revived the row.
// Errors: "unreadable font: {reason}", the file system's text, "Could not
// render a specimen for {family}" (the stored file is removed again when this
// call put it there and no row holds it), the database's message.
std::expected<Ingested, std::string> ingest_font(const DbHandle& db, const fs::path& vault, App& app,
                                                 std::span<const uint8_t> bytes, std::string_view ext);

// Takes item `id` out of the trash when it is there and rewrites its metadata
// file. Answers (id, revived). A failure counts as not revived.
// REQUIRES: `conn` is the locked read-write connection.
std::pair<int64_t, bool> dedup_hit(sql::Connection& conn, const fs::path& vault, int64_t id);

// thumbs::process (for a video: of its poster frame), with any failure turned
// into "no palette".
std::optional<thumbs::Palette> thumbs_process(const fs::path& original, const fs::path& thumbs_dir,
                                              std::string_view hash);

// The repair pass: marks 'done' the pending rows whose grid thumbnail exists
// (giving them a palette from it when they have none), then remakes, on the
// parallel worker pool, the thumbnails of every item whose original exists and
// whose grid thumbnail does not. Emits "import-progress" for every 16th remade
// item and the last. Runs on the calling thread.
// One pass runs at a time in the process: a call while a pass runs returns at
// once and makes the running pass go round once more when it ends.
void reconcile(const DbHandle& db, const fs::path& vault, App& app);

// Starts `reconcile` on a thread of its own and returns at once (start-up, and
// the vault watcher after it took new items in). `app` must outlive the pass:
// it is the application's own handle, which lives until the process ends.
void spawn_reconcile(DbHandle db, fs::path vault, App& app);

// Starts `exif::backfill` and then `backfill_animated`, each on a thread of its
// own, and returns at once (start-up, once per run).
void spawn_backfills(DbHandle db, fs::path vault);

// ---- files and folders ------------------------------------------------------------
//
// Extensions are compared lower-cased (`file_ext`). Classes: raster (jpg, jpeg,
// png, gif, webp, tif, tiff, bmp), video (`video::is_video_ext`), natively
// rendered (`vector::needs_native_decode`) and font (ttf, otf, ttc, otc).
// Files are read only when they are regular files, so a FIFO or a link to a
// device never blocks an import or fills the memory.

// The text after the last dot of the file name, lower-cased; empty when there
// is none, when the only dot leads the name, or when it is not valid UTF-8.
std::string file_ext(const fs::path& path);

// False on this system: it has no file flag for cloud placeholders whose data
// is not on the disk, so every file found on disk is there to be read.
bool is_dataless(const fs::path& path);

// The folder-walk filter: a raster, video, natively rendered or font file whose
// stem does not end with "_thumbnail" (other libraries' thumbnails) and that is
// not a cloud placeholder.
bool is_importable(const fs::path& path);

// Imports one file, choosing the importer by its extension: videos go to
// `ingest_video`, natively rendered formats to `ingest_vector`, fonts to the
// font importer, raster pictures to `ingest` (sniffed from their bytes). A new
// item takes the file's name (raster pictures also its creation time) before
// its metadata file is written; "import-progress" {1, 1} as the importer has it.
// Errors: the importer's text, the reader's text, "{EXT} files are not
// supported" for any other extension.
std::expected<Ingested, std::string> ingest_file(const DbHandle& db, const fs::path& vault, App& app,
                                                 const fs::path& path);
// As `ingest_file` with the extension given instead of read from the name
// (`ext` lower-case or empty) and what the caller knows in `origin` (the name
// the item takes, its collection, the progress to step). `from_file` and, for
// raster pictures without one given, `file_time` are filled in here.
std::expected<Ingested, std::string> ingest_file_as(const DbHandle& db, const fs::path& vault, App& app,
                                                    const fs::path& path, std::string_view ext, Origin origin);

// The batch importer: raster pictures are read, hashed, measured and stored on
// the parallel worker pool, inserted in one catalog transaction (contents that
// already have a row only get their EXIF facts, animation flag and thumbnails
// again), then their thumbnails are made on the pool with "import-progress" for
// every 16th and the last; videos and then natively rendered and font files
// follow one by one ("video-skipped", "raw-skipped" report failures).
// Answers how many items the call added: content the catalog already held
// (even in the trash, where it stays) is not counted. Unreadable or undecodable
// raster files are dropped silently. Error: the database's message when the
// transaction fails (no row of the batch stays; stored originals do).
// Each item's metadata file is written as soon as its row is final, so the
// items of a batch have their durable record right after the import.
// Blocks until done: run it on a task.
std::expected<int64_t, std::string> import_file_list(App& app, AppState& state, std::span<const fs::path> paths);

// Walks `folder` depth first, without following links, skipping what cannot be
// read, and imports the regular files `is_importable` accepts. The walk never
// enters the open vault, a registered vault, Corvane's configuration, data and
// cache folders and its private temporary folder, or a file system the kernel
// makes up (proc, sysfs, cgroup...); a `folder` inside one of them imports
// nothing and answers 0. Answers what import_file_list answers.
std::expected<int64_t, std::string> import_folder(App& app, AppState& state, const fs::path& folder);

// An Eagle library (a folder holding metadata.json, or whose parent does, or
// named *.library) goes to the Eagle importer; any other folder to
// `import_folder`.
std::expected<int64_t, std::string> import_any(App& app, AppState& state, const fs::path& folder);

// Links item `id` to collection `folder_id` (a failure is ignored) and rewrites
// its metadata file; nothing without a collection. Takes the catalog lock.
void add_to_folder(const DbHandle& db, const fs::path& vault, int64_t id, std::optional<int64_t> folder_id);

// ---- drops and the clipboard ------------------------------------------------------
//
// A dropped file arrives in Base64 slices, appended to a transfer file named
// "corvane_drop_{token}" in the process's private temporary folder, and is
// imported by `drop_commit`. The token is checked before it names a file; the
// transfer file is created exclusively and never through a link.

// The transfer file of `token`. Error "invalid transfer": an empty token, one
// longer than 80 bytes, or one holding "/" or a NUL byte.
std::expected<fs::path, std::string> drop_tmp(std::string_view token);

// The extension of a dropped file name: the text after the last dot (the whole
// name without one), lower-cased, kept only when it is 1 to 16 ASCII letters or
// digits; empty otherwise.
std::string dropped_ext(std::string_view name);

// Removes transfer files that earlier runs left in their private temporary
// folders and that have not been written for an hour, passing over `own`, this
// run's folder. Start-up runs it once, on a thread of its own.
void sweep_transfers(const fs::path& own);

}  // namespace import

// The commands of file import, drops and the clipboard (see the functions they
// call above for what each does).
namespace importcmd {

// Answers the items imported (files that became new items, plus what folders
// brought); when none, the last error, else 0. Links the files (not folders)
// to `folder_id`. Files next to each other in the list are imported in
// parallel, each as `ingest_file` imports it; folders one at a time in their
// place. "import-progress" {k, n} after each file, n the length of the list
// and k the paths done so far, in order (a folder counts without an event of
// its own here: its import reports on its own).
std::expected<int64_t, std::string> import_paths(App& app, AppState& state, std::vector<std::string> paths,
                                                 std::optional<int64_t> folder_id);
std::expected<int64_t, std::string> import_any(App& app, AppState& state, std::string folder);
std::expected<int64_t, std::string> import_folder(App& app, AppState& state, std::string folder);

// Starts (or restarts) transfer `token` with an empty file. `name` is unused.
std::expected<void, std::string> drop_begin(std::string token, std::string name);
// Appends one decoded slice. Errors: "invalid transfer", the decoder's text
// (nothing appended), the file system's text (also when not begun).
std::expected<void, std::string> drop_append(std::string token, std::string data);
// Imports the transfer file under the dropped name's extension and deletes it;
// a new item takes the dropped name; the item joins `folder_id`.
std::expected<Ingested, std::string> drop_commit(App& app, AppState& state, std::string token, std::string name,
                                                 std::optional<int64_t> folder_id);
// One whole dropped file in one message; videos are refused ("Videos can't be
// dropped yet. Use File → Import…"); the item keeps its importer's name.
std::expected<Ingested, std::string> import_dropped_file(App& app, AppState& state, std::string name,
                                                         std::string data);
// A pasted picture, with the address it came from (blank counts as none; at
// most 1 MiB: "An address can have at most 1 MiB of text.").
std::expected<Ingested, std::string> import_clipboard_image(App& app, AppState& state, std::string data,
                                                            std::optional<std::string> source);
// The path set aside for import at this start, handed out once; then null.
std::optional<std::string> take_pending_import(AppState& state);

}  // namespace importcmd

// The animation flag for GIF and WebP items that have none yet (not in the
// trash). Reads each stored file outside the lock; an unreadable file is left
// for the next start. Start-up runs it once on a thread of its own.
void backfill_animated(const DbHandle& db, const std::filesystem::path& vault);

// The picture file that shows item `item` (the agent server opens it): the
// record's own thumbnail path when it carries a non-empty one, nothing when it
// carries an empty one, else the grid thumbnail in the vault's `thumbs` folder
// (nothing when the record's digest is not one, so no other file is named).
std::optional<std::filesystem::path> asset_thumb_abs(const std::filesystem::path& vault, const browse::AssetDto& item);

// Command `set_asset_thumb`: replaces item `asset_id`'s thumbnails and palette
// with the picture in `data` (Base64, optionally a data URL). The new files
// replace the old ones only once they are complete. Errors: the Base64
// decoder's text, the picture decoder's text, the database's message ("Query
// returned no rows" for an unknown item), the thumbnail writer's text.
std::expected<void, std::string> set_asset_thumb(AppState& state, int64_t asset_id, std::string data);
