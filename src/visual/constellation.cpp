// The constellation's view of the library: `load` with its two caches, the
// index key, hubness, the style words' z-scores and the palette measures. The
// selection itself is in constellation_select.cpp, the command in
// constellation_run.cpp.
#include "visual/constellation.hpp"

#include <cblas.h>
#include <sqlite3.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <numeric>

#include <nlohmann/json.hpp>

#include "base/paths.hpp"
#include "store/db.hpp"
#include "visual/clip.hpp"
#include "visual/clip_index.hpp"

namespace constellation {

const std::array<std::string_view, 80> kStyleWords = {
    "dark", "black background", "light", "bright", "white background", "glow", "neon", "soft light",
    "harsh light", "gradient", "flat color", "minimal", "busy", "clean", "cluttered", "futuristic", "retro",
    "vintage", "organic", "geometric", "flowing curves", "sharp angles", "smoke", "mist", "clouds", "waves",
    "light streaks", "grain", "noise texture", "glossy", "matte", "glass", "metallic", "3d render", "photograph",
    "illustration", "line drawing", "pastel", "vibrant", "muted", "monochrome", "purple", "violet", "blue",
    "orange", "red", "green", "warm tones", "cool tones", "high contrast", "low contrast", "calm", "energetic",
    "dramatic", "elegant", "playful", "serious", "luxury", "technical", "editorial", "typography", "large title",
    "small text", "centered composition", "asymmetric", "lots of empty space", "dense layout", "user interface",
    "dashboard", "data chart", "logo", "poster", "product shot", "landscape", "architecture", "nature", "abstract",
    "cinematic", "dreamy", "moody"};

namespace {

// Hubness looks at about this many query items: enough to tell hubs from the
// rest, and the cost stays linear in the library rather than quadratic.
constexpr size_t kHubQueries = 2000;
constexpr size_t kMaxNeighbours = 30;
// Items per product of the hubness: 2,000 queries × 4,096 items of scores is
// 32 MB per worker, and the block of vectors (8 MB) stays in the caches.
constexpr size_t kHubItemBlock = 4096;
// Items per product of the word scores.
constexpr size_t kItemBlock = 4096;

// A value behind a mutex that remembers a holder that failed inside, as a Rust
// mutex would: C++ mutexes do not poison, so the flag is ours.
template <typename T>
struct Cache {
  std::mutex mutex;
  bool poisoned = false;
  T value{};
};

// Marks the cache poisoned when the scope it guards ends by an exception.
template <typename T>
class PoisonGuard {
 public:
  explicit PoisonGuard(Cache<T>& c) : cache_(c), lock_(c.mutex), exceptions_(std::uncaught_exceptions()) {}
  ~PoisonGuard() {
    if (std::uncaught_exceptions() > exceptions_) cache_.poisoned = true;
  }
  PoisonGuard(const PoisonGuard&) = delete;
  PoisonGuard& operator=(const PoisonGuard&) = delete;

