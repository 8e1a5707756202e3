// The article reader's fetch and the steps from page to cleaned Markdown;
// the excerpt of article text for the grid.
#include "web/readability.hpp"

#include <algorithm>
#include <cstdint>

#include <re2/re2.h>

#include "base/util.hpp"
#include "web/net.hpp"
#include "web/readability_article.hpp"
#include "web/readability_dom.hpp"
#include "web/readability_markdown.hpp"

namespace readability {

namespace {

// A desktop Safari: some sites serve a reduced page, or none, to clients they
// do not recognise.
constexpr std::string_view kSafariAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 "
    "Safari/605.1.15";
// A page whose markup opens this many tags is over the element limit whatever
// its tree turns out to be (a few start tags in the wrong place make no
// element; most pages never come near), so its tree is not built at all: the
// parser's time grows with the square of the nesting depth.
constexpr size_t kStartTagsRefused = 13'500;

const std::string kNothingReadable = "Nothing readable on this page.";

// Unicode white space (the White_Space property), as the text rules mean it.
constexpr const char* kWs = R"([\t\n\x0B\f\r\x{85}\p{Z}])";

// Length of the UTF-8 sequence starting with lead byte `c`.
size_t seq_len(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c >> 5) == 0x6) return 2;
  if ((c >> 4) == 0xE) return 3;
  if ((c >> 3) == 0x1E) return 4;
  return 1;
}

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

size_t count_chars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Byte length of the first `n` characters.
size_t prefix_bytes(std::string_view s, size_t n) {
  size_t i = 0;
  while (i < s.size() && n > 0) {
    i += seq_len(static_cast<unsigned char>(s[i]));
    --n;
  }
  return std::min(i, s.size());
}

// Byte length of the white-space character at `i`, or 0.
size_t space_len(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0x80) return 0;
  const size_t n = std::min(seq_len(c), s.size() - i);
  return util::trim_space(s.substr(i, n)).empty() ? n : 0;
}

// Every run of white space becomes one blank.
std::string collapse_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_space = false;
  for (size_t i = 0; i < s.size();) {
    if (size_t n = space_len(s, i)) {
      if (!in_space) out += ' ';
      in_space = true;
      i += n;
    } else {
      out += s[i++];
      in_space = false;
    }
  }
  return out;
}

}  // namespace

size_t count_words(std::string_view text) {
  size_t words = 0;
  bool in_word = false;
  for (size_t i = 0; i < text.size();) {
    if (const size_t n = space_len(text, i)) {
      in_word = false;
      i += n;
      continue;
    }
    if (!in_word) ++words;
    in_word = true;
    i += seq_len(static_cast<unsigned char>(text[i]));
  }
  return words;
}

std::expected<Extracted, std::string> read_html(std::string_view html, std::string_view final_url) {
  const ArticleOptions options;
  if (count_start_tags(html) > kStartTagsRefused) return std::unexpected(kNothingReadable);
  auto doc = parse_html(html);
  auto article = parse_article(*doc, final_url, options);
  if (!article) return std::unexpected(kNothingReadable);
  const std::string markdown(util::trim_space(to_markdown(article->content)));
  const auto title = clean(article->title);
  std::string cleaned = clean_article_markdown(markdown, title);
  if (count_words(cleaned) < kMinWords) return std::unexpected(kNothingReadable);
  return Extracted{
      .markdown = std::move(cleaned),
      .title = title,
      .byline = clean(article->byline),
      .excerpt = clean(article->excerpt),
      .site_name = clean(article->site_name),
      .published_time = clean(article->published_time),
  };
}

std::expected<Extracted, std::string> extract(std::string_view url, net::Source source) {
  // A client for this call alone: its own connections, no connect or read
  // time-out, only the total below.
  const net::Client client = net::build(kSafariAgent, net::Millis(0), net::Millis(0));
  auto res = net::send(client, {.url = std::string(util::trim_space(url)), .source = source, .total = kFetchTimeout});
  if (!res) return std::unexpected("Could not reach this page.");
  if (res->status() < 200 || res->status() > 299)
    return std::unexpected("The page answered HTTP " + std::to_string(res->status()) + ".");
  const std::string final_url = res->url();
  // One byte past what is decoded: enough to know the page went on.
  auto body = net::read_prefix(std::move(*res), kMaxPageBytes + 1);
  if (!body) return std::unexpected(body.error());
  if (body->size() > kMaxPageBytes) body->resize(kMaxPageBytes);
  return read_html(util::utf8_lossy(*body), final_url);
}

std::optional<std::string> article_excerpt(const std::optional<std::string_view>& content,
                                           const std::optional<std::string_view>& title) {
  constexpr size_t kMaxChars = 320;
  constexpr size_t kMinCutByte = 201;  // a word cut never shortens the excerpt below ~200 bytes
  constexpr size_t kMinTitleBytes = 4;

  if (!content) return std::nullopt;
  std::string text(util::trim_space(*content));

  if (title) {
    const std::string_view t = util::trim_space(*title);
    if (t.size() >= kMinTitleBytes) {
      const size_t nl = text.find('\n');
      std::string_view first = util::trim_space(std::string_view(text).substr(0, nl));
      while (!first.empty() && first.front() == '#') first.remove_prefix(1);
      first = util::trim_space(first);
      std::string_view bare = first;
      while (!bare.empty() && (bare.back() == '.' || bare.back() == ':')) bare.remove_suffix(1);
      if (eq_ignore_ascii_case(first, t) || eq_ignore_ascii_case(bare, t))
        text = nl == std::string::npos ? std::string() : std::string(util::trim_space(std::string_view(text).substr(nl + 1)));
    }
  }

  static const RE2 images(R"(!\[[^\]]*\]\([^)]*\))");
  static const RE2 links(R"(\[([^\]]*)\]\([^)]*\))");
  static const RE2 headings(std::string("(?m)^#{1,6}") + kWs + "+");
  static const RE2 quotes(std::string("(?m)^>") + kWs + "?");
  static const RE2 marks("[*_`]{1,3}");
  // Each pattern needs its mark character; most texts lack some of them.
  const auto has = [&](std::string_view chars) { return text.find_first_of(chars) != std::string::npos; };
  if (has("[")) {
    RE2::GlobalReplace(&text, images, "");
    RE2::GlobalReplace(&text, links, "\\1");
  }
  if (has("#")) RE2::GlobalReplace(&text, headings, "");
  if (has(">")) RE2::GlobalReplace(&text, quotes, "");
  if (has("*_`")) RE2::GlobalReplace(&text, marks, "");

  std::string out(util::trim_space(collapse_space(text)));
  if (out.empty()) return std::nullopt;
  if (count_chars(out) <= kMaxChars) return out;

  out.resize(prefix_bytes(out, kMaxChars));
  const size_t space = out.rfind(' ');
  if (space != std::string::npos && space >= kMinCutByte) out.resize(space);
  while (!out.empty() && (out.back() == ',' || out.back() == ';' || out.back() == ':')) out.pop_back();
  out += "\u2026";
  return out;
}

}  // namespace readability
