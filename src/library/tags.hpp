// Tags: free words attached to items (table `tags`, links in `asset_tags`). The
// commands list tags with their use counts, attach a tag by name to one item or a
// selection (creating it when new), detach it, rename, delete and restore one.
// Every change of an item's tags rewrites that item's metadata file, which lists
// its tags by name.
//
// Every command holds the read-write connection from its first statement to its
// answer, metadata-file writes included (`list_tags` too). Names from the user
// are trimmed of white space; letter case is kept, and "Red" and "red" are two
// tags. None emits an event. The agent server calls `list_tags`, `add_tag`,
// `remove_tag`, `rename_tag` and `delete_tag` directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "library/browse.hpp"
#include "app/command_args.hpp"

struct AppState;

namespace tags {

using browse::Answer;
using browse::NamedCount;
using browse::TagSnapshot;



}  // namespace tags

template <>
struct commands::Arg<browse::TagSnapshot> {
  static std::expected<browse::TagSnapshot, std::string> decode(const ArgValue& v);
};

namespace tags {

// Every tag with its number of items (trashed ones included), by name with ASCII
// letters compared without regard to case.
Answer<std::vector<browse::NamedCount>> list_tags(AppState& state);
// A name that trims to nothing changes nothing. A name (here, in add_tag_many,
// rename_tag and restore_tag) has at most 1,000 characters ("A tag name can
// have at most 1,000 characters."); nothing changes then.
// An item without a row: "No such item.", and no tag is made.
Answer<void> add_tag(AppState& state, int64_t asset_id, std::string name);
// All or nothing; answers the ids that gained the tag and rewrites only their files.
Answer<std::vector<int64_t>> add_tag_many(AppState& state, std::vector<int64_t> asset_ids, std::string name);
// The tag stays, also when no item carries it any more.
Answer<void> remove_tag(AppState& state, int64_t asset_id, int64_t tag_id);
// The tag is found without regard to case (an exact-case match first). All or
// nothing; answers the ids that lost the tag. No such tag: an empty list.
Answer<std::vector<int64_t>> remove_tag_many(AppState& state, std::vector<int64_t> asset_ids, std::string name);
// Another tag with exactly that name: "A tag “{name}” already exists" (at most
// 200 characters of the name).
Answer<void> rename_tag(AppState& state, int64_t id, std::string name);
// One transaction, then the former carriers' files are rewritten.
Answer<browse::TagSnapshot> delete_tag(AppState& state, int64_t id);
// The tag of that name (created when missing) is attached to every member again;
// answers its id.
Answer<int64_t> restore_tag(AppState& state, TagSnapshot snap);

}  // namespace tags
