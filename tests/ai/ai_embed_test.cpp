// The text embedding index against the scripted loopback stand-in of the API:
// the request, the batches and their progress, failures part-way, replies of
// odd shapes, one build at a time, and the text each item is embedded by.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <thread>

#include "ai/ai.hpp"
#include "ai_fake.hpp"
#include "platform/keyring.hpp"
#include "testkit.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A test fills the catalog with add(), scripts the loopback server, runs build(), and then
// compares the embeddings table, the recorded events and the requests the server received.
// `config` is built from `v.tmp`, so `v` has to stay declared above it.
struct Embeddings : ::testing::Test {
  testkit::TestVault v;
  aifake::Server api;
  fs::path config = v.tmp / "config";

  void SetUp() override {
    // Switched before save_ai_config is handed a key. The switch belongs to the process, not to
    // the fixture, so TearDown has to turn it off again.
    keyring::use_memory_store(true);
    v.state.config = config;
    // A fatal failure here makes gtest skip the test body, so no build runs on a configuration
    // that was not saved.
    ASSERT_TRUE(ai::save_ai_config(v.state, "sk-test", api.base(), "m", false));
  }
  void TearDown() override { keyring::use_memory_store(false); }

  // A finished live item titled `title` (nothing else set).
  int64_t add(const std::string& title, const std::string& extra_columns = "", const std::string& extra_values = "") {
    // Counts on across the tests of one process, so hashes and file names do not repeat. With n =
    // 1 the hash is 00000000000e0001 and the name x1.jpg.
    static int n = 0;
    ++n;
    // The arguments are pasted into the SQL as they are: a quote in `title` would end the literal,
    // and `extra_columns` and `extra_values` must each start with a comma.
    v.exec(fmt::format("INSERT INTO assets (hash, path, name, width, height, ratio, thumb_status, title{}) "
                       "VALUES ('{:016x}', 'originals/x{}.jpg', 'x{}.jpg', 10, 10, 1, 'done', '{}'{})",
                       extra_columns, 0xe0000 + n, n, n, title, extra_values));
    // SQLite keeps the last row id per connection, so this gives the new item's id as long as
    // v.exec ran on this same connection and nothing was inserted in between.
    auto conn = v.db->lock();
    return conn->last_insert_rowid();
  }
  int64_t rows() {
    auto conn = v.db->lock();
    auto st = conn->prepare("SELECT COUNT(*) FROM embeddings");
    auto row = st->step();
    return st->column_int64(0);
  }
  std::vector<float> stored(int64_t id) {
    auto conn = v.db->lock();
    auto st = conn->prepare("SELECT vector FROM embeddings WHERE asset_id = ?1");
    st->bind_all(id);
    auto row = st->step();
    // A failed step and a missing row both give an empty vector, so a test that expects "no row"
    // checks for empty.
    if (!row || !*row) return {};
    return ai::vector_from_blob(st->column_blob_view(0));
  }
  std::vector<std::pair<uint64_t, uint64_t>> progress() const {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const auto& e : v.app.events())
      if (e.event == "ai-progress") out.emplace_back(e.payload["done"].get<uint64_t>(), e.payload["total"].get<uint64_t>());
    return out;
  }
  // Gives the number of texts in each request, in the order the server lists them, which shows how
  // a build split its items.
  std::vector<size_t> batch_sizes() const {
    std::vector<size_t> out;
    for (const auto& r : api.requests()) out.push_back(json::parse(r.body)["input"].size());
    return out;
  }
  std::expected<uint64_t, std::string> build() {
    return ai::build_missing_embeddings_with(v.app, v.db, config, net::ai());
  }
};

