// The two front-end commands of the rendered formats: the SVG text for the
// editor and the format facets of the sidebar's type menu.
#include <fmt/format.h>

#include "app/app.hpp"
#include "base/util.hpp"
#include "media/thumbs.hpp"
#include "media/vector.hpp"
#include "store/db.hpp"

namespace vector {

namespace {
// The editor works on the text in memory; larger drawings stay read-only.
constexpr uint64_t kMaxSvgEditBytes = 5 * 1024 * 1024;
}  // namespace

std::expected<std::string, std::string> svg_source(AppState& state, int64_t asset_id) {
  std::string rel;
  {
    auto conn = state.db->lock();
    auto st = conn->prepare("SELECT path FROM assets WHERE id = ?1");
    if (!st) return std::unexpected(st.error());
    st->bind_all(asset_id);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected("Query returned no rows");
    rel = st->column_text(0);
  }
  if (!util::ascii_lower(rel).ends_with(".svg")) return std::unexpected("Not an SVG");
  // Stored paths come from the catalog, which a synced metadata file can fill:
  // only a file inside the vault is ever read.
  auto path = util::vault_file(state.root, rel);
  if (!path) return std::unexpected(fmt::format("{}: not a file inside the vault", rel));
  std::error_code ec;
  const auto size = std::filesystem::file_size(*path, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", path->string(), ec.message()));
  if (size > kMaxSvgEditBytes) return std::unexpected("SVG too large to edit");
  auto text = thumbs::read_regular_file(*path, kMaxSvgEditBytes);
  if (!text) return std::unexpected(text.error());
  if (!util::valid_utf8(*text)) return std::unexpected(fmt::format("{}: stream did not contain valid UTF-8", path->string()));
  return std::move(*text);
}

std::expected<std::vector<FormatCount>, std::string> list_formats(AppState& state) {
  auto conn = state.reader->lock();
  // The inner count follows the index `idx_assets_live` (kind, then format) and
  // makes a few rows; the facet of each is worked out once per row there, not
  // once per item, and the few are grouped again by facet.
  auto st = conn->prepare(
      "SELECT CASE WHEN kind = 'bookmark' THEN 'bookmark'\n"
      "WHEN kind = 'article' THEN 'article'\n"
      "WHEN LOWER(format) IN ('jpg','jpeg') THEN 'jpg'\n"
      "WHEN LOWER(format) IN (" +
      vector::raw_exts_sql() +
      ") THEN 'raw'\n"
      "ELSE LOWER(format) END f, SUM(n) c\n"
      "FROM (SELECT kind, format, COUNT(*) n FROM assets\n"
      "WHERE thumb_status = 'done' AND deleted_at IS NULL\n"
      "AND (kind IN ('bookmark','article') OR COALESCE(format,'') != '')\n"
      "GROUP BY kind, format)\n"
      "GROUP BY f ORDER BY c DESC");
  if (!st) return std::unexpected(st.error());
  std::vector<FormatCount> out;
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (st->column_is_null(0)) continue;
    out.push_back({st->column_text(0), st->column_int64(1)});
  }
  auto count = [&](std::string_view last_line) -> std::optional<int64_t> {
    auto c = conn->prepare(std::string("SELECT COUNT(*) FROM assets\n"
                                       "WHERE thumb_status = 'done' AND deleted_at IS NULL\nAND ") +
                           std::string(last_line));
    if (!c) return std::nullopt;
    auto row = c->step();
    if (!row || !*row) return std::nullopt;
    return c->column_int64(0);
  };
  size_t front = 0;
  // Through the partial index on exactly this condition: the EXIF text lies
  // behind the article text in each row, so a test on the row reads the whole table.
  if (auto photos = count(db::kCameraCondition); photos && *photos >= 1)
    out.insert(out.begin() + front++, FormatCount{"photo", *photos});
  if (auto clipped = count("COALESCE(source_url,'') NOT IN ('', 'screenshot')"); clipped && *clipped >= 1)
    out.insert(out.begin() + front, FormatCount{"clipped", *clipped});
  return out;
}

}  // namespace vector
