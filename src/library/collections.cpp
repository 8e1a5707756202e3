// Collections; see collections.hpp.
#include "library/collections.hpp"

#include <span>
#include <unordered_set>

#include "app/app.hpp"
#include "store/db.hpp"
#include "library/edit_sql.hpp"
#include "store/sidecar.hpp"
#include "base/text_limits.hpp"
#include "base/util.hpp"

namespace collections {

using ojson = nlohmann::ordered_json;

namespace {

template <typename T>
ojson or_null(const std::optional<T>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}

void touch_one(sql::Connection& conn, const std::filesystem::path& root, int64_t id) {
  sidecar::touch(conn, root, std::span<const int64_t>(&id, 1));
}

// A collection file that cannot be written never fails the command: the catalog
// change stands and the next write of that collection catches up.
void write_collection(sql::Connection& conn, const std::filesystem::path& root, int64_t id) {
  (void)sidecar::write_collection(conn, root, id);
}

Answer<bool> folder_exists(sql::Connection& conn, int64_t id) {
  return edit_sql::exists(conn, "SELECT 1 FROM folders WHERE id = ?1", id);
}

// The parent id to store for `parent`: itself when that collection exists, 0 for
// the top level (no parent given, or it names no collection). Collection ids
// are row ids, which start at 1.
Answer<int64_t> existing_parent(sql::Connection& conn, std::optional<int64_t> parent) {
  if (!parent || *parent == 0) return 0;
  auto found = folder_exists(conn, *parent);
  if (!found) return std::unexpected(found.error());
  return *found ? *parent : 0;
}

// Whether `ancestor` is `start` or lies on the parent chain above it. The walk
// stops at a collection it has already seen, so a damaged tree (parent links in a
// circle, only possible through collection files edited elsewhere) ends it.
// `looped` says the walk ended that way. A missing collection ends the chain.
Answer<bool> on_chain(sql::Connection& conn, std::optional<int64_t> start, int64_t ancestor, bool* looped) {
  std::unordered_set<int64_t> seen;
  std::optional<int64_t> cur = start;
  while (cur) {
    if (*cur == ancestor) return true;
    if (!seen.insert(*cur).second) {
      if (looped) *looped = true;
      return false;
    }
    auto parent = edit_sql::one_int(conn, "SELECT parent_id FROM folders WHERE id = ?1", *cur);
    if (!parent) {
      if (parent.error() == edit_sql::kNoRows) return false;
      return std::unexpected(parent.error());
    }
    cur = *parent;
  }
  return false;
}

constexpr std::string_view kFolderName = "A collection name";

// The icon and colour are texts the page chooses; each is a name.
Answer<void> check_style(const std::optional<std::string>& icon, const std::optional<std::string>& color) {
  if (icon)
    if (auto r = text_limits::check_name(*icon, "An icon"); !r) return r;
  if (color)
    if (auto r = text_limits::check_name(*color, "A colour"); !r) return r;
  return {};
}

}  // namespace

ojson to_json(const FolderSnapshot& s) {
  ojson j = ojson::object();
  j["uid"] = or_null(s.uid);
  j["name"] = s.name;
  j["parent_id"] = or_null(s.parent_id);
  j["icon"] = or_null(s.icon);
  j["color"] = or_null(s.color);
  j["members"] = s.members;
  j["children"] = s.children;
  return j;
}
void to_json(ojson& j, const FolderSnapshot& s) { j = to_json(s); }

}  // namespace collections

std::expected<collections::FolderSnapshot, std::string> commands::Arg<collections::FolderSnapshot>::decode(const commands::ArgValue& v) {
  collections::FolderSnapshot s;
  auto r = read_record(v, "struct FolderSnapshot", field("uid", s.uid), field("name", s.name),
                       field("parent_id", s.parent_id), field("icon", s.icon), field("color", s.color),
                       field("members", s.members), field("children", s.children));
  if (!r) return std::unexpected(r.error());
  return s;
}

