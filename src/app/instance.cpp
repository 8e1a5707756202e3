// The single-instance lock and the present request; see instance.hpp.
//
// The request travels over an abstract Unix socket named after the configuration
// folder: no file to go stale, no path-length limit. Only processes of the same
// user are listened to.
#include "app/instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>

#include "base/logger.hpp"

namespace instance {

namespace {

// claim decides by a file lock which process is the one; the socket only carries the request to
// show that process's window. The winner goes on to listen, whose detached thread takes
// connections one at a time, while a later start calls ask_present. Both ends build the socket
// name through address, so the configuration path is all they need to share.
constexpr std::string_view kRequest = "present\n";
constexpr int kAskAttempts = 20;
constexpr auto kAskPause = std::chrono::milliseconds(100);

// The leading NUL puts the name in the abstract namespace, where the name is exactly the bytes
// that length covers and has no terminator. Here that is 2 bytes of family, the NUL and a 35-byte
// name, 38 in all; passing sizeof addr instead would name a different socket.
sockaddr_un address(const fs::path& config, socklen_t& length) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(config, ec);
  // Resolving links first lets two spellings of one folder hash to the same name; if that fails,
  // the path is hashed as given.
  std::string key = (ec ? config : canonical).native();
  std::string name = fmt::format("com.quolet.corvane.{:016x}", XXH3_64bits(key.data(), key.size()));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  addr.sun_path[0] = '\0';
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return addr;
}

}  // namespace

std::expected<bool, std::string> claim(const fs::path& config) {
  fs::path file = config / "corvane.lock";
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(fmt::format("Could not open {}: {}", file.string(), std::strerror(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // close may overwrite errno, so it is saved before the descriptor goes.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return false;
    return std::unexpected(fmt::format("Could not lock {}: {}", file.string(), std::strerror(err)));
  }
  // The descriptor stays open (and the lock held) until the process ends.
  return true;
}

bool ask_present(const fs::path& config) {
  socklen_t length = 0;
  sockaddr_un addr = address(config, length);
  // Connecting fails until the other process has reached listen, hence up to 20 tries, 100 ms
  // apart, each on a fresh socket.
  for (int attempt = 0; attempt < kAskAttempts; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), length) == 0) {
      // True means the 8 bytes were handed over, not that a window has appeared.
      bool sent = ::write(fd, kRequest.data(), kRequest.size()) == static_cast<ssize_t>(kRequest.size());
      ::close(fd);
      return sent;
    }
    ::close(fd);
    std::this_thread::sleep_for(kAskPause);
  }
  return false;
}

void listen(const fs::path& config, std::function<void()> on_present) {
  socklen_t length = 0;
  sockaddr_un addr = address(config, length);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The process carries on without a listener if any step fails; later starts then get false from
  // ask_present.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0 || ::listen(fd, 4) != 0) {
    logger::warn("Corvane", "single-instance listener unavailable: {}", std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return;
  }
  std::thread([fd, on_present = std::move(on_present)] {
    for (;;) {
      int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR) continue;
        return;
      }
      ucred peer{};
      socklen_t len = sizeof peer;
      bool same_user = ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::getuid();
      char buf[16] = {};
      ssize_t n = same_user ? ::read(client, buf, sizeof buf - 1) : 0;
      ::close(client);
      if (n > 0 && std::string_view(buf, static_cast<size_t>(n)) == kRequest) on_present();
    }
  }).detach();
}

}  // namespace instance
