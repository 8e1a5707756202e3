// Recursive folder watching on inotify. inotify watches one folder at a time, so
// the tree is watched folder by folder: folders that appear later get their own
// watch and are listed once, so that files made in them before the watch existed
// are reported too. A full kernel queue (IN_Q_OVERFLOW) loses events; it is
// reported as "everything changed" after the watches have caught up with the
// folders made meanwhile. The watched folder itself going away (deleted, moved,
// unmounted) is reported once, and its return once; while it is gone the watch
// looks for it about once a second.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

namespace fs = std::filesystem;

struct FsEvent {
  enum class Kind {
    Changed,   // `paths` were created, written, moved or removed
    Rescan,    // events were lost: anything below the root may have changed
    RootGone,  // the watched folder went away; nothing is reported until it is back
    RootBack,  // it is back and watched again; anything below it may have changed
  };
  Kind kind = Kind::Changed;
  std::vector<fs::path> paths;  // Changed: absolute paths below the root; otherwise the root
};

// Called on the watch's own thread, one batch of kernel events at a time, or with
// the text of a failure that did not stop the watch.
using FsHandler = std::function<void(const std::expected<FsEvent, std::string>&)>;

class TreeWatch {
 public:
  // Error: the system's reason inotify cannot be used.
  static std::expected<std::unique_ptr<TreeWatch>, std::string> create(FsHandler handler);
  ~TreeWatch();
  TreeWatch(const TreeWatch&) = delete;
  TreeWatch& operator=(const TreeWatch&) = delete;

  // Watches `root` and every folder below it (links to folders are not followed)
  // and starts the thread that delivers events. Once only. `present` tells
  // whether a root that went away is usable again (a mount point without its
  // drive is still a folder); default: it is a folder. Error: the root itself
  // cannot be watched.
  std::expected<void, std::string> watch(const fs::path& root,
                                         std::function<bool(const fs::path&)> present = nullptr);

 private:
  struct State;
  explicit TreeWatch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

namespace testing {
// Stops (true) or resumes reading the kernel's queue in every watch, so that a
// test can make it overflow for real. Test code and the test bridge only.
void pause_reading(bool paused);
}  // namespace testing

}  // namespace platform
