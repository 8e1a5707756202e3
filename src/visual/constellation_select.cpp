// The constellation's selection: a pure function of the prepared library and
// the request. Every weight and threshold below was tuned by eye on real
// libraries; the order of the sums and the tie rules are part of the answer
// (the same request gives the same constellation), so keep them as they are.
#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include "visual/constellation.hpp"

namespace constellation {

namespace {

// Close mode looks at the best this many candidates only: beyond them the
// items no longer belong with the seeds.
constexpr size_t kClosePool = 48;
constexpr size_t kTopWords = 8;
constexpr size_t kWordsPerItem = 3;
constexpr size_t kSurprises = 2;
// Palette colours are gathered from this many leading picks; later picks are shown but leave the
// swatches unchanged.
constexpr size_t kSwatchItems = 8;
constexpr size_t kAccents = 3;
// How sharply the soft minimum follows the least similar seed.
constexpr double kSoftMin = 12.0;

// Maps a float to an integer that sorts in the same order, by flipping the lower 31 bits of
// negative values so that a larger magnitude becomes a smaller key. -0.0 becomes -1, just below
// +0.0 at 0. NaN gets a fixed place too, which keeps the comparators that sort by this key
// consistent.
int32_t order_key(float f) {
  auto bits = std::bit_cast<int32_t>(f);
  return bits ^ ((bits >> 31) & 0x7fffffff);
}

// Sorts positions by their values, highest first, equal values in their order.
std::vector<size_t> by_value_desc(std::vector<size_t> positions, const std::vector<float>& value) {
  std::stable_sort(positions.begin(), positions.end(),
                   [&](size_t a, size_t b) { return order_key(value[a]) > order_key(value[b]); });
  return positions;
}

struct Hsv {
  float h, s, v;
};

// Hue, saturation and value as fractions of one. Greys have no hue and get 0 for it, along with a
// saturation near 0. A red leaning to blue gives a negative sixth, which is wrapped: (255, 0, 128)
// goes from -0.50 to 5.50 and ends as hue 0.92.
Hsv hsv_of(const Rgb& c) {
  float r = c[0] / 255.0f, g = c[1] / 255.0f, b = c[2] / 255.0f;
  float mx = std::max({r, g, b});
  float mn = std::min({r, g, b});
  float d = mx - mn;
  float s = mx <= kEps ? 0.0f : d / mx;
  float h6 = 0;
  if (d > kEps) {
    if (mx == r) {
      h6 = std::fmod((g - b) / d, 6.0f);
      if (h6 < 0) h6 += 6.0f;
    } else if (mx == g) {
      h6 = (b - r) / d + 2.0f;
    } else {
      h6 = (r - g) / d + 4.0f;
    }
  }
  return {h6 / 6.0f, s, mx};
}

// The redmean distance over 765, 0 for equal colours.
double redmean(const Rgb& a, const Rgb& b) {
  // The redder the pair is on average, the more a red difference counts and the less a blue one.
  // Black against white comes to about 0.9998, so the result can be read as a fraction of the
  // largest distance.
  double rbar = (double(a[0]) + double(b[0])) / 2.0;
  double dr = double(a[0]) - b[0], dg = double(a[1]) - b[1], db = double(a[2]) - b[2];
  return std::sqrt((2.0 + rbar / 256.0) * dr * dr + 4.0 * dg * dg + (2.0 + (255.0 - rbar) / 256.0) * db * db) / 765.0;
}

// A style word with its strength among the seeds; `word` is a position in the library's word list
// and also the row of its z-scores.
struct Scored {
  size_t word;
  float score;
};

// Holds the state of one request. `run` appends to the seed and colour lists without clearing
// them, so each request needs a new object, and the helpers read members that `run` must have
// filled first. The library and the request are held by reference and must outlive it.
class Selection {
 public:
  Selection(const Library& lib, const Params& params) : lib_(lib), params_(params) {}

  std::expected<Result, std::string> run();

