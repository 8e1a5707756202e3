// The loopback HTTP server's connections; see http_server.hpp.
#include "base/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/logger.hpp"
#include "base/memory.hpp"
#include "base/util.hpp"

namespace http_server {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = "Corvane::http";

// Descriptors kept free for everything else the process opens (the catalog,
// files being imported, the pool's own connections) when waiting connections
// are counted against the limit.
constexpr rlim_t kReservedDescriptors = 512;
// Reads of the request head go through a buffer this large; body reads of at
// least this size go straight to the caller.
constexpr size_t kReadBuffer = 16 << 10;
// A body left unread after an answer (a refusal) is read and thrown away when
// it is at most this large, so that a client that sends its whole request
// before reading can read the refusal; a larger one ends the connection unread.
constexpr uint64_t kDiscardBytes = uint64_t{64} << 20;

int millis_until(Clock::time_point t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return left <= 0 ? 0 : int(std::min<long long>(left, 1 << 30));
}

// Waits until `fd` is ready for `events` or `until` passes. True when ready.
bool wait_for(int fd, short events, Clock::time_point until) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, millis_until(until));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Where a request head ends (after its blank line) within `data`, searching from
// `from`; 0 when it has not ended yet.
size_t head_end(std::string_view data, size_t from) {
  for (size_t i = from; i < data.size(); ++i) {
    if (data[i] != '\n') continue;
    if (i >= 1 && data[i - 1] == '\n') return i + 1;
    if (i >= 2 && data[i - 1] == '\r' && data[i - 2] == '\n') return i + 1;
  }
  return 0;
}

// `head` with the header lines named in `order` (any letter case) moved to the
// front, in that order; the rest keep theirs.
std::string order_headers(std::string_view head, const std::vector<std::string>& order) {
  const size_t first = head.find("\r\n");
  const size_t end = head.rfind("\r\n\r\n");
  if (first == std::string_view::npos || end == std::string_view::npos || end < first) return std::string(head);
  std::vector<std::string_view> lines;
  for (size_t at = first + 2; at < end + 2;) {
    const size_t next = head.find("\r\n", at);
    lines.push_back(head.substr(at, next - at));
    at = next + 2;
  }
  auto named = [](std::string_view line, std::string_view name) {
    return line.size() > name.size() && line[name.size()] == ':' &&
           util::ascii_lower(line.substr(0, name.size())) == util::ascii_lower(name);
  };
  std::string out(head.substr(0, first + 2));
  std::vector<bool> used(lines.size(), false);
  for (const auto& name : order)
    for (size_t i = 0; i < lines.size(); ++i)
      if (!used[i] && named(lines[i], name)) {
        used[i] = true;
        out.append(lines[i]).append("\r\n");
      }
  for (size_t i = 0; i < lines.size(); ++i)
    if (!used[i]) out.append(lines[i]).append("\r\n");
  out.append("\r\n");
  return out;
}

// Runs each job on the calling thread: the accept loop hands a new connection
// to `process_and_close_socket`, which only starts watching it.
class InlineQueue : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

// One request's side of a connection as cpp-httplib reads and writes it. Reads
// never go past the request (its head, then the body its headers announce), so
// the next request stays in the socket for the watcher; they must end within
// the request's time limit.
class RequestStream : public httplib::Stream {
 public:
  RequestStream(int fd, size_t head_bytes, const Limits& limits, const std::vector<std::string>& header_order)
      : fd_(fd), limits_(limits), header_order_(header_order), allowed_(head_bytes), head_bytes_(head_bytes),
        deadline_(Clock::now() + limits.body_time) {}

