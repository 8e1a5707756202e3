// A memory copy of the searchable text of every item, kept per read-only
// connection, so that a text query does not run LIKE over every article's whole
// text. The copy answers which items match the grid statement's text test, by
// the same rules: ASCII letters compared without case, other characters
// exactly, values cut at their first NUL, and for whole words the same
// separators turned into blanks per column. Where the copy cannot be sure (text
// that is not UTF-8, camera facts that are not JSON) it keeps the item and
// leaves the decision to the statement.
//
// The copy follows the catalog item by item when its writer is watched (the
// change list of browse_text_log.cpp): a changed item's old text is left where
// it is, marked dead, and its new text added at the end, so that a stream of
// edits costs a few rows each instead of reading every item's text again. The
// dead text is dropped when it grows to a share of the whole. Without a change
// list (a catalog written by a connection nobody watches) the copy is read
// whole again after every change.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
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

// Changed items are read again one by one while they are fewer than this share
// of the copy (a catalog that changed this much is read whole, which costs about
// as much and leaves no dead text), or fewer than kFewChanges.
constexpr double kMaxRereadShare = 0.5;
constexpr size_t kFewChanges = 1024;

// Dead text is dropped once it is more than this share of the copy and more
// than the least slack: dropping it copies all the live text once.
constexpr double kMaxDeadShare = 0.25;

// Room kept at the end of the text for the items that change, as a share of the
// text and at least the least slack: appending past the room would move the
// whole text at once.
constexpr double kRoomShare = 0.125;

// The least room and dead text worth the copying (tests make it small).
constexpr size_t kMinSlack = size_t{1} << 20;
std::atomic<size_t> g_min_slack{kMinSlack};

// The copy is searched in ranges of this many items side by side.
constexpr size_t kRangeItems = 2048;

// One item's text in the copy: its fields from `start` to the next item's start.
struct Slot {
  int64_t id;
  size_t start;
  bool live;      // false once the item changed or left (its text stays until the copy is packed)
  bool odd_text;  // some value is not UTF-8
};

// Every item's texts, ASCII lower-cased (as LIKE compares), each field ended by
// a NUL byte so that no match spans two fields or two items.
struct TextCopy {
  bool built = false;
  int64_t data_version = -1;     // the catalog's, when the copy was last brought up to date
  std::shared_ptr<rows::TextLog> log;  // the change list it follows, if any
  uint64_t applied = 0;          // every change listed before this position is in the copy
  uint64_t commits = 0;          // the writer's settled commits at the last mark

  std::string text;
  std::vector<Slot> slots;  // in text order
  std::unordered_map<int64_t, size_t> slot_of;  // live items
  bool in_id_order = true;  // the live slots ascend by id
  size_t dead_bytes = 0;
  size_t odd_text_items = 0;     // live items with text that is not UTF-8 (LIKE reads it its own way)
  std::vector<int64_t> odd_exif;  // ascending: items whose camera facts are not JSON (the statement fails on them)
};

// Column order of each item's text; tags follow, one field each.
enum Field { kName, kTitle, kDescription, kOcr, kContent, kUrl, kMake, kModel, kLens, kFixedFields };

// The columns of an item's text, in `Field` order, after its id, and whether its
// camera facts are JSON (or absent).
constexpr const char* kItemColumns =
    "SELECT id, name, title, description, ocr_text, content, source_url,"
    " exif IS NULL OR json_valid(exif),"
    " CASE WHEN json_valid(exif) THEN json_extract(exif,'$.make') END,"
    " CASE WHEN json_valid(exif) THEN json_extract(exif,'$.model') END,"
    " CASE WHEN json_valid(exif) THEN json_extract(exif,'$.lens') END"
    " FROM assets";
constexpr int kItemTextColumns[] = {1, 2, 3, 4, 5, 6, 8, 9, 10};
constexpr int kExifValidColumn = 7;

constexpr const char* kTagNames = "SELECT at.asset_id, t.name FROM asset_tags at JOIN tags t ON t.id = at.tag_id";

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

