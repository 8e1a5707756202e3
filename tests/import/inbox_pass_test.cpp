// The capture inbox's pass end to end: captures written into the vault's
// inbox/, pages and the X post service on loopback servers.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "fixture_server.hpp"
#include "base/util.hpp"
#include "import/inbox.hpp"
#include "picture_fixtures.hpp"
#include "store/sidecar.hpp"
#include "store/sqlite.hpp"
#include "testkit.hpp"
#include "web/net_policy.hpp"

namespace fs = std::filesystem;

namespace {

// Runs whole passes over capture files in a temporary vault and judges each pass by what it leaves
// behind: database rows, files in inbox/ and inbox/failed/, recorded events and the server's
// request log. A test first hands the vault's state to the app, then writes captures, then starts
// the pass, which works from both. Query results come back as the text of their first column, read
// under the database lock. The test of X posts also keeps a guard object alive while its captures
// run, because that object changes settings that would otherwise reach later tests.
std::vector<std::string> rows(testkit::TestVault& v, const std::string& sql) {
  std::vector<std::string> out;
  auto conn = v.db->lock();
  auto st = conn->prepare(sql);
  while (st && st->step().value_or(false)) out.push_back(st->column_is_null(0) ? "NULL" : st->column_text(0));
  return out;
}

// Each comparison adds 0 or 1, so the result is the number of these events the app has recorded
// since it was last cleared.
size_t library_changed(testkit::TestVault& v) {
  size_t n = 0;
  for (const auto& e : v.app.events()) n += e.event == "library-changed";
  return n;
}

// Points the X service at `server` for one test: its web host and media host
// are the loopback address, so post addresses and photos are served by it.
struct LoopbackX {
  explicit LoopbackX(const fixture::Server& server) {
    net::policy::allow_loopback_for_tests(true);
    // One host plays all three parts, so only the path tells them apart: /status/ is the post
    // service, /Jo.Do/status/ the post's own page and /m/ its media.
    inbox::set_services_for_tests({.post_service = server.url(""),
                                   .web_host = server.host(),
                                   .former_web_host = "twitter.test",
                                   .media_host = server.host()});
  }
  // Undoes both settings at the end of the scope, also when a fatal assertion returns early, so
  // later tests in the process do not inherit them.
  ~LoopbackX() {
    inbox::set_services_for_tests({});
    net::policy::allow_loopback_for_tests(false);
  }
};

// Different colours give different bytes, which keeps the two photos of one post apart.
std::string jpeg(const testkit::TempDir& tmp, const char* name, std::vector<double> colour) {
  return fixtures::bytes_of(fixtures::save(fixtures::solid(40, 30, colour), tmp / name));
}

// Makes half a second at 10 frames a second, so five frames. The yuv420p layout halves the colour
// planes both ways and so wants even sides, which 96 by 64 has. -nostdin keeps ffmpeg from reading
// the test's input.
std::string mp4(const testkit::TempDir& tmp) {
  const fs::path out = tmp / "clip.mp4";
  fixtures::run(fmt::format("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=96x64:rate=10 -t 0.5 "
                            "-pix_fmt yuv420p -y {}",
                            fixtures::shell_quote(out.string())));
  return testkit::read(out);
}

}  // namespace

