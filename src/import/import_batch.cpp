// Files and folders chosen by the user: one file by its extension, a whole list
// at once (prepared in parallel with their thumbnails, inserted in one
// transaction), the folder walk and its filter, and the import commands. Single
// pictures go through `import::ingest` (import.cpp); videos and natively
// rendered formats through their own importers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "media/exif.hpp"
#include "import/eagle.hpp"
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

// The item's name for a file: its file name, with bytes that are not UTF-8 (a
// name made on another system) shown as U+FFFD rather than dropped.
std::string file_name(const fs::path& p) { return util::utf8_lossy(p.filename().native()); }

std::span<const uint8_t> as_bytes(std::string_view s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// One raster file of a batch, made ready on a worker thread: stored, its
// thumbnails written and its palette made.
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
  std::optional<thumbs::Palette> palette;  // nothing when the thumbnails failed
};

// Files are read in pieces of this size, each hashed as it arrives, so the
// digest is ready the moment the last byte is in.
constexpr size_t kReadChunk = 1 << 20;

// A file read once: its bytes, their digest, and the state the file was in when
// the read began, so that the stored copy can be made from the file itself.
struct ReadOnce {
  int fd = -1;
  struct stat state {};
  std::string bytes;
  std::string hash;
  ReadOnce() = default;
  ReadOnce(const ReadOnce&) = delete;
  ReadOnce& operator=(const ReadOnce&) = delete;
  ~ReadOnce() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads a regular file of at most thumbs::kMaxReadBytes, hashing it on the way.
// False when it cannot be opened or read, or is not such a file.
bool read_once(const fs::path& file, ReadOnce& out) {
  out.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (out.fd < 0) return false;
  if (::fstat(out.fd, &out.state) != 0 || !S_ISREG(out.state.st_mode) ||
      uint64_t(out.state.st_size) > thumbs::kMaxReadBytes)
    return false;
  out.bytes.resize(size_t(out.state.st_size));
  XXH3_state_t* hash = XXH3_createState();
  if (!hash) return false;
  XXH3_64bits_reset(hash);
  size_t got = 0;
  bool ok = true;
  while (got < out.bytes.size()) {
    ssize_t n = ::read(out.fd, out.bytes.data() + got, std::min(kReadChunk, out.bytes.size() - got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;  // shrank while we read
    XXH3_64bits_update(hash, out.bytes.data() + got, size_t(n));
    got += size_t(n);
  }
  out.bytes.resize(got);
  out.hash = fmt::format("{:016x}", XXH3_64bits_digest(hash));
  XXH3_freeState(hash);
  return ok;
}

// Reads the file once; the digest comes from that read, the stored copy from
// the kernel, and the thumbnails and palette from a decode of the bytes in
// memory, so nothing reads the original or its copy a second time for them.
// The bytes are let go before the next file: memory follows the pictures in
// flight, not the size of the batch.
std::optional<Prepared> prepare(const fs::path& vault, const fs::path& file) {
  ReadOnce read;
  if (!read_once(file, read)) return std::nullopt;
  const std::span<const uint8_t> bytes = as_bytes(read.bytes);
  Prepared p;
  p.format = file_ext(file);
  p.hash = read.hash;
  // Only the header is read here. The size is the upright one, as single
  // imports store it, so a turned photograph gets the same shape whichever way
  // it came in.
  auto size = thumbs::header_size(bytes, p.format);
  if (!size || size->width <= 0 || size->height <= 0) return std::nullopt;
  auto rel = library::store_read(vault, p.hash, p.format, read.fd, read.state, bytes);
  if (!rel) {
    logger::warn(kTarget, "batch: cannot store {}: {}", p.hash, rel.error());
    return std::nullopt;
  }
  p.rel = std::move(*rel);
  p.abs = vault / p.rel;
  p.animated = thumbs::is_animated(p.format, bytes);
  p.file_created = library::ctime_secs(file);
  p.exif = exif::extract(p.abs);
  p.name = file_name(file);
  p.size = int64_t(bytes.size());
  p.width = size->width;
  p.height = size->height;
  auto palette = thumbs::process_bytes(bytes, p.format, vault / "thumbs", p.hash);
  if (palette)
    p.palette = std::move(*palette);
  else
    logger::warn(kTarget, "thumbnails failed for {}: {}", p.hash, palette.error());
  return p;
}

struct ThumbJob {
  int64_t id = 0;
  bool inserted = false;  // a new item, not content the catalog knew
};

// Steps 3-5 of the batch: every prepared picture in one transaction. New rows
// are inserted with their EXIF facts (a capture time replaces the file's time)
// and animation flag; content that already has a row gets those made again and
// keeps its name, collections and trash state. Each row ends with its palette
// and thumbnail state. Answers the jobs, or the database's message (the
// transaction then undone).
std::expected<std::vector<ThumbJob>, std::string> insert_prepared(sql::Connection& conn,
                                                                   const std::vector<Prepared>& prepared) {
  namespace items = library::items;
  auto tx = sql::Transaction::begin(conn, sql::Transaction::Kind::Deferred);
  if (!tx) return std::unexpected(tx.error());
  std::vector<ThumbJob> jobs;
  jobs.reserve(prepared.size());
  {
    items::Writer w(conn);
    const int64_t now = util::unix_seconds();
    for (const Prepared& p : prepared) {
      items::NewItem it;
      it.hash = p.hash;
      it.path = p.rel;
      it.name = p.name;
      it.format = p.format;
      it.width = p.width;
      it.height = p.height;
      it.ratio = items::ratio_of(p.width, p.height);
      it.size = p.size;
      it.created_at = now;
      const std::optional<int64_t> taken = p.exif ? p.exif->taken : std::nullopt;
      it.file_created_at = items::file_created({.taken = taken, .file_time = p.file_created});
      it.exif = p.exif ? p.exif->json : std::string("{}");
      it.animated = p.animated;
      auto added = w.add(it);
      if (!added) return std::unexpected(added.error());  // `tx` rolls back
      // A failure here is ignored for that row, as the lookup's would be.
      if (!added->inserted) (void)w.refresh_facts(added->id, *it.exif, taken, p.animated);
      // The thumbnails were made with the file: the row ends 'done' with its
      // palette (none when they failed) in the same commit.
      std::optional<std::string> palette;
      if (p.palette) palette = nlohmann::json(*p.palette).dump();
      (void)w.thumbs_done(p.hash, palette);
      jobs.push_back({added->id, added->inserted});
    }
  }  // the writer's statements end before the commit
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return jobs;
}

// Metadata files written per hold of the catalog lock after a batch's commit:
// enough to make the hold worth taking, few enough (a few milliseconds of
// writes and fsyncs) that a command waiting for the catalog is not held up
// behind a large import.
constexpr size_t kPublishPerHold = 32;

// A pause between two holds of the catalog lock in a row: the mutex is not
// fair, so a command of the window that waits for it would otherwise lose every
// race to the next hold and wait for the whole loop.
constexpr auto kTurnForOthers = std::chrono::microseconds(500);

// Step 4b: the rows are final since the commit, so every item of the batch gets
// its metadata file now, and a progress event speaks of items only once their
// files exist. A crash after this point followed by the loss of the catalog
// then loses none of these items: the metadata scan finds them again.
void publish_batch(const DbHandle& db, const fs::path& vault, const std::vector<ThumbJob>& jobs,
                   Progress& progress) {
  std::vector<int64_t> ids;
  for (size_t at = 0; at < jobs.size(); at += kPublishPerHold) {
    if (at > 0) std::this_thread::sleep_for(kTurnForOthers);
    ids.clear();
    for (size_t i = at; i < std::min(jobs.size(), at + kPublishPerHold); ++i) ids.push_back(jobs[i].id);
    {
      auto conn = db->lock();
      library::items::publish(*conn, vault, ids);
    }
    for (size_t i = 0; i < ids.size(); ++i) progress.step();
  }
}

}  // namespace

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
                                                    const fs::path& path, std::string_view ext, Origin origin) {
  if (has_nul(path)) return std::unexpected("The file name holds a NUL byte");
  origin.from_file = true;
  origin.source.reset();
  if (video::is_video_ext(ext)) return ingest_video(db, vault, path, origin);
  auto bytes = thumbs::read_regular_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  if (vector::needs_native_decode(ext))
    return ingest_vector(db, vault, app, as_bytes(*bytes), file_name(path), ext, origin);
  if (is_font_ext(ext)) {
    // The font importer takes no collection: the font joins it as any known
    // item would, new or not.
    auto got = ingest_font(db, vault, app, as_bytes(*bytes), ext);
    if (got) add_to_folder(db, vault, got->id, origin.folder_id);
    return got;
  }
  if (!is_raster_ext(ext)) return std::unexpected(not_supported(ext));
  // A raster file alone is sniffed from its bytes (photo.JPEG becomes "jpg")
  // and a new item takes the file's name and creation time with its row, before its metadata file is written.
  if (!origin.name) origin.name = file_name(path);
  if (!origin.file_time) origin.file_time = library::ctime_secs(path);
  return ingest(db, vault, app, as_bytes(*bytes), origin);
}

std::expected<Ingested, std::string> ingest_file(const DbHandle& db, const fs::path& vault, App& app,
                                                 const fs::path& path) {
  Progress one(app, 1);
  Origin origin;
  origin.progress = &one;
  return ingest_file_as(db, vault, app, path, file_ext(path), std::move(origin));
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

  // 2: raster preparation in parallel, thumbnails included, one file per
  // worker at a time; a file that fails drops out.
  std::vector<std::optional<Prepared>> slots(rasters.size());
  tbb::parallel_for(
      tbb::blocked_range<size_t>(0, rasters.size(), 1),
      [&](const tbb::blocked_range<size_t>& range) {
        for (size_t i = range.begin(); i != range.end(); ++i) slots[i] = prepare(vault, rasters[i]);
      },
      tbb::simple_partitioner());
  std::vector<Prepared> prepared;
  prepared.reserve(slots.size());
  for (auto& s : slots)
    if (s) prepared.push_back(std::move(*s));
  slots.clear();

  // 3-5: one transaction for every row, each with its palette.
  std::vector<ThumbJob> jobs;
  if (!prepared.empty()) {
    auto conn = db->lock();
    auto inserted = insert_prepared(*conn, prepared);
    if (!inserted) return std::unexpected(inserted.error());
    jobs = std::move(*inserted);
  }
  // Metadata files; progress for every 16th picture and the last.
  {
    Progress progress(app, int64_t(jobs.size()), kProgressEvery);
    publish_batch(db, vault, jobs, progress);
  }
  writers.unlock();

  // 6: videos, one after another; progress after each success.
  int64_t videos_added = 0, videos_skipped = 0;
  Progress video_progress(app, int64_t(videos.size()));
  for (const fs::path& p : videos) {
    Origin origin;
    origin.from_file = true;
    origin.batch = true;
    if (auto got = ingest_video(db, vault, p, origin)) {
      if (got->created) ++videos_added;
      video_progress.step();
    } else {
      ++videos_skipped;
    }
  }
  if (videos_skipped > 0) (void)app.emit("video-skipped", videos_skipped);

  // 7: fonts and natively rendered files, one after another; progress after
  // each one handled.
  int64_t handled = 0, natives_added = 0, raw_skipped = 0;
  Progress native_progress(app, int64_t(natives.size()));
  for (const fs::path& p : natives) {
    auto bytes = thumbs::read_regular_file(p);
    if (!bytes) continue;
    const std::string e = file_ext(p);
    if (is_font_ext(e)) {
      auto got = ingest_font(db, vault, app, as_bytes(*bytes), e);
      if (!got) continue;
      if (got->created) ++natives_added;
    } else {
      // Known contents are passed over without a word.
      const std::string hash = fmt::format("{:016x}", XXH3_64bits(bytes->data(), bytes->size()));
      bool known = false;
      {
        auto conn = db->lock();
        auto id = library::items::Writer(*conn).find(hash);
        known = id && *id;
      }
      if (known) continue;
      Origin origin;
      origin.from_file = true;
      origin.batch = true;
      origin.file_time = library::ctime_secs(p);
      auto got = ingest_vector(db, vault, app, as_bytes(*bytes), file_name(p), e, origin);
      if (!got) {
        if (vector::is_raw_ext(e)) ++raw_skipped;
        continue;
      }
      if (got->created) ++natives_added;
    }
    ++handled;
    native_progress.step();
  }
  if (raw_skipped > 0) {
    native_progress.finish();
    (void)app.emit("raw-skipped", raw_skipped);
  }

  // Only what is new: content the catalog already held is not counted again, so
  // a folder imported twice answers 0 the second time.
  const auto pictures_added = std::count_if(jobs.begin(), jobs.end(), [](const ThumbJob& j) { return j.inserted; });
  return int64_t(pictures_added) + videos_added + natives_added;
}

std::expected<int64_t, std::string> import_any(App& app, AppState& state, const fs::path& folder) {
  // "/x/Pictures.library/" names the same folder as "/x/Pictures.library".
  fs::path named = folder;
  while (named.has_relative_path() && named.filename().empty()) named = named.parent_path();
  std::error_code ec;
  const bool eagle = fs::exists(named / "metadata.json", ec) ||
                     fs::exists(named.parent_path() / "metadata.json", ec) || named.extension() == ".library";
  if (eagle) {
    auto n = eagle::import_eagle_library(app, state, folder.string());
    if (!n) return std::unexpected(n.error());
    return int64_t(*n);
  }
  return import_folder(app, state, folder);
}

void add_to_folder(const DbHandle& db, const fs::path& vault, int64_t id, std::optional<int64_t> folder_id) {
  if (!folder_id) return;
  auto conn = db->lock();
  (void)library::items::Writer(*conn).link(id, *folder_id);
  library::items::publish(*conn, vault, id);
}

}  // namespace import