// The tag names of items, each ended by a NUL, from a statement of (item, name)
// rows; whether one is not UTF-8. Links whose item is not an integer match no
// item (the statement compares them with ids) and are left out.
struct TagTexts {
  std::unordered_map<int64_t, std::string> text;
  std::unordered_map<int64_t, bool> odd;
};
bool read_tags(sql::Statement& st, TagTexts& out) {
  while (true) {
    auto more = st.step();
    if (!more) return false;
    if (!*more) return true;
    sqlite3_stmt* h = st.handle();
    if (sqlite3_column_type(h, 0) != SQLITE_INTEGER) continue;
    const int64_t id = sqlite3_column_int64(h, 0);
    std::string& text = out.text[id];
    if (!append_lowered(text, sqlite3_column_text(h, 1), sqlite3_column_bytes(h, 1))) out.odd[id] = true;
    text += '\0';
  }
}

void mark_odd_exif(TextCopy& copy, int64_t id, bool odd) {
  auto it = std::lower_bound(copy.odd_exif.begin(), copy.odd_exif.end(), id);
  const bool listed = it != copy.odd_exif.end() && *it == id;
  if (odd && !listed) copy.odd_exif.insert(it, id);
  if (!odd && listed) copy.odd_exif.erase(it);
}

// Takes the current row of a `kItemColumns` statement (and the item's tags) into
// the copy as a new slot at the end of its text.
void append_item(TextCopy& copy, sqlite3_stmt* h, const TagTexts& tags) {
  const int64_t id = sqlite3_column_int64(h, 0);
  Slot slot{id, copy.text.size(), true, false};
  for (int col : kItemTextColumns) {
    slot.odd_text |= !append_lowered(copy.text, sqlite3_column_text(h, col), sqlite3_column_bytes(h, col));
    copy.text += '\0';
  }
  if (auto it = tags.text.find(id); it != tags.text.end()) {
    copy.text += it->second;
    slot.odd_text |= tags.odd.contains(id);
  }
  mark_odd_exif(copy, id, sqlite3_column_int64(h, kExifValidColumn) == 0);
  copy.odd_text_items += slot.odd_text;
  copy.in_id_order = copy.in_id_order && (copy.slots.empty() || copy.slots.back().id < id);
  copy.slot_of[id] = copy.slots.size();
  copy.slots.push_back(slot);
}

size_t slot_end(const TextCopy& copy, size_t slot) {
  return slot + 1 < copy.slots.size() ? copy.slots[slot + 1].start : copy.text.size();
}

// Marks an item's slot dead (the item changed or is gone).
void drop_item(TextCopy& copy, int64_t id) {
  auto it = copy.slot_of.find(id);
  if (it == copy.slot_of.end()) return;
  Slot& slot = copy.slots[it->second];
  slot.live = false;
  copy.dead_bytes += slot_end(copy, it->second) - slot.start;
  copy.odd_text_items -= slot.odd_text;
  copy.slot_of.erase(it);
  mark_odd_exif(copy, id, false);
}

// The live text again, in id order, with room for `more` bytes and the changes
// to come.
void pack(TextCopy& copy, size_t more) {
  std::vector<std::pair<int64_t, size_t>> live(copy.slot_of.begin(), copy.slot_of.end());
  std::sort(live.begin(), live.end());
  TextCopy packed;
  size_t bytes = 0;
  for (const auto& [id, slot] : live) bytes += slot_end(copy, slot) - copy.slots[slot].start;
  packed.text.reserve(bytes + more + std::max(g_min_slack.load(), static_cast<size_t>(static_cast<double>(bytes) * kRoomShare)));
  packed.slots.reserve(live.size());
  packed.slot_of.reserve(live.size());
  for (const auto& [id, slot] : live) {
    const Slot& old = copy.slots[slot];
    packed.slot_of[id] = packed.slots.size();
    packed.slots.push_back(Slot{id, packed.text.size(), true, old.odd_text});
    packed.text.append(copy.text, old.start, slot_end(copy, slot) - old.start);
  }
  copy.text = std::move(packed.text);
  copy.slots = std::move(packed.slots);
  copy.slot_of = std::move(packed.slot_of);
  copy.in_id_order = true;
  copy.dead_bytes = 0;
}

