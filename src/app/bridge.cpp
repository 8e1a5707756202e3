// The test bridge; see bridge.hpp.
#include "app/bridge.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>

#include "app/assets.hpp"
#include "app/commands.hpp"
#include "base/http_server.hpp"
#include "base/logger.hpp"
#include "base/paths.hpp"
#include "platform/tree_watch.hpp"
#include "app/recording_app.hpp"
#include "app/startup.hpp"
#include "base/util.hpp"
#include "import/demo.hpp"
#include "import/inbox.hpp"
#include "web/import_media.hpp"
#include "web/net_url.hpp"
#include "web/net_policy.hpp"
#include "visual/models.hpp"

namespace bridge {

namespace {

using Json = nlohmann::json;

// Open /events streams wait this long for an event before sending a comment
// line, which is how a stream whose reader has gone is noticed.
constexpr auto kHeartbeat = std::chrono::seconds(1);

// The recording App, with the asset scope of the shell layer.
class BridgeApp : public RecordingApp {
 public:
  const Hooks* hooks = nullptr;
  Status allow_asset_path(const std::filesystem::path& folder, bool recursive) override {
    if (hooks && hooks->allow_asset) hooks->allow_asset(folder);
    return RecordingApp::allow_asset_path(folder, recursive);
  }
};

class EventHub {
 public:
  struct Stream {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::string> lines;
  };

  std::shared_ptr<Stream> subscribe() {
    auto s = std::make_shared<Stream>();
    std::lock_guard guard(mutex_);
    streams_.push_back(s);
    return s;
  }

  void unsubscribe(const std::shared_ptr<Stream>& s) {
    std::lock_guard guard(mutex_);
    streams_.remove(s);
  }

  void publish(const RecordingApp::Event& e) {
    std::string line = "data: " + Json{{"event", e.event}, {"payload", e.payload}, {"target", e.target}}.dump(
                                      -1, ' ', false, Json::error_handler_t::replace) + "\n\n";
    std::lock_guard guard(mutex_);
    for (auto& s : streams_) {
      std::lock_guard inner(s->mutex);
      s->lines.push_back(line);
      s->ready.notify_one();
    }
  }

 private:
  std::mutex mutex_;
  std::list<std::shared_ptr<Stream>> streams_;
};

bool same_token(std::string_view a, std::string_view b) {
  // Constant time in the length of the expected token.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < b.size(); ++i) diff |= static_cast<unsigned char>((i < a.size() ? a[i] : 0) ^ b[i]);
  return diff == 0;
}

std::string js_string(std::string_view s) { return Json(std::string(s)).dump(); }

// The transport of the page API over HTTP: each command is a request, whose
// response the page API's `readReply` reads.
constexpr std::string_view kPost = R"JS(((headers) => (text, onHead) => {
  const m = JSON.parse(text);
  return fetch("/invoke/" + encodeURIComponent(m.cmd), {
    method: "POST",
    headers,
    body: JSON.stringify(m.args),
  }).then((r) => readReply(r, onHead));
})(HEADERS))JS";

std::string shim(const Hooks& hooks, std::string_view label, std::string_view token) {
  std::string post(kPost);
  constexpr std::string_view kHeaders = "HEADERS";
  Json headers = {{"content-type", "application/json"},
                  {"x-test-token", std::string(token)},
                  {"x-window-label", std::string(label)}};
  post.replace(post.rfind(kHeaders), kHeaders.size(), headers.dump(-1, ' ', false, Json::error_handler_t::replace));
  std::string script = hooks.page_api(post, label, {});  // videos come from this server too
  // Files of the asset scope come from this server rather than the asset: scheme.
  constexpr std::string_view kAssetScheme = "\"asset://localhost/\"";
  for (auto at = script.find(kAssetScheme); at != std::string::npos; at = script.find(kAssetScheme, at))
    script.replace(at, kAssetScheme.size(), "location.origin + \"/asset/\"");
  script += "(function () {\n  const label = " + js_string(label) + ";\n  const token = " + js_string(token) + ";\n";
  script += R"JS(
  const connect = () => fetch("/events", { headers: { "x-test-token": token } })
    .then(async (r) => {
      const reader = r.body.getReader();
      const decoder = new TextDecoder();
      let buffer = "";
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buffer += decoder.decode(value, { stream: true });
        let end;
        while ((end = buffer.indexOf("\n\n")) >= 0) {
          const chunk = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          for (const line of chunk.split("\n")) {
            if (!line.startsWith("data: ")) continue;
            const e = JSON.parse(line.slice(6));
            if (!e.target || e.target === label) window.__CORVANE__.__deliver(e.event, e.payload);
          }
        }
      }
    })
    .catch(() => {})
    .finally(() => setTimeout(connect, 500));
  connect();
})();
)JS";
  return script;
}