  // The headers are read: the body may follow, up to `length` bytes; a chunked
  // body (no length) may not be read to its end by the handler.
  void allow_body(std::optional<uint64_t> length) {
    if (length) {
      allowed_ = head_bytes_ + *length;
      body_known_ = true;
    } else {
      allowed_ = SIZE_MAX;
    }
  }
  // Whether every byte the request announced was read.
  bool body_read() const { return delivered_ == allowed_; }
  // Reads what is left of a body of known length and throws it away, when at
  // most `limit` bytes are left. True when the whole body is then read.
  bool discard_rest(uint64_t limit) {
    if (!body_known_ || allowed_ - delivered_ > limit) return false;
    buffered_ = filled_ = 0;
    std::array<char, kReadBuffer> scratch;
    while (delivered_ < allowed_)
      if (read(scratch.data(), scratch.size()) <= 0) return false;
    return true;
  }
  size_t read_bytes() const { return delivered_; }
  size_t written_bytes() const { return written_; }

  bool is_readable() const override {
    return buffered_ < filled_ || wait_for(fd_, POLLIN, stall_deadline());
  }
  bool is_writable() const override {
    if (!wait_for(fd_, POLLOUT, stall_deadline())) return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n != 0;  // 0: the other side has closed
  }

  ssize_t read(char* ptr, size_t size) override {
    if (buffered_ < filled_) {
      size_t n = std::min(size, filled_ - buffered_);
      std::memcpy(ptr, buffer_.data() + buffered_, n);
      buffered_ += n;
      return ssize_t(n);
    }
    const size_t left = allowed_ - delivered_;
    if (left == 0 || size == 0) return 0;
    const bool direct = size >= kReadBuffer;
    char* into = direct ? ptr : buffer_.data();
    const size_t want = std::min(left, direct ? size : kReadBuffer);
    for (;;) {
      if (!wait_for(fd_, POLLIN, stall_deadline())) return -1;
      ssize_t n = ::recv(fd_, into, want, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return n;
      delivered_ += size_t(n);
      if (direct) return n;
      filled_ = size_t(n);
      buffered_ = 0;
      return read(ptr, size);
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    // cpp-httplib writes an answer's head (status line and headers) in one
    // piece, its headers sorted by name; some answers must name theirs in a
    // set order.
    std::string ordered;
    if (!head_written_ && std::string_view(ptr, size).starts_with("HTTP/1.")) {
      const bool interim = size > 9 && ptr[9] == '1';
      if (!interim) {
        head_written_ = true;
        if (!header_order_.empty()) {
          ordered = order_headers(std::string_view(ptr, size), header_order_);
          if (ordered.size() == size) ptr = ordered.data();
        }
      }
    }
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += size_t(n);
        written_ += size_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait_for(fd_, POLLOUT, Clock::now() + limits_.stall_time)) return -1;
        continue;
      }
      return -1;
    }
    return ssize_t(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  // A read waits for the other side at most the stall time, and never past the
  // request's time limit.
  Clock::time_point stall_deadline() const { return std::min(deadline_, Clock::now() + limits_.stall_time); }

  void address(bool remote, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    int r = remote ? ::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len)
                   : ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    if (r != 0 || addr.ss_family != AF_INET) return;
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text))) ip = text;
    port = ntohs(in->sin_port);
  }

  int fd_;
  const Limits& limits_;
  const std::vector<std::string>& header_order_;
  bool head_written_ = false;
  size_t allowed_;  // bytes of this request that may be taken from the socket
  size_t head_bytes_;
  bool body_known_ = false;
  size_t delivered_ = 0;  // taken from the socket
  size_t written_ = 0;
  Clock::time_point deadline_;
  std::array<char, kReadBuffer> buffer_{};
  size_t buffered_ = 0, filled_ = 0;
};

}  // namespace

// The connections that wait for a request head, watched by one epoll thread.
struct Server::Impl {
  struct Waiting {
    uint64_t seq = 0;            // order of arrival, for closing the oldest
    Clock::time_point since;     // when it started waiting
    Clock::time_point deadline;  // idle or head limit, whichever applies
    size_t scanned = 0;          // bytes of the head already searched
  };

