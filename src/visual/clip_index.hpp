// The visual index: one vector per picture-like item in the catalog table
// `clip_vectors`, made from the item's grid thumbnail by the visual encoder,
// served from the cache in `AppState::vectors`, and the ranking of the indexed
// items against a query vector with its adaptive cut.
//
//   auto ids = clip::rank_by_clip(state, query, exclude_id, 20);
//
// Indexable item: `thumb_status` "done" and `kind` NULL, "", "image" or "video"
// (items in the trash included). The rows hold the 512 floats as consecutive
// little-endian 32-bit floats (2,048 bytes) under the model "clip-vit-b32".
//
// Locks: the build and `clip_vectors` take the catalog connection, the model
// cell and the cache lock one at a time, never two at once. Both commands block
// their thread (the model, the catalog): the command table runs them as tasks.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/app.hpp"

namespace clip {

inline constexpr std::string_view kIndexModel = "clip-vit-b32";

// The SQL condition of an indexable item on the `assets` row named `a`; the
// model's status counts with the same words.
inline constexpr std::string_view kIndexableWhere =
    "a.thumb_status = 'done' AND (a.kind IS NULL OR a.kind IN ('', 'image', 'video'))";

// The floats of a stored vector: whole groups of 4 bytes, little-endian; 1 to 3
// bytes left over at the end are ignored.
std::vector<float> vector_from_blob(std::span<const uint8_t> blob);

// The vector as its row stores it.
std::vector<uint8_t> vector_to_blob(std::span<const float> vec);

// Loads the model ahead of its first use. True once loaded (now or before),
// false when the model files are not installed. Errors: the data folder's text,
// the load's text.
std::expected<bool, std::string> clip_warm(AppState& state);

// Makes the vectors of the indexable items that have none, one thumbnail after
// the other (the next ones are read on a lowest-priority thread while the model
// encodes the current one, in the moments its workers wait), writing each row at once and dropping the cache after it. Emits "clip-index"
// {done, total} at every tenth vector and at the last. Answers the number of
// vectors written. An item whose thumbnail cannot be read or encoded is skipped
// and tried again by the next build. A second call while a build runs waits for
// it and answers the same number (the two would encode the same items). Once the
// model is removed (`AppState::clip_epoch` moved) the build writes nothing more.
// Errors: the data folder's text, kNotInstalled, the database's text when the
// items cannot be listed.
std::expected<uint64_t, std::string> clip_index_build(App& app, AppState& state);

// The whole index, from the cache or read from the catalog (and then cached,
// unless a drop came while it was read). The list is shared, never changed.
// Errors: the database's text (the cache stays absent).
std::expected<std::shared_ptr<const VectorCache>, std::string> clip_vectors(AppState& state);

// The ids of the entries that match `query` best, best first: every entry but
// `exclude` is scored by its dot product with `query` over the shorter length.
// Below 8 scored entries the first min(n, limit) are answered. Otherwise, with
// m the mean and s the population standard deviation of the scores, the entries
// at or above m + 1.7 s, at most min(limit, 40); when none, those at or above
// m + 1.5 s, at most 3. Equal scores keep the index's order. May be empty.
std::vector<int64_t> rank_entries(const VectorCache& index, std::span<const float> query,
                                  std::optional<int64_t> exclude, size_t limit);

// `rank_entries` over `clip_vectors`. Errors: the index's read error.
std::expected<std::vector<int64_t>, std::string> rank_by_clip(AppState& state, std::span<const float> query,
                                                              std::optional<int64_t> exclude, size_t limit);

}  // namespace clip
