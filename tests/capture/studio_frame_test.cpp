// The Studio's framing and marks on small pictures made in memory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <vips/vips8>

#include "capture/capture_annotate.hpp"
#include "capture/capture_frame.hpp"
#include "media/thumbs.hpp"

namespace {

using capture::Ann;
using capture::CaptureWindow;
using capture::Rgba;

// The cast to size_t comes before the multiplication, so the byte count is not computed in 32
// bits.
Rgba solid(uint32_t w, uint32_t h, std::array<uint8_t, 4> c) {
  Rgba p{w, h, {}};
  p.px.resize(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < p.px.size(); i += 4) std::copy(c.begin(), c.end(), p.px.begin() + i);
  return p;
}

// A one-pixel black and white checkerboard: pixelating it gives flat grey.
Rgba checker(uint32_t w, uint32_t h) {
  Rgba p = solid(w, h, {0, 0, 0, 255});
  // Pixels with an odd x + y turn white. Three bytes are filled and not four, so alpha keeps the
  // 255 that solid() gave it.
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      if ((x + y) % 2) std::fill_n(&p.px[(static_cast<size_t>(y) * w + x) * 4], 3, 255);
  return p;
}

// Rows are packed without padding, so a pixel starts at (y * width + x) * 4. There is no bounds
// check: x and y must lie inside the picture.
std::array<uint8_t, 4> at(const Rgba& p, uint32_t x, uint32_t y) {
  const uint8_t* q = &p.px[(static_cast<size_t>(y) * p.width + x) * 4];
  return {q[0], q[1], q[2], q[3]};
}

std::string png(const Rgba& p) { return *capture::encode_png(p); }

// Makes a PNG without going through the capture code's own encoder. libvips turns the sum with a
// vector of doubles into a float image, so it is cast back to 8 bits before saving. The buffer
// belongs to the caller: it is copied into the string and then released with g_free.
std::string vips_png(int w, int h) {
  thumbs::init_vips();
  vips::VImage img = vips::VImage::black(w, h, vips::VImage::option()->set("bands", 3)) + std::vector<double>{90, 120, 150};
  void* buf = nullptr;
  size_t size = 0;
  img.cast(VIPS_FORMAT_UCHAR).write_to_buffer(".png", &buf, &size);
  std::string out(static_cast<char*>(buf), size);
  g_free(buf);
  return out;
}

// EXPECT_FLOAT_EQ allows a few units in the last place, since both sides come from divisions that
// may round differently. A failing field does not stop the check of the others.
void expect_window(CaptureWindow got, CaptureWindow want) {
  EXPECT_FLOAT_EQ(got.x, want.x);
  EXPECT_FLOAT_EQ(got.y, want.y);
  EXPECT_FLOAT_EQ(got.w, want.w);
  EXPECT_FLOAT_EQ(got.h, want.h);
}

TEST(FrameImage, MarginCanvasAndCaptureWindow) {
  // The margin is a share of the 1000-pixel side: 0.07 gives 70, so the canvas is 1140 x 640. The
  // share is held between 0 and 0.25, which is why 0.4 adds only 250 pixels per side and -1 adds
  // none, leaving the window to cover the whole canvas.
  struct Case {
    float pad;
    uint32_t canvas_w, canvas_h;
    CaptureWindow win;
  } cases[] = {
      {0.07f, 1140, 640, {70.0f / 1140, 70.0f / 640, 1000.0f / 1140, 500.0f / 640}},
      {0.4f, 1500, 1000, {250.0f / 1500, 250.0f / 1000, 1000.0f / 1500, 500.0f / 1000}},
      {-1.0f, 1000, 500, {0, 0, 1, 1}},
  };
  Rgba pic = solid(1000, 500, {10, 20, 30, 255});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pad);
    auto f = capture::frame_image(pic, "#000000", c.pad);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->picture.width, c.canvas_w);
    EXPECT_EQ(f->picture.height, c.canvas_h);
    expect_window(f->window, c.win);
  }
  auto f = capture::frame_image(pic, "auto", 0.07f);
  // The same fractions written out as numbers, 70 / 1140 and 500 / 640, so the test does not rest
  // on the division alone.
  EXPECT_FLOAT_EQ(f->window.x, 0.06140351f);
  EXPECT_FLOAT_EQ(f->window.h, 0.78125f);
}