TEST(InboxRun, PagesBecomeFiledBookmarksAndFailuresLeave) {
  testkit::TestVault v;
  // The vault owns the state, so the shared pointer gets a deleter that does nothing; a normal one
  // would free a member of v.
  v.app.manage(std::shared_ptr<AppState>(&v.state, [](AppState*) {}));
  v.exec("INSERT INTO folders (id, name, uid) VALUES (5, 'Mood', 'c-00000000000000aa')");
  fixture::Server server;
  server.page("/p", "<html><head><title>P</title><meta name=\"description\" content=\"old\"></head>"
                    "<body>p</body></html>");
  server.page("/q", "<html><head><title>Q</title></head><body>q</body></html>");
  const fs::path in = v.root / "inbox";
  // Spaces surround the address, a tag and the note, one tag is blank and one collection matches
  // no folder. What should remain is the bare address, the tag red and folder 5.
  testkit::write(in / "a.json", fmt::format(R"({{"spec":1,"kind":"url","url":" {} ","tags":[" red ","  "],
      "collections":["c-00000000000000aa","c-unknown"],"note":" seen "}})",
                                            server.url("/p")));
  // The bracket and comma after the address belong to the sentence and must not end up in
  // source_url.
  testkit::write(in / "b.json", fmt::format(R"({{"spec":1,"kind":"text","text":"see ({}), ok"}})", server.url("/q")));
  // The next captures fail in different ways: an unknown kind in a well-formed capture, an object
  // without its required keys, JSON that breaks off, and an address that is not a web link.
  testkit::write(in / "c.json", R"({"zeta":true,"kind":"audio","spec":1,"alpha":[1]})");
  testkit::write(in / "d.json", "{}");
  testkit::write(in / "e.json", "{\"spec\":1,");
  testkit::write(in / "f.json", R"({"spec":1,"kind":"url","url":"file:///etc/passwd"})");

  inbox::run(v.app);

  // Ids follow the order of import. a.json is written first, and equal file times fall back to
  // path order, so /p comes before /q.
  EXPECT_EQ(rows(v, "SELECT source_url FROM assets ORDER BY id"),
            (std::vector<std::string>{server.url("/p"), server.url("/q")}));
  EXPECT_EQ(rows(v, "SELECT t.name FROM asset_tags at JOIN tags t ON t.id = at.tag_id"),
            (std::vector<std::string>{"red"}));
  EXPECT_EQ(rows(v, "SELECT folder_id FROM asset_folders"), (std::vector<std::string>{"5"}));
  // The note goes above the page's own description with a blank line between them. /q has neither,
  // so its description stays null.
  EXPECT_EQ(rows(v, "SELECT description FROM assets ORDER BY id"),
            (std::vector<std::string>{"seen\n\nold", "NULL"}));
  // Two captures were imported, yet the pass announces the change once.
  EXPECT_EQ(library_changed(v), 1u);
  for (const char* name : {"a.json", "b.json", "c.json", "d.json", "e.json", "f.json"})
    EXPECT_FALSE(fs::exists(in / name)) << name;
  EXPECT_FALSE(fs::exists(in / "failed/a.json"));
  // A capture that parsed is written out anew with its error: known keys in a fixed order, then
  // the unknown ones sorted, so alpha precedes zeta although the input had them the other way
  // round.
  EXPECT_EQ(testkit::read(in / "failed/c.json"),
            "{\n  \"spec\": 1,\n  \"kind\": \"audio\",\n  \"collections\": [],\n  \"tags\": [],\n"
            "  \"error\": \"Unknown capture type: audio\",\n  \"alpha\": [\n    1\n  ],\n  \"zeta\": true\n}");
  // Captures that could not be parsed have no fields to write out, so they arrive in failed/ byte
  // for byte.
  EXPECT_EQ(testkit::read(in / "failed/d.json"), "{}");
  EXPECT_EQ(testkit::read(in / "failed/e.json"), "{\"spec\":1,");
  EXPECT_NE(testkit::read(in / "failed/f.json").find("Nothing to import: no link in this capture"),
            std::string::npos);

  // A pass with nothing imported says nothing.
  v.app.clear();
  // An array is valid JSON but not a capture, so the pass has a file to handle and still imports
  // nothing.
  testkit::write(in / "g.json", "[]");
  inbox::run(v.app);
  EXPECT_EQ(library_changed(v), 0u);
}