 private:
  Cache<T>& cache_;
  std::lock_guard<std::mutex> lock_;
  int exceptions_;
};

struct LibraryCache {
  uint64_t key = 0;
  std::unordered_map<int64_t, float> hubs;
  std::vector<std::vector<float>> word_z;
};

Cache<std::optional<WordVectors>>& word_cache() {
  static Cache<std::optional<WordVectors>> cache;
  return cache;
}

Cache<std::optional<LibraryCache>>& library_cache() {
  static Cache<std::optional<LibraryCache>> cache;
  return cache;
}

// OpenBLAS runs single-threaded inside our TBB workers: two layers of threads on
// the same cores run many times slower.
void blas_one_thread() {
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

// The vectors as one row-major matrix of `width` columns; shorter vectors are
// padded with zeros, so a product over the matrix is the dot product over the
// shorter length. Filled in parallel and never zeroed first: at 100,000 items it
// is 200 MB.
std::unique_ptr<float[]> pack(std::span<const Entry> vectors, size_t width) {
  auto m = std::make_unique_for_overwrite<float[]>(std::max<size_t>(vectors.size() * width, 1));
  tbb::parallel_for(tbb::blocked_range<size_t>(0, vectors.size(), 1024), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i < r.end(); ++i) {
      const auto& v = vectors[i].second;
      const size_t len = std::min(v.size(), width);
      float* row = m.get() + i * width;
      std::copy_n(v.begin(), len, row);
      std::fill(row + len, row + width, 0.0f);
    }
  });
  return m;
}

size_t widest(std::span<const Entry> vectors) {
  size_t w = 0;
  for (const auto& e : vectors) w = std::max(w, e.second.size());
  return w;
}

// A float's place in the total order of 32-bit floats, as a signed integer.
int32_t order_key(float f) {
  auto bits = std::bit_cast<int32_t>(f);
  return bits ^ ((bits >> 31) & 0x7fffffff);
}

bool disjoint(const FolderSet* a, const FolderSet* b) {
  if (!a || !b) return true;
  auto i = a->begin();
  auto j = b->begin();
  while (i != a->end() && j != b->end()) {
    if (*i == *j) return false;
    if (*i < *j) ++i;
    else ++j;
  }
  return true;
}

// Unicode white space at the start or end of a UTF-8 text: its byte length there,
// or 0.
size_t space_at(std::string_view s, bool at_end) {
  static constexpr std::string_view kSpaces[] = {
      " ",  "\t", "\n", "\v", "\f", "\r", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
      "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87",
      "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
      "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (std::string_view sp : kSpaces)
    if (at_end ? s.ends_with(sp) : s.starts_with(sp)) return sp.size();
  return 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Rgb> parse_colour(std::string_view s) {
  while (size_t n = space_at(s, false)) s.remove_prefix(n);
  while (size_t n = space_at(s, true)) s.remove_suffix(n);
  while (s.starts_with('#')) s.remove_prefix(1);
  if (s.size() != 6) return std::nullopt;
  Rgb c{};
  for (size_t k = 0; k < 3; ++k) {
    int hi = hex_digit(s[2 * k]);
    int lo = hex_digit(s[2 * k + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    c[k] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return c;
}

std::expected<WordVectors, std::string> style_words(AppState& state, const std::filesystem::path& data) {
  auto& cache = word_cache();
  PoisonGuard guard(cache);
  if (cache.poisoned) return std::unexpected(std::string(kPoisoned));
  if (!cache.value) {
    auto encoded = state.clip->with(data, [](const clip::Clip& model) -> std::expected<WordVectors, std::string> {
      WordVectors words;
      for (std::string_view w : kStyleWords) {
        auto v = model.encode_text(w);
        if (!v) return std::unexpected(v.error());
        words.emplace_back(std::string(w), std::move(*v));
      }
      return words;
    });
    if (!encoded) return std::unexpected(encoded.error());
    cache.value = std::move(*encoded);
  }
  return *cache.value;
}

struct CatalogFacts {
  std::unordered_map<int64_t, std::vector<Rgb>> palettes;
  std::unordered_map<int64_t, FolderSet> folders;
  std::unordered_set<int64_t> live;
};

// Steps every row of `sql`, handing the rows whose columns have the given types
// to `row`; others are skipped.
template <typename Row>
std::expected<void, std::string> each_row(sql::Connection& c, std::string_view sql, std::initializer_list<int> types,
                                          Row&& row) {
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(st.error());
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    int col = 0;
    bool fits = true;
    for (int t : types) fits = fits && st->column_type(col++) == t;
    if (fits) row(*st);
  }
}

std::expected<CatalogFacts, std::string> read_catalog(AppState& state) {
  CatalogFacts f;
  {
    auto c = state.reader->lock();
    auto palettes = each_row(*c,
                             "SELECT id, palette FROM assets WHERE deleted_at IS NULL AND palette IS NOT NULL "
                             "AND palette <> ''",
                             {SQLITE_INTEGER, SQLITE_TEXT}, [&](sql::Statement& st) {
                               auto colours = parse_palette(st.column_text(1));
                               if (!colours.empty()) f.palettes[st.column_int64(0)] = std::move(colours);
                             });
    if (!palettes) return std::unexpected(palettes.error());
    auto links = each_row(*c, "SELECT asset_id, folder_id FROM asset_folders", {SQLITE_INTEGER, SQLITE_INTEGER},
                          [&](sql::Statement& st) {
                            FolderSet& set = f.folders[st.column_int64(0)];
                            int64_t folder = st.column_int64(1);
                            auto at = std::lower_bound(set.begin(), set.end(), folder);
                            if (at == set.end() || *at != folder) set.insert(at, folder);
                          });
    if (!links) return std::unexpected(links.error());
  }
  auto c = state.reader->lock();
  auto live = each_row(*c, "SELECT id FROM assets WHERE deleted_at IS NULL", {SQLITE_INTEGER},
                       [&](sql::Statement& st) { f.live.insert(st.column_int64(0)); });
  if (!live) return std::unexpected(live.error());
  return f;
}

// SipHash with one compression and three finalisation rounds.
class SipHash13 {
 public:
  void write(const void* data, size_t n) {
    auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) {
      tail_ |= uint64_t(p[i]) << (8 * (length_ % 8));
      ++length_;
      if (length_ % 8 == 0) {
        block(tail_);
        tail_ = 0;
      }
    }
  }
  void write_u64(uint64_t v) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (8 * i));
    write(b, 8);
  }
  void write_u32(uint32_t v) {
    uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = uint8_t(v >> (8 * i));
    write(b, 4);
  }
  uint64_t finish() {
    uint64_t last = tail_ | (uint64_t(length_ & 0xff) << 56);
    block(last);
    v2_ ^= 0xff;
    for (int i = 0; i < 3; ++i) round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  void round() {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = std::rotl(v2_, 32);
  }
  void block(uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }

  // The initial state with both keys 0.
  uint64_t v0_ = 0x736f6d6570736575ULL;
  uint64_t v1_ = 0x646f72616e646f6dULL;
  uint64_t v2_ = 0x6c7967656e657261ULL;
  uint64_t v3_ = 0x7465646279746573ULL;
  uint64_t tail_ = 0;
  uint64_t length_ = 0;
};

}  // namespace

float dot(std::span<const float> a, std::span<const float> b) {
  size_t n = std::min(a.size(), b.size());
  double s = 0;
  for (size_t i = 0; i < n; ++i) s += double(a[i]) * double(b[i]);
  return static_cast<float>(s);
}

std::vector<float> zscores(std::span<const float> values) {
  size_t n = values.size();
  std::vector<float> out(n, 0.0f);
  if (n == 0) return out;
  double mean = 0;
  for (float x : values) mean += x;
  mean /= double(n);
  double var = 0;
  for (float x : values) var += (x - mean) * (x - mean);
  double sd = std::sqrt(var / double(n));
  if (!(sd > kEps)) return out;
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>((values[i] - mean) / sd);
  return out;
}

namespace {

// The common column, an array of plain strings with no escapes, read without a
// JSON document: a large library holds 100,000 of them, and `load` reads them
// all on every call. Anything else is left to the JSON reader (nothing).
std::optional<std::vector<std::string_view>> plain_strings(std::string_view s) {
  auto skip = [&](size_t& i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  size_t i = 0;
  skip(i);
  if (i >= s.size() || s[i] != '[') return std::nullopt;
  ++i;
  std::vector<std::string_view> out;
  skip(i);
  if (i < s.size() && s[i] == ']') {
    ++i;
    skip(i);
    return i == s.size() ? std::optional(out) : std::nullopt;
  }
  while (true) {
    skip(i);
    if (i >= s.size() || s[i] != '"') return std::nullopt;
    size_t end = i + 1;
    while (end < s.size() && s[end] != '"') {
      // Escapes, control characters and non-ASCII text (whose UTF-8 the JSON
      // reader checks): the JSON reader's business.
      const auto c = static_cast<unsigned char>(s[end]);
      if (c == '\\' || c < 0x20 || c >= 0x80) return std::nullopt;
      ++end;
    }
    if (end >= s.size()) return std::nullopt;
    out.push_back(s.substr(i + 1, end - i - 1));
    i = end + 1;
    skip(i);
    if (i < s.size() && s[i] == ',') {
      ++i;
      continue;
    }
    if (i < s.size() && s[i] == ']') {
      ++i;
      skip(i);
      return i == s.size() ? std::optional(out) : std::nullopt;
    }
    return std::nullopt;
  }
}

}  // namespace

std::vector<Rgb> parse_palette(std::string_view column) {
  if (auto plain = plain_strings(column)) {
    std::vector<Rgb> out;
    for (std::string_view text : *plain)
      if (auto c = parse_colour(text)) out.push_back(*c);
    return out;
  }
  auto j = nlohmann::json::parse(column, nullptr, false);
  if (!j.is_array()) return {};
  for (const auto& s : j)
    if (!s.is_string()) return {};
  std::vector<Rgb> out;
  for (const auto& s : j)
    if (auto c = parse_colour(s.get_ref<const std::string&>())) out.push_back(*c);
  return out;
}

std::string hex_of(const Rgb& c) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s = "#";
  for (uint8_t ch : c) {
    s += kDigits[ch >> 4];
    s += kDigits[ch & 15];
  }
  return s;
}

float Library::lum(int64_t id) const {
  auto it = palettes.find(id);
  if (it == palettes.end() || it->second.empty()) return 0.5f;
  float sum = 0;
  for (const Rgb& c : it->second) sum += (0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2]) / 255.0f;
  return sum / float(it->second.size());
}

float Library::sat(int64_t id) const {
  auto it = palettes.find(id);
  if (it == palettes.end() || it->second.empty()) return 0.0f;
  float sum = 0;
  for (const Rgb& c : it->second) {
    float mx = std::max({c[0], c[1], c[2]}) / 255.0f;
    float mn = std::min({c[0], c[1], c[2]}) / 255.0f;
    sum += mx > kEps ? mx * ((mx - mn) / mx) : 0.0f;
  }
  return sum / float(it->second.size());
}

uint64_t index_key(std::span<const Entry> vectors) {
  SipHash13 h;
  h.write_u64(vectors.size());
  for (const auto& [id, v] : vectors) {
    h.write_u64(static_cast<uint64_t>(id));
    if (v.empty()) {
      h.write_u64(0);
    } else {
      h.write_u64(1);
      h.write_u32(std::bit_cast<uint32_t>(v[0]));
    }
  }
  return h.finish();
}

std::unordered_map<int64_t, float> hub_scores(std::span<const Entry> vectors,
                                              const std::unordered_map<int64_t, FolderSet>& folders) {
  const size_t n = vectors.size();
  if (n <= 7) return {};
  blas_one_thread();
  const size_t width = std::max<size_t>(widest(vectors), 1);
  const std::unique_ptr<float[]> packed = pack(vectors, width);
  const float* m = packed.get();
  const size_t stride = std::max<size_t>(1, n / kHubQueries);
  const size_t queries = (n + stride - 1) / stride;
  const size_t k = std::min({std::max<size_t>(n / 4, 1), n - 1, kMaxNeighbours});

  std::vector<const FolderSet*> sets(n, nullptr);
  for (size_t i = 0; i < n; ++i)
    if (auto it = folders.find(vectors[i].first); it != folders.end() && !it->second.empty()) sets[i] = &it->second;

  // The product runs over blocks of items against all query items at once: each
  // block of the library is read from memory once, where blocks of queries
  // against the whole library would stream all of it once per block. Every
  // block keeps its own k best per query; the blocks' bests are merged after.
  std::vector<float> q(queries * width);
  for (size_t r = 0; r < queries; ++r) std::copy_n(m + r * stride * width, width, q.begin() + r * width);
  const size_t blocks = (n + kHubItemBlock - 1) / kHubItemBlock;
  std::vector<int32_t> block_keys(blocks * queries * k);
  std::vector<uint32_t> block_best(blocks * queries * k);
  std::vector<uint8_t> block_filled(blocks * queries);
  // Each worker keeps its score buffer for the whole run: a fresh block per
  // product would spend more time zeroing pages than the selection takes.
  tbb::enumerable_thread_specific<std::unique_ptr<float[]>> scratch;
  tbb::parallel_for(size_t(0), blocks, [&](size_t b) {
    auto& buf = scratch.local();
    if (!buf) buf = std::make_unique_for_overwrite<float[]>(queries * kHubItemBlock);
    const size_t first = b * kHubItemBlock;
    const size_t cols = std::min(kHubItemBlock, n - first);
    float* scores = buf.get();
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(queries), int(cols), int(width), 1.0f, q.data(),
                int(width), m + first * width, int(width), 0.0f, scores, int(cols));
    for (size_t r = 0; r < queries; ++r) {
      const size_t query = r * stride;
      const float* row = scores + r * cols;
      int32_t* keys = block_keys.data() + (b * queries + r) * k;
      uint32_t* best = block_best.data() + (b * queries + r) * k;
      // The k best in descending order; an item enters only when it beats the
      // current k-th, which after the first few hundred items is rare.
      size_t filled = 0;
      for (size_t c = 0; c < cols; ++c) {
        const size_t j = first + c;
        if (j == query) continue;
        int32_t key = order_key(row[c]);
        if (filled == k && key <= keys[k - 1]) continue;
        size_t at = filled < k ? filled++ : k - 1;
        while (at > 0 && keys[at - 1] < key) {
          keys[at] = keys[at - 1];
          best[at] = best[at - 1];
          --at;
        }
        keys[at] = key;
        best[at] = uint32_t(j);
      }
      block_filled[b * queries + r] = uint8_t(filled);
    }
  });
  // Per query: the k best of the blocks' bests, then the ones of other collections.
  std::vector<std::vector<uint32_t>> reported(queries);
  tbb::parallel_for(size_t(0), queries, [&](size_t r) {
    std::vector<std::pair<int32_t, uint32_t>> all;
    all.reserve(blocks * k);
    for (size_t b = 0; b < blocks; ++b) {
      const size_t at = (b * queries + r) * k;
      for (size_t t = 0; t < block_filled[b * queries + r]; ++t) all.emplace_back(block_keys[at + t], block_best[at + t]);
    }
    const size_t take = std::min(k, all.size());
    std::partial_sort(all.begin(), all.begin() + std::ptrdiff_t(take), all.end(),
                      [](const auto& x, const auto& y) { return x.first > y.first; });
    const size_t query = r * stride;
    for (size_t t = 0; t < take; ++t)
      if (disjoint(sets[query], sets[all[t].second])) reported[r].push_back(all[t].second);
  });
  std::vector<float> total(n, 0.0f);
  for (const auto& list : reported)
    for (uint32_t j : list) total[j] += 1.0f;
  std::vector<float> z = zscores(total);
  std::unordered_map<int64_t, float> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out[vectors[i].first] = z[i];
  return out;
}

