// `constellation_run`: the request read, the library prepared, the selection
// made, and the picks turned into the grid records the front end draws.
#include "visual/constellation_run.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <set>

#include <fmt/format.h>
#include <sqlite3.h>

#include "app/runtime.hpp"
#include "library/browse.hpp"
#include "store/db.hpp"

namespace constellation {

namespace {

using Json = nlohmann::ordered_json;

Json words_json(const std::vector<std::string>& words) {
  Json a = Json::array();
  for (const auto& w : words) a.push_back(w);
  return a;
}

// The collection names by id; unreadable rows are skipped.
std::expected<std::map<int64_t, std::string>, std::string> folder_names(AppState& state) {
  // The guard lives until the function returns, so the whole table is read under one reader lock,
  // which is free again before run_on goes on to fetch assets.
  auto c = state.reader->lock();
  auto st = c->prepare("SELECT id, name FROM folders");
  if (!st) return std::unexpected(st.error());
  std::map<int64_t, std::string> names;
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    // A step has three outcomes: an error, false after the last row, or true with a row ready to
    // read.
    if (!*more) break;
    if (st->column_type(0) == SQLITE_INTEGER && st->column_type(1) == SQLITE_TEXT)
      names[st->column_int64(0)] = st->column_text(1);
  }
  return names;
}

// The names of an item's collections, in byte order.
std::set<std::string> names_of(const Library& lib, const std::map<int64_t, std::string>& names, int64_t id) {
  // A set both sorts the names and folds two collections with the same name into one. Links whose
  // folder has no entry in the name map are dropped, so the result can be empty even for a linked
  // item.
  std::set<std::string> out;
  auto it = lib.folders.find(id);
  if (it == lib.folders.end()) return out;
  for (int64_t f : it->second)
    if (auto n = names.find(f); n != names.end()) out.insert(n->second);
  return out;
}

// Turns picks into records, in the order assets_for_ids returns the assets. Each asset is matched
// back to its pick by id rather than by position, so a pick without a returned asset simply yields
// no record.
Json stars(AppState& state, const Library& lib, const std::map<int64_t, std::string>& names,
           const std::vector<Pick>& picks) {
  std::vector<int64_t> ids;
  for (const Pick& p : picks) ids.push_back(p.id);
  Json out = Json::array();
  for (const browse::AssetDto& a : browse::assets_for_ids(state, ids)) {
    auto pick = std::find_if(picks.begin(), picks.end(), [&](const Pick& p) { return p.id == a.id; });
    if (pick == picks.end()) continue;
    auto cols = names_of(lib, names, a.id);
    Json star;
    star["asset"] = browse::to_json(a);
    star["look"] = shortest(pick->look);
    star["near"] = pick->near;
    star["words"] = words_json(pick->words);
    star["palette_match"] = pick->palette_match;
    // One name stands for all: the first in byte order, so "Zoo" wins over "art". An item without
    // a named collection gets null.
    star["collection"] = cols.empty() ? Json(nullptr) : Json(*cols.begin());
    out.push_back(std::move(star));
  }
  return out;
}

}  // namespace

std::optional<Keep> keep_of(std::string_view text) {
  if (text == "colors") return Keep::Colors;
  if (text == "light") return Keep::Light;
  if (text == "style") return Keep::Style;
  if (text == "close") return Keep::Close;
  return std::nullopt;
}

// Widening a float directly would expose its rounding error in the JSON: 0.1f becomes
// 0.10000000149011612. Going through the shortest text that reads back as the same float gives
// "0.1", and parsing that gives the double 0.1.
double shortest(float f) {
  char buf[32];
  // to_chars writes no terminator, so one byte is held back for the NUL that strtod needs.
  auto r = std::to_chars(buf, buf + sizeof buf - 1, f);
  *r.ptr = '\0';
  return std::strtod(buf, nullptr);
}

std::expected<Json, std::string> run_on(AppState& state, const Params& params) {
  auto lib = load(state);
  if (!lib) return std::unexpected(lib.error());
  auto res = compute(*lib, params);
  if (!res) return std::unexpected(res.error());
  // Names are read only once a selection exists, so a failed load or compute costs no folder
  // query.
  auto names = folder_names(state);
  if (!names) return std::unexpected(names.error());

  Json out;
  Json seeds = Json::array();
  for (const auto& a : browse::assets_for_ids(state, res->seeds)) seeds.push_back(browse::to_json(a));
  out["seeds"] = std::move(seeds);
  out["items"] = stars(state, *lib, *names, res->items);
  out["surprise"] = stars(state, *lib, *names, res->surprise);
  Json style = Json::array();
  for (const auto& [word, weight] : res->style) {
    Json w;
    w["word"] = word;
    w["weight"] = shortest(weight);
    style.push_back(std::move(w));
  }
  out["style"] = std::move(style);
  Json palette = Json::array();
  for (const Swatch& s : res->palette) {
    Json w;
    w["hex"] = s.hex;
    w["role"] = s.role;
    palette.push_back(std::move(w));
  }
  out["palette"] = std::move(palette);
  // Gathered from the main picks only; collections found solely among the surprise picks are not
  // listed. The set leaves each name once, in byte order.
  std::set<std::string> collections;
  for (const Pick& p : res->items) collections.merge(names_of(*lib, *names, p.id));
  out["collections"] = Json(std::vector<std::string>(collections.begin(), collections.end()));
  return out;
}

std::expected<Json, std::string> constellation_run(AppState& state, std::vector<int64_t> seeds,
                                                   std::optional<std::string> keep,
                                                   std::optional<std::vector<int64_t>> exclude,
                                                   std::optional<std::vector<std::string>> drop_words,
                                                   std::optional<uint64_t> limit) {
  Params params;
  if (keep) {
    auto k = keep_of(*keep);
    // An unknown value is refused before any library work starts, while an absent one leaves the
    // default, Keep::Close.
    if (!k) return std::unexpected(fmt::format("unknown keep: {}", *keep));
    params.keep = *k;
  }
  // Surplus seeds are dropped without an error, and the first ones sent are kept.
  if (seeds.size() > kMaxSeeds) seeds.resize(kMaxSeeds);
  params.seeds = std::move(seeds);
  if (exclude) params.exclude.insert(exclude->begin(), exclude->end());
  if (drop_words) params.drop_words.insert(drop_words->begin(), drop_words->end());
  // A limit outside the range is pulled to the nearest bound instead of being rejected.
  params.limit = limit ? std::clamp(*limit, kMinLimit, kMaxLimit) : kDefaultLimit;
  // The lambda borrows params and state by reference, which works because the call hands back the
  // finished result and so outlasts the lambda's run.
  return runtime::blocking([&] { return run_on(state, params); });
}

}  // namespace constellation
