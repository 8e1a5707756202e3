// A memory copy of the searchable text of every item, kept per read-only
// connection while the catalog does not change, so that a text query does not
// run LIKE over every article's whole text. The copy answers which items match
// the grid statement's text test, by the same rules: ASCII letters compared
// without case, other characters exactly, values cut at their first NUL, and for
// whole words the same separators turned into blanks per column. Where the copy
// cannot be sure (text that is not UTF-8, camera facts that are not JSON) it
// keeps the item and leaves the decision to the statement.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <tbb/parallel_for.h>

#include "library/browse_rows.hpp"
#include "base/util.hpp"

namespace browse {

namespace {

// A list that the statement must still test is left out when it holds more than
// this share of the items: binding and probing it then costs more than it saves.
constexpr double kMaxCandidateShare = 0.5;

// Every item's texts, ASCII lower-cased (as LIKE compares), each field ended by
// a NUL byte so that no match spans two fields or two items.
struct TextCopy {
  int64_t data_version = -1;
  std::string text;
  std::vector<int64_t> ids;       // ascending
  std::vector<size_t> starts;     // where each item's text begins in `text`
  std::vector<int64_t> odd_exif;  // items whose camera facts are not JSON (the statement fails on them)
  bool odd_text = false;          // some text is not UTF-8: LIKE reads it its own way
};

// Column order of each item's text; tags follow, one field each.
enum Field { kName, kTitle, kDescription, kOcr, kContent, kUrl, kMake, kModel, kLens, kFixedFields };

// One copy per connection, dropped when the connection closes (SQLite calls the
// destructor of a function registered on it).
std::mutex& copies_mutex() {
  static std::mutex m;
  return m;
}
std::unordered_map<sqlite3*, TextCopy*>& copies() {
  static auto* m = new std::unordered_map<sqlite3*, TextCopy*>();
  return *m;
}

struct Owner {
  sqlite3* db;
  TextCopy* copy;
};

void drop_copy(void* p) {
  auto* owner = static_cast<Owner*>(p);
  {
    std::lock_guard lock(copies_mutex());
    copies().erase(owner->db);
  }
  delete owner->copy;
  delete owner;
}

void unused_function(sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_null(ctx); }

TextCopy* copy_for(sql::Connection& conn) {
  sqlite3* db = conn.handle();
  {
    std::lock_guard lock(copies_mutex());
    auto it = copies().find(db);
    if (it != copies().end()) return it->second;
  }
  auto* owner = new Owner{db, new TextCopy()};
  if (sqlite3_create_function_v2(db, "corvane_grid_text_copy", 0, SQLITE_UTF8, owner, unused_function, nullptr,
                                 nullptr, drop_copy) != SQLITE_OK) {
    // SQLite has already called drop_copy on failure.
    return nullptr;
  }
  std::lock_guard lock(copies_mutex());
  copies()[db] = owner->copy;
  return owner->copy;
}

// Appends the value ASCII lower-cased; false when it is not UTF-8.
bool append_lowered(std::string& out, const unsigned char* s, int n) {
  if (!s) return true;
  // LIKE sees a value only up to its first NUL.
  const void* nul = std::memchr(s, 0, static_cast<size_t>(n));
  if (nul) n = static_cast<int>(static_cast<const unsigned char*>(nul) - s);
  const size_t at = out.size();
  out.append(reinterpret_cast<const char*>(s), static_cast<size_t>(n));
  for (size_t i = at; i < out.size(); ++i)
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  return util::valid_utf8(std::string_view(out).substr(at));
}

bool rebuild(sql::Connection& conn, TextCopy& copy, int64_t version) {
  std::unordered_map<int64_t, std::string> tag_text;
  bool odd_text = false;
  {
    auto st = conn.prepare("SELECT at.asset_id, t.name FROM asset_tags at JOIN tags t ON t.id = at.tag_id");
    if (!st) return false;
    while (true) {
      auto more = st->step();
      if (!more) return false;
      if (!*more) break;
      sqlite3_stmt* h = st->handle();
      std::string& text = tag_text[sqlite3_column_int64(h, 0)];
      odd_text |= !append_lowered(text, sqlite3_column_text(h, 1), sqlite3_column_bytes(h, 1));
      text += '\0';
    }
  }
  auto st = conn.prepare(
      "SELECT id, name, title, description, ocr_text, content, source_url,"
      " exif IS NULL OR json_valid(exif),"
      " CASE WHEN json_valid(exif) THEN json_extract(exif,'$.make') END,"
      " CASE WHEN json_valid(exif) THEN json_extract(exif,'$.model') END,"
      " CASE WHEN json_valid(exif) THEN json_extract(exif,'$.lens') END"
      " FROM assets ORDER BY id");
  if (!st) return false;
  TextCopy fresh;
  fresh.data_version = version;
  fresh.odd_text = odd_text;
  while (true) {
    auto more = st->step();
    if (!more) return false;
    if (!*more) break;
    sqlite3_stmt* h = st->handle();
    const int64_t id = sqlite3_column_int64(h, 0);
    fresh.ids.push_back(id);
    fresh.starts.push_back(fresh.text.size());
    for (int col : {1, 2, 3, 4, 5, 6, 8, 9, 10}) {
      fresh.odd_text |= !append_lowered(fresh.text, sqlite3_column_text(h, col), sqlite3_column_bytes(h, col));
      fresh.text += '\0';
    }
    if (sqlite3_column_int64(h, 7) == 0) fresh.odd_exif.push_back(id);
    if (auto it = tag_text.find(id); it != tag_text.end()) fresh.text += it->second;
  }
  copy = std::move(fresh);
  return true;
}

// Indexes of the items in [first, last) whose text holds `needle`, ascending.
std::vector<size_t> items_holding(const TextCopy& copy, std::string_view needle, size_t first, size_t last) {
  std::vector<size_t> out;
  const char* base = copy.text.data();
  const size_t end = last < copy.starts.size() ? copy.starts[last] : copy.text.size();
  size_t from = first < copy.starts.size() ? copy.starts[first] : end;
  while (from < end) {
    const void* hit = memmem(base + from, end - from, needle.data(), needle.size());
    if (!hit) break;
    const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - base);
    const size_t item = static_cast<size_t>(std::upper_bound(copy.starts.begin(), copy.starts.end(), at) -
                                            copy.starts.begin()) - 1;
    out.push_back(item);
    from = item + 1 < copy.starts.size() ? copy.starts[item + 1] : end;
  }
  return out;
}

std::string_view item_text(const TextCopy& copy, size_t item) {
  const size_t end = item + 1 < copy.starts.size() ? copy.starts[item + 1] : copy.text.size();
  return std::string_view(copy.text).substr(copy.starts[item], end - copy.starts[item]);
}

// The fields of one item's text (NUL-ended), in `Field` order, then its tags.
template <typename F>
void for_each_field(std::string_view text, F&& f) {
  size_t index = 0;
  while (!text.empty()) {
    const size_t end = text.find('\0');
    f(index++, text.substr(0, end));
    text.remove_prefix(end + 1);
  }
}

// Whether " " + mapped(field) + " " holds " " + word + " ", where mapped(field)
// turns every character of `seps` into a blank: the whole-word test of the
// statement for one column.
bool holds_word(std::string_view field, std::string_view word, std::string_view seps) {
  if (word.find_first_of(seps) != std::string_view::npos) return false;  // mapped text has none of them
  const size_t n = field.size() + 2;  // with the framing blanks
  auto at = [&](size_t k) -> char {
    if (k == 0 || k == n - 1) return ' ';
    const char c = field[k - 1];
    return seps.find(c) != std::string_view::npos ? ' ' : c;
  };
  const size_t w = word.size() + 2;
  auto framed_at = [&](size_t start) {
    for (size_t k = 0; k < w; ++k) {
      const char want = k == 0 || k == w - 1 ? ' ' : word[k - 1];
      if (at(start + k) != want) return false;
    }
    return true;
  };
  if (w > n) return false;
  // Anchor on the longest blank-free piece of the word: it can only match raw
  // characters that are not separators, so a plain search finds every place.
  size_t best = 0, best_len = 0;
  for (size_t i = 0; i < word.size();) {
    size_t j = word.find(' ', i);
    if (j == std::string_view::npos) j = word.size();
    if (j - i > best_len) best = i, best_len = j - i;
    i = j + 1;
  }
  if (best_len == 0) {
    for (size_t start = 0; start + w <= n; ++start)
      if (framed_at(start)) return true;
    return false;
  }
  const std::string_view piece = word.substr(best, best_len);
  for (size_t from = 0; from < field.size();) {
    const void* hit = memmem(field.data() + from, field.size() - from, piece.data(), piece.size());
    if (!hit) break;
    const size_t p = static_cast<size_t>(static_cast<const char*>(hit) - field.data());
    // field[p] is framed position p + 1; the word's piece sits at framed offset best + 1.
    if (p + 1 >= best + 1 && p + 1 - (best + 1) + w <= n && framed_at(p - best)) return true;
    from = p + 1;
  }
  return false;
}

bool item_matches(std::string_view text, std::string_view query, bool whole_word) {
  bool found = false;
  for_each_field(text, [&](size_t index, std::string_view field) {
    if (found) return;
    if (!whole_word) {
      found = field.find(query) != std::string_view::npos;
      return;
    }
    switch (index) {
      case kName: found = holds_word(field, query, "-_.,"); break;
      case kTitle: found = holds_word(field, query, "-_,"); break;
      case kDescription:
      case kOcr:
      case kContent: found = holds_word(field, query, ".,"); break;
      case kUrl: found = field.find(query) != std::string_view::npos; break;
      case kMake:
      case kModel:
      case kLens: break;  // camera facts are not searched by whole words
      default: found = holds_word(field, query, ""); break;  // a tag name
    }
  });
  return found;
}

}  // namespace

