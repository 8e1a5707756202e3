// Picture fixtures made at test time with libvips, cairo and the Debian
// command-line tools (exiv2, ImageMagick's /usr/bin/convert), and small readers
// for checking what was written.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <cairo-pdf.h>
#include <cairo.h>
#include <vips/vips8>

#include "testkit.hpp"
#include "media/thumbs.hpp"

namespace fixtures {

namespace fs = std::filesystem;
using vips::VImage;

// A solid picture of `bands` 8-bit bands filled with `colour`.
inline VImage solid(int w, int h, std::vector<double> colour) {
  thumbs::init_vips();
  VImage img = VImage::black(w, h, VImage::option()->set("bands", int(colour.size()))) + colour;
  img = img.cast(VIPS_FORMAT_UCHAR);
  auto interp = colour.size() >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W;
  return img.copy(VImage::option()->set("interpretation", interp));
}

// `base` with the rectangle (x, y, w, h) painted in `colour`.
inline VImage paint(VImage base, int x, int y, int w, int h, std::vector<double> colour) {
  base = base.copy_memory();
  base.draw_rect(colour, x, y, w, h, VImage::option()->set("fill", true));
  return base;
}

inline fs::path save(const VImage& img, const fs::path& path, const char* options = "") {
  thumbs::init_vips();
  fs::create_directories(path.parent_path());
  img.write_to_file((path.string() + options).c_str());
  return path;
}

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Runs a command line made of already quoted words; fails the test on a non-zero exit.
inline void run(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  ASSERT_EQ(rc, 0) << cmd;
}

// exiv2 -M "{command}" file, once per command.
inline void exiv2_set(const fs::path& file, const std::vector<std::string>& commands) {
  std::string cmd = "exiv2";
  for (const auto& c : commands) cmd += " -M " + shell_quote(c);
  run(cmd + " " + shell_quote(file.string()));
}

inline VImage open(const fs::path& p) {
  thumbs::init_vips();
  return VImage::new_from_file(p.c_str(), VImage::option()->set("access", VIPS_ACCESS_RANDOM)).copy_memory();
}

inline std::vector<double> pixel(const VImage& img, int x, int y) { return img.getpoint(x, y); }

// Each channel of `got` within `tol` of `want`.
inline ::testing::AssertionResult near_colour(const std::vector<double>& got, const std::vector<double>& want,
                                              double tol) {
  if (got.size() < want.size()) return ::testing::AssertionFailure() << "only " << got.size() << " bands";
  for (size_t i = 0; i < want.size(); ++i) {
    if (std::abs(got[i] - want[i]) > tol) {
      auto f = ::testing::AssertionFailure() << "channel " << i << ": got";
      for (double g : got) f << " " << g;
      f << ", want";
      for (double w : want) f << " " << w;
      return f;
    }
  }
  return ::testing::AssertionSuccess();
}

inline std::string bytes_of(const fs::path& p) { return testkit::read(p); }

// A one-page PDF, 200 x 100 points, transparent but for a red square in the middle.
inline void write_pdf(const fs::path& p) {
  cairo_surface_t* s = cairo_pdf_surface_create(p.c_str(), 200, 100);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 1, 0, 0);
  cairo_rectangle(cr, 75, 25, 50, 50);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_surface_finish(s);
  cairo_surface_destroy(s);
}

}  // namespace fixtures
