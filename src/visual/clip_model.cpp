// The forward pass; see clip_model.hpp for the model and the threading rule.
#include "visual/clip_model.hpp"

#include <cblas.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <immintrin.h>
#include <utility>
#include <memory>
#include <mutex>
#include <thread>

#include "visual/clip_weights.hpp"

namespace clip {

namespace {

// ---- the worker pool -----------------------------------------------------------

// Persistent threads that run the parts of one job; the caller runs parts too.
// Threads live as long as the process: starting them per product would cost more
// than the small products of the text tower. Each job is its own record, so a
// worker that wakes late for an old job finds nothing left to take there.
class Pool {
 public:
  Pool() {
    size_t n = std::max(1u, std::thread::hardware_concurrency());
    // OpenBLAS's own threads would fight ours for the same cores.
    openblas_set_num_threads(1);
    for (size_t i = 1; i < n; ++i) std::thread([this] { work(); }).detach();
    workers_ = n - 1;
  }

  size_t size() const { return workers_ + 1; }

  // Runs fn(0) … fn(parts − 1) across the pool and returns when all are done.
  void run(size_t parts, const std::function<void(size_t)>& fn) {
    if (parts == 0) return;
    std::lock_guard one_job(job_mutex_);
    if (parts == 1 || workers_ == 0) {
      for (size_t i = 0; i < parts; ++i) fn(i);
      return;
    }
    auto job = std::make_shared<Job>(fn, parts);
    {
      std::lock_guard lock(mutex_);
      job_ = job;
      ++generation_;
    }
    wake_.notify_all();
    job->take();
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return job->done.load() == parts; });
    job_.reset();
  }

 private:
  struct Job {
    Job(const std::function<void(size_t)>& f, size_t n) : fn(f), parts(n) {}
    const std::function<void(size_t)>& fn;
    const size_t parts;
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};

    // Takes parts until none is left; answers whether it finished the job.
    bool take() {
      bool last = false;
      for (size_t i = next.fetch_add(1); i < parts; i = next.fetch_add(1)) {
        fn(i);
        last = done.fetch_add(1) + 1 == parts;
      }
      return last;
    }
  };

  void work() {
    uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return generation_ != seen; });
      seen = generation_;
      std::shared_ptr<Job> job = job_;
      lock.unlock();
      bool last = job && job->take();
      lock.lock();
      if (last) finished_.notify_all();
    }
  }

  std::mutex job_mutex_;  // one job at a time
  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  size_t workers_ = 0;
  std::shared_ptr<Job> job_;
  uint64_t generation_ = 0;
};

// Never destroyed: a task still encoding while the process exits must not find
// its workers joined and gone.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

// ---- kernels -------------------------------------------------------------------

// Parts per thread of a split product. More than one, so that a thread the
// system puts aside for a moment (on a busy machine) holds up only a
// small part while the others take the rest.
constexpr size_t kPartsPerThread = 3;
// The narrowest part: below this OpenBLAS's kernels spend more time packing the
// inputs than multiplying.
constexpr size_t kMinColumns = 48;

// Columns per part of a split product, a multiple of 16 so that OpenBLAS's
// kernels see whole panels.
size_t column_block(size_t n) {
  size_t parts = pool().size() * kPartsPerThread;
  size_t block = (n + parts - 1) / parts;
  return std::max<size_t>(kMinColumns, (block + 15) / 16 * 16);
}

enum class After { None, QuickGelu };

void finish_rows(float* y, size_t m, size_t n, size_t c0, size_t cols, const std::vector<float>* b, After after) {
  for (size_t r = 0; r < m; ++r) {
    float* row = y + r * n + c0;
    if (b)
      for (size_t c = 0; c < cols; ++c) row[c] += (*b)[c0 + c];
    if (after == After::QuickGelu)
      for (size_t c = 0; c < cols; ++c) row[c] = row[c] / (1.0f + std::exp(-1.702f * row[c]));
  }
}

