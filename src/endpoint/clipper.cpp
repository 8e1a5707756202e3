// The local endpoint's server and its routing table, and the read routes. The
// clip route itself lives in clipper_clip.cpp.
#include "endpoint/clipper.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "base/http_server.hpp"
#include "base/logger.hpp"
#include "base/util.hpp"
#include "endpoint/mcp.hpp"
#include "web/import_bookmark.hpp"

namespace clipper {

namespace {

constexpr const char* kTarget = "Corvane::clipper";
constexpr const char* kJson = "application/json";
constexpr const char* kText = "text/plain; charset=UTF-8";

struct Family {
  std::string_view prefix;
  std::string_view name;
};
// The names are the keys of LAST_SEEN. No prefix begins another, so the order of the rows does not
// matter.
constexpr Family kFamilies[] = {
    {"chrome-extension://", "chromium"},
    {"moz-extension://", "firefox"},
    {"safari-web-extension://", "safari"},
};

using Handler = void (*)(const httplib::Request&, httplib::Response&, const httplib::ContentReader*, const Context&);

// One row of the routing table. An empty method matches every method.
struct Route {
  std::string_view method;
  // Matched against the start of the raw target, query included, so "/exists?url=x" finds
  // "/exists". A new prefix that begins another has to stand after it.
  std::string_view prefix;
  bool token;
  Handler handler;
};

void text(httplib::Response& res, int status, std::string_view body) {
  res.status = status;
  res.set_content(std::string(body), kText);
}

// dump throws on text that is not UTF-8, so handlers pass database text through util::utf8_lossy
// before it gets here.
void json(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(), kJson);
}

void health(const httplib::Request&, httplib::Response& res, const httplib::ContentReader*, const Context&) {
  text(res, 200, "ok");
}

// REQUIRES: ctx.app is set, as it is dereferenced here; start always sets it.
void agent(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* body,
           const Context& ctx) {
  mcp::handle(req, res, body, ctx.token, *ctx.app);
}

// The "url" parameter of a target's query, decoded as form data; "" without one.
std::string url_parameter(std::string_view target) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  // The raw target may still hold a fragment, which must not end up in the last value.
  if (size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    // The key is decoded before it is compared, so an escaped spelling such as "%75rl" is found
    // too.
    const std::string key = httplib::detail::decode_url(std::string(pair.substr(0, eq)), true);
    if (key != "url") continue;
    return eq == std::string_view::npos ? std::string{}
                                        : httplib::detail::decode_url(std::string(pair.substr(eq + 1)), true);
  }
  return {};
}

void exists(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader*, const Context& ctx) {
  const std::string address = url_parameter(req.target);
  const std::string digest = import::web_digest(util::trim_space(address));
  // Stays false when the statement cannot be prepared or stepped, so a catalog error answers as
  // "not saved" with status 200.
  bool found = false;
  {
    // Locked only inside this block: the digest is computed before and the answer written after,
    // which keeps the three workers from waiting on each other longer than the query takes.
    auto conn = ctx.db->lock();
    // Trashed items count: a clip of their address would bring them back.
    if (auto st = conn->prepare("SELECT 1 FROM assets WHERE hash = ?1")) {
      st->bind(1, digest);
      auto row = st->step();
      found = row && *row;
    }
  }
  res.status = 200;
  res.set_content(found ? R"({"exists":true})" : R"({"exists":false})", kJson);
}

void folders(const httplib::Request&, httplib::Response& res, const httplib::ContentReader*, const Context& ctx) {
  nlohmann::json list = nlohmann::json::array();
  {
    auto conn = ctx.db->lock();
    if (auto st = conn->prepare("SELECT id, name FROM folders ORDER BY name COLLATE NOCASE")) {
      while (true) {
        auto row = st->step();
        // An error and the end of the rows both stop the loop, so a failure midway still answers
        // with the rows read so far.
        if (!row || !*row) break;
        // SQLite columns can hold values of other types than declared; such a row is left out
        // rather than converted.
        if (st->column_type(0) != SQLITE_INTEGER || st->column_type(1) != SQLITE_TEXT) continue;
        nlohmann::json one;
        one["id"] = st->column_int64(0);
        one["name"] = util::utf8_lossy(st->column_text(1));
        list.push_back(one);
      }
    }
  }
  json(res, 200, list);
}

