// Font facts and specimen cards. The sfnt header and the few tables whose
// absence makes a font unusable (head, hhea, maxp) are checked by our own small
// reader first: its reason texts are the ones the user sees, and FreeType's
// error codes do not map onto them one to one. FreeType then reads names,
// character maps and advances; HarfBuzz shapes the card's lines and cairo
// draws them from this font's own face, so no system font is ever consulted.
#include "media/font.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_SFNT_NAMES_H
#include FT_TRUETYPE_TABLES_H
#include <glib.h>
#include <hb-ot.h>
#include <hb.h>
#include <vips/vips8>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "base/process.hpp"
#include "base/util.hpp"
#include "media/thumbs.hpp"

namespace font {

namespace {

constexpr std::string_view kUnreadable = "unreadable font: ";

// ---- our sfnt reader -----------------------------------------------------------------

uint16_t be16(std::span<const uint8_t> d, size_t at) { return uint16_t(d[at] << 8 | d[at + 1]); }
uint32_t be32(std::span<const uint8_t> d, size_t at) {
  return uint32_t(d[at]) << 24 | uint32_t(d[at + 1]) << 16 | uint32_t(d[at + 2]) << 8 | uint32_t(d[at + 3]);
}
constexpr uint32_t tag(const char (&t)[5]) {
  return uint32_t(uint8_t(t[0])) << 24 | uint32_t(uint8_t(t[1])) << 16 | uint32_t(uint8_t(t[2])) << 8 |
         uint32_t(uint8_t(t[3]));
}

struct Sfnt {
  std::map<uint32_t, std::span<const uint8_t>> tables;  // tables whose bytes lie inside the file
  uint16_t units_per_em = 0;
  uint16_t glyphs = 0;

  std::optional<std::span<const uint8_t>> table(uint32_t t) const {
    auto it = tables.find(t);
    if (it == tables.end()) return std::nullopt;
    return it->second;
  }
};

// Face 0's table directory and the three tables every face needs. The error
// is the reason text without the "unreadable font: " lead.
std::expected<Sfnt, std::string> read_sfnt(std::span<const uint8_t> d) {
  if (d.size() < 4) return std::unexpected("malformed font");
  size_t start = 0;
  const uint32_t magic = be32(d, 0);
  if (magic == tag("ttcf")) {
    if (d.size() < 12) return std::unexpected("malformed font");
    if (be32(d, 8) == 0) return std::unexpected("face index is out of bounds");
    if (d.size() < 16) return std::unexpected("malformed font");
    start = be32(d, 12);
    if (start >= d.size() || d.size() - start < 4) return std::unexpected("malformed font");
    const uint32_t inner = be32(d, start);
    if (inner != 0x00010000 && inner != tag("OTTO") && inner != tag("true")) return std::unexpected("unknown magic");
  } else if (magic != 0x00010000 && magic != tag("OTTO") && magic != tag("true")) {
    return std::unexpected("unknown magic");
  }
  if (d.size() - start < 12) return std::unexpected("malformed font");
  const size_t count = be16(d, start + 4);
  if ((d.size() - start - 12) / 16 < count) return std::unexpected("malformed font");
  Sfnt out;
  for (size_t i = 0; i < count; ++i) {
    const size_t rec = start + 12 + 16 * i;
    const uint64_t off = be32(d, rec + 8), len = be32(d, rec + 12);
    // A record pointing past the end makes that table absent, not the font.
    if (off + len > d.size()) continue;
    out.tables.emplace(be32(d, rec), d.subspan(size_t(off), size_t(len)));
  }
  // head: at least its 54 bytes, a units-per-em in the range the format
  // allows, and a known glyph-location format.
  auto head = out.table(tag("head"));
  if (!head || head->size() < 54) return std::unexpected("the head table is missing or malformed");
  out.units_per_em = be16(*head, 18);
  const uint16_t loca_format = be16(*head, 50);
  if (out.units_per_em < 16 || out.units_per_em > 16384 || loca_format > 1)
    return std::unexpected("the head table is missing or malformed");
  auto hhea = out.table(tag("hhea"));
  if (!hhea || hhea->size() < 36) return std::unexpected("the hhea table is missing or malformed");
  auto maxp = out.table(tag("maxp"));
  if (!maxp || maxp->size() < 6) return std::unexpected("the maxp table is missing or malformed");
  const uint32_t maxp_version = be32(*maxp, 0);
  out.glyphs = be16(*maxp, 4);
  if ((maxp_version != 0x00005000 && maxp_version != 0x00010000) || out.glyphs == 0)
    return std::unexpected("the maxp table is missing or malformed");
  return out;
}

// fvar with at least one axis (version 1.0 only: later majors are not ours to read).
bool has_axes(const Sfnt& s) {
  auto fvar = s.table(tag("fvar"));
  if (!fvar || fvar->size() < 16) return false;
  return be32(*fvar, 0) == 0x00010000 && be16(*fvar, 8) > 0;
}

}  // namespace

// ---- the parsed face ---------------------------------------------------------------

struct Face::Impl {
  std::vector<uint8_t> bytes;
  Sfnt sfnt;
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  std::vector<FT_CharMap> unicode_maps;  // Unicode-encoded character maps, in stored order