// ---- the panel kernel ----------------------------------------------------------
//
// At batch 1 a picture's products are thin (50 rows) against weights far larger
// than the caches, so the time goes to streaming the weights and to OpenBLAS
// repacking them on every call. Weights are therefore laid out once, at load,
// in panels of kPanel output columns with the kPanel values of each input
// position side by side, and a register-tiled AVX-512 kernel reads them in that
// order. Machines without AVX-512 keep the plain layout and OpenBLAS.

constexpr size_t kPanel = 16;
constexpr size_t kTilePanels = 2;
constexpr size_t kTileRows = 12;  // 12 rows × 2 panels of accumulators: 24 of 32 registers
// Products whose output width is a multiple of this run on the panel kernel.
constexpr size_t kTileColumns = kTilePanels * kPanel;

bool have_avx512() {
  static const bool yes = __builtin_cpu_supports("avx512f");
  return yes;
}

std::atomic<bool> panels_allowed{true};

// y[MR rows, NP × kPanel] = x[MR, k] · panels, where panel j starts at
// w + j × kPanel × k.
template <size_t MR, size_t NP>
__attribute__((target("avx512f"))) void panel_tile(const float* x, size_t ldx, const float* w, size_t k, float* y,
                                                    size_t ldy) {
  __m512 acc[MR][NP];
#pragma GCC unroll 16
  for (size_t r = 0; r < MR; ++r)
#pragma GCC unroll 2
    for (size_t j = 0; j < NP; ++j) acc[r][j] = _mm512_setzero_ps();
  for (size_t kk = 0; kk < k; ++kk) {
    __m512 b[NP];
#pragma GCC unroll 2
    for (size_t j = 0; j < NP; ++j) b[j] = _mm512_loadu_ps(w + j * kPanel * k + kk * kPanel);
#pragma GCC unroll 16
    for (size_t r = 0; r < MR; ++r) {
      __m512 a = _mm512_set1_ps(x[r * ldx + kk]);
#pragma GCC unroll 2
      for (size_t j = 0; j < NP; ++j) acc[r][j] = _mm512_fmadd_ps(a, b[j], acc[r][j]);
    }
  }
#pragma GCC unroll 16
  for (size_t r = 0; r < MR; ++r)
#pragma GCC unroll 2
    for (size_t j = 0; j < NP; ++j) _mm512_storeu_ps(y + r * ldy + j * kPanel, acc[r][j]);
}

template <size_t NP, size_t... R>
void panel_rows(size_t rows, const float* x, size_t ldx, const float* w, size_t k, float* y, size_t ldy,
                std::index_sequence<R...>) {
  using Fn = void (*)(const float*, size_t, const float*, size_t, float*, size_t);
  static constexpr Fn table[] = {panel_tile<R + 1, NP>...};
  table[rows - 1](x, ldx, w, k, y, ldy);
}

// y[m, cols] (row stride n) = x[m, k] · the `panels` panels starting at w, a
// multiple of kTilePanels.
void panel_product(const float* x, size_t m, size_t k, const float* w, size_t panels, float* y, size_t n) {
  if (m == 0) return;
  for (size_t p = 0; p < panels; p += kTilePanels) {
    const float* wp = w + p * kPanel * k;
    // Tiles of even height: a thin last tile runs at the speed of its chains
    // of dependent additions, not of the multipliers.
    size_t tiles = (m + kTileRows - 1) / kTileRows;
    size_t height = (m + tiles - 1) / tiles;
    for (size_t r0 = 0; r0 < m; r0 += height) {
      size_t rows = std::min(height, m - r0);
      float* yp = y + r0 * n + p * kPanel;
      panel_rows<kTilePanels>(rows, x + r0 * k, k, wp, k, yp, n, std::make_index_sequence<kTileRows>{});
    }
  }
}

// Rewrites w[n, k] in place into the panel layout.
void pack_panels(std::vector<float>& w, size_t n, size_t k) {
  std::vector<float> plain(w);
  for (size_t p = 0; p < n / kPanel; ++p)
    for (size_t kk = 0; kk < k; ++kk)
      for (size_t j = 0; j < kPanel; ++j) w[(p * k + kk) * kPanel + j] = plain[(p * kPanel + j) * k + kk];
}

