// The agent's read side: scoped pages and their summaries, the pictures and
// contact sheets, and the read tools run through the executor on a small vault.
#include <cstdlib>
#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <vips/vips8>

#include "base/base64.hpp"
#include "endpoint/mcp_read.hpp"
#include "media/thumbs.hpp"
#include "store/sidecar.hpp"
#include "testkit.hpp"

namespace {

namespace fs = std::filesystem;
using mcp::Json;
using vips::VImage;

// Defaults for a row, so that a test names just the fields it cares about. Designated initialisers
// must follow the order of declaration, so moving a field here can break callers.
struct Item {
  int64_t id = 0;
  std::string kind;  // empty: NULL
  int64_t created = 0;
  std::string name = "item";
  std::optional<std::string> title, description, content, exif;
  int64_t rating = 0;
  int64_t width = 100, height = 50;
  std::optional<std::string> format;
  // Pages leave out items whose thumbnail is still pending, so a plain test item starts as done.
  std::string thumb_status = "done";
};

// A vault whose AppState is the application's, with helpers for rows and files.
struct Lib {
  testkit::TestVault v;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();

  // Gives the test's own AppState the vault's database, reader and root. The tools are handed only
  // the application, so the state must be registered with it before the first call.
  Lib() {
    thumbs::init_vips();
    state->db = v.db;
    state->reader = v.state.reader;
    state->root = v.root;
    state->config = v.tmp / "config";
    v.app.manage(state);
  }

  // The id is added to a fixed base and printed as sixteen hexadecimal digits, so id 1 gives
  // 00000000beef0001. Rows and file paths both use this function, which is how a written picture
  // belongs to its item.
  static std::string hash_of(int64_t id) { return fmt::format("{:016x}", 0xbeef0000 + id); }

  // An ASSERT here leaves this helper and not the test that called it: the failure is recorded and
  // the test goes on without the row.
  void add(const Item& it) {
    const std::string hash = hash_of(it.id);
    auto conn = v.db->lock();
    auto st = conn->prepare(
        "INSERT INTO assets (id, hash, path, name, width, height, ratio, thumb_status, kind, created_at, title, "
        "description, content, exif, rating, format) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
        "?14, ?15, ?16)");
    ASSERT_TRUE(st) << st.error();
    // Values are bound by position and must keep the order of the column list above. An item
    // without a format gets a path ending in png, while its format column stays NULL.
    st->bind_all(it.id, hash, "originals/" + hash + "." + it.format.value_or("png"), it.name, it.width, it.height,
                 double(it.width) / double(it.height), it.thumb_status,
                 it.kind.empty() ? std::optional<std::string>() : std::optional(it.kind), it.created, it.title,
                 it.description, it.content, it.exif, it.rating, it.format);
    auto r = st->run();
    ASSERT_TRUE(r) << r.error();
  }
  void exec(const std::string& sql) { v.exec(sql); }

  // File names follow the stored hash: thumbnails add _grid or _preview and are JPEG files, while
  // originals use the bare hash with their own extension.
  fs::path grid(int64_t id) const { return v.root / "thumbs" / (hash_of(id) + "_grid.jpg"); }
  fs::path preview(int64_t id) const { return v.root / "thumbs" / (hash_of(id) + "_preview.jpg"); }
  fs::path stored(int64_t id, std::string_view ext = "png") const {
    return v.root / "originals" / fmt::format("{}.{}", hash_of(id), ext);
  }

