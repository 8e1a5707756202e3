// The agent's read tools: the library's overview, collections, tags and taste
// notes, pages of items, one item in full, pictures, contact sheets and the two
// rankings. They change nothing. Each catalog read locks the read-only
// connection for itself; no lock is held while another component runs.
//
// Numeric arguments are clamped into their range, never refused; a missing
// required argument is a short text naming it.
#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <vips/vips8>

#include "app/semantic.hpp"
#include "endpoint/mcp_constellation.hpp"
#include "endpoint/mcp_read.hpp"
#include "library/collections.hpp"
#include "library/tags.hpp"
#include "store/sidecar.hpp"

namespace mcp {

// The replace handler matters because dump() throws on ill-formed UTF-8 by default, and one bad
// byte in a stored title would then cost the whole answer.
Json json_answer(const Json& value) {
  return Json::array({text(value.dump(2, ' ', false, Json::error_handler_t::replace))});
}

// For example [[a, b], c] becomes [a, b, c], which lets a tool join ready content arrays and
// single blocks. A nested array inside an element is kept as it is.
Json concat_content(const std::vector<Json>& parts) {
  Json out = Json::array();
  for (const Json& p : parts) {
    if (p.is_array())
      for (const Json& e : p) out.push_back(e);
    else
      out.push_back(p);
  }
  return out;
}

namespace {

namespace fs = std::filesystem;

// Page sizes and picture sizes: an answer stays small enough for an agent to read.
constexpr uint64_t kListDefault = 50, kListMax = 200;
// With the default 5 columns and 300-pixel cells, a full sheet of 30 items has 6 rows and measures
// 5 × 308 + 8 = 1548 by 6 × 330 + 8 = 1988 pixels.
constexpr uint64_t kSheetDefault = 20, kSheetMax = 30;
// Twelve items fill three whole rows of the kTasteColumns grid below, so change the two together
// if the reference sheet is to end on a full row.
constexpr uint64_t kTasteItems = 12;
constexpr int64_t kSheetColumns = 5, kSheetColumnsMin = 2, kSheetColumnsMax = 8;
constexpr int64_t kSheetCell = 300, kSheetCellMin = 200, kSheetCellMax = 400;
constexpr uint32_t kTasteColumns = 4, kTasteCell = 300;
// The upper bound equals the size of the preview that load_picture() tries first; asking for more
// would seldom bring more detail, as shrink_to_fit() never enlarges.
constexpr int64_t kImageSize = 800, kImageSizeMin = 200, kImageSizeMax = 1600;
constexpr int64_t kSearchLimit = 24, kSearchMax = 80;
constexpr int64_t kSimilarLimit = 12, kSimilarMax = 50;
// A single picture keeps detail; a sheet of many small cells compresses harder
// at the same look, so it can afford a higher quality.
constexpr int kImageQuality = 82;
constexpr int kSheetQuality = 88;

// Every tool that needs the library starts here and keeps the returned pointer until it ends. That
// shared ownership keeps the state alive for the whole call, even if the app lets go of it
// meanwhile.
std::expected<std::shared_ptr<AppState>, std::string> state_of(App& app) {
  auto state = app.state();
  if (!state) return std::unexpected("no library is open");
  return state;
}

// The fallback is returned without clamping, so it must already lie between `low` and `high`. For
// the image size, 5000 gives 1600, 50 gives 200 and no argument gives 800.
int64_t clamped(const Json& args, std::string_view key, int64_t fallback, int64_t low, int64_t high) {
  auto v = arg_i64(args, key);
  return v ? std::clamp(*v, low, high) : fallback;
}

// An absent value is written as null and the key is kept, so the rows of an answer all have the
// same shape for the agent.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// Shared by library_overview() and list_collections(), so a key added here shows up in both
// answers; the latter adds has_taste on top.
Json folder_row(const browse::FolderRow& f) {
  return Json{{"id", f.id},     {"name", f.name},         {"count", f.count}, {"parent_id", opt(f.parent_id)},
              {"icon", opt(f.icon)}, {"color", opt(f.color)}, {"depth", f.depth}};
}

Json tag_row(const browse::NamedCount& t) { return Json{{"id", t.id}, {"name", t.name}, {"count", t.count}}; }

// The tag rows, most used first; ties keep the listing's name order.
Json tag_rows(std::vector<browse::NamedCount> tags) {
  // The sort has to be stable, since it compares counts alone: a plain sort could shuffle tags
  // with equal counts and lose their name order. It works on the function's own copy, which
  // callers fill by moving their list in.
  std::stable_sort(tags.begin(), tags.end(), [](const auto& a, const auto& b) { return a.count > b.count; });
  Json rows = Json::array();
  for (const auto& t : tags) rows.push_back(tag_row(t));
  return rows;
}

Json items_json(AppState& state, const std::vector<browse::AssetDto>& items) {
  Json out = Json::array();
  for (const auto& a : items) out.push_back(item_json(state, a));
  return out;
}

// Both values are moved in, which spares a copy of the Base64 text of a picture. The picture goes
// first and its caption second.
Json pair_of(Json first, Json second) {
  Json out = Json::array();
  out.push_back(std::move(first));
  out.push_back(std::move(second));
  return out;
}

// "#<id> <title or name>" per item, one line each, in sheet order.
std::string legend(const std::vector<browse::AssetDto>& items) {
  // Must be given the same list, in the same order, as the sheet it describes: the agent links a
  // cell to its title by position and by the "#<id>" label. The line break goes before each item
  // but the first, so the text does not end in an empty line.
  std::string out;
  for (const auto& a : items) {
    if (!out.empty()) out += '\n';
    out += fmt::format("#{} {}", a.id, a.title ? *a.title : a.name);
  }
  return out;
}

// A uid used as a file name: one plain name, so a value from a synced file
// cannot point the look-up at another folder.
bool plain_uid(std::string_view uid) {
  // "." and ".." are refused because they name folders, and a NUL because the system's file calls
  // would stop reading the name there. A uid such as "a/b" fails on its slash.
  return !uid.empty() && uid != "." && uid != ".." && uid.find('/') == std::string_view::npos &&
         uid.find('\0') == std::string_view::npos;
}

// ---- the tools ------------------------------------------------------------------------

Outcome library_overview(const Json&, App& app) {
  auto state = state_of(app);
  if (!state) return std::unexpected(state.error());
  auto counts = browse::library_counts(**state);
  if (!counts) return std::unexpected(counts.error());
  auto folders = collections::list_folders(**state);
  if (!folders) return std::unexpected(folders.error());
  auto tags = tags::list_tags(**state);
  if (!tags) return std::unexpected(tags.error());
  Json rows = Json::array();
  for (const auto& f : *folders) rows.push_back(folder_row(f));
  // Counted here because the list is moved into tag_rows() while the answer is built; reading its
  // size for the summary afterwards would look at a moved-from vector.
  const size_t tag_count = tags->size();
  Json answer{{"counts",
               {{"all", counts->all},
                {"uncategorized", counts->uncategorized},
                {"untagged", counts->untagged},
                {"bookmarks", counts->bookmarks},
                {"articles", counts->articles},
                {"media", counts->media},
                {"captures", counts->captures},
                {"trash", counts->trash}}},
              {"collections", std::move(rows)},
              {"tags", tag_rows(std::move(*tags))},
              {"hint", "Use list_items or contact_sheet with a collection name to look at it."}};
  return Done{concat_content({json_answer(answer)}),
              fmt::format("{} items, {} collections, {} tags", counts->all, folders->size(), tag_count)};
}

Outcome list_collections(const Json&, App& app) {
  auto state = state_of(app);
  if (!state) return std::unexpected(state.error());
  auto folders = collections::list_folders(**state);
  if (!folders) return std::unexpected(folders.error());
  // Gathers the uids with one statement, keyed by folder id, instead of one query for each
  // collection. A folder without a uid is simply not in the map and ends up with has_taste false.
  std::map<int64_t, std::string> uids;
  {
    // The block ends both the statement and the lock before the file checks below, so a slow disk
    // does not keep other catalog readers waiting. The statement is declared after the connection
    // and is thus destroyed before the lock goes.
    auto conn = (*state)->reader->lock();
    auto st = conn->prepare("SELECT id, uid FROM folders WHERE uid IS NOT NULL");
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto row = st->step();
      // An error while stepping ends the loop just as the last row does. The listing itself is
      // already loaded by then, so it is still returned, and collections not reached show no
      // taste.
      if (!row || !*row) break;
      if (auto uid = st->column_opt_text(1)) uids.emplace(st->column_int64(0), std::move(*uid));
    }
  }
  Json rows = Json::array();
  for (const auto& f : *folders) {
    Json row = folder_row(f);
    bool has_taste = false;
    if (auto it = uids.find(f.id); it != uids.end() && plain_uid(it->second)) {
      // The overload with an error code does not throw; a path that cannot be examined counts as
      // no taste and leaves the rest of the list intact.
      std::error_code ec;
      has_taste = fs::exists(sidecar::taste_path((*state)->root, it->second), ec);
    }
    row["has_taste"] = has_taste;
    rows.push_back(std::move(row));
  }
  return Done{json_answer(rows), fmt::format("{} collections", folders->size())};
}

// The written brief comes first, then a sheet of the newest items with its legend. The brief is
// read before any picture is loaded, so a collection without one is answered early, with advice on
// how to write it. An empty collection yields the text alone.
Outcome get_taste(const Json& args, App& app) {
  auto state = state_of(app);
  if (!state) return std::unexpected(state.error());
  // The key must be known to exist before args["collection"] is read: on a const Json, the index
  // operator with a missing key is undefined behaviour, not a null.
  if (!args.is_object() || !args.contains("collection")) return std::unexpected("collection required");
  auto ref = resolve_collection(**state, args["collection"]);
  if (!ref) return std::unexpected(ref.error());
  auto uid = folder_uid(**state, ref->id);
  if (!uid) return std::unexpected(uid.error());
  auto taste = sidecar::read_taste((*state)->root, *uid);
  if (!taste)
    return std::unexpected(fmt::format("\"{}\" has no written taste yet. Write one with the taste prompt, or look at "
                                       "the collection and save one with save_taste.",
                                       ref->name));
  Json content = Json::array({text(*taste)});
  // The scope is built from the id found above, so the pictures come from the same collection as
  // the brief whatever spelling was used, and other keys in `args` have no effect. Equal default
  // and maximum fix the page at 12 items.
  auto page = scoped_items(app, Json{{"collection", ref->id}}, kTasteItems, kTasteItems);
  if (!page) return std::unexpected(page.error());
  if (!page->items.empty()) {
    auto block = jpeg_content(contact_sheet(**state, page->items, kTasteColumns, kTasteCell), kSheetQuality);
    if (!block) return std::unexpected(block.error());
    content.push_back(std::move(*block));
    content.push_back(text(fmt::format("References: {} of {} items in {}. Left to right, top to bottom:\n{}",
                                       page->items.size(), page->total, ref->name, legend(page->items))));
  }
  return Done{std::move(content), fmt::format("taste of {}", ref->name)};
}

Outcome list_tags(const Json&, App& app) {
  auto state = state_of(app);
  if (!state) return std::unexpected(state.error());
  auto tags = tags::list_tags(**state);
  if (!tags) return std::unexpected(tags.error());
  const size_t n = tags->size();
  return Done{json_answer(tag_rows(std::move(*tags))), fmt::format("{} tags", n)};
}

// The same arguments go to scoped_items() and scope_summary(), so the journal line describes the
// scope that was read. An agent walks a long scope by passing next_cursor back as "cursor" until
// it is null.
Outcome list_items(const Json& args, App& app) {
  auto state = state_of(app);
  if (!state) return std::unexpected(state.error());
  auto page = scoped_items(app, args, kListDefault, kListMax);
  if (!page) return std::unexpected(page.error());
  Json answer{{"total", page->total},
              {"count", page->items.size()},
              {"next_cursor", page->next_cursor ? Json(*page->next_cursor) : Json(nullptr)},
              {"items", items_json(**state, page->items)}};
  return Done{json_answer(answer),
              fmt::format("{} of {} items{}", page->items.size(), page->total, scope_summary(args))};
}

// Starts from the row that the list tools also give and adds the long fields that those leave to
// this tool, so an agent can list cheaply and then open single items.
Outcome get_item(const Json& args, App& app) {
  auto state = state_of(app);
  if (!state) return std::unexpected(state.error());
  auto id = arg_i64(args, "id");
  if (!id) return std::unexpected("id required");
  auto item = browse::get_asset(**state, *id);
  if (!item) return std::unexpected(item.error());
  auto meta = browse::asset_meta(**state, *id);
  if (!meta) return std::unexpected(meta.error());
  Json answer = item_json(**state, *item);
  answer["description"] = opt(meta->description);
  // The EXIF data is stored as JSON text and goes out as a nested value instead of a quoted
  // string. Parsing with exceptions off gives a "discarded" value for broken text.
  answer["exif"] = meta->exif ? Json::parse(*meta->exif, nullptr, false) : Json(nullptr);
  // A discarded value is not valid JSON and would print as such in the answer, so broken EXIF text
  // reads like none at all.
  if (answer["exif"].is_discarded()) answer["exif"] = nullptr;
  answer["page"] = meta->page ? Json(*meta->page) : Json(nullptr);
  answer["content"] = opt(meta->content);
  return Done{json_answer(answer), fmt::format("item #{}", *id)};
}

// Loads the best stored picture, shrinks it, then encodes it; a failure at one step ends the tool
// with that step's message. The arguments are checked before anything is decoded, as decoding is
// the costly part.
Outcome get_image(const Json& args, App& app) {
  auto state = state_of(app);
  if (!state) return std::unexpected(state.error());
  auto id = arg_i64(args, "id");
  if (!id) return std::unexpected("id required");
  const int64_t size = clamped(args, "size", kImageSize, kImageSizeMin, kImageSizeMax);
  auto item = browse::get_asset(**state, *id);
  if (!item) return std::unexpected(item.error());
  auto picture = load_picture(**state, *item);
  if (!picture) return std::unexpected(picture.error());
  // The narrowing to int cannot lose anything, because the size was clamped to at most 1600 above.
  auto fitted = shrink_to_fit(*picture, int(size));
  if (!fitted) return std::unexpected(fitted.error());
  auto block = jpeg_content(*fitted, kImageQuality);
  if (!block) return std::unexpected(block.error());
  // The dimensions are those recorded for the item, not of the picture sent: a 3000×2000 item
  // asked for at 800 is still captioned 3000×2000. This tells the agent the real proportions and
  // resolution.
  const std::string caption =
      fmt::format("#{} {} ({}\u00d7{}){}", item->id, item->title ? *item->title : item->name, item->width,
                  item->height, item->excerpt ? " \u00b7 " + *item->excerpt : std::string());
  return Done{pair_of(std::move(*block), text(caption)), fmt::format("item #{} at {} px", *id, size)};
}

// Named apart from contact_sheet(), which draws the raster and is called below. This function
// picks the page, sets the grid and adds the legend that ties ids to titles.
Outcome contact_sheet_tool(const Json& args, App& app) {
  auto state = state_of(app);
  if (!state) return std::unexpected(state.error());
  auto page = scoped_items(app, args, kSheetDefault, kSheetMax);
  if (!page) return std::unexpected(page.error());
  // The test is on the page, not on the whole scope, so a cursor past the last item gets this
  // answer too. Without it the sheet would have no cells to show.
  if (page->items.empty()) return std::unexpected("no items in this scope");
  // Clamping happens on the signed value before the cast; a negative number cast first would wrap
  // to a huge column count.
  const auto columns = uint32_t(clamped(args, "columns", kSheetColumns, kSheetColumnsMin, kSheetColumnsMax));
  const auto cell = uint32_t(clamped(args, "cell", kSheetCell, kSheetCellMin, kSheetCellMax));
  auto block = jpeg_content(contact_sheet(**state, page->items, columns, cell), kSheetQuality);
  if (!block) return std::unexpected(block.error());
  const std::string scope = scope_summary(args);
  std::string caption = fmt::format("{} of {} items{}. Left to right, top to bottom:\n{}", page->items.size(),
                                    page->total, scope, legend(page->items));
  return Done{pair_of(std::move(*block), text(caption)), fmt::format("{} items{}", page->items.size(), scope)};
}

// Tries the ranking by meaning first and falls back to the text search when that gives an error or
// an empty list. Either way the items are read through the same grid query, so both answers have
// the same form.
Outcome search(const Json& args, App& app) {
  auto state = state_of(app);
  if (!state) return std::unexpected(state.error());
  auto query = arg_str(args, "query");
  if (!query) return std::unexpected("query required");
  const auto limit = uint64_t(clamped(args, "limit", kSearchLimit, 1, kSearchMax));
  // No ranking (no index yet, the model missing, the service down) is not an
  // error: the text search still finds what the words name.
  auto ranking = semantic::semantic_ids(app, **state, *query, limit);
  browse::SearchArgs grid;
  if (ranking && !ranking->empty()) {
    // With ids from the ranking, the words are left out of the grid query; adding them would also
    // demand a text match and drop items that are close in meaning only.
    grid.semantic_ids.emplace(ranking->begin(), ranking->end());
  } else {
    grid.query = *query;
    grid.sort = "recent";
    grid.dir = "desc";
  }
  auto found = browse::search_assets(**state, grid);
  if (!found) return std::unexpected(found.error());
  // The grid arguments carry no limit, so the text search may return more than was asked for. The
  // count in the answer is taken after this cut and is not the number of all matches.
  if (found->size() > limit) found->resize(limit);
  Json answer{{"count", found->size()}, {"items", items_json(**state, *found)}};
  return Done{json_answer(answer), fmt::format("\"{}\": {} items", *query, found->size())};
}

// Unlike search(), there is no text to fall back on, so a failed ranking is passed on as the
// tool's error.
Outcome similar_items(const Json& args, App& app) {
  auto state = state_of(app);
  if (!state) return std::unexpected(state.error());
  auto id = arg_i64(args, "id");
  if (!id) return std::unexpected("id required");
  const auto limit = uint64_t(clamped(args, "limit", kSimilarLimit, 1, kSimilarMax));
  auto found = semantic::similar_assets(app, **state, *id, limit);
  if (!found) return std::unexpected(found.error());
  Json answer{{"count", found->size()}, {"items", items_json(**state, *found)}};
  return Done{json_answer(answer), fmt::format("like #{}: {} items", *id, found->size())};
}

// Pairs the name an agent calls with the function that answers it. The entry is what makes a
// function reachable through read_bodies(). The last one, constellation_tool, is the one body here
// that is not defined above.
constexpr ToolBody kReadBodies[] = {
    {"library_overview", library_overview},
    {"list_collections", list_collections},
    {"get_taste", get_taste},
    {"list_tags", list_tags},
    {"list_items", list_items},
    {"get_item", get_item},
    {"get_image", get_image},
    {"contact_sheet", contact_sheet_tool},
    {"search", search},
    {"similar_items", similar_items},
    {"constellation", constellation_tool},
};

}  // namespace

// The span borrows the constant table, which lives as long as the program, so callers may keep it.
std::span<const ToolBody> read_bodies() { return kReadBodies; }

}  // namespace mcp
