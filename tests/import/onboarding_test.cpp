// The first-start scan, inspection and import over fixture home folders made
// at test time: screenshots named in other languages, XDG folder names,
// Eagle libraries listed twice, bundles and hidden folders the walks must stay
// out of, and the import's refusals and partial failures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commands.hpp"
#include "base/base64.hpp"
#include "import/onboarding.hpp"
#include "picture_fixtures.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// 2021-03-15 12:00 UTC.
constexpr int64_t kMarch2021 = 1615809600;

// Sets the access and the modification time to whole seconds. The ASSERT leaves only this helper
// when it fails, so the calling test goes on with the failure recorded.
void set_mtime(const fs::path& p, int64_t secs) {
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A small PNG, new content for every seed.
fs::path picture(const fs::path& file, int seed) {
  fs::create_directories(file.parent_path());
  // The width runs from 40 to 48 pixels and two colour channels follow the seed. Seed 5 gives a
  // picture 45 wide, with red 185 and green 455 % 256 = 199.
  auto img = fixtures::solid(40 + seed % 9, 30, {double(seed * 37 % 256), double(seed * 91 % 256), 128});
  return fixtures::save(img, file, "");
}

// A home folder built in a temporary directory, one per test or table case. Relative names passed
// to its helpers are resolved against `h`, and missing parent folders are created.
struct Home {
  testkit::TempDir tmp;
  // Initialised from `tmp`, so it has to stay declared after it.
  fs::path h = tmp / "home";
  Home() { fs::create_directories(h); }
  // Pictures under `rel`, named `names`.
  void pictures(const std::string& rel, const std::vector<std::string>& names) {
    // The seed starts from the length of the folder name, so folders of different lengths usually
    // get different pictures: "Desktop" (7 letters) starts at 91 and its first picture uses 92.
    // Two folders whose names are equally long get the same series of pictures.
    int seed = static_cast<int>(rel.size() * 13);
    for (const auto& n : names) picture(h / rel / n, ++seed);
  }
  void text(const std::string& rel, const std::string& body) {
    fs::create_directories((h / rel).parent_path());
    testkit::write(h / rel, body);
  }
  // An Eagle library at `rel`: a folder tree with `folders`, one item with a thumbnail.
  void eagle(const std::string& rel, const Json& folders) {
    text(rel + "/metadata.json", Json{{"folders", folders}}.dump());
    picture(h / rel / "images/A1.info/pic.png", 5);
    picture(h / rel / "images/A1.info/pic_thumbnail.png", 6);
    text(rel + "/images/A1.info/metadata.json", "{}");
    // An item folder holding only its metadata and a thumbnail counts no item.
    picture(h / rel / "images/B2.info/x_thumbnail.png", 7);
    text(rel + "/images/B2.info/metadata.json", "{}");
  }
};

// One line per card in the order the scan answers them, so a comparison with the result checks the
// order and the number of cards as well as their texts.
std::string summary(const std::vector<onboarding::FoundSource>& cards) {
  std::string out;
  for (const auto& c : cards) out += fmt::format("{} | {} | {} | {} files\n", c.id, c.label, c.detail, c.files);
  return out;
}

// Runs a command through the dispatcher and answers its reply text.
std::string call(testkit::TestVault& v, const std::string& name, const Json& args) {
  // The state is a member of the test vault, so the shared pointer gets a deleter that does
  // nothing; an ordinary one would delete memory the vault still owns.
  v.app.manage(std::shared_ptr<AppState>(&v.state, [](AppState*) {}));
  auto payload = commands::Payload::parse(args.dump());
  EXPECT_TRUE(payload);
  // A promise can't be copied. Capturing a shared pointer to it keeps the callback copyable and
  // the promise alive until the answer is set.
  auto promise = std::make_shared<std::promise<commands::Answer>>();
  auto future = promise->get_future();
  EXPECT_TRUE(commands::dispatch(v.app, commands::Call{name, std::move(*payload), "main"},
                                 [promise](commands::Answer a) { promise->set_value(std::move(a)); }));
  EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  return commands::reply_text(future.get());
}

TEST(OnboardingScan, CardsOfFixtureHomes) {
  // Two folders at the top and three inside the second one. The expected card says 5 folders, so
  // nested ones have to be counted too.
  const Json five = Json::array({Json{{"id", "a"}, {"name", "A"}},
                                 Json{{"id", "b"},
                                      {"name", "B"},
                                      {"children", Json::array({Json{{"id", "c"}, {"name", "C"}},
                                                                Json{{"id", "d"}, {"name", "D"}},
                                                                Json{{"id", "e"}, {"name", "E"}}})}}});
  struct Case {
    std::string name;
    bool scan_home;  // CORVANE_SCAN_HOME set, else HOME
    std::function<void(Home&)> make;
    // The expected summary, with "{}" standing for the month of the fixture's files and "{home}"
    // for the temporary home path, which is known only when the case runs.
    std::string want;
  };
  const std::vector<Case> cases = {
      {"scan home: the Desktop is the screenshot folder", true,
       [](Home& h) {
         // One screenshot name among four files would not be enough by itself, as a later case
         // shows. Here the Desktop still gets the screenshot label, and Pictures/Screenshots gets
         // no card of its own but counts under Pictures.
         h.pictures("Desktop", {"Screenshot 1.png", "a.png", "b.png", "c.png"});
         h.pictures("Pictures/Screenshots", {"s.png"});
       },
       "desktop | Screenshots on your Desktop | Since {} | 4 files\n"
       "pictures | Images in Pictures | Outside the Photos library | 1 files\n"},
      {"two of four named in German", false,
       [](Home& h) {
         // Two names out of four, exactly half, are enough for the screenshot label. In this mode
         // s.png appears twice, on the card of the Screenshots folder and on that of Pictures.
         h.pictures("Desktop", {"Bildschirmfoto 1.png", "Bildschirmfoto 2.png", "a.png", "b.png"});
         h.pictures("Pictures/Screenshots", {"s.png"});
       },
       "desktop | Screenshots on your Desktop | Since {} | 4 files\n"
       "screenshots | Screenshots in \u201cScreenshots\u201d | Since {} | 1 files\n"
       "pictures | Images in Pictures | Outside the Photos library | 1 files\n"},
      {"one of four", false,
       [](Home& h) {
         // One name out of four is below the share needed, so the label speaks of images. The file
         // count stays 4 either way, because the names decide only the wording.
         h.pictures("Desktop", {"Bildschirmfoto 1.png", "a.png", "b.png", "c.png"});
         h.pictures("Pictures/Screenshots", {"s.png"});
       },
       "desktop | Images on your Desktop | Since {} | 4 files\n"
       "screenshots | Screenshots in \u201cScreenshots\u201d | Since {} | 1 files\n"
       "pictures | Images in Pictures | Outside the Photos library | 1 files\n"},
      {"a Desktop named by user-dirs.dirs", true,
       [](Home& h) {
         // The value has to be unquoted and its $HOME expanded. Once this file names a Desktop,
         // the folder really called Desktop gives no card.
         h.text(".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
         h.pictures("Schreibtisch", {"a.png"});
         h.pictures("Desktop", {"ignored.png"});
       },
       "desktop | Screenshots on your Desktop | Since {} | 1 files\n"},
      {"empty Desktop, nothing else", true, [](Home& h) { fs::create_directories(h.h / "Desktop"); }, ""},
      {"one Eagle library listed twice and found under Pictures", true,
       [&five](Home& h) {
         h.eagle("Pictures/Mine.library", five);
         const std::string lib = (h.h / "Pictures/Mine.library").string();
         // The settings name the library in its history and again, with a trailing slash, among
         // its folders, next to a path that doesn't exist. With the copy found under Pictures, all
         // of this has to come down to one card.
         h.text("Library/Application Support/Eagle/Settings",
                Json{{"libraryHistory", {lib, (h.h / "missing.library").string()}}, {"libraryDirs", {lib + "/"}}}.dump());
       },
       "eagle:{home}/Pictures/Mine.library | Your Eagle library \u201cMine\u201d | Eagle is an image library app. Its "
       "5 folders, tags, notes and ratings come along | 1 files\n"},
      {"the Pictures walk skips bundles, hidden folders and thumbnails", true,
       [](Home& h) {
         // Of everything below, only keep.png and sub/deeper/keep2.png count, which makes the
         // expected 2 files. The picture three folders down in Downloads lies too deep to give
         // that folder a card.
         h.pictures("Pictures", {"keep.png", "keep_thumbnail.png"});
         h.pictures("Pictures/Old.photoslibrary", {"in.png"});
         h.pictures("Pictures/x.library", {"in.png"});
         h.pictures("Pictures/.hidden", {"in.png"});
         h.pictures("Pictures/sub/deeper", {"keep2.png"});
         h.pictures("Downloads/a/b/c", {"too-deep.png"});
       },
       "pictures | Images in Pictures | Outside the Photos library | 2 files\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    c.make(home);
    // Every file of the fixture dates from March 2021.
    for (auto& e : fs::recursive_directory_iterator(home.h))
      if (e.is_regular_file()) set_mtime(e.path(), kMarch2021);
    testkit::EnvVar scan("CORVANE_SCAN_HOME", c.scan_home ? home.h.c_str() : nullptr);
    // HOME names the fixture in both modes, so that neither of them reads the real home of whoever
    // runs the tests.
    testkit::EnvVar h("HOME", home.h.c_str());
    // Without this variable the XDG configuration folder is .config under HOME, which is where the
    // fixture puts user-dirs.dirs.
    testkit::EnvVar xdg("XDG_CONFIG_HOME", nullptr);
    auto cards = onboarding::scan({});
    std::string want = c.want;
    // Each pass replaces the first mark that is left. The loop ends because the replacement holds
    // no mark itself.
    for (size_t at; (at = want.find("{}")) != std::string::npos;) want.replace(at, 2, "March 2021");
    for (size_t at; (at = want.find("{home}")) != std::string::npos;) want.replace(at, 6, home.h.string());
    EXPECT_EQ(summary(cards), want);
    for (const auto& card : cards) {
      // Eagle cards show the library's own thumbnails.
      if (card.kind == "folder") {
        // A folder card carries one sample per file up to three: a folder of 1 file has 1, a
        // folder of 4 files has 3.
        EXPECT_EQ(card.samples.size(), std::min<uint64_t>(card.files, 3)) << card.id;
      }
      EXPECT_FALSE(card.samples.empty()) << card.id;
      for (const auto& s : card.samples) EXPECT_TRUE(s.starts_with("data:image/jpeg;base64,/9j/")) << card.id;
    }
  }
}

TEST(OnboardingScan, CardJsonAndSamples) {
  Home home;
  home.pictures("Desktop", {"a.png", "b.png", "c.png", "d.png"});
  testkit::write(home.h / "Desktop/clip.mp4", "not really a video");
  // The bytes begin with the PNG signature but no valid image follows, so the file passes for a
  // picture by name and by its first bytes and fails only when decoded.
  testkit::write(home.h / "Desktop/broken.png", "\x89PNG\r\n\x1a\nbroken");
  // The newest files are tried first; the video and the broken picture give no sample.
  set_mtime(home.h / "Desktop/clip.mp4", kMarch2021 + 300);
  set_mtime(home.h / "Desktop/broken.png", kMarch2021 + 200);
  auto w = onboarding::walk(home.h / "Desktop", 1, {});
  auto card = onboarding::folder_source("desktop", "L", "D", home.h / "Desktop", w, true);
  ASSERT_TRUE(card);
  // The four pictures, the video and the broken picture. A file that can't give a sample still
  // counts as a file of the card.
  EXPECT_EQ(card->files, 6u);
  EXPECT_EQ(card->samples.size(), 3u);
  auto j = onboarding::to_json(*card);
  std::vector<std::string> keys;
  for (auto& [k, _] : j.items()) keys.push_back(k);
  // The keys are compared in the order they are written, which is not alphabetical, so the record
  // has to come from a JSON type that keeps insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "label", "detail", "path", "files", "bytes", "samples",
                                            "preselect"}));
  // A sample fits 160 x 160.
  auto jpeg = base64::decode(card->samples[0].substr(std::string("data:image/jpeg;base64,").size()));
  ASSERT_TRUE(jpeg);
  // libvips reads from the given memory without copying it, so `jpeg` has to outlive `img`.
  auto img = vips::VImage::new_from_buffer(jpeg->data(), jpeg->size(), "");
  EXPECT_LE(std::max(img.width(), img.height()), 160);
  EXPECT_EQ(img.bands(), 3);
}

