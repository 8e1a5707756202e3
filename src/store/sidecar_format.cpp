// The TOML form of the metadata records: readers on toml++, and our own writer.
// toml++'s formatter chooses string forms and layout on its own (and drops a
// leading line break of a multi-line string), while the writer here must give
// the same bytes for the same record every time: the metadata writer decides
// whether to rewrite a file, and whether to refresh `updated`, by comparing them.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <span>

#include <fmt/format.h>

#include "store/sidecar.hpp"
#include "base/util.hpp"

namespace sidecar {

namespace {

using bookmark::PageMeta;

// --- writer ---------------------------------------------------------------------

// A path of keys naming a section header.
using KeyPath = std::vector<std::string>;

// Converts item and collection records to TOML text and back. For writing, to_toml appends to one
// Writer in a fixed key order and ends with finish, which reports the first text that was not
// UTF-8, so the calls between need no checks. For reading, a parsed table is handed key by key to
// small typed readers; unknown top-level keys of an item go to extra, which to_toml writes back.
// The Writer does not track the open section: plain lines must be appended before the first
// header, because TOML gives a key line to the header above it.
class Writer {
 public:
  std::string out;
  std::optional<std::string> error;

  void key(std::string_view k) {
    // all_of is true for an empty range, so the empty key needs its own test; it is written as "".
    // A key such as a.b must be quoted too, since bare it would mean b inside the table a.
    if (!k.empty() && std::all_of(k.begin(), k.end(), [](char c) {
          return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        })) {
      out += k;
    } else {
      check_utf8(k);
      out += '"';
      escape(k, false);
      out += '"';
    }
  }

  // Each header brings its own blank line before it. The path a, b.c gives [a."b.c"], or
  // [[a."b.c"]] for an array element: the parts are quoted one by one, so only the joining dots
  // separate levels.
  void header(const KeyPath& path, bool array) {
    out += array ? "\n[[" : "\n[";
    for (size_t i = 0; i < path.size(); ++i) {
      if (i) out += '.';
      key(path[i]);
    }
    out += array ? "]]\n" : "]\n";
  }

  // A text as a basic string, or as a multi-line basic string when it holds a
  // line feed. The multi-line form always starts with a line break of its own:
  // TOML drops the first line break after the opening quotes, so a text that
  // itself starts with one keeps it. "\r" is always escaped, since a reader may
  // fold CRLF to LF and the text (and the file's bytes) would then change.
  void text(std::string_view s) {
    check_utf8(s);
    bool multi = s.find('\n') != std::string_view::npos;
    out += multi ? "\"\"\"\n" : "\"";
    escape(s, multi);
    out += multi ? "\"\"\"" : "\"";
  }

  void integer(int64_t v) { out += fmt::format("{}", v); }

  // The shortest digits that read back as the same number, always with a
  // fraction part (12.0, -0.0, 61.28, 1.0e+20): positional unless the exponent
  // form is shorter, which also keeps huge and tiny numbers within the digit
  // limit of TOML readers.
  void real(double v) {
    // The sign of a NaN is dropped, so there is one spelling for it and the bytes stay the same.
    if (std::isnan(v)) {
      out += "nan";
      return;
    }
    if (std::isinf(v)) {
      out += v < 0 ? "-inf" : "inf";
      return;
    }
    char buf[64];
    // to_chars without a format gives the shortest text that reads back exactly, independent of
    // the locale. That text is far shorter than the buffer.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    std::string digits(buf, ec == std::errc() ? static_cast<size_t>(end - buf) : 0);
    // Without a point, "12" would read back as an integer and change the type of an extra key. The
    // ".0" goes before an exponent if there is one: "1e+20" has its e at index 1 and becomes
    // "1.0e+20", while "1.5e-07" already has a point and stays.
    if (digits.find('.') == std::string::npos) {
      size_t e = digits.find('e');
      digits.insert(e == std::string::npos ? digits.size() : e, ".0");
    }
    out += digits;
  }

  void boolean(bool v) { out += v ? "true" : "false"; }

  // Leaves the line open: the caller appends the value and then the line feed.
  void line_start(std::string_view k) {
    key(k);
    out += " = ";
  }

