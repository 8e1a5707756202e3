// Accelerator parsing: names of the front end's syntax -> X key symbol names.
#include "shell/accel.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "base/util.hpp"

namespace shell {

namespace {

// Narrows the view without copying, so the result points into the caller's text and must not
// outlive it. A text of nothing but spaces and tabs comes back empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Named keys (lower-case spelling of the front end's names) -> X key symbols.
constexpr std::pair<std::string_view, std::string_view> kNamedKeys[] = {
    {"semicolon", "semicolon"}, {";", "semicolon"},      {"comma", "comma"},
    {",", "comma"},             {"period", "period"},    {".", "period"},
    {"slash", "slash"},         {"/", "slash"},          {"backslash", "backslash"},
    {"\\", "backslash"},        {"minus", "minus"},      {"-", "minus"},
    {"equal", "equal"},         {"=", "equal"},          {"plus", "plus"}, {"+", "plus"},
    {"quote", "apostrophe"},    {"'", "apostrophe"},     {"backquote", "grave"},
    {"`", "grave"},             {"bracketleft", "bracketleft"}, {"[", "bracketleft"},
    {"bracketright", "bracketright"}, {"]", "bracketright"}, {"space", "space"},
    {"tab", "Tab"},             {"enter", "Return"},     {"return", "Return"},
    {"escape", "Escape"},       {"esc", "Escape"},       {"backspace", "BackSpace"},
    {"delete", "Delete"},       {"insert", "Insert"},    {"home", "Home"},
    {"end", "End"},             {"pageup", "Page_Up"},   {"pagedown", "Page_Down"},
    {"up", "Up"},               {"down", "Down"},        {"left", "Left"},
    {"right", "Right"},         {"arrowup", "Up"},       {"arrowdown", "Down"},
    {"arrowleft", "Left"},      {"arrowright", "Right"}, {"printscreen", "Print"},
    {"numpad0", "KP_0"},        {"numpadadd", "KP_Add"}, {"numpadsubtract", "KP_Subtract"},
    {"numpadmultiply", "KP_Multiply"}, {"numpaddivide", "KP_Divide"},
    {"numpaddecimal", "KP_Decimal"},   {"numpadenter", "KP_Enter"},
};

// Expects text already lowered by ascii_lower, since the comparisons here are with lower-case
// spellings. The pattern rules run before the table, and nullopt leaves the wording of the error
// to parse_accelerator.
std::optional<std::string> key_symbol(std::string_view lower) {
  if (lower.size() == 1 && ((lower[0] >= 'a' && lower[0] <= 'z') || (lower[0] >= '0' && lower[0] <= '9')))
    return std::string(lower);
  // "KeyM" and "Digit5" are the DOM code names some pages send.
  if (lower.size() == 4 && lower.starts_with("key") && lower[3] >= 'a' && lower[3] <= 'z')
    return std::string(1, lower[3]);
  if (lower.size() == 6 && lower.starts_with("digit") && lower[5] >= '0' && lower[5] <= '9')
    return std::string(1, lower[5]);
  // Function keys have one or two characters after the f; a lone "f" was already returned above as
  // a letter.
  if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f') {
    int n = 0;
    for (char c : lower.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      // Builds the number digit by digit: "f12" gives 1, then 1 * 10 + 2 = 12. Formatting it anew
      // below drops a leading zero, so "f05" becomes "F5".
      n = n * 10 + (c - '0');
    }
    if (n >= 1 && n <= 24) return fmt::format("F{}", n);
    return std::nullopt;
  }
  for (const auto& [name, sym] : kNamedKeys)
    if (name == lower) return std::string(sym);
  return std::nullopt;
}

}  // namespace

std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
  std::string_view whole = trim(text);
  if (whole.empty()) return std::unexpected("Shortcut is empty");
  std::vector<std::string_view> parts;
  // "+" both separates and can be the key itself ("Ctrl++" is Ctrl and plus).
  size_t start = 0;
  // Traced on "Ctrl++": the plus at 4 lies past start 0, so "Ctrl" is cut off and start becomes 5;
  // the plus at 5 equals start, so it stays as text and the last part is "+".
  for (size_t i = 0; i < whole.size(); ++i) {
    if (whole[i] == '+' && i > start) {
      parts.push_back(whole.substr(start, i - start));
      start = i + 1;
    }
  }
  // Pushed even when empty: "Ctrl+" ends in an empty part, which leads to the "has no key" error
  // below.
  parts.push_back(whole.substr(start));

  Accelerator a;
  bool have_key = false;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Trimming each part lets "Ctrl + M" through as "Ctrl" and "M".
    std::string_view part = trim(parts[i]);
    std::string lower = util::ascii_lower(part);
    bool last = i + 1 == parts.size();
    // Modifiers match in any position and may repeat, as setting a flag twice changes nothing. One
    // in last place sets no key, so "Ctrl+Shift" is refused by the have_key test after the loop.
    if (lower == "cmdorctrl" || lower == "commandorcontrol" || lower == "ctrl" || lower == "control") {
      a.ctrl = true;
    } else if (lower == "shift") {
      a.shift = true;
    } else if (lower == "alt" || lower == "option") {
      a.alt = true;
    } else if (lower == "cmd" || lower == "command" || lower == "super" || lower == "meta") {
      a.super = true;
    } else if (!last) {
      // A part before the last has to be a modifier, so "A+B" fails on "A" although that is a
      // valid key.
      return std::unexpected(fmt::format("Unknown modifier `{}` in `{}`", part, whole));
    } else if (part.empty()) {
      return std::unexpected(fmt::format("`{}` has no key", whole));
    } else {
      auto sym = key_symbol(lower);
      if (!sym) return std::unexpected(fmt::format("Unknown key `{}` in `{}`", part, whole));
      a.key = *sym;
      have_key = true;
    }
  }
  if (!have_key) return std::unexpected(fmt::format("`{}` has no key", whole));
  return a;
}

std::expected<Accelerator, std::string> parse_global_shortcut(std::string_view text) {
  auto a = parse_accelerator(text);
  // A failed parse passes through with its own error; a lone "F5" parses but is refused here.
  if (a && !a->has_modifier())
    return std::unexpected(fmt::format("`{}` needs a modifier key (Ctrl, Alt, Shift or Super)", trim(text)));
  return a;
}

// The modifier order is fixed, so "Shift+Ctrl+M" and "Ctrl+Shift+M" both give "<Control><Shift>m".
// The key is appended unchecked and must already be a symbol name.
std::string gtk_accelerator(const Accelerator& a) {
  std::string s;
  if (a.ctrl) s += "<Control>";
  if (a.shift) s += "<Shift>";
  if (a.alt) s += "<Alt>";
  if (a.super) s += "<Super>";
  return s + a.key;
}

}  // namespace shell
