// The process-wide log sink; see logger.hpp.
#include "base/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/util.hpp"

namespace logger {

namespace {

std::mutex g_lock;                 // serialises the file side of every record
std::once_flag g_init_once;
std::atomic<bool> g_installed{false};
// Never destroyed: detached threads (the endpoint's listener, start-up's sweeps)
// still log while the process ends, and a destroyed path made them write their
// lines to a file named by freed memory in the working folder.
std::filesystem::path& g_file = *new std::filesystem::path;  // set once, under g_init_once

const char* level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void init(const std::filesystem::path& config_dir) {
  std::call_once(g_init_once, [&] {
    g_file = config_dir / "corvane.log";
    g_installed.store(true, std::memory_order_release);
  });
}

std::filesystem::path file() {
  if (!g_installed.load(std::memory_order_acquire)) return {};
  return g_file;
}

bool enabled(Level level, std::string_view target) {
  if (level == Level::Debug || level == Level::Trace) return false;
  if (level == Level::Info)
    return target.size() >= 7 && (target.starts_with("corvane") || target.starts_with("Corvane"));
  return true;
}

std::string format_line(int64_t seconds, Level level, std::string_view target, std::string_view message) {
  std::string line = fmt::format("[{}] {} {}: ", seconds < 0 ? 0 : seconds, level_name(level), target);
  line.reserve(line.size() + message.size() + 1);
  for (char c : message) {
    if (c == '\n')
      line += "\\n";
    else if (c == '\r')
      line += "\\r";
    else
      line += c;
  }
  line += '\n';
  return line;
}

void log(Level level, std::string_view target, std::string_view message) {
  if (!g_installed.load(std::memory_order_acquire)) return;
  if (!enabled(level, target)) return;
  std::string line = format_line(util::unix_seconds(), level, target, message);
  write_all(2, line);

  std::lock_guard guard(g_lock);
  struct stat st {};
  if (::stat(g_file.c_str(), &st) == 0 && static_cast<uintmax_t>(st.st_size) > kRotateBytes) {
    std::filesystem::path older = g_file;
    older += ".1";
    ::rename(g_file.c_str(), older.c_str());
  }
  // 0600: the log names vault folders and item titles.
  int fd = ::open(g_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  write_all(fd, line);
  ::close(fd);
}

std::vector<std::string> tail(const std::filesystem::path& path, size_t n) {
  std::vector<std::string> lines;
  if (n == 0) return lines;
  auto text = util::read_file(path);
  if (!text) return lines;
  if (!util::valid_utf8(*text)) return lines;  // as a text read would
  size_t start = 0;
  while (start < text->size()) {
    size_t nl = text->find('\n', start);
    std::string line = text->substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

}  // namespace logger