// Every answer goes out as it is, never compressed. Given a whole body, the HTTP
// library compresses every text type with Brotli at its slowest setting whenever
// the browser offers it: on the loopback that turned a 100,000-item grid answer
// (23 MB) into 47 s instead of 1.7 s, and the page's script into 0.7 s instead of
// 8 ms. A body handed over through a provider of known length is sent unchanged:
// here the body is `pieces` one after the other, which `keep` holds until sent.
using Pieces = std::array<std::string_view, 3>;
void send_pieces(httplib::Response& res, std::shared_ptr<const void> keep, Pieces pieces, const std::string& type) {
  size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  if (size == 0) return res.set_content("", type);
  res.set_content_provider(size, type, [keep, pieces](size_t offset, size_t, httplib::DataSink& sink) {
    for (std::string_view piece : pieces) {
      if (offset < piece.size()) return sink.write(piece.data() + offset, piece.size() - offset);
      offset -= piece.size();
    }
    return false;
  });
}

void send(httplib::Response& res, std::string body, const std::string& type) {
  auto shared = std::make_shared<const std::string>(std::move(body));
  send_pieces(res, shared, {*shared, {}, {}}, type);
}

// A command's reply goes out from the answer itself (see `commands::reply_pieces`):
// a 100,000-item grid answer is not copied into a reply first.
void send_reply(httplib::Response& res, commands::Answer answer) {
  struct Reply {
    commands::Answer answer;
    commands::ReplyPieces pieces;
  };
  auto reply = std::make_shared<Reply>(std::move(answer), commands::ReplyPieces{});
  reply->pieces = commands::reply_pieces(reply->answer);
  const auto& p = reply->pieces;
  send_pieces(res, reply, {p.head, p.body, p.tail}, "application/json; charset=utf-8");
}

void send_json(httplib::Response& res, const nlohmann::ordered_json& body, int status = 200) {
  res.status = status;
  send(res, body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), "application/json; charset=utf-8");
}

// The announced length of the request's body; nothing when it announces none
// (a chunked body) or an unreadable one.
std::optional<uint64_t> announced_length(const httplib::Request& req) {
  const std::string text = req.get_header_value("Content-Length");
  if (text.empty()) return req.has_header("Transfer-Encoding") ? std::nullopt : std::optional<uint64_t>(0);
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || !end || *end != '\0') return std::nullopt;
  return n;
}

// The body of a call, read only when it fits the command's bound: a larger one
// is refused from its announced length, before a byte of it is read (the
// server then ends the connection unread), or as soon as a body of unknown
// length passes the bound.
std::expected<std::string, std::string> call_body(const std::string& name, const httplib::Request& req,
                                                  const httplib::ContentReader& read) {
  const size_t limit = commands::argument_limit(name).value_or(SIZE_MAX);
  const auto announced = announced_length(req);
  if (announced && *announced > limit) return std::unexpected(commands::too_large(name, *announced));
  std::string body;
  if (announced) body.reserve(*announced);
  bool over = false;
  read([&](const char* data, size_t length) {
    if (length > limit - body.size()) {
      over = true;
      return false;
    }
    body.append(data, length);
    return true;
  });
  if (over) return std::unexpected(commands::too_large(name, body.size()));
  return body;
}

Json body_json(const httplib::Request& req) {
  Json j = Json::parse(req.body, nullptr, false);
  return j.is_discarded() ? Json::object() : j;
}

std::optional<std::filesystem::path> path_of(const Json& j) {
  if (!j.is_string()) return std::nullopt;
  return std::filesystem::path(j.get<std::string>());
}

int usage(const char* why) {
  std::cerr << "corvane --test-bridge: " << why << "\n";
  return 2;
}

}  // namespace

std::string window_label(std::string_view query) {
  if (!query.empty() && query.front() == '?') query.remove_prefix(1);
  httplib::Params params;
  httplib::detail::parse_query_text(std::string(query), params);
  if (auto it = params.find("tray"); it != params.end()) return "tray";
  if (auto it = params.find("bar"); it != params.end()) return "capture-bar";
  if (auto it = params.find("viewer"); it != params.end()) return "viewer-" + it->second;
  return "main";
}

