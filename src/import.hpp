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

#include <nlohmann/json.hpp>

#include "app.hpp"
#include "thumbs.hpp"

namespace sql {
class Connection;
}
struct AssetDto;

// The answer of every command that imports one file, one set of bytes or one
// address: the item, and whether it is new to the library (also when it came
// back from the trash).
struct Ingested {
  int64_t id = 0;
  bool created = false;
};
// {"id": ..., "created": ...}, in that order.
nlohmann::ordered_json to_json(const Ingested& i);

namespace import {

namespace fs = std::filesystem;

// The extension of the picture format the leading bytes announce: "png", "jpg",
// "gif", "webp", "tiff" or "bmp". Errors: "Unrecognized image format" (no
// signature, an empty buffer) and "Unsupported image format" (a known format we
// do not store: DDS, ICO, Radiance HDR, AVIF, OpenEXR, QOI, PNM, farbfeld).
std::expected<std::string, std::string> sniff(std::span<const uint8_t> bytes);

// Stores one picture as an item, or answers the item that holds the same bytes
// (reviving it from the trash, filling an empty source address). New items get
// their original under `originals`, thumbnails, palette, EXIF facts, animation
// flag and metadata file, and the events "paste-stage" and "import-progress".
// `source`: the address the picture came from; blank counts as none.
// Errors: the sniffing texts, the decoder's text, "Empty image", the file
// system's text, the database's message. Blocks until done: call it off the
// GTK thread.
std::expected<Ingested, std::string> ingest(const DbHandle& db, const fs::path& vault, App& app,
                                            std::span<const uint8_t> bytes, std::optional<std::string> source);
inline std::expected<Ingested, std::string> ingest(const DbHandle& db, const fs::path& vault, App& app,
                                                   std::string_view bytes, std::optional<std::string> source) {
  return ingest(db, vault, app, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                std::move(source));
}

// Stores one video file as an item (original, poster-frame thumbnails,
// metadata file), or answers the item that holds the same bytes. Reads the
// file from `path`; used by the file importers for video extensions.
// Errors: the reader's, the frame extractor's or the database's text.
std::expected<Ingested, std::string> ingest_video(const DbHandle& db, const fs::path& vault, const fs::path& path);

// Stores one file of a format that needs a renderer of our own (SVG, PDF,
// HEIC/HEIF/AVIF, camera raw): `ext` is the lower-case extension that names
// the format, `name` the file's name (for the item's name). Answers like
// `ingest`. Errors: the renderer's text, the file system's, the database's.
std::expected<Ingested, std::string> ingest_vector(const DbHandle& db, const fs::path& vault, App& app,
                                                   std::span<const uint8_t> bytes, std::string_view name,
                                                   std::string_view ext);

// Takes item `id` out of the trash when it is there and rewrites its metadata
// file. Answers (id, revived). A failure counts as not revived.
// REQUIRES: `conn` is the locked read-write connection.
std::pair<int64_t, bool> dedup_hit(sql::Connection& conn, const fs::path& vault, int64_t id);

// thumbs::process, with any failure turned into "no palette".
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

}  // namespace import

// The animation flag for GIF and WebP items that have none yet (not in the
// trash). Reads each stored file outside the lock; an unreadable file is left
// for the next start. Start-up runs it once on a thread of its own.
void backfill_animated(const DbHandle& db, const std::filesystem::path& vault);

// The picture file that shows item `item` (the agent server opens it): the
// record's own thumbnail path when it carries a non-empty one, nothing when it
// carries an empty one, else the grid thumbnail in the vault's `thumbs` folder
// (nothing when the record's digest is not one, so no other file is named).
std::optional<std::filesystem::path> asset_thumb_abs(const std::filesystem::path& vault, const AssetDto& item);

// Command `set_asset_thumb`: replaces item `asset_id`'s thumbnails and palette
// with the picture in `data` (Base64, optionally a data URL). The new files
// replace the old ones only once they are complete. Errors: the Base64
// decoder's text, the picture decoder's text, the database's message ("Query
// returned no rows" for an unknown item), the thumbnail writer's text.
std::expected<void, std::string> set_asset_thumb(AppState& state, int64_t asset_id, std::string data);
