// Single-picture ingest, the thumbnail repair pass and the catalog side of
// thumbnails (replacing an item's thumbnails, the animation back-fill). The
// thumbnail files themselves belong to thumbs.cpp, EXIF facts to exif.cpp,
// stored originals to library.cpp and metadata files to sidecar.
#include "import/import.hpp"


#include <xxhash.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ai/ai.hpp"
#include "base/background.hpp"
#include "base/base64.hpp"
#include "library/browse.hpp"
#include "store/db.hpp"
#include "media/exif.hpp"
#include "media/font.hpp"
#include "store/library.hpp"
#include "store/library_items.hpp"
#include "base/logger.hpp"
#include "store/sidecar.hpp"
#include "store/sqlite.hpp"
#include "base/util.hpp"
#include "store/library_vault.hpp"
#include "media/video.hpp"

nlohmann::ordered_json to_json(const Ingested& i) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = i.id;
  j["created"] = i.created;
  return j;
}

namespace import {

namespace {

constexpr std::string_view kTarget = "Corvane::import";
// Progress of the parallel remakes is reported for every this many items (and
// the last), so a pass over thousands of items does not flood the page.
constexpr int kProgressEvery = 16;

struct Signature {
  std::string_view lead;   // bytes that must match
  size_t at = 0;           // where they start
  const char* ext;         // nullptr: a format we recognise but do not store
};

// Tried in order; the first match decides.
const std::array<Signature, 16>& signatures() {
  using namespace std::string_view_literals;
  static const std::array<Signature, 16> table = {{
      {"\x89PNG\r\n\x1a\n"sv, 0, "png"},
      {"\xFF\xD8\xFF"sv, 0, "jpg"},
      {"GIF89a"sv, 0, "gif"},
      {"GIF87a"sv, 0, "gif"},
      {"RIFF"sv, 0, "webp"},  // and "WEBP" at 8, checked below
      {"MM\x00*"sv, 0, "tiff"},
      {"II*\x00"sv, 0, "tiff"},
      {"DDS "sv, 0, nullptr},
      {"BM"sv, 0, "bmp"},
      {"\x00\x00\x01\x00"sv, 0, nullptr},
      {"#?RADIANCE"sv, 0, nullptr},
      {"ftypavif"sv, 4, nullptr},
      {"\x76\x2F\x31\x01"sv, 0, nullptr},
      {"qoif"sv, 0, nullptr},
      {"P"sv, 0, nullptr},  // and "1".."7" at 1, checked below
      {"farbfeld"sv, 0, nullptr},
  }};
  return table;
}

bool has_at(std::span<const uint8_t> b, size_t at, std::string_view lead) {
  return b.size() >= at + lead.size() && std::memcmp(b.data() + at, lead.data(), lead.size()) == 0;
}

std::string hash_hex(std::span<const uint8_t> bytes) {
  return fmt::format("{:016x}", XXH3_64bits(bytes.data(), bytes.size()));
}

bool blank(std::string_view s) {
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string palette_json(const std::optional<thumbs::Palette>& p) {
  return nlohmann::json(p ? *p : thumbs::Palette{}).dump();
}

}  // namespace

std::expected<std::string, std::string> sniff(std::span<const uint8_t> bytes) {
  for (const auto& s : signatures()) {
    if (!has_at(bytes, s.at, s.lead)) continue;
    if (s.lead == "RIFF" && !has_at(bytes, 8, "WEBP")) continue;
    if (s.lead == "P" && !(bytes.size() >= 2 && bytes[1] >= '1' && bytes[1] <= '7')) continue;
    if (!s.ext) return std::unexpected("Unsupported image format");
    return std::string(s.ext);
  }
  return std::unexpected("Unrecognized image format");
}

std::pair<int64_t, bool> dedup_hit(sql::Connection& conn, const fs::path& vault, int64_t id) {
  library::items::Writer w(conn);
  auto revived = w.revive(id);
  if (!revived || !*revived) return {id, false};
  library::items::publish(conn, vault, id);
  return {id, true};
}

namespace {
// A video's thumbnails come from its poster frame, taken into a file of our own.
std::expected<thumbs::Palette, std::string> video_thumbs(const fs::path& original, const fs::path& thumbs_dir,
                                                         std::string_view hash) {
  auto frame = util::create_temp_file("_frame.jpg");
  if (!frame) return std::unexpected(frame.error());
  auto got = video::frame_and_duration(original, *frame);
  std::expected<thumbs::Palette, std::string> p = std::unexpected(std::string("no frame"));
  if (got.frame) p = thumbs::process(*frame, thumbs_dir, hash);
  std::error_code ec;
  fs::remove(*frame, ec);
  return p;
}
}  // namespace

std::optional<thumbs::Palette> thumbs_process(const fs::path& original, const fs::path& thumbs_dir,
                                              std::string_view hash) {
  std::string ext = original.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  auto p = video::is_video_ext(ext) ? video_thumbs(original, thumbs_dir, hash)
                                    : thumbs::process(original, thumbs_dir, hash);
  if (!p) {
    logger::warn(kTarget, "thumbnails failed for {}: {}", hash, p.error());
    return std::nullopt;
  }
  return std::move(*p);
}

std::expected<Ingested, std::string> ingest(const DbHandle& db, const fs::path& vault, App& app,
                                            std::span<const uint8_t> bytes, const Origin& origin) {
  namespace items = library::items;
  // A vault being moved takes this exclusively: nothing new lands in the folder it copies.
  std::shared_lock writers(library::vault_writers());
  std::optional<std::string> source = origin.source;
  if (source && blank(*source)) source.reset();

  // 1-3: sniff, decode whole with that format's decoder, size as shown. The
  // decode is kept for the thumbnails, which then need no second one.
  auto ext = sniff(bytes);
  if (!ext) return std::unexpected(ext.error());
  auto picture = thumbs::decode_whole(bytes, *ext);
  if (!picture) return std::unexpected(picture.error());
  if (picture->size.width == 0 || picture->size.height == 0) return std::unexpected("Empty image");

  // 4-6: name by content, store the original once.
  const std::string hash = hash_hex(bytes);
  auto rel = library::store_bytes(vault, hash, *ext, bytes);
  if (!rel) return std::unexpected(rel.error());
  const fs::path original = vault / *rel;

  // The row is written final (its EXIF facts and animation flag, the caller's
  // name and file time with it), so that its metadata file is written at once
  // and never carries a name the item then loses. The palette and the thumbnail
  // state follow with the thumbnails; they are not
  // in the metadata file.
  const int64_t now = util::unix_seconds();
  const std::optional<exif::Facts> facts = exif::extract(original);
  items::NewItem item;
  item.hash = hash;
  item.path = *rel;
  item.name = origin.name.value_or(fmt::format("pasted-{}.{}", hash, *ext));
  item.format = *ext;
  item.width = picture->size.width;
  item.height = picture->size.height;
  item.ratio = items::ratio_of(item.width, item.height);
  item.size = int64_t(bytes.size());
  item.source_url = source;
  item.created_at = now;
  item.file_created_at = items::file_created(
      {.taken = facts ? facts->taken : std::nullopt, .file_time = origin.file_time, .otherwise = now, .file_first = true});
  item.exif = facts ? facts->json : std::string("{}");
  item.animated = thumbs::is_animated(*ext, bytes);

  // 7-8: insert ('pending'), or answer the item that holds these bytes; then
  // the collection and the metadata file (12).
  int64_t id = 0;
  {
    auto conn = db->lock();
    items::Writer w(*conn);
    auto added = w.add(item);
    if (!added) return std::unexpected(added.error());
    id = added->id;
    if (!added->inserted) {
      if (source) (void)w.fill_source(hash, *source);
      // Brought back from the trash, it counts as new and takes the caller's name.
      auto revived = w.revive(id);
      const bool back = revived && *revived;
      if (back && origin.name) (void)w.rename(id, *origin.name, origin.file_time);
      if (origin.folder_id) (void)w.link(id, *origin.folder_id);
      items::publish(*conn, vault, id);
      return Ingested{id, back};
    }
    if (origin.folder_id) (void)w.link(id, *origin.folder_id);
    items::publish(*conn, vault, id);
  }

  // 9: thumbnails and palette, without the lock. The stage text is for bytes
  // pasted or dropped as bytes; a file import has no such stage.
  if (!origin.from_file) (void)app.emit("paste-stage", "Generating thumbnail…");
  std::optional<thumbs::Palette> palette;
  if (auto p = thumbs::process_decoded(*picture, vault / "thumbs", hash))
    palette = std::move(*p);
  else
    logger::warn(kTarget, "thumbnails failed for {}: {}", hash, p.error());
  picture = thumbs::Decoded();  // the pixels are not needed any more

  // 10: palette and state.
  {
    auto conn = db->lock();
    std::optional<std::string> pal = palette ? std::optional(palette_json(palette)) : std::nullopt;
    if (auto r = items::Writer(*conn).thumbs_done(hash, pal); !r) return std::unexpected(r.error());
  }

  // 11: progress.
  if (origin.progress) origin.progress->step();
  // 13: the curator's look at the new item, now that its grid thumbnail exists.
  ai::auto_curate(app, id);
  return Ingested{id, true};
}

std::expected<Ingested, std::string> ingest(const DbHandle& db, const fs::path& vault, App& app,
                                            std::span<const uint8_t> bytes, std::optional<std::string> source) {
  Progress one(app, 1);
  Origin origin;
  origin.source = std::move(source);
  origin.progress = &one;
  return ingest(db, vault, app, bytes, origin);
}

// ---- the repair pass ------------------------------------------------------------

namespace {

struct Item {
  std::string hash;
  fs::path original;
};

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

std::string ext_lower(const fs::path& p) {
  std::string e = p.extension().string();
  if (!e.empty()) e.erase(0, 1);
  return util::valid_utf8(e) ? util::ascii_lower(e) : std::string();
}

bool is_font_ext(std::string_view e) { return e == "ttf" || e == "otf" || e == "ttc" || e == "otc"; }

// The thumbnails and palette of a font item, from a specimen card drawn anew;
// nothing when the file cannot be read or parsed or the card not drawn.
std::optional<thumbs::Palette> font_card(const fs::path& original, const fs::path& thumbs_dir,
                                         const std::string& hash) {
  std::optional<font::FontMeta> meta;
  {
    // Dropped before the card is drawn: the drawing reads the file again, and
    // the repair pass runs one item per core.
    auto bytes = thumbs::read_regular_file(original);
    if (!bytes) return std::nullopt;
    auto parsed = font::meta_from_bytes(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
    if (parsed) meta = std::move(*parsed);
  }
  if (!meta) return std::nullopt;
  auto card = font::render_specimen(original, *meta);
  if (!card) return std::nullopt;
  auto palette = thumbs::process_image(*card, thumbs_dir, hash);
  if (!palette) return std::nullopt;
  return std::move(*palette);
}

void run_pass(const DbHandle& db, const fs::path& vault, App& app) {
  const fs::path thumbs_dir = vault / "thumbs";

  // 1: every item with a stored file. Rows without a path (bookmarks, articles)
  // have no original to make thumbnails from; digests and paths that could name
  // files outside the vault are left alone.
  std::vector<Item> items;
  {
    auto conn = db->lock();
    auto st = conn->prepare("SELECT hash, path FROM assets");
    if (!st) return;
    while (true) {
      auto more = st->step();
      if (!more) return;
      if (!*more) break;
      std::string hash = st->column_text(0), rel = st->column_text(1);
      if (rel.empty() || !util::is_digest(hash)) continue;
      auto path = util::vault_file(vault, rel);
      if (!path) continue;
      items.push_back({std::move(hash), std::move(*path)});
    }
  }

  // 2-3: pending rows whose grid thumbnail is already there.
  std::vector<std::string> pending;
  {
    auto conn = db->lock();
    if (auto st = conn->prepare("SELECT hash FROM assets WHERE thumb_status != 'done'")) {
      while (true) {
        auto more = st->step();
        if (!more || !*more) break;
        if (st->column_is_null(0)) continue;
        std::string hash = st->column_text(0);
        if (util::is_digest(hash)) pending.push_back(std::move(hash));
      }
    }
  }
  std::erase_if(pending, [&](const std::string& h) { return !entry_exists(thumbs::thumb_path(thumbs_dir, h, "grid")); });

  // 4: mark them done, then give them a palette from the grid thumbnail.
  if (!pending.empty()) {
    {
      auto conn = db->lock();
      auto tx = sql::Transaction::begin(*conn, sql::Transaction::Kind::Deferred);
      if (auto st = conn->prepare("UPDATE assets SET thumb_status = 'done' WHERE hash = ?1")) {
        for (const auto& h : pending) {
          st->reset();
          (void)st->bind_all(h).run();
        }
      }
      if (tx) (void)tx->commit();
    }
    (void)app.emit("import-progress", nlohmann::json{{"done", pending.size()}, {"total", pending.size()}});
    std::vector<std::pair<std::string, std::string>> palettes(pending.size());
    std::vector<char> got(pending.size(), 0);
    // Each palette is a scaled decode of one small file on one thread, without
    // libvips, so the loop takes every core. The few files that need libvips
    // (CMYK, damaged data) follow one at a time, so that libvips's own worker
    // threads are not stacked on top of the loop's.
    background::parallel_for(pending.size(), [&](size_t i) {
      auto pal = thumbs::thumb_palette_scaled(thumbs::thumb_path(thumbs_dir, pending[i], "grid"));
      if (!pal) return;
      palettes[i] = {palette_json(*pal), pending[i]};
      got[i] = 1;
    });
    for (size_t i = 0; i < pending.size(); ++i) {
      if (got[i]) continue;
      auto pal = thumbs::thumb_palette(thumbs::thumb_path(thumbs_dir, pending[i], "grid"));
      if (!pal) continue;
      palettes[i] = {palette_json(*pal), pending[i]};
      got[i] = 1;
    }
    auto conn = db->lock();
    auto tx = sql::Transaction::begin(*conn, sql::Transaction::Kind::Deferred);
    if (auto st = conn->prepare("UPDATE assets SET palette = COALESCE(palette, ?1) WHERE hash = ?2")) {
      for (size_t i = 0; i < palettes.size(); ++i) {
        if (!got[i]) continue;
        st->reset();
        (void)st->bind_all(palettes[i].first, palettes[i].second).run();
      }
    }
    if (tx) (void)tx->commit();
  }

  // 5: every item whose original is there and whose grid thumbnail is not.
  std::vector<Item> jobs;
  for (auto& it : items) {
    if (entry_exists(it.original) && !entry_exists(thumbs::thumb_path(thumbs_dir, it.hash, "grid")))
      jobs.push_back(std::move(it));
  }
  if (jobs.empty()) return;

  // 6: remake them in parallel.
  const size_t total = jobs.size();
  std::atomic<size_t> counter{0};
  background::parallel_for(total, [&](size_t i) {
    const Item& job = jobs[i];
    // Fonts through a new specimen card, videos through their poster frame,
    // every other file by its extension.
    std::optional<thumbs::Palette> palette = is_font_ext(ext_lower(job.original))
                                                 ? font_card(job.original, thumbs_dir, job.hash)
                                                 : thumbs_process(job.original, thumbs_dir, job.hash);
    if (palette) {
      auto conn = db->lock();
      (void)library::items::Writer(*conn).thumbs_done(job.hash, palette_json(palette));
    }
    size_t done = ++counter;
    if (done % kProgressEvery == 0 || done == total)
      (void)app.emit("import-progress", nlohmann::json{{"done", done}, {"total", total}});
  });
}

// One pass at a time: a request while a pass runs asks for one more round.
struct PassGate {
  std::mutex mu;
  bool running = false;
  bool again = false;
};
PassGate& gate() {
  static PassGate g;
  return g;
}

}  // namespace

void reconcile(const DbHandle& db, const fs::path& vault, App& app) {
  auto& g = gate();
  {
    std::lock_guard lk(g.mu);
    if (g.running) {
      g.again = true;
      return;
    }
    g.running = true;
  }
  for (;;) {
    try {
      run_pass(db, vault, app);
    } catch (const std::exception& e) {
      logger::error(kTarget, "repair pass failed: {}", e.what());
    }
    std::lock_guard lk(g.mu);
    if (!g.again) {
      g.running = false;
      return;
    }
    g.again = false;
  }
}

void spawn_reconcile(DbHandle db, fs::path vault, App& app) {
  std::thread([db = std::move(db), vault = std::move(vault), &app] {
    background::lower_this_thread();
    reconcile(db, vault, app);
  }).detach();
}

void spawn_backfills(DbHandle db, fs::path vault) {
  std::thread([db, vault] {
    background::lower_this_thread();
    exif::backfill(db, vault);
  }).detach();
  std::thread([db = std::move(db), vault = std::move(vault)] {
    background::lower_this_thread();
    backfill_animated(db, vault);
  }).detach();
}

}  // namespace import

void backfill_animated(const DbHandle& db, const std::filesystem::path& vault) {
  struct Row {
    int64_t id;
    std::string path, format;
  };
  std::vector<Row> rows;
  {
    auto conn = db->lock();
    auto st = conn->prepare(
        "SELECT id, path, LOWER(format) FROM assets\n"
        "WHERE animated IS NULL AND deleted_at IS NULL\n"
        "AND LOWER(COALESCE(format,'')) IN ('gif','webp')");
    if (!st) return;
    while (true) {
      auto more = st->step();
      if (!more || !*more) break;
      if (st->column_is_null(0) || st->column_is_null(1) || st->column_is_null(2)) continue;
      rows.push_back({st->column_int64(0), st->column_text(1), st->column_text(2)});
    }
  }
  for (const auto& r : rows) {
    auto path = util::vault_file(vault, r.path);
    if (!path) continue;
    auto bytes = thumbs::read_regular_file(*path);
    if (!bytes) continue;  // tried again at the next start
    bool animated = thumbs::is_animated(r.format, *bytes);
    auto conn = db->lock();
    if (auto st = conn->prepare("UPDATE assets SET animated = ?1 WHERE id = ?2"))
      (void)st->bind_all(animated ? 1 : 0, r.id).run();
  }
}

std::optional<std::filesystem::path> asset_thumb_abs(const std::filesystem::path& vault, const browse::AssetDto& item) {
  if (item.thumb_path) {
    if (item.thumb_path->empty()) return std::nullopt;
    return std::filesystem::path(*item.thumb_path);
  }
  if (!util::is_digest(item.hash)) return std::nullopt;
  return thumbs::thumb_path(vault / "thumbs", item.hash, "grid");
}

std::expected<void, std::string> set_asset_thumb(AppState& state, int64_t asset_id, std::string data_text) {
  std::string_view data = data_text;
  if (auto comma = data.find(','); comma != std::string_view::npos) data.remove_prefix(comma + 1);
  while (!data.empty() && std::isspace(static_cast<unsigned char>(data.front()))) data.remove_prefix(1);
  while (!data.empty() && std::isspace(static_cast<unsigned char>(data.back()))) data.remove_suffix(1);
  auto bytes = base64::decode(data);
  if (!bytes) return std::unexpected(bytes.error());
  auto picture = thumbs::decode_bytes(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
  if (!picture) return std::unexpected(picture.error());

  std::string hash;
  {
    auto conn = state.db->lock();
    auto st = conn->prepare("SELECT hash FROM assets WHERE id = ?1");
    if (!st) return std::unexpected(st.error());
    st->bind_all(asset_id);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected("Query returned no rows");
    hash = st->column_text(0);
  }
  if (!util::is_digest(hash)) return std::unexpected(fmt::format("Not a content digest: \"{}\"", hash));

  auto palette = thumbs::replace_image(*picture, state.root / "thumbs", hash);
  if (!palette) return std::unexpected(palette.error());

  auto conn = state.db->lock();
  auto st = conn->prepare("UPDATE assets SET palette = ?1 WHERE id = ?2");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_all(import::palette_json(*palette), asset_id).run(); !r) return std::unexpected(r.error());
  return {};
}
