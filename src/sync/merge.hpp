// Key-wise three-way merge of the TOML files that both sides may change (item
// metadata files and collection files). Pure: no files; the clock is read only
// to stamp a merged document that equals neither side. Only the pass and its
// tests include this header (toml++ is heavy).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace vault_sync::merge {

// Merges `local` and `remote` against `base` (the text both last agreed on).
// Never fails: texts that are not TOML fall back to a whole-text choice. A
// result equal to one side (apart from "updated") is that side's text byte for
// byte; otherwise the merged table is written in its record's layout, or as the
// plain table when the record would lose or change a key. `now` is the clock in
// Unix seconds (tests pass their own).
std::string merge3(std::string_view path, const std::optional<std::string>& base, std::string_view local,
                   std::string_view remote, std::optional<int64_t> now = std::nullopt);

// The key-wise merge of three tables; a conflict between single values goes to
// local when `prefer_local`. Recursive for nested tables.
toml::table merge_tables(const toml::table& base, const toml::table& local, const toml::table& remote,
                         bool prefer_local);

}  // namespace vault_sync::merge
