// Every importer makes its items through the one item writer: right after an
// import, without a restart or the start-up write-all pass, the catalog row and
// the item's metadata file agree on name, format, size, dates, tags and
// collections. A progress event speaks only of items whose metadata files
// exist. And the progress of `import_paths` counts once over the whole command,
// also when its files are imported in parallel.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "font_fixtures.hpp"
#include "import/eagle.hpp"
#include "import/import.hpp"
#include "picture_fixtures.hpp"
#include "store/sidecar.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUid = "c-00000000000000a7";
constexpr int64_t kFolder = 7;

struct Vault : testkit::TestVault {
  fs::path src = tmp / "src";

  Vault() {
    state.config = tmp / "config";
    fs::create_directories(src);
    exec(fmt::format("INSERT INTO folders (id, name, uid) VALUES ({}, 'Refs', '{}')", kFolder, kUid));
  }

  // A small picture; each seed is new content.
  fs::path picture(const std::string& rel, int seed) {
    auto img = fixtures::solid(40 + seed % 5, 30, {double(seed * 53 % 256), double(seed * 17 % 256), 90});
    return fixtures::save(img, src / rel);
  }

  std::vector<std::string> texts(const std::string& sql) {
    std::vector<std::string> out;
    auto c = db->lock();
    auto st = c->prepare(sql);
    EXPECT_TRUE(st) << sql;
    if (!st) return out;
    while (true) {
      auto row = st->step();
      if (!row || !*row) break;
      out.push_back(st->column_is_null(0) ? "NULL" : st->column_text(0));
    }
    return out;
  }
  int64_t id_of_name(const std::string& name) {
    auto ids = texts("SELECT id FROM assets WHERE name = '" + name + "'");
    EXPECT_EQ(ids.size(), 1u) << name;
    return ids.empty() ? 0 : std::stoll(ids[0]);
  }
  std::vector<nlohmann::json> progress() {
    std::vector<nlohmann::json> out;
    for (const auto& e : app.events())
      if (e.event == "import-progress") out.push_back(e.payload);
    return out;
  }
  size_t count_events(const std::string& name) {
    size_t n = 0;
    for (const auto& e : app.events()) n += e.event == name;
    return n;
  }
};

std::optional<std::string> time_text(const std::string& column) {
  if (column == "NULL") return std::nullopt;
  return sidecar::rfc3339(std::stoll(column));
}

// The row and the file of item `id` tell the same story.
void expect_agree(Vault& v, int64_t id, const std::string& want_name) {
  ASSERT_NE(id, 0);
  const std::string path = v.column(id, "path"), hash = v.column(id, "hash");
  const fs::path file = sidecar::item_path(v.root, path, hash);
  ASSERT_TRUE(fs::exists(file)) << "no metadata file " << file;
  auto rec = sidecar::Sidecar::from_toml(testkit::read(file));
  ASSERT_TRUE(rec) << rec.error();
  EXPECT_EQ(v.column(id, "name"), want_name);
  EXPECT_EQ(rec->name, want_name);
  EXPECT_EQ(rec->file.format, v.column(id, "format"));
  EXPECT_EQ(std::to_string(rec->file.size), v.column(id, "size"));
  EXPECT_EQ(std::to_string(rec->file.width), v.column(id, "width"));
  EXPECT_EQ(std::to_string(rec->file.height), v.column(id, "height"));
  EXPECT_EQ(rec->added, time_text(v.column(id, "created_at")));
  EXPECT_EQ(rec->file_created, time_text(v.column(id, "file_created_at")));
  EXPECT_EQ(rec->deleted, time_text(v.column(id, "deleted_at")));
  std::vector<std::string> tags = rec->tags;  // a set: a file written elsewhere may list them in any order
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, v.texts(fmt::format("SELECT t.name FROM tags t JOIN asset_tags x ON x.tag_id = t.id "
                                           "WHERE x.asset_id = {} ORDER BY t.name",
                                           id)));
  EXPECT_EQ(rec->collections, v.texts(fmt::format("SELECT f.uid FROM folders f JOIN asset_folders x ON "
                                                  "x.folder_id = f.id WHERE x.asset_id = {} ORDER BY f.uid",
                                                  id)));
}

std::string svg_text(int w, int h) {
  return fmt::format(R"(<svg xmlns="http://www.w3.org/2000/svg" width="{}" height="{}"><rect width="{}" )"
                     R"(height="{}" fill="#c04020"/></svg>)",
                     w, h, w, h);
}

fs::path video_clip(Vault& v, const std::string& name) {
  fs::path out = v.src / name;
  fixtures::run(fmt::format("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=96x64:rate=10 -t 0.5 "
                            "-pix_fmt yuv420p -y {}",
                            fixtures::shell_quote(out.string())));
  return out;
}

