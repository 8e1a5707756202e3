// The Eagle library import against a real catalog and vault: libraries are
// generated in a temporary folder with small pictures and hand-written
// metadata files, including the awkward ones (deleted items, null notes,
// extensions in the wrong case, Eagle's own thumbnails, FIFOs, huge sparse
// files, absurdly deep JSON).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commands.hpp"
#include "import/eagle.hpp"
#include "import/import.hpp"
#include "picture_fixtures.hpp"
#include "store/library.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

struct Vault : testkit::TestVault {
  fs::path lib = tmp / "Pics.library";

  Vault() {
    state.config = tmp / "config";
    fs::create_directories(lib / "images");
  }

  void library(const Json& folders) { testkit::write(lib / "metadata.json", Json{{"folders", folders}}.dump()); }

  // Item folder `id`.info with its metadata.json; answers the folder.
  fs::path item(const std::string& id, const Json& meta) {
    const fs::path dir = lib / "images" / (id + ".info");
    fs::create_directories(dir);
    testkit::write(dir / "metadata.json", meta.dump());
    return dir;
  }
  // A small PNG whose colour follows `seed`, so each seed is new content.
  fs::path picture(const fs::path& file, int seed) {
    auto img = fixtures::solid(40 + seed % 7, 30, {double(seed * 37 % 256), double(seed * 91 % 256), 128});
    return fixtures::save(img, file, "");
  }
  // A picture item named `name` with extension "png".
  fs::path picture_item(const std::string& id, int seed, Json meta = Json::object()) {
    if (!meta.contains("name")) meta["name"] = "pic" + id;
    if (!meta.contains("ext")) meta["ext"] = "png";
    const fs::path dir = item(id, meta);
    picture(dir / (meta["name"].get<std::string>() + ".png"), seed);
    return dir;
  }

  std::string text(const std::string& sql) {
    auto c = db->lock();
    auto st = c->prepare(sql);
    EXPECT_TRUE(st) << sql;
    auto row = st->step();
    if (!row || !*row) return "<no row>";
    return st->column_is_null(0) ? "NULL" : st->column_text(0);
  }
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    auto c = db->lock();
    auto st = c->prepare(sql);
    EXPECT_TRUE(st) << sql;
    while (true) {
      auto row = st->step();
      if (!row || !*row) break;
      out.push_back(st->column_is_null(0) ? "NULL" : st->column_text(0));
    }
    return out;
  }
  int64_t count(const std::string& table, const std::string& where = "1") {
    return std::stoll(text("SELECT COUNT(*) FROM " + table + " WHERE " + where));
  }
  std::vector<Json> events(const std::string& name) {
    std::vector<Json> out;
    for (const auto& e : app.events())
      if (e.event == name) out.push_back(e.payload);
    return out;
  }
  std::expected<uint64_t, std::string> import(const fs::path& p) {
    return eagle::import_eagle_library(app, state, p.string());
  }
};