 private:
  std::span<const float> vec(size_t i) const { return lib_.vectors[i].second; }
  int64_t id(size_t i) const { return lib_.vectors[i].first; }
  const std::vector<Rgb>* palette(size_t i) const {
    auto it = lib_.palettes.find(id(i));
    return it == lib_.palettes.end() ? nullptr : &it->second;
  }
  float closeness(size_t i) const;
  float pal_match(size_t i) const;
  Pick pick_of(size_t i) const;

  const Library& lib_;
  const Params& params_;
  // Positions in the library's vectors, not asset ids.
  std::vector<size_t> seeds_;
  std::vector<float> centroid_;
  // Points at the library's table or at `own_word_z_`, read as [word][item]. Step 5 of `run` sets
  // it, before style scores or picks are computed.
  const std::vector<std::vector<float>>* word_z_ = nullptr;
  std::vector<std::vector<float>> own_word_z_;
  std::vector<Scored> top_;
  std::vector<Rgb> seed_all_;
  std::vector<Rgb> seed_vivid_;
};

// Takes each of the item's colours to its nearest seed colour and averages those distances. It is
// one-sided: a seed colour that the item lacks costs nothing.
float Selection::closeness(size_t i) const {
  const auto* pal = palette(i);
  if (!pal || seed_all_.empty()) return 0.0f;
  double sum = 0;
  for (const Rgb& c : *pal) {
    double best = INFINITY;
    for (const Rgb& s : seed_all_) best = std::min(best, redmean(c, s));
    sum += best;
  }
  return static_cast<float>(1.0 - sum / double(pal->size()));
}

// Unlike `closeness`, one good pair of colours is enough here. A distance of 0.25 scores 1 - 1.6 *
// 0.25 = 0.6, and from 0.625 on the score stays at 0. Dull or dark colours of the item are passed
// over, since they would match almost anything.
float Selection::pal_match(size_t i) const {
  const auto* pal = palette(i);
  if (!pal) return 0.0f;
  double best = 0;
  for (const Rgb& c : *pal) {
    Hsv h = hsv_of(c);
    if (!(h.v >= 0.2f && h.s >= 0.3f)) continue;
    for (const Rgb& s : seed_vivid_) best = std::max(best, 1.0 - 1.6 * redmean(c, s));
  }
  return static_cast<float>(best);
}

Pick Selection::pick_of(size_t i) const {
  Pick p;
  p.id = id(i);
  float best = 0;
  bool first = true;
  for (size_t s : seeds_) {
    float d = dot(vec(s), vec(i));
    // On equal similarity the later seed wins. The `first` flag is needed because similarities can
    // be negative and would otherwise lose to the starting 0.
    if (first || order_key(d) >= order_key(best)) {
      best = d;
      p.near = id(s);
      first = false;
    }
  }
  p.look = dot(vec(i), centroid_);
  std::vector<std::pair<size_t, float>> fits;
  for (const Scored& t : top_) {
    float z = (*word_z_)[t.word][i];
    // An item may end up with no words at all: a style word is named only where the item's own
    // z-score is above 1.
    if (z > 1.0f) fits.emplace_back(t.word, z);
  }
  std::stable_sort(fits.begin(), fits.end(),
                   [](const auto& a, const auto& b) { return order_key(a.second) > order_key(b.second); });
  for (size_t k = 0; k < fits.size() && k < kWordsPerItem; ++k) p.words.push_back(lib_.words[fits[k].first].first);
  return p;
}

std::expected<Result, std::string> Selection::run() {
  const size_t n = lib_.vectors.size();

  // 1. Seeds.
  std::unordered_map<int64_t, size_t> index_of;
  // When an id occurs twice, `emplace` keeps its first position.
  for (size_t i = 0; i < n; ++i) index_of.emplace(id(i), i);
  Result res;
  std::unordered_set<int64_t> seed_ids;
  // Seeds the library does not hold are dropped silently. A seed given twice is kept twice, so it
  // weighs double in the centroid and in the averages over `m`.
  for (int64_t s : params_.seeds) {
    auto it = index_of.find(s);
    if (it == index_of.end()) continue;
    seeds_.push_back(it->second);
    res.seeds.push_back(s);
    seed_ids.insert(s);
  }
  if (seeds_.empty()) return std::unexpected(std::string(kNoSeeds));
  const double m = double(seeds_.size());

  // 2. Centroid, over the first seed's length.
  centroid_.assign(vec(seeds_[0]).size(), 0.0f);
  for (size_t s : seeds_) {
    auto v = vec(s);
    // The shorter length bounds the loop, so vectors of another length cannot be read or written
    // past their end.
    for (size_t t = 0; t < std::min(v.size(), centroid_.size()); ++t) centroid_[t] += v[t];
  }
  double len = 0;
  for (float x : centroid_) len += double(x) * x;
  len = std::sqrt(len);
  // A sum that cancels out to nearly zero is left unscaled, which avoids a division by zero.
  if (len > kEps)
    for (float& x : centroid_) x = static_cast<float>(x / len);

  // 3. Candidates.
  std::vector<size_t> cand;
  for (size_t i = 0; i < n; ++i) {
    // Exclusion is tested first, so an id in both `exclude` and `only` stays out.
    if (seed_ids.contains(id(i)) || params_.exclude.contains(id(i))) continue;
    if (params_.only && !params_.only->contains(id(i))) continue;
    cand.push_back(i);
  }
  if (cand.empty()) return std::unexpected(std::string(kNothingLeft));
  const size_t c = cand.size();

  // 4. Base scores: near the centroid, and not far from any one seed.
  std::vector<float> fit(c);
  for (size_t p = 0; p < c; ++p) {
    auto v = vec(cand[p]);
    float sim = dot(v, centroid_);
    // A smooth minimum over the seeds. Similarities 0.9 and 0.3 give about 0.36, where a plain
    // mean would give 0.6, so an item must suit every seed to score well. With one seed it equals
    // that similarity.
    double sum = 0;
    for (size_t s : seeds_) sum += std::exp(-kSoftMin * double(dot(v, vec(s))));
    float softmin = static_cast<float>(-(1.0 / kSoftMin) * std::log(sum / m));
    fit[p] = 0.6f * sim + 0.4f * softmin;
  }
  std::vector<float> base = zscores(fit);
  for (size_t p = 0; p < c; ++p) {
    auto h = lib_.hubs.find(id(cand[p]));
    float hub = h == lib_.hubs.end() ? 0.0f : h->second;
    // Only positive hub values are charged; a negative one earns no bonus.
    base[p] = base[p] - 0.22f * std::max(hub, 0.0f);
  }

  // 5. Style words of the seeds.
  bool fits = lib_.word_z.size() == lib_.words.size();
  // The prepared table is used only if it has one row for each word and one column for each item.
  // Otherwise the indexing below would run past it, and the scores are computed here instead.
  for (const auto& row : lib_.word_z) fits = fits && row.size() == n;
  if (fits) {
    word_z_ = &lib_.word_z;
  } else {
    own_word_z_ = word_zscores(lib_.words, lib_.vectors);
    word_z_ = &own_word_z_;
  }
  std::vector<Scored> kept;
  for (size_t w = 0; w < lib_.words.size(); ++w) {
    double above = 0, pos = 0;
    for (size_t s : seeds_) {
      float z = (*word_z_)[w][s];
      if (z > 1.0f) above += 1;
      pos += std::max(z, 0.0f);
    }
    // The share of seeds that clearly show the word, times its mean positive z-score. Z-scores 2
    // and 0.5 give 1/2 * 1.25 = 0.625. A word on which no seed exceeds 1 scores 0 and is left out.
    float score = static_cast<float>((above / m) * (pos / m));
    // Dropped words leave before the list is cut to its maximum, so the next best words move up
    // into their places.
    if (score > 0 && !params_.drop_words.contains(lib_.words[w].first)) kept.push_back({w, score});
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Scored& a, const Scored& b) { return order_key(a.score) > order_key(b.score); });
  if (kept.size() > kTopWords) kept.resize(kTopWords);
  top_ = kept;
  auto style_raw = [&](size_t i) {
    float s = 0;
    for (const Scored& t : top_) s += t.score * (*word_z_)[t.word][i];
    return s;
  };

