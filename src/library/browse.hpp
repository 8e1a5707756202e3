// Library browsing: the item records the grid and every list of items show
// (`AssetDto`), the detail-panel record (`AssetMeta`), the item fetches, the grid
// query `search_assets`, the sidebar counts, view statistics, timeline and the
// summaries of a selection. Nothing here writes to the catalog or to a file.
//
// Functions named `..._in` run on a connection the caller has already locked
// (the read-only one unless said otherwise) and on the vault folder `root`;
// the command bodies that take `AppState` lock the connection themselves and
// hold it for the whole call. Failures are the catalog's own message text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_args.hpp"
#include "store/db.hpp"
#include "store/sqlite.hpp"
#include "media/vector.hpp"

struct AppState;

namespace browse {

template <typename T>
using Answer = std::expected<T, std::string>;

// ---- records ----------------------------------------------------------------

// One item as the grid shows it. JSON keys in field order; absent optionals and
// false flags are left out of the object, every other key is always written.
struct AssetDto {
  int64_t id = 0;
  std::string hash;
  std::string name;
  std::optional<std::string> title;
  std::string rel;  // the stored file's vault-relative path
  int64_t width = 0;
  int64_t height = 0;
  double ratio = 0;
  int64_t rating = 0;
  // Only ever the empty text: a bookmark or article whose grid thumbnail is missing.
  std::optional<std::string> thumb_path;
  bool is_video = false;
  std::optional<double> duration;
  std::string kind;
  std::optional<std::string> favicon_path;
  std::optional<int64_t> created_at;
  std::optional<int64_t> file_created_at;
  bool pinned = false;
  bool animated = false;
  bool offloaded = false;
  std::optional<std::string> excerpt;
  std::optional<int64_t> read_minutes;
  std::optional<std::string> published_at;
  std::optional<std::string> author;
  std::optional<std::string> site_name;
  std::optional<std::string> source_url;
  std::optional<int64_t> link_status;
  std::optional<int64_t> checked_at;
  std::optional<int64_t> fetched_at;
};
nlohmann::ordered_json to_json(const AssetDto& a);
// The records as the JSON text of their array, exactly as the dump of their JSON
// value would read, without building that value.
std::string records_json(const std::vector<AssetDto>& records);
// One record's JSON object appended to `out`, as `records_json` writes each.
void append_record_json(std::string& out, const AssetDto& a);

// A tag or collection of an item.
struct Named {
  int64_t id = 0;
  std::string name;
};
nlohmann::ordered_json to_json(const Named& n);

// The detail-panel record. Every key is always written, null when absent.
struct AssetMeta {
  std::vector<Named> tags;
  std::vector<Named> folders;
  std::optional<std::string> title, description, source_url, site_name, author, published_at;
  std::optional<int64_t> fetched_at, link_status;
  std::optional<std::string> content;
  std::optional<std::string> video_path;  // absolute
  std::optional<nlohmann::ordered_json> content_media;  // web address -> absolute path
  std::optional<std::string> exif;  // stored JSON text, not parsed
  std::optional<nlohmann::ordered_json> page;  // the stored PageMeta, re-serialised
};
nlohmann::ordered_json to_json(const AssetMeta& m);

struct LibraryCounts {
  int64_t all = 0, uncategorized = 0, untagged = 0, bookmarks = 0, articles = 0, media = 0, captures = 0,
          trash = 0;
};
nlohmann::ordered_json to_json(const LibraryCounts& c);

// A local calendar day ("YYYY-MM-DD") and its number of items.
struct DayBucket {
  std::string day;
  int64_t count = 0;
};
nlohmann::ordered_json to_json(const DayBucket& d);

struct DomainCount {
  std::string domain;
  int64_t count = 0;
};
nlohmann::ordered_json to_json(const DomainCount& d);

struct LibraryStats {
  std::string title;
  int64_t total = 0, total_size = 0, folders = 0, tags = 0, sites = 0, broken = 0;
  std::vector<DomainCount> domains;
  std::vector<FormatCount> formats;
  std::vector<std::string> colors;
  std::vector<DayBucket> activity;
};
nlohmann::ordered_json to_json(const LibraryStats& s);

// A tag or collection with a number of items.
struct NamedCount {
  int64_t id = 0;
  std::string name;
  int64_t count = 0;
};
nlohmann::ordered_json to_json(const NamedCount& n);

// One row of the collection tree (values made by the collection listing).
struct FolderRow {
  int64_t id = 0;
  std::string name;
  int64_t count = 0;
  std::optional<int64_t> parent_id;
  std::optional<std::string> icon, color;
  int64_t depth = 0;
};
nlohmann::ordered_json to_json(const FolderRow& f);
void to_json(nlohmann::ordered_json& j, const FolderRow& f);

// What a deleted tag held, for its restore.
struct TagSnapshot {
  std::string name;
  std::vector<int64_t> members;
};
nlohmann::ordered_json to_json(const TagSnapshot& t);
void to_json(nlohmann::ordered_json& j, const TagSnapshot& t);

template <typename T>
nlohmann::ordered_json to_json_list(const std::vector<T>& items) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& i : items) arr.push_back(to_json(i));
  return arr;
}

