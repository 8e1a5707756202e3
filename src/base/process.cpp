// Spawning a child under a time limit; see process.hpp. posix_spawn keeps the
// parent's memory out of the child (no fork of a large process), and the child
// leads a process group of its own so that one kill ends every process it made.
#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>

extern char** environ;

namespace process {

namespace {

// How often a running program is asked whether it has ended.
constexpr auto kPollEvery = std::chrono::milliseconds(50);

struct FileActions {
  posix_spawn_file_actions_t a;
  FileActions() { posix_spawn_file_actions_init(&a); }
  ~FileActions() { posix_spawn_file_actions_destroy(&a); }
};
struct SpawnAttr {
  posix_spawnattr_t a;
  SpawnAttr() { posix_spawnattr_init(&a); }
  ~SpawnAttr() { posix_spawnattr_destroy(&a); }
};

void kill_group(pid_t pid) {
  // The tool leads its own group: its children (a shell's sleep, a decoder's
  // workers in other processes) end with it.
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool run_with_timeout(const Command& cmd, double seconds) {
  if (cmd.argv.empty() || !std::filesystem::path(cmd.argv[0]).is_absolute()) return false;
  int out_pipe[2] = {-1, -1};
  if (cmd.output) {
    cmd.output->clear();
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return false;
  }
  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.a, 0, "/dev/null", O_RDONLY, 0);
  if (cmd.output) {
    posix_spawn_file_actions_adddup2(&fa.a, out_pipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa.a, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa.a, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa.a, 3);
  SpawnAttr at;
  sigset_t none, dflt;
  sigemptyset(&none);
  sigemptyset(&dflt);
  sigaddset(&dflt, SIGPIPE);
  sigaddset(&dflt, SIGCHLD);
  posix_spawnattr_setsigmask(&at.a, &none);
  posix_spawnattr_setsigdefault(&at.a, &dflt);
  posix_spawnattr_setpgroup(&at.a, 0);
  posix_spawnattr_setflags(&at.a, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0], &fa.a, &at.a, argv.data(), environ);
  if (cmd.output) ::close(out_pipe[1]);
  if (rc != 0) {
    if (cmd.output) ::close(out_pipe[0]);
    return false;
  }

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                           std::max(0.0, seconds)));
  auto left_ms = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return ms < 0 ? 0 : int(std::min<int64_t>(ms, kPollEvery.count()));
  };

  // Standard output is drained while the tool runs, so it never blocks on a
  // full pipe; it is read to its end before the exit status counts.
  bool failed = false;
  if (cmd.output) {
    int fd = out_pipe[0];
    std::array<char, 65536> buf;
    while (true) {
      if (Clock::now() >= deadline) {
        failed = true;
        break;
      }
      pollfd p{fd, POLLIN, 0};
      int n = ::poll(&p, 1, left_ms());
      if (n < 0 && errno != EINTR) {
        failed = true;
        break;
      }
      if (n <= 0) continue;
      ssize_t got = ::read(fd, buf.data(), buf.size());
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        failed = true;
        break;
      }
      if (got == 0) break;
      if (cmd.output->size() + size_t(got) > cmd.output_cap) {
        failed = true;
        break;
      }
      cmd.output->append(buf.data(), size_t(got));
    }
    ::close(fd);
  }
  if (!failed) {
    while (true) {
      int status = 0;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      if (r < 0 && errno != EINTR) break;
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(left_ms() > 0 ? left_ms() : 1));
    }
  }
  kill_group(pid);
  return false;
}

}  // namespace process
