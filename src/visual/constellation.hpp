// The constellation: around one to five seed items, related but varied items of
// the library with palette swatches and style words.
//
//   auto lib = constellation::load(state);              // vectors, palettes, hubness, word z-scores
//   if (!lib) show(lib.error());
//   auto res = constellation::compute(*lib, params);    // pure: no catalog, no files, no locks
//
// `load` prepares one view of the library (`Library`) from the catalog and the
// visual index (clip_index.hpp). Its two costly parts, hubness and the style
// words' z-scores, stay in a process-wide cache keyed by `index_key`; the 80
// style words are encoded once per process through the model cell. The command
// and its answer records are in constellation_run.hpp.
//
// Locks: the style word cache's lock is held while the model cell's lock is taken
// (the cell's is innermost); the library cache's lock is held while hubness and
// the word z-scores are computed on the TBB pool, and no other lock is taken under
// it; the reader's lock is never taken while a cache lock is held.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/app.hpp"

namespace constellation {

inline constexpr std::string_view kNeedsModel =
    "Constellation needs visual search: install the local model in Settings → Add-ons → Visual search.";
inline constexpr std::string_view kNotIndexed = "The library is not indexed for visual search yet.";
inline constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";
inline constexpr std::string_view kNoSeeds = "none of the seeds is indexed by visual search yet";
inline constexpr std::string_view kNothingLeft = "nothing left to choose from";

// The float epsilon, below which a spread or a length counts as none.
inline constexpr float kEps = 1.1920929e-7f;

// The style words, in the order every word list follows.
extern const std::array<std::string_view, 80> kStyleWords;

using Rgb = std::array<uint8_t, 3>;
using Entry = std::pair<int64_t, std::vector<float>>;
using WordVectors = std::vector<std::pair<std::string, std::vector<float>>>;
// A collection set, sorted ascending without repeats.
using FolderSet = std::vector<int64_t>;

// The library's items: the visual index itself, shared, when none of its items
// is in the trash (the common case: at 100,000 items a copy is 200 MB for every
// call), else a list of its own. Adding an item makes the list its own first.
class Items {
 public:
  Items() = default;
  explicit Items(std::shared_ptr<const std::vector<Entry>> shared) : shared_(std::move(shared)) {}

  size_t size() const { return view().size(); }
  bool empty() const { return view().empty(); }
  const Entry& operator[](size_t i) const { return view()[i]; }
  auto begin() const { return view().begin(); }
  auto end() const { return view().end(); }
  operator std::span<const Entry>() const { return view(); }

  template <typename... Args>
  Entry& emplace_back(Args&&... args) {
    make_own();
    return own_.emplace_back(std::forward<Args>(args)...);
  }
  void push_back(Entry e) { emplace_back(std::move(e)); }

 private:
  std::span<const Entry> view() const { return shared_ ? std::span<const Entry>(*shared_) : std::span<const Entry>(own_); }
  void make_own() {
    if (!shared_) return;
    own_.assign(shared_->begin(), shared_->end());
    shared_.reset();
  }

  std::shared_ptr<const std::vector<Entry>> shared_;
  std::vector<Entry> own_;
};

struct Library {
  // The visual index in its order, without the items in the trash; an item's
  // position here is its item index.
  Items vectors;
  // Items out of the trash whose palette has at least one valid colour.
  std::unordered_map<int64_t, std::vector<Rgb>> palettes;
  // Every link row, trashed items included.
  std::unordered_map<int64_t, FolderSet> folders;
  WordVectors words;
  // Every item's hubness z-score; empty with 7 items or fewer.
  std::unordered_map<int64_t, float> hubs;
  // word_z[w][i]: the z-score of word w's similarity to item index i.
  std::vector<std::vector<float>> word_z;

  // Mean Rec. 709 luma of the palette, 0..1; 0.5 without a palette.
  float lum(int64_t id) const;
  // Mean chroma (max − min) of the palette, 0..1; 0 without a palette.
  float sat(int64_t id) const;
};

// Prepares the library. Errors: the data folder's text, kNeedsModel, the
// index's read error, kNotIndexed, kPoisoned, the model's load or encode error
// (the word cache then stays empty), the database's text.
std::expected<Library, std::string> load(AppState& state);

// SipHash-1-3 (keys 0) over the count, and each item's id and first component.
uint64_t index_key(std::span<const Entry> vectors);

// How often each item is among the nearest neighbours of up to ~2,000 query
// items, not counting neighbours that share a collection with the query item,
// as z-scores. Empty with 7 items or fewer.
std::unordered_map<int64_t, float> hub_scores(std::span<const Entry> vectors,
                                              const std::unordered_map<int64_t, FolderSet>& folders);

// For every word, the z-scores of its similarity to every item, in item order.
std::vector<std::vector<float>> word_zscores(const WordVectors& words, std::span<const Entry> vectors);

// (x − mean) / population standard deviation; all zero when that is at most kEps
// or not a number.
std::vector<float> zscores(std::span<const float> values);

// The sum of products over the shorter length.
float dot(std::span<const float> a, std::span<const float> b);

// A palette column's colours: a JSON array of strings, each trimmed, every
// leading "#" removed, then exactly six hex digits. Anything else is skipped.
std::vector<Rgb> parse_palette(std::string_view column);

// --- the selection -----------------------------------------------------------

enum class Keep { Colors, Light, Style, Close };

struct Params {
  std::vector<int64_t> seeds;
  std::unordered_set<int64_t> exclude;
  std::optional<std::unordered_set<int64_t>> only;
  std::unordered_set<std::string> drop_words;
  size_t limit = 16;
  Keep keep = Keep::Close;
};

struct Pick {
  int64_t id = 0;
  int64_t near = 0;
  float look = 0;
  std::vector<std::string> words;
  bool palette_match = false;
};

struct Swatch {
  std::string hex;
  std::string role;  // "background", "accent", "light"
};

struct Result {
  std::vector<int64_t> seeds;
  std::vector<std::pair<std::string, float>> style;
  std::vector<Swatch> palette;
  std::vector<Pick> items;
  std::vector<Pick> surprise;
};

// The selection around the seeds. Errors: kNoSeeds, kNothingLeft.
std::expected<Result, std::string> compute(const Library& lib, const Params& params);

// score × 100 rounded half away from zero, over 100.
float weight_of(float score);

// "#rrggbb", lower case.
std::string hex_of(const Rgb& c);

namespace testing {
// Empties both process-wide caches, for tests that load several libraries.
void reset_caches();
}  // namespace testing

}  // namespace constellation