// y[m, n] = x[m, k] · w[n, k]ᵀ + b, split over the output columns. `packed`
// says w is in the panel layout.
void linear(const float* x, size_t m, size_t k, const std::vector<float>& w, const std::vector<float>* b, size_t n,
            float* y, After after, bool packed) {
  if (packed) {
    size_t panels = n / kPanel;
    size_t parts = pool().size() * kPartsPerThread;
    size_t per = std::max(kTilePanels, ((panels + parts - 1) / parts + kTilePanels - 1) / kTilePanels * kTilePanels);
    pool().run((panels + per - 1) / per, [&](size_t part) {
      size_t p0 = part * per;
      size_t count = std::min(per, panels - p0);
      panel_product(x, m, k, w.data() + p0 * kPanel * k, count, y + p0 * kPanel, n);
      finish_rows(y, m, n, p0 * kPanel, count * kPanel, b, after);
    });
    return;
  }
  size_t block = column_block(n);
  size_t parts = (n + block - 1) / block;
  pool().run(parts, [&](size_t part) {
    size_t c0 = part * block;
    size_t cols = std::min(block, n - c0);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(m), static_cast<int>(cols),
                static_cast<int>(k), 1.0f, x, static_cast<int>(k), w.data() + c0 * k, static_cast<int>(k), 0.0f, y + c0,
                static_cast<int>(n));
    finish_rows(y, m, n, c0, cols, b, after);
  });
}

// Layer norm over each row, epsilon 1e-5 (the published models' value).
void layer_norm(const float* x, size_t m, size_t width, const std::vector<float>& w, const std::vector<float>& b,
                float* y) {
  for (size_t r = 0; r < m; ++r) {
    const float* in = x + r * width;
    float* out = y + r * width;
    double sum = 0;
    for (size_t c = 0; c < width; ++c) sum += in[c];
    double mean = sum / static_cast<double>(width);
    double var = 0;
    for (size_t c = 0; c < width; ++c) var += (in[c] - mean) * (in[c] - mean);
    var /= static_cast<double>(width);
    float inv = static_cast<float>(1.0 / std::sqrt(var + 1e-5));
    float fmean = static_cast<float>(mean);
    for (size_t c = 0; c < width; ++c) out[c] = (in[c] - fmean) * inv * w[c] + b[c];
  }
}

// Multi-head self-attention of qkv[m, 3 × width] into out[rows, width] for the
// queries of positions first … first + rows − 1, one head per part.
void attention(const float* qkv, size_t m, size_t width, size_t heads, bool causal, size_t first, size_t rows,
               float* out) {
  const float scale = 1.0f / std::sqrt(static_cast<float>(kHeadWidth));
  const int ld = static_cast<int>(3 * width);
  pool().run(heads, [&](size_t h) {
    std::vector<float> scores(rows * m);
    const float* q = qkv + first * 3 * width + h * kHeadWidth;
    const float* k = qkv + width + h * kHeadWidth;
    const float* v = qkv + 2 * width + h * kHeadWidth;
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows), static_cast<int>(m),
                static_cast<int>(kHeadWidth), scale, q, ld, k, ld, 0.0f, scores.data(), static_cast<int>(m));
    for (size_t i = 0; i < rows; ++i) {
      float* row = scores.data() + i * m;
      size_t visible = causal ? first + i + 1 : m;
      float top = *std::max_element(row, row + visible);
      float sum = 0;
      for (size_t j = 0; j < visible; ++j) {
        row[j] = std::exp(row[j] - top);
        sum += row[j];
      }
      for (size_t j = 0; j < visible; ++j) row[j] /= sum;
      for (size_t j = visible; j < m; ++j) row[j] = 0;
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(rows), static_cast<int>(kHeadWidth),
                static_cast<int>(m), 1.0f, scores.data(), static_cast<int>(m), v, ld, 0.0f, out + h * kHeadWidth,
                static_cast<int>(width));
  });
}

