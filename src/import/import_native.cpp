// Imports of videos and of the natively rendered formats (SVG, PDF, HEIC, HEIF,
// AVIF, camera raw). Rendering and poster frames belong
// to the vector and video modules; thumbnails to thumbs.cpp; stored originals to
// library.cpp; metadata files to sidecar.
#include <xxhash.h>

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "store/db.hpp"
#include "media/exif.hpp"
#include "import/import.hpp"
#include "store/library.hpp"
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

std::expected<std::optional<int64_t>, std::string> find_hash(sql::Connection& conn, std::string_view hash) {
  auto st = conn.prepare("SELECT id FROM assets WHERE hash = ?1");
  if (!st) return std::unexpected(st.error());
  st->bind_all(hash);
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<int64_t>();
  return std::optional<int64_t>(st->column_int64(0));
}

// The row of `hash`, brought back from the trash when it was there; nothing
// when no row holds it. A failed query counts as no row.
std::optional<Ingested> existing(const DbHandle& db, const fs::path& vault, std::string_view hash) {
  auto conn = db->lock();
  auto id = find_hash(*conn, hash);
  if (!id || !*id) return std::nullopt;
  auto [same, revived] = dedup_hit(*conn, vault, **id);
  return Ingested{same, revived};
}

// After the insert: our row when it really was inserted, else the row that
// another import of the same content put there first (created only when it
// came back from the trash).
std::expected<Ingested, std::string> inserted_or_existing(sql::Connection& conn, const fs::path& vault,
                                                          std::string_view hash, bool inserted) {
  auto id = find_hash(conn, hash);
  if (!id) return std::unexpected(id.error());
  if (!*id) return std::unexpected("Query returned no rows");
  if (!inserted) {
    auto [same, revived] = dedup_hit(conn, vault, **id);
    return Ingested{same, revived};
  }
  const int64_t ids[] = {**id};
  sidecar::touch(conn, vault, ids);
  return Ingested{**id, true};
}

std::optional<std::string> palette_text(const std::expected<thumbs::Palette, std::string>& p, std::string_view hash) {
  if (!p) {
    logger::warn(kTarget, "thumbnails failed for {}: {}", hash, p.error());
    return std::nullopt;
  }
  return nlohmann::json(*p).dump();
}

}  // namespace

std::expected<Ingested, std::string> ingest_video(const DbHandle& db, const fs::path& vault, const fs::path& path) {
  // A vault being moved takes this exclusively: nothing new lands in the folder it copies.
  std::shared_lock writers(library::vault_writers());
  const std::string ext = ext_lower(path);
  auto hash = video::hash_file(path);
  if (!hash) return std::unexpected("Could not read this video");
  if (auto hit = existing(db, vault, *hash)) return *hit;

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
  int width = 0, height = 0;
  if (auto head = thumbs::decode_file(frame, "jpg")) {
    auto size = thumbs::upright_size(*head);
    width = size.width;
    height = size.height;
  }
  const double ratio = height == 0 ? kVideoDefaultRatio : double(width) / double(height);
  auto palette = palette_text(thumbs::process(frame, vault / "thumbs", *hash), *hash);
  fs::remove(frame, ec);

  const auto bytes = fs::file_size(path, ec);
  const int64_t size = ec ? 0 : int64_t(bytes);
  const std::string file_name = path.filename().string();
  const std::string name = util::valid_utf8(file_name) ? file_name : std::string();

  auto conn = db->lock();
  auto created = library::ctime_secs(path);
  auto ins = conn->prepare(
      "INSERT OR IGNORE INTO assets\n"
      "(hash, path, name, format, width, height, ratio, size, palette, duration, thumb_status, created_at, "
      "file_created_at)\n"
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,'done', strftime('%s','now'), ?11)");
  if (!ins) return std::unexpected(ins.error());
  ins->bind_all(*hash, *rel, name, ext, width, height, ratio, size, palette, got.duration, created);
  if (auto r = ins->run(); !r) return std::unexpected(r.error());
  return inserted_or_existing(*conn, vault, *hash, conn->changes() > 0);
}

std::expected<Ingested, std::string> ingest_vector(const DbHandle& db, const fs::path& vault, App& app,
                                                   std::span<const uint8_t> bytes, std::string_view name,
                                                   std::string_view ext) {
  std::shared_lock writers(library::vault_writers());
  const std::string hash = fmt::format("{:016x}", XXH3_64bits(bytes.data(), bytes.size()));
  if (auto hit = existing(db, vault, hash)) return *hit;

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

  const auto shown = thumbs::upright_size(*picture);
  int64_t width = shown.width, height = shown.height;
  if (vector::is_raw_ext(ext)) {
    if (auto dims = vector::raw_dimensions(path)) {
      width = dims->first;
      height = dims->second;
    }
  }
  const double ratio = height == 0 ? 1.0 : double(width) / double(height);
  auto palette = palette_text(thumbs::process_image(*picture, vault / "thumbs", hash), hash);

  int64_t id = 0;
  {
    auto conn = db->lock();
    auto ins = conn->prepare(
        "INSERT OR IGNORE INTO assets\n"
        "(hash, path, name, format, width, height, ratio, size, palette, thumb_status, created_at, "
        "file_created_at)\n"
        "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,'done', strftime('%s','now'), strftime('%s','now'))");
    if (!ins) return std::unexpected(ins.error());
    ins->bind_all(hash, *rel, std::string(name), std::string(ext), width, height, ratio, int64_t(bytes.size()),
                  palette);
    if (auto r = ins->run(); !r) return std::unexpected(r.error());
    if (conn->changes() == 0) return inserted_or_existing(*conn, vault, hash, false);
    auto found = find_hash(*conn, hash);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected("Query returned no rows");
    id = **found;
  }

  const bool photographic = ext == "heic" || ext == "heif" || ext == "avif" || vector::is_raw_ext(ext);
  if (photographic) {
    auto conn = db->lock();
    exif::store_for(*conn, id, path);
  }
  (void)app.emit("import-progress", nlohmann::json{{"done", 1}, {"total", 1}});
  {
    auto conn = db->lock();
    const int64_t ids[] = {id};
    sidecar::touch(*conn, vault, ids);
  }
  return Ingested{id, true};
}

}  // namespace import