std::vector<std::vector<float>> word_zscores(const WordVectors& words, std::span<const Entry> vectors) {
  const size_t n = vectors.size();
  const size_t nw = words.size();
  std::vector<std::vector<float>> out(nw);
  if (n == 0 || nw == 0) return out;
  blas_one_thread();
  size_t width = widest(vectors);
  for (const auto& w : words) width = std::max(width, w.second.size());
  width = std::max<size_t>(width, 1);
  std::vector<float> w(nw * width, 0.0f);
  for (size_t i = 0; i < nw; ++i)
    std::copy_n(words[i].second.begin(), std::min(words[i].second.size(), width), w.begin() + i * width);
  const std::unique_ptr<float[]> m = pack(vectors, width);
  auto sims = std::make_unique_for_overwrite<float[]>(nw * n);
  const size_t blocks = (n + kItemBlock - 1) / kItemBlock;
  tbb::parallel_for(size_t(0), blocks, [&](size_t b) {
    const size_t first = b * kItemBlock;
    const size_t cols = std::min(kItemBlock, n - first);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(nw), int(cols), int(width), 1.0f, w.data(), int(width),
                m.get() + first * width, int(width), 0.0f, sims.get() + first, int(n));
  });
  tbb::parallel_for(size_t(0), nw, [&](size_t i) {
    out[i] = zscores(std::span<const float>(sims.get() + i * n, n));
  });
  return out;
}

