// Curation, the usage ledger, the report and collection suggestions against the
// scripted loopback stand-in of the API, on small catalogs made per test.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include <vips/vips8>

#include "ai/ai.hpp"
#include "ai_fake.hpp"
#include "app/addons.hpp"
#include "base/base64.hpp"
#include "import/import.hpp"
#include "media/thumbs.hpp"
#include "platform/keyring.hpp"
#include "testkit.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Runs curation, usage counting, the report and collection suggestions against a scripted local
// server and a small catalog. An Item describes one row, by default a finished, live image that
// was not curated before; add() stores it with a thumbnail and returns its id. curate() then sends
// the chosen rows through the server, and tests read the effects back from columns, tags, app
// events, the ledger and the recorded requests. Code and tests share one catalog through the
// state, which SetUp must fill before it saves the AI settings.
struct Item {
  const char* kind = "image";  // nullptr: NULL
  const char* thumbs = "done";
  bool trashed = false;
  const char* description = nullptr;
  const char* ai_status = nullptr;
};

// Holds the vault, the server and the state for one test. Members are destroyed in reverse order,
// so the server and the vault outlive the fixture's own hold on the state.
struct Curation : ::testing::Test {
  testkit::TestVault v;
  aifake::Server api;
  // Shared because the app gets it too: the import test passes ingest only the catalog, the folder
  // and the app, so the AI settings have to be reachable through the app.
  std::shared_ptr<AppState> state = std::make_shared<AppState>();

  void SetUp() override {
    keyring::use_memory_store(true);
    thumbs::init_vips();
    // The state takes over the vault's own handles, so rows added by a test are the rows that
    // curation sees.
    state->db = v.db;
    state->reader = v.state.reader;
    state->root = v.root;
    state->config = v.tmp / "config";
    v.app.manage(state);
    // Comes last because saving needs the memory keyring and the config folder set above.
    configure(true);
  }
  void TearDown() override { keyring::use_memory_store(false); }

  // Saves the key, address and model that the requests must carry, with the automatic switch as
  // given. A later call replaces the settings in the middle of a test.
  void configure(bool automatic) {
    ASSERT_TRUE(ai::save_ai_config(*state, "sk-test", api.base(), "m", automatic));
  }

  // A catalog row with a 300 x 200 grid thumbnail.
  int64_t add(const Item& it) {
    // Static, so the count runs on through all tests of the process and no two rows share a hash
    // or a file name. The first row gets 0000000000abc001.
    static int n = 0;
    const std::string hash = fmt::format("{:016x}", 0xabc000 + ++n);
    // Held until the function returns, so the row id read at the end belongs to this insert and
    // not to one from another thread.
    auto conn = v.db->lock();
    auto st = conn->prepare(
        "INSERT INTO assets (hash, path, name, width, height, ratio, thumb_status, kind, deleted_at, description, "
        "ai_status, format) VALUES (?1, ?2, ?3, 300, 200, 1.5, ?4, ?5, ?6, ?7, ?8, 'jpg')");
    // Null pointers are turned into empty optionals, which bind as NULL, because a std::string
    // must not be built from a null pointer. For deleted_at any time will do, so a trashed row
    // gets 1.
    st->bind_all(hash, "originals/" + hash + ".jpg", hash + ".jpg", it.thumbs,
                 it.kind ? std::optional<std::string>(it.kind) : std::nullopt,
                 it.trashed ? std::optional<int64_t>(1) : std::nullopt,
                 it.description ? std::optional<std::string>(it.description) : std::nullopt,
                 it.ai_status ? std::optional<std::string>(it.ai_status) : std::nullopt);
    EXPECT_TRUE(st->run());
    // An even grey: black times 1 plus 90. It is written for pending rows as well, so only their
    // status can keep those out of a selection.
    vips::VImage::black(300, 200, vips::VImage::option()->set("bands", 3))
        .linear(1, 90)
        .write_to_file((v.root / "thumbs" / (hash + "_grid.jpg")).c_str());
    return conn->last_insert_rowid();
  }

