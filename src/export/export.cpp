// The export encoders, exported file names and `export_assets`; see export.hpp.
// The catalog is read in one locked pass before any file work starts; each
// item is then decoded, fitted and encoded alone, so one picture (and its
// fitted copy) is held at a time.
#include "export/export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <thread>

// jpeglib.h wants size_t and FILE declared before it.
#include <jpeglib.h>

#include <avif/avif.h>
#include <fmt/format.h>
#include <libheif/heif.h>
#include <vips/vips8>

#include "base/logger.hpp"
#include "base/util.hpp"
#include "export/export_encode.hpp"
#include "media/thumbs.hpp"
#include "media/vector.hpp"

namespace export_ {

using vips::VImage;

namespace {

// Turns catalogued pictures into JPEG, PNG, TIFF, WebP, AVIF or HEIC files. `export_assets` checks
// the request, then names, loads and passes each picture to `encode`, which picks the writer for
// the format. The output steps must keep their order: `create_temp_sibling` makes an empty file
// beside the destination, a writer fills it, and `commit_temp` renames it into place. In a folder
// export `free_path` has already claimed the final name with an empty file, which that rename
// replaces. A failed item is noted in the report and the loop goes on to the next.
constexpr std::string_view kTarget = "Corvane::export";

std::string errno_text(int e) { return std::strerror(e); }

// libjpeg ends a fault through `error_exit`; ours jumps back into `write_jpeg`
// instead of ending the process.
struct JpegErr {
  // Must stay the first member: `error_exit` gets a pointer to this field and casts it back to the
  // whole `JpegErr`.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Fills `f` with the JPEG of an 8-bit RGB picture. False with `error` set on failure.
bool write_jpeg(const VImage& rgb, int quality, FILE* f, std::string& error) {
  // Zeroed so that `jpeg_destroy_compress` is harmless even if the fault comes before libjpeg has
  // allocated anything.
  jpeg_compress_struct ci{};
  JpegErr err{};
  ci.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = [](j_common_ptr c) {
    // The message is formatted before the jump, while the details of the fault are still in the
    // libjpeg object.
    auto* e = reinterpret_cast<JpegErr*>(c->err);
    (*c->err->format_message)(c, e->message);
    std::longjmp(e->jump, 1);
  };
  const auto* pixels = static_cast<const uint8_t*>(rgb.data());
  const size_t row_bytes = size_t(rgb.width()) * 3;
  // Set before the first libjpeg call that can fault, so every later failure lands here. Nothing
  // with a destructor may be created between this point and the end of the function, since
  // `longjmp` does not unwind C++ objects.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&ci);
    error = err.message;
    return false;
  }
  jpeg_create_compress(&ci);
  jpeg_stdio_dest(&ci, f);
  ci.image_width = JDIMENSION(rgb.width());
  ci.image_height = JDIMENSION(rgb.height());
  ci.input_components = 3;
  ci.in_color_space = JCS_RGB;
  jpeg_set_defaults(&ci);
  jpeg_set_quality(&ci, quality, TRUE);
  jpeg_start_compress(&ci, TRUE);
  while (ci.next_scanline < ci.image_height) {
    // libjpeg takes a non-const row pointer but only reads from it. Rows are tightly packed, so
    // row 2 of a picture 100 wide starts at byte 600.
    JSAMPROW row = const_cast<JSAMPROW>(pixels + size_t(ci.next_scanline) * row_bytes);
    jpeg_write_scanlines(&ci, &row, 1);
  }
  jpeg_finish_compress(&ci);
  jpeg_destroy_compress(&ci);
  return true;
}

// The AVIF of an 8-bit RGBA picture in `out` (freed by the caller).
std::expected<void, std::string> encode_avif(const VImage& rgba, uint8_t quality, avifRWData& out) {
  avifImage* image = avifImageCreate(uint32_t(rgba.width()), uint32_t(rgba.height()), 8, AVIF_PIXEL_FORMAT_YUV444);
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, image);
  // The defaults above take the size from `image`; layout, depth and pixel pointer must then match
  // the RGBA buffer. The pixels are borrowed, so `rgba` has to outlive the conversion.
  rgb.format = AVIF_RGB_FORMAT_RGBA;
  rgb.depth = 8;
  rgb.pixels = static_cast<uint8_t*>(const_cast<void*>(rgba.data()));
  rgb.rowBytes = uint32_t(rgba.width()) * 4;
  avifResult result = avifImageRGBToYUV(image, &rgb);
  avifEncoder* encoder = avifEncoderCreate();
  if (result == AVIF_RESULT_OK) {
    const int q = avif_quantizer(quality);
    encoder->speed = kAvifSpeed;
    encoder->maxThreads = int(std::max(1u, std::thread::hardware_concurrency()));
    // Equal minimum and maximum pin the quantizer to one value, and the alpha plane gets the same
    // one as the colour.
    encoder->minQuantizer = encoder->maxQuantizer = q;
    encoder->minQuantizerAlpha = encoder->maxQuantizerAlpha = q;
    result = avifEncoderWrite(encoder, image, &out);
  }
  // Both objects are released on the one path out, whether the conversion or the encoding failed;
  // the result code is kept and turned into text afterwards.
  avifEncoderDestroy(encoder);
  avifImageDestroy(image);
  if (result != AVIF_RESULT_OK) return std::unexpected(std::string(avifResultToString(result)));
  return {};
}

// HEVC in a HEIF file at `path`, from an 8-bit RGB picture.
bool write_heic(const VImage& rgb, uint8_t quality, const fs::path& path) {
  heif_context* ctx = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  heif_image* image = nullptr;
  heif_image_handle* handle = nullptr;
  // Each step runs only if the ones before it succeeded, so a failure falls through to the
  // releases below. Those test for null because any of the three objects may never have been
  // created.
  bool ok = heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code == heif_error_Ok;
  ok = ok && heif_encoder_set_lossy_quality(encoder, quality).code == heif_error_Ok;
  ok = ok && heif_image_create(rgb.width(), rgb.height(), heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image)
                     .code == heif_error_Ok;
  ok = ok && heif_image_add_plane(image, heif_channel_interleaved, rgb.width(), rgb.height(), 8).code == heif_error_Ok;
  if (ok) {
    // libheif may pad its rows, so `stride` can exceed `row_bytes`. Copying row by row keeps the
    // picture from shearing.
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    const auto* pixels = static_cast<const uint8_t*>(rgb.data());
    const size_t row_bytes = size_t(rgb.width()) * 3;
    for (int y = 0; plane && y < rgb.height(); ++y)
      std::memcpy(plane + size_t(y) * size_t(stride), pixels + size_t(y) * row_bytes, row_bytes);
    ok = plane != nullptr;
  }
  ok = ok && heif_context_encode_image(ctx, image, encoder, nullptr, &handle).code == heif_error_Ok;
  // libheif opens the path itself, so this writer fills the temp file by name and does not go
  // through `with_buffered_file`.
  ok = ok && heif_context_write_to_file(ctx, path.c_str()).code == heif_error_Ok;
  if (handle) heif_image_handle_release(handle);
  if (image) heif_image_release(image);
  if (encoder) heif_encoder_release(encoder);
  heif_context_free(ctx);
  return ok;
}

// Writes through FILE with an 8 KiB buffer; the fd is closed either way.
std::expected<void, std::string> with_buffered_file(int fd, auto&& fill) {
  FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    // Without a stream nothing owns the descriptor, so it is closed by hand; `errno` is saved
    // first because `close` may change it.
    const int e = errno;
    ::close(fd);
    return std::unexpected(errno_text(e));
  }
  // The stream uses this array until `fclose`, so the stream must be closed before the function
  // returns.
  char buffer[kWriteBuffer];
  std::setvbuf(f, buffer, _IOFBF, sizeof buffer);
  std::string error;
  const bool filled = fill(f, error);
  // Flushing separately brings out a late write error, such as a full disk, while its `errno` can
  // still be read; `fclose` could overwrite it. If `fill` failed too, its own message wins.
  const bool flushed = std::fflush(f) == 0;
  const int e = errno;
  std::fclose(f);
  if (!filled) return std::unexpected(error);
  if (!flushed) return std::unexpected(errno_text(e));
  return {};
}

