// The agent server: outside AI agents speak the Model Context Protocol to it as
// JSON-RPC 2.0 messages in the bodies of POST requests under "/mcp" on the local
// endpoint. `handle` is the door (add-on switch, Origin, token, body), `dispatch`
// answers one message (handshake, tool and prompt lists, tool calls behind the
// write gate and the call journal, prompt plans). The tool bodies and what they
// share live in mcp_tools.hpp; this header is what the endpoint and the command
// table need.
//
// Nothing is kept per client or between requests: the add-on switch and the
// settings key `agent_write` are read afresh on every request or call, so a change
// in the page shows on the next one.
//
// Threads: the endpoint's workers call `handle` and `dispatch` concurrently; they
// take no lock of their own (the journal and the catalog connections guard
// themselves). The caller must hold no catalog lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "endpoint/mcp_tools.hpp"

namespace httplib {
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace mcp {

inline constexpr std::string_view kProtocolVersion = "2025-06-18";
inline constexpr const char* kAgentOff = "Agent access is turned off in Corvane. Turn it on in Settings, Add-ons.";
// A request body is read up to this many bytes; the rest is left unread and the
// text cut there is parsed as it stands.
inline constexpr size_t kMaxBody = 4'194'304;  // 4 MiB
// Bodies nested deeper than this are refused as a parse error: replies echo ids
// and arguments, and serialising a value two million levels deep overflows the
// worker's stack. No message of the protocol comes near it.
inline constexpr int kMaxDepth = 100;

// ---- the door ------------------------------------------------------------------

// Answers one request under "/mcp", in this order: the add-on switch (404 with
// kAgentOff), the Origin (403 {"error":"forbidden"} unless absent, loopback or a
// browser extension), the token (401 {"error":"unauthorized"} unless every
// x-corvane-token and every "Bearer "/"bearer " Authorization value present,
// trimmed, equals `token`, and there is at least one), the method (DELETE: 200
// {"ok":true}; anything but POST: 405 {"ok":false}), then the body: 400 with the
// JSON-RPC parse error when it is not UTF-8 JSON, else one `dispatch` per message
// (a top-level array is a batch) and 202 without body or Content-Type when no
// message was answered, 200 with the one reply, or 200 with the array of replies.
// `body` reads the request body; null for methods without one.
void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* body,
            const std::string& token, App& app);

// Sets `status`, the compact JSON text of `value` (keys sorted, invalid UTF-8
// replaced) and Content-Type "application/json".
void json_resp(httplib::Response& res, const Json& value, int status);

// Whether an Origin header value may reach the agent server: empty (agent
// clients send none), loopback (127.0.0.1, localhost, [::1] over http or https,
// any port) or a browser extension page.
bool origin_allowed(std::string_view origin);

// ---- the protocol ----------------------------------------------------------------

// The tool executor `dispatch` runs; tests swap in their own bodies.
using Executor = Outcome (*)(std::string_view name, const Json& args, App& app);

// The reply to one message, or nothing for a notification (no `id` member, or
// not an object): then nothing is run. Errors: -32601 "method not found: {}",
// -32602 "unknown prompt: {}". A tool's failure, and a write refused while
// changes are not allowed, are tool results with isError true; every tool call is
// journalled before the reply is returned.
std::optional<Json> dispatch(const Json& message, App& app, Executor run = call);

// {"id", "jsonrpc": "2.0", "result"}
Json rpc_ok(const Json& id, Json result);
// {"error": {"code", "message"}, "id", "jsonrpc": "2.0"}
Json rpc_err(const Json& id, int code, std::string_view message);

// Whether `agent_write` in settings.json is the JSON value true. A missing file or
// key, or any other value, reads as not allowed.
bool changes_allowed(App& app);

// The text the handshake gives the agent.
std::string_view instructions();

// ---- catalogues --------------------------------------------------------------------

// The tool definitions: the eleven read tools, then the eleven write tools when
// `write` is set. Built afresh on each call.
Json tools(bool write);

// The four prompt definitions, built afresh on each call.
Json prompts();

// The user message of prompt `name` (one listed by `prompts`) for its arguments.
// Never fails: a missing or odd argument chooses the plan that asks the user.
std::string prompt_message(std::string_view name, const Json& args, App& app);

// ---- the command -------------------------------------------------------------------

// `agent_log`: the call journal, newest first, each entry's members in declared order.
nlohmann::ordered_json agent_log_command();

}  // namespace mcp
