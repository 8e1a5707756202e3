// Item records and the item fetches: the JSON form of the browsing records, the
// row-to-record rules shared with the grid query, and get/last/list/meta.
#include <algorithm>
#include <cmath>
#include <sys/stat.h>

#include "library/browse.hpp"
#include "library/browse_rows.hpp"
#include "base/json_text.hpp"
#include "web/bookmark_page_meta.hpp"
#include "web/readability.hpp"
#include "media/thumbs.hpp"
#include "base/util.hpp"
#include "media/video.hpp"

namespace browse {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// ---- JSON forms -----------------------------------------------------------------

namespace {
template <typename T>
void put_opt(ojson& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}
// Turns an absent value into JSON null, so the key stays in the object; `each_field` instead
// leaves absent keys out.
template <typename T>
ojson or_null(const std::optional<T>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}
}  // namespace

namespace {

// Hands each key of a record that is present to `put`, in the record's order:
// absent optional fields and false flags are left out. The one list of keys for
// both writers below.
template <typename A, typename Put>
void each_field(A& a, Put&& put) {
  // Hands over a reference into the record itself, not a copy, which is what lets `asset_json`
  // move the value out. Presence is what counts: an optional holding an empty string is still
  // written.
  auto put_if = [&](const char* key, auto& value) {
    if (value) put(key, *value);
  };
  put("id", a.id);
  put("hash", a.hash);
  put("name", a.name);
  put_if("title", a.title);
  put("rel", a.rel);
  put("width", a.width);
  put("height", a.height);
  put("ratio", a.ratio);
  put("rating", a.rating);
  // `rows::to_dto` sets this only to an empty string, for a web item without a thumbnail file, so
  // there the key's presence is the signal and a missing key means nothing was found amiss.
  put_if("thumb_path", a.thumb_path);
  if (a.is_video) put("is_video", a.is_video);
  put_if("duration", a.duration);
  put("kind", a.kind);
  put_if("favicon_path", a.favicon_path);
  put_if("created_at", a.created_at);
  put_if("file_created_at", a.file_created_at);
  if (a.pinned) put("pinned", a.pinned);
  if (a.animated) put("animated", a.animated);
  if (a.offloaded) put("offloaded", a.offloaded);
  put_if("excerpt", a.excerpt);
  put_if("read_minutes", a.read_minutes);
  put_if("published_at", a.published_at);
  put_if("author", a.author);
  put_if("site_name", a.site_name);
  put_if("source_url", a.source_url);
  put_if("link_status", a.link_status);
  put_if("checked_at", a.checked_at);
  put_if("fetched_at", a.fetched_at);
}

// Builds the object of one record; strings are moved out of an rvalue record.
// Keys are known to be distinct: they are appended to the object's storage
// directly instead of being looked up one by one.
template <typename A>
ojson asset_json(A&& a) {
  // For an lvalue argument `A` deduces to a reference type and the values are copied; for an
  // rvalue it is the plain type and they are moved.
  constexpr bool consume = !std::is_lvalue_reference_v<A>;
  size_t keys = 0;
  // A first pass only counts the present fields, so that the storage is reserved once at its exact
  // size. It takes the values by const reference and leaves them intact for the second pass.
  each_field(a, [&keys](const char*, const auto&) { ++keys; });
  ojson j(ojson::value_t::object);
  // The object type of `ordered_json` is a vector of key and value pairs, hence `reserve` and
  // `emplace_back`. Nothing checks for a repeated key here, so a key listed twice in `each_field`
  // would appear twice.
  auto& obj = *j.get_ptr<ojson::object_t*>();
  obj.reserve(keys);
  each_field(a, [&obj](const char* key, auto& value) {
    if constexpr (consume) obj.emplace_back(key, std::move(value));
    else obj.emplace_back(key, value);
  });
  return j;
}

// One overload per field type that `each_field` hands out. A new field needs an exact match: a
// plain `int` would be ambiguous between the numeric and bool overloads, and a `const char*` would
// pick bool.
void append_value(std::string& out, const std::string& v) { json_text::append_string(out, v); }
void append_value(std::string& out, int64_t v) { json_text::append_int(out, v); }
void append_value(std::string& out, double v) { json_text::append_double(out, v); }
void append_value(std::string& out, bool v) { json_text::append_bool(out, v); }

}  // namespace

ojson to_json(const AssetDto& a) { return asset_json(a); }

// Consumes the list: each record's strings move into its object, and the emptied records are
// cleared at the end. Whatever `j` held before is replaced.
void to_json(ojson& j, std::vector<AssetDto>&& records) {
  j = ojson(ojson::value_t::array);
  auto& arr = *j.get_ptr<ojson::array_t*>();
  arr.reserve(records.size());
  for (auto& r : records) arr.push_back(asset_json(std::move(r)));
  records.clear();
}

void append_record_json(std::string& out, const AssetDto& a) {
  // The separator doubles as the opening brace: the first key is preceded by '{', each later one
  // by ','. This relies on at least one field being written, which holds because `id` is put
  // unconditionally.
  char sep = '{';
  each_field(a, [&](const char* key, const auto& value) {
    out += sep;
    sep = ',';
    out += '"';
    out += key;  // keys are plain ASCII names
    out += "\":";
    append_value(out, value);
  });
  out += '}';
}

std::string records_json(const std::vector<AssetDto>& records) {
  std::string out;
  // An estimate of 320 bytes per record plus the two brackets; longer records merely make the
  // string grow. An empty list gives "[]".
  out.reserve(records.size() * 320 + 2);
  out += '[';
  for (const AssetDto& a : records) {
    // The address comparison picks out the first element, the one that takes no comma before it.
    if (&a != records.data()) out += ',';
    append_record_json(out, a);
  }
  out += ']';
  return out;
}

ojson to_json(const Named& n) {
  ojson j = ojson::object();
  j["id"] = n.id;
  j["name"] = n.name;
  return j;
}

// Each key is written whether or not the item has a value, with null for nothing, so a reader can
// rely on a fixed set of keys. `content_media` and `page` are already JSON and are nested as they
// are, not as quoted text.
ojson to_json(const AssetMeta& m) {
  ojson j = ojson::object();
  j["tags"] = to_json_list(m.tags);
  j["folders"] = to_json_list(m.folders);
  j["title"] = or_null(m.title);
  j["description"] = or_null(m.description);
  j["source_url"] = or_null(m.source_url);
  j["site_name"] = or_null(m.site_name);
  j["author"] = or_null(m.author);
  j["published_at"] = or_null(m.published_at);
  j["fetched_at"] = or_null(m.fetched_at);
  j["link_status"] = or_null(m.link_status);
  j["content"] = or_null(m.content);
  j["video_path"] = or_null(m.video_path);
  j["content_media"] = m.content_media ? *m.content_media : ojson(nullptr);
  j["exif"] = or_null(m.exif);
  j["page"] = m.page ? *m.page : ojson(nullptr);
  return j;
}

ojson to_json(const LibraryCounts& c) {
  ojson j = ojson::object();
  j["all"] = c.all;
  j["uncategorized"] = c.uncategorized;
  j["untagged"] = c.untagged;
  j["bookmarks"] = c.bookmarks;
  j["articles"] = c.articles;
  j["media"] = c.media;
  j["captures"] = c.captures;
  j["trash"] = c.trash;
  return j;
}

ojson to_json(const DayBucket& d) {
  ojson j = ojson::object();
  j["day"] = d.day;
  j["count"] = d.count;
  return j;
}

ojson to_json(const DomainCount& d) {
  ojson j = ojson::object();
  j["domain"] = d.domain;
  j["count"] = d.count;
  return j;
}

ojson to_json(const LibraryStats& s) {
  ojson j = ojson::object();
  j["title"] = s.title;
  j["total"] = s.total;
  j["total_size"] = s.total_size;
  j["folders"] = s.folders;
  j["tags"] = s.tags;
  j["sites"] = s.sites;
  j["broken"] = s.broken;
  j["domains"] = to_json_list(s.domains);
  j["formats"] = to_json_list(s.formats);
  j["colors"] = s.colors;
  j["activity"] = to_json_list(s.activity);
  return j;
}

ojson to_json(const NamedCount& n) {
  ojson j = ojson::object();
  j["id"] = n.id;
  j["name"] = n.name;
  j["count"] = n.count;
  return j;
}

ojson to_json(const FolderRow& f) {
  ojson j = ojson::object();
  j["id"] = f.id;
  j["name"] = f.name;
  j["count"] = f.count;
  j["parent_id"] = or_null(f.parent_id);
  j["icon"] = or_null(f.icon);
  j["color"] = or_null(f.color);
  j["depth"] = f.depth;
  return j;
}

// The two-argument form is the one nlohmann's library finds by argument-dependent lookup, so a
// `FolderRow`, or a container of them, can be assigned to a JSON value directly.
void to_json(ojson& j, const FolderRow& f) { j = to_json(f); }

ojson to_json(const TagSnapshot& t) {
  ojson j = ojson::object();
  j["name"] = t.name;
  j["members"] = t.members;
  return j;
}

void to_json(ojson& j, const TagSnapshot& t) { j = to_json(t); }

// ---- small shared operations ---------------------------------------------------------

std::string asset_kind(const std::optional<std::string>& kind, const std::optional<std::string>& format) {
  // A stored kind wins over whatever the format suggests, and an empty one counts as missing. Only
  // then does the format decide, with "image" for everything that is not a video extension, a
  // missing format included.
  if (kind && !kind->empty()) return *kind;
  if (format && video::is_video_ext(*format)) return "video";
  return "image";
}

std::optional<int64_t> read_minutes(std::optional<double> words, std::optional<int64_t> length) {
  constexpr double kWordsPerMinute = 220;
  constexpr double kCharsPerWord = 5.7;
  double minutes;
  // A positive word count is preferred; zero words falls through to the text length. 1100 words
  // give 1100 / 220 = 5 minutes, and so do 6270 characters, since 6270 / 5.7 = 1100.
  if (words && *words > 0)
    minutes = *words / kWordsPerMinute;
  else if (length)
    minutes = (static_cast<double>(*length) / kCharsPerWord) / kWordsPerMinute;
  else
    return std::nullopt;
  // 330 words are 1.5 minutes and round to 2; 50 words are about 0.23 and round to 0, which the
  // floor below lifts to 1. A known length of 0 therefore also answers 1, while no length and no
  // words answer nothing.
  const auto rounded = static_cast<int64_t>(std::round(minutes));  // halves away from zero
  return std::max<int64_t>(rounded, 1);
}

// Joins the ids with commas for use inside a statement, for example 3, 1, 3 as "3,1,3": order and
// duplicates are kept, and an empty span gives empty text. Being integers, they need no quoting.
std::string ids_sql(std::span<const int64_t> ids) {
  std::string out;
  for (int64_t id : ids) {
    if (!out.empty()) out += ',';
    out += std::to_string(id);
  }
  return out;
}

// Expects a statement with the item's id as ?1 that selects an id and a name, in that order. A
// failure midway returns the error and drops the rows read so far; no rows is an empty list, not
// an error.
Answer<std::vector<Named>> named_list(sql::Connection& conn, std::string_view statement, int64_t asset_id) {
  auto st = conn.prepare(statement);
  if (!st) return std::unexpected(st.error());
  st->bind_int64(1, asset_id);
  std::vector<Named> out;
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    out.push_back(Named{st->column_int64(0), rows::text(*st, 1)});
  }
  return out;
}

