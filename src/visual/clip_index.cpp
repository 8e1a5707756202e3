// The visual index build, its cache and the ranking. The encoder itself is in
// clip.cpp; this file decides which items get a vector, where the vectors live
// and how a query picks the items that stand out.
#include "visual/clip_index.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include "base/paths.hpp"
#include "base/util.hpp"
#include "media/thumbs.hpp"
#include "visual/clip.hpp"
#include "visual/clip_image.hpp"

namespace clip {

namespace {

// Progress goes out at every tenth vector (and the last): a build of thousands
// of items would otherwise send thousands of events to every window.
constexpr uint64_t kEventEvery = 10;

// Below this many scored entries the spread of the scores says nothing, and the
// best are answered as they come.
constexpr size_t kFewEntries = 8;
// An entry must stand this many standard deviations above the mean to count as
// a match; the fallback is looser but answers at most kFallbackCap entries.
constexpr double kCut = 1.7;
constexpr double kFallbackCut = 1.5;
constexpr size_t kMatchCap = 40;
constexpr size_t kFallbackCap = 3;

struct Item {
  int64_t id;
  std::string hash;
};

// A float's bits as a signed integer that orders like the IEEE total order
// (negative NaN < -inf < ... < -0 < +0 < ... < +inf < positive NaN).
int32_t total_order_key(float f) {
  auto i = std::bit_cast<int32_t>(f);
  return i ^ static_cast<int32_t>((static_cast<uint32_t>(i >> 31)) >> 1);
}

float dot(std::span<const float> a, std::span<const float> b) {
  size_t n = std::min(a.size(), b.size());
  // Eight running sums let the compiler use vector lanes without reordering
  // one long chain of additions.
  float s[8] = {};
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (size_t k = 0; k < 8; ++k) s[k] += a[i + k] * b[i + k];
  float tail = 0;
  for (; i < n; ++i) tail += a[i] * b[i];
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7])) + tail;
}

// The items to index, in the catalog's order. Unreadable rows are skipped; a
// failure while stepping ends the list with what was read.
std::expected<std::vector<Item>, std::string> missing_items(AppState& state) {
  auto conn = state.db->lock();
  auto st = conn->prepare(std::string("SELECT a.id, a.hash FROM assets a WHERE ") + std::string(kIndexableWhere) +
                          " AND NOT EXISTS (SELECT 1 FROM clip_vectors c WHERE c.asset_id = a.id)");
  if (!st) return std::unexpected(st.error());
  std::vector<Item> items;
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    if (st->column_type(0) != SQLITE_INTEGER || st->column_type(1) != SQLITE_TEXT) continue;
    items.push_back({st->column_int64(0), st->column_text(1)});
  }
  return items;
}

// The tower's input from an item's grid thumbnail; empty when it cannot be read.
// A hash that is not a digest names no thumbnail of ours, so it reads as a
// missing one.
std::vector<float> prepare(const std::filesystem::path& thumbs, const std::string& hash, unsigned side) {
  if (!util::is_digest(hash)) return {};
  auto rgb = decode_rgb(thumbs::thumb_path(thumbs, hash, "grid"));
  if (!rgb) return {};
  return to_pixels(fill_square(*rgb, side));
}