  // 6. What the seeds look like.
  float sat_sum = 0, lum_sum = 0, lum_min = INFINITY, lum_max = -INFINITY;
  for (size_t s : seeds_) {
    float l = lib_.lum(id(s));
    sat_sum += lib_.sat(id(s));
    lum_sum += l;
    lum_min = std::min(lum_min, l);
    lum_max = std::max(lum_max, l);
    if (const auto* pal = palette(s)) seed_all_.insert(seed_all_.end(), pal->begin(), pal->end());
  }
  const float mean_sat = sat_sum / float(m);
  const float mean_lum = lum_sum / float(m);
  // Nearly grey seeds say little about colour, so the palette term fades with them: a mean
  // saturation of 0.1 halves it.
  const float sat_weight = std::min(mean_sat / 0.2f, 1.0f);
  // Seeds that differ in lightness set no common level to match. A spread of 0.1 leaves a weight
  // of 0.75, and 0.4 or more switches the term off.
  const float lum_weight = std::max(1.0f - (lum_max - lum_min) / 0.4f, 0.0f);
  for (const Rgb& col : seed_all_) {
    Hsv h = hsv_of(col);
    if (h.v > 0.25f && h.s > 0.35f) seed_vivid_.push_back(col);
  }

  // 7. Candidates by base.
  std::vector<size_t> all(c);
  std::iota(all.begin(), all.end(), 0);
  const std::vector<size_t> order = by_value_desc(all, base);

