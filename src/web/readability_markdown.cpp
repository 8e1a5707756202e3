// The Markdown writer of the article reader; see readability_markdown.hpp.
// Block elements are separated by blank lines as they are written; a last
// pass removes the surplus blank lines and trailing blanks, leaving code
// blocks exactly as the page had them.
#include "web/readability_markdown.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace readability {

namespace {

// Turns a node tree into Markdown from the leaves up, without recursion. to_markdown keeps a stack
// of open elements; text, code, pictures and breaks are written straight into the top one, and
// other elements open a frame of their own. When the children of a frame are done, its text goes
// through element, which picks the marks for the tag, and the result joins the parent's text. The
// helpers below therefore receive content that is already escaped and converted, and must not
// escape it again. The finished text passes once through tidy.
constexpr std::array<std::string_view, 7> kSkipped = {"script", "style", "noscript", "iframe", "form", "button", "svg"};

// Consulted last in element, after the tags that have marks of their own; a tag found here is only
// set apart by blank lines.
constexpr std::array<std::string_view, 45> kBlocks = {
    "address", "article", "aside",  "audio",   "blockquote", "body",     "canvas", "center", "dd",
    "dir",     "div",     "dl",     "dt",      "fieldset",   "figcaption", "figure", "footer", "form",
    "frameset", "h1",     "h2",     "h3",      "h4",         "h5",       "h6",     "header", "hgroup",
    "hr",      "html",    "li",     "main",    "menu",       "nav",      "ol",     "output", "p",
    "pre",     "section", "table",  "tbody",   "td",         "tfoot",    "th",     "thead",  "tr"};

template <size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Runs of ASCII white space become one blank, as a browser lays out text.
std::string collapse(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool space = false;
  for (char c : s) {
    if (ascii_space(c)) {
      space = true;
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  // One blank survives at either end, because the neighbouring text may belong to another element:
  // "see " before a link must not run into the link's words.
  if (space) out += ' ';
  return out;
}

// Back slashes before the characters that would otherwise read as Markdown.
std::string escape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  // Marks that only mean something at the start of a line.
  size_t i = 0;
  if (!s.empty()) {
    size_t digits = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
    size_t hashes = 0;
    while (hashes < s.size() && s[hashes] == '#') ++hashes;
    // A leading "=" matters too, since under a line of text it would turn that line into a
    // heading.
    if (s.front() == '-' || s.front() == '>' || s.front() == '=' || s.starts_with("+ ") || s.starts_with("~~~")) {
      out += '\\';
    } else if (hashes >= 1 && hashes <= 6 && hashes < s.size() && s[hashes] == ' ') {
      out += '\\';
    } else if (digits > 0 && s.substr(digits).starts_with(". ")) {
      // For "12. May" two digits are copied, the dot gets its back slash, and the loop below
      // resumes at index 3, giving "12\. May".
      out.append(s.substr(0, digits));
      out += "\\.";
      i = digits + 1;
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\' || c == '*' || c == '_' || c == '`' || c == '[' || c == ']') out += '\\';
    out += c;
  }
  return out;
}

// Link targets and picture sources: a blank or a parenthesis would end them early.
std::string target(std::string_view url) {
  // Line breaks and tabs are dropped, as browsers do when reading a URL. "a (1).png" becomes
  // "a%20%281%29.png"; an existing percent sign passes unchanged.
  std::string out;
  for (char c : url) {
    if (c == ' ') out += "%20";
    else if (c == '(') out += "%28";
    else if (c == ')') out += "%29";
    else if (c == '\n' || c == '\r' || c == '\t') continue;
    else out += c;
  }
  return out;
}

size_t longest_run(std::string_view s, char c) {
  size_t best = 0, run = 0;
  for (char x : s) {
    run = x == c ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

// Only line feeds are trimmed at the ends, so the indent of the first line survives. The fence is
// longer than any run of back ticks inside: a run of three gives a fence of four, and code without
// them gets the minimum of three.
std::string code_block(const Node* pre) {
  std::string code = text_content(pre);
  while (!code.empty() && code.back() == '\n') code.pop_back();
  while (!code.empty() && code.front() == '\n') code.erase(code.begin());
  const std::string fence(std::max<size_t>(3, longest_run(code, '`') + 1), '`');
  return "\n\n" + fence + "\n" + code + "\n" + fence + "\n\n";
}

// Line feeds become blanks so that an empty line cannot end the span. The delimiter outgrows the
// longest inner run, as in ``a`b``, and a blank keeps it apart from a back tick at either edge.
std::string inline_code(const Node* node) {
  std::string code = text_content(node);
  std::replace(code.begin(), code.end(), '\n', ' ');
  if (code.empty()) return {};
  const std::string delimiter(longest_run(code, '`') + 1, '`');
  const bool pad = code.front() == '`' || code.back() == '`';
  return delimiter + (pad ? " " : "") + code + (pad ? " " : "") + delimiter;
}

std::string image(const Node* img) {
  const std::string_view src = img->attr_or_empty("src");
  if (src.empty()) return {};
  std::string alt = collapse(img->attr_or_empty("alt"));
  // Brackets are removed rather than escaped, as they could close the description early.
  std::erase_if(alt, [](char c) { return c == '[' || c == ']'; });
  return "![" + std::string(trim_ascii(alt)) + "](" + target(src) + ")";
}

// `content` between two marks, its outer blanks kept outside them.
std::string wrap(const std::string& content, std::string_view mark_open, std::string_view mark_close) {
  // Markdown does not read "** word **" as bold, so the blanks move outside: "word " gives
  // "**word** ". Content of nothing but blanks yields a single blank without marks, which keeps
  // the words around it apart.
  const std::string_view inner = trim_ascii(content);
  const bool lead = !content.empty() && ascii_space(content.front());
  const bool trail = !content.empty() && ascii_space(content.back());
  if (inner.empty()) return lead || trail ? " " : "";
  return std::string(lead ? " " : "") + std::string(mark_open) + std::string(inner) + std::string(mark_close) +
         (trail ? " " : "");
}

std::string block(std::string_view content) { return "\n\n" + std::string(trim_ascii(content)) + "\n\n"; }

std::string list_item(const Node* li, const std::string& content) {
  std::string marker = "- ";
  const Node* parent = li->parent;
  if (parent && parent->is("ol")) {
    long start = 1;
    const std::string_view s = parent->attr_or_empty("start");
    // At most eight digits are accepted, so the conversion cannot overflow or throw; anything
    // else, such as "-3", leaves the start at 1.
    if (!s.empty() && s.size() < 9 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
      start = std::stol(std::string(s));
    long index = 0;
    // The number is the start plus the count of elements before this one: with start="5", the
    // third item has two before it and gets "7. ".
    for (const Node* c = parent->first_element(); c && c != li; c = c->next_element()) ++index;
    marker = std::to_string(start + index) + ". ";
  }
  // The indent is as wide as the marker, two blanks for "- " and four for "10. ". Without it,
  // nested lists and further paragraphs would fall out of the item. Empty lines receive it as
  // well, and tidy strips it again.
  std::string body(trim_ascii(content));
  // Continuation lines line up under the item's text.
  const std::string indent(marker.size(), ' ');
  std::string out = marker;
  for (char c : body) {
    out += c;
    if (c == '\n') out += indent;
  }
  return out + "\n";
}

// A list directly inside an item gets single line feeds instead of blank lines, so it sits right
// below the item's text: "a" with a nested "b" becomes "- a" followed by an indented "- b".
std::string list(const Node* node, const std::string& content) {
  const Node* parent = node->parent;
  if (parent && parent->is("li")) return "\n" + std::string(trim_ascii(content)) + "\n";
  return block(content);
}

std::string quote(const std::string& content) {
  const std::string_view body = trim_ascii(content);
  std::string out = "\n\n> ";
  // Extra line feeds must be cut here, because each would become a line holding ">", which tidy
  // does not see as blank. Four in a row between "a" and "b" are cut to two, leaving one quoted
  // blank line.
  size_t newlines = 0;
  for (char c : body) {
    newlines = c == '\n' ? newlines + 1 : 0;
    if (newlines > 2) continue;  // paragraphs inside stay one quoted blank line apart
    out += c;
    if (c == '\n') out += "> ";
  }
  return out + "\n\n";
}

// Relies on element having checked that the second character of the tag is 1 to 6. Collapsing the
// content brings line breaks from nested blocks onto one line, since a Markdown heading ends with
// its line.
std::string heading(const Node* node, const std::string& content) {
  const int level = node->tag[1] - '0';
  std::string text = collapse(content);
  return "\n\n" + std::string(static_cast<size_t>(level), '#') + " " + std::string(trim_ascii(text)) + "\n\n";
}

std::string element(const Node* node, const std::string& content) {
  const std::string& t = node->tag;
  if (t.size() == 2 && t[0] == 'h' && t[1] >= '1' && t[1] <= '6') return heading(node, content);
  if (t == "li") return list_item(node, content);
  if (t == "ul" || t == "ol") return list(node, content);
  if (t == "blockquote") return quote(content);
  if (t == "em" || t == "i") return wrap(content, "_", "_");
  if (t == "strong" || t == "b") return wrap(content, "**", "**");
  if (t == "a") {
    const std::string_view href = node->attr_or_empty("href");
    if (href.empty()) return content;
    const std::string inner(trim_ascii(content));
    // A link with no visible content is dropped whole; one around a picture stays, as the
    // picture's Markdown counts as content.
    if (inner.empty()) return {};
    return wrap(content, "[", "](" + target(href) + ")");
  }
  if (one_of(kBlocks, t)) return block(content);
  return content;
}

// Blank lines folded, trailing blanks dropped, code blocks left alone.
std::string tidy(const std::string& text) {
  std::string out;
  std::string fence;  // the open code block's fence, empty outside one
  bool blank = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (!fence.empty()) {
      out += line;
      out += '\n';
      // Only a line identical to the opening fence closes the block, so shorter runs of back ticks
      // in the code are passed through.
      if (line == fence) fence.clear();
      continue;
    }
    // Noted before the trailing blanks are stripped, because two of them are the mark of a <br>. A
    // line with nothing else on it counts as blank.
    const bool hard_break = line.ends_with("  ") && !trim_ascii(line).empty();
    while (!line.empty() && ascii_space(line.back())) line.remove_suffix(1);
    if (line.empty()) {
      // Blank lines before the first text are forgotten; later ones are remembered as one flag, so
      // any number of them yields one.
      blank = !out.empty();
      continue;
    }
    if (blank) out += '\n';
    blank = false;
    out += line;
    if (line.starts_with("```")) {
      const size_t n = line.find_first_not_of('`');
      // A fence consists of back ticks alone; a line that merely begins with an inline code span
      // has other characters and opens no block.
      if (n == std::string_view::npos) fence = std::string(line);
    } else if (hard_break) {
      out += "  ";
    }
    out += '\n';
  }
  while (!out.empty() && ascii_space(out.back())) out.pop_back();
  return out;
}

// An element being written: `child` is the next child to visit, null when done, and `out` gathers
// the Markdown of those already visited.
struct Frame {
  const Node* node;
  const Node* child;
  std::string out;
};

// True when what was written so far ends in white space or nothing: a blank
// opening the next text would double it.
bool after_space(const std::vector<Frame>& stack) {
  // Open elements that have written nothing yet are passed over. In "a <b> b</b>" the frame of <b>
  // is empty, so the blank after "a" decides, and the one before "b" is dropped.
  for (auto it = stack.rbegin(); it != stack.rend(); ++it)
    if (!it->out.empty()) return ascii_space(it->out.back());
  return true;
}

}  // namespace

// The tag of `root` itself gets no marks: its frame is the bottom one, whose text is taken as it
// is.
std::string to_markdown(const Node* root) {
  std::vector<Frame> stack;
  stack.push_back({root, root->first, {}});
  std::string result;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (const Node* c = f.child) {
      // The frame moves on to the next child before a new frame is pushed, as the push may
      // reallocate the stack and leave `f` dangling.
      f.child = c->next;
      if (c->kind == Node::Kind::Text) {
        std::string text = collapse(c->text);
        if (text.starts_with(' ') && after_space(stack)) text.erase(0, 1);
        f.out += escape(text);
        continue;
      }
      if (!c->element() || one_of(kSkipped, c->tag)) continue;
      if (c->tag == "pre") f.out += code_block(c);
      else if (c->tag == "code") f.out += inline_code(c);
      else if (c->tag == "img") f.out += image(c);
      else if (c->tag == "br") f.out += "  \n";
      else if (c->tag == "hr") f.out += "\n\n* * *\n\n";
      else stack.push_back({c, c->first, {}});
      continue;
    }
    std::string done = stack.size() == 1 ? std::move(f.out) : element(f.node, f.out);
    stack.pop_back();
    if (stack.empty()) result = std::move(done);
    else stack.back().out += done;
  }
  return tidy(result);
}

}  // namespace readability