TEST(FrameImage, CropsToVisiblePixelsAndRefusesLessThanTwoByTwo) {
  Rgba pic = solid(20, 10, {0, 0, 0, 0});
  EXPECT_FALSE(capture::frame_image(pic, "auto", 0.07f)) << "fully transparent";
  // Opaque pixels in row 3, columns 2 to 11, give a visible area of 10 x 1, still one row short of
  // the minimum.
  for (uint32_t x = 2; x < 12; ++x) pic.px[(3 * 20 + x) * 4 + 3] = 255;
  EXPECT_FALSE(capture::frame_image(pic, "auto", 0.07f)) << "one row";
  // Alpha 1 is enough to count as visible. The pixel sits in row 4, column 5, inside the columns
  // already covered, so the area grows to 10 x 2 and not in width.
  pic.px[(4 * 20 + 5) * 4 + 3] = 1;  // a second row, barely visible
  // At pad 0 the canvas is the crop itself, so its size can be read directly from the picture.
  auto f = capture::frame_image(pic, "transparent", 0);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->picture.width, 10u);
  EXPECT_EQ(f->picture.height, 2u);
  EXPECT_FALSE(capture::frame_image(Rgba{}, "auto", 0.07f)) << "no pixels";
}

TEST(FrameImage, Backdrops) {
  // A 100 x 100 crop at pad 0.25 leaves a 25-pixel margin; the canvas is 150 high.
  Rgba opaque = solid(100, 100, {40, 40, 40, 255});
  Rgba half = solid(100, 100, {40, 40, 40, 128});
  Rgba black = solid(100, 100, {0, 0, 0, 255});
  Rgba white = solid(100, 100, {255, 255, 255, 255});
  using P = std::array<uint8_t, 4>;
  // A "#" with six characters after it is read in pairs: "#1a2B3c" gives 26, 43, 60, and "#+12345"
  // splits into "+1", "23" and "45", giving 1, 35, 69. With a bad digit, as in "#12345g", a fixed
  // light fill is used. Names that match nothing, including a short "#abc" and an upper-case
  // "BLUR", take the same gradient as "auto".
  struct Case {
    const char* bg;
    const Rgba* pic;
    P top, bottom;  // left margin, first and last row
  } cases[] = {
      {"#1a2B3c", &opaque, {26, 43, 60, 255}, {26, 43, 60, 255}},
      {"#+12345", &opaque, {1, 35, 69, 255}, {1, 35, 69, 255}},
      {"#12345g", &opaque, {250, 247, 242, 255}, {250, 247, 242, 255}},
      {"transparent", &opaque, {0, 0, 0, 0}, {0, 0, 0, 0}},
      // Without an opaque sample the gradient is the house colour's.
      {"auto", &half, {227, 196, 188, 255}, {215, 162, 148, 255}},
      {"#abc", &half, {227, 196, 188, 255}, {215, 162, 148, 255}},
      {"BLUR", &half, {227, 196, 188, 255}, {215, 162, 148, 255}},
      {"", &half, {227, 196, 188, 255}, {215, 162, 148, 255}},
      {"auto", &black, {175, 175, 175, 255}, {126, 126, 126, 255}},
      // Toward 249 but the last row stops one step short of it.
      {"auto", &white, {247, 247, 247, 255}, {248, 248, 248, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bg);
    auto f = capture::frame_image(*c.pic, c.bg, 0.25f);
    ASSERT_TRUE(f);
    // Column 0 is in the 25-pixel margin, so the crop cannot cover it and the pixel shows the
    // backdrop alone. Rows 0 and 149 are the two ends of the gradient.
    EXPECT_EQ(at(f->picture, 0, 0), c.top);
    EXPECT_EQ(at(f->picture, 0, 149), c.bottom);
  }
  // The crop lies over the backdrop: half-transparent grey over the gradient.
  auto f = capture::frame_image(half, "auto", 0.25f);
  // Point (100, 50) is inside the crop, which covers 25 to 124. Half of a backdrop red of at most
  // 227 plus half of the crop's 40 is about 134, below the limit of 153; the bare gradient would
  // be well above it.
  EXPECT_EQ(at(f->picture, 100, 50)[3], 255);
  EXPECT_LT(at(f->picture, 100, 50)[0], 227 / 2 + 40);
}

TEST(FrameImage, BlurBackdropIsTheCaptureLightenedAndOpaque) {
  // 36 x 36 at pad 0.06: p = 2, a 40 x 40 canvas, so the blurred copy is 8 x 8.
  Rgba pic = solid(36, 36, {200, 100, 0, 255});
  auto f = capture::frame_image(pic, "blur", 0.06f);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->picture.width, 40u);
  using P = std::array<uint8_t, 4>;
  // The margin fits 85 % of each channel plus 30: 200 stays 200, 100 becomes 115 and 0 becomes 30.
  // A single-colour capture is used because blurring cannot change it, so only the lightening
  // shows.
  EXPECT_EQ(at(f->picture, 0, 0), (P{200, 115, 30, 255}));
  EXPECT_EQ(at(f->picture, 39, 20), (P{200, 115, 30, 255}));
  // The middle of the canvas belongs to the crop and must keep the capture's own colour, without
  // the lightening.
  EXPECT_EQ(at(f->picture, 20, 20), (P{200, 100, 0, 255}));
}

