// How much text the user's commands may store, and how much of a refused value
// an error text may quote. A name (tag, collection, vault name, marker label,
// shortcut, icon, colour) is shown in lists and menus; a free text (title,
// description, address) is shown in one place. Without a bound, one pasted
// 50 MB value made settings.json and the metadata files that large, every
// later start slow, and the error that refused it as long as the value.
//
//   if (auto r = text_limits::check_name(name, "A tag name"); !r) return r;
//   return std::unexpected("Not a colour: " + text_limits::quote(value));
//
// Pure functions; no state, no lock.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace text_limits {

// A name is at most this many characters (Unicode code points): far longer than
// any name a person types, short enough for every list that shows thousands.
inline constexpr size_t kMaxNameChars = 1000;
// A free text is at most this many bytes: a long article's description fits,
// a file pasted by mistake does not.
inline constexpr size_t kMaxFreeTextBytes = size_t{1} << 20;
// An error text quotes at most this many characters of a value it refuses.
inline constexpr size_t kMaxQuotedChars = 200;

// Characters of `text`: its code points (a byte that is not valid UTF-8 counts as one).
size_t char_count(std::string_view text);

// Error "{subject} can have at most 1,000 characters." when `text` is longer.
std::expected<void, std::string> check_name(std::string_view text, std::string_view subject);
// Error "{subject} can have at most 1 MiB of text." when `text` is longer.
std::expected<void, std::string> check_free_text(std::string_view text, std::string_view subject);

// `value` as an error text may show it: valid UTF-8, at most kMaxQuotedChars
// characters, and "…" after it when it was cut.
std::string quote(std::string_view value);

}  // namespace text_limits
