// Font files as items: the importer, its answers for known content, and the
// repair pass's new specimen cards (also after the one-time reset of cards).
// Grid thumbnails of awkward fonts are kept under build/artifacts/fonts.
#include <gtest/gtest.h>

#include <vips/vips8>

#include "app/startup.hpp"
#include "font_fixtures.hpp"
#include "import/import.hpp"
#include "media/thumbs.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;
namespace ff = font_fixtures;

namespace {

struct Vault : testkit::TestVault {
  // Hands the bytes straight to the font importer, past the file importer's routing. The local
  // string keeps them alive for the whole call, since only a span is passed. The extension goes in
  // without its dot, and substr(1) throws on a path that has none, so a font given here needs one.
  std::expected<Ingested, std::string> add(const fs::path& file) {
    const std::string b = ff::bytes(file);
    std::string ext = file.extension().string().substr(1);
    return import::ingest_font(db, root, app, ff::span(b), ext);
  }
  fs::path grid(int64_t id) { return thumbs::thumb_path(root / "thumbs", column(id, "hash"), "grid"); }
  // Counts originals alone, leaving out the .corvane metadata files. A vault that stored nothing
  // may lack the folder, and the iterator would throw on it, hence the early zero.
  size_t stored() {
    size_t n = 0;
    if (!fs::exists(root / "originals")) return 0;
    for (auto& e : fs::recursive_directory_iterator(root / "originals"))
      if (e.is_regular_file() && e.path().extension() != ".corvane") ++n;
    return n;
  }
};

TEST(FontImport, ItemsOfFonts) {
  Vault v;
  struct Case {
    fs::path file;
    std::string name, title;
    std::string artefact;  // a grid thumbnail worth looking at
  };
  // Each expected name is the title, the style and the source file's extension: "DejaVu Sans",
  // "Book" and ".ttf" give the first one. The family with & and < must reach the catalog
  // unescaped.
  const Case cases[] = {
      {ff::kDejaVu, "DejaVu Sans Book.ttf", "DejaVu Sans", ""},
      {ff::kWqy, "文泉驛微米黑 Regular.ttc", "文泉驛微米黑", "collection"},
      {ff::built("symbol"), "Numerals Regular.ttf", "Numerals", "symbol"},
      {ff::built("amp"), "A&<B Regular.ttf", "A&<B", "amp"},
      {ff::built("variable"), "Flexa Regular.ttf", "Flexa", "variable"},
  };
  const fs::path artefacts = fs::path(CORVANE_BINARY_DIR) / "artifacts" / "fonts";
  fs::create_directories(artefacts);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    auto got = v.add(c.file);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got->created);
    const int64_t id = got->id;
    EXPECT_EQ(v.column(id, "kind"), "font");
    EXPECT_EQ(v.column(id, "name"), c.name);
    EXPECT_EQ(v.column(id, "title"), c.title);
    // Width and height are those of the specimen card, while size below is that of the font file.
    // The grid thumbnail keeps the card's 4:3 shape: 1200 by 900 scaled by 5/6 gives 1000 by 750.
    EXPECT_EQ(v.column(id, "width"), "1200");
    EXPECT_EQ(v.column(id, "height"), "900");
    EXPECT_EQ(v.column(id, "thumb_status"), "done");
    EXPECT_EQ(v.column(id, "size"), std::to_string(fs::file_size(c.file)));
    EXPECT_NE(v.column(id, "palette"), "NULL");
    auto img = vips::VImage::new_from_file(v.grid(id).c_str());
    EXPECT_EQ(img.width(), 1000);
    EXPECT_EQ(img.height(), 750);
    if (!c.artefact.empty()) fs::copy_file(v.grid(id), artefacts / (c.artefact + ".jpg"), fs::copy_options::overwrite_existing);
  }
  // The facts row and the description of the variable font.
  auto conn = v.db->lock();
  auto st = conn->prepare(
      "SELECT f.family, f.variable, f.scripts, a.description FROM fonts f JOIN assets a ON a.id = f.asset_id "
      "WHERE a.title = 'Flexa'");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_text(0), "Flexa");
  EXPECT_EQ(st->column_int64(1), 1);
  EXPECT_EQ(st->column_text(2), "Latin");
  // Style, variable mark, glyph count and scripts, joined by middle dots.
  EXPECT_EQ(st->column_text(3), "Regular · variable · 96 glyphs · Latin");
}