TEST(FrameImage, PreviewScalesOnlyPicturesLongerThanTheFit) {
  // The longer side is brought down to 1500 and the other follows: 3000 x 1000 is halved to 1500 x
  // 500. A side of exactly 1500 is left alone. The calls use pad 0, so no margin is mixed into the
  // sizes.
  struct Case {
    int w, h;
    uint32_t want_w, want_h;
  } cases[] = {{1500, 900, 1500, 900}, {3000, 1000, 1500, 500}, {1000, 3000, 500, 1500}};
  for (const Case& c : cases) {
    auto f = capture::frame_preview_image(vips_png(c.w, c.h), "auto", 1500, 0);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->picture.width, c.want_w);
    EXPECT_EQ(f->picture.height, c.want_h);
  }
  EXPECT_FALSE(capture::frame_preview_image("not a picture", "auto", 1500, 0.07f));
  auto w = capture::frame_window(vips_png(100, 50), "auto", 0.07f);
  ASSERT_TRUE(w);
  auto back = capture::decode_rgba(w->png);
  // The margin is 7 pixels, so 100 x 50 becomes 114 x 64. Decoding the returned PNG checks the
  // size that was really encoded.
  EXPECT_EQ(back->width, 114u);
  EXPECT_EQ(back->height, 64u);
  EXPECT_FALSE(capture::frame_window("not a picture", "auto", 0.07f));
}

// ---- marks -------------------------------------------------------------------

Ann mark(std::string kind, float x0, float y0, float x1, float y1, std::string color = "#B84A2E",
         std::string text = "") {
  return Ann{std::move(kind), x0, y0, x1, y1, std::move(color), std::move(text)};
}

