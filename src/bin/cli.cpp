/*
 * Reads input files, ends the process on errors and turns measurements into text or an order. File
 * errors come back as values, while the two exit helpers flush standard output before writing to
 * standard error, so report lines come first when both share a terminal. Durations are split with
 * integer arithmetic alone, and ranking compares float bit patterns as integers, so neither
 * depends on floating-point rounding or NaN comparisons.
 */
#include "bin/cli.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <numeric>

namespace cli {

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would block here, before fstat can
  // reject it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(std::strerror(errno));
  struct stat st {};
  std::string out;
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    // Saved at once, because the close below may overwrite errno.
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected("not a regular file");
  } else {
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
  }
  ::close(fd);
  // A read error discards the bytes gathered so far; no partial content is returned.
  if (err != 0) return std::unexpected(std::strerror(err));
  return out;
}

void usage(std::string_view line) {
  std::fflush(stdout);
  fmt::print(stderr, "{}\n", line);
  std::exit(2);
}

void fatal(std::string_view step, std::string_view error) {
  std::fflush(stdout);
  // Library messages (libvips's) end with their own line feed.
  while (!error.empty() && (error.back() == '\n' || error.back() == '\r')) error.remove_suffix(1);
  fmt::print(stderr, "{}: {}\n", step, error);
  std::exit(101);
}

namespace {

// `whole`, then the digits of `frac` (a fraction of `scale`) without trailing
// zeros, then `unit`.
std::string decimal(uint64_t whole, uint64_t frac, uint64_t scale, std::string_view unit) {
  std::string out = fmt::format("{}", whole);
  if (frac != 0) {
    out += '.';
    // Dividing from the highest place down keeps inner zeros: 1050 ns arrives as whole 1, frac 50,
    // scale 1000 and gives '0', then '5', so "1.05µs".
    for (uint64_t div = scale / 10; frac != 0 && div != 0; div /= 10) {
      out += char('0' + frac / div);
      frac %= div;
    }
  }
  out += unit;
  return out;
}

}  // namespace

std::string duration(std::chrono::nanoseconds d) {
  const uint64_t ns = d.count() < 0 ? 0 : uint64_t(d.count());
  if (ns >= 1'000'000'000) return decimal(ns / 1'000'000'000, ns % 1'000'000'000, 1'000'000'000, "s");
  if (ns >= 1'000'000) return decimal(ns / 1'000'000, ns % 1'000'000, 1'000'000, "ms");
  if (ns >= 1'000) return decimal(ns / 1'000, ns % 1'000, 1'000, "µs");
  return fmt::format("{}ns", ns);
}

std::chrono::nanoseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
}

std::string number(double value, int width, int precision, bool single) {
  std::string text;
  if (std::isnan(value)) {
    text = "NaN";
  } else if (std::isinf(value)) {
    text = value > 0 ? "inf" : "-inf";
  } else if (precision >= 0) {
    // `single` has no effect on this branch: the double is formatted as it is.
    text = fmt::format("{:.{}f}", value, precision);
  } else if (single) {
    text = fmt::format("{}", float(value));
  } else {
    text = fmt::format("{}", value);
  }
  if (int(text.size()) < width) text.insert(0, size_t(width) - text.size(), ' ');
  return text;
}

std::vector<size_t> rank(const std::vector<float>& scores) {
  // The total order on the bits: negative values have their magnitude bits
  // flipped so that a plain signed comparison orders them.
  auto key = [](float f) {
    const auto bits = std::bit_cast<int32_t>(f);
    // For a negative value the mask is 0x7fffffff, otherwise 0. Thus -0 (0x80000000) becomes -1,
    // just below +0 at 0.
    return bits ^ int32_t(uint32_t(bits >> 31) >> 1);
  };
  std::vector<size_t> order(scores.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return key(scores[a]) > key(scores[b]); });
  return order;
}

}  // namespace cli