  void text_line(std::string_view k, std::string_view v) {
    line_start(k);
    text(v);
    out += '\n';
  }
  // Absent means no line, but a present empty text is written as k = "", so the two states stay
  // distinct when the file is read again.
  void opt_text_line(std::string_view k, const std::optional<std::string>& v) {
    if (v) text_line(k, *v);
  }
  void texts_line(std::string_view k, const std::vector<std::string>& list) {
    line_start(k);
    array_of(list.size(), [&](size_t i) { text(list[i]); });
    out += '\n';
  }

  // An array as the value of a key line: up to one element on the line itself,
  // otherwise one element per line, indented by four spaces, each with a comma.
  void array_of(size_t n, const std::function<void(size_t)>& element) {
    // One tag gives tags = ["a"] on a single line; two tags give a line each. TOML allows the
    // comma after the last element of an array.
    if (n <= 1) {
      out += '[';
      if (n == 1) element(0);
      out += ']';
      return;
    }
    out += "[\n";
    for (size_t i = 0; i < n; ++i) {
      out += "    ";
      element(i);
      out += ",\n";
    }
    out += ']';
  }

  // --- generic values (the extra keys) ---

  // A plain value on a key line.
  void value(const toml::node& node) {
    // Only the outermost array is spread over lines. For an array of arrays each inner one goes
    // through inline_value and stays on its element's line.
    if (auto* arr = node.as_array()) {
      array_of(arr->size(), [&](size_t i) { inline_value(*arr->get(i)); });
    } else {
      inline_value(node);
    }
  }

  // A value inside an array or an inline table: everything on one line except
  // multi-line strings.
  void inline_value(const toml::node& node) {
    // visit calls the lambda with the node's concrete type, so the branches are chosen at compile
    // time and each one sees a typed value.
    node.visit([&](const auto& v) {
      using T = std::decay_t<decltype(v)>;
      if constexpr (std::is_same_v<T, toml::table>) {
        // The general path below would leave two spaces between the braces.
        if (v.empty()) {
          out += "{}";
          return;
        }
        out += "{ ";
        bool first = true;
        // toml++ keeps a table's keys sorted, so the output does not depend on the order in which
        // they were inserted.
        for (const auto& [k, child] : v) {
          if (!first) out += ", ";
          first = false;
          line_start(k.str());
          inline_value(child);
        }
        out += " }";
      } else if constexpr (std::is_same_v<T, toml::array>) {
        out += '[';
        for (size_t i = 0; i < v.size(); ++i) {
          if (i) out += ", ";
          inline_value(*v.get(i));
        }
        out += ']';
      } else if constexpr (std::is_same_v<T, toml::value<std::string>>) {
        text(v.get());
      } else if constexpr (std::is_same_v<T, toml::value<int64_t>>) {
        integer(v.get());
      } else if constexpr (std::is_same_v<T, toml::value<double>>) {
        real(v.get());
      } else if constexpr (std::is_same_v<T, toml::value<bool>>) {
        boolean(v.get());
      } else if constexpr (std::is_same_v<T, toml::value<toml::date>>) {
        out += date_text(v.get());
      } else if constexpr (std::is_same_v<T, toml::value<toml::time>>) {
        out += time_text(v.get());
      } else if constexpr (std::is_same_v<T, toml::value<toml::date_time>>) {
        out += date_time_text(v.get());
      }
    });
  }

  // A table as a section: its plain lines under `path`'s header, then its tables
  // and arrays of tables as further sections. A table with nested sections but
  // no plain line gets no header of its own; an empty table keeps its header.
  void section(const KeyPath& path, const toml::table& table, bool array_element) {
    bool has_plain = false, has_sections = false;
    // The conditional yields one of the two flags itself, and the assignment sets that one.
    for (const auto& [k, child] : table) (is_section(child) ? has_sections : has_plain) = true;
    // With a holding only the table b, just [a.b] is written, which implies a. An array element
    // needs its [[a]] even when it has no plain line, because that header is what creates the
    // element.
    if (array_element || has_plain || !has_sections) header(path, array_element);
    // Plain lines come first: after the header of a nested section they would be read as keys of
    // that section.
    for (const auto& [k, child] : table) {
      if (is_section(child)) continue;
      line_start(k.str());
      value(child);
      out += '\n';
    }
    for (const auto& [k, child] : table) {
      if (is_section(child)) sections_of(path, std::string(k.str()), child);
    }
  }

