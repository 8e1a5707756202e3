// The agent's constellation tool: its arguments as the constellation's
// parameters, and a computed result shaped into sheet, caption and JSON.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ai/ai.hpp"
#include "ai_fake.hpp"
#include "endpoint/mcp_constellation.hpp"
#include "platform/keyring.hpp"
#include "visual/clip.hpp"
#include "testkit.hpp"

namespace {

using mcp::Json;

// The tool works on an AppState, so the fixture builds one over the test vault's database, reader
// and root and registers it with the application.
class ConstellationTool : public ::testing::Test {
 protected:
  testkit::TestVault v;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();

  void SetUp() override {
    state->db = v.db;
    state->reader = v.state.reader;
    state->root = v.root;
    state->config = v.tmp / "config";
    v.app.manage(state);
    // Items 1 to 6 have a NULL kind, item 7 an empty one and item 8 is a font, which gives the
    // kind filter its three cases. The hash is the id as sixteen hexadecimal digits.
    for (int i = 1; i <= 8; ++i)
      v.exec(fmt::format("INSERT INTO assets (id, hash, path, name, width, height, ratio, thumb_status, kind) "
                         "VALUES ({0}, '{0:016x}', 'originals/{0}.jpg', 'item{0}.jpg', 1, 1, 1, 'done', {1})",
                         i, i == 8 ? "'font'" : i == 7 ? "''" : "NULL"));
    v.exec("UPDATE assets SET title = 'Harbour' WHERE id = 2");
    v.exec("INSERT INTO folders (id, name, uid) VALUES (1, 'Sea', 'c-1'), (2, 'Alps', 'c-2')");
    // Item 3 is in both collections, so the list of collection names in an answer has to merge
    // repeats.
    v.exec("INSERT INTO asset_folders (asset_id, folder_id) VALUES (2, 1), (3, 2), (3, 1), (5, 2)");
  }

  std::expected<mcp::ConstellationAsk, std::string> ask(const std::string& args) {
    // Json::parse throws on malformed text, so args must be valid JSON; the errors compared here
    // come from the tool itself.
    return mcp::constellation_ask(Json::parse(args), v.app, *state);
  }
};

TEST_F(ConstellationTool, ArgumentsBecomeParameters) {
  auto a = ask(R"({"seeds":[1,"2",3.5,4,5,6,7],"exclude":[9,"10",2.5],"mode":" close ","keep":"style"})");
  ASSERT_TRUE(a) << a.error();
  // Ids must be whole JSON numbers. The text "2" and the fraction 3.5 are skipped without an
  // error, and so are "10" and 2.5 in exclude.
  EXPECT_EQ(a->params.seeds, (std::vector<int64_t>{1, 4, 5, 6, 7}));
  EXPECT_EQ(a->params.exclude, (std::unordered_set<int64_t>{9}));
  // The request also says keep "style", but that belongs to the mode elsewhere. In close mode it
  // is ignored.
  EXPECT_EQ(a->params.keep, constellation::Keep::Close);
  EXPECT_EQ(a->mode, "close");
  EXPECT_FALSE(a->params.only);
  EXPECT_EQ(a->from_query, Json(nullptr));
  EXPECT_EQ(a->params.limit, 16u);

  // The limit is held between 6 and 30, so 2 and -5 both become 6 and 100 becomes 30. Unlike a
  // seed, it may be given as text.
  const std::pair<const char*, size_t> limits[] = {{"2", 6}, {"100", 30}, {"\"12\"", 12}, {"-5", 6}};
  for (const auto& [given, limit] : limits)
    EXPECT_EQ(ask(fmt::format(R"({{"seeds":[1],"limit":{}}})", given))->params.limit, limit) << given;

  const std::pair<const char*, const char*> modes[] = {{"", "close"},
                                                       {R"("mode":"elsewhere")", "elsewhere, keeping colors"},
                                                       {R"("mode":"elsewhere","keep":"light")", "elsewhere, keeping light"},
                                                       {R"("mode":"elsewhere","keep":" style")", "elsewhere, keeping style"}};
  for (const auto& [extra, mode] : modes) {
    // Doubled braces are literal braces in the format string. The comma is added only when
    // something follows it, which keeps the JSON valid for the empty case.
    auto m = ask(fmt::format(R"({{"seeds":[1]{}{}}})", *extra ? "," : "", extra));
    ASSERT_TRUE(m) << extra;
    EXPECT_EQ(m->mode, mode);
  }

  // Kinds: a missing kind counts as a picture; an unknown kind allows nothing.
  EXPECT_EQ(ask(R"({"seeds":[1],"kinds":["image"," "]})")->params.only,
            (std::unordered_set<int64_t>{1, 2, 3, 4, 5, 6, 7}));
  // An empty set differs from no set: it allows no item at all, while a request without kinds
  // leaves the filter unset.
  EXPECT_EQ(ask(R"({"seeds":[1],"kinds":["video"]})")->params.only, std::unordered_set<int64_t>{});
  EXPECT_EQ(ask(R"({"seeds":[1],"kinds":["font", 3]})")->params.only, std::unordered_set<int64_t>{8});
}

TEST_F(ConstellationTool, RefusalsInTheirOrder) {
  // Seeds are checked before the mode, and the mode before keep. In the second case "1" is text
  // and no seed, so the missing seeds are reported and not the bad mode.
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "seeds or query required"},
      {R"({"seeds":["1"],"mode":"Close"})", "seeds or query required"},
      {R"({"seeds":[1],"mode":"Close"})", "unknown mode: Close"},
      {R"({"seeds":[1],"mode":"elsewhere","keep":"shape"})", "unknown keep: shape"},
  };
  for (const auto& [args, error] : cases) EXPECT_EQ(ask(args).error(), error) << args;
  // A query is searched before the mode is read: without any index the search's own text comes back.
  auto searched = ask(R"({"seeds":[],"query":"dusk","mode":"Close"})");
  ASSERT_FALSE(searched);
  EXPECT_NE(searched.error(), "unknown mode: Close");
  EXPECT_EQ(ask(R"({"query":"dusk"})").error(), searched.error());
}

