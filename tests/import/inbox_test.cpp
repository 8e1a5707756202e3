// The capture inbox's parts: which files a pass takes, the strict capture
// reader and the failed copy, address rules, X names, filing items under a
// capture, the failed/ folder and the one-pass rule.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "import/inbox.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;

namespace {

// Takes the inbox's functions one by one, in the order a capture meets them: choosing and reading
// the file, parsing it, finding its address, then filing the result or moving the capture to
// failed/. The last test covers the guard that starts passes. File times are set by hand in whole
// seconds, so the expected order does not hang on how fast the files were written. The running
// flag is shared by the whole process, so a test that starts a pass waits for the flag to drop
// before going on.
void set_mtime(const fs::path& p, int64_t secs) {
  struct timeval tv[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0) << p;
}

// For captures the test expects to be valid. A parse failure is recorded and an empty capture
// returned, so the test carries on instead of reading a value that is not there.
inbox::Capture capture(const std::string& json) {
  auto c = inbox::parse_capture(json);
  EXPECT_TRUE(c) << json << ": " << (c ? "" : c.error());
  return c ? *c : inbox::Capture{};
}

}  // namespace

TEST(InboxFiles, OnlyVisibleJsonFilesOldestFirst) {
  testkit::TestVault v;
  const fs::path in = v.root / "inbox";
  // A directory whose name fits must still be passed over.
  fs::create_directories(in / "d.json");
  // The hidden file, the upper-case extension and the .txt file are all left out of the expected
  // list. The rest are written in the order a, z, m, so the expected m, z, a is neither the order
  // of writing nor plain name order.
  for (const char* name : {"a.json", ".b.json", "C.JSON", "notes.txt", "z.json", "m.json"})
    testkit::write(in / name, "{}");
  set_mtime(in / "a.json", 2000);
  set_mtime(in / "z.json", 1000);
  set_mtime(in / "m.json", 1000);  // same time as z.json: path order
  // Opening a pipe that has no writer blocks, so a reader that did not check the file type first
  // could hang here.
  ASSERT_EQ(::mkfifo((in / "pipe.json").c_str(), 0600), 0);
  EXPECT_EQ(inbox::pending(v.root), (std::vector<fs::path>{in / "m.json", in / "z.json", in / "a.json"}));
  // A folder that does not exist counts as an empty inbox, not as an error.
  EXPECT_TRUE(inbox::pending(v.tmp / "no-vault").empty());

  // A capture file is read only when regular and small.
  EXPECT_FALSE(inbox::read_capture_file(in / "pipe.json"));
  // One byte over the limit.
  testkit::write(in / "big.json", std::string(inbox::kMaxCaptureBytes + 1, ' '));
  EXPECT_FALSE(inbox::read_capture_file(in / "big.json"));
  // A lone e9 byte is an accented letter in Latin-1 but not valid UTF-8, so the file is refused
  // before any parsing.
  testkit::write(in / "latin1.json", "{\"spec\":1,\"kind\":\"url\",\"note\":\"caf\xe9\"}");
  EXPECT_FALSE(inbox::read_capture_file(in / "latin1.json"));
  // The reader judges only the file and its encoding; {} passes here although the parser refuses
  // it.
  EXPECT_EQ(inbox::read_capture_file(in / "a.json"), "{}");
}

TEST(InboxCapture, StrictReaderAndFailedCopy) {
  // spec and kind are both required. 4294967296 is 2^32, one more than an unsigned 32-bit number
  // holds. A null list is refused, while a null url is accepted below, and nothing may follow the
  // closing brace.
  for (const char* bad : {"{}", "not json", "[1]", R"({"spec": 1})", R"({"kind": "url"})", R"({"spec": -1, "kind": "url"})",
                          R"({"spec": 4294967296, "kind": "url"})", R"({"spec": 1.5, "kind": "url"})",
                          R"({"spec": 1, "kind": 3})", R"({"spec": 1, "kind": "url", "tags": null})",
                          R"({"spec": 1, "kind": "url", "tags": [1]})", R"({"spec": 1, "kind": "url", "url": 7})",
                          R"({"spec": 1, "kind": "url"} {})"})
    EXPECT_FALSE(inbox::parse_capture(bad)) << bad;

  auto c = capture(R"({"zeta":true,"kind":"audio","spec":1,"alpha":[1],"url":null})");
  EXPECT_FALSE(c.url);
  // The failure text of target_url becomes the capture's error, which is how the reason gets into
  // the failed copy.
  c.error = std::string(inbox::target_url(c).error());
  EXPECT_EQ(*c.error, "Unknown capture type: audio");
  // Empty lists are written out, but the null url is left out altogether.
  EXPECT_EQ(inbox::failed_json(c),
            "{\n  \"spec\": 1,\n  \"kind\": \"audio\",\n  \"collections\": [],\n  \"tags\": [],\n"
            "  \"error\": \"Unknown capture type: audio\",\n  \"alpha\": [\n    1\n  ],\n  \"zeta\": true\n}");
}

