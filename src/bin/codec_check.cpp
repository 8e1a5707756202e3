// codec_check <image> <out-dir>: one picture written as lossless WebP
// ("probe.webp") and as AVIF at speed 6, quality 85 ("probe.avif"), with each
// file's size and the time it took, to weigh the two export formats on a real
// picture. It calls the codec libraries itself and shares no code with the
// export, so a change there cannot hide in both.
#include <avif/avif.h>
#include <webp/encode.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <vips/vips8>

#include "bin/cli.hpp"

namespace fs = std::filesystem;
using vips::VImage;

namespace {

// The quantizer the export's AVIF quality of 85 comes to (0 best, 63 worst).
constexpr int kAvifQuantizer = 9;
constexpr int kAvifSpeed = 6;

// 8-bit sRGB with three bands, or four when the picture has an alpha band.
VImage to_rgb8(VImage pic, bool alpha) {
  pic = pic.colourspace(VIPS_INTERPRETATION_sRGB);
  if (pic.format() == VIPS_FORMAT_USHORT) pic = pic / 257.0;
  pic = pic.cast(VIPS_FORMAT_UCHAR);
  if (alpha && pic.bands() == 3) pic = pic.bandjoin_const({255});
  if (!alpha && pic.bands() == 4) pic = pic.extract_band(0, VImage::option()->set("n", 3));
  return pic.copy_memory();
}

std::string size_column(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) cli::fatal("size", ec.message());
  return fmt::format("{:>8}", size);
}

// Writes `bytes` to `f` through its buffer and closes it; false on failure.
bool write_close(FILE* f, const uint8_t* bytes, size_t size) {
  const bool wrote = std::fwrite(bytes, 1, size, f) == size;
  return std::fclose(f) == 0 && wrote;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) cli::usage("usage: codec-check <image> <out-dir>");
  if (VIPS_INIT(argv[0])) cli::fatal("source", vips_error_buffer());
  vips_concurrency_set(1);
  VImage source;
  try {
    source = VImage::new_from_file(argv[1]).copy_memory();
  } catch (const vips::VError& e) {
    cli::fatal("source", e.what());
  }
  if (argc < 3) cli::usage("usage: codec-check <image> <out-dir>");
  const fs::path out = argv[2];

  // WebP, lossless with the encoder's default settings otherwise.
  {
    const auto start = std::chrono::steady_clock::now();
    const bool alpha = source.has_alpha();
    const fs::path path = out / "probe.webp";
    WebPConfig config;
    WebPPicture picture;
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    if (!WebPConfigInit(&config) || !WebPPictureInit(&picture)) cli::fatal("webp", "libwebp version mismatch");
    config.lossless = 1;
    bool encoded = false;
    try {
      const VImage px = to_rgb8(source, alpha);
      picture.use_argb = 1;
      picture.width = px.width();
      picture.height = px.height();
      const auto* data = static_cast<const uint8_t*>(px.data());
      const bool imported = alpha ? WebPPictureImportRGBA(&picture, data, px.width() * 4)
                                  : WebPPictureImportRGB(&picture, data, px.width() * 3);
      picture.writer = WebPMemoryWrite;
      picture.custom_ptr = &writer;
      encoded = imported && WebPEncode(&config, &picture);
    } catch (const vips::VError& e) {
      cli::fatal("webp", e.what());
    }
    const int error = picture.error_code;
    WebPPictureFree(&picture);
    if (!encoded) {
      WebPMemoryWriterClear(&writer);
      cli::fatal("webp", fmt::format("the encoder failed (error {})", error));
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
      WebPMemoryWriterClear(&writer);
      cli::fatal("webp", std::strerror(errno));
    }
    const bool ok = write_close(f, writer.mem, writer.size);
    WebPMemoryWriterClear(&writer);
    if (!ok) cli::fatal("webp", std::strerror(errno));
    fmt::print("webp  {} o  {}\n", size_column(path), cli::duration(cli::since(start)));
  }

  // AVIF from 8-bit RGBA, speed 6, quality 85, through an 8 KiB buffer.
  {
    const auto start = std::chrono::steady_clock::now();
    const fs::path path = out / "probe.avif";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) cli::fatal("create", std::strerror(errno));
    char buffer[8192];
    std::setvbuf(f, buffer, _IOFBF, sizeof buffer);

    VImage px;
    try {
      px = to_rgb8(source, true);
    } catch (const vips::VError& e) {
      std::fclose(f);
      cli::fatal("avif", e.what());
    }
    avifImage* image = avifImageCreate(uint32_t(px.width()), uint32_t(px.height()), 8, AVIF_PIXEL_FORMAT_YUV444);
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, image);
    rgb.format = AVIF_RGB_FORMAT_RGBA;
    rgb.depth = 8;
    rgb.pixels = static_cast<uint8_t*>(const_cast<void*>(px.data()));
    rgb.rowBytes = uint32_t(px.width()) * 4;
    avifResult result = avifImageRGBToYUV(image, &rgb);
    avifRWData encoded = AVIF_DATA_EMPTY;
    avifEncoder* encoder = avifEncoderCreate();
    if (result == AVIF_RESULT_OK) {
      encoder->speed = kAvifSpeed;
      encoder->minQuantizer = kAvifQuantizer;
      encoder->maxQuantizer = kAvifQuantizer;
      result = avifEncoderWrite(encoder, image, &encoded);
    }
    avifEncoderDestroy(encoder);
    avifImageDestroy(image);
    if (result != AVIF_RESULT_OK) {
      std::fclose(f);
      cli::fatal("avif", avifResultToString(result));
    }
    const bool ok = write_close(f, encoded.data, encoded.size);
    avifRWDataFree(&encoded);
    if (!ok) cli::fatal("avif", std::strerror(errno));
    fmt::print("avif  {} o  {}\n", size_column(path), cli::duration(cli::since(start)));
  }
  return 0;
}
