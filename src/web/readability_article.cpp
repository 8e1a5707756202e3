// The readability extractor; see readability_article.hpp. The scores, limits
// and word lists are those of the published algorithm, so that an article
// reads here as it reads in a browser's reader view; lengths are counted in
// UTF-16 units for the same reason.
#include "web/readability_article.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/util.hpp"
#include "web/net_url.hpp"

namespace readability {

namespace {

using Json = nlohmann::json;

// ---------------------------------------------------------------- text helpers

// Byte length of the white-space character at `s[i]` (Unicode White_Space and
// the byte-order mark, as scripts' `\s` means it), 0 when there is none.
size_t space_at(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0x80) return 0;
  // The lead byte tells how many bytes the character takes. A stray continuation byte counts as
  // one, so a caller that walks on by this length moves forward even in broken UTF-8.
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  // A sequence cut off by the end of the text is shortened to what is there, so the view below
  // stays within `s`.
  n = std::min(n, s.size() - i);
  const std::string_view ch = s.substr(i, n);
  // The byte-order mark is not Unicode White_Space, so it needs a test of its own before the
  // general one.
  if (ch == "\xEF\xBB\xBF") return n;
  return util::trim_space(ch).empty() ? n : 0;
}

// Length in UTF-16 units, as scripts count it.
size_t js_len(std::string_view s) {
  // A byte that is not a continuation byte starts a character and counts one; a four-byte lead
  // counts one more, because scripts store such a character as a surrogate pair. "é" (two bytes)
  // gives 1, an emoji of four bytes gives 2.
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
    if (c >= 0xF0) ++n;
  }
  return n;
}

// Answers a view into the caller's text, with nothing copied, so the result must not outlive the
// string it was cut from.
std::string_view trim(std::string_view s) {
  while (!s.empty() && space_at(s, 0)) s.remove_prefix(space_at(s, 0));
  while (!s.empty()) {
    // White space may be several bytes long, so the end is examined by stepping back to the lead
    // byte of the last character and measuring forward from there.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const size_t n = space_at(s, start);
    // The white space has to reach exactly to the end. A length of 0 means the last character is
    // visible and the trimming is done.
    if (n != s.size() - start) break;
    s.remove_suffix(n);
  }
  return s;
}

// Runs of two or more white-space characters become one blank.
std::string collapse_runs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = space_at(s, i);
    if (!n) {
      out += s[i++];
      continue;
    }
    size_t j = i + n, count = 1;
    while (j < s.size() && (n = space_at(s, j))) j += n, ++count;
    // A single white-space character is kept as it is, so "a\nb" stays unchanged while "a \n b"
    // becomes "a b".
    if (count >= 2) out += ' ';
    else out.append(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Trimming comes before collapsing, so the result has no blank at either end. `trim` only answers
// a view, which is why its result is copied into a string before the element's text goes out of
// scope.
std::string inner_text(const Node* node, bool normalize = true) {
  const std::string text(trim(text_content(node)));
  return normalize ? collapse_runs(text) : text;
}

// Judges the last whole character, not the last byte, and answers false for an empty text.
// `single_tag_inside` uses it to decide whether a text node counts as content.
bool ends_with_non_space(std::string_view s) {
  if (s.empty()) return false;
  size_t start = s.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return space_at(s, start) == 0;
}

size_t word_count(std::string_view s) {
  // Splitting on white space, as `str.split(/\s+/).length` counts: pieces, not words.
  size_t pieces = 1;
  // Each run of white space adds one piece, even at the edges: "" counts 1, "a b" counts 2 and " a
  // " counts 3. The limits in `article_title` are compared with these counts, so trimming first
  // can change the outcome.
  for (size_t i = 0; i < s.size();) {
    if (size_t n = space_at(s, i)) {
      ++pieces;
      i += n;
      while (i < s.size() && (n = space_at(s, i))) i += n;
    } else {
      ++i;
    }
  }
  return pieces;
}

// Lower-cased runs of ASCII letters, digits and underscores. Any other byte separates, including
// those of accented letters: "Café-bar" gives "caf" and "bar".
std::vector<std::string> tokens(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (char ch : util::ascii_lower(s)) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_') {
      cur += ch;
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      // A moved-from string holds an unspecified value, so it is emptied before the next word is
      // gathered.
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// One blank goes between words. `text_similarity` measures the joined length, so those blanks are
// part of its ratio.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ' ';
    out += parts[i];
  }
  return out;
}

// Share of `b`'s words that `a` also has, by length: 1 for the same words.
double text_similarity(std::string_view a, std::string_view b) {
  const auto ta = tokens(a), tb = tokens(b);
  // A text without any word resembles nothing. The test also keeps the division below from having
  // a zero divisor.
  if (ta.empty() || tb.empty()) return 0;
  std::vector<std::string> unique_b;
  for (const auto& t : tb)
    if (std::find(ta.begin(), ta.end(), t) == ta.end()) unique_b.push_back(t);
  // Not symmetric: words that only `a` has cost nothing. With `a` "big news" and `b` "big news
  // today", the 5 units of "today" are set against 14 in all, giving 1 - 5/14, about 0.64;
  // swapped, the result is 1.
  return 1.0 - static_cast<double>(join(unique_b).size()) / static_cast<double>(join(tb).size());
}

