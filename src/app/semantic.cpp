// The meaning-search commands; see semantic.hpp.
#include "app/semantic.hpp"

#include <sqlite3.h>

#include "ai/ai.hpp"
#include "base/paths.hpp"
#include "base/util.hpp"
#include "visual/clip.hpp"
#include "visual/clip_index.hpp"

namespace semantic {

namespace {

// The item's stored vector in `table` ("clip_vectors" or "embeddings"), read
// through the reader; nothing when there is no row or the read fails.
std::optional<std::vector<uint8_t>> stored_vector(AppState& state, const char* sql, int64_t id) {
  // The guard in `conn` lives until this function returns, so the reader is free again before the
  // caller starts ranking.
  auto conn = state.reader->lock();
  auto st = conn->prepare(sql);
  if (!st) return std::nullopt;
  st->bind_all(id);
  auto row = st->step();
  // A failed step, no row at all, and a value that is not a blob (such as NULL) all answer
  // nothing, which lets `similar_assets` try its next source.
  if (!row || !*row || st->column_type(0) != SQLITE_BLOB) return std::nullopt;
  return st->column_blob(0);
}

std::expected<std::vector<browse::AssetDto>, std::string> records(AppState& state,
                                                          std::expected<std::vector<int64_t>, std::string> ids) {
  // Taking the ranking as an `expected` lets callers pass it straight in; its error text comes out
  // unchanged and no records are loaded.
  if (!ids) return std::unexpected(ids.error());
  return browse::assets_for_ids(state, *ids);
}

}  // namespace

std::expected<std::vector<int64_t>, std::string> semantic_ids(App& app, AppState& state, std::string query,
                                                              std::optional<uint64_t> limit) {
  (void)app;
  const std::string phrase(util::trim_space(query));
  // Tested before the data folder is looked up, so a blank phrase answers an empty list even where
  // that lookup would fail.
  if (phrase.empty()) return std::vector<int64_t>{};
  auto data = paths::data_dir();
  if (!data) return std::unexpected(data.error());
  // Only a missing limit gets the default; an explicit 0 is passed on as 0.
  const size_t most = limit.value_or(kIdsLimit);
  if (clip::is_installed(*data)) {
    auto vec = state.clip->with(*data, [&](const clip::Clip& c) { return c.encode_text(phrase); });
    if (!vec) return std::unexpected(vec.error());
    // `nullopt` means no item is left out of the ranking: a phrase has no item of its own, whereas
    // `similar_assets` passes its id here.
    return clip::rank_by_clip(state, *vec, std::nullopt, most);
  }
  auto vec = ai::embed_query(*data, phrase);
  if (!vec) return std::unexpected(vec.error());
  return ai::rank_by_similarity(state, *vec, std::nullopt, most);
}

std::expected<std::vector<browse::AssetDto>, std::string> semantic_search(AppState& state, std::string query,
                                                                  std::optional<uint64_t> limit) {
  const std::string phrase(util::trim_space(query));
  if (phrase.empty()) return std::vector<browse::AssetDto>{};
  auto vec = ai::embed_query(state.config, phrase);
  if (!vec) return std::unexpected(vec.error());
  return records(state, ai::rank_by_similarity(state, *vec, std::nullopt, limit.value_or(kRecordsLimit)));
}

std::expected<std::vector<browse::AssetDto>, std::string> similar_assets(App& app, AppState& state, int64_t asset_id,
                                                                 std::optional<uint64_t> limit) {
  (void)app;
  auto data = paths::data_dir();
  if (!data) return std::unexpected(data.error());
  const size_t most = limit.value_or(kRecordsLimit);
  // Each vector must be ranked by the function that matches its table. Rows in clip_vectors are
  // ignored while the model is not installed; with the model but no usable row for this item,
  // control drops to the embeddings query below.
  if (clip::is_installed(*data))
    if (auto blob = stored_vector(state, "SELECT vector FROM clip_vectors WHERE asset_id = ?1", asset_id))
      return records(state, clip::rank_by_clip(state, clip::vector_from_blob(*blob), asset_id, most));
  if (auto blob = stored_vector(state, "SELECT vector FROM embeddings WHERE asset_id = ?1", asset_id))
    return records(state, ai::rank_by_similarity(state, ai::vector_from_blob(*blob), asset_id, most));
  // Reached when neither source gave a blob, which includes a read that failed.
  return std::unexpected(std::string(kNotIndexed));
}

}  // namespace semantic
