// The agent's changing side and what the Agent access page asks of it: the
// collection taste notes, the constellation tool, and the three commands behind
// the page (the address and token an agent connects with, the "Allow changes"
// switch, a taste note set back by the page's undo).
//
// The write bodies themselves sit in mcp_write_tools.cpp's table and are reached
// through `mcp::call` only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "endpoint/mcp_tools.hpp"

namespace mcp {

// ---- taste notes ----------------------------------------------------------------

struct PaletteEntry {
  std::string hex;                  // "#RRGGBB" as the agent gave it, upper case
  std::optional<std::string> role;  // background, surface, text, accent…
};

// The whole taste file: a front matter ("collection" as a JSON string, "updated"
// with the current UTC time, the palette when there is one) and the brief
// trimmed, ending with one line feed. Cannot fail.
std::string taste_file(std::string_view collection, std::string_view brief, const std::vector<PaletteEntry>& palette);

// Writes the collection's taste file atomically, or removes it (a failed removal
// is not reported) when `text` is nothing. Errors: "collection {id} has no uid",
// the file system's reason.
std::expected<void, std::string> set_collection_taste(AppState& state, int64_t folder_id,
                                                      const std::optional<std::string>& text);

// ---- the constellation tool ---------------------------------------------------------

// The read tool "constellation": picks around seed items (or seeds found from a
// query), answered with a contact sheet, its caption and the JSON result.
Outcome constellation_tool(const Json& args, App& app);

// ---- the Agent access page's commands --------------------------------------------------

// What an agent needs to connect, and whether it may change the library.
struct AgentConfig {
  bool write = false;  // settings.json holds "agent_write": true
  std::string token;   // the endpoint token (made and stored when missing)
  std::string url;     // "http://127.0.0.1:{port}/mcp"
};
// Keys in declared order: write, token, url.
nlohmann::ordered_json to_json(const AgentConfig& c);

// Reads settings.json and the token anew at every call. Never fails: an
// unreadable settings file reads as "write" false.
AgentConfig agent_config(AppState& state);
// Sets "agent_write" in settings.json, keeping every other key. Error: the file
// system's reason; the file on disk is then unchanged.
std::expected<void, std::string> set_agent_write(AppState& state, bool allowed);

}  // namespace mcp
