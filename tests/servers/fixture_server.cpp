// The loopback fixture server; see fixture_server.hpp.
#include "fixture_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace fixture {

namespace {

bool iequal(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal reads as many characters from `b` as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    default: return "Status";
  }
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, so the loop drops what was taken and goes on.
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Waits `ms`; false as soon as the client has closed its side.
bool pause_unless_closed(int fd, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return true;
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    // Waits in slices of at most 50 ms, after which the time left is worked out again from the
    // fixed end.
    int r = ::poll(&p, 1, static_cast<int>(std::min<long>(left, 50)));
    if (r > 0) {
      if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return false;
      char c;
      // Peeking leaves the byte in the socket for serve to read as part of the next request. A
      // result of 0 means the client has closed its side.
      ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0) return false;
      if (n > 0) {  // a pipelined request; nothing more to learn, wait on
        // With unread data poll returns at once, so without this sleep the loop would spin until
        // the pause is over.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long>(left, 50)));
      }
    }
  }
}

}  // namespace

std::string Logged::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return v;
  return "";
}

Server::Server(std::string host) : host_(std::move(host)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1 || (ntohl(addr.sin_addr.s_addr) >> 24) != 127)
    throw std::runtime_error("fixture server: loopback addresses only");
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("fixture server: cannot listen");
  // Reads the address back, since the port chosen by the system is known only after bind.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, so the thread finds a socket that is already listening.
  acceptor_ = std::thread([this] { accept_loop(); });
}

Server::~Server() {
  // Set before the listening socket is shut down: accept_loop wakes with an error and must then
  // see the flag to return.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  // Once the acceptor has ended, no further worker or descriptor can be added, so the lists taken
  // below are complete.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // Wakes workers blocked in recv or poll. A worker takes its descriptor off this list before
    // closing it, so no number here can already belong to another socket.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out so that they are joined without the lock, which each worker needs
    // in order to finish.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::string Server::url(std::string_view path) const {
  return "http://" + host_ + ":" + std::to_string(port_) + std::string(path);
}

void Server::page(const std::string& path, std::string body, std::string type) {
  answer(path, Answer{200, {{"Content-Type", std::move(type)}}, std::move(body), {}});
}

void Server::answer(const std::string& path, Answer a, const std::string& method) {
  handle(path, [a = std::move(a)](const Logged&) { return a; }, method);
}

void Server::handle(const std::string& path, std::function<Answer(const Logged&)> f, const std::string& method) {
  std::lock_guard lock(mutex_);
  // The key is "HEAD /a" for one method and " /a" for every method. Registering the same pair
  // again replaces the earlier handler.
  routes_[method + " " + path] = std::move(f);
}

std::vector<Logged> Server::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

size_t Server::hits(std::string_view path) const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::count_if(log_.begin(), log_.end(), [&](const Logged& l) {
    // For "/a?x=1" the path compared is "/a". Without a query find gives npos, and substr then
    // keeps the whole target.
    return std::string_view(l.target).substr(0, l.target.find('?')) == path;
  }));
}

// A route for the exact method wins over one for every method. The handler is returned as a copy
// and called without the lock, so it may call log() or hits(), which lock the same mutex.
std::function<Answer(const Logged&)> Server::route(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mutex_);
  if (auto it = routes_.find(method + " " + path); it != routes_.end()) return it->second;
  if (auto it = routes_.find(" " + path); it != routes_.end()) return it->second;
  return nullptr;
}