// Entities that some pages write twice-escaped into their metadata.
std::string unescape_entities(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  static const std::array<std::pair<std::string_view, std::string_view>, 5> kNamed = {
      {{"&quot;", "\""}, {"&amp;", "&"}, {"&apos;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}}};
  std::string out;
  // One pass over the input, and what is written is not read again, so a single level of escaping
  // comes off: "&amp;lt;" becomes "&lt;", not "<".
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    bool done = false;
    for (auto [from, to] : kNamed)
      if (s.compare(i, from.size(), from) == 0) {
        out += to;
        i += from.size();
        done = true;
        break;
      }
    if (done) continue;
    if (s.compare(i, 2, "&#") == 0) {
      const bool hex = i + 2 < s.size() && (s[i + 2] == 'x' || s[i + 2] == 'X');
      size_t j = i + (hex ? 3 : 2);
      uint32_t cp = 0;
      const size_t digits_at = j;
      // At most eight digits are read. Eight hexadecimal digits just fill the 32 bits of `cp`, and
      // eight decimal ones stay well below that, so the sum cannot overflow.
      while (j < s.size() && j - digits_at < 8 && (hex ? std::isxdigit(static_cast<unsigned char>(s[j])) : std::isdigit(static_cast<unsigned char>(s[j])))) {
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(s[j])) ? s[j] - '0' : (std::tolower(static_cast<unsigned char>(s[j])) - 'a' + 10));
        ++j;
      }
      // Without at least one digit and a closing semicolon this is no reference, and the ampersand
      // is copied as plain text further down.
      if (j > digits_at && j < s.size() && s[j] == ';') {
        // Zero, surrogates and values past the end of Unicode have no valid encoding here, so they
        // become the replacement character U+FFFD.
        if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
        // The code point is written as UTF-8 in one to four bytes by its size. "&#233;" is 0xE9,
        // which takes two: 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
        if (cp < 0x80) out += static_cast<char>(cp);
        else if (cp < 0x800) out += static_cast<char>(0xC0 | (cp >> 6)), out += static_cast<char>(0x80 | (cp & 0x3F));
        else if (cp < 0x10000)
          out += static_cast<char>(0xE0 | (cp >> 12)), out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
              out += static_cast<char>(0x80 | (cp & 0x3F));
        else
          out += static_cast<char>(0xF0 | (cp >> 18)), out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
              out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), out += static_cast<char>(0x80 | (cp & 0x3F));
        i = j + 1;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

// Turns an empty text into an absent one, so that the article's optional fields are either filled
// or missing.
std::optional<std::string> non_empty(std::optional<std::string> s) {
  if (s && s->empty()) return std::nullopt;
  return s;
}

// ---------------------------------------------------------------- patterns

const RE2& re(const char* pattern) {
  // Each call compiles a pattern and allocates it for good, so the result belongs in a namespace
  // constant or a function-local static. Called afresh on every use, it would take more memory
  // each time.
  RE2::Options o;
  o.set_log_errors(false);
  return *new RE2(pattern, o);  // kept for the life of the process
}

// Searched in the class and id together while the page is walked. A hit removes the element,
// unless `kMaybeCandidate` also matches: "comment" goes, "comment-main" stays.
const RE2& kUnlikely = re(
    "(?i)-ad-|ai2html|banner|breadcrumbs|combx|comment|community|cover-wrap|disqus|extra|footer|gdpr|header|legends|"
    "menu|related|remark|replies|rss|shoutbox|sidebar|skyscraper|social|sponsor|supplemental|ad-break|agegate|"
    "pagination|pager|popup|yom-remote");
const RE2& kMaybeCandidate = re("(?i)and|article|body|column|content|main|mathjax|shadow");
// Together with `kNegative` this feeds `class_weight`. Both may match the same name and then
// cancel out, as in "page-footer".
const RE2& kPositive =
    re("(?i)article|body|content|entry|hentry|h-entry|main|page|pagination|post|text|blog|story");
const RE2& kNegative = re(
    "(?i)-ad-|hidden|^hid$| hid$| hid |^hid |banner|combx|comment|com-|contact|footer|gdpr|masthead|media|meta|"
    "outbrain|promo|related|scroll|share|shoutbox|sidebar|skyscraper|sponsor|shopping|tags|widget");
const RE2& kBylineClass = re("(?i)byline|author|dateline|writtenby|p-author");
// Searched in all attribute values of an embed, not just its source, since players may keep their
// address elsewhere. The two slashes before the host are required.
const RE2& kVideos = re(
    R"((?i)//(www\.)?((dailymotion|youtube|youtube-nocookie|player\.vimeo|v\.qq)\.com|(archive|upload\.wikimedia)\.org|player\.twitch\.tv))");
// The name has to stand alone or be set off by an underscore: "social_share" matches, "shared"
// does not.
const RE2& kShareElements = re(R"((?i)(\b|_)(share|sharedaddy)(\b|_))");
// The first group is the picture's type. The whole match is the header in front of the data, which
// `fix_lazy_images` subtracts to get the length of the data itself.
const RE2& kB64DataUrl = re(R"((?i)^data:\s*([^\s;,]+)\s*;\s*base64\s*,)");
const RE2& kJsonLdArticleTypes = re(
    "^Article|AdvertiserContentArticle|NewsArticle|AnalysisNewsArticle|AskPublicNewsArticle|BackgroundNewsArticle|"
    "OpinionNewsArticle|ReportageNewsArticle|ReviewNewsArticle|Report|SatiricalArticle|ScholarlyArticle|"
    "MedicalScholarlyArticle|SocialMediaPosting|BlogPosting|LiveBlogPosting|DiscussionForumPosting|TechArticle|"
    "APIReference$");
const RE2& kSchemaOrg = re(R"(^https?://schema\.org/?$)");
// Anchored at both ends, like the loading words below: the whole text of an element must be the
// word, so a paragraph that mentions advertising is not hit.
const RE2& kAdWords =
    re("(?i)^(ad(vertising|vertisement)?|pub(licit\u00e9)?|werb(ung)?|\u5e7f\u544a|\u0420\u0435\u043a\u043b\u0430\u043c\u0430|Anuncio)$");
const RE2& kLoadingWords = re(
    "(?i)^((loading|\u6b63\u5728\u52a0\u8f7d|\u0417\u0430\u0433\u0440\u0443\u0437\u043a\u0430|chargement|cargando)(\u2026|\\.\\.\\.)?)$");
const RE2& kLazySrcset = re(R"((?i)\.(jpg|jpeg|png|webp)\s+\d)");
const RE2& kLazySrc = re(R"((?i)^\s*\S+\.(jpg|jpeg|png|webp)\S*\s*$)");
const RE2& kImageExt = re(R"((?i)\.(jpg|jpeg|png|webp))");
// Not anchored, so one entry can be picked out of a property attribute that lists several;
// `metadata` takes the matched part as its key.
const RE2& kMetaProperty =
    re(R"((?i)\s*(article|dc|dcterm|og|twitter)\s*:\s*(author|creator|description|published_time|title|site_name)\s*)");
// Anchored, unlike the property pattern: the whole name has to be a known key with an optional
// prefix. The separator may be a dash, a dot or a colon.
const RE2& kMetaName = re(
    R"((?i)^\s*(?:(dc|dcterm|og|twitter|parsely|weibo:(article|webpage))\s*[-\.:]\s*)?(author|creator|pub-date|description|title|site_name)\s*$)");
const RE2& kUrlLike = re(R"(^[A-Za-z][A-Za-z0-9+.\-]*:)");
const RE2& kSentenceEnd = re(R"(\.( |$))");

constexpr std::array<std::string_view, 9> kTagsToScore = {"section", "h2", "h3", "h4", "h5", "h6", "p", "td", "pre"};
// A div with any of these below it is treated as a container. Without them it is a paragraph in
// disguise and is renamed to one.
constexpr std::array<std::string_view, 9> kDivToP = {"blockquote", "dl", "div", "img", "ol", "p", "pre", "table", "ul"};
// Blocks joined to the article keep their tag if it is listed here; others become divs, because a
// tag such as td makes no sense outside its old surroundings.
constexpr std::array<std::string_view, 6> kAlterToDivExceptions = {"div", "article", "section", "p", "ol", "ul"};
constexpr std::array<std::string_view, 7> kUnlikelyRoles = {"menu",  "menubar",    "complementary", "navigation",
                                                            "alert", "alertdialog", "dialog"};
// Links and edit marks are left out on purpose of this table's lookup: `is_phrasing` decides on
// them by what they contain.
constexpr std::array<std::string_view, 39> kPhrasing = {
    "abbr",   "audio",    "b",      "bdo",    "br",     "button", "cite",     "code",     "data",
    "datalist", "dfn",    "em",     "embed",  "i",      "img",    "input",    "kbd",      "label",
    "mark",   "math",     "meter",  "noscript", "object", "output", "progress", "q",      "ruby",
    "samp",   "script",   "select", "small",  "span",   "strong", "sub",      "sup",      "textarea",
    "time",   "var",      "wbr"};

template <size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Finds the pattern anywhere in the text; only patterns that carry their own anchors are tied to
// its start or end.
bool search(std::string_view text, const RE2& pattern) { return RE2::PartialMatch(text, pattern); }

// ---------------------------------------------------------------- node tests

std::string match_string(const Node* n) {
  // The blank keeps the end of the class from running into the id and forming a word that neither
  // holds.
  return std::string(n->attr_or_empty("class")) + " " + std::string(n->attr_or_empty("id"));
}

// A line break counts as white space here, so breaks at the end of a newly made paragraph are
// trimmed away along with blank text.
bool is_whitespace(const Node* n) {
  if (n->kind == Node::Kind::Text) return trim(n->text).empty();
  return n->is("br");
}

bool is_phrasing(const Node* n) {
  if (n->kind == Node::Kind::Text) return true;
  if (!n->element()) return false;
  if (one_of(kPhrasing, n->tag)) return true;
  if (n->tag != "a" && n->tag != "del" && n->tag != "ins") return false;
  // A link or an edit mark is phrasing when all it holds is: nested links and
  // edit marks are looked into, other phrasing elements are not.
  std::vector<const Node*> todo{n};
  // An explicit stack takes the place of recursion, so deeply nested links cannot exhaust the call
  // stack.
  while (!todo.empty()) {
    const Node* x = todo.back();
    todo.pop_back();
    for (const Node* c = x->first; c; c = c->next) {
      if (c->kind == Node::Kind::Text || (c->element() && one_of(kPhrasing, c->tag))) continue;
      if (c->is("a") || c->is("del") || c->is("ins")) {
        todo.push_back(c);
        continue;
      }
      return false;
    }
  }
  return true;
}

// The next sibling that is an element or holds more than white space.
Node* next_significant(Node* n) {
  while (n && !n->element() && trim(text_content(n)).empty()) n = n->next;
  // This is `n` itself when it already qualifies, and null when the siblings run out. Callers
  // therefore pass the sibling after the node they stand on.
  return n;
}

// Next element in document order, or after `n`'s own descendants.
Node* next_node(const Node* n, bool skip_children = false) {
  // The walk is not bound to a subtree: once the descendants are used up it climbs and goes on
  // behind the ancestors. To stay below an element, callers compute `next_node(n, true)` first and
  // stop there.
  if (!skip_children)
    if (Node* c = n->first_element()) return c;
  while (n) {
    if (Node* s = n->next_element()) return s;
    n = n->parent;
  }
  return nullptr;
}

Node* remove_and_next(Node* n) {
  // The successor is found through the links of `n`, so it must be looked up before `n` is taken
  // out of the tree. Its descendants are skipped, since they go with it.
  Node* next = next_node(n, true);
  remove(n);
  return next;
}

// `depth` is tested before it is raised, so the default limit of 3 looks at four ancestors. Zero
// or a negative limit searches up to the root. With `data_table` set, an ancestor counts only if
// it was marked as a data table.
bool has_ancestor(const Node* n, std::string_view tag, int max_depth = 3, bool data_table = false) {
  int depth = 0;
  while (n->parent) {
    if (max_depth > 0 && depth > max_depth) return false;
    if (n->parent->is(tag) && (!data_table || n->parent->data_table)) return true;
    n = n->parent;
    ++depth;
  }
  return false;
}

bool single_tag_inside(const Node* n, std::string_view tag) {
  // The count is tested first, so there is a first element to look at.
  if (n->element_children() != 1 || !n->first_element()->is(tag)) return false;
  for (const Node* c = n->first; c; c = c->next)
    if (c->kind == Node::Kind::Text && ends_with_non_space(c->text)) return false;
  return true;
}

// Looks at all levels below `n`, not just its direct children: a block wrapped in a span counts
// too.
bool has_child_block(const Node* n) {
  for (const Node* d = n->first; d; d = following(d, n))
    if (d->element() && one_of(kDivToP, d->tag)) return true;
  return false;
}

// Inline styles that hide an element: the last declaration of a property wins.
std::string style_value(std::string_view style, std::string_view property) {
  std::string value;
  while (!style.empty()) {
    const size_t semi = style.find(';');
    const std::string_view decl = style.substr(0, semi);
    style = semi == std::string_view::npos ? std::string_view() : style.substr(semi + 1);
    const size_t colon = decl.find(':');
    if (colon == std::string_view::npos) continue;
    if (util::ascii_lower(trim(decl.substr(0, colon))) != property) continue;
    std::string v = util::ascii_lower(trim(decl.substr(colon + 1)));
    // A priority mark is cut off and not weighed, so "display: none !important" yields "none" and
    // a later declaration still replaces it.
    if (const size_t bang = v.find('!'); bang != std::string::npos) v = std::string(trim(std::string_view(v).substr(0, bang)));
    value = v;
  }
  return value;
}

// Judges by the element's own attributes alone; style sheets are not applied. An ancestor's hiding
// needs no test, because the walk removes a hidden element with all that is in it.
bool probably_visible(const Node* n) {
  const std::string_view style = n->attr_or_empty("style");
  if (!style.empty() && (style_value(style, "display") == "none" || style_value(style, "visibility") == "hidden"))
    return false;
  // The presence of the attribute is enough, whatever its value.
  if (n->attr("hidden")) return false;
  // Pictures with the class "fallback-image" are kept although they are hidden from screen
  // readers.
  const std::string* aria = n->attr("aria-hidden");
  if (aria && *aria == "true" && n->attr_or_empty("class").find("fallback-image") == std::string_view::npos)
    return false;
  return true;
}

// ---------------------------------------------------------------- measures

// What the scores need to know of an element's text and of what lies below
// it, gathered for a whole subtree in one pass and kept until the tree
// changes. Measuring each element on its own would read a subtree once per
// ancestor, which on deeply nested pages grows with the cube of their size.
struct Stats {
  // The text as a reader sees it: trimmed, runs of white space as one blank.
  size_t solid = 0;  // UTF-16 units outside white space
  size_t runs = 0;   // runs of white space
  bool starts_space = false, ends_space = false, empty = true;
  // Unlike `length()`, this includes white space at the edges and within runs. The share-bar limit
  // in `prep_article` is measured with it.
  size_t raw = 0;  // UTF-16 units of the whole text
  // The first counts the ASCII comma and decides in `clean_conditionally`; the second adds the
  // commas of other scripts and goes into the paragraph score.
  size_t commas = 0, all_commas = 0;
  // Elements below (not the element itself).
  size_t p = 0, img = 0, li = 0, input = 0, embeds = 0, video_embeds = 0, br_hr = 0, data_tables = 0;
  // Summed reader-text lengths of the elements below of each kind.
  double links = 0, headings = 0, textish = 0, lists = 0;

  // Runs at the edges are trimmed, the inner ones count one each. " a  b " has 2 solid units and 3
  // runs, two of them at the edges, which gives 3 for "a b". Pure white space needs its own case:
  // one run that is both first and last would take the unsigned result below zero.
  size_t length() const { return solid == 0 ? 0 : solid + runs - starts_space - ends_space; }
};

void join_text(Stats& acc, const Stats& b) {
  // A piece with no text at all must leave `ends_space` alone. Otherwise an empty element between
  // "a " and " b" would hide that their white space forms one run.
  if (b.empty) return;
  if (acc.empty) {
    acc.starts_space = b.starts_space;
    acc.runs = b.runs;
  } else {
    // White space on both sides of a seam is a single run for the reader: "a " and " b" have one
    // run each, and joined they have 1 + 1 - 1 = 1.
    acc.runs += b.runs - (acc.ends_space && b.starts_space ? 1 : 0);
  }
  acc.solid += b.solid;
  acc.raw += b.raw;
  acc.commas += b.commas;
  acc.all_commas += b.all_commas;
  acc.ends_space = b.ends_space;
  acc.empty = false;
}

// Facts of a single text node. They have to be such that `join_text` can add them up to what one
// scan of the joined text would find, which is why the state at both edges is recorded.
Stats text_stats(std::string_view s) {
  Stats st;
  bool in_space = false;
  for (size_t i = 0; i < s.size();) {
    if (const size_t n = space_at(s, i)) {
      if (!in_space) ++st.runs;
      if (i == 0) st.starts_space = true;
      in_space = true;
      // One unit per white-space character, since all of them lie in the range that UTF-16 stores
      // in a single unit.
      st.raw += 1;
      i += n;
      continue;
    }
    in_space = false;
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    const size_t units = c >= 0xF0 ? 2 : 1;
    st.solid += units;
    st.raw += units;
    const std::string_view ch = s.substr(i, std::min(n, s.size() - i));
    if (ch == ",") ++st.commas, ++st.all_commas;
    else if (ch == "\u060C" || ch == "\uFE50" || ch == "\uFE10" || ch == "\uFE11" || ch == "\u2E41" || ch == "\u2E34" ||
             ch == "\u2E32" || ch == "\uFF0C")
      ++st.all_commas;
    i += n;
  }
  st.ends_space = in_space;
  // Empty means no characters at all. A text of blanks is not empty, because its run still matters
  // when it is joined to its neighbours.
  st.empty = s.empty();
  return st;
}

bool textish(std::string_view t) {
  static constexpr std::array<std::string_view, 12> kTextish = {"span", "li",  "td", "blockquote", "dl",    "div",
                                                                "img",  "ol",  "p",  "pre",        "table", "ul"};
  return one_of(kTextish, t);
}

bool heading_tag(std::string_view t) {
  return t.size() == 2 && t[0] == 'h' && t[1] >= '1' && t[1] <= '6';
}

// A cache of `Stats` by node address. `of` fills it on demand for a whole subtree, and the edit
// hook drops what a change of the tree makes stale. An entry is correct only as long as changes
// reach `edited` or are followed by dropping the facts.
class Measures {
 public:
  Measures() { set_edit_hook(&Measures::edited); }

  // The reference points into the cache. Adding other elements leaves it valid, but an edit at or
  // below `n` erases the entry, so it must not be used after the tree has changed.
  const Stats& of(const Node* n) {
    if (auto it = stats_.find(n); it != stats_.end()) return it->second;
    measure(n);
    return stats_[n];
  }
  // Keys are plain addresses, and a later document's nodes may land on the same ones, so the cache
  // is emptied between documents.
  void forget() { stats_.clear(); }

  // An element's children changed: its facts and its ancestors' go. Measuring
  // an element measures all below it, so the first ancestor without facts has
  // none above it either.
  static void edited(const Node* parent);

 private:
  void measure(const Node* top) {
    // Post-order without recursion: a node is summed once its children are.
    std::vector<std::pair<const Node*, bool>> todo{{top, false}};
    while (!todo.empty()) {
      auto [n, children_done] = todo.back();
      todo.pop_back();
      if (!children_done) {
        todo.emplace_back(n, true);
        // Children already measured are not visited again, so after a small edit only the path of
        // dropped elements is summed anew.
        for (const Node* c = n->first; c; c = c->next)
          if (c->element() && !stats_.contains(c)) todo.emplace_back(c, false);
        continue;
      }
      Stats st;
      for (const Node* c = n->first; c; c = c->next) {
        if (c->kind == Node::Kind::Text) {
          join_text(st, text_stats(c->text));
          continue;
        }
        if (!c->element()) continue;
        // The children lie above their parent on the stack, so each has its entry by the time the
        // parent is taken up the second time.
        const Stats& cs = stats_.at(c);
        join_text(st, cs);
        // Each count takes over what lies below the child and adds the child itself, so the
        // element being measured is not part of its own counts.
        st.p += cs.p + c->is("p");
        st.img += cs.img + c->is("img");
        st.li += cs.li + c->is("li");
        st.input += cs.input + c->is("input");
        const bool embed = c->is("object") || c->is("embed") || c->is("iframe");
        st.embeds += cs.embeds + embed;
        st.video_embeds += cs.video_embeds + (embed && std::any_of(c->attrs.begin(), c->attrs.end(), [](const auto& a) {
                                                return search(a.second, kVideos);
                                              }));
        st.br_hr += cs.br_hr + (c->is("br") || c->is("hr"));
        st.data_tables += cs.data_tables + (c->is("table") && c->data_table);
        const auto len = static_cast<double>(cs.length());
        st.links += cs.links;
        if (c->is("a")) {
          const std::string_view href = c->attr_or_empty("href");
          // A link within the page weighs less than one that leads away: 100 units of text in a
          // link to "#notes" add 30. A bare "#" has no target name and counts in full.
          st.links += len * (href.size() > 1 && href.front() == '#' ? 0.3 : 1.0);
        }
        st.headings += cs.headings + (heading_tag(c->tag) ? len : 0);
        // Nested elements are each added, so a paragraph in a div counts twice and the sum can
        // exceed the text's length. That does no harm where it is read, since the test there only
        // asks whether it is zero.
        st.textish += cs.textish + (textish(c->tag) ? len : 0);
        st.lists += cs.lists + (c->is("ul") || c->is("ol") ? len : 0);
      }
      stats_[n] = st;
    }
  }

  std::unordered_map<const Node*, Stats> stats_;
};

Measures& measures() {
  // One cache per thread, so articles read on different threads do not share facts and need no
  // lock.
  thread_local Measures m;
  return m;
}

void Measures::edited(const Node* parent) {
  auto& stats = measures().stats_;
  // A null parent stands for a change that cannot be pinned to one element, and then all facts go.
  if (!parent) {
    stats.clear();
    return;
  }
  while (parent && stats.erase(parent)) parent = parent->parent;
}

size_t text_length(const Node* n) { return measures().of(n).length(); }

// Linked text as a share of all text below `n`: 50 linked units in a paragraph of 200 give 0.25.
// An element without visible text has density 0, not an undefined one.
double link_density(const Node* n) {
  const Stats& s = measures().of(n);
  return s.length() == 0 ? 0 : s.links / static_cast<double>(s.length());
}

bool without_content(const Node* n) {
  if (!n->element()) return false;
  const Stats& s = measures().of(n);
  if (s.solid != 0) return false;
  const size_t children = n->element_children();
  // Without text, an element is still worth keeping if it has a child such as a picture. It counts
  // as empty when it has no child elements, or when their number equals that of the line breaks
  // and rules below it.
  return children == 0 || children == s.br_hr;
}

// ---------------------------------------------------------------- the reader

struct Metadata {
  std::optional<std::string> title, byline, excerpt, site_name, published_time;
};

// Reads one document and changes it on the way. `run` gathers the metadata first, then
// `grab_article` tries up to four times to find the body, calling `prep_article` on each find, and
// the last steps tidy addresses and wrappers. The three flags carry the strictness from one try to
// the next, so a Reader serves for one run.
class Reader {
 public:
  Reader(Document& doc, std::string_view url, const ArticleOptions& options)
      : doc_(doc), url_(url), options_(options) {}

  std::optional<Article> run();

 private:
  bool flag_strip() const { return strip_unlikelys_; }
  double class_weight(const Node* n) const;
  void initialize(Node* n) const;

  std::string document_title() const;
  std::string article_title() const;
  Metadata json_ld() const;
  Metadata metadata(const Metadata& ld) const;
  void remove_tags(std::initializer_list<std::string_view> tags);
  void unwrap_noscript_images();
  void replace_brs(Node* root);
  bool header_duplicates_title(const Node* n) const;
  bool valid_byline(const Node* n, const std::string& match) const;

  Node* grab_article();
  void prep_article(Node* content);
  void clean(Node* root, std::string_view tag);
  void clean_conditionally(Node* root, std::string_view tag);
  void mark_data_tables(Node* root);
  void fix_lazy_images(Node* root);
  void fix_relative_uris(Node* root);
  void simplify_nested(Node* root);

  // Held by reference: the article's content consists of this document's nodes, so the document
  // has to outlive both the Reader and the article it yields.
  Document& doc_;
  std::string url_;
  ArticleOptions options_;
  // These three start strict and are switched off one after the other, in this order, when a try
  // finds too little text.
  bool strip_unlikelys_ = true;
  bool weight_classes_ = true;
  bool clean_conditionally_ = true;
  // Set from the metadata before the page is walked, because `header_duplicates_title` compares
  // headings with it.
  std::string article_title_;
  Metadata meta_;
  // The byline met while walking the page. It is sought only if the metadata names none, and once
  // found it is kept for later tries.
  std::optional<std::string> article_byline_;
};

// Class and id are judged separately, each giving -25, 0 or 25, so the result lies between -50 and
// 50. Class "sidebar" with id "content" comes to 0.
double Reader::class_weight(const Node* n) const {
  if (!weight_classes_) return 0;
  double weight = 0;
  for (std::string_view name : {"class", "id"}) {
    const std::string_view v = n->attr_or_empty(name);
    if (v.empty()) continue;
    if (search(v, kNegative)) weight -= 25;
    if (search(v, kPositive)) weight += 25;
  }
  return weight;
}

// Gives an element its starting score from its tag and names: a div of class "post-content" starts
// at 5 + 25 = 30. `grab_article` uses the presence of a score to tell whether an element is a
// candidate already, so this runs before any points are added.
void Reader::initialize(Node* n) const {
  double score = 0;
  const std::string& t = n->tag;
  if (t == "div") score += 5;
  else if (t == "pre" || t == "td" || t == "blockquote") score += 3;
  else if (t == "address" || t == "ol" || t == "ul" || t == "dl" || t == "dd" || t == "dt" || t == "li" || t == "form")
    score -= 3;
  else if (t == "h1" || t == "h2" || t == "h3" || t == "h4" || t == "h5" || t == "h6" || t == "th") score -= 5;
  n->score = score + class_weight(n);
}

std::string Reader::document_title() const {
  for (const Node* n = doc_.root()->first; n; n = following(n, doc_.root()))
    if (n->is("title")) {
      // Browsers strip and collapse ASCII white space in the document's title.
      std::string out;
      // A blank is only noted here and written when another character follows, which drops white
      // space at the end; at the start nothing is noted, because `out` is still empty.
      bool space = false;
      for (char c : text_content(n)) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
          space = !out.empty();
        } else {
          if (space) out += ' ';
          out += c;
          space = false;
        }
      }
      return out;
    }
  return {};
}

std::string Reader::article_title() const {
  // The title is guessed by cutting the site's name off the document title. Each branch proposes a
  // shorter text, and the check at the end goes back to the full title if too little is left.
  std::string cur = std::string(trim(document_title()));
  const std::string orig = cur;
  bool hierarchical = false;
  static const RE2& kSeparator = re(R"( [\|\-\\/>»] )");
  static const RE2& kHierarchical = re(R"( [\\/>»] )");
  if (search(cur, kSeparator)) {
    hierarchical = search(cur, kHierarchical);
    // Cut at the last separator.
    size_t last = std::string::npos;
    re2::StringPiece input(orig), m;
    size_t offset = 0;
    while (offset <= orig.size() && kSeparator.Match(input, offset, orig.size(), RE2::UNANCHORED, &m, 1)) {
      last = static_cast<size_t>(m.data() - orig.data());
      // Advancing by one and not by the whole match lets two separators share a blank, as in " - |
      // ", where the second would otherwise be missed.
      offset = last + 1;
    }
    cur = orig.substr(0, last);
    // If the part before the last separator is too short, it is probably the site's name, and the
    // first part is dropped instead: "News | A very long story title" gives "A very long story
    // title".
    if (word_count(cur) < 3) {
      static const RE2& kFirstPart = re(R"(^[^\|\-\\/>»]*[\|\-\\/>»])");
      cur = orig;
      RE2::Replace(&cur, kFirstPart, "");
    }
  } else if (cur.find(": ") != std::string::npos) {
    // A heading that repeats the full title shows that the colon belongs to it, so nothing is cut
    // then.
    bool heading_match = false;
    for (const Node* h : elements_by_tag(doc_.root(), {"h1", "h2"}))
      if (trim(text_content(h)) == trim(cur)) heading_match = true;
    if (!heading_match) {
      // "Review: The new city library opens" becomes "The new city library opens". If less than
      // three pieces follow the last colon, the cut moves to the first one; if more than five
      // stand before the first colon, the title stays whole.
      cur = orig.substr(orig.rfind(':') + 1);
      if (word_count(cur) < 3) cur = orig.substr(orig.find(':') + 1);
      else if (word_count(orig.substr(0, orig.find(':'))) > 5) cur = orig;
    }
  } else if (js_len(cur) > 150 || js_len(cur) < 15) {
    // A title this long or this short says little, so the page's main heading takes its place,
    // provided there is exactly one.
    const auto h1s = elements_by_tag(doc_.root(), {"h1"});
    if (h1s.size() == 1) cur = inner_text(h1s[0]);
  }
  cur = collapse_runs(trim(cur));
  const size_t words = word_count(cur);
  std::string bare = orig;
  static const RE2& kSeparators = re(R"([\|\-\\/>»]+)");
  RE2::GlobalReplace(&bare, kSeparators, "");
  // A result of four words or fewer is distrusted, unless a path-like separator took away exactly
  // one word. "Oak trees in town » Garden" keeps its 4 words because the whole has 5; with "|" in
  // place of "»" the full title comes back.
  if (words <= 4 && (!hierarchical || words != word_count(bare) - 1)) cur = orig;
  return cur;
}

Metadata Reader::json_ld() const {
  Metadata out;
  for (const Node* script : elements_by_tag(doc_.root(), {"script"})) {
    if (script->attr_or_empty("type") != "application/ld+json") continue;
    std::string text = text_content(script);
    static const RE2& kCdata = re(R"(^\s*<!\[CDATA\[|\]\]>\s*$)");
    // Some pages wrap the data in CDATA marks, which the JSON parser would reject.
    RE2::GlobalReplace(&text, kCdata, "");
    // Parsing is told not to throw: broken JSON yields a discarded value, and the search goes on
    // with the next script.
    Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded()) continue;
    auto article_type = [](const Json& it) {
      return it.is_object() && it.contains("@type") && it["@type"].is_string() &&
             search(it["@type"].get_ref<const std::string&>(), kJsonLdArticleTypes);
    };
    if (parsed.is_array()) {
      auto found = std::find_if(parsed.begin(), parsed.end(), article_type);
      if (found == parsed.end()) continue;
      // `found` points into `parsed`, so the entry is copied out before `parsed` is overwritten;
      // assigning it directly would read from a value being replaced.
      Json item = *found;
      parsed = std::move(item);
    }
    if (!parsed.is_object()) continue;
    const Json* context = parsed.contains("@context") ? &parsed["@context"] : nullptr;
    bool schema = false;
    if (context && context->is_string()) schema = search(context->get_ref<const std::string&>(), kSchemaOrg);
    else if (context && context->is_object() && context->contains("@vocab") && (*context)["@vocab"].is_string())
      schema = search((*context)["@vocab"].get_ref<const std::string&>(), kSchemaOrg);
    if (!schema) continue;
    // Some pages put several items in a graph and give the type on the items, not on top. The
    // context has been checked on the outer object by now, since the item may not repeat it.
    if (!parsed.contains("@type") && parsed.contains("@graph") && parsed["@graph"].is_array()) {
      const Json& graph = parsed["@graph"];
      auto found = std::find_if(graph.begin(), graph.end(), article_type);
      if (found == graph.end()) continue;
      Json item = *found;
      parsed = std::move(item);
    }
    if (!article_type(parsed)) continue;

    auto str = [](const Json& o, const char* key) -> std::optional<std::string> {
      if (o.is_object() && o.contains(key) && o[key].is_string()) return o[key].get<std::string>();
      return std::nullopt;
    };
    const auto name = str(parsed, "name");
    const auto headline = str(parsed, "headline");
    // When the two names disagree, the one that resembles the page's own title is taken. The
    // headline wins only if it alone does; in all other cases the name is used.
    if (name && headline && *name != *headline) {
      const std::string title = article_title();
      const bool name_matches = text_similarity(*name, title) > 0.75;
      const bool headline_matches = text_similarity(*headline, title) > 0.75;
      out.title = headline_matches && !name_matches ? *headline : *name;
    } else if (name) {
      out.title = std::string(trim(*name));
    } else if (headline) {
      out.title = std::string(trim(*headline));
    }
    if (parsed.contains("author")) {
      const Json& author = parsed["author"];
      if (auto n = str(author, "name")) {
        out.byline = std::string(trim(*n));
      } else if (author.is_array() && !author.empty() && str(author[0], "name")) {
        // Several authors are joined with commas, and entries without a name are passed over. The
        // list is used only if its first entry has a name.
        std::string names;
        for (const Json& a : author)
          if (auto n2 = str(a, "name")) names += (names.empty() ? "" : ", ") + std::string(trim(*n2));
        out.byline = names;
      }
    }
    if (auto d = str(parsed, "description")) out.excerpt = std::string(trim(*d));
    if (parsed.contains("publisher"))
      if (auto p = str(parsed["publisher"], "name")) out.site_name = std::string(trim(*p));
    if (auto d = str(parsed, "datePublished")) out.published_time = std::string(trim(*d));
    // The first script that describes an article settles the matter; later ones are not merged in.
    return out;
  }
  return out;
}

