// The contact sheet; see export_sheet.hpp. Pictures are opened lazily for their
// sizes, so the layout costs a header read each; the pixels are decoded only
// inside the worker that resizes them into their cell, which keeps about one
// picture per worker in memory instead of all of them at full size at once.
#include "export/export_sheet.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <vips/vips8>

#include "base/logger.hpp"
#include "base/util.hpp"
#include "export/export_encode.hpp"
#include "library/browse.hpp"
#include "media/thumbs.hpp"

namespace export_ {

using vips::VImage;

namespace {

constexpr std::string_view kTarget = "Corvane::export";
// Stored files read directly; other formats show through their thumbnails.
constexpr std::string_view kDirectExts[] = {"jpg", "jpeg", "png", "gif", "bmp", "tif", "tiff", "webp"};

std::string ext_of(const fs::path& p) {
  const std::string e = p.extension().string();
  return util::ascii_lower(e.empty() ? e : e.substr(1));
}

struct Source {
  fs::path file;
  VImage header;  // opened lazily: only the header has been read
};

std::optional<Source> open_first(const fs::path& root, const std::string& hash, const std::string& rel) {
  std::vector<fs::path> candidates;
  const auto stored = util::vault_file(root, rel);
  const bool direct = stored && std::find(std::begin(kDirectExts), std::end(kDirectExts), ext_of(*stored)) !=
                                    std::end(kDirectExts);
  if (direct) candidates.push_back(*stored);
  if (util::is_digest(hash)) {
    candidates.push_back(thumbs::thumb_path(root / "thumbs", hash, "preview"));
    candidates.push_back(thumbs::thumb_path(root / "thumbs", hash, "grid"));
  }
  if (stored && !direct) candidates.push_back(*stored);
  for (const fs::path& c : candidates) {
    std::error_code ec;
    if (!fs::exists(c, ec)) continue;
    auto img = thumbs::decode_file(c, ext_of(c));
    if (img && img->width() > 0) return Source{c, *img};
  }
  return std::nullopt;
}

// The cell's pixels, w × h as 8-bit RGB. libvips's thumbnail shrinks a JPEG
// while decoding it (block shrink to at most half the step, then Lanczos3 to
// the exact size), so a 12-megapixel photo never sits in memory whole; the
// bytes go in as a buffer because a file name ending in "[…]" would be read as
// load options. A picture the thumbnail cannot take is resized from the full
// decode instead.
VImage render_cell(const Source& source, int w, int h) {
  VImage img;
  try {
    auto bytes = util::read_file(source.file);
    if (!bytes) throw vips::VError(bytes.error());
    VipsBlob* blob = vips_blob_copy(bytes->data(), bytes->size());
    try {
      img = VImage::thumbnail_buffer(blob, w, VImage::option()
                                                  ->set("height", h)
                                                  ->set("size", VIPS_SIZE_FORCE)
                                                  ->set("no_rotate", true));
    } catch (...) {
      vips_area_unref(VIPS_AREA(blob));
      throw;
    }
    vips_area_unref(VIPS_AREA(blob));
  } catch (const vips::VError&) {
    vips_error_clear();
    img = source.header.resize(double(w) / source.header.width(), VImage::option()
                                                                      ->set("vscale", double(h) / source.header.height())
                                                                      ->set("kernel", VIPS_KERNEL_LANCZOS3));
  }
  if (img.width() != w || img.height() != h)
    img = img.embed(0, 0, w, h, VImage::option()->set("extend", VIPS_EXTEND_COPY));
  img = to_rgba8(img);
  return img.extract_band(0, VImage::option()->set("n", 3)).copy_memory();
}

}  // namespace

int target_row_height(size_t count) {
  if (count <= 1) return 1400;
  if (count == 2) return 900;
  if (count <= 6) return 640;
  return 480;
}

SheetLayout layout_sheet(std::span<const std::pair<int, int>> sizes) {
  struct Row {
    std::vector<size_t> items;
    double height = 0;
  };
  const double target = target_row_height(sizes.size());
  std::vector<double> aspect;
  for (auto [w, h] : sizes) aspect.push_back(double(w) / double(std::max(h, 1)));

  std::vector<Row> rows;
  Row current;
  double sum = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    current.items.push_back(i);
    sum += aspect[i];
    const double gaps = double(current.items.size() - 1) * kSheetGap;
    if (target * sum + gaps >= kSheetContent) {
      current.height = (kSheetContent - gaps) / sum;
      rows.push_back(std::move(current));
      current = Row{};
      sum = 0;
    }
  }
  if (!current.items.empty()) {
    const double gaps = double(current.items.size() - 1) * kSheetGap;
    current.height = std::min(target, (kSheetContent - gaps) / sum);
    rows.push_back(std::move(current));
  }