  // Calls a tool by its name through the executor, so unknown names and bad arguments take the
  // same path as an agent's call.
  mcp::Outcome call(std::string_view tool, const Json& args) { return mcp::call(tool, args, v.app); }
  // For tools that answer with one block of JSON text. An error is reported together with the tool
  // and its arguments, and null is returned.
  Json answer(std::string_view tool, const Json& args) {
    auto out = call(tool, args);
    EXPECT_TRUE(out) << tool << " " << args.dump() << ": " << (out ? "" : out.error());
    if (!out) return nullptr;
    EXPECT_EQ(out->content.size(), 1u);
    return Json::parse(out->content[0]["text"].get<std::string>());
  }
};

// A flat-coloured picture file written with the saver its extension names.
void write_picture(const fs::path& path, int w, int h, std::vector<double> colour) {
  fs::create_directories(path.parent_path());
  // The number of bands follows the colour list: three values make an RGB picture, and a fourth
  // adds an alpha channel.
  VImage img = VImage::black(w, h, VImage::option()->set("bands", int(colour.size()))).new_from_image(colour);
  // The bands are marked as 8-bit sRGB, so the saver treats them as colours and not as unrelated
  // channels.
  img = img.cast(VIPS_FORMAT_UCHAR).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  img.write_to_file(path.c_str());
}

// The sheet is packed RGB, row after row with no padding, so pixel (x, y) starts at byte (y ×
// width + x) × 3. Nothing is checked here: the coordinates must lie inside the sheet.
std::array<int, 3> pixel(const mcp::Sheet& s, int64_t x, int64_t y) {
  const uint8_t* p = &s.rgb[(size_t(y) * s.width + size_t(x)) * 3];
  return {p[0], p[1], p[2]};
}

// The JPEG of an image block, decoded.
VImage block_picture(const Json& block, std::string* bytes_out = nullptr) {
  EXPECT_EQ(block["type"], "image");
  EXPECT_EQ(block["mimeType"], "image/jpeg");
  auto bytes = base64::decode(block["data"].get<std::string>());
  EXPECT_TRUE(bytes);
  if (bytes_out) *bytes_out = *bytes;
  // libvips may decode lazily from the buffer it was given, and bytes ends with this function.
  // copy_memory decodes the whole picture into memory of its own before that happens.
  return VImage::new_from_buffer(bytes->data(), bytes->size(), "").copy_memory();
}

// ---- scopes ----------------------------------------------------------------------------

struct ScopeLib : Lib {
  // The rows are chosen so that the rules can be told apart. Creation times rise with the ids, so
  // newest first means highest id first. Two collections differ only in letter case, and a third
  // is named "12" while another has the id 12.
  ScopeLib() {
    exec("INSERT INTO folders (id, name, parent_id, uid) VALUES (3, 'Moodboard', NULL, 'c-0000000000000003'), "
         "(4, 'Sub', 3, NULL), (12, 'Dark', NULL, NULL), (13, 'dark', NULL, NULL), (14, '12', NULL, NULL)");
    exec("INSERT INTO tags (id, name) VALUES (1, 'a'), (2, 'b'), (3, 'c')");
    // The description is empty and not NULL. With undescribed set, this item is still returned, so
    // both count as missing.
    add({.id = 1, .created = 100, .name = "one", .description = "", .rating = 4});
    add({.id = 2, .kind = "video", .created = 200, .name = "two", .rating = 3, .format = "mp4"});
    add({.id = 3, .kind = "font", .created = 300, .name = "three sunset", .description = "set", .format = "ttf"});
    add({.id = 4, .kind = "bookmark", .created = 400, .name = "four"});
    add({.id = 5, .created = 500, .name = "five sunset", .description = "x", .rating = 5});
    // The thumbnail is pending, so this item is in no page: six rows are added, but an open scope
    // has a total of 5.
    add({.id = 6, .created = 600, .name = "six", .thumb_status = "pending"});
    // No item carries tag c, although the tag exists. That gives an empty scope, where an unknown
    // tag gives an error.
    exec("INSERT INTO asset_tags (asset_id, tag_id) VALUES (1, 1), (1, 2), (2, 1), (4, 2), (5, 1), (5, 2)");
    // Item 3 is only in "Sub", whose parent is "Moodboard". A page for collection 3 still expects
    // it, as 3,2,1 with a total of 3.
    exec("INSERT INTO asset_folders (asset_id, folder_id) VALUES (1, 3), (2, 3), (3, 4)");
  }
};

// Runs a scope's arguments and flattens the page into one string: the ids in order, the total
// before paging, and the next cursor or a dash. An error takes the place of the whole string.
TEST(McpScope, PagesTable) {
  ScopeLib lib;
  // Tags are trimmed and compared without regard to case, blanks and values that are not text are
  // skipped, and an item must carry all that remain. A lone unknown tag is an error, but an
  // unknown tag beside a known one gives an empty page.
  struct Case {
    const char* args;
    std::string want;  // "5,4|total|next" or "error: ..."
    // Page size when the arguments give none, and the most they may ask for. With 2 and 3, an
    // empty request returns two items and a limit of 1000 returns three.
    uint64_t def = 50, max = 200;
  };
  // The cursor is an offset into the newest-first list: cursor 3 with limit 2 skips 5, 4 and 3,
  // returns 2 and 1, and has no next one. A limit below 1 becomes 1, and a negative cursor 0. A
  // collection given as text is a name and one given as a number is an id, so "12" and 12 are two
  // different collections. A null collection means no filter. A min_rating of 7 is not lowered to
  // the maximum and matches nothing.
  const Case cases[] = {
      {R"({})", "5,4,3,2,1|5|-"},
      {R"({"limit":0})", "5|5|1"},
      {R"({"limit":-3})", "5|5|1"},
      {R"({"limit":1000})", "5,4,3|5|3", 2, 3},
      {R"({})", "5,4|5|2", 2, 3},
      {R"({"cursor":-5,"limit":2})", "5,4|5|2"},
      {R"({"cursor":"1","limit":2})", "4,3|5|3"},
      {R"({"cursor":3,"limit":2})", "2,1|5|-"},
      {R"({"cursor":5})", "|5|-"},
      {R"({"cursor":99})", "|5|-"},
      {R"({"tags":["x"]})", "error: no tag \"x\""},
      {R"({"tags":["a","x"]})", "|0|-"},
      {R"({"tags":[" a ","",7]})", "5,2,1|3|-"},
      {R"({"tags":["A","b"]})", "5,1|2|-"},
      {R"({"tags":[]})", "5,4,3,2,1|5|-"},
      {R"({"undescribed":"true"})", "5,4,3,2,1|5|-"},
      {R"({"undescribed":true})", "2,1|2|-"},
      {R"({"kinds":["font"]})", "3|1|-"},
      {R"({"kinds":["image","font"]})", "5,3,1|3|-"},
      {R"({"kinds":["image"]})", "5,1|2|-"},
      {R"({"kinds":[]})", "5,4,3,2,1|5|-"},
      {R"({"min_rating":"3"})", "5,2,1|3|-"},
      {R"({"min_rating":7})", "|0|-"},
      {R"({"query":"  sunset "})", "5,3|2|-"},
      {R"({"collection":3})", "3,2,1|3|-"},
      {R"({"collection":"moodboard","kinds":["video"]})", "2|1|-"},
      {R"({"collection":null})", "5,4,3,2,1|5|-"},
      {R"({"collection":"12"})", "|0|-"},
      {R"({"collection":12})", "|0|-"},
      {R"({"collection":99})", "error: no collection with id 99"},
      {R"({"collection":12.5})", "error: collection: name or id required"},
      {R"({"collection":"Dark"})", "error: 2 collections are named \"Dark\": use the id (list_collections)"},
      {R"({"collection":"dark"})", "error: 2 collections are named \"dark\": use the id (list_collections)"},
      {R"({"collection":"Grey"})", "error: no collection named \"Grey\" (use list_collections)"},
  };
  for (const Case& c : cases) {
    auto page = mcp::scoped_items(lib.v.app, Json::parse(c.args), c.def, c.max);
    std::string got;
    if (!page) {
      got = "error: " + page.error();
    } else {
      for (const auto& a : page->items) got += (got.empty() ? "" : ",") + std::to_string(a.id);
      got += fmt::format("|{}|{}", page->total, page->next_cursor ? std::to_string(*page->next_cursor) : "-");
    }
    EXPECT_EQ(got, c.want) << c.args;
  }
}

// The limit of 1000 is cut to 200. The next cursor is then 200, the number of items already
// passed, and it leads to the remaining 10.
TEST(McpScope, LargeLimitStopsAtMaximum) {
  Lib lib;
  for (int64_t id = 1; id <= 210; ++id) lib.add({.id = id, .created = id});
  auto page = mcp::scoped_items(lib.v.app, Json{{"limit", 1000}}, 50, 200);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->items.size(), 200u);
  EXPECT_EQ(page->items.front().id, 210);
  EXPECT_EQ(page->next_cursor, 200u);
  auto last = mcp::scoped_items(lib.v.app, Json{{"cursor", 200}}, 50, 200);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->items.size(), 10u);
  EXPECT_EQ(last->next_cursor, std::nullopt);
}