// Reads every item's text afresh.
bool rebuild(sql::Connection& conn, TextCopy& copy) {
  TagTexts tags;
  {
    auto st = conn.prepare(kTagNames);
    if (!st || !read_tags(*st, tags)) return false;
  }
  auto st = conn.prepare(std::string(kItemColumns) + " ORDER BY id");
  if (!st) return false;
  TextCopy fresh;
  const size_t expected = rows::room_for(conn, "assets");
  fresh.slots.reserve(expected);
  fresh.slot_of.reserve(expected);
  while (true) {
    auto more = st->step();
    if (!more) return false;
    if (!*more) break;
    append_item(fresh, st->handle(), tags);
  }
  // Room for the changes to come, so that they never move the whole text.
  fresh.text.reserve(fresh.text.size() +
                     std::max(g_min_slack.load(), static_cast<size_t>(static_cast<double>(fresh.text.size()) * kRoomShare)));
  copy.text = std::move(fresh.text);
  copy.slots = std::move(fresh.slots);
  copy.slot_of = std::move(fresh.slot_of);
  copy.in_id_order = true;
  copy.dead_bytes = 0;
  copy.odd_text_items = fresh.odd_text_items;
  copy.odd_exif = std::move(fresh.odd_exif);
  copy.built = true;
  return true;
}

// Ids as the JSON array text that json_each reads ("[12,7,30]").
std::string json_ids(const std::vector<int64_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(ids[i]);
  }
  return out + "]";
}

// Reads the text of the items `ids` (ascending, distinct) again: their old text
// is dropped, and each that still exists is added anew.
bool reread(sql::Connection& conn, TextCopy& copy, const std::vector<int64_t>& ids) {
  const std::string list = json_ids(ids);
  TagTexts tags;
  {
    auto st = conn.prepare(std::string(kTagNames) + " WHERE at.asset_id IN (SELECT value FROM json_each(?1))");
    if (!st) return false;
    st->bind_text(1, list);
    if (!read_tags(*st, tags)) return false;
  }
  auto st = conn.prepare(std::string(kItemColumns) + " WHERE id IN (SELECT value FROM json_each(?1)) ORDER BY id");
  if (!st) return false;
  st->bind_text(1, list);
  // The new texts are gathered apart first: the copy keeps its text as it was
  // when a read fails.
  TextCopy fresh;
  while (true) {
    auto more = st->step();
    if (!more) return false;
    if (!*more) break;
    append_item(fresh, st->handle(), tags);
  }
  for (int64_t id : ids) drop_item(copy, id);
  const bool packing = copy.dead_bytes > g_min_slack.load() &&
                       static_cast<double>(copy.dead_bytes) > kMaxDeadShare * static_cast<double>(copy.text.size());
  if (packing || copy.text.size() + fresh.text.size() > copy.text.capacity()) pack(copy, fresh.text.size());
  const size_t at = copy.text.size();
  copy.text += fresh.text;
  for (Slot slot : fresh.slots) {
    slot.start += at;
    copy.in_id_order = copy.in_id_order && (copy.slots.empty() || copy.slots.back().id < slot.id);
    copy.slot_of[slot.id] = copy.slots.size();
    copy.odd_text_items += slot.odd_text;
    copy.slots.push_back(slot);
  }
  for (int64_t id : fresh.odd_exif) mark_odd_exif(copy, id, true);
  return true;
}

// Brings the copy up to the catalog the connection reads now. False when the
// catalog cannot be read; the copy is then read whole next time.
bool refresh(sql::Connection& reader, TextCopy& copy, const rows::TextMark* mark) {
  auto version = rows::data_version(reader);
  if (!version) return false;
  std::shared_ptr<rows::TextLog> log = rows::text_log_for(reader);
  if (log != copy.log) {
    // A change list that came (or went) since the copy was read says nothing
    // of what changed before: start again from the whole catalog.
    copy.log = log;
    copy.built = false;
  }
  if (!log) {
    if (copy.built && copy.data_version == *version) return true;
    if (!rebuild(reader, copy)) return false;
    copy.data_version = *version;
    return true;
  }
  // A mark of another list (the writer was watched in between) is no mark.
  if (mark && mark->log != log) mark = nullptr;
  const rows::TextLog::Position now = log->position();
  bool whole = !copy.built || copy.applied < now.base;
  // The catalog changed while the watched writer settled no commit: the change
  // came through another connection, whose items are not listed. (Both at once
  // go unnoticed; the application writes through the watched connection only.)
  if (!whole && mark && *version != copy.data_version && mark->position.commits == copy.commits) whole = true;
  std::vector<int64_t> changed;
  if (!whole) {
    changed = log->ids(copy.applied, now.end);
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    whole = changed.size() > kFewChanges &&
            static_cast<double>(changed.size()) > kMaxRereadShare * static_cast<double>(copy.slot_of.size());
  }
  if (whole) {
    if (!rebuild(reader, copy)) return false;
    // Without a mark it is not known which changes this read holds: the next
    // time reads every change still listed again.
    copy.applied = mark ? mark->position.confirmed : 0;
  } else {
    if (!changed.empty() && !reread(reader, copy, changed)) {
      copy.built = false;
      return false;
    }
    // The changes settled before this read began are in it, and now in the
    // copy; later ones are read again next time, whether or not this read
    // already held them.
    if (mark) copy.applied = std::max(copy.applied, mark->position.confirmed);
  }
  if (mark || whole) {
    copy.data_version = *version;
    copy.commits = mark ? mark->position.commits : now.commits;
  }
  return true;
}

