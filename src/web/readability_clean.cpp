// Line-by-line cleaning of an article's Markdown. News and blog pages wrap
// their text in share bars, newsletter prompts, further-reading lists, bylines
// and decorative pictures that the extractor keeps; these rules take them out
// again while keeping prose, lists and code of the article itself.
#include <algorithm>
#include <array>
#include <vector>

#include <re2/re2.h>

#include "base/util.hpp"
#include "library/browse_filter.hpp"
#include "web/bookmark_page.hpp"
#include "web/readability.hpp"

namespace readability {

// Lines that a page puts around its article, never in it. The alternatives
// ending in "$" must fill the line. Kept as written so that it reads the same
// as the list the editors keep; the Unicode rewrite happens when it is compiled.
const std::string_view kBoilerplatePattern =
    R"re((?i)^(\[?passer la publicité|skip (the )?ad|\(?ouvre un nouvel onglet|opens in (a )?new (tab|window)|écouter l'article|écouter l’article|listen to (this|the) article|lien copié|link copied|sujets?\s*$|tags?\s*$|à lire aussi|a lire aussi|lire aussi|voir aussi|sur le même sujet|read (more|also|next)|related( articles| stories)?|recommended for you|you might also like|pour sauvegarder un article|vous pourrez ainsi les consulter|suivre (le |la |l’|l')?[\w\s-]{1,30}$|follow us|newsletter|inscrivez-vous|abonnez-vous|already a subscriber|s'inscrire|se connecter|créer un compte|publié le \d|mis à jour le \d|updated:? |last updated|published:? |\d{1,2}:\d{2}\s*[-–]\s*\d{1,2}:\d{2}|00:00|votre abonnement vous permet|il vous reste \d+ articles?|vous pourrez à nouveau offrir|comment cela fonctionne|vous venez d'offrir|vous venez d’offrir|offrir cet article|offrez cet article|gift this article|le contenu n'a pas pu être chargé|le contenu n’a pas pu être chargé|veuillez rafraîchir|content could not be loaded|à découvrir\b|a découvrir\b|podcast\s*[-–]|réservé aux abonnés|article réservé|cet article est réservé|for subscribers only|déjà abonné|already subscribed|continuer la lecture|lire la suite|read the full|en savoir plus\s*$|learn more\s*$))re";

namespace {

// Shorter lines behind a boilerplate heading, and navigation items, are noise.
constexpr size_t kShortLineBytes = 40;
// A byline is a short line; a longer one beginning with "By" is a sentence.
constexpr size_t kMaxBylineChars = 79;
// A code block of one line shorter than this is a share snippet or an embed
// code, not code of the article.
constexpr size_t kMinOneLineCodeBytes = 80;

constexpr std::array<std::string_view, 38> kShareWords = {
    "mail",           "e-mail",       "email",          "facebook",
    "x",              "twitter",      "linkedin",       "messenger",
    "whatsapp",       "telegram",     "pinterest",      "reddit",
    "bluesky",        "threads",      "copier le lien", "copy link",
    "lien copi\u00e9", "link copied",  "partager",       "share",
    "imprimer",       "print",        "sauvegarder",    "save",
    "sauvegarder un article",         "lire dans l'app", "lire dans l\u2019app",
    "open in app",    "s'abonner",    "s\u2019abonner", "subscribe",
    "cr\u00e9er un compte",           "se connecter",   "sign in",
    "log in",         "sign up",      "commenter",      "comments",
};

// RE2 reads `\b` as an ASCII word boundary; the pattern means a Unicode one.
// Its `\b`s all end an alternative, so "a non-word character or the end"
// matches the same lines.
std::string unicode_boundaries(std::string pattern) {
  const std::string with = R"((?:[^\p{L}\p{M}\p{Nd}\p{Pc}]|$))";
  for (size_t at = pattern.find("\\b"); at != std::string::npos; at = pattern.find("\\b", at + with.size()))
    pattern.replace(at, 2, with);
  return pattern;
}

const RE2& compiled(const std::string& pattern) {
  // Leaked on purpose: the patterns live as long as the process, and their
  // destruction at exit would race with a reader still running on a pool thread.
  RE2::Options options;
  options.set_log_errors(false);
  auto* re = new RE2(unicode_boundaries(bookmark::unicode_classes(pattern)), options);
  return *re;
}

const RE2& boilerplate() {
  static const RE2& re = compiled(std::string(kBoilerplatePattern));
  return re;
}
const RE2& anchor_only() {
  static const RE2& re = compiled(R"(^\s*(\[[^\]]*\]\(#[^)]*\)\s*)+$)");
  return re;
}
const RE2& junk_image() {
  static const RE2& re = compiled(
      R"((?i)!\[[^\]]*\]\([^)]*(/build/|/assets?/|/static/|/icons?/|/offer/|/logos?/|/sprite|/ui/|/badge|\.svg)[^)]*\))");
  return re;
}
const RE2& numbered_item() {
  static const RE2& re = compiled(R"(^\s*\d+\.\s)");
  return re;
}
const RE2& link_only() {
  static const RE2& re = compiled(R"(^\s*(?:[-*]\s*)?(\[[^\]]*\]\([^)]*\)\s*)+$)");
  return re;
}
const RE2& byline() {
  static const RE2& re = compiled(
      "^(Par|By)\\s+[A-Z\u00c0-\u00dd][\\w'\u2019.-]*(\\s+(et|and|avec|with|de|du|la|le)?\\s*[A-Z\u00c0-\u00dd][\\w'\u2019.-]*){0,6}\\s*$");
  return re;
}
const RE2& link() {
  static const RE2& re = compiled(R"(\[([^\]]*)\]\([^)]*\))");
  return re;
}

std::string_view trim_marks(std::string_view s) {
  while (!s.empty() && (s.front() == '*' || s.front() == '_')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '*' || s.back() == '_')) s.remove_suffix(1);
  return s;
}

// `s` without trailing Unicode white space.
std::string_view trim_end_space(std::string_view s) {
  const std::string_view t = util::trim_space(s);
  if (t.empty()) return t;
  return s.substr(0, static_cast<size_t>(t.data() - s.data()) + t.size());
}

size_t count_chars(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Lines split at line feeds, a carriage return before one removed; a final
// line feed opens no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool drops_code_block(std::string_view block) {
  const std::string_view trimmed = util::trim_space(block);
  if (block.find("](http") != std::string_view::npos) return true;
  if (trimmed.starts_with("Par ") || trimmed.starts_with("By ")) return true;
  const bool one_line = trimmed.find('\n') == std::string_view::npos;
  return one_line && block.size() < kMinOneLineCodeBytes;
}

}  // namespace