namespace collections {

Answer<std::vector<browse::FolderRow>> list_folders_in(sql::Connection& conn) {
  // Sort key: the lower-cased names from the top down, each closed by char(1), so
  // a collection follows its parent and "Art"'s subtree comes before "Art Deco".
  // Rows off the tree (missing parent, parent links in a circle) are never reached.
  // Each collection's members are counted in the index on `folder_id` alone: a
  // join grouped by collection sorted every membership with its collection's key.
  // Equal keys keep the order of the ids, as after that grouping.
  auto st = conn.prepare(
      "WITH RECURSIVE tree(id, path, depth) AS (\n"
      "SELECT id, lower(name) || char(1), 0 FROM folders WHERE parent_id IS NULL\n"
      "UNION ALL\n"
      "SELECT f.id, t.path || lower(f.name) || char(1), t.depth + 1\n"
      "FROM folders f JOIN tree t ON f.parent_id = t.id\n"
      ")\n"
      "SELECT f.id, f.name, (SELECT COUNT(*) FROM asset_folders af WHERE af.folder_id = f.id),\n"
      "f.parent_id, f.icon, f.color, t.depth\n"
      "FROM folders f\n"
      "JOIN tree t ON t.id = f.id\n"
      "ORDER BY t.path, f.id");
  if (!st) return std::unexpected(st.error());
  std::vector<browse::FolderRow> out;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    browse::FolderRow f;
    f.id = st->column_int64(0);
    f.name = util::utf8_lossy(st->column_text(1));
    f.count = st->column_int64(2);
    f.parent_id = st->column_opt_int64(3);
    f.icon = st->column_opt_text(4);
    f.color = st->column_opt_text(5);
    if (f.icon) f.icon = util::utf8_lossy(*f.icon);
    if (f.color) f.color = util::utf8_lossy(*f.color);
    f.depth = st->column_int64(6);
    out.push_back(std::move(f));
  }
  return out;
}

Answer<std::vector<browse::FolderRow>> list_folders(AppState& state) {
  auto conn = state.reader->lock();
  return list_folders_in(*conn);
}

Answer<int64_t> create_folder(AppState& state, std::string name, std::optional<int64_t> parent_id) {
  if (auto r = text_limits::check_name(name, kFolderName); !r) return std::unexpected(r.error());
  auto conn = state.db->lock();
  // A parent that does not exist would leave the new collection off the tree,
  // invisible in the sidebar: it goes to the top level instead.
  auto parent = existing_parent(*conn, parent_id);
  if (!parent) return std::unexpected(parent.error());
  std::string uid = db::new_collection_uid();
  {
    auto st = conn->prepare("INSERT INTO folders (name, parent_id, uid) VALUES (?1, ?2, ?3)");
    if (!st) return std::unexpected(st.error());
    st->bind_all(name, nullptr, uid);
    if (*parent != 0) st->bind_int64(2, *parent);
    if (auto r = st->run(); !r) return std::unexpected(r.error());
  }
  int64_t id = conn->last_insert_rowid();
  write_collection(*conn, state.root, id);
  return id;
}

Answer<void> rename_folder(AppState& state, int64_t id, std::string name) {
  std::string trimmed(util::trim_space(name));
  if (trimmed.empty()) return {};
  if (auto r = text_limits::check_name(trimmed, kFolderName); !r) return r;
  auto conn = state.db->lock();
  auto r = edit_sql::run(*conn, "UPDATE folders SET name = ?1 WHERE id = ?2", trimmed, id);
  if (!r) return std::unexpected(r.error());
  write_collection(*conn, state.root, id);
  return {};
}

Answer<void> move_folder(AppState& state, int64_t id, std::optional<int64_t> new_parent_id) {
  if (new_parent_id && *new_parent_id == id) return {};
  auto conn = state.db->lock();
  if (new_parent_id) {
    // Walk up from the new parent: reaching `id` means a move below itself; a
    // missing collection on the way refuses the move with the no-row message.
    std::unordered_set<int64_t> seen;
    int64_t cur = *new_parent_id;
    while (true) {
      if (cur == id || !seen.insert(cur).second) return std::unexpected(std::string(kMoveIntoSelf));
      auto parent = edit_sql::one_int(*conn, "SELECT parent_id FROM folders WHERE id = ?1", cur);
      if (!parent) return std::unexpected(parent.error());
      if (!*parent) break;
      cur = **parent;
    }
  }
  auto r = edit_sql::run(*conn, "UPDATE folders SET parent_id = ?1 WHERE id = ?2", new_parent_id, id);
  if (!r) return std::unexpected(r.error());
  write_collection(*conn, state.root, id);
  return {};
}

