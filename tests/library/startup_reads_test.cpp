// The reads the page sends at start before its grid query (format facets, sidebar
// counts, collections, tags) on a small catalog: their answers equal those of the
// plain statements they were first written as, they read indexes only, and EXIF
// text that is not JSON neither breaks a write nor the catalog's opening.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <functional>
#include <set>

#include <fmt/format.h>

#include "library/browse.hpp"
#include "library/collections.hpp"
#include "store/db.hpp"
#include "library/tags.hpp"
#include "plain_statements.hpp"
#include "testkit.hpp"
#include "media/vector.hpp"

using namespace browse;

namespace {

// Every row of `statement` as text, columns closed by "|"; the error when it fails.
std::expected<std::vector<std::string>, std::string> rows_of(sql::Connection& conn, const std::string& statement) {
  auto st = conn.prepare(statement);
  if (!st) return std::unexpected(st.error());
  std::vector<std::string> rows;
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return rows;
    std::string row;
    for (int c = 0; c < st->column_count(); ++c) row += (st->column_is_null(c) ? "NULL" : st->column_text(c)) + "|";
    rows.push_back(std::move(row));
  }
}

std::vector<std::string> rows_of_ok(sql::Connection& conn, const std::string& statement) {
  auto rows = rows_of(conn, statement);
  EXPECT_TRUE(rows) << rows.error() << "\n" << statement;
  return rows.value_or(std::vector<std::string>{});
}

const std::string kBase = "thumb_status = 'done' AND deleted_at IS NULL";

// The facets as the three plain statements give them: photo, clipped, then formats.
std::string plain_formats(sql::Connection& conn) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  auto facet = [&](const std::string& name, int64_t count) { out.push_back({{"format", name}, {"count", count}}); };
  for (auto [name, test] : {std::pair{"photo", "json_extract(exif,'$.model') IS NOT NULL"},
                            std::pair{"clipped", "COALESCE(source_url,'') NOT IN ('', 'screenshot')"}}) {
    auto n = rows_of_ok(conn, "SELECT COUNT(*) FROM assets WHERE " + kBase + " AND " + test);
    if (!n.empty() && std::stoll(n[0]) >= 1) facet(name, std::stoll(n[0]));
  }
  for (const auto& r : rows_of_ok(
           conn, "SELECT CASE WHEN kind = 'bookmark' THEN 'bookmark' WHEN kind = 'article' THEN 'article' "
                 "WHEN LOWER(format) IN ('jpg','jpeg') THEN 'jpg' WHEN LOWER(format) IN (" +
                     vector::raw_exts_sql() +
                     ") THEN 'raw' ELSE LOWER(format) END f, COUNT(*) c FROM assets WHERE " + kBase +
                     " AND (kind IN ('bookmark','article') OR COALESCE(format,'') != '') GROUP BY f ORDER BY c DESC")) {
    const size_t bar = r.find('|');
    facet(r.substr(0, bar), std::stoll(r.substr(bar + 1)));
  }
  return out.dump();
}

std::string plain_counts(sql::Connection& conn) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  const std::pair<const char*, std::string> counts[] = {
      {"all", ""},
      {"uncategorized", " AND NOT EXISTS(SELECT 1 FROM asset_folders af WHERE af.asset_id = assets.id)"},
      {"untagged", " AND NOT EXISTS(SELECT 1 FROM asset_tags at WHERE at.asset_id = assets.id)"},
      {"bookmarks", " AND kind='bookmark'"},
      {"articles", " AND kind='article'"},
      {"media", " AND COALESCE(kind,'image') IN ('image','video')"},
      {"captures", " AND source_url = 'screenshot'"},
  };
  for (const auto& [key, test] : counts)
    out[key] = std::stoll(rows_of_ok(conn, "SELECT COUNT(*) FROM assets WHERE " + kBase + test).at(0));
  out["trash"] = std::stoll(
      rows_of_ok(conn, "SELECT COUNT(*) FROM assets WHERE thumb_status='done' AND deleted_at IS NOT NULL").at(0));
  return out.dump();
}


template <typename T>
std::string answer(const Answer<T>& r) {
  EXPECT_TRUE(r) << r.error();
  return r ? nlohmann::ordered_json(*r).dump() : "";
}