std::string plain(std::string_view line) {
  std::string_view s = util::trim_space(line);
  while (!s.empty() && (s.front() == '#' || s.front() == '*' || s.front() == '+' || s.front() == '-'))
    s.remove_prefix(1);
  std::string text(util::trim_space(s));
  if (text.find('[') != std::string::npos) RE2::GlobalReplace(&text, link(), "\\1");
  return std::string(util::trim_space(trim_marks(text)));
}

bool is_share_token(std::string_view text) {
  const std::string lower = browse::filter::unicode_lower(trim_marks(util::trim_space(text)));
  return std::find(kShareWords.begin(), kShareWords.end(), lower) != kShareWords.end();
}

std::optional<std::string> clean(const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = util::trim_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string clean_article_markdown(std::string_view markdown, const std::optional<std::string>& title) {
  std::optional<std::string> reference;
  if (title) reference = browse::filter::unicode_lower(plain(*title));

  std::vector<std::string> out;
  std::vector<std::string_view> code;
  bool in_code = false;
  bool dropping_section = false;
  bool body_started = false;

  for (std::string_view raw : split_lines(markdown)) {
    const std::string_view line =
        util::trim_space(raw).starts_with("```") ? trim_end_space(raw) : util::trim_space(raw);
    if (line.find("![") != std::string_view::npos && RE2::PartialMatch(line, junk_image())) continue;
    if (line.starts_with("```")) {
      if (!in_code) {
        in_code = true;
        continue;
      }
      std::string block;
      for (size_t i = 0; i < code.size(); ++i) {
        if (i) block += '\n';
        block.append(code[i]);
      }
      in_code = false;
      if (!drops_code_block(block)) {
        out.emplace_back("```");
        for (auto l : code) out.emplace_back(l);
        out.emplace_back("```");
      }
      code.clear();
      continue;
    }
    if (in_code) {
      code.push_back(line);
      continue;
    }
    const std::string text = plain(line);
    if (text.empty()) {
      out.emplace_back();
      continue;
    }
    const bool heading = line.starts_with('#');
    const bool item = line.starts_with("- ") || line.starts_with("* ") || RE2::PartialMatch(line, numbered_item());
    const bool only_links = line.find('[') != std::string_view::npos && RE2::PartialMatch(line, link_only());

    if (reference && heading && !body_started && browse::filter::unicode_lower(text) == *reference) continue;
    if (count_chars(text) <= kMaxBylineChars && RE2::PartialMatch(text, byline())) continue;
    if (RE2::PartialMatch(text, boilerplate()) ||
        (line.find("](#") != std::string_view::npos && RE2::PartialMatch(line, anchor_only())) ||
        is_share_token(text)) {
      if (heading) dropping_section = true;
      continue;
    }
    if (dropping_section && (item || only_links || text.size() < kShortLineBytes)) continue;
    if (item && only_links && text.size() < kShortLineBytes) continue;
    out.emplace_back(line);
    if (text.size() >= kShortLineBytes || line.find("![") != std::string_view::npos) body_started = true;
  }
  // A block still open at the end is a cut-off embed, never the article's code.

  std::string result;
  bool pending_blank = false;
  bool any = false;
  for (const auto& l : out) {
    if (l.empty()) {
      pending_blank = any;
      continue;
    }
    if (pending_blank) result += '\n';
    if (any) result += '\n';
    result += l;
    any = true;
    pending_blank = false;
  }
  return std::string(util::trim_space(result));
}

}  // namespace readability
