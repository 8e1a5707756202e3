// corvane_render: the renderer process of Corvane. It turns one file that the
// ordinary picture decoders do not read into pixels (SVG drawings, PDF pages,
// HEIF photographs, camera files) or takes a video's poster frame. The
// application starts it for each file and kills it at a time limit, so a file
// built to hang or crash a decoder takes only this process down.
//
//   corvane_render svg-box|svg-full|pdf|heif|raw-preview|raw-full FILE
//       writes the picture to standard output in the stream of vector::encode_picture
//   corvane_render raw-size FILE
//       writes "{width} {height}" of a camera file as shown
//   corvane_render video-frame VIDEO FRAME
//       writes a JPEG poster frame to FRAME and the duration in seconds to
//       standard output (the call the companion's "video-frame" answers)
//
// Exit status 0 on success, 1 when the file cannot be rendered, 2 on a wrong call.
#include <setjmp.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <cairo.h>
#include <fmt/format.h>
#include <libheif/heif.h>
#include <libraw/libraw.h>
#include <librsvg/rsvg.h>
#include <poppler.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libswscale/swscale.h>
}

#include "media/render_stream.hpp"

// libvips is neither linked nor started here: its start-up loads every plug-in
// module it has (ImageMagick among them), which would cost more than most
// renders, and this process starts once per file.

namespace {

// Cairo's image surfaces end at this side length.
constexpr double kCairoMaxSide = 32767;
// A poster frame is taken at this many seconds, or the first frame of a shorter video.
constexpr double kPosterAt = 1.0;
constexpr int kFrameQuality = 90;

// 8-bit interleaved pixels, row by row.
struct Pixels {
  uint32_t w = 0, h = 0, bands = 3;
  std::string data;
};

bool within_budget(uint64_t w, uint64_t h) { return w > 0 && h > 0 && w * h <= vector::kFullPixelBudget; }

// The whole of a file of at most vector::kMaxSourceBytes.
std::optional<std::string> read_file(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return std::nullopt;
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    out.append(buf, n);
    if (out.size() > vector::kMaxSourceBytes) break;
  }
  bool ok = !std::ferror(f) && out.size() <= vector::kMaxSourceBytes;
  std::fclose(f);
  if (!ok) return std::nullopt;
  return out;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(size_t(n));
  }
  return true;
}

int send(const Pixels& p) {
  if (p.bands != 3 && p.bands != 4) return 1;
  std::string header = vector::encode_picture(p.w, p.h, p.bands, {});
  return write_all(1, header) && write_all(1, p.data) ? 0 : 1;
}

// Turned `q` quarter turns clockwise.
Pixels rotate(const Pixels& in, int q) {
  q = ((q % 4) + 4) % 4;
  if (q == 0) return in;
  Pixels out;
  out.bands = in.bands;
  out.w = q == 2 ? in.w : in.h;
  out.h = q == 2 ? in.h : in.w;
  out.data.resize(in.data.size());
  const size_t b = in.bands;
  for (uint32_t y = 0; y < out.h; ++y) {
    for (uint32_t x = 0; x < out.w; ++x) {
      uint32_t sx, sy;
      if (q == 1) {
        sx = y;
        sy = in.h - 1 - x;
      } else if (q == 2) {
        sx = in.w - 1 - x;
        sy = in.h - 1 - y;
      } else {
        sx = in.w - 1 - y;
        sy = x;
      }
      std::memcpy(&out.data[(size_t(y) * out.w + x) * b], &in.data[(size_t(sy) * in.w + sx) * b], b);
    }
  }
  return out;
}