// First path component rule of `stem_for`: the last component of `source`
// read as a path, or nothing for "", "/", "." or a path ending in "..".
std::optional<std::string_view> last_component(std::string_view source) {
  std::optional<std::string_view> last;
  size_t at = 0;
  // Empty parts and "." are passed over, so "a//b/" and "a/b/." both give "b". The bound includes
  // `size()`, which lets an empty source make one pass and yield nothing.
  while (at <= source.size()) {
    size_t end = source.find('/', at);
    if (end == std::string_view::npos) end = source.size();
    std::string_view part = source.substr(at, end - at);
    if (!part.empty() && part != ".") last = part;
    at = end + 1;
  }
  if (last && *last == "..") return std::nullopt;
  return last;
}

}  // namespace

// Maps quality 0-100 onto AVIF's reversed 0-63 scale, where 0 is the finest. Adding 50 rounds to
// nearest: quality 80 gives (20 * 63 + 50) / 100 = 13, 100 gives 0 and 0 gives 63. Values over 100
// count as 100.
int avif_quantizer(uint8_t quality) { return ((100 - int(std::min<uint8_t>(quality, 100))) * 63 + 50) / 100; }

// Brings any picture to four 8-bit bands in memory, the layout that `encode_avif` and
// `flatten_white` index directly. Grey is repeated into three bands, a missing alpha becomes
// opaque, and bands past the fourth are dropped.
VImage to_rgba8(const VImage& picture) {
  thumbs::init_vips();
  VImage img = picture;
  if (img.interpretation() != VIPS_INTERPRETATION_sRGB || img.format() != VIPS_FORMAT_UCHAR) {
    try {
      img = img.colourspace(VIPS_INTERPRETATION_sRGB);
    } catch (const vips::VError&) {
      vips_error_clear();  // an interpretation libvips cannot convert: take the bands as they are
    }
  }
  if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
  if (img.bands() == 1) img = img.bandjoin({img, img});
  // Two bands are taken as grey and alpha, giving grey, grey, grey, alpha. The result already has
  // four bands, so the opaque alpha added below for three-band pictures does not apply.
  if (img.bands() == 2) img = img.extract_band(0).bandjoin({img.extract_band(0), img.extract_band(0), img.extract_band(1)});
  if (img.bands() == 3) img = img.bandjoin_const({255});
  if (img.bands() > 4) img = img.extract_band(0, VImage::option()->set("n", 4));
  // `copy_memory` runs the pending libvips pipeline and leaves one contiguous buffer, which
  // callers then read through `data()`. A decode error may therefore first show up here, as a
  // `VError`.
  return img.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)).copy_memory();
}