  // Ids named by the curator-item events since the last clear. A set hides repeats, so tests that
  // care compare the returned count or the number of requests too.
  std::set<int64_t> curated_ids() const {
    std::set<int64_t> out;
    for (const auto& e : v.app.events())
      if (e.event == "curator-item") out.insert(e.payload["id"].get<int64_t>());
    return out;
  }
  // The done counts in the order they were sent, which shows how the work was grouped.
  std::vector<uint64_t> progress() const {
    std::vector<uint64_t> out;
    for (const auto& e : v.app.events())
      if (e.event == "ai-progress") out.push_back(e.payload["done"].get<uint64_t>());
    return out;
  }
  std::vector<std::string> tags_of(int64_t id) {
    auto conn = v.db->lock();
    auto st = conn->prepare(
        "SELECT t.name FROM tags t JOIN asset_tags a ON a.tag_id = t.id WHERE a.asset_id = ?1 ORDER BY t.name");
    st->bind_all(id);
    std::vector<std::string> out;
    // step() gives an error, true for a row or false at the end. The loop condition stops on the
    // error and the check inside stops at the end.
    while (auto row = st->step()) {
      if (!*row) break;
      out.push_back(st->column_text(0));
    }
    return out;
  }
  // First column of the first row as an integer, or -1 when the query gives no row or fails, which
  // no count can be mistaken for.
  int64_t scalar(const std::string& sql) {
    auto conn = v.db->lock();
    auto st = conn->prepare(sql);
    auto row = st->step();
    return row && *row ? st->column_int64(0) : -1;
  }
  // Runs in the calling thread and returns when the whole selection is through, so results can be
  // checked at once. Automatic curation needs eventually() instead.
  std::expected<uint64_t, std::string> curate(const std::string& scope) {
    return ai::curate_with(v.app, *state, net::ai(), scope);
  }
  // Waits for background work to reach `done` (automatic curation runs detached).
  template <typename F>
  bool eventually(F done) {
    // At most 500 waits of 20 ms, about 10 seconds. The condition is asked once more after the
    // loop, so it must be harmless to repeat.
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
  }
};

TEST_F(Curation, TenItemsGoFourAtATimeWithTheRequestTheServiceExpects) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(add({}));
  auto r = curate("new");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 10u);
  // One report before the start and one after each group: 4, then 8, then 10, as the last group
  // has only two items.
  EXPECT_EQ(progress(), (std::vector<uint64_t>{0, 4, 8, 10}));
  EXPECT_LE(api.max_in_flight(), 4);
  // The upper limit alone would also pass if items went one by one, so this asks for real overlap.
  EXPECT_GE(api.max_in_flight(), 2);
  EXPECT_EQ(curated_ids().size(), 10u);
  // No script is set in this test, so the title and tags come from the server's default reply.
  EXPECT_EQ(v.column(ids[3], "title"), "Quiet harbour at dusk");
  EXPECT_EQ(v.column(ids[3], "ai_status"), "done");
  EXPECT_EQ(tags_of(ids[3]), (std::vector<std::string>{"dark", "harbour", "moody"}));

  const aifake::Request sent = api.requests().front();
  EXPECT_EQ(sent.path, "/v1/chat/completions");
  EXPECT_EQ(sent.authorization, "Bearer sk-test");
  // Members in alphabetical order at every level, the picture inline.
  const std::string head = R"({"max_completion_tokens":800,"messages":[{"content":[{"text":"Describe this image)";
  EXPECT_EQ(sent.body.substr(0, head.size()), head);
  const std::string tail = R"("},"type":"image_url"}],"role":"user"}],"model":"m"})";
  EXPECT_TRUE(sent.body.ends_with(tail));
  json body = json::parse(sent.body);
  const std::string url = body["messages"][0]["content"][1]["image_url"]["url"];
  ASSERT_TRUE(url.starts_with("data:image/jpeg;base64,"));
  // 23 is the length of the "data:image/jpeg;base64," prefix checked above; the rest is the
  // picture itself.
  auto jpeg = base64::decode(url.substr(23));
  ASSERT_TRUE(jpeg);
  vips::VImage sent_picture = vips::VImage::new_from_buffer(jpeg->data(), jpeg->size(), "");
  EXPECT_EQ(sent_picture.width(), 512);  // enlarged from 300 x 200
  // 200 * 512 / 300 is 341.3, and the margin of one leaves the rounding open.
  EXPECT_NEAR(sent_picture.height(), 341, 1);
  // One ledger row counts every reply.
  auto usage = ai::ai_usage(*state);
  EXPECT_EQ(usage.calls, 10);
  // Ten replies that each report 100 prompt tokens.
  EXPECT_EQ(usage.prompt_tokens, 1000);
}