Metadata Reader::metadata(const Metadata& ld) const {
  std::vector<std::pair<std::string, std::string>> values;
  // Searched from the back, so when a key occurs more than once the last one on the page counts.
  auto value = [&values](std::string_view key) -> std::optional<std::string> {
    for (auto it = values.rbegin(); it != values.rend(); ++it)
      if (it->first == key) return it->second;
    return std::nullopt;
  };
  // Brings the spellings of a key to one form by dropping all white space and lower-casing: "OG :
  // Title" becomes "og:title".
  auto squeeze = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
      if (size_t n = space_at(s, i)) i += n;
      else out += s[i++];
    }
    return util::ascii_lower(out);
  };
  for (const Node* meta : elements_by_tag(doc_.root(), {"meta"})) {
    const std::string_view content = meta->attr_or_empty("content");
    if (content.empty()) continue;
    bool matched = false;
    if (const std::string* property = meta->attr("property"); property && !property->empty()) {
      re2::StringPiece m;
      if (kMetaProperty.Match(*property, 0, property->size(), RE2::UNANCHORED, &m, 1)) {
        matched = true;
        values.emplace_back(squeeze(std::string_view(m.data(), m.size())), std::string(trim(content)));
      }
    }
    // The name is looked at only if the property gave nothing, so one tag adds at most one entry.
    if (const std::string* name = meta->attr("name"); !matched && name && !name->empty() && search(*name, kMetaName)) {
      std::string key = squeeze(*name);
      // "dc.title" and "dc:title" become the same key. Dashes stay, which is why the lookups below
      // spell "parsely-title" with one.
      std::replace(key.begin(), key.end(), '.', ':');
      values.emplace_back(key, std::string(trim(content)));
    }
  }
  // The order of the list is the order of trust: what JSON-LD says comes first, then the meta tags
  // as listed. Empty values are passed over as if absent.
  auto first = [&](std::initializer_list<std::optional<std::string>> options) -> std::optional<std::string> {
    for (const auto& o : options)
      if (o && !o->empty()) return o;
    return std::nullopt;
  };
  Metadata m;
  m.title = first({ld.title, value("dc:title"), value("dcterm:title"), value("og:title"), value("weibo:article:title"),
                   value("weibo:webpage:title"), value("title"), value("twitter:title"), value("parsely-title")});
  if (!m.title) m.title = article_title();
  std::optional<std::string> article_author = value("article:author");
  // This property often holds the address of a profile page instead of a name, and an address is
  // no use as a byline.
  if (article_author && search(*article_author, kUrlLike)) article_author.reset();
  m.byline = first({ld.byline, value("dc:creator"), value("dcterm:creator"), value("author"), value("parsely-author"),
                    article_author});
  m.excerpt = first({ld.excerpt, value("dc:description"), value("dcterm:description"), value("og:description"),
                     value("weibo:article:description"), value("weibo:webpage:description"), value("description"),
                     value("twitter:description")});
  m.site_name = first({ld.site_name, value("og:site_name")});
  m.published_time = first({ld.published_time, value("article:published_time"), value("parsely-pub-date")});
  for (auto* field : {&m.title, &m.byline, &m.excerpt, &m.site_name, &m.published_time})
    if (*field) *field = unescape_entities(**field);
  return m;
}