namespace {
// Any failure of `stat`, such as a missing directory or lack of permission, counts as absent. A
// directory of that name would count as present.
bool file_exists(const fs::path& p) {
  struct stat sb;
  return ::stat(p.c_str(), &sb) == 0;
}
bool is_web_kind(std::string_view kind) { return kind == "bookmark" || kind == "article"; }
}  // namespace

std::optional<std::string> favicon_path(const fs::path& root, std::string_view kind, std::string_view hash) {
  // The digest test comes before the path is built, so a hash that fails it never becomes part of
  // a file name, and other kinds cost no file check.
  if (!is_web_kind(kind) || !util::is_digest(hash)) return std::nullopt;
  fs::path p = root / "favicons" / (std::string(hash) + ".png");
  if (!file_exists(p)) return std::nullopt;
  return util::utf8_lossy(p.string());
}

// ---- row conversion --------------------------------------------------------------------

namespace rows {

std::string text(const sql::Statement& st, int col) {
  std::string s = st.column_text(col);
  // Checked first so that well-formed text, the usual case, is not rebuilt. JSON needs valid
  // UTF-8, and the library's `dump` throws by default on anything else.
  if (!util::valid_utf8(s)) s = util::utf8_lossy(s);
  return s;
}

std::optional<std::string> opt_text(const sql::Statement& st, int col) {
  // Keeps NULL apart from empty text, which `text` alone would not.
  if (st.column_is_null(col)) return std::nullopt;
  return text(st, col);
}

// The row is consumed: its texts move into the record (a grid answer builds
// 100,000 of these).
AssetDto to_dto(RawRow&& r, const fs::path& root) {
  AssetDto a;
  a.id = r.id;
  a.hash = std::move(r.hash);
  a.name = std::move(r.name);
  a.title = std::move(r.title);
  a.rel = std::move(r.path);
  a.width = r.width;
  a.height = r.height;
  a.ratio = r.ratio;
  a.rating = r.rating.value_or(0);
  // `kind` and `format` are read, not moved, and the result must be set before the tests on
  // `a.kind` below.
  a.kind = asset_kind(r.kind, r.format);
  a.is_video = a.kind == "video";
  a.duration = r.duration;
  // The file checks are made for bookmarks and articles only; images and videos go through without
  // touching the disk.
  if (is_web_kind(a.kind)) {
    // A catalog row that names no proper digest cannot name a thumbnail either.
    const bool has_thumb =
        util::is_digest(a.hash) && file_exists(thumbs::thumb_path(root / "thumbs", a.hash, "grid"));
    if (!has_thumb) a.thumb_path = std::string();
    a.favicon_path = favicon_path(root, a.kind, a.hash);
  }
  a.created_at = r.created_at;
  a.file_created_at = r.file_created_at;
  a.animated = r.animated.value_or(0) != 0;
  a.offloaded = r.offloaded != 0;
  // Uses `a.title`, not `r.title`, whose text was moved into the record above. The title must
  // therefore be set before this line.
  if (r.excerpt_source) a.excerpt = readability::article_excerpt(std::string_view(*r.excerpt_source), a.title);
  a.read_minutes = read_minutes(r.words, r.article_length);
  a.published_at = std::move(r.published_at);
  a.author = std::move(r.author);
  a.site_name = std::move(r.site_name);
  a.source_url = std::move(r.source_url);
  a.link_status = r.link_status;
  a.checked_at = r.checked_at;
  a.fetched_at = r.fetched_at;
  return a;
}

// Columns of the record statement, from `id` through `fetched_at` (0-21), then
// created_at, file_created_at, animated, offloaded (22-25) when `full`.
size_t room_for(sql::Connection& conn, std::string_view table) {
  // The largest rowid serves as a cheap estimate of the row count: ids 1, 2 and 50 answer 50, as
  // gaps are not seen. The cap of 16,777,216 keeps a single huge id from causing a huge
  // reservation. An empty table or any failure answers 0, so callers may treat the result only as
  // a hint.
  constexpr int64_t kMaxRoom = int64_t{1} << 24;
  auto st = conn.prepare("SELECT MAX(rowid) FROM " + std::string(table));
  if (!st) return 0;
  auto more = st->step();
  if (!more || !*more) return 0;
  return static_cast<size_t>(std::clamp<int64_t>(st->column_int64(0), 0, kMaxRoom));
}

// Columns are taken by position, so this order, `kRecordColumns` and the extra columns in
// `get_asset_in` must change together.
RawRow read_record_row(const sql::Statement& st, bool full) {
  RawRow r;
  r.id = st.column_int64(0);
  r.hash = text(st, 1);
  r.name = text(st, 2);
  r.path = text(st, 3);
  r.width = st.column_int64(4);
  r.height = st.column_int64(5);
  r.ratio = st.column_double(6);
  r.title = opt_text(st, 7);
  r.rating = st.column_opt_int64(8);
  r.format = opt_text(st, 9);
  r.duration = st.column_opt_double(10);
  r.kind = opt_text(st, 11);
  r.excerpt_source = opt_text(st, 12);
  r.article_length = st.column_opt_int64(13);
  r.published_at = opt_text(st, 14);
  r.words = st.column_opt_double(15);
  r.author = opt_text(st, 16);
  r.site_name = opt_text(st, 17);
  r.source_url = opt_text(st, 18);
  r.link_status = st.column_opt_int64(19);
  r.checked_at = st.column_opt_int64(20);
  r.fetched_at = st.column_opt_int64(21);
  // `list_assets_in` does not select these four columns, and SQLite leaves reading a column past
  // the end undefined. Without `full` the fields stay as `RawRow` constructs them.
  if (full) {
    r.created_at = st.column_opt_int64(22);
    r.file_created_at = st.column_opt_int64(23);
    r.animated = st.column_opt_int64(24);
    r.offloaded = st.column_int64(25);
  }
  return r;
}

}  // namespace rows

