// Files and folders chosen by the user: one file by its extension, a whole list
// at once (prepared in parallel, inserted in one transaction, thumbnails in
// parallel), the folder walk and its filter, and the import commands. Single
// pictures go through `import::ingest` (import.cpp); videos and natively
// rendered formats through their own importers.
#include <sys/stat.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <xxhash.h>

#include <atomic>
#include <shared_mutex>
#include <vector>

#include <fmt/format.h>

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
// Thumbnail progress of a batch is reported for every this many items (and the
// last), so a folder of thousands of pictures does not flood the page.
constexpr int64_t kProgressEvery = 16;

bool is_raster_ext(std::string_view e) {
  return e == "jpg" || e == "jpeg" || e == "png" || e == "gif" || e == "webp" || e == "tif" || e == "tiff" ||
         e == "bmp";
}
bool is_font_ext(std::string_view e) { return e == "ttf" || e == "otf" || e == "ttc" || e == "otc"; }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

std::string not_supported(std::string_view ext) { return fmt::format("{} files are not supported", upper(ext)); }

// A path with a NUL would name a different, shorter path in every system call.
bool has_nul(const fs::path& p) { return p.native().find('\0') != std::string::npos; }

std::string name_or(const fs::path& p, std::string_view fallback) {
  std::string n = p.filename().string();
  return util::valid_utf8(n) ? n : std::string(fallback);
}

std::span<const uint8_t> as_bytes(std::string_view s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Eagle libraries have no importer in this build yet. Importing one as plain
// files would pull in Eagle's own thumbnails and lose its tags and folders, so
// the user is told instead.
std::expected<int64_t, std::string> import_eagle_library(const fs::path&) {
  return std::unexpected("Importing Eagle libraries is not supported yet");
}

// One raster file of a batch, made ready on a worker thread.
struct Prepared {
  std::optional<int64_t> file_created;
  std::optional<exif::Facts> exif;
  std::string hash;
  std::string rel;
  std::string name;
  std::string format;
  fs::path abs;
  int64_t size = 0;
  int64_t width = 0;
  int64_t height = 0;
  bool animated = false;
};

std::optional<Prepared> prepare(const fs::path& vault, const fs::path& file) {
  auto bytes = thumbs::read_regular_file(file);
  if (!bytes) return std::nullopt;
  Prepared p;
  p.format = file_ext(file);
  p.hash = fmt::format("{:016x}", XXH3_64bits(bytes->data(), bytes->size()));
  // Only the header is read here: the decoder opens lazily. The size is the
  // upright one, as single imports store it, so a turned photograph gets the
  // same shape whichever way it came in.
  auto head = thumbs::decode_file(file, p.format);
  if (!head) return std::nullopt;
  const thumbs::Size size = thumbs::upright_size(*head);
  if (size.width <= 0 || size.height <= 0) return std::nullopt;
  auto rel = library::store_bytes(vault, p.hash, p.format, *bytes);
  if (!rel) {
    logger::warn(kTarget, "batch: cannot store {}: {}", p.hash, rel.error());
    return std::nullopt;
  }
  p.rel = std::move(*rel);
  p.abs = vault / p.rel;
  p.animated = thumbs::is_animated(p.format, *bytes);
  p.file_created = library::ctime_secs(file);
  p.exif = exif::extract(p.abs);
  p.name = name_or(file, "");
  p.size = int64_t(bytes->size());
  p.width = size.width;
  p.height = size.height;
  return p;
}

struct ThumbJob {
  std::string hash;
  fs::path original;
};

// Steps 3-4 of the batch: every prepared picture in one transaction. Answers
// the thumbnail jobs, or the database's message (the transaction then undone).
std::expected<std::vector<ThumbJob>, std::string> insert_prepared(sql::Connection& conn,
                                                                   const std::vector<Prepared>& prepared) {
  auto tx = sql::Transaction::begin(conn, sql::Transaction::Kind::Deferred);
  if (!tx) return std::unexpected(tx.error());
  auto ins = conn.prepare(
      "INSERT OR IGNORE INTO assets (hash, path, name, format, width, height, ratio, size, thumb_status, "
      "created_at, file_created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'pending', strftime('%s','now'), ?9)");
  if (!ins) return std::unexpected(ins.error());
  // The EXIF facts (a capture time replaces the file's time) and the animation
  // flag, in one statement: the lock is held for the whole batch, so each row
  // costs as little as it can. A failure is ignored for that row.
  auto facts = conn.prepare(
      "UPDATE assets SET exif = ?1, file_created_at = COALESCE(?2, file_created_at), animated = ?3 "
      "WHERE hash = ?4");

  std::vector<ThumbJob> jobs;
  jobs.reserve(prepared.size());
  for (const Prepared& p : prepared) {
    ins->reset();
    ins->bind_all(p.hash, p.rel, p.name, p.format, p.width, p.height, double(p.width) / double(p.height), p.size,
                  p.file_created);
    if (auto r = ins->run(); !r) return std::unexpected(r.error());  // `tx` rolls back
    if (facts) {
      facts->reset();
      facts->bind_text(1, p.exif ? std::string_view(p.exif->json) : std::string_view("{}"));
      if (p.exif && p.exif->taken)
        facts->bind_int64(2, *p.exif->taken);
      else
        facts->bind_null(2);
      (void)facts->bind_int64(3, p.animated ? 1 : 0).bind_text(4, p.hash).run();
    }
    jobs.push_back({p.hash, p.abs});
  }
  // Statements must be finished before the commit can end the transaction.
  ins->reset();
  if (facts) facts->reset();
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return jobs;
}

void make_thumbnails(App& app, const DbHandle& db, const fs::path& vault, const std::vector<ThumbJob>& jobs) {
  const int64_t total = int64_t(jobs.size());
  std::atomic<int64_t> counter{0};
  const fs::path thumbs_dir = vault / "thumbs";
  tbb::parallel_for(
      tbb::blocked_range<size_t>(0, jobs.size(), 1),
      [&](const tbb::blocked_range<size_t>& range) {
        for (size_t i = range.begin(); i != range.end(); ++i) {
          auto palette = thumbs_process(jobs[i].original, thumbs_dir, jobs[i].hash);
          const int64_t done = ++counter;
          {
            auto conn = db->lock();
            if (auto st = conn->prepare("UPDATE assets SET palette = ?1, thumb_status = 'done' WHERE hash = ?2")) {
              std::optional<std::string> pal;
              if (palette) pal = nlohmann::json(*palette).dump();
              (void)st->bind_all(pal, jobs[i].hash).run();
            }
          }
          if (done % kProgressEvery == 0 || done == total)
            (void)app.emit("import-progress", nlohmann::json{{"done", done}, {"total", total}});
        }
      },
      tbb::simple_partitioner());
}

}  // namespace

