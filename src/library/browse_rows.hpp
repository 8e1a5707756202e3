// Internal to the browsing module: the raw columns of one item row and the
// conversion into its record, shared by the item fetches and the grid query.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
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

// The items whose searchable text the watched writer of a catalog has changed
// (`watch_text_changes`), as a list that only grows, each change at a position
// that never moves. The writer's thread notes changes as its statements run and
// settles them when their transaction ends; readers take positions and ids.
class TextLog {
 public:
  explicit TextLog(const sqlite3* writer) : writer_(writer) {}
  const sqlite3* writer() const { return writer_; }

  struct Position {
    uint64_t base = 0;       // changes before it are no longer kept
    uint64_t confirmed = 0;  // changes before it were committed or rolled back when this was read
    uint64_t end = 0;        // the next change's position
    uint64_t commits = 0;    // commits settled so far
  };
  Position position() const;
  // The ids changed at positions [from, to), as far as they are kept; an id
  // may come more than once.
  std::vector<int64_t> ids(uint64_t from, uint64_t to) const;

  // The writer's side, on the thread that holds the writer connection.
  void changed(int64_t id);
  // The writer's transaction ended: every change noted so far is in the catalog
  // for all to read (a commit), or was never made (a rollback).
  void settled(bool commit);

 private:
  const sqlite3* writer_;
  mutable std::mutex mutex_;
  std::vector<int64_t> ids_;
  uint64_t base_ = 0, confirmed_ = 0, commits_ = 0;
};

// The change list of the watched writer of the catalog `conn` reads, if any.
std::shared_ptr<TextLog> text_log_for(sql::Connection& conn);

// Where the change list stood just before a read transaction began: the
// changes before `position.confirmed` are all in that read (or never happened);
// later ones may or may not be. Taken by `text_mark` before the transaction
// begins, and handed to the text copy inside it.
struct TextMark {
  std::shared_ptr<TextLog> log;
  TextLog::Position position;
};
TextMark text_mark(sql::Connection& reader);

// The items whose text passes the grid statement's text test, from a copy of
// the searchable text kept for this connection and brought up to date with the
// catalog it reads: item by item from the change list when the writer is
// watched, else whole whenever the catalog changed. `exact`: `ids` are exactly
// those items; otherwise they are a superset and the statement must still test
// them. Nothing when the copy cannot help (empty query, LIKE wildcards,
// unreadable text). `query` is the text the statement compares: lower-cased for
// whole words. Call inside one read transaction with the statement that uses
// the answer; `mark`, when that transaction was begun for this call, is the
// change list's mark from just before it began (without one the copy is still
// exact, but reads its changes again next time).
struct TextMatches {
  std::vector<int64_t> ids;  // ascending
  bool exact = false;
};
std::optional<TextMatches> text_matches(sql::Connection& reader, std::string_view query, bool whole_word,
                                        const TextMark* mark);
RawRow read_record_row(const sql::Statement& st, bool full);

// About as many rows as `table` (a fixed name) holds, for reserving room: its
// largest rowid, read from the end of its tree without counting; capped, so
// that a stray huge id cannot ask for more memory than a real library needs.
size_t room_for(sql::Connection& conn, std::string_view table);

// The catalog's data version as `conn` sees it: it differs from an earlier
// reading when another connection has committed since.
std::optional<int64_t> data_version(sql::Connection& conn);

// Begins a read on each of `scans` (helpers of a reader, see db::ScanHelpers)
// and answers whether they all read the catalog that `probe` reported as
// `version_before`, no commit having come since. The reads go to `reads`,
// ended when it is dropped.
bool same_snapshot(sql::Connection& probe, std::span<sql::Connection> scans, std::vector<sql::Transaction>& reads,
                   int64_t version_before);

}  // namespace browse::rows
