// The agent tools' shared readers, look-ups and definition builders.
#include "endpoint/mcp_tools.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <fmt/format.h>

#include "base/util.hpp"
#include "library/browse.hpp"

namespace mcp {

// ---- content and results ------------------------------------------------------

Json text(std::string_view text) { return Json{{"text", text}, {"type", "text"}}; }

// The braces passed to Json::array make a list with one block in it, since `content` has to be an
// array even when there is a single text.
Json tool_error(std::string_view message) {
  return Json{{"content", Json::array({text(message)})}, {"isError", true}};
}

// `args` is taken by value and moved in, so a caller can build the object in place and give it
// away without a copy.
Json cmd(std::string_view name, Json args) { return Json{{"args", std::move(args)}, {"cmd", name}}; }

// ---- tool definitions ------------------------------------------------------------

Json tool(std::string_view name, std::string_view description, Json properties,
          const std::vector<std::string>& required) {
  // A nested brace list becomes a JSON object when all its elements are pairs that begin with a
  // string, otherwise an array. An empty `required` is still written, as []. Closing the schema to
  // additional properties only informs the client: the argument readers below look up the keys
  // they know and ignore the rest.
  return Json{{"name", name},
              {"description", description},
              {"inputSchema",
               {{"type", "object"},
                {"properties", std::move(properties)},
                {"required", required},
                {"additionalProperties", false}}}};
}

Json scope_props() {
  // `collection` allows both types because resolve_collection takes a name as a string and an id
  // as an integer. {"string", "integer"} stays an array, as its elements are plain strings and not
  // pairs; {{"type", "string"}} is an object with one key.
  return Json{
      {"collection",
       {{"type", {"string", "integer"}},
        {"description",
         "Collection (folder) name or id. Sub-collections are not included; list them with list_collections."}}},
      {"tags", {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "Only items carrying ALL these tags."}}},
      {"kinds",
       {{"type", "array"},
        {"items", {{"type", "string"}, {"enum", {"image", "video", "bookmark", "article", "font"}}}}}},
      {"query", {{"type", "string"}, {"description", "Text search on names, titles, descriptions, tags and article text."}}},
      {"min_rating", {{"type", "integer"}, {"minimum", 0}, {"maximum", 5}}},
      {"undescribed",
       {{"type", "boolean"},
        {"description", "Only pictures that have no description yet: the work left for save_readings."}}},
  };
}

// ---- argument readers -------------------------------------------------------------

