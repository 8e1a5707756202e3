// The local endpoint: one small HTTP server on 127.0.0.1 through which browser
// extensions see whether Corvane runs, list collections and tags, ask whether a
// page is saved and send clips, and through which outside AI agents reach the
// agent server under "/mcp" (handed over whole to `mcp::handle`).
//
//   std::thread([=, &app] { clipper::start(state->db, state->root, token, app); }).detach();
//
// Routing is one table of (method, target prefix, token needed, handler) tried
// in order on the raw request target; a new route is one more row. Request
// bodies are never read before the route is known and the token checked: each
// route that takes a body reads and caps it itself through the content reader.
//
// Threads: `start` blocks for the life of the server; requests run on its three
// workers. `LAST_SEEN` has its own mutex, held for one insertion or one copy.
// The read routes lock the catalog connection for their one statement.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

#include "app/app.hpp"

namespace clipper {

inline constexpr uint16_t kDefaultPort = 8788;
// Requests served at once. Idle keep-alive connections hold no worker (the
// server watches them apart), and one is closed after kKeepAlive of silence.
inline constexpr size_t kWorkers = 3;
inline constexpr std::chrono::milliseconds kKeepAlive{1000};
// A clip's body: a declared length above this is refused unread (413); a body
// of unknown length is read up to one byte more and then refused (400).
inline constexpr uint64_t kMaxBody = 33'554'432;  // 32 MiB
// A clipped video's title is cut to this many characters for the item name.
inline constexpr size_t kVideoTitleChars = 120;

// Browser family ("chromium", "firefox", "safari") -> Unix seconds of the last
// request that carried an extension origin of that family. Process-wide,
// memory only.
struct LastSeen {
  std::mutex mutex;
  std::map<std::string, int64_t> at;
};
inline LastSeen LAST_SEEN;
// A copy of the map, taken under its lock.
std::map<std::string, int64_t> last_seen();

// The family of an extension origin ("chrome-extension://", "moz-extension://",
// "safari-web-extension://", compared byte for byte); nothing for any other.
std::optional<std::string> family_of(std::string_view origin);

// The port: CORVANE_CLIP_PORT when it is an optional "+" and decimal digits
// up to 65535 (no blanks), else 8788.
uint16_t clip_port();

// What every request handler gets.
struct Context {
  DbHandle db;
  std::filesystem::path vault;
  std::string token;
  App* app = nullptr;
};

// Binds 127.0.0.1:`port` (clip_port(), read by the caller) and serves until
// the process ends. A port in use is logged once as "clipper: cannot bind
// 127.0.0.1:{port}: {error} (browser extension unavailable)" and the call
// returns at once.
void start(DbHandle db, std::filesystem::path vault, std::string token, App& app, uint16_t port);

// The server of `start`, for tests: binds `port` (0: a free one), answers the
// bound port or -1; `serve` then blocks until `stop`.
class Server {
 public:
  explicit Server(Context ctx);
  ~Server();
  int bind(uint16_t port);
  void serve();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One request, answered completely. `body` reads the request body; null for
// methods that carry none (GET, HEAD, OPTIONS).
void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* body,
            const Context& ctx);

// ---- browser clips -----------------------------------------------------------

// The JSON body of POST /clip. Strings, booleans and arrays given as JSON null
// are refused; only `folder` may be null.
struct Clip {
  std::string url;
  std::string title;
  std::string description;
  std::string mode;
  std::string image;
  std::string image_url;
  std::string favicon_url;
  bool force_new = false;
  std::string kind;
  std::string video_url;
  std::vector<std::string> tags;
  std::optional<int64_t> folder;
  std::string content;
};

// Nothing when `body` is not a JSON object of that shape (missing `url`, a
// wrong type, a null where none is allowed).
std::optional<Clip> decode_clip(std::string_view body);

// The answer of POST /clip for a body read whole (`body` at most kMaxBody).
void clip(const Clip& clip, httplib::Response& res, const Context& ctx);

// Attaches the clip's tags (trimmed, blanks skipped, one tag per name) and its
// collection (only when it exists) to item `id`, then rewrites the item's
// metadata file, all under one hold of the catalog lock. Failures are skipped.
// REQUIRES: the caller does not hold the catalog lock.
void apply_tags_folder(const DbHandle& db, const std::filesystem::path& vault, int64_t id,
                       const std::vector<std::string>& tags, std::optional<int64_t> folder);

// The name of a clipped video: the trimmed title cut to 120 characters, ".",
// the extension; else the last path segment of the address as written; else
// nothing.
std::optional<std::string> video_name(std::string_view video_url, std::string_view title, std::string_view ext);

// Words of a text: runs between white space.
size_t word_count(std::string_view text);

}  // namespace clipper