  // 8. The pool and its scores.
  std::vector<size_t> pool;
  // Three index spaces meet from here on: `score` runs parallel to `pool`, pool entries are
  // positions in `cand` and `base`, and `cand` entries are positions in the library's vectors.
  std::vector<float> score;
  auto over_pool = [&](auto f) {
    std::vector<float> v(pool.size());
    for (size_t k = 0; k < pool.size(); ++k) v[k] = f(pool[k]);
    return v;
  };
  if (params_.keep == Keep::Close) {
    for (size_t k = 0; k < std::min(kClosePool, c); ++k)
      if (base[order[k]] > 0) pool.push_back(order[k]);
    auto zstyle = zscores(over_pool([&](size_t p) { return style_raw(cand[p]); }));
    auto zsat = zscores(over_pool([&](size_t p) { return -std::fabs(lib_.sat(id(cand[p])) - mean_sat); }));
    auto zlum = zscores(over_pool([&](size_t p) { return -std::fabs(lib_.lum(id(cand[p])) - mean_lum); }));
    std::vector<float> zpal(pool.size(), 0.0f);
    // Without vivid seed colours the palette term stays at zero for the whole pool.
    if (!seed_vivid_.empty()) zpal = zscores(over_pool([&](size_t p) { return pal_match(cand[p]); }));
    const float style_weight = top_.empty() ? 0.0f : 0.35f;
    score.resize(pool.size());
    for (size_t k = 0; k < pool.size(); ++k) {
      float s = base[pool[k]];
      s += style_weight * zstyle[k];
      s += 0.35f * zsat[k];
      s += 0.45f * sat_weight * zpal[k];
      s += 0.45f * lum_weight * zlum[k];
      score[k] = s;
    }
  } else {
    // The most similar candidates are skipped: these modes keep one aspect of
    // the seeds and change everything else.
    const size_t skip = std::min(c / 4, kClosePool);
    // With 400 candidates and a limit of 16, 48 are skipped and the end is max(96, 80) = 96, so
    // ranks 48 to 95 form the pool. With 1,000 candidates the fifth takes over and the end is 200.
    const size_t end = std::min(std::max(3 * params_.limit + skip, c / 5), c);
    for (size_t k = skip; k < end; ++k) pool.push_back(order[k]);
    std::vector<float> aspect;
    if (params_.keep == Keep::Colors) {
      aspect = zscores(over_pool([&](size_t p) { return closeness(cand[p]); }));
    } else if (params_.keep == Keep::Light) {
      aspect = zscores(over_pool([&](size_t p) { return -std::fabs(lib_.lum(id(cand[p])) - mean_lum); }));
      auto zs = zscores(over_pool([&](size_t p) { return -std::fabs(lib_.sat(id(cand[p])) - mean_sat); }));
      for (size_t k = 0; k < pool.size(); ++k) aspect[k] = aspect[k] + 0.5f * zs[k];
    } else {
      aspect = zscores(over_pool([&](size_t p) { return style_raw(cand[p]); }));
    }
    // A small push towards candidates that resemble the seeds less overall.
    auto zfar = zscores(over_pool([&](size_t p) { return -base[p]; }));
    score.resize(pool.size());
    for (size_t k = 0; k < pool.size(); ++k) score[k] = aspect[k] + 0.2f * zfar[k];
  }