// 130 items split into 64 + 64 + 2. Progress starts with an event at 0 before the first batch and
// then adds one per stored batch, so three requests make four events.
TEST_F(Embeddings, BatchesOfSixtyFourWithProgressAndTheExactRequest) {
  for (int i = 0; i < 130; ++i) add(fmt::format("item {}", i));
  auto r = build();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 130u);
  EXPECT_EQ(batch_sizes(), (std::vector<size_t>{64, 64, 2}));
  EXPECT_EQ(progress(), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 130}, {64, 130}, {128, 130}, {130, 130}}));
  EXPECT_EQ(rows(), 130);

  const aifake::Request first = api.requests().front();
  EXPECT_EQ(first.path, "/v1/embeddings");
  EXPECT_EQ(first.authorization, "Bearer sk-test");
  EXPECT_EQ(first.content_type, "application/json");
  // The input is title, description and name on lines of their own; the empty description leaves
  // two line feeds in a row. The check stops at "x" because the digits after it come from the
  // counter in add().
  EXPECT_TRUE(first.body.starts_with(R"({"input":["item 0\n\nx)")) << first.body.substr(0, 60);
  EXPECT_TRUE(first.body.ends_with(R"(\ntags:"],"model":"text-embedding-3-small"})")) << first.body.substr(first.body.size() - 60);
  // The vector exactly as the service sent it.
  int64_t id = 0;
  {
    // The inner block gives the connection back before stored() below locks the database for
    // itself.
    auto conn = v.db->lock();
    auto st = conn->prepare("SELECT asset_id, model FROM embeddings ORDER BY asset_id LIMIT 1");
    ASSERT_TRUE(st->step());
    EXPECT_EQ(st->column_text(1), "text-embedding-3-small");
    id = st->column_int64(0);
  }
  // The id stands in for the counter add() put into the name. The two agree as long as no earlier
  // test in the process has called add().
  EXPECT_EQ(stored(id), aifake::word_vector(fmt::format("item 0\n\nx{}.jpg\ntags:", id)));

  // Everything has a row now: no request, no event.
  const size_t sent = api.requests().size(), events = progress().size();
  auto again = build();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(api.requests().size(), sent);
  EXPECT_EQ(progress().size(), events);
}

// The second of three requests fails. Its 64 items and the 2 after it stay without rows, which is
// how the later run finds them: 130 - 64 = 66.
TEST_F(Embeddings, AFailedBatchKeepsEarlierRowsAndALaterRunEmbedsTheRest) {
  for (int i = 0; i < 130; ++i) add(fmt::format("item {}", i));
  int seen = 0;
  api.script([&seen](const aifake::Request& r) {
    // `seen` keeps counting through the second build, whose requests are numbers 3 and 4, so the
    // script can stay in place and they get the normal reply.
    return ++seen == 2 ? aifake::Reply{500, R"({"error":"down"})"} : aifake::default_reply(r);
  });
  auto r = build();
  ASSERT_FALSE(r);
  // The error is built from the status line; the JSON body of the reply does not show up in it.
  EXPECT_EQ(r.error(), "HTTP 500 Internal Server Error");
  EXPECT_EQ(rows(), 64);
  EXPECT_EQ(progress().back(), (std::pair<uint64_t, uint64_t>{64, 130}));

  auto later = build();
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(*later, 66u);
  EXPECT_EQ(rows(), 130);
}

