// The agent server's door on the local endpoint: the add-on switch, the Origin,
// the token, the method, the body, and one HTTP answer for the replies of the
// messages it carries. What a message means is mcp_dispatch.cpp's.
#include "endpoint/mcp.hpp"

#include <httplib.h>

#include "app/addons.hpp"
#include "base/util.hpp"

namespace mcp {

namespace {

constexpr std::string_view kExtensionSchemes[] = {"chrome-extension://", "moz-extension://",
                                                  "safari-web-extension://"};
constexpr std::string_view kLoopbackHosts[] = {"127.0.0.1", "localhost", "[::1]"};

// ASCII lower case; header names are ASCII.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Compared in time that depends on the token's length only, so the answer's
// timing tells nothing of how much of a guess was right.
bool same_token(std::string_view given, std::string_view token) {
  unsigned char diff = given.size() == token.size() ? 0 : 1;
  for (size_t i = 0; i < token.size(); ++i)
    diff |= static_cast<unsigned char>((i < given.size() ? given[i] : 0) ^ token[i]);
  return diff == 0;
}

// The token a header field offers, or nothing when the field offers none.
std::optional<std::string_view> candidate(std::string_view name, std::string_view value) {
  const std::string key = lower(name);
  if (key == "x-corvane-token") return util::trim_space(value);
  if (key == "authorization" && value.size() >= 7 && (value.starts_with("Bearer ") || value.starts_with("bearer ")))
    return util::trim_space(value.substr(7));
  return std::nullopt;
}

// cpp-httplib keeps the header fields in a map sorted by name, so which one
// arrived first is lost: instead of letting the first candidate decide, every
// candidate present must be the token. A wrong one beside a right one fails in
// either order.
bool authorised(const httplib::Request& req, std::string_view token) {
  bool any = false;
  bool all = true;
  for (const auto& [name, value] : req.headers) {
    if (name.empty()) continue;
    auto given = candidate(name, value);
    if (!given) continue;
    any = true;
    all = same_token(*given, token) && all;
  }
  return any && all;
}

bool origins_allowed(const httplib::Request& req) {
  auto [first, last] = req.headers.equal_range("Origin");
  for (auto it = first; it != last; ++it)
    if (!origin_allowed(it->second)) return false;
  return true;
}

enum class Read { Ok, Failed };

// The body, at most kMaxBody bytes; what lies beyond is left unread (the server
// then closes the connection after the answer).
Read read_body(const httplib::ContentReader* reader, std::string& body) {
  if (!reader) return Read::Ok;
  bool full = false;
  const bool done = (*reader)([&](const char* data, size_t length) {
    const size_t room = kMaxBody - body.size();
    body.append(data, std::min(length, room));
    if (length >= room) full = body.size() == kMaxBody;
    return !full;
  });
  return done || full ? Read::Ok : Read::Failed;
}

// The parsed body, or nothing when it is not JSON or nested deeper than kMaxDepth.
std::optional<Json> parse(const std::string& text) {
  bool too_deep = false;
  Json value = Json::parse(
      text,
      [&](int depth, Json::parse_event_t, Json&) {
        if (depth > kMaxDepth) too_deep = true;
        return !too_deep;
      },
      false);
  if (too_deep || value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

bool origin_allowed(std::string_view origin) {
  if (origin.empty()) return true;
  for (std::string_view scheme : kExtensionSchemes)
    if (origin.starts_with(scheme)) return true;
  std::string_view rest;
  if (origin.starts_with("http://"))
    rest = origin.substr(7);
  else if (origin.starts_with("https://"))
    rest = origin.substr(8);
  else
    return false;
  for (std::string_view host : kLoopbackHosts) {
    if (!rest.starts_with(host)) continue;
    std::string_view port = rest.substr(host.size());
    if (port.empty()) return true;
    if (port.front() != ':' || port.size() == 1 || port.size() > 6) return false;
    for (char c : port.substr(1))
      if (c < '0' || c > '9') return false;
    return true;
  }
  return false;
}

void json_resp(httplib::Response& res, const Json& value, int status) {
  res.status = status;
  res.set_content(value.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* body,
            const std::string& token, App& app) {
  if (!addons::AGENT.load()) return json_resp(res, Json{{"error", kAgentOff}}, 404);
  if (!origins_allowed(req)) return json_resp(res, Json{{"error", "forbidden"}}, 403);
  if (!authorised(req, token)) return json_resp(res, Json{{"error", "unauthorized"}}, 401);
  if (req.method == "DELETE") return json_resp(res, Json{{"ok", true}}, 200);
  if (req.method != "POST") return json_resp(res, Json{{"ok", false}}, 405);

  const Json parse_error = rpc_err(nullptr, -32700, "parse error");
  std::string text;
  if (read_body(body, text) == Read::Failed || !util::valid_utf8(text)) return json_resp(res, parse_error, 400);
  std::optional<Json> parsed = parse(text);
  if (!parsed) return json_resp(res, parse_error, 400);

  Json replies = Json::array();
  auto answer = [&](const Json& message) {
    if (auto reply = dispatch(message, app)) replies.push_back(std::move(*reply));
  };
  if (parsed->is_array())
    for (const Json& message : *parsed) answer(message);
  else
    answer(*parsed);

  if (replies.empty()) {
    res.status = 202;
    return;
  }
  json_resp(res, replies.size() == 1 ? replies.front() : replies, 200);
}

}  // namespace mcp