// Slots in [first, last) of live items whose text holds `needle`, ascending.
std::vector<size_t> items_holding(const TextCopy& copy, std::string_view needle, size_t first, size_t last) {
  std::vector<size_t> out;
  const char* base = copy.text.data();
  const size_t end = last < copy.slots.size() ? copy.slots[last].start : copy.text.size();
  size_t from = first < copy.slots.size() ? copy.slots[first].start : end;
  while (from < end) {
    const void* hit = memmem(base + from, end - from, needle.data(), needle.size());
    if (!hit) break;
    const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - base);
    const size_t item = static_cast<size_t>(std::upper_bound(copy.slots.begin(), copy.slots.end(), at,
                                                             [](size_t a, const Slot& s) { return a < s.start; }) -
                                            copy.slots.begin()) - 1;
    if (copy.slots[item].live) out.push_back(item);
    from = slot_end(copy, item);
  }
  return out;
}

std::string_view item_text(const TextCopy& copy, size_t item) {
  return std::string_view(copy.text).substr(copy.slots[item].start, slot_end(copy, item) - copy.slots[item].start);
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

bool same_snapshot(sql::Connection& probe, std::span<sql::Connection> scans, std::vector<sql::Transaction>& reads,
                   int64_t version_before) {
  for (sql::Connection& h : scans) {
    auto read = sql::Transaction::begin(h, sql::Transaction::Kind::Deferred);
    if (!read) return false;
    reads.push_back(std::move(*read));
    if (!h.exec("SELECT 1 FROM sqlite_master LIMIT 1")) return false;
  }
  auto after = data_version(probe);
  return after && *after == version_before;
}

TextMark text_mark(sql::Connection& reader) {
  TextMark mark;
  mark.log = text_log_for(reader);
  if (mark.log) mark.position = mark.log->position();
  return mark;
}

std::optional<TextMatches> text_matches(sql::Connection& reader, std::string_view query, bool whole_word,
                                        const TextMark* mark) {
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
  if (!refresh(reader, *copy, mark)) {
    copy->built = false;
    return std::nullopt;
  }

  // The copy is searched in ranges of items side by side; a common short word
  // is held by most articles, each of which is then read field by field.
  const size_t ranges = (copy->slots.size() + kRangeItems - 1) / kRangeItems;
  std::vector<std::vector<int64_t>> found(ranges);
  tbb::parallel_for(size_t(0), ranges, [&](size_t r) {
    const size_t first = r * kRangeItems, last = std::min(copy->slots.size(), first + kRangeItems);
    for (size_t item : items_holding(*copy, anchor, first, last))
      if (item_matches(item_text(*copy, item), lowered, whole_word)) found[r].push_back(copy->slots[item].id);
  });
  TextMatches out;
  for (const auto& part : found) out.ids.insert(out.ids.end(), part.begin(), part.end());
  if (!copy->in_id_order) std::sort(out.ids.begin(), out.ids.end());
  const bool odd_text = copy->odd_text_items > 0;
  out.exact = !odd_text && (whole_word || copy->odd_exif.empty());
  if (!out.exact) {
    // Keep what the copy cannot judge; the statement decides those.
    std::vector<int64_t> merged;
    std::set_union(out.ids.begin(), out.ids.end(), copy->odd_exif.begin(), copy->odd_exif.end(),
                   std::back_inserter(merged));
    out.ids = std::move(merged);
    if (odd_text) return std::nullopt;  // any item might match by LIKE's reading: no narrowing
    if (static_cast<double>(out.ids.size()) > kMaxCandidateShare * static_cast<double>(copy->slot_of.size()))
      return std::nullopt;
  }
  return out;
}

}  // namespace rows

namespace testing {
void set_text_copy_slack(size_t bytes) { g_min_slack.store(bytes ? bytes : kMinSlack); }
}  // namespace testing

}  // namespace browse