// Runs the tower's layers over x[m, width] in place. Only row `keep` of the
// result is read afterwards, so the last layer, past the keys and values that
// every position needs, works on that row alone; the other rows of x are left
// one layer behind.
void run_tower(const Tower& tower, std::vector<float>& x, size_t m, bool causal, size_t keep) {
  size_t w = tower.width;
  std::vector<float> h(m * w), qkv(m * 3 * w), att(m * w), ff(m * tower.ff), proj(m * w);
  for (size_t l = 0; l < tower.layers.size(); ++l) {
    const EncoderLayer& layer = tower.layers[l];
    layer_norm(x.data(), m, w, layer.norm1_w, layer.norm1_b, h.data());
    linear(h.data(), m, w, layer.qkv_w, &layer.qkv_b, 3 * w, qkv.data(), After::None, tower.packed);
    bool last = l + 1 == tower.layers.size();
    size_t first = last ? keep : 0, rows = last ? 1 : m;
    float* xr = x.data() + first * w;
    attention(qkv.data(), m, w, tower.heads, causal, first, rows, att.data());
    linear(att.data(), rows, w, layer.out_w, &layer.out_b, w, proj.data(), After::None, tower.packed);
    for (size_t i = 0; i < rows * w; ++i) xr[i] += proj[i];
    layer_norm(xr, rows, w, layer.norm2_w, layer.norm2_b, h.data());
    linear(h.data(), rows, w, layer.fc1_w, &layer.fc1_b, tower.ff, ff.data(), After::QuickGelu, tower.packed);
    linear(ff.data(), rows, tower.ff, layer.fc2_w, &layer.fc2_b, w, proj.data(), After::None, tower.packed);
    for (size_t i = 0; i < rows * w; ++i) xr[i] += proj[i];
  }
}

// ---- loading -------------------------------------------------------------------

// Checks every tensor's shape and type first, then widens them all at once on
// the worker pool: the load touches 600 MB, and on one thread it is the
// longest wait of a first search.
class Reader {
 public:
  explicit Reader(const WeightsFile& file) : file_(file) {}

  // The tensor's shape, or an error when it is missing.
  std::expected<std::vector<int64_t>, std::string> shape(const std::string& name) const {
    const TensorEntry* e = file_.find(name);
    if (!e) return std::unexpected(fmt::format("missing tensor {}", name));
    return e->shape;
  }

  // Checks the tensor and notes that it goes to dest[offset …]; `dest` grows to
  // hold it and must stay where it is until `run`.
  std::expected<void, std::string> plan(const std::string& name, std::vector<int64_t> want, std::vector<float>& dest,
                                        size_t offset = 0) {
    auto got = shape(name);
    if (!got) return std::unexpected(got.error());
    if (*got != want)
      return std::unexpected(
          fmt::format("tensor {} has shape [{}], expected [{}]", name, fmt::join(*got, ", "), fmt::join(want, ", ")));
    const std::string& dtype = file_.find(name)->dtype;
    if (dtype != "F16" && dtype != "F32")
      return std::unexpected(fmt::format("tensor {} has type {}, not a float type", name, dtype));
    size_t count = 1;
    for (int64_t d : want) count *= static_cast<size_t>(d);
    if (dest.size() < offset + count) dest.resize(offset + count);
    // Large tensors in slices, so that the threads share the work evenly.
    for (size_t first = 0; first < count; first += kSlice)
      jobs_.push_back({name, &dest, offset + first, first, std::min(kSlice, count - first)});
    return {};
  }

  std::expected<void, std::string> run() {
    std::vector<std::string> errors(jobs_.size());
    pool().run(jobs_.size(), [&](size_t i) {
      const Job& j = jobs_[i];
      auto r = file_.read_floats_into(j.name, j.first, {j.dest->data() + j.offset, j.count});
      if (!r) errors[i] = r.error();
    });
    for (auto& e : errors)
      if (!e.empty()) return std::unexpected(e);
    return {};
  }

