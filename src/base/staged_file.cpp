/*
 * Builds a file in steps: one call replaces whatever was at the path with an empty file, later
 * calls add bytes at its end. Nothing stays open in between, so the path is the only shared state.
 * start must come first, since append does not create a missing file.
 */
#include "base/staged_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace staged_file {

namespace {
std::string sys_text(int err) { return std::strerror(err); }
}  // namespace

std::expected<void, std::string> start(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(sys_text(errno));
  // O_EXCL fails if something reappeared at the path after the unlink.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(sys_text(errno));
  ::close(fd);
  return {};
}

std::expected<void, std::string> append(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sys_text(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = errno ? errno : EINVAL;
    ::close(fd);
    return std::unexpected(sys_text(err));
  }
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(sys_text(err));
    }
    // A write may take only part of the bytes; the loop resumes from there.
    off += size_t(n);
  }
  if (::close(fd) != 0) return std::unexpected(sys_text(errno));
  return {};
}

}  // namespace staged_file