// ---- fetches ----------------------------------------------------------------------------

namespace {
// The excerpt source is cut to 900 characters inside SQLite, while the length is taken over the
// whole text. Neither CASE has an ELSE, so an image or video gets NULL for both and ends up
// without an excerpt.
constexpr std::string_view kRecordColumns =
    "SELECT id, hash, name, path, width, height, ratio, title, rating, format, duration, kind,\n"
    "CASE WHEN kind = 'article' THEN substr(content, 1, 900) WHEN kind = 'bookmark' THEN description END, "
    "CASE WHEN kind = 'article' THEN length(content) END, published_at, json_extract(page_meta, '$.words'), "
    "author, site_name, source_url, link_status, checked_at, fetched_at";
}  // namespace

Answer<AssetDto> get_asset_in(sql::Connection& reader, const fs::path& root, int64_t id) {
  // Built once, on the first call; the initialisation of a local static is thread-safe.
  static const std::string statement = std::string(kRecordColumns) +
                                       ",\ncreated_at, file_created_at, animated, COALESCE(offloaded, 0)\n"
                                       "FROM assets WHERE id = ?1";
  auto st = reader.prepare(statement);
  if (!st) return std::unexpected(st.error());
  st->bind_int64(1, id);
  auto more = st->step();
  if (!more) return std::unexpected(more.error());
  // A missing item is reported as an error with a fixed text, which lets a caller tell it from a
  // database failure by comparing.
  if (!*more) return std::unexpected(std::string(rows::kNoRows));
  return rows::to_dto(rows::read_record_row(*st, true), root);
}