  Server& server;
  Limits limits;
  httplib::ThreadPool pool;
  int epoll = -1;
  int wake = -1;
  int listener = -1;
  size_t cap = 1024;
  std::atomic<bool> stopping{false};
  std::thread watcher;
  std::vector<std::string> header_order;

  std::mutex mutex;
  uint64_t next_seq = 1;
  std::unordered_map<int, Waiting> waiting;
  std::set<std::pair<Clock::time_point, int>> by_deadline;
  std::map<uint64_t, int> by_age;

  Impl(Server& s, Limits l) : server(s), limits(l), pool(l.workers) {
    epoll = ::epoll_create1(EPOLL_CLOEXEC);
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = UINT64_MAX;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &ev);
    watcher = std::thread([this] { watch(); });
  }

  ~Impl() {
    stopping = true;
    poke();
    if (watcher.joinable()) watcher.join();
    pool.shutdown();
    std::lock_guard lock(mutex);
    for (auto& [fd, w] : waiting) ::close(fd);
    ::close(epoll);
    ::close(wake);
  }

  void poke() {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof(one));
  }

  // REQUIRES: `mutex` held.
  void forget(int fd) {
    auto it = waiting.find(fd);
    if (it == waiting.end()) return;
    by_deadline.erase({it->second.deadline, fd});
    by_age.erase(it->second.seq);
    waiting.erase(it);
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
  }

  // REQUIRES: `mutex` held.
  void drop(int fd) {
    forget(fd);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  // Starts watching `fd` for its next request head.
  void wait(int fd) {
    std::lock_guard lock(mutex);
    if (stopping) {
      ::close(fd);
      return;
    }
    // A flood of waiting connections must not use up the descriptors: the one
    // waiting longest goes first, so that a new client is still served.
    while (waiting.size() >= cap && !by_age.empty()) drop(by_age.begin()->second);
    Waiting w;
    w.seq = next_seq++;
    w.since = Clock::now();
    w.deadline = w.since + limits.idle_time;
    waiting[fd] = w;
    by_deadline.insert({w.deadline, fd});
    by_age[w.seq] = fd;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = (w.seq << 32) | uint32_t(fd);
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
      drop(fd);
      return;
    }
    poke();
  }

  // Called when `fd` may have more of its head. Hands it to a pool thread when
  // the head is complete; closes it when the other side has gone or the head
  // is too large.
  void look(int fd, uint64_t seq, std::vector<char>& peek) {
    size_t head = 0;
    {
      std::lock_guard lock(mutex);
      auto it = waiting.find(fd);
      if (it == waiting.end() || (it->second.seq & 0xffffffff) != (seq & 0xffffffff)) return;
      ssize_t n = ::recv(fd, peek.data(), peek.size(), MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return drop(fd);
      if (n < 0) return;
      Waiting& w = it->second;
      head = head_end(std::string_view(peek.data(), size_t(n)), w.scanned > 2 ? w.scanned - 2 : 0);
      if (head == 0) {
        if (size_t(n) >= limits.max_head_bytes) return drop(fd);
        w.scanned = size_t(n);
        // Bytes have come: the head as a whole now has its own, longer limit.
        const auto deadline = w.since + limits.head_time;
        if (deadline != w.deadline) {
          by_deadline.erase({w.deadline, fd});
          w.deadline = deadline;
          by_deadline.insert({w.deadline, fd});
        }
        return;
      }
      forget(fd);
    }
    pool.enqueue([this, fd, head] { server.serve_one(fd, head); });
  }

  void watch() {
    std::vector<char> peek(limits.max_head_bytes);
    std::vector<epoll_event> events(256);
    while (!stopping) {
      int timeout = -1;
      {
        std::lock_guard lock(mutex);
        if (!by_deadline.empty()) timeout = millis_until(by_deadline.begin()->first);
      }
      int n = ::epoll_wait(epoll, events.data(), int(events.size()), timeout);
      if (n < 0 && errno != EINTR) {
        logger::error(kTarget, "epoll_wait: {}", std::strerror(errno));
        return;
      }
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == UINT64_MAX) {
          uint64_t count;
          while (::read(wake, &count, sizeof(count)) > 0) {
          }
          continue;
        }
        const int fd = int(events[i].data.u64 & 0xffffffff);
        look(fd, events[i].data.u64 >> 32, peek);
      }
      std::lock_guard lock(mutex);
      const auto now = Clock::now();
      while (!by_deadline.empty() && by_deadline.begin()->first <= now) drop(by_deadline.begin()->second);
    }
  }
};

