// Page-text operations of the bookmark reader; see bookmark_page.hpp.
//
// Why RE2: pages are outside input, and a backtracking engine spends time
// exponential (or at least quadratic) in a hostile page's length on patterns
// like `<meta[^>]*(?:property|name)...` when thousands of meta elements are
// left unclosed. RE2's automaton reads the page once per search. Its DFA cache
// is given room for such pages (kDfaMemory) so that it does not fall back to
// the slower NFA in the middle of one.
#include "web/bookmark_page.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "base/util.hpp"
#include "web/net_url.hpp"

#ifndef CORVANE_VIDEO_HOST
#define CORVANE_VIDEO_HOST "youtube.com"
#endif
#ifndef CORVANE_VIDEO_SHORT_HOST
#define CORVANE_VIDEO_SHORT_HOST "youtu.be"
#endif
#ifndef CORVANE_VIDEO_THUMB_HOST
#define CORVANE_VIDEO_THUMB_HOST "i.ytimg.com"
#endif

namespace bookmark {

namespace {

using Json = nlohmann::json;

// DFA memory per compiled page pattern: a 3 MiB page of unclosed elements
// keeps many states alive; with RE2's default (8 MiB shared by the forward and
// reverse automata) the search falls back to the NFA, several times slower.
constexpr int64_t kDfaMemory = int64_t{64} << 20;

// Unicode White_Space, for use inside a character class.
constexpr std::string_view kSpaceItems = R"(\t\n\x0B\f\r\x{85}\p{Z})";
constexpr std::string_view kWordItems = R"(\p{L}\p{M}\p{Nd}\p{Pc})";

std::unique_ptr<RE2> compile(const std::string& pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kDfaMemory);
  auto re = std::make_unique<RE2>(unicode_classes(pattern), options);
  if (!re->ok()) return nullptr;
  return re;
}

std::optional<std::string> non_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

std::string trimmed(std::string_view s) { return std::string(util::trim_space(s)); }

std::string meta_pattern(std::string_view key, bool content_first) {
  std::string k = RE2::QuoteMeta(re2::StringPiece(key.data(), key.size()));
  if (!content_first)
    return R"((?is)<meta[^>]*(?:property|name)\s*=\s*["'])" + k + R"(["'][^>]*content\s*=\s*["']([^"']*)["'])";
  return R"((?is)<meta[^>]*content\s*=\s*["']([^"']*)["'][^>]*(?:property|name)\s*=\s*["'])" + k + R"(["'])";
}

// False when no match of either meta pattern for `key` can exist: both need the
// key between two quotes, in any letter case. Pages full of unclosed meta
// elements keep RE2's automaton from skipping ahead between candidates, so a
// search for a key the page never names would still read the whole page byte
// by byte; this check skips from quote to quote instead. Letter case follows
// RE2's folding (K also matches the Kelvin sign, S the long s); a key with
// other bytes than ASCII is left to the pattern.
bool may_name_key(std::string_view page, std::string_view key) {
  if (key.empty() || !std::all_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return true;
  auto is_quote = [](char c) { return c == '"' || c == '\''; };
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  // The length of the key's match at `at`, or 0.
  auto match_at = [&](size_t at) -> size_t {
    size_t i = at;
    for (char k : key) {
      if (i >= page.size()) return 0;
      char want = lower(k);
      if (lower(page[i]) == want) {
        ++i;
      } else if (want == 'k' && page.substr(i, 3) == "\xE2\x84\xAA") {
        i += 3;
      } else if (want == 's' && page.substr(i, 2) == "\xC5\xBF") {
        i += 2;
      } else {
        return 0;
      }
    }
    return i - at;
  };
  for (size_t q = 0; q + 1 < page.size(); ++q) {
    if (!is_quote(page[q])) continue;
    size_t len = match_at(q + 1);
    if (len && q + 1 + len < page.size() && is_quote(page[q + 1 + len])) return true;
  }
  return false;
}

// Every first capture of `re` in `text`, in order.
std::vector<std::string> all_captures(const RE2& re, std::string_view text) {
  std::vector<std::string> out;
  re2::StringPiece input(text.data(), text.size());
  std::string value;
  while (RE2::FindAndConsume(&input, re, &value)) out.push_back(value);
  return out;
}

std::vector<std::string> words_lower(std::string_view text) {
  std::vector<std::string> out;
  std::string lower = util::ascii_lower(text);
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (i < lower.size()) {
    while (i < lower.size() && space(lower[i])) ++i;
    size_t start = i;
    while (i < lower.size() && !space(lower[i])) ++i;
    if (i > start) out.push_back(lower.substr(start, i - start));
  }
  return out;
}

std::vector<std::string> link_elements(std::string_view page) {
  // `<link\b[^>]*>` with a Unicode word boundary (RE2's `\b` is ASCII-only).
  static const auto re = compile(R"((?is)(<link(?:[^\w>][^>]*)?>))");
  if (!re) return {};
  return all_captures(*re, page);
}

bool has(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Integer text: an optional sign, then decimal digits, nothing else.
std::optional<int32_t> parse_i32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > int64_t{std::numeric_limits<int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(v);
}

std::string_view before_x(std::string_view piece) {
  size_t x = piece.find('x');
  return x == std::string_view::npos ? piece : piece.substr(0, x);
}

bool valid_video_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
}

}  // namespace

