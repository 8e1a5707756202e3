// Ranking by text embeddings. Every query compares the phrase with every live
// item's embedding, so the decoded vectors are kept between queries: the rows
// are read once through the reader connection and afterwards only the rows
// written since and the list of live items are read again, when the catalog
// changed (`PRAGMA data_version`). A query never takes the writer lock.
#include <algorithm>
#include <bit>
#include <cmath>
#include <unordered_map>

#include <sqlite3.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "ai/ai.hpp"

namespace ai {

// One decoded embedding, shared by every snapshot that lists it.
struct StoredVector {
  int64_t updated_at = 0;
  std::vector<float> values;
  float squares = 0;  // sum of squares over all the values
};

// The live items with an embedding, in `asset_id` order; never changed once made.
struct TextSnapshot {
  std::vector<int64_t> ids;
  std::vector<std::shared_ptr<const StoredVector>> vectors;
};

struct TextIndex {
  std::mutex refresh;  // one refresh at a time; the fields below are its
  std::optional<int64_t> data_version;
  std::unordered_map<int64_t, std::shared_ptr<const StoredVector>> stored;  // every row read, live or not
  std::shared_ptr<const TextSnapshot> snapshot;
};

namespace {

// Kept rows: at or above this share of the best score, and never below the floor.
constexpr float kShareOfBest = 0.82f;
constexpr float kFloor = 0.18f;
// Rows answered regardless of the cut when too few pass it.
constexpr size_t kAtLeast = 8;
// Rows scored per task of the parallel loop.
constexpr size_t kRowsPerTask = 512;

// Sixteen running sums keep vector lanes busy without one long chain of additions.
float dot(const float* a, const float* b, size_t n) {
  float s[16] = {};
  size_t i = 0;
  for (; i + 16 <= n; i += 16)
    for (size_t k = 0; k < 16; ++k) s[k] += a[i + k] * b[i + k];
  float tail = 0;
  for (; i < n; ++i) tail += a[i] * b[i];
  for (size_t k = 8; k > 0; k /= 2)
    for (size_t j = 0; j < k; ++j) s[j] += s[j + k];
  return s[0] + tail;
}

float cosine(std::span<const float> q, float q_squares, const StoredVector& v) {
  const size_t n = std::min(q.size(), v.values.size());
  if (n == 0) return 0;
  // Over the shared leading components only: a vector of another length counts
  // only where both have values.
  const float qq = n == q.size() ? q_squares : dot(q.data(), q.data(), n);
  const float vv = n == v.values.size() ? v.squares : dot(v.values.data(), v.values.data(), n);
  if (qq == 0 || vv == 0) return 0;
  return dot(q.data(), v.values.data(), n) / (std::sqrt(qq) * std::sqrt(vv));
}

std::shared_ptr<const StoredVector> decode(int64_t updated_at, std::span<const uint8_t> blob) {
  auto v = std::make_shared<StoredVector>();
  v->updated_at = updated_at;
  v->values = vector_from_blob(blob);
  v->squares = dot(v->values.data(), v->values.data(), v->values.size());
  return v;
}

std::expected<int64_t, std::string> data_version(sql::Connection& conn) {
  auto st = conn.prepare("PRAGMA data_version");
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  return *row ? st->column_int64(0) : 0;
}

// Brings the index up to the catalog as the reader sees it now.
// REQUIRES: `index.refresh` held.
std::expected<void, std::string> refresh(TextIndex& index, AppState& state) {
  auto conn = state.reader->lock();
  // Read before the rows: a write that lands while they are read moves the
  // version again, and the next query reads once more.
  auto version = data_version(*conn);
  if (!version) return std::unexpected(version.error());
  if (index.snapshot && index.data_version == *version) return {};

  struct Row {
    int64_t id;
    int64_t updated_at;
    bool live;
  };
  std::vector<Row> rows;
  {
    auto st = conn->prepare(
        "SELECT e.asset_id, e.updated_at, a.deleted_at IS NULL AND a.thumb_status = 'done' "
        "FROM embeddings e LEFT JOIN assets a ON a.id = e.asset_id ORDER BY e.asset_id");
    if (!st) return std::unexpected(st.error());
    while (true) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      if (st->column_type(0) != SQLITE_INTEGER) continue;
      rows.push_back({st->column_int64(0), st->column_int64(1), st->column_int64(2) == 1});
    }
  }

