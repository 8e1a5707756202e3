// inotify tree watching; see tree_watch.hpp.
#include "platform/tree_watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "base/logger.hpp"
#include "base/util.hpp"

namespace platform {

namespace {

constexpr std::string_view kTarget = "Corvane::watcher";

// Close-after-write rather than every write: a file being written reports once,
// when it is complete. Attribute changes cover a touched modification time.
constexpr uint32_t kMask = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_ATTRIB |
                           IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

std::atomic<bool> g_paused{false};

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

struct TreeWatch::State {
  FsHandler handler;
  int fd = -1;    // inotify
  int stop = -1;  // eventfd that wakes the thread to end
  fs::path root;
  std::function<bool(const fs::path&)> present;
  int root_wd = -1;
  bool gone = false;
  bool limit_logged = false;
  std::unordered_map<int, fs::path> dirs;  // watch descriptor -> folder
  std::thread thread;

  ~State() {
    if (thread.joinable()) {
      uint64_t one = 1;
      (void)!::write(stop, &one, sizeof one);
      thread.join();
    }
    if (fd >= 0) ::close(fd);
    if (stop >= 0) ::close(stop);
  }

  void deliver(std::expected<FsEvent, std::string> ev) {
    if (handler) handler(ev);
  }

  // Watches `top` and every folder below it. With `files`, the files found are
  // added to `out` (they may predate the watch). Error only when `top` itself
  // cannot be watched.
  std::expected<int, std::string> add_tree(const fs::path& top, std::vector<fs::path>* files) {
    std::vector<fs::path> pending{top};
    int top_wd = -1;
    while (!pending.empty()) {
      fs::path dir = std::move(pending.back());
      pending.pop_back();
      int wd = ::inotify_add_watch(fd, dir.c_str(), kMask);
      if (wd < 0) {
        int e = errno;
        if (dir == top) return std::unexpected(errno_text(e));
        if (e == ENOSPC && !limit_logged) {
          limit_logged = true;
          logger::warn(kTarget, "no more inotify watches (fs.inotify.max_user_watches); {} is not watched",
                       util::utf8_lossy(dir.native()));
        }
        continue;
      }
      dirs[wd] = dir;  // a folder moved inside the tree keeps its descriptor: the path is renewed
      if (dir == top) top_wd = wd;
      DIR* d = ::opendir(dir.c_str());
      if (!d) continue;
      while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
          struct stat st;
          if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
        }
        if (type == DT_DIR) pending.push_back(dir / name);
        else if (files) files->push_back(dir / name);
      }
      ::closedir(d);
    }
    return top_wd;
  }

  // Forgets the watches of `top` and of every folder below it (moved out of view).
  void drop_tree(const fs::path& top) {
    for (auto it = dirs.begin(); it != dirs.end();) {
      if (util::lexically_within(top, it->second)) {
        ::inotify_rm_watch(fd, it->first);
        it = dirs.erase(it);
      } else {
        ++it;
      }
    }
  }

  void lose_root() {
    for (const auto& [wd, dir] : dirs) ::inotify_rm_watch(fd, wd);
    dirs.clear();
    root_wd = -1;
    gone = true;
    deliver(FsEvent{FsEvent::Kind::RootGone, {root}});
  }

  void look_for_root() {
    std::error_code ec;
    bool back = present ? present(root) : fs::is_directory(root, ec);
    if (!back) return;
    auto wd = add_tree(root, nullptr);
    if (!wd) return;
    root_wd = *wd;
    gone = false;
    deliver(FsEvent{FsEvent::Kind::RootBack, {root}});
  }

  // One read's worth of kernel events becomes one batch.
  void handle(const char* buf, ssize_t len) {
    std::vector<fs::path> changed;
    bool overflow = false, root_lost = false;
    for (const char* p = buf; p < buf + len;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      p += sizeof(inotify_event) + e->len;
      if (e->mask & IN_Q_OVERFLOW) {
        overflow = true;
        continue;
      }
      auto it = dirs.find(e->wd);
      if (it == dirs.end()) continue;
      if (e->wd == root_wd && (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT))) {
        root_lost = true;
        continue;
      }
      if (e->mask & IN_IGNORED) {
        dirs.erase(it);
        continue;
      }
      // A folder below the root that goes away is reported by its parent.
      if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) continue;
      fs::path path = e->len ? it->second / e->name : it->second;
      changed.push_back(path);
      if (e->mask & IN_ISDIR) {
        if (e->mask & (IN_CREATE | IN_MOVED_TO)) (void)add_tree(path, &changed);
        else if (e->mask & IN_MOVED_FROM) drop_tree(path);
      }
    }
    if (!changed.empty()) deliver(FsEvent{FsEvent::Kind::Changed, std::move(changed)});
    if (root_lost) {
      lose_root();
      return;
    }
    if (overflow) {
      logger::warn(kTarget, "file-system event queue overflowed under {}; rescanning",
                   util::utf8_lossy(root.native()));
      // Folders made while events were being lost have no watch yet.
      (void)add_tree(root, nullptr);
      deliver(FsEvent{FsEvent::Kind::Rescan, {root}});
    }
  }

  void run() {
    alignas(inotify_event) static thread_local char buf[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{stop, POLLIN, 0}, {fd, POLLIN, 0}};
      bool paused = g_paused.load();
      // While paused the queue is left to fill; while the root is gone it is looked for.
      int timeout = paused ? 20 : gone ? 1000 : -1;
      int n = ::poll(fds, paused ? 1 : 2, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        deliver(std::unexpected(errno_text(errno)));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (fds[0].revents) return;
      if (gone) look_for_root();
      // A pause that began while we waited holds from the first event on.
      if (paused || g_paused.load() || n == 0 || !(fds[1].revents & POLLIN)) continue;
      ssize_t len = ::read(fd, buf, sizeof buf);
      if (len < 0) {
        if (errno != EAGAIN && errno != EINTR) deliver(std::unexpected(errno_text(errno)));
        continue;
      }
      handle(buf, len);
    }
  }
};

TreeWatch::TreeWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
TreeWatch::~TreeWatch() = default;

std::expected<std::unique_ptr<TreeWatch>, std::string> TreeWatch::create(FsHandler handler) {
  auto state = std::make_unique<State>();
  state->handler = std::move(handler);
  state->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state->fd < 0) return std::unexpected(errno_text(errno));
  state->stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->stop < 0) return std::unexpected(errno_text(errno));
  return std::unique_ptr<TreeWatch>(new TreeWatch(std::move(state)));
}

std::expected<void, std::string> TreeWatch::watch(const fs::path& root,
                                                  std::function<bool(const fs::path&)> present) {
  State& s = *state_;
  if (s.thread.joinable()) return std::unexpected(std::string("already watching"));
  s.root = root;
  s.present = std::move(present);
  auto wd = s.add_tree(root, nullptr);
  if (!wd) return std::unexpected(wd.error());
  s.root_wd = *wd;
  s.thread = std::thread([&s] { s.run(); });
  return {};
}

namespace testing {
void pause_reading(bool paused) { g_paused.store(paused); }
}  // namespace testing

}  // namespace platform