  // 9. Greedy pick that keeps the picks apart from each other.
  std::vector<size_t> remaining(pool.size());
  std::iota(remaining.begin(), remaining.end(), 0);
  std::vector<float> max_sim(pool.size(), 0.0f);
  std::vector<size_t> picked;  // pool entries
  while (picked.size() < params_.limit && !remaining.empty()) {
    size_t best_at = 0;
    int32_t best_key = 0;
    for (size_t r = 0; r < remaining.size(); ++r) {
      size_t k = remaining[r];
      float sim = max_sim[k];
      // Similarity to the closest pick so far: 0.9 costs 0.2, while 0.95 costs 6.3, enough to hold
      // near-duplicates back until little else remains.
      float penalty = (sim > 0.94f ? 6.0f : 0.0f) + 2.0f * std::max(sim - 0.8f, 0.0f);
      int32_t key = order_key(score[k] - penalty);
      // Equal keys go to the later entry. `remaining` stays in pool order because `erase`
      // preserves it, and the tie rule depends on that.
      if (r == 0 || key >= best_key) {
        best_key = key;
        best_at = r;
      }
    }
    size_t k = remaining[best_at];
    remaining.erase(remaining.begin() + std::ptrdiff_t(best_at));
    picked.push_back(k);
    auto pv = vec(cand[pool[k]]);
    // Comparing with the newest pick alone is enough, as `max_sim` already covers the earlier
    // ones.
    for (size_t r : remaining) max_sim[r] = std::max(max_sim[r], dot(vec(cand[pool[r]]), pv));
  }

  // 10. Items.
  std::vector<float> pvals;
  for (size_t p = 0; p < c; ++p)
    if (palette(cand[p])) pvals.push_back(closeness(cand[p]));
  double p_mean = 0, p_var = 0;
  // Stays at 1 when no candidate has a palette, so the divisions below are defined.
  const double p_count = std::max<double>(1.0, double(pvals.size()));
  for (float v : pvals) p_mean += v;
  p_mean /= p_count;
  for (float v : pvals) p_var += (v - p_mean) * (v - p_mean);
  const double p_std = std::sqrt(p_var / p_count);
  auto make_pick = [&](size_t i) {
    Pick pk = pick_of(i);
    // The bar is relative to all candidates with a palette, not just the picks: a mean of 0.70 and
    // a deviation of 0.08 require more than 0.76.
    pk.palette_match = palette(i) && double(closeness(i)) > p_mean + 0.75 * p_std;
    return pk;
  };
  for (size_t k : picked) res.items.push_back(make_pick(cand[pool[k]]));

  // 11. Surprise: strong candidates from collections the seeds are not in.
  if (params_.keep == Keep::Close) {
    std::unordered_set<size_t> taken;
    for (size_t k : picked) taken.insert(cand[pool[k]]);
    std::unordered_set<int64_t> seed_folders;
    for (size_t s : seeds_)
      if (auto it = lib_.folders.find(id(s)); it != lib_.folders.end())
        seed_folders.insert(it->second.begin(), it->second.end());
    std::vector<size_t> qualified;
    // Indexed by candidate position, as `by_value_desc` expects, so unqualified entries just keep
    // 0.
    std::vector<float> sscore(c, 0.0f);
    for (size_t p = 0; p < c; ++p) {
      size_t i = cand[p];
      if (taken.contains(i) || !(base[p] > 1.2f)) continue;
      auto it = lib_.folders.find(id(i));
      // An item in no collection cannot be a surprise, as there is nothing to set it apart from
      // the seeds' collections.
      if (it == lib_.folders.end() || it->second.empty()) continue;
      bool shares = std::any_of(it->second.begin(), it->second.end(),
                                [&](int64_t f) { return seed_folders.contains(f); });
      if (shares) continue;
      qualified.push_back(p);
      sscore[p] = base[p] + 0.15f * style_raw(i);
    }
    qualified = by_value_desc(qualified, sscore);
    for (size_t t = 0; t < qualified.size() && t < kSurprises; ++t) res.surprise.push_back(make_pick(cand[qualified[t]]));
  }

