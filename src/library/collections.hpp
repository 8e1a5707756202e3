// Collections: the user's named, nested groups of items (table `folders`, links
// in `asset_folders`). The commands list, create, rename, move, style, delete
// and restore collections and change memberships and pins; each change is
// followed by the rewrite of the metadata files it affects (the collection file
// collections/{uid}.toml, the item files that list the collection's uid).
//
// Every command but `list_folders` holds the read-write connection from its first
// statement to its answer, metadata-file writes included; `list_folders` holds
// only the read-only connection. None emits an event: the page refreshes from the
// answers. The agent server calls `list_folders`, `create_folder` and
// `set_folder_membership` directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "library/browse.hpp"
#include "app/command_args.hpp"

struct AppState;

namespace collections {

using browse::Answer;


// What `delete_folder` answers and `restore_folder` takes back. JSON keys in
// field order, always all present, null for an absent value. On reading,
// `name`, `members` and `children` are required.
struct FolderSnapshot {
  std::optional<std::string> uid;
  std::string name;
  std::optional<int64_t> parent_id;
  std::optional<std::string> icon;
  std::optional<std::string> color;
  std::vector<int64_t> members;   // item ids, in catalog order
  std::vector<int64_t> children;  // direct subcollections
};
nlohmann::ordered_json to_json(const FolderSnapshot& s);
void to_json(nlohmann::ordered_json& j, const FolderSnapshot& s);

}  // namespace collections

template <>
struct commands::Arg<collections::FolderSnapshot> {
  static std::expected<collections::FolderSnapshot, std::string> decode(const ArgValue& v);
};

namespace collections {

// The message of a move into the collection itself or below it (also answered
// when the parent links above the target form a loop).
inline constexpr std::string_view kMoveIntoSelf = "A folder cannot be moved into itself or one of its subfolders.";

// The whole tree reachable from the top level, in tree order: each collection
// right after its parent, siblings by lower-cased name; `count` is the number of
// membership rows (items in the trash included). On a locked connection.
Answer<std::vector<browse::FolderRow>> list_folders_in(sql::Connection& conn);

// Commands (read-only connection for the list, read-write for the rest).
Answer<std::vector<browse::FolderRow>> list_folders(AppState& state);
// The name is stored verbatim. A parent that names no collection gives a
// top-level collection. Answers the new id. Names (here and in rename_folder
// and restore_folder) have at most 1,000 characters ("A collection name can
// have at most 1,000 characters."), icons and colours likewise ("An icon …",
// "A colour …"); nothing is written then.
Answer<int64_t> create_folder(AppState& state, std::string name, std::optional<int64_t> parent_id);
// A name that trims to nothing changes nothing.
Answer<void> rename_folder(AppState& state, int64_t id, std::string name);
// Onto itself: nothing changes. Into a descendant (or a damaged, looping tree
// above the target): kMoveIntoSelf. Under a missing collection: "Query returned
// no rows".
Answer<void> move_folder(AppState& state, int64_t id, std::optional<int64_t> new_parent_id);
Answer<void> set_folder_style(AppState& state, int64_t id, std::optional<std::string> icon,
                              std::optional<std::string> color);
// One transaction: subcollections move up to the parent, memberships and the row
// go; then the collection file is removed, the subcollections' files and the
// former members' item files rewritten.
Answer<FolderSnapshot> delete_folder(AppState& state, int64_t id);
// A new row with the snapshot's uid (a new uid when it has none or the uid is
// in use), at the top level when its parent is gone; the children come back
// under it (a child that would close a loop stays where it is) and the members
// are linked unpinned. Answers the new id.
Answer<int64_t> restore_folder(AppState& state, FolderSnapshot snap);
// Linking (`member` true) refuses a collection or an item that has no row
// ("No such collection.", "No such item."), since the link would dangle;
// unlinking needs neither.
Answer<void> set_folder_membership(AppState& state, int64_t asset_id, int64_t folder_id, bool member);
// All or nothing (a missing collection, or one missing item among those to
// link, refuses the whole selection as above); answers the ids whose membership
// changed, and rewrites only their item files.
Answer<std::vector<int64_t>> set_folder_membership_many(AppState& state, std::vector<int64_t> asset_ids,
                                                        int64_t folder_id, bool member);
Answer<void> set_pinned(AppState& state, int64_t asset_id, int64_t folder_id, bool pinned);

}  // namespace collections