TEST(InboxCapture, TargetAddress) {
  struct Case {
    const char* json;
    std::string want;  // the address, or the failure text
  };
  const std::string none(inbox::kNoLink);
  const std::vector<Case> cases = {
      {R"({"spec":1,"kind":"text","text":"see (https://x.test/a), ok"})", "https://x.test/a"},
      {R"({"spec":1,"kind":"text","text":"first <http://a.test/b>; then https://c.test"})", "http://a.test/b"},
      {R"({"spec":1,"kind":"text","text":"www.x.test alone"})", none},
      {R"({"spec":1,"kind":"text","text":"HTTPS://x.test"})", none},
      {R"({"spec":1,"kind":"text"})", none},
      {R"({"spec":1,"kind":"url","url":"  https://x.test/p  "})", "https://x.test/p"},
      {R"({"spec":1,"kind":"url","url":null})", none},
      {R"({"spec":1,"kind":"url","url":"   "})", none},
      {R"({"spec":1,"kind":"url","url":"file:///etc/passwd"})", none},
      {R"({"spec":1,"kind":"url","url":"ftp://x.test/a"})", none},
      {R"({"spec":1,"kind":"url","url":"javascript:void%200"})", none},
      {R"({"spec":1,"kind":"Url","url":"https://x.test"})", "Unknown capture type: Url"},
  };
  for (const Case& k : cases) {
    auto got = inbox::target_url(capture(k.json));
    // Address and failure text share one column, so a case also fails when the right kind of
    // outcome carries the wrong text.
    EXPECT_EQ(got ? *got : got.error(), k.want) << k.json;
  }
}

TEST(InboxX, HostsNamesAndBylines) {
  for (const auto& [address, x] : std::vector<std::pair<std::string, bool>>{
           {"https://x.com/jo/status/20", true},
           {"https://www.x.com/jo/status/20", true},
           {"https://mobile.twitter.com/jo/status/20", true},
           {"https://www.mobile.x.com/jo/status/20", true},
           {"https://mobile.www.x.com/jo/status/20", false},
           {"https://example.com/jo/status/20", false},
           {"https://notx.com/status/20", false},
           {"not an address", false}})
    EXPECT_EQ(inbox::is_x(address), x) << address;

  // The index starts at 0 but the visible number at 2: index 1 gives (2), and the first file has
  // none. Dots are dropped from the handle, and if nothing is left, as with "..", X takes its
  // place.
  EXPECT_EQ(inbox::media_name("Jo.Do", "20", 0), "JoDo 20");
  EXPECT_EQ(inbox::media_name("Jo.Do", "20", 1), "JoDo 20 (2)");
  EXPECT_EQ(inbox::media_name("Jo.Do", "20", 2), "JoDo 20 (3)");
  EXPECT_EQ(inbox::media_name(std::nullopt, "20", 0), "X 20");
  EXPECT_EQ(inbox::media_name("..", "20", 1), "X 20 (2)");

  // Both parts are trimmed and a blank one counts as absent. With neither there is no byline at
  // all, rather than an empty one.
  EXPECT_EQ(inbox::post_byline(" Jo ", "Jo.Do"), "Jo (@Jo.Do)");
  EXPECT_EQ(inbox::post_byline(std::nullopt, "Jo.Do"), "@Jo.Do");
  EXPECT_EQ(inbox::post_byline("Jo", " "), "Jo");
  EXPECT_EQ(inbox::post_byline(std::nullopt, std::nullopt), std::nullopt);
}

TEST(InboxApply, TagsCollectionsAndNote) {
  testkit::TestVault v;
  v.exec("INSERT INTO folders (id, name, uid) VALUES (5, 'Mood', 'c-00000000000000aa')");
  // The three descriptions cover the cases for the note: none yet, a different text, and the note
  // itself.
  v.exec("INSERT INTO assets (id, hash, path, name, width, height, ratio, description) VALUES "
         "(1, '0000000000000001', '', 'a', 1, 1, 1, NULL), (2, '0000000000000002', '', 'b', 1, 1, 1, 'old'), "
         "(3, '0000000000000003', '', 'c', 1, 1, 1, 'keep this')");
  // Blank tags vanish and " red " is trimmed, but Red stays a tag of its own because case matters.
  auto c = capture(R"({"spec":1,"kind":"url","url":"https://x.test","tags":[" red ","","  ","Red"],
                      "collections":["c-00000000000000aa","c-unknown"],"note":" keep this "})");
  inbox::apply(v.db, v.root, {1, 2, 3}, c);
  // The test takes the database lock only after apply has returned, since apply is given the same
  // database to work on.
  auto conn = v.db->lock();
  auto rows = [&](const char* sql) {
    std::vector<std::string> out;
    auto st = conn->prepare(sql);
    while (st && st->step().value_or(false)) out.push_back(st->column_is_null(0) ? "NULL" : st->column_text(0));
    return out;
  };
  EXPECT_EQ(rows("SELECT name FROM tags ORDER BY name"), (std::vector<std::string>{"Red", "red"}));
  // Two tags on each of three assets make six.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM asset_tags"), (std::vector<std::string>{"6"}));
  EXPECT_EQ(rows("SELECT asset_id || ':' || folder_id FROM asset_folders ORDER BY asset_id"),
            (std::vector<std::string>{"1:5", "2:5", "3:5"}));
  // A different text is kept below the note. The third asset already has the note as its
  // description and must not get it twice.
  EXPECT_EQ(rows("SELECT description FROM assets ORDER BY id"),
            (std::vector<std::string>{"keep this", "keep this\n\nold", "keep this"}));
}

TEST(InboxFailed, CopiesAndMoves) {
  testkit::TestVault v;
  const fs::path in = v.root / "inbox";
  const std::string raw = "{\"spec\":1,\"kind\":\"audio\",\"zeta\":1}";
  testkit::write(in / "a.json", raw);
  auto c = capture(raw);
  c.error = "Unknown capture type: audio";
  inbox::fail(v.root, in / "a.json", c);
  EXPECT_FALSE(fs::exists(in / "a.json"));
  EXPECT_EQ(testkit::read(in / "failed/a.json"), inbox::failed_json(c));

  // Unreadable files move unchanged, replacing an older one of the name.
  testkit::write(in / "b.json", "{broken");
  testkit::write(in / "failed/b.json", "older");
  // The reason is passed in but does not appear in the moved file, whose content stays as it was.
  inbox::fail_raw(v.root, in / "b.json", inbox::kUnreadable);
  EXPECT_FALSE(fs::exists(in / "b.json"));
  EXPECT_EQ(testkit::read(in / "failed/b.json"), "{broken");

  // A failed copy that cannot be written leaves the capture for a later pass.
  testkit::write(in / "c.json", raw);
  // A directory with something in it stands where the copy should go, and a file cannot replace
  // that.
  fs::create_directories(in / "failed/c.json/in-the-way");
  inbox::fail(v.root, in / "c.json", c);
  EXPECT_TRUE(fs::exists(in / "c.json"));
}

TEST(InboxPass, OneAtATimeOfflineAndAThrowingPass) {
  testkit::TestVault v;
  // The pass runs on another thread, so the counter and the release flag are atomic. The function
  // holds both by reference, so the pass must end before they go out of scope.
  std::atomic<int> passes{0};
  std::atomic<bool> release{false};
  auto slow = [&](App&) {
    ++passes;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  // Before start-up has installed the state, and with nothing waiting: no pass.
  EXPECT_FALSE(inbox::start_pass(v.app, slow));
  v.app.manage(std::shared_ptr<AppState>(&v.state, [](AppState*) {}));
  EXPECT_FALSE(inbox::start_pass(v.app, slow));
  // Any waiting file is enough to start a pass. The passes below never touch it, so it is still
  // there for each later start.
  testkit::write(v.root / "inbox/a.json", "{}");

  {
    testkit::EnvVar off("CORVANE_OFFLINE", "1");
    EXPECT_FALSE(inbox::start_pass(v.app, slow));
  }
  // Only the exact value 1 means offline; with a trailing space it does not count.
  testkit::EnvVar off("CORVANE_OFFLINE", "1 ");
  ASSERT_TRUE(inbox::start_pass(v.app, slow));
  EXPECT_FALSE(inbox::start_pass(v.app, slow));  // one is running
  release = true;
  for (int i = 0; i < 500 && inbox::RUNNING; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(inbox::RUNNING);
  // The refused starts must not have called the function.
  EXPECT_EQ(passes, 1);

  // An exception that left the thread would end the whole process, so the pass has to catch it and
  // still clear the running flag. The next start succeeds only if it did.
  ASSERT_TRUE(inbox::start_pass(v.app, [](App&) { throw std::runtime_error("boom"); }));
  for (int i = 0; i < 500 && inbox::RUNNING; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(inbox::RUNNING);
  EXPECT_TRUE(inbox::start_pass(v.app, [](App&) {}));
  // Lets the last pass finish before the vault it was given is destroyed.
  for (int i = 0; i < 500 && inbox::RUNNING; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
