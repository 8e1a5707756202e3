// The agent protocol: dispatch of every method, the write gate and the call
// journal, the tool catalogue against hand-written goldens, the item record, and
// the prompt plans.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "endpoint/mcp.hpp"
#include "library/browse.hpp"
#include "store/library_settings.hpp"
#include "testkit.hpp"

namespace {

using mcp::Json;

// A vault whose state the App hands out, as the endpoint sees it.
struct Agent {
  // Declared before the constructor body runs because both the settings directory and the App
  // wiring below point into it; every helper of this struct works on this one vault.
  testkit::TestVault v;
  Agent() {
    // Puts settings.json inside the vault's own temporary directory, so allow() can delete and
    // rewrite it freely and each test starts from its own settings.
    v.state.config = v.tmp / "config";
    // The aliasing constructor pairs an empty owner with the address of v.state, which gives a
    // shared_ptr that never deletes. The state is a member of v, so an owning pointer here would
    // free it a second time.
    v.app.manage(std::shared_ptr<AppState>(std::shared_ptr<AppState>(), &v.state));
  }
  // The text is parsed here, before dispatch sees it, so malformed JSON throws out of the test
  // instead of becoming a protocol reply. An empty optional means dispatch chose not to answer.
  // Passing another executor swaps the tool body while the handling around it stays the same.
  std::optional<Json> send(std::string_view message, mcp::Executor run = mcp::call) {
    return mcp::dispatch(Json::parse(message), v.app, run);
  }
  // Wraps the tool name and arguments in a tools/call request with a fixed id and strips the
  // envelope, so tests compare only the result member. A refused or unknown tool still comes back
  // through result, as a tool_error value, not as a protocol error.
  Json call(std::string_view name, Json args = Json::object(), mcp::Executor run = mcp::call) {
    auto reply = mcp::dispatch(Json{{"id", 1}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", args}}}},
                               v.app, run);
    // A missing reply becomes a JSON null, which fails a comparison with an expected result
    // instead of dereferencing an empty optional.
    return reply ? (*reply)["result"] : Json();
  }
  // settings.json holding `agent_write` = value; a discarded value removes the file.
  void allow(const Json& value) {
    // Removing first makes the discarded case mean "no settings file at all" and keeps a value
    // from an earlier allow() from surviving into the next one.
    std::filesystem::remove(v.state.config / "settings.json");
    if (!value.is_discarded()) {
      // ASSERT_TRUE returns from allow() only, not from the calling test; the caller carries on
      // with the file absent, after a recorded failure.
      ASSERT_TRUE(library::write_settings(v.state.config, Json{{"agent_write", value}}));
    }
  }
};

// Reads from the source tree through a compile-time path, so the result does not depend on the
// working directory. A golden that is not valid JSON throws from the parse.
Json golden(const char* name) {
  return Json::parse(testkit::read(std::filesystem::path(CORVANE_SOURCE_DIR) / "tests/golden" / name));
}

// Replies are compared as dumped text, so the expected strings need their object keys in
// alphabetical order, for example error before id before jsonrpc. This also pins the exact type of
// the echoed id, which may be a number, a string, an object or null.
TEST(McpDispatch, MethodsTable) {
  Agent a;
  struct Case {
    const char* message;
    const char* reply;  // nullptr: a notification, no reply
  };
  // What makes a notification is the absence of id, not its value: an id of null is answered with
  // null, while the same ping without an id gets no reply. A missing or non-string method is
  // handled as an empty name and gives -32601. Names are case-sensitive, so Ping is unknown.
  // Anything that is not an object, a batch array included, is dropped without a reply.
  const Case cases[] = {
      {R"({"id":1,"method":"ping","jsonrpc":"2.0"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":{"b":[1,"x"]},"method":"ping","params":7})", R"({"id":{"b":[1,"x"]},"jsonrpc":"2.0","result":{}})"},
      {R"({"id":"a","method":"resources/list"})", R"({"id":"a","jsonrpc":"2.0","result":{"resources":[]}})"},
      {R"({"id":2,"method":"Ping"})", R"({"error":{"code":-32601,"message":"method not found: Ping"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"id":2,"method":"resources/read"})",
       R"({"error":{"code":-32601,"message":"method not found: resources/read"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"id":2})", R"({"error":{"code":-32601,"message":"method not found: "},"id":2,"jsonrpc":"2.0"})"},
      {R"({"id":2,"method":5})", R"({"error":{"code":-32601,"message":"method not found: "},"id":2,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"prompts/get","params":{"name":"Taste"}})",
       R"({"error":{"code":-32602,"message":"unknown prompt: Taste"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"prompts/get"})",
       R"({"error":{"code":-32602,"message":"unknown prompt: "},"id":3,"jsonrpc":"2.0"})"},
      {R"({"method":"ping"})", nullptr},
      {R"({"method":"notifications/initialized"})", nullptr},
      {R"(5)", nullptr},
      {R"("ping")", nullptr},
      {R"([{"id":1,"method":"ping"}])", nullptr},
  };
  for (const Case& c : cases) {
    auto reply = a.send(c.message);
    if (!c.reply)
      EXPECT_FALSE(reply) << c.message;
    else
      EXPECT_EQ(reply ? reply->dump() : "<none>", c.reply) << c.message;
  }
}

TEST(McpDispatch, InitializeAnswersItsOwnVersionWhateverIsAsked) {
  Agent a;
  // Pins the length in bytes next to the full text below, so any edit to the instructions has to
  // update both.
  EXPECT_EQ(mcp::instructions().size(), 738u);
  // Doubled braces are literal braces to fmt; the two single {} take the instructions and the
  // application version. The instructions are spelled out here instead of being read from
  // mcp::instructions(), otherwise a changed wording would match itself and pass.
  const std::string expected = fmt::format(
      R"({{"id":7,"jsonrpc":"2.0","result":{{"capabilities":{{"prompts":{{"listChanged":false}},"tools":{{"listChanged":false}}}},)"
      R"("instructions":"{}","protocolVersion":"2025-06-18","serverInfo":{{"name":"corvane","version":"{}"}}}}}})",
      "Corvane is the user's local visual library: images, videos, fonts, links and articles, organised in "
      "collections (folders) and tags. Start with library_overview, then list_items or contact_sheet on a "
      "collection to see it. Images come back as image content; ask for size 800 unless you need detail. Write "
      "tools only exist when the user allowed changes; every change is undoable in the app. Before designing UI, "
      "slides or images for the user, check list_collections for a collection with a written taste (has_taste) and "
      "read it with get_taste. Ready-made prompts: taste (write the taste of a collection), use_taste (apply it to "
      "the current work), catalog (describe items that have no description), constellation (find what belongs "
      "together).",
      paths::kVersion);
  // Covers an older protocol version, params that are a string and params that are null. All three
  // must give the identical reply, so initialize depends neither on the version asked for nor on
  // params being an object.
  for (const char* params : {R"({"protocolVersion":"2024-11-05"})", R"("x")", "null"}) {
    auto reply = a.send(fmt::format(R"({{"id":7,"method":"initialize","params":{}}})", params));
    EXPECT_EQ(reply ? reply->dump() : "<none>", expected) << params;
  }
}

// One Agent goes through the whole table, and only the settings file changes between requests. A
// permission cached at start-up or after the first list would fail at the step to true or at the
// return to false.
TEST(McpCatalogue, ListFollowsTheWritePermissionOnTheNextCall) {
  Agent a;
  const Json read = golden("mcp_tools_read.json");
  const Json write = golden("mcp_tools_write.json");
  // The sizes are asserted before use because the last loop relies on them: the write catalogue
  // holds 22 tools, where indexes 0 to 10 must not be write tools and 11 to 21 must be. A new tool
  // has to be placed in the matching half and these counts changed with it.
  ASSERT_EQ(read.size(), 11u);
  ASSERT_EQ(write.size(), 22u);
  struct Case {
    Json setting;
    const Json* expected;
  };
  // Only the JSON boolean true opens the write tools. A missing file, false, the string "true" and
  // the number 1 all give the read list, so truthy values do not count. The closing false checks
  // that permission can be withdrawn again.
  const Case cases[] = {
      {Json(Json::value_t::discarded), &read}, {Json(false), &read}, {Json("true"), &read},
      {Json(1), &read},                        {Json(true), &write}, {Json(false), &read},
  };
  for (const Case& c : cases) {
    a.allow(c.setting);
    auto reply = a.send(R"({"id":1,"method":"tools/list"})");
    // Stops the test before the optional is dereferenced on the next line.
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["result"], Json({{"tools", *c.expected}})) << c.setting.dump();
  }
  // The executor's gate and the catalogue agree on which tools write.
  for (size_t i = 0; i < write.size(); ++i)
    EXPECT_EQ(mcp::is_write(write[i]["name"].get<std::string>()), i >= 11) << write[i]["name"];
}

