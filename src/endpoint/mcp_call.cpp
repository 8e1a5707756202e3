// The tool executor: one name, one body, from the read and write tables.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "endpoint/mcp_tools.hpp"

namespace mcp {

namespace {

constexpr std::array<std::string_view, 11> kWriteNames = {
    "set_tags",       "rename_tag",        "merge_tags", "add_to_collection", "remove_from_collection",
    "create_collection", "set_title_description", "set_rating", "import_url", "save_readings",
    "save_taste"};

// The catalogue announces at most 500 ids; more would hold a worker for long.
constexpr size_t kMaxIds = 500;

const ToolBody* find(std::span<const ToolBody> table, std::string_view name) {
  auto it = std::find_if(table.begin(), table.end(), [&](const ToolBody& t) { return t.name == name; });
  return it == table.end() ? nullptr : &*it;
}

}  // namespace

std::span<const std::string_view> write_names() { return kWriteNames; }

bool is_write(std::string_view name) {
  return std::find(kWriteNames.begin(), kWriteNames.end(), name) != kWriteNames.end();
}

Outcome call(std::string_view name, const Json& args, App& app) {
  const ToolBody* entry = is_write(name) ? find(write_bodies(), name) : find(read_bodies(), name);
  if (!entry) return std::unexpected(fmt::format("unknown tool: {}", name));
  if (args.is_object()) {
    auto ids = args.find("ids");
    if (ids != args.end() && ids->is_array() && ids->size() > kMaxIds)
      return std::unexpected(fmt::format("ids: at most {}", kMaxIds));
  }
  return entry->body(args, app);
}

}  // namespace mcp