TEST_F(ConstellationTool, AnswerShowsPicksThenSurprise) {
  mcp::ConstellationAsk a;
  a.mode = "elsewhere, keeping light";
  a.from_query = "harbour";
  constellation::Result r;
  // Id 99 has no row. The summary still counts it among the seeds given, while the JSON lists only
  // the one that was found.
  r.seeds = {1, 99};
  r.items = {{.id = 2, .look = 0.125f, .words = {"misty"}, .palette_match = true}, {.id = 3, .look = 0.5f}};
  r.surprise = {{.id = 4, .look = 0.333f}, {.id = 5, .look = -0.125f}};
  r.style = {{"misty", 0.875f}, {"calm", 0.13f}};
  r.palette = {{"#112233", "background"}};

  std::vector<int64_t> sheet_ids;
  // The sheet maker is passed in as a function. This one notes the ids it receives and returns a
  // fixed block, so order and text can be checked without drawing.
  auto sheet = [&](AppState&, const std::vector<browse::AssetDto>& shown) -> std::expected<Json, std::string> {
    for (const auto& s : shown) sheet_ids.push_back(s.id);
    return Json{{"type", "image"}, {"data", "AA=="}, {"mimeType", "image/jpeg"}};
  };
  auto out = mcp::constellation_answer(*state, a, r, sheet);
  ASSERT_TRUE(out) << out.error();
  // One sheet shows the picks and then the surprises. The caption names them in the same order, so
  // a reader can match cells to ids.
  EXPECT_EQ(sheet_ids, (std::vector<int64_t>{2, 3, 4, 5}));
  ASSERT_EQ(out->content.size(), 3u);
  EXPECT_EQ(out->content[0]["type"], "image");
  EXPECT_EQ(out->content[1]["text"],
            "Constellation (elsewhere, keeping light) of 2 items + 2 surprise at the end. Left to right, top to "
            "bottom:\n#2 Harbour\n#3 item3.jpg\n#4 item4.jpg\n#5 item5.jpg");
  EXPECT_EQ(out->summary, "2 items from 2 seeds · misty, calm");

  const std::string printed = out->content[2]["text"].get<std::string>();
  // Looks at the printed text, because parsing would hide the digits. Values are rounded to two
  // places with halves away from zero: 0.125 prints as 0.13, -0.125 as -0.13 and 0.875 as 0.88.
  EXPECT_NE(printed.find("\"look\": 0.13,"), std::string::npos) << printed;
  const Json j = Json::parse(printed);
  EXPECT_EQ(j["collections"], Json::parse(R"(["Alps","Sea"])"));
  EXPECT_EQ(j["from_query"], "harbour");
  EXPECT_EQ(j["items"][0]["why"], Json::parse(R"({"look":0.13,"shared_words":["misty"],"palette_match":true})"));
  EXPECT_EQ(j["surprise"][1]["why"]["look"], -0.13);
  EXPECT_EQ(j["seeds"].size(), 1u);  // 99 has no record
  EXPECT_EQ(j["style"], Json::parse(R"([{"word":"misty","weight":0.88},{"word":"calm","weight":0.13}])"));
  EXPECT_EQ(j["palette"], Json::parse(R"([{"hex":"#112233","role":"background"}])"));
  EXPECT_EQ(j["mode"], "elsewhere, keeping light");
  EXPECT_TRUE(j["hint"].get<std::string>().starts_with("Save it with create_collection"));

  // A sheet that cannot be made ends the call; no picks at all give the JSON only.
  auto failing = [](AppState&, const std::vector<browse::AssetDto>&) -> std::expected<Json, std::string> {
    return std::unexpected("encoder says no");
  };
  EXPECT_EQ(mcp::constellation_answer(*state, a, r, failing).error(), "encoder says no");
  constellation::Result none;
  none.seeds = {1};
  // The sheet maker that fails is used again, and the call still succeeds: with no picks it is not
  // called.
  auto bare = mcp::constellation_answer(*state, a, none, failing);
  ASSERT_TRUE(bare) << bare.error();
  ASSERT_EQ(bare->content.size(), 1u);
  // Without style words the part after the dot is empty, but the separator stays.
  EXPECT_EQ(bare->summary, "0 items from 1 seeds · ");
}

}  // namespace

namespace {

// Seeds found by meaning, through the text embeddings of the AI stand-in.
class ConstellationQuery : public ConstellationTool {
 protected:
  aifake::Server api;
  testkit::TempDir data;
  // Reads data.path() while it is built, so it has to be declared after data.
  testkit::EnvVar data_dir{"CORVANE_CONFIG_DIR", data.path().c_str()};
  // The base set-up comes first because it creates the state changed here. The memory key store is
  // switched on before the AI configuration is saved, so that the test key does not go to the
  // system's keyring.
  void SetUp() override {
    ConstellationTool::SetUp();
    state->config = data.path();
    keyring::use_memory_store(true);
    state->clip = std::make_shared<clip::ClipCell>();
    ASSERT_TRUE(ai::save_ai_config(*state, "sk-test", api.base(), "m", false));
  }
  void TearDown() override { keyring::use_memory_store(false); }
};

TEST_F(ConstellationQuery, QuerySeedsAndWhereTheyCameFrom) {
  // Nothing has been embedded yet, so a working AI service alone finds no seeds.
  EXPECT_EQ(ask(R"({"query":"harbour"})").error(), "no item matches this query visually");

  v.exec("UPDATE assets SET title = 'harbour boats' WHERE id IN (3, 4, 5, 6)");
  // Runs after the titles are changed, so that the embeddings are made from the new ones.
  ASSERT_TRUE(ai::build_missing_embeddings(v.app, v.db, state->config));
  auto named = ask(R"({"query":" harbour "})");
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(named->from_query, "harbour");
  EXPECT_GE(named->params.seeds.size(), 1u);
  // Four items carry the matching title, but a query gives three seeds at most.
  EXPECT_LE(named->params.seeds.size(), 3u);
  auto empty = ask(R"({"seeds":[],"query":"harbour","mode":"Close"})");
  EXPECT_EQ(empty.error(), "unknown mode: Close");
  auto listed = ask(R"({"seeds":["x"],"query":"harbour"})");
  ASSERT_TRUE(listed) << listed.error();
  // The seeds list held no usable id, so the query was searched and gave the same seeds as before.
  // Because a list that is not empty was given, from_query stays null and does not name the query.
  EXPECT_EQ(listed->from_query, Json(nullptr));
  EXPECT_EQ(listed->params.seeds, named->params.seeds);
}

}  // namespace