namespace importcmd {

std::expected<int64_t, std::string> import_paths(App& app, AppState& state, std::vector<std::string> paths,
                                                 std::optional<int64_t> folder_id) {
  namespace fs = std::filesystem;
  const size_t total = paths.size();
  import::Progress progress(app, int64_t(total));
  // What each path brought, by its place in the list.
  std::vector<int64_t> imported(total, 0);
  std::vector<std::optional<std::string>> errors(total);
  std::vector<char> folder(total, 0);
  for (size_t i = 0; i < total; ++i) {
    std::error_code ec;
    folder[i] = fs::is_directory(fs::path(paths[i]), ec) ? 1 : 0;
  }

  size_t k = 0;
  while (k < total) {
    // A folder is imported on its own, in its place in the list, and reports
    // its own progress; the collection is not applied to what it brings.
    if (folder[k]) {
      auto n = import::import_any(app, state, fs::path(paths[k]));
      if (n)
        imported[k] = *n;
      else
        errors[k] = n.error();
      progress.skip();
      ++k;
      continue;
    }
    // The files up to the next folder, in parallel, each imported alone as
    // ingest_file imports it (sniffed, named, linked, its metadata file
    // written once its row is final). The reporter counts them as they end.
    size_t end = k;
    while (end < total && !folder[end]) ++end;
    tbb::parallel_for(
        tbb::blocked_range<size_t>(k, end, 1),
        [&](const tbb::blocked_range<size_t>& range) {
          for (size_t i = range.begin(); i != range.end(); ++i) {
            import::Origin origin;
            origin.folder_id = folder_id;
            const fs::path path = paths[i];
            auto got = import::ingest_file_as(state.db, state.root, app, path, import::file_ext(path),
                                              std::move(origin));
            if (got)
              imported[i] = got->created ? 1 : 0;
            else
              errors[i] = got.error();
            progress.step();
          }
        },
        tbb::simple_partitioner());
    k = end;
  }

  int64_t sum = 0;
  std::optional<std::string> last_error;
  for (size_t i = 0; i < total; ++i) {
    sum += imported[i];
    if (errors[i]) last_error = errors[i];
  }
  if (sum > 0) return sum;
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
