// Sidebar counts, view statistics, the timeline and the summaries of a selection.
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "library/browse.hpp"
#include "library/browse_filter.hpp"
#include "library/browse_rows.hpp"
#include "library/colors.hpp"
#include "base/util.hpp"
#include "media/vector.hpp"

namespace browse {

namespace {

Answer<int64_t> count_one(sql::Connection& conn, const std::string& statement) {
  auto st = conn.prepare(statement);
  if (!st) return std::unexpected(st.error());
  auto more = st->step();
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::unexpected(std::string(rows::kNoRows));
  return st->column_int64(0);
}

std::string fill(std::string_view tmpl, std::string_view a) {
  std::string out(tmpl);
  const size_t at = out.find("{}");
  out.replace(at, 2, a);
  return out;
}

std::string fill(std::string_view tmpl, std::string_view a, std::string_view b) {
  return fill(fill(tmpl, a), b);
}

// Runs `statement` with the statistics parameters bound and hands each row to `f`.
template <typename F>
Answer<void> each_row(sql::Connection& conn, const std::string& statement, const StatsArgs& args, F&& f) {
  auto st = conn.prepare(statement);
  if (!st) return std::unexpected(st.error());
  st->bind_text(1, args.query);
  st->bind_text(2, "%" + args.query + "%");
  st->bind(3, args.folder);
  st->bind(4, args.tag);
  st->bind_int64(5, args.min_rating.value_or(0));
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    f(*st);
  }
}

Answer<int64_t> stats_count(sql::Connection& conn, const std::string& statement, const StatsArgs& args) {
  int64_t value = 0;
  bool seen = false;
  auto r = each_row(conn, statement, args, [&](const sql::Statement& st) {
    if (!seen) value = st.column_int64(0);
    seen = true;
  });
  if (!r) return std::unexpected(r.error());
  if (!seen) return std::unexpected(std::string(rows::kNoRows));
  return value;
}

std::optional<std::string> lookup_name(sql::Connection& conn, std::string_view statement, int64_t id) {
  auto st = conn.prepare(statement);
  if (!st) return std::nullopt;
  st->bind_int64(1, id);
  auto more = st->step();
  if (!more || !*more || st->column_is_null(0)) return std::nullopt;
  return rows::text(*st, 0);
}

}  // namespace

namespace {

// The distinct ids a statement answers in ascending order. Repeats are dropped
// here: the statement then reads its index straight through, which SQLite's
// DISTINCT would not.
Answer<std::vector<int64_t>> id_list(sql::Connection& conn, const char* statement, size_t expected) {
  auto st = conn.prepare(statement);
  if (!st) return std::unexpected(st.error());
  std::vector<int64_t> ids;
  ids.reserve(expected);
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return ids;
    const int64_t id = st->column_int64(0);
    if (ids.empty() || ids.back() != id) ids.push_back(id);
  }
}

// Whether the catalog has the index on `deleted_at` (it always should).
bool has_trash_index(sql::Connection& conn) {
  auto st = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'idx_assets_deleted'");
  if (!st) return false;
  auto more = st->step();
  return more && *more;
}

// `deleted_at` lies behind the article text in each row, so testing it on the
// table row pulls in every article's text; the index on it answers the trash
// test without touching the text. Same rows, same answers.
std::string through_trash_index(std::string statement) {
  constexpr std::string_view from = "FROM assets a WHERE";
  for (size_t at = statement.find(from); at != std::string::npos; at = statement.find(from, at + 1))
    statement.replace(at, from.size(), "FROM assets a INDEXED BY idx_assets_deleted WHERE");
  return statement;
}

// "GROUP BY key ORDER BY count DESC LIMIT 12" as SQLite answers it: equal counts
// come in descending key order (byte order). Groups of no rows are left out.
std::vector<std::pair<std::string, int64_t>> top_groups(const std::unordered_map<std::string, int64_t>& groups) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const auto& [key, count] : groups)
    if (count > 0) out.emplace_back(key, count);
  std::ranges::sort(out, [](const auto& x, const auto& y) {
    return x.second != y.second ? x.second > y.second : x.first > y.first;
  });
  if (out.size() > 12) out.resize(12);
  return out;
}

}  // namespace