void Server::accept_loop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Held over both additions, so the new worker cannot get through its own cleanup before its
    // descriptor and thread are recorded. Finished threads stay in workers_ until the destructor
    // joins them.
    std::lock_guard lock(mutex_);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void Server::serve(int fd) {
  // Lives as long as the connection: bytes read past the end of one request are the start of the
  // next.
  std::string buffer;
  auto finish = [&] {
    {
      std::lock_guard lock(mutex_);
      // Removed before the close, because the system may reuse the number at once and the
      // destructor would then shut down a stranger's socket.
      open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    }
    ::close(fd);
  };
  while (!stopping_) {
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      char chunk[4096];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      // A client that closes between requests ends here, and so does one that stops within a head;
      // such an unfinished request is not logged.
      if (n <= 0) return finish();
      buffer.append(chunk, static_cast<size_t>(n));
    }
    std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    Logged req;
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so six characters from position 4 give
    // "/a?x=1".
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    // A head without header lines has no line break. Starting at its end skips the loop, where
    // npos + 2 would wrap round to 1.
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    size_t request_body = 0;
    while (pos < head.size()) {
      size_t next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(pos, next - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon), value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (iequal(name, "content-length")) request_body = std::stoul(value);
        req.headers.emplace_back(name, value);
      }
      pos = next + 2;
    }
    // Part of the body may have come in with the head, so only the rest is awaited. Without a
    // Content-Length the count is 0 and the body stays empty.
    while (buffer.size() < request_body) {
      char chunk[4096];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return finish();
      buffer.append(chunk, static_cast<size_t>(n));
    }
    req.body = buffer.substr(0, request_body);
    buffer.erase(0, request_body);

    std::string path = req.target.substr(0, req.target.find('?'));
    auto f = route(req.method, path);
    Answer a = f ? f(req) : Answer{404, {{"Content-Type", "text/plain"}}, "not found", {}};
    bool keep_open = a.raw.empty();
    if (!a.raw.empty()) {
      std::string sent;
      for (const Step& step : a.raw) {
        if (!send_all(fd, step.bytes)) {
          req.client_closed = true;
          break;
        }
        // Reached only when the whole step went out, so a step cut short adds nothing to the
        // count.
        sent += step.bytes;
        if (step.pause_ms > 0 && !pause_unless_closed(fd, step.pause_ms)) {
          req.client_closed = true;
          break;
        }
      }
      // The head may be spread over several steps, so its end is looked for in the joined bytes.
      // If a head and then "hello world" go out, the count is 11; if the client leaves in the
      // pause between them, it is 0.
      size_t head_end = sent.find("\r\n\r\n");
      req.body_bytes_sent = head_end == std::string::npos ? 0 : sent.size() - head_end - 4;
    } else {
      std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) + "\r\n";
      bool has_length = false;
      for (const auto& [k, v] : a.headers) {
        out += k + ": " + v + "\r\n";
        has_length = has_length || iequal(k, "content-length") || iequal(k, "transfer-encoding");
      }
      // Gives a kept-open connection a way to mark the end of the answer. A HEAD answer also
      // states the size of the body that it leaves out.
      if (!has_length) out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
      out += "\r\n";
      bool with_body = req.method != "HEAD";
      if (with_body) out += a.body;
      // Logged before the answer goes out: a client that has read the answer
      // then finds its request in the log.
      size_t entry;
      {
        std::lock_guard lock(mutex_);
        // An index stays right while other workers append, as entries are never removed; a
        // reference could dangle when the vector grows.
        entry = log_.size();
        log_.push_back(req);
      }
      bool closed = !send_all(fd, out);
      std::lock_guard lock(mutex_);
      log_[entry].client_closed = closed;
      // All or nothing: if sending failed part way, the count is 0. Success means that the system
      // took the bytes, not that the client read them.
      log_[entry].body_bytes_sent = with_body && !closed ? a.body.size() : 0;
    }
    if (!a.raw.empty()) {
      std::lock_guard lock(mutex_);
      // Logged after the steps because both client_closed and the byte count are settled by then.
      log_.push_back(std::move(req));
    }
    // A raw answer may state a false length or none, so closing is what marks its end.
    if (!keep_open) {
      ::shutdown(fd, SHUT_WR);
      return finish();
    }
  }
  finish();
}

}  // namespace fixture
