// Base64 with the standard alphabet ("A-Z a-z 0-9 + /") and "=" padding, as
// pages send picture bytes and data URLs. Decoding is strict: padding is
// required, and a final symbol with stray low bits is refused, so one text has
// exactly one meaning.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace base64 {

std::string encode(std::string_view bytes);

// Errors, with the offset counted in bytes of `text`:
//   "Invalid symbol {byte}, offset {offset}."  (byte as a decimal number)
//   "Invalid last symbol {byte}, offset {offset}."
//   "Encoded text cannot have a 6-bit remainder."
//   "Invalid padding"
std::expected<std::string, std::string> decode(std::string_view text);

}  // namespace base64
