// Internal to the browsing module: which items a view of the grid holds, written
// once for the grid query and the view statistics (and the view tests for the
// sidebar counts): the statement's conditions with their bound values, the ids a
// statement may be limited to beforehand, and the colour filter that runs on the
// rows afterwards. What each caller reads of those items is its own affair.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/browse.hpp"
#include "library/browse_rows.hpp"
#include "library/colors.hpp"
#include "store/sqlite.hpp"

namespace browse::filter {

// How a statement over the items reaches their table; only the phrasing of the
// finished and trash tests differs, never which items pass.
enum class Access {
  // Straight through the table: the tests on `thumb_status` and `deleted_at`
  // outside the trash keep the planner off their indexes (the planner note is
  // in `append_where`).
  table,
  // Through the index on `deleted_at`, named by the statement (INDEXED BY): the
  // trash test is answered by the index, without the row.
  trash_index,
};

// Ids a statement can be limited to before it runs, and the tests they decide.
struct Narrowing {
  std::vector<int64_t> ids;     // ascending
  bool decides_text = false;    // exactly the items the text test keeps: the test is left out
  bool decides_folder = false;  // all inside the open collection's subtree: its test is left out
};

// The narrowing for `args`: the items whose text matches, from the copy of the
// searchable text (`rows::text_matches`), and the items of the open collection's
// subtree; nothing when neither can help. Call inside the read transaction of
// the statement that uses it (the copy and the statement must see one catalog),
// with the change list's mark from just before that transaction began when it
// was begun for this call (see `Read`).
std::optional<Narrowing> narrowing(sql::Connection& reader, const SearchArgs& args, const rows::TextMark* mark);

// One read of the catalog for a statement and the narrowing it uses: begun
// here, with the change list's mark taken just before, unless the caller's own
// transaction is already open on the connection (then it is that read, without
// a mark). Ended (rolled back: it only read) when dropped.
struct Read {
  std::optional<sql::Transaction> transaction;  // begun here
  std::optional<rows::TextMark> mark;
  const rows::TextMark* mark_ptr() const { return mark ? &*mark : nullptr; }
};
Answer<Read> begin_read(sql::Connection& reader);

// Appends the conditions an item meets to be among the grid's items for `args`
// (the text that follows WHERE; the table is `assets`, not aliased): finished,
// rating, text, collection subtree, tag, site, format, dates, `narrowing`'s
// ids, semantic ids, trash, kinds, view and broken link. The colours are not a
// condition: see `Colours`. Answers the placeholder of the semantic ids' JSON
// list when they are given (the grid orders by their rank), else empty.
std::string append_where(BoundSql& sql, const SearchArgs& args, const Narrowing* narrowing, Access access);

// The test a view adds, as an expression on `assets`; empty for "all", "trash"
// (whose test is the trash test) and every name that is no view.
std::string_view view_test(std::string_view view);

// Whether the query is looked up by whole words: 1 to 3 characters (not bytes).
bool whole_word(std::string_view query);
// Full Unicode lower-casing, as the whole-word test compares.
std::string unicode_lower(std::string_view s);

// The colour filter: the chosen colours that read as colours, and the
// tolerance (`colorTolerance` when above 0, else 0.22).
class Colours {
 public:
  explicit Colours(const SearchArgs& args);
  // Whether any colour was chosen (then every item is tested).
  bool chosen() const { return !chosen_.empty(); }
  // The item's distance to the nearest chosen colour when it lies strictly
  // below the tolerance; nothing when the item is left out (no palette, none of
  // its colours readable, too far).
  std::optional<double> keeps(const std::optional<std::string>& palette) const;

 private:
  std::vector<colors::Rgb> chosen_;
  double tolerance_;
};

}  // namespace browse::filter