// Each scope runs on its own catalog with the same eight rows. "new" leaves out rows that have a
// description or were curated before; "all" takes those too but still no bookmark, trashed or
// pending row. An unknown scope such as "ALL" acts as "new", so the words are case sensitive.
TEST_F(Curation, ScopesSelectOnlyPicturesAndVideosThatAreFinishedAndLive) {
  struct Case {
    const char* scope;
    // Positions count from 0 and row ids from 1, so in "ids: 3, x ,5" the ids 3 and 5 are
    // positions 2 and 4. Spaces are ignored and x is skipped.
    std::set<int> want;  // positions in the list below
  };
  const Item items[] = {
      {},                                  // 0 image, never curated
      {.kind = "video"},                   // 1
      {.kind = nullptr},                   // 2 NULL kind counts as a picture
      {.kind = "bookmark"},                // 3 never
      {.description = "Written by hand"},  // 4 described
      {.trashed = true},                   // 5 never
      {.thumbs = "pending"},               // 6 never
      {.ai_status = "done"},               // 7 curated before
  };
  const Case cases[] = {
      {"new", {0, 1, 2}},          {"", {0, 1, 2}},       {"ALL", {0, 1, 2}},
      {"all", {0, 1, 2, 4, 7}},    {"untitled", {0, 1, 2, 4, 7}},
      {"ids: 3, x ,5", {2, 4}},    // ids 3 and 5 of a fresh catalog
      {"ids:4,6, 7,x", {}},        // a bookmark, a trashed and a pending item: nothing to send
      {"ids:abc", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope);
    // Only the database handle is exchanged. Thumbnails still go to the fixture's folder, where
    // the running hash keeps them apart.
    testkit::TestVault fresh;
    std::swap(v.db, fresh.db);  // a fresh catalog per case
    state->db = v.db;
    // The app and its events are shared by all cases, and curated_ids() would otherwise count the
    // items of earlier ones.
    v.app.clear();
    std::vector<int64_t> ids;
    for (const Item& it : items) ids.push_back(add(it));
    // The server keeps its list across cases too, so only the difference belongs to this one.
    const size_t sent_before = api.requests().size();
    auto r = curate(c.scope);
    ASSERT_TRUE(r) << r.error();
    std::set<int64_t> want;
    for (int i : c.want) want.insert(ids[i]);
    EXPECT_EQ(curated_ids(), want);
    EXPECT_EQ(*r, want.size());
    EXPECT_EQ(api.requests().size() - sent_before, want.size());
    // An empty selection is silent: not even the opening progress event with 0 is sent.
    if (want.empty()) {
      EXPECT_TRUE(v.app.events().empty());
    }
    // Gives the fixture its own catalog back before the temporary vault goes away at the end of
    // the pass.
    std::swap(v.db, fresh.db);
    state->db = v.db;
  }
}