// A white ARGB32 surface (premultiplied, native order) as RGBA.
Pixels from_cairo(cairo_surface_t* s) {
  cairo_surface_flush(s);
  Pixels p;
  p.w = uint32_t(cairo_image_surface_get_width(s));
  p.h = uint32_t(cairo_image_surface_get_height(s));
  p.bands = 4;
  const int stride = cairo_image_surface_get_stride(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  p.data.resize(size_t(p.w) * p.h * 4);
  for (uint32_t y = 0; y < p.h; ++y) {
    const uint32_t* row = reinterpret_cast<const uint32_t*>(data + size_t(y) * stride);
    char* out = p.data.data() + size_t(y) * p.w * 4;
    for (uint32_t x = 0; x < p.w; ++x) {
      uint32_t v = row[x];
      uint32_t a = v >> 24, r = (v >> 16) & 0xFF, g = (v >> 8) & 0xFF, bl = v & 0xFF;
      if (a != 0 && a != 255) {
        r = r * 255 / a;
        g = g * 255 / a;
        bl = bl * 255 / a;
      }
      out[x * 4] = char(r);
      out[x * 4 + 1] = char(g);
      out[x * 4 + 2] = char(bl);
      out[x * 4 + 3] = char(a);
    }
  }
  return p;
}

struct Surface {
  cairo_surface_t* s;
  cairo_t* cr;
  Surface(int w, int h) : s(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h)), cr(cairo_create(s)) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
  }
  ~Surface() {
    cairo_destroy(cr);
    cairo_surface_destroy(s);
  }
  bool ok() const { return cairo_surface_status(s) == CAIRO_STATUS_SUCCESS && cairo_status(cr) == CAIRO_STATUS_SUCCESS; }
};

// ---- JPEG ---------------------------------------------------------------------------

struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};
[[noreturn]] void jpeg_fail(j_common_ptr c) { longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }
void jpeg_quiet(j_common_ptr) {}

// Decodes as RGB, shrunk on load by a power of two as long as the longest side
// stays at or above `keep` (0: full size). Nothing with a destructor lives in
// this frame, so the decoder's error jump skips none.
bool decode_jpeg(const unsigned char* data, size_t size, uint32_t keep, Pixels& out) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.output_message = jpeg_quiet;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  const uint32_t longest = std::max(cinfo.image_width, cinfo.image_height);
  unsigned denom = 1;
  while (keep > 0 && denom < 8 && longest / (denom * 2) >= keep) denom *= 2;
  cinfo.scale_num = 1;
  cinfo.scale_denom = denom;
  jpeg_start_decompress(&cinfo);
  if (cinfo.output_components != 3 || !within_budget(cinfo.output_width, cinfo.output_height)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  out.w = cinfo.output_width;
  out.h = cinfo.output_height;
  out.bands = 3;
  out.data.resize(size_t(out.w) * out.h * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = reinterpret_cast<JSAMPROW>(&out.data[size_t(cinfo.output_scanline) * out.w * 3]);
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

bool encode_jpeg(const Pixels& p, const char* path, int quality) {
  std::FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  jpeg_compress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.output_message = jpeg_quiet;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::fclose(f);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, f);
  cinfo.image_width = p.w;
  cinfo.image_height = p.h;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(reinterpret_cast<const JSAMPLE*>(&p.data[size_t(cinfo.next_scanline) * p.w * 3]));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return std::fclose(f) == 0;
}

// ---- SVG --------------------------------------------------------------------------

// The drawing is read from bytes with no base address, so references to outside
// files (images, style sheets) do not resolve.
int render_svg(const char* path, bool box) {
  auto bytes = read_file(path);
  if (!bytes) return 1;
  GError* err = nullptr;
  RsvgHandle* h = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(bytes->data()), bytes->size(), &err);
  if (!h) {
    if (err) g_error_free(err);
    return 1;
  }
  std::unique_ptr<RsvgHandle, void (*)(gpointer)> handle(h, g_object_unref);
  double w = 0, hgt = 0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(h, &w, &hgt)) {
    // Width and height missing or relative: the view box gives the size.
    gboolean has_w = false, has_h = false, has_vb = false;
    RsvgLength lw, lh;
    RsvgRectangle vb;
    rsvg_handle_get_intrinsic_dimensions(h, &has_w, &lw, &has_h, &lh, &has_vb, &vb);
    if (!has_vb) return 1;
    w = vb.width;
    hgt = vb.height;
  }
  if (!std::isfinite(w) || !std::isfinite(hgt) || w <= 0 || hgt <= 0) return 1;
  const double scale = std::clamp(double(vector::kRenderBox) / std::max(w, hgt), vector::kSvgMinScale,
                                  vector::kSvgMaxScale);
  const double cw = std::round(w * scale), ch = std::round(hgt * scale);
  if (cw < 1 || ch < 1) return 1;
  // Refused before any canvas exists: a thumbnail never needs more than the box,
  // an export no more than the pixel budget.
  if (box && (cw > vector::kRenderBox || ch > vector::kRenderBox)) return 1;
  if (!box && (cw > kCairoMaxSide || ch > kCairoMaxSide || cw * ch > double(vector::kFullPixelBudget))) return 1;
  Surface s{int(cw), int(ch)};
  if (!s.ok()) return 1;
  cairo_scale(s.cr, scale, scale);
  RsvgRectangle viewport{0, 0, w, hgt};
  if (!rsvg_handle_render_document(h, s.cr, &viewport, &err)) {
    if (err) g_error_free(err);
    return 1;
  }
  return send(from_cairo(s.s));
}