// The library of the main test: two top folders, one with three children; 40
// items that are taken and the ones that are not.
void make_library(Vault& v) {
  v.library(Json::array({
      {{"id", "A"}, {"name", "Alpha"}, {"children", {{{"id", "A1"}, {"name", "One"}},
                                                    {{"id", "A2"}, {"name", "Two"}, {"children", Json::array()}},
                                                    {{"id", "A3"}, {"name", "Three"}}}}},
      {{"id", "B"}, {"name", "Beta"}, {"ignored", 1}},
  }));
  for (int i = 0; i < 37; ++i) {
    Json meta{{"folders", i % 2 ? Json{"A1", "B"} : Json{"nowhere"}}};
    if (i == 0) meta["tags"] = {" Red ", "blue", "  "};
    if (i == 1) meta["tags"] = {"Red"};
    if (i == 2) meta["tags"] = {"red"};
    if (i == 3) meta["annotation"] = "  a note kept whole  ";
    if (i == 4) meta["annotation"] = " \t ";
    if (i == 5) meta["btime"] = 1700000000999, meta["modificationTime"] = 1600000000500;
    if (i == 6) {
      Json pal = Json::array();
      for (Json c : {Json{300, -5, 16}, Json{1, 2, 3}, Json{0, 0, 0, 9}, Json{255, 255, 255}, Json{10, 11, 12},
                     Json{13, 14, 15}, Json{16, 17, 18}, Json{19, 20, 21}})
        pal.push_back({{"color", c}, {"ratio", 3}});
      meta["palettes"] = pal;
    }
    v.picture_item(fmt::format("K{:02}", i), i, meta);
  }
  // Eagle's own thumbnail beside the file: never taken for it.
  fs::path with_thumb = v.item("T", {{"name", "shot"}, {"ext", "png"}});
  v.picture(with_thumb / "shot_thumbnail.png", 200);
  v.picture(with_thumb / "shot.png", 37);
  // The same content as K01 in another item: met again, counted again.
  fs::path again = v.item("D", {{"name", "dup"}, {"ext", "png"}, {"tags", {"dup"}}});
  fs::copy_file(v.lib / "images/K01.info/picK01.png", again / "dup.png");
  // Upper-case ext in the record, lower-case file: the ext is the file's name.
  v.picture(v.item("U", {{"name", "upper"}, {"ext", "PNG"}}) / "upper.PNG", 39);

  // Not taken: deleted, a null note (unreadable record), a file in the wrong
  // case, an empty file (counted), a video, no file, a record that is not JSON.
  v.picture_item("X1", 41, {{"isDeleted", true}});
  v.picture_item("X2", 42, {{"annotation", nullptr}});
  v.picture(v.item("X3", {{"name", "caps"}, {"ext", "jpg"}}) / "caps.JPG", 43);
  testkit::write(v.item("X4", {{"name", "empty"}, {"ext", "png"}}) / "empty.png", "");
  testkit::write(v.item("X5", {{"name", "clip"}, {"ext", "mp4"}}) / "clip.mp4", std::string(4096, '\x01'));
  v.item("X6", {{"name", "gone"}, {"ext", "png"}});
  fs::path broken = v.item("X7", Json::object());
  testkit::write(broken / "metadata.json", "{\"name\": \"x\", \"ext\": \"png\"");
  v.picture(broken / "x.png", 47);
  testkit::write(v.lib / "images/stray.png", "not an item folder");
}

}  // namespace