// Blends over white for JPEG and HEIC, which are written here without alpha. The result is packed
// 8-bit RGB with no row padding, as `write_jpeg` and `write_heic` expect.
media::Picture flatten_white(const media::Picture& picture) {
  const VImage rgba = to_rgba8(picture);
  const int w = rgba.width(), h = rgba.height();
  const auto* src = static_cast<const uint8_t*>(rgba.data());
  std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3, 255);
  for (size_t i = 0, n = size_t(w) * size_t(h); i < n; ++i) {
    const unsigned a = src[i * 4 + 3];
    if (a == 0) continue;
    // Black at alpha 128 becomes (0 + 127 * 255) / 255 = 127. Alpha 255 keeps the colour exactly,
    // and alpha 0 was skipped because the buffer already starts out white.
    for (size_t c = 0; c < 3; ++c) rgb[i * 3 + c] = uint8_t((a * src[i * 4 + c] + (255 - a) * 255) / 255);
  }
  // A copy: an image made on our buffer would outlive it.
  VipsImage* raw = vips_image_new_from_memory_copy(rgb.data(), rgb.size(), w, h, 3, VIPS_FORMAT_UCHAR);
  if (!raw) throw vips::VError();
  // `out` takes over the reference held by `raw`, so there is no separate unref.
  VImage out(raw);
  return out.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// The temp file shares the destination's folder so that the later rename stays within one file
// system and can replace the target in a single step. Only an empty file is left behind; the
// writers reopen it by name.
std::expected<fs::path, std::string> create_temp_sibling(const fs::path& dest) {
  const fs::path folder = dest.has_parent_path() ? dest.parent_path() : fs::path(".");
  for (int attempt = 0;; ++attempt) {
    const fs::path tmp = folder / (".corvane-" + util::random_string(12, "abcdefghijklmnopqrstuvwxyz0123456789") + ".tmp");
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return tmp;
    }
    // Only a name clash is worth another random name; errors such as a missing folder or no
    // permission return at once. Clashes end the loop too, after 18 tries.
    if (errno != EEXIST || attempt > 16) return std::unexpected(errno_text(errno));
  }
}

