// Which items a view of the grid holds: the conditions of the grid statement
// with their bound values, the ids a statement may be limited to, the colour
// filter. The grid query and the view statistics both take their items from
// here, so that for the same arguments they describe the same items.
#include "library/browse_filter.hpp"

#include <algorithm>
#include <iterator>

#include <glib.h>
#include <sqlite3.h>

#include "base/util.hpp"
#include "library/browse_rows.hpp"
#include "media/vector.hpp"

namespace browse {

std::string BoundSql::param(SqlValue value) {
  values_.push_back(std::move(value));
  return "?" + std::to_string(values_.size());
}

Answer<sql::Statement> BoundSql::prepare(sql::Connection& conn) const {
  auto st = conn.prepare(text_);
  if (!st) return std::unexpected(st.error());
  for (size_t i = 0; i < values_.size(); ++i) {
    const int index = static_cast<int>(i + 1);
    const SqlValue& v = values_[i];
    if (std::holds_alternative<int64_t>(v))
      st->bind_int64(index, std::get<int64_t>(v));
    else if (std::holds_alternative<std::string>(v))
      st->bind_text(index, std::get<std::string>(v));
    else
      st->bind_null(index);
  }
  return st;
}

BoundSql grid_filter(const SearchArgs& args) {
  BoundSql sql;
  filter::append_where(sql, args, nullptr, filter::Access::table);
  return sql;
}

namespace filter {

namespace {

constexpr double kDefaultTolerance = 0.22;

size_t count_chars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool kind_allowed(std::string_view k) { return k == "image" || k == "video" || k == "bookmark" || k == "article"; }

// Ids as the JSON array text that json_each reads ("[12,7,30]").
std::string json_ids(const std::vector<int64_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(ids[i]);
  }
  return out + "]";
}

SqlValue opt_int(const std::optional<int64_t>& v) { return v ? SqlValue(*v) : SqlValue(); }

// An empty text is no filter.
SqlValue opt_text(const std::optional<std::string>& v, bool lower) {
  if (!v || v->empty()) return SqlValue();
  return lower ? unicode_lower(*v) : *v;
}

// Items filed in `folder` or anywhere below it, ascending: exactly the items
// the statement's collection test keeps. Nothing when they cannot be read.
std::optional<std::vector<int64_t>> subtree_members(sql::Connection& reader, int64_t folder) {
  auto st = reader.prepare(
      "WITH RECURSIVE sub(fid) AS (SELECT ?1 UNION SELECT f.id FROM folders f JOIN sub ON f.parent_id = sub.fid)\n"
      "SELECT DISTINCT asset_id FROM asset_folders WHERE folder_id IN (SELECT fid FROM sub) ORDER BY asset_id");
  if (!st) return std::nullopt;
  st->bind_int64(1, folder);
  std::vector<int64_t> ids;
  while (true) {
    auto more = st->step();
    if (!more) return std::nullopt;
    if (!*more) return ids;
    ids.push_back(st->column_int64(0));
  }
}

}  // namespace

bool whole_word(std::string_view query) {
  const size_t chars = count_chars(query);
  return chars >= 1 && chars <= 3;
}

std::string unicode_lower(std::string_view s) {
  if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return util::ascii_lower(s);
  gchar* low = g_utf8_strdown(s.data(), static_cast<gssize>(s.size()));
  std::string out(low);
  g_free(low);
  return out;
}

std::string_view view_test(std::string_view view) {
  if (view == "media") return "COALESCE(assets.kind,'image') IN ('image','video')";
  if (view == "bookmarks") return "assets.kind = 'bookmark'";
  if (view == "articles") return "assets.kind = 'article'";
  if (view == "uncategorized") return "NOT EXISTS(SELECT 1 FROM asset_folders af WHERE af.asset_id = assets.id)";
  if (view == "untagged") return "NOT EXISTS(SELECT 1 FROM asset_tags at2 WHERE at2.asset_id = assets.id)";
  if (view == "captures") return "assets.source_url = 'screenshot'";
  return {};
}

Answer<Read> begin_read(sql::Connection& reader) {
  Read read;
  if (!sqlite3_get_autocommit(reader.handle())) return read;
  // The mark first: every change it counts as settled is then in the read.
  read.mark = rows::text_mark(reader);
  auto begun = sql::Transaction::begin(reader, sql::Transaction::Kind::Deferred);
  if (!begun) return std::unexpected(begun.error());
  read.transaction.emplace(std::move(*begun));
  // A deferred transaction reads its snapshot at its first statement.
  if (auto pin = reader.exec("SELECT 1 FROM sqlite_master LIMIT 1"); !pin) return std::unexpected(pin.error());
  return read;
}

std::optional<Narrowing> narrowing(sql::Connection& reader, const SearchArgs& args, const rows::TextMark* mark) {
  std::optional<rows::TextMatches> matches;
  if (!args.query.empty()) {
    if (!whole_word(args.query)) {
      matches = rows::text_matches(reader, args.query, false, mark);
    } else if (const std::string lowered = unicode_lower(args.query); lowered == util::ascii_lower(args.query)) {
      // (A query whose lower-casing goes beyond ASCII is compared two ways by
      // the statement; it is left to the statement alone.)
      matches = rows::text_matches(reader, lowered, true, mark);
    }
  }
  // The items of the open collection's subtree: its test would otherwise walk
  // the collection tree once for every item.
  std::optional<std::vector<int64_t>> members;
  if (args.folder) members = subtree_members(reader, *args.folder);
  if (!matches && !members) return std::nullopt;
  Narrowing n;
  if (matches && members) {
    std::ranges::set_intersection(matches->ids, *members, std::back_inserter(n.ids));
  } else {
    n.ids = matches ? std::move(matches->ids) : std::move(*members);
  }
  n.decides_text = matches && matches->exact;
  n.decides_folder = members.has_value();
  return n;
}

std::string append_where(BoundSql& sql, const SearchArgs& args, const Narrowing* narrowing, Access access) {
  const bool trash_view = args.view && *args.view == "trash";
  // The unary plus keeps the planner off the indexes on `thumb_status` and
  // `deleted_at` outside the trash: nearly every item is finished and out of the
  // trash, and a walk through such an index fetches each row by its id, in index
  // order, which took about 40 % longer than reading the table straight through.
  // Narrower terms (the trash, a view's kind, an id list) still pick an index.
  // A statement that names the trash index needs its test usable by it.
  const bool plus = access == Access::table && !trash_view;
  sql += plus ? "+thumb_status = 'done'\n" : "thumb_status = 'done'\n";
  sql += "AND COALESCE(rating, 0) >= ";
  sql.bind(args.min_rating.value_or(0));
  sql += "\n";

  if (!(narrowing && narrowing->decides_text)) {
    // Short queries are whole words: the text of a column is framed by blanks,
    // with file-name separators and punctuation turned into blanks, so that cat
    // finds cat.jpg and black-cat but not concatenate. "%" and "_" typed by the
    // user keep their LIKE meaning.
    const std::string& q = args.query;
    const std::string query = sql.param(q);
    const std::string by_word = sql.param(int64_t{whole_word(q) ? 1 : 0});
    const std::string word = sql.param("% " + unicode_lower(q) + " %");
    const std::string part = sql.param("%" + q + "%");
    sql += "AND (" + query + " = '' OR CASE WHEN " + by_word + " = 1 THEN (\n"
           "' ' || replace(replace(replace(replace(lower(COALESCE(name,'')),'-',' '),'_',' '),'.',' '),',',' ') || ' ' "
           "LIKE " + word + "\n"
           "OR ' ' || replace(replace(replace(lower(COALESCE(title,'')),'-',' '),'_',' '),',',' ') || ' ' LIKE " + word + "\n"
           "OR ' ' || replace(replace(lower(COALESCE(description,'')),'.',' '),',',' ') || ' ' LIKE " + word + "\n"
           "OR ' ' || replace(replace(lower(COALESCE(ocr_text,'')),'.',' '),',',' ') || ' ' LIKE " + word + "\n"
           "OR ' ' || replace(replace(lower(COALESCE(content,'')),'.',' '),',',' ') || ' ' LIKE " + word + "\n"
           "OR lower(COALESCE(source_url,'')) LIKE lower(" + part + ")\n"
           "OR EXISTS(SELECT 1 FROM asset_tags at3 JOIN tags t3 ON t3.id = at3.tag_id\n"
           "WHERE at3.asset_id = assets.id AND ' ' || lower(t3.name) || ' ' LIKE " + word + ")\n"
           ") ELSE (\n"
           "name LIKE " + part + " COLLATE NOCASE\n"
           "OR title LIKE " + part + " COLLATE NOCASE\n"
           "OR description LIKE " + part + " COLLATE NOCASE\n"
           "OR ocr_text LIKE " + part + " COLLATE NOCASE\n"
           "OR content LIKE " + part + " COLLATE NOCASE\n"
           "OR source_url LIKE " + part + " COLLATE NOCASE\n"
           "OR json_extract(exif,'$.make') LIKE " + part + " COLLATE NOCASE\n"
           "OR json_extract(exif,'$.model') LIKE " + part + " COLLATE NOCASE\n"
           "OR json_extract(exif,'$.lens') LIKE " + part + " COLLATE NOCASE\n"
           "OR EXISTS(SELECT 1 FROM asset_tags at4 JOIN tags t4 ON t4.id = at4.tag_id\n"
           "WHERE at4.asset_id = assets.id AND t4.name LIKE " + part + " COLLATE NOCASE)\n"
           ") END)\n";
  }
  if (!(narrowing && narrowing->decides_folder)) {
    // The whole subtree. (UNION: a loop that only a damaged catalog holds ends.)
    const std::string folder = sql.param(opt_int(args.folder));
    sql += "AND (" + folder + " IS NULL OR EXISTS(\n"
           "WITH RECURSIVE sub(fid) AS (\n"
           "SELECT " + folder + "\n"
           "UNION\n"
           "SELECT f.id FROM folders f JOIN sub ON f.parent_id = sub.fid\n"
           ")\n"
           "SELECT 1 FROM asset_folders af\n"
           "WHERE af.asset_id = assets.id AND af.folder_id IN (SELECT fid FROM sub)))\n";
  }
  const std::string tag = sql.param(opt_int(args.tag));
  sql += "AND (" + tag + " IS NULL OR EXISTS(\n"
         "SELECT 1 FROM asset_tags at WHERE at.asset_id = assets.id AND at.tag_id = " + tag + "))\n";
  const std::string site = sql.param(opt_text(args.site, false));
  sql += "AND (" + site + " IS NULL OR (assets.kind = 'bookmark' AND assets.name = " + site + "))\n";
  // One "jpg" facet for jpg and jpeg, one "raw" facet for every camera format.
  const std::string format = sql.param(opt_text(args.format, true));
  sql += "AND (" + format + " IS NULL\n"
         "OR (" + format + " = 'bookmark' AND assets.kind = 'bookmark')\n"
         "OR (" + format + " = 'article' AND assets.kind = 'article')\n"
         "OR (" + format + " = 'photo' AND json_extract(assets.exif,'$.model') IS NOT NULL)\n"
         "OR (" + format + " = 'clipped' AND COALESCE(assets.source_url,'') NOT IN ('', 'screenshot'))\n"
         "OR (" + format + " = 'jpg' AND LOWER(NULLIF(assets.format, '')) IN ('jpg','jpeg'))\n"
         "OR (" + format + " = 'raw' AND LOWER(NULLIF(assets.format, '')) IN (" + vector::raw_exts_sql() + "))\n"
         "OR (" + format + " NOT IN ('bookmark','article','photo','clipped','jpg','raw') AND "
         "LOWER(NULLIF(assets.format, '')) = " + format + "))\n";
  const std::string from = sql.param(opt_int(args.created_from));
  sql += "AND (" + from + " IS NULL OR COALESCE(assets.created_at, 0) >= " + from + ")\n";
  const std::string to = sql.param(opt_int(args.created_to));
  sql += "AND (" + to + " IS NULL OR COALESCE(assets.created_at, 0) <= " + to + ")\n";
  if (narrowing) {
    sql += "AND assets.id IN (SELECT value FROM json_each(";
    sql.bind(json_ids(narrowing->ids));
    sql += "))\n";
  }
  std::string semantic;
  if (args.semantic_ids && !args.semantic_ids->empty()) {
    semantic = sql.param(json_ids(*args.semantic_ids));
    sql += "AND assets.id IN (SELECT value FROM json_each(" + semantic + "))\n";
  }
  if (trash_view)
    sql += " AND assets.deleted_at IS NOT NULL\n";
  else
    sql += plus ? " AND +assets.deleted_at IS NULL\n" : " AND assets.deleted_at IS NULL\n";
  if (args.kinds) {
    // Only the four kinds are kept, quoted, in their given order and with repeats;
    // a list with none of them filters nothing.
    std::vector<std::string_view> kept;
    for (const auto& k : *args.kinds)
      if (kind_allowed(k)) kept.push_back(k);
    if (!kept.empty()) {
      sql += " AND COALESCE(assets.kind,'image') IN (";
      bool first = true;
      for (const auto& quoted : quote_sql_list(kept)) {
        if (!first) sql += ",";
        sql += quoted;
        first = false;
      }
      sql += ")\n";
    }
  }
  if (const std::string_view test = view_test(args.view.value_or("")); !test.empty()) {
    sql += " AND ";
    sql += test;
    sql += "\n";
  }
  if (args.broken.value_or(false)) sql += " AND COALESCE(assets.link_status, 0) >= 400\n";
  return semantic;
}

Colours::Colours(const SearchArgs& args)
    : tolerance_(args.color_tolerance && *args.color_tolerance > 0 ? *args.color_tolerance : kDefaultTolerance) {
  if (args.colors)
    for (const auto& c : *args.colors)
      if (auto rgb = colors::parse_hex(c)) chosen_.push_back(*rgb);
}

std::optional<double> Colours::keeps(const std::optional<std::string>& palette) const {
  if (!palette) return std::nullopt;
  std::optional<double> best;
  for (const colors::Rgb& c : chosen_) {
    auto d = colors::min_color_dist(*palette, c);
    if (d && (!best || *d < *best)) best = d;
  }
  return best && *best < tolerance_ ? best : std::nullopt;
}

}  // namespace filter

}  // namespace browse