// ---- shared small operations -----------------------------------------------

// The stored kind when present and not empty; else "video" for a video format;
// else "image".
std::string asset_kind(const std::optional<std::string>& kind, const std::optional<std::string>& format);

// Reading time in minutes from the page's word count, else from the article's
// length (5.7 characters a word), 220 words a minute, rounded half away from
// zero, at least 1. Nothing without either.
std::optional<int64_t> read_minutes(std::optional<double> words, std::optional<int64_t> length);

// The ids in decimal joined by "," ("3,10"); empty for no ids. For SQL IN lists.
std::string ids_sql(std::span<const int64_t> ids);

// Runs a two-column (id, name) statement with ?1 bound to `asset_id`.
Answer<std::vector<Named>> named_list(sql::Connection& conn, std::string_view statement, int64_t asset_id);

// The site icon of a bookmark or article: `root`/favicons/{hash}.png when it exists.
std::optional<std::string> favicon_path(const std::filesystem::path& root, std::string_view kind, std::string_view hash);

// ---- item fetches ----------------------------------------------------------------

// Any item with that id, trashed and unfinished ones included.
// Error: "Query returned no rows" for an unknown id.
Answer<AssetDto> get_asset_in(sql::Connection& reader, const std::filesystem::path& root, int64_t id);
// The newest finished, untrashed item's id and created_at; nothing when there is
// none or the query fails.
std::optional<std::pair<int64_t, std::optional<int64_t>>> last_added_id_in(sql::Connection& reader);
// Finished items (trashed ones included) by ascending id; no created_at,
// file_created_at, animated or offloaded in these records.
Answer<std::vector<AssetDto>> list_assets_in(sql::Connection& reader, const std::filesystem::path& root, int64_t offset,
                                             int64_t limit);

// The rows of the detail panel, read on the read-write connection.
struct AssetMetaRows {
  AssetMeta meta;  // all but video_path, content_media and page resolved
  std::optional<std::string> kind;
  std::optional<std::string> video_path_rel;
  std::optional<std::string> content_media_text;
  std::optional<std::string> page_meta_text;
};
Answer<AssetMetaRows> asset_meta_rows_in(sql::Connection& db, int64_t id);
// Turns the rows into the record (paths joined to `root`, JSON parsed). Says in
// `needs_localisation` whether an article's media are still to be fetched.
AssetMeta finish_asset_meta(AssetMetaRows rows, const std::filesystem::path& root, bool* needs_localisation);

// ---- grid query --------------------------------------------------------------------

// What the grid shows: the arguments of `search_assets`, one field per JSON key
// (the keys are listed with `commands::Arguments<SearchArgs>` below). Every
// field but `query` may be absent.
struct SearchArgs {
  std::string query;
  std::optional<std::vector<std::string>> colors;
  std::optional<double> color_tolerance;
  std::optional<int64_t> folder;
  std::optional<int64_t> tag;
  std::optional<std::string> sort;
  std::optional<std::string> dir;
  std::optional<std::string> view;
  std::optional<int64_t> min_rating;
  std::optional<std::string> site;
  std::optional<std::string> format;
  std::optional<std::vector<std::string>> kinds;
  std::optional<std::vector<int64_t>> semantic_ids;
  std::optional<int64_t> created_from;
  std::optional<int64_t> created_to;
  std::optional<int64_t> shuffle_seed;
  std::optional<bool> broken;
};

using SqlValue = std::variant<std::monostate, int64_t, std::string>;