// The rows of a list answer in the plain statement's form.
template <typename T>
std::vector<std::string> as_rows(const Answer<std::vector<T>>& r) {
  std::vector<std::string> out;
  if (!r) return out;
  for (const auto& x : *r) {
    std::string row = fmt::format("{}|{}|{}|", x.id, x.name, x.count);
    if constexpr (std::is_same_v<T, browse::FolderRow>)
      row += fmt::format("{}|{}|{}|{}|", x.parent_id ? std::to_string(*x.parent_id) : "NULL", x.icon.value_or("NULL"),
                         x.color.value_or("NULL"), x.depth);
    out.push_back(std::move(row));
  }
  return out;
}

// Pictures, a video, web items, a pending and a trashed one, EXIF with and
// without a camera model; collections with names equal but for case (at the top
// and below), one off the tree; tags equal but for case.
struct Library : testkit::TestVault {
  Library() {
    const char* items[] = {
        // id, kind, format, thumb_status, deleted_at, source_url, exif
        "1, NULL, 'JPG', 'done', NULL, NULL, '{\"model\":\"X100\"}'",
        "2, NULL, 'jpeg', 'done', NULL, 'screenshot', '{\"make\":\"Sony\"}'",
        "3, NULL, 'cr3', 'done', NULL, 'https://a.example/x', '{\"model\":\"\"}'",
        "4, NULL, 'png', 'pending', NULL, NULL, '{\"model\":\"X\"}'",
        "5, NULL, 'png', 'done', 100, 'https://a.example/y', '{\"model\":\"X\"}'",
        "6, 'bookmark', NULL, 'done', NULL, 'https://b.example/', NULL",
        "7, 'article', NULL, 'done', NULL, 'https://c.example/', '[1,2]'",
        "8, NULL, '', 'done', NULL, '', '{\"model\":null}'",
        "9, 'video', 'MP4', 'done', NULL, NULL, '{\"model\":7}'",
        "10, 'image', 'Png', 'done', NULL, 'screenshot', '{}'",
    };
    for (const char* item : items)
      exec(fmt::format("INSERT INTO assets (id, kind, format, thumb_status, deleted_at, source_url, exif, hash, path, "
                       "name, width, height, ratio) VALUES ({}, '{:016x}', 'p', 'n', 1, 1, 1)",
                       item, std::hash<std::string>{}(item)));
    exec("INSERT INTO folders (id, name, parent_id) VALUES (1, 'Art', NULL), (2, 'art', NULL), (3, 'Deco', 2), "
         "(4, 'deco', 1), (5, 'Lost', 99), (6, 'b', NULL), (7, 'Z', 6)");
    exec("INSERT INTO asset_folders (asset_id, folder_id) VALUES (1, 1), (5, 1), (2, 2), (3, 3), (1, 5), (4, 7)");
    exec("INSERT INTO tags (id, name) VALUES (1, 'cherry'), (2, 'Banana'), (3, 'banana'), (4, 'apple'), (5, 'none')");
    exec("INSERT INTO asset_tags (asset_id, tag_id) VALUES (1, 4), (5, 4), (4, 4), (2, 2), (3, 3), (9, 1)");
  }
};

int sqlite_trace(unsigned, void* into, void* stmt, void*) {
  static_cast<std::set<std::string>*>(into)->insert(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
  return 0;
}

}  // namespace

TEST(StartupReads, AnswersEqualThePlainStatements) {
  Library lib;
  std::string formats, counts;
  std::vector<std::string> folders, tags;
  {
    auto conn = lib.state.reader->lock();
    formats = plain_formats(*conn);
    counts = plain_counts(*conn);
    folders = rows_of_ok(*conn, plain::kFolders);
    tags = rows_of_ok(*conn, plain::kTags);
  }
  EXPECT_EQ(formats,
            R"([{"format":"photo","count":3},{"format":"clipped","count":3},{"format":"jpg","count":2},)"
            R"({"format":"raw","count":1},{"format":"png","count":1},{"format":"mp4","count":1},)"
            R"({"format":"bookmark","count":1},{"format":"article","count":1}])");
  EXPECT_EQ(counts,
            R"({"all":8,"uncategorized":5,"untagged":4,"bookmarks":1,"articles":1,"media":6,"captures":2,"trash":1})");
  EXPECT_EQ(folders.size(), 6u);
  EXPECT_EQ(tags.size(), 5u);

  EXPECT_EQ(answer(vector::list_formats(lib.state)), formats);
  EXPECT_EQ(answer(browse::library_counts(lib.state)), counts);
  EXPECT_EQ(as_rows(collections::list_folders(lib.state)), folders);
  EXPECT_EQ(as_rows(tags::list_tags(lib.state)), tags);
}

