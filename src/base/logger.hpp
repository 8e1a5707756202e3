// The log sink: one line per record on standard error and, once `init` has run,
// appended to corvane.log in the configuration folder, moved aside to
// corvane.log.1 past 1 MiB. Never reports a failure to the code that logs.
//
// Line format: "[{unix seconds}] {LEVEL} {target}: {message}\n". Info records pass
// only from our own targets ("Corvane", "Corvane::watcher", ...); Warn and Error
// from every target. Line breaks inside a message are written as "\n" and "\r"
// so that one record is always one line.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace logger {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

// Installs the sink and sets the log file; a second call changes nothing.
void init(const std::filesystem::path& config_dir);

// The log file path, empty before `init`.
std::filesystem::path file();

bool enabled(Level level, std::string_view target);
void log(Level level, std::string_view target, std::string_view message);

// The formatted line for a record at `seconds` (exposed for tests).
std::string format_line(int64_t seconds, Level level, std::string_view target, std::string_view message);

// The last `n` lines of a UTF-8 text file, oldest first; empty on any failure.
std::vector<std::string> tail(const std::filesystem::path& path, size_t n);

// The size past which the file is moved aside.
inline constexpr uintmax_t kRotateBytes = 1'048'576;

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Info, target)) log(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace logger
