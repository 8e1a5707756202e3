// Tags; see tags.hpp.
#include "library/tags.hpp"

#include <span>

#include <fmt/format.h>
#include <sqlite3.h>

#include "app/app.hpp"
#include "library/edit_sql.hpp"
#include "store/sidecar.hpp"
#include "base/text_limits.hpp"
#include "base/util.hpp"

namespace tags {

using ojson = nlohmann::ordered_json;

namespace {

constexpr std::string_view kCreate = "INSERT OR IGNORE INTO tags (name) VALUES (?1)";
constexpr std::string_view kFind = "SELECT id FROM tags WHERE name = ?1";
constexpr std::string_view kAttach = "INSERT OR IGNORE INTO asset_tags (asset_id, tag_id) VALUES (?1, ?2)";
constexpr std::string_view kDetach = "DELETE FROM asset_tags WHERE asset_id = ?1 AND tag_id = ?2";

// Creates the tag when it is new and answers its id (exact, case-sensitive name).
Answer<int64_t> ensure_tag(sql::Connection& conn, const std::string& name) {
  if (auto r = edit_sql::run(conn, kCreate, name); !r) return std::unexpected(r.error());
  auto id = edit_sql::one_int(conn, kFind, name);
  if (!id) return std::unexpected(id.error());
  if (!*id) return std::unexpected(std::string(edit_sql::kNoRows));
  return **id;
}

constexpr std::string_view kTagName = "A tag name";

// Runs `statement` (?1 item, ?2 tag) for each item inside the caller's
// transaction; answers the items whose row changed, each at most once.
Answer<std::vector<int64_t>> per_item(sql::Connection& conn, std::string_view statement,
                                      const std::vector<int64_t>& asset_ids, int64_t tag_id) {
  auto st = conn.prepare(statement);
  if (!st) return std::unexpected(st.error());
  std::vector<int64_t> changed;
  for (int64_t asset : asset_ids) {
    st->reset();
    st->bind_all(asset, tag_id);
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    if (conn.changes() > 0) changed.push_back(asset);
  }
  return changed;
}

}  // namespace


}  // namespace tags

std::expected<browse::TagSnapshot, std::string> commands::Arg<browse::TagSnapshot>::decode(const commands::ArgValue& v) {
  browse::TagSnapshot s;
  auto r = commands::read_record(v, "struct TagSnapshot", commands::field("name", s.name), field("members", s.members));
  if (!r) return std::unexpected(r.error());
  return s;
}

namespace tags {

Answer<std::vector<browse::NamedCount>> list_tags(AppState& state) {
  // The reader, not the writer: a start-up pass holding the writer would keep
  // the commands queued behind this one waiting.
  auto conn = state.reader->lock();
  // Each tag's rows counted in the index on `tag_id` alone: a join grouped by
  // tag looked up every attachment's row as well.
  auto st = conn->prepare(
      "SELECT t.id, t.name, (SELECT COUNT(*) FROM asset_tags at WHERE at.tag_id = t.id)\n"
      "FROM tags t ORDER BY t.name COLLATE NOCASE");
  if (!st) return std::unexpected(st.error());
  std::vector<browse::NamedCount> out;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    out.push_back({st->column_int64(0), util::utf8_lossy(st->column_text(1)), st->column_int64(2)});
  }
  return out;
}

Answer<void> add_tag(AppState& state, int64_t asset_id, std::string name) {
  std::string trimmed(util::trim_space(name));
  if (trimmed.empty()) return {};
  if (auto r = text_limits::check_name(trimmed, kTagName); !r) return r;
  auto conn = state.db->lock();
  // An outside agent names items by id: a link to a missing one would only dangle.
  if (auto r = edit_sql::require_item(*conn, asset_id); !r) return r;
  auto tag = ensure_tag(*conn, trimmed);
  if (!tag) return std::unexpected(tag.error());
  if (auto r = edit_sql::run(*conn, kAttach, asset_id, *tag); !r) return std::unexpected(r.error());
  sidecar::touch(*conn, state.root, std::span<const int64_t>(&asset_id, 1));
  return {};
}

Answer<std::vector<int64_t>> add_tag_many(AppState& state, std::vector<int64_t> asset_ids, std::string name) {
  std::string trimmed(util::trim_space(name));
  if (trimmed.empty() || asset_ids.empty()) return std::vector<int64_t>{};
  if (auto r = text_limits::check_name(trimmed, kTagName); !r) return std::unexpected(r.error());
  auto conn = state.db->lock();
  Answer<std::vector<int64_t>> changed;
  {
    auto tx = sql::Transaction::begin(*conn, sql::Transaction::Kind::Deferred);
    if (!tx) return std::unexpected(tx.error());
    auto tag = ensure_tag(*conn, trimmed);
    if (!tag) return std::unexpected(tag.error());
    changed = per_item(*conn, kAttach, asset_ids, *tag);
    if (!changed) return changed;
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  }
  sidecar::touch(*conn, state.root, *changed);
  return changed;
}