TEST(StartupReads, ReadIndexesOnly) {
  Library lib;
  std::set<std::string> statements;
  for (sqlite3* handle : {lib.state.reader->lock()->handle(), lib.state.db->lock()->handle()})
    sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, sqlite_trace, &statements);
  ASSERT_TRUE(vector::list_formats(lib.state));
  ASSERT_TRUE(browse::library_counts(lib.state));
  ASSERT_TRUE(collections::list_folders(lib.state));
  ASSERT_TRUE(tags::list_tags(lib.state));
  for (sqlite3* handle : {lib.state.reader->lock()->handle(), lib.state.db->lock()->handle()})
    sqlite3_trace_v2(handle, 0, nullptr, nullptr);

  // Each step through items, collection or tag memberships stays in an index;
  // the photo count in the one made for it.
  const std::set<std::string> item_tables = {"assets", "asset_folders", "asset_tags", "a", "af", "at"};
  bool camera = false;
  auto conn = lib.state.reader->lock();
  for (const auto& statement : statements) {
    if (statement.starts_with("SELECT MAX(rowid)") || statement.starts_with("BEGIN") ||
        statement.starts_with("COMMIT"))
      continue;
    auto plan = conn->prepare("EXPLAIN QUERY PLAN " + statement);
    ASSERT_TRUE(plan) << plan.error();
    while (*plan->step()) {
      const std::string detail = plan->column_text(3);
      camera = camera || detail.find("INDEX idx_assets_camera") != std::string::npos;
      if (!detail.starts_with("SCAN ") && !detail.starts_with("SEARCH ")) continue;
      const std::string table = detail.substr(detail.find(' ') + 1, detail.find(' ', detail.find(' ') + 1) - detail.find(' ') - 1);
      if (!item_tables.contains(table)) continue;
      EXPECT_TRUE(detail.find("COVERING INDEX") != std::string::npos ||
                  detail.find("INDEX idx_assets_camera") != std::string::npos)
          << detail << "\n" << statement;
    }
  }
  EXPECT_TRUE(camera) << "the photo count does not use idx_assets_camera";
}

TEST(StartupReads, ExifThatIsNotJson) {
  Library lib;
  // Written and rewritten despite the index on the camera model; counted as no
  // camera, and the other facets still listed.
  lib.exec("UPDATE assets SET exif = '{\"model\":' WHERE id = 1");
  lib.exec("INSERT INTO assets (id, hash, path, name, width, height, ratio, format, thumb_status, exif) "
           "VALUES (11, 'fffffffffffffff0', 'p', 'n', 1, 1, 1, 'gif', 'done', 'not json')");
  EXPECT_EQ(lib.column(1, "exif"), "{\"model\":");
  EXPECT_EQ(answer(vector::list_formats(lib.state)),
            R"([{"format":"photo","count":2},{"format":"clipped","count":3},{"format":"jpg","count":2},)"
            R"({"format":"raw","count":1},{"format":"png","count":1},{"format":"mp4","count":1},)"
            R"({"format":"gif","count":1},{"format":"bookmark","count":1},{"format":"article","count":1}])");
  {
    // The plain photo count fails on such text, which left the facet out.
    auto conn = lib.state.reader->lock();
    EXPECT_FALSE(rows_of(*conn, "SELECT COUNT(*) FROM assets WHERE json_extract(exif,'$.model') IS NOT NULL"));
  }

  // A catalog that held such text before the index existed still opens and gains it.
  lib.exec("DROP INDEX idx_assets_camera");
  auto again = db::open(lib.tmp / "catalog.db");
  ASSERT_TRUE(again) << again.error();
  auto index = rows_of(*again, "SELECT name FROM sqlite_master WHERE name = 'idx_assets_camera'");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->size(), 1u);
}