  SheetLayout out;
  out.cells.resize(sizes.size());
  int total = 0;
  for (const Row& r : rows) total += int(std::lround(r.height));
  out.height = total + kSheetGap * int(rows.size()) + 60;
  int y = kSheetMargin;
  for (const Row& r : rows) {
    const int h = int(std::lround(r.height));
    int x = kSheetMargin;
    for (size_t i : r.items) {
      const int w = int(std::lround(r.height * aspect[i]));
      const Cell cell{x, y, std::max(w, 1), std::max(h, 1)};
      if (cell.x + cell.width <= kSheetWidth && cell.y + cell.height <= out.height) out.cells[i] = cell;
      x += w + kSheetGap;
    }
    y += h + kSheetGap;
  }
  return out;
}

std::expected<std::string, std::string> export_contact_sheet(AppState& state, std::vector<int64_t> asset_ids,
                                                             std::string path, bool dark) {
  if (asset_ids.empty()) return std::unexpected(std::string("Nothing selected."));
  std::vector<std::pair<std::string, std::string>> items;  // hash, path
  {
    auto conn = state.reader->lock();
    auto st = conn->prepare(fmt::format("SELECT id, hash, path FROM assets WHERE id IN ({})", browse::ids_sql(asset_ids)));
    if (!st) return std::unexpected(st.error());
    std::map<int64_t, std::pair<std::string, std::string>> found;
    while (true) {
      auto has = st->step();
      if (!has || !*has) break;
      found.emplace(st->column_int64(0), std::pair{st->column_text(1), st->column_text(2)});
    }
    for (int64_t id : asset_ids) {
      auto it = found.find(id);
      if (it == found.end()) continue;
      items.push_back(std::move(it->second));
      found.erase(it);
    }
  }

  thumbs::init_vips();
  std::vector<Source> sources;
  for (const auto& [hash, rel] : items)
    if (auto s = open_first(state.root, hash, rel)) sources.push_back(std::move(*s));
  if (sources.empty()) return std::unexpected(std::string("No preview to lay out."));

  std::vector<std::pair<int, int>> sizes;
  for (const Source& s : sources) sizes.emplace_back(s.header.width(), s.header.height());
  const SheetLayout layout = layout_sheet(sizes);

  const uint8_t* ground = dark ? kDarkGround : kLightGround;
  std::vector<uint8_t> sheet(size_t(kSheetWidth) * size_t(layout.height) * 3);
  for (size_t i = 0; i < sheet.size(); i += 3) std::memcpy(&sheet[i], ground, 3);

  // Cells never overlap, so the workers write the sheet side by side.
  tbb::parallel_for(size_t(0), sources.size(), [&](size_t i) {
    const Cell& cell = layout.cells[i];
    if (cell.width == 0) return;
    try {
      const VImage px = render_cell(sources[i], cell.width, cell.height);
      const auto* src = static_cast<const uint8_t*>(px.data());
      const size_t row = size_t(cell.width) * 3;
      for (int y = 0; y < cell.height; ++y)
        std::memcpy(&sheet[(size_t(cell.y + y) * kSheetWidth + size_t(cell.x)) * 3], src + size_t(y) * row, row);
    } catch (const vips::VError& e) {
      // A picture whose header read but whose pixels do not leaves its cell empty.
      logger::warn(kTarget, "contact sheet: {} could not be drawn: {}", sources[i].file.string(),
                   util::trim_space(e.what()));
    }
    sources[i].header = VImage();  // its decoded pixels go with it
  });

  VImage out = VImage::new_from_memory(sheet.data(), sheet.size(), kSheetWidth, layout.height, 3, VIPS_FORMAT_UCHAR)
                   .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  const fs::path dest(path);
  auto tmp = create_temp_sibling(dest);
  if (!tmp) return std::unexpected(tmp.error());
  std::expected<void, std::string> saved;
  try {
    saved = save_by_extension(out, dest, *tmp);
  } catch (const vips::VError& e) {
    saved = std::unexpected(std::string(util::trim_space(e.what())));
  }
  if (!saved) {
    std::error_code ec;
    fs::remove(*tmp, ec);
    return std::unexpected(saved.error());
  }
  if (auto done = commit_temp(*tmp, dest); !done) return std::unexpected(done.error());
  return util::utf8_lossy(dest.string());
}

}  // namespace export_