TEST(EagleImport, GeneratedLibraryWithEveryKindOfItem) {
  Vault v;
  make_library(v);
  auto n = v.import(v.lib);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 40u);
  EXPECT_EQ(v.count("assets"), 39);  // the duplicate shares its row

  // The tree, depth first, parents before children; each collection with a
  // uid of its own and its file, which names its parent.
  EXPECT_EQ(v.rows("SELECT name || ':' || COALESCE((SELECT name FROM folders p WHERE p.id = f.parent_id), '-') || "
                   "':' || (uid LIKE 'c-%') FROM folders f ORDER BY id"),
            (std::vector<std::string>{"Alpha:-:1", "One:Alpha:1", "Two:Alpha:1", "Three:Alpha:1", "Beta:-:1"}));
  EXPECT_EQ(v.count("folders", "sidecar_mtime IS NULL"), 0);
  const std::string alpha = v.text("SELECT uid FROM folders WHERE name = 'Alpha'");
  EXPECT_NE(testkit::read(v.root / "collections" / (v.text("SELECT uid FROM folders WHERE name = 'One'") + ".toml"))
                .find(alpha),
            std::string::npos);
  // Odd items are in One and Beta; unknown folder ids add nothing.
  EXPECT_EQ(v.count("asset_folders"), 2 * 18);

  // Trimmed, blank skipped, case kept apart.
  EXPECT_EQ(v.rows("SELECT name FROM tags ORDER BY name"), (std::vector<std::string>{"Red", "blue", "dup", "red"}));
  EXPECT_EQ(v.text("SELECT COUNT(*) FROM asset_tags JOIN tags ON tags.id = tag_id WHERE tags.name = 'Red'"), "2");
  // Content met twice keeps the row of whichever item came first in the
  // listing, and takes the tags of both.
  EXPECT_EQ(v.text("SELECT COUNT(*) || '|' || (SELECT COUNT(*) FROM asset_tags WHERE asset_id = assets.id) FROM "
                   "assets WHERE title IN ('picK01', 'dup')"),
            "1|2");

  // The record's fields.
  EXPECT_EQ(v.text("SELECT name || '|' || title || '|' || format || '|' || width || 'x' || height || '|' || "
                   "thumb_status || '|' || COALESCE(kind, 'NULL') || '|' || rating FROM assets WHERE name = "
                   "'picK00.png'"),
            "picK00.png|picK00|png|40x30|done|NULL|0");
  EXPECT_EQ(v.text("SELECT name || '|' || format FROM assets WHERE title = 'upper'"), "upper.PNG|png");
  EXPECT_EQ(v.text("SELECT description FROM assets WHERE title = 'picK03'"), "  a note kept whole  ");
  EXPECT_EQ(v.text("SELECT description FROM assets WHERE title = 'picK04'"), "NULL");
  EXPECT_EQ(v.text("SELECT created_at || '|' || file_created_at FROM assets WHERE title = 'picK05'"),
            "1700000000|1600000000");
  // Without Eagle's times: the file's creation time.
  const auto born = library::ctime_secs(v.lib / "images/K07.info/picK07.png");
  ASSERT_TRUE(born);
  EXPECT_EQ(v.text("SELECT created_at || '|' || file_created_at FROM assets WHERE title = 'picK07'"),
            fmt::format("{}|{}", *born, *born));
  // Six of eight colours, clamped.
  EXPECT_EQ(v.text("SELECT palette FROM assets WHERE title = 'picK06'"),
            R"(["#ff0010","#010203","#000000","#ffffff","#0a0b0c","#0d0e0f"])");
  EXPECT_EQ(v.text("SELECT palette FROM assets WHERE title = 'picK08'"), "[]");
  // The file, not Eagle's thumbnail of it.
  EXPECT_EQ(v.text("SELECT size FROM assets WHERE title = 'shot'"),
            std::to_string(fs::file_size(v.lib / "images/T.info/shot.png")));
  EXPECT_EQ(v.count("assets", "title IN ('caps', 'empty', 'clip', 'gone', 'x', 'picX1', 'picX2')"), 0);

  // Every item stored and drawn.
  for (const auto& rel : v.rows("SELECT path FROM assets")) EXPECT_TRUE(fs::exists(v.root / rel)) << rel;
  for (const auto& hash : v.rows("SELECT hash FROM assets"))
    EXPECT_TRUE(fs::exists(v.root / "thumbs" / (hash + "_grid.jpg"))) << hash;
  // Every item has its metadata file before the import answers.
  EXPECT_EQ(v.count("assets", "sidecar_mtime IS NULL"), 0);
  for (const auto& rel : v.rows("SELECT path FROM assets")) EXPECT_TRUE(fs::exists(v.root / (rel + ".corvane"))) << rel;

  EXPECT_EQ(v.events("eagle-skipped"), (std::vector<Json>{1}));
  EXPECT_EQ(v.events("import-progress"),
            (std::vector<Json>{{{"done", 16}, {"total", 40}}, {{"done", 32}, {"total", 40}},
                               {{"done", 40}, {"total", 40}}}));
}

TEST(EagleImport, ImagesFolderAndSecondRunAndCommand) {
  Vault v;
  v.library(Json::array({{{"id", "F"}, {"name", "Mood"}}}));
  for (int i = 0; i < 3; ++i) v.picture_item(fmt::format("I{}", i), i, {{"folders", {"F"}}});

  // Chosen through its images folder (with a trailing slash) or through
  // import_any: the same library.
  auto first = v.import(v.lib / "images/");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, 3u);
  auto second = import::import_any(v.app, v.state, v.lib);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, 3);
  // Two trees of the same name, each item in both; rows not doubled.
  EXPECT_EQ(v.rows("SELECT name FROM folders ORDER BY id"), (std::vector<std::string>{"Mood", "Mood"}));
  EXPECT_EQ(v.count("assets"), 3);
  EXPECT_EQ(v.count("asset_folders"), 6);
  // No event for what nobody skipped.
  EXPECT_TRUE(v.events("eagle-skipped").empty());

  // The command takes `libPath`.
  v.app.manage(std::shared_ptr<AppState>(&v.state, [](AppState*) {}));
  auto payload = commands::Payload::parse(Json{{"libPath", v.lib.string()}}.dump());
  ASSERT_TRUE(payload);
  auto promise = std::make_shared<std::promise<commands::Answer>>();
  auto future = promise->get_future();
  ASSERT_TRUE(commands::dispatch(v.app, commands::Call{"import_eagle_library", std::move(*payload), "main"},
                                 [promise](commands::Answer a) { promise->set_value(std::move(a)); }));
  ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(commands::reply_text(future.get()), R"({"ok":true,"value":3})");
}