 private:
  static constexpr size_t kSlice = 1 << 20;
  struct Job {
    std::string name;
    std::vector<float>* dest;
    size_t offset;
    size_t first;
    size_t count;
  };
  const WeightsFile& file_;
  std::vector<Job> jobs_;
};

#define CLIP_TRY(target, expr)                              \
  do {                                                      \
    auto r_ = (expr);                                       \
    if (!r_) return std::unexpected(std::move(r_.error())); \
    target = std::move(*r_);                                \
  } while (0)

#define CLIP_CHECK(expr)                                    \
  do {                                                      \
    auto r_ = (expr);                                       \
    if (!r_) return std::unexpected(std::move(r_.error())); \
  } while (0)

// Plans the tower's layers into `t`, which must stay where it is until the
// reader runs.
std::expected<void, std::string> plan_tower(Reader& r, const WeightsFile& file, const std::string& prefix,
                                            int64_t width, Tower& t) {
  if (width <= 0 || width % static_cast<int64_t>(kHeadWidth) != 0)
    return std::unexpected(fmt::format("{} width {} is not a multiple of {}", prefix, width, kHeadWidth));
  t.width = static_cast<size_t>(width);
  t.heads = t.width / kHeadWidth;
  size_t count = 0;
  while (file.find(fmt::format("{}.encoder.layers.{}.layer_norm1.weight", prefix, count))) ++count;
  if (count == 0) return std::unexpected(fmt::format("no encoder layers under {}", prefix));
  std::vector<int64_t> fc1_shape;
  CLIP_TRY(fc1_shape, r.shape(prefix + ".encoder.layers.0.mlp.fc1.weight"));
  if (fc1_shape.size() != 2 || fc1_shape[0] <= 0)
    return std::unexpected(fmt::format("tensor {}.encoder.layers.0.mlp.fc1.weight has no feed-forward width", prefix));
  int64_t ff = fc1_shape[0];
  t.ff = static_cast<size_t>(ff);
  t.layers.resize(count);
  const size_t square = t.width * t.width;
  for (size_t i = 0; i < count; ++i) {
    std::string p = fmt::format("{}.encoder.layers.{}.", prefix, i);
    EncoderLayer& l = t.layers[i];
    CLIP_CHECK(r.plan(p + "layer_norm1.weight", {width}, l.norm1_w));
    CLIP_CHECK(r.plan(p + "layer_norm1.bias", {width}, l.norm1_b));
    size_t part = 0;
    for (const char* name : {"q_proj", "k_proj", "v_proj"}) {
      l.qkv_w.resize(3 * square);  // before planning, so that the buffer does not move
      l.qkv_b.resize(3 * t.width);
      CLIP_CHECK(r.plan(p + "self_attn." + name + ".weight", {width, width}, l.qkv_w, part * square));
      CLIP_CHECK(r.plan(p + "self_attn." + name + ".bias", {width}, l.qkv_b, part * t.width));
      ++part;
    }
    CLIP_CHECK(r.plan(p + "self_attn.out_proj.weight", {width, width}, l.out_w));
    CLIP_CHECK(r.plan(p + "self_attn.out_proj.bias", {width}, l.out_b));
    CLIP_CHECK(r.plan(p + "layer_norm2.weight", {width}, l.norm2_w));
    CLIP_CHECK(r.plan(p + "layer_norm2.bias", {width}, l.norm2_b));
    CLIP_CHECK(r.plan(p + "mlp.fc1.weight", {ff, width}, l.fc1_w));
    CLIP_CHECK(r.plan(p + "mlp.fc1.bias", {ff}, l.fc1_b));
    CLIP_CHECK(r.plan(p + "mlp.fc2.weight", {width, ff}, l.fc2_w));
    CLIP_CHECK(r.plan(p + "mlp.fc2.bias", {width}, l.fc2_b));
  }
  return {};
}

