// Ranking by text embeddings. Every query compares the phrase with every live
// item's embedding, so the decoded vectors are kept between queries: the table
// is read once through the reader connection, and afterwards only the rows
// written since (the build reports them) and, when the catalog changed
// (`PRAGMA data_version`), the list of live items. Neither of those touches the
// vectors of unchanged rows, which SQLite keeps on overflow pages. A query
// never takes the writer lock.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <thread>
#include <unordered_map>

#include <sqlite3.h>
#include <sys/mman.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "ai/ai.hpp"

namespace ai {

// One decoded embedding, shared by every snapshot that lists it. Its floats live
// in `owner`: a slab shared with the other rows of a whole-table read, or a
// block of its own.
struct StoredVector {
  std::shared_ptr<const void> owner;
  const float* data = nullptr;
  size_t size = 0;
  float squares = 0;  // sum of squares over all the values
};

// The live items with an embedding, in `asset_id` order; never changed once made.
struct TextSnapshot {
  std::vector<int64_t> ids;
  std::vector<std::shared_ptr<const StoredVector>> vectors;
};

struct TextIndex {
  std::mutex refresh;  // one refresh at a time; the fields below are its
  bool loaded = false;
  bool filling = false;  // a first query answered from one pass; the table is being read behind it
  int64_t data_version = 0;
  uint64_t journal_seen = 0;  // writes of the journal already read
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
// Written ids remembered per catalog; a cache further behind reads the table again.
constexpr size_t kJournalCap = 200'000;

// The ids of `embeddings` rows written, per catalog connection, in order.
struct Journal {
  uint64_t writes = 0;                               // ids ever noted
  std::deque<int64_t> recent;                        // the last kJournalCap of them
};
std::mutex g_journal_mutex;
std::map<const db::Db*, Journal>& journals() {
  static auto* map = new std::map<const db::Db*, Journal>();  // lives with the process
  return *map;
}

// The ids written after the first `seen` writes, and the count of writes now;
// nothing when some of them are no longer remembered.
std::pair<std::optional<std::vector<int64_t>>, uint64_t> written_since(const db::Db* db, uint64_t seen) {
  std::lock_guard lock(g_journal_mutex);
  const Journal& j = journals()[db];
  if (j.writes < seen || j.writes - seen > j.recent.size()) return {std::nullopt, j.writes};
  return {std::vector<int64_t>(j.recent.end() - static_cast<ptrdiff_t>(j.writes - seen), j.recent.end()), j.writes};
}

// Sixteen running sums in four vector registers: the lanes stay busy and no
// addition waits for the one before it.
using Lanes = float __attribute__((vector_size(16)));

Lanes load(const float* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

float dot(const float* a, const float* b, size_t n) {
  Lanes s0 = {}, s1 = {}, s2 = {}, s3 = {};
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    s0 += load(a + i) * load(b + i);
    s1 += load(a + i + 4) * load(b + i + 4);
    s2 += load(a + i + 8) * load(b + i + 8);
    s3 += load(a + i + 12) * load(b + i + 12);
  }
  float tail = 0;
  for (; i < n; ++i) tail += a[i] * b[i];
  const Lanes s = (s0 + s1) + (s2 + s3);
  return ((s[0] + s[1]) + (s[2] + s[3])) + tail;
}

// Whole-table reads put the floats of many rows in one block of this size, in
// huge pages where the system allows: a first query over a large library
// otherwise spent most of its time taking the memory of 100,000 small blocks
// page by page from the system.
constexpr size_t kSlabBytes = size_t(64) << 20;
constexpr size_t kHugePage = size_t(2) << 20;

struct Slab {
  void* mapping = nullptr;
  size_t mapped = 0;
  float* floats = nullptr;
  size_t capacity = 0;  // floats
  size_t used = 0;

  explicit Slab(size_t floats_wanted) {
    const size_t bytes = std::max(kSlabBytes, floats_wanted * sizeof(float));
    mapped = bytes + kHugePage;
    mapping = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) throw std::bad_alloc();
    auto start = (reinterpret_cast<uintptr_t>(mapping) + kHugePage - 1) & ~(kHugePage - 1);
    (void)::madvise(reinterpret_cast<void*>(start), bytes, MADV_HUGEPAGE);
    floats = reinterpret_cast<float*>(start);
    capacity = bytes / sizeof(float);
  }
  ~Slab() { ::munmap(mapping, mapped); }
  Slab(const Slab&) = delete;
  Slab& operator=(const Slab&) = delete;
};

// The floats of a stored vector, little-endian in the blob, into `out`.
void copy_floats(std::span<const uint8_t> blob, float* out) {
  const size_t n = blob.size() / 4;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, blob.data(), n * 4);
  } else {
    auto decoded = vector_from_blob(blob);
    std::copy(decoded.begin(), decoded.end(), out);
  }
}

