// A loopback HTTP/1.1 server for the web tests: pages and scripted answers by
// path (and method), a raw mode that writes exactly the bytes given (lying
// lengths, hand-made chunks) with pauses between them, and a log of every
// request with how many body bytes went out before the client hung up.
//
//   fixture::Server server;                       // 127.0.0.1, a free port
//   server.page("/a", "<title>A</title>");
//   server.answer("/big", {.raw = {{"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", 2000}, {"hello world"}}});
//   net::send(client, {.url = server.url("/a")});
//   server.log();                                 // what arrived, in order
//
// It listens on one address of 127.0.0.0/8 only and answers each connection on
// a thread of its own; keep-alive connections are served until the client
// closes them. Raw answers close the connection after their last step.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace fixture {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Bytes written as they are, then a pause that ends early when the client closes.
struct Step {
  std::string bytes;
  int pause_ms = 0;
};

struct Answer {
  int status = 200;
  Headers headers;  // Content-Length is added unless given, or Transfer-Encoding is
  std::string body;
  std::vector<Step> raw;  // when not empty: written in place of the above
};

struct Logged {
  std::string method;
  std::string target;  // path and query as requested
  Headers headers;
  std::string body;  // the request's body
  size_t body_bytes_sent = 0;  // bytes of the answer after its head
  bool client_closed = false;  // the client hung up before the answer was all out
  // The first value of a request header (any letter case), or "".
  std::string header(std::string_view name) const;
};

class Server {
 public:
  explicit Server(std::string host = "127.0.0.1");
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  const std::string& host() const { return host_; }
  // "http://host:port" + path.
  std::string url(std::string_view path) const;

  // A 200 page with this body and content type.
  void page(const std::string& path, std::string body, std::string type = "text/html; charset=utf-8");
  // A fixed answer for every method, or for one method ("HEAD") only.
  void answer(const std::string& path, Answer a, const std::string& method = "");
  // An answer made per request.
  void handle(const std::string& path, std::function<Answer(const Logged&)> f, const std::string& method = "");

  // Requests so far, in arrival order. A plain answer's request is logged just
  // before the answer goes out; a raw answer's once its last step is out (or
  // the client hung up), so that its counts are final.
  std::vector<Logged> log() const;
  // Requests so far whose path (query left out) is `path`.
  size_t hits(std::string_view path) const;

 private:
  void accept_loop();
  void serve(int fd);
  std::function<Answer(const Logged&)> route(const std::string& method, const std::string& path) const;

  std::string host_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::map<std::string, std::function<Answer(const Logged&)>> routes_;  // "METHOD path" or " path"
  std::vector<Logged> log_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
};

}  // namespace fixture
