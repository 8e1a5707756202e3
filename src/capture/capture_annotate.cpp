// Studio marks (see capture_annotate.hpp): the strict reader of the mark list,
// the overlay document and its rendering. Single-precision steps throughout;
// built without fused multiply-add like the framing.
#include "capture/capture_annotate.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstring>

#include <cairo.h>
#include <librsvg/rsvg.h>
#include <nlohmann/json.hpp>

#include "media/font.hpp"

namespace capture {

namespace {

// This goes into double-quoted attributes without escaping, so it must hold no double quote, "&"
// or "<".
constexpr std::string_view kFontFamily = "Helvetica Neue, Helvetica, sans-serif";
// Luma above this takes the dark label.
constexpr float kLightMark = 150.0f;

// ---- the strict reader ---------------------------------------------------------

// nlohmann's DOM keeps the last of two equal keys without a word, so the list is
// read as events: a repeated key, a null or a wrong type fails the whole list.
class AnnReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Records closed so far. A parse that fails late leaves the earlier ones here, so read_anns
  // hands them out only after the whole text has passed.
  std::vector<Ann> anns;
  bool done = false;

  bool null() override { return ignored_scalar(); }
  bool boolean(bool) override { return ignored_scalar(); }
  // Whole numbers are narrowed to float too, so past 2^24 they round: 16777217 is kept as
  // 16777216.
  bool number_integer(number_integer_t v) override { return number(static_cast<float>(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(static_cast<float>(v)); }
  bool number_float(number_float_t v, const string_t&) override { return number(static_cast<float>(v)); }
  // The tests go from outside in: skipped nesting, a string outside a record, an ignored key, then
  // a coordinate key, which refuses text.
  bool string(string_t& v) override {
    if (skip_) return true;
    if (depth_ != 2) return false;
    if (field_ < 0) return true;
    if (field_ != kKind && field_ != kColor && field_ != kText) return false;
    std::string& slot = field_ == kKind ? cur_.kind : field_ == kColor ? cur_.color : cur_.text;
    slot = std::move(v);
    return true;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (skip_) return ++skip_, true;
    // Under an ignored key the count starts at 1 for this object itself, and its own closing brace
    // brings it back to 0. Under a known key an object is a wrong type and fails the list.
    if (depth_ == 2) return field_ < 0 ? (skip_ = 1, true) : false;
    if (depth_ != 1) return false;
    depth_ = 2;
    // end_object moved the previous record out of cur_, so it is rebuilt here. A record without
    // "text" then keeps the default of Ann and not a leftover.
    cur_ = Ann{};
    seen_.fill(false);
    field_ = -1;
    return true;
  }
  bool key(string_t& k) override {
    if (skip_) return true;
    static constexpr std::array<std::string_view, 7> kKeys = {"kind", "x0", "y0", "x1", "y1", "color", "text"};
    field_ = -1;
    for (size_t i = 0; i < kKeys.size(); ++i)
      if (k == kKeys[i]) field_ = static_cast<int>(i);
    if (field_ >= 0) {
      // Only known keys are counted: {"x0":1,"x0":2} fails the list, while an unknown key may
      // repeat.
      if (seen_[field_]) return false;
      seen_[field_] = true;
    }
    return true;
  }
  bool end_object() override {
    if (skip_) return --skip_, true;
    // Every key but `text` is required.
    for (int i = 0; i < kText; ++i)
      if (!seen_[i]) return false;
    anns.push_back(std::move(cur_));
    depth_ = 1;
    return true;
  }
  bool start_array(std::size_t) override {
    if (skip_) return ++skip_, true;
    // Same skipping as for objects. An array directly inside the list arrives at depth 1 and is
    // refused by the next test.
    if (depth_ == 2) return field_ < 0 ? (skip_ = 1, true) : false;
    if (depth_ != 0 || done) return false;
    depth_ = 1;
    return true;
  }
  bool end_array() override {
    if (skip_) return --skip_, true;
    // Outside skipped nesting this can only be the mark list closing, since an array inside a
    // record is either skipped or refused.
    depth_ = 0;
    done = true;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // The order must match kKeys, whose index is cast to these values. The four coordinates must
  // stay adjacent for the slot lookup in number(), and kText last, because end_object requires
  // every field below it.
  enum Field { kKind = 0, kX0, kY0, kX1, kY1, kColor, kText };
  // A null or a boolean: allowed only under a key we ignore.
  bool ignored_scalar() {
    if (skip_) return true;
    return depth_ == 2 && field_ < 0;
  }
  bool number(float v) {
    if (skip_) return true;
    if (depth_ != 2) return false;
    if (field_ < 0) return true;
    if (field_ < kX0 || field_ > kY1) return false;
    float* slots[] = {&cur_.x0, &cur_.y0, &cur_.x1, &cur_.y1};
    *slots[field_ - kX0] = v;
    return true;
  }

  int depth_ = 0;  // 0 outside, 1 in the list, 2 in a record
  int skip_ = 0;   // nesting inside a value of an ignored key
  // Position of the current key in kKeys, or -1 for a key that is not there and whose value is
  // read over.
  int field_ = -1;
  Ann cur_;
  std::array<bool, 7> seen_{};
};

// ---- the overlay document -------------------------------------------------------

// Shortest text that reads back as the same float, never with an exponent.
std::string num(float v) {
  // Fixed notation of a finite float takes about 50 characters at most, reached by tiny values
  // with their long run of zeros, so 64 are enough.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Colours go into attributes as they are: only the characters colour syntax
// uses ("#hex", "rgb(…)", "hsl(… %)", names) may pass, so no quote or "<" can.
bool safe_color(std::string_view c) {
  // The unsigned char parameter matters: a UTF-8 byte passed to isalnum as a negative char would
  // be undefined behaviour.
  return std::all_of(c.begin(), c.end(), [](unsigned char ch) {
    return std::isalnum(ch) || ch == '#' || ch == '(' || ch == ')' || ch == ',' || ch == '.' || ch == '%' ||
           ch == ' ';
  });
}

// A colour is kept only when it starts with "#"; an empty one or a name such as "red" gives
// kMarkColor.
std::string mark_color(const Ann& a) {
  return !a.color.empty() && a.color.front() == '#' ? a.color : std::string(kMarkColor);
}

// Dark or white label for a badge of this colour.
const char* label_color(std::string_view color) {
  while (!color.empty() && color.front() == '#') color.remove_prefix(1);
  if (!color.empty() && color.front() == '+') color.remove_prefix(1);
  uint32_t v = 0;
  if (color.empty()) {
    v = 0;
  } else {
    // The whole rest must be hexadecimal and fit 32 bits. Anything else counts as 0, which is
    // black and so takes the light label.
    auto [end, ec] = std::from_chars(color.data(), color.data() + color.size(), v, 16);
    if (ec != std::errc() || end != color.data() + color.size()) v = 0;
  }
  float r = static_cast<float>((v >> 16) & 0xFF), g = static_cast<float>((v >> 8) & 0xFF),
        b = static_cast<float>(v & 0xFF);
  // For "#FFD400" this is 0.299 * 255 + 0.587 * 212 + 0 = 200.7, above 150, so the label is dark.
  float luma = 0.299f * r + 0.587f * g + 0.114f * b;
  return luma > kLightMark ? kLabelDark : kLabelLight;
}

// Unicode White_Space, as UTF-8 sequences.
size_t space_len(std::string_view s, bool at_end) {
  static constexpr std::string_view kSpaces[] = {
      "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  // No sequence is the start or the end of another one, so the order of the table does not change
  // the result.
  for (std::string_view sp : kSpaces)
    if (at_end ? s.ends_with(sp) : s.starts_with(sp)) return sp.size();
  return 0;
}

// The result is a view into the caller's string, which must outlive it. Each step removes a whole
// UTF-8 sequence, and text made only of spaces ends up empty.
std::string_view trim(std::string_view s) {
  while (size_t n = space_len(s, false)) s.remove_prefix(n);
  while (size_t n = space_len(s, true)) s.remove_suffix(n);
  return s;
}

struct Geometry {
  uint32_t width, height;
  CaptureWindow win;
  float sw, fs;
  uint32_t block;
  // Marks are placed in fractions of the window, and the window in fractions of the picture. With
  // width 2000, win.x 0.1 and win.w 0.8, x = 0.5 lands on (0.1 + 0.4) * 2000 = 1000. Nothing is
  // clamped, so a mark may lie outside the picture.
  float X(float x) const { return (win.x + x * win.w) * static_cast<float>(width); }
  float Y(float y) const { return (win.y + y * win.h) * static_cast<float>(height); }
};

Geometry geometry(uint32_t width, uint32_t height, CaptureWindow win) {
  Geometry g{width, height, win, 0, 0, 0};
  // The longer side of the window in pixels scales every size. For 1600 by 900 the stroke is 5.6,
  // the font 33.6 and the mosaic block 17 (17.8 cut down); the lower limits take over at roughly
  // 700 pixels and below.
  float o = std::max(static_cast<float>(width) * win.w, static_cast<float>(height) * win.h);
  g.sw = std::max(0.0035f * o, 2.5f);
  g.fs = std::max(0.021f * o, 14.0f);
  g.block = static_cast<uint32_t>(std::max(o / 90.0f, 8.0f));
  return g;
}

// Marks are stacked in list order, later ones on top. A "redact" or unknown kind adds nothing
// here, and one refused colour among the drawn marks refuses the whole document.
std::optional<std::string> svg_for(const std::vector<Ann>& anns, const Geometry& g) {
  std::string body;
  for (const Ann& a : anns) {
    float ax = g.X(a.x0), ay = g.Y(a.y0), bx = g.X(a.x1), by = g.Y(a.y1);
    std::string color = mark_color(a);
    if (a.kind == "box") {
      if (!safe_color(color)) return std::nullopt;
      // Minimum and absolute difference let the two corners come in any order, as SVG does not
      // draw a rectangle of negative size.
      body += "<rect x=\"" + num(std::min(ax, bx)) + "\" y=\"" + num(std::min(ay, by)) + "\" width=\"" +
              num(std::fabs(bx - ax)) + "\" height=\"" + num(std::fabs(by - ay)) + "\" rx=\"" + num(3.2f * g.sw) +
              "\" fill=\"none\" stroke=\"" + color + "\" stroke-width=\"" + num(g.sw) + "\" filter=\"url(#sh)\"/>";
    } else if (a.kind == "arrow") {
      if (!safe_color(color)) return std::nullopt;
      float dx = bx - ax, dy = by - ay;
      // The lower limit of 1 avoids a division by zero when both ends coincide; the direction is
      // then (0, 0) and the head shrinks to a point.
      float len = std::max(std::sqrt(dx * dx + dy * dy), 1.0f);
      float ux = dx / len, uy = dy / len;
      float hl = 5.2f * g.sw;
      // The shaft stops at the base of the head, so its round cap does not stick out past the tip.
      // From (0, 0) to (100, 0) with stroke 5 the head is 26 long, the base is at (74, 0) and its
      // corners at 10.92 on either side.
      float cx = bx - ux * hl, cy = by - uy * hl;
      // The head is a triangle whose half-width is 0.42 of its length.
      float nx = -uy * hl * 0.42f, ny = ux * hl * 0.42f;
      // Shaft and head share one filtered group, so they cast a single shadow and the head throws
      // none onto the shaft.
      body += "<g filter=\"url(#sh)\"><line x1=\"" + num(ax) + "\" y1=\"" + num(ay) + "\" x2=\"" + num(cx) +
              "\" y2=\"" + num(cy) + "\" stroke=\"" + color + "\" stroke-width=\"" + num(g.sw) +
              "\" stroke-linecap=\"round\"/>\n<path d=\"M " + num(bx) + " " + num(by) + " L " + num(cx + nx) + " " +
              num(cy + ny) + " L " + num(cx - nx) + " " + num(cy - ny) + " Z\" fill=\"" + color + "\"/></g>";
    } else if (a.kind == "text") {
      std::string_view words = trim(a.text);
      // Blank text is dropped before its colour is looked at, so a bad colour on an empty mark
      // does not refuse the document.
      if (words.empty()) continue;
      if (!safe_color(color)) return std::nullopt;
      body += "<text x=\"" + num(ax) + "\" y=\"" + num(ay) + "\" font-family=\"" + std::string(kFontFamily) +
              "\" font-size=\"" + num(g.fs) + "\" font-weight=\"500\" letter-spacing=\"" + num(-0.012f * g.fs) +
              "\" fill=\"" + color + "\" filter=\"url(#sh)\">" + font::esc(words) + "</text>";
    } else if (a.kind == "badge") {
      std::string_view label = trim(a.text);
      if (label.empty()) continue;
      if (!safe_color(color)) return std::nullopt;
      // The mark's first point is the centre of the circle. SVG places text by its baseline, so
      // the label is moved down to look centred: with font size 33.6 the radius is 30.9 and the
      // shift 12.1.
      body += "<g filter=\"url(#sh)\"><circle cx=\"" + num(ax) + "\" cy=\"" + num(ay) + "\" r=\"" +
              num(0.92f * g.fs) + "\" fill=\"" + color + "\"/>\n<text x=\"" + num(ax) + "\" y=\"" +
              num(ay + 0.36f * g.fs) + "\" font-family=\"" + std::string(kFontFamily) + "\" font-size=\"" +
              num(1.02f * g.fs) + "\" font-weight=\"600\" text-anchor=\"middle\" fill=\"" + label_color(color) +
              "\">" + font::esc(label) + "</text></g>";
    }
  }
  std::string w = std::to_string(g.width), h = std::to_string(g.height);
  // The view box equals the pixel size, so one unit is one pixel. The filter area reaches 40% past
  // each side of a mark to leave room for the blurred shadow.
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + w + "\" height=\"" + h + "\" viewBox=\"0 0 " + w +
         " " + h + "\">\n<defs><filter id=\"sh\" x=\"-40%\" y=\"-40%\" width=\"180%\" height=\"180%\">\n" +
         "<feDropShadow dx=\"0\" dy=\"" + num(0.55f * g.sw) + "\" stdDeviation=\"" + num(1.1f * g.sw) +
         "\" flood-color=\"#000000\" flood-opacity=\"0.32\"/>\n</filter></defs>" + body + "</svg>";
}

// librsvg 2.54 draws nothing at all for an element filtered by feDropShadow, so
// every mark would vanish. The document keeps its shadow element; only the copy
// handed to the renderer spells it out as its defined equivalent.
std::string without_drop_shadow(std::string svg, const Geometry& g) {
  // svg_for writes the definitions before the marks, so the first match is the shadow element and
  // never something from a mark.
  size_t at = svg.find("<feDropShadow ");
  if (at == std::string::npos) return svg;
  size_t end = svg.find("/>", at);
  if (end == std::string::npos) return svg;
  // These factors must stay equal to those in svg_for, or the drawn shadow would differ from the
  // one the document describes.
  std::string dy = num(0.55f * g.sw), sd = num(1.1f * g.sw);
  // The steps blur the mark's alpha, shift it, cut the flood colour to that shape and lay the mark
  // itself on top. Inputs left out take the result of the step before.
  std::string chain = "<feGaussianBlur in=\"SourceAlpha\" stdDeviation=\"" + sd +
                      "\"/><feOffset dx=\"0\" dy=\"" + dy +
                      "\" result=\"off\"/><feFlood flood-color=\"#000000\" flood-opacity=\"0.32\"/>"
                      "<feComposite in2=\"off\" operator=\"in\"/>"
                      "<feMerge><feMergeNode/><feMergeNode in=\"SourceGraphic\"/></feMerge>";
  svg.replace(at, end + 2 - at, chain);
  return svg;
}

void redact(Rgba& pic, const Ann& a, const Geometry& g) {
  // Negative values are raised to 0 before the cast, because converting a negative float to
  // unsigned is undefined: -3.7 gives 0, 12.9 gives 12.
  auto floor_pos = [](float v) { return static_cast<uint32_t>(std::max(0.0f, v)); };
  uint32_t left = floor_pos(g.X(std::min(a.x0, a.x1))), top = floor_pos(g.Y(std::min(a.y0, a.y1)));
  uint32_t right = floor_pos(g.X(std::max(a.x0, a.x1))), bottom = floor_pos(g.Y(std::max(a.y0, a.y1)));
  // With a window of non-negative size the sorted corners keep right and bottom at least left and
  // top, so the unsigned differences do not wrap. A click without a drag still covers kMinRedact
  // pixels each way.
  uint32_t w = std::max(right - left, kMinRedact), h = std::max(bottom - top, kMinRedact);
  // A region reaching past the edge is left out rather than cut.
  if (static_cast<uint64_t>(left) + w > pic.width || static_cast<uint64_t>(top) + h > pic.height) return;

  Rgba region;
  region.width = w;
  region.height = h;
  region.px.resize(static_cast<size_t>(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    std::memcpy(&region.px[static_cast<size_t>(y) * w * 4], &pic.px[(static_cast<size_t>(top + y) * pic.width + left) * 4],
                static_cast<size_t>(w) * 4);
  // Each pixel of the small copy averages about one block: 200 by 50 with block 17 becomes 11 by
  // 2. The limit of 1 keeps a region smaller than a block from shrinking to nothing.
  auto small = resample_linear(region, std::max(w / g.block, 1u), std::max(h / g.block, 1u));
  if (!small) return;
  // Nearest-neighbour back up: flat blocks, alpha included.
  for (uint32_t y = 0; y < h; ++y) {
    // With h = 50 and a small height of 2, rows 0 to 24 read row 0 and rows 25 to 49 read row 1.
    // As y is below h, the result stays below the small height.
    uint32_t sy = static_cast<uint32_t>(static_cast<uint64_t>(y) * small->height / h);
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t sx = static_cast<uint32_t>(static_cast<uint64_t>(x) * small->width / w);
      std::memcpy(&pic.px[(static_cast<size_t>(top + y) * pic.width + left + x) * 4],
                  &small->px[(static_cast<size_t>(sy) * small->width + sx) * 4], 4);
    }
  }
}

// Renders the overlay and draws it "over" the picture. False when the document is
// refused or the layer cannot be made.
bool draw_overlay(Rgba& pic, const std::string& svg) {
  GError* err = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &err);
  if (!handle) {
    if (err) g_error_free(err);
    return false;
  }
  cairo_surface_t* layer =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(pic.width), static_cast<int>(pic.height));
  // Cairo reports failure through the status of a surface object, not a null pointer, so the
  // failed surface is destroyed as well.
  if (cairo_surface_status(layer) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(layer);
    g_object_unref(handle);
    return false;
  }
  cairo_t* cr = cairo_create(layer);
  RsvgRectangle viewport{0, 0, static_cast<double>(pic.width), static_cast<double>(pic.height)};
  bool drawn = rsvg_handle_render_document(handle, cr, &viewport, &err);
  if (err) g_error_free(err);
  cairo_destroy(cr);
  g_object_unref(handle);
  if (!drawn) {
    cairo_surface_destroy(layer);
    return false;
  }
  // Cairo requires a flush before its pixels are read directly, so that pending drawing has
  // reached memory.
  cairo_surface_flush(layer);
  const uint8_t* data = cairo_image_surface_get_data(layer);
  // The stride is in bytes and may exceed four times the width, so rows are found through it.
  int stride = cairo_image_surface_get_stride(layer);
  for (uint32_t y = 0; y < pic.height; ++y) {
    const uint32_t* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
    uint8_t* d = &pic.px[static_cast<size_t>(y) * pic.width * 4];
    for (uint32_t x = 0; x < pic.width; ++x, d += 4) {
      // ARGB32 is a 32-bit word in the machine's byte order with alpha on top, so the shifts hold
      // on either byte order.
      uint32_t v = row[x];
      uint32_t la = v >> 24;
      // Uncovered pixels stay exactly as they were, and a layer alpha above zero also keeps the
      // division by oa below defined.
      if (la == 0) continue;
      // The layer is premultiplied, the picture straight.
      float a = la / 255.0f, da = d[3] / 255.0f;
      float oa = a + da * (1.0f - a);
      float lc[3] = {static_cast<float>((v >> 16) & 0xFF), static_cast<float>((v >> 8) & 0xFF),
                     static_cast<float>(v & 0xFF)};
      for (int c = 0; c < 3; ++c) {
        // The layer's colour already contains its alpha, so only the picture's share is weighted.
        // Red 128 at alpha 128 over an opaque 200 gives 128 + 200 * 0.498 = 227.6, stored as 228.
        float out = (lc[c] + d[c] * da * (1.0f - a)) / oa;
        d[c] = static_cast<uint8_t>(std::clamp(std::round(out), 0.0f, 255.0f));
      }
      d[3] = static_cast<uint8_t>(std::clamp(std::round(oa * 255.0f), 0.0f, 255.0f));
    }
  }
  cairo_surface_destroy(layer);
  return true;
}

}  // namespace

std::optional<std::vector<Ann>> read_anns(std::string_view json) {
  AnnReader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(json.begin(), json.end(), &reader);
  } catch (const nlohmann::json::exception&) {
    ok = false;
  }
  // An empty array is a valid, empty list; nothing is returned for broken JSON or a refused
  // record, even if earlier records were good.
  if (!ok || !reader.done) return std::nullopt;
  // A member of a local is not moved on return by itself, so the explicit move saves copying the
  // list.
  return std::move(reader.anns);
}

std::optional<std::string> annotation_svg(const std::vector<Ann>& anns, uint32_t width, uint32_t height,
                                          CaptureWindow window) {
  // This text keeps the feDropShadow element; only annotate swaps it, just before rendering.
  return svg_for(anns, geometry(width, height, window));
}

std::optional<std::string> annotate(std::string_view bytes, const std::vector<Ann>& anns, CaptureWindow window) {
  // Without marks the input comes back byte for byte, neither decoded nor re-encoded.
  if (anns.empty()) return std::string(bytes);
  auto pic = decode_rgba(bytes);
  if (!pic) return std::nullopt;
  Geometry g = geometry(pic->width, pic->height, window);
  // The document is built before any pixel changes, so a refused colour ends the call before the
  // redaction work. Redactions do not depend on it otherwise.
  auto svg = svg_for(anns, g);
  if (!svg) return std::nullopt;
  // Every redaction first, so that the drawn marks lie on top of all of them.
  for (const Ann& a : anns)
    if (a.kind == "redact") redact(*pic, a, g);
  if (!draw_overlay(*pic, without_drop_shadow(*svg, g))) return std::nullopt;
  return encode_png(*pic);
}

}  // namespace capture
