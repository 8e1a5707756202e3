// Rebuilding the catalog from the vault's files: the command's work (building
// "catalog.rebuild.db" beside the live catalog and carrying over what the files
// do not hold) and its adoption at the next start.

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "store/db.hpp"
#include "store/library.hpp"
#include "store/library_rebuild.hpp"
#include "base/logger.hpp"
#include "store/sidecar.hpp"
#include "base/util.hpp"

namespace library {

namespace {

constexpr std::string_view kTarget = "Corvane";
constexpr const char* kRebuiltName = "catalog.rebuild.db";
// The rebuild is made under this name and renamed to kRebuiltName only when
// every step succeeded, so a failed rebuild never leaves a file that the next
// start would adopt.
constexpr const char* kPartialName = "catalog.rebuild-partial.db";
constexpr std::string_view kPrePrefix = "catalog-pre-rebuild-";

void remove_with_companions(const fs::path& p) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(fs::path(p.native() + suffix), ec);
}

// Derived data that the metadata files do not carry, copied by digest from the
// live catalog attached as "old".
constexpr const char* kCarryOver = R"sql(
UPDATE assets SET
  palette = COALESCE(palette, (SELECT o.palette FROM old.assets o WHERE o.hash = assets.hash)),
  exif = COALESCE(exif, (SELECT o.exif FROM old.assets o WHERE o.hash = assets.hash)),
  animated = COALESCE(animated, (SELECT o.animated FROM old.assets o WHERE o.hash = assets.hash)),
  duration = COALESCE(duration, (SELECT o.duration FROM old.assets o WHERE o.hash = assets.hash)),
  file_created_at = COALESCE(file_created_at, (SELECT o.file_created_at FROM old.assets o WHERE o.hash = assets.hash)),
  created_at = COALESCE(created_at, (SELECT o.created_at FROM old.assets o WHERE o.hash = assets.hash));
INSERT OR IGNORE INTO clip_vectors (asset_id, vector, model, updated_at)
  SELECT n.id, c.vector, c.model, c.updated_at
  FROM old.clip_vectors c JOIN old.assets oa ON oa.id = c.asset_id JOIN main.assets n ON n.hash = oa.hash;
INSERT OR IGNORE INTO embeddings (asset_id, vector, model, updated_at)
  SELECT n.id, e.vector, e.model, e.updated_at
  FROM old.embeddings e JOIN old.assets oa ON oa.id = e.asset_id JOIN main.assets n ON n.hash = oa.hash;
INSERT OR IGNORE INTO fonts (asset_id, family, style, postscript, weight, width, italic, monospaced, variable,
                             glyphs, scripts, designer, foundry, license, version)
  SELECT n.id, f.family, f.style, f.postscript, f.weight, f.width, f.italic, f.monospaced, f.variable,
         f.glyphs, f.scripts, f.designer, f.foundry, f.license, f.version
  FROM old.fonts f JOIN old.assets oa ON oa.id = f.asset_id JOIN main.assets n ON n.hash = oa.hash;
DETACH DATABASE old;
)sql";

// Builds the partial file and fills it; the caller removes it on failure.
std::expected<sidecar::RebuildCounts, std::string> build(const fs::path& vault, const fs::path& live,
                                                         const fs::path& partial) {
  auto counts = sidecar::rebuild(vault, partial);
  if (!counts) return counts;
  auto conn = db::open(partial);
  if (!conn) return std::unexpected(conn.error());
  {
    auto st = conn->prepare("ATTACH DATABASE ?1 AS old");
    if (!st) return std::unexpected(st.error());
    st->bind(1, util::utf8_lossy(live.string()));
    if (auto r = st->run(); !r) return std::unexpected(r.error());
  }
  if (auto r = conn->exec(kCarryOver); !r) return std::unexpected(r.error());
  conn->close();
  return counts;
}

}  // namespace

std::expected<sidecar::RebuildCounts, std::string> build_rebuilt(const fs::path& vault, const fs::path& live) {
  const fs::path dir = live.parent_path();
  const fs::path target = dir / kRebuiltName;
  const fs::path partial = dir / kPartialName;
  remove_with_companions(target);
  remove_with_companions(partial);

  auto counts = build(vault, live, partial);
  if (counts) {
    std::error_code ec;
    fs::rename(partial, target, ec);
    if (ec) counts = std::unexpected(ec.message());
  }
  if (!counts) {
    remove_with_companions(partial);
    remove_with_companions(target);
  }
  return counts;
}

std::expected<sidecar::RebuildCounts, std::string> vault_rebuild(db::Db& db, const fs::path& config,
                                                                 const fs::path& vault) {
  {
    // Every item and collection file first, so that the files hold what the
    // catalog holds (an item in the trash stays there).
    auto conn = db.lock();
    if (auto r = sidecar::write_all(*conn, vault); !r) return std::unexpected(r.error());
  }
  auto live = db_path(config, vault);
  if (!live) return std::unexpected(live.error());
  auto counts = build_rebuilt(vault, *live);
  if (!counts) return counts;
  logger::warn(kTarget, "rebuild: {} assets, {} collections, {} without sidecar", counts->items, counts->collections,
               counts->without_sidecar);
  return counts;
}

void adopt_rebuilt(const fs::path& live) {
  const fs::path dir = live.parent_path();
  const fs::path rebuilt = dir / kRebuiltName;
  // A rebuild killed half-way left its partial file; it can never be adopted
  // and only a rebuild running in this process (none yet) could still use it.
  remove_with_companions(dir / kPartialName);
  std::error_code ec;
  if (!fs::exists(rebuilt, ec)) return;

  const bool live_exists = fs::exists(live, ec);
  if (live_exists) {
    // Fold the write-ahead log into the file before it is set aside.
    if (auto conn = sql::Connection::open(live, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX)) {
      (void)conn->busy_timeout(5000);
      if (auto st = conn->prepare("PRAGMA wal_checkpoint(TRUNCATE)")) (void)st->step();
    }
  }
  const int64_t now = util::unix_seconds();
  if (live_exists) fs::rename(live, dir / fmt::format("{}{}.db", kPrePrefix, now), ec);
  fs::remove(fs::path(live.native() + "-wal"), ec);
  fs::remove(fs::path(live.native() + "-shm"), ec);
  fs::rename(rebuilt, live, ec);

  // Keep the three newest set-aside catalogs.
  std::vector<std::pair<uint64_t, fs::path>> kept;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::string name = it->path().filename().string();
    if (!name.starts_with(kPrePrefix) || !name.ends_with(".db")) continue;
    std::string_view digits = std::string_view(name).substr(kPrePrefix.size(), name.size() - kPrePrefix.size() - 3);
    uint64_t n = 0;
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || err != std::errc() || end != digits.data() + digits.size()) continue;
    kept.emplace_back(n, it->path());
  }
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = 3; i < kept.size(); ++i) {
    fs::remove(kept[i].second, ec);
    fs::remove(fs::path(kept[i].second.native() + "-wal"), ec);
    fs::remove(fs::path(kept[i].second.native() + "-shm"), ec);
  }
}

}  // namespace library