// The summary repeats what was asked for without looking it up: a collection id stays a number,
// and a name keeps its leading space. Tags and query are trimmed, and blank or wrongly typed
// values are left out. The text starts with a space so that it can follow a count, as in "2 items
// in Moodboard".
TEST(McpScope, SummaryTable) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"collection":3,"tags":["a","b"],"query":"   "})", " in 3, tagged a+b"},
      {R"({})", ""},
      {R"({"collection":null,"tags":["",3],"query":7})", ""},
      {R"({"collection":" Moodboard","query":" blue sky "})", " in  Moodboard, matching \"blue sky\""},
      {R"({"tags":[" a "]})", " tagged a"},
      {R"([1,2])", ""},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(mcp::scope_summary(Json::parse(args)), want) << args;
}

TEST(McpScope, LooseMatchListsTheFirstSixStarts) {
  Lib lib;
  // Seven names start with "blue", in mixed case and out of order, one more than the note lists.
  lib.exec("INSERT INTO folders (name) VALUES ('Blue 7'), ('blue 2'), ('Blue 1'), ('Blue 4'), ('Blue 6'), "
           "('Blue 3'), ('Blue 5'), ('Ölgemälde')");
  auto m = mcp::match_collections(*lib.state, "blue");
  ASSERT_TRUE(m);
  // An empty name means that no single collection was meant, and the note then carries the
  // question to ask. Its names are sorted without regard to case, so "blue 2" stands between "Blue
  // 1" and "Blue 3", and "Blue 7" is dropped as the seventh.
  EXPECT_EQ(m->name, "");
  EXPECT_EQ(m->note, "I typed \"blue\", which starts the names of these collections: \"Blue 1\", \"blue 2\", "
                     "\"Blue 3\", \"Blue 4\", \"Blue 5\", \"Blue 6\". Ask me which one I mean, or whether I meant an idea.");
  // Lower-casing beyond ASCII: a typed capital umlaut finds the collection.
  auto o = mcp::match_collections(*lib.state, "ÖLGEMÄLDE");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->name, "Ölgemälde");
}

// The scope's schema entries are read by agents: their texts stay as written.
TEST(McpScope, ScopePropertiesAsAgentsReadThem) {
  EXPECT_EQ(mcp::scope_props(), Json::parse(R"({
    "collection": {"type": ["string", "integer"],
      "description": "Collection (folder) name or id. Sub-collections are not included; list them with list_collections."},
    "tags": {"type": "array", "items": {"type": "string"}, "description": "Only items carrying ALL these tags."},
    "kinds": {"type": "array", "items": {"type": "string", "enum": ["image", "video", "bookmark", "article", "font"]}},
    "query": {"type": "string", "description": "Text search on names, titles, descriptions, tags and article text."},
    "min_rating": {"type": "integer", "minimum": 0, "maximum": 5},
    "undescribed": {"type": "boolean",
      "description": "Only pictures that have no description yet: the work left for save_readings."}
  })"));
  // The required names keep the order in which they were given. When none are given the schema
  // holds an empty array, not a null or a missing key.
  const Json def = mcp::tool("list_items", "Items.", mcp::scope_props(), {"b", "a"});
  EXPECT_EQ(def["inputSchema"]["required"], Json::array({"b", "a"}));
  EXPECT_EQ(def["inputSchema"]["additionalProperties"], false);
  EXPECT_EQ(mcp::tool("x", "y", Json::object())["inputSchema"]["required"], Json::array());
}

