// The 16-bit rounding and the safetensors writer; see clip_tensors.hpp.
#include "visual/clip_tensors.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

namespace clip {

uint16_t f32_to_f16(float value) {
  uint32_t x;
  std::memcpy(&x, &value, 4);
  // Bits 30 to 0 order floats by magnitude, so the range checks below compare `abs` as an integer
  // and the sign is put back at the end.
  uint32_t sign = (x >> 16) & 0x8000u;
  uint32_t abs = x & 0x7fffffffu;
  if (abs > 0x7f800000u) return static_cast<uint16_t>(sign | 0x7e00u | ((abs >> 13) & 0x3ffu));  // NaN, quiet
  if (abs >= 0x38800000u) {
    // Normal half: drop 13 mantissa bits, rounding to nearest even; a carry
    // into the exponent is the right result (up to infinity at the top).
    uint32_t rounded = abs + 0xfffu + ((abs >> 13) & 1u);
    // Moves the exponent bias from 127 to 15. 1.0 (0x3f800000) shifts to 0x1fc00, less 0x1c000
    // gives 0x3c00; 65520 rounds up to exactly 0x7c00, infinity.
    uint32_t h = (rounded >> 13) - ((127u - 15u) << 10);
    if (h >= 0x7c00u) return static_cast<uint16_t>(sign | 0x7c00u);
    return static_cast<uint16_t>(sign | h);
  }
  if (abs < 0x33000000u) return static_cast<uint16_t>(sign);  // below half the smallest subnormal
  // Subnormal half: the value in units of 2^-24, rounded to nearest even.
  uint32_t exp = abs >> 23;
  // The implicit leading one must be explicit here, since a subnormal half stores none.
  uint32_t man = (abs & 0x7fffffu) | 0x800000u;
  uint32_t shift = 126u - exp;  // bits of `man` below the 2^-24 unit: 14 to 24
  uint32_t h = man >> shift;
  uint32_t rest = man & ((1u << shift) - 1u);
  uint32_t half = 1u << (shift - 1u);
  // A carry out of the ten mantissa bits gives 0x400, the smallest normal half, so it needs no
  // special case. Exactly 2^-25 is a tie with `h` at 0 and stays zero.
  if (rest > half || (rest == half && (h & 1u))) ++h;
  return static_cast<uint16_t>(sign | h);
}

// `out` must hold at least `in.size()` elements; the length is not checked.
void narrow_f16(std::span<const float> in, std::span<uint16_t> out) {
  for (size_t i = 0; i < in.size(); ++i) out[i] = f32_to_f16(in[i]);
}

HostTensor to_f16(const HostTensor& f32) {
  HostTensor out;
  out.dtype = "F16";
  out.shape = f32.shape;
  // The count comes from the bytes, not the shape, so a 0-d tensor converts its one element.
  size_t n = f32.data.size() / 4;
  out.data.resize(n * 2);
  constexpr size_t kBlock = 4096;
  float in[kBlock];
  uint16_t half[kBlock];
  for (size_t i = 0; i < n; i += kBlock) {
    size_t m = std::min(kBlock, n - i);
    std::memcpy(in, f32.data.data() + 4 * i, 4 * m);
    narrow_f16({in, m}, {half, m});
    std::memcpy(out.data.data() + 2 * i, half, 2 * m);
  }
  return out;
}

namespace {

// Resumes after short writes and interrupts. On false, `errno` still holds the cause for the
// caller.
bool write_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::expected<void, std::string> write_safetensors(const std::filesystem::path& path,
                                                   const std::map<std::string, HostTensor>& tensors) {
  nlohmann::json header = nlohmann::json::object();
  uint64_t offset = 0;
  for (const auto& [name, t] : tensors) {
    // Offsets are half-open and count from the start of the data, not of the file.
    header[name] = {{"dtype", t.dtype}, {"shape", t.shape}, {"data_offsets", {offset, offset + t.data.size()}}};
    offset += t.data.size();
  }
  std::string text = header.dump();
  // The outer modulo turns a pad of 8 into 0: 61 bytes gain 3 blanks, 64 gain none. The length
  // written counts the blanks.
  text.append((8 - text.size() % 8) % 8, ' ');
  unsigned char len[8];
  uint64_t n = text.size();
  for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(n >> (8 * i));

  std::filesystem::path part = path;
  part += ".part";
  auto failed = [&](const std::filesystem::path& p) {
    return std::unexpected(fmt::format("{}: {}", p.string(), std::strerror(errno)));
  };
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failed(path);
  bool ok = write_all(fd, len, 8) && write_all(fd, text.data(), text.size());
  // Walks the same sorted map that assigned the offsets; another order would mismatch the header.
  for (auto it = tensors.begin(); ok && it != tensors.end(); ++it)
    ok = write_all(fd, it->second.data.data(), it->second.data.size());
  // Flushed before the rename, so the final name never replaces the earlier file with data not yet
  // synced.
  if (ok) ok = ::fsync(fd) == 0;
  // Saved because the close and unlink below can overwrite `errno`, which `failed` reads; the
  // first failure is the one reported.
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && std::rename(part.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(part.c_str());
    errno = err;
    return failed(path);
  }
  return {};
}

}  // namespace clip