Answer<LibraryCounts> library_counts_in(sql::Connection& reader) {
  // The sidebar's eight counts. "Uncategorized" and "untagged" are a NOT EXISTS
  // each per item as defined; probing two indexes for each of 100,000 rows cost
  // more than the whole scan, so the ids in some collection and with some tag
  // are read once, in order, and walked beside the live ids. One read
  // transaction keeps the three readings on the same catalog.
  std::optional<sql::Transaction> snapshot;
  if (sqlite3_get_autocommit(reader.handle())) {
    auto begun = sql::Transaction::begin(reader, sql::Transaction::Kind::Deferred);
    if (!begun) return std::unexpected(begun.error());
    snapshot.emplace(std::move(*begun));
  }
  // Room for every row at once: a list grown by doubling copies itself.
  auto filed = id_list(reader, "SELECT asset_id FROM asset_folders ORDER BY asset_id",
                       rows::room_for(reader, "asset_folders"));
  if (!filed) return std::unexpected(filed.error());
  auto tagged = id_list(reader, "SELECT asset_id FROM asset_tags ORDER BY asset_id",
                        rows::room_for(reader, "asset_tags"));
  if (!tagged) return std::unexpected(tagged.error());
  // Everything the sidebar asks of a live item is in the index `idx_assets_live`:
  // the scan reads it alone, in its own order.
  // The four views' tests (the grid's own) come back as the bits of one number;
  // a test on NULL is 0, as SUM leaves it out.
  auto bit = [](std::string_view view, int weight) {
    return fmt::format(" + {} * IFNULL({}, 0)", weight, filter::view_test(view));
  };
  auto st = reader.prepare("SELECT id, 0" + bit("bookmarks", 1) + bit("articles", 2) + bit("media", 4) +
                           bit("captures", 8) + " FROM assets WHERE thumb_status='done' AND deleted_at IS NULL");
  if (!st) return std::unexpected(st.error());
  LibraryCounts c;
  std::vector<int64_t> live;
  live.reserve(rows::room_for(reader, "assets"));
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    live.push_back(st->column_int64(0));
    const int64_t tests = st->column_int64(1);
    c.bookmarks += tests & 1;
    c.articles += (tests >> 1) & 1;
    c.media += (tests >> 2) & 1;
    c.captures += (tests >> 3) & 1;
  }
  c.all = static_cast<int64_t>(live.size());
  // Items in no collection and without tags: the live ids in order, walked
  // beside the two lists.
  std::ranges::sort(live);
  auto missing_from = [&live](const std::vector<int64_t>& present) {
    int64_t n = 0;
    auto at = present.begin();
    for (int64_t id : live) {
      while (at != present.end() && *at < id) ++at;
      n += at == present.end() || *at != id;
    }
    return n;
  };
  c.uncategorized = missing_from(*filed);
  c.untagged = missing_from(*tagged);
  // A range of `idx_assets_live` holds the trash: no row is read. (The index on
  // `deleted_at` alone would need each trashed row for its `thumb_status`.)
  auto trash = count_one(reader, "SELECT COUNT(*) FROM assets WHERE thumb_status='done' AND deleted_at IS NOT NULL");
  if (!trash) return std::unexpected(trash.error());
  c.trash = *trash;
  return c;
}

std::string stats_filter(std::string_view view) {
  std::string trash_clause = " AND a.deleted_at IS NULL";
  std::string view_clause;
  if (view == "trash")
    trash_clause = " AND a.deleted_at IS NOT NULL";
  else if (view == "media")
    view_clause = " AND COALESCE(a.kind,'image') IN ('image','video')";
  else if (view == "untagged")
    view_clause = " AND NOT EXISTS(SELECT 1 FROM asset_tags at2 WHERE at2.asset_id = a.id)";
  else if (view == "articles")
    view_clause = " AND a.kind = 'article'";
  else if (view == "captures")
    view_clause = " AND a.source_url = 'screenshot'";
  else if (view == "bookmarks")
    view_clause = " AND a.kind = 'bookmark'";
  else if (view == "uncategorized")
    view_clause = " AND NOT EXISTS(SELECT 1 FROM asset_folders af WHERE af.asset_id = a.id)";

  return fill(
      "a.thumb_status='done' AND COALESCE(a.rating,0) >= ?5 {} AND (?1='' OR a.name LIKE ?2 COLLATE NOCASE OR "
      "a.title LIKE ?2 COLLATE NOCASE OR a.description LIKE ?2 COLLATE NOCASE OR a.source_url LIKE ?2 COLLATE "
      "NOCASE OR a.ocr_text LIKE ?2 COLLATE NOCASE OR json_extract(a.exif,'$.make') LIKE ?2 COLLATE NOCASE OR "
      "json_extract(a.exif,'$.model') LIKE ?2 COLLATE NOCASE OR json_extract(a.exif,'$.lens') LIKE ?2 COLLATE "
      "NOCASE OR EXISTS(SELECT 1 FROM asset_tags at5 JOIN tags t5 ON t5.id = at5.tag_id WHERE at5.asset_id = "
      "a.id AND t5.name LIKE ?2 COLLATE NOCASE)) AND (?3 IS NULL OR EXISTS( WITH RECURSIVE sub(fid) AS ( SELECT "
      "?3 UNION SELECT f.id FROM folders f JOIN sub ON f.parent_id = sub.fid ) SELECT 1 FROM asset_folders af "
      "WHERE af.asset_id = a.id AND af.folder_id IN (SELECT fid FROM sub))) AND (?4 IS NULL OR EXISTS( SELECT 1 "
      "FROM asset_tags at WHERE at.asset_id = a.id AND at.tag_id = ?4)) {}",
      trash_clause, view_clause);
}