  // The path is taken by value, so each child extends its own copy and siblings start from the
  // same parent. The node must satisfy is_section, since the array branch uses its elements as
  // tables without a check.
  void sections_of(KeyPath path, const std::string& k, const toml::node& node) {
    path.push_back(k);
    if (auto* t = node.as_table()) {
      section(path, *t, false);
    } else {
      // The nested sections of one element are finished before the next [[...]] header, because
      // TOML attaches them to the latest element.
      for (const auto& element : *node.as_array()) section(path, *element.as_table(), true);
    }
  }

  // Tables, and arrays that are not empty and hold only tables, are sections;
  // everything else is written as a plain value.
  static bool is_section(const toml::node& node) {
    if (node.is_table()) return true;
    auto* arr = node.as_array();
    // An empty array has no [[...]] form and must stay k = []. A mixed array such as 1 and a table
    // is also a plain value, its table written inline.
    return arr && !arr->empty() && arr->is_array_of_tables();
  }

  static std::string date_text(const toml::date& d) {
    return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
  }
  static std::string time_text(const toml::time& t) {
    std::string s = fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
    // The nine padded digits keep the leading zeros and lose the trailing ones: 500000000 ns gives
    // .5 and 1000000 ns gives .001. A non-zero value has a non-zero digit, so the loop stops
    // before the text is empty.
    if (t.nanosecond) {
      std::string frac = fmt::format("{:09}", t.nanosecond);
      while (frac.back() == '0') frac.pop_back();
      s += "." + frac;
    }
    return s;
  }
  static std::string date_time_text(const toml::date_time& dt) {
    std::string s = date_text(dt.date) + "T" + time_text(dt.time);
    // No offset means a local date-time, which gets no zone at all; an offset of zero is written
    // as Z, also where the source said +00:00.
    if (dt.offset) {
      int minutes = dt.offset->minutes;
      if (minutes == 0) {
        s += 'Z';
      } else {
        // The sign is written before the minutes are made positive, so that the division does not
        // yield negative parts: -90 gives "-", then 90, then 01:30.
        s += minutes < 0 ? '-' : '+';
        minutes = std::abs(minutes);
        s += fmt::format("{:02}:{:02}", minutes / 60, minutes % 60);
      }
    }
    return s;
  }

 private:
  void check_utf8(std::string_view s) {
    // Only the first failure is kept. Writing goes on after it, and finish then discards the text.
    if (!error && !util::valid_utf8(s)) error = "a text is not valid UTF-8 and cannot be written to TOML";
  }