void tags(const httplib::Request&, httplib::Response& res, const httplib::ContentReader*, const Context& ctx) {
  nlohmann::json list = nlohmann::json::array();
  {
    auto conn = ctx.db->lock();
    if (auto st = conn->prepare("SELECT name FROM tags ORDER BY name COLLATE NOCASE")) {
      while (true) {
        auto row = st->step();
        if (!row || !*row) break;
        // The same type check as in folders: a name that is not text is skipped and the list goes
        // on.
        if (st->column_type(0) != SQLITE_TEXT) continue;
        list.push_back(util::utf8_lossy(st->column_text(0)));
      }
    }
  }
  json(res, 200, list);
}

// The clip's body, read through the content reader so that its own limits
// hold rather than the HTTP layer's (which would answer 413 to a long chunked
// body).
void clip_route(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader,
                const Context& ctx) {
  const std::string declared = req.get_header_value("Content-Length");
  if (!declared.empty()) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(declared.c_str(), &end, 10);
    // ERANGE catches numbers too long for 64 bits. 33554432 passes and 33554433 is refused before
    // a byte is read. A header that is not a plain number falls through to the counting below.
    if (errno == ERANGE || (end && *end == '\0' && n > kMaxBody)) return text(res, 413, "too large");
  }
  std::string body;
  bool over = false;
  const bool read = reader && (*reader)([&](const char* data, size_t length) {
    // Compared with the room left instead of adding first. body never exceeds kMaxBody, so the
    // subtraction cannot wrap: with 33554430 bytes held, a piece of 3 is over the 2 left.
    // Returning false stops the reader.
    if (length > kMaxBody - body.size()) {
      over = true;
      return false;
    }
    body.append(data, length);
    return true;
  });
  // A missing reader counts as a failed read. The UTF-8 check comes before parsing, so decode_clip
  // sees only valid text.
  if (over || !read || !util::valid_utf8(body)) return text(res, 400, "bad body");
  auto decoded = decode_clip(body);
  if (!decoded) return text(res, 400, "bad json");
  clip(*decoded, res, ctx);
}

void not_found(httplib::Response& res) { text(res, 404, "not found"); }

// Tried in order; rows without a token come before the token check. "/mcp"
// checks its own token, so it stands here without one.
constexpr Route kRoutes[] = {
    {"GET", "/health", false, health},
    {"", "/mcp", false, agent},
    {"GET", "/exists", true, exists},
    {"GET", "/folders", true, folders},
    {"GET", "/tags", true, tags},
    {"POST", "/clip", true, clip_route},
};

bool matches(const Route& r, const httplib::Request& req) {
  return (r.method.empty() || r.method == req.method) && std::string_view(req.target).starts_with(r.prefix);
}

// Compared in constant time in the token's length, so the answer's timing
// tells nothing of how much of a guess was right.
bool same_token(std::string_view given, std::string_view token) {
  // A wrong length sets diff at once, but the loop still runs over the whole token, with zero
  // standing in for missing bytes. Differences are gathered with "or" and never end the loop
  // early.
  unsigned char diff = given.size() == token.size() ? 0 : 1;
  for (size_t i = 0; i < token.size(); ++i)
    diff |= static_cast<unsigned char>((i < given.size() ? given[i] : 0) ^ token[i]);
  return diff == 0;
}

}  // namespace

std::map<std::string, int64_t> last_seen() {
  std::lock_guard lock(LAST_SEEN.mutex);
  return LAST_SEEN.at;
}

std::optional<std::string> family_of(std::string_view origin) {
  for (const auto& f : kFamilies)
    if (origin.starts_with(f.prefix)) return std::string(f.name);
  return std::nullopt;
}

// "+9000" gives 9000 and "00080" gives 80, while "70000", "12a" and an empty value give the
// default. "0" is accepted and makes Server::bind take a free port.
uint16_t clip_port() {
  const char* env = std::getenv("CORVANE_CLIP_PORT");
  if (!env) return kDefaultPort;
  std::string_view s = env;
  if (s.starts_with('+')) s.remove_prefix(1);
  // At most five digits keeps n at 99999 or below, so the sum cannot overflow before the range
  // check at the end.
  if (s.empty() || s.size() > 5) return kDefaultPort;
  uint32_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultPort;
    n = n * 10 + uint32_t(c - '0');
  }
  return n > 65535 ? kDefaultPort : uint16_t(n);
}