// Fonts have no importer in this build yet: they are refused like any format
// we cannot store, so nothing half-made enters the library.
std::expected<Ingested, std::string> ingest_font(const DbHandle&, const fs::path&, App&, std::span<const uint8_t>,
                                                 std::string_view ext) {
  return std::unexpected(not_supported(ext));
}

std::string file_ext(const fs::path& path) {
  std::string e = path.extension().string();
  if (!e.empty()) e.erase(0, 1);
  return util::valid_utf8(e) ? util::ascii_lower(e) : std::string();
}

bool is_dataless(const fs::path&) { return false; }

bool is_importable(const fs::path& path) {
  const std::string e = file_ext(path);
  if (!(is_raster_ext(e) || video::is_video_ext(e) || vector::needs_native_decode(e) || is_font_ext(e)))
    return false;
  if (std::string_view(path.stem().native()).ends_with("_thumbnail")) return false;
  return !is_dataless(path);
}

std::expected<Ingested, std::string> ingest_file_as(const DbHandle& db, const fs::path& vault, App& app,
                                                    const fs::path& path, std::string_view ext,
                                                    std::string_view name) {
  if (has_nul(path)) return std::unexpected("The file name holds a NUL byte");
  if (video::is_video_ext(ext)) return ingest_video(db, vault, path);
  auto bytes = thumbs::read_regular_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  if (vector::needs_native_decode(ext)) return ingest_vector(db, vault, app, as_bytes(*bytes), name, ext);
  if (is_font_ext(ext)) return ingest_font(db, vault, app, as_bytes(*bytes), ext);
  if (!is_raster_ext(ext)) return std::unexpected(not_supported(ext));

  auto got = ingest(db, vault, app, as_bytes(*bytes), std::nullopt);
  if (got && got->created) {
    const std::optional<int64_t> born = library::ctime_secs(path);
    auto conn = db->lock();
    if (auto st = conn->prepare(
            "UPDATE assets SET name = ?1, file_created_at = COALESCE(?2, file_created_at) WHERE id = ?3"))
      (void)st->bind_all(name, born, got->id).run();
  }
  return got;
}

