// What the agent tools share: the executor's table, the argument readers, the
// agent's view of an item, collection look-ups, the tool-definition builders and
// the call journal.
//
// A tool body takes the call's arguments and the application handle and answers
// content blocks with a one-line summary for the journal, or a failure text that
// the dispatcher hands the agent as an error result. Read tools live in
// mcp_read_*.cpp, write tools in mcp_write_*.cpp; each file's table is joined by
// `call`, which is the only way in.
//
// JSON here is `nlohmann::json`, whose objects keep their keys sorted: every
// object the agent server writes comes out in ascending key order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"

namespace browse {
struct AssetDto;
}  // namespace browse

namespace mcp {

using Json = nlohmann::json;

// ---- the executor -------------------------------------------------------------

struct Done {
  Json content = Json::array();  // content blocks: text and image
  std::string summary;           // one line for the call journal
};
using Outcome = std::expected<Done, std::string>;
using Body = Outcome (*)(const Json& args, App& app);

struct ToolBody {
  std::string_view name;
  Body body;
};

// The eleven tools that change the library; the dispatcher's gate and the
// catalogue read this one list.
bool is_write(std::string_view name);
std::span<const std::string_view> write_names();

// Runs the tool `name`; "unknown tool: <name>" when no table holds it. A call
// with more than 500 `ids` fails before any body runs.
Outcome call(std::string_view name, const Json& args, App& app);

// The tables `call` joins (mcp_read_tools.cpp, mcp_write_tools.cpp).
std::span<const ToolBody> read_bodies();
std::span<const ToolBody> write_bodies();

// ---- content and results ------------------------------------------------------

// {"text": text, "type": "text"}
Json text(std::string_view text);
// {"content": [text block], "isError": true}
Json tool_error(std::string_view text);
// {"args": args, "cmd": name}: one front-end command call of an undo or redo list.
Json cmd(std::string_view name, Json args);

// ---- tool definitions ------------------------------------------------------------

Json tool(std::string_view name, std::string_view description, Json properties,
          const std::vector<std::string>& required = {});
// A fresh object with the six scope properties; callers extend it.
Json scope_props();

// ---- argument readers -------------------------------------------------------------

// A string member trimmed of white space; nothing when absent, not a string or blank.
std::optional<std::string> arg_str(const Json& args, std::string_view key);
// The non-blank string elements of an array member, trimmed, in order.
std::vector<std::string> arg_strs(const Json& args, std::string_view key);
// A JSON integer in the signed 64-bit range, or a text of an optional sign and
// decimal digits only that fits; nothing for fractions, exponents and the rest.
std::optional<int64_t> arg_i64(const Json& args, std::string_view key);
// The integer elements of "ids"; "ids: at least one id" when none remain.
std::expected<std::vector<int64_t>, std::string> arg_ids(const Json& args);
// Every "_" replaced by a blank.
std::string spaced(std::string_view text);

// ---- catalog look-ups (read-only connection) --------------------------------------

// The id of the tag named `name` (trimmed, ASCII case ignored), or nothing.
std::optional<int64_t> tag_id(AppState& state, std::string_view name);

// The agent's view of one item. Never fails: a failing query leaves its list empty.
Json item_json(AppState& state, const browse::AssetDto& item);

struct CollectionRef {
  int64_t id = 0;
  std::string name;
};
// A collection by id (a JSON integer) or by name (a JSON string, case ignored for
// ASCII letters).
std::expected<CollectionRef, std::string> resolve_collection(AppState& state, const Json& value);
// The collection's "c-…" identifier, or "collection <id> has no uid".
std::expected<std::string, std::string> folder_uid(AppState& state, int64_t id);

// The loose match of a collection name typed into a prompt argument: nothing, or
// a name (possibly empty) with a note for the agent (possibly empty).
struct CollectionMatch {
  std::string name;
  std::string note;
};
std::optional<CollectionMatch> match_collections(AppState& state, std::string_view typed);

// ---- the call journal ----------------------------------------------------------------

struct LogEntry {
  uint64_t at = 0;  // Unix seconds when the call was handled
  std::string tool;
  std::string summary;
  bool write = false;
  bool ok = false;
};
// In declared order: at, tool, summary, write, ok.
nlohmann::ordered_json to_json(const LogEntry& e);

inline constexpr size_t kLogSize = 200;

// Adds an entry at the front (at most 200 kept) and emits "agent-call".
void record(App& app, std::string_view tool, std::string_view summary, bool write, bool ok);
// The journal, newest first.
std::vector<LogEntry> agent_log();
// Emits "agent-action" {"label", "redo", "undo"} so the page can put an agent's
// change on its undo stack.
void undoable(App& app, std::string_view label, Json redo, Json undo);

}  // namespace mcp
