// Storing EXIF facts in the catalog, and the start-up back-fill. Kept apart from
// exif.cpp so that exiv2's headers stay in one translation unit.
#include <vector>

#include "store/db.hpp"
#include "media/exif.hpp"
#include "store/sqlite.hpp"
#include "base/util.hpp"

namespace exif {

void store_for(sql::Connection& conn, int64_t id, const std::filesystem::path& path) {
  auto facts = extract(path);
  if (!facts) {
    if (auto st = conn.prepare("UPDATE assets SET exif = '{}' WHERE id = ?1")) (void)st->bind_all(id).run();
    return;
  }
  auto st = conn.prepare("UPDATE assets SET exif = ?1, file_created_at = COALESCE(?2, file_created_at) WHERE id = ?3");
  if (st) (void)st->bind_all(facts->json, facts->taken, id).run();
}

void backfill(const DbHandle& db, const std::filesystem::path& vault) {
  std::vector<std::pair<int64_t, std::string>> rows;
  {
    auto conn = db->lock();
    auto st = conn->prepare(
        "SELECT id, path FROM assets\n"
        "WHERE exif IS NULL AND deleted_at IS NULL\n"
        "AND LOWER(COALESCE(format,'')) IN ('jpg','jpeg','tiff','tif','png','webp')");
    if (!st) return;
    while (true) {
      auto more = st->step();
      if (!more || !*more) break;
      if (st->column_is_null(0) || st->column_is_null(1)) continue;
      rows.emplace_back(st->column_int64(0), st->column_text(1));
    }
  }
  for (const auto& [id, rel] : rows) {
    auto conn = db->lock();
    // A stored path that would leave the vault is read as no file: the row gets
    // "{}" like any unreadable file and is not tried again.
    auto path = util::vault_file(vault, rel);
    store_for(*conn, id, path ? *path : std::filesystem::path());
  }
}

}  // namespace exif
