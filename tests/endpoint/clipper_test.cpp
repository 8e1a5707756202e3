// The local endpoint's pieces that need no socket: the port, the routing table
// and token check through `handle`, the clip record, the video name, and the
// tags and collection a clip attaches. The wire itself (header order, body
// limits, a second instance) is exercised in tests/scripts/endpoint_bridge.sh.
#include <gtest/gtest.h>

#include "clipper-extension/handler.hpp"
#include "endpoint/clipper.hpp"
#include "store/sidecar.hpp"
#include "testkit.hpp"
#include "web/import_bookmark.hpp"

namespace {

constexpr const char* kToken = "abcdefghijklmnopqrstuvwx";

struct Call {
  std::string method;
  std::string target;
  httplib::Headers headers;
};

// Runs a request through handle with no server in between. Only method, target and headers are
// filled in, so a route tested here must work from these and not from fields that the library sets
// while it reads a socket.
httplib::Response call(const clipper::Context& ctx, const Call& c) {
  httplib::Request req;
  req.method = c.method;
  req.target = c.target;
  req.headers = c.headers;
  httplib::Response res;
  clipper::handle(req, res, nullptr, ctx);
  return res;
}

class Endpoint : public ::testing::Test {
 protected:
  testkit::TestVault v;
  // Must follow v, whose database, root and application it takes. The token is fixed, so the tests
  // can send it right or slightly wrong.
  clipper::Context ctx{v.db, v.root, kToken, &v.app};
};

}  // namespace

// A value that is not a whole number within 16 bits falls back to 8788: 65535 is taken and 70000
// is not. One leading plus is allowed, two are not, and spaces are not trimmed. Zero counts as a
// given port and not as a missing one.
TEST(ClipPort, FromTheEnvironment) {
  struct Case {
    const char* value;
    uint16_t port;
  } cases[] = {{nullptr, 8788}, {"9000", 9000},  {"+9000", 9000}, {"70000", 8788}, {"-1", 8788},
               {" 9000", 8788}, {"9000 ", 8788}, {"", 8788},      {"abc", 8788},   {"65535", 65535},
               {"0", 0},        {"++9", 8788},   {"000009000", 8788}};
  for (const auto& c : cases) {
    testkit::EnvVar env("CORVANE_CLIP_PORT", c.value);
    // The unset case is a null pointer, which must not be streamed as text, so the message names
    // it instead.
    EXPECT_EQ(clipper::clip_port(), c.port) << (c.value ? c.value : "(unset)");
  }
}

// The table fixes the order of the decisions. OPTIONS is answered before route and token, and GET
// on a path starting with /health needs no token. Other clip routes check the token before the
// route, so POST /health gives 403 without it and 404 with it. The agent route /mcp answers
// without the clip token, here with the text for its switch being off.
TEST_F(Endpoint, RoutesAndTheToken) {
  // The header's name matches in any letter case, but its value must be exact: a trailing space is
  // refused, and so is the same token sent as a Bearer authorization.
  const httplib::Headers good{{"x-corvane-token", kToken}};
  struct Case {
    Call call;
    int status;
    std::string body;
  } cases[] = {
      {{"OPTIONS", "/nowhere", {}}, 204, ""},
      {{"GET", "/health?x", {}}, 200, "ok"},
      {{"GET", "/healthy", {}}, 200, "ok"},
      {{"POST", "/health", {}}, 403, "forbidden"},
      {{"POST", "/health", good}, 404, "not found"},
      {{"GET", "/tags", {}}, 403, "forbidden"},
      {{"GET", "/tags", {{"X-CORVANE-TOKEN", kToken}}}, 200, "[]"},
      {{"GET", "/tags", {{"x-corvane-token", std::string(kToken) + " "}}}, 403, "forbidden"},
      {{"GET", "/tags", {{"authorization", std::string("Bearer ") + kToken}}}, 403, "forbidden"},
      {{"GET", "/clip", good}, 404, "not found"},
      {{"POST", "/tags", good}, 404, "not found"},
      {{"PUT", "/clip", good}, 404, "not found"},
      {{"GET", "/mcp", {}}, 404, R"({"error":"Agent access is turned off in Corvane. Turn it on in Settings, Add-ons."})"},
  };
  for (const auto& c : cases) {
    auto res = call(ctx, c.call);
    EXPECT_EQ(res.status, c.status) << c.call.method << " " << c.call.target;
    EXPECT_EQ(res.body, c.body) << c.call.method << " " << c.call.target;
  }
}