namespace {

// Points into `args`, so the result is valid only while `args` lives unchanged. A member that is
// present but null gives a pointer to a JSON null, not nullptr; the readers then turn it down by
// its type.
const Json* member(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// The trimmed view refers to the string inside `v`, hence the copy on return. "  red " gives
// "red"; "   " gives nothing, just like a value of another type.
std::optional<std::string> trimmed(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  std::string_view t = util::trim_space(v.get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<int64_t> integer_value(const Json& v) {
  // The unsigned test has to come first: is_number_integer is true for unsigned values as well,
  // and reading 9223372036854775808 as signed would wrap to a negative number.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  // Negative numbers from parsed JSON arrive here, as the parser stores the others as unsigned.
  // 3.0 is a floating-point value and falls through to nothing.
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

// An optional sign and decimal digits, nothing else.
std::optional<int64_t> integer_text(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Catches the empty text and a lone sign: "-" is empty once the sign is cut off.
  if (s.empty()) return std::nullopt;
  // from_chars would stop quietly at the first character it cannot use, so the whole text is
  // checked beforehand. " 7", "1.5", "12e3" and "--5" all end here.
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  // Parse the magnitude unsigned so that the most negative value fits.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // With only digits left, this fails when the magnitude does not fit 64 unsigned bits, as with
  // 18446744073709551616.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    // The negative side reaches one further than the positive. "-9223372036854775808" has the
    // magnitude kMax + 1 and is returned as the minimum directly, because negating it as a signed
    // number would overflow; "-9223372036854775809" is refused.
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

}  // namespace

std::optional<std::string> arg_str(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  return v ? trimmed(*v) : std::nullopt;
}

// Absent, not an array and nothing usable all come back as an empty list, so callers test only for
// empty. [" red ", 5, "", "red"] gives "red" twice: unusable elements drop out silently and
// duplicates stay.
std::vector<std::string> arg_strs(const Json& args, std::string_view key) {
  std::vector<std::string> out;
  const Json* v = member(args, key);
  if (!v || !v->is_array()) return out;
  for (const Json& e : *v)
    if (auto s = trimmed(e)) out.push_back(std::move(*s));
  return out;
}

std::optional<int64_t> arg_i64(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  if (!v) return std::nullopt;
  // The text is not trimmed first: "42" is read as 42, but " 42" gives nothing.
  if (v->is_string()) return integer_text(v->get_ref<const std::string&>());
  return integer_value(*v);
}

// Unlike arg_i64 this takes no numbers written as text: [7, "8", 9.5, 7] gives 7 and 7. Dropped
// elements are not reported as long as one id remains, and duplicates are kept in order. A
// successful result also proves that `args` is an object, which callers rely on.
std::expected<std::vector<int64_t>, std::string> arg_ids(const Json& args) {
  std::vector<int64_t> ids;
  if (const Json* v = member(args, "ids"); v && v->is_array())
    for (const Json& e : *v)
      if (auto id = integer_value(e)) ids.push_back(*id);
  if (ids.empty()) return std::unexpected("ids: at least one id");
  return ids;
}

std::string spaced(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '_') c = ' ';
  return out;
}

// ---- catalog look-ups --------------------------------------------------------------

std::optional<int64_t> tag_id(AppState& state, std::string_view name) {
  auto conn = state.reader->lock();
  auto st = conn->prepare("SELECT id FROM tags WHERE lower(name) = lower(?1)");
  if (!st) return std::nullopt;
  st->bind(1, util::trim_space(name));
  auto row = st->step();
  // A failed step and a missing row give the same answer, so a caller cannot tell a read error
  // from an unknown tag.
  if (!row || !*row) return std::nullopt;
  return st->column_int64(0);
}

namespace {

// Steps through every row; false when a step failed.
template <typename Row>
bool each_row(sql::Statement& st, Row row) {
  // step() gives an error, true for a row or false at the end. Rows handed over before a failure
  // stay with the caller, which is why item_json empties its lists when this returns false.
  for (;;) {
    auto more = st.step();
    if (!more) return false;
    if (!*more) return true;
    row();
  }
}

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// A palette column: a JSON array of colour texts, or nothing usable.
Json palette_colors(const std::optional<std::string>& stored) {
  // Parsing runs with exceptions off, so broken text gives a discarded value that fails the array
  // test. One element that is not a string empties the whole palette: ["#112233", 5] gives [].
  Json colors = Json::array();
  if (!stored) return colors;
  Json parsed = Json::parse(*stored, nullptr, false);
  if (!parsed.is_array()) return colors;
  for (const Json& c : parsed)
    if (!c.is_string()) return Json::array();
  return parsed;
}

}  // namespace

// Most fields are copied from `a`; only tags, collections and the palette are queried here, by the
// item's id.
Json item_json(AppState& state, const browse::AssetDto& a) {
  Json tags = Json::array();
  Json collections = Json::array();
  Json colors = Json::array();
  {
    // One lock covers the three queries, and the enclosing block releases it before the object is
    // built.
    auto conn = state.reader->lock();
    if (auto st = conn->prepare("SELECT t.name FROM tags t JOIN asset_tags at ON at.tag_id = t.id "
                                "WHERE at.asset_id = ?1 ORDER BY t.name")) {
      st->bind(1, a.id);
      // A list cut short by a failed step is emptied, so that the agent does not take part of the
      // tags for all of them.
      if (!each_row(*st, [&] { tags.push_back(st->column_text(0)); })) tags = Json::array();
    }
    if (auto st = conn->prepare("SELECT f.id, f.name FROM folders f JOIN asset_folders af ON af.folder_id = f.id "
                                "WHERE af.asset_id = ?1 ORDER BY f.name")) {
      st->bind(1, a.id);
      if (!each_row(*st, [&] { collections.push_back(Json{{"id", st->column_int64(0)}, {"name", st->column_text(1)}}); }))
        collections = Json::array();
    }
    if (auto st = conn->prepare("SELECT palette FROM assets WHERE id = ?1")) {
      st->bind(1, a.id);
      if (auto row = st->step(); row && *row) colors = palette_colors(st->column_opt_text(0));
    }
  }
  // Missing optional values are written as null instead of being left out, so these keys are the
  // same for items of every kind. Only duration and link_status below depend on the kind of item.
  Json out{
      {"id", a.id},
      {"kind", a.kind},
      {"name", a.name},
      {"title", opt(a.title)},
      {"excerpt", opt(a.excerpt)},
      {"width", a.width},
      {"height", a.height},
      {"rating", a.rating},
      {"tags", std::move(tags)},
      {"collections", std::move(collections)},
      {"colors", std::move(colors)},
      {"added_at", opt(a.created_at)},
      {"source_url", opt(a.source_url)},
      {"site", opt(a.site_name)},
      {"author", opt(a.author)},
      {"published_at", opt(a.published_at)},
  };
  // JSON has no way to write NaN or infinity, so a duration that is not finite becomes null.
  if (a.is_video)
    out["duration"] = a.duration && std::isfinite(*a.duration) ? Json(*a.duration) : Json(nullptr);
  if (a.kind == "bookmark") out["link_status"] = opt(a.link_status);
  return out;
}

// The JSON type alone decides how the value is read: 12 is looked up as an id, "12" as a name.
std::expected<CollectionRef, std::string> resolve_collection(AppState& state, const Json& value) {
  constexpr std::string_view kRequired = "collection: name or id required";
  if (value.is_number_integer() || value.is_number_unsigned()) {
    auto id = integer_value(value);
    if (!id) return std::unexpected(std::string(kRequired));
    auto conn = state.reader->lock();
    auto st = conn->prepare("SELECT id, name FROM folders WHERE id = ?1");
    if (st) {
      st->bind(1, *id);
      if (auto row = st->step(); row && *row) return CollectionRef{st->column_int64(0), st->column_text(1)};
    }
    // Reached when no row has the id, but also when the query itself failed.
    return std::unexpected(fmt::format("no collection with id {}", *id));
  }
  if (!value.is_string()) return std::unexpected(std::string(kRequired));
  const std::string name(util::trim_space(value.get_ref<const std::string&>()));
  if (name.empty()) return std::unexpected(std::string(kRequired));
  std::vector<CollectionRef> rows;
  {
    auto conn = state.reader->lock();
    auto st = conn->prepare("SELECT id, name FROM folders WHERE lower(name) = lower(?1) ORDER BY id");
    if (!st) return std::unexpected(st.error());
    st->bind(1, name);
    each_row(*st, [&] { rows.push_back(CollectionRef{st->column_int64(0), st->column_text(1)}); });
  }
  if (rows.empty()) return std::unexpected(fmt::format("no collection named \"{}\" (use list_collections)", name));
  // Names are not unique, so a name held by several folders is refused instead of picking the
  // first. The message gives their number and sends the agent back for the id.
  if (rows.size() > 1)
    return std::unexpected(fmt::format("{} collections are named \"{}\": use the id (list_collections)", rows.size(), name));
  return rows.front();
}

std::expected<std::string, std::string> folder_uid(AppState& state, int64_t id) {
  auto conn = state.reader->lock();
  if (auto st = conn->prepare("SELECT uid FROM folders WHERE id = ?1")) {
    st->bind(1, id);
    // A missing row, a NULL uid and an empty uid all end in the error below. The uid names the
    // taste file, so an empty one must not get through.
    if (auto row = st->step(); row && *row)
      if (auto uid = st->column_opt_text(0); uid && !uid->empty()) return *uid;
  }
  return std::unexpected(fmt::format("collection {} has no uid", id));
}

namespace {

// Full Unicode lower case, then "-" and "_" read as blanks.
std::string normal_form(std::string_view text) {
  // The root locale keeps the result independent of the machine's language; under Turkish rules
  // "I" would not become "i". "Mood-Board_2" gives "mood board 2".
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  for (char& c : out)
    if (c == '-' || c == '_') c = ' ';
  return out;
}

}  // namespace

// Both sides are compared in normal form. With the collections Art, Art Deco and Art Nouveau,
// "art" gives Art with a note naming the other two, "art-d" gives Art Deco without a note, and
// "ar" gives an empty name with a note listing all three.
std::optional<CollectionMatch> match_collections(AppState& state, std::string_view typed) {
  std::vector<std::string> names;
  {
    auto conn = state.reader->lock();
    if (auto st = conn->prepare("SELECT name FROM folders ORDER BY name COLLATE NOCASE")) {
      if (!each_row(*st, [&] {
            if (auto n = st->column_opt_text(0)) names.push_back(std::move(*n));
          }))
        names.clear();
    }
  }
  const std::string want = normal_form(typed);
  // `exact` and `starts` point into `names`, which must not change from here on.
  const std::string* exact = nullptr;
  std::vector<const std::string*> starts;
  for (const std::string& name : names) {
    const std::string form = normal_form(name);
    if (form == want) {
      // Several names can share one normal form, such as "Art Deco" and "art-deco"; the first in
      // the query's order wins. The others are not put into `starts`, which holds longer names
      // only and stops at six to keep the note short.
      if (!exact) exact = &name;
    } else if (form.starts_with(want) && starts.size() < 6) {
      starts.push_back(&name);
    }
  }
  std::string list;
  for (const std::string* n : starts) {
    if (!list.empty()) list += ", ";
    list += fmt::format("\"{}\"", *n);
  }
  if (exact) {
    if (starts.empty()) return CollectionMatch{*exact, ""};
    return CollectionMatch{*exact, fmt::format(" Claude Code passes only the first word of an argument, and these "
                                               "collections start with it too: {}. If I may have meant one of them, "
                                               "ask me before starting.",
                                               list)};
  }
  if (starts.empty()) return std::nullopt;
  // A single longer name is taken as meant, without asking.
  if (starts.size() == 1) return CollectionMatch{*starts.front(), ""};
  return CollectionMatch{"", fmt::format("I typed \"{}\", which starts the names of these collections: {}. Ask me "
                                         "which one I mean, or whether I meant an idea.",
                                         typed, list)};
}

}  // namespace mcp
