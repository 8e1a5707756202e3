// Loopback HTTP for the page's videos; see media_relay.hpp.
#include "shell/media_relay.hpp"

#include <gio/gio.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/http_server.hpp"
#include "base/logger.hpp"
#include "base/util.hpp"
#include "shell/asset_scope.hpp"
#include "shell/gtk_app.hpp"

namespace shell::media_relay {

namespace {

// Lives on the heap at a fixed address from start() to stop(): the request handler and the server
// thread both hold a raw pointer to it, so it may be destroyed only after the thread has been
// joined.
struct Running {
  std::unique_ptr<http_server::Server> server;
  std::thread thread;
  std::string token;
  std::string host;  // "127.0.0.1:<port>"
};

// Guards the g_running pointer, not the fields behind it. Token and host are set before the thread
// starts and not changed afterwards, so serve() reads them without the lock.
std::mutex g_mutex;
Running* g_running = nullptr;

std::string hex(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Same-length comparison whose time does not depend on where the texts differ.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differing bits pile up in diff and cannot be cleared by later matches: 'a' against 'c' is 0x61
  // ^ 0x63 = 0x02, so the result stays nonzero.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Guesses from the file name alone, since no content is passed; a name GLib cannot map to a MIME
// type gets the generic binary one.
std::string media_type(const std::string& path) {
  gboolean uncertain = FALSE;
  gchar* type = g_content_type_guess(path.c_str(), nullptr, 0, &uncertain);
  gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
  std::string out = mime ? mime : "application/octet-stream";
  g_free(mime);
  g_free(type);
  return out;
}

void serve(const Running& run, const httplib::Request& req, httplib::Response& res) {
  std::string rest;
  if (!take_token(req.target, run.token, rest) || req.get_header_value("Host") != run.host) {
    res.status = 403;
    return;
  }
  auto file = asset_scope().resolve(rest);
  if (!file) {
    logger::warn("Corvane::shell", "media refused: {}", file.error());
    // The status hangs on this exact error text: rewording it in the resolver would turn a missing
    // file's 404 into 403.
    res.status = file.error() == "Asset not found" ? 404 : 403;
    return;
  }
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(*file, ec);
  // Shared because the content provider below keeps the file open after serve() returns. A
  // shared_ptr runs its deleter even for a null pointer, hence the check before fclose.
  std::shared_ptr<FILE> in(std::fopen(file->c_str(), "rb"), [](FILE* f) {
    if (f) std::fclose(f);
  });
  if (ec || !in) {
    res.status = 404;
    return;
  }
  // The page's video element asks with crossorigin="anonymous" so that a frame
  // can be drawn and saved.
  res.set_header("Access-Control-Allow-Origin", std::string(kAppOrigin.substr(0, kAppOrigin.size() - 1)));
  res.set_header("Cache-Control", "no-store");
  // cpp-httplib answers a Range header from the provider (206 and Content-Range).
  res.set_content_provider(static_cast<size_t>(size), media_type(file->string()),
                           [in](size_t offset, size_t length, httplib::DataSink& sink) {
                             char buffer[64 * 1024];
                             // Each call seeks for itself, as the provider's calls share one file
                             // position. A length of 150,000 is then sent as 65,536, 65,536 and
                             // 18,928 bytes.
                             if (std::fseek(in.get(), static_cast<long>(offset), SEEK_SET) != 0) return false;
                             while (length > 0) {
                               const size_t want = std::min(length, sizeof buffer);
                               const size_t got = std::fread(buffer, 1, want, in.get());
                               // Nothing read while bytes are still owed, as when the file shrank
                               // after its size was taken, ends the transfer instead of looping
                               // forever.
                               if (got == 0) return false;
                               if (!sink.write(buffer, got)) return false;
                               length -= got;
                             }
                             return true;
                           });
}

}  // namespace

// With token "abc", "/abc/%2Fv%2Fa.mp4?x=1" leaves "/%2Fv%2Fa.mp4" in `rest`; "/abc" fails for
// lack of a second slash, and "/abc/" fails because only "/" remains.
bool take_token(std::string_view target, std::string_view token, std::string& rest) {
  if (!target.starts_with('/')) return false;
  target.remove_prefix(1);
  const size_t slash = target.find('/');
  if (slash == std::string_view::npos || !same_secret(target.substr(0, slash), token)) return false;
  rest = std::string(target.substr(slash));
  // Cut before any decoding, so a "?" or "#" belonging to a file name survives as %3F or %23.
  if (const size_t query = rest.find_first_of("?#"); query != std::string::npos) rest.resize(query);
  return rest.size() > 1;
}

bool start() {
  std::lock_guard lock(g_mutex);
  if (g_running) return true;
  // A paused video leaves its connection unread for as long as the user looks.
  http_server::Limits limits;
  limits.idle_time = std::chrono::seconds(60);
  limits.stall_time = std::chrono::seconds(120);
  limits.workers = 16;
  auto run = std::make_unique<Running>();
  run->server = std::make_unique<http_server::Server>(limits);
  uint8_t secret[32];
  util::random_bytes(secret);
  run->token = hex(secret);
  const int port = run->server->bind_loopback_any();
  // No thread exists yet and g_running is still null, so a later call can try again.
  if (port <= 0) {
    logger::warn("Corvane::shell", "media relay: no loopback port could be bound; videos use the asset scheme");
    return false;
  }
  run->host = fmt::format("127.0.0.1:{}", port);
  Running* self = run.get();
  run->server->Get(".*", [self](const httplib::Request& req, httplib::Response& res) { serve(*self, req, res); });
  run->thread = std::thread([self] { self->server->serve(); });
  g_running = run.release();
  return true;
}

void stop() {
  std::unique_ptr<Running> run;
  {
    // Only the pointer is taken under the lock. The wait for the thread happens outside it, so
    // base() is not held up meanwhile, and a second stop() finds null and returns.
    std::lock_guard lock(g_mutex);
    run.reset(g_running);
    g_running = nullptr;
  }
  if (!run) return;
  // Must come before the join, which waits for serve() to return.
  run->server->stop();
  if (run->thread.joinable()) run->thread.join();
}

std::string base() {
  std::lock_guard lock(g_mutex);
  return g_running ? fmt::format("http://{}/{}/", g_running->host, g_running->token) : std::string();
}

}  // namespace shell::media_relay