// ---- PDF --------------------------------------------------------------------------

// The first page fitted into the box, drawn over white so that a transparent
// page shows as paper.
int render_pdf(const char* path) {
  auto bytes = read_file(path);
  if (!bytes) return 1;
  GBytes* gb = g_bytes_new(bytes->data(), bytes->size());
  GError* err = nullptr;
  PopplerDocument* doc = poppler_document_new_from_bytes(gb, nullptr, &err);
  g_bytes_unref(gb);
  if (!doc) {
    if (err) g_error_free(err);
    return 1;
  }
  std::unique_ptr<PopplerDocument, void (*)(gpointer)> d(doc, g_object_unref);
  if (poppler_document_get_n_pages(doc) < 1) return 1;
  PopplerPage* page = poppler_document_get_page(doc, 0);
  if (!page) return 1;
  std::unique_ptr<PopplerPage, void (*)(gpointer)> p(page, g_object_unref);
  double pw = 0, ph = 0;
  poppler_page_get_size(page, &pw, &ph);
  if (!std::isfinite(pw) || !std::isfinite(ph) || pw <= 0 || ph <= 0) return 1;
  const double scale = double(vector::kRenderBox) / std::max(pw, ph);
  const int cw = std::max(1, int(std::lround(pw * scale))), ch = std::max(1, int(std::lround(ph * scale)));
  Surface s{cw, ch};
  if (!s.ok()) return 1;
  cairo_scale(s.cr, scale, scale);
  poppler_page_render(page, s.cr);
  return send(from_cairo(s.s));
}

// ---- HEIF, HEIC, AVIF -------------------------------------------------------------

// Full size, 8 bits per channel; libheif applies the file's rotation and mirroring.
int render_heif(const char* path) {
  std::unique_ptr<heif_context, void (*)(heif_context*)> ctx(heif_context_alloc(), heif_context_free);
  if (!ctx || heif_context_read_from_file(ctx.get(), path, nullptr).code != heif_error_Ok) return 1;
  heif_image_handle* hp = nullptr;
  if (heif_context_get_primary_image_handle(ctx.get(), &hp).code != heif_error_Ok) return 1;
  std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> handle(hp, heif_image_handle_release);
  if (!within_budget(uint32_t(heif_image_handle_get_width(hp)), uint32_t(heif_image_handle_get_height(hp)))) return 1;
  const bool alpha = heif_image_handle_has_alpha_channel(hp);
  heif_image* ip = nullptr;
  if (heif_decode_image(hp, &ip, heif_colorspace_RGB, alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                        nullptr)
          .code != heif_error_Ok)
    return 1;
  std::unique_ptr<heif_image, void (*)(const heif_image*)> img(ip, heif_image_release);
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(ip, heif_channel_interleaved, &stride);
  const int w = heif_image_get_width(ip, heif_channel_interleaved), h = heif_image_get_height(ip, heif_channel_interleaved);
  if (!plane || w <= 0 || h <= 0 || !within_budget(uint32_t(w), uint32_t(h))) return 1;
  Pixels p;
  p.w = uint32_t(w);
  p.h = uint32_t(h);
  p.bands = alpha ? 4 : 3;
  const size_t row = size_t(w) * p.bands;
  p.data.resize(row * h);
  for (int y = 0; y < h; ++y) std::memcpy(&p.data[row * y], plane + size_t(y) * stride, row);
  return send(p);
}

// ---- camera files -----------------------------------------------------------------

// LibRaw's flip as quarter turns clockwise: 3 = half turn, 5 = anticlockwise, 6 = clockwise.
int flip_turns(int flip) { return flip == 3 ? 2 : flip == 5 ? 3 : flip == 6 ? 1 : 0; }

