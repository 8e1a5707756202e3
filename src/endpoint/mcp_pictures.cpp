// Pictures for agents: the best stored picture of an item, contact sheets and
// JPEG image blocks. Only files of the vault are read; the catalog is not
// touched.
//
// A picture's path comes from the catalog, which vault sync fills from metadata
// files another device wrote, so each candidate is resolved on disk (links
// followed) and read only when it still lies inside the vault.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <vips/vips8>

#include "base/base64.hpp"
#include "base/util.hpp"
#include "endpoint/mcp_read.hpp"
#include "import/import.hpp"
#include "media/thumbs.hpp"

namespace mcp {

using vips::VImage;

namespace {

namespace fs = std::filesystem;

struct Candidate {
  fs::path path;
  std::string ext;  // lower-case, no dot: it chooses the decoder
};

// Preview, grid thumbnail, stored file: the order in which they are tried.
std::vector<Candidate> candidates(const AppState& state, const browse::AssetDto& item) {
  std::vector<fs::path> paths;
  if (auto grid = asset_thumb_abs(state.root, item)) {
    std::string preview = grid->string();
    constexpr std::string_view kGrid = "_grid.jpg";
    if (auto at = preview.rfind(kGrid); at != std::string::npos) {
      preview.replace(at, kGrid.size(), "_preview.jpg");
      paths.emplace_back(preview);
    }
    paths.push_back(*grid);
  }
  if (auto stored = util::vault_file(state.root, item.rel)) paths.push_back(*stored);
  std::vector<Candidate> out;
  for (fs::path& p : paths) {
    std::string ext = p.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    out.push_back({std::move(p), util::ascii_lower(ext)});
  }
  return out;
}

// The file behind `path` when it is a regular file inside the vault, links
// resolved; nothing for a missing file or one that lies elsewhere.
std::optional<fs::path> inside_vault(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  const fs::path real = fs::canonical(path, ec);
  if (ec || !fs::is_regular_file(real, ec) || !util::lexically_within(real_root, real)) return std::nullopt;
  return real;
}

bool is_jpeg(std::string_view ext) { return ext == "jpg" || ext == "jpeg" || ext == "jpe" || ext == "jfif"; }

// Opens `c` for its header; the pixels are read when first used. Nothing when
// the decoder refuses the file or the picture is too large to decode.
std::optional<VImage> open_header(const fs::path& file, std::string_view ext) {
  auto img = thumbs::decode_file(file, ext);
  if (!img) return std::nullopt;
  if (uint64_t(img->width()) * uint64_t(img->height()) > kMaxPicturePixels) return std::nullopt;
  return std::move(*img);
}

// 8-bit sRGB, three bands. Alpha is dropped, not blended: a transparent pixel
// shows the colour it stores.
VImage rgb8(VImage img) {
  if (img.interpretation() != VIPS_INTERPRETATION_sRGB || img.format() != VIPS_FORMAT_UCHAR) {
    try {
      img = img.colourspace(VIPS_INTERPRETATION_sRGB);
    } catch (const vips::VError&) {
      vips_error_clear();  // an interpretation libvips cannot convert: take the bands as they are
    }
  }
  if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
  if (img.bands() <= 2) {
    const VImage grey = img.extract_band(0);
    img = grey.bandjoin({grey, grey});
  }
  if (img.bands() > 3) img = img.extract_band(0, VImage::option()->set("n", 3));
  return img.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// jpegload's shrink-on-load factor for fitting a `w` × `h` picture into a
// `box`: a block shrink to at least twice the target, leaving the final
// factor of two or more to Lanczos so the cell is not over-sharpened (the
// choice libvips's own thumbnailer makes).
int jpeg_shrink(int w, int h, int box) {
  const double shrink = double(std::max(w, h)) / box;
  if (shrink >= 16) return 8;
  if (shrink >= 8) return 4;
  if (shrink >= 4) return 2;
  return 1;
}

// The picture of `item` fitted into `box` × `box` as 8-bit RGB in memory, or
// nothing when no candidate can be read.
std::optional<VImage> cell_picture(const AppState& state, const browse::AssetDto& item, int box) {
  for (const Candidate& c : candidates(state, item)) {
    auto file = inside_vault(state.root, c.path);
    if (!file) continue;
    try {
      auto header = open_header(*file, c.ext);
      if (!header) continue;
      const thumbs::Size upright = thumbs::upright_size(*header);
      if (upright.width < 1 || upright.height < 1) continue;
      const thumbs::Size target = thumbs::fit(upright.width, upright.height, box);
      VImage img = *header;
      if (const int k = jpeg_shrink(upright.width, upright.height, box); k > 1 && is_jpeg(c.ext))
        img = VImage::jpegload(file->c_str(), VImage::option()->set("shrink", k)->set("access", VIPS_ACCESS_SEQUENTIAL));
      img = img.autorot();
      img = rgb8(img.resize(double(target.width) / img.width(),
                            VImage::option()
                                ->set("vscale", double(target.height) / img.height())
                                ->set("kernel", VIPS_KERNEL_LANCZOS3)));
      return img.copy_memory();
    } catch (const vips::VError&) {
      vips_error_clear();
    }
  }
  return std::nullopt;
}

// The label font: seven rows of five dots, the bit of value 16 leftmost.
constexpr uint8_t kGlyphs[11][7] = {
    {0x0A, 0x0A, 0x1F, 0x0A, 0x1F, 0x0A, 0x0A},  // #
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E},  // 0
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},  // 1
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F},  // 2
    {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},  // 3
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02},  // 4
    {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},  // 5
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E},  // 6
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},  // 7
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E},  // 8
    {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},  // 9
};