TEST_F(Endpoint, OriginsAreRecordedAndOnlyExtensionsAllowed) {
  {
    // The record is shared by the whole process, so entries from other tests are removed under its
    // mutex. The block releases the mutex before the first call, because handling a request writes
    // to the same record.
    std::lock_guard lock(clipper::LAST_SEEN.mutex);
    clipper::LAST_SEEN.at.clear();
  }
  // The origin is recorded and allowed although the token is wrong. Without the allow header the
  // browser would hide the 403 from the extension.
  auto res = call(ctx, {"GET", "/tags", {{"Origin", "moz-extension://x"}, {"x-corvane-token", "wrong"}}});
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.get_header_value("Access-Control-Allow-Origin"), "moz-extension://x");
  EXPECT_EQ(clipper::last_seen().count("firefox"), 1u);

  // Values that are not an extension's origin: a web site, the word "null", the right scheme in
  // capitals, and an empty header. The preflight still gets its 204 and its methods, but without
  // an allowed origin a browser goes no further.
  for (const char* web : {"https://example.com", "null", "MOZ-EXTENSION://x", ""}) {
    res = call(ctx, {"OPTIONS", "/clip", {{"Origin", web}}});
    EXPECT_EQ(res.status, 204);
    EXPECT_FALSE(res.has_header("Access-Control-Allow-Origin")) << web;
    EXPECT_EQ(res.get_header_value("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  }
  EXPECT_EQ(clipper::last_seen().size(), 1u) << "web origins leave no entry";

  res = call(ctx, {"GET", "/health", {{"Origin", "chrome-extension://abc"}}});
  EXPECT_EQ(res.get_header_value("Access-Control-Allow-Origin"), "chrome-extension://abc");
  res = call(ctx, {"GET", "/mcp", {{"Origin", "chrome-extension://abc"}}});
  EXPECT_FALSE(res.has_header("Access-Control-Allow-Origin")) << "the agent route adds its own headers";
  EXPECT_EQ(clipper::last_seen().count("chromium"), 1u);
}

TEST_F(Endpoint, ExistsFoldersAndTags) {
  // The hash is the digest of the address, as for a stored web item. The row has deleted_at set,
  // and the cases below still expect it to exist, so a deleted item counts as already saved.
  v.exec("INSERT INTO assets (hash, path, name, width, height, ratio, kind, source_url, created_at, deleted_at) "
         "VALUES ('" + import::web_digest("https://a.example/p") + "', '', 'a', 0, 0, 1, 'bookmark', "
         "'https://a.example/p', 1, 5)");
  v.exec("INSERT INTO folders (id, name) VALUES (7, 'beta'), (3, 'Alpha'), (9, 'gamma')");
  v.exec("INSERT INTO tags (name) VALUES ('b'), ('A'), ('c')");
  const httplib::Headers good{{"x-corvane-token", kToken}};
  // The url parameter is percent-decoded, a plus becomes a space, and the result is trimmed, so
  // the first three addresses are the same. A missing url answers false and is no error. Folders
  // and tags are sorted without regard to case: "Alpha" before "beta", "A" before "b".
  struct Case {
    std::string target;
    std::string body;
  } cases[] = {
      {"/exists?url=%20https%3A%2F%2Fa.example%2Fp%20", R"({"exists":true})"},
      {"/exists?x=1&url=https://a.example/p", R"({"exists":true})"},
      {"/exists?url=+https://a.example/p+", R"({"exists":true})"},
      {"/exists?url=https://a.example/q", R"({"exists":false})"},
      {"/exists", R"({"exists":false})"},
      {"/folders", R"([{"id":3,"name":"Alpha"},{"id":7,"name":"beta"},{"id":9,"name":"gamma"}])"},
      {"/tags", R"(["A","b","c"])"},
  };
  for (const auto& c : cases) {
    auto res = call(ctx, {"GET", c.target, good});
    EXPECT_EQ(res.status, 200) << c.target;
    EXPECT_EQ(res.body, c.body) << c.target;
    EXPECT_EQ(res.get_header_value("Content-Type"), "application/json") << c.target;
  }
}

// Only url is required, and unknown fields are ignored. A null is accepted for folder but refused
// for url, title, tags and force_new. Numbers and booleans are not converted from text, and
// 18446744073709551615 is refused because it does not fit a signed 64-bit id.
TEST(DecodeClip, StrictTypes) {
  struct Case {
    const char* body;
    bool ok;
  } cases[] = {
      {R"({"url":"https://a"})", true},
      {R"({"url":"https://a","folder":null,"tags":[],"force_new":true,"extra":1})", true},
      {R"({"url":"https://a","folder":4})", true},
      {R"({"title":"x"})", false},
      {R"({"url":null})", false},
      {R"({"url":"https://a","title":null})", false},
      {R"({"url":"https://a","tags":null})", false},
      {R"({"url":"https://a","tags":["a",1]})", false},
      {R"({"url":"https://a","force_new":null})", false},
      {R"({"url":"https://a","force_new":"yes"})", false},
      {R"({"url":"https://a","folder":1.5})", false},
      {R"({"url":"https://a","folder":"4"})", false},
      {R"({"url":"https://a","folder":18446744073709551615})", false},
      {R"(["https://a"])", false},
      {R"({"url":"https://a")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(clipper::decode_clip(c.body).has_value(), c.ok) << c.body;
  auto got = clipper::decode_clip(R"({"url":"u","tags":["a"," b"],"folder":4,"kind":"video"})");
  ASSERT_TRUE(got);
  // Decoding keeps the space in " b". Trimming comes later, when the tags are attached to the
  // item.
  EXPECT_EQ(got->tags, (std::vector<std::string>{"a", " b"}));
  EXPECT_EQ(got->folder, 4);
  EXPECT_EQ(got->kind, "video");
}

TEST(VideoName, TitleThenAddress) {
  const std::string long_title(200, 'a');
  // These are 123 bytes. A cut after 120 bytes would split the first accented letter in two, while
  // a cut after 120 characters keeps it whole and drops the second.
  const std::string accents = std::string(119, 'e') + "\xc3\xa9\xc3\xa9";  // 121 characters
  // A title that is not blank wins. Otherwise the last part of the address's path is used, without
  // its query and with its percent signs left as they are. With neither, as for an address ending
  // in a slash, there is no name.
  struct Case {
    std::string url, title;
    std::optional<std::string> want;
  } cases[] = {
      {"https://v.example/x.mp4", long_title, std::string(120, 'a') + ".mp4"},
      {"https://v.example/x.mp4", accents, std::string(119, 'e') + "\xc3\xa9.mp4"},
      {"https://v.example/x.mp4", "  Talk  ", "Talk.mp4"},
      {"https://v.example/a/My%20clip.mp4?t=3", "  ", "My%20clip.mp4"},
      {"https://v.example/a/", "", std::nullopt},
      {"not an address", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(clipper::video_name(c.url, c.title, "mp4"), c.want) << c.url << c.title;
}

// A run of spaces, tabs or newlines is one break, and breaks at the ends add nothing. A hyphen is
// no break, so "a-b c" is 2 words.
TEST(WordCount, RunsBetweenWhiteSpace) {
  EXPECT_EQ(clipper::word_count(""), 0u);
  EXPECT_EQ(clipper::word_count("  one\ttwo\n\nthree  "), 3u);
  EXPECT_EQ(clipper::word_count("a-b c"), 2u);
}

TEST_F(Endpoint, TagsAndCollectionReachTheMetadataFile) {
  auto item = import::store_bookmark(v.db, v.root, {.address = "https://t.example/", .kind = "bookmark"});
  ASSERT_TRUE(item);
  v.exec("INSERT INTO folders (id, name, uid) VALUES (5, 'Refs', 'refs-uid')");
  // The four tags come down to two: "  x " and "x" are the same once trimmed, and the blank one is
  // dropped.
  clipper::apply_tags_folder(v.db, v.root, item->id, {"  x ", "x", "   ", "y"}, 5);
  clipper::apply_tags_folder(v.db, v.root, item->id, {}, 99);  // no such collection
  // Read after both calls, so it also shows that the second one, with no tags and an unknown
  // collection, took nothing away.
  EXPECT_EQ(v.column(item->id, "(SELECT group_concat(t.name, ',') FROM asset_tags a JOIN tags t ON t.id = a.tag_id "
                               "WHERE a.asset_id = assets.id)"),
            "x,y");
  EXPECT_EQ(v.column(item->id, "(SELECT group_concat(folder_id) FROM asset_folders WHERE asset_id = assets.id)"), "5");
  std::string file;
  for (const auto& e : std::filesystem::recursive_directory_iterator(v.root))
    if (e.path().extension() == ".corvane") file = testkit::read(e.path());
  EXPECT_NE(file.find("\"x\""), std::string::npos) << file;
  EXPECT_NE(file.find("\"y\""), std::string::npos) << file;
  EXPECT_NE(file.find("refs-uid"), std::string::npos) << file;
}

// The reply does not depend on the message: an empty one, broken JSON and one of 1,048,576
// characters get the same bytes.
TEST(ClipperExtension, AnswersEveryMessageAlike) {
  for (const std::string& message : {std::string(), std::string("{not json"), std::string(1 << 20, 'm')})
    EXPECT_EQ(clipper_extension::answer(message), R"({"ok":true})");
}