// An answer is used whole or not at all. Code fences and unknown members are accepted, while text
// after the object, a repeated member, a null category or a list lead to nothing being written.
TEST_F(Curation, AnswersAreAppliedOnlyWhenTheyParseAndTagsFoldToOne) {
  {
    auto conn = v.db->lock();
    // Two names that differ only in case, so the category "MOODY" has more than one candidate and
    // the choice must follow a rule.
    ASSERT_TRUE(conn->exec("INSERT INTO folders (name) VALUES ('Moody'), ('moody'), ('Other')"));
  }
  struct Case {
    const char* name;
    std::string answer;
    bool written;
  };
  const Case cases[] = {
      {"fenced", "```json\n{\"title\":\"T\",\"tags\":[\" Red\",\"red\",\"\",\"Blue\"],\"category\":\"MOODY\"}\n```",
       true},
      {"extra members", R"({"title":"T","tags":["red","blue"],"category":"moody","mood":1})", true},
      {"trailing prose", R"({"title":"T"} Hope this helps!)", false},
      {"member twice", R"({"title":"T","title":"U"})", false},
      {"null category", R"({"title":"T","category":null})", false},
      {"a list", R"([{"title":"T"}])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 7 and 3 are the token counts the reply reports. The case is captured by reference, which
    // works because curate() below returns before the pass ends.
    api.script([&](const aifake::Request&) { return aifake::Reply{200, aifake::chat_reply(c.answer, 7, 3)}; });
    const int64_t id = add({});
    const int64_t calls = ai::ai_usage(*state).calls;
    ASSERT_TRUE(curate(fmt::format("ids:{}", id)));
    // A refused answer still marks the item as done, so a later "new" run does not pay for it
    // again.
    EXPECT_EQ(v.column(id, "ai_status"), "done");
    EXPECT_EQ(ai::ai_usage(*state).calls, calls + 1);  // counted even when the answer is refused
    // column() gives the word NULL for an empty column, so an untouched title compares as text.
    EXPECT_EQ(v.column(id, "title"), c.written ? "T" : "NULL");
    if (c.written) {
      // " Red" and "red" become one tag after trimming and lower casing, and the empty string is
      // dropped. The query sorts by name, so blue comes first.
      EXPECT_EQ(tags_of(id), (std::vector<std::string>{"blue", "red"}));
      // The first collection whose name matches in any case.
      EXPECT_EQ(scalar(fmt::format("SELECT group_concat(folder_id) FROM asset_folders WHERE asset_id = {}", id)), 1);
    } else {
      EXPECT_TRUE(tags_of(id).empty());
    }
  }
}

TEST_F(Curation, DescriptionsAreReplacedOnlyWhenEverythingIsRecataloged) {
  api.script([](const aifake::Request&) {
    return aifake::Reply{200, aifake::chat_reply(R"({"description":"New words.","text":" STOP "})")};
  });
  const int64_t id = add({.description = "Mine."});
  // Naming an item by id curates it even though it has a description, but the user's words stay.
  // The text found in the picture is still stored, trimmed.
  ASSERT_TRUE(curate(fmt::format("ids:{}", id)));
  EXPECT_EQ(v.column(id, "description"), "Mine.");
  EXPECT_EQ(v.column(id, "ocr_text"), "STOP");
  // "all" is the scope that overwrites: the same answer now replaces the description that was kept
  // a moment ago.
  ASSERT_TRUE(curate("all"));
  EXPECT_EQ(v.column(id, "description"), "New words.");
}

// Rate limits, a refused key and server errors say nothing about the picture, so the row stays
// open for another run. A 400 or a missing thumbnail would fail again in the same way, so the row
// is marked.
TEST_F(Curation, ServiceFailuresLeaveItemsToCatalogButItemFailuresMarkThem) {
  const int64_t a = add({}), b = add({});
  for (int status : {429, 401, 503}) {
    api.script([=](const aifake::Request&) { return aifake::Reply{status, R"({"error":{"message":"no"}})"}; });
    auto r = curate("new");
    ASSERT_TRUE(r);
    // The count is of items taken up, not of successes. It is 2 in every pass because the failed
    // rows are still new.
    EXPECT_EQ(*r, 2u);
    EXPECT_EQ(v.column(a, "ai_status"), "NULL") << status;
    EXPECT_EQ(v.column(b, "ai_status"), "NULL") << status;
  }
  EXPECT_TRUE(curated_ids().empty());
  EXPECT_EQ(ai::ai_usage(*state).calls, 0);
  // A refused request about this picture, or a missing thumbnail, is tried once.
  api.script([](const aifake::Request&) { return aifake::Reply{400, R"({"error":{"message":"bad image"}})"}; });
  // Splits the two cases in one run: a still has its thumbnail and gets the 400, while b has no
  // picture to send.
  fs::remove(v.root / "thumbs" / (v.column(b, "hash") + "_grid.jpg"));
  ASSERT_TRUE(curate("new"));
  EXPECT_EQ(v.column(a, "ai_status"), "done");
  EXPECT_EQ(v.column(b, "ai_status"), "done");
}

TEST_F(Curation, WithoutSettingsNothingIsSent) {
  add({});
  // Saving an empty key removes the stored one. The row added above would qualify, so the missing
  // key is all that stops the run.
  ASSERT_TRUE(ai::save_ai_config(*state, "", api.base(), "m", true));
  EXPECT_EQ(curate("new").error(), "AI key not configured (see Settings).");
  EXPECT_EQ(ai::curator_suggest(*state).error(), "AI key not configured (see Settings).");
  EXPECT_TRUE(api.requests().empty());
}

TEST_F(Curation, TheLedgerAddsUpAndPricesByTheLastModel) {
  auto empty = ai::to_json(ai::ai_usage(*state));
  // Before the first call the model and the cost are null instead of an empty name and 0. The text
  // is compared whole, so the order of the members counts too.
  EXPECT_EQ(empty.dump(), R"({"calls":0,"prompt_tokens":0,"completion_tokens":0,"model":null,"usd":null})");
  ai::record_usage(state->db, "gpt-4o", 1000, 100);
  ai::record_usage(state->db, "gpt-4o-mini", 2000, 200);
  auto u = ai::ai_usage(*state);
  EXPECT_EQ(u.calls, 2);
  EXPECT_EQ(u.prompt_tokens, 3000);
  EXPECT_EQ(u.completion_tokens, 300);
  EXPECT_EQ(u.model, "gpt-4o-mini");
  ASSERT_TRUE(u.usd);
  // Prices are dollars per million tokens: 3000 input tokens at 0.15 plus 300 output tokens at 0.6
  // make 0.00063. The tokens of the first model are priced at the second model's rate as well.
  EXPECT_NEAR(*u.usd, 0.003 * 0.15 + 0.0003 * 0.6, 1e-12);

  // Model names with their expected output price, -1 for none. Spaces, letter case and a date at
  // the end must not matter, and a mini model must not be taken for the larger one whose name it
  // begins with.
  const std::pair<const char*, double> prices[] = {
      {" GPT-4o-Mini-2024-07-18 ", 0.6}, {"gpt-4o-2024-08-06", 10}, {"gpt-4.1-mini", 1.6},
      {"gpt-4.1-nano", 8},               {"llava:13b", -1},
  };
  for (auto [model, output] : prices) {
    auto p = ai::price_of(model);
    EXPECT_EQ(p ? p->second : -1, output) << model;
    if (p) {
      // In each priced row output costs four times the input, so the input price needs no column
      // of its own.
      EXPECT_DOUBLE_EQ(p->first * 4, p->second) << model;
    }
  }
}

TEST_F(Curation, TheReportCountsLiveItemsAndReadsTheSwitch) {
  add({});
  add({.description = "d"});
  add({.trashed = true});
  add({.thumbs = "pending"});
  const int64_t tagged = add({.ai_status = "done"});
  v.exec(fmt::format("UPDATE assets SET title = 'x' WHERE id = {}", tagged));
  v.exec("INSERT INTO tags (name) VALUES ('t')");
  v.exec(fmt::format("INSERT INTO asset_tags VALUES ({}, 1)", tagged));
  // Three of the five rows count, as the trashed and the pending one are left out. Only the first
  // is still to catalog: the second has a description and the third was curated. Those first two
  // lack both a tag and a title.
  EXPECT_EQ(ai::to_json(ai::curator_report(*state)).dump(),
            R"({"total":3,"to_catalog":1,"untagged":2,"untitled":2,"indexed":0,"key_present":true,"auto":true})");
  // The switch is read even when the key is gone.
  ASSERT_TRUE(ai::save_ai_config(*state, "", api.base(), "m", true));
  auto r = ai::curator_report(*state);
  EXPECT_FALSE(r.key_present);
  EXPECT_TRUE(r.automatic);
}

TEST_F(Curation, SuggestionsAskWithTheFixedPromptAndCountMatchingItems) {
  // Compared byte for byte, including the runs of spaces inside the lines, so any change to the
  // wording shows here.
  EXPECT_EQ(ai::suggestion_prompt({}, {{"portrait", 12}, {"sea", 3}}),
            "You are the curator of a personal visual library. Existing collections: [].\n"
            "         Tags in the library with usage counts: portrait(12), sea(3).\n"
            "         Propose up to 4 NEW collections that would meaningfully organize this library.\n"
            "         Rules: do not duplicate existing collections; each collection groups 2 to 6 of the listed tags"
            "          (use tag names EXACTLY as given); short evocative names in English.\n"
            "         Reply ONLY with a JSON array: [{\"name\":\"\",\"description\":\"one sentence\",\"tags\":[]}]");

  // No tag in the library: nothing to ask.
  auto none = ai::suggest(*state, net::ai());
  ASSERT_TRUE(none) << none.error();
  // A library without tags gives an empty list and no error, and no request is paid for.
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(api.requests().empty());

  const int64_t a = add({}), b = add({}), c = add({.trashed = true});
  v.exec("INSERT INTO tags (name) VALUES ('moody'), ('dark'), ('Sea')");
  // Tags are numbered 1 moody, 2 dark, 3 Sea. Item a has moody and dark, b has dark and Sea, and
  // the trashed c has moody.
  v.exec(fmt::format("INSERT INTO asset_tags VALUES ({0}, 1), ({0}, 2), ({1}, 2), ({2}, 1), ({1}, 3)", a, b, c));
  v.exec("INSERT INTO folders (name) VALUES ('Trips')");
  // The second suggestion has no description and the third has no tags either; both must still be
  // accepted.
  api.script([](const aifake::Request&) {
    return aifake::Reply{200, aifake::chat_reply("```json\n[{\"name\":\"Moody\",\"description\":\"d\",\"tags\":"
                                                 "[\"moody\",\"dark\"]},{\"name\":\"Sea\",\"tags\":[\"sea\"]},"
                                                 "{\"name\":\"Empty\"}]\n```")};
  });
  auto got = ai::suggest(*state, net::ai());
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 3u);
  // Items with at least one of the tags, each counted once: a has both, b only dark, c only moody,
  // which makes 3. The trashed c is counted, as it is in the usage counts of the prompt.
  EXPECT_EQ(ai::to_json((*got)[0]).dump(), R"({"name":"Moody","description":"d","tags":["moody","dark"],"items":3})");
  EXPECT_EQ((*got)[1].items, 0);  // tags match by exact case
  EXPECT_EQ((*got)[2].items, 0);
  json sent = json::parse(api.requests().back().body);
  EXPECT_EQ(sent["max_completion_tokens"], 700);
  const std::string prompt = sent["messages"][0]["content"];
  EXPECT_NE(prompt.find("Existing collections: [Trips]."), std::string::npos);
  // Most used first; equal counts in no set order.
  EXPECT_TRUE(prompt.find("usage counts: dark(2), moody(2), Sea(1).") != std::string::npos ||
              prompt.find("usage counts: moody(2), dark(2), Sea(1).") != std::string::npos)
      << prompt;

  // Valid JSON, but a single object where an array was asked for, so it must come back as a parse
  // error and not as one suggestion.
  api.script([](const aifake::Request&) { return aifake::Reply{200, aifake::chat_reply(R"({"name":"Moody"})")}; });
  auto lone = ai::suggest(*state, net::ai());
  ASSERT_FALSE(lone);
  EXPECT_TRUE(lone.error().starts_with("parse: ")) << lone.error();
}