struct MemImage {
  libraw_processed_image_t* p = nullptr;
  ~MemImage() {
    if (p) LibRaw::dcraw_clear_mem(p);
  }
};

bool from_bitmap(const libraw_processed_image_t* m, Pixels& out) {
  if (m->colors != 3 && m->colors != 1) return false;
  if (m->bits != 8 && m->bits != 16) return false;
  if (!within_budget(m->width, m->height)) return false;
  const size_t n = size_t(m->width) * m->height;
  if (m->data_size < n * m->colors * (m->bits / 8)) return false;
  out.w = m->width;
  out.h = m->height;
  out.bands = 3;
  out.data.resize(n * 3);
  for (size_t i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) {
      size_t at = i * m->colors + (m->colors == 3 ? c : 0);
      uint8_t v = m->bits == 8 ? m->data[at] : uint8_t(reinterpret_cast<const uint16_t*>(m->data)[at] >> 8);
      out.data[i * 3 + c] = char(v);
    }
  }
  return true;
}

// The preview the camera embedded, turned upright. It is shrunk on load as far
// as the box allows; the last fitting is the caller's.
int render_raw_preview(const char* path) {
  auto raw = std::make_unique<LibRaw>(0);
  if (raw->open_file(path) != LIBRAW_SUCCESS || raw->unpack_thumb() != LIBRAW_SUCCESS) return 1;
  MemImage m;
  int err = 0;
  m.p = raw->dcraw_make_mem_thumb(&err);
  if (!m.p) return 1;
  Pixels p;
  if (m.p->type == LIBRAW_IMAGE_JPEG) {
    if (!decode_jpeg(m.p->data, m.p->data_size, uint32_t(vector::kRenderBox), p)) return 1;
  } else if (m.p->type != LIBRAW_IMAGE_BITMAP || !from_bitmap(m.p, p)) {
    return 1;
  }
  return send(rotate(p, flip_turns(raw->imgdata.sizes.flip)));
}

// Every pixel of the sensor, developed with the camera's white balance.
int render_raw_full(const char* path) {
  auto raw = std::make_unique<LibRaw>(0);
  if (raw->open_file(path) != LIBRAW_SUCCESS) return 1;
  const auto& sz = raw->imgdata.sizes;
  if (!within_budget(sz.width, sz.height)) return 1;
  raw->imgdata.params.output_bps = 8;
  raw->imgdata.params.use_camera_wb = 1;
  if (raw->unpack() != LIBRAW_SUCCESS || raw->dcraw_process() != LIBRAW_SUCCESS) return 1;
  MemImage m;
  int err = 0;
  m.p = raw->dcraw_make_mem_image(&err);  // already turned upright
  Pixels p;
  if (!m.p || m.p->type != LIBRAW_IMAGE_BITMAP || !from_bitmap(m.p, p)) return 1;
  return send(p);
}

int raw_size(const char* path) {
  auto raw = std::make_unique<LibRaw>(0);
  if (raw->open_file(path) != LIBRAW_SUCCESS) return 1;
  uint32_t w = raw->imgdata.sizes.width, h = raw->imgdata.sizes.height;
  if (raw->imgdata.sizes.flip & 4) std::swap(w, h);
  if (w == 0 || h == 0) return 1;
  return write_all(1, fmt::format("{} {}\n", w, h)) ? 0 : 1;
}

// ---- video ------------------------------------------------------------------------

struct Av {
  AVFormatContext* fmt = nullptr;
  AVCodecContext* dec = nullptr;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  AVFrame* first = nullptr;
  AVFrame* chosen = nullptr;
  ~Av() {
    av_frame_free(&first);
    av_frame_free(&chosen);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
  }
};

// The rotation a player applies from the stream's display matrix, in quarter turns clockwise.
int quarter_turns(const AVStream* st) {
  const uint8_t* m = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
  if (!m) return 0;
  double theta = -av_display_rotation_get(reinterpret_cast<const int32_t*>(m));
  if (!std::isfinite(theta)) return 0;
  int q = int(std::lround(theta / 90.0)) % 4;
  return q < 0 ? q + 4 : q;
}

