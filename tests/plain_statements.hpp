// The sidebar lists as their statements were first written: the reference that
// the faster forms are checked against (tests) and measured against (benchmarks).
#pragma once

namespace plain {

// Collections in tree order with their member counts.
inline constexpr const char* kFolders =
    "WITH RECURSIVE tree(id, path, depth) AS (\n"
    "SELECT id, lower(name) || char(1), 0 FROM folders WHERE parent_id IS NULL\n"
    "UNION ALL\n"
    "SELECT f.id, t.path || lower(f.name) || char(1), t.depth + 1\n"
    "FROM folders f JOIN tree t ON f.parent_id = t.id\n"
    ")\n"
    "SELECT f.id, f.name, COUNT(af.asset_id), f.parent_id, f.icon, f.color, t.depth\n"
    "FROM folders f\n"
    "JOIN tree t ON t.id = f.id\n"
    "LEFT JOIN asset_folders af ON af.folder_id = f.id\n"
    "GROUP BY f.id, f.name, f.parent_id, f.icon, f.color, t.path, t.depth\n"
    "ORDER BY t.path";

// Tags by name with their item counts.
inline constexpr const char* kTags =
    "SELECT t.id, t.name, COUNT(at.asset_id)\n"
    "FROM tags t LEFT JOIN asset_tags at ON at.tag_id = t.id\n"
    "GROUP BY t.id, t.name ORDER BY t.name COLLATE NOCASE";

}  // namespace plain