  // 12. Swatches.
  struct Colour {
    Rgb rgb;
    bool seed;
  };
  std::vector<Colour> colours;
  for (const Rgb& col : seed_all_) colours.push_back({col, true});
  for (size_t t = 0; t < picked.size() && t < kSwatchItems; ++t)
    if (const auto* pal = palette(cand[pool[picked[t]]]))
      for (const Rgb& col : *pal) colours.push_back({col, false});
  if (!colours.empty()) {
    auto sum = [](const Rgb& x) { return int(x[0]) + int(x[1]) + int(x[2]); };
    size_t dark = 0, light = 0;
    for (size_t t = 1; t < colours.size(); ++t) {
      // Ties for the darkest keep the earlier colour, which favours the seeds since theirs come
      // first; ties for the lightest take the later one.
      if (sum(colours[t].rgb) < sum(colours[dark].rgb)) dark = t;
      if (sum(colours[t].rgb) >= sum(colours[light].rgb)) light = t;
    }
    struct Bucket {
      int hue;
      std::vector<size_t> all, seeds;
    };
    std::vector<Bucket> buckets(8);
    for (int b = 0; b < 8; ++b) buckets[size_t(b)].hue = b;
    for (size_t t = 0; t < colours.size(); ++t) {
      Hsv h = hsv_of(colours[t].rgb);
      if (!(h.v > 0.3f && h.s > 0.35f)) continue;
      // Rounding centres each bucket on its hue, and the modulo joins both ends of the circle: hue
      // 0.95 gives 7.6, rounds to 8 and lands in bucket 0 with the reds.
      int b = int(std::lround(double(h.h * 8.0f))) % 8;
      buckets[size_t(b)].all.push_back(t);
      if (colours[t].seed) buckets[size_t(b)].seeds.push_back(t);
    }
    // Buckets with a seed colour first, then fuller ones; then by hue.
    std::stable_sort(buckets.begin(), buckets.end(), [](const Bucket& a, const Bucket& b) {
      if (a.seeds.empty() != b.seeds.empty()) return !a.seeds.empty();
      return a.all.size() > b.all.size();
    });
    std::vector<Rgb> accents;
    for (const Bucket& b : buckets) {
      if (accents.size() >= kAccents) break;
      if (b.all.empty()) continue;
      // Where a bucket has seed colours, only those may represent it, even if a pick's colour is
      // more saturated.
      const auto& from = b.seeds.empty() ? b.all : b.seeds;
      size_t rep = from[0];
      for (size_t t : from)
        if (order_key(hsv_of(colours[t].rgb).s) >= order_key(hsv_of(colours[rep].rgb).s)) rep = t;
      const Rgb& r = colours[rep].rgb;
      // A bucket whose colour is too near an earlier accent is skipped without trying its other
      // colours, so there may be fewer accents than the maximum.
      if (std::all_of(accents.begin(), accents.end(), [&](const Rgb& a) { return redmean(r, a) >= 0.12; }))
        accents.push_back(r);
    }
    // The two ends are not compared with the accents or with each other; a single colour serves as
    // both background and light.
    res.palette.push_back({hex_of(colours[dark].rgb), "background"});
    for (const Rgb& a : accents) res.palette.push_back({hex_of(a), "accent"});
    res.palette.push_back({hex_of(colours[light].rgb), "light"});
  }

  // 13. Style.
  for (const Scored& t : top_) res.style.emplace_back(lib_.words[t.word].first, weight_of(t.score));
  return res;
}

}  // namespace

// Rounds to two decimals with halves away from zero: 0.625 becomes 0.63.
float weight_of(float score) { return std::round(score * 100.0f) / 100.0f; }

std::expected<Result, std::string> compute(const Library& lib, const Params& params) {
  return Selection(lib, params).run();
}

}  // namespace constellation