// A write body that announces its change, as the real ones do.
mcp::Outcome announcing(std::string_view name, const Json&, App& app) {
  // The first command list is the change itself (rating 3) and the second is its reversal (rating
  // 0). No asset is touched here: the call only announces, so the test using this body needs no
  // row with id 4.
  mcp::undoable(app, "Agent: Rate", Json::array({mcp::cmd("set_rating", {{"assetIds", {4}}, {"rating", 3}})}),
                Json::array({mcp::cmd("set_rating", {{"assetIds", {4}}, {"rating", 0}})}));
  // Done carries two separate texts: the content goes back to the caller, and the summary goes to
  // the journal. For set_rating the summary reads "set_rating: 1 item rated 3".
  return mcp::Done{Json::array({mcp::text("rated")}), fmt::format("{}: 1 item rated 3", name)};
}

TEST(McpJournal, EveryCallIsRecordedRefusalsIncluded) {
  Agent a;
  // The row must exist with rating 0, so that reading 0 after the refused call shows the write did
  // not run; without the row there would be no rating to check.
  a.v.exec("INSERT INTO assets (id, hash, path, name, width, height, ratio, kind, rating) "
           "VALUES (4, 'aaaaaaaaaaaaaaaa', 'originals/a.png', 'a.png', 10, 10, 1, 'image', 0)");
  a.allow(Json(false));

  // The arguments are valid and the asset exists, which leaves the permission as the only reason
  // for the refusal.
  Json refused = a.call("set_rating", {{"ids", {4}}, {"rating", 5}});
  EXPECT_EQ(refused, mcp::tool_error("Changes are not allowed. The user can turn on 'Allow changes' in Corvane, "
                                     "Settings, Add-ons, Agent access."));
  EXPECT_EQ(a.v.column(4, "rating"), "0");
  // The journal is newest first, so front() is the call just made. It is read without naming an
  // App, so do not assume it is empty when a test starts; look at the front instead of at a total.
  auto log = mcp::agent_log();
  ASSERT_FALSE(log.empty());
  // The timestamp cannot be known in advance, so it is taken from the entry itself and only the
  // other members are really checked. Unlike the replies, this record keeps its own key order: at,
  // tool, summary, write, ok.
  EXPECT_EQ(mcp::to_json(log.front()).dump(),
            fmt::format(R"({{"at":{},"tool":"set_rating","summary":"refused: changes not allowed","write":true,"ok":false}})",
                        log.front().at));

  // An unknown tool is journalled too, but with write false: the flag depends on the tool name
  // being a known write tool, not on whether the call succeeded.
  EXPECT_EQ(a.call("nope"), mcp::tool_error("unknown tool: nope"));
  log = mcp::agent_log();
  EXPECT_EQ(log.front().tool, "nope");
  EXPECT_EQ(log.front().summary, "unknown tool: nope");
  EXPECT_FALSE(log.front().write);
  EXPECT_FALSE(log.front().ok);

  // A notification runs nothing and records nothing.
  const size_t before = mcp::agent_log().size();
  // Counted just before the notification, since the earlier calls in this test may already have
  // emitted events.
  const uint64_t events = a.v.app.events().size();
  EXPECT_FALSE(a.send(R"({"method":"tools/call","params":{"name":"set_rating","arguments":{"ids":[4],"rating":5}}})"));
  EXPECT_EQ(mcp::agent_log().size(), before);
  // The size alone proves little, because a full journal stays the same size when it gains an
  // entry. The front still being "nope" shows that set_rating was not added.
  EXPECT_EQ(mcp::agent_log().front().tool, "nope");
  EXPECT_EQ(a.v.app.events().size(), events);
}

