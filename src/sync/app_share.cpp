// Server discovery and the phone's pairing code, both drawn by the companion
// program `corvane-share` beside the executable; see app_commands.hpp. The
// pairing link carries the storage password: it reaches the companion on its
// standard input only, never its arguments, a file or a log line.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/logger.hpp"
#include "base/paths.hpp"
#include "base/util.hpp"
#include "platform/keyring.hpp"
#include "sync/app_commands.hpp"

// Runs the companion program as a child process for two jobs: listing storage servers and drawing
// the pairing code as a picture. Discovery reads the child's standard output through a pipe until
// it ends, a deadline passes or the output grows too large, then reaps the child and parses the
// lines. Pairing goes the other way: settings and the keyring password become a JSON record, then
// a link, which is written to the child's standard input while the picture comes back as a file.
// Both start the child with the same signal and process group setup and wait for it after a
// successful spawn.
extern char** environ;

namespace vault_sync::app {

namespace {

constexpr std::string_view kTarget = "Corvane::sync";
// The companion prints one short line per server; more than this is not a list of servers.
constexpr size_t kDiscoverOutputCap = 1 << 20;

// One body serves both JSON types: the ordered one keeps the keys in the order assigned here, the
// plain one sorts them by name.
template <typename J>
void found_json(J& out, const FoundServer& s) {
  out = J::object();
  out["kind"] = s.kind;
  out["name"] = s.name;
  out["host"] = s.host;
  out["port"] = s.port;
  out["model"] = s.model;
}

std::string errno_text(int e) { return std::strerror(e); }

// Ties the init and destroy calls to a scope, so the early returns after a failed spawn release
// the actions too.
struct Actions {
  posix_spawn_file_actions_t a;
  Actions() { posix_spawn_file_actions_init(&a); }
  ~Actions() { posix_spawn_file_actions_destroy(&a); }
};

struct Attr {
  posix_spawnattr_t a;
  Attr() {
    posix_spawnattr_init(&a);
    sigset_t none, dflt;
    sigemptyset(&none);
    sigemptyset(&dflt);
    sigaddset(&dflt, SIGPIPE);
    sigaddset(&dflt, SIGCHLD);
    // A child inherits the blocked signals of the thread that spawns it; the empty mask lets it
    // start with none blocked.
    posix_spawnattr_setsigmask(&a, &none);
    // Ignored signals stay ignored across exec, so SIGPIPE and SIGCHLD are put back to their
    // default action for the child.
    posix_spawnattr_setsigdefault(&a, &dflt);
    // Group 0 makes the child the leader of a new process group whose id is its own pid; discover
    // relies on this when it kills by negative pid.
    posix_spawnattr_setpgroup(&a, 0);
    // Each attribute set above takes effect only if its flag is named here.
    posix_spawnattr_setflags(&a, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~Attr() { posix_spawnattr_destroy(&a); }
};

int wait_child(pid_t pid, int& status) {
  // A signal may interrupt the wait before the child has ended, so EINTR waits again; other errors
  // go back as the errno and leave the status unset.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Writes all of `bytes` to a pipe without letting a reader that went away end
// this process with SIGPIPE. Answers 0 or the errno.
int write_all(int fd, std::string_view bytes) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // While SIGPIPE is blocked, a write to a closed pipe leaves the signal pending on this thread
  // and returns EPIPE.
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  int error = 0;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    // A pipe may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  // The pending SIGPIPE must be taken off before the old mask returns, or it would be delivered at
  // that moment. The zero timeout keeps this from blocking.
  if (error == EPIPE) {
    timespec zero{0, 0};
    (void)sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return error;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const FoundServer& s) { found_json(out, s); }
void to_json(nlohmann::json& out, const FoundServer& s) { found_json(out, s); }

std::optional<fs::path> companion_path() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !self.has_parent_path()) return std::nullopt;
  return self.parent_path() / "corvane-share";
}

std::vector<FoundServer> parse_found(std::string_view output) {
  const std::string text = util::utf8_lossy(output);
  std::vector<FoundServer> found;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last line without a newline is parsed as well, running to the end of the text.
    std::string_view line(text.data() + at, (end == std::string::npos ? text.size() : end) - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // With exceptions turned off, a line that is not JSON gives a discarded value and is skipped,
    // so one bad line does not lose the others.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    FoundServer s;
    bool whole = true;
    // All five keys must be present as strings, the port included; a line with a numeric port is
    // dropped whole.
    for (auto [key, field] : {std::pair{"kind", &s.kind}, std::pair{"name", &s.name}, std::pair{"host", &s.host},
                              std::pair{"port", &s.port}, std::pair{"model", &s.model}}) {
      auto it = j.find(key);
      if (it == j.end() || !it->is_string()) {
        whole = false;
        break;
      }
      *field = it->get<std::string>();
    }
    if (whole) found.push_back(std::move(s));
  }
  return found;
}

std::vector<FoundServer> discover(const std::optional<fs::path>& companion, std::chrono::milliseconds limit) {
  if (paths::offline() || !companion) return {};
  int out[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child, while the copy made on
  // descriptor 1 stays open there. A stray write end would hold back the end of file the read loop
  // waits for.
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  Actions fa;
  posix_spawn_file_actions_addopen(&fa.a, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa.a, out[1], 1);
  posix_spawn_file_actions_addopen(&fa.a, 2, "/dev/null", O_WRONLY, 0);
  Attr at;
  const std::string program = companion->string();
  std::array<char*, 3> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("discover"), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa.a, &at.a, argv.data(), environ);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return {};
  }
  // Discovery of our own companion ends by itself; one that keeps browsing is
  // stopped, and what it found until then still counts.
  using Clock = std::chrono::steady_clock;
  // The steady clock keeps the limit unaffected by changes to the system time.
  const auto deadline = Clock::now() + limit;
  std::string output;
  std::array<char, 8192> buf;
  bool stopped = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      stopped = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    // Waits at most a second at a time, which also keeps the value within poll's int; a timeout
    // just goes round to check the deadline again.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    const ssize_t got = ::read(out[0], buf.data(), buf.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero means every write end is closed, which is the normal end of discovery.
    if (got <= 0) break;
    // The chunk that would pass the cap is not appended, and the child is then treated like one
    // that ran out of time.
    if (output.size() + static_cast<size_t>(got) > kDiscoverOutputCap) {
      stopped = true;
      break;
    }
    output.append(buf.data(), static_cast<size_t>(got));
  }
  ::close(out[0]);
  // The signal goes to the whole group first, so helpers the companion started in it end too, then
  // to the child itself. This has to precede the wait, which would otherwise last as long as the
  // child keeps running.
  if (stopped) {
    logger::info(kTarget, "sync: server discovery stopped after {} ms", limit.count());
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  (void)wait_child(pid, status);
  if (stopped) {
    // Only whole lines: the one being printed when the companion was stopped is cut.
    const size_t last = output.rfind('\n');
    // "A\nB" has its last newline at index 1 and is cut to two characters, "A\n"; output without a
    // newline becomes empty.
    output.resize(last == std::string::npos ? 0 : last + 1);
  }
  return parse_found(output);
}

std::string pairing_record(const Config& c, std::string_view password, std::string_view vault_id) {
  nlohmann::ordered_json j;
  j["corvane"] = 1;
  j["url"] = c.url;
  if (c.remote) j["alt"] = nlohmann::ordered_json::array({*c.remote});
  j["user"] = c.user;
  j["pass"] = std::string(password);
  j["name"] = c.name;
  j["vault"] = std::string(vault_id);
  if (c.pin) j["pin"] = *c.pin;
  // Bytes that are not UTF-8 become U+FFFD here; the default handler would throw instead.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Turns base64 into its URL form without padding: the bytes FB FF encode as "+/8=" and end up as
// "-_8".
std::string pairing_link(std::string_view record) {
  std::string b = base64::encode(record);
  while (!b.empty() && b.back() == '=') b.pop_back();
  for (char& ch : b) {
    if (ch == '+') ch = '-';
    if (ch == '/') ch = '_';
  }
  return "corvane://pair?d=" + b;
}

std::expected<std::string, std::string> sync_pairing_code(Runner* r, const std::optional<fs::path>& companion) {
  if (!r) return std::unexpected(std::string(kNoLibrary));
  auto cfg = r->config();
  if (!cfg) return std::unexpected(std::string(kSyncOff));
  auto secret = keyring::get(kKeyringService, r->vault_id);
  if (!secret) logger::warn(kTarget, "sync: the keyring did not answer: {}", secret.error());
  // Covers three cases with one message: the keyring failed, it holds no entry, or the password is
  // not UTF-8 and would be altered when the record is written as JSON.
  if (!secret || !*secret || !util::valid_utf8(**secret))
    return std::unexpected(std::string("The password for this storage is missing. Connect again."));
  const std::string link = pairing_link(pairing_record(*cfg, **secret, r->vault_id));
  if (!companion) return std::unexpected(std::string("helper missing"));

  // The picture goes to a folder of its own that only this user can enter, so
  // no other process can plant or read a file under the name the companion writes.
  std::string folder_template = (util::private_temp_dir() / "pairing-XXXXXX").string();
  // Replaces the X's in the string itself and creates the folder with mode 0700, so the path is
  // read from the same string afterwards.
  if (!::mkdtemp(folder_template.data())) return std::unexpected(errno_text(errno));
  const fs::path folder = folder_template;
  // Removes the folder and the picture on every return from here on, and ignores errors in doing
  // so.
  struct Cleanup {
    fs::path folder;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
  } cleanup{folder};
  const fs::path picture = folder / fmt::format("corvane-pairing-{}.png", ::getpid());

  int in[2];
  // The child must not inherit the write end: it would then hold its own input open and never see
  // it end.
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(fmt::format("Could not draw the code: {}", errno_text(errno)));
  Actions fa;
  posix_spawn_file_actions_adddup2(&fa.a, in[0], 0);
  Attr at;
  const std::string program = companion->string();
  const std::string target = picture.string();
  std::array<char*, 4> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("qr"),
                               const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa.a, &at.a, argv.data(), environ);
  ::close(in[0]);
  if (rc != 0) {
    ::close(in[1]);
    return std::unexpected(fmt::format("Could not draw the code: {}", errno_text(rc)));
  }
  // This process has already closed its read end, so a companion that quits early produces EPIPE
  // here rather than a write that blocks forever.
  const int written = write_all(in[1], link);
  ::close(in[1]);
  int status = 0;
  // Waits before looking at the write result, so that a failed write does not leave a zombie
  // behind.
  const int waited = wait_child(pid, status);
  if (written != 0) return std::unexpected(errno_text(written));
  if (waited != 0) return std::unexpected(errno_text(waited));
  auto bytes = util::read_file(picture);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(std::string("Could not draw the code."));
  if (!bytes) return std::unexpected(bytes.error());
  return "data:image/png;base64," + base64::encode(*bytes);
}

}  // namespace vault_sync::app