void Reader::remove_tags(std::initializer_list<std::string_view> tags) {
  // The elements are collected before the first one is removed, so the removals do not disturb the
  // search.
  for (Node* n : elements_by_tag(doc_.root(), tags)) remove(n);
}

namespace {

// The element is a picture, or holds exactly one element down to a picture
// with no text on the way.
bool single_image(const Node* n) {
  while (n) {
    if (n->is("img")) return true;
    // The text is taken from the whole subtree, so a caption at any depth disqualifies the
    // element.
    if (n->element_children() != 1 || !trim(text_content(n)).empty()) return false;
    n = n->first_element();
  }
  return false;
}

}  // namespace

// Lazy-loading pages put a placeholder picture in the page and the real one
// in a <noscript> beside it; the placeholder gives way to the real picture.
void Reader::unwrap_noscript_images() {
  for (Node* img : elements_by_tag(doc_.root(), {"img"})) {
    const bool has_source = std::any_of(img->attrs.begin(), img->attrs.end(), [](const auto& a) {
      return a.first == "src" || a.first == "srcset" || a.first == "data-src" || a.first == "data-srcset" ||
             search(a.second, kImageExt);
    });
    // A picture without any address would otherwise pass for the placeholder of the noscript
    // beside it.
    if (!has_source) remove(img);
  }
  for (Node* noscript : elements_by_tag(doc_.root(), {"noscript"})) {
    if (!noscript->parent || !single_image(noscript)) continue;
    Node* prev = noscript->prev;
    while (prev && !prev->element()) prev = prev->prev;
    if (!prev || !single_image(prev)) continue;
    Node* old_img = prev->is("img") ? prev : elements_by_tag(prev, {"img"}).front();
    Node* fresh = doc_.clone(noscript->first_element());
    // `single_image` has confirmed that there is a picture in the subtree, so the list has a first
    // element.
    Node* new_img = fresh->is("img") ? fresh : elements_by_tag(fresh, {"img"}).front();
    for (const auto& [name, value] : old_img->attrs) {
      if (value.empty()) continue;
      if (name != "src" && name != "srcset" && !search(value, kImageExt)) continue;
      if (const std::string* v = new_img->attr(name); v && *v == value) continue;
      // Where both pictures carry the attribute, the real one keeps its own and the old value is
      // stored beside it: a placeholder's src "tiny.jpg" ends up as "data-old-src". Attributes the
      // real picture lacks are copied under their own name.
      new_img->set_attr(new_img->attr(name) ? "data-old-" + name : name, value);
    }
    replace(prev, fresh);
  }
}