// Reads and scales the thumbnails ahead of the encoder on a thread of the
// lowest priority (SCHED_IDLE). The encoder keeps every core busy, so a
// thumbnail read at normal priority beside it takes a core from one of its
// workers, and the whole pass waits for that worker at its next join: the
// reading's time adds instead of hiding. At the lowest priority the reading runs
// only where a worker waits (a join, a layer norm on the caller's thread), and
// any waking worker takes its core back at once.
//
// When the encoder wants an item the reader has not finished, it reads the item
// itself rather than wait: on a machine with no idle moment the reader may not
// run at all. The reader keeps to a few items ahead; its thread is detached,
// so an ended build never waits for a reading that the system has put aside.
class Prefetch {
 public:
  Prefetch(std::filesystem::path thumbs, std::vector<std::string> hashes, unsigned side)
      : shared_(std::make_shared<Shared>(std::move(thumbs), std::move(hashes), side)) {
    // The first item is read by the encoder's thread at once.
    shared_->next = 1;
    std::thread([s = shared_] { s->run(); }).detach();
  }
  ~Prefetch() {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->stop = true;
    }
    shared_->changed.notify_all();
  }
  Prefetch(const Prefetch&) = delete;
  Prefetch& operator=(const Prefetch&) = delete;

  // The tensor of item i, empty when its thumbnail cannot be read; items are
  // taken in order.
  std::vector<float> take(size_t i) {
    Shared& s = *shared_;
    {
      std::lock_guard lock(s.mutex);
      s.taken = i + 1;
      s.next = std::max(s.next, i + 1);
      auto it = s.ready.find(i);
      if (it != s.ready.end()) {
        auto pixels = std::move(it->second);
        s.ready.erase(s.ready.begin(), std::next(it));
        s.changed.notify_all();
        return pixels;
      }
      s.ready.erase(s.ready.begin(), s.ready.lower_bound(i));
    }
    s.changed.notify_all();
    return prepare(s.thumbs, s.hashes[i], s.side);
  }

 private:
  // Items read ahead of the one the encoder works on.
  static constexpr size_t kAhead = 2;

  struct Shared {
    Shared(std::filesystem::path t, std::vector<std::string> h, unsigned sd)
        : thumbs(std::move(t)), hashes(std::move(h)), side(sd) {}
    const std::filesystem::path thumbs;
    const std::vector<std::string> hashes;
    const unsigned side;
    std::mutex mutex;
    std::condition_variable changed;
    size_t next = 0;   // the next item the reader reads
    size_t taken = 0;  // items before this one are taken
    std::map<size_t, std::vector<float>> ready;
    bool stop = false;

    void run() {
      sched_param none{};
      if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &none) != 0)
        (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
      std::unique_lock lock(mutex);
      for (;;) {
        changed.wait(lock, [&] { return stop || (next < hashes.size() && next < taken + kAhead); });
        if (stop) return;
        size_t i = next++;
        lock.unlock();
        std::vector<float> pixels;
        bool read = true;
        try {
          pixels = prepare(thumbs, hashes[i], side);
        } catch (const std::exception&) {
          read = false;  // the encoder's thread reads it again and meets the fault itself
        }
        lock.lock();
        if (read && i >= taken) ready.emplace(i, std::move(pixels));
      }
    }
  };
  std::shared_ptr<Shared> shared_;
};

// Writes one row unless the model was removed since the build began; false
// when it was. A failed write is ignored (the item is still counted).
bool write_row(AppState& state, uint64_t epoch, int64_t id, const std::vector<float>& vec) {
  auto conn = state.db->lock();
  // Checked under the catalog lock: the removal moves the epoch before it takes
  // that lock to empty the table, so no row of this build can follow it.
  if (state.clip_epoch.load() != epoch) return false;
  auto st = conn->prepare(
      "INSERT OR REPLACE INTO clip_vectors (asset_id, vector, model, updated_at) "
      "VALUES (?1, ?2, ?3, CAST(strftime('%s','now') AS INTEGER))");
  if (st) {
    st->bind_all(id, vector_to_blob(vec), kIndexModel);
    (void)st->run();
  }
  return true;
}

std::expected<uint64_t, std::string> build(App& app, AppState& state) {
  auto data = paths::data_dir();
  if (!data) return std::unexpected(data.error());
  if (!is_installed(*data)) return std::unexpected(std::string(kNotInstalled));
  const uint64_t epoch = state.clip_epoch.load();
  auto items = missing_items(state);
  if (!items) return std::unexpected(items.error());
  const uint64_t total = items->size();
  if (total == 0) return 0;

  constexpr unsigned kSide = 224;
  std::vector<std::string> hashes;
  hashes.reserve(items->size());
  for (const Item& item : *items) hashes.push_back(item.hash);
  // The next thumbnails are read and scaled while the model runs on this one.
  Prefetch ahead(state.root / "thumbs", std::move(hashes), kSide);
  uint64_t done = 0;
  for (size_t i = 0; i < items->size(); ++i) {
    auto pixels = ahead.take(i);
    if (pixels.empty()) continue;
    auto vec = state.clip->with(*data, [&](const Clip& c) { return c.encode_pixels(pixels); });
    if (!vec) continue;
    if (!write_row(state, epoch, (*items)[i].id, *vec)) break;
    state.vectors.lock()->reset();
    ++done;
    if (done % kEventEvery == 0 || done == total) (void)app.emit("clip-index", {{"done", done}, {"total", total}});
  }
  return done;
}

}  // namespace