// The newest item by the same key as the grid's import order, leaving out deleted items and those
// whose thumbnail is not done. A database failure and an empty result both answer nothing. The
// returned `created_at` is the stored value, so it may be absent even though the id stood in for
// it when ordering.
std::optional<std::pair<int64_t, std::optional<int64_t>>> last_added_id_in(sql::Connection& reader) {
  auto st = reader.prepare(
      "SELECT id, created_at FROM assets WHERE deleted_at IS NULL AND thumb_status = 'done'\n"
      "ORDER BY COALESCE(created_at, id) DESC, id DESC LIMIT 1");
  if (!st) return std::nullopt;
  auto more = st->step();
  if (!more || !*more) return std::nullopt;
  return std::pair{st->column_int64(0), st->column_opt_int64(1)};
}

Answer<std::vector<AssetDto>> list_assets_in(sql::Connection& reader, const fs::path& root, int64_t offset,
                                             int64_t limit) {
  static const std::string statement =
      std::string(kRecordColumns) + "\nFROM assets WHERE thumb_status = 'done' ORDER BY id LIMIT ?1 OFFSET ?2";
  auto st = reader.prepare(statement);
  if (!st) return std::unexpected(st.error());
  // The statement numbers the limit first, the reverse of this function's parameters. Ordering by
  // id makes pages follow on: limit 50 with offset 100 skips 100 rows and reads the next 50.
  st->bind_int64(1, limit).bind_int64(2, offset);
  std::vector<AssetDto> out;
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    out.push_back(rows::to_dto(rows::read_record_row(*st, false), root));
  }
  return out;
}