// Pages that separate paragraphs by double line breaks get real ones: "one<br><br>two<br>three"
// becomes "one<p>two<br>three</p>". The scoring depends on this, since it works on paragraphs.
void Reader::replace_brs(Node* root) {
  for (Node* br : elements_by_tag(root, {"br"})) {
    // A break further along a chain was removed with the chain's first one but is still in the
    // list.
    if (!br->parent) continue;
    Node* next = br->next;
    bool replaced = false;
    while ((next = next_significant(next)) && next->is("br")) {
      replaced = true;
      Node* sibling = next->next;
      remove(next);
      next = sibling;
    }
    // A single break is a line break within a paragraph and stays.
    if (!replaced) continue;
    Node* p = doc_.create_element("p");
    replace(br, p);
    next = p->next;
    while (next) {
      if (next->is("br")) {
        Node* after = next_significant(next->next);
        // Another chain begins a new paragraph. Its breaks are left in place, because the outer
        // loop comes to them later.
        if (after && after->is("br")) break;
      }
      if (!is_phrasing(next)) break;
      Node* sibling = next->next;
      append(p, next);
      next = sibling;
    }
    while (p->last && is_whitespace(p->last)) remove(p->last);
    // A paragraph may not contain another one, so the outer one turns into a div.
    if (p->parent && p->parent->is("p")) rename(p->parent, "div");
  }
}

bool Reader::header_duplicates_title(const Node* n) const {
  if (!n->is("h1") && !n->is("h2")) return false;
  // Measures how many of the heading's words the title has, not the other way round. A heading
  // that shortens a long title thus still counts as a repeat.
  return text_similarity(article_title_, inner_text(n, false)) > 0.75;
}

// Needs both a sign of authorship and a text of 1 to 99 units. The limit keeps an "author" box
// with a whole biography from being taken for a byline and removed.
bool Reader::valid_byline(const Node* n, const std::string& match) const {
  const std::string_view itemprop = n->attr_or_empty("itemprop");
  const bool marked = n->attr_or_empty("rel") == "author" || itemprop.find("author") != std::string_view::npos ||
                      search(match, kBylineClass);
  if (!marked) return false;
  const size_t length = js_len(trim(text_content(n)));
  return length > 0 && length < 100;
}