// Lays the products' weights out in panels where the panel kernel can run;
// otherwise they stay as read.
void pack_weights(Model& m) {
  if (!have_avx512() || !panels_allowed.load()) return;
  struct Matrix {
    std::vector<float>* w;
    size_t n, k;
  };
  std::vector<Matrix> all;
  for (Tower* t : {&m.text, &m.vision}) {
    if (t->width % kTileColumns != 0 || t->ff % kTileColumns != 0) continue;
    for (EncoderLayer& l : t->layers) {
      all.push_back({&l.qkv_w, 3 * t->width, t->width});
      all.push_back({&l.out_w, t->width, t->width});
      all.push_back({&l.fc1_w, t->ff, t->width});
      all.push_back({&l.fc2_w, t->width, t->ff});
    }
    t->packed = true;
  }
  if (m.vision.width % kTileColumns == 0) {
    all.push_back({&m.patch_weight, m.vision.width, 3 * m.patch * m.patch});
    m.patch_packed = true;
  }
  pool().run(all.size(), [&](size_t i) { pack_panels(*all[i].w, all[i].n, all[i].k); });
}

}  // namespace

void allow_panel_kernel(bool allowed) { panels_allowed.store(allowed); }

std::expected<Model, std::string> build_model(const WeightsFile& file) {
  Reader r(file);
  Model m;

  std::vector<int64_t> tok_shape, proj_shape, patch_shape;
  CLIP_TRY(tok_shape, r.shape("text_model.embeddings.token_embedding.weight"));
  if (tok_shape.size() != 2 || tok_shape[0] <= 0)
    return std::unexpected("tensor text_model.embeddings.token_embedding.weight is not a table");
  int64_t vocab = tok_shape[0], tw = tok_shape[1];
  CLIP_TRY(proj_shape, r.shape("text_projection.weight"));
  if (proj_shape.size() != 2 || proj_shape[0] <= 0)
    return std::unexpected("tensor text_projection.weight is not a matrix");
  int64_t proj = proj_shape[0];
  const int64_t context = 77;

  CLIP_CHECK(plan_tower(r, file, "text_model", tw, m.text));
  m.vocabulary = static_cast<size_t>(vocab);
  m.context = static_cast<size_t>(context);
  m.projection = static_cast<size_t>(proj);
  CLIP_CHECK(r.plan("text_model.embeddings.token_embedding.weight", {vocab, tw}, m.token_embedding));
  CLIP_CHECK(r.plan("text_model.embeddings.position_embedding.weight", {context, tw}, m.text_positions));
  CLIP_CHECK(r.plan("text_model.final_layer_norm.weight", {tw}, m.final_norm_w));
  CLIP_CHECK(r.plan("text_model.final_layer_norm.bias", {tw}, m.final_norm_b));
  CLIP_CHECK(r.plan("text_projection.weight", {proj, tw}, m.text_projection));

  CLIP_TRY(patch_shape, r.shape("vision_model.embeddings.patch_embedding.weight"));
  if (patch_shape.size() != 4 || patch_shape[1] != 3 || patch_shape[2] <= 0 || patch_shape[2] != patch_shape[3] ||
      static_cast<int64_t>(kImageSide) % patch_shape[2] != 0)
    return std::unexpected(
        fmt::format("tensor vision_model.embeddings.patch_embedding.weight has shape [{}], "
                    "not square patches of 3 channels that tile {} pixels",
                    fmt::join(patch_shape, ", "), kImageSide));
  int64_t vw = patch_shape[0], patch = patch_shape[2];
  int64_t grid = static_cast<int64_t>(kImageSide) / patch;
  CLIP_CHECK(plan_tower(r, file, "vision_model", vw, m.vision));
  m.side = kImageSide;
  m.patch = static_cast<size_t>(patch);
  CLIP_CHECK(r.plan("vision_model.embeddings.patch_embedding.weight", {vw, 3, patch, patch}, m.patch_weight));
  CLIP_CHECK(r.plan("vision_model.embeddings.class_embedding", {vw}, m.class_embedding));
  CLIP_CHECK(r.plan("vision_model.embeddings.position_embedding.weight", {grid * grid + 1, vw}, m.vision_positions));
  CLIP_CHECK(r.plan("vision_model.pre_layrnorm.weight", {vw}, m.pre_norm_w));
  CLIP_CHECK(r.plan("vision_model.pre_layrnorm.bias", {vw}, m.pre_norm_b));
  CLIP_CHECK(r.plan("vision_model.post_layernorm.weight", {vw}, m.post_norm_w));
  CLIP_CHECK(r.plan("vision_model.post_layernorm.bias", {vw}, m.post_norm_b));
  CLIP_CHECK(r.plan("visual_projection.weight", {proj, vw}, m.visual_projection));
  CLIP_CHECK(r.run());
  pack_weights(m);
  return m;
}