const uint8_t* glyph(char ch) {
  if (ch == '#') return kGlyphs[0];
  if (ch >= '0' && ch <= '9') return kGlyphs[1 + (ch - '0')];
  return nullptr;
}

constexpr int64_t kGutter = 8;     // left of and above each picture
constexpr int64_t kLabelBand = 30;  // below each row of cells
constexpr int64_t kAdvance = 12;    // label glyph to glyph
constexpr int64_t kDot = 2;         // one font dot is a 2 × 2 square

void put(Sheet& sheet, int64_t x, int64_t y, const uint8_t colour[3]) {
  if (x < 0 || y < 0 || x >= int64_t(sheet.width) || y >= int64_t(sheet.height)) return;
  std::memcpy(&sheet.rgb[(size_t(y) * sheet.width + size_t(x)) * 3], colour, 3);
}

void draw_label(Sheet& sheet, int64_t x0, int64_t y0, std::string_view label) {
  for (size_t g = 0; g < label.size(); ++g) {
    const uint8_t* rows = glyph(label[g]);
    if (!rows) continue;
    for (int64_t m = 0; m < 7; ++m)
      for (int64_t k = 0; k < 5; ++k) {
        if (!(rows[m] & (0x10 >> k))) continue;
        const int64_t x = x0 + kAdvance * int64_t(g) + kDot * k, y = y0 + kDot * m;
        for (int64_t dy = 0; dy < kDot; ++dy)
          for (int64_t dx = 0; dx < kDot; ++dx) put(sheet, x + dx, y + dy, kLabelInk);
      }
  }
}

std::expected<Json, std::string> encode(const VImage& rgb, int quality) {
  try {
    void* data = nullptr;
    size_t size = 0;
    rgb.write_to_buffer(".jpg", &data, &size,
                        VImage::option()
                            ->set("Q", std::clamp(quality, 1, 100))
                            ->set("optimize_coding", false)
                            ->set("interlace", false)
                            ->set("strip", true));
    std::string bytes(static_cast<const char*>(data), size);
    g_free(data);
    return Json{{"data", base64::encode(bytes)}, {"mimeType", "image/jpeg"}, {"type", "image"}};
  } catch (const vips::VError& e) {
    std::string text = e.what();
    vips_error_clear();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return std::unexpected(text.empty() ? std::string("The picture could not be encoded") : text);
  }
}

}  // namespace

std::expected<media::Picture, std::string> load_picture(AppState& state, const browse::AssetDto& item) {
  for (const Candidate& c : candidates(state, item)) {
    auto file = inside_vault(state.root, c.path);
    if (!file) continue;
    try {
      auto header = open_header(*file, c.ext);
      if (!header) continue;
      // Decoding here rather than on first use lets a damaged file fall through
      // to the next candidate.
      return header->autorot().copy_memory();
    } catch (const vips::VError&) {
      vips_error_clear();
    }
  }
  return std::unexpected(fmt::format("no picture available for item {}", item.id));
}