// Each try walks the page to drop clutter and collect paragraphs, passes their scores up to their
// ancestors, picks the best ancestor, adds siblings that belong to it and cleans the result. A
// result below the character threshold is put aside and the next try runs with one filter less.
// Null means the page has no body or no try found any text.
Node* Reader::grab_article() {
  Node* page = doc_.body();
  if (!page) return nullptr;
  // Each try changes the page; a failed try starts again from this copy.
  Node* pristine = doc_.clone(page);
  struct Attempt {
    Node* content;
    size_t length;
  };
  std::vector<Attempt> attempts;

  while (true) {
    std::vector<Node*> to_score;
    // Only the first heading that repeats the title is removed in a try; a later one is taken for
    // part of the text.
    bool remove_title_header = true;
    Node* node = doc_.html();
    while (node) {
      const std::string match = match_string(node);
      if (!probably_visible(node)) {
        node = remove_and_next(node);
        continue;
      }
      if (node->attr_or_empty("aria-modal") == "true" && node->attr_or_empty("role") == "dialog") {
        node = remove_and_next(node);
        continue;
      }
      if (!article_byline_ && !meta_.byline && valid_byline(node, match)) {
        // A child marked as the name gives a cleaner byline than the whole line.
        const Node* end = next_node(node, true);
        const Node* named = nullptr;
        for (const Node* n = next_node(node); n && n != end; n = next_node(n))
          if (n->attr_or_empty("itemprop").find("name") != std::string_view::npos) {
            named = n;
            break;
          }
        article_byline_ = std::string(trim(text_content(named ? named : node)));
        node = remove_and_next(node);
        continue;
      }
      if (remove_title_header && header_duplicates_title(node)) {
        remove_title_header = false;
        node = remove_and_next(node);
        continue;
      }
      if (strip_unlikelys_) {
        // The names must look like clutter without also hinting at content. Elements in tables and
        // code are spared, because class names there often describe the data, and the body and
        // links are not dropped on a name alone.
        if (search(match, kUnlikely) && !search(match, kMaybeCandidate) && !has_ancestor(node, "table") &&
            !has_ancestor(node, "code") && !node->is("body") && !node->is("a")) {
          node = remove_and_next(node);
          continue;
        }
        if (const std::string* role = node->attr("role"); role && one_of(kUnlikelyRoles, *role)) {
          node = remove_and_next(node);
          continue;
        }
      }
      const std::string& t = node->tag;
      if ((t == "div" || t == "section" || t == "header" || t == "h1" || t == "h2" || t == "h3" || t == "h4" ||
           t == "h5" || t == "h6") &&
          without_content(node)) {
        node = remove_and_next(node);
        continue;
      }
      if (one_of(kTagsToScore, t)) to_score.push_back(node);
      if (t == "div") {
        // Loose phrasing content inside a div becomes paragraphs.
        Node* p = nullptr;
        for (Node* child = node->first; child;) {
          // The sibling is noted first, since moving the child into a paragraph changes its links.
          Node* next = child->next;
          if (is_phrasing(child)) {
            if (p) {
              append(p, child);
            } else if (!is_whitespace(child)) {
              // A paragraph is opened by visible content only, so blanks between two blocks do not
              // turn into empty paragraphs.
              p = doc_.create_element("p");
              // The paragraph takes the child's place before the child moves into it; in the other
              // order the place would be lost.
              replace(child, p);
              append(p, child);
            }
          } else if (p) {
            while (p->last && is_whitespace(p->last)) remove(p->last);
            p = nullptr;
          }
          child = next;
        }
        // A div that merely wraps one paragraph gives way to it, unless links make up a quarter or
        // more of its text. The walk goes on from the paragraph's children, so it is entered in
        // the list just once.
        if (single_tag_inside(node, "p") && link_density(node) < 0.25) {
          Node* inner = node->first_element();
          replace(node, inner);
          node = inner;
          to_score.push_back(node);
        } else if (!has_child_block(node)) {
          // Without blocks below it, the div is itself a paragraph and is scored as one.
          // Paragraphs created above for loose text need no entry here, as the walk reaches them
          // next.
          rename(node, "p");
          to_score.push_back(node);
        }
      }
      node = next_node(node);
    }

    std::vector<Node*> candidates;
    for (Node* el : to_score) {
      // Changes made later in the walk may have taken a collected element out of the tree.
      if (!el->parent || !el->parent->element()) continue;
      const Stats& st = measures().of(el);
      const size_t length = st.length();
      if (length < 25) continue;
      // Commas of several scripts count as clauses.
      const size_t commas = st.all_commas;
      // One point for the paragraph, one for each clause and one per full 100 units, up to three.
      // With 250 units and 4 commas that is 1 + 5 + 2 = 8.
      const double score = 1.0 + static_cast<double>(commas + 1) + std::min(std::floor(static_cast<double>(length) / 100.0), 3.0);
      Node* ancestor = el->parent;
      for (int level = 0; ancestor && level < 5; ++level, ancestor = ancestor->parent) {
        // An ancestor needs an element as its parent, which rules out the root element of the
        // page.
        if (!ancestor->element() || !ancestor->parent || !ancestor->parent->element()) continue;
        // An element without a score is new: it gets its starting value and is listed once,
        // however many paragraphs it holds.
        if (!ancestor->score) {
          initialize(ancestor);
          candidates.push_back(ancestor);
        }
        // The share shrinks with the distance, the divisors being 1, 2, 6, 9 and 12. Of a score of
        // 8, the parent gets 8, the grandparent 4 and the next one about 1.3.
        const double divider = level == 0 ? 1.0 : level == 1 ? 2.0 : level * 3.0;
        *ancestor->score += score / divider;
      }
    }

    std::vector<Node*> top;
    // Scores are reduced by link density only now, when all paragraphs have added their share: 40
    // points at a density of 0.25 become 30.
    for (Node* c : candidates) {
      *c->score *= 1.0 - link_density(c);
      for (size_t t2 = 0; t2 < options_.top_candidates; ++t2) {
        // `top` is kept in falling order and cut to the wanted size. The comparison is strict, so
        // of two equal scores the one listed earlier stays ahead.
        if (t2 >= top.size() || *c->score > *top[t2]->score) {
          top.insert(top.begin() + static_cast<std::ptrdiff_t>(t2), c);
          if (top.size() > options_.top_candidates) top.pop_back();
          break;
        }
      }
    }

    Node* best = top.empty() ? nullptr : top[0];
    bool created = false;
    Node* parent_of_best = nullptr;
    // With no candidate, or only the body itself, the whole content of the page moves into a new
    // div that then serves as the find. It needs a score, because the sibling threshold is
    // computed from it.
    if (!best || best->is("body")) {
      best = doc_.create_element("div");
      created = true;
      while (page->first) append(best, page->first);
      append(page, best);
      initialize(best);
    } else {
      std::vector<std::unordered_set<const Node*>> alternatives;
      // Runners-up with at least three quarters of the best score suggest an article split over
      // several containers. For each the set of ancestors is kept, to look for one they share.
      for (size_t i = 1; i < top.size(); ++i)
        if (*top[i]->score / *best->score >= 0.75) {
          std::unordered_set<const Node*> ancestors;
          for (Node* a = top[i]->parent; a; a = a->parent) ancestors.insert(a);
          alternatives.push_back(std::move(ancestors));
        }
      constexpr size_t kMinimumTopCandidates = 3;
      if (alternatives.size() >= kMinimumTopCandidates) {
        // Climbs from the best candidate to the nearest ancestor that at least three of the
        // runners-up also have. It may have no score of its own yet, hence the check after this
        // block.
        for (parent_of_best = best->parent; parent_of_best && !parent_of_best->is("body");
             parent_of_best = parent_of_best->parent) {
          size_t lists = 0;
          for (size_t i = 0; i < alternatives.size() && lists < kMinimumTopCandidates; ++i)
            lists += alternatives[i].contains(parent_of_best);
          if (lists >= kMinimumTopCandidates) {
            best = parent_of_best;
            break;
          }
        }
      }
      if (!best->score) initialize(best);
      parent_of_best = best->parent;
      double last_score = *best->score;
      // Scores normally fall on the way up. A parent that scores more than the level below holds
      // further content and is taken; below a third of the start the search ends. From 30, a
      // parent with 20 is passed and a grandparent with 25 is chosen, since 25 exceeds 20.
      const double threshold = last_score / 3;
      while (parent_of_best && parent_of_best->element() && !parent_of_best->is("body")) {
        if (!parent_of_best->score) {
          parent_of_best = parent_of_best->parent;
          continue;
        }
        const double parent_score = *parent_of_best->score;
        if (parent_score < threshold) break;
        if (parent_score > last_score) {
          best = parent_of_best;
          break;
        }
        last_score = parent_score;
        parent_of_best = parent_of_best->parent;
      }
      parent_of_best = best->parent;
      // An only child has no siblings to add, so the choice moves up to where there may be some.
      while (parent_of_best && parent_of_best->element() && !parent_of_best->is("body") &&
             parent_of_best->element_children() == 1) {
        best = parent_of_best;
        parent_of_best = best->parent;
      }
      if (!best->score) initialize(best);
    }

    Node* content = doc_.create_element("div");
    // Siblings need a fifth of the best score but at least 10 points: a best score of 80 asks for
    // 16, one of 30 asks for 10.
    const double sibling_threshold = std::max(10.0, *best->score * 0.2);
    parent_of_best = best->parent;
    const std::string_view best_class = best->attr_or_empty("class");
    for (Node* sibling = parent_of_best ? parent_of_best->first_element() : nullptr; sibling;) {
      // Noted before the sibling moves to the new container, which cuts its link to the next one.
      Node* next = sibling->next_element();
      bool take = sibling == best;
      if (!take) {
        double bonus = 0;
        // The same class as the best candidate suggests another part of the same article, so it
        // earns a bonus of a fifth of the best score.
        if (!best_class.empty() && sibling->attr_or_empty("class") == best_class) bonus += *best->score * 0.2;
        if (sibling->score && *sibling->score + bonus >= sibling_threshold) {
          take = true;
        } else if (sibling->is("p")) {
          const double density = link_density(sibling);
          const size_t length = text_length(sibling);
          // Paragraphs without enough points may still belong to the text: longer ones if they are
          // not mostly links, short ones only if they have no links and contain the end of a
          // sentence.
          if (length > 80 && density < 0.25) take = true;
          else if (length < 80 && length > 0 && density == 0 && search(inner_text(sibling), kSentenceEnd)) take = true;
        }
      }
      if (take) {
        if (!one_of(kAlterToDivExceptions, sibling->tag)) rename(sibling, "div");
        append(content, sibling);
      }
      sibling = next;
    }

    prep_article(content);
    // The find ends up inside one marked div either way. The div made above already plays that
    // part and is just marked; otherwise a new one is wrapped around the pieces. `simplify_nested`
    // spares ids that begin like this one.
    if (created) {
      best->set_attr("id", "readability-page-1");
      best->set_attr("class", "page");
    } else {
      Node* div = doc_.create_element("div");
      div->set_attr("id", "readability-page-1");
      div->set_attr("class", "page");
      while (content->first) append(div, content->first);
      append(content, div);
    }

    const size_t length = text_length(content);
    if (length >= options_.char_threshold) return content;

    attempts.push_back({content, length});
    // Start the next try from the page as it was.
    Node* fresh = doc_.clone(pristine);
    // The fresh copy takes the place of the used page in the document, so the next walk, which
    // starts at the root, meets it.
    replace(page, fresh);
    page = fresh;
    // One filter goes per try: first the removal by name, then the class weights, then the
    // conditional cleaning. After the fourth failure there is nothing left to relax.
    if (strip_unlikelys_) strip_unlikelys_ = false;
    else if (weight_classes_) weight_classes_ = false;
    else if (clean_conditionally_) clean_conditionally_ = false;
    else {
      // Nothing reached the threshold: keep the try that found the most text.
      std::stable_sort(attempts.begin(), attempts.end(), [](const Attempt& a, const Attempt& b) { return a.length > b.length; });
      // The sort is stable, so among tries of equal length the earliest comes first, which is the
      // one with the most filters on.
      if (attempts[0].length == 0) return nullptr;
      return attempts[0].content;
    }
  }
}

