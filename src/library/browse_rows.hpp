// Internal to the browsing module: the raw columns of one item row and the
// conversion into its record, shared by the item fetches and the grid query.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/browse.hpp"
#include "store/sqlite.hpp"

namespace browse::rows {

// What a single-row statement answers when it finds no row.
inline constexpr std::string_view kNoRows = "Query returned no rows";

struct RawRow {
  int64_t id = 0;
  std::string hash, name, path;
  int64_t width = 0, height = 0;
  double ratio = 0;
  std::optional<std::string> title;
  std::optional<int64_t> rating;
  std::optional<std::string> format;
  std::optional<double> duration;
  std::optional<std::string> kind;
  std::optional<std::string> excerpt_source;  // article's first 900 characters, or bookmark's description
  std::optional<int64_t> article_length;
  std::optional<std::string> published_at;
  std::optional<double> words;
  std::optional<std::string> author, site_name, source_url;
  std::optional<int64_t> link_status, checked_at, fetched_at;
  std::optional<int64_t> created_at, file_created_at, animated;
  int64_t offloaded = 0;
};

// Text columns come back as well-formed UTF-8 (ill-formed bytes as U+FFFD), so
// that a damaged row can still be answered as JSON.
std::string text(const sql::Statement& st, int col);
std::optional<std::string> opt_text(const sql::Statement& st, int col);

AssetDto to_dto(RawRow&& row, const std::filesystem::path& root);

// The items whose text passes the grid statement's text test, from a copy of
// the searchable text kept for this connection while the catalog is unchanged.
// `exact`: `ids` are exactly those items; otherwise they are a superset and the
// statement must still test them. Nothing when the copy cannot help (empty
// query, LIKE wildcards, unreadable text). `query` is the text the statement
// compares: lower-cased for whole words. Call inside one read transaction with
// the statement that uses the answer.
struct TextMatches {
  std::vector<int64_t> ids;  // ascending
  bool exact = false;
};
std::optional<TextMatches> text_matches(sql::Connection& reader, std::string_view query, bool whole_word);
RawRow read_record_row(const sql::Statement& st, bool full);

// About as many rows as `table` (a fixed name) holds, for reserving room: its
// largest rowid, read from the end of its tree without counting; capped, so
// that a stray huge id cannot ask for more memory than a real library needs.
size_t room_for(sql::Connection& conn, std::string_view table);

// The catalog's data version as `conn` sees it: it differs from an earlier
// reading when another connection has committed since.
std::optional<int64_t> data_version(sql::Connection& conn);

}  // namespace browse::rows