// The names t0 to t204 are unknown tools, which is enough because failed calls are recorded as
// well. With 205 calls and room for 200, the five oldest, t0 to t4, fall out and t5 is left at the
// back. Those 205 calls also push out whatever the journal held before, so the result does not
// depend on other tests.
TEST(McpJournal, KeepsTheNewest200) {
  Agent a;
  for (int i = 0; i < 205; ++i) a.call(fmt::format("t{}", i));
  auto log = mcp::agent_log();
  ASSERT_EQ(log.size(), mcp::kLogSize);
  EXPECT_EQ(log.front().tool, "t204");
  EXPECT_EQ(log.back().tool, "t5");
}

TEST(McpJournal, ActionComesBeforeTheCallAndTheCallEqualsTheLog) {
  Agent a;
  a.allow(Json(true));
  // Drops whatever was emitted during set-up, so that the count of two and the indexes below refer
  // to this call alone.
  a.v.app.clear();
  // Only the tool body is replaced. The permission check still applies, hence the allow(true)
  // above, and the agent-call event must come from the code around the executor, since the body
  // announces nothing but the action.
  Json result = a.call("set_rating", {{"ids", {4}}, {"rating", 3}}, announcing);
  EXPECT_EQ(result, Json({{"content", {mcp::text("rated")}}, {"isError", false}}));

  auto events = a.v.app.events();
  // Must be an assertion that stops the test, because the two elements are indexed right after it.
  ASSERT_EQ(events.size(), 2u);
  // The action is emitted while the body runs and the call record only once the body has returned
  // its outcome, so a listener sees the undo entry before the journal line that mentions it.
  EXPECT_EQ(events[0].event, "agent-action");
  EXPECT_EQ(events[0].payload["label"], "Agent: Rate");
  // The undo payload carries the second list given to undoable(), the one that puts the rating
  // back to 0. Comparing parsed JSON makes key order irrelevant here.
  EXPECT_EQ(events[0].payload["undo"], Json::parse(R"([{"args":{"assetIds":[4],"rating":0},"cmd":"set_rating"}])"));
  EXPECT_EQ(events[1].event, "agent-call");
  // The newest entry as the log command returns it. Comparing the event payload with this entry
  // keeps the live event and a later read of the log from drifting apart.
  const Json first = mcp::agent_log_command().front();
  EXPECT_EQ(events[1].payload, Json(first));
  EXPECT_EQ(first["summary"], "set_rating: 1 item rated 3");
  EXPECT_EQ(first["write"], true);
  EXPECT_EQ(first["ok"], true);
}