std::string unicode_classes(std::string_view pattern) {
  std::string out;
  bool in_class = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      char n = pattern[i + 1];
      std::string_view items = n == 's' || n == 'S' ? kSpaceItems
                               : n == 'w' || n == 'W' ? kWordItems
                               : n == 'd' || n == 'D' ? std::string_view(R"(\p{Nd})")
                                                      : std::string_view();
      bool negated = n == 'S' || n == 'W' || n == 'D';
      if (!items.empty() && (!in_class || !negated)) {
        if (in_class) out += items;
        else out += std::string(negated ? "[^" : "[") + std::string(items) + "]";
      } else {
        out += c;
        out += n;
      }
      ++i;
      continue;
    }
    if (c == '[' && !in_class) {
      in_class = true;
      out += c;
      // A "]" right after "[" or "[^" is a literal member.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
      continue;
    }
    if (c == ']' && in_class) in_class = false;
    out += c;
  }
  return out;
}

std::string decode_entities(std::string_view text) {
  static const std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&lt;", "<"},    {"&gt;", ">"},    {"&quot;", "\""}, {"&#39;", "'"},
      {"&#x27;", "'"},  {"&nbsp;", " "},  {"&amp;", "&"},
  };
  std::string s(text);
  for (auto [from, to] : kEntities) {
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    while (true) {
      size_t hit = s.find(from, pos);
      if (hit == std::string::npos) break;
      out.append(s, pos, hit - pos);
      out += to;
      pos = hit + from.size();
    }
    out.append(s, pos, std::string::npos);
    s = std::move(out);
  }
  return s;
}

std::optional<std::string> html_title(std::string_view page) {
  static const auto re = compile(R"((?is)<title[^>]*>(.*?)</title>)");
  std::string value;
  if (!re || !RE2::PartialMatch(re2::StringPiece(page.data(), page.size()), *re, &value)) return std::nullopt;
  return non_empty(decode_entities(trimmed(value)));
}

std::optional<std::string> meta_content(std::string_view page, std::string_view key) {
  if (!may_name_key(page, key)) return std::nullopt;
  for (bool content_first : {false, true}) {
    auto re = compile(meta_pattern(key, content_first));
    std::string value;
    if (!re || !RE2::PartialMatch(re2::StringPiece(page.data(), page.size()), *re, &value)) continue;
    if (auto v = non_empty(decode_entities(trimmed(value)))) return v;
  }
  return std::nullopt;
}

std::vector<std::string> meta_content_all(std::string_view page, std::string_view key) {
  std::vector<std::string> out;
  if (!may_name_key(page, key)) return out;
  for (bool content_first : {false, true}) {
    auto re = compile(meta_pattern(key, content_first));
    if (!re) continue;
    for (auto& raw : all_captures(*re, page)) {
      std::string v = decode_entities(trimmed(raw));
      if (!v.empty() && !has(out, v)) out.push_back(std::move(v));
    }
  }
  return out;
}

std::optional<std::string> ld_type(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("@type");
  if (it == value.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_array() && !it->empty() && it->front().is_string()) return it->front().get<std::string>();
  return std::nullopt;
}

std::optional<Json> json_ld(std::string_view page) {
  static const auto re =
      compile(R"((?is)<script[^>]*type\s*=\s*["']application/ld\+json["'][^>]*>(.*?)</script>)");
  if (!re) return std::nullopt;
  std::vector<Json> candidates;
  for (const auto& block : all_captures(*re, page)) {
    Json parsed = Json::parse(trimmed(block), nullptr, false);
    if (parsed.is_discarded()) continue;
    if (parsed.is_array()) {
      for (auto& e : parsed) candidates.push_back(std::move(e));
    } else if (auto g = parsed.is_object() ? parsed.find("@graph") : parsed.end();
               parsed.is_object() && g != parsed.end() && g->is_array()) {
      for (auto& e : *g) candidates.push_back(std::move(e));
    } else {
      candidates.push_back(std::move(parsed));
    }
  }
  auto article_like = [](const Json& c) {
    auto t = ld_type(c);
    return t && (t->find("Article") != std::string::npos || t->find("Posting") != std::string::npos ||
                 *t == "Report" || *t == "Review");
  };
  for (const auto& c : candidates)
    if (article_like(c)) return c;
  for (const auto& c : candidates)
    if (ld_type(c) == "WebPage") return c;
  if (candidates.empty()) return std::nullopt;
  return candidates.front();
}