Answer<void> remove_tag(AppState& state, int64_t asset_id, int64_t tag_id) {
  auto conn = state.db->lock();
  if (auto r = edit_sql::run(*conn, kDetach, asset_id, tag_id); !r) return std::unexpected(r.error());
  sidecar::touch(*conn, state.root, std::span<const int64_t>(&asset_id, 1));
  return {};
}

Answer<std::vector<int64_t>> remove_tag_many(AppState& state, std::vector<int64_t> asset_ids, std::string name) {
  if (asset_ids.empty()) return std::vector<int64_t>{};
  std::string trimmed(util::trim_space(name));
  auto conn = state.db->lock();
  // Letter case is ignored so that "RED" finds "Red"; when "Red" and "red" both
  // exist, the one spelt exactly as asked wins, then the older one.
  auto tag = edit_sql::one_int(*conn,
                              "SELECT id FROM tags WHERE name = ?1 COLLATE NOCASE "
                              "ORDER BY name = ?1 DESC, id LIMIT 1",
                              trimmed);
  if (!tag) {
    if (tag.error() == edit_sql::kNoRows) return std::vector<int64_t>{};
    return std::unexpected(tag.error());
  }
  if (!*tag) return std::vector<int64_t>{};
  Answer<std::vector<int64_t>> changed;
  {
    auto tx = sql::Transaction::begin(*conn, sql::Transaction::Kind::Deferred);
    if (!tx) return std::unexpected(tx.error());
    changed = per_item(*conn, kDetach, asset_ids, **tag);
    if (!changed) return changed;
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  }
  sidecar::touch(*conn, state.root, *changed);
  return changed;
}

Answer<void> rename_tag(AppState& state, int64_t id, std::string name) {
  std::string trimmed(util::trim_space(name));
  if (trimmed.empty()) return {};
  if (auto r = text_limits::check_name(trimmed, kTagName); !r) return r;
  auto conn = state.db->lock();
  if (auto r = edit_sql::run(*conn, "UPDATE tags SET name = ?1 WHERE id = ?2", trimmed, id); !r) {
    // Tags are never merged by a rename; any other failure is the catalog's own.
    if (conn->error_code() == SQLITE_CONSTRAINT_UNIQUE)
      return std::unexpected(fmt::format("A tag \u201c{}\u201d already exists", text_limits::quote(trimmed)));
    return std::unexpected(r.error());
  }
  auto members = edit_sql::ids(*conn, "SELECT asset_id FROM asset_tags WHERE tag_id = ?1", id);
  if (members) sidecar::touch(*conn, state.root, *members);
  return {};
}

Answer<browse::TagSnapshot> delete_tag(AppState& state, int64_t id) {
  auto conn = state.db->lock();
  browse::TagSnapshot snap;
  {
    auto tx = sql::Transaction::begin(*conn);
    if (!tx) return std::unexpected(tx.error());
    auto st = conn->prepare("SELECT name FROM tags WHERE id = ?1");
    if (!st) return std::unexpected(st.error());
    st->bind(1, id);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(std::string(edit_sql::kNoRows));
    snap.name = st->column_text(0);
    st = sql::Statement();
    // The snapshot is the undo: an unreadable member list fails the delete
    // rather than losing the attachments for good.
    auto members = edit_sql::ids(*conn, "SELECT asset_id FROM asset_tags WHERE tag_id = ?1", id);
    if (!members) return std::unexpected(members.error());
    snap.members = std::move(*members);
    if (auto r = edit_sql::run(*conn, "DELETE FROM asset_tags WHERE tag_id = ?1", id); !r)
      return std::unexpected(r.error());
    if (auto r = edit_sql::run(*conn, "DELETE FROM tags WHERE id = ?1", id); !r) return std::unexpected(r.error());
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  }
  sidecar::touch(*conn, state.root, snap.members);
  return snap;
}

Answer<int64_t> restore_tag(AppState& state, TagSnapshot snap) {
  if (auto r = text_limits::check_name(snap.name, kTagName); !r) return std::unexpected(r.error());
  auto conn = state.db->lock();
  int64_t tag = 0;
  {
    // One commit for the whole list: a long member list is not a commit per item.
    auto tx = sql::Transaction::begin(*conn);
    if (!tx) return std::unexpected(tx.error());
    auto id = ensure_tag(*conn, snap.name);
    if (!id) return std::unexpected(id.error());
    tag = *id;
    for (int64_t member : snap.members) (void)edit_sql::run(*conn, kAttach, member, tag);
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  }
  sidecar::touch(*conn, state.root, snap.members);
  return tag;
}

}  // namespace tags
