// The demo builder's visual index: the stored vectors are exactly what the
// application's model makes of the same grid thumbnails, in the byte form the
// application reads back (512 little-endian 32-bit floats).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>

#include "picture_fixtures.hpp"
#include "store/sqlite.hpp"
#include "testkit.hpp"
#include "visual/clip.hpp"
#include "visual/clip_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using fixtures::shell_quote;

// The builder runs as a separate process on two small pictures and a manifest. The test then loads
// the same model directory itself, encodes the thumbnails found in the finished vault and compares
// them with the stored vectors.
TEST(ShowcaseIndex, StoredVectorsAreTheModelsOwn) {
  auto data = clipfix::model_dir(CORVANE_SOURCE_DIR, CORVANE_BINARY_DIR, "tiny");
  ASSERT_TRUE(data);
  testkit::TempDir tmp;
  fixtures::save(fixtures::paint(fixtures::solid(90, 60, {200, 30, 30}), 10, 10, 30, 20, {0, 0, 255}),
                 tmp / "assets/a.png");
  fixtures::save(fixtures::solid(50, 80, {20, 200, 40}), tmp / "assets/b.png");
  testkit::write(tmp / "m.json", R"({"name": "n", "description": "d", "items": [{"file": "a.png"}, {"file": "b.png"}]})");
  fs::path out = tmp / "vault";
  std::string cmd = "CORVANE_DEMO_MODEL=" + shell_quote(data->string()) + " " +
                    shell_quote(std::string(CORVANE_BINARY_DIR) + "/showcase_builder") + " " +
                    shell_quote((tmp / "assets").string()) + " " + shell_quote((tmp / "m.json").string()) + " " +
                    shell_quote(out.string()) + " > " + shell_quote((tmp / "stdout").string());
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  // The whole output is compared, so a changed word or count in either line fails here.
  EXPECT_EQ(testkit::read(tmp / "stdout"), "index visuel embarqué : 2 vecteurs\nvault de démo prêt : 2 items dans " +
                                               out.string() + "\n");

  auto model = clip::Clip::load(*data);
  ASSERT_TRUE(model) << model.error();
  auto db = sql::Connection::open(out / "catalog.db", SQLITE_OPEN_READONLY);
  ASSERT_TRUE(db) << db.error();
  auto st = db->prepare("SELECT a.hash, v.vector, v.model FROM assets a JOIN clip_vectors v ON v.asset_id = a.id");
  ASSERT_TRUE(st) << st.error();
  int rows = 0;
  // A failed step ends the loop just as the end of the rows does; the row count after the loop
  // catches both cases.
  while (auto more = st->step()) {
    if (!*more) break;
    ++rows;
    // The grid thumbnail is encoded, not the source picture, because the stored vector must match
    // what the application computes from that JPEG.
    auto want = model->encode_image(out / "thumbs" / (st->column_text(0) + "_grid.jpg"));
    ASSERT_TRUE(want) << want.error();
    auto blob = st->column_blob(1);
    ASSERT_EQ(blob.size(), want->size() * 4);
    for (size_t i = 0; i < want->size(); ++i) {
      uint32_t bits = 0;
      // Starts at the highest byte, so the result does not depend on the host's byte order: bytes
      // 00 00 80 3F give 0x3F800000, which is 1.0f.
      for (int b = 3; b >= 0; --b) bits = (bits << 8) | blob[4 * i + static_cast<size_t>(b)];
      uint32_t expect;
      std::memcpy(&expect, &(*want)[i], 4);
      // Bits are compared rather than float values, so even a rounding difference fails.
      ASSERT_EQ(bits, expect) << i;
    }
    EXPECT_EQ(st->column_text(2), "clip-vit-b32");
  }
  EXPECT_EQ(rows, 2);
}

}  // namespace
