// Imports of videos, fonts and of the natively rendered formats (SVG, PDF,
// HEIC, HEIF, AVIF, camera raw). Font facts and specimen cards belong to the
// font module. Rendering and poster frames belong
// to the vector and video modules; thumbnails to thumbs.cpp; stored originals to
// library.cpp; metadata files to sidecar.
#include <xxhash.h>

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "ai/ai.hpp"
#include "store/db.hpp"
#include "media/exif.hpp"
#include "media/font.hpp"
#include "import/import.hpp"
#include "store/library.hpp"
#include "store/library_items.hpp"
#include "base/logger.hpp"
#include "store/sidecar.hpp"
#include "store/sqlite.hpp"
#include "base/util.hpp"
#include "store/library_vault.hpp"
#include "media/vector.hpp"
#include "media/video.hpp"

namespace import {

namespace {

constexpr std::string_view kTarget = "Corvane::import";
// A video whose poster frame has no readable size is stored with this ratio.
constexpr double kVideoDefaultRatio = 16.0 / 9.0;

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

std::string ext_lower(const fs::path& p) {
  std::string e = p.extension().string();
  if (!e.empty()) e.erase(0, 1);
  return util::valid_utf8(e) ? util::ascii_lower(e) : std::string();
}

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

std::optional<std::string> palette_text(const std::expected<thumbs::Palette, std::string>& p, std::string_view hash) {
  if (!p) {
    logger::warn(kTarget, "thumbnails failed for {}: {}", hash, p.error());
    return std::nullopt;
  }
  return nlohmann::json(*p).dump();
}

// Known content: the item is brought back
// from the trash when it was there, which counts as new and gives it the name
// the caller has for it; it joins the caller's collection; its metadata file is
// rewritten when one of these changed it. Nothing else of the row changes. A
// failed statement counts as no change.
Ingested known(sql::Connection& conn, const fs::path& vault, int64_t id, const Origin& origin) {
  library::items::Writer w(conn);
  auto revived = w.revive(id);
  const bool back = revived && *revived;
  if (back && origin.name) (void)w.rename(id, *origin.name, std::nullopt);
  bool linked = false;
  if (origin.folder_id) linked = w.link(id, *origin.folder_id) && conn.changes() > 0;
  if (back || linked) library::items::publish(conn, vault, id);
  return Ingested{id, back};
}

// The row of `hash` as `known` leaves it; nothing when no row holds it. A
// failed query counts as no row.
std::optional<Ingested> existing(const DbHandle& db, const fs::path& vault, std::string_view hash,
                                 const Origin& origin) {
  auto conn = db->lock();
  auto id = library::items::Writer(*conn).find(hash);
  if (!id || !*id) return std::nullopt;
  return known(*conn, vault, **id, origin);
}

// The insert of a finished item (its thumbnails made, `thumbs` 'done'), its
// collection, and its metadata file: the row is final. Content that another
// import put there first meanwhile is answered as known content.
std::expected<Ingested, std::string> add_final(const DbHandle& db, const fs::path& vault,
                                               const library::items::NewItem& item, const Origin& origin) {
  auto conn = db->lock();
  library::items::Writer w(*conn);
  auto added = w.add(item);
  if (!added) return std::unexpected(added.error());
  if (!added->inserted) return known(*conn, vault, added->id, origin);
  if (origin.folder_id) (void)w.link(added->id, *origin.folder_id);
  library::items::publish(*conn, vault, added->id);
  return Ingested{added->id, true};
}

}  // namespace

std::expected<Ingested, std::string> ingest_video(const DbHandle& db, const fs::path& vault, const fs::path& path,
                                                  const Origin& origin) {
  namespace items = library::items;
  // A vault being moved takes this exclusively: nothing new lands in the folder it copies.
  std::shared_lock writers(library::vault_writers());
  const std::string ext = ext_lower(path);
  auto hash = video::hash_file(path);
  if (!hash) return std::unexpected("Could not read this video");
  if (auto hit = existing(db, vault, *hash, origin)) return *hit;

  auto rel = library::copy_in(vault, *hash, ext, path);
  if (!rel) return std::unexpected(rel.error());

  const fs::path frame = util::private_temp_dir() / fmt::format("corvane_{}.jpg", *hash);
  auto got = video::frame_and_duration(path, frame);
  std::error_code ec;
  if (!got.frame) {
    fs::remove(frame, ec);
    // The stored copy stays: a later import with ffmpeg installed finds it.
    return std::unexpected(video::no_frame_message(ext));
  }
  items::NewItem item;
  if (auto head = thumbs::decode_file(frame, "jpg")) {
    auto size = thumbs::upright_size(*head);
    item.width = size.width;
    item.height = size.height;
  }
  item.ratio = items::ratio_of(item.width, item.height, kVideoDefaultRatio);
  item.palette = palette_text(thumbs::process(frame, vault / "thumbs", *hash), *hash);
  fs::remove(frame, ec);

  const auto bytes = fs::file_size(path, ec);
  const std::string file_name = path.filename().string();
  item.hash = *hash;
  item.path = *rel;
  item.name = origin.name.value_or(util::utf8_lossy(file_name));
  item.format = ext;
  item.size = ec ? 0 : int64_t(bytes);
  item.duration = got.duration;
  item.thumbs = items::ThumbState::Done;
  item.created_at = util::unix_seconds();
  item.file_created_at = items::file_created({.file_time = library::ctime_secs(path)});
  return add_final(db, vault, item, origin);
}

std::expected<Ingested, std::string> ingest_video(const DbHandle& db, const fs::path& vault, const fs::path& path) {
  return ingest_video(db, vault, path, Origin{});
}

std::expected<Ingested, std::string> ingest_vector(const DbHandle& db, const fs::path& vault, App& app,
                                                   std::span<const uint8_t> bytes, std::string_view name,
                                                   std::string_view ext, const Origin& origin) {
  namespace items = library::items;
  std::shared_lock writers(library::vault_writers());
  const std::string hash = fmt::format("{:016x}", XXH3_64bits(bytes.data(), bytes.size()));
  if (auto hit = existing(db, vault, hash, origin)) return *hit;

  // Whether this call puts the file there decides whether a failed render may
  // take it away again.
  const bool was_stored = entry_exists(vault / "originals" / hash.substr(0, 2) / fmt::format("{}.{}", hash, ext));
  auto rel = library::store_bytes(vault, hash, ext, bytes);
  if (!rel) return std::unexpected(rel.error());
  const fs::path path = vault / *rel;

  auto picture = vector::render(path, ext);
  if (!picture) {
    if (!was_stored) {
      // Only while no row uses the file: an import of the same content running
      // at the same time must keep its original.
      auto conn = db->lock();
      auto st = conn->prepare("SELECT 1 FROM assets WHERE hash = ?1 OR path = ?2");
      if (st) {
        st->bind_all(hash, *rel);
        auto row = st->step();
        std::error_code ec;
        if (row && !*row) fs::remove(path, ec);
      }
    }
    return std::unexpected(fmt::format("Could not render this {} file", upper(ext)));
  }

  items::NewItem item;
  const auto shown = thumbs::upright_size(*picture);
  item.width = shown.width;
  item.height = shown.height;
  if (vector::is_raw_ext(ext)) {
    if (auto dims = vector::raw_dimensions(path)) {
      item.width = dims->first;
      item.height = dims->second;
    }
  }
  item.ratio = items::ratio_of(item.width, item.height);
  item.palette = palette_text(thumbs::process_image(*picture, vault / "thumbs", hash), hash);

  // EXIF facts for the photographic formats, read before the row is written so
  // that the row is final (and its metadata file right) at once; SVG and PDF
  // items get none.
  const bool photographic = ext == "heic" || ext == "heif" || ext == "avif" || vector::is_raw_ext(ext);
  std::optional<exif::Facts> facts;
  if (photographic) {
    facts = exif::extract(path);
    item.exif = facts ? facts->json : std::string("{}");
  }
  const int64_t now = util::unix_seconds();
  item.hash = hash;
  item.path = *rel;
  item.name = origin.name.value_or(std::string(name));
  item.format = std::string(ext);
  item.size = int64_t(bytes.size());
  item.thumbs = items::ThumbState::Done;
  item.created_at = now;
  item.file_created_at = items::file_created({.taken = facts ? facts->taken : std::nullopt,
                                              .file_time = origin.file_time,
                                              .otherwise = origin.batch ? std::nullopt : std::optional(now)});
  auto got = add_final(db, vault, item, origin);
  if (got && got->created && origin.progress) origin.progress->step();
  if (got && got->created) ai::auto_curate(app, got->id);
  return got;
}

std::expected<Ingested, std::string> ingest_vector(const DbHandle& db, const fs::path& vault, App& app,
                                                   std::span<const uint8_t> bytes, std::string_view name,
                                                   std::string_view ext) {
  Progress one(app, 1);
  Origin origin;
  origin.progress = &one;
  return ingest_vector(db, vault, app, bytes, name, ext, origin);
}

namespace {

// Removes a stored original that a failed import put there, unless a row holds
// its content or path: an import of the same content running at the same time
// must keep its original.
void unstore(const DbHandle& db, const fs::path& vault, std::string_view hash, const std::string& rel) {
  auto conn = db->lock();
  auto st = conn->prepare("SELECT 1 FROM assets WHERE hash = ?1 OR path = ?2");
  if (!st) return;
  st->bind_all(hash, rel);
  auto row = st->step();
  std::error_code ec;
  if (row && !*row) fs::remove(vault / rel, ec);
}

}  // namespace

std::expected<Ingested, std::string> ingest_font(const DbHandle& db, const fs::path& vault, App& app,
                                                 std::span<const uint8_t> bytes, std::string_view ext) {
  namespace items = library::items;
  auto meta = font::meta_from_bytes(bytes);
  if (!meta) return std::unexpected(meta.error());
  std::shared_lock writers(library::vault_writers());
  const std::string hash = fmt::format("{:016x}", XXH3_64bits(bytes.data(), bytes.size()));
  if (auto hit = existing(db, vault, hash, Origin{})) return *hit;

  const bool was_stored = entry_exists(vault / "originals" / hash.substr(0, 2) / fmt::format("{}.{}", hash, ext));
  auto rel = library::store_bytes(vault, hash, ext, bytes);
  if (!rel) return std::unexpected(rel.error());

  auto card = font::render_specimen(vault / *rel, *meta);
  if (!card) {
    if (!was_stored) unstore(db, vault, hash, *rel);
    return std::unexpected(fmt::format("Could not render a specimen for {}", meta->family));
  }

  items::NewItem item;
  item.palette = palette_text(thumbs::process_image(*card, vault / "thumbs", hash), hash);
  const int64_t now = util::unix_seconds();
  item.hash = hash;
  item.path = *rel;
  item.name = fmt::format("{} {}.{}", meta->family, meta->style, ext);
  item.format = std::string(ext);
  item.kind = "font";
  item.width = 1200;
  item.height = 900;
  item.ratio = items::ratio_of(item.width, item.height);
  item.size = int64_t(bytes.size());
  item.title = meta->family;
  item.description = font::summary(*meta);
  item.thumbs = items::ThumbState::Done;
  item.created_at = now;
  item.file_created_at = now;

  Ingested got;
  {
    auto conn = db->lock();
    items::Writer w(*conn);
    auto added = w.add(item);
    if (!added) return std::unexpected(added.error());
    // Another import of the same content got there first: its row stands, and
    // this call made nothing new.
    if (!added->inserted) return known(*conn, vault, added->id, Origin{});
    auto st = conn->prepare(
        "INSERT OR REPLACE INTO fonts (asset_id, family, style, postscript, weight, width, italic, monospaced, "
        "variable, glyphs, scripts, designer, foundry, license, version) "
        "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15)");
    if (!st) return std::unexpected(st.error());
    st->bind_all(added->id, meta->family, meta->style, meta->postscript, int64_t(meta->weight), int64_t(meta->width),
                 int64_t(meta->italic), int64_t(meta->monospaced), int64_t(meta->variable), int64_t(meta->glyphs),
                 fmt::format("{}", fmt::join(meta->scripts, ", ")), meta->designer, meta->foundry, meta->license,
                 meta->version);
    if (auto ran = st->run(); !ran) return std::unexpected(ran.error());
    got = Ingested{added->id, true};
    // The metadata file before the progress event: an item the page was told
    // about survives a crash that takes the catalog with it.
    items::publish(*conn, vault, got.id);
  }
  (void)app.emit("import-progress", nlohmann::json{{"done", 1}, {"total", 1}});
  return got;
}

}  // namespace import