// Rows of a whole-table read, packed slab after slab.
class SlabWriter {
 public:
  std::shared_ptr<const StoredVector> add(std::span<const uint8_t> blob) {
    const size_t n = blob.size() / 4;
    if (!slab_ || slab_->capacity - slab_->used < n) slab_ = std::make_shared<Slab>(n);
    float* out = slab_->floats + slab_->used;
    slab_->used += n;
    copy_floats(blob, out);
    auto v = std::make_shared<StoredVector>();
    v->owner = slab_;
    v->data = out;
    v->size = n;
    v->squares = dot(out, out, n);
    return v;
  }

 private:
  std::shared_ptr<Slab> slab_;
};

float cosine(std::span<const float> q, float q_squares, const StoredVector& v) {
  const size_t n = std::min(q.size(), v.size);
  if (n == 0) return 0;
  // Over the shared leading components only: a vector of another length counts
  // only where both have values.
  const float qq = n == q.size() ? q_squares : dot(q.data(), q.data(), n);
  const float vv = n == v.size ? v.squares : dot(v.data, v.data, n);
  if (qq == 0 || vv == 0) return 0;
  return dot(q.data(), v.data, n) / (std::sqrt(qq) * std::sqrt(vv));
}

// One row read on its own (written since the last look).
std::shared_ptr<const StoredVector> decode(std::span<const uint8_t> blob) {
  auto values = std::make_shared<std::vector<float>>(vector_from_blob(blob));
  auto v = std::make_shared<StoredVector>();
  v->data = values->data();
  v->size = values->size();
  v->squares = dot(v->data, v->data, v->size);
  v->owner = std::move(values);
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
std::expected<void, std::string> refresh(TextIndex& index, const ReaderHandle& reader, const db::Db* catalog) {
  // Both read before the rows: a write that lands while they are read shows in
  // the next query's look.
  auto [written, writes] = written_since(catalog, index.journal_seen);
  auto conn = reader->lock();
  auto version = data_version(*conn);
  if (!version) return std::unexpected(version.error());
  if (index.loaded && index.data_version == *version && written && written->empty()) return {};

  auto stored = index.stored;
  if (!index.loaded || !written) {
    stored.clear();
    auto st = conn->prepare("SELECT asset_id, vector FROM embeddings");
    if (!st) return std::unexpected(st.error());
    SlabWriter slabs;
    while (true) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      if (st->column_type(0) != SQLITE_INTEGER || st->column_type(1) != SQLITE_BLOB) continue;
      stored[st->column_int64(0)] = slabs.add(st->column_blob_view(1));
    }
  } else if (!written->empty()) {
    auto st = conn->prepare("SELECT vector FROM embeddings WHERE asset_id = ?1");
    if (!st) return std::unexpected(st.error());
    for (int64_t id : *written) {
      st->reset();
      st->bind_all(id);
      auto row = st->step();
      if (row && *row && st->column_type(0) == SQLITE_BLOB) stored[id] = decode(st->column_blob_view(0));
      else stored.erase(id);
    }
  }

  auto snapshot = std::make_shared<TextSnapshot>();
  {
    auto st = conn->prepare("SELECT id FROM assets WHERE deleted_at IS NULL AND thumb_status = 'done' ORDER BY id");
    if (!st) return std::unexpected(st.error());
    while (true) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto it = stored.find(st->column_int64(0));
      if (it == stored.end()) continue;
      snapshot->ids.push_back(it->first);
      snapshot->vectors.push_back(it->second);
    }
  }
  index.stored = std::move(stored);
  index.snapshot = std::move(snapshot);
  index.data_version = *version;
  index.journal_seen = writes;
  index.loaded = true;
  return {};
}

std::shared_ptr<TextIndex> index_of(AppState& state) {
  auto slot = state.text_index.lock();
  if (!*slot) *slot = std::make_shared<TextIndex>();
  return *slot;
}