std::expected<Ingested, std::string> ingest_file(const DbHandle& db, const fs::path& vault, App& app,
                                                 const fs::path& path) {
  return ingest_file_as(db, vault, app, path, file_ext(path), name_or(path, "file"));
}

std::expected<int64_t, std::string> import_file_list(App& app, AppState& state, std::span<const fs::path> paths) {
  const DbHandle& db = state.db;
  const fs::path& vault = state.root;

  // 1: three lists, each in the given order.
  std::vector<fs::path> videos, natives, rasters;
  for (const fs::path& p : paths) {
    if (has_nul(p)) continue;
    const std::string e = file_ext(p);
    if (video::is_video_ext(e))
      videos.push_back(p);
    else if (vector::needs_native_decode(e) || is_font_ext(e))
      natives.push_back(p);
    else
      rasters.push_back(p);
  }

  // A vault being moved waits until the pictures of steps 2-5 are stored,
  // recorded and drawn. Videos and native files take the gate in their own
  // importers, so it is let go before them.
  std::shared_lock writers(library::vault_writers());

  // 2: raster preparation in parallel; a file that fails drops out.
  std::vector<std::optional<Prepared>> slots(rasters.size());
  tbb::parallel_for(size_t(0), rasters.size(), [&](size_t i) { slots[i] = prepare(vault, rasters[i]); });
  std::vector<Prepared> prepared;
  prepared.reserve(slots.size());
  for (auto& s : slots)
    if (s) prepared.push_back(std::move(*s));
  slots.clear();

  // 3-4: one transaction for every row.
  std::vector<ThumbJob> jobs;
  if (!prepared.empty()) {
    auto conn = db->lock();
    auto inserted = insert_prepared(*conn, prepared);
    if (!inserted) return std::unexpected(inserted.error());
    jobs = std::move(*inserted);
  }

  // 5: thumbnails in parallel, outside the transaction.
  make_thumbnails(app, db, vault, jobs);
  writers.unlock();

  // 6: videos, one after another.
  int64_t videos_done = 0, videos_skipped = 0;
  for (const fs::path& p : videos) {
    if (ingest_video(db, vault, p)) {
      ++videos_done;
      (void)app.emit("import-progress",
                     nlohmann::json{{"done", videos_done}, {"total", int64_t(videos.size())}});
    } else {
      ++videos_skipped;
    }
  }
  if (videos_skipped > 0) (void)app.emit("video-skipped", videos_skipped);

  // 7: fonts and natively rendered files, one after another.
  int64_t handled = 0, raw_skipped = 0;
  const int64_t native_total = int64_t(natives.size());
  for (const fs::path& p : natives) {
    auto bytes = thumbs::read_regular_file(p);
    if (!bytes) continue;
    const std::string e = file_ext(p);
    if (is_font_ext(e)) {
      if (!ingest_font(db, vault, app, as_bytes(*bytes), e)) continue;
    } else {
      // Known contents are passed over without a word.
      const std::string hash = fmt::format("{:016x}", XXH3_64bits(bytes->data(), bytes->size()));
      bool known = false;
      {
        auto conn = db->lock();
        if (auto st = conn->prepare("SELECT 1 FROM assets WHERE hash = ?1")) {
          st->bind_all(hash);
          auto row = st->step();
          known = row && *row;
        }
      }
      if (known) continue;
      auto got = ingest_vector(db, vault, app, as_bytes(*bytes), name_or(p, ""), e);
      if (!got) {
        if (vector::is_raw_ext(e)) ++raw_skipped;
        continue;
      }
    }
    ++handled;
    (void)app.emit("import-progress", nlohmann::json{{"done", handled}, {"total", native_total}});
  }
  if (raw_skipped > 0) {
    (void)app.emit("import-progress", nlohmann::json{{"done", native_total}, {"total", native_total}});
    (void)app.emit("raw-skipped", raw_skipped);
  }

  // 8
  return int64_t(prepared.size()) + videos_done + handled;
}