TEST(EagleImport, LibraryLevelFailures) {
  Vault v;
  const std::string not_found = "This folder is not a supported library format (metadata.json not found).\nReceived: ";
  auto n = v.import(v.tmp / "nothing");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), not_found + (v.tmp / "nothing").string());

  struct Case {
    std::string text;
    std::string error;  // start of the answer
  };
  const std::vector<Case> cases = {
      {"not json", "[json.exception.parse_error"},
      {"{\"folders\": []} x", "[json.exception.parse_error"},
      {"[]", "invalid type: array, expected a library object"},
      {"{}", "missing field `folders`"},
      {"{\"folders\": null}", "invalid type for `folders`: null"},
      {"{\"folders\": [{\"id\": 7, \"name\": \"n\"}]}", "invalid type for `id`: number"},
      {"{\"folders\": [{\"id\": \"a\"}]}", "missing field `name`"},
      {std::string(100000, '[') + std::string(100000, ']'), "metadata.json is nested deeper than 256 levels"},
  };
  for (const Case& c : cases) {
    testkit::write(v.lib / "metadata.json", c.text);
    auto r = v.import(v.lib);
    ASSERT_FALSE(r) << c.text.substr(0, 40);
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
  EXPECT_EQ(v.count("folders"), 0);

  // Without images/: the collections stay, the listing's failure is the answer.
  v.library(Json::array({{{"id", "a"}, {"name", "Kept"}}}));
  fs::remove_all(v.lib / "images");
  auto no_images = v.import(v.lib);
  ASSERT_FALSE(no_images);
  EXPECT_NE(no_images.error().find("images"), std::string::npos) << no_images.error();
  EXPECT_EQ(v.rows("SELECT name FROM folders"), (std::vector<std::string>{"Kept"}));

  // A library whose items all fail: 0 and no progress.
  fs::create_directories(v.lib / "images");
  testkit::write(v.item("E", {{"name", "e"}, {"ext", "png"}}) / "e.png", "");
  EXPECT_EQ(v.import(v.lib), 0u);
  EXPECT_TRUE(v.events("import-progress").empty());
  EXPECT_EQ(v.events("eagle-skipped"), (std::vector<Json>{1}));
}