std::expected<media::Picture, std::string> shrink_to_fit(const media::Picture& picture, int box) {
  thumbs::init_vips();
  try {
    const VImage rgb = rgb8(picture).copy_memory();
    const int w = rgb.width(), h = rgb.height();
    if (std::max(w, h) <= box) return rgb;
    const thumbs::Size t = thumbs::fit(w, h, box);
    // Source column x and row y fall on target column x·tw/w and row y·th/h, so
    // every source pixel counts once and a block's average is its target.
    std::vector<int> col(size_t(w), 0);
    for (int x = 0; x < w; ++x) col[size_t(x)] = int(int64_t(x) * t.width / w);
    std::vector<uint64_t> sum(size_t(t.width) * 3), count(size_t(t.width));
    std::vector<uint8_t> out(size_t(t.width) * size_t(t.height) * 3);
    const auto* src = static_cast<const uint8_t*>(rgb.data());
    int y = 0;
    for (int ty = 0; ty < t.height; ++ty) {
      std::fill(sum.begin(), sum.end(), 0);
      std::fill(count.begin(), count.end(), 0);
      for (; y < h && int64_t(y) * t.height / h == ty; ++y) {
        const uint8_t* row = src + size_t(y) * size_t(w) * 3;
        for (int x = 0; x < w; ++x) {
          const size_t tx = size_t(col[size_t(x)]);
          sum[tx * 3] += row[x * 3];
          sum[tx * 3 + 1] += row[x * 3 + 1];
          sum[tx * 3 + 2] += row[x * 3 + 2];
          ++count[tx];
        }
      }
      uint8_t* dst = &out[size_t(ty) * size_t(t.width) * 3];
      for (size_t tx = 0; tx < size_t(t.width); ++tx)
        for (size_t b = 0; b < 3; ++b)
          dst[tx * 3 + b] = count[tx] ? uint8_t((sum[tx * 3 + b] + count[tx] / 2) / count[tx]) : 0;
    }
    VipsImage* raw = vips_image_new_from_memory_copy(out.data(), out.size(), t.width, t.height, 3, VIPS_FORMAT_UCHAR);
    if (!raw) throw vips::VError();
    return VImage(raw).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  } catch (const vips::VError& e) {
    std::string text = e.what();
    vips_error_clear();
    return std::unexpected(text);
  }
}

Sheet contact_sheet(AppState& state, const std::vector<browse::AssetDto>& items, uint32_t columns, uint32_t cell) {
  thumbs::init_vips();
  const int64_t c = std::max<uint32_t>(columns, 1), s = cell;
  const int64_t rows = (int64_t(items.size()) + c - 1) / c;
  Sheet sheet;
  sheet.width = uint32_t(c * (s + kGutter) + kGutter);
  sheet.height = uint32_t(rows * (s + kLabelBand) + kGutter);
  sheet.rgb.resize(size_t(sheet.width) * sheet.height * 3);
  for (size_t i = 0; i < sheet.rgb.size(); i += 3) std::memcpy(&sheet.rgb[i], kSheetBackground, 3);

  for (size_t i = 0; i < items.size(); ++i) {
    const int64_t x0 = int64_t(i) % c * (s + kGutter) + kGutter;
    const int64_t y0 = int64_t(i) / c * (s + kLabelBand);
    if (s > 0)
      if (auto pic = cell_picture(state, items[i], int(s))) {
        const int64_t w = std::min<int64_t>(pic->width(), s), h = std::min<int64_t>(pic->height(), s);
        const auto* src = static_cast<const uint8_t*>(pic->data());
        const int64_t left = x0 + (s - w) / 2, top = y0 + kGutter + (s - h) / 2;
        for (int64_t y = 0; y < h; ++y)
          std::memcpy(&sheet.rgb[(size_t(top + y) * sheet.width + size_t(left)) * 3],
                      src + size_t(y) * size_t(pic->width()) * 3, size_t(w) * 3);
      }
    draw_label(sheet, x0, y0 + s + 12, fmt::format("#{}", items[i].id));
  }
  return sheet;
}

std::expected<Json, std::string> jpeg_content(const media::Picture& picture, int quality) {
  thumbs::init_vips();
  try {
    return encode(rgb8(picture), quality);
  } catch (const vips::VError& e) {
    std::string text = e.what();
    vips_error_clear();
    return std::unexpected(text);
  }
}

std::expected<Json, std::string> jpeg_content(const Sheet& sheet, int quality) {
  thumbs::init_vips();
  if (sheet.width == 0 || sheet.height == 0 || sheet.rgb.size() != size_t(sheet.width) * sheet.height * 3)
    return std::unexpected("The picture could not be encoded");
  // The image reads the sheet's buffer in place; it is encoded before the
  // sheet can go away.
  VImage img = VImage::new_from_memory(const_cast<uint8_t*>(sheet.rgb.data()), sheet.rgb.size(), int(sheet.width),
                                       int(sheet.height), 3, VIPS_FORMAT_UCHAR);
  return encode(img.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)), quality);
}

}  // namespace mcp