// ---- pictures -----------------------------------------------------------------------------

TEST(McpPictures, SheetSizesAndEmptyCells) {
  Lib lib;
  std::vector<browse::AssetDto> items;
  for (int64_t id = 1; id <= 6; ++id) items.push_back(browse::AssetDto{.id = id, .hash = Lib::hash_of(id)});
  // Cells are spaced by 8 pixels, and each row has 30 pixels for its gap and label. The width is
  // columns × (cell + 8) + 8 and the height rows × (cell + 30) + 8: six items in 5 columns of 300
  // make 1548 × 668. Columns without items still take their width, as one item in 2 columns shows.
  const struct {
    size_t n;
    uint32_t columns, cell, width, height;
  } cases[] = {{5, 5, 300, 1548, 338}, {6, 5, 300, 1548, 668}, {1, 2, 200, 424, 238}, {6, 8, 400, 3272, 438}};
  for (const auto& c : cases) {
    auto sheet = mcp::contact_sheet(*lib.state, {items.begin(), items.begin() + long(c.n)}, c.columns, c.cell);
    EXPECT_EQ(sheet.width, c.width);
    EXPECT_EQ(sheet.height, c.height);
    ASSERT_EQ(sheet.rgb.size(), size_t(c.width) * c.height * 3);
  }
  // No item has a picture: every cell is background, above the labels.
  auto sheet = mcp::contact_sheet(*lib.state, items, 5, 300);
  // Stops at 308, the 8 pixels of margin plus the cell of 300, because the labels below contain
  // ink. The steps of 7 and 5 take a sample instead of half a million pixels.
  for (int64_t y = 0; y < 308; y += 7)
    for (int64_t x = 0; x < 1548; x += 5) ASSERT_EQ(pixel(sheet, x, y), (std::array<int, 3>{240, 239, 236}));
}

TEST(McpPictures, LabelDotsFollowTheGlyphTable) {
  Lib lib;
  const uint8_t table[5][7] = {{0x0A, 0x0A, 0x1F, 0x0A, 0x1F, 0x0A, 0x0A},   // #
                               {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},   // 1
                               {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F},   // 2
                               {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},   // 3
                               {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}};  // 4
  // Item 1234 in the second cell: every pixel of its label band, from the
  // cell's left edge to the sheet's, is ink exactly on the table's dots.
  std::vector<browse::AssetDto> items = {browse::AssetDto{.id = 7}, browse::AssetDto{.id = 1234}};
  auto sheet = mcp::contact_sheet(*lib.state, items, 2, 200);
  // The second cell begins at the margin of 8 plus one step of 208. Its picture area ends at 208,
  // and the text starts 4 pixels below that, at 212.
  const int64_t x0 = 208 + 8, y0 = 0, s = 200;
  // Covers the band from below the picture to the foot of the row and out to the sheet's right
  // edge, so stray ink around the label fails as well as a missing dot.
  for (int64_t y = y0 + s + 8; y < y0 + s + 30; ++y)
    for (int64_t x = x0; x < int64_t(sheet.width); ++x) {
      bool ink = false;
      const int64_t dx = x - x0, dy = y - (y0 + s + 12);
      // The label is "#1234": five glyphs, each 10 pixels of dots and 2 of gap, so 60 wide, and 14
      // high. Outside that box and in the gaps there must be no ink.
      if (dy >= 0 && dy < 14 && dx < 60 && dx % 12 < 10) {
        // A dot is 2 × 2 pixels. For dx 14 and dy 2 the glyph is 14 / 12 = 1, the column (14 % 12)
        // / 2 = 1 and the row 1. The mask 0x10 >> 1 is 0x08, which is set in 0x0C, so that pixel
        // is ink.
        const int64_t g = dx / 12, k = (dx % 12) / 2, m = dy / 2;
        ink = table[g][m] & (0x10 >> k);
      }
      ASSERT_EQ(pixel(sheet, x, y), ink ? (std::array<int, 3>{27, 27, 26}) : (std::array<int, 3>{240, 239, 236}))
          << x << "," << y;
    }
}

