// Strict standard Base64.
#include "base/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Built at compile time. Bytes outside the alphabet, "=" among them, map to -1, so decode() needs
// only a sign test.
constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = int8_t(i);
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Without the uint8_t casts, a byte of 0x80 or more could sign-extend where char is signed and
    // spoil the higher bits.
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // A lone "M" (0x4D) becomes 0x4D0000, whose top two groups are 19 and 16: "TQ==". The low bits
    // stay zero, as decode() demands.
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::expected<std::string, std::string> decode(std::string_view text) {
  // Symbols before the padding.
  size_t end = text.size();
  size_t pad = 0;
  // Strips two "=" at most; a third stays in the symbol range and is refused below as an invalid
  // symbol.
  while (end > 0 && text[end - 1] == '=' && pad < 2) {
    --end;
    ++pad;
  }
  for (size_t i = 0; i < end; ++i) {
    if (kTable[static_cast<unsigned char>(text[i])] < 0)
      return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(text[i]), i));
  }
  if (end % 4 == 1) return std::unexpected("Encoded text cannot have a 6-bit remainder.");
  // Padding must make the text a multiple of four, and only where it is needed.
  if (text.size() % 4 != 0 || (pad > 0 && (end + pad) % 4 != 0) || (end % 4 == 0 && pad != 0) ||
      (end % 4 != 0 && pad != 4 - end % 4))
    return std::unexpected("Invalid padding");
  std::string out;
  out.reserve(end / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < end; ++i) {
    // Bits already written out are never cleared: they shift off the top, and at most 12 pending
    // bits matter. For "TWE=", T and W make 1238; shifted right by 4 that is 77, "M", with 4 bits
    // carried over to E.
    acc = acc << 6 | uint32_t(kTable[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  // The bits left over in the last symbol must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                       static_cast<unsigned char>(text[end - 1]), end - 1));
  return out;
}

}  // namespace base64