// Every live row's score in `asset_id` order, read in one pass with nothing
// kept: the first query of a process answers this way, as fast as the table
// can be read, while the cache is filled behind it.
std::expected<void, std::string> stream_scores(AppState& state, std::span<const float> query, float q_squares,
                                               std::vector<int64_t>& ids, std::vector<float>& scores) {
  auto conn = state.reader->lock();
  // CROSS JOIN keeps `embeddings` the outer loop: its rows come in id order.
  auto st = conn->prepare(
      "SELECT e.asset_id, e.vector FROM embeddings e CROSS JOIN assets a ON a.id = e.asset_id "
      "WHERE a.deleted_at IS NULL AND a.thumb_status = 'done'");
  if (!st) return std::unexpected(st.error());
  std::vector<float> buffer;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    if (st->column_type(0) != SQLITE_INTEGER || st->column_type(1) != SQLITE_BLOB) continue;
    auto blob = st->column_blob_view(1);
    buffer.resize(blob.size() / 4);
    copy_floats(blob, buffer.data());
    StoredVector v;
    v.data = buffer.data();
    v.size = buffer.size();
    v.squares = dot(v.data, v.data, v.size);
    ids.push_back(st->column_int64(0));
    scores.push_back(cosine(query, q_squares, v));
  }
  return {};
}

// The answer from every live row's score, rows in `asset_id` order.
std::vector<int64_t> choose(std::span<const int64_t> ids, std::span<const float> scores, std::optional<int64_t> exclude,
                            size_t limit) {
  struct Scored {
    float score;
    uint32_t pos;  // place in `asset_id` order, which breaks ties
  };
  std::vector<Scored> scored;
  scored.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    if (exclude && ids[i] == *exclude) continue;
    // A score that compares with nothing (from a stored NaN or infinity) goes last.
    scored.push_back({std::isnan(scores[i]) ? -INFINITY : scores[i], static_cast<uint32_t>(i)});
  }
  // Only the head of the order is ever answered, so only the head is sorted;
  // the position tie-break makes it the stable order.
  const size_t k = std::min(limit, scored.size());
  auto better = [](const Scored& a, const Scored& b) { return a.score != b.score ? a.score > b.score : a.pos < b.pos; };
  std::partial_sort(scored.begin(), scored.begin() + static_cast<ptrdiff_t>(k), scored.end(), better);

  const float cut = k == 0 ? kFloor : std::max(kShareOfBest * scored.front().score, kFloor);
  size_t kept = 0;
  while (kept < k && scored[kept].score >= cut) ++kept;
  if (kept < kAtLeast) kept = std::min({limit, scored.size(), kAtLeast});
  std::vector<int64_t> out;
  out.reserve(kept);
  for (size_t i = 0; i < kept; ++i) out.push_back(ids[scored[i].pos]);
  return out;
}

}  // namespace

void embeddings_written(const DbHandle& db, std::span<const int64_t> ids) {
  std::lock_guard lock(g_journal_mutex);
  Journal& j = journals()[db.get()];
  for (int64_t id : ids) {
    j.recent.push_back(id);
    ++j.writes;
  }
  while (j.recent.size() > kJournalCap) j.recent.pop_front();
}

std::expected<std::vector<int64_t>, std::string> rank_by_similarity(AppState& state, std::span<const float> query,
                                                                    std::optional<int64_t> exclude, size_t limit) {
  const float q_squares = dot(query.data(), query.data(), query.size());
  auto index = index_of(state);
  std::shared_ptr<const TextSnapshot> snap;
  {
    std::unique_lock lock(index->refresh);
    if (!index->loaded && !index->filling) {
      std::vector<int64_t> ids;
      std::vector<float> scores;
      if (auto r = stream_scores(state, query, q_squares, ids, scores); !r) return std::unexpected(r.error());
      // The cache is read behind this answer; the next query waits for it (or
      // reads it itself when it comes first).
      index->filling = true;
      std::thread([index, reader = state.reader, catalog = state.db.get()] {
        std::lock_guard fill(index->refresh);
        (void)refresh(*index, reader, catalog);
        index->filling = false;
      }).detach();
      return choose(ids, scores, exclude, limit);
    }
    if (auto r = refresh(*index, state.reader, state.db.get()); !r) return std::unexpected(r.error());
    snap = index->snapshot;
  }
  const size_t n = snap->ids.size();
  std::vector<float> scores(n);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, kRowsPerTask), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i < r.end(); ++i) scores[i] = cosine(query, q_squares, *snap->vectors[i]);
  });
  return choose(snap->ids, scores, exclude, limit);
}

}  // namespace ai