// Publishes a finished temp file under its final name, replacing whatever file is there. On
// failure the temp file is removed and `dest` is left as it was.
std::expected<void, std::string> commit_temp(const fs::path& tmp, const fs::path& dest) {
  const int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // The order matters: syncing before the rename puts the data on disk before the final name can
  // point at it. The `||` chain stops at the first failure, so `errno` belongs to that step.
  if (fd < 0 || ::fsync(fd) != 0 || ::rename(tmp.c_str(), dest.c_str()) != 0) {
    const int e = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(errno_text(e));
  }
  ::close(fd);
  return {};
}

// The codec comes from the extension of `dest`, while the bytes go to `target`, whose ".tmp"
// ending would match no saver. A `dest` without an extension is refused.
std::expected<void, std::string> save_by_extension(const VImage& picture, const fs::path& dest, const fs::path& target) {
  thumbs::init_vips();
  // The saver is looked up from a bare name: libvips reads a trailing "[…]"
  // of a path as save options, and "odd[1].png" is a plain file name here.
  const std::string probe = "x" + dest.extension().string();
  const char* saver = vips_foreign_find_save(probe.c_str());
  if (!saver) {
    vips_error_clear();
    return std::unexpected(fmt::format("VipsForeignSave: \"{}\" is not a known file format",
                                       util::utf8_lossy(dest.filename().string())));
  }
  try {
    VImage in = picture;
    auto* options = VImage::option()->set("in", in)->set("filename", target.c_str());
    // `saver` is the class name ("VipsForeignSaveWebpFile"); its nickname says which codec.
    const char* nick = vips_nickname_find(g_type_from_name(saver));
    // WebP is lossy by default in libvips; this makes it lossless, in line with `encode`, which
    // passes no quality to this function.
    if (nick && std::string_view(nick) == "webpsave") options->set("lossless", true);
    VImage::call(saver, options);
  } catch (const vips::VError& e) {
    std::string text(util::trim_space(e.what()));
    vips_error_clear();
    return std::unexpected(text);
  }
  return {};
}