// The database half of an item's metadata. Paths and JSON columns are handed on as raw text for
// `finish_asset_meta`, which needs no connection.
Answer<AssetMetaRows> asset_meta_rows_in(sql::Connection& db, int64_t id) {
  AssetMetaRows rows;
  auto tags = named_list(db,
                         "SELECT t.id, t.name FROM tags t JOIN asset_tags at ON at.tag_id = t.id\n"
                         "WHERE at.asset_id = ?1 ORDER BY t.name COLLATE NOCASE",
                         id);
  if (!tags) return std::unexpected(tags.error());
  auto folders = named_list(db,
                            "SELECT f.id, f.name FROM folders f JOIN asset_folders af ON af.folder_id = f.id\n"
                            "WHERE af.asset_id = ?1 ORDER BY f.name COLLATE NOCASE",
                            id);
  if (!folders) return std::unexpected(folders.error());
  rows.meta.tags = std::move(*tags);
  rows.meta.folders = std::move(*folders);

  auto st = db.prepare(
      "SELECT title, description, source_url, site_name, author, published_at, fetched_at, link_status, "
      "content, video_path, exif, content_media, kind, page_meta\n"
      "FROM assets WHERE id = ?1");
  if (!st) return std::unexpected(st.error());
  st->bind_int64(1, id);
  auto more = st->step();
  if (!more) return std::unexpected(more.error());
  // An unknown id is noticed only here: the two list queries above simply find no rows for it.
  if (!*more) return std::unexpected(std::string(rows::kNoRows));
  AssetMeta& m = rows.meta;
  m.title = rows::opt_text(*st, 0);
  m.description = rows::opt_text(*st, 1);
  m.source_url = rows::opt_text(*st, 2);
  m.site_name = rows::opt_text(*st, 3);
  m.author = rows::opt_text(*st, 4);
  m.published_at = rows::opt_text(*st, 5);
  m.fetched_at = st->column_opt_int64(6);
  m.link_status = st->column_opt_int64(7);
  m.content = rows::opt_text(*st, 8);
  rows.video_path_rel = rows::opt_text(*st, 9);
  m.exif = rows::opt_text(*st, 10);
  rows.content_media_text = rows::opt_text(*st, 11);
  rows.kind = rows::opt_text(*st, 12);
  rows.page_meta_text = rows::opt_text(*st, 13);
  return rows;
}