// An SQL text and the values of its parameters, built side by side: a value is
// numbered (?1, ?2, ...) where the text that names it is written, so no number
// is ever worked out or patched once the statement is built. The text holds
// only fixed pieces; every value from outside is one of the values.
class BoundSql {
 public:
  // Appends fixed text.
  BoundSql& operator+=(std::string_view text) {
    text_ += text;
    return *this;
  }
  // Numbers `value` as the next parameter and answers its placeholder ("?3"),
  // for text that names the value once or several times.
  std::string param(SqlValue value);
  // Appends the placeholder of a new parameter holding `value`.
  BoundSql& bind(SqlValue value) {
    text_ += param(std::move(value));
    return *this;
  }
  const std::string& text() const { return text_; }
  // The value of ?1 first.
  const std::vector<SqlValue>& values() const { return values_; }
  // The statement prepared on `conn` with every value bound. Error: the
  // catalog's message.
  Answer<sql::Statement> prepare(sql::Connection& conn) const;

 private:
  std::string text_;
  std::vector<SqlValue> values_;
};

// The grid's conditions on items for `args`, all but the colours (which are
// tested on the rows): the text after WHERE, on the table `assets`, with its
// values. The statistics of a view describe exactly these items.
BoundSql grid_filter(const SearchArgs& args);

// The grid statement: its rows (SELECT ... WHERE ...) and the terms of its
// ORDER BY, fixed text that may name parameters of `rows`.
struct GridStatement {
  BoundSql rows;
  std::string order;
  // `rows` ordered: the statement as the grid is defined.
  BoundSql ordered() const;
};
// The grid statement as defined, reading each article's excerpt and length from
// its text: the plain form that the grid's faster reading is checked against.
GridStatement grid_statement(const SearchArgs& args);

// The random-order multiplier of a shuffle seed: seed|1 reduced into [0, 2147483646].
int64_t shuffle_multiplier(std::optional<int64_t> seed);

// The grid: rows of the statement, then colour filter and order, then the pins
// of the open collection first. With `helpers` (the reader's, under the same
// lock), a long scan in import order is split by id range across them when they
// read the same catalog as the reader; the answer is the same.
Answer<std::vector<AssetDto>> search_assets_in(sql::Connection& reader, const std::filesystem::path& root,
                                               const SearchArgs& args, const db::ScanHelpers& helpers = {});

// The same answer as the JSON text of its records (see `records_json`), written
// row by row without holding every record at once: the command's form (it moves
// into the answer, `commands::json_text`, without a copy).
Answer<std::string> search_assets_json(sql::Connection& reader, const std::filesystem::path& root,
                                       const SearchArgs& args, const db::ScanHelpers& helpers = {});

// Lets the grid's text searches on every reader of the catalog follow what
// `writer` changes, item by item, instead of reading every item's text again
// after any write (the first search still reads them all once). Call once per
// process, holding the writer's lock, before any other thread writes through
// it: it adds temporary triggers and a function to that connection (never to
// the catalog file) and takes its WAL and rollback hooks, keeping SQLite's
// automatic checkpoint. Changes made through other connections are still
// noticed by the catalog's data version when the watched writer made no commit
// in between; the application writes through this one connection only.
// Errors: "The catalog has no file whose changes could be followed." (an
// in-memory catalog), "Another connection already reports the changes of this
// catalog.", or the catalog's message.
Answer<void> watch_text_changes(sql::Connection& writer);

// ---- counts, statistics, timeline, selections ------------------------------------

// The sidebar's counts. With `helpers` (not inside a read the caller began),
// parts of the reading run on two of them beside the reader when they read the
// same catalog.
Answer<LibraryCounts> library_counts_in(sql::Connection& reader, const db::ScanHelpers& helpers = {});

// The statistics of exactly the items the grid lists for `args` (`grid_filter`
// and the colour filter; the order, the sort and the pins do not matter here).
// The title names the open collection, else the open tag, else the view.
Answer<LibraryStats> library_stats_in(sql::Connection& reader, const SearchArgs& args);

// Local calendar days of finished, untrashed items, oldest first. Runs on the
// read-write connection.
Answer<std::vector<DayBucket>> timeline_buckets_in(sql::Connection& db);

// (id, name, count) rows of a statement without parameters; NULL names skipped.
Answer<std::vector<NamedCount>> selection_counts(sql::Connection& conn, std::string_view statement);

Answer<std::vector<NamedCount>> tags_for_assets_in(sql::Connection& reader, std::span<const int64_t> ids);
Answer<std::vector<NamedCount>> folders_for_assets_in(sql::Connection& reader, std::span<const int64_t> ids);
Answer<std::vector<int64_t>> untagged_in_in(sql::Connection& reader, std::span<const int64_t> ids);
Answer<std::vector<std::string>> colors_for_assets_in(sql::Connection& reader, std::span<const int64_t> ids);

