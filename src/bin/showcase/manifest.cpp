/*
 * Turns manifest text into a Manifest in two passes. Reader first parses the whole text into a
 * tree of Node values by recursive descent, noting where values and keys ended. The overloaded
 * read functions then copy that tree into the records, with read_record matching keys against a
 * table of Field entries. Errors travel up as a Failure, a message plus a position, and become
 * text in parse_manifest. A syntax error is therefore reported before any wrong type or missing
 * key, and the first failure ends the work.
 */
#include "bin/showcase/manifest.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>

namespace showcase_builder {

namespace {

// ---- a JSON tree that remembers where each value ended ------------------------

struct Pos {
  // Lines count from 1. The column is the number of bytes consumed on the line, so it is 0 before
  // the first byte and just after a line feed.
  size_t line = 1;
  size_t column = 0;
};

// The type decides which of the other members mean anything. Strings are owned copies, so a tree
// does not depend on the text it came from.
struct Node {
  enum class Type { Null, Bool, Int, Float, String, Array, Object } type = Type::Null;
  bool boolean = false;
  bool negative = false;  // of an Int
  uint64_t magnitude = 0;  // of an Int
  double number = 0;       // of a Float (and of an Int, as a double)
  std::string text;        // of a String, or an Int/Float's spelling
  std::vector<Node> items;
  // A vector rather than a map keeps repeated keys, which read_record must see to refuse them.
  // key_ends has to grow in step, one entry per member.
  std::vector<std::pair<std::string, Node>> members;
  std::vector<Pos> key_ends;  // where each member's key ended
  Pos end;                    // the value's last character
};

struct Failure {
  std::string message;
  Pos at;
};

std::string located(const Failure& f) { return fmt::format("{} at line {} column {}", f.message, f.at.line, f.at.column); }

// Holds a view, so the text must outlive the reader. The position is not reset, so one reader
// serves for one call of document().
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::expected<Node, Failure> document() {
    auto value = parse_value(0);
    if (!value) return value;
    skip_space();
    if (i_ < text_.size()) {
      // Taking the stray byte first moves the position onto it: the text "{} x" fails at column 4.
      advance();
      return std::unexpected(Failure{"trailing characters", pos_});
    }
    return value;
  }

 private:
  // Deeper nesting than any manifest needs is refused, never a stack overflow.
  static constexpr int kMaxDepth = 128;

  bool at_end() const { return i_ >= text_.size(); }
  char peek() const { return text_[i_]; }
  // The one place that moves i_ and pos_, which keeps the offset and the reported position in
  // step. Like peek(), it needs a byte left to read.
  char advance() {
    char c = text_[i_++];
    if (c == '\n') {
      ++pos_.line;
      pos_.column = 0;
    } else {
      ++pos_.column;
    }
    return c;
  }
  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
  }
  // Reports the last byte consumed. Callers refusing a byte usually advance over it first, while
  // parse_number leaves it unread and so reports the byte before it.
  std::unexpected<Failure> fail(std::string message) { return std::unexpected(Failure{std::move(message), pos_}); }

  std::expected<Node, Failure> parse_value(int depth) {
    skip_space();
    if (at_end()) return fail("EOF while parsing a value");
    // The outermost value has depth 0, so a value at depth 128 is still read and one at 129 is
    // refused before any further descent.
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    const char c = peek();
    Node n;
    if (c == '{') return parse_object(depth);
    if (c == '[') return parse_array(depth);
    if (c == '"') {
      advance();
      auto s = parse_string();
      if (!s) return std::unexpected(s.error());
      n.type = Node::Type::String;
      n.text = std::move(*s);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      auto number = parse_number(n);
      if (!number) return std::unexpected(number.error());
    } else if (literal("true")) {
      n.type = Node::Type::Bool;
      n.boolean = true;
    } else if (literal("false")) {
      n.type = Node::Type::Bool;
    } else if (literal("null")) {
      n.type = Node::Type::Null;
    } else {
      advance();
      return fail("expected value");
    }
    // Only scalars get here; parse_array and parse_object set their own end after the closing
    // bracket.
    n.end = pos_;
    return n;
  }

  // Consumes the word only on a full match, so after a false the caller can try something else at
  // the same place. What follows is not checked: in "truex" the x is left for the caller to
  // refuse.
  bool literal(std::string_view word) {
    if (text_.substr(i_, word.size()) != word) return false;
    for (size_t k = 0; k < word.size(); ++k) advance();
    return true;
  }

