// The agent's scopes: one page of items chosen by collection, tags, kinds,
// text, rating and missing descriptions, and its one-line summary. The grid
// query does the collection, first tag, text and rating; the kinds, the further
// tags and the undescribed filter are applied to its answer here, so the grid
// query's own kind rules (which fold videos into pictures) do not apply.
#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/util.hpp"
#include "endpoint/mcp_read.hpp"

namespace mcp {

namespace {

// The pointer looks into `args` and is valid only while that lives unchanged. Null means no such
// key; a key holding JSON null gives a real pointer, which is why the collection checks also ask
// is_null().
const Json* member(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// Keeps the items for which `keep` holds, in order.
template <typename Keep>
void keep_if(std::vector<browse::AssetDto>& items, Keep keep) {
  std::erase_if(items, [&](const browse::AssetDto& a) { return !keep(a); });
}

}  // namespace

// Reads the whole filtered scope first and cuts the page last. The filters applied here would
// otherwise thin out a page already cut, leaving it short and the total wrong.
std::expected<ScopedPage, std::string> scoped_items(App& app, const Json& args, uint64_t default_limit,
                                                    uint64_t max_limit) {
  auto shared = app.state();
  if (!shared) return std::unexpected("no library is open");
  AppState& state = *shared;

  browse::SearchArgs search;
  if (const Json* c = member(args, "collection"); c && !c->is_null()) {
    auto ref = resolve_collection(state, *c);
    if (!ref) return std::unexpected(ref.error());
    search.folder = ref->id;
  }
  const std::vector<std::string> tags = arg_strs(args, "tags");
  if (!tags.empty()) {
    // Just the first tag goes into the grid query, and an unknown one is an error. An unknown
    // further tag is not reported: no item carries it, so the page comes out empty.
    auto id = tag_id(state, tags.front());
    if (!id) return std::unexpected(fmt::format("no tag \"{}\"", tags.front()));
    search.tag = *id;
  }
  const std::vector<std::string> kinds = arg_strs(args, "kinds");
  if (const Json* q = member(args, "query"); q && q->is_string())
    search.query = std::string(util::trim_space(q->get_ref<const std::string&>()));
  search.sort = "recent";
  search.dir = "desc";
  search.min_rating = arg_i64(args, "min_rating");

  auto found = browse::search_assets(state, search);
  if (!found) return std::unexpected(found.error());
  std::vector<browse::AssetDto> items = std::move(*found);

  if (!kinds.empty())
    keep_if(items, [&](const browse::AssetDto& a) {
      // Items with no kind count as images, as they do in the undescribed query below, so asking
      // for "image" finds them too.
      const std::string_view kind = a.kind.empty() ? std::string_view("image") : std::string_view(a.kind);
      return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
    });

  if (tags.size() > 1) {
    // The lock is held for the whole loop because the statement runs on this connection. It ends
    // with the enclosing block, before the undescribed filter locks the reader again.
    auto conn = state.reader->lock();
    auto st = conn->prepare(
        "SELECT 1 FROM asset_tags at JOIN tags tg ON tg.id = at.tag_id WHERE at.asset_id = ?1 AND lower(tg.name) = "
        "lower(?2)");
    if (!st) {
      items.clear();  // no item can pass a test that cannot run
    } else {
      keep_if(items, [&](const browse::AssetDto& a) {
        // Starts at 1 since the grid query has already dealt with the first tag. An item must
        // carry all the others: for a, b and c it is tested for b, then c, and dropped at the
        // first one missing.
        for (size_t i = 1; i < tags.size(); ++i) {
          // A statement that has been stepped must be reset before new values can be bound to it.
          st->reset();
          st->bind(1, a.id);
          st->bind(2, tags[i]);
          auto row = st->step();
          if (!row || !*row) return false;
        }
        return true;
      });
    }
  }

  // Only a JSON true turns the filter on; the text "true" or the number 1 leaves it off.
  if (const Json* u = member(args, "undescribed"); u && u->is_boolean() && u->get<bool>()) {
    std::unordered_set<int64_t> undescribed;
    {
      auto conn = state.reader->lock();
      // NULLIF and COALESCE together turn an empty or missing kind into 'image'. The ids go into a
      // set, so that one query serves the whole scope.
      auto st = conn->prepare(
          "SELECT id FROM assets WHERE deleted_at IS NULL AND thumb_status = 'done' AND COALESCE(NULLIF(kind, ''), "
          "'image') IN ('image', 'video') AND (description IS NULL OR description = '')");
      if (!st) return std::unexpected(st.error());
      for (;;) {
        auto row = st->step();
        if (!row || !*row) break;
        undescribed.insert(st->column_int64(0));
      }
    }
    keep_if(items, [&](const browse::AssetDto& a) { return undescribed.contains(a.id); });
  }

  ScopedPage page;
  page.total = items.size();
  uint64_t limit = default_limit;
  // The sign is tested before the cast, as a negative limit would otherwise become enormous and
  // then be read as the maximum.
  if (auto l = arg_i64(args, "limit")) limit = *l < 1 ? 1 : static_cast<uint64_t>(*l);
  limit = std::min(limit, max_limit);
  uint64_t cursor = 0;
  if (auto c = arg_i64(args, "cursor"); c && *c >= 0) cursor = static_cast<uint64_t>(*c);
  // Guards the iterator arithmetic: a cursor at or past the end gives an empty page. With 120
  // items and a limit of 50, cursor 50 takes items 50 to 99, and cursor 100 takes the last 20,
  // since the end is held at 120.
  if (cursor < items.size()) {
    const uint64_t end = std::min<uint64_t>(items.size(), cursor + limit);
    page.items.assign(std::make_move_iterator(items.begin() + static_cast<ptrdiff_t>(cursor)),
                      std::make_move_iterator(items.begin() + static_cast<ptrdiff_t>(end)));
  }
  // In that example the second page yields cursor 100 and the third none, because 100 + 20 is not
  // below 120. The cursor is a plain offset, so items added or removed between two calls shift
  // what follows.
  if (cursor + page.items.size() < page.total) page.next_cursor = cursor + page.items.size();
  return page;
}

// Shows the collection as the caller gave it, without a look-up, so an id appears as a number: "
// in 7, tagged a+b". Kinds, rating and the undescribed filter are not mentioned.
std::string scope_summary(const Json& args) {
  std::vector<std::string> parts;
  if (const Json* c = member(args, "collection"); c && !c->is_null())
    parts.push_back("in " + (c->is_string() ? c->get<std::string>() : c->dump(-1, ' ', false, Json::error_handler_t::replace)));
  if (auto tags = arg_strs(args, "tags"); !tags.empty()) parts.push_back(fmt::format("tagged {}", fmt::join(tags, "+")));
  if (auto q = arg_str(args, "query")) parts.push_back(fmt::format("matching \"{}\"", *q));
  if (parts.empty()) return {};
  return fmt::format(" {}", fmt::join(parts, ", "));
}

}  // namespace mcp
