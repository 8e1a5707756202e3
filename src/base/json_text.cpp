/*
 * Appends JSON values to a caller's string without building a JSON tree. Strings are checked for
 * UTF-8 first and repaired if needed, then escaped; numbers are formatted in stack buffers. Text
 * already in the output is kept.
 */
#include "base/json_text.hpp"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/util.hpp"

namespace json_text {

namespace {

void append_valid(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    // Unsigned, because a signed UTF-8 byte such as 0xC3 would be negative and count as a control
    // character.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    // For a"b, the quote at i = 1 copies "a" and moves run to 2; the final append adds "b".
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  if (util::valid_utf8(s)) append_valid(out, s);
  else append_valid(out, util::utf8_lossy(s));
}

void append_int(std::string& out, int64_t v) {
  // The longest value, INT64_MIN, takes 20 characters.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The dump's own digit writer, so that both paths agree to the last digit.
  char buf[64];
  char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace json_text
