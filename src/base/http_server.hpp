// The loopback HTTP servers we run (the test bridge now, the local endpoint and
// the agent server later) face every local process and every web page the user
// opens. cpp-httplib parses requests and calls the handlers; the connections are
// ours, because its own handling gives each connection a pool thread from the
// first byte to the last: ten thousand idle connections held every thread, and
// nobody else was answered.
//
// Here a connection holds no thread while it waits. A waiting connection (new,
// or between two requests) is watched by one epoll thread; only when a whole
// request head (line and headers) has arrived does a pool thread take it, and
// it gives the connection back as soon as the answer is written. Besides:
//   - the head must arrive within `head_time` and fit in `max_head_bytes`;
//     a connection that sends nothing is closed after `idle_time`;
//   - the body must be read within `body_time`, and no read or write may wait
//     longer than `stall_time` for the other side;
//   - a request whose body was not read to its end (a refusal before reading,
//     such as a missing token or too large a call) ends its connection after the
//     answer, so the body is never read at all;
//   - when waiting connections would use up the descriptors, the one waiting
//     longest is closed;
//   - after a request or answer larger than memory::kTrimAfterBytes, the
//     allocator gives memory back.
// Handlers checking a token belong in the pre-routing handler: it runs before
// any body is read.
//
//   http_server::Server server;
//   server.set_pre_routing_handler(check_token);
//   server.Post("/x", handler);
//   if (!server.listen_loopback(port)) ...;   // blocks until stop()
//
// Thread rule: configure before listen_loopback; handlers run on pool threads.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace http_server {

struct Limits {
  // A connection that has sent nothing (new, or after an answer) for this long is closed.
  std::chrono::milliseconds idle_time{2000};
  // A request head must have arrived this long after the connection started waiting.
  std::chrono::milliseconds head_time{5000};
  // Bytes a request head may have: far more than any browser sends.
  size_t max_head_bytes = size_t{32} << 10;
  // A request body must have been read this long after its head.
  std::chrono::milliseconds body_time{120000};
  // A read or write waits at most this long for the other side.
  std::chrono::milliseconds stall_time{10000};
  // Requests handled at once (answers of slow commands and event streams each hold one).
  size_t workers = 64;
};

class Server : public httplib::Server {
 public:
  explicit Server(Limits limits = {});
  ~Server() override;

  // Binds 127.0.0.1:`port` and serves until `stop()`. Raises the soft limit of
  // open descriptors to the hard one first. False when the port cannot be bound.
  bool listen_loopback(int port);
  // Binds now and serves later with `serve()`, so that a caller can report a
  // port in use before anything else.
  bool bind_loopback(int port);
  // Binds a free port of 127.0.0.1 the system picks; the port, or -1.
  int bind_loopback_any();
  bool serve();
  // Answers name these headers first, in this order (cpp-httplib sorts them by
  // name). Before serving only.
  void set_header_order(std::vector<std::string> names);

  struct Impl;

 private:
  bool process_and_close_socket(socket_t sock) override;
  void serve_one(socket_t sock, size_t head_bytes);
  bool raise_descriptor_limit();
  void listen_deeper();

  std::unique_ptr<Impl> impl_;
};

}  // namespace http_server