TEST(McpItemRecord, MembersByKind) {
  Agent a;
  // Three palettes for three outcomes: an array of colour strings is passed on, while an array of
  // numbers and text that is not JSON both end as an empty colors list instead of an error.
  a.v.exec("INSERT INTO assets (id, hash, path, name, width, height, ratio, kind, palette) VALUES "
           "(1, '1111111111111111', 'originals/1.png', '1.png', 4, 3, 1, 'image', '[\"#112233\",\"#abcdef\"]'), "
           "(2, '2222222222222222', 'originals/2.mp4', '2.mp4', 4, 3, 1, 'video', '[1,2]'), "
           "(3, '3333333333333333', 'originals/3.url', '3', 4, 3, 1, 'bookmark', 'not json')");
  // Ids run against the alphabet on purpose of the check: blue is 1 and Amber is 2, yet the record
  // must list Amber first, so tags come out by name and not by id or insertion order.
  a.v.exec("INSERT INTO tags (id, name) VALUES (1, 'blue'), (2, 'Amber')");
  a.v.exec("INSERT INTO asset_tags (asset_id, tag_id) VALUES (1, 1), (1, 2)");
  a.v.exec("INSERT INTO folders (id, name) VALUES (5, 'Walls')");
  a.v.exec("INSERT INTO asset_folders (asset_id, folder_id) VALUES (1, 5)");

  // Fills only the fields that vary. Colours, tags and collections are not set on the DTO, so
  // item_json has to look them up in the vault by id; members left unset show up as null, or as 0
  // for the rating.
  auto record = [&](int64_t id, std::string kind, bool video, std::optional<double> duration,
                    std::optional<int64_t> link) {
    browse::AssetDto d;
    d.id = id;
    d.kind = std::move(kind);
    d.name = "n";
    d.width = 4;
    d.height = 3;
    d.is_video = video;
    d.duration = duration;
    d.link_status = link;
    return mcp::item_json(a.v.state, d).dump();
  };
  // The two members that sort first in every record. Each expected string opens its brace, adds
  // this text and continues in alphabetical order, because the dumps are compared as text.
  const std::string common =
      R"("added_at":null,"author":null,)";
  struct Case {
    std::string got;
    std::string want;
  };
  // Two members depend on the kind. duration is present only for a video, as null when unknown, so
  // the image given 2.0 leaves it out. link_status is present only for the bookmark, so the image
  // with 200 and the article with 404 leave it out. Id 9 has no row in the vault and must still
  // give a record, with empty lists.
  const Case cases[] = {
      {record(1, "image", false, 2.0, 200),
       "{" + common +
           R"("collections":[{"id":5,"name":"Walls"}],"colors":["#112233","#abcdef"],"excerpt":null,"height":3,"id":1,)"
           R"("kind":"image","name":"n","published_at":null,"rating":0,"site":null,"source_url":null,)"
           R"("tags":["Amber","blue"],"title":null,"width":4})"},
      {record(2, "video", true, std::nullopt, std::nullopt),
       "{" + common +
           R"("collections":[],"colors":[],"duration":null,"excerpt":null,"height":3,"id":2,"kind":"video","name":"n",)"
           R"("published_at":null,"rating":0,"site":null,"source_url":null,"tags":[],"title":null,"width":4})"},
      {record(2, "video", true, 12.5, std::nullopt),
       "{" + common +
           R"("collections":[],"colors":[],"duration":12.5,"excerpt":null,"height":3,"id":2,"kind":"video","name":"n",)"
           R"("published_at":null,"rating":0,"site":null,"source_url":null,"tags":[],"title":null,"width":4})"},
      {record(3, "bookmark", false, std::nullopt, std::nullopt),
       "{" + common +
           R"("collections":[],"colors":[],"excerpt":null,"height":3,"id":3,"kind":"bookmark","link_status":null,)"
           R"("name":"n","published_at":null,"rating":0,"site":null,"source_url":null,"tags":[],"title":null,"width":4})"},
      {record(9, "article", false, std::nullopt, 404),
       "{" + common +
           R"("collections":[],"colors":[],"excerpt":null,"height":3,"id":9,"kind":"article","name":"n",)"
           R"("published_at":null,"rating":0,"site":null,"source_url":null,"tags":[],"title":null,"width":4})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(McpDoor, OriginsThatMayCall) {
  struct Case {
    const char* origin;
    bool allowed;
  };
  // An empty origin passes, as do the three browser extension schemes with any id. For http and
  // https the host has to be exactly a loopback name or address, with an optional port made of
  // digits. A prefix match is not enough: localhost.evil.example starts with localhost but is
  // refused. An empty port, a port such as 80x and a trailing slash are refused too, as are the
  // literal null and other schemes.
  const Case cases[] = {
      {"", true},
      {"http://127.0.0.1", true},
      {"http://localhost:5173", true},
      {"https://[::1]:8443", true},
      {"chrome-extension://abcdef", true},
      {"moz-extension://x", true},
      {"safari-web-extension://x", true},
      {"https://evil.example", false},
      {"http://localhost.evil.example", false},
      {"http://127.0.0.1.nip.io", false},
      {"http://localhost:", false},
      {"http://localhost:80x", false},
      {"http://localhost/", false},
      {"null", false},
      {"file://", false},
      {"ftp://localhost", false},
  };
  for (const Case& c : cases) EXPECT_EQ(mcp::origin_allowed(c.origin), c.allowed) << c.origin;
}

// ---- prompts ---------------------------------------------------------------------------

std::string plan(Agent& a, std::string_view name, const Json& args) {
  // Takes the default executor, since prompts run no tool. The name must be a prompt that exists:
  // an unknown one gets an error reply, which has no result to read the messages from.
  auto reply = mcp::dispatch(Json{{"id", 1}, {"method", "prompts/get"}, {"params", {{"name", name}, {"arguments", args}}}},
                             a.v.app);
  if (!reply) return "<none>";
  const Json& r = (*reply)["result"];
  // These are EXPECT checks because the ASSERT macros return without a value and so do not compile
  // in a function that returns a string.
  EXPECT_EQ(r["messages"].size(), 1u);
  EXPECT_EQ(r["messages"][0]["role"], "user");
  EXPECT_EQ(r["messages"][0]["content"]["type"], "text");
  return r["messages"][0]["content"]["text"].get<std::string>();
}

// The first line of a plan, and its first numbered step.
std::string head(const std::string& text) { return text.substr(0, text.find('\n')); }
// Looks for a line that starts with the digit, a dot and a space. The match is four characters
// long, newline included, hence the offset of 4: in "Title\n1. Call x\n2. Next" the match is at 5,
// the text starts at 9 and "Call x" is returned. With no newline after the step, the count is huge
// and substr stops at the end of the text. One char means steps 1 to 9 only.
std::string step(const std::string& text, char n) {
  const size_t at = text.find(fmt::format("\n{}. ", n));
  if (at == std::string::npos) return "<no step>";
  const size_t from = at + 4;
  return text.substr(from, text.find('\n', from) - from);
}

// Closing sentence shared by the plans that save something: it ends step 4 of taste and the last
// paragraph of catalog. use_taste only reads, and its plan ends without it.
constexpr std::string_view kC =
    "If changes are not allowed, tell me to turn on Allow changes in Corvane, Settings, Add-ons, Agent access.";

TEST(McpPrompts, CatalogueInOrder) {
  Agent a;
  const Json listed = (*a.send(R"({"id":1,"method":"prompts/list"})"))["result"]["prompts"];
  // The raw string needs the delimiter J because the descriptions contain a closing parenthesis
  // followed by a quote, as in "Dark_Futurism)", which would end a plain raw string early. Key
  // order does not matter in this comparison, but the order of the prompts and of their arguments
  // does.
  const Json want = Json::parse(R"J([
    {"name":"taste","title":"Write the taste of a collection",
     "description":"Look at a collection (or an idea) and write its taste as a brief any agent can reproduce, then save it in Corvane.",
     "arguments":[{"name":"target","description":"A collection name or an idea (use _ for spaces, e.g. Dark_Futurism)","required":false}]},
    {"name":"use_taste","title":"Use a taste for this work",
     "description":"Read the written taste of a collection and turn it into the art direction and design tokens of the current project.",
     "arguments":[{"name":"collection","description":"Collection name (use _ for spaces, e.g. Dark_Futurism)","required":false}]},
    {"name":"catalog","title":"Describe undescribed items",
     "description":"Read the pictures that have no description yet and write title, description, tags and visible text, with your own vision: no AI key needed in Corvane.",
     "arguments":[{"name":"limit","description":"How many items, default 30","required":false},
                  {"name":"collection","description":"Only this collection (use _ for spaces, e.g. Dark_Futurism)","required":false}]},
    {"name":"constellation","title":"Find what belongs together",
     "description":"Start from a few items or an idea and see what ties them together across the whole library.",
     "arguments":[{"name":"target","description":"Item ids separated by commas (12,45,78) or an idea (use _ for spaces, e.g. Dark_Futurism)","required":false}]}
  ])J");
  EXPECT_EQ(listed, want);
  // Unlike the tool list, the prompt list must not change when writing is allowed; a plan that
  // needs writing says so in its own text.
  a.allow(Json(true));
  EXPECT_EQ((*a.send(R"({"id":1,"method":"prompts/list"})"))["result"]["prompts"], want);
  // The index 2 is catalog in the list above, so prompts/get has to repeat the description that
  // prompts/list gave for the same prompt.
  EXPECT_EQ((*a.send(R"({"id":1,"method":"prompts/get","params":{"name":"catalog"}})"))["result"]["description"],
            want[2]["description"]);
}

TEST(McpPrompts, PlansByArgument) {
  Agent a;
  // Each name serves one look-up outcome. Dark Futurism matches alone, Posters matches exactly
  // while Posters 1970s also begins with it, and Brutal matches neither collection exactly but
  // begins two. Neon Noir, used below, matches none.
  a.v.exec("INSERT INTO folders (id, name) VALUES (1, 'Dark Futurism'), (2, 'Posters'), (3, 'Posters 1970s'), "
           "(4, 'Brutal Web'), (5, 'Brutal Print')");
  // Starts with a space because it is appended to a finished sentence. Its place differs by
  // prompt: at the end of step 1 for taste, in the middle of step 1 for use_taste, and at the end
  // of the first line for catalog.
  const std::string near =
      " Claude Code passes only the first word of an argument, and these collections start with it too: "
      "\"Posters 1970s\". If I may have meant one of them, ask me before starting.";
  // Brutal Print comes first although Brutal Web has the lower id, so candidates are listed by
  // name. No leading space here, as this text can open a step.
  const std::string ambiguous =
      "I typed \"Brutal\", which starts the names of these collections: \"Brutal Print\", \"Brutal Web\". Ask me "
      "which one I mean, or whether I meant an idea.";
  struct Case {
    const char* prompt;
    Json args;
    std::string first_line;
    std::string first_step;
  };
  // Added to step 4 of taste only when no collection stands behind the set, because save_taste
  // then has nothing to save to until one is created.
  const std::string e =
      " If the set does not come from a collection, propose a name, then create it with create_collection and "
      "add_to_collection before saving.";
  const std::string taste_end = "Show me the brief, then save it with save_taste, with the palette you used.";
  // Arguments are cleaned before the look-up: underscores become spaces and outer blanks go, so "
  // Dark_Futurism " finds Dark Futurism, and an argument of blanks counts as missing. Case is
  // ignored, and a hyphen matches a space, as in dark-futurism; the plan then prints the
  // collection's stored name. For constellation, "12,45,78" becomes seeds, but "12, 45" with its
  // space is passed on as a query.
  const Case cases[] = {
      // taste: missing, none, matched, matched with near names, ambiguous.
      {"taste", Json::object(),
       "Write the taste of a collection or an idea in my Corvane library, so that another agent can reproduce the "
       "look without seeing the pictures.",
       "Ask me which collection (list_collections) or which idea to start from. For a collection, call contact_sheet "
       "on it, then constellation with 3 to 5 representative items as seeds; for an idea, call constellation with it "
       "as the query."},
      {"taste", {{"target", "Neon_Noir"}},
       "Write the taste of \"Neon Noir\" in my Corvane library, so that another agent can reproduce the look without "
       "seeing the pictures.",
       "Call constellation with the query \"Neon Noir\" (it may be cut to its first word: if it looks incomplete, ask "
       "me for the rest first)."},
      {"taste", {{"target", " Dark_Futurism "}},
       "Write the taste of the collection \"Dark Futurism\" in my Corvane library, so that another agent can "
       "reproduce the look without seeing the pictures.",
       "Call contact_sheet on the collection \"Dark Futurism\" (limit 30). Pick the 3 to 5 items that best represent "
       "it and call constellation with them as seeds, to get the style words and the palette they share."},
      {"taste", {{"target", "posters"}},
       "Write the taste of the collection \"Posters\" in my Corvane library, so that another agent can reproduce the "
       "look without seeing the pictures.",
       "Call contact_sheet on the collection \"Posters\" (limit 30). Pick the 3 to 5 items that best represent it and "
       "call constellation with them as seeds, to get the style words and the palette they share." + near},
      {"taste", {{"target", "Brutal"}},
       "Write the taste of the collection I mean in my Corvane library, so that another agent can reproduce the look "
       "without seeing the pictures.",
       ambiguous + " Then call contact_sheet on it (limit 30), pick the 3 to 5 items that best represent it and call "
                   "constellation with them as seeds."},
      // use_taste
      {"use_taste", {{"collection", "   "}}, "Use my taste from Corvane for the work in this conversation.",
       "Call list_collections and ask me which collection to use, those with has_taste first, then call get_taste on "
       "it. If it has no written taste yet, write it first (contact_sheet, constellation, get_image, then save_taste)."},
      {"use_taste", {{"collection", "Neon_Noir"}}, "Use my taste from Corvane for the work in this conversation.",
       "No collection is named \"Neon Noir\": call list_collections and ask me which one to use, those with has_taste "
       "first, then call get_taste on it. If it has no written taste yet, write it first (contact_sheet, "
       "constellation, get_image, then save_taste)."},
      {"use_taste", {{"collection", "dark-futurism"}}, "Use my taste from Corvane for the work in this conversation.",
       "Call get_taste for the collection \"Dark Futurism\". If it has no written taste yet, write it first "
       "(contact_sheet, constellation, get_image, then save_taste)."},
      {"use_taste", {{"collection", "Posters"}}, "Use my taste from Corvane for the work in this conversation.",
       "Call get_taste for the collection \"Posters\"." + near +
           " If it has no written taste yet, write it first (contact_sheet, constellation, get_image, then "
           "save_taste)."},
      {"use_taste", {{"collection", "Brutal"}}, "Use my taste from Corvane for the work in this conversation.",
       ambiguous + " Then call get_taste on it. If it has no written taste yet, write it first (contact_sheet, "
                   "constellation, get_image, then save_taste)."},
      // catalog: the note joins the first line, the scope step 2.
      {"catalog", Json::object(),
       "Describe the items of my Corvane library that have no description yet, with your own vision, so Corvane "
       "needs no AI key of its own.",
       "Call list_tags, to reuse my tag vocabulary."},
      {"catalog", {{"collection", "Neon_Noir"}},
       "Describe the items of my Corvane library that have no description yet, with your own vision, so Corvane "
       "needs no AI key of its own. No collection is named \"Neon Noir\": ask me which one, or work on the whole "
       "library.",
       "Call list_tags, to reuse my tag vocabulary."},
      {"catalog", {{"collection", "Posters"}},
       "Describe the items of my Corvane library that have no description yet, with your own vision, so Corvane "
       "needs no AI key of its own." + near,
       "Call list_tags, to reuse my tag vocabulary."},
      {"catalog", {{"collection", "Brutal"}},
       "Describe the items of my Corvane library that have no description yet, with your own vision, so Corvane "
       "needs no AI key of its own. " + ambiguous,
       "Call list_tags, to reuse my tag vocabulary."},
      // constellation: no collection look-up.
      {"constellation", Json::object(), "Show me what belongs together in my Corvane library.",
       "Ask me for 1 to 5 item ids or a short idea such as \"settings page\", then call constellation with it."},
      {"constellation", {{"target", "12,45,78"}}, "Show me what belongs together in my Corvane library.",
       "Call constellation with the seeds [12,45,78]."},
      {"constellation", {{"target", "12, 45"}}, "Show me what belongs together in my Corvane library.",
       "Call constellation with the query \"12, 45\" (it may be cut to its first word: if it looks incomplete, ask me "
       "for the rest first)."},
      {"constellation", {{"target", "Dark_Futurism"}}, "Show me what belongs together in my Corvane library.",
       "Call constellation with the query \"Dark Futurism\" (it may be cut to its first word: if it looks incomplete, "
       "ask me for the rest first)."},
  };
  for (const Case& c : cases) {
    const std::string text = plan(a, c.prompt, c.args);
    // The first line and step 1 are checked apart because the look-up result lands in different
    // places: in both for taste, in step 1 for use_taste and in the first line for catalog.
    EXPECT_EQ(head(text), c.first_line) << c.prompt << " " << c.args.dump();
    EXPECT_EQ(step(text, '1'), c.first_step) << c.prompt << " " << c.args.dump();
    if (std::string_view(c.prompt) == "taste") {
      // True for a missing target and for Neon_Noir, the two taste cases that settle on no
      // collection. Brutal is not one of them, as the user is asked to pick an existing
      // collection. The contains() test has to come first, since the key must exist before a const
      // object is indexed.
      const bool idea = !c.args.contains("target") || c.args["target"] == "Neon_Noir";
      // kC is turned into a std::string because a string and a string_view cannot be joined with +
      // here.
      EXPECT_EQ(step(text, '4'), taste_end + (idea ? e : "") + " " + std::string(kC)) << c.args.dump();
    }
  }
}

TEST(McpPrompts, WholePlans) {
  Agent a;
  EXPECT_EQ(plan(a, "catalog", Json::object()),
            "Describe the items of my Corvane library that have no description yet, with your own vision, so Corvane "
            "needs no AI key of its own.\n"
            "\n"
            "1. Call list_tags, to reuse my tag vocabulary.\n"
            "2. Call contact_sheet with undescribed: true, limit 12, cell 400. Call get_image (size 800) on any item "
            "you cannot read well at that size.\n"
            "3. For each item write: title (at most 6 words, what it is, never \"image of\"), description (1 to 2 "
            "sentences: subject, style, colours, notable details), tags (3 to 6, lowercase, existing tags first), "
            "text (the visible text, if any).\n"
            "4. Save the batch with save_readings.\n"
            "\n"
            "Repeat 2 to 4 until 30 items are done or none are left, then tell me how many you described and which "
            "new tags you introduced. " + std::string(kC));
  // Cuts the plan from step 2 on, as the first line and step 1 vary with the argument and are
  // checked in PlansByArgument. If step 2 were gone, find would give npos and substr would throw,
  // which also fails the test.
  EXPECT_EQ(plan(a, "use_taste", Json::object()).substr(plan(a, "use_taste", Json::object()).find("\n2. ")),
            "\n2. Treat the brief and the reference pictures as the art direction. Before writing any component, turn "
            "its colour, type, spacing and shape values into design tokens in the project's own format (CSS "
            "variables, Tailwind theme, SwiftUI constants\u2026).\n"
            "3. Follow its Avoid list. When a choice is not covered, decide from the pictures, not from your "
            "defaults.\n"
            "4. Tell me in one line which tokens you set and where.");
  // Added after plans were already produced with the same Agent, so the next plan must look the
  // collection up afresh to find it.
  a.v.exec("INSERT INTO folders (id, name) VALUES (1, 'Walls')");
  // The scope goes between undescribed and limit in step 2, spelled as stored (Walls) although the
  // argument was walls.
  EXPECT_EQ(step(plan(a, "catalog", {{"collection", "walls"}}), '2'),
            "Call contact_sheet with undescribed: true, collection \"Walls\", limit 12, cell 400. Call get_image (size "
            "800) on any item you cannot read well at that size.");
}

TEST(McpPrompts, CatalogLimit) {
  Agent a;
  struct Case {
    Json args;
    int total;
  };
  // Whole numbers are accepted as JSON numbers or as text and held between 1 and 500: 0 and "-5"
  // become 1, "9999" becomes 500 and "45" stays 45. What is not a whole number, such as "abc" or
  // 12.5, falls back to the default of 30 and is not rounded.
  const Case cases[] = {
      {{{"limit", 0}}, 1},    {{{"limit", -5}}, 1},     {{{"limit", "-5"}}, 1},  {{{"limit", "9999"}}, 500},
      {{{"limit", 9999}}, 500}, {{{"limit", "abc"}}, 30}, {{{"limit", 12.5}}, 30}, {Json::object(), 30},
      {{{"limit", "45"}}, 45},
  };
  for (const Case& c : cases) {
    const std::string text = plan(a, "catalog", c.args);
    // The words on both sides of the number make the match exact: a search for 30 cannot be
    // satisfied by 300 or 130.
    EXPECT_NE(text.find(fmt::format("Repeat 2 to 4 until {} items are done", c.total)), std::string::npos)
        << c.args.dump();
  }
}

}  // namespace
