// Item edits, trash and markers; see item_edits.hpp.
#include "library/item_edits.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include "app/app.hpp"
#include "library/edit_sql.hpp"
#include "base/logger.hpp"
#include "store/sidecar.hpp"
#include "media/thumbs.hpp"
#include "base/text_limits.hpp"
#include "base/util.hpp"

namespace item_edits {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// The span covers the by-value parameter `id` itself, so it is valid only until this call returns.
// The connection comes from the caller because its lock is already held there.
void touch_one(sql::Connection& conn, const fs::path& root, int64_t id) {
  sidecar::touch(conn, root, std::span<const int64_t>(&id, 1));
}

// Blank text and missing text become the same value: "  Song " gives "Song", while "   " gives
// nullopt, which the callers bind as NULL. The result is a copy, since `t` only views the caller's
// text.
std::optional<std::string> trimmed_or_null(std::string_view text) {
  std::string_view t = util::trim_space(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Runs one UPDATE of a single item and rewrites its metadata file on success.
template <typename... A>
Answer<void> update_one(AppState& state, int64_t asset_id, std::string_view statement, const A&... args) {
  auto conn = state.db->lock();
  // `args` fill ?1, ?2 and so on in order; `asset_id` is used only for the metadata rewrite. A
  // statement that filters on the item must therefore be given the id again among `args`. The
  // changed-row count is dropped, so an id that matches no row still counts as success.
  if (auto r = edit_sql::run(*conn, statement, args...); !r) return std::unexpected(r.error());
  touch_one(*conn, state.root, asset_id);
  return {};
}

int64_t clamp_rating(int64_t rating) { return std::clamp<int64_t>(rating, 0, 5); }

constexpr std::string_view kMarkerLabel = "A marker label";

// A stored original's path: "originals/" and at least one more component, none
// of them ".".
bool under_originals(std::string_view rel) {
  constexpr std::string_view kTop = "originals/";
  if (!rel.starts_with(kTop)) return false;
  // Walks the components after the prefix. For "originals/ab/x.png" the first part starts at 10
  // and ends at the slash at 12, giving "ab"; the next starts at 13 and has no slash after it, so
  // the answer is true. Empty parts are refused too, which rules out "originals/", "originals//x"
  // and "originals/ab/".
  size_t start = kTop.size();
  while (true) {
    size_t slash = rel.find('/', start);
    std::string_view part = rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

ojson to_json(const Marker& m) {
  ojson j = ojson::object();
  j["id"] = m.id;
  j["t"] = m.t;
  j["label"] = m.label;
  return j;
}
// The two-argument form is the hook nlohmann::json looks up to convert a Marker, also inside a
// vector. It calls the one-argument overload, so it does not recurse.
void to_json(ojson& j, const Marker& m) { j = to_json(m); }

Answer<void> set_rating(AppState& state, int64_t asset_id, int64_t rating) {
  return update_one(state, asset_id, "UPDATE assets SET rating = ?1 WHERE id = ?2", clamp_rating(rating), asset_id);
}

Answer<void> set_rating_many(AppState& state, std::vector<int64_t> asset_ids, int64_t rating) {
  if (asset_ids.empty()) return {};
  auto conn = state.db->lock();
  // The ids become part of the statement text, which leaves the rating as the only bound argument.
  // One UPDATE covers the selection, so a failure leaves every rating as it was.
  std::string statement = "UPDATE assets SET rating = ?1 WHERE id IN (" + browse::ids_sql(asset_ids) + ")";
  if (auto r = edit_sql::run(*conn, statement, clamp_rating(rating)); !r) return std::unexpected(r.error());
  sidecar::touch(*conn, state.root, asset_ids);
  return {};
}

Answer<void> set_kind(AppState& state, int64_t asset_id, std::string kind) {
  // This checks the requested kind; the WHERE clause below checks the current one. Asking for
  // "article" on an item of some other kind matches no row and still answers success.
  if (kind != "bookmark" && kind != "article") return std::unexpected(std::string(kKindNotConvertible));
  return update_one(state, asset_id, "UPDATE assets SET kind = ?1 WHERE id = ?2 AND kind IN ('bookmark','article')",
                    kind, asset_id);
}

Answer<void> set_source_url(AppState& state, int64_t asset_id, std::string url) {
  // The limit applies to the text as given, before trimming, so surrounding blanks count towards
  // it. Marker labels are trimmed first.
  if (auto r = text_limits::check_free_text(url, "An address"); !r) return r;
  return update_one(state, asset_id, "UPDATE assets SET source_url = ?1 WHERE id = ?2", trimmed_or_null(url),
                    asset_id);
}

Answer<void> update_asset_text(AppState& state, int64_t asset_id, std::string title, std::string description) {
  if (auto r = text_limits::check_free_text(title, "A title"); !r) return r;
  if (auto r = text_limits::check_free_text(description, "A description"); !r) return r;
  return update_one(state, asset_id, "UPDATE assets SET title = ?1, description = ?2 WHERE id = ?3",
                    trimmed_or_null(title), trimmed_or_null(description), asset_id);
}

Answer<void> delete_asset(AppState& state, int64_t id) {
  // A non-NULL `deleted_at` is what puts an item in the trash, and `empty_trash` selects on it.
  // Deleting an item already there replaces its time with the current one.
  return update_one(state, id, "UPDATE assets SET deleted_at = strftime('%s','now') WHERE id = ?1", id);
}

Answer<void> restore_asset(AppState& state, int64_t id) {
  return update_one(state, id, "UPDATE assets SET deleted_at = NULL WHERE id = ?1", id);
}

// ---- permanent deletion ---------------------------------------------------------

Answer<PurgedFiles> purge_rows(sql::Connection& conn, const fs::path& root, int64_t id) {
  // Hash and path are read before the deletes, since they name the files and vanish with the row.
  // They are copied into strings because the statement ends with the block below.
  std::optional<std::pair<std::string, std::string>> row;  // hash, path
  {
    auto st = conn.prepare("SELECT hash, path FROM assets WHERE id = ?1");
    if (!st) return std::unexpected(st.error());
    st->bind(1, id);
    auto step = st->step();
    if (!step) return std::unexpected(step.error());
    if (*step) row.emplace(st->column_text(0), st->column_text(1));
  }
  // The `fonts` row goes too: ids can be given again to later items, which must
  // not inherit a deleted font's facts.
  static constexpr std::string_view kDeletes[] = {
      "DELETE FROM asset_tags WHERE asset_id = ?1", "DELETE FROM asset_folders WHERE asset_id = ?1",
      "DELETE FROM markers WHERE asset_id = ?1",    "DELETE FROM embeddings WHERE asset_id = ?1",
      "DELETE FROM clip_vectors WHERE asset_id = ?1", "DELETE FROM fonts WHERE asset_id = ?1",
      "DELETE FROM assets WHERE id = ?1",
  };
  // The deletes run even when no item row was found, so leftover links of an unknown id go as
  // well. A failure midway returns with the earlier deletes done, which is why the caller's
  // transaction must be abandoned then.
  for (std::string_view statement : kDeletes)
    if (auto r = edit_sql::run(conn, statement, id); !r) return std::unexpected(r.error());

  PurgedFiles files;
  if (!row) return files;
  const auto& [hash, path] = *row;
  if (!path.empty()) {
    // Only a vault-relative path names a file here: an absolute path or ".." in a
    // damaged or hand-edited row must never remove a file outside the vault.
    auto stored = util::vault_file(root, path);
    if (stored) {
      // Two rows naming one file share its original and its metadata file: both
      // stay while the other row lives.
      auto shared = edit_sql::exists(conn, "SELECT 1 FROM assets WHERE path = ?1 LIMIT 1", path);
      // The item's own row is already deleted here, so a match can only be another row. Asked
      // before the deletes, the query would find the item itself and no file would ever be listed.
      if (!shared) return std::unexpected(shared.error());
      if (!*shared) {
        // `+=` extends the file name without a separator, so "x.png" keeps its extension and gains
        // the suffix; `/=` would name a child of the original.
        fs::path meta = *stored;
        meta += ".corvane";
        files.paths.push_back(std::move(meta));
        // Originals are stored under originals/ only; a row pointing elsewhere in
        // the vault does not own that file.
        if (under_originals(path)) files.paths.push_back(*stored);
      }
    }
  } else if (auto meta = util::vault_file(root, "meta/" + (hash.size() >= 2 ? hash.substr(0, 2) : "00") + "/" +
                                                    hash + ".corvane")) {
    // An item without a stored path has its metadata file under meta/, in a folder named by the
    // first two characters of the hash: "a1b2" goes to meta/a1/, a one-character hash to meta/00/.
    files.paths.push_back(std::move(*meta));
  }
  // The digest names the thumbnails; one that is not a plain file name names none.
  if (!hash.empty() && hash.find('/') == std::string::npos && util::vault_file(root, hash)) {
    files.paths.push_back(thumbs::thumb_path(root / "thumbs", hash, "grid"));
    files.paths.push_back(thumbs::thumb_path(root / "thumbs", hash, "preview"));
  }
  return files;
}

void remove_purged_files(const PurgedFiles& files) {
  for (const auto& p : files.paths) {
    std::error_code ec;
    // `symlink_status` does not follow links, so a link to a folder passes this test and only the
    // link itself is removed.
    if (fs::is_directory(fs::symlink_status(p, ec))) continue;  // never a folder, even an empty one
    fs::remove(p, ec);
  }
}

Answer<void> purge_asset(sql::Connection& conn, const fs::path& root, int64_t id) {
  // Declared outside the block so that the list outlives the transaction.
  PurgedFiles files;
  {
    auto tx = sql::Transaction::begin(conn);
    if (!tx) return std::unexpected(tx.error());
    auto purged = purge_rows(conn, root, id);
    if (!purged) {
      logger::warn("Corvane::library", "could not delete item {} for good: {}", id, purged.error());
      return std::unexpected(purged.error());
    }
    files = std::move(*purged);
    if (auto c = tx->commit(); !c) {
      logger::warn("Corvane::library", "could not delete item {} for good: {}", id, c.error());
      return std::unexpected(c.error());
    }
  }
  // Files go only once the rows are gone for good: a rolled-back purge leaves a
  // complete item behind.
  remove_purged_files(files);
  return {};
}

Answer<void> delete_asset_permanent(AppState& state, int64_t id) {
  auto conn = state.db->lock();
  return purge_asset(*conn, state.root, id);
}

Answer<void> empty_trash(AppState& state) {
  auto conn = state.db->lock();
  // The ids are collected before the first purge, so no query is still reading `assets` while its
  // rows are deleted. One lock covers the whole run, as `purge_asset` takes none itself.
  auto ids = edit_sql::ids(*conn, "SELECT id FROM assets WHERE deleted_at IS NOT NULL");
  if (!ids) return std::unexpected(ids.error());
  // With items 3, 7 and 9 in the trash and 7 failing, 3 and 9 are still purged and the error of 7
  // is answered.
  std::optional<std::string> first_error;
  for (int64_t id : *ids)
    if (auto r = purge_asset(*conn, state.root, id); !r && !first_error) first_error = r.error();
  if (first_error) return std::unexpected(*first_error);
  return {};
}

// ---- markers ----------------------------------------------------------------------

Answer<int64_t> add_marker(AppState& state, int64_t asset_id, double t, std::string label) {
  // A time before the start, or one that is no number of seconds at all, marks
  // no place in any video.
  if (!std::isfinite(t) || t < 0) return std::unexpected(std::string(kMarkerTimeInvalid));
  const std::string trimmed(util::trim_space(label));
  if (auto r = text_limits::check_name(trimmed, kMarkerLabel); !r) return std::unexpected(r.error());
  auto conn = state.db->lock();
  if (auto r = edit_sql::require_item(*conn, asset_id); !r) return std::unexpected(r.error());
  auto r = edit_sql::run(*conn,
                        "INSERT INTO markers (asset_id, t, label, created_at)\n"
                        "VALUES (?1, ?2, ?3, strftime('%s','now'))",
                        asset_id, t, trimmed);
  if (!r) return std::unexpected(r.error());
  // Read before anything else uses the connection, because a later insert on it would replace this
  // value.
  int64_t id = conn->last_insert_rowid();
  touch_one(*conn, state.root, asset_id);
  return id;
}

Answer<void> update_marker(AppState& state, int64_t id, std::string label) {
  const std::string trimmed(util::trim_space(label));
  if (auto r = text_limits::check_name(trimmed, kMarkerLabel); !r) return r;
  auto conn = state.db->lock();
  auto r = edit_sql::run(*conn, "UPDATE markers SET label = ?1 WHERE id = ?2", trimmed, id);
  if (!r) return std::unexpected(r.error());
  auto asset = edit_sql::one_int(*conn, "SELECT asset_id FROM markers WHERE id = ?1", id);
  // The outer test covers a failed lookup, the inner one a NULL `asset_id`. An unknown marker id
  // ends in kNoRows, so no file is rewritten and the call still succeeds.
  if (asset && *asset) touch_one(*conn, state.root, **asset);
  return {};
}

Answer<void> delete_marker(AppState& state, int64_t id) {
  auto conn = state.db->lock();
  // The owner must be looked up before the delete, because only the marker's row names it.
  auto asset = edit_sql::one_int(*conn, "SELECT asset_id FROM markers WHERE id = ?1", id);
  auto r = edit_sql::run(*conn, "DELETE FROM markers WHERE id = ?1", id);
  if (!r) return std::unexpected(r.error());
  if (asset && *asset) touch_one(*conn, state.root, **asset);
  return {};
}

Answer<std::vector<Marker>> list_markers(AppState& state, int64_t asset_id) {
  auto conn = state.db->lock();
  auto st = conn->prepare("SELECT id, t, label FROM markers WHERE asset_id = ?1 ORDER BY t");
  if (!st) return std::unexpected(st.error());
  st->bind(1, asset_id);
  std::vector<Marker> out;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // Labels are made valid UTF-8 because nlohmann::json by default throws when it serializes a
    // string with invalid bytes.
    out.push_back({st->column_int64(0), st->column_double(1), util::utf8_lossy(st->column_text(2))});
  }
  return out;
}

}  // namespace item_edits