// Writes one picture to `dest` through a temp file, so a failed encode never leaves a half-written
// `dest`. `quality` affects JPEG, AVIF and HEIC only.
std::expected<void, std::string> encode(const media::Picture& picture, const fs::path& dest, std::string_view format,
                                        uint8_t quality) {
  const bool vips_saved = format == "png" || format == "tiff" || format == "webp";
  // Checked before the temp file exists, so an unknown format touches nothing on disk.
  if (!vips_saved && format != "jpeg" && format != "avif" && format != "heic")
    return std::unexpected(fmt::format("unsupported format {}", format));
  auto tmp = create_temp_sibling(dest);
  if (!tmp) return std::unexpected(tmp.error());
  std::expected<void, std::string> wrote;
  try {
    if (vips_saved) {
      wrote = save_by_extension(picture, dest, *tmp);
    } else if (format == "jpeg") {
      const VImage rgb = flatten_white(picture);
      // `O_TRUNC` without `O_CREAT`: the temp file must still be there from `create_temp_sibling`,
      // and its absence is an error.
      const int fd = ::open(tmp->c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
      wrote = fd < 0 ? std::unexpected(errno_text(errno)) : with_buffered_file(fd, [&](FILE* f, std::string& error) {
        return write_jpeg(rgb, quality, f, error);
      });
    } else if (format == "avif") {
      const VImage rgba = to_rgba8(picture);
      avifRWData encoded = AVIF_DATA_EMPTY;
      wrote = encode_avif(rgba, quality, encoded);
      if (wrote) {
        const int fd = ::open(tmp->c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
        wrote = fd < 0 ? std::unexpected(errno_text(errno)) : with_buffered_file(fd, [&](FILE* f, std::string& error) {
          const bool ok = std::fwrite(encoded.data, 1, encoded.size, f) == encoded.size;
          if (!ok) error = errno_text(errno);
          return ok;
        });
      }
      // Runs after success and failure alike, since the encoder may have allocated output before
      // it failed.
      avifRWDataFree(&encoded);
    } else {
      wrote = write_heic(flatten_white(picture), quality, *tmp) ? std::expected<void, std::string>()
                                                                 : std::unexpected(std::string("could not encode HEIC"));
    }
  } catch (const vips::VError& e) {
    wrote = std::unexpected(std::string(util::trim_space(e.what())));
    vips_error_clear();
  }
  if (!wrote) {
    ::unlink(tmp->c_str());
    return wrote;
  }
  return commit_temp(*tmp, dest);
}

// Uses the title unless it is missing or blank, then keeps the last path component without its
// final extension: "trips/IMG_1.raw.jpg" gives "IMG_1.raw". A name whose only dot comes first,
// such as ".cover", is kept whole.
std::string stem_for(const std::optional<std::string>& title, std::string_view name) {
  std::string_view source = name;
  if (title && !util::trim_space(*title).empty()) source = util::trim_space(*title);
  std::string_view stem = source;
  if (auto last = last_component(source)) {
    const size_t dot = last->rfind('.');
    stem = dot == std::string_view::npos || dot == 0 ? *last : last->substr(0, dot);
  }
  std::string out(stem);
  // When `last_component` finds nothing, the stem is still the whole source and may hold slashes:
  // "a/.." becomes "a-..". Replacing separators keeps the result a single file name inside the
  // export folder.
  for (char& c : out)
    if (c == '/' || c == ':' || c == '\\') c = '-';
  out = std::string(util::trim_space(out));
  return out.empty() ? "Untitled" : out;
}

// Finds the first unused name and claims it by creating an empty file: "Sea.jpg", then
// "Sea-2.jpg", "Sea-3.jpg". The claim stops a second export, or a later item with the same stem,
// from choosing the same name before the encode is done.
fs::path free_path(const fs::path& folder, std::string_view stem, std::string_view ext) {
  for (uint64_t counter = 1;; ++counter) {
    const fs::path candidate = folder / (counter == 1 ? fmt::format("{}.{}", stem, ext)
                                                      : fmt::format("{}-{}.{}", stem, counter, ext));
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0) continue;
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    // Taken since the look (another export, or a link pointing nowhere): next.
    if (errno == EEXIST) continue;
    // Any other error, such as a folder without write permission, would recur for every counter.
    // The unclaimed path is returned so that `encode` meets the problem and reports it.
    return candidate;
  }
}

namespace {
// One template serves both JSON types, so the plain and the ordered output cannot drift apart in
// their keys.
template <typename J>
void report_json(J& out, const ExportReport& report) {
  out = J::object();
  out["done"] = report.done;
  out["failed"] = report.failed;
}
}  // namespace
void to_json(nlohmann::json& out, const ExportReport& report) { report_json(out, report); }
void to_json(nlohmann::ordered_json& out, const ExportReport& report) { report_json(out, report); }

namespace {

struct Row {
  std::string path;
  std::string format;
  std::optional<std::string> title;
  std::string name;
  std::optional<std::string> kind;
};

// Rows come back in the order of `ids`. An id that is not in the table is skipped without a report
// entry, while a repeated id gives a repeated row. The lock is released on return, before any
// decoding.
std::vector<Row> read_rows(AppState& state, const std::vector<int64_t>& ids) {
  std::vector<Row> rows;
  auto conn = state.db->lock();
  for (int64_t id : ids) {
    // `COALESCE` turns a null format into "", because that column is read as plain text; title and
    // kind stay optional.
    auto st = conn->prepare("SELECT id, path, COALESCE(format,''), title, name, kind FROM assets WHERE id = ?1");
    if (!st) continue;
    st->bind_all(id);
    auto has = st->step();
    if (!has || !*has) continue;
    rows.push_back({st->column_text(1), st->column_text(2), st->column_opt_text(3), st->column_text(4),
                    st->column_opt_text(5)});
  }
  return rows;
}

// The picture of a stored file, fitted within `max_side` (0: full size).
std::expected<VImage, std::string> load(const fs::path& file, std::string_view format, uint32_t max_side) {
  VImage picture;
  if (vector::needs_native_decode(format)) {
    auto rendered = vector::render_full(file, format);
    if (!rendered) return std::unexpected(std::string("could not decode"));
    picture = *rendered;
  } else {
    const std::string ext = file.extension().string();
    // The decoder gets the lower-case extension without its dot, so "A.JPG" passes "jpg", and a
    // file without an extension passes "".
    auto decoded = thumbs::decode_file(file, util::ascii_lower(ext.empty() ? ext : ext.substr(1)));
    if (!decoded) return std::unexpected(decoded.error());
    picture = *decoded;
  }
  const int w = picture.width(), h = picture.height();
  // Pictures that already fit are returned untouched; nothing is ever enlarged.
  if (max_side == 0 || uint32_t(std::max(w, h)) <= max_side) return picture;
  const double scale = double(max_side) / double(std::max(w, h));
  // The longer side is set to `max_side` exactly and the other is rounded, but never below 1. With
  // a limit of 1000, 4000x3000 gives 1000x750, and 5000x1 gives 1000x1 where rounding alone would
  // give 0.
  const int tw = w >= h ? int(max_side) : std::max(1, int(std::lround(w * scale)));
  const int th = h >= w ? int(max_side) : std::max(1, int(std::lround(h * scale)));
  // Each axis gets its own factor because rounding alters the ratio slightly: 1000x333 fitted to
  // 100 becomes 100x33, which is 0.1 across but 33/333 down.
  return picture.resize(double(tw) / w,
                        VImage::option()->set("vscale", double(th) / h)->set("kernel", VIPS_KERNEL_LANCZOS3));
}

}  // namespace

std::expected<ExportReport, std::string> export_assets(App& app, AppState& state, ExportArgs args) {
  const std::string format = util::ascii_lower(args.format);
  if (std::find(std::begin(kFormats), std::end(kFormats), format) == std::end(kFormats))
    return std::unexpected(fmt::format("Unsupported format: {}", format));
  const uint8_t quality = std::clamp<uint8_t>(args.quality.value_or(kDefaultQuality), kMinQuality, kMaxQuality);
  // Counts the ids requested, before the catalog is read. If both destinations are given, the
  // single file wins.
  if (args.dest_file && args.asset_ids.size() != 1)
    return std::unexpected(std::string("A single destination file needs a single item"));
  if (!args.dest_file && !args.dest_dir) return std::unexpected(std::string("No destination"));
  const uint32_t max_side = args.max_side.value_or(0);

  const std::vector<Row> rows = read_rows(state, args.asset_ids);
  // Counts the rows found, not the ids requested, so progress can reach it even when some ids no
  // longer exist.
  const uint64_t total = rows.size();
  const std::string ext = format == "jpeg" ? "jpg" : format;
  ExportReport report;
  std::optional<uint64_t> reported;
  auto progress = [&] {
    // Failures count as finished, so items skipped earlier by `continue` are included in the next
    // event.
    const uint64_t done = report.done + report.failed.size();
    (void)app.emit("export-progress", {{"done", done}, {"total", total}});
    reported = done;
  };
  for (const Row& row : rows) {
    const std::string stem = stem_for(row.title, row.name);
    // A missing or empty kind is treated as an image. For "video" the message reads "videos can't
    // be exported as images".
    if (row.kind && !row.kind->empty() && *row.kind != "image") {
      report.failed.push_back(fmt::format("{}: {}s can't be exported as images", stem, *row.kind));
      continue;
    }
    auto file = util::vault_file(state.root, row.path);
    if (!file) {
      report.failed.push_back(fmt::format("{}: {}", stem, "could not decode"));
      continue;
    }
    std::expected<VImage, std::string> picture;
    try {
      picture = load(*file, row.format, max_side);
    } catch (const vips::VError& e) {
      picture = std::unexpected(std::string(util::trim_space(e.what())));
      vips_error_clear();
    }
    if (!picture) {
      report.failed.push_back(fmt::format("{}: {}", stem, picture.error()));
      continue;
    }
    // Only a name from `free_path` may be cleaned up after a failure; a file chosen by the caller
    // may have existed before.
    const bool reserved = !args.dest_file;
    const fs::path dest = args.dest_file ? fs::path(*args.dest_file) : free_path(*args.dest_dir, stem, ext);
    auto wrote = encode(*picture, dest, format, quality);
    if (wrote) {
      ++report.done;
    } else {
      // Our reservation, never a file that was there before.
      if (reserved) {
        struct stat st{};
        // `lstat` looks at the entry itself, not at a link's target, and the size test spares the
        // file if something has since been written to it.
        if (::lstat(dest.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) ::unlink(dest.c_str());
      }
      report.failed.push_back(fmt::format("{}: {}", stem, wrote.error()));
      logger::warn(kTarget, "export of {} failed: {}", util::utf8_lossy(stem), wrote.error());
    }
    progress();
  }
  // Items that failed before their encode emit nothing of their own: the last
  // report must still reach the total, or a listener would wait for ever.
  if (total > 0 && reported != total) progress();
  return report;
}

}  // namespace export_