TEST(InboxRun, XPostMediaNamedAndDated) {
  testkit::TempDir tmp;
  const std::string photo1 = jpeg(tmp, "1.jpg", {200, 0, 0}), photo2 = jpeg(tmp, "2.jpg", {0, 0, 200});
  const std::string video = mp4(tmp);
  fixture::Server server;
  LoopbackX x(server);
  // Builds the post service's answer with a choice of second photo. The stray 7 among the photos
  // must be passed over without using up a number, since the video is later expected as (3).
  auto post = [&](const char* second_photo) {
    return nlohmann::json{{"tweet",
                           {{"author", {{"screen_name", "Jo.Do"}, {"name", " Jo "}}},
                            {"created_timestamp", 1700000000},
                            {"text", "  hello  "},
                            {"media",
                             {{"photos", {{{"url", server.url("/m/1.jpg")}}, {{"url", server.url(second_photo)}}, 7}},
                              {"videos", {{{"url", server.url("/m/v.mp4")}}}}}}}}}
        .dump();
  };
  server.page("/status/20", post("/m/2.jpg?s=1"), "application/json");
  // Labelled as plain text, yet its first photo is expected in the library: the body decides, not
  // the content type.
  server.page("/status/21", post("/m/gone.jpg"), "text/plain");
  server.page("/status/22", "<html>busy</html>");
  server.page("/m/1.jpg", photo1, "image/jpeg");
  server.page("/m/2.jpg", photo2, "image/jpeg");
  server.page("/m/v.mp4", video, "video/mp4");
  server.answer("/m/gone.jpg", {.status = 404, .body = "no"});
  server.page("/Jo.Do/status/22", "<html><head><title>Post page</title></head><body>x</body></html>");
  // An answer past the cap is not read: the same fall-back as a broken one.
  // (Were it read, its missing photo would fail the capture.)
  auto big = nlohmann::json::parse(post("/m/gone.jpg"));
  // The padding alone is as long as the cap, so the whole answer is certain to exceed it.
  big["pad"] = std::string(inbox::kPostAnswerCap, 'a');
  server.page("/status/23", big.dump(), "application/json");
  server.page("/Jo.Do/status/23", "<html><head><title>Post page</title></head><body>x</body></html>");

  auto capture = [&](testkit::TestVault& v, int id) {
    v.app.manage(std::shared_ptr<AppState>(&v.state, [](AppState*) {}));
    testkit::write(v.root / "inbox/a.json",
                   fmt::format(R"({{"spec":1,"kind":"url","url":"{}","tags":["t"]}})",
                               server.url(fmt::format("/Jo.Do/status/{}", id))));
    inbox::run(v.app);
  };

  {
    testkit::TestVault v;
    capture(v, 20);
    EXPECT_FALSE(fs::exists(v.root / "inbox/a.json"));
    // Each value is the name, a bar, and 1 if the name fits. For photos the extension must agree
    // with the format column, so JoDo 20.jpg|1 also shows that the format is jpg.
    EXPECT_EQ(rows(v, "SELECT name || '|' || (name = 'JoDo 20.' || format OR name = 'JoDo 20 (2).' || format "
                      "OR name = 'JoDo 20 (3).mp4') FROM assets ORDER BY id"),
              (std::vector<std::string>{"JoDo 20.jpg|1", "JoDo 20 (2).jpg|1", "JoDo 20 (3).mp4|1"}));
    const std::string address = server.url("/Jo.Do/status/20");
    const std::string when = sidecar::rfc3339(1700000000);
    // All three files carry the same facts, and source_url is the address of the post, not that of
    // the media file.
    for (const auto& row :
         rows(v, "SELECT site_name || '|' || author || '|' || published_at || '|' || description || '|' || "
                 "source_url FROM assets"))
      EXPECT_EQ(row, fmt::format("X|Jo (@Jo.Do)|{}|hello|{}", when, address));
    // Three assets with one tag each.
    EXPECT_EQ(rows(v, "SELECT COUNT(*) FROM asset_tags"), (std::vector<std::string>{"3"}));
    std::vector<std::string> photos;
    // The log spans the whole test, so this check has to run before the later captures request
    // photos. name=orig is joined with ? when the address has no query and with & when it has one.
    for (const auto& r : server.log())
      if (r.target.starts_with("/m/") && r.target.find(".jpg") != std::string::npos) photos.push_back(r.target);
    EXPECT_EQ(photos, (std::vector<std::string>{"/m/1.jpg?name=orig", "/m/2.jpg?s=1&name=orig"}));
    // The video file went through the private temporary folder and is gone.
    EXPECT_FALSE(fs::exists(util::private_temp_dir() / "JoDo 20 (3).mp4"));
  }
  {
    // The second photo is missing: the first stays, untagged; the post fails.
    testkit::TestVault v;
    capture(v, 21);
    EXPECT_EQ(rows(v, "SELECT name FROM assets"), (std::vector<std::string>{"JoDo 21.jpg"}));
    EXPECT_EQ(rows(v, "SELECT COUNT(*) FROM asset_tags"), (std::vector<std::string>{"0"}));
    // The post's facts are held back like its tags, so the photo that did arrive has no site name.
    EXPECT_EQ(rows(v, "SELECT COUNT(*) FROM assets WHERE site_name IS NOT NULL"), (std::vector<std::string>{"0"}));
    EXPECT_NE(testkit::read(v.root / "inbox/failed/a.json").find("\"error\": \"Download failed: HTTP 404\""),
              std::string::npos);
  }
  for (int id : {22, 23}) {
    // An answer that is not JSON, or too large: the post's address goes to the link import.
    testkit::TestVault v;
    capture(v, id);
    const std::string address = server.url(fmt::format("/Jo.Do/status/{}", id));
    EXPECT_EQ(rows(v, "SELECT source_url FROM assets"), (std::vector<std::string>{address}));
    EXPECT_FALSE(fs::exists(v.root / "inbox/a.json"));
    EXPECT_FALSE(fs::exists(v.root / "inbox/failed/a.json")) << id;
  }
}

TEST(InboxRun, SpawnRunsOnePassOnItsOwnThread) {
  testkit::TestVault v;
  v.app.manage(std::shared_ptr<AppState>(&v.state, [](AppState*) {}));
  // An unknown kind needs no server, and its failed copy proves that the pass ran.
  testkit::write(v.root / "inbox/a.json", R"({"spec":1,"kind":"note"})");
  // Sets the variable explicitly so the tester's own environment cannot stop the pass; 0 does not
  // count as offline.
  testkit::EnvVar off("CORVANE_OFFLINE", "0");
  ASSERT_TRUE(inbox::spawn(v.app));
  // Waits about five seconds at the longest (1000 times 5 ms). The pass uses the vault, so it has
  // to finish before v is destroyed.
  for (int i = 0; i < 1000 && inbox::RUNNING; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(inbox::RUNNING);
  EXPECT_FALSE(fs::exists(v.root / "inbox/a.json"));
  EXPECT_NE(testkit::read(v.root / "inbox/failed/a.json").find("Unknown capture type: note"), std::string::npos);
  EXPECT_FALSE(inbox::spawn(v.app));  // nothing waits
}