TEST(McpPictures, CellsFitCentreAndKeepStoredColours) {
  Lib lib;
  // Item 1: a wide red preview and a green grid thumbnail; the preview wins.
  write_picture(lib.preview(1), 100, 25, {220, 20, 20});
  write_picture(lib.grid(1), 100, 25, {20, 200, 20});
  // Item 2: only the grid thumbnail.
  write_picture(lib.grid(2), 40, 80, {20, 200, 20});
  // Item 3: no thumbnails; its stored PNG is fully transparent blue.
  write_picture(lib.stored(3), 50, 50, {0, 0, 255, 0});
  // Item 4: a font without pictures.
  std::vector<browse::AssetDto> items;
  for (int64_t id = 1; id <= 4; ++id)
    items.push_back(browse::AssetDto{.id = id, .hash = Lib::hash_of(id),
                                     .rel = "originals/" + Lib::hash_of(id) + (id == 4 ? ".ttf" : ".png")});
  // Four cells of 200 begin at x = 8, 216, 424 and 632. The probes below add their offset inside
  // the cell to these.
  auto sheet = mcp::contact_sheet(*lib.state, items, 4, 200);
  // Thumbnails are JPEG files, which do not give colours back exactly, so picture pixels may
  // differ by 12 in a channel. The background is drawn straight onto the sheet and is compared
  // exactly.
  const auto near = [](std::array<int, 3> got, std::array<int, 3> want) {
    for (int i = 0; i < 3; ++i)
      if (std::abs(got[size_t(i)] - want[size_t(i)]) > 12) return false;
    return true;
  };
  const std::array<int, 3> bg{240, 239, 236};
  // Cell 1: 200 × 50, centred vertically (rows 83..132 of the picture band).
  EXPECT_TRUE(near(pixel(sheet, 8 + 100, 8 + 100), {220, 20, 20}));
  // The 100 × 25 preview is doubled to 200 × 50 and starts (200 − 50) / 2 = 75 rows down, so row
  // 76 is just inside it.
  EXPECT_TRUE(near(pixel(sheet, 8 + 2, 8 + 76), {220, 20, 20}));
  // Row 70 lies above the picture, and row 130 in the next check lies below its last row, 124.
  // Both must show background.
  EXPECT_EQ(pixel(sheet, 8 + 100, 8 + 70), bg);
  EXPECT_EQ(pixel(sheet, 8 + 100, 8 + 130), bg);
  // Cell 2: enlarged to 100 × 200, centred across.
  EXPECT_TRUE(near(pixel(sheet, 216 + 100, 8 + 1), {20, 200, 20}));
  // The picture is 100 wide in a cell of 200 and covers columns 50 to 149, so column 40 is still
  // background.
  EXPECT_EQ(pixel(sheet, 216 + 40, 8 + 100), bg);
  // Cell 3: transparent pixels show their stored blue.
  EXPECT_TRUE(near(pixel(sheet, 424 + 100, 8 + 100), {0, 0, 255}));
  // Cell 4: empty.
  for (int64_t y = 8; y < 208; y += 9) EXPECT_EQ(pixel(sheet, 632 + 100, y), bg);

  EXPECT_EQ(mcp::load_picture(*lib.state, items[3]).error(), "no picture available for item 4");
  auto grid_only = mcp::load_picture(*lib.state, items[1]);
  ASSERT_TRUE(grid_only);
  // load_picture returns the file at its own size. Enlarging to fill a cell is done by the sheet.
  EXPECT_EQ(grid_only->width(), 40);
}

TEST(McpPictures, OnlyFilesInsideTheVaultAndOfSaneSize) {
  Lib lib;
  testkit::TempDir outside;
  write_picture(outside / "secret.png", 20, 20, {1, 2, 3});
  // A grid thumbnail that is a link to a picture outside the vault.
  fs::create_directories(lib.grid(1).parent_path());
  // The link's own path is inside the vault, so looking at the path alone would let it through.
  // The link has to be followed before the location is judged.
  fs::create_symlink(outside / "secret.png", lib.grid(1));
  // A stored path climbing out of the vault.
  browse::AssetDto out{.id = 1, .hash = Lib::hash_of(1), .rel = "../../secret.png"};
  // The item has two possible sources, the linked thumbnail and the climbing path. The error shows
  // that both were refused.
  EXPECT_EQ(mcp::load_picture(*lib.state, out).error(), "no picture available for item 1");
  // A link that stays inside the vault is fine.
  write_picture(lib.v.root / "originals" / "real.jpg", 30, 10, {9, 9, 9});
  // Creating a link fails when the name is already in use, so the old one is removed first.
  fs::remove(lib.grid(1));
  fs::create_symlink(lib.v.root / "originals" / "real.jpg", lib.grid(1));
  auto inside = mcp::load_picture(*lib.state, out);
  ASSERT_TRUE(inside) << inside.error();
  // A width of 30 is that of the picture inside the vault, so the link was followed and the
  // 20-pixel picture outside was not used.
  EXPECT_EQ(inside->width(), 30);

  // 10001 × 10000 pixels: refused from the header, and an empty cell.
  const fs::path huge = lib.stored(2);
  // The size is 100,010,000 pixels. One bit a pixel keeps the file itself small, so the dimensions
  // and not the length of the file are what counts.
  VImage::black(10001, 10000).cast(VIPS_FORMAT_UCHAR).pngsave(huge.c_str(), VImage::option()->set("bitdepth", 1));
  // No thumbnail exists under this hash, which leaves the oversized original as the one possible
  // source.
  browse::AssetDto big{.id = 2, .hash = "not-a-digest", .rel = "originals/" + huge.filename().string()};
  EXPECT_EQ(mcp::load_picture(*lib.state, big).error(), "no picture available for item 2");
  auto sheet = mcp::contact_sheet(*lib.state, {big}, 2, 200);
  // A refused picture does not fail the sheet: the middle of the first cell, 8 + 100, is plain
  // background.
  EXPECT_EQ(pixel(sheet, 108, 108), (std::array<int, 3>{240, 239, 236}));
}

// ---- read tools -------------------------------------------------------------------------------