// The order matters: note the family, answer preflights, try the rows without a token, check the
// token, then try the rest. An unknown path without a valid token therefore answers 403, and 404
// only with one.
void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* body,
            const Context& ctx) {
  const std::string origin = req.get_header_value("origin");
  const auto family = family_of(origin);
  if (family) {
    std::lock_guard lock(LAST_SEEN.mutex);
    // Noted before routing, so preflights and refused requests count as contact too. A clock set
    // before 1970 gives 0, not a negative time.
    LAST_SEEN.at[*family] = std::max<int64_t>(0, util::unix_seconds());
  }
  // Only the extensions may read the answers from their pages. Any other page
  // gets no grant at all: "null" would let sandboxed frames and file pages in.
  auto allow_origin = [&] {
    if (family) res.set_header("Access-Control-Allow-Origin", origin);
  };

  // A browser sends its preflight without the token's value, so this has to come before the token
  // check; otherwise the real request would never follow. The token's header is listed because
  // custom headers need permission.
  if (req.method == "OPTIONS") {
    res.status = 204;
    allow_origin();
    res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "content-type, x-corvane-token");
    return;
  }
  for (const auto& r : kRoutes) {
    if (r.token || !matches(r, req)) continue;
    // The agent route gets no grant from here; its answer is left entirely to mcp::handle.
    if (r.handler != agent) allow_origin();
    return r.handler(req, res, body, ctx);
  }
  // Set before the token check, so that an extension's page can read the 403 as well.
  allow_origin();
  if (!same_token(req.get_header_value("x-corvane-token"), ctx.token)) return text(res, 403, "forbidden");
  for (const auto& r : kRoutes)
    if (r.token && matches(r, req)) return r.handler(req, res, body, ctx);
  not_found(res);
}

struct Server::Impl {
  // Declared before server, so it is destroyed after it: the handlers hold a pointer to this
  // context.
  Context ctx;
  http_server::Server server{http_server::Limits{.idle_time = kKeepAlive, .workers = kWorkers}};
};

Server::Server(Context ctx) : impl_(std::make_unique<Impl>()) {
  impl_->ctx = std::move(ctx);
  auto& s = impl_->server;
  s.set_header_order({"Access-Control-Allow-Origin", "Access-Control-Allow-Methods", "Access-Control-Allow-Headers"});
  // The context lives in the heap-allocated Impl, so this address holds for as long as the
  // handlers do.
  const Context* c = &impl_->ctx;
  // One handler for every method: plain routes for the methods without a body,
  // content-reader routes for the others, the pre-routing hook for methods
  // cpp-httplib routes nowhere (CONNECT, TRACE…).
  auto plain = [c](const httplib::Request& req, httplib::Response& res) { handle(req, res, nullptr, *c); };
  // The reader is borrowed for this call only; handle finishes with it before returning, so no
  // route may keep the pointer.
  auto with_body = [c](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
    handle(req, res, &read, *c);
  };
  s.set_pre_routing_handler([c](const httplib::Request& req, httplib::Response& res) {
    // HEAD is listed although no route is registered for it below, because cpp-httplib sends it
    // through the GET handlers. Unhandled passes a request on to those routes; Handled ends it
    // here.
    static const std::string_view routed[] = {"GET", "HEAD", "OPTIONS", "POST", "PUT", "PATCH", "DELETE"};
    for (auto m : routed)
      if (req.method == m) return httplib::Server::HandlerResponse::Unhandled;
    handle(req, res, nullptr, *c);
    return httplib::Server::HandlerResponse::Handled;
  });
  s.Get(".*", plain);
  s.Options(".*", plain);
  s.Post(".*", with_body);
  s.Put(".*", with_body);
  s.Patch(".*", with_body);
  s.Delete(".*", with_body);
}

// Stops serving before the members, and with them the handlers' context, go away.
Server::~Server() { stop(); }

int Server::bind(uint16_t port) {
  // Port 0 asks for any free port, so the result can differ from the argument.
  if (port == 0) return impl_->server.bind_loopback_any();
  return impl_->server.bind_loopback(port) ? port : -1;
}

void Server::serve() { impl_->server.serve(); }

void Server::stop() { impl_->server.stop(); }

// The database handle, vault and token move into the server's context, but app is kept as a
// pointer and must outlive this call.
void start(DbHandle db, std::filesystem::path vault, std::string token, App& app, uint16_t port) {
  Server server(Context{std::move(db), std::move(vault), std::move(token), &app});
  if (server.bind(port) < 0) {
    // Saved first, since logging may change errno. Zero means the system gave no reason, and the
    // fixed text is used.
    const int err = errno;
    logger::warn(kTarget, "clipper: cannot bind 127.0.0.1:{}: {} (browser extension unavailable)", port,
                 err ? std::strerror(err) : "the address is not available");
    return;
  }
  logger::info(kTarget, "clipper: listening on 127.0.0.1:{}", port);
  server.serve();
}

}  // namespace clipper
