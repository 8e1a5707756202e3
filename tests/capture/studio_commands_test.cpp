// The Studio commands in-process: the test writes the Studio file itself, the
// RecordingApp stands in for the clipboard, and a fresh vault takes the imports.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "../testkit.hpp"
#include "base/util.hpp"
#include "capture/capture.hpp"
#include "capture/capture_frame.hpp"
#include "capture/capture_studio.hpp"
#include "capture/clipwatch.hpp"

namespace fs = std::filesystem;

namespace {

// Taken from the C library at start-up, so the commands' errors are compared with the wording of
// ENOENT on the system that runs the test.
const std::string kNotFound = std::strerror(ENOENT);

// Each byte starts as 90, then every fourth one from index 3 is overwritten, which leaves uniform
// grey with the given alpha in RGBA order.
std::string picture(uint32_t w, uint32_t h, uint8_t alpha) {
  capture::Rgba p{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4, 90)};
  for (size_t i = 3; i < p.px.size(); i += 4) p.px[i] = alpha;
  return *capture::encode_png(p);
}

// The tests share one Studio file, whose place capture::studio_file() decides. TearDown deletes it
// so that nothing leaks into the next test; fs::remove only returns false if a test has already
// consumed the file.
struct Studio : ::testing::Test {
  testkit::TestVault v;
  std::string path = capture::studio_file().string();
  void TearDown() override { fs::remove(capture::studio_file()); }
  void write(const std::string& bytes) { testkit::write(capture::studio_file(), bytes); }
  std::optional<ClipboardImage> clipboard() { return v.app.clipboard_image(); }
};

TEST_F(Studio, PreviewMediaTypeFollowsTheBackdrop) {
  write(picture(200, 100, 255));
  for (const char* bg : {"transparent", "auto", "blur", "#123456"}) {
    SCOPED_TRACE(bg);
    auto r = capture::frame_preview(path, bg, 0.07f);
    ASSERT_TRUE(r) << r.error();
    std::string data = (*r)["data"];
    // Only the transparent backdrop needs an alpha channel in the preview, hence PNG; the other
    // three fill the margin and come back as JPEG.
    std::string want = std::string(bg) == "transparent" ? "data:image/png;base64," : "data:image/jpeg;base64,";
    EXPECT_TRUE(data.starts_with(want)) << data.substr(0, 40);
    // The margin is 0.07 * 200 = 14 pixels on each side, so the canvas is 228 x 128 and the window
    // is given as fractions of that canvas.
    EXPECT_FLOAT_EQ((*r)["win"][0].get<float>(), 14.0f / 228);
    EXPECT_FLOAT_EQ((*r)["win"][3].get<float>(), 100.0f / 128);
  }
  EXPECT_TRUE(fs::exists(capture::studio_file()));
}

TEST_F(Studio, MissingAndUnframeableFiles) {
  auto missing = capture::frame_preview(path, "auto", 0.07f);
  EXPECT_EQ(missing.error(), kNotFound);
  EXPECT_EQ(capture::frame_copy(v.app, path, "auto", 0.07f, std::nullopt).error(), kNotFound);
  capture::frame_discard(path);  // nothing there: no complaint

  // Fully transparent: no preview, but the copy goes through unframed.
  write(picture(30, 20, 0));
  // With no visible pixel there is nothing to crop to. The preview reports that, while the copy
  // falls back to the picture as it is: 30 x 20, without a margin.
  EXPECT_EQ(capture::frame_preview(path, "auto", 0.07f).error(), "could not frame");
  ASSERT_TRUE(capture::frame_copy(v.app, path, "auto", 0.07f, std::nullopt));
  EXPECT_EQ(clipboard()->width, 30u);
  EXPECT_EQ(clipboard()->height, 20u);
}

TEST_F(Studio, CopyFramesMarksAndIsNotOfferedBack) {
  write(picture(200, 100, 255));
  struct Case {
    std::optional<std::string> annotations;
  } cases[] = {{std::nullopt},
               {"not json"},
               {"[]"},
               {R"([{"kind":"box","x0":0.1,"y0":0.1,"x1":0.9,"y1":0.9,"color":"#B84A2E"}])"}};
  // Missing, unreadable and empty annotations must still give the framed copy. The box case has to
  // stay last, because the pixel check after the loop reads what it left on the clipboard.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.annotations.value_or("null"));
    ASSERT_TRUE(capture::frame_copy(v.app, path, "auto", 0.07f, c.annotations));
    EXPECT_EQ(clipboard()->width, 228u);
    EXPECT_EQ(clipboard()->height, 128u);
    // OWN must hold the clipboard's change count after the copy, which is what tells the app's own
    // write from somebody else's.
    EXPECT_EQ(clipwatch::OWN.load(), v.app.clipboard_change_count());
  }
  // The box is on the copy: its top edge at 10 % of the capture's height.
  auto img = clipboard();
  // Row 14 + 10 is the margin plus a tenth of 100 pixels, column 114 is the middle of 228, and 4
  // is the bytes per pixel. The capture is grey, so red well above blue can only come from the
  // mark.
  const uint8_t* edge = &img->rgba[((14 + 10) * 228 + 114) * 4];
  EXPECT_GT(edge[0], edge[2] + 40);
  EXPECT_TRUE(fs::exists(capture::studio_file()));
}

TEST_F(Studio, CommitImportsOnceAndRemovesTheFile) {
  write(picture(200, 100, 255));
  auto got = capture::frame_commit(v.app, v.state, path, "auto", 0.07f, std::nullopt);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->created);
  EXPECT_EQ(v.column(got->id, "source_url"), "screenshot");
  // The framed width, 200 + 2 * 14, shows that the import stores the framed picture and not the
  // raw capture.
  EXPECT_EQ(v.column(got->id, "width"), "228");
  EXPECT_FALSE(fs::exists(capture::studio_file()));
  // The first commit took the file away, so a repeated call fails like one on a missing file
  // instead of importing twice.
  EXPECT_EQ(capture::frame_commit(v.app, v.state, path, "auto", 0.07f, std::nullopt).error(), kNotFound);
}

TEST_F(Studio, OtherPathsAreNeitherReadNorRemoved) {
  testkit::TempDir elsewhere;
  const fs::path other = elsewhere / "keep.png";
  testkit::write(other, picture(50, 50, 255));
  // The Studio file exists during the whole loop, so the not-found errors below come from the path
  // that was passed and not from an absent capture.
  write(picture(50, 50, 255));
  // A "." in the middle makes the text of the path differ while it still leads to the same file.
  const fs::path dotted = capture::studio_file().parent_path() / "." / capture::studio_file().filename();
  for (const std::string& p : {other.string(), (capture::studio_file().parent_path() / "other.png").string(),
                               std::string()}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(capture::frame_preview(p, "auto", 0.07f).error(), kNotFound);
    EXPECT_EQ(capture::frame_copy(v.app, p, "auto", 0.07f, std::nullopt).error(), kNotFound);
    EXPECT_EQ(capture::frame_commit(v.app, v.state, p, "auto", 0.07f, std::nullopt).error(), kNotFound);
    capture::frame_discard(p);
  }
  // The picture outside was real and readable, so its survival shows that neither commit nor
  // discard touched it.
  EXPECT_TRUE(fs::exists(other));
  // The same file written another way is the Studio file.
  EXPECT_TRUE(capture::frame_preview(dotted.string(), "auto", 0.07f));
  capture::frame_discard(dotted.string());
  EXPECT_FALSE(fs::exists(capture::studio_file()));
}

}  // namespace
