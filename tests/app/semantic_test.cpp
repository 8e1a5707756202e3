// The meaning-search commands through the dispatcher, against the scripted
// stand-in of the AI service (its vectors count shared words) and the tiny
// visual model: which path answers, what it never sends, and what it never lists.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>

#include "ai/ai.hpp"
#include "ai_fake.hpp"
#include "app/commands.hpp"
#include "app/semantic.hpp"
#include "platform/keyring.hpp"
#include "testkit.hpp"
#include "visual/clip.hpp"
#include "visual/clip_fixtures.hpp"
#include "visual/clip_index.hpp"

namespace {

namespace fs = std::filesystem;
using commands::Answer;
using commands::Call;
using commands::Payload;
using Json = nlohmann::json;

// Both paths come in from the build as compile definitions; install_model hands them to the model
// fixture.
const fs::path kSource = CORVANE_SOURCE_DIR;
const fs::path kBuild = CORVANE_BINARY_DIR;

// Each test starts with titled items 1 to 4, which get text embeddings, and an untitled item 5,
// which gets none. No visual model and no picture vectors exist until a test calls install_model
// or put_visual. The folder data must stay declared before data_dir, whose initialiser reads its
// path.
struct Semantic : ::testing::Test {
  testkit::TestVault v;
  testkit::TempDir data;
  testkit::EnvVar data_dir{"CORVANE_CONFIG_DIR", data.path().c_str()};
  aifake::Server api;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();

  void SetUp() override {
    // The switch comes before save_ai_config below, which is given a key.
    keyring::use_memory_store(true);
    state->db = v.db;
    state->reader = v.state.reader;
    state->root = v.root;
    state->config = data.path();
    state->clip = std::make_shared<clip::ClipCell>();
    v.app.manage(state);
    ASSERT_TRUE(ai::save_ai_config(*state, "sk-test", api.base(), "m", false));
    const char* titles[] = {"red chair", "blue chair", "harbour boats at dusk", "mountain lake"};
    // Ids are i + 1, so 1 is the red chair, 2 the blue chair, 3 the harbour and 4 the lake; the
    // tests name items by these numbers.
    for (int i = 0; i < 4; ++i)
      v.exec(fmt::format("INSERT INTO assets (id, hash, path, name, width, height, ratio, thumb_status, title) "
                         "VALUES ({0}, 'h{0}', 'originals/{0}.jpg', '{0}.jpg', 1, 1, 1, 'done', '{1}')",
                         i + 1, titles[i]));
    v.exec("INSERT INTO assets (id, hash, path, name, width, height, ratio, thumb_status) "
           "VALUES (5, 'h5', 'originals/5.jpg', '5.jpg', 1, 1, 1, 'done')");
    ASSERT_EQ(ai::build_missing_embeddings_with(v.app, v.db, state->config, net::ai()), 4u);
  }
  void TearDown() override { keyring::use_memory_store(false); }

  // The files land under data, the folder state->config names. A failed ASSERT here leaves only
  // this helper, not the calling test.
  void install_model() {
    auto tiny = clipfix::model_dir(kSource, kBuild, "tiny");
    ASSERT_TRUE(tiny);
    fs::copy(*tiny / "models", data / "models", fs::copy_options::recursive);
  }
  // Visual vectors for items: item i points along axis i.
  void put_visual(std::initializer_list<int64_t> ids) {
    for (int64_t id : ids) {
      // The small filler keeps different items slightly alike: two of these vectors have a dot
      // product of 2 * 0.01 + 510 * 0.0001 = 0.071, against about 1.05 for a vector with itself.
      // An id must stay below 512, as it is used as the index.
      std::vector<float> vec(512, 0.01f);
      vec[size_t(id)] = 1;
      auto conn = v.db->lock();
      auto st = conn->prepare("INSERT OR REPLACE INTO clip_vectors VALUES (?1, ?2, 'clip-vit-b32', 0)");
      st->bind_all(id, clip::vector_to_blob(vec));
      ASSERT_TRUE(st->run());
    }
    // The rows were written behind the cached vectors' back; emptying the cache keeps the next
    // command from ranking an older set.
    state->vectors.lock()->reset();
  }
  size_t embedding_requests() const {
    size_t n = 0;
    for (const auto& r : api.requests()) n += r.path == "/v1/embeddings";
    return n;
  }

  Answer call(const std::string& name, const Json& args) {
    auto payload = Payload::parse(args.dump());
    EXPECT_TRUE(payload.has_value());
    // The answer arrives through a callback, so the promise is shared with it and lives as long as
    // either side needs it.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    EXPECT_TRUE(commands::dispatch(v.app, Call{name, std::move(*payload)},
                                   [promise](Answer a) { promise->set_value(std::move(a)); }));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return future.get();
  }
  // The ids of an answer: the ids themselves, or the records' `id`.
  std::vector<int64_t> ids(const Answer& a) {
    // An error is recorded as a failure before the empty list is returned, so a refused command
    // cannot pass for an expected empty result.
    EXPECT_TRUE(a) << a.error();
    std::vector<int64_t> out;
    if (!a) return out;
    for (const auto& x : commands::value_of(*a)) out.push_back(x.is_object() ? x["id"].get<int64_t>() : x.get<int64_t>());
    return out;
  }
};

