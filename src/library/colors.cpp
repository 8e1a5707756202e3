// Colour arithmetic over item palettes: parsing, OKLab, hue and the colour picker.
#include "library/colors.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace colors {

namespace {

// Gives -1 for a character that is no hex digit, which parse_hex tests before it uses the value.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes a channel on the 0 to 255 scale and undoes the sRGB transfer curve: linear near black, a
// power curve above. OKLab's matrices need linear light.
double srgb_to_linear(double c) {
  c /= 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// HSV hue of an RGB value; greys (|max - min| <= grey_eps) give 0.
double hue_of(const Rgb& c, double grey_eps) {
  const double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
  const double mx = std::max({r, g, b}), mn = std::min({r, g, b});
  const double d = mx - mn;
  // With `grey_eps` 0 only an exact tie counts as grey. Either way d is nonzero past this point,
  // so the divisions below are defined.
  if (grey_eps == 0 ? d == 0 : std::abs(d) < grey_eps) return 0;
  double h;
  if (mx == r)
    h = std::fmod((g - b) / d, 6.0);  // remainder takes the dividend's sign
  else if (mx == g)
    h = (b - r) / d + 2;
  else
    h = (r - g) / d + 4;
  double deg = 60 * h;
  // A red maximum with more blue than green gives a negative angle: (255, 0, 128) yields about
  // -30.1, which becomes 329.9.
  if (deg < 0) deg += 360;
  return deg;
}

// The common palette text, an array of plain ASCII strings without escapes,
// read without building a JSON value; false (and nothing handed on) for any
// other text, which the JSON reader then decides.
template <typename F>
bool read_plain_palette(std::string_view p, F& f) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t i = 0;
  auto skip = [&] {
    while (i < p.size() && ws(p[i])) ++i;
  };
  skip();
  if (i >= p.size() || p[i] != '[') return false;
  ++i;
  skip();
  // Entries are gathered first and handed on only once the whole text has passed. Calling `f`
  // during the scan would deliver entries twice when a later character sends the text to the JSON
  // reader.
  std::vector<std::string_view> entries;
  if (i < p.size() && p[i] == ']') {
    ++i;
  } else {
    while (true) {
      if (i >= p.size() || p[i] != '"') return false;
      const size_t start = ++i;
      while (i < p.size() && p[i] != '"') {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        // Escapes need decoding and non-ASCII bytes need UTF-8 validation, so both are left to the
        // JSON reader.
        if (c < 0x20 || c > 0x7e || c == '\\') return false;
        ++i;
      }
      if (i >= p.size()) return false;
      entries.push_back(p.substr(start, i - start));
      ++i;
      skip();
      if (i < p.size() && p[i] == ',') {
        ++i;
        skip();
        continue;
      }
      if (i < p.size() && p[i] == ']') {
        ++i;
        break;
      }
      return false;
    }
  }
  skip();
  if (i != p.size()) return false;
  for (size_t k = 0; k < entries.size(); ++k) f(k, entries[k]);
  return true;
}

// Hands each entry of a palette text to `f` (position, text); false when the
// text is not a JSON array of strings.
template <typename F>
bool for_each_entry(std::string_view palette, F&& f) {
  if (read_plain_palette(palette, f)) return true;
  auto j = nlohmann::json::parse(palette, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a parse failure yields a discarded value, which is no array and so ends
  // here too.
  if (!j.is_array()) return false;
  for (auto& e : j)
    if (!e.is_string()) return false;
  for (size_t i = 0; i < j.size(); ++i) f(i, std::string_view(j[i].get_ref<const std::string&>()));
  return true;
}

}  // namespace

std::optional<std::vector<std::string>> palette_entries(std::string_view palette) {
  std::vector<std::string> out;
  if (!for_each_entry(palette, [&](size_t, std::string_view e) { out.emplace_back(e); })) return std::nullopt;
  return out;
}

// Strips every leading '#', then wants exactly six hex digits of either case: "#ff8000" gives 255,
// 128, 0. Three-digit forms are refused.
std::optional<Rgb> parse_hex(std::string_view text) {
  while (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (text.size() != 6) return std::nullopt;
  double v[3];
  for (int i = 0; i < 3; ++i) {
    int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    v[i] = hi * 16 + lo;
  }
  return Rgb{v[0], v[1], v[2]};
}

// Linear RGB is mixed into three cone-like responses, their cube roots taken, and those mixed into
// lightness and two colour axes. Straight-line distance in this space roughly follows perceived
// difference.
Lab oklab(const Rgb& rgb) {
  const double r = srgb_to_linear(rgb.r), g = srgb_to_linear(rgb.g), b = srgb_to_linear(rgb.b);
  const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
  const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
  const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
  return Lab{0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
             1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
             0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
}

// Smallest OKLab distance from `target` to a palette entry. Entries that are not hex colours are
// skipped; with none left, or an unreadable palette, there is no value.
std::optional<double> min_color_dist(std::string_view palette, const Rgb& target) {
  const Lab t = oklab(target);
  std::optional<double> best;
  for_each_entry(palette, [&](size_t, std::string_view entry) {
    auto c = parse_hex(entry);
    if (!c) return;
    const Lab p = oklab(*c);
    const double d = std::sqrt((t.l - p.l) * (t.l - p.l) + (t.a - p.a) * (t.a - p.a) +
                               (t.b - p.b) * (t.b - p.b));
    if (!best || d < *best) best = d;
  });
  return best;
}

// Only the entry at position 0 counts: if it does not parse, the result is empty even when later
// entries are valid. A grey first entry gives 0, the same as pure red.
std::optional<double> hue(std::string_view palette) {
  std::optional<Rgb> first;
  bool any = false;
  if (!for_each_entry(palette, [&](size_t i, std::string_view e) {
        if (i == 0) any = true, first = parse_hex(e);
      }))
    return std::nullopt;
  if (!any || !first) return std::nullopt;
  return hue_of(*first, 0);
}

// Adds up position weights per colour text over all palettes, keeps the heaviest vivid colour of
// each hue and lightness bucket, and returns at most 12 of them, heaviest first. Without a single
// vivid colour it falls back to the 8 heaviest texts overall.
std::vector<std::string> pick_colors(const std::vector<std::string>& palettes) {
  constexpr double kGreyEps = 0.000001;
  constexpr double kMinSaturation = 0.18;
  constexpr double kMinLightness = 0.1, kMaxLightness = 0.9;
  constexpr size_t kMaxVivid = 12, kMaxOverall = 8;

  std::unordered_map<std::string, uint32_t> overall, vivid;
  for (const auto& palette : palettes) {
    for_each_entry(palette, [&](size_t i, std::string_view entry_view) {
      const std::string entry(entry_view);
      // Weights by position run 5, 4, 3, 2, 1 and stay at 1 from there on. Capping `i` at 4 keeps
      // the unsigned subtraction from wrapping.
      const uint32_t w = 5 - static_cast<uint32_t>(std::min<size_t>(i, 4));
      // Counted before parsing, so the fallback list can hold greys and texts that are not hex
      // colours.
      overall[entry] += w;
      auto c = parse_hex(entry);
      if (!c) return;
      const double r = c->r / 255.0, g = c->g / 255.0, b = c->b / 255.0;
      const double mx = std::max({r, g, b}), mn = std::min({r, g, b});
      const double d = mx - mn;
      if (std::abs(d) < kGreyEps) return;
      const double light = (mx + mn) / 2;
      // HSL saturation; the floor keeps the divisor above zero near black and white. For #804040,
      // d is 0.251 and light 0.376, so sat is 0.251 / 0.753 = 0.33 and the colour counts as vivid.
      double sat = d / std::max(1 - std::abs(2 * light - 1), kGreyEps);
      if (sat < 0) sat = 0;
      if (sat >= kMinSaturation && light >= kMinLightness && light <= kMaxLightness) vivid[entry] += w;
    });
  }

  // Heaviest first; equal weights by text, byte-wise ascending.
  auto heavier = [](const std::pair<std::string, uint32_t>& x, const std::pair<std::string, uint32_t>& y) {
    if (x.second != y.second) return x.second > y.second;
    return x.first < y.first;
  };

  // 15 hue slices of 24 degrees times 3 lightness bands: one winner each.
  std::map<std::pair<int, int>, std::pair<std::string, uint32_t>> buckets;
  for (const auto& [text, weight] : vivid) {
    // The dereference holds because only texts that parsed were put into `vivid`.
    const Rgb c = *parse_hex(text);
    const double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
    const double light = (std::max({r, g, b}) + std::min({r, g, b})) / 2;
    // Lightness is at most 0.9 here, so the band is 0, 1 or 2. #804040 has hue 0 and light 0.376,
    // which gives the key (0, 1).
    const std::pair<int, int> key{static_cast<int>(hue_of(c, kGreyEps) / 24), static_cast<int>(3 * light)};
    std::pair<std::string, uint32_t> cand{text, weight};
    auto it = buckets.find(key);
    if (it == buckets.end())
      buckets.emplace(key, std::move(cand));
    else if (heavier(cand, it->second))
      it->second = std::move(cand);
  }

  std::vector<std::pair<std::string, uint32_t>> ranked;
  size_t limit = kMaxVivid;
  if (!buckets.empty()) {
    for (auto& [_, winner] : buckets) ranked.push_back(std::move(winner));
  } else {
    ranked.assign(overall.begin(), overall.end());
    limit = kMaxOverall;
  }
  // The tie-break on text makes the order total, so the hash maps' iteration order cannot show in
  // the result.
  std::sort(ranked.begin(), ranked.end(), heavier);
  std::vector<std::string> out;
  for (size_t i = 0; i < ranked.size() && i < limit; ++i) out.push_back(std::move(ranked[i].first));
  return out;
}

}  // namespace colors