  void escape(std::string_view s, bool multi) {
    for (char ch : s) {
      // Where char is signed, the bytes of a multi-byte UTF-8 character would be negative and fall
      // under the control-character test below; as unsigned they pass through unchanged.
      auto c = static_cast<unsigned char>(ch);
      switch (c) {
        // Quotes are escaped in the multi-line form as well, so three of them in a text cannot
        // close the string early.
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += multi ? "\n" : "\\n"; break;
        default:
          if (c < 0x20 || c == 0x7f)
            out += fmt::format("\\u{:04X}", c);
          else
            out += ch;
      }
    }
  }
};

// The header is written even when no field is set, so an empty page record reads back as present.
// The keys must match kPageFields: one missing there would be skipped on reading and lost at the
// next rewrite.
void write_page(Writer& w, const PageMeta& p) {
  w.header({"page"}, false);
  w.opt_text_line("modified", p.modified);
  w.opt_text_line("canonical", p.canonical);
  w.opt_text_line("section", p.section);
  if (!p.keywords.empty()) w.texts_line("keywords", p.keywords);
  // This tests presence, not the value: a known false is written as paywalled = false. The same
  // holds for a word count of 0 below.
  if (p.paywalled) {
    w.line_start("paywalled");
    w.boolean(*p.paywalled);
    w.out += '\n';
  }
  w.opt_text_line("content_type", p.content_type);
  w.opt_text_line("lang", p.lang);
  if (p.words) {
    w.line_start("words");
    w.integer(*p.words);
    w.out += '\n';
  }
}

// Must be the last use of the Writer, as its text is moved out.
std::expected<std::string, std::string> finish(Writer& w) {
  if (w.error) return std::unexpected(*w.error);
  return std::move(w.out);
}

// --- readers --------------------------------------------------------------------

using Result = std::expected<void, std::string>;

std::unexpected<std::string> wrong(std::string_view key, std::string_view expected) {
  return std::unexpected(fmt::format("`{}` must be {}", key, expected));
}

Result read_u32(const toml::node& n, std::string_view key, uint32_t& out) {
  auto v = n.as_integer();
  // The range is checked before the narrowing cast, which would otherwise turn 4294967296 into 0
  // and -1 into 4294967295. A float such as 1.0 is not an integer node and is refused.
  if (!v || v->get() < 0 || v->get() > 4294967295LL) return wrong(key, "an integer from 0 to 4294967295");
  out = static_cast<uint32_t>(v->get());
  return {};
}

Result read_int(const toml::node& n, std::string_view key, int64_t& out) {
  auto v = n.as_integer();
  if (!v) return wrong(key, "an integer");
  out = v->get();
  return {};
}

Result read_real(const toml::node& n, std::string_view key, double& out) {
  // Whole numbers are accepted, so a hand-written duration = 12 is read as 12.0. It is written
  // back as 12.0, after which the text no longer changes.
  if (auto f = n.as_floating_point()) {
    out = f->get();
  } else if (auto i = n.as_integer()) {
    out = static_cast<double>(i->get());
  } else {
    return wrong(key, "a number");
  }
  return {};
}

Result read_bool(const toml::node& n, std::string_view key, bool& out) {
  auto v = n.as_boolean();
  if (!v) return wrong(key, "a boolean");
  out = v->get();
  return {};
}

Result read_text(const toml::node& n, std::string_view key, std::string& out) {
  auto v = n.as_string();
  if (!v) return wrong(key, "a string");
  out = v->get();
  return {};
}

// Reads into a fresh value and assigns it only on success, so a failure leaves the optional as it
// was. A key that is there always gives an engaged optional, even for an empty text or false.
template <typename T, typename F>
Result read_opt(const toml::node& n, std::string_view key, std::optional<T>& out, F read) {
  T v{};
  if (auto r = read(n, key, v); !r) return r;
  out = std::move(v);
  return {};
}

// One element of another type refuses the whole list. The elements before it are already in the
// output by then, so a caller must drop the record on an error, as the readers here do.
Result read_texts(const toml::node& n, std::string_view key, std::vector<std::string>& out) {
  auto arr = n.as_array();
  if (!arr) return wrong(key, "an array of strings");
  out.clear();
  for (const auto& e : *arr) {
    auto s = e.as_string();
    if (!s) return wrong(key, "an array of strings");
    out.push_back(s->get());
  }
  return {};
}

// One field of a nested record: its key and how to read it into the record.
template <typename Rec>
struct Field {
  // In the table form the key finds the value; in the array form the position in the field list
  // does, and the key serves only for messages.
  std::string_view key;
  // A plain function pointer, which a lambda without captures converts to; this lets the field
  // lists below be constexpr.
  Result (*read)(const toml::node&, Rec&);
};

// A nested record given as a table (keys the record does not have are skipped)
// or as an array of values in field order (missing trailing values keep their
// defaults). The first `required` fields must be present.
template <typename Rec>
std::expected<Rec, std::string> read_record(const toml::node& node, std::string_view what,
                                            std::span<const Field<Rec>> fields, size_t required = 0) {
  Rec rec{};
  if (auto t = node.as_table()) {
    for (size_t i = 0; i < fields.size(); ++i) {
      const toml::node* value = t->get(fields[i].key);
      if (!value) {
        // Required fields are counted from the front of the list, so they must stand before the
        // optional ones.
        if (i < required) return std::unexpected(fmt::format("`{}` needs `{}`", what, fields[i].key));
        continue;
      }
      if (auto r = fields[i].read(*value, rec); !r) return std::unexpected(r.error());
    }
    return rec;
  }
  if (auto a = node.as_array()) {
    // An array has no names that could mark a value as unknown, so surplus values are an error,
    // whereas surplus keys of a table are skipped.
    if (a->size() > fields.size()) return std::unexpected(fmt::format("`{}` has too many values", what));
    if (a->size() < required) return std::unexpected(fmt::format("`{}` needs `{}`", what, fields[0].key));
    // For the file record, [1920, 1080] sets width and height and leaves size at 0 and the format
    // empty.
    for (size_t i = 0; i < a->size(); ++i) {
      if (auto r = fields[i].read(*a->get(i), rec); !r) return std::unexpected(r.error());
    }
    return rec;
  }
  return std::unexpected(fmt::format("`{}` must be a table", what));
}

// The order is part of the format, because the array form goes by position: a new field belongs at
// the end, or existing arrays would be read into the wrong fields.
constexpr Field<FileMeta> kFileFields[] = {
    {"width", [](const toml::node& n, FileMeta& r) { return read_int(n, "file.width", r.width); }},
    {"height", [](const toml::node& n, FileMeta& r) { return read_int(n, "file.height", r.height); }},
    {"size", [](const toml::node& n, FileMeta& r) { return read_int(n, "file.size", r.size); }},
    {"format", [](const toml::node& n, FileMeta& r) { return read_text(n, "file.format", r.format); }},
    {"duration",
     [](const toml::node& n, FileMeta& r) { return read_opt(n, "file.duration", r.duration, read_real); }},
    {"animated",
     [](const toml::node& n, FileMeta& r) { return read_opt(n, "file.animated", r.animated, read_bool); }},
};

constexpr Field<BookmarkMeta> kBookmarkFields[] = {
    {"site", [](const toml::node& n, BookmarkMeta& r) { return read_opt(n, "bookmark.site", r.site, read_text); }},
    {"author",
     [](const toml::node& n, BookmarkMeta& r) { return read_opt(n, "bookmark.author", r.author, read_text); }},
    {"published",
     [](const toml::node& n, BookmarkMeta& r) { return read_opt(n, "bookmark.published", r.published, read_text); }},
};

// The time must stay first, as read_markers requires exactly the first field. [1.5, "intro"] and
// [1.5] are both markers, and an empty array is refused for lack of t.
constexpr Field<Marker> kMarkerFields[] = {
    {"t", [](const toml::node& n, Marker& r) { return read_real(n, "markers.t", r.t); }},
    {"label", [](const toml::node& n, Marker& r) { return read_text(n, "markers.label", r.label); }},
};

constexpr Field<PageMeta> kPageFields[] = {
    {"modified", [](const toml::node& n, PageMeta& r) { return read_opt(n, "page.modified", r.modified, read_text); }},
    {"canonical",
     [](const toml::node& n, PageMeta& r) { return read_opt(n, "page.canonical", r.canonical, read_text); }},
    {"section", [](const toml::node& n, PageMeta& r) { return read_opt(n, "page.section", r.section, read_text); }},
    {"keywords", [](const toml::node& n, PageMeta& r) { return read_texts(n, "page.keywords", r.keywords); }},
    {"paywalled",
     [](const toml::node& n, PageMeta& r) { return read_opt(n, "page.paywalled", r.paywalled, read_bool); }},
    {"content_type",
     [](const toml::node& n, PageMeta& r) { return read_opt(n, "page.content_type", r.content_type, read_text); }},
    {"lang", [](const toml::node& n, PageMeta& r) { return read_opt(n, "page.lang", r.lang, read_text); }},
    {"words", [](const toml::node& n, PageMeta& r) { return read_opt(n, "page.words", r.words, read_int); }},
};

Result read_content_media(const toml::node& n, std::map<std::string, std::string>& out) {
  auto t = n.as_table();
  if (!t) return wrong("content_media", "a table of strings");
  // The target is an ordered map, so the writer later lists the addresses in the same order
  // whatever order the file had.
  for (const auto& [k, v] : *t) {
    auto s = v.as_string();
    if (!s) return wrong("content_media", "a table of strings");
    out.emplace(std::string(k.str()), s->get());
  }
  return {};
}

Result read_markers(const toml::node& n, std::vector<Marker>& out) {
  auto a = n.as_array();
  if (!a) return wrong("markers", "an array of tables");
  for (const auto& e : *a) {
    // A single bad marker makes the whole item file unreadable; it is not dropped silently. The
    // order of the file is kept.
    auto m = read_record<Marker>(e, "markers", kMarkerFields, 1);
    if (!m) return std::unexpected(m.error());
    out.push_back(std::move(*m));
  }
  return {};
}

// An empty table gives a present record without fields, which to_toml writes as a bare header
// again.
template <typename Rec>
Result read_nested(const toml::node& n, std::string_view what, std::span<const Field<Rec>> fields,
                   std::optional<Rec>& out) {
  auto r = read_record<Rec>(n, what, fields);
  if (!r) return std::unexpected(r.error());
  out = std::move(*r);
  return {};
}

// The 22 known top-level keys of an item file.
using SidecarReader = Result (*)(const toml::node&, Sidecar&);
// Built on the first call and shared afterwards; initialisation of a local static is thread-safe,
// and the map is not changed later. A key that to_toml writes must also be listed here: otherwise
// reading puts it in extra, and a later write could put the same key into the file twice.
const std::map<std::string_view, SidecarReader>& sidecar_fields() {
  static const std::map<std::string_view, SidecarReader> fields = {
      {"spec", [](const toml::node& n, Sidecar& s) { return read_u32(n, "spec", s.spec); }},
      {"name", [](const toml::node& n, Sidecar& s) { return read_text(n, "name", s.name); }},
      {"kind", [](const toml::node& n, Sidecar& s) { return read_opt(n, "kind", s.kind, read_text); }},
      {"added", [](const toml::node& n, Sidecar& s) { return read_opt(n, "added", s.added, read_text); }},
      {"file_created",
       [](const toml::node& n, Sidecar& s) { return read_opt(n, "file_created", s.file_created, read_text); }},
      {"updated", [](const toml::node& n, Sidecar& s) { return read_opt(n, "updated", s.updated, read_text); }},
      {"deleted", [](const toml::node& n, Sidecar& s) { return read_opt(n, "deleted", s.deleted, read_text); }},
      {"title", [](const toml::node& n, Sidecar& s) { return read_opt(n, "title", s.title, read_text); }},
      {"description",
       [](const toml::node& n, Sidecar& s) { return read_opt(n, "description", s.description, read_text); }},
      {"rating", [](const toml::node& n, Sidecar& s) { return read_int(n, "rating", s.rating); }},
      {"tags", [](const toml::node& n, Sidecar& s) { return read_texts(n, "tags", s.tags); }},
      {"collections", [](const toml::node& n, Sidecar& s) { return read_texts(n, "collections", s.collections); }},
      {"pinned", [](const toml::node& n, Sidecar& s) { return read_texts(n, "pinned", s.pinned); }},
      {"source_url",
       [](const toml::node& n, Sidecar& s) { return read_opt(n, "source_url", s.source_url, read_text); }},
      {"ocr", [](const toml::node& n, Sidecar& s) { return read_opt(n, "ocr", s.ocr, read_text); }},
      {"video", [](const toml::node& n, Sidecar& s) { return read_opt(n, "video", s.video, read_text); }},
      {"content", [](const toml::node& n, Sidecar& s) { return read_opt(n, "content", s.content, read_text); }},
      {"content_media", [](const toml::node& n, Sidecar& s) { return read_content_media(n, s.content_media); }},
      {"markers", [](const toml::node& n, Sidecar& s) { return read_markers(n, s.markers); }},
      {"file",
       [](const toml::node& n, Sidecar& s) -> Result {
         // The file record is not optional, so it is assigned directly. An item without this table
         // keeps the defaults, width and height 0.
         auto r = read_record<FileMeta>(n, "file", kFileFields);
         if (!r) return std::unexpected(r.error());
         s.file = std::move(*r);
         return {};
       }},
      {"bookmark",
       [](const toml::node& n, Sidecar& s) {
         return read_nested<BookmarkMeta>(n, "bookmark", kBookmarkFields, s.bookmark);
       }},
      {"page", [](const toml::node& n, Sidecar& s) { return read_nested<PageMeta>(n, "page", kPageFields, s.page); }},
  };
  return fields;
}

std::expected<Sidecar, std::string> read_sidecar(const toml::table& doc) {
  Sidecar s;
  bool has_spec = false;
  const auto& fields = sidecar_fields();
  for (const auto& [k, v] : doc) {
    auto it = fields.find(k.str());
    if (it == fields.end()) {
      // The node is copied with everything below it, so the record does not depend on the parsed
      // document, which from_toml drops on return.
      s.extra.insert(k, v);
      continue;
    }
    // The record starts with spec 1, so a missing key cannot be told from its value and needs a
    // flag.
    if (k.str() == "spec") has_spec = true;
    if (auto r = it->second(v, s); !r) return std::unexpected(r.error());
  }
  if (!has_spec) return std::unexpected("missing `spec`");
  return s;
}

// Looks up the five known keys instead of walking the document, so other keys are never seen and
// do not reach the record.
std::expected<CollectionMeta, std::string> read_collection(const toml::table& doc) {
  CollectionMeta c;
  const toml::node* spec = doc.get("spec");
  const toml::node* name = doc.get("name");
  if (!spec) return std::unexpected("missing `spec`");
  if (!name) return std::unexpected("missing `name`");
  if (auto r = read_u32(*spec, "spec", c.spec); !r) return std::unexpected(r.error());
  if (auto r = read_text(*name, "name", c.name); !r) return std::unexpected(r.error());
  for (auto [key, field] : {std::pair{"parent", &c.parent}, {"icon", &c.icon}, {"color", &c.color}}) {
    if (const toml::node* n = doc.get(key)) {
      if (auto r = read_opt(*n, key, *field, read_text); !r) return std::unexpected(r.error());
    }
  }
  return c;
}

// toml++ reports syntax errors, a key defined twice among them, by throwing; the exception is
// turned into an error text with its position here, so the callers deal only with expected.
std::expected<toml::table, std::string> parse(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(fmt::format("{} (line {}, column {})", e.description(), e.source().begin.line,
                                       e.source().begin.column));
  }
}

// A copy of `doc` in which every date, time and date-time, at any depth, is
// replaced by the string of its TOML text.
toml::table with_dates_as_text(const toml::table& doc) {
  toml::table copy = doc;
  // Declared before they are defined because tables and arrays can hold each other. The lambdas
  // capture these by reference, so both must be assigned before the first call below.
  std::function<void(toml::table&)> fix_table;
  std::function<void(toml::array&)> fix_array;
  // A node cannot change its own type, so this returns the text to put in its place and the
  // container makes the exchange. For a table or array it descends and returns nothing, which
  // leaves the node where it is.
  auto fix = [&](toml::node& n) -> std::optional<std::string> {
    if (auto d = n.as_date()) return Writer::date_text(d->get());
    if (auto t = n.as_time()) return Writer::time_text(t->get());
    if (auto dt = n.as_date_time()) return Writer::date_time_text(dt->get());
    if (auto t = n.as_table()) fix_table(*t);
    if (auto a = n.as_array()) fix_array(*a);
    return std::nullopt;
  };
  fix_table = [&](toml::table& t) {
    for (auto&& [k, v] : t) {
      // The key exists already, so this exchanges the value without adding an entry, and the loop
      // over the table can go on. The old node is gone afterwards and must not be used.
      if (auto s = fix(v)) t.insert_or_assign(k, *s);
    }
  };
  fix_array = [&](toml::array& a) {
    for (size_t i = 0; i < a.size(); ++i) {
      if (auto s = fix(*a.get(i))) a.replace(a.cbegin() + static_cast<ptrdiff_t>(i), *s);
    }
  };
  fix_table(copy);
  return copy;
}

}  // namespace