void Reader::clean(Node* root, std::string_view tag) {
  const bool embed = tag == "object" || tag == "embed" || tag == "iframe";
  auto nodes = elements_by_tag(root, {tag});
  // Goes backwards through document order, so nested elements are dealt with before the ones that
  // hold them.
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    Node* n = *it;
    if (!n->parent) continue;
    if (embed) {
      // Players of the known video sites stay.
      bool video = std::any_of(n->attrs.begin(), n->attrs.end(), [](const auto& a) { return search(a.second, kVideos); });
      if (video) continue;
    }
    remove(n);
  }
}

// Tells tables of data from tables used for layout, as the cleaning must spare the former.
// Explicit signs are tried first, then the structure, and only then the size.
void Reader::mark_data_tables(Node* root) {
  for (Node* table : elements_by_tag(root, {"table"})) {
    table->data_table = false;
    if (table->attr_or_empty("role") == "presentation") continue;
    if (table->attr_or_empty("datatable") == "0") continue;
    if (!table->attr_or_empty("summary").empty()) {
      table->data_table = true;
      continue;
    }
    const auto captions = elements_by_tag(table, {"caption"});
    if (!captions.empty() && captions[0]->first) {
      table->data_table = true;
      continue;
    }
    if (!elements_by_tag(table, {"col", "colgroup", "tfoot", "thead", "th"}).empty()) {
      table->data_table = true;
      continue;
    }
    // A table that contains another is taken for layout, whatever its size.
    if (!elements_by_tag(table, {"table"}).empty()) continue;
    size_t rows = 0, columns = 0;
    // Reads the leading digits of an attribute. Reading stops once the value has six digits, so
    // absurd spans cannot overflow the sums; no digits give 0, which the callers treat as 1.
    auto number = [](std::string_view v) {
      size_t n = 0;
      size_t i = 0;
      while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == '\n')) ++i;
      for (; i < v.size() && std::isdigit(static_cast<unsigned char>(v[i])) && n < 100000; ++i)
        n = n * 10 + static_cast<size_t>(v[i] - '0');
      return n;
    };
    for (const Node* tr : elements_by_tag(table, {"tr"})) {
      const size_t rowspan = number(tr->attr_or_empty("rowspan"));
      rows += rowspan ? rowspan : 1;
      size_t in_row = 0;
      for (const Node* td : elements_by_tag(tr, {"td"})) {
        const size_t colspan = number(td->attr_or_empty("colspan"));
        in_row += colspan ? colspan : 1;
      }
      columns = std::max(columns, in_row);
    }
    // A single row or column is layout, even if it is long.
    if (rows == 1 || columns == 1) continue;
    if (rows >= 10 || columns > 4) {
      table->data_table = true;
      continue;
    }
    // More than ten cells make a data table: 3 rows of 4 columns (12) do, 3 rows of 3 (9) do not.
    table->data_table = rows * columns > 10;
  }
}

void Reader::fix_lazy_images(Node* root) {
  for (Node* el : elements_by_tag(root, {"img", "picture", "figure"})) {
    const bool img = el->is("img");
    std::string src = img ? std::string(el->attr_or_empty("src")) : std::string();
    re2::StringPiece mime;
    if (!src.empty() && RE2::PartialMatch(src, kB64DataUrl, &mime)) {
      // A vector picture can be complete in very few bytes, so its small size does not show that
      // it is a placeholder.
      if (mime == "image/svg+xml") continue;
      // A tiny placeholder picture in front of the real source in another attribute.
      bool real_elsewhere = std::any_of(el->attrs.begin(), el->attrs.end(), [](const auto& a) {
        return a.first != "src" && search(a.second, kImageExt);
      });
      if (real_elsewhere) {
        re2::StringPiece whole;
        kB64DataUrl.Match(src, 0, src.size(), RE2::UNANCHORED, &whole, 1);
        // Only the data after the header is measured. Less than 133 Base64 characters hold under
        // about 100 bytes, too little for a real photo. Dropping the source here lets the loop
        // below fill it from the other attribute.
        if (js_len(src) - js_len(std::string_view(whole.data(), whole.size())) < 133) {
          el->remove_attr("src");
          src.clear();
        }
      }
    }
    const std::string_view srcset = img ? el->attr_or_empty("srcset") : std::string_view();
    const bool has_source = !src.empty() || (!srcset.empty() && srcset != "null");
    // An element with a source is left alone unless its class says it loads lazily. Picture and
    // figure elements are treated as having none, so they are searched in any case.
    if (has_source && util::ascii_lower(el->attr_or_empty("class")).find("lazy") == std::string::npos) continue;
    // A copy is walked, because `set_attr` below changes the element's own list.
    const auto attrs = el->attrs;
    for (const auto& [name, value] : attrs) {
      if (name == "src" || name == "srcset" || name == "alt") continue;
      const char* copy_to = nullptr;
      if (search(value, kLazySrcset)) copy_to = "srcset";
      else if (search(value, kLazySrc)) copy_to = "src";
      if (!copy_to) continue;
      if (el->is("img") || el->is("picture")) {
        el->set_attr(copy_to, value);
      } else if (el->is("figure") && elements_by_tag(el, {"img", "picture"}).empty()) {
        // A figure without a picture gets one. After that it is no longer empty, so further
        // matching attributes add no second picture.
        Node* image = doc_.create_element("img");
        image->set_attr(copy_to, value);
        append(el, image);
      }
    }
  }
}

// Removes elements of one tag that look like clutter by names, links, pictures and controls.
// Protective tests and verdicts alternate and the first that applies decides, so their order
// matters; what is left is judged by a list of suspicions.
void Reader::clean_conditionally(Node* root, std::string_view tag) {
  if (!clean_conditionally_) return;
  auto nodes = elements_by_tag(root, {tag});
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    Node* node = *it;
    if (!node->parent) continue;
    // The verdict is reached in full before anything is removed, because `st` refers to the cached
    // facts that the removal erases.
    const bool remove_it = [&]() -> bool {
      const Stats& st = measures().of(node);
      const size_t length = st.length();
      bool is_list = tag == "ul" || tag == "ol";
      // Other tags count as lists too if more than nine tenths of their text sits in lists, which
      // spares them several of the tests below.
      if (!is_list) is_list = length > 0 ? st.lists / static_cast<double>(length) > 0.9 : st.lists > 0;
      if (tag == "table" && node->data_table) return false;
      // No depth limit here: anything inside a data table belongs to it, however deep.
      if (has_ancestor(node, "table", -1, true)) return false;
      if (has_ancestor(node, "code")) return false;
      if (st.data_tables > 0) return false;
      const double weight = class_weight(node);
      // A bad name decides at once, ahead of the commas that would otherwise save a longer text.
      if (weight < 0) return true;
      if (st.commas >= 10) return false;
      const auto p = static_cast<double>(st.p);
      const auto img = static_cast<double>(st.img);
      // The 100 taken off gives list items a wide margin: with 5 paragraphs it takes 106 items to
      // raise suspicion.
      const double li = static_cast<double>(st.li) - 100;
      const auto input = static_cast<double>(st.input);
      const double heading_density = length ? st.headings / static_cast<double>(length) : 0;
      if (st.video_embeds > 0) return false;
      const size_t embeds = st.embeds;
      // Only a short text can be nothing but a placeholder word.
      constexpr size_t kPlaceholderMax = 40;
      if (length <= kPlaceholderMax) {
        const std::string text = inner_text(node);
        if (search(text, kAdWords) || search(text, kLoadingWords)) return true;
      }
      const double density = link_density(node);
      const double textish = length ? st.textish / static_cast<double>(length) : 0;
      const bool figure_child = has_ancestor(node, "figure");
      bool shady = false;
      // More than two pictures per paragraph point to a gallery or teaser block: 4 pictures with 1
      // paragraph give 0.25.
      if (!figure_child && img > 1 && p / img < 0.5) shady = true;
      if (!is_list && li > p) shady = true;
      // The allowance is one input per three paragraphs, so below three paragraphs a single input
      // is enough.
      if (input > std::floor(p / 3)) shady = true;
      if (!is_list && !figure_child && heading_density < 0.9 && length < 25 && (img == 0 || img > 2) && density > 0)
        shady = true;
      // A good name raises the tolerated share of links from a fifth to a half.
      if (!is_list && weight < 25 && density > 0.2) shady = true;
      if (weight >= 25 && density > 0.5) shady = true;
      if ((embeds == 1 && length < 75) || embeds > 1) shady = true;
      if (img == 0 && textish == 0) shady = true;
      // A plain list of pictures stays.
      if (is_list && shady) {
        for (const Node* c = node->first_element(); c; c = c->next_element())
          if (c->element_children() > 1) return shady;
        // Reached only if no entry has more than one child element. As many pictures as list items
        // then means one picture each, a gallery that belongs to the article.
        if (st.img == st.li) return false;
      }
      return shady;
    }();
    if (remove_it) remove(node);
  }
}