TEST(OnboardingWalk, StopsAtTheEntryCap) {
  testkit::TempDir tmp;
  const fs::path dir = tmp / "many";
  fs::create_directories(dir);
  for (int i = 0; i < 60'100; ++i) {
    // Empty files will do, since the walk lists them without needing a readable picture. There are
    // 100 more than the expected result, so the cap is what ends the walk.
    int fd = ::open((dir / fmt::format("{}.jpg", i)).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // The folder itself counts: 60,001 entries looked at, 60,000 of them files.
  EXPECT_EQ(onboarding::walk(dir, 1, {}).size(), 60'000u);
  // A folder of the skip list, in another spelling, is not entered.
  EXPECT_TRUE(onboarding::walk(dir, 1, {tmp / "x" / ".." / "many" / ""}).empty());
}

TEST(OnboardingInspect, PickedFolders) {
  testkit::TestVault v;
  v.state.config = v.tmp / "config";
  Home home;
  const fs::path raw = home.h / "Shoot";
  // The contents are no camera data, so these files are recognised by extension, in upper case as
  // well as lower case.
  for (const char* n : {"a.CR2", "b.nef", "c.dng"}) testkit::write(raw / n, "raw bytes");
  home.pictures("Shoot", {"d.jpg", "e.png"});
  for (auto& e : fs::recursive_directory_iterator(raw)) set_mtime(e.path(), kMarch2021);
  auto card = onboarding::inspect(raw, {});
  ASSERT_TRUE(card);
  // The id is the prefix "folder:" and the path, the same form that the import test passes for a
  // picked folder.
  EXPECT_EQ(card->id, "folder:" + raw.string());
  EXPECT_EQ(card->label, "\u201cShoot\u201d");
  EXPECT_EQ(card->detail, "3 RAW files \u00b7 Since March 2021");
  // Three RAW files and two pictures. The detail line names the RAW files alone, while this count
  // takes in both.
  EXPECT_EQ(card->files, 5u);
  EXPECT_TRUE(card->preselect);

  fs::create_directories(home.h / "Empty");
  EXPECT_EQ(onboarding::inspect(home.h / "Empty", {}).error(), onboarding::kNothingFound);
  // Valid metadata and an images folder without items make a recognised but empty library, which
  // has an error of its own instead of the one for a plain empty folder.
  home.text("Lib/metadata.json", R"({"folders":[]})");
  fs::create_directories(home.h / "Lib/images");
  EXPECT_EQ(onboarding::inspect(home.h / "Lib", {}).error(), onboarding::kEagleEmpty);
  // A folder of the skip list (a registered vault) is not looked into.
  EXPECT_EQ(onboarding::inspect(raw, {raw}).error(), onboarding::kNothingFound);
}

TEST(OnboardingInspect, InspectSourceTable) {
  Home home;
  // A metadata.json beside the picture is enough for the kind "eagle" here, even though its
  // content is an empty object.
  home.text("Eg/metadata.json", "{}");
  home.pictures("Eg", {"a.png"});
  // The catalog file decides the kind, but it adds nothing to the count or the size: the expected
  // 1 file is the picture below photos.
  home.text("Lr/x.lrcat", "catalog");
  home.pictures("Lr/photos", {"a.png"});
  // Both pictures lie two folders down and still count. For b.svg.png the last extension decides,
  // and notes.txt is left out.
  home.pictures("Plain/deep/er", {"a.png", "b.svg.png"});
  testkit::write(home.h / "Plain/notes.txt", "text");
  // An existing folder without importable files is a normal answer of kind "empty"; only a missing
  // folder, as in the case "Gone", is an error.
  fs::create_directories(home.h / "Nothing");
  struct Case {
    std::string folder, want;
  };
  for (const Case& c : std::vector<Case>{
           {"Gone", R"j({"ok":false,"error":"That folder no longer exists."})j"},
           {"Eg", R"j({"kind":"eagle","label":"Eagle library","files":1,"bytes":{a}})j"},
           {"Lr", R"j({"kind":"lightroom","label":"Lightroom catalog (x.lrcat)","files":1,"bytes":{a}})j"},
           {"Plain", R"j({"kind":"folder","label":"Folder of images","files":2,"bytes":{b}})j"},
           {"Nothing", R"j({"kind":"empty","label":"No importable file found here","files":0,"bytes":0})j"},
       }) {
    SCOPED_TRACE(c.folder);
    auto info = onboarding::inspect_source(home.h / c.folder);
    // An error is put into the reply's shape so that one text comparison serves both outcomes. The
    // ordered type keeps "ok" before "error", where plain JSON would sort the keys.
    std::string got =
        info ? onboarding::to_json(*info).dump() : nlohmann::ordered_json{{"ok", false}, {"error", info.error()}}.dump();
    std::string want = c.want;
    // The expected size is added up from the files on disk rather than written down, because it
    // depends on the PNG encoder. Only .png files are summed, so metadata, catalog and notes must
    // not be part of the answer.
    auto size_of = [&](const fs::path& dir) {
      uint64_t n = 0;
      for (auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().extension() == ".png") n += e.file_size();
      return std::to_string(n);
    };
    if (auto at = want.find("{a}"); at != std::string::npos) want.replace(at, 3, size_of(home.h / c.folder));
    if (auto at = want.find("{b}"); at != std::string::npos) want.replace(at, 3, size_of(home.h / c.folder));
    EXPECT_EQ(got, want);
  }
}

TEST(OnboardingImport, SourcesInOrder) {
  testkit::TestVault v;
  v.state.config = v.tmp / "config";
  Home home;
  home.pictures("Desktop", {"a.png", "b.png"});
  home.pictures("Desktop/sub", {"deeper.png"});  // the Desktop is walked one level deep
  home.pictures("Mine", {"c.png"});

  EXPECT_EQ(call(v, "onboarding_import", {{"sources", Json::array()}}), R"({"ok":true,"value":0})");
  // A pair of one or three texts is refused before anything is imported.
  for (const Json& bad : {Json::array({Json::array({"desktop"})}),
                          Json::array({Json::array({"desktop", (home.h / "Desktop").string()}),
                                       Json::array({"a", "b", "c"})})}) {
    // In the second list the first pair is well formed and names a real folder. The whole argument
    // still has to be refused, and the check after the loop sees that no item came from it.
    std::string got = call(v, "onboarding_import", {{"sources", bad}});
    EXPECT_TRUE(got.starts_with(R"({"ok":false,"error":"invalid args `sources` for command `onboarding_import`)"))
        << got;
  }
  EXPECT_EQ(v.column(1, "id"), "<no row>");

  // A failing second source keeps the first source's items.
  Json sources = Json::array({Json::array({"desktop", (home.h / "Desktop").string()}),
                              Json::array({"eagle:/nowhere", (home.h / "nowhere").string()}),
                              Json::array({"folder:" + (home.h / "Mine").string(), (home.h / "Mine").string()})});
  // The Desktop brings in a.png and b.png as items 1 and 2, then the missing Eagle folder fails
  // and ends the run before the third source.
  std::string got = call(v, "onboarding_import", {{"sources", sources}});
  EXPECT_TRUE(got.find("not a supported library format") != std::string::npos) << got;
  EXPECT_NE(v.column(2, "id"), "<no row>");
  // A third item would mean that the picture in Desktop/sub was walked into or that the source
  // after the failure was still imported.
  EXPECT_EQ(v.column(3, "id"), "<no row>");

  // The rest imports when asked alone.
  got = call(v, "onboarding_import", {{"sources", Json::array({sources[2]})}});
  // The value is the number of items imported by this call, here c.png alone, and not the total in
  // the vault.
  EXPECT_EQ(got, R"({"ok":true,"value":1})");
}

}  // namespace