TEST_F(Embeddings, RepliesOfOddShapes) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> reply;
    // On success the answer counts the texts handled, not the rows written: with 63 vectors for 64
    // texts it is 64 while `rows` is 63.
    std::expected<uint64_t, std::string> answer;
    int64_t rows;
  };
  // Takes the regular reply for this request and removes `drop` elements from the end, so the
  // remaining vectors still line up with their texts.
  auto vectors = [](const std::string& body, size_t drop) {
    json j = json::parse(aifake::embeddings_reply(body));
    for (size_t i = 0; i < drop; ++i) j["data"].erase(j["data"].size() - 1);
    return j;
  };
  const std::vector<Case> cases = {
      {"63 vectors for 64 texts", [&](const std::string& b) { return vectors(b, 1).dump(); }, 64, 63},
      {"no data", [](const std::string&) { return std::string(R"({"object":"list"})"); },
       std::unexpected("bad embeddings response"), 0},
      {"data not a list", [](const std::string&) { return std::string(R"({"data":{}})"); },
       std::unexpected("bad embeddings response"), 0},
      {"an element without embedding",
       [&](const std::string& b) {
         json j = vectors(b, 0);
         // Three good elements come before the broken one, yet the case expects 0 rows: a batch
         // with a bad element stores nothing.
         j["data"][3].erase("embedding");
         return j.dump();
       },
       std::unexpected("bad embedding"), 0},
      {"an element that is not an object",
       [&](const std::string& b) {
         json j = vectors(b, 0);
         j["data"][0] = 7;
         return j.dump();
       },
       std::unexpected("bad embedding"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Items go too, so that each case starts with exactly 64 without a row, one full batch.
    // Clearing the app drops the events of the case before.
    v.exec("DELETE FROM embeddings; DELETE FROM assets;");
    v.app.clear();
    for (int i = 0; i < 64; ++i) add(fmt::format("item {}", i));
    api.script([&c](const aifake::Request& r) { return aifake::Reply{200, c.reply(r.body)}; });
    auto r = build();
    EXPECT_EQ(r, c.answer);
    EXPECT_EQ(rows(), c.rows);
    if (c.answer) {
      EXPECT_EQ(progress().back(), (std::pair<uint64_t, uint64_t>{64, 64}));
    }
  }
}

TEST_F(Embeddings, NonNumbersInsideAVectorAreSkipped) {
  const int64_t id = add("chair");
  // Five elements, two of them not numbers: the vector is stored with the three that are left,
  // closed up and not padded with zeros.
  api.script([](const aifake::Request&) {
    return aifake::Reply{200, R"({"data":[{"embedding":[0.5,"x",-2,1e-3,null]}]})"};
  });
  ASSERT_EQ(build(), 1u);
  EXPECT_EQ(stored(id), (std::vector<float>{0.5f, -2.0f, 1e-3f}));
}

// Five items, one build. `bare` has a file name but neither title nor description, which is not
// enough; `trashed` and `pending` have a title and fail on their state instead.
TEST_F(Embeddings, OnlyFinishedLiveItemsWithATitleOrDescriptionAreEmbedded) {
  const int64_t titled = add("chair");
  const int64_t described = add("");
  v.exec(fmt::format("UPDATE assets SET description = 'a seat' WHERE id = {}", described));
  const int64_t bare = add("");
  const int64_t trashed = add("lamp");
  v.exec(fmt::format("UPDATE assets SET deleted_at = 1 WHERE id = {}", trashed));
  const int64_t pending = add("desk");
  v.exec(fmt::format("UPDATE assets SET thumb_status = 'pending' WHERE id = {}", pending));
  ASSERT_EQ(build(), 2u);
  EXPECT_FALSE(stored(titled).empty());
  EXPECT_FALSE(stored(described).empty());
  for (int64_t id : {bare, trashed, pending}) EXPECT_TRUE(stored(id).empty()) << id;
}

TEST_F(Embeddings, WithoutAKeyNothingIsReadOrSent) {
  add("chair");
  ASSERT_TRUE(ai::save_ai_config(v.state, "", api.base(), "m", false));
  EXPECT_EQ(build(), std::unexpected(std::string(ai::kNoKey)));
  EXPECT_TRUE(api.requests().empty());
  // Not even the opening event at 0 is sent, so the key is looked at before any progress is
  // reported.
  EXPECT_TRUE(progress().empty());
}

TEST_F(Embeddings, ABuildAskedForDuringAnotherGoesRoundOnceMore) {
  add("first");
  add("second");
  std::promise<void> arrived;
  // Atomic because the script may run on a thread other than the test's.
  std::atomic<int> calls{0};
  api.script([&](const aifake::Request& r) {
    aifake::Reply reply = aifake::default_reply(r);
    // A promise can be set once, and a second set_value would throw, so just the first request
    // signals. Its reply is held back 400 ms, the time in which both late callers have to ask.
    if (++calls == 1) {
      arrived.set_value();
      reply.delay_ms = 400;
    }
    return reply;
  });
  auto running = std::async(std::launch::async, [&] { return build(); });
  // Once the request has arrived its two texts are fixed, so "third" can no longer slip into the
  // first round.
  arrived.get_future().wait();
  // Qualifies after the running round chose its items.
  add("third");
  auto joined = std::async(std::launch::async, [&] { return build(); });
  auto also = std::async(std::launch::async, [&] { return build(); });
  EXPECT_EQ(running.get(), 2u);
  EXPECT_EQ(joined.get(), 1u);
  EXPECT_EQ(also.get(), 1u);
  // One more round for both late callers, not one each.
  EXPECT_EQ(batch_sizes(), (std::vector<size_t>{2, 1}));
  EXPECT_EQ(rows(), 3);
}

TEST_F(Embeddings, TheTextAnItemIsKnownBy) {
  struct Case {
    const char* name;
    std::string setup;  // statements over the item `{id}`
    std::string text;
  };
  const std::string ocr2000(2000, 'o');
  // The expected texts pin the spacing. Missing middle parts leave their separator, as in "source:
  // Ann" or "Leica  50mm", where the numeric model counts as empty. "tags: " keeps its space when
  // a line follows and loses it at the end of the text.
  const std::vector<Case> cases = {
      {"title, description, name, tags and a collection",
       "UPDATE assets SET title = 'Red chair', description = 'Studio shot.', name = 'chair.jpg' WHERE id = {id};"
       "INSERT INTO tags (id, name) VALUES (1, 'red'), (2, 'furniture');"
       "INSERT INTO asset_tags VALUES ({id}, 1), ({id}, 2);"
       "INSERT INTO folders (id, name) VALUES (1, 'Interiors');"
       "INSERT INTO asset_folders (asset_id, folder_id) VALUES ({id}, 1);",
       "Red chair\nStudio shot.\nchair.jpg\ntags: red, furniture\ncollections: Interiors"},
      {"an author without a site", "UPDATE assets SET author = 'Ann' WHERE id = {id};",
       "T\n\nn.jpg\ntags: \nsource:  Ann"},
      {"a site without an author", "UPDATE assets SET site_name = 'Site' WHERE id = {id};",
       "T\n\nn.jpg\ntags: \nsource: Site"},
      {"a one-letter make alone", R"(UPDATE assets SET exif = '{"make":"X"}' WHERE id = {id};)", "T\n\nn.jpg\ntags:"},
      {"make and lens without model", R"(UPDATE assets SET exif = '{"make":"Leica","lens":"50mm","model":3}' WHERE id = {id};)",
       "T\n\nn.jpg\ntags: \nshot on: Leica  50mm"},
      {"exif that is not JSON", "UPDATE assets SET exif = 'make=Leica' WHERE id = {id};", "T\n\nn.jpg\ntags:"},
      {"2,000 characters of recognised text", "UPDATE assets SET ocr_text = '" + ocr2000 + "' WHERE id = {id};",
       "T\n\nn.jpg\ntags: \ntext: " + std::string(600, 'o')},
      {"recognised text counted in characters, not bytes",
       "UPDATE assets SET ocr_text = '  " + [] {
         // 700 letters of two bytes each, after two leading spaces. The cut at 600 characters
         // counts those spaces, so 598 letters remain.
         std::string s;
         for (int i = 0; i < 700; ++i) s += "é";
         return s;
       }() + "' WHERE id = {id};",
       "T\n\nn.jpg\ntags: \ntext:   " + [] {
         std::string s;
         for (int i = 0; i < 598; ++i) s += "é";
         return s;
       }()},
      {"recognised text of spaces and line feeds", "UPDATE assets SET ocr_text = ' \n \n ' WHERE id = {id};",
       "T\n\nn.jpg\ntags:"},
      {"chapters in time order, empty labels left out",
       "INSERT INTO markers (asset_id, t, label, created_at) VALUES ({id}, 9, 'End', 0), ({id}, 1, 'Start', 0), "
       "({id}, 5, '', 0), ({id}, 3, 'Middle', 0);",
       "T\n\nn.jpg\ntags: \nchapters: Start, Middle, End"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v.exec("DELETE FROM assets; DELETE FROM tags; DELETE FROM asset_tags; DELETE FROM folders; "
           "DELETE FROM asset_folders; DELETE FROM markers;");
    v.exec("INSERT INTO assets (id, hash, path, name, width, height, ratio, thumb_status, title) "
           "VALUES (7, 'h', 'originals/n.jpg', 'n.jpg', 1, 1, 1, 'done', 'T')");
    std::string setup = c.setup;
    // Searches from the start after every replacement; it ends because "7" does not contain the
    // placeholder.
    for (size_t at; (at = setup.find("{id}")) != std::string::npos;) setup.replace(at, 4, "7");
    v.exec(setup);
    // Taken after the setup has run and given back at the end of the round, before the next
    // v.exec.
    auto conn = v.db->lock();
    EXPECT_EQ(ai::embedding_text(*conn, 7), std::optional<std::string>(c.text));
  }
  auto conn = v.db->lock();
  // No item 8 exists: the answer is no text at all, which differs from an empty one.
  EXPECT_EQ(ai::embedding_text(*conn, 8), std::nullopt);
}

}  // namespace
