// The article reader: the readable text of a web page, kept as an article's
// Markdown. It fetches the page with a client of its own, lets the extractor
// (readability_article.hpp) pick the article body out of the parsed page
// (readability_dom.hpp), writes that body as Markdown (readability_markdown.hpp)
// and cleans the Markdown line by line of the boilerplate that news and blog
// pages wrap around their text. It also makes the plain excerpt that grid
// records show. Storing articles is the caller's business.
//
// `extract` blocks its thread on the network for up to 20 s: run it on the
// runtime's blocking pool. Every other function is pure and may run anywhere.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "web/net_policy.hpp"

namespace readability {

// The article record. `markdown` is never empty and holds at least kMinWords
// words; the other fields are trimmed and absent rather than empty.
struct Extracted {
  std::string markdown;
  std::optional<std::string> title;
  std::optional<std::string> byline;
  std::optional<std::string> excerpt;
  std::optional<std::string> site_name;
  std::optional<std::string> published_time;
};

// The reader's own request: from sending to the end of the body, whatever the
// server does. No connect or read time-out of its own.
inline constexpr std::chrono::milliseconds kFetchTimeout{20'000};
// Only this much of a page is decoded and parsed; the read stops one byte
// after it, so a larger page never fills the memory.
inline constexpr size_t kMaxPageBytes = 6'291'456;  // 6 MiB
// Fewer words than this after cleaning is not an article.
inline constexpr size_t kMinWords = 40;

// Fetches `url` (white space trimmed) and reads its article. `source` says
// whose address it is (a user's is fetched as given, an agent's as content);
// redirects always count as content. Failures:
//   "Could not reach this page."          no answer head (bad address, network, TLS, time-out)
//   "The page answered HTTP {}."          a final status outside 200-299
//   the HTTP client's text                the body broke off or the time ran out while reading it
//   "Nothing readable on this page."      too many elements, no article, or under kMinWords words
std::expected<Extracted, std::string> extract(std::string_view url, net::Source source = net::Source::User);

// The part of `extract` after the fetch: `html` already decoded, `final_url`
// the address it came from (relative links and pictures are made absolute
// against it, or against the page's <base href>). Same "Nothing readable"
// failures; never touches the network.
std::expected<Extracted, std::string> read_html(std::string_view html, std::string_view final_url);

// The pattern of boilerplate lines the cleaning drops (lines a page puts
// around its article: "Lire aussi", "Related articles", "Newsletter", ...),
// as written: anchored at the start of a line's plain text, case-insensitive.
extern const std::string_view kBoilerplatePattern;

// Line-by-line cleaning of an article's Markdown (see readability_clean.cpp):
// share bars, newsletter prompts, further-reading sections, bylines, the
// title repeated as first heading, one-line code blocks and decorative
// pictures go. Never fails; may answer an empty text.
std::string clean_article_markdown(std::string_view markdown, const std::optional<std::string>& title);

// One line of Markdown reduced to its visible words: list and heading marks,
// link targets and outer emphasis removed, trimmed.
std::string plain(std::string_view line);

// True when `text`, trimmed of white space and outer emphasis marks and
// lower-cased, is one of the share-button words ("Share", "Copy link",
// "Partager", ...).
bool is_share_token(std::string_view text);

// Trimmed text, absent when nothing is left.
std::optional<std::string> clean(const std::optional<std::string_view>& text);

// White-space-separated words (Unicode white space).
size_t count_words(std::string_view text);

// Plain-text excerpt of an article's Markdown (or a bookmark's description):
// a first line repeating the title dropped, images, link targets, heading,
// quote and emphasis marks removed, white space collapsed; at most 320
// characters, a longer text cut at a word and ended with "…". Nothing when
// `content` is absent or nothing is left.
std::optional<std::string> article_excerpt(const std::optional<std::string_view>& content,
                                           const std::optional<std::string_view>& title);

}  // namespace readability
