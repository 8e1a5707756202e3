// Sharing, the desktop picture and the image copy; see export_share.hpp. Every
// outside program gets the path as one argument of an argument list, never
// inside a command or script text.
#include "export/export_share.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <glib.h>
#include <vips/vips8>

#include "base/util.hpp"
#include "capture/clipwatch.hpp"
#include "export/export_encode.hpp"
#include "media/thumbs.hpp"

// Hands a single file to the desktop, either by starting a child process with `posix_spawn` or by
// decoding the file and giving its pixels to the app's clipboard. The two kinds of child are
// treated differently: the sharing companion is started and left running while a detached thread
// collects its exit, whereas gsettings is read under a deadline and its error output becomes the
// error text. Both kinds inherit this process's environment through `environ`.
extern char** environ;

namespace export_ {

namespace {

// gsettings answers at once; a hung settings daemon must not hold the command thread.
constexpr int kGsettingsSeconds = 20;
// Tested before each append of at most 4096 bytes, so the text can reach 65535 + 4096 = 69631
// bytes and no more.
constexpr size_t kStderrCap = 1 << 16;

std::string errno_text(int e) { return std::strerror(e); }

// Follows symbolic links, so a dangling link counts as missing; a folder counts as existing, and
// any `stat` failure reads as missing.
bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

struct Actions {
  posix_spawn_file_actions_t a;
  Actions() { posix_spawn_file_actions_init(&a); }
  ~Actions() { posix_spawn_file_actions_destroy(&a); }
};

// Runs `argv` (absolute program path first) with standard output discarded,
// collecting standard error. Answers the exit status (-1 when killed at the
// limit) and the error output, or the system's text when it cannot start.
std::expected<std::pair<int, std::string>, std::string> run_collecting(const std::vector<std::string>& argv) {
  int pipe_fd[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that `dup2` makes as descriptor
  // 2 loses the flag and stays open there.
  if (::pipe2(pipe_fd, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  Actions actions;
  posix_spawn_file_actions_addopen(&actions.a, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions.a, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.a, pipe_fd[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions.a, nullptr, args.data(), environ);
  ::close(pipe_fd[1]);
  // The parent's write end is closed by now: while it stayed open, `read` would never report the
  // end of the child's output.
  if (rc != 0) {
    ::close(pipe_fd[0]);
    // `posix_spawn` returns its error code instead of setting `errno`.
    return std::unexpected(errno_text(rc));
  }
  std::string err;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kGsettingsSeconds);
  bool killed = false;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{pipe_fd[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, int(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A timeout goes back to the top, where the spent deadline kills the child.
    if (ready <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(pipe_fd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading goes on past the cap and drops the bytes, because a full pipe would block the child.
    if (err.size() < kStderrCap) err.append(buf, size_t(n));
  }
  ::close(pipe_fd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed) return std::pair{-1, std::string("gsettings did not answer")};
  return std::pair{WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
}

}  // namespace

std::expected<void, std::string> share_with(const fs::path& companion_dir, const std::string& path) {
  if (!exists(path)) return std::unexpected(std::string("File not found."));
  const fs::path companion = companion_dir / "corvane-share";
  if (!exists(companion.string())) return std::unexpected(std::string("Sharing helper missing beside Corvane."));
  const fs::path log = util::private_temp_dir() / kShareLog;
  ::unlink(log.c_str());  // replaced, and never a link planted in its place
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (log_fd < 0) return std::unexpected(errno_text(errno));
  Actions actions;
  posix_spawn_file_actions_adddup2(&actions.a, log_fd, 2);
  const std::string program = companion.string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions.a, nullptr, argv, environ);
  ::close(log_fd);
  if (rc != 0) return std::unexpected(errno_text(rc));
  // The companion outlives the command; someone must still reap it.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

std::expected<void, std::string> share_airdrop(std::string path) {
  if (!exists(path)) return std::unexpected(std::string("File not found."));
  std::error_code ec;
  // This link names the running executable whatever the working directory or `argv[0]`.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  if (!self.has_parent_path()) return std::unexpected(std::string("helper not found"));
  return share_with(self.parent_path(), path);
}

std::expected<void, std::string> set_wallpaper(std::string path) {
  if (!exists(path)) return std::unexpected(std::string("File not found."));
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return std::unexpected(ec.message());
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, &error);
  if (!uri) {
    std::string text = error ? error->message : "not a file path";
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  const std::string file_uri = uri;
  g_free(uri);
  // `posix_spawn` does no PATH search, so it needs the full program path.
  gchar* found = g_find_program_in_path("gsettings");
  if (!found) return std::unexpected(std::string("gsettings not found"));
  const std::string program = found;
  g_free(found);
  for (const char* key : {"picture-uri", "picture-uri-dark"}) {
    // The keys are set one after the other; if the second fails, the first keeps its new value.
    auto ran = run_collecting({program, "set", "org.gnome.desktop.background", key, file_uri});
    if (!ran) return std::unexpected(ran.error());
    if (ran->first != 0) return std::unexpected(std::string(util::trim_space(util::utf8_lossy(ran->second))));
  }
  return {};
}

std::expected<void, std::string> copy_image_to_clipboard(App& app, std::string path) {
  const fs::path file(path);
  const std::string ext = file.extension().string();
  // ".JPG" is passed as "jpg". The empty case is kept apart because `substr(1)` on an empty string
  // throws.
  auto picture = thumbs::decode_file(file, util::ascii_lower(ext.empty() ? ext : ext.substr(1)));
  if (!picture) return std::unexpected(picture.error());
  ClipboardImage image;
  try {
    const vips::VImage rgba = to_rgba8(*picture);
    image.width = uint32_t(rgba.width());
    image.height = uint32_t(rgba.height());
    const auto* data = static_cast<const uint8_t*>(rgba.data());
    // Four bytes per pixel, copied before `rgba` goes out of scope. The product is formed in
    // `size_t`: 40000 × 30000 × 4 would not fit in 32 bits.
    image.rgba.assign(data, data + size_t(image.width) * image.height * 4);
  } catch (const vips::VError& e) {
    std::string text(util::trim_space(e.what()));
    vips_error_clear();
    return std::unexpected(text);
  }
  if (auto put = app.set_clipboard_image(image); !put) return std::unexpected(put.error());
  // Read after the write, so that the count includes our own copy; a failed write leaves `OWN`
  // untouched.
  clipwatch::OWN.store(app.clipboard_change_count());
  return {};
}

}  // namespace export_