AssetMeta finish_asset_meta(AssetMetaRows rows, const fs::path& root, bool* needs_localisation) {
  // Moves out only the `meta` member; the raw texts beside it are still read below.
  AssetMeta m = std::move(rows.meta);
  *needs_localisation = false;
  if (rows.page_meta_text) {
    // Text that does not parse leaves `page` absent, which `to_json` writes as null.
    if (auto page = bookmark::PageMeta::from_json_text(*rows.page_meta_text)) m.page = page->to_json();
  }
  // Only an article whose `content_media` is NULL is flagged. One that stores an empty object "{}"
  // is not, and gets an empty map.
  if (rows.kind && *rows.kind == "article" && !rows.content_media_text) {
    *needs_localisation = true;
  } else if (rows.content_media_text) {
    // With exceptions off, malformed text yields a discarded value, which fails the object test
    // below and leaves `content_media` absent.
    auto parsed = nlohmann::json::parse(*rows.content_media_text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) {
      bool all_text = true;
      // A single value that is not a string rejects the whole map, so the `get<std::string>` below
      // cannot throw.
      for (auto& [_, v] : parsed.items()) all_text = all_text && v.is_string();
      if (all_text) {
        ojson media = ojson::object();
        // Each stored path becomes a full path under its url. A path that `vault_file` refuses
        // drops just its own entry, so the map may have fewer entries than the stored one.
        for (auto& [url, v] : parsed.items()) {
          // A stored copy's path that could leave the vault is not shown.
          if (auto p = util::vault_file(root, v.get<std::string>())) media[url] = util::utf8_lossy(p->string());
        }
        m.content_media = std::move(media);
      }
    }
  }
  if (rows.video_path_rel) {
    // A refused path leaves `video_path` absent, the same as for an item without a video.
    if (auto p = util::vault_file(root, *rows.video_path_rel)) m.video_path = util::utf8_lossy(p->string());
  }
  return m;
}

}  // namespace browse
