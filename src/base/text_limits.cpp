// Text limits; see text_limits.hpp.
#include "base/text_limits.hpp"

#include <fmt/format.h>

#include "base/util.hpp"

namespace text_limits {

namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The length in bytes of the first `chars` characters of `s` (all of it when shorter).
size_t prefix_bytes(std::string_view s, size_t chars) {
  size_t i = 0;
  for (size_t n = 0; i < s.size() && n < chars; ++n) {
    ++i;
    while (i < s.size() && continuation(s[i])) ++i;
  }
  return i;
}

}  // namespace

size_t char_count(std::string_view text) {
  size_t n = 0;
  for (char c : text)
    if (!continuation(c)) ++n;
  return n;
}

std::expected<void, std::string> check_name(std::string_view text, std::string_view subject) {
  // Counting stops early: a 50 MB value is refused without a pass over all of it.
  if (prefix_bytes(text, kMaxNameChars) < text.size())
    return std::unexpected(fmt::format("{} can have at most 1,000 characters.", subject));
  return {};
}

std::expected<void, std::string> check_free_text(std::string_view text, std::string_view subject) {
  if (text.size() > kMaxFreeTextBytes) return std::unexpected(fmt::format("{} can have at most 1 MiB of text.", subject));
  return {};
}

std::string quote(std::string_view value) {
  const size_t cut = prefix_bytes(value, kMaxQuotedChars);
  std::string out = util::utf8_lossy(value.substr(0, cut));
  if (cut < value.size()) out += "\u2026";
  return out;
}

}  // namespace text_limits
