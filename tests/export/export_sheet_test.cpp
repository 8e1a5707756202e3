// The contact sheet: its layout, the picture each item shows, its grounds and
// its failures.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "export/export_sheet.hpp"
#include "picture_fixtures.hpp"
#include "testkit.hpp"

namespace {

namespace fs = std::filesystem;
using export_::Cell;
using fixtures::open;
using fixtures::pixel;
using fixtures::save;
using fixtures::solid;
using vips::VImage;

TEST(ContactSheet, Layout) {
  struct Case {
    std::vector<std::pair<int, int>> sizes;
    int height;
    std::vector<Cell> cells;
  };
  const Case cases[] = {
      // One landscape picture: an unfilled last row at the target height, left-aligned.
      {{{3000, 2000}}, 1480, {{40, 40, 2100, 1400}}},
      // Two of aspect 2 overflow the target: the row shrinks to the content width.
      {{{2000, 1000}, {400, 200}}, 655, {{40, 40, 1150, 575}, {1210, 40, 1150, 575}}},
      // Three squares fit one unfilled row of 640.
      {{{500, 500}, {10, 10}, {640, 640}}, 720, {{40, 40, 640, 640}, {700, 40, 640, 640}, {1360, 40, 640, 640}}},
      // A wide picture fills a row alone; a zero height counts as 1, and the
      // row it closes shrinks to the content width.
      {{{1000, 100}, {100, 100}, {100, 0}}, 232 + 23 + 40 + 60, {{40, 40, 2320, 232}, {40, 292, 23, 23}, {83, 292, 2277, 23}}},
  };
  for (const Case& c : cases) {
    const auto got = export_::layout_sheet(c.sizes);
    EXPECT_EQ(got.height, c.height) << c.sizes.size();
    ASSERT_EQ(got.cells.size(), c.cells.size());
    for (size_t i = 0; i < c.cells.size(); ++i) {
      EXPECT_EQ(got.cells[i], c.cells[i]) << c.sizes.size() << " #" << i << " " << got.cells[i].x << "," << got.cells[i].y
                                    << " " << got.cells[i].width << "x" << got.cells[i].height;
    }
  }
}

struct SheetVault : testkit::TestVault {
  int64_t add(int64_t id, const std::string& rel) {
    const std::string hash = fmt::format("{:016x}", id);
    exec(fmt::format("INSERT INTO assets (id, hash, path, name, width, height, ratio) VALUES ({}, '{}', '{}', 'n', 1, 1, 1.0)",
                     id, hash, rel));
    return id;
  }
  fs::path thumb(int64_t id, const char* variant) {
    return root / "thumbs" / fmt::format("{:016x}_{}.jpg", id, variant);
  }
};

TEST(ContactSheet, PicturesGroundsAndFailures) {
  SheetVault v;
  // A red landscape stored as PNG, a HEIC item seen through its blue preview,
  // and a PDF item with nothing readable at all.
  save(solid(300, 200, {220, 20, 20}), v.root / "originals" / "red.png");
  v.add(1, "originals/red.png");
  testkit::write(v.root / "originals" / "b.heic", "not decodable here");
  save(solid(200, 200, {20, 20, 220}), v.thumb(2, "preview"));
  save(solid(100, 100, {0, 255, 0}), v.thumb(2, "grid"));
  v.add(2, "originals/b.heic");
  v.add(3, "originals/none.pdf");

  const fs::path out = v.tmp / "sheet.png";
  auto got = export_::export_contact_sheet(v.state, {1, 2, 1, 3, 404}, out.string(), true);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, out.string());
  const VImage sheet = open(out);
  // Two pictures (the repeated id once, the unreadable one left off): H = 900,
  // 900 × 2.5 < 2320, an unfilled row of 900.
  EXPECT_EQ(sheet.width(), 2400);
  EXPECT_EQ(sheet.height(), 980);
  EXPECT_EQ(pixel(sheet, 5, 5), (std::vector<double>{0x15, 0x15, 0x15}));
  EXPECT_TRUE(fixtures::near_colour(pixel(sheet, 40 + 675, 490), {220, 20, 20}, 4));
  EXPECT_TRUE(fixtures::near_colour(pixel(sheet, 40 + 1350 + 20 + 450, 490), {20, 20, 220}, 6));
  EXPECT_EQ(pixel(sheet, 40 + 1350 + 20 + 900 + 5, 490), (std::vector<double>{0x15, 0x15, 0x15}));
  // Keep the sheet for a look.
  const fs::path artifacts = fs::path(CORVANE_BINARY_DIR) / "artifacts";
  fs::create_directories(artifacts);
  fs::copy_file(out, artifacts / "contact_sheet_dark.png", fs::copy_options::overwrite_existing);

  auto light = export_::export_contact_sheet(v.state, {2}, (v.tmp / "light.jpg").string(), false);
  ASSERT_TRUE(light) << light.error();
  EXPECT_TRUE(fixtures::near_colour(pixel(open(v.tmp / "light.jpg"), 3, 3), {0xF0, 0xEF, 0xEC}, 3));

  EXPECT_EQ(export_::export_contact_sheet(v.state, {}, out.string(), true).error(), "Nothing selected.");
  EXPECT_EQ(export_::export_contact_sheet(v.state, {3, 404}, out.string(), true).error(), "No preview to lay out.");
  // A failed save keeps the sheet that was there and leaves no temporary.
  const std::string before = testkit::read(out);
  testkit::write(v.tmp / "keep.xyz", "precious");
  EXPECT_FALSE(export_::export_contact_sheet(v.state, {1}, (v.tmp / "keep.xyz").string(), true));
  EXPECT_EQ(testkit::read(v.tmp / "keep.xyz"), "precious");
  EXPECT_FALSE(export_::export_contact_sheet(v.state, {1}, (v.tmp / "no" / "s.png").string(), true));
  EXPECT_EQ(testkit::read(out), before);
  for (const auto& e : fs::directory_iterator(v.tmp.path()))
    EXPECT_EQ(e.path().filename().string().find(".corvane-"), std::string::npos);
}

}  // namespace
