// Child processes of screen capture. Unlike process::run_with_timeout, a
// capture waits as long as the user takes to choose an area, keeps the child's
// standard error (it carries the reason of a failure) and lets a later capture
// end it.
#include "capture/capture_helper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "capture/capture.hpp"

extern char** environ;

namespace capture::helper {

namespace {

constexpr size_t kOutputCap = 1 << 20;

std::mutex running_mutex;
// Children that have not been reaped yet. A pid leaves the set before it is
// reaped, so a signal sent through the set can never reach a reused pid.
std::set<pid_t> running;

std::string errno_text(int e) { return std::strerror(e); }

void drain(int out_fd, int err_fd, Outcome& o) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open = 2;
  char buf[8192];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        if (sinks[i]->size() < kOutputCap) sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

std::expected<Outcome, std::string> run(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return std::unexpected("No such file or directory");
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out_pipe[0]), ::close(out_pipe[1]);
    return std::unexpected(errno_text(e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // A group of its own, so that ending it also ends anything it started (which
  // would otherwise hold its output open).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc;
  {
    std::lock_guard guard(running_mutex);
    rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    if (rc == 0) running.insert(pid);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]), ::close(err_pipe[0]);
    return std::unexpected(errno_text(rc));
  }
  Outcome o;
  drain(out_pipe[0], err_pipe[0], o);
  ::close(out_pipe[0]), ::close(err_pipe[0]);
  // Wait without reaping, leave the set, then reap.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard guard(running_mutex);
    running.erase(pid);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

void end_running() {
  std::lock_guard guard(running_mutex);
  // Each pid leads its own group and is not reaped while it is in the set.
  for (pid_t pid : running) ::kill(-pid, SIGTERM);
}

}  // namespace capture::helper

namespace capture {

namespace {
std::mutex helper_mutex;
fs::path helper_override;
}  // namespace

void set_helper_path(fs::path helper) {
  std::lock_guard guard(helper_mutex);
  helper_override = std::move(helper);
}

fs::path helper_path() {
  {
    std::lock_guard guard(helper_mutex);
    if (!helper_override.empty()) return helper_override;
  }
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "corvane_capture";  // not absolute: fails to start
  return self.parent_path() / "corvane_capture";
}

bool permission_allowed() {
  auto r = helper::run({helper_path().string(), "--probe"});
  return r && r->status == 0;
}

}  // namespace capture