std::expected<Library, std::string> load(AppState& state) {
  auto data = paths::data_dir();
  if (!data) return std::unexpected(data.error());
  if (!state.clip || !clip::is_installed(*data)) return std::unexpected(std::string(kNeedsModel));
  auto index = clip::clip_vectors(state);
  if (!index) return std::unexpected(index.error());
  if ((*index)->empty()) return std::unexpected(std::string(kNotIndexed));

  auto words = style_words(state, *data);
  if (!words) return std::unexpected(words.error());

  auto facts = read_catalog(state);
  if (!facts) return std::unexpected(facts.error());

  Library lib;
  lib.words = std::move(*words);
  lib.palettes = std::move(facts->palettes);
  lib.folders = std::move(facts->folders);
  const bool all_live = std::all_of((*index)->begin(), (*index)->end(),
                                    [&](const Entry& e) { return facts->live.contains(e.first); });
  if (all_live) {
    lib.vectors = Items(*index);
  } else {
    for (const auto& e : **index)
      if (facts->live.contains(e.first)) lib.vectors.push_back(e);
  }
  const uint64_t key = index_key(lib.vectors);

  auto& cache = library_cache();
  PoisonGuard guard(cache);
  if (cache.poisoned) return std::unexpected(std::string(kPoisoned));
  if (cache.value && cache.value->key == key) {
    lib.hubs = cache.value->hubs;
    lib.word_z = cache.value->word_z;
  } else {
    lib.hubs = hub_scores(lib.vectors, lib.folders);
    lib.word_z = word_zscores(lib.words, lib.vectors);
    cache.value = LibraryCache{key, lib.hubs, lib.word_z};
  }
  return lib;
}

namespace testing {
void reset_caches() {
  {
    auto& c = word_cache();
    std::lock_guard lock(c.mutex);
    c.poisoned = false;
    c.value.reset();
  }
  auto& c = library_cache();
  std::lock_guard lock(c.mutex);
  c.poisoned = false;
  c.value.reset();
}
}  // namespace testing

}  // namespace constellation
