// Folder rules, the panic log and the relaunch.
#include "base/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>

#include "base/util.hpp"

extern char** environ;

namespace paths {

namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}


fs::path xdg_base(const char* var, const fs::path& home, const char* fallback) {
  // Empty and relative values both end at the fallback: XDG_CONFIG_HOME=conf still gives
  // home/.config.
  std::string v = env_or_empty(var);
  // The XDG rules ignore relative values.
  if (!v.empty() && v.front() == '/') return v;
  return home / fallback;
}

}  // namespace

std::expected<fs::path, std::string> home_dir() {
  std::string home = env_or_empty("HOME");
  if (!home.empty()) return fs::path(home);
  // getpwuid returns storage that a later call may overwrite, so the folder is copied into a path
  // at once.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::unexpected(std::string("Could not find the home folder."));
}

std::expected<fs::path, std::string> config_dir() {
  std::string over = env_or_empty("CORVANE_CONFIG_DIR");
  // The override is used exactly as given: kBundleId is not appended and a relative path is not
  // refused.
  if (!over.empty()) return fs::path(over);
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  return xdg_base("XDG_CONFIG_HOME", *home, ".config") / kBundleId;
}

std::expected<fs::path, std::string> data_dir() { return config_dir(); }

std::expected<fs::path, std::string> cache_dir() {
  std::string over = env_or_empty("CORVANE_CONFIG_DIR");
  // Reads the same variable as config_dir, so an overridden cache lies inside the overridden
  // configuration folder.
  if (!over.empty()) return fs::path(over) / "cache";
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  return xdg_base("XDG_CACHE_HOME", *home, ".cache") / kBundleId;
}

bool offline() { return env_or_empty("CORVANE_OFFLINE") == "1"; }

}  // namespace paths