TEST(AnnotationSvg, DocumentAtTheMinimumSizes) {
  // 400 pixels on the longer side: stroke 2.5, font 14.
  auto svg = capture::annotation_svg({mark("arrow", 0.25f, 0.5f, 0.5f, 0.5f), mark("badge", 0.5f, 0.5f, 0.5f, 0.5f,
                                                                                     "#B84A2E", "1")},
                                     400, 200, {});
  ASSERT_TRUE(svg);
  // The whole text is compared, so a change in number formatting or element order fails here as
  // well. The arrow runs from 0.25 * 400 = 100 to 200, but its shaft stops at 187, where the
  // 13-pixel head begins, so the round line cap does not poke out of the tip. The badge is centred
  // on its first point, and its text baseline lies 5.04 lower to centre the digit.
  EXPECT_EQ(*svg,
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"400\" height=\"200\" viewBox=\"0 0 400 200\">\n"
            "<defs><filter id=\"sh\" x=\"-40%\" y=\"-40%\" width=\"180%\" height=\"180%\">\n"
            "<feDropShadow dx=\"0\" dy=\"1.375\" stdDeviation=\"2.75\" flood-color=\"#000000\" "
            "flood-opacity=\"0.32\"/>\n</filter></defs>"
            "<g filter=\"url(#sh)\"><line x1=\"100\" y1=\"100\" x2=\"187\" y2=\"100\" stroke=\"#B84A2E\" "
            "stroke-width=\"2.5\" stroke-linecap=\"round\"/>\n"
            "<path d=\"M 200 100 L 187 105.46 L 187 94.54 Z\" fill=\"#B84A2E\"/></g>"
            "<g filter=\"url(#sh)\"><circle cx=\"200\" cy=\"100\" r=\"12.88\" fill=\"#B84A2E\"/>\n"
            "<text x=\"200\" y=\"105.04\" font-family=\"Helvetica Neue, Helvetica, sans-serif\" "
            "font-size=\"14.28\" font-weight=\"600\" text-anchor=\"middle\" fill=\"#FFFFFF\">1</text></g>"
            "</svg>");
}

