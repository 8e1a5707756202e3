// One JSON-RPC message of the agent protocol: the handshake, the tool and prompt
// lists, tool calls behind the write gate and the call journal, prompt plans, and
// the `agent_log` command that shows the journal to the page.
#include <fmt/format.h>

#include "base/paths.hpp"
#include "endpoint/mcp.hpp"
#include "store/library_settings.hpp"

namespace mcp {

namespace {

constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
// The short text goes to the journal; the longer one below goes to the agent and says where the
// setting is.
constexpr std::string_view kRefused = "refused: changes not allowed";
constexpr std::string_view kRefusal =
    "Changes are not allowed. The user can turn on 'Allow changes' in Corvane, Settings, Add-ons, Agent access.";

constexpr std::string_view kInstructions =
    "Corvane is the user's local visual library: images, videos, fonts, links and articles, organised in "
    "collections (folders) and tags. Start with library_overview, then list_items or contact_sheet on a collection "
    "to see it. Images come back as image content; ask for size 800 unless you need detail. Write tools only exist "
    "when the user allowed changes; every change is undoable in the app. Before designing UI, slides or images for "
    "the user, check list_collections for a collection with a written taste (has_taste) and read it with get_taste. "
    "Ready-made prompts: taste (write the taste of a collection), use_taste (apply it to the current work), catalog "
    "(describe items that have no description), constellation (find what belongs together).";

// The member `key` of an object `params` when it is a string, else "".
std::string text_member(const Json& params, std::string_view key) {
  if (!params.is_object()) return {};
  auto it = params.find(key);
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The member `arguments` of `params`, or an empty object.
Json arguments(const Json& params) {
  // A present member is returned whatever its type, even null or an array, so tools must check it
  // themselves, as the constellation tool's integers does with is_object.
  if (params.is_object())
    if (auto it = params.find("arguments"); it != params.end()) return *it;
  return Json::object();
}

Json initialize() {
  // With listChanged false the client is promised no notice of changes. The tool list does depend
  // on the write setting, so a client sees a new one only by asking again.
  return Json{{"protocolVersion", kProtocolVersion},
              {"capabilities", {{"prompts", {{"listChanged", false}}}, {"tools", {{"listChanged", false}}}}},
              {"serverInfo", {{"name", "corvane"}, {"version", paths::kVersion}}},
              {"instructions", kInstructions}};
}

// Each path through here makes one journal entry: refused, failed or done. Failures come back as
// tool errors inside a normal result, not as JSON-RPC errors, so the agent can read the text.
Json tool_call(const Json& params, App& app, Executor run) {
  const std::string name = text_member(params, "name");
  const bool write = is_write(name);
  // The gate stands before run, so a refused write tool never starts. It is needed even though
  // tools/list depends on the same setting, because a client can call a name it was not given.
  // Read tools skip the settings lookup.
  if (write && !changes_allowed(app)) {
    record(app, name, kRefused, true, false);
    return tool_error(kRefusal);
  }
  Outcome outcome = run(name, arguments(params), app);
  if (!outcome) {
    record(app, name, outcome.error(), write, false);
    return tool_error(outcome.error());
  }
  // Journalled before the content is moved out; the summary is a separate member.
  record(app, name, outcome->summary, write, true);
  return Json{{"content", std::move(outcome->content)}, {"isError", false}};
}

std::optional<Json> prompt_get(const Json& params, App& app) {
  const std::string name = text_member(params, "name");
  for (const Json& prompt : prompts()) {
    // Only listed prompts get past this test, so prompt_message is not called for an unknown name.
    // Running out of prompts returns nothing, which dispatch turns into an invalid-params error.
    if (prompt["name"] != name) continue;
    const std::string message = prompt_message(name, arguments(params), app);
    return Json{{"description", prompt["description"]},
                {"messages", Json::array({{{"content", text(message)}, {"role", "user"}}})}};
  }
  return std::nullopt;
}

}  // namespace

std::string_view instructions() { return kInstructions; }

Json rpc_ok(const Json& id, Json result) { return Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}}; }

Json rpc_err(const Json& id, int code, std::string_view message) {
  return Json{{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

// Answers false unless a library is open and agent_write is the boolean true; a missing key, the
// string "true" or the number 1 all mean no. Settings are read on each call, so nothing is
// remembered here between messages.
bool changes_allowed(App& app) {
  auto state = app.state();
  if (!state) return false;
  const Json settings = library::read_settings(state->config);
  auto it = settings.find("agent_write");
  return it != settings.end() && it->is_boolean() && it->get<bool>();
}

// Returns nothing when no reply is due, and otherwise exactly one result or error carrying the
// request's id.
std::optional<Json> dispatch(const Json& message, App& app, Executor run) {
  if (!message.is_object()) return std::nullopt;
  auto id_it = message.find("id");
  // A message without an id is a JSON-RPC notification and is dropped before its method is looked
  // at, so a tools/call without an id runs nothing. An id of null is still present and gets an
  // answer.
  if (id_it == message.end()) return std::nullopt;
  const Json& id = *id_it;
  // A missing or non-string method becomes "" and ends at the method-not-found error below.
  const std::string method = text_member(message, "method");
  auto params_it = message.find("params");
  const Json params = params_it == message.end() ? Json::object() : *params_it;

  if (method == "ping") return rpc_ok(id, Json::object());
  if (method == "initialize") return rpc_ok(id, initialize());
  if (method == "tools/list") return rpc_ok(id, Json{{"tools", tools(changes_allowed(app))}});
  if (method == "tools/call") return rpc_ok(id, tool_call(params, app, run));
  if (method == "prompts/list") return rpc_ok(id, Json{{"prompts", prompts()}});
  if (method == "prompts/get") {
    if (auto prompt = prompt_get(params, app)) return rpc_ok(id, std::move(*prompt));
    return rpc_err(id, kInvalidParams, fmt::format("unknown prompt: {}", text_member(params, "name")));
  }
  // An empty list rather than an error, so clients that ask for resources as a matter of course
  // can carry on.
  if (method == "resources/list") return rpc_ok(id, Json{{"resources", Json::array()}});
  return rpc_err(id, kMethodNotFound, fmt::format("method not found: {}", method));
}

nlohmann::ordered_json agent_log_command() {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // agent_log returns a copy, newest first, so the journal's mutex is already released while the
  // entries are converted. The ordered JSON type keeps the fields in the order to_json writes
  // them.
  for (const LogEntry& e : agent_log()) out.push_back(to_json(e));
  return out;
}

}  // namespace mcp