  // Checks the spelling by hand before converting, so forms that strtod would take but JSON
  // forbids, such as "0x10" or "inf", never reach it whole.
  std::expected<void, Failure> parse_number(Node& n) {
    const size_t start = i_;
    bool is_float = false;
    if (peek() == '-') advance();
    if (at_end() || !std::isdigit(static_cast<unsigned char>(peek()))) return fail("invalid number");
    // A leading zero stands alone. In "[01]" the number ends after 0, and parse_array then refuses
    // the 1 because it expects a comma or bracket.
    if (peek() == '0') {
      advance();
    } else {
      while (!at_end() && std::isdigit(static_cast<unsigned char>(peek()))) advance();
    }
    if (!at_end() && peek() == '.') {
      is_float = true;
      advance();
      if (at_end() || !std::isdigit(static_cast<unsigned char>(peek()))) return fail("invalid number");
      while (!at_end() && std::isdigit(static_cast<unsigned char>(peek()))) advance();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (at_end() || !std::isdigit(static_cast<unsigned char>(peek()))) return fail("invalid number");
      while (!at_end() && std::isdigit(static_cast<unsigned char>(peek()))) advance();
    }
    // strtod needs a terminated string, which a view into the text does not promise. The spelling
    // is also kept for error messages.
    n.text = std::string(text_.substr(start, i_ - start));
    n.number = std::strtod(n.text.c_str(), nullptr);
    if (is_float) {
      // A spelling such as 1e999 is valid JSON but overflows to infinity, so it is refused here.
      if (!std::isfinite(n.number)) return fail("number out of range");
      n.type = Node::Type::Float;
      return {};
    }
    n.negative = n.text[0] == '-';
    // from_chars reads no minus sign into an unsigned value, so the sign is stepped over and kept
    // in negative.
    const char* digits = n.text.c_str() + (n.negative ? 1 : 0);
    auto [end, ec] = std::from_chars(digits, n.text.c_str() + n.text.size(), n.magnitude);
    (void)end;
    // Integers beyond 64 bits are read as floating point, as JSON readers do.
    if (ec != std::errc() || (n.negative && n.magnitude > uint64_t(1) << 63)) {
      // number already holds the strtod result. -9223372036854775808 stays an Int, while
      // -9223372036854775809 comes through here.
      n.type = Node::Type::Float;
      return {};
    }
    n.type = Node::Type::Int;
    return {};
  }

  // Writes one code point as one to four bytes, the lead byte carrying the top bits and each later
  // byte six more. U+00E9 becomes C3 A9.
  static void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }

  // Reads exactly four digits, the highest first, in either letter case; "00e9" gives 0xE9.
  std::expected<uint32_t, Failure> hex4() {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return fail("EOF while parsing a string");
      const char c = advance();
      v <<= 4;
      if (c >= '0' && c <= '9') v |= uint32_t(c - '0');
      else if (c >= 'a' && c <= 'f') v |= uint32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= uint32_t(c - 'A' + 10);
      else return fail("invalid escape");
    }
    return v;
  }

  // After the opening quote; consumes the closing one.
  std::expected<std::string, Failure> parse_string() {
    std::string out;
    for (;;) {
      if (at_end()) return fail("EOF while parsing a string");
      const char c = advance();
      if (c == '"') return out;
      // The cast matters where char is signed: bytes of 0x80 and above would be negative and be
      // refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_end()) return fail("EOF while parsing a string");
      switch (advance()) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return std::unexpected(cp.error());
          uint32_t code = *cp;
          if (code >= 0xD800 && code < 0xDC00) {
            if (!literal("\\u")) return fail("unexpected end of hex escape");
            auto low = hex4();
            if (!low) return std::unexpected(low.error());
            if (*low < 0xDC00 || *low >= 0xE000) return fail("lone leading surrogate in hex escape");
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
          } else if (code >= 0xDC00 && code < 0xE000) {
            return fail("lone leading surrogate in hex escape");
          }
          put_utf8(out, code);
          break;
        }
        default: return fail("invalid escape");
      }
    }
  }

  std::expected<Node, Failure> parse_array(int depth) {
    advance();  // [
    Node n;
    n.type = Node::Type::Array;
    skip_space();
    if (!at_end() && peek() == ']') {
      advance();
      n.end = pos_;
      return n;
    }
    for (;;) {
      // A comma always leads back here, so "[1,]" fails with "expected value" at the bracket.
      auto item = parse_value(depth + 1);
      if (!item) return item;
      n.items.push_back(std::move(*item));
      skip_space();
      if (at_end()) return fail("EOF while parsing a list");
      const char c = advance();
      if (c == ']') break;
      if (c != ',') return fail("expected `,` or `]`");
    }
    n.end = pos_;
    return n;
  }

  std::expected<Node, Failure> parse_object(int depth) {
    advance();  // {
    Node n;
    n.type = Node::Type::Object;
    skip_space();
    if (!at_end() && peek() == '}') {
      advance();
      n.end = pos_;
      return n;
    }
    for (;;) {
      skip_space();
      if (at_end()) return fail("EOF while parsing an object");
      if (advance() != '"') return fail("key must be a string");
      auto key = parse_string();
      if (!key) return std::unexpected(key.error());
      // Saved before the colon and value are read, so that a duplicate key is reported at its own
      // closing quote.
      const Pos key_end = pos_;
      skip_space();
      if (at_end()) return fail("EOF while parsing an object");
      if (advance() != ':') return fail("expected `:`");
      auto value = parse_value(depth + 1);
      if (!value) return value;
      n.members.emplace_back(std::move(*key), std::move(*value));
      n.key_ends.push_back(key_end);
      skip_space();
      if (at_end()) return fail("EOF while parsing an object");
      const char c = advance();
      if (c == '}') break;
      if (c != ',') return fail("expected `,` or `}`");
    }
    n.end = pos_;
    return n;
  }

  std::string_view text_;
  size_t i_ = 0;
  Pos pos_;
};