Answer<LibraryStats> library_stats_in(sql::Connection& reader, const StatsArgs& args) {
  const std::string view = args.view.value_or("");
  const std::string w = stats_filter(view);

  const bool indexed = has_trash_index(reader);
  auto fast = [indexed](std::string statement) { return indexed ? through_trash_index(std::move(statement)) : statement; };

  LibraryStats s;
  // One pass over the view's items answers what the separate statements of the
  // statistics would (the count, the broken links, the size, the distinct names,
  // the format and site groups, the palettes and the days): each statement read
  // the whole view again. SQLite still evaluates every expression of them (the
  // format facet, the broken-link test, the local day); the groups and their
  // order are kept here as SQLite keeps them.
  std::vector<std::string> palettes;
  std::vector<int64_t> ids;
  // Each name of the view with its number of bookmarks: the distinct names are
  // the sites, the counts the domains.
  std::unordered_map<std::string, int64_t> facets, names;
  std::map<std::string, int64_t> days;
  int64_t size = 0;
  bool size_by_sqlite = false;  // a value outside 64-bit integer sums
  auto scan = each_row(
      reader,
      fast(fill("SELECT CASE WHEN a.kind IN ('bookmark','article') OR COALESCE(a.format,'') != '' THEN CASE WHEN "
                "a.kind = 'bookmark' THEN 'bookmark' WHEN a.kind = 'article' THEN 'article' WHEN LOWER(a.format) IN "
                "('jpg','jpeg') THEN 'jpg' WHEN LOWER(a.format) IN ({}) THEN 'raw' ELSE LOWER(a.format) END END, "
                "a.kind = 'bookmark', a.kind = 'bookmark' AND COALESCE(a.link_status,0) >= 400, a.size, a.name, "
                "a.palette, CASE WHEN a.created_at IS NOT NULL THEN date(a.created_at, 'unixepoch', 'localtime') END, "
                "a.id FROM assets a WHERE {}",
                vector::raw_exts_sql(), w)),
      args, [&](const sql::Statement& st) {
        ++s.total;
        if (!st.column_is_null(0)) ++facets[st.column_text(0)];
        const bool bookmark = !st.column_is_null(1) && st.column_int64(1) != 0;
        s.broken += !st.column_is_null(2) && st.column_int64(2) != 0;
        switch (st.column_type(3)) {
          case SQLITE_NULL:
            break;
          case SQLITE_INTEGER:
            size_by_sqlite |= __builtin_add_overflow(size, st.column_int64(3), &size);
            break;
          default:
            size_by_sqlite = true;
        }
        if (!st.column_is_null(4)) {
          int64_t& n = names[st.column_text(4)];
          n += bookmark;
        }
        if (!st.column_is_null(5)) palettes.push_back(st.column_text(5));
        if (!st.column_is_null(6)) ++days[st.column_text(6)];
        ids.push_back(st.column_int64(7));
      });
  if (!scan) return std::unexpected(scan.error());
  s.total_size = size;
  if (size_by_sqlite) {
    // SUM's own rules for real and text values, and its overflow error.
    auto n = stats_count(reader, fast(fill("SELECT COALESCE(SUM(a.size),0) FROM assets a WHERE {}", w)), args);
    if (!n) return std::unexpected(n.error());
    s.total_size = *n;
  }
  // The distinct tags of the view's items: the tag list read in item order beside
  // the view's ids (a join looked each tagging's item up and tested it again).
  std::ranges::sort(ids);
  auto tagged = reader.prepare("SELECT asset_id, tag_id FROM asset_tags ORDER BY asset_id");
  if (!tagged) return std::unexpected(tagged.error());
  std::unordered_set<int64_t> tags_used;
  for (auto at = ids.begin();;) {
    auto more = tagged->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    const int64_t item = tagged->column_int64(0);
    while (at != ids.end() && *at < item) ++at;
    if (at == ids.end()) break;
    if (*at == item && !tagged->column_is_null(1)) tags_used.insert(tagged->column_int64(1));
  }
  s.tags = static_cast<int64_t>(tags_used.size());
  s.sites = static_cast<int64_t>(names.size());

  if (args.folder) {
    auto st = reader.prepare("SELECT COUNT(*) FROM folders WHERE parent_id = ?1");
    if (!st) return std::unexpected(st.error());
    st->bind_int64(1, *args.folder);
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    s.folders = *more ? st->column_int64(0) : 0;
  } else {
    auto n = count_one(reader, "SELECT COUNT(*) FROM folders");
    if (!n) return std::unexpected(n.error());
    s.folders = *n;
  }

  for (auto& [facet, count] : top_groups(facets)) s.formats.push_back(FormatCount{util::utf8_lossy(facet), count});
  for (auto& [domain, count] : top_groups(names)) s.domains.push_back(DomainCount{util::utf8_lossy(domain), count});
  s.colors = colors::pick_colors(palettes);
  if (args.folder) {
    s.title = lookup_name(reader, "SELECT name FROM folders WHERE id = ?1", *args.folder).value_or("Folder");
  } else if (args.tag) {
    s.title = lookup_name(reader, "SELECT name FROM tags WHERE id = ?1", *args.tag).value_or("Tag");
  } else if (view == "untagged") {
    s.title = "Untagged";
  } else if (view == "bookmarks") {
    s.title = "Bookmarks";
  } else if (view == "uncategorized") {
    s.title = "Uncategorized";
  } else {
    s.title = "Library";
  }

  for (auto& [day, count] : days) s.activity.push_back(DayBucket{util::utf8_lossy(day), count});
  return s;
}

