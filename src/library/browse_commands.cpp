// The browsing commands: each takes its catalog connection from the application
// state, holds it for the call and answers the records of the browsing module.
#include <mutex>
#include <thread>

#include "app/app.hpp"
#include "library/browse.hpp"
#include "app/commands.hpp"
#include "base/logger.hpp"

namespace browse {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// Argument-dependent lookup finds these two-argument hooks because they sit in the namespace of
// the record types; with them the JSON library can also convert vectors of the records. The inner
// call passes one argument, so it picks the overload that returns the JSON and does not recurse.
void to_json(ojson& j, const AssetDto& v) { j = to_json(v); }
void to_json(ojson& j, const AssetMeta& v) { j = to_json(v); }
void to_json(ojson& j, const LibraryCounts& v) { j = to_json(v); }
void to_json(ojson& j, const LibraryStats& v) { j = to_json(v); }
void to_json(ojson& j, const DayBucket& v) { j = to_json(v); }
void to_json(ojson& j, const NamedCount& v) { j = to_json(v); }

namespace {

// Built at the first call, so a localiser can be registered during static initialisation. Hold
// this mutex for every access to `localiser()`.
std::mutex& localiser_mutex() {
  static std::mutex m;
  return m;
}
ArticleMediaLocaliser& localiser() {
  static ArticleMediaLocaliser f;
  return f;
}

db::Reader::Lock lock_reader(AppState& state) { return state.reader->lock(); }

}  // namespace

// Replaces the earlier localiser; an empty one turns localisation off. Threads already started
// keep the copy they were given.
void set_article_media_localiser(ArticleMediaLocaliser f) {
  std::lock_guard lock(localiser_mutex());
  localiser() = std::move(f);
}

Answer<AssetDto> get_asset(AppState& state, int64_t asset_id) {
  auto conn = lock_reader(state);
  return get_asset_in(*conn, state.root, asset_id);
}

Answer<std::optional<AssetDto>> last_added(AppState& state) {
  std::optional<std::pair<int64_t, std::optional<int64_t>>> newest;
  {
    // The inner scope gives the connection back before `get_asset` locks one for itself, so this
    // call never holds two.
    auto conn = lock_reader(state);
    newest = last_added_id_in(*conn);
  }
  // An empty catalog is a successful answer without a record; an error is kept for a failed
  // lookup.
  if (!newest) return std::optional<AssetDto>();
  auto record = get_asset(state, newest->first);
  if (!record) return std::unexpected(record.error());
  record->created_at = newest->second;
  return std::optional<AssetDto>(std::move(*record));
}

Answer<std::vector<AssetDto>> list_assets(AppState& state, int64_t offset, int64_t limit) {
  auto conn = lock_reader(state);
  return list_assets_in(*conn, state.root, offset, limit);
}

Answer<AssetMeta> asset_meta(AppState& state, int64_t asset_id) {
  Answer<AssetMetaRows> rows;
  {
    // Only the row read needs the connection. `finish_asset_meta` works from the fetched rows and
    // the root after the lock is released.
    auto conn = state.db->lock();
    rows = asset_meta_rows_in(*conn, asset_id);
  }
  if (!rows) return std::unexpected(rows.error());
  bool localise = false;
  AssetMeta meta = finish_asset_meta(std::move(*rows), state.root, &localise);
  if (localise) {
    ArticleMediaLocaliser f;
    {
      // Copied under the mutex and called outside it, so a long localisation does not block
      // `set_article_media_localiser`.
      std::lock_guard lock(localiser_mutex());
      f = localiser();
    }
    if (f) {
      try {
        // The detached thread can outlive this call, so it captures its own copies and no
        // reference to `state`. An exception leaving `f` there would end the process; the catch
        // below only covers a thread that fails to start.
        std::thread([f = std::move(f), db = state.db, root = state.root, asset_id] { f(db, root, asset_id); })
            .detach();
      } catch (const std::system_error& e) {
        // The record is still answered; the next opening tries again.
        logger::warn("Corvane::library", "could not start the media localisation of article {}: {}", asset_id,
                     e.what());
      }
    }
  }
  return meta;
}

// Keeps the order and repeats of `ids` but drops those whose lookup fails: 5, 9, 5 with 9 failing
// gives two records of 5. Match results by id, not by position.
std::vector<AssetDto> assets_for_ids(AppState& state, std::span<const int64_t> ids) {
  std::vector<AssetDto> out;
  for (int64_t id : ids)
    if (auto record = get_asset(state, id)) out.push_back(std::move(*record));
  return out;
}

Answer<std::vector<AssetDto>> search_assets(AppState& state, const SearchArgs& args) {
  auto conn = lock_reader(state);
  return search_assets_in(*conn, state.root, args, state.reader->scan_helpers(conn));
}

Answer<ojson> search_assets_command(AppState& state, SearchArgs args) {
  // The lambda limits the lock to the query; the connection is free again before the text is
  // wrapped as the answer.
  auto text = [&] {
    auto conn = lock_reader(state);
    return search_assets_json(*conn, state.root, args, state.reader->scan_helpers(conn));
  }();
  if (!text) return std::unexpected(text.error());
  return commands::json_text(std::move(*text));
}

Answer<LibraryCounts> library_counts(AppState& state) {
  auto conn = lock_reader(state);
  return library_counts_in(*conn, state.reader->scan_helpers(conn));
}

Answer<LibraryStats> library_stats(AppState& state, const SearchArgs& args) {
  auto conn = lock_reader(state);
  return library_stats_in(*conn, args);
}

Answer<std::vector<DayBucket>> timeline_buckets(AppState& state) {
  // Uses `state.db`, like `asset_meta`, where the other commands lock the reader.
  auto conn = state.db->lock();
  return timeline_buckets_in(*conn);
}

Answer<std::vector<NamedCount>> tags_for_assets(AppState& state, std::vector<int64_t> asset_ids) {
  // An empty selection succeeds with an empty list without waiting for a connection.
  if (asset_ids.empty()) return std::vector<NamedCount>{};
  auto conn = lock_reader(state);
  return tags_for_assets_in(*conn, asset_ids);
}

Answer<std::vector<NamedCount>> folders_for_assets(AppState& state, std::vector<int64_t> asset_ids) {
  if (asset_ids.empty()) return std::vector<NamedCount>{};
  auto conn = lock_reader(state);
  return folders_for_assets_in(*conn, asset_ids);
}

Answer<std::vector<int64_t>> untagged_in(AppState& state, std::vector<int64_t> asset_ids) {
  if (asset_ids.empty()) return std::vector<int64_t>{};
  auto conn = lock_reader(state);
  return untagged_in_in(*conn, asset_ids);
}

Answer<std::vector<std::string>> colors_for_assets(AppState& state, std::vector<int64_t> asset_ids) {
  if (asset_ids.empty()) return std::vector<std::string>{};
  auto conn = lock_reader(state);
  return colors_for_assets_in(*conn, asset_ids);
}

}  // namespace browse