// ---- records from the tree ------------------------------------------------------

using Bind = std::expected<void, Failure>;

std::string unexpected_text(const Node& n) {
  switch (n.type) {
    case Node::Type::Null: return "null";
    case Node::Type::Bool: return fmt::format("boolean `{}`", n.boolean ? "true" : "false");
    case Node::Type::Int: return fmt::format("integer `{}`", n.text);
    case Node::Type::Float: return fmt::format("floating point `{}`", n.text);
    case Node::Type::String: return fmt::format("string \"{}\"", n.text);
    case Node::Type::Array: return "sequence";
    case Node::Type::Object: return "map";
  }
  return "value";
}

// Points at the value's last byte: {"name": 5} gives "invalid type: integer `5`, expected a
// string" at column 10.
std::unexpected<Failure> wrong_type(const Node& n, std::string_view expected) {
  return std::unexpected(Failure{fmt::format("invalid type: {}, expected {}", unexpected_text(n), expected), n.end});
}

Bind read(const Node& n, std::string& out) {
  if (n.type != Node::Type::String) return wrong_type(n, "a string");
  out = n.text;
  return {};
}
Bind read(const Node& n, bool& out) {
  if (n.type != Node::Type::Bool) return wrong_type(n, "a boolean");
  out = n.boolean;
  return {};
}
// Whole numbers are accepted too, because parse_number fills number for an Int as well.
Bind read(const Node& n, double& out) {
  if (n.type != Node::Type::Int && n.type != Node::Type::Float) return wrong_type(n, "f64");
  out = n.number;
  return {};
}
// Does not convert floats, so 3.0 and 1e3 are refused as the wrong type.
Bind read(const Node& n, int64_t& out) {
  if (n.type != Node::Type::Int) return wrong_type(n, "i64");
  if (!n.negative && n.magnitude > uint64_t(std::numeric_limits<int64_t>::max()))
    return std::unexpected(Failure{fmt::format("invalid value: integer `{}`, expected i64", n.text), n.end});
  // Negating in unsigned arithmetic avoids signed overflow at the lowest value: a magnitude of
  // 2^63 wraps to itself and converts to the int64_t minimum.
  out = n.negative ? int64_t(0 - n.magnitude) : int64_t(n.magnitude);
  return {};
}
// null empties the optional, giving the same result as leaving the key out. Members that are not
// optional refuse null.
template <typename T>
Bind read(const Node& n, std::optional<T>& out) {
  if (n.type == Node::Type::Null) {
    out.reset();
    return {};
  }
  T value{};
  if (auto r = read(n, value); !r) return r;
  out = std::move(value);
  return {};
}
template <typename T>
Bind read(const Node& n, std::vector<T>& out);

Bind read(const Node& n, Chapter& out);
Bind read(const Node& n, CollectionDef& out);
Bind read(const Node& n, Item& out);
Bind read(const Node& n, Article& out);

// An empty array gives an empty vector. The first bad element ends the read.
template <typename T>
Bind read(const Node& n, std::vector<T>& out) {
  if (n.type != Node::Type::Array) return wrong_type(n, "a sequence");
  out.clear();
  for (const Node& item : n.items) {
    T value{};
    if (auto r = read(item, value); !r) return r;
    out.push_back(std::move(value));
  }
  return {};
}