Answer<std::vector<DayBucket>> timeline_buckets_in(sql::Connection& db) {
  auto st = db.prepare(
      "SELECT date(created_at, 'unixepoch', 'localtime') d, COUNT(*) c FROM assets WHERE deleted_at IS NULL AND "
      "thumb_status = 'done' AND created_at IS NOT NULL GROUP BY d ORDER BY d");
  if (!st) return std::unexpected(st.error());
  std::vector<DayBucket> out;
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (!st->column_is_null(0)) out.push_back(DayBucket{rows::text(*st, 0), st->column_int64(1)});
  }
  return out;
}

Answer<std::vector<NamedCount>> selection_counts(sql::Connection& conn, std::string_view statement) {
  auto st = conn.prepare(statement);
  if (!st) return std::unexpected(st.error());
  std::vector<NamedCount> out;
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (st->column_is_null(1)) continue;
    out.push_back(NamedCount{st->column_int64(0), rows::text(*st, 1), st->column_int64(2)});
  }
  return out;
}

Answer<std::vector<NamedCount>> tags_for_assets_in(sql::Connection& reader, std::span<const int64_t> ids) {
  if (ids.empty()) return std::vector<NamedCount>{};
  return selection_counts(reader, fill("SELECT t.id, t.name, COUNT(*) c FROM asset_tags at JOIN tags t ON t.id = "
                                       "at.tag_id WHERE at.asset_id IN ({}) GROUP BY t.id ORDER BY c DESC, t.name "
                                       "COLLATE NOCASE",
                                       ids_sql(ids)));
}

Answer<std::vector<NamedCount>> folders_for_assets_in(sql::Connection& reader, std::span<const int64_t> ids) {
  if (ids.empty()) return std::vector<NamedCount>{};
  return selection_counts(reader, fill("SELECT f.id, f.name, COUNT(*) c FROM asset_folders af JOIN folders f ON "
                                       "f.id = af.folder_id WHERE af.asset_id IN ({}) GROUP BY f.id ORDER BY c "
                                       "DESC, f.name COLLATE NOCASE",
                                       ids_sql(ids)));
}

Answer<std::vector<int64_t>> untagged_in_in(sql::Connection& reader, std::span<const int64_t> ids) {
  if (ids.empty()) return std::vector<int64_t>{};
  auto st = reader.prepare(fill("SELECT a.id FROM assets a WHERE a.id IN ({}) AND COALESCE(a.kind,'image') IN "
                                "('image','video') AND NOT EXISTS(SELECT 1 FROM asset_tags t WHERE t.asset_id = "
                                "a.id)",
                                ids_sql(ids)));
  if (!st) return std::unexpected(st.error());
  std::vector<int64_t> out;
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    out.push_back(st->column_int64(0));
  }
  return out;
}

Answer<std::vector<std::string>> colors_for_assets_in(sql::Connection& reader, std::span<const int64_t> ids) {
  if (ids.empty()) return std::vector<std::string>{};
  auto st = reader.prepare(fill("SELECT palette FROM assets WHERE id IN ({}) AND palette IS NOT NULL", ids_sql(ids)));
  if (!st) return std::unexpected(st.error());
  std::vector<std::string> palettes;
  while (true) {
    auto more = st->step();
    if (!more || !*more) break;  // a row that cannot be read ends the list: its colours are left out
    palettes.push_back(st->column_text(0));
  }
  return colors::pick_colors(palettes);
}

}  // namespace browse