std::vector<float> vector_from_blob(std::span<const uint8_t> blob) {
  std::vector<float> out(blob.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    uint32_t bits = uint32_t(blob[4 * i]) | uint32_t(blob[4 * i + 1]) << 8 | uint32_t(blob[4 * i + 2]) << 16 |
                    uint32_t(blob[4 * i + 3]) << 24;
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

std::vector<uint8_t> vector_to_blob(std::span<const float> vec) {
  std::vector<uint8_t> out(vec.size() * 4);
  for (size_t i = 0; i < vec.size(); ++i) {
    auto bits = std::bit_cast<uint32_t>(vec[i]);
    for (size_t k = 0; k < 4; ++k) out[4 * i + k] = static_cast<uint8_t>(bits >> (8 * k));
  }
  return out;
}

std::expected<bool, std::string> clip_warm(AppState& state) {
  auto data = paths::data_dir();
  if (!data) return std::unexpected(data.error());
  if (!is_installed(*data)) return false;
  return state.clip->with(*data, [](const Clip&) -> std::expected<bool, std::string> { return true; });
}

std::expected<uint64_t, std::string> clip_index_build(App& app, AppState& state) {
  using Result = std::expected<uint64_t, std::string>;
  // One build per state at a time: a second call joins the running one instead
  // of encoding the same items and writing the same rows a second time.
  static std::mutex running_mutex;
  static std::map<const AppState*, std::shared_future<Result>> running;
  std::shared_future<Result> joined;
  std::promise<Result> mine;
  {
    std::lock_guard lock(running_mutex);
    if (auto it = running.find(&state); it != running.end()) {
      joined = it->second;
    } else {
      running.emplace(&state, mine.get_future().share());
    }
  }
  if (joined.valid()) return joined.get();
  Result result;
  try {
    result = build(app, state);
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  }
  {
    std::lock_guard lock(running_mutex);
    running.erase(&state);
  }
  mine.set_value(result);
  return result;
}

std::expected<std::shared_ptr<const VectorCache>, std::string> clip_vectors(AppState& state) {
  uint64_t drops = 0;
  {
    auto slot = state.vectors.lock();
    if (slot->list) return slot->list;
    drops = slot->drops;
  }
  auto list = std::make_shared<VectorCache>();
  {
    auto conn = state.db->lock();
    auto st = conn->prepare("SELECT asset_id, vector FROM clip_vectors");
    if (!st) return std::unexpected(st.error());
    while (true) {
      auto row = st->step();
      if (!row || !*row) break;
      if (st->column_type(0) != SQLITE_INTEGER || st->column_type(1) != SQLITE_BLOB) continue;
      list->emplace_back(st->column_int64(0), vector_from_blob(st->column_blob_view(1)));
    }
  }
  std::shared_ptr<const VectorCache> shared = std::move(list);
  auto slot = state.vectors.lock();
  // A drop since the read began means a newer vector may be missing from this
  // list: answer it to this caller, but let the next one read again.
  if (slot->drops == drops) slot->list = shared;
  return shared;
}

std::vector<int64_t> rank_entries(const VectorCache& index, std::span<const float> query,
                                  std::optional<int64_t> exclude, size_t limit) {
  struct Scored {
    int32_t key;  // the score in total order
    uint32_t pos;  // place in the index, which breaks ties
    float score;
  };
  std::vector<Scored> scored;
  scored.reserve(index.size());
  double sum = 0;
  for (size_t i = 0; i < index.size(); ++i) {
    if (exclude && index[i].first == *exclude) continue;
    float s = dot(query, index[i].second);
    scored.push_back({total_order_key(s), static_cast<uint32_t>(i), s});
    sum += s;
  }
  const size_t n = scored.size();
  auto better = [](const Scored& a, const Scored& b) { return a.key != b.key ? a.key > b.key : a.pos < b.pos; };
  // Only the head of the order is ever answered, so only the head is sorted.
  auto top = [&](size_t k) {
    k = std::min(k, n);
    std::partial_sort(scored.begin(), scored.begin() + static_cast<ptrdiff_t>(k), scored.end(), better);
    return k;
  };
  std::vector<int64_t> ids;
  if (n < kFewEntries) {
    size_t k = top(limit);
    for (size_t i = 0; i < k; ++i) ids.push_back(index[scored[i].pos].first);
    return ids;
  }
  const double mean = sum / static_cast<double>(n);
  double squares = 0;
  for (const Scored& s : scored) squares += (s.score - mean) * (s.score - mean);
  const double sd = std::sqrt(squares / static_cast<double>(n));
  const size_t cap = std::min(limit, kMatchCap);
  const size_t k = top(std::max(cap, kFallbackCap));
  auto walk = [&](double cut, size_t most) {
    const double threshold = mean + cut * sd;
    for (size_t i = 0; i < k && ids.size() < most && scored[i].score >= threshold; ++i)
      ids.push_back(index[scored[i].pos].first);
  };
  walk(kCut, cap);
  if (ids.empty()) walk(kFallbackCut, kFallbackCap);
  return ids;
}

std::expected<std::vector<int64_t>, std::string> rank_by_clip(AppState& state, std::span<const float> query,
                                                              std::optional<int64_t> exclude, size_t limit) {
  auto index = clip_vectors(state);
  if (!index) return std::unexpected(index.error());
  return rank_entries(**index, query, exclude, limit);
}

}  // namespace clip