TEST(McpReadTools, GetImageSizesAndCaption) {
  Lib lib;
  // The row claims 4000 × 2000 while the preview file is 1600 × 800. The caption uses the row and
  // the picture comes from the file, so the two sizes differ.
  lib.add({.id = 1, .name = "wide.png", .width = 4000, .height = 2000});
  write_picture(lib.preview(1), 1600, 800, {30, 60, 90});
  lib.add({.id = 2, .kind = "article", .name = "small", .title = "Small one", .content = "First words of it.",
           .width = 3000, .height = 2000});
  write_picture(lib.stored(2), 300, 200, {200, 100, 50});

  // The size is held between 200 and 1600, and whole numbers sent as text are accepted. A fraction
  // such as 1200.5 is not rounded but treated as missing, which gives 800. The null row leaves the
  // argument out altogether.
  const std::pair<Json, int> sizes[] = {{50, 200}, {5000, 1600}, {"1200", 1200}, {1200.5, 800}, {nullptr, 800}};
  for (const auto& [size, want] : sizes) {
    Json args{{"id", 1}};
    if (!size.is_null()) args["size"] = size;
    auto out = lib.call("get_image", args);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->summary, fmt::format("item #1 at {} px", want)) << size;
    // The preview is wider than it is high, so its width is the side that must match the size
    // asked for.
    EXPECT_EQ(block_picture(out->content[0]).width(), std::min(want, 1600)) << size;
    EXPECT_EQ(out->content[1]["text"], "#1 wide.png (4000\u00d72000)");
  }

  // The id may be sent as text. The fraction 1.5 further down is refused with the same error as a
  // missing id.
  auto small = lib.call("get_image", Json{{"id", "2"}});
  ASSERT_TRUE(small) << small.error();
  std::string bytes;
  VImage pic = block_picture(small->content[0], &bytes);
  // These two bytes open a JPEG stream, so the stored PNG was encoded again and not passed
  // through.
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xD8");
  // The default size is 800, but a smaller picture is not enlarged and stays 300 × 200.
  EXPECT_EQ(pic.width(), 300);
  EXPECT_EQ(pic.height(), 200);
  const std::string caption = small->content[1]["text"];
  EXPECT_TRUE(caption.starts_with("#2 Small one (3000\u00d72000) \u00b7 ")) << caption;

  EXPECT_EQ(lib.call("get_image", Json{{"size", 400}}).error(), "id required");
  EXPECT_EQ(lib.call("get_image", Json{{"id", 1.5}}).error(), "id required");
  // An id that does not exist passes the argument check, and the database layer's own message
  // comes back.
  EXPECT_EQ(lib.call("get_image", Json{{"id", 99}}).error(), "Query returned no rows");
  lib.add({.id = 3, .kind = "font", .format = "ttf"});
  EXPECT_EQ(lib.call("get_image", Json{{"id", 3}}).error(), "no picture available for item 3");
}

TEST(McpReadTools, AreaShrinkAveragesBlocks) {
  thumbs::init_vips();
  // Columns alternate black and white: a 2:1 area average is mid grey
  // everywhere, which point sampling would never give.
  std::vector<uint8_t> px(8 * 4 * 3);
  for (size_t y = 0; y < 4; ++y)
    for (size_t x = 0; x < 8; ++x)
      for (size_t b = 0; b < 3; ++b) px[(y * 8 + x) * 3 + b] = x % 2 ? 255 : 0;
  // new_from_memory uses px without copying it, so copy_memory gives the image storage of its own.
  VImage img = VImage::new_from_memory(px.data(), px.size(), 8, 4, 3, VIPS_FORMAT_UCHAR).copy_memory();
  // The longer side is brought to 4, which halves the picture to 4 × 2 and keeps its shape.
  auto out = mcp::shrink_to_fit(img, 4);
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->width(), 4);
  ASSERT_EQ(out->height(), 2);
  // A block holds as many black as white pixels, so the mean is 127.5 and is rounded up to 128.
  EXPECT_EQ(out->getpoint(0, 0), (std::vector<double>{128, 128, 128}));
  EXPECT_EQ(out->getpoint(3, 1), (std::vector<double>{128, 128, 128}));
  // A picture that already fits keeps its size.
  EXPECT_EQ(mcp::shrink_to_fit(img, 8)->width(), 8);
}

TEST(McpReadTools, ContactSheetTool) {
  ScopeLib lib;
  write_picture(lib.grid(5), 64, 64, {10, 10, 200});
  // Columns are held between 2 and 8: 1 becomes 2, which puts five items in 3 rows, and 20 becomes
  // 8. A cell of 90 is raised to 200, while 250 is used as given. The defaults are 5 columns and
  // cells of 300, and numbers may be sent as text.
  struct Case {
    Json args;
    int width, height;
  } cases[] = {
      {Json{{"columns", 1}}, 2 * 308 + 8, 3 * 330 + 8},
      {Json{{"columns", 20}}, 8 * 308 + 8, 330 + 8},
      {Json{{"cell", 250}, {"limit", 2}}, 5 * 258 + 8, 280 + 8},
      {Json{{"cell", "90"}, {"columns", "3"}}, 3 * 208 + 8, 2 * 230 + 8},
  };
  for (const auto& c : cases) {
    auto out = lib.call("contact_sheet", c.args);
    ASSERT_TRUE(out) << out.error();
    VImage sheet = block_picture(out->content[0]);
    EXPECT_EQ(sheet.width(), c.width) << c.args;
    EXPECT_EQ(sheet.height(), c.height) << c.args;
  }
  auto out = lib.call("contact_sheet", Json{{"collection", "Moodboard"}, {"limit", 2}});
  ASSERT_TRUE(out) << out.error();
  // The summary counts the items shown, and the text block below also gives the total of 3 from
  // before the limit.
  EXPECT_EQ(out->summary, "2 items in Moodboard");
  EXPECT_EQ(out->content[1]["text"],
            "2 of 3 items in Moodboard. Left to right, top to bottom:\n#3 three sunset\n#2 two");
  // Tag c exists but marks nothing, so the scope is valid and empty. The unknown tag in the next
  // check is reported by name instead.
  EXPECT_EQ(lib.call("contact_sheet", Json{{"tags", {"c"}}}).error(), "no items in this scope");
  EXPECT_EQ(lib.call("contact_sheet", Json{{"tags", {"zz"}}}).error(), "no tag \"zz\"");
}