// ---- JSON conversion for command answers (found by nlohmann through ADL) -------

void to_json(nlohmann::ordered_json& j, const AssetDto& v);
// A whole grid answer, its strings moved into the JSON value.
void to_json(nlohmann::ordered_json& j, std::vector<AssetDto>&& records);
void to_json(nlohmann::ordered_json& j, const AssetMeta& v);
void to_json(nlohmann::ordered_json& j, const LibraryCounts& v);
void to_json(nlohmann::ordered_json& j, const LibraryStats& v);
void to_json(nlohmann::ordered_json& j, const DayBucket& v);
void to_json(nlohmann::ordered_json& j, const NamedCount& v);

// ---- commands and the operations other subsystems call -----------------------------
// Each takes the connection it needs from `AppState` and holds it for the call.


// Reader. Also called by the agent server.
Answer<AssetDto> get_asset(AppState& state, int64_t asset_id);
// Reader; the newest finished, untrashed item or nothing (also when the query fails).
Answer<std::optional<AssetDto>> last_added(AppState& state);
// Reader.
Answer<std::vector<AssetDto>> list_assets(AppState& state, int64_t offset, int64_t limit);
// Read-write connection for the three reads only. An article whose media were
// never localised starts that work on a thread of its own and answers
// `content_media` null at once.
Answer<AssetMeta> asset_meta(AppState& state, int64_t asset_id);
// One record per id that `get_asset` can fetch, in list order; others skipped.
// Takes the reader once per id.
std::vector<AssetDto> assets_for_ids(AppState& state, std::span<const int64_t> ids);

// Reader, for the whole call. Also called by the agent server.
Answer<std::vector<AssetDto>> search_assets(AppState& state, const SearchArgs& args);
// The command form: the records answered as JSON text (see commands::json_text).
Answer<nlohmann::ordered_json> search_assets_command(AppState& state, SearchArgs args);

Answer<LibraryCounts> library_counts(AppState& state);
// Reader, for the whole call. The page sends the grid's own arguments.
Answer<LibraryStats> library_stats(AppState& state, const SearchArgs& args);
// Read-write connection.
Answer<std::vector<DayBucket>> timeline_buckets(AppState& state);
Answer<std::vector<NamedCount>> tags_for_assets(AppState& state, std::vector<int64_t> asset_ids);
Answer<std::vector<NamedCount>> folders_for_assets(AppState& state, std::vector<int64_t> asset_ids);
Answer<std::vector<int64_t>> untagged_in(AppState& state, std::vector<int64_t> asset_ids);
Answer<std::vector<std::string>> colors_for_assets(AppState& state, std::vector<int64_t> asset_ids);

// The work `asset_meta` starts for an article whose images were never stored
// locally: (read-write connection handle, vault folder, item id). The article
// media step installs it at start-up; until then nothing is started.
using ArticleMediaLocaliser =
    std::function<void(std::shared_ptr<db::Db>, std::filesystem::path, int64_t)>;
void set_article_media_localiser(ArticleMediaLocaliser localiser);

namespace testing {
// The number of rows from which a grid scan is split across the reader's
// helpers. Not for use outside tests.
void set_split_rows(size_t rows);
// The least room the text copy keeps for changed items, and the least dead
// text it drops at once (0: the usual 1 MiB). Not for use outside tests.
void set_text_copy_slack(size_t bytes);
}  // namespace testing

}  // namespace browse

// The JSON keys of the grid's arguments, in the order their failures are
// reported. Adding an argument: a field of `SearchArgs`, its key here, and the
// page's arguments object (frontend/src/gridQuery.ts).
template <>
struct commands::Arguments<browse::SearchArgs> {
  static auto fields(browse::SearchArgs& a) {
    return std::tuple(field("query", a.query), field("colors", a.colors), field("colorTolerance", a.color_tolerance),
                      field("folder", a.folder), field("tag", a.tag), field("sort", a.sort), field("dir", a.dir),
                      field("view", a.view), field("minRating", a.min_rating), field("site", a.site),
                      field("format", a.format), field("kinds", a.kinds), field("semanticIds", a.semantic_ids),
                      field("createdFrom", a.created_from), field("createdTo", a.created_to),
                      field("shuffleSeed", a.shuffle_seed), field("broken", a.broken));
  }
};