std::expected<int64_t, std::string> import_folder(App& app, AppState& state, const fs::path& folder) {
  if (has_nul(folder)) return std::unexpected("The folder name holds a NUL byte");
  // Depth first, entries in the order the file system lists them. Folder links
  // are not followed (no loops, nothing outside the chosen tree), file links
  // and anything else that is not a regular file are passed over, and a
  // folder that cannot be opened is skipped with what it holds.
  std::vector<fs::path> files;
  std::vector<fs::directory_iterator> stack;
  std::error_code ec;
  stack.emplace_back(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) stack.pop_back();
  while (!stack.empty()) {
    fs::directory_iterator& it = stack.back();
    if (it == fs::directory_iterator()) {
      stack.pop_back();
      continue;
    }
    const fs::directory_entry entry = *it;
    it.increment(ec);
    if (ec) {
      // The rest of this folder cannot be listed.
      logger::warn(kTarget, "walk: {}: {}", entry.path().parent_path().string(), ec.message());
      stack.back() = fs::directory_iterator();
      ec.clear();
    }
    std::error_code sec;
    const fs::file_type type = entry.symlink_status(sec).type();
    if (sec) continue;
    if (type == fs::file_type::directory) {
      fs::directory_iterator sub(entry.path(), fs::directory_options::skip_permission_denied, sec);
      if (!sec) stack.push_back(std::move(sub));
    } else if (type == fs::file_type::regular && is_importable(entry.path())) {
      files.push_back(entry.path());
    }
  }
  return import_file_list(app, state, files);
}

std::expected<int64_t, std::string> import_any(App& app, AppState& state, const fs::path& folder) {
  // "/x/Pictures.library/" names the same folder as "/x/Pictures.library".
  fs::path named = folder;
  while (named.has_relative_path() && named.filename().empty()) named = named.parent_path();
  std::error_code ec;
  const bool eagle = fs::exists(named / "metadata.json", ec) ||
                     fs::exists(named.parent_path() / "metadata.json", ec) || named.extension() == ".library";
  if (eagle) return import_eagle_library(folder);
  return import_folder(app, state, folder);
}

void add_to_folder(const DbHandle& db, const fs::path& vault, int64_t id, std::optional<int64_t> folder_id) {
  if (!folder_id) return;
  auto conn = db->lock();
  if (auto st = conn->prepare("INSERT OR IGNORE INTO asset_folders (asset_id, folder_id) VALUES (?1, ?2)"))
    (void)st->bind_all(id, *folder_id).run();
  const int64_t ids[] = {id};
  sidecar::touch(*conn, vault, ids);
}

}  // namespace import

namespace importcmd {

std::expected<int64_t, std::string> import_paths(App& app, AppState& state, std::vector<std::string> paths,
                                                 std::optional<int64_t> folder_id) {
  const int64_t total = int64_t(paths.size());
  int64_t imported = 0;
  std::optional<std::string> last_error;
  for (int64_t k = 1; k <= total; ++k) {
    const std::filesystem::path path = paths[size_t(k - 1)];
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
      auto n = import::import_any(app, state, path);
      if (n)
        imported += *n;
      else
        last_error = n.error();
      continue;
    }
    auto got = import::ingest_file(state.db, state.root, app, path);
    if (got) {
      if (got->created) ++imported;
      import::add_to_folder(state.db, state.root, got->id, folder_id);
    } else {
      last_error = got.error();
    }
    (void)app.emit("import-progress", nlohmann::json{{"done", k}, {"total", total}});
  }
  if (imported > 0) return imported;
  if (last_error) return std::unexpected(*last_error);
  return 0;
}

std::expected<int64_t, std::string> import_any(App& app, AppState& state, std::string folder) {
  return import::import_any(app, state, folder);
}

std::expected<int64_t, std::string> import_folder(App& app, AppState& state, std::string folder) {
  return import::import_folder(app, state, folder);
}

}  // namespace importcmd