// The order matters: tables are marked before any conditional cleaning, pictures get their sources
// before they are counted, and paragraphs are checked for emptiness after the removals that may
// have emptied them.
void Reader::prep_article(Node* content) {
  mark_data_tables(content);
  // The marks enter the cached counts of data tables, so facts taken before the marking must not
  // be used. A stale count of zero could let a block be removed together with the table in it.
  tree_changed();
  fix_lazy_images(content);
  clean_conditionally(content, "form");
  clean_conditionally(content, "fieldset");
  for (std::string_view tag : {"object", "embed", "footer", "link", "aside"}) clean(content, tag);
  // Share bars inside the article.
  constexpr size_t kShareTextLimit = 500;
  for (Node* child = content->first_element(); child; child = child->next_element()) {
    // The end lies behind the child's subtree, so removals inside the subtree leave it valid.
    const Node* end = next_node(child, true);
    for (Node* n = next_node(child); n && n != end;) {
      // The limit protects long sections that merely have "share" in their names, and it counts
      // the raw text with its white space.
      if (search(match_string(n), kShareElements) && measures().of(n).raw < kShareTextLimit) n = remove_and_next(n);
      else n = next_node(n);
    }
  }
  // Controls go only now, since the forms above were judged by the inputs in them.
  for (std::string_view tag : {"iframe", "input", "textarea", "select", "button"}) clean(content, tag);
  {
    auto headings = elements_by_tag(content, {"h1", "h2"});
    for (auto it = headings.rbegin(); it != headings.rend(); ++it)
      if ((*it)->parent && class_weight(*it) < 0) remove(*it);
  }
  clean_conditionally(content, "table");
  clean_conditionally(content, "ul");
  clean_conditionally(content, "div");
  // Leaves no first-level heading in the body; the title is returned as a field of its own.
  for (Node* h1 : elements_by_tag(content, {"h1"})) rename(h1, "h2");
  {
    auto paragraphs = elements_by_tag(content, {"p"});
    for (auto it = paragraphs.rbegin(); it != paragraphs.rend(); ++it) {
      Node* p = *it;
      if (!p->parent) continue;
      const Stats& st = measures().of(p);
      // Pictures and embeds keep a paragraph alive even when it has no text.
      if (st.img + st.embeds == 0 && st.solid == 0) remove(p);
    }
  }
  for (Node* br : elements_by_tag(content, {"br"})) {
    // A break right before a paragraph only adds an empty line, because the paragraph starts a new
    // one anyway.
    Node* next = next_significant(br->next);
    if (next && next->is("p")) remove(br);
  }
  for (Node* table : elements_by_tag(content, {"table"})) {
    if (!table->parent) continue;
    // A table of one cell is just a frame. Its cell takes the table's place, as a paragraph if it
    // holds nothing but phrasing content and as a div otherwise.
    Node* body = single_tag_inside(table, "tbody") ? table->first_element() : table;
    if (!single_tag_inside(body, "tr")) continue;
    Node* row = body->first_element();
    if (!single_tag_inside(row, "td")) continue;
    Node* cell = row->first_element();
    bool phrasing = true;
    for (const Node* c = cell->first; c; c = c->next) phrasing = phrasing && is_phrasing(c);
    rename(cell, phrasing ? "p" : "div");
    replace(table, cell);
  }
}

void Reader::fix_relative_uris(Node* root) {
  // If the page's address cannot be parsed there is no base, and relative addresses stay as they
  // were written.
  auto base = net::parse_url(url_);
  // A <base href> changes what relative addresses mean.
  bool own_base = false;
  for (const Node* b : elements_by_tag(doc_.root(), {"base"}))
    if (const std::string* href = b->attr("href")) {
      if (base)
        if (auto joined = net::join_url(*base, *href)) {
          // Recorded before `base` is replaced, as it compares the two. A base equal to the page's
          // address changes nothing and does not count.
          own_base = joined->href() != base->href();
          base = std::move(joined);
        }
      // The first base element with an address is the one that holds; later ones are ignored.
      break;
    }
  auto absolute = [&](const std::string& uri) -> std::string {
    // A link to a place on the same page stays short, unless the page sets another base, for then
    // it points into that other address.
    if (!own_base && !uri.empty() && uri.front() == '#') return uri;
    if (!base) return uri;
    auto joined = net::join_url(*base, uri);
    return joined ? joined->href() : uri;
  };
  for (Node* a : elements_by_tag(root, {"a"})) {
    const std::string* href = a->attr("href");
    if (!href || href->empty()) continue;
    if (href->starts_with("javascript:")) {
      // A script link keeps its text, never its action.
      if (a->first && !a->first->next && a->first->kind == Node::Kind::Text) {
        replace(a, doc_.create_text(text_content(a)));
      } else {
        Node* span = doc_.create_element("span");
        while (a->first) append(span, a->first);
        replace(a, span);
      }
      continue;
    }
    a->set_attr("href", absolute(*href));
  }
  // Matches one candidate of a source set: the address, an optional width or density, and the
  // comma or the end. In "a.jpg 1x, b.jpg 2x" the first match gives "a.jpg", " 1x" and ",".
  static const RE2& kSrcsetUrl = re(R"((\S+)(\s+[\d.]+[xw])?(\s*(?:,|$)))");
  for (Node* m : elements_by_tag(root, {"img", "picture", "figure", "video", "audio", "source"})) {
    for (std::string_view name : {"src", "poster"})
      if (const std::string* v = m->attr(name); v && !v->empty()) m->set_attr(name, absolute(*v));
    if (const std::string* srcset = m->attr("srcset"); srcset && !srcset->empty()) {
      std::string out;
      // The views point into the attribute's own string, so the attribute is set only after the
      // loop and the last copy are done.
      re2::StringPiece input(*srcset);
      re2::StringPiece url, descriptor, tail;
      const char* last = input.data();
      while (!input.empty() && RE2::FindAndConsume(&input, kSrcsetUrl, &url, &descriptor, &tail)) {
        // Copies what lies between two matches, here the blank after a comma, so everything but
        // the addresses is kept as written.
        out.append(last, static_cast<size_t>(url.data() - last));
        out += absolute(std::string(url));
        out.append(descriptor.data() ? std::string(descriptor) : std::string());
        out.append(std::string(tail));
        last = input.data();
      }
      out.append(last, static_cast<size_t>(srcset->data() + srcset->size() - last));
      m->set_attr("srcset", out);
    }
  }
}

void Reader::simplify_nested(Node* root) {
  for (Node* n = root; n;) {
    // The root has no parent and the marked page div has its id, so both are passed over and the
    // result keeps its outer shape.
    if (n->parent && (n->is("div") || n->is("section")) && !n->attr_or_empty("id").starts_with("readability")) {
      if (without_content(n)) {
        n = remove_and_next(n);
        continue;
      }
      if (single_tag_inside(n, "div") || single_tag_inside(n, "section")) {
        Node* child = n->first_element();
        // The outer element's attributes go to the child and replace those of the same name. An id
        // on the wrapper thus survives and links to it still work.
        for (const auto& [k, v] : n->attrs) child->set_attr(k, v);
        replace(n, child);
        // The child is examined again in its new place, so a chain of wrappers shrinks to its
        // innermost element.
        n = child;
        continue;
      }
    }
    n = next_node(n);
  }
}

std::optional<Article> Reader::run() {
  // Checked before any other work, so the cost of the passes below is bounded by the caller's
  // limit.
  if (count_elements(doc_.root()) > options_.max_elements) return std::nullopt;
  // Has to run while the noscript elements are still in the page; two steps further down they are
  // removed.
  unwrap_noscript_images();
  // JSON-LD lives in script elements, so it is read before those go.
  const Metadata ld = options_.json_ld ? json_ld() : Metadata{};
  remove_tags({"script", "noscript"});
  remove_tags({"style"});
  if (Node* body = doc_.body()) replace_brs(body);
  for (Node* font : elements_by_tag(doc_.root(), {"font"})) rename(font, "span");
  // Needed before the search for the body, which compares headings with the title and looks for a
  // byline only if none is known.
  meta_ = metadata(ld);
  article_title_ = meta_.title.value_or("");

  Node* content = grab_article();
  if (!content) return std::nullopt;
  // Both steps work on the final content alone, so failed tries cost nothing here.
  fix_relative_uris(content);
  simplify_nested(content);
  // Class names are not kept, apart from the page marker.
  for (Node* n = content; n; n = following(n, content)) {
    if (!n->element()) continue;
    const std::string* cls = n->attr("class");
    if (!cls) continue;
    std::string kept;
    // `tokens` splits at dashes too, so a class such as "page-body" is also reduced to "page".
    for (const auto& token : tokens(*cls))
      if (token == "page") kept = "page";
    if (kept.empty()) n->remove_attr("class");
    else n->set_attr("class", kept);
  }

  Article article;
  article.content = content;
  article.title = non_empty(article_title_);
  // A byline from the metadata takes precedence over one found in the text.
  article.byline = non_empty(meta_.byline ? meta_.byline : article_byline_);
  article.excerpt = non_empty(meta_.excerpt);
  if (!article.excerpt) {
    // With no description on the page, the first paragraph of the cleaned article serves as the
    // excerpt.
    const auto ps = elements_by_tag(content, {"p"});
    if (!ps.empty()) article.excerpt = non_empty(std::string(trim(text_content(ps[0]))));
  }
  article.site_name = non_empty(meta_.site_name);
  article.published_time = non_empty(meta_.published_time);
  return article;
}

}  // namespace

// The entry point. It works on `doc` itself, which is left stripped and rearranged, and the
// article's content points to nodes of that document. Nothing is returned if the page is too large
// or no text was found.
std::optional<Article> parse_article(Document& doc, std::string_view url, const ArticleOptions& options) {
  // Facts of another document's nodes must not be taken for this one's.
  measures().forget();
  auto article = Reader(doc, url, options).run();
  measures().forget();
  return article;
}

}  // namespace readability