TEST_F(Curation, ApplyingASuggestionMakesAKeptCollectionOnce) {
  const int64_t a = add({}), b = add({.trashed = true}), other = add({});
  v.exec("INSERT INTO tags (name) VALUES ('moody'), ('dark')");
  v.exec(fmt::format("INSERT INTO asset_tags VALUES ({}, 1), ({}, 2)", a, b));
  (void)other;
  EXPECT_EQ(ai::apply_suggestion(*state, "  ", {"moody"}).error(), "Empty suggestion.");
  EXPECT_EQ(ai::apply_suggestion(*state, "Moody", {}).error(), "Empty suggestion.");

  // The name is trimmed and the result is the number of items newly linked: a through moody and b
  // through dark, although b is trashed. "Moody" matches no tag, as case counts.
  EXPECT_EQ(ai::apply_suggestion(*state, " Moody ", {"moody", "dark", "Moody"}).value(), 2u);
  // The same name finds the existing collection again, and both items are already in it, so
  // nothing is added.
  EXPECT_EQ(ai::apply_suggestion(*state, "Moody", {"moody", "dark"}).value(), 0u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM folders"), 1);
  // Runs in a lambda so that the catalog lock is released before the folder is searched. No row or
  // a NULL uid gives an empty string, which the next check refuses.
  const std::string uid = [&] {
    auto conn = v.db->lock();
    auto st = conn->prepare("SELECT uid FROM folders WHERE name = 'Moody'");
    auto row = st->step();
    return row && *row && !st->column_is_null(0) ? st->column_text(0) : std::string();
  }();
  ASSERT_FALSE(uid.empty());
  // Its file names it, so a rebuild from the files keeps it.
  bool found = false;
  for (const auto& e : fs::recursive_directory_iterator(v.root))
    if (e.is_regular_file() && e.path().string().find(uid) != std::string::npos &&
        testkit::read(e.path()).find("Moody") != std::string::npos)
      found = true;
  EXPECT_TRUE(found);
}

TEST_F(Curation, NewImportsAreCuratedAutomaticallyFourAtATime) {
  // Makes PNG bytes whose width and grey level both follow shade, so no two imports have the same
  // content. A shade of 10 gives 26 x 48 pixels.
  auto picture = [](int shade) {
    void* buf = nullptr;
    size_t size = 0;
    // linear() gives floating point pixels, so they are cast back to bytes before the PNG is
    // written.
    vips::VImage::black(16 + shade, 48, vips::VImage::option()->set("bands", 3))
        .linear(1, shade)
        .cast(VIPS_FORMAT_UCHAR)
        .write_to_buffer(".png", &buf, &size);
    std::vector<uint8_t> bytes(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + size);
    // libvips hands over a GLib buffer that the caller must free with g_free, here after its bytes
    // are copied.
    g_free(buf);
    return bytes;
  };
  // Automatic curation needs this switch and the automatic setting together; the setting is
  // already on from SetUp.
  addons::CURATOR = true;
  auto first = import::ingest(v.db, v.root, v.app, picture(10), std::nullopt);
  ASSERT_TRUE(first) << first.error();
  // ingest() returns before the curation is through, so the result has to be waited for.
  ASSERT_TRUE(eventually([&] { return v.column(first->id, "ai_status") == "done"; }));
  EXPECT_EQ(v.column(first->id, "title"), "Quiet harbour at dusk");
  EXPECT_EQ(curated_ids(), std::set<int64_t>{first->id});

  // Each automatic curation ends with the embedding build: only chat requests
  // count here.
  auto chats = [&] {
    size_t n = 0;
    // The comparison adds 1 for a chat request and 0 for any other.
    for (const auto& r : api.requests()) n += r.path.ends_with("/chat/completions");
    return n;
  };
  // Either switch off: no request.
  const size_t sent = chats();
  // The setting is off while the switch stays on; the next import tries it the other way round.
  configure(false);
  auto second = import::ingest(v.db, v.root, v.app, picture(20), std::nullopt);
  // The switch is read when the item's turn comes: give it that turn first.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  configure(true);
  // Only off around the import and back on right after it, so it has to be read while ingest()
  // runs, unlike the setting.
  addons::CURATOR = false;
  auto third = import::ingest(v.db, v.root, v.app, picture(30), std::nullopt);
  addons::CURATOR = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(chats(), sent);
  EXPECT_EQ(v.column(second->id, "ai_status"), "NULL");
  EXPECT_EQ(v.column(third->id, "ai_status"), "NULL");

  // Ten at once: never more than four requests out.
  api.script([](const aifake::Request& r) {
    // The usual answer, only 150 ms later, so that requests overlap long enough for the server to
    // see how many are out at once.
    aifake::Reply reply = aifake::default_reply(r);
    reply.delay_ms = 150;
    return reply;
  });
  std::vector<std::thread> importers;
  // Sized before the threads start, so each writes its own element and no lock is needed. They are
  // joined before the ids are read.
  std::vector<int64_t> ids(10);
  for (int i = 0; i < 10; ++i)
    importers.emplace_back([&, i] { ids[i] = import::ingest(v.db, v.root, v.app, picture(40 + i), std::nullopt)->id; });
  for (auto& t : importers) t.join();
  ASSERT_TRUE(eventually([&] {
    return std::all_of(ids.begin(), ids.end(), [&](int64_t id) { return v.column(id, "ai_status") == "done"; });
  }));
  // Exactly one request for each new item. The two imports made with a switch off are not picked
  // up later.
  EXPECT_EQ(chats(), sent + 10);
  EXPECT_LE(api.max_in_flight(), 4);
  EXPECT_GE(api.max_in_flight(), 2);
  // The curated items become findable by meaning; the builds end before the
  // test's catalog and server go.
  ASSERT_TRUE(eventually([&] {
    return scalar("SELECT COUNT(*) FROM embeddings") ==
           scalar("SELECT COUNT(*) FROM assets WHERE COALESCE(title, '') <> ''");
  }));
  // The first import and the ten at once. The two that were skipped have no title and so get no
  // embedding.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM embeddings"), 11);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

}  // namespace