int main(int argc, char** argv, const Hooks& hooks) {
  if (argc < 3) return usage("usage: corvane --test-bridge PORT");
  char* end = nullptr;
  long port = std::strtol(argv[2], &end, 10);
  if (!end || *end != '\0' || port < 1 || port > 65535) return usage("PORT must be a number from 1 to 65535");
  const char* config_env = std::getenv("CORVANE_CONFIG_DIR");
  const char* token_env = std::getenv("CORVANE_TEST_TOKEN");
  if (!config_env || !*config_env) return usage("CORVANE_CONFIG_DIR must be set");
  if (!token_env || !*token_env) return usage("CORVANE_TEST_TOKEN must be set");
  const std::string token = token_env;

  if (!startup::single_instance()) return 0;
  // Tests serve pages, pictures and redirects from loopback servers of their own.
  net::policy::allow_loopback_for_tests(true);

  static BridgeApp app;
  app.hooks = &hooks;
  static EventHub hub;
  app.on_event([](const RecordingApp::Event& e) { hub.publish(e); });

  if (auto ready = startup::setup(app); !ready) paths::fatal("start-up failed: " + ready.error());
  const int64_t started = util::unix_millis();

  // Hostile local clients (floods of idle connections, endless uploads) are the
  // server's to hold off; see http_server.hpp.
  static http_server::Server server;

  // Before any body is read.
  server.set_pre_routing_handler([token](const httplib::Request& req, httplib::Response& res) {
    if (same_token(req.get_header_value("x-test-token"), token)) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 401;
    res.set_content("missing or wrong x-test-token", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });

  server.Post(R"(/invoke/(.*))", [](const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& read) {
    std::string name = req.matches[1];
    auto body = call_body(name, req, read);
    if (!body) return send_json(res, {{"ok", false}, {"error", body.error()}}, 413);
    commands::Payload payload;
    if (req.get_header_value("content-type").starts_with("application/octet-stream")) {
      payload = commands::Payload::bytes(std::move(*body));
    } else {
      auto parsed = commands::Payload::parse(*body);
      if (!parsed) return send_json(res, {{"ok", false}, {"error", parsed.error()}}, 400);
      payload = std::move(*parsed);
    }
    std::string label = req.has_header("x-window-label") ? req.get_header_value("x-window-label") : "main";
    auto promise = std::make_shared<std::promise<commands::Answer>>();
    auto answer = promise->get_future();
    bool found = commands::dispatch(app, commands::Call{name, std::move(payload), label},
                                    [promise](commands::Answer a) { promise->set_value(std::move(a)); });
    if (!found) return send_json(res, {{"ok", false}, {"error", commands::not_found(name)}});
    send_reply(res, answer.get());
  });

  server.Get("/events", [](const httplib::Request&, httplib::Response& res) {
    auto stream = hub.subscribe();
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [stream](size_t, httplib::DataSink& sink) {
          std::unique_lock lock(stream->mutex);
          if (!stream->ready.wait_for(lock, kHeartbeat, [&] { return !stream->lines.empty(); })) {
            lock.unlock();
            return sink.write(":\n\n", 2);
          }
          std::string line = std::move(stream->lines.front());
          stream->lines.pop_front();
          lock.unlock();
          return sink.write(line.data(), line.size());
        },
        [stream](bool) { hub.unsubscribe(stream); });
  });

  server.Get("/test/events", [](const httplib::Request&, httplib::Response& res) {
    Json list = Json::array();
    for (const auto& e : app.events()) list.push_back({{"event", e.event}, {"payload", e.payload}, {"target", e.target}});
    send_json(res, list);
  });
  server.Get("/test/calls", [](const httplib::Request&, httplib::Response& res) { send_json(res, app.calls()); });
  // The post service's address, pointed at a fake the test started.
  server.Post("/test/x-service", [](const httplib::Request& req, httplib::Response& res) {
    import::set_x_service(body_json(req).value("url", std::string()));
    send_json(res, nullptr);
  });
  // The X service's addresses for the capture inbox; loopback only, so a
  // bridge can never be turned into a client of some other host.
  server.Post("/test/inbox-services", [](const httplib::Request& req, httplib::Response& res) {
    const Json body = body_json(req);
    auto loopback = [](std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; };
    inbox::Services s;
    s.post_service = body.value("post_service", std::string());
    s.web_host = body.value("web_host", std::string());
    s.former_web_host = body.value("former_web_host", std::string());
    s.media_host = body.value("media_host", std::string());
    auto service = net::parse_url(s.post_service);
    if (!service || !loopback(service->host) || !loopback(s.web_host) || !loopback(s.media_host) ||
        (!s.former_web_host.empty() && !loopback(s.former_web_host))) {
      send_json(res, "loopback addresses only", 400);
      return;
    }
    inbox::set_services_for_tests(std::move(s));
    send_json(res, nullptr);
  });
  server.Post("/test/clear", [](const httplib::Request&, httplib::Response& res) {
    app.clear();
    send_json(res, nullptr);
  });
  server.Post("/test/watcher", [](const httplib::Request& req, httplib::Response& res) {
    platform::testing::pause_reading(body_json(req).value("paused", false));
    send_json(res, nullptr);
  });
  server.Post("/test/confirm", [](const httplib::Request& req, httplib::Response& res) {
    app.script_confirm(body_json(req).value("answer", false));
    send_json(res, nullptr);
  });
  server.Post("/test/open", [](const httplib::Request& req, httplib::Response& res) {
    Json paths = body_json(req).value("paths", Json());
    if (paths.is_string()) paths = Json::array({paths});
    if (!paths.is_array()) {
      app.script_open(std::nullopt);
    } else {
      std::vector<std::filesystem::path> list;
      for (const Json& p : paths)
        if (auto path = path_of(p)) list.push_back(*path);
      app.script_open(list);
    }
    send_json(res, nullptr);
  });
  server.Post("/test/save", [](const httplib::Request& req, httplib::Response& res) {
    app.script_save(path_of(body_json(req).value("path", Json())));
    send_json(res, nullptr);
  });
  server.Post("/test/open-failure", [](const httplib::Request& req, httplib::Response& res) {
    app.script_open_failure(body_json(req).value("error", ""));
    send_json(res, nullptr);
  });
  server.Post("/test/updater", [](const httplib::Request& req, httplib::Response& res) {
    Json body = body_json(req);
    std::vector<Json> progress;
    if (auto p = body.find("progress"); p != body.end() && p->is_array())
      for (const Json& step : *p) progress.push_back(step);
    Json answer = Json::object();
    if (body.contains("error")) answer["error"] = body["error"];
    else answer["value"] = body.value("value", Json());
    app.script_updater(body.value("op", "check"), std::move(answer), std::move(progress), body.value("hold_ms", 0));
    send_json(res, nullptr);
  });
  // The visual model's files from a loopback fake of the update service.
  server.Post("/test/models", [](const httplib::Request& req, httplib::Response& res) {
    Json body = body_json(req);
    models::Source src{body.value("origin", ""), {}};
    if (auto files = body.find("files"); files != body.end() && files->is_array())
      for (const Json& f : *files)
        if (f.is_object())
          src.files.push_back({f.value("name", ""), f.value("size", uint64_t{0}), f.value("sha256", "")});
    models::set_source_for_tests(std::move(src));
    send_json(res, nullptr);
  });
  server.Post("/test/demo-service", [](const httplib::Request& req, httplib::Response& res) {
    demo::set_service_for_tests(body_json(req).value("origin", ""));
    send_json(res, nullptr);
  });
  server.Post("/test/reject-shortcut", [](const httplib::Request& req, httplib::Response& res) {
    app.reject_shortcut(body_json(req).value("accelerator", ""));
    send_json(res, nullptr);
  });
  server.Get("/test/info", [started](const httplib::Request&, httplib::Response& res) {
    auto state = app.state();
    send_json(res, {{"pid", ::getpid()},
                    {"config", state ? util::utf8_lossy(state->config.native()) : ""},
                    {"started", started}});
  });

  server.Get("/__corvane/bridge.js", [&hooks, token](const httplib::Request& req, httplib::Response& res) {
    std::string label = req.has_param("label") ? req.get_param_value("label") : "main";
    send(res, shim(hooks, label, token), "text/javascript");
  });

  server.Get(R"(/asset/(.*))", [&hooks](const httplib::Request& req, httplib::Response& res) {
    // The raw target keeps the percent-encoding the scope's resolver expects.
    std::string target = req.target.substr(std::string_view("/asset/").size());
    if (auto q = target.find('?'); q != std::string::npos) target.resize(q);
    auto file = hooks.resolve_asset ? hooks.resolve_asset("/" + target)
                                    : std::expected<std::filesystem::path, std::string>(std::unexpected("no asset scope"));
    auto bytes = file ? util::read_file(*file) : std::expected<std::string, std::string>(std::unexpected(file.error()));
    if (!bytes) {
      res.status = 404;
      res.set_content(bytes.error(), "text/plain");
      return;
    }
    send(res, std::move(*bytes), assets::mime_for(file->native()));
  });

  server.Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
    auto answer = assets::serve(req.path);
    if (!answer) {
      res.status = 404;
      res.set_content("The front end is not built.", "text/plain");
      return;
    }
    std::string body = std::move(answer->body);
    if (answer->is_html) {
      // The page API comes first, before any of the page's own scripts.
      std::string query;
      for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
      std::string tag = "<script src=\"/__corvane/bridge.js?label=" +
                        httplib::detail::encode_query_param(window_label(query)) + "\"></script>";
      auto head = body.find("<head>");
      if (head != std::string::npos) body.insert(head + 6, tag);
      else body.insert(0, tag);
      res.set_header("Content-Security-Policy", std::string(assets::content_security_policy()));
    }
    send(res, std::move(body), answer->mime);
  });

  if (!server.bind_loopback(static_cast<int>(port))) {
    std::cerr << "corvane --test-bridge: cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  logger::info("Corvane", "test bridge listening on 127.0.0.1:{}", port);
  server.serve();
  return 0;
}

}  // namespace bridge