// One declared key of a record: its name, whether it must be given, and how
// its value is read into the record.
template <typename R>
struct Field {
  std::string_view name;
  bool required;
  Bind (*read)(const Node&, R&);
};

// The JSON key is the member's own name, so renaming a member changes the manifest format. The
// member's type selects the read overload, and the lambda captures nothing so that it converts to
// a function pointer.
#define FIELD(R, member, required) \
  Field<R> { #member, required, [](const Node& n, R& r) { return read(n, r.member); } }

// A record from an object (declared keys once each, others ignored) or from
// an array of its values in declaration order.
template <typename R, size_t N>
Bind read_record(const Node& n, R& out, std::string_view record, const Field<R> (&fields)[N]) {
  if (n.type == Node::Type::Array) {
    // The shortest array allowed reaches to the last required field. CollectionDef takes one or
    // two elements: [] is an invalid length, and a third element counts as trailing characters.
    size_t required = 0;
    for (size_t k = 0; k < N; ++k)
      if (fields[k].required) required = k + 1;
    if (n.items.size() < required)
      return std::unexpected(Failure{
          fmt::format("invalid length {}, expected {} with {} elements", n.items.size(), record, N), n.end});
    if (n.items.size() > N) return std::unexpected(Failure{"trailing characters", n.items[N].end});
    for (size_t k = 0; k < n.items.size(); ++k)
      if (auto r = fields[k].read(n.items[k], out); !r) return r;
    return {};
  }
  if (n.type != Node::Type::Object) return wrong_type(n, record);
  // Keys not given leave the record's defaults untouched, so out should be freshly constructed.
  bool seen[N] = {};
  for (size_t m = 0; m < n.members.size(); ++m) {
    const auto& [key, value] = n.members[m];
    for (size_t k = 0; k < N; ++k) {
      if (fields[k].name != key) continue;
      if (seen[k]) return std::unexpected(Failure{fmt::format("duplicate field `{}`", key), n.key_ends[m]});
      seen[k] = true;
      if (auto r = fields[k].read(value, out); !r) return r;
    }
  }
  // Runs after all members are read, so a bad value is reported before a missing key. The error
  // names the first missing field in table order, at the object's closing brace.
  for (size_t k = 0; k < N; ++k)
    if (fields[k].required && !seen[k])
      return std::unexpected(Failure{fmt::format("missing field `{}`", fields[k].name), n.end});
  return {};
}

Bind read(const Node& n, Chapter& out) {
  static const Field<Chapter> fields[] = {FIELD(Chapter, t, true), FIELD(Chapter, label, true)};
  return read_record(n, out, "struct Chapter", fields);
}

Bind read(const Node& n, CollectionDef& out) {
  static const Field<CollectionDef> fields[] = {FIELD(CollectionDef, name, true), FIELD(CollectionDef, icon, false)};
  return read_record(n, out, "struct CollectionDef", fields);
}

Bind read(const Node& n, Item& out) {
  // The table order is also the order of the array form, so inserting or moving an entry changes
  // how existing arrays are read.
  static const Field<Item> fields[] = {
      FIELD(Item, file, true),         FIELD(Item, title, false),  FIELD(Item, description, false),
      FIELD(Item, tags, false),        FIELD(Item, collections, false), FIELD(Item, rating, false),
      FIELD(Item, pinned, false),      FIELD(Item, chapters, false),    FIELD(Item, days_ago, false)};
  return read_record(n, out, "struct Item", fields);
}

Bind read(const Node& n, Article& out) {
  static const Field<Article> fields[] = {
      FIELD(Article, url, true),     FIELD(Article, title, true),   FIELD(Article, description, true),
      FIELD(Article, site_name, true), FIELD(Article, content, true), FIELD(Article, cover, true),
      FIELD(Article, tags, false),   FIELD(Article, collections, false)};
  return read_record(n, out, "struct Article", fields);
}

Bind read(const Node& n, Manifest& out) {
  static const Field<Manifest> fields[] = {FIELD(Manifest, name, true), FIELD(Manifest, description, true),
                                           FIELD(Manifest, items, false), FIELD(Manifest, articles, false),
                                           FIELD(Manifest, collections, false)};
  return read_record(n, out, "struct Manifest", fields);
}

#undef FIELD

}  // namespace

std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  Reader reader(text);
  auto tree = reader.document();
  if (!tree) return std::unexpected(located(tree.error()));
  Manifest manifest;
  if (auto r = read(*tree, manifest); !r) return std::unexpected(located(r.error()));
  return manifest;
}

}  // namespace showcase_builder