namespace {

// XDG_PICTURES_DIR from ~/.config/user-dirs.dirs: "$HOME/Pictures" or an absolute path.
std::optional<std::filesystem::path> xdg_pictures(const std::filesystem::path& home) {
  std::ifstream in(home / ".config" / "user-dirs.dirs");
  std::string line;
  // A missing file leaves the stream failed, so the loop never runs and default_pictures falls
  // back to home/Pictures. A matching line with an unusable value is passed over and the search
  // goes on.
  while (std::getline(in, line)) {
    constexpr std::string_view key = "XDG_PICTURES_DIR=";
    if (!line.starts_with(key)) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // "$HOME/Bilder" loses its quotes above, then the six characters of $HOME/, leaving Bilder to
    // join to home. A leading slash left there would make the join discard home.
    if (value.starts_with("$HOME/")) return home / value.substr(6);
    if (!value.empty() && value.front() == '/') return std::filesystem::path(value);
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::filesystem::path, std::string> default_pictures() {
  if (const char* scan = std::getenv("CORVANE_SCAN_HOME")) return std::filesystem::path(scan) / "Pictures";
  auto home = paths::home_dir();
  if (!home) return std::unexpected(home.error());
  if (auto p = xdg_pictures(*home)) return *p;
  return *home / "Pictures";
}

std::filesystem::path dirs_pictures() {
  const char* home = std::getenv("HOME");
  if (!home) return ".";
  return std::filesystem::path(home) / "Pictures";
}

namespace paths {

fs::path panic_log_dir() {
  std::string home = env_or_empty("HOME");
  // Unlike home_dir, the account database is not asked. The empty path makes open_panic_fd give up
  // with -1.
  if (home.empty()) return {};
  return xdg_base("XDG_CONFIG_HOME", home, ".config") / kBundleId;
}

namespace {

// Stays -1 until install_panic_log has opened the log. Atomic, as the signal handler reads it on
// whichever thread crashed.
std::atomic<int> g_panic_fd{-1};
// Guards g_before_exit and g_argv.
std::mutex g_exit_mutex;
std::function<void()> g_before_exit;
std::vector<std::string> g_argv;

// Async-signal-safe decimal formatting.
size_t format_u64(char* out, uint64_t v) {
  // Digits come out lowest first and are then reversed: 305 is stored as 503 and copied back as
  // 305. The do-while gives zero its one digit. A uint64_t has at most 20 digits, and no
  // terminator is written.
  char tmp[24];
  size_t n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  return n;
}

void append(char* buf, size_t cap, size_t& len, std::string_view s) {
  // Text that does not fit is cut, so len never exceeds cap and cap - len cannot wrap around.
  size_t n = std::min(s.size(), cap - len);
  std::memcpy(buf + len, s.data(), n);
  len += n;
}

void append_num(char* buf, size_t cap, size_t& len, uint64_t v) {
  // A number is written whole or left out, never cut; 24 bytes cover the longest one.
  if (cap - len < 24) return;
  len += format_u64(buf + len, v);
}

int open_panic_fd() {
  fs::path dir = panic_log_dir();
  if (dir.empty()) return -1;
  std::error_code ec;
  // The error code is not examined: if the folder could not be made, the open below fails and
  // reports it.
  fs::create_directories(dir, ec);
  int fd = ::open((dir / "panic.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  // Never sit on 0-2: a later write to standard error must not land in the log.
  if (fd >= 0 && fd <= 2) {
    // With standard error closed, for instance, open may return 2. F_DUPFD_CLOEXEC picks the
    // lowest free descriptor from 3 up; if it fails, its -1 is returned as this function's
    // failure.
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    fd = high;
  }
  return fd;
}

// Formats and writes one record with no allocation, so that it is usable from a
// signal handler. The layout matches the standard panic description:
// "[secs] v1.3.19 file:line: panicked at file:line:col[:\nmessage]\n".
bool write_record(int fd, std::string_view file, unsigned line, unsigned column, std::string_view message) {
  char buf[4096];
  size_t len = 0;
  time_t now = ::time(nullptr);
  append(buf, sizeof buf, len, "[");
  append_num(buf, sizeof buf, len, now < 0 ? 0 : static_cast<uint64_t>(now));
  append(buf, sizeof buf, len, "] v");
  append(buf, sizeof buf, len, kVersion);
  append(buf, sizeof buf, len, " ");
  append(buf, sizeof buf, len, file);
  append(buf, sizeof buf, len, ":");
  append_num(buf, sizeof buf, len, line);
  append(buf, sizeof buf, len, ": panicked at ");
  append(buf, sizeof buf, len, file);
  append(buf, sizeof buf, len, ":");
  append_num(buf, sizeof buf, len, line);
  append(buf, sizeof buf, len, ":");
  append_num(buf, sizeof buf, len, column);
  if (!message.empty()) {
    append(buf, sizeof buf, len, ":\n");
    append(buf, sizeof buf, len, message);
  }
  append(buf, sizeof buf, len, "\n");
  // The record goes out in a single write, which O_APPEND places at the file's current end. A
  // short write counts as failure and is not continued.
  return ::write(fd, buf, len) == static_cast<ssize_t>(len);
}

std::terminate_handler g_previous_terminate = nullptr;

void on_terminate() {
  // Kept when no exception is in flight, as when a joinable std::thread is destroyed.
  std::string message = "terminate called without an active exception";
  if (auto eptr = std::current_exception()) {
    try {
      // Rethrowing is how the exception's type is found, and with it the text of what().
      std::rethrow_exception(eptr);
    } catch (const std::exception& e) {
      message = std::string("uncaught exception: ") + e.what();
    } catch (...) {
      message = "uncaught exception of unknown type";
    }
  }
  append_panic_record("std::terminate", 0, 0, message);
  // A terminate handler must not return; the abort below covers a null or returning previous one.
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
std::atomic<bool> g_in_signal{false};

void on_fatal_signal(int sig) {
  // exchange returns the old value, so only the first fatal signal writes a record. Another one,
  // on a second thread or raised by the writing itself, goes straight to the default action.
  if (!g_in_signal.exchange(true)) {
    int fd = g_panic_fd.load();
    if (fd >= 0) {
      const char* name = sig == SIGSEGV ? "SIGSEGV"
                         : sig == SIGBUS ? "SIGBUS"
                         : sig == SIGFPE ? "SIGFPE"
                         : sig == SIGILL ? "SIGILL"
                                         : "SIGABRT";
      // The 13-character prefix, a name of up to 7 and the terminator need 21 bytes, so 64 is
      // ample.
      char msg[64] = "fatal signal ";
      std::strcat(msg, name);
      write_record(fd, "signal", 0, 0, msg);
    }
  }
  // Let the default action run (core dump, exit status) with the handler gone.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

bool append_panic_record(std::string_view file, unsigned line, unsigned column, std::string_view message) {
  int fd = g_panic_fd.load();
  bool owned = false;
  if (fd < 0) {
    fd = open_panic_fd();
    // Opened for this record alone, because no shared descriptor was installed, and closed again
    // below. The shared one stays open for later crashes.
    owned = true;
  }
  if (fd < 0) return false;
  bool ok = write_record(fd, file, line, column, message);
  if (owned) ::close(fd);
  return ok;
}

void install_panic_log() {
  int fd = open_panic_fd();
  // On failure the handlers are still installed: append_panic_record then tries to open the log
  // for each record, while on_fatal_signal writes none.
  if (fd >= 0) g_panic_fd.store(fd);
  // Install once only: a second call would store on_terminate as its own previous handler, and it
  // would call itself without end.
  g_previous_terminate = std::set_terminate(on_terminate);
  for (int sig : kFatalSignals) {
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    // The signal is back to its default action as soon as the handler starts. It also stays
    // blocked until the handler returns, so the one raised there is delivered afterwards.
    sa.sa_flags = SA_RESETHAND;
    ::sigaction(sig, &sa, nullptr);
  }
}

void fatal(std::string_view message, std::source_location where) {
  append_panic_record(where.file_name(), where.line(), where.column(), message);
  std::string line = std::string("fatal: ") + std::string(message) + "\n";
  [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
  // The record is written; keep the signal handler from adding a second one.
  g_in_signal.store(true);
  std::abort();
}

void set_before_exit(std::function<void()> hook) {
  std::lock_guard guard(g_exit_mutex);
  g_before_exit = std::move(hook);
}

void set_command_line(std::vector<std::string> argv) {
  std::lock_guard guard(g_exit_mutex);
  // relaunch passes on the elements from index 1; the first serves only as the executable's name
  // when /proc/self/exe cannot be read.
  g_argv = std::move(argv);
}

void relaunch() {
  std::vector<std::string> args;
  std::function<void()> before;
  {
    // Copies are taken so that the hook runs without the mutex and may itself call the setters.
    std::lock_guard guard(g_exit_mutex);
    args = g_argv;
    before = g_before_exit;
  }
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) exe = args.empty() ? fs::path("corvane") : fs::path(args.front());
  // After an update has renamed a new executable over ours the link reads
  // "<path> (deleted)": the new file is the one to start.
  if (std::string s = exe.string(); s.ends_with(" (deleted)")) exe = s.substr(0, s.size() - 10);

  // $0 is the executable, "$@" the original arguments: nothing is spliced into the script.
  std::string script = "while kill -0 " + std::to_string(::getpid()) +
                       " 2>/dev/null; do sleep 0.1; done; exec \"$0\" \"$@\"";
  // After sh -c, the word following the script becomes $0 and the rest $1 onwards. A command line
  // of corvane --x thus ends as exec of the executable with --x.
  std::vector<std::string> sh_args = {"/bin/sh", "-c", script, exe.string()};
  for (size_t i = 1; i < args.size(); ++i) sh_args.push_back(args[i]);
  std::vector<char*> cargv;
  // These pointers lead into the strings of sh_args, which must not change until the spawn or the
  // execv below.
  for (auto& a : sh_args) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Listening sockets and locks of this process must not live on in the waiter.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own detaches the waiter from this process's terminal and process group, so it
  // outlives them.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // No waiter could be started: replace this process directly instead.
    std::vector<char*> direct;
    // Skips /bin/sh, -c and the script; index 3 is the executable, which becomes argv[0].
    for (size_t i = 3; i < sh_args.size(); ++i) direct.push_back(sh_args[i].data());
    direct.push_back(nullptr);
    ::execv(exe.c_str(), direct.data());
  }
  if (before) before();
  // _Exit runs no static destructors or atexit handlers, so cleanup that must happen belongs in
  // the hook.
  std::_Exit(0);
}

Rect center_fill(const Rect& work) {
  // A work area of 1920 x 1048 at (0, 32) gives 1766 x 964. The margins left over are 154 and 84,
  // so the result starts at (77, 74).
  double w = std::floor(work.w * 0.92);
  double h = std::floor(work.h * 0.92);
  return {work.x + std::floor((work.w - w) / 2), work.y + std::floor((work.h - h) / 2), w, h};
}

}  // namespace paths