int video_frame(const char* video, const char* frame_path) {
  av_log_set_level(AV_LOG_QUIET);
  Av av;
  AVDictionary* opts = nullptr;
  // Only plain files: a playlist or reference file must not make us open
  // network addresses or other local files.
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  std::string url = std::string("file:") + video;
  int rc = avformat_open_input(&av.fmt, url.c_str(), nullptr, &opts);
  av_dict_free(&opts);
  if (rc < 0) return 1;
  if (avformat_find_stream_info(av.fmt, nullptr) < 0) return 1;
  const AVCodec* codec = nullptr;
  int si = av_find_best_stream(av.fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (si < 0 || !codec) return 1;
  AVStream* st = av.fmt->streams[si];
  av.dec = avcodec_alloc_context3(codec);
  if (!av.dec || avcodec_parameters_to_context(av.dec, st->codecpar) < 0) return 1;
  if (avcodec_open2(av.dec, codec, nullptr) < 0) return 1;

  const double tb = av_q2d(st->time_base);
  const int64_t start = st->start_time == AV_NOPTS_VALUE ? 0 : st->start_time;
  // Decoded frames until the poster time: the first one at or after it wins,
  // else (a shorter video) the very first frame.
  auto take = [&](AVFrame* f) {
    if (!av.first) av.first = av_frame_clone(f);
    int64_t ts = f->best_effort_timestamp;
    if (ts != AV_NOPTS_VALUE && double(ts - start) * tb >= kPosterAt) {
      av.chosen = av_frame_clone(f);
      return true;
    }
    return false;
  };
  auto drain = [&] {
    while (avcodec_receive_frame(av.dec, av.frame) == 0) {
      bool done = take(av.frame);
      av_frame_unref(av.frame);
      if (done) return true;
    }
    return false;
  };
  bool done = false;
  while (!done && av_read_frame(av.fmt, av.pkt) >= 0) {
    if (av.pkt->stream_index == si && avcodec_send_packet(av.dec, av.pkt) >= 0) done = drain();
    av_packet_unref(av.pkt);
  }
  if (!done) {
    avcodec_send_packet(av.dec, nullptr);
    drain();
  }
  AVFrame* f = av.chosen ? av.chosen : av.first;
  if (!f || !within_budget(uint32_t(std::max(f->width, 0)), uint32_t(std::max(f->height, 0)))) return 1;

  SwsContext* sws = sws_getContext(f->width, f->height, AVPixelFormat(f->format), f->width, f->height,
                                   AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!sws) return 1;
  Pixels p;
  p.w = uint32_t(f->width);
  p.h = uint32_t(f->height);
  p.data.resize(size_t(p.w) * p.h * 3);
  uint8_t* dst[4] = {reinterpret_cast<uint8_t*>(p.data.data()), nullptr, nullptr, nullptr};
  int dst_stride[4] = {f->width * 3, 0, 0, 0};
  int rows = sws_scale(sws, f->data, f->linesize, 0, f->height, dst, dst_stride);
  sws_freeContext(sws);
  if (rows != f->height) return 1;
  if (!encode_jpeg(rotate(p, quarter_turns(st)), frame_path, kFrameQuality)) return 1;

  double seconds = -1;
  if (av.fmt->duration != AV_NOPTS_VALUE && av.fmt->duration > 0) {
    seconds = double(av.fmt->duration) / AV_TIME_BASE;
  } else if (st->duration != AV_NOPTS_VALUE && st->duration > 0) {
    seconds = double(st->duration) * tb;
  }
  // No duration: nothing on standard output, which the caller reads as "ask
  // the next tool".
  if (seconds >= 0 && !write_all(1, fmt::format("{}\n", seconds))) return 1;
  return 0;
}

int usage() {
  std::fputs("usage: corvane_render svg-box|svg-full|pdf|heif|raw-preview|raw-full|raw-size FILE\n"
             "       corvane_render video-frame VIDEO FRAME\n",
             stderr);
  return 2;
}

int run(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string_view what = argv[1];
  const char* file = argv[2];
  if (what == "video-frame") return argc == 4 ? video_frame(file, argv[3]) : usage();
  if (argc != 3) return usage();
  if (what == "svg-box") return render_svg(file, true);
  if (what == "svg-full") return render_svg(file, false);
  if (what == "pdf") return render_pdf(file);
  if (what == "raw-size") return raw_size(file);
  if (what == "raw-preview") return render_raw_preview(file);
  if (what == "raw-full") return render_raw_full(file);
  if (what == "heif") return render_heif(file);
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception&) {
    return 1;
  }
}