namespace rows {

std::optional<int64_t> data_version(sql::Connection& conn) {
  auto st = conn.prepare("PRAGMA data_version");
  if (!st) return std::nullopt;
  auto more = st->step();
  if (!more || !*more) return std::nullopt;
  return st->column_int64(0);
}

std::optional<TextMatches> text_matches(sql::Connection& reader, std::string_view query, bool whole_word) {
  if (query.empty() || query.find_first_of(std::string_view("%_\0", 3)) != std::string_view::npos)
    return std::nullopt;  // wildcards: leave it all to LIKE
  const std::string lowered = util::ascii_lower(query);

  // A piece every match must hold somewhere, to find the candidates quickly:
  // the longest run without a blank or separator.
  std::string_view anchor;
  for (size_t i = 0; i < lowered.size();) {
    size_t j = lowered.find_first_of(whole_word ? " -_.," : "", i);
    if (j == std::string::npos) j = lowered.size();
    if (j - i > anchor.size()) anchor = std::string_view(lowered).substr(i, j - i);
    i = j + 1;
  }
  if (anchor.empty()) return std::nullopt;

  TextCopy* copy = copy_for(reader);
  if (!copy) return std::nullopt;
  auto version = data_version(reader);
  if (!version) return std::nullopt;
  if (copy->data_version != *version && !rebuild(reader, *copy, *version)) {
    copy->data_version = -1;
    return std::nullopt;
  }

  // The copy is searched in ranges of items side by side; a common short word
  // is held by most articles, each of which is then read field by field.
  constexpr size_t kRangeItems = 2048;
  const size_t ranges = (copy->ids.size() + kRangeItems - 1) / kRangeItems;
  std::vector<std::vector<int64_t>> found(ranges);
  tbb::parallel_for(size_t(0), ranges, [&](size_t r) {
    const size_t first = r * kRangeItems, last = std::min(copy->ids.size(), first + kRangeItems);
    for (size_t item : items_holding(*copy, anchor, first, last))
      if (item_matches(item_text(*copy, item), lowered, whole_word)) found[r].push_back(copy->ids[item]);
  });
  TextMatches out;
  for (const auto& part : found) out.ids.insert(out.ids.end(), part.begin(), part.end());
  out.exact = !copy->odd_text && (whole_word || copy->odd_exif.empty());
  if (!out.exact) {
    // Keep what the copy cannot judge; the statement decides those.
    std::vector<int64_t> merged;
    std::set_union(out.ids.begin(), out.ids.end(), copy->odd_exif.begin(), copy->odd_exif.end(),
                   std::back_inserter(merged));
    out.ids = std::move(merged);
    if (copy->odd_text) return std::nullopt;  // any item might match by LIKE's reading: no narrowing
    if (static_cast<double>(out.ids.size()) > kMaxCandidateShare * static_cast<double>(copy->ids.size()))
      return std::nullopt;
  }
  return out;
}

}  // namespace rows

}  // namespace browse