TEST(McpReadTools, ListItemsAndSearch) {
  Lib lib;
  lib.exec("INSERT INTO folders (id, name) VALUES (1, 'Moodboard')");
  for (int64_t id = 1; id <= 40; ++id) {
    // Odd ids are named "sunset" and even ones "sea", 20 of each, and the creation time equals the
    // id. The expected hits can therefore be worked out: the newest three sunsets are 39, 37 and
    // 35.
    lib.add({.id = id, .created = id, .name = id % 2 ? fmt::format("sunset {}", id) : fmt::format("sea {}", id)});
    lib.exec(fmt::format("INSERT INTO asset_folders (asset_id, folder_id) VALUES ({}, 1)", id));
  }
  auto page = lib.call("list_items", Json{{"collection", "Moodboard"}, {"limit", 12}});
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->summary, "12 of 40 items in Moodboard");
  Json first = Json::parse(page->content[0]["text"].get<std::string>());
  // The first page started at 0 and returned 12 items, so the next one starts at 12.
  EXPECT_EQ(first["next_cursor"], 12);
  EXPECT_EQ(first["items"][0]["id"], 40);
  Json last = lib.answer("list_items", Json{{"cursor", 36}});
  // From cursor 36 the last 4 of 40 items are returned. The key stays in the answer with a null,
  // so a reader can tell the end from a missing field.
  EXPECT_EQ(last["next_cursor"], nullptr);
  EXPECT_EQ(last["count"], 4);
  EXPECT_EQ(last["total"], 40);

  // No ranking can be made here (no model, no AI service): the text search
  // answers, newest first.
  auto found = lib.call("search", Json{{"query", " sunset "}, {"limit", 3}});
  ASSERT_TRUE(found) << found.error();
  // The query is trimmed before it is searched and quoted. The count is that of the items
  // returned, not of the 20 that match.
  EXPECT_EQ(found->summary, "\"sunset\": 3 items");
  Json answer = Json::parse(found->content[0]["text"].get<std::string>());
  EXPECT_EQ(answer["count"], 3);
  EXPECT_EQ(answer["items"][0]["id"], 39);
  EXPECT_EQ(answer["items"][2]["id"], 35);
  // A limit of 0 is raised to 1 instead of giving an empty answer.
  EXPECT_EQ(lib.answer("search", Json{{"query", "sea"}, {"limit", 0}})["count"], 1);
  for (const Json& blank : {Json{{"query", "  "}}, Json{{"query", 3}}, Json::object()})
    EXPECT_EQ(lib.call("search", blank).error(), "query required");
  EXPECT_EQ(lib.call("similar_items", Json{{"id", "x"}}).error(), "id required");
  auto similar = lib.call("similar_items", Json{{"id", 1}});
  EXPECT_FALSE(similar);  // nothing indexed: the ranking's own text
}

TEST(McpReadTools, TasteAndCollections) {
  Lib lib;
  // The four collections cover four states: a taste with items, no uid, a taste without items, and
  // a uid without a taste.
  lib.exec("INSERT INTO folders (id, name, uid) VALUES (1, 'Calm', 'c-00000000000000a1'), (2, 'Loud', NULL), "
           "(3, 'Empty', 'c-00000000000000a3'), (4, 'Quiet', 'c-00000000000000a4')");
  // A taste is filed under the collection's uid and not its id, so a collection without a uid
  // cannot have one.
  ASSERT_TRUE(sidecar::write_taste(lib.v.root, "c-00000000000000a1", std::string("---\nbrief\n---\nSoft light.")));
  ASSERT_TRUE(sidecar::write_taste(lib.v.root, "c-00000000000000a3", std::string("Nothing yet.")));
  lib.add({.id = 7, .created = 1, .name = "n", .title = "Dawn"});
  lib.add({.id = 8, .created = 2, .name = "eight"});
  lib.exec("INSERT INTO asset_folders (asset_id, folder_id) VALUES (7, 1), (8, 1)");
  // Only item 7 has a picture file. Item 8 still takes a cell and a caption entry below.
  write_picture(lib.grid(7), 50, 50, {100, 100, 100});

  Json rows = lib.answer("list_collections", Json::object());
  std::map<std::string, bool> taste;
  for (const Json& r : rows) taste[r["name"]] = r["has_taste"];
  EXPECT_EQ(taste, (std::map<std::string, bool>{{"Calm", true}, {"Loud", false}, {"Empty", true}, {"Quiet", false}}));

  auto calm = lib.call("get_taste", Json{{"collection", "calm"}});
  ASSERT_TRUE(calm) << calm.error();
  EXPECT_EQ(calm->summary, "taste of Calm");
  // The blocks are the written taste, a sheet of the collection's items and the caption that names
  // them.
  ASSERT_EQ(calm->content.size(), 3u);
  EXPECT_EQ(calm->content[0]["text"], "---\nbrief\n---\nSoft light.");
  VImage sheet = block_picture(calm->content[1]);
  // The reference sheet has 4 columns of 300, so it is 1240 wide even for two items.
  EXPECT_EQ(sheet.width(), 4 * 308 + 8);
  EXPECT_EQ(calm->content[2]["text"],
            "References: 2 of 2 items in Calm. Left to right, top to bottom:\n#8 eight\n#7 Dawn");

  auto empty = lib.call("get_taste", Json{{"collection", 3}});
  ASSERT_TRUE(empty) << empty.error();
  // With no items there is nothing to show, so the answer is the text alone and not an error.
  EXPECT_EQ(empty->content, Json::array({mcp::text("Nothing yet.")}));

  EXPECT_EQ(lib.call("get_taste", Json{{"collection", "Quiet"}}).error(),
            "\"Quiet\" has no written taste yet. Write one with the taste prompt, or look at the collection and save "
            "one with save_taste.");
  // The missing uid is reported before the missing taste, since without a uid there is no place to
  // look for one.
  EXPECT_EQ(lib.call("get_taste", Json{{"collection", "Loud"}}).error(), "collection 2 has no uid");
  EXPECT_EQ(lib.call("get_taste", Json::object()).error(), "collection required");
  // A null that was sent is told apart from an argument that was left out. In a scope, by
  // contrast, a null collection just means no filter.
  EXPECT_EQ(lib.call("get_taste", Json{{"collection", nullptr}}).error(), "collection: name or id required");
  // Tool names are matched with their letter case, unlike collection names, where "calm" found
  // "Calm" above.
  EXPECT_EQ(lib.call("List_tags", Json::object()).error(), "unknown tool: List_tags");
}

