// Search by meaning and similar items: the commands behind the main window's
// meaning search and "Find Similar". A phrase becomes a visual query vector when
// the local visual model is installed and a text embedding otherwise; an item is
// compared by its visual vector when it has one, else by its text embedding.
// Nothing here writes to the catalog or to files.
//
//   auto ids = semantic::semantic_ids(app, state, "red chair", std::nullopt);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "library/browse.hpp"

namespace semantic {

inline constexpr uint64_t kIdsLimit = 80;
inline constexpr uint64_t kRecordsLimit = 60;
inline constexpr std::string_view kNotIndexed =
    "This item is not indexed yet. Turn on visual search, or build the Curator index.";

// Ids for a phrase, best first (at most `limit`, default kIdsLimit). A blank
// phrase answers [] at once. With the visual model installed: the encoder's
// vector ranked by `clip::rank_by_clip` (an encoder failure is answered as it
// is, with no fall-back); otherwise the phrase's text embedding ranked by
// `ai::rank_by_similarity`. Errors: the data folder's text, the encoder's, the
// settings' and the embeddings request's texts, the database's. Blocks.
std::expected<std::vector<int64_t>, std::string> semantic_ids(App& app, AppState& state, std::string query,
                                                              std::optional<uint64_t> limit);

// The text-embedding path only, as grid records (default kRecordsLimit).
std::expected<std::vector<browse::AssetDto>, std::string> semantic_search(AppState& state, std::string query,
                                                                  std::optional<uint64_t> limit);

// The items most like `asset_id` (never itself), as grid records (default
// kRecordsLimit): by its visual vector when the model is installed and the item
// has one (an empty ranking stays empty), else by its text embedding, else
// kNotIndexed. Reads the item's vector through the reader connection; encodes
// nothing.
std::expected<std::vector<browse::AssetDto>, std::string> similar_assets(App& app, AppState& state, int64_t asset_id,
                                                                 std::optional<uint64_t> limit);

}  // namespace semantic
