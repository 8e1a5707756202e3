// The agent's constellation tool over `constellation::load` and `compute`.
#include "endpoint/mcp_constellation.hpp"

#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "app/runtime.hpp"
#include "app/semantic.hpp"

namespace mcp {

namespace {

// Applies to the seeds argument: of seven ids the first five are kept and the rest are dropped
// without an error.
constexpr size_t kMaxSeeds = 5;
// Seeds found from a query: a few close matches, so the query's idea leads.
constexpr uint64_t kQuerySeeds = 3;
// A limit of 3 becomes 6, 100 becomes 30, and no limit at all gives 16.
constexpr int64_t kDefaultLimit = 16, kMinLimit = 6, kMaxLimit = 30;

constexpr std::string_view kHint =
    "Save it with create_collection and add_to_collection (needs Allow changes). Pass exclude to drop items you do "
    "not want, or another mode to move away.";

// JSON integers in the signed 64-bit range; every other element is passed over.
std::vector<int64_t> integers(const Json& args, std::string_view key) {
  std::vector<int64_t> out;
  if (!args.is_object()) return out;
  auto it = args.find(key);
  if (it == args.end() || !it->is_array()) return out;
  for (const Json& e : *it) {
    // The unsigned test comes first because nlohmann's is_number_integer is true for unsigned
    // values too. Without the range check, a number above the signed maximum would wrap to a
    // negative id in the cast.
    if (e.is_number_unsigned()) {
      if (e.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        out.push_back(static_cast<int64_t>(e.get<uint64_t>()));
    } else if (e.is_number_integer()) {
      out.push_back(e.get<int64_t>());
    }
  }
  return out;
}

// Halves away from zero, in double so that 0.13 prints as 0.13.
double two_decimals(float v) { return std::round(static_cast<double>(v) * 100.0) / 100.0; }

// Reads every undeleted asset and keeps the ids whose kind is wanted, so the kind strings never
// become part of the SQL. No match gives an empty set, not an error; only a failed prepare is one.
std::expected<std::unordered_set<int64_t>, std::string> ids_of_kinds(AppState& state,
                                                                     const std::vector<std::string>& kinds) {
  std::unordered_set<int64_t> only;
  const std::set<std::string> wanted(kinds.begin(), kinds.end());
  // Declared before the statement, so the statement is destroyed first and the reader stays locked
  // for the whole walk.
  auto conn = state.reader->lock();
  // A null or blank kind counts as 'image', so asking for images also finds rows that never had a
  // kind set.
  auto st = conn->prepare("SELECT id, COALESCE(NULLIF(kind, ''), 'image') FROM assets WHERE deleted_at IS NULL");
  if (!st) return std::unexpected(st.error());
  for (;;) {
    auto row = st->step();
    if (!row || !*row) break;  // a row that cannot be read ends the list
    if (wanted.contains(st->column_text(1))) only.insert(st->column_int64(0));
  }
  return only;
}

Json why(const constellation::Pick& p) {
  return Json{{"look", two_decimals(p.look)}, {"shared_words", p.words}, {"palette_match", p.palette_match}};
}

// The agent's item objects with their reasons, for the records that could be read.
Json picked(AppState& state, const std::vector<browse::AssetDto>& records, const std::vector<constellation::Pick>& picks) {
  // The map points into the caller's picks, which must stay unchanged while it is in use. If an id
  // occurs twice, emplace keeps the first pick.
  std::unordered_map<int64_t, const constellation::Pick*> by_id;
  for (const auto& p : picks) by_id.emplace(p.id, &p);
  Json out = Json::array();
  // Walking the records rather than the picks means the output follows their order, and a pick
  // without a record simply has no item.
  for (const auto& a : records) {
    Json item = item_json(state, a);
    if (auto it = by_id.find(a.id); it != by_id.end()) item["why"] = why(*it->second);
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<int64_t> ids_of(const std::vector<constellation::Pick>& picks) {
  std::vector<int64_t> ids;
  for (const auto& p : picks) ids.push_back(p.id);
  return ids;
}

}  // namespace

// Settles the seeds first, then mode, exclusions, kinds and limit, and returns at the first error.
// A query search therefore runs before a wrong mode is noticed.
std::expected<ConstellationAsk, std::string> constellation_ask(const Json& args, App& app, AppState& state) {
  ConstellationAsk ask;
  std::vector<int64_t> seeds = integers(args, "seeds");
  if (seeds.size() > kMaxSeeds) seeds.resize(kMaxSeeds);
  const std::optional<std::string> query = arg_str(args, "query");
  const bool seeds_key = args.is_object() && args.contains("seeds");
  // This looks at whether the key exists, not whether it holds usable ids. With "seeds": [] and a
  // query, the search below still supplies the seeds, yet from_query is null.
  ask.from_query = !seeds_key && query ? Json(*query) : Json(nullptr);

  // Also reached when seeds is not an array or holds no usable integer, for example ["12"].
  if (seeds.empty()) {
    if (!query) return std::unexpected("seeds or query required");
    auto found = runtime::blocking([&] { return semantic::semantic_ids(app, state, *query, kQuerySeeds); });
    if (!found) return std::unexpected(found.error());
    if (found->empty()) return std::unexpected("no item matches this query visually");
    seeds = std::move(*found);
    // Holds the seed count to three even if the search returns more than it was asked for.
    if (seeds.size() > kQuerySeeds) seeds.resize(kQuerySeeds);
  }
  ask.params.seeds = std::move(seeds);

  const std::string mode = arg_str(args, "mode").value_or("close");
  if (mode == "close") {
    ask.params.keep = constellation::Keep::Close;
    ask.mode = "close";
  } else if (mode == "elsewhere") {
    // Read only in this mode, so a keep value sent with "close" is ignored, even an unknown one.
    const std::string keep = arg_str(args, "keep").value_or("colors");
    if (keep == "colors")
      ask.params.keep = constellation::Keep::Colors;
    else if (keep == "light")
      ask.params.keep = constellation::Keep::Light;
    else if (keep == "style")
      ask.params.keep = constellation::Keep::Style;
    else
      return std::unexpected(fmt::format("unknown keep: {}", keep));
    // The chain above has rejected all other values, so keep is one of the three known words here.
    ask.mode = "elsewhere, keeping " + keep;
  } else {
    return std::unexpected(fmt::format("unknown mode: {}", mode));
  }

  for (int64_t id : integers(args, "exclude")) ask.params.exclude.insert(id);
  // Without kinds, params.only keeps its default; it is assigned only when the caller named at
  // least one kind.
  if (const std::vector<std::string> kinds = arg_strs(args, "kinds"); !kinds.empty()) {
    auto only = ids_of_kinds(state, kinds);
    if (!only) return std::unexpected(only.error());
    ask.params.only = std::move(*only);
  }
  const std::optional<int64_t> limit = arg_i64(args, "limit");
  // Clamped while still signed: -1 becomes 6, whereas casting first would turn it into a huge
  // size.
  ask.params.limit = static_cast<size_t>(limit ? std::clamp(*limit, kMinLimit, kMaxLimit) : kDefaultLimit);
  return ask;
}

// Looks up the records for the computed ids, builds the JSON result, then puts the sheet and its
// caption in front of it when there is something to show.
Outcome constellation_answer(AppState& state, const ConstellationAsk& ask, const constellation::Result& result,
                             const SheetBlock& sheet) {
  const std::vector<browse::AssetDto> seeds = browse::assets_for_ids(state, result.seeds);
  const std::vector<browse::AssetDto> picks = browse::assets_for_ids(state, ids_of(result.items));
  const std::vector<browse::AssetDto> surprise = browse::assets_for_ids(state, ids_of(result.surprise));

  Json out;
  out["from_query"] = ask.from_query;
  out["hint"] = kHint;
  out["mode"] = ask.mode;
  out["items"] = picked(state, picks, result.items);
  out["surprise"] = picked(state, surprise, result.surprise);
  Json seed_items = Json::array();
  for (const auto& a : seeds) seed_items.push_back(item_json(state, a));
  out["seeds"] = std::move(seed_items);
  std::set<std::string> collections;
  // Only the picks contribute names, not the surprise or the seeds; the set sorts them and removes
  // repeats. Since item is const, operator[] cannot add a missing key, so item_json must give
  // every item a "collections" member.
  for (const Json& item : out["items"])
    for (const Json& c : item["collections"])
      if (c.contains("name") && c["name"].is_string()) collections.insert(c["name"].get<std::string>());
  out["collections"] = Json(std::vector<std::string>(collections.begin(), collections.end()));
  Json palette = Json::array();
  for (const auto& s : result.palette) palette.push_back(Json{{"hex", s.hex}, {"role", s.role}});
  out["palette"] = std::move(palette);
  Json style = Json::array();
  for (const auto& [word, weight] : result.style) style.push_back(Json{{"word", word}, {"weight", two_decimals(weight)}});
  out["style"] = std::move(style);

  Json content = Json::array();
  // The sheet and the caption both walk this one vector, so the nth caption line names the nth
  // cell. Reordering it for only one of them would label pictures wrongly.
  std::vector<browse::AssetDto> shown = picks;
  shown.insert(shown.end(), surprise.begin(), surprise.end());
  if (!shown.empty()) {
    auto image = sheet(state, shown);
    // A failed sheet fails the whole answer, although the JSON is already built.
    if (!image) return std::unexpected(image.error());
    content.push_back(std::move(*image));
    // Counts the records read, not the computed picks, so the number agrees with the lines that
    // follow.
    std::string caption = fmt::format(
        "Constellation ({}) of {} items{}. Left to right, top to bottom:", ask.mode, picks.size(),
        surprise.empty() ? std::string() : fmt::format(" + {} surprise at the end", surprise.size()));
    for (const auto& a : shown) caption += fmt::format("\n#{} {}", a.id, a.title ? *a.title : a.name);
    content.push_back(text(caption));
  }
  std::string printed;
  try {
    // dump throws on a string that is not valid UTF-8; the agent then gets an empty text block
    // after the sheet and caption instead of the call failing.
    printed = out.dump(2);
  } catch (const Json::exception&) {
    printed.clear();
  }
  content.push_back(text(printed));

  std::string words;
  // At most three style words, comma-separated: four words a, b, c, d give "a, b, c".
  for (size_t i = 0; i < result.style.size() && i < 3; ++i) words += (i ? ", " : "") + result.style[i].first;
  // The summary is what tool_call writes to the journal. Its seed count comes from the computed
  // result, not from the seed records read.
  return Done{std::move(content), fmt::format("{} items from {} seeds · {}", picks.size(), result.seeds.size(), words)};
}

Outcome constellation_tool(const Json& args, App& app) {
  auto state = app.state();
  if (!state) return std::unexpected("The library is not open yet.");
  // The arguments are checked before the library is loaded, so a bad request ends without that
  // work.
  auto ask = constellation_ask(args, app, *state);
  if (!ask) return std::unexpected(ask.error());
  auto lib = constellation::load(*state);
  if (!lib) return std::unexpected(lib.error());
  auto result = constellation::compute(*lib, ask->params);
  if (!result) return std::unexpected(result.error());
  return constellation_answer(*state, *ask, *result, &constellation_sheet);
}

}  // namespace mcp
