// Sidebar counts, view statistics, the timeline and the summaries of a selection.
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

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

// What the statistics take of one item (the columns of their statement).
struct StatsRow {
  std::optional<std::string> facet;  // the format facet
  bool bookmark = false, broken = false;
  int size_type = SQLITE_NULL;
  int64_t size = 0;
  std::optional<std::string> name, palette, day;
  int64_t id = 0;
};

StatsRow stats_row(const sql::Statement& st) {
  StatsRow r;
  auto text = [&](int col) { return st.column_is_null(col) ? std::nullopt : std::optional(st.column_text(col)); };
  r.facet = text(0);
  r.bookmark = !st.column_is_null(1) && st.column_int64(1) != 0;
  r.broken = !st.column_is_null(2) && st.column_int64(2) != 0;
  r.size_type = st.column_type(3);
  if (r.size_type == SQLITE_INTEGER) r.size = st.column_int64(3);
  r.name = text(4);
  r.palette = text(5);
  r.day = text(6);
  r.id = st.column_int64(7);
  return r;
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

Answer<LibraryCounts> library_counts_in(sql::Connection& reader, const db::ScanHelpers& helpers) {
  // The sidebar's eight counts. "Uncategorized" and "untagged" are a NOT EXISTS
  // each per item as defined; probing two indexes for each of 100,000 rows cost
  // more than the whole scan, so the ids in some collection and with some tag
  // are read once, in order, and walked beside the live ids. One read
  // transaction keeps the three readings on the same catalog; the two lists are
  // read by two helpers beside the reader's scan when they read that catalog
  // too (bracketed by the probe, as the grid's split scan is).
  constexpr size_t kListHelpers = 2;
  std::optional<int64_t> version_before;
  const bool own_read = sqlite3_get_autocommit(reader.handle());
  if (own_read && helpers.probe && helpers.scans.size() >= kListHelpers)
    version_before = rows::data_version(*helpers.probe);
  std::optional<sql::Transaction> snapshot;
  if (own_read) {
    auto begun = sql::Transaction::begin(reader, sql::Transaction::Kind::Deferred);
    if (!begun) return std::unexpected(begun.error());
    snapshot.emplace(std::move(*begun));
    if (auto pin = reader.exec("SELECT 1 FROM sqlite_master LIMIT 1"); !pin) return std::unexpected(pin.error());
  }
  std::vector<sql::Transaction> helper_reads;
  const bool beside = version_before && rows::same_snapshot(*helpers.probe, helpers.scans.first(kListHelpers),
                                                            helper_reads, *version_before);
  // Room for every row at once: a list grown by doubling copies itself.
  const size_t filed_room = rows::room_for(reader, "asset_folders");
  const size_t tagged_room = rows::room_for(reader, "asset_tags");
  Answer<std::vector<int64_t>> filed, tagged;
  auto read_filed = [&](sql::Connection& c) {
    filed = id_list(c, "SELECT asset_id FROM asset_folders ORDER BY asset_id", filed_room);
  };
  auto read_tagged = [&](sql::Connection& c) {
    tagged = id_list(c, "SELECT asset_id FROM asset_tags ORDER BY asset_id", tagged_room);
  };
  // Declared after the lists they fill, so that they end first.
  std::vector<std::jthread> listers;
  if (beside) {
    listers.emplace_back([&] { read_filed(helpers.scans[0]); });
    listers.emplace_back([&] { read_tagged(helpers.scans[1]); });
  } else {
    read_filed(reader);
    if (!filed) return std::unexpected(filed.error());
    read_tagged(reader);
    if (!tagged) return std::unexpected(tagged.error());
  }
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
  listers.clear();  // joins them
  if (!filed) return std::unexpected(filed.error());
  if (!tagged) return std::unexpected(tagged.error());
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

Answer<LibraryStats> library_stats_in(sql::Connection& reader, const SearchArgs& args) {
  // The text copy and the statement must see the same catalog: one read
  // transaction holds them together.
  auto read = filter::begin_read(reader);
  if (!read) return std::unexpected(read.error());
  // The grid's items: its conditions (with the same narrowing by the text copy
  // and the collection's subtree), then its colour filter on each row.
  const std::optional<filter::Narrowing> narrowing = filter::narrowing(reader, args, read->mark_ptr());
  const filter::Colours colours(args);
  // `deleted_at` lies behind the article text in each row, so testing it on the
  // table row pulls in every article's text; the index on it answers the trash
  // test without touching the text. Same rows, same answers.
  const bool indexed = has_trash_index(reader);

  LibraryStats s;
  // One pass over the view's items answers what the separate statements of the
  // statistics would (the count, the broken links, the size, the distinct names,
  // the format and site groups, the palettes and the days): each statement read
  // the whole view again. SQLite still evaluates every expression of them (the
  // format facet, the broken-link test, the local day); the groups and their
  // order are kept here as SQLite keeps them.
  BoundSql sql;
  sql += "SELECT CASE WHEN kind IN ('bookmark','article') OR COALESCE(format,'') != '' THEN CASE WHEN kind = "
         "'bookmark' THEN 'bookmark' WHEN kind = 'article' THEN 'article' WHEN LOWER(format) IN ('jpg','jpeg') THEN "
         "'jpg' WHEN LOWER(format) IN (" + vector::raw_exts_sql() + ") THEN 'raw' ELSE LOWER(format) END END, "
         "kind = 'bookmark', kind = 'bookmark' AND COALESCE(link_status,0) >= 400, size, name, palette, "
         "CASE WHEN created_at IS NOT NULL THEN date(created_at, 'unixepoch', 'localtime') END, id FROM assets";
  sql += indexed ? " INDEXED BY idx_assets_deleted WHERE " : " WHERE ";
  filter::append_where(sql, args, narrowing ? &*narrowing : nullptr,
                       indexed ? filter::Access::trash_index : filter::Access::table);
  auto st = sql.prepare(reader);
  if (!st) return std::unexpected(st.error());

  std::vector<std::string> palettes;
  std::vector<int64_t> ids;
  // Each name of the view with its number of bookmarks: the distinct names are
  // the sites, the counts the domains.
  std::unordered_map<std::string, int64_t> facets, names;
  std::map<std::string, int64_t> days;
  int64_t size = 0;
  bool size_by_sqlite = false;  // a value outside 64-bit integer sums
  auto add = [&](StatsRow&& row) {
    ++s.total;
    if (row.facet) ++facets[std::move(*row.facet)];
    s.broken += row.broken;
    switch (row.size_type) {
      case SQLITE_NULL:
        break;
      case SQLITE_INTEGER:
        size_by_sqlite |= __builtin_add_overflow(size, row.size, &size);
        break;
      default:
        size_by_sqlite = true;
    }
    if (row.name) names[std::move(*row.name)] += row.bookmark;
    if (row.palette) palettes.push_back(std::move(*row.palette));
    if (row.day) ++days[std::move(*row.day)];
    ids.push_back(row.id);
  };
  // With colours chosen, the rows are kept and their palettes tested side by
  // side (the distances are most of the work); then counted in their order.
  std::vector<StatsRow> rows;
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (colours.chosen())
      rows.push_back(stats_row(*st));
    else
      add(stats_row(*st));
  }
  if (colours.chosen()) {
    std::vector<char> kept(rows.size());
    tbb::parallel_for(tbb::blocked_range<size_t>(0, rows.size(), 1024), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i != r.end(); ++i) kept[i] = colours.keeps(rows[i].palette).has_value();
    });
    for (size_t i = 0; i < rows.size(); ++i)
      if (kept[i]) add(std::move(rows[i]));
  }
  s.total_size = size;
  std::ranges::sort(ids);
  if (size_by_sqlite) {
    // SUM's own rules for real and text values, and its overflow error, over
    // the same items.
    auto n = count_one(reader, "SELECT COALESCE(SUM(size),0) FROM assets WHERE id IN (" + ids_sql(ids) + ")");
    if (!n) return std::unexpected(n.error());
    s.total_size = *n;
  }
  // The distinct tags of the view's items: the tag list read in item order beside
  // the view's ids (a join looked each tagging's item up and tested it again).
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
    auto count = reader.prepare("SELECT COUNT(*) FROM folders WHERE parent_id = ?1");
    if (!count) return std::unexpected(count.error());
    count->bind_int64(1, *args.folder);
    auto more = count->step();
    if (!more) return std::unexpected(more.error());
    s.folders = *more ? count->column_int64(0) : 0;
  } else {
    auto n = count_one(reader, "SELECT COUNT(*) FROM folders");
    if (!n) return std::unexpected(n.error());
    s.folders = *n;
  }

  for (auto& [facet, count] : top_groups(facets)) s.formats.push_back(FormatCount{util::utf8_lossy(facet), count});
  for (auto& [domain, count] : top_groups(names)) s.domains.push_back(DomainCount{util::utf8_lossy(domain), count});
  s.colors = colors::pick_colors(palettes);
  const std::string view = args.view.value_or("");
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