std::optional<std::string> ld_str(const Json& value, const std::vector<std::string>& path) {
  const Json* cur = &value;
  for (size_t i = 0; i < path.size(); ++i) {
    if (cur->is_array()) {
      if (cur->empty()) return std::nullopt;
      cur = &cur->front();
    }
    if (i + 1 == path.size() && cur->is_string()) break;
    if (!cur->is_object()) return std::nullopt;
    auto it = cur->find(path[i]);
    if (it == cur->end()) return std::nullopt;
    cur = &*it;
  }
  if (cur->is_array()) {
    if (cur->empty()) return std::nullopt;
    cur = &cur->front();
  }
  if (!cur->is_string()) return std::nullopt;
  return non_empty(trimmed(cur->get<std::string>()));
}

std::optional<std::string> attr(std::string_view tag, std::string_view name) {
  std::string k = RE2::QuoteMeta(re2::StringPiece(name.data(), name.size()));
  auto re = compile("(?is)" + k + R"(\s*=\s*["']([^"']*)["'])");
  std::string value;
  if (!re || !RE2::PartialMatch(re2::StringPiece(tag.data(), tag.size()), *re, &value)) return std::nullopt;
  return trimmed(value);
}

std::optional<std::string> link_href(std::string_view page, const std::vector<std::string>& rels) {
  auto links = link_elements(page);
  for (const auto& word : rels) {
    for (const auto& link : links) {
      auto rel = attr(link, "rel");
      if (!rel || !has(words_lower(*rel), word)) continue;
      if (auto href = attr(link, "href"); href && !href->empty()) return href;
    }
  }
  return std::nullopt;
}

std::optional<std::string> best_icon(std::string_view page) {
  std::optional<std::string> best;
  int32_t best_score = 0;
  for (const auto& link : link_elements(page)) {
    auto href = attr(link, "href");
    if (!href || href->empty()) continue;
    if (util::ascii_lower(*href).ends_with(".svg")) continue;
    if (auto type = attr(link, "type"); type && type->find("svg") != std::string::npos) continue;
    auto rel = attr(link, "rel");
    auto words = words_lower(rel ? *rel : "");
    bool touch = has(words, "apple-touch-icon") || has(words, "apple-touch-icon-precomposed");
    if (!touch && !has(words, "icon") && !has(words, "shortcut")) continue;
    auto sizes = attr(link, "sizes");
    int32_t score;
    if (touch) {
      auto n = sizes ? parse_i32(before_x(*sizes)) : std::nullopt;
      // Saturating: a declared size near the integer limit must not wrap to a low score.
      score = n ? static_cast<int32_t>(std::clamp<int64_t>(int64_t{1000} + *n, std::numeric_limits<int32_t>::min(),
                                                           std::numeric_limits<int32_t>::max()))
                : 1180;
    } else {
      std::optional<int32_t> largest;
      if (sizes) {
        std::string_view rest = *sizes;
        while (true) {
          size_t sp = rest.find(' ');
          std::string_view piece = rest.substr(0, sp);
          if (!piece.starts_with('x'))
            if (auto n = parse_i32(before_x(piece)); n && (!largest || *n > *largest)) largest = n;
          if (sp == std::string_view::npos) break;
          rest.remove_prefix(sp + 1);
        }
      }
      score = largest ? *largest : util::ascii_lower(*href).ends_with(".ico") ? 16 : 32;
    }
    if (!best || score > best_score) {
      best = *href;
      best_score = score;
    }
  }
  return best;
}

std::optional<std::string> youtube_thumb(std::string_view address) {
  auto url = net::parse_url(address);
  if (!url) return std::nullopt;
  std::string_view host = url->host;
  while (host.starts_with("www.")) host.remove_prefix(4);
  while (host.starts_with("m.")) host.remove_prefix(2);
  auto segments = url->segments();
  std::string id;
  if (host == CORVANE_VIDEO_HOST) {
    if (url->path == "/watch") {
      for (const auto& [name, value] : url->query_pairs())
        if (name == "v") {
          id = value;
          break;
        }
    } else if (segments.size() >= 2 &&
               (segments[0] == "live" || segments[0] == "embed" || segments[0] == "shorts")) {
      id = segments[1];
    }
  } else if (host == CORVANE_VIDEO_SHORT_HOST) {
    id = segments.empty() ? "" : segments[0];
  }
  if (!valid_video_id(id)) return std::nullopt;
  return "https://" CORVANE_VIDEO_THUMB_HOST "/vi/" + id + "/hqdefault.jpg";
}

}  // namespace bookmark