std::vector<float> text_features(const Model& model, std::span<const int32_t> ids) {
  size_t w = model.text.width;
  size_t last = static_cast<size_t>(std::max_element(ids.begin(), ids.end()) - ids.begin());
  size_t m = last + 1;
  std::vector<float> x(m * w);
  for (size_t i = 0; i < m; ++i) {
    const float* tok = model.token_embedding.data() + static_cast<size_t>(ids[i]) * w;
    const float* pos = model.text_positions.data() + i * w;
    for (size_t c = 0; c < w; ++c) x[i * w + c] = tok[c] + pos[c];
  }
  run_tower(model.text, x, m, /*causal=*/true, last);
  std::vector<float> normed(w);
  layer_norm(x.data() + last * w, 1, w, model.final_norm_w, model.final_norm_b, normed.data());
  std::vector<float> out(model.projection);
  cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(model.projection), static_cast<int>(w), 1.0f,
              model.text_projection.data(), static_cast<int>(w), normed.data(), 1, 0.0f, out.data(), 1);
  return out;
}

std::vector<float> image_features(const Model& model, std::span<const float> pixels) {
  size_t w = model.vision.width;
  size_t p = model.patch;
  size_t grid = model.side / p;
  size_t n = grid * grid;
  size_t k = 3 * p * p;
  // Patches as rows in the weight's (channel, row, column) order, so the patch
  // convolution (stride = kernel, no bias) is one product.
  std::vector<float> patches(n * k);
  for (size_t gy = 0; gy < grid; ++gy)
    for (size_t gx = 0; gx < grid; ++gx) {
      float* row = patches.data() + (gy * grid + gx) * k;
      for (size_t c = 0; c < 3; ++c)
        for (size_t y = 0; y < p; ++y) {
          const float* src = pixels.data() + (c * model.side + gy * p + y) * model.side + gx * p;
          std::copy(src, src + p, row + (c * p + y) * p);
        }
    }
  std::vector<float> embedded(n * w);
  linear(patches.data(), n, k, model.patch_weight, nullptr, w, embedded.data(), After::None, model.patch_packed);
  size_t m = n + 1;
  std::vector<float> x(m * w);
  for (size_t c = 0; c < w; ++c) x[c] = model.class_embedding[c] + model.vision_positions[c];
  for (size_t i = 1; i < m; ++i)
    for (size_t c = 0; c < w; ++c) x[i * w + c] = embedded[(i - 1) * w + c] + model.vision_positions[i * w + c];
  layer_norm(x.data(), m, w, model.pre_norm_w, model.pre_norm_b, x.data());
  run_tower(model.vision, x, m, /*causal=*/false, 0);
  std::vector<float> pooled(w);
  layer_norm(x.data(), 1, w, model.post_norm_w, model.post_norm_b, pooled.data());
  std::vector<float> out(model.projection);
  cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(model.projection), static_cast<int>(w), 1.0f,
              model.visual_projection.data(), static_cast<int>(w), pooled.data(), 1, 0.0f, out.data(), 1);
  return out;
}

}  // namespace clip