Server::Server(Limits limits) : impl_(std::make_unique<Impl>(*this, limits)) {
  new_task_queue = [] { return new InlineQueue(); };
  // What the answers' Keep-Alive header announces.
  set_keep_alive_timeout(std::max<time_t>(1, std::chrono::ceil<std::chrono::seconds>(limits.idle_time).count()));
  set_socket_options([impl = impl_.get()](socket_t sock) {
    // No SO_REUSEPORT: no other process may bind this port beside us and take
    // some of our connections.
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    impl->listener = sock;
  });
}

Server::~Server() {
  stop();
  impl_.reset();
}

bool Server::bind_loopback(int port) {
  if (!raise_descriptor_limit() || !bind_to_port("127.0.0.1", port)) return false;
  listen_deeper();
  return true;
}

int Server::bind_loopback_any() {
  if (!raise_descriptor_limit()) return -1;
  const int port = bind_to_any_port("127.0.0.1");
  if (port <= 0) return -1;
  listen_deeper();
  return port;
}

void Server::listen_deeper() {
  // cpp-httplib listens with a backlog of 5: under a burst of connections a new
  // client's first packet would be dropped and retried a second later.
  if (impl_->listener >= 0) (void)::listen(impl_->listener, SOMAXCONN);
}

bool Server::raise_descriptor_limit() {
  // Each waiting connection is one descriptor: the soft limit (often 1,024)
  // would be reached long before the watcher minds them.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    if (lim.rlim_cur < lim.rlim_max) {
      lim.rlim_cur = lim.rlim_max;
      (void)::setrlimit(RLIMIT_NOFILE, &lim);
      (void)::getrlimit(RLIMIT_NOFILE, &lim);
    }
    impl_->cap = lim.rlim_cur > 2 * kReservedDescriptors ? size_t(lim.rlim_cur - kReservedDescriptors)
                                                         : size_t(lim.rlim_cur / 2);
  }
  return true;
}

void Server::set_header_order(std::vector<std::string> names) { impl_->header_order = std::move(names); }

bool Server::serve() { return listen_after_bind(); }

bool Server::listen_loopback(int port) { return bind_loopback(port) && serve(); }

bool Server::process_and_close_socket(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  impl_->wait(sock);
  return true;
}

void Server::serve_one(socket_t sock, size_t head_bytes) {
  RequestStream stream(sock, head_bytes, impl_->limits, impl_->header_order);
  bool connection_closed = false;
  bool chunked = false;
  const bool ok = process_request(stream, false, connection_closed, [&](httplib::Request& req) {
    std::optional<uint64_t> length;
    if (req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos) {
      chunked = true;
    } else {
      const std::string text = req.get_header_value("Content-Length");
      char* end = nullptr;
      errno = 0;
      const unsigned long long n = text.empty() ? 0 : std::strtoull(text.c_str(), &end, 10);
      if (text.empty() || (end && *end == '\0' && errno == 0)) length = n;
      else chunked = true;  // an unreadable length: nothing after this request is trusted
    }
    stream.allow_body(length);
  });
  memory::trim_after(std::max(stream.read_bytes(), stream.written_bytes()));
  // A body left unread (refused before reading) would be taken for the next
  // request: a small one is thrown away, a large one ends the connection unread.
  const bool clean = stream.body_read() || stream.discard_rest(kDiscardBytes);
  if (!ok || connection_closed || chunked || !clean || impl_->stopping) {
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return;
  }
  impl_->wait(sock);
}

}  // namespace http_server