TEST(EagleImport, HostileItemsArePassedOverWithoutHarm) {
  Vault v;
  v.library(Json::array());
  // An extension that would climb out of the stored-file folder, one that is
  // not a plain word, and one far too long.
  for (const char* ext : {"../x", "p.ng", "abcdefghijklmnopq"}) {
    const fs::path dir = v.item(fmt::format("E{}", std::hash<std::string>{}(ext)), {{"name", "evil"}, {"ext", ext}});
    v.picture(dir / "evil.png", 1);
  }
  // A FIFO: neither read nor waited for; counted as unreadable.
  const fs::path fifo_dir = v.item("P", {{"name", "pipe"}, {"ext", "png"}});
  ASSERT_EQ(::mkfifo((fifo_dir / "pipe.png").c_str(), 0600), 0);
  // A folder where the file should be: unreadable too.
  fs::create_directories(v.item("Q", {{"name", "dir"}, {"ext", "png"}}) / "dir.png");
  // 4 GiB sparse files: a video and a "picture" of zeros; read no further than
  // the header, so memory stays small.
  for (const char* name : {"huge.mp4", "huge.jpg"}) {
    const std::string ext = fs::path(name).extension().string().substr(1);
    const fs::path dir = v.item(std::string("H") + ext, {{"name", "huge"}, {"ext", ext}});
    testkit::write(dir / name, "");
    ASSERT_EQ(::truncate((dir / name).c_str(), off_t(4) << 30), 0);
  }
  // Records of the wrong shape, and nesting far past any real file.
  const std::vector<std::string> records = {
      R"({"name": "w", "ext": "png", "tags": "Red"})",
      R"({"name": "w", "ext": "png", "btime": 1.5})",
      R"({"name": "w", "ext": "png", "btime": "1"})",
      R"({"name": "w", "ext": "png", "btime": 18446744073709551615})",
      R"({"name": "w", "ext": "png", "isDeleted": 0})",
      R"({"name": "w", "ext": "png", "folders": [1]})",
      R"({"name": "w", "ext": "png", "palettes": [{"ratio": 1}]})",
      R"({"name": "w", "ext": "png", "palettes": [{"color": [1.5, 2, 3]}]})",
      R"({"name": null, "ext": "png"})",
      R"({"ext": "png"})",
      R"(["w"])",
      R"({"name": "w", "ext": "png", "deep": )" + std::string(100000, '[') + std::string(100000, ']') + "}",
  };
  for (size_t i = 0; i < records.size(); ++i) {
    const fs::path dir = v.item(fmt::format("R{}", i), Json::object());
    testkit::write(dir / "metadata.json", records[i]);
    v.picture(dir / "w.png", int(i) + 10);
    EXPECT_FALSE(eagle::read_asset(records[i])) << records[i];
  }
  // Beside them, one good item.
  v.picture_item("G", 99);

  auto n = v.import(v.lib);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(v.rows("SELECT title FROM assets"), (std::vector<std::string>{"picG"}));
  EXPECT_EQ(v.events("eagle-skipped"), (std::vector<Json>{2}));
  // Nothing was written beside the vault's stored files and their metadata files.
  EXPECT_FALSE(fs::exists(v.root / "originals" / "x"));
  for (const auto& e : fs::recursive_directory_iterator(v.root / "originals"))
    if (e.is_regular_file() && e.path().extension() != ".corvane") {
      EXPECT_EQ(e.path().extension(), ".png") << e.path();
    }
}

TEST(EagleRecords, PaletteAndExtensionRules) {
  using eagle::EaglePalette;
  EXPECT_EQ(eagle::palette_json({}), "[]");
  EXPECT_EQ(eagle::palette_json({EaglePalette{{255, 0, 128, 7}}, EaglePalette{{1}}, EaglePalette{{-1, 256, 15}}}),
            R"(["#ff0080","#00ff0f"])");

  struct Ext {
    const char* ext;
    bool usable;
  };
  for (const Ext& c : std::vector<Ext>{{"jpg", true},
                                      {"JPG", true},
                                      {"heic2", true},
                                      {"abcdefghijklmnop", true},
                                      {"abcdefghijklmnopq", false},
                                      {"", false},
                                      {"../x", false},
                                      {"tar.gz", false},
                                      {"p g", false},
                                      {"p\xc3\xa9", false}})
    EXPECT_EQ(eagle::usable_ext(c.ext), c.usable) << c.ext;

  // Optional keys absent: their defaults.
  auto a = eagle::read_asset(R"({"name": "n", "ext": "png", "unknown": [null]})");
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(a->tags.empty() && a->folders.empty() && a->palettes.empty() && a->annotation.empty());
  EXPECT_FALSE(a->is_deleted);
  EXPECT_EQ(a->btime, 0);
  auto lib = eagle::read_lib_meta(R"({"folders": [{"id": "a", "name": "n"}]})");
  ASSERT_TRUE(lib) << lib.error();
  EXPECT_TRUE(lib->folders.at(0).children.empty());
  // Nesting up to the bound is read; one level more is not.
  const auto nested = [](int levels) {
    return "{\"folders\": " + std::string(size_t(levels - 1), '[') + std::string(size_t(levels - 1), ']') + "}";
  };
  EXPECT_FALSE(eagle::read_lib_meta(nested(eagle::kMaxDepth)));  // read, but not folders
  EXPECT_EQ(eagle::read_lib_meta(nested(eagle::kMaxDepth)).error().find("nested"), std::string::npos);
  EXPECT_EQ(eagle::read_lib_meta(nested(eagle::kMaxDepth + 1)).error(),
            "metadata.json is nested deeper than 256 levels");
}