  ~Impl() {
    if (face) FT_Done_Face(face);
    if (lib) FT_Done_FreeType(lib);
  }

  // The glyph of code point `c` in the first Unicode map that has one; 0 for none.
  FT_UInt glyph(uint32_t c) {
    for (FT_CharMap m : unicode_maps) {
      if (face->charmap != m && FT_Set_Charmap(face, m) != 0) continue;
      if (FT_UInt g = FT_Get_Char_Index(face, c)) return g;
    }
    return 0;
  }
};

Face::Face(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Face::Face(Face&&) noexcept = default;
Face& Face::operator=(Face&&) noexcept = default;
Face::~Face() = default;

std::expected<Face, std::string> Face::open(std::span<const uint8_t> bytes) {
  auto impl = std::make_unique<Impl>();
  impl->bytes.assign(bytes.begin(), bytes.end());
  auto sfnt = read_sfnt(impl->bytes);
  if (!sfnt) return std::unexpected(std::string(kUnreadable) + sfnt.error());
  impl->sfnt = std::move(*sfnt);
  if (FT_Init_FreeType(&impl->lib) != 0) return std::unexpected(std::string(kUnreadable) + "malformed font");
  if (FT_New_Memory_Face(impl->lib, impl->bytes.data(), FT_Long(impl->bytes.size()), 0, &impl->face) != 0)
    return std::unexpected(std::string(kUnreadable) + "malformed font");
  for (FT_Int i = 0; i < impl->face->num_charmaps; ++i) {
    FT_CharMap m = impl->face->charmaps[i];
    if (m->platform_id == 0 || (m->platform_id == 3 && (m->encoding_id == 0 || m->encoding_id == 1 ||
                                                        m->encoding_id == 10)))
      impl->unicode_maps.push_back(m);
  }
  return Face(std::move(impl));
}

namespace {

// UTF-16BE to UTF-8; nothing on an unpaired surrogate. A trailing odd byte is
// not part of any code unit and is left out.
std::optional<std::string> utf16be(std::span<const uint8_t> d) {
  std::string out;
  for (size_t i = 0; i + 1 < d.size(); i += 2) {
    uint32_t c = be16(d, i);
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 3 >= d.size()) return std::nullopt;
      const uint32_t lo = be16(d, i + 2);
      if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
      c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    char buf[6];
    const int n = g_unichar_to_utf8(gunichar(c), buf);
    out.append(buf, size_t(n));
  }
  return out;
}

// Trims white space (Unicode's notion) from both ends of valid UTF-8.
std::string trim_unicode(const std::string& s) {
  const char* begin = s.c_str();
  const char* end = begin + s.size();
  while (begin < end && g_unichar_isspace(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  while (end > begin) {
    const char* prev = g_utf8_prev_char(end);
    if (!g_unichar_isspace(g_utf8_get_char(prev))) break;
    end = prev;
  }
  return std::string(begin, end);
}

struct Script {
  std::string_view name;
  std::array<uint32_t, 3> probes;  // 0 ends the list
};
constexpr Script kScripts[] = {
    {"Latin", {0x41, 0x7A, 0}},
    {"Latin extended", {0xE9, 0x151, 0x219}},
    {"Cyrillic", {0x411, 0x436, 0}},
    {"Greek", {0x3A9, 0x3C0, 0}},
    {"Hebrew", {0x5D0, 0, 0}},
    {"Arabic", {0x639, 0, 0}},
    {"Japanese", {0x3042, 0x6F22, 0}},
    {"Korean", {0xD55C, 0, 0}},
    {"Chinese", {0x6C49, 0, 0}},
    {"Thai", {0xE01, 0, 0}},
    {"Devanagari", {0x915, 0, 0}},
};

}  // namespace

std::optional<std::string> name(const Face& f, uint16_t id) {
  FT_Face face = f.impl().face;
  const FT_UInt count = FT_Get_Sfnt_Name_Count(face);
  for (FT_UInt i = 0; i < count; ++i) {
    FT_SfntName rec;
    if (FT_Get_Sfnt_Name(face, i, &rec) != 0) continue;
    if (rec.name_id != id) continue;
    const bool unicode = rec.platform_id == 0 || (rec.platform_id == 3 && (rec.encoding_id == 0 || rec.encoding_id == 1));
    if (!unicode) continue;
    auto text = utf16be(std::span<const uint8_t>(rec.string, rec.string_len));
    if (!text) return std::nullopt;
    std::string trimmed = trim_unicode(*text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
  }
  return std::nullopt;
}

std::expected<FontMeta, std::string> meta_from_bytes(std::span<const uint8_t> bytes) {
  auto opened = Face::open(bytes);
  if (!opened) return std::unexpected(opened.error());
  Face& f = *opened;
  Face::Impl& im = f.impl();
  FontMeta m;
  m.family = name(f, 16).or_else([&] { return name(f, 1); }).value_or("Unnamed");
  m.style = name(f, 17).or_else([&] { return name(f, 2); }).value_or("Regular");
  if (auto ps = name(f, 6)) {
    m.postscript = *ps;
  } else {
    for (char c : m.family)
      if (c != ' ') m.postscript += c;
  }
  m.designer = name(f, 9);
  m.foundry = name(f, 8);
  m.license = name(f, 13);
  m.version = name(f, 5);
  if (auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(im.face, FT_SFNT_OS2))) {
    m.weight = os2->usWeightClass;
    m.width = os2->usWidthClass >= 1 && os2->usWidthClass <= 9 ? os2->usWidthClass : 5;
    m.italic = (os2->fsSelection & 1) != 0;
  }
  // The post table is read raw: FreeType hands out an all-zero record when a
  // font has none, which reads the same as "upright, proportional".
  if (auto post = im.sfnt.table(tag("post")); post && post->size() >= 16) {
    if (be32(*post, 4) != 0) m.italic = true;
    m.monospaced = be32(*post, 12) != 0;
  }
  m.variable = has_axes(im.sfnt);
  m.glyphs = im.sfnt.glyphs;
  for (const Script& s : kScripts) {
    bool all = true;
    for (uint32_t c : s.probes)
      if (c && !im.glyph(c)) all = false;
    if (all) m.scripts.emplace_back(s.name);
  }
  return m;
}

std::string summary(const FontMeta& m) {
  std::string out = m.style;
  if (m.variable) out += " · variable";
  if (m.monospaced) out += " · monospaced";
  out += fmt::format(" · {} glyphs", m.glyphs);
  if (!m.scripts.empty()) out += " · " + fmt::format("{}", fmt::join(m.scripts, ", "));
  return out;
}

float fit(const Face& f, std::string_view text, float max_width, float max_size) {
  Face::Impl& im = f.impl();
  const uint16_t upem = im.sfnt.units_per_em;
  if (upem == 0) return max_size;
  uint64_t sum = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == gunichar(-1) || c == gunichar(-2)) break;
    p = g_utf8_next_char(p);
    const FT_UInt g = im.glyph(c);
    if (!g) continue;
    FT_Fixed adv = 0;
    if (FT_Get_Advance(im.face, g, FT_LOAD_NO_SCALE, &adv) == 0 && adv > 0) sum += uint64_t(adv);
  }
  const float width = float(sum) / float(upem);
  if (!(width > 0.0f)) return max_size;
  return std::max(8.0f, std::min(max_width / width, max_size));
}

std::string esc(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

Samples samples_for(const std::vector<std::string>& scripts) {
  auto has = [&](std::string_view n) { return std::find(scripts.begin(), scripts.end(), n) != scripts.end(); };
  if (has("Japanese")) return {"あア", "文字の見本 · あいうえお アイウエオ 0123456789"};
  if (has("Korean")) return {"한글", "글꼴 견본 · 가나다라마바사 0123456789"};
  if (has("Chinese")) return {"永字", "字體樣本 · 永東國酬愛靈 0123456789"};
  for (const auto& s : scripts)
    if (s.starts_with("Latin")) return {"Ag", "Hamburgefonstiv · abcdefghijklmnopqrstuvwxyz 0123456789"};
  if (has("Cyrillic")) return {"Яg", "Гамбург · абвгдежзиклмнопрстуф 0123456789"};
  if (has("Greek")) return {"Ωλ", "Τυπογραφία · αβγδεζηθικλμνξοπ 0123456789"};
  return {"01", "0123456789"};
}

// ---- the specimen card -------------------------------------------------------------

namespace {

constexpr int kCardWidth = 1200;
constexpr int kCardHeight = 900;
constexpr double kMarginX = 90;
// The text column: the card's width less the two margins. The family may take
// 82 % of it and the big sample 72 %, computed as the layout always has been,
// in single precision (836.39996 and 734.4).
constexpr float kColumn = 1020.0f;
constexpr float kFamilyWidth = kColumn * 0.82f;
constexpr float kBigWidth = kColumn * 0.72f;
constexpr float kFamilyMax = 96, kBigMax = 470, kLineMax = 33, kSubtitleSize = 30;

struct Rgb {
  double r, g, b;
};
constexpr Rgb hex(uint32_t v) { return {((v >> 16) & 255) / 255.0, ((v >> 8) & 255) / 255.0, (v & 255) / 255.0}; }

// cairo may keep a font face after its last user lets go of it; the FreeType
// face under it (and its library and bytes) must live exactly that long.
cairo_user_data_key_t kFaceOwner;

// One line of text shaped by HarfBuzz in font units and set with its baseline
// at (x, y) at `size` pixels per em.
void draw_line(cairo_t* cr, hb_font_t* hb, uint16_t upem, std::string_view text, double x, double y, double size,
               Rgb colour) {
  hb_buffer_t* buf = hb_buffer_create();
  hb_buffer_add_utf8(buf, text.data(), int(text.size()), 0, int(text.size()));
  hb_buffer_guess_segment_properties(buf);
  hb_shape(hb, buf, nullptr, 0);
  unsigned n = 0;
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &n);
  std::vector<cairo_glyph_t> glyphs(n);
  const double k = size / upem;
  double pen = 0;
  for (unsigned i = 0; i < n; ++i) {
    glyphs[i].index = info[i].codepoint;
    glyphs[i].x = x + (pen + pos[i].x_offset) * k;
    glyphs[i].y = y - pos[i].y_offset * k;
    pen += pos[i].x_advance;
  }
  hb_buffer_destroy(buf);
  cairo_set_font_size(cr, size);
  cairo_set_source_rgb(cr, colour.r, colour.g, colour.b);
  cairo_show_glyphs(cr, glyphs.data(), int(glyphs.size()));
}

}  // namespace

std::optional<media::Picture> render_specimen(const fs::path& path, const FontMeta& meta) {
  auto bytes = thumbs::read_regular_file(path);
  if (!bytes) return std::nullopt;
  auto opened = Face::open(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
  if (!opened) return std::nullopt;
  // From here the face is owned by its cairo font face (see kFaceOwner).
  auto* owner = new Face(std::move(*opened));
  Face::Impl& im = owner->impl();

  const Samples samples = samples_for(meta.scripts);
  const std::string subtitle = meta.variable ? meta.style + " · Variable" : meta.style;
  const float family_size = fit(*owner, meta.family, kFamilyWidth, kFamilyMax);
  const float big_size = fit(*owner, samples.big, kBigWidth, kBigMax);
  const float line_size = fit(*owner, samples.line, kColumn, kLineMax);

  cairo_font_face_t* cface = cairo_ft_font_face_create_for_ft_face(im.face, FT_LOAD_NO_HINTING);
  if (cairo_font_face_set_user_data(cface, &kFaceOwner, owner, [](void* p) { delete static_cast<Face*>(p); }) !=
      CAIRO_STATUS_SUCCESS) {
    cairo_font_face_destroy(cface);
    delete owner;
    return std::nullopt;
  }
  hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(im.bytes.data()), unsigned(im.bytes.size()),
                                   HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  hb_face_t* hface = hb_face_create(blob, 0);
  hb_font_t* hb = hb_font_create(hface);
  const uint16_t upem = im.sfnt.units_per_em;
  hb_font_set_scale(hb, upem, upem);

  // cairo draws straight into the buffer that becomes the picture: a card is
  // 4 MiB, and the repair pass draws many at once, so no copy is made of it.
  const int stride = kCardWidth * 4;
  const size_t bytes_len = size_t(stride) * kCardHeight;
  auto* pixels = static_cast<unsigned char*>(std::malloc(bytes_len));
  cairo_surface_t* surface =
      pixels ? cairo_image_surface_create_for_data(pixels, CAIRO_FORMAT_ARGB32, kCardWidth, kCardHeight, stride)
             : nullptr;
  std::optional<media::Picture> out;
  if (surface && cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS &&
      cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, kCardWidth) == stride) {
    cairo_t* cr = cairo_create(surface);
    cairo_font_options_t* opts = cairo_font_options_create();
    cairo_font_options_set_antialias(opts, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(opts, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(opts, CAIRO_HINT_METRICS_OFF);
    cairo_set_font_options(cr, opts);
    cairo_font_options_destroy(opts);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    const Rgb paper = hex(0xfaf8f3);
    cairo_set_source_rgb(cr, paper.r, paper.g, paper.b);
    cairo_rectangle(cr, 0, 0, kCardWidth, kCardHeight);
    cairo_fill(cr);
    cairo_set_font_face(cr, cface);
    draw_line(cr, hb, upem, meta.family, kMarginX, 172, family_size, hex(0x1d1c19));
    draw_line(cr, hb, upem, subtitle, kMarginX, 224, kSubtitleSize, hex(0xa8a294));
    draw_line(cr, hb, upem, samples.big, kMarginX, 640, big_size, hex(0x1d1c19));
    draw_line(cr, hb, upem, samples.line, kMarginX, 812, line_size, hex(0xb6b0a2));
    const bool drawn = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
    surface = nullptr;
    if (drawn) {
      // cairo's pixels are native-endian premultiplied ARGB words; the card is
      // opaque, so they become RGBA bytes in place without un-premultiplying.
      for (size_t i = 0; i < bytes_len; i += 4) {
        uint32_t v;
        std::memcpy(&v, pixels + i, 4);
        pixels[i] = uint8_t(v >> 16);
        pixels[i + 1] = uint8_t(v >> 8);
        pixels[i + 2] = uint8_t(v);
        pixels[i + 3] = 255;
      }
      thumbs::init_vips();
      try {
        vips::VImage img = vips::VImage::new_from_memory_steal(pixels, bytes_len, kCardWidth, kCardHeight, 4,
                                                               VIPS_FORMAT_UCHAR);
        pixels = nullptr;  // the picture owns them now
        out = img.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
      } catch (const vips::VError&) {
        out.reset();
      }
    }
  }
  if (surface) cairo_surface_destroy(surface);
  std::free(pixels);
  hb_font_destroy(hb);
  hb_face_destroy(hface);
  hb_blob_destroy(blob);
  cairo_font_face_destroy(cface);
  return out;
}

// ---- digests and the user's font folder ----------------------------------------------

std::optional<std::string> hash_file(const fs::path& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is then refused
  // as not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  XXH3_state_t* state = XXH3_createState();
  XXH3_64bits_reset(state);
  std::vector<char> buf(1 << 16);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    XXH3_64bits_update(state, buf.data(), size_t(n));
  }
  const uint64_t h = XXH3_64bits_digest(state);
  XXH3_freeState(state);
  ::close(fd);
  if (!ok) return std::nullopt;
  return fmt::format("{:016x}", h);
}

std::optional<fs::path> user_fonts_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return fs::path(xdg) / "fonts";
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return fs::path(home) / ".local" / "share" / "fonts";
}

namespace {

bool is_font_file_name(const fs::path& p) {
  std::string e = p.extension().string();
  if (e.empty()) return false;
  e = util::ascii_lower(e.substr(1));
  return e == "ttf" || e == "otf" || e == "ttc" || e == "otc";
}

// The entries directly in `dir` (links not followed into subfolders); an
// unreadable folder gives what could be listed before the failure.
std::expected<std::vector<fs::path>, std::string> list_dir(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return std::unexpected(fmt::format("{}: {}", dir.string(), ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  if (ec) return std::unexpected(fmt::format("{}: {}", dir.string(), ec.message()));
  return out;
}

// fontconfig keeps a cache per folder: refresh it so that other applications
// see the change at once. Called with an argument list; a system without
// fc-cache is fine (fontconfig rescans changed folders on its own).
constexpr double kFcCacheSeconds = 30;
void refresh_font_cache(const fs::path& dir) {
  for (const char* exe : {"/usr/bin/fc-cache", "/usr/local/bin/fc-cache"}) {
    std::error_code ec;
    if (!fs::exists(exe, ec)) continue;
    (void)process::run_with_timeout(process::Command{{exe, dir.string()}}, kFcCacheSeconds);
    return;
  }
}

}  // namespace

std::set<std::string> installed_hashes() {
  std::set<std::string> out;
  auto dir = user_fonts_dir();
  if (!dir) return out;
  auto entries = list_dir(*dir);
  if (!entries) return out;
  for (const auto& p : *entries) {
    if (!is_font_file_name(p)) continue;
    if (auto h = hash_file(p)) out.insert(std::move(*h));
  }
  return out;
}

std::string clean_base(std::string_view base) {
  std::string out;
  const char* p = base.data();
  const char* end = p + base.size();
  while (p < end) {
    const gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == gunichar(-1) || c == gunichar(-2)) {
      ++p;  // a stray byte is not a letter
      continue;
    }
    const char* next = g_utf8_next_char(p);
    if (g_unichar_isalnum(c) || c == '-' || c == '_') out.append(p, next);
    p = next;
  }
  return out.empty() ? std::string("Font") : out;
}

std::expected<fs::path, std::string> install(const fs::path& source, std::string_view base, std::string_view ext) {
  auto dir = user_fonts_dir();
  if (!dir) return std::unexpected("No home directory");
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", dir->string(), ec.message()));
  const std::string clean = clean_base(base);
  fs::path target = *dir / fmt::format("{}.{}", clean, ext);
  const auto src_hash = hash_file(source);
  if (fs::exists(fs::symlink_status(target, ec))) {
    if (hash_file(target) != src_hash) {
      // Without a digest of the source there is nothing to tell the copies
      // apart by, and the copy below fails on the unreadable source anyway.
      if (!src_hash) return std::unexpected(fmt::format("{}: could not be read", source.string()));
      target = *dir / fmt::format("{}-{}.{}", clean, src_hash->substr(0, 6), ext);
    }
  }
  // A link at the target is replaced, never written through.
  if (fs::is_symlink(fs::symlink_status(target, ec))) fs::remove(target, ec);
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", target.string(), ec.message()));
  refresh_font_cache(*dir);
  return target;
}

std::expected<int64_t, std::string> uninstall(std::string_view digest) {
  auto dir = user_fonts_dir();
  if (!dir) return std::unexpected("No home directory");
  auto entries = list_dir(*dir);
  if (!entries) return std::unexpected(entries.error());
  int64_t removed = 0;
  std::error_code ec;
  for (const auto& p : *entries) {
    auto h = hash_file(p);
    if (!h || *h != digest) continue;
    if (!fs::remove(p, ec) || ec) {
      if (removed) refresh_font_cache(*dir);
      return std::unexpected(fmt::format("{}: {}", p.string(), ec ? ec.message() : "could not be removed"));
    }
    ++removed;
  }
  if (removed) refresh_font_cache(*dir);
  return removed;
}

}  // namespace font
