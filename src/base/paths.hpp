// Where Corvane keeps its files on Linux, whether it is offline, the panic log,
// and the self-restart after a change of vault. The folder look-ups are pure:
// they create nothing.
//
// Configuration and data share one folder: $CORVANE_CONFIG_DIR when set and not
// empty, else $XDG_CONFIG_HOME/com.quolet.corvane (default ~/.config/...). The cache
// folder is $CORVANE_CONFIG_DIR/cache, else $XDG_CACHE_HOME/com.quolet.corvane.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace paths {

namespace fs = std::filesystem;

inline constexpr std::string_view kBundleId = "com.quolet.corvane";
inline constexpr std::string_view kVersion = CORVANE_VERSION;

// HOME when set and not empty, else the account database's home; error when neither.
std::expected<fs::path, std::string> home_dir();

std::expected<fs::path, std::string> config_dir();
std::expected<fs::path, std::string> data_dir();
std::expected<fs::path, std::string> cache_dir();

// True exactly when CORVANE_OFFLINE is the single character "1".
bool offline();

}  // namespace paths

// CORVANE_SCAN_HOME/Pictures when the variable is set (even empty), else the
// user's Pictures folder (XDG_PICTURES_DIR of user-dirs.dirs, else home/Pictures).
std::expected<std::filesystem::path, std::string> default_pictures();
// HOME/Pictures when HOME is set ("Pictures" for an empty HOME), else ".".
std::filesystem::path dirs_pictures();

namespace paths {

// The folder panic.log goes to: the data folder's default location under HOME,
// whatever CORVANE_CONFIG_DIR says. Empty when HOME is missing.
fs::path panic_log_dir();

// Installs the std::terminate handler and the fatal-signal handlers that append a
// record to panic.log, then let the previous behaviour run. Opens the log's
// descriptor now so that a crash does not need to allocate or resolve paths.
void install_panic_log();

// Our own fatal-error path: appends the record for `message` at `where` and aborts.
[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current());

// Appends one record (for tests and the handlers above). Returns false when the
// log could not be written.
bool append_panic_record(std::string_view file, unsigned line, unsigned column, std::string_view message);

// Called right before relaunch ends the process (the shell closes its windows).
void set_before_exit(std::function<void()> hook);

// Starts a detached /bin/sh that waits until this process has ended (polling every
// 0.1 s) and then starts the same executable with the same arguments and
// environment; then ends this process with status 0. Does not return.
[[noreturn]] void relaunch();

// The command line relaunch will use (set by the program entry from argv).
void set_command_line(std::vector<std::string> argv);

struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
};

struct Monitor {
  Rect frame;          // full frame in physical pixels
  double scale = 1.0;  // scale factor
  Rect work;           // usable area (without panels) in physical pixels; empty = the frame
  bool primary = false;
  std::string name;    // the window system's name for it ("" when it has none)
};

// 92 % of the work area (rounded down), centred (halves rounded down); physical pixels.
Rect center_fill(const Rect& work_area);

}  // namespace paths