Answer<void> set_folder_style(AppState& state, int64_t id, std::optional<std::string> icon,
                              std::optional<std::string> color) {
  if (auto r = check_style(icon, color); !r) return r;
  auto conn = state.db->lock();
  auto r = edit_sql::run(*conn, "UPDATE folders SET icon = ?1, color = ?2 WHERE id = ?3", icon, color, id);
  if (!r) return std::unexpected(r.error());
  write_collection(*conn, state.root, id);
  return {};
}

Answer<FolderSnapshot> delete_folder(AppState& state, int64_t id) {
  auto conn = state.db->lock();
  FolderSnapshot snap;
  {
    // All reads and changes in one transaction: a failure half-way leaves the tree
    // as it was, and the files are written only for a committed change.
    auto tx = sql::Transaction::begin(*conn);
    if (!tx) return std::unexpected(tx.error());

    auto st = conn->prepare("SELECT uid, name, icon, color, parent_id FROM folders WHERE id = ?1");
    if (!st) return std::unexpected(st.error());
    st->bind(1, id);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(std::string(edit_sql::kNoRows));
    snap.uid = st->column_opt_text(0);
    if (snap.uid && snap.uid->empty()) snap.uid.reset();
    snap.name = st->column_text(1);
    snap.icon = st->column_opt_text(2);
    snap.color = st->column_opt_text(3);
    snap.parent_id = st->column_opt_int64(4);
    st = sql::Statement();

    // The snapshot is the undo: a list that cannot be read fails the delete
    // rather than forgetting memberships for good.
    auto members = edit_sql::ids(*conn, "SELECT asset_id FROM asset_folders WHERE folder_id = ?1", id);
    if (!members) return std::unexpected(members.error());
    snap.members = std::move(*members);
    auto children = edit_sql::ids(*conn, "SELECT id FROM folders WHERE parent_id = ?1", id);
    if (!children) return std::unexpected(children.error());
    snap.children = std::move(*children);

    if (auto r = edit_sql::run(*conn, "UPDATE folders SET parent_id = ?1 WHERE parent_id = ?2", snap.parent_id, id); !r)
      return std::unexpected(r.error());
    if (auto r = edit_sql::run(*conn, "DELETE FROM asset_folders WHERE folder_id = ?1", id); !r)
      return std::unexpected(r.error());
    if (auto r = edit_sql::run(*conn, "DELETE FROM folders WHERE id = ?1", id); !r) return std::unexpected(r.error());
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  }
  if (snap.uid) sidecar::remove_collection(state.root, *snap.uid);
  for (int64_t child : snap.children) write_collection(*conn, state.root, child);
  sidecar::touch(*conn, state.root, snap.members);
  return snap;
}