TEST(FontImport, KnownContentAndTheTrash) {
  Vault v;
  auto first = v.add(ff::kDejaVu);
  ASSERT_TRUE(first) << first.error();
  auto again = v.add(ff::kDejaVu);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, first->id);
  EXPECT_FALSE(again->created);
  // A set deleted_at puts the item in the trash. The next import of the same bytes clears it and
  // answers created, though the id stays the old one.
  v.exec("UPDATE assets SET deleted_at = 1 WHERE id = " + std::to_string(first->id));
  auto back = v.add(ff::kDejaVu);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, first->id);
  EXPECT_TRUE(back->created);
  EXPECT_EQ(v.column(first->id, "deleted_at"), "NULL");
  // Three imports of the same bytes share one original.
  EXPECT_EQ(v.stored(), 1u);
}

TEST(FontImport, UnreadableFontStoresNothing) {
  Vault v;
  // The length is spelled out because the text starts with a NUL byte; without it the string would
  // be empty.
  testkit::write(v.tmp / "broken.ttf", std::string("\0\1\0\0\0\0", 6));
  auto got = v.add(v.tmp / "broken.ttf");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "unreadable font: malformed font");
  EXPECT_EQ(v.stored(), 0u);
  // The file importer routes fonts here too.
  auto file = import::ingest_file(v.db, v.root, v.app, v.tmp / "broken.ttf");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "unreadable font: malformed font");
}

TEST(FontRepair, CardsAreDrawnAgain) {
  Vault v;
  auto dejavu = v.add(ff::kDejaVu);
  auto sym = v.add(ff::built("symbol"));
  ASSERT_TRUE(dejavu && sym);
  // A deleted card is remade by the next pass.
  fs::remove(v.grid(dejavu->id));
  import::reconcile(v.db, v.root, v.app);
  EXPECT_TRUE(fs::exists(v.grid(dejavu->id)));
  EXPECT_EQ(v.column(dejavu->id, "thumb_status"), "done");

  // Without the marker every font item, the trashed one too, goes pending
  // once and gets a new card.
  v.exec("UPDATE assets SET deleted_at = 1 WHERE id = " + std::to_string(sym->id));
  fs::remove(v.root / "thumbs" / ".fontcards-v2");
  // The reset only marks the rows and removes the old cards. Drawing is left to the reconcile
  // below, so between the two calls both items have no card.
  startup::reset_font_cards(v.db, v.root);
  for (int64_t id : {dejavu->id, sym->id}) {
    EXPECT_EQ(v.column(id, "thumb_status"), "pending");
    EXPECT_FALSE(fs::exists(v.grid(id)));
  }
  import::reconcile(v.db, v.root, v.app);
  for (int64_t id : {dejavu->id, sym->id}) {
    EXPECT_EQ(v.column(id, "thumb_status"), "done");
    EXPECT_TRUE(fs::exists(v.grid(id)));
    EXPECT_NE(v.column(id, "palette"), "NULL");
  }
}

TEST(FontRepair, UnparsableFontLeavesItsRow) {
  Vault v;
  // File and row are placed by hand because the importer refuses bytes it cannot parse. The path
  // in the row has to match the file, or the pass would fail for another reason than the one
  // tested.
  fs::create_directories(v.root / "originals" / "ab");
  testkit::write(v.root / "originals/ab/abababababababab.ttf", "not a font at all");
  v.exec(
      "INSERT INTO assets (hash, path, name, format, width, height, ratio, kind, thumb_status, palette) VALUES "
      "('abababababababab', 'originals/ab/abababababababab.ttf', 'x.ttf', 'ttf', 1200, 900, 1.3, 'font', "
      "'pending', '[\"#000000\"]')");
  import::reconcile(v.db, v.root, v.app);
  auto conn = v.db->lock();
  auto st = conn->prepare("SELECT thumb_status, palette FROM assets WHERE hash = 'abababababababab'");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  // A failed drawing leaves the row as it was inserted, with the old palette, and writes no card.
  EXPECT_EQ(st->column_text(0), "pending");
  EXPECT_EQ(st->column_text(1), "[\"#000000\"]");
  EXPECT_FALSE(fs::exists(v.root / "thumbs/abababababababab_grid.jpg"));
}

}  // namespace
