// A libjpeg-turbo decompressor that is made once per thread and reused: the
// palette pass and the visual index decode thousands of small JPEGs one after
// the other, and making a decompressor per file is a noticeable share of that.
//
// A decoding fault longjmps to `err.jump`, so the caller's own function must
// call setjmp on it before decoding (a jump into a frame that has returned is
// undefined). Warnings are counted but never printed.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdio>

// jpeglib.h wants size_t and FILE declared before it.
#include <jpeglib.h>

namespace media {

struct JpegDecoder {
  jpeg_decompress_struct cinfo{};
  struct Err {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
  } err{};

  JpegDecoder() {
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<Err*>(c->err)->jump, 1); };
    err.pub.output_message = [](j_common_ptr) {};
    jpeg_create_decompress(&cinfo);
  }
  ~JpegDecoder() { jpeg_destroy_decompress(&cinfo); }
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;

  // Grey, RGB or YCbCr: what libjpeg-turbo decodes to RGB the way libvips does.
  // Other colour spaces (CMYK, YCCK) go the libvips way.
  bool plain() const {
    const J_COLOR_SPACE cs = cinfo.jpeg_color_space;
    return (cs == JCS_YCbCr && cinfo.num_components == 3) || (cs == JCS_RGB && cinfo.num_components == 3) ||
           (cs == JCS_GRAYSCALE && cinfo.num_components == 1);
  }
};

}  // namespace media