Answer<int64_t> restore_folder(AppState& state, FolderSnapshot snap) {
  if (auto r = text_limits::check_name(snap.name, kFolderName); !r) return std::unexpected(r.error());
  if (auto r = check_style(snap.icon, snap.color); !r) return std::unexpected(r.error());
  auto conn = state.db->lock();
  int64_t id = 0;
  std::vector<int64_t> children;
  {
    auto tx = sql::Transaction::begin(*conn);
    if (!tx) return std::unexpected(tx.error());

    // The snapshot's uid names the old collection file; it is reused unless
    // another collection has it by now (a second restore of the same snapshot),
    // since two collections with one uid would share one file.
    std::string uid;
    if (snap.uid && !snap.uid->empty()) {
      auto taken = edit_sql::exists(*conn, "SELECT 1 FROM folders WHERE uid = ?1", *snap.uid);
      if (!taken) return std::unexpected(taken.error());
      if (!*taken) uid = *snap.uid;
    }
    if (uid.empty()) uid = db::new_collection_uid();

    auto parent = existing_parent(*conn, snap.parent_id);
    if (!parent) return std::unexpected(parent.error());
    auto st = conn->prepare("INSERT INTO folders (name, parent_id, uid, icon, color) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!st) return std::unexpected(st.error());
    st->bind_all(snap.name, nullptr, uid, snap.icon, snap.color);
    if (*parent != 0) st->bind_int64(2, *parent);
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    st = sql::Statement();
    id = conn->last_insert_rowid();

    for (int64_t child : snap.children) {
      // A child that has become an ancestor of the restored collection (moved
      // above it since the delete) stays where it is: moving it would close a loop
      // and drop both from the tree.
      auto loop = on_chain(*conn, id, child, nullptr);
      if (!loop || *loop) continue;
      if (edit_sql::run(*conn, "UPDATE folders SET parent_id = ?1 WHERE id = ?2", id, child)) children.push_back(child);
    }
    for (int64_t member : snap.members)
      (void)edit_sql::run(*conn, "INSERT OR IGNORE INTO asset_folders (asset_id, folder_id) VALUES (?1, ?2)", member, id);
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  }
  for (int64_t child : children) write_collection(*conn, state.root, child);
  write_collection(*conn, state.root, id);
  sidecar::touch(*conn, state.root, snap.members);
  return id;
}

namespace {

constexpr std::string_view kLink = "INSERT OR IGNORE INTO asset_folders (asset_id, folder_id) VALUES (?1, ?2)";
constexpr std::string_view kUnlink = "DELETE FROM asset_folders WHERE asset_id = ?1 AND folder_id = ?2";

// edit_sql::kNoSuchItem unless every id has a row; one statement for the whole list.
Answer<void> require_items(sql::Connection& conn, const std::vector<int64_t>& ids) {
  const std::unordered_set<int64_t> wanted(ids.begin(), ids.end());
  auto found = edit_sql::one_int(conn, "SELECT COUNT(*) FROM assets WHERE id IN (" + browse::ids_sql(ids) + ")");
  if (!found) return std::unexpected(found.error());
  if (!*found || size_t(**found) != wanted.size()) return std::unexpected(std::string(edit_sql::kNoSuchItem));
  return {};
}

}  // namespace

Answer<void> set_folder_membership(AppState& state, int64_t asset_id, int64_t folder_id, bool member) {
  auto conn = state.db->lock();
  // A link needs both ends; an unlink only removes rows, a dangling one too.
  if (member) {
    if (auto r = edit_sql::require_collection(*conn, folder_id); !r) return r;
    if (auto r = edit_sql::require_item(*conn, asset_id); !r) return r;
  }
  auto r = edit_sql::run(*conn, member ? kLink : kUnlink, asset_id, folder_id);
  if (!r) return std::unexpected(r.error());
  touch_one(*conn, state.root, asset_id);
  return {};
}

Answer<std::vector<int64_t>> set_folder_membership_many(AppState& state, std::vector<int64_t> asset_ids,
                                                        int64_t folder_id, bool member) {
  if (asset_ids.empty()) return std::vector<int64_t>{};
  auto conn = state.db->lock();
  std::vector<int64_t> changed;
  {
    auto tx = sql::Transaction::begin(*conn, sql::Transaction::Kind::Deferred);
    if (!tx) return std::unexpected(tx.error());
    if (member) {
      if (auto r = edit_sql::require_collection(*conn, folder_id); !r) return std::unexpected(r.error());
      // All or nothing: one missing item refuses the whole selection.
      if (auto r = require_items(*conn, asset_ids); !r) return std::unexpected(r.error());
    }
    auto st = conn->prepare(member ? kLink : kUnlink);
    if (!st) return std::unexpected(st.error());
    for (int64_t asset : asset_ids) {
      st->reset();
      st->bind_all(asset, folder_id);
      if (auto r = st->run(); !r) return std::unexpected(r.error());
      if (conn->changes() > 0) changed.push_back(asset);
    }
    st = sql::Statement();
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  }
  sidecar::touch(*conn, state.root, changed);
  return changed;
}

Answer<void> set_pinned(AppState& state, int64_t asset_id, int64_t folder_id, bool pinned) {
  auto conn = state.db->lock();
  auto r = edit_sql::run(*conn, "UPDATE asset_folders SET pinned = ?1 WHERE asset_id = ?2 AND folder_id = ?3",
                        int64_t{pinned ? 1 : 0}, asset_id, folder_id);
  if (!r) return std::unexpected(r.error());
  touch_one(*conn, state.root, asset_id);
  return {};
}

}  // namespace collections