// The order of the calls is the layout of the file; changing it changes the bytes of existing
// records and makes the write-if-changed rule rewrite them.
std::expected<std::string, std::string> Sidecar::to_toml() const {
  Writer w;
  w.line_start("spec");
  w.integer(spec);
  w.out += '\n';
  w.text_line("name", name);
  w.opt_text_line("kind", kind);
  w.opt_text_line("added", added);
  w.opt_text_line("file_created", file_created);
  w.opt_text_line("updated", updated);
  w.opt_text_line("deleted", deleted);
  w.opt_text_line("title", title);
  w.opt_text_line("description", description);
  // Zero is left out because a missing rating reads back as 0.
  if (rating != 0) {
    w.line_start("rating");
    w.integer(rating);
    w.out += '\n';
  }
  if (!tags.empty()) w.texts_line("tags", tags);
  if (!collections.empty()) w.texts_line("collections", collections);
  if (!pinned.empty()) w.texts_line("pinned", pinned);
  w.opt_text_line("source_url", source_url);
  w.opt_text_line("ocr", ocr);
  w.opt_text_line("video", video);
  w.opt_text_line("content", content);
  // Extra keys are written in two passes. The plain ones must come before the first header: a line
  // foo = 1 below [file] would be read as a key of file, where unknown keys are skipped, and so be
  // lost.
  for (const auto& [k, v] : extra) {
    if (Writer::is_section(v)) continue;
    w.line_start(k.str());
    w.value(v);
    w.out += '\n';
  }

  if (!content_media.empty()) {
    w.header({"content_media"}, false);
    for (const auto& [address, location] : content_media) w.text_line(address, location);
  }
  // Each marker gets its own [[markers]] header, and the blocks follow the order of the vector.
  for (const auto& m : markers) {
    w.header({"markers"}, true);
    w.line_start("t");
    w.real(m.t);
    w.out += '\n';
    if (!m.label.empty()) w.text_line("label", m.label);
  }
  w.header({"file"}, false);
  for (auto [k, v] : {std::pair{"width", file.width}, {"height", file.height}}) {
    w.line_start(k);
    w.integer(v);
    w.out += '\n';
  }
  if (file.size != 0) {
    w.line_start("size");
    w.integer(file.size);
    w.out += '\n';
  }
  if (!file.format.empty()) w.text_line("format", file.format);
  // The optional is tested, not the number, so a duration of 0 is written as 0.0, whereas a size
  // of 0 above is left out.
  if (file.duration) {
    w.line_start("duration");
    w.real(*file.duration);
    w.out += '\n';
  }
  if (file.animated) {
    w.line_start("animated");
    w.boolean(*file.animated);
    w.out += '\n';
  }
  if (bookmark) {
    w.header({"bookmark"}, false);
    w.opt_text_line("site", bookmark->site);
    w.opt_text_line("author", bookmark->author);
    w.opt_text_line("published", bookmark->published);
  }
  if (page) write_page(w, *page);
  // The second pass: extra tables and arrays of tables, starting from an empty path so that each
  // key becomes a top-level section.
  for (const auto& [k, v] : extra) {
    if (Writer::is_section(v)) w.sections_of({}, std::string(k.str()), v);
  }
  return finish(w);
}