// The answers agents read, fixed byte for byte: key order, indentation, nulls.
TEST(McpReadTools, GoldenAnswers) {
  Lib lib;
  lib.exec("INSERT INTO folders (id, name, parent_id, icon, color, uid) VALUES (1, 'Moodboard', NULL, NULL, '#aa3300', "
           "'c-00000000000000b1'), (2, 'Night', 1, 'moon', NULL, NULL)");
  ASSERT_TRUE(sidecar::write_taste(lib.v.root, "c-00000000000000b1", std::string("Warm harbours.")));
  lib.exec("INSERT INTO tags (id, name) VALUES (1, 'blue'), (2, 'warm'), (3, 'unused')");
  // Together the three items bring out the fields that vary: readable camera data here, text that
  // is no JSON on the second, and a bookmark with page data on the third.
  lib.add({.id = 1, .created = 1700000000, .name = "harbour.jpg", .title = "Harbour", .description = "Boats at dusk.",
           .exif = R"({"Model":"X100","ISO":400})", .rating = 4, .width = 1200, .height = 800, .format = "jpg"});
  lib.add({.id = 2, .created = 1700000100, .name = "clip.mp4", .exif = "{not json", .width = 1920, .height = 1080,
           .format = "mp4"});
  lib.add({.id = 3, .kind = "bookmark", .created = 1700000200, .name = "Example page"});
  // These columns have no field in Item, so they are filled in once the rows exist.
  lib.exec("UPDATE assets SET palette = '[\"#112233\",\"#aabbcc\"]', source_url = 'https://example.com/h' WHERE id = 1");
  lib.exec("UPDATE assets SET duration = 12.5 WHERE id = 2");
  lib.exec("UPDATE assets SET source_url = 'https://example.com/', site_name = 'Example', link_status = 200, "
           "page_meta = '{\"canonical\":\"https://example.com/\",\"lang\":\"eng\"}' WHERE id = 3");
  // Item 1 gets "warm" before "blue", so the order of its tags in the answer is fixed by the
  // golden file and not left to chance.
  lib.exec("INSERT INTO asset_tags (asset_id, tag_id) VALUES (1, 2), (1, 1), (2, 1)");
  lib.exec("INSERT INTO asset_folders (asset_id, folder_id) VALUES (1, 2), (3, 1)");

  const std::pair<const char*, Json> cases[] = {
      {"library_overview", Json::object()},
      {"list_items", Json{{"limit", 2}, {"cursor", 1}}},
      {"list_collections", Json::object()},
      {"get_item", Json{{"id", 1}}},
      {"get_item", Json{{"id", 2}}},
      {"get_item", Json{{"id", 3}}},
  };
  // The answers are joined into one text, each under a heading with its tool, arguments and
  // summary, so a single file pins them and a difference shows which call it belongs to.
  std::string all;
  for (const auto& [tool, args] : cases) {
    auto out = lib.call(tool, args);
    // Stops at the first failing call, because its content could not be read for the text below.
    ASSERT_TRUE(out) << tool << ": " << out.error();
    all += fmt::format("== {} {} -> {}\n{}\n", tool, args.dump(), out->summary, out->content[0]["text"].get<std::string>());
  }
  const fs::path golden = fs::path(CORVANE_SOURCE_DIR) / "tests/golden/mcp_read_answers.txt";
  // With the variable set, the file is rewritten from the present answers before it is read back,
  // so the comparison passes whatever they are. The changes to the file then have to be read by a
  // person.
  if (std::getenv("CORVANE_UPDATE_GOLDEN")) testkit::write(golden, all);
  EXPECT_EQ(all, testkit::read(golden)) << "set CORVANE_UPDATE_GOLDEN=1 to rewrite " << golden;
}

}  // namespace