TEST_F(Semantic, APhraseIsRankedByTextEmbeddingsWithoutTheVisualModel) {
  const size_t sent = embedding_requests();
  // A phrase of nothing but white space is a success with no results, and costs no request.
  EXPECT_EQ(ids(call("semantic_ids", {{"query", " \t\n "}})), std::vector<int64_t>{});
  EXPECT_EQ(ids(call("semantic_search", {{"query", "   "}})), std::vector<int64_t>{});
  EXPECT_EQ(embedding_requests(), sent);

  auto best = ids(call("semantic_ids", {{"query", "  boats in a harbour  "}}));
  // Only item 3's title, "harbour boats at dusk", shares words with the phrase.
  ASSERT_FALSE(best.empty());
  EXPECT_EQ(best.front(), 3);
  // The phrase goes out trimmed, alone, under the embedding model.
  EXPECT_EQ(api.requests().back().body, R"({"input":["boats in a harbour"],"model":"text-embedding-3-small"})");
  // Both chair titles contain the word; the limit of 1 leaves item 1 alone.
  EXPECT_EQ(ids(call("semantic_search", {{"query", "chair"}, {"limit", 1}})), std::vector<int64_t>{1});

  // A reply with status 200 but no vector must surface as an error, not as an empty result.
  api.script([](const aifake::Request&) { return aifake::Reply{200, R"({"data":[]})"}; });
  auto empty = call("semantic_ids", {{"query", "lake"}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "empty embedding");
  // The script above still answers with no data, so a request sent now would end in "empty
  // embedding"; the different error shows that the missing key is noticed first.
  ASSERT_TRUE(ai::save_ai_config(*state, "", api.base(), "m", false));
  auto nokey = call("semantic_search", {{"query", "lake"}});
  ASSERT_FALSE(nokey);
  EXPECT_EQ(nokey.error(), ai::kNoKey);
}

TEST_F(Semantic, SimilarItemsByTextEmbeddingNeverListTheItemItself) {
  auto similar = ids(call("similar_assets", {{"assetId", 1}}));
  ASSERT_FALSE(similar.empty());
  EXPECT_EQ(similar.front(), 2);  // the other chair
  EXPECT_EQ(std::count(similar.begin(), similar.end(), 1), 0);
  // Item 5 exists without an embedding and 999 does not exist at all; both give the same error,
  // not an empty list.
  for (int64_t id : {5, 999}) {
    auto none = call("similar_assets", {{"assetId", id}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), semantic::kNotIndexed);
  }
}

TEST_F(Semantic, WithTheVisualModelInstalledThePictureVectorsAnswer) {
  install_model();
  // A damaged model answers the encoder's text; nothing falls back to text.
  const fs::path weights = data / "models" / "clip-vit-b32-f16.safetensors";
  const std::string good = testkit::read(weights);
  // Cutting the weights to 200 bytes leaves the model in place but unreadable. The query equals
  // item 1's title, so a fall-back to text would have found a match.
  testkit::write(weights, good.substr(0, 200));
  const size_t sent = embedding_requests();
  auto broken = call("semantic_ids", {{"query", "red chair"}});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("weights: ")) << broken.error();
  // The next query runs on the same state, so a failed load must not be remembered.
  testkit::write(weights, good);

  put_visual({1, 2, 3});
  auto visual = ids(call("semantic_ids", {{"query", "red chair"}}));
  // Sorted because only the set of items is checked here, not the order the tiny model gives them.
  std::sort(visual.begin(), visual.end());
  EXPECT_EQ(visual, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(embedding_requests(), sent);

  // By the item's picture vector: item 4 has none, so it is not among them.
  auto similar = ids(call("similar_assets", {{"assetId", 1}}));
  std::sort(similar.begin(), similar.end());
  EXPECT_EQ(similar, (std::vector<int64_t>{2, 3}));
  // Item 4 has only a text embedding: the text ranking answers.
  auto by_text = ids(call("similar_assets", {{"assetId", 4}}));
  EXPECT_FALSE(by_text.empty());
  EXPECT_EQ(std::count(by_text.begin(), by_text.end(), 4), 0);
  // A picture vector whose ranking is empty stays empty, text embedding or not.
  v.exec("DELETE FROM clip_vectors WHERE asset_id <> 1");
  // Rows were deleted directly, so the cached vectors have to go too. Item 1 is then the only one
  // left, and it is never listed as similar to itself.
  state->vectors.lock()->reset();
  EXPECT_EQ(ids(call("similar_assets", {{"assetId", 1}})), std::vector<int64_t>{});
  // Even item 4's text ranking works from stored embeddings, so the whole test sends no embedding
  // request.
  EXPECT_EQ(embedding_requests(), sent);
}

}  // namespace