  std::unordered_map<int64_t, std::shared_ptr<const StoredVector>> stored;
  stored.reserve(rows.size());
  size_t missing = 0;
  for (const Row& r : rows) {
    auto it = index.stored.find(r.id);
    if (it != index.stored.end() && it->second->updated_at == r.updated_at) stored.emplace(r.id, it->second);
    else ++missing;
  }
  if (missing > 0) {
    // Many new rows (the first query, a large build): one pass over the table;
    // a few: one look-up each.
    const bool scan = missing > rows.size() / 4;
    auto st = conn->prepare(scan ? "SELECT asset_id, updated_at, vector FROM embeddings"
                                 : "SELECT asset_id, updated_at, vector FROM embeddings WHERE asset_id = ?1");
    if (!st) return std::unexpected(st.error());
    auto take = [&] {
      if (st->column_type(0) != SQLITE_INTEGER || st->column_type(2) != SQLITE_BLOB) return;
      const int64_t id = st->column_int64(0);
      const int64_t updated_at = st->column_int64(1);
      auto it = stored.find(id);
      if (it != stored.end() && it->second->updated_at == updated_at) return;
      stored[id] = decode(updated_at, st->column_blob_view(2));
    };
    if (scan) {
      while (true) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        take();
      }
    } else {
      for (const Row& r : rows) {
        if (stored.contains(r.id)) continue;
        st->reset();
        st->bind_all(r.id);
        auto row = st->step();
        if (row && *row) take();
      }
    }
  }

  auto snapshot = std::make_shared<TextSnapshot>();
  for (const Row& r : rows) {
    if (!r.live) continue;
    auto it = stored.find(r.id);
    if (it == stored.end()) continue;
    snapshot->ids.push_back(r.id);
    snapshot->vectors.push_back(it->second);
  }
  index.stored = std::move(stored);
  index.snapshot = std::move(snapshot);
  index.data_version = *version;
  return {};
}

std::expected<std::shared_ptr<const TextSnapshot>, std::string> current(AppState& state) {
  std::shared_ptr<TextIndex> index;
  {
    auto slot = state.text_index.lock();
    if (!*slot) *slot = std::make_shared<TextIndex>();
    index = *slot;
  }
  std::lock_guard lock(index->refresh);
  if (auto r = refresh(*index, state); !r) return std::unexpected(r.error());
  return index->snapshot;
}

}  // namespace

std::expected<std::vector<int64_t>, std::string> rank_by_similarity(AppState& state, std::span<const float> query,
                                                                    std::optional<int64_t> exclude, size_t limit) {
  auto got = current(state);
  if (!got) return std::unexpected(got.error());
  const TextSnapshot& snap = **got;
  const size_t n = snap.ids.size();
  const float q_squares = dot(query.data(), query.data(), query.size());

  struct Scored {
    float score;
    uint32_t pos;  // place in `asset_id` order, which breaks ties
  };
  std::vector<Scored> scored(n);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, kRowsPerTask), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i < r.end(); ++i) {
      float s = cosine(query, q_squares, *snap.vectors[i]);
      // A score that compares with nothing (from a stored NaN or infinity) goes last.
      if (std::isnan(s)) s = -INFINITY;
      scored[i] = {s, static_cast<uint32_t>(i)};
    }
  });
  if (exclude)
    std::erase_if(scored, [&](const Scored& s) { return snap.ids[s.pos] == *exclude; });

  // Only the head of the order is ever answered, so only the head is sorted;
  // the position tie-break makes it the stable order.
  const size_t k = std::min(limit, scored.size());
  auto better = [](const Scored& a, const Scored& b) { return a.score != b.score ? a.score > b.score : a.pos < b.pos; };
  std::partial_sort(scored.begin(), scored.begin() + static_cast<ptrdiff_t>(k), scored.end(), better);

  const float cut = scored.empty() ? kFloor : std::max(kShareOfBest * scored.front().score, kFloor);
  size_t kept = 0;
  while (kept < k && scored[kept].score >= cut) ++kept;
  if (kept < kAtLeast) kept = std::min({limit, scored.size(), kAtLeast});
  std::vector<int64_t> ids;
  ids.reserve(kept);
  for (size_t i = 0; i < kept; ++i) ids.push_back(snap.ids[scored[i].pos]);
  return ids;
}

}  // namespace ai