// Dates are not converted here: an unquoted date-time for added fails with "must be a string", and
// one under an unknown key stays a date in extra.
std::expected<Sidecar, std::string> Sidecar::from_toml(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return std::unexpected(doc.error());
  return read_sidecar(*doc);
}

// The conversion runs on a copy before any reader sees the document, so the text readers need no
// case for dates and the caller's table is unchanged.
std::expected<Sidecar, std::string> Sidecar::from_toml_value(const toml::table& doc) {
  return read_sidecar(with_dates_as_text(doc));
}

// All values are plain lines, so no header is needed and the order alone fixes the bytes. A
// present but empty parent, icon or color still gets its line.
std::expected<std::string, std::string> CollectionMeta::to_toml() const {
  Writer w;
  w.line_start("spec");
  w.integer(spec);
  w.out += '\n';
  w.text_line("name", name);
  w.opt_text_line("parent", parent);
  w.opt_text_line("icon", icon);
  w.opt_text_line("color", color);
  return finish(w);
}

std::expected<CollectionMeta, std::string> CollectionMeta::from_toml(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return std::unexpected(doc.error());
  return read_collection(*doc);
}

// A name given as an unquoted date, such as 2024-05-01, is accepted here as that text, while
// from_toml refuses it.
std::expected<CollectionMeta, std::string> CollectionMeta::from_toml_value(const toml::table& doc) {
  return read_collection(with_dates_as_text(doc));
}

}  // namespace sidecar