TEST(AnnotationSvg, MarksAndTheirValues) {
  // Corners may come in either order: from 0.5 to 0.25 still gives x 100 and width 100. Texts are
  // trimmed and escaped, and ignore their second point. At 1000 pixels the stroke is 3.5 and the
  // font 21; the same proportions at 400 would give 1.4 and 8.4, so the minimums 2.5 and 14 apply.
  // A light badge gets a dark label, a colour without "#" falls back to #B84A2E, and an arrow of
  // no length collapses to a point instead of dividing by zero.
  struct Case {
    const char* name;
    Ann ann;
    uint32_t side;
    std::vector<std::string> holds;
  } cases[] = {
      {"box", mark("box", 0.5f, 0.5f, 0.25f, 0.25f), 400,
       {"<rect x=\"100\" y=\"100\" width=\"100\" height=\"100\" rx=\"8\" fill=\"none\" stroke=\"#B84A2E\" "
        "stroke-width=\"2.5\" filter=\"url(#sh)\"/>"}},
      {"text", mark("text", 0.1f, 0.2f, 0.9f, 0.9f, "#1C1A17", "  a < b & c\n"), 400,
       {"<text x=\"40\" y=\"80\" font-family=\"Helvetica Neue, Helvetica, sans-serif\" font-size=\"14\" "
        "font-weight=\"500\" letter-spacing=\"-0.168\" fill=\"#1C1A17\" filter=\"url(#sh)\">a &lt; b &amp; c</text>"}},
      {"large capture", mark("box", 0, 0, 1, 1), 1000,
       {"stroke-width=\"3.5\"", "dy=\"1.9250001\" stdDeviation=\"3.8500001\""}},
      {"large text", mark("text", 0, 0, 0, 0, "#000000", "x"), 1000, {"font-size=\"21\""}},
      {"light badge", mark("badge", 0, 0, 0, 0, "#F5C518", "2"), 400, {"fill=\"#F5C518\"", "fill=\"#1C1A17\">2<"}},
      {"named colour", mark("badge", 0, 0, 0, 0, "red", "3"), 400, {"fill=\"#B84A2E\"/>", "fill=\"#FFFFFF\">3<"}},
      {"point arrow", mark("arrow", 0.5f, 0.5f, 0.5f, 0.5f), 400, {"d=\"M 200 200 L 200 200 L 200 200 Z\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto svg = capture::annotation_svg({c.ann}, c.side, c.side, {});
    ASSERT_TRUE(svg);
    // Each case lists only the fragments it is about, looked up anywhere in the document; a
    // failure prints the fragment and the whole SVG.
    for (const std::string& h : c.holds) EXPECT_NE(svg->find(h), std::string::npos) << h << "\n" << *svg;
  }
}

TEST(AnnotationSvg, DrawsNothingForEmptyTextsAndOtherKinds) {
  // The blank text ends in U+3000, the wide space, in UTF-8, so trimming has to know more than
  // ASCII blanks. A redaction leaves nothing in the SVG either, because it changes the picture's
  // pixels and is not drawn as a shape.
  auto svg = capture::annotation_svg({mark("text", 0, 0, 0, 0, "#000000", " \t\xE3\x80\x80"),
                                      mark("badge", 0, 0, 0, 0, "#000000", ""), mark("scribble", 0, 0, 1, 1),
                                      mark("redact", 0, 0, 1, 1)},
                                     400, 400, {});
  ASSERT_TRUE(svg);
  // The closing tag directly after the definitions shows that no mark was written; the shadow
  // filter is there even when nothing uses it.
  EXPECT_TRUE(svg->ends_with("</filter></defs></svg>")) << *svg;
}

TEST(AnnotationSvg, ColourThatWouldLeaveItsAttributeIsRefused) {
  // These begin with "#" but hold a quote, an angle bracket or an ampersand, which would end the
  // attribute or start other markup. One such mark refuses the whole document, unlike a colour
  // without "#", which is replaced by the default.
  for (const char* color : {"#fff\" onload=\"x", "#<script>", "#a&b", "#fff'"}) {
    SCOPED_TRACE(color);
    EXPECT_FALSE(capture::annotation_svg({mark("box", 0, 0, 1, 1, color)}, 100, 100, {}));
    // annotate() passes the refusal on instead of returning the picture without the mark.
    EXPECT_FALSE(capture::annotate(png(solid(100, 100, {9, 9, 9, 255})), {mark("box", 0, 0, 1, 1, color)}, {}));
  }
  // What counts is the characters, not whether the value is a real colour, so spaces, commas,
  // brackets and a percent sign go through.
  EXPECT_TRUE(capture::annotation_svg({mark("box", 0, 0, 1, 1, "#rgb(1, 2, 3) 50%")}, 100, 100, {}));
}

TEST(ReadAnns, StrictRecords) {
  // Unknown keys are skipped, nested values included, and text may be absent. Coordinates are not
  // limited to 0 to 1: -0.25 is kept as it is.
  auto ok = capture::read_anns(
      R"([{"kind":"box","x0":0,"y0":0.5,"x1":1,"y1":-0.25,"color":"#FFFFFF","extra":{"a":[1,null]}},
          {"kind":"text","x0":0.1,"y0":0.2,"x1":0.1,"y1":0.2,"color":"#000000","text":"hi"}])");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].kind, "box");
  EXPECT_FLOAT_EQ((*ok)[0].y1, -0.25f);
  EXPECT_EQ((*ok)[1].text, "hi");
  EXPECT_TRUE(capture::read_anns("[]"));

  // Refused are a repeated key, an explicit null where leaving text out is fine, a missing y1, a
  // number given as a string, a null colour, an object or bare number in the wrong place, and a
  // second value after the list.
  const char* bad[] = {
      R"([{"kind":"box","kind":"text","x0":0,"y0":0,"x1":1,"y1":1,"color":"#000000"}])",
      R"([{"kind":"text","x0":0,"y0":0,"x1":1,"y1":1,"color":"#000000","text":null}])",
      R"([{"kind":"box","x0":0,"y0":0,"x1":1,"color":"#000000"}])",
      R"([{"kind":"box","x0":"0","y0":0,"x1":1,"y1":1,"color":"#000000"}])",
      R"([{"kind":"box","x0":0,"y0":0,"x1":1,"y1":1,"color":null}])",
      R"({"kind":"box"})",
      R"([1])",
      R"([] [])",
      "not json",
  };
  for (const char* text : bad) EXPECT_FALSE(capture::read_anns(text)) << text;
}

// ---- rendered ------------------------------------------------------------------

TEST(Annotate, EmptyListAnswersTheSameBytes) {
  // Without marks the input is handed back undecoded, so even bytes that are no picture pass. With
  // one mark they have to be decoded, and that fails.
  std::string bytes = "any bytes at all";
  EXPECT_EQ(capture::annotate(bytes, {}, {}), bytes);
  EXPECT_FALSE(capture::annotate(bytes, {mark("box", 0, 0, 1, 1)}, {}));
}

TEST(Annotate, BoxCastsAShadow) {
  // On 200 x 200 the box spans x 50 to 150 and y 50 to 100. The transparent ground means that any
  // alpha found later was put there by the mark.
  auto out = capture::annotate(png(solid(200, 200, {0, 0, 0, 0})), {mark("box", 0.25f, 0.25f, 0.75f, 0.5f)}, {});
  ASSERT_TRUE(out);
  auto pic = capture::decode_rgba(*out);
  ASSERT_EQ(pic->width, 200u);
  // (100, 100) is the middle of the bottom edge. The 2.5-pixel stroke reaches little more than a
  // pixel past it, so row 104 can hold only shadow, and row 150 is out of its reach.
  auto stroke = at(*pic, 100, 100);
  EXPECT_GT(stroke[3], 200);
  EXPECT_GT(stroke[0], stroke[2]);        // the mark's red
  EXPECT_GT(at(*pic, 100, 104)[3], 0);    // the shadow below the stroke
  EXPECT_EQ(at(*pic, 100, 150)[3], 0);    // nothing far from it
}

TEST(Annotate, RedactionsPixelateUnderLaterMarks) {
  const uint32_t W = 128;  // fractions of it are exact
  // True if the n x n square has one colour that is neither black nor white in red. Pixels of the
  // untouched checkerboard are 0 or 255 and fail at the first test.
  const auto grey_block = [](const Rgba& p, uint32_t x0, uint32_t y0, uint32_t n) {
    auto first = at(p, x0, y0);
    if (first[0] == 0 || first[0] == 255) return false;
    for (uint32_t y = y0; y < y0 + n; ++y)
      for (uint32_t x = x0; x < x0 + n; ++x)
        if (at(p, x, y) != first) return false;
    return true;
  };
  // 1/128 is a power of two, so 10 * f * 128 is exactly 10 again and no rounding can shift a
  // region by a pixel.
  const float f = 1.0f / W;
  // A redaction without extent becomes 4 x 4 from its point. At 125 it would end at 129, past the
  // width of 128, and is left out; at 124 it ends exactly at 128 and is done.
  auto out = capture::annotate(png(checker(W, W)),
                               {mark("redact", 10 * f, 10 * f, 10 * f, 10 * f),  // one click: 4 x 4
                                mark("redact", 125 * f, 50 * f, 125 * f, 50 * f),  // would end past the edge
                                mark("redact", 124 * f, 80 * f, 124 * f, 80 * f),  // ends at the edge
                                mark("arrow", 30 * f, 60 * f, 70 * f, 60 * f),
                                mark("redact", 20 * f, 40 * f, 80 * f, 80 * f)},
                               {});
  ASSERT_TRUE(out);
  auto pic = capture::decode_rgba(*out);
  EXPECT_TRUE(grey_block(*pic, 10, 10, 4));
  EXPECT_NE(at(*pic, 14, 10), at(*pic, 15, 10)) << "the checkerboard goes on past the region";
  EXPECT_NE(at(*pic, 125, 50), at(*pic, 126, 50)) << "skipped";
  EXPECT_TRUE(grey_block(*pic, 124, 80, 4));
  // The arrow listed before the redaction lies on top of it.
  auto shaft = at(*pic, 45, 60);
  EXPECT_GT(shaft[0], shaft[2] + 60);
}

TEST(Annotate, BlocksGrowWithTheCapture) {
  // 1000 pixels: blocks of 11, so a 22-pixel redaction is 2 x 2 flat blocks.
  auto out = capture::annotate(png(checker(1000, 100)), {mark("redact", 0.1f, 0.1f, 0.122f, 0.32f)}, {});
  ASSERT_TRUE(out);
  auto pic = capture::decode_rgba(*out);
  // (100, 10) and (110, 20) are opposite corners of the first 11 x 11 block, so equal colours show
  // its full extent. Row 9 lies just above the region and is still pure black or white.
  EXPECT_EQ(at(*pic, 100, 10), at(*pic, 110, 20));
  EXPECT_NE(at(*pic, 100, 10), at(*pic, 100, 9));
}

// Every kind of mark on a framed capture, kept as build/artifacts/studio-marks.png
// for a look: the fonts resolve, labels sit in their badges, shadows fall down.
TEST(Annotate, EveryMarkOnAFramedCapture) {
  // A smooth two-way gradient: pixelation shows as steps.
  Rgba pic0 = solid(600, 360, {0, 0, 0, 255});
  // Red runs from 40 to 219 and green from 60 to 219, so nothing overflows a byte and no pixel of
  // the ground can pass for white in the check below.
  for (uint32_t y = 0; y < 360; ++y)
    for (uint32_t x = 0; x < 600; ++x) {
      uint8_t* q = &pic0.px[(static_cast<size_t>(y) * 600 + x) * 4];
      q[0] = static_cast<uint8_t>(40 + x * 180 / 600);
      q[1] = static_cast<uint8_t>(60 + y * 160 / 360);
      q[2] = 150;
    }
  auto framed = capture::frame_window(png(pic0), "auto", 0.07f);
  ASSERT_TRUE(framed);
  // Marks are placed in fractions of the capture, not of the canvas; the window handed over with
  // them moves them past the margin.
  auto out = capture::annotate(framed->png,
                               {mark("box", 0.05f, 0.1f, 0.4f, 0.5f), mark("arrow", 0.8f, 0.9f, 0.5f, 0.6f),
                                mark("text", 0.45f, 0.2f, 0.45f, 0.2f, "#FFFFFF", "Look here & there"),
                                mark("badge", 0.7f, 0.3f, 0.7f, 0.3f, "#B84A2E", "1"),
                                mark("badge", 0.85f, 0.3f, 0.85f, 0.3f, "#F5C518", "2"),
                                mark("redact", 0.1f, 0.65f, 0.35f, 0.9f)},
                               framed->window);
  ASSERT_TRUE(out);
  auto pic = capture::decode_rgba(*out);
  ASSERT_EQ(pic->width, 684u);
  // The first badge: its colour around a white label.
  const float cx = (framed->window.x + 0.7f * framed->window.w) * 684, cy = (framed->window.y + 0.3f * framed->window.h) * 444;
  bool white = false, red = false;
  for (int dy = -8; dy <= 8; ++dy)
    for (int dx = -8; dx <= 8; ++dx) {
      // A negative dx or dy wraps around in unsigned arithmetic and still gives the right pixel,
      // as long as the centre is at least 8 away from the edge.
      auto p = at(*pic, static_cast<uint32_t>(cx) + dx, static_cast<uint32_t>(cy) + dy);
      // The glyph's exact pixels depend on the font, so the 17 x 17 square only has to hold some
      // white and some badge red. The ground has blue 150 and can match neither.
      white |= p[0] > 240 && p[1] > 240 && p[2] > 240;
      red |= p[0] > 170 && p[1] < 90 && p[2] < 60;
    }
  EXPECT_TRUE(white && red);
  const auto dir = std::filesystem::path(CORVANE_BINARY_DIR) / "artifacts";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "studio-marks.png", std::ios::binary) << *out;
}

}  // namespace
