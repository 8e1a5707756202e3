/*
 * Brings demo files and articles into a library folder and its database. An item's file is read
 * whole and hashed, its extension picks an importer, and that importer stores a copy, makes the
 * thumbnail and palette, and writes the row. The hash ties the three together: it names the copy
 * and the thumbnail and finds the row's id again after the insert. Tags, collections and chapters
 * need that id, so they come last. An unreadable item is reported on stderr and yields false,
 * whereas a failed copy or a failed insert of the main row goes to cli::fatal.
 */
#include "bin/showcase/entry_import.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <vips/vips8>
#include <xxhash.h>

#include "base/process.hpp"
#include "base/util.hpp"
#include "bin/cli.hpp"
#include "media/font.hpp"
#include "media/thumbs.hpp"
#include "media/vector.hpp"
#include "store/library.hpp"

namespace showcase_builder {

namespace {

// Pads to 16 hexadecimal digits, so that all hashes have the same length: a value of 255 gives
// 00000000000000ff.
std::string digest(std::string_view bytes) { return fmt::format("{:016x}", XXH3_64bits(bytes.data(), bytes.size())); }

// A view without a copy: the string must outlive the span and stay unchanged while it is in use.
std::span<const uint8_t> as_bytes(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Gives the last extension without its dot: "Photo.JPG" yields "jpg", "a.tar.gz" yields "gz", and
// a name without an extension yields an empty string.
std::string lower_ext(const fs::path& p) {
  std::string e = p.extension().string();
  if (!e.empty()) e.erase(0, 1);
  return util::ascii_lower(e);
}

// A failed thumbnail pass and an empty palette both give no value, so neither stops the import.
std::optional<std::string> palette_of(const std::expected<thumbs::Palette, std::string>& p) {
  if (!p || p->empty()) return std::nullopt;
  return nlohmann::json(*p).dump();
}

// A clock set before 1970 counts as 0 instead of giving a negative date.
int64_t now_seconds() { return std::max<int64_t>(0, util::unix_seconds()); }

// The item's dates: now less its age in days, the product truncated toward zero.
int64_t dated(const Item& entry) {
  const int64_t now = now_seconds();
  if (!entry.days_ago) return now;
  // An age of 1.5 days takes off 129600 seconds.
  return now - int64_t(std::trunc(*entry.days_ago * 86400.0));
}

void skipped(std::string_view why, std::string_view what) { fmt::print(stderr, "  ignoré ({}) : {}\n", why, what); }

// A program named on the search path, as the shell would find it.
std::optional<std::string> on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = path;
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // An empty entry in PATH stands for the current directory.
    if (dir.empty()) dir = ".";
    const std::string candidate = fs::absolute(fs::path(dir) / name).string();
    struct stat st {};
    // The file type is tested as well as the permission, because directories usually carry the
    // execute bit too.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

// A path handed to an outside program as an argument: a relative one starting
// with "-" would be read as an option.
std::string as_argument(const fs::path& p) {
  const std::string s = p.string();
  // "-clip.mp4" becomes "./-clip.mp4", which names the same file.
  return !s.empty() && s[0] == '-' ? "./" + s : s;
}

// Outside programs are developer tools here, but a stalled one must still not
// hang the build for ever.
constexpr double kProgramSeconds = 600;

// Inserting first and then selecting gives the id whether the tag is new or already there. The
// insert's own result is dropped: if it failed and the tag does not exist, the select finds no row
// and the caller gets no value.
std::optional<int64_t> tag_id(sql::Connection& conn, const std::string& name) {
  if (auto ins = conn.prepare("INSERT OR IGNORE INTO tags (name) VALUES (?1)")) (void)ins->bind_all(name).run();
  auto st = conn.prepare("SELECT id FROM tags WHERE name = ?1");
  if (!st) return std::nullopt;
  st->bind_all(name);
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return st->column_int64(0);
}

// Reading the id back by hash also works after an ignored insert, where SQLite's last inserted row
// id would still belong to some earlier row.
std::optional<int64_t> id_by_hash(sql::Connection& conn, const std::string& hash) {
  auto st = conn.prepare("SELECT id FROM assets WHERE hash = ?1");
  if (!st) return std::nullopt;
  st->bind_all(hash);
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return st->column_int64(0);
}

// A tag without an id is fatal, and step tells the message which stage was under way. A link that
// cannot be written is passed over.
void link_tags(sql::Connection& conn, int64_t id, const std::vector<std::string>& tags, std::string_view step) {
  for (const std::string& name : tags) {
    auto tag = tag_id(conn, name);
    if (!tag) cli::fatal(step, fmt::format("no id for the tag \"{}\"", name));
    if (auto st = conn.prepare("INSERT OR IGNORE INTO asset_tags (asset_id, tag_id) VALUES (?1, ?2)"))
      (void)st->bind_all(id, *tag).run();
  }
}

// Returns the path that goes into the row, relative to the output folder: import_font joins it to
// t.out to reach the copy.
std::string store(const Target& t, const std::string& hash, std::string_view ext, const std::string& bytes,
                  std::string_view step) {
  auto rel = library::store_bytes(t.out, hash, ext, as_bytes(bytes));
  if (!rel) cli::fatal(step, rel.error());
  return *rel;
}

bool import_picture(const Target& t, const Item& entry, const fs::path& file, const std::string& bytes,
                    const std::string& ext, const std::string& hash) {
  // Read before anything is stored, so a picture with an unreadable header leaves no copy,
  // thumbnail or row behind.
  auto size = thumbs::header_size(as_bytes(bytes), ext);
  if (!size) {
    skipped("illisible", entry.file);
    return false;
  }
  AssetRow row;
  row.path = store(t, hash, ext, bytes, "copie originale");
  row.palette = palette_of(thumbs::process(file, t.out / "thumbs", hash));
  row.hash = hash;
  row.name = entry.file;
  row.format = ext;
  row.width = size->width;
  row.height = size->height;
  row.size = int64_t(bytes.size());
  row.title = entry.title;
  row.description = entry.description;
  row.rating = entry.rating.value_or(0);
  row.created_at = dated(entry);
  insert_asset(t, row, entry);
  // insert_asset does not write this column, so the flag is set afterwards. The update finds its
  // row by hash and would change nothing if it ran before the insert.
  if (thumbs::is_animated(ext, as_bytes(bytes)))
    if (auto st = t.conn.prepare("UPDATE assets SET animated = 1 WHERE hash = ?1")) (void)st->bind_all(hash).run();
  return true;
}

bool import_video(const Target& t, const Item& entry, const fs::path& file, const std::string& bytes,
                  const std::string& ext, const std::string& hash) {
  // The frame goes to a folder of our own: a predictable name in the shared
  // temporary folder could be a link planted by another user.
  std::string folder = (fs::temp_directory_path() / "corvane-demo-XXXXXX").string();
  // mkdtemp creates the folder and replaces the six X's in place, so folder holds the real name
  // from here on.
  if (!::mkdtemp(folder.data())) {
    skipped("ffmpeg", entry.file);
    return false;
  }
  const fs::path frame = fs::path(folder) / fmt::format("demo_{}.jpg", hash);
  // Must run on each way out once the folder exists, so a new early return below needs it too. The
  // error code form keeps a failed removal from throwing.
  auto cleanup = [&] {
    std::error_code ec;
    fs::remove_all(folder, ec);
  };
  auto ffmpeg = on_path("ffmpeg");
  // Seeks one second in and writes a single frame. A missing ffmpeg, a failure and a timeout are
  // treated alike: the video is skipped before anything is stored.
  if (!ffmpeg || !process::run_with_timeout({{*ffmpeg, "-ss", "1", "-i", as_argument(file), "-frames:v", "1", "-q:v",
                                              "3", "-y", frame.string()}},
                                            kProgramSeconds)) {
    cleanup();
    skipped("ffmpeg", entry.file);
    return false;
  }
  AssetRow row;
  // Used when the frame's header cannot be read. Otherwise the size is that of the extracted
  // frame, not one asked of the video itself.
  row.width = 1920;
  row.height = 1080;
  if (auto frame_bytes = cli::read_file(frame))
    if (auto size = thumbs::header_size(as_bytes(*frame_bytes), "jpg")) {
      row.width = size->width;
      row.height = size->height;
    }
  row.path = store(t, hash, ext, bytes, "copie originale");
  row.palette = palette_of(thumbs::process(frame, t.out / "thumbs", hash));
  // The duration is optional: without ffprobe, or with an answer that is not a number, the video
  // is still imported with no duration. insert_asset writes the kind "video" only when a duration
  // is present.
  if (auto ffprobe = on_path("ffprobe")) {
    std::string out;
    process::Command probe{{*ffprobe, "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                            as_argument(file)},
                           &out};
    if (process::run_with_timeout(probe, kProgramSeconds)) {
      const std::string text = util::utf8_lossy(out);
      size_t b = text.find_first_not_of(" \t\r\n"), e = text.find_last_not_of(" \t\r\n");
      if (b != std::string::npos) {
        const std::string number = text.substr(b, e - b + 1);
        char* end = nullptr;
        const double seconds = std::strtod(number.c_str(), &end);
        // The whole trimmed text must be a number: "12.48" followed by a newline gives 12.48,
        // while "N/A" is refused. The finite test is needed because strtod also accepts "inf" and
        // "nan".
        if (end == number.c_str() + number.size() && std::isfinite(seconds)) row.duration = seconds;
      }
    }
  }
  // The frame was last needed by the thumbnail pass above, so the folder can go now.
  cleanup();
  row.hash = hash;
  row.name = entry.file;
  row.format = ext;
  row.size = int64_t(bytes.size());
  row.title = entry.title;
  row.description = entry.description;
  row.rating = entry.rating.value_or(0);
  row.created_at = dated(entry);
  insert_asset(t, row, entry);
  return true;
}

bool import_native(const Target& t, const Item& entry, const fs::path& file, const std::string& bytes,
                   const std::string& ext, const std::string& hash) {
  // Rendered once, before anything is stored. The same picture then supplies both the thumbnail
  // and the width and height in the row.
  auto picture = vector::render(file, ext);
  if (!picture) {
    skipped("rendu natif impossible", entry.file);
    return false;
  }
  AssetRow row;
  row.path = store(t, hash, ext, bytes, "copie");
  row.palette = palette_of(thumbs::process_image(*picture, t.out / "thumbs", hash));
  row.hash = hash;
  row.name = entry.file;
  row.format = ext;
  row.width = picture->width();
  row.height = picture->height();
  row.size = int64_t(bytes.size());
  row.title = entry.title;
  row.description = entry.description;
  row.rating = entry.rating.value_or(0);
  row.created_at = dated(entry);
  insert_asset(t, row, entry);
  return true;
}

// Writes its own row instead of calling insert_asset, because the name, title and description come
// from the font's metadata and not from the entry. The entry still supplies the date, tags,
// collections and chapters.
bool import_font(const Target& t, const Item& entry, const std::string& bytes, const std::string& ext,
                 const std::string& hash) {
  auto meta = font::meta_from_bytes(as_bytes(bytes));
  if (!meta) {
    fmt::print(stderr, "  ignoré (police illisible) : {} — {}\n", entry.file, meta.error());
    return false;
  }
  // Stored before the specimen is drawn, since render_specimen reads the stored copy.
  const std::string rel = store(t, hash, ext, bytes, "copie");
  auto card = font::render_specimen(t.out / rel, *meta);
  if (!card) {
    skipped("spécimen impossible", entry.file);
    return false;
  }
  const auto palette = palette_of(thumbs::process_image(*card, t.out / "thumbs", hash));
  const int64_t width = card->width(), height = card->height();
  const int64_t when = dated(entry);
  // Parameter 12 appears twice, so both dates get the same value.
  auto st = t.conn.prepare(
      "INSERT OR IGNORE INTO assets (hash, path, name, format, width, height, ratio, size, palette, title, "
      "description, kind, thumb_status, created_at, file_created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 'font', 'done', ?12, ?12)");
  if (!st) cli::fatal("insert font", st.error());
  // A family "Example Sans" in style "Bold" from a ttf file is named "Example Sans Bold.ttf".
  // Width and height are those of the specimen card, and the divisor is at least 1 to avoid
  // dividing by zero.
  st->bind_all(hash, rel, fmt::format("{} {}.{}", meta->family, meta->style, ext), ext, width, height,
               double(width) / double(std::max<int64_t>(height, 1)), int64_t(bytes.size()), palette, meta->family,
               fmt::format("{} · {} glyphs · {}", meta->style, meta->glyphs, fmt::join(meta->scripts, ", ")), when);
  if (auto r = st->run(); !r) cli::fatal("insert font", r.error());
  auto id = id_by_hash(t.conn, hash);
  if (!id) cli::fatal("id", "the font's row cannot be read back");
  // The details hang on the asset's id, so this must follow the main row. Its result is dropped: a
  // font whose details cannot be written stays in the library.
  if (auto f = t.conn.prepare(
          "INSERT OR REPLACE INTO fonts (asset_id, family, style, postscript, weight, width, italic, monospaced, "
          "variable, glyphs, scripts, designer, foundry, license, version) "
          "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15)")) {
    (void)f->bind_all(*id, meta->family, meta->style, meta->postscript, int64_t(meta->weight), int64_t(meta->width),
                      int64_t(meta->italic), int64_t(meta->monospaced), int64_t(meta->variable),
                      int64_t(meta->glyphs), fmt::format("{}", fmt::join(meta->scripts, ", ")), meta->designer,
                      meta->foundry, meta->license, meta->version)
        .run();
  }
  attach(t, *id, entry);
  return true;
}

}  // namespace

// When the hash is already in the table and the insert is ignored, the existing row keeps its
// values, and the id read back is that row's. The entry's tags and collections are then added to
// it.
int64_t insert_asset(const Target& t, const AssetRow& row, const Item& entry) {
  auto st = t.conn.prepare(
      "INSERT OR IGNORE INTO assets (hash, path, name, format, width, height, ratio, size, palette, title, "
      "description, rating, kind, duration, created_at, thumb_status, file_created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, 'done', ?15)");
  if (!st) cli::fatal("insert asset", st.error());
  // A height of zero gives a square ratio instead of a division by zero; 1920 by 1080 gives about
  // 1.78.
  const double ratio = row.height == 0 ? 1.0 : double(row.width) / double(row.height);
  st->bind_all(row.hash, row.path, row.name, row.format, row.width, row.height, ratio, row.size, row.palette,
               row.title, row.description, row.rating,
               row.duration ? std::optional<std::string>("video") : std::nullopt, row.duration, row.created_at);
  if (auto r = st->run(); !r) cli::fatal("insert asset", r.error());
  auto id = id_by_hash(t.conn, row.hash);
  if (!id) cli::fatal("id", "the item's row cannot be read back");
  attach(t, *id, entry);
  return *id;
}

// The asset row must already exist. A collection missing from t.collections is passed over without
// a message, so the folders have to be in that map before the import starts.
void attach(const Target& t, int64_t id, const Item& entry) {
  link_tags(t.conn, id, entry.tags, "tag");
  for (const std::string& name : entry.collections) {
    auto folder = t.collections.find(name);
    if (folder == t.collections.end()) continue;
    if (auto st = t.conn.prepare(
            "INSERT OR IGNORE INTO asset_folders (asset_id, folder_id, pinned) VALUES (?1, ?2, ?3)"))
      (void)st->bind_all(id, folder->second, int64_t(entry.pinned)).run();
  }
  // A plain INSERT, unlike the links above: one call adds one marker per chapter, with no check
  // for markers already there.
  for (const Chapter& c : entry.chapters)
    if (auto st = t.conn.prepare(
            "INSERT INTO markers (asset_id, t, label, created_at) VALUES (?1, ?2, ?3, strftime('%s','now'))"))
      (void)st->bind_all(id, c.t, c.label).run();
}

// The hash covers the contents and not the name, so two identical files under different names
// share one. The choice of importer goes by extension alone.
bool import_item(const Target& t, const Item& entry) {
  const fs::path file = t.assets / entry.file;
  auto bytes = cli::read_file(file);
  if (!bytes) {
    skipped("introuvable", entry.file);
    return false;
  }
  const std::string ext = lower_ext(file);
  const std::string hash = digest(*bytes);
  if (ext == "mp4" || ext == "mov" || ext == "m4v" || ext == "mkv" || ext == "webm")
    return import_video(t, entry, file, *bytes, ext, hash);
  if (vector::needs_native_decode(ext)) return import_native(t, entry, file, *bytes, ext, hash);
  if (ext == "ttf" || ext == "otf" || ext == "ttc" || ext == "otc") return import_font(t, entry, *bytes, ext, hash);
  // Also receives unknown and empty extensions; the header check there turns away what it cannot
  // read.
  return import_picture(t, entry, file, *bytes, ext, hash);
}

bool import_article(const Target& t, const Article& entry) {
  const fs::path cover = t.assets / entry.cover;
  auto bytes = cli::read_file(cover);
  if (!bytes) {
    fmt::print(stderr, "  article ignoré (aperçu introuvable) : {}\n", entry.cover);
    return false;
  }
  // Taken from the address and not from the cover, so two articles sharing a cover stay separate,
  // while the same address always leads to the same row.
  const std::string hash = digest(entry.url);
  std::string ext = lower_ext(cover);
  if (ext.empty()) ext = "webp";
  // Kept when the cover's header cannot be read; the ratio is then 1200 / 900, about 1.33. An
  // unreadable header does not reject an article as it does a picture.
  int64_t width = 1200, height = 900;
  if (auto size = thumbs::header_size(as_bytes(*bytes), ext)) {
    width = size->width;
    height = size->height;
  }
  const std::string rel = store(t, hash, ext, *bytes, "copie aperçu");
  const auto palette = palette_of(thumbs::process(cover, t.out / "thumbs", hash));
  // Parameter 3, the address, serves as both name and source. The dates come from the database's
  // clock at insertion, not from an age in the entry.
  auto st = t.conn.prepare(
      "INSERT OR IGNORE INTO assets (hash, path, name, format, width, height, ratio, size, palette, title, "
      "description, kind, source_url, site_name, content, thumb_status, created_at, file_created_at, fetched_at, "
      "link_status) VALUES (?1, ?2, ?3, '', ?4, ?5, ?6, ?7, ?8, ?9, ?10, 'article', ?3, ?11, ?12, 'done', "
      "strftime('%s','now'), strftime('%s','now'), strftime('%s','now'), 200)");
  if (!st) cli::fatal("insert article", st.error());
  st->bind_all(hash, rel, entry.url, width, height, height == 0 ? 1.25 : double(width) / double(height),
               int64_t(bytes->size()), palette, entry.title, entry.description, entry.site_name, entry.content);
  if (auto r = st->run(); !r) cli::fatal("insert article", r.error());
  auto id = id_by_hash(t.conn, hash);
  if (!id) cli::fatal("id article", "the article's row cannot be read back");
  link_tags(t.conn, *id, entry.tags, "id tag");
  // Unknown collections are passed over as in attach, but the pinned column is left to its
  // default.
  for (const std::string& name : entry.collections) {
    auto folder = t.collections.find(name);
    if (folder == t.collections.end()) continue;
    if (auto ins = t.conn.prepare("INSERT OR IGNORE INTO asset_folders (asset_id, folder_id) VALUES (?1, ?2)"))
      (void)ins->bind_all(*id, folder->second).run();
  }
  return true;
}

}  // namespace showcase_builder