// An Eagle library of `n` pictures named e0.png, e1.png, ..., each tagged
// "warm" and in its collection "Moods"; answers its folder.
fs::path eagle_library(Vault& v, int n) {
  const fs::path lib = v.src / "Moods.library";
  testkit::write(lib / "metadata.json", R"({"folders": [{"id": "M", "name": "Moods"}]})");
  for (int i = 0; i < n; ++i) {
    const fs::path dir = lib / "images" / fmt::format("E{}.info", i);
    testkit::write(dir / "metadata.json",
                   fmt::format(R"({{"name": "e{}", "ext": "png", "tags": ["warm"], "folders": ["M"]}})", i));
    fs::create_directories(dir);
    fs::copy_file(v.picture(fmt::format("eagle/e{}.png", i), 60 + i), dir / fmt::format("e{}.png", i));
  }
  return lib;
}

size_t metadata_files(const fs::path& vault) {
  size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(vault, ec), end; !ec && it != end; it.increment(ec))
    n += it->path().extension() == ".corvane";
  return n;
}

}  // namespace

TEST(ImportItems, RowAndMetadataFileAgreeRightAfterEveryImporter) {
  struct Case {
    const char* importer;
    std::function<int64_t(Vault&)> run;  // the item's id
    std::function<std::string(Vault&, int64_t)> name;
    bool in_collection = false;
  };
  const auto named = [](const char* n) { return [n](Vault&, int64_t) { return std::string(n); }; };
  const Case cases[] = {
      {"single picture (pasted)",
       [](Vault& v) {
         auto got = importcmd::import_clipboard_image(
             v.app, v.state, base64::encode(fixtures::bytes_of(v.picture("paste.png", 1))), "https://a.example/p");
         EXPECT_TRUE(got) << got.error();
         return got ? got->id : 0;
       },
       [](Vault& v, int64_t id) { return fmt::format("pasted-{}.png", v.column(id, "hash")); }},
      // Before the item writer the file of this one said "pasted-{hash}.png".
      {"single file (import_paths)",
       [](Vault& v) {
         auto n = importcmd::import_paths(v.app, v.state, {v.picture("holiday.png", 2).string()}, std::nullopt);
         EXPECT_EQ(n.value_or(-1), 1);
         return v.id_of_name("holiday.png");
       },
       named("holiday.png")},
      {"single file into a collection (import_paths)",
       [](Vault& v) {
         auto n = importcmd::import_paths(v.app, v.state, {v.picture("linked.png", 7).string()}, kFolder);
         EXPECT_EQ(n.value_or(-1), 1);
         return v.id_of_name("linked.png");
       },
       named("linked.png"), true},
      // Before the item writer a batch wrote no file until the next start.
      {"batch (import_folder)",
       [](Vault& v) {
         const fs::path shot = v.picture("batch/shot.jpg", 3);
         fixtures::exiv2_set(shot, {"set Exif.Photo.DateTimeOriginal 2021:03:04 05:06:07"});
         auto n = importcmd::import_folder(v.app, v.state, (v.src / "batch").string());
         EXPECT_EQ(n.value_or(-1), 1);
         const int64_t id = v.id_of_name("shot.jpg");
         EXPECT_EQ(v.column(id, "file_created_at"), "1614834367");
         return id;
       },
       named("shot.jpg")},
      {"video (import_paths)",
       [](Vault& v) {
         auto n = importcmd::import_paths(v.app, v.state, {video_clip(v, "Clip.MP4").string()}, kFolder);
         EXPECT_EQ(n.value_or(-1), 1) << (n ? "" : n.error());
         return v.id_of_name("Clip.MP4");
       },
       named("Clip.MP4"), true},
      {"vector (import_paths)",
       [](Vault& v) {
         testkit::write(v.src / "drawing.svg", svg_text(60, 30));
         auto n = importcmd::import_paths(v.app, v.state, {(v.src / "drawing.svg").string()}, std::nullopt);
         EXPECT_EQ(n.value_or(-1), 1) << (n ? "" : n.error());
         return v.id_of_name("drawing.svg");
       },
       named("drawing.svg")},
      {"vector (batch)",
       [](Vault& v) {
         testkit::write(v.src / "vecs/plan.svg", svg_text(40, 40));
         auto n = importcmd::import_folder(v.app, v.state, (v.src / "vecs").string());
         EXPECT_EQ(n.value_or(-1), 1) << (n ? "" : n.error());
         return v.id_of_name("plan.svg");
       },
       named("plan.svg")},
      // Before the item writer the file kept the transfer file's name when the
      // drop went into no collection.
      {"drop (drop_commit)",
       [](Vault& v) {
         const std::string bytes = fixtures::bytes_of(v.picture("drop.png", 4));
         EXPECT_TRUE(importcmd::drop_begin("itemtok", ""));
         EXPECT_TRUE(importcmd::drop_append("itemtok", base64::encode(bytes)));
         auto got = importcmd::drop_commit(v.app, v.state, "itemtok", "Holiday.PNG", std::nullopt);
         EXPECT_TRUE(got) << got.error();
         return got ? got->id : 0;
       },
       named("Holiday.PNG")},
      {"drop (import_dropped_file)",
       [](Vault& v) {
         const std::string bytes = fixtures::bytes_of(v.picture("dropped.png", 5));
         auto got = importcmd::import_dropped_file(v.app, v.state, "dropped.png", base64::encode(bytes));
         EXPECT_TRUE(got) << got.error();
         return got ? got->id : 0;
       },
       [](Vault& v, int64_t id) { return fmt::format("pasted-{}.png", v.column(id, "hash")); }},
      {"font (import_paths)",
       [](Vault& v) {
         auto n = importcmd::import_paths(v.app, v.state, {font_fixtures::kDejaVu.string()}, kFolder);
         EXPECT_EQ(n.value_or(-1), 1) << (n ? "" : n.error());
         return v.id_of_name("DejaVu Sans Book.ttf");
       },
       named("DejaVu Sans Book.ttf"), true},
      // Before, an Eagle import wrote no file until the next start.
      {"Eagle library (import_any)",
       [](Vault& v) {
         auto n = import::import_any(v.app, v.state, eagle_library(v, 1));
         EXPECT_EQ(n.value_or(-1), 1) << (n ? "" : n.error());
         const int64_t id = v.id_of_name("e0.png");
         EXPECT_EQ(v.texts(fmt::format("SELECT COUNT(*) FROM asset_tags WHERE asset_id = {}", id)),
                   std::vector<std::string>{"1"});
         return id;
       },
       named("e0.png"), true},
      {"scan (metadata file arriving from another machine)",
       [](Vault& v) {
         const std::string hash = "00c0ffee00c0ffee";
         const std::string rel = "originals/00/" + hash + ".png";
         fs::create_directories((v.root / rel).parent_path());
         fs::copy_file(v.picture("synced.png", 6), v.root / rel);
         testkit::write(sidecar::item_path(v.root, rel, hash),
                        fmt::format("spec = 1\nname = \"From afar.png\"\nadded = \"2024-03-09T07:05:00Z\"\n"
                                    "file_created = \"2020-01-02T03:04:05Z\"\ntags = [\"blue\", \"alpha\"]\n"
                                    "collections = [\"{}\"]\n\n[file]\nwidth = 41\nheight = 30\nsize = 99\n"
                                    "format = \"png\"\n",
                                    kUid));
         auto conn = v.db->lock();
         auto r = sidecar::scan(*conn, v.root);
         EXPECT_TRUE(r) << r.error();
         return r && !r->arrivals.empty() ? r->arrivals[0] : 0;
       },
       named("From afar.png"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.importer);
    Vault v;
    const int64_t id = c.run(v);
    expect_agree(v, id, c.name(v, id));
    EXPECT_EQ(v.texts(fmt::format("SELECT COUNT(*) FROM asset_folders WHERE asset_id = {}", id)),
              std::vector<std::string>{c.in_collection ? "1" : "0"});
  }
}

// When the page hears of n items, n metadata files exist: a crash then loses
// none of them, even with the catalog. (A font's event went out before its
// file was written, an Eagle import's before any was.)
TEST(ImportItems, ProgressEventsFollowTheMetadataFiles) {
  struct Case {
    const char* importer;
    std::function<void(Vault&)> run;
  };
  const Case cases[] = {
      {"batch of 20 (import_folder)",
       [](Vault& v) {
         for (int i = 0; i < 20; ++i) v.picture(fmt::format("batch/b{:02}.png", i), 100 + i);
         EXPECT_EQ(importcmd::import_folder(v.app, v.state, (v.src / "batch").string()).value_or(-1), 20);
       }},
      {"three files (import_paths)",
       [](Vault& v) {
         const std::vector<std::string> paths = {v.picture("a.png", 130).string(), v.picture("b.png", 131).string(),
                                                 v.picture("c.png", 132).string()};
         EXPECT_EQ(importcmd::import_paths(v.app, v.state, paths, kFolder).value_or(-1), 3);
       }},
      {"font (import_paths)",
       [](Vault& v) {
         EXPECT_EQ(importcmd::import_paths(v.app, v.state, {font_fixtures::kDejaVu.string()}, std::nullopt)
                       .value_or(-1),
                   1);
       }},
      {"Eagle library of 20 (import_eagle_library)",
       [](Vault& v) {
         EXPECT_EQ(eagle::import_eagle_library(v.app, v.state, eagle_library(v, 20).string()).value_or(0), 20u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.importer);
    Vault v;
    std::vector<std::pair<int64_t, size_t>> heard;  // done, metadata files then
    v.app.on_event([&](const RecordingApp::Event& e) {
      if (e.event == "import-progress") heard.emplace_back(e.payload["done"].get<int64_t>(), metadata_files(v.root));
    });
    c.run(v);
    v.app.on_event(nullptr);
    ASSERT_FALSE(heard.empty());
    for (const auto& [done, files] : heard) EXPECT_GE(int64_t(files), done) << "files when " << done << " were done";
  }
}

// An item brought back from the trash by a file import counts as new: it takes
// the file's name before its metadata file is rewritten.
TEST(ImportItems, RevivedItemTakesTheFileNameWithItsFile) {
  Vault v;
  const fs::path file = v.picture("first.png", 8);
  ASSERT_TRUE(importcmd::import_paths(v.app, v.state, {file.string()}, std::nullopt));
  const int64_t id = v.id_of_name("first.png");
  v.exec(fmt::format("UPDATE assets SET deleted_at = 1700000000 WHERE id = {}", id));
  fs::copy_file(file, v.src / "again.png");
  auto n = importcmd::import_paths(v.app, v.state, {(v.src / "again.png").string()}, std::nullopt);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 1);
  expect_agree(v, id, "again.png");
  EXPECT_EQ(v.column(id, "deleted_at"), "NULL");
}

// Three files: the page reads 1/3, 2/3, 3/3 and nothing else, and no file
// import uses the wording of pasted pictures.
TEST(ImportPaths, ThreeFilesReportOneTwoThreeOfThree) {
  Vault v;
  testkit::write(v.src / "c.svg", svg_text(20, 10));
  const std::vector<std::string> paths = {v.picture("a.png", 11).string(), v.picture("b.jpg", 12).string(),
                                          (v.src / "c.svg").string()};
  auto n = importcmd::import_paths(v.app, v.state, paths, std::nullopt);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(v.progress(), (std::vector<nlohmann::json>{{{"done", 1}, {"total", 3}},
                                                       {{"done", 2}, {"total", 3}},
                                                       {{"done", 3}, {"total", 3}}}));
  EXPECT_EQ(v.count_events("paste-stage"), 0u);
}

// Many files go in parallel, each still imported as it would be alone: sniffed
// (photo.JPEG stays "jpg"), named, linked; a folder in the list is imported in
// its place and counts without a figure of its own; failures leave the count
// going, and the progress runs 1 to n in order.
TEST(ImportPaths, ManyFilesInParallelAsEachAlone) {
  Vault v;
  std::vector<std::string> paths;
  for (int i = 0; i < 12; ++i) paths.push_back(v.picture(fmt::format("p{:02}.png", i), 20 + i).string());
  paths.push_back(v.picture("photo.JPEG", 40).string());
  v.picture("sub/inside.png", 41);
  paths.push_back((v.src / "sub").string());
  testkit::write(v.src / "layers.psd", "8BPS");
  paths.push_back((v.src / "layers.psd").string());
  for (int i = 12; i < 20; ++i) paths.push_back(v.picture(fmt::format("p{:02}.png", i), 20 + i).string());
  const int64_t total = int64_t(paths.size());

  auto n = importcmd::import_paths(v.app, v.state, paths, kFolder);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 22);  // 21 files and the one picture of the folder
  EXPECT_EQ(v.texts("SELECT format FROM assets WHERE name = 'photo.JPEG'"), std::vector<std::string>{"jpg"});
  // The collection holds the files, not what the folder brought.
  EXPECT_EQ(v.texts(fmt::format("SELECT COUNT(*) FROM asset_folders WHERE folder_id = {}", kFolder)),
            std::vector<std::string>{"21"});
  for (const std::string name : {"p00.png", "p19.png", "photo.JPEG"}) expect_agree(v, v.id_of_name(name), name);
  EXPECT_EQ(v.count_events("paste-stage"), 0u);

  // The list's own figures (the folder's import reports with its own total).
  std::vector<int64_t> done;
  for (const auto& p : v.progress())
    if (p["total"] == total) done.push_back(p["done"].get<int64_t>());
  std::vector<int64_t> want;
  for (int64_t k = 1; k <= total; ++k)
    if (k != 14) want.push_back(k);  // 14: the folder
  EXPECT_EQ(done, want);
}
