// The agent's write tools run through the executor on a small vault: what they
// change, the undoable action they announce, their answers and refusals.
#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>

#include "endpoint/mcp_write.hpp"
#include "servers/fixture_server.hpp"
#include "store/db.hpp"
#include "store/sidecar.hpp"
#include "testkit.hpp"
#include "web/net_policy.hpp"

namespace {

using mcp::Json;
namespace fs = std::filesystem;

// Gives each test its own vault and an AppState the tools reach through v.app. Tests seed rows
// with v.exec, call run(), then compare the answer, the stored rows and the announced actions.
class WriteTools : public ::testing::Test {
 protected:
  testkit::TestVault v;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();

  void SetUp() override {
    // The state shares the vault's writer and reader, so rows seeded through v are seen by the
    // tools and their changes are seen by scalar() and tags_of().
    state->db = v.db;
    state->reader = v.state.reader;
    state->root = v.root;
    state->config = v.tmp / "config";
    // mcp::call is given only v.app, so the state has to be registered before the first run().
    v.app.manage(state);
    // Items 1 to 5 exist in every test, and 99 serves as the missing one. The hash is the id as 16
    // hex digits, so item 1 has 0000000000000001, which the metadata file look-up in the readings
    // test relies on. Title, description and rating are not set here.
    for (int i = 1; i <= 5; ++i)
      v.exec(fmt::format("INSERT INTO assets (id, hash, path, name, width, height, ratio, thumb_status) "
                         "VALUES ({0}, '{0:016x}', 'originals/{0:016x}.jpg', 'item{0}.jpg', 1, 1, 1, 'done')",
                         i));
  }

  // The tool's JSON answer, or the error text as a string.
  Json run(std::string_view tool, const std::string& args) {
    auto out = mcp::call(tool, Json::parse(args), v.app);
    // A refusal becomes a JSON string while an answer is an object, so is_string() and is_object()
    // tell them apart. It returns before last_summary is set, which then still holds the text of
    // the last successful call.
    if (!out) return Json(out.error());
    last_summary = out->summary;
    EXPECT_EQ(out->content.size(), 1u);
    return Json::parse(out->content[0]["text"].get<std::string>());
  }

  // The "agent-action" payloads announced since the last look.
  std::vector<Json> actions() {
    std::vector<Json> out;
    for (const auto& e : v.app.events())
      if (e.event == "agent-action") out.push_back(e.payload);
    // This drops events of every kind, not just the ones returned. A test that needs other events
    // has to read v.app.events() before calling this.
    v.app.clear();
    return out;
  }

  std::vector<std::string> tags_of(int64_t id) {
    std::vector<std::string> out;
    // The lock is declared before the statement, so the statement is destroyed first, while the
    // lock is still held.
    auto c = v.db->lock();
    auto st = c->prepare(
        "SELECT t.name FROM tags t JOIN asset_tags a ON a.tag_id = t.id WHERE a.asset_id = ?1 ORDER BY t.name");
    st->bind(1, id);
    while (*st->step()) out.push_back(st->column_text(0));
    return out;
  }

  int64_t scalar(const std::string& sql) {
    auto c = v.db->lock();
    auto st = c->prepare(sql);
    EXPECT_TRUE(st) << sql;
    auto row = st->step();
    // A missing row and a failed step both give -1, which keeps them apart from a COUNT of 0.
    return row && *row ? st->column_int64(0) : -1;
  }

  std::string last_summary;
};

Json entry(std::string_view cmd, Json args) { return mcp::cmd(cmd, std::move(args)); }

TEST_F(WriteTools, RefusalsComeBeforeAnyChange) {
  v.exec("INSERT INTO folders (id, name, uid) VALUES (1, 'Moodboard', 'c-0000000000000001')");
  // Each row has one argument missing, blank or of the wrong type, or a name that does not exist.
  // Blank text counts as absent after trimming, and a rating of 3.5 is refused, not rounded.
  const struct {
    const char* tool;
    const char* args;
    const char* error;
  } cases[] = {
      {"set_tags", R"({"ids":["3"],"add":["x"]})", "ids: at least one id"},
      {"set_tags", R"({"ids":[1],"add":[" "],"remove":[]})", "add or remove required"},
      {"rename_tag", R"({"from":"  ","to":"b"})", "from required"},
      {"rename_tag", R"({"from":"a","to":"  "})", "to required"},
      {"rename_tag", R"({"from":"nothing","to":"b"})", "no tag \"nothing\""},
      {"merge_tags", R"({"from":["a"]})", "into required"},
      {"merge_tags", R"({"from":[],"into":"b"})", "from required"},
      {"add_to_collection", R"({"ids":[1]})", "collection required"},
      {"remove_from_collection", R"({"ids":[1],"collection":"Nowhere"})",
       "no collection named \"Nowhere\" (use list_collections)"},
      {"create_collection", R"({"name":" "})", "name required"},
      {"set_title_description", R"({"title":"x"})", "id required"},
      {"set_rating", R"({"ids":[1],"rating":3.5})", "rating required"},
      {"import_url", R"({"kind":"link"})", "url required"},
      {"save_readings", R"({"readings":[]})", "readings: at least one"},
      {"save_readings", R"({"readings":[{"description":"x"}]})", "each reading needs an id"},
      {"save_readings", R"({"readings":[{"id":1}]})", "#1: description required"},
      {"save_taste", R"({"brief":"b"})", "collection required"},
      {"save_taste", R"({"collection":"moodboard","brief":" "})", "brief required"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.tool, c.args), Json(c.error)) << c.tool << " " << c.args;
  EXPECT_TRUE(actions().empty());
  // Rows above name new tags such as "x" and "b", so a tool that created the tag before checking
  // the rest would show up here.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tags"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM folders"), 1);
}

TEST_F(WriteTools, SetTagsWorksOnIntegerIdsAndAnnouncesItsInverse) {
  // Only 3 is a JSON integer, so one item is counted. 4.5 must not be cut down to 4, which is why
  // item 4 is checked below.
  Json got = run("set_tags", R"({"ids":[3,"x",4.5],"add":[" Dusk "]})");
  EXPECT_EQ(got, Json::parse(R"({"ok":true,"items":1,"added":["Dusk"],"removed":[]})"));
  EXPECT_EQ(last_summary, "1 item: +Dusk");
  EXPECT_EQ(tags_of(3), (std::vector<std::string>{"Dusk"}));
  EXPECT_TRUE(tags_of(4).empty());
  const int64_t dusk = scalar("SELECT id FROM tags WHERE name = 'Dusk'");
  auto a = actions();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["label"], "Agent: Edit Tags");
  EXPECT_EQ(a[0]["redo"], Json::array({entry("add_tag", {{"assetId", 3}, {"name", "Dusk"}})}));
  // add_tag works by name but remove_tag by id, so the inverse can only be built once the tag
  // exists and its id is known.
  EXPECT_EQ(a[0]["undo"], Json::array({entry("remove_tag", {{"assetId", 3}, {"tagId", dusk}})}));

  // A name no tag has is passed over but still answered; the action is announced.
  got = run("set_tags", R"({"ids":[3,4],"add":["a"],"remove":["dusk","never"]})");
  // The answer repeats the requested names as typed, including "never", which had no tag to
  // remove.
  EXPECT_EQ(got["removed"], Json::parse(R"(["dusk","never"])"));
  EXPECT_EQ(last_summary, "2 items: +a -dusk, never");
  EXPECT_EQ(tags_of(3), (std::vector<std::string>{"a"}));
  a = actions();
  ASSERT_EQ(a.size(), 1u);
  // With an entry for "never" as well there would be six.
  EXPECT_EQ(a[0]["redo"].size(), 4u);  // add a, remove Dusk on 3; add a, remove Dusk on 4
  // Undo entries stand in the same order as their redo entries: index 1 takes back the removal on
  // item 3.
  EXPECT_EQ(a[0]["undo"][1], entry("add_tag", {{"assetId", 3}, {"name", "dusk"}}));

  run("set_tags", R"({"ids":[1],"remove":["never"]})");
  a = actions();
  ASSERT_EQ(a.size(), 1u);
  // An action with nothing to redo is still announced here, unlike in save_readings.
  EXPECT_EQ(a[0]["redo"], Json::array());
}

TEST_F(WriteTools, AFailureHalfWayKeepsEarlierChangesAndAnnouncesNothing) {
  // The second name is one character over the limit of 1,000, so the call fails on item 2 after
  // "kept" has been written.
  const Json args{{"ids", {2, 3}}, {"add", {"kept", std::string(1001, 'x')}}};
  EXPECT_EQ(run("set_tags", args.dump()), Json("A tag name can have at most 1,000 characters."));
  // The items are not changed in one transaction: what was written before the error stays, and no
  // undo entry is announced for it.
  EXPECT_EQ(tags_of(2), (std::vector<std::string>{"kept"}));
  EXPECT_TRUE(actions().empty());

  // The second item does not exist: the first keeps its new tag, no link dangles.
  EXPECT_EQ(run("set_tags", R"({"ids":[4,99],"add":["late"]})"), Json("No such item."));
  EXPECT_EQ(tags_of(4), (std::vector<std::string>{"late"}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM asset_tags WHERE asset_id = 99"), 0);
  EXPECT_TRUE(actions().empty());
}

TEST_F(WriteTools, RenameTagFindsAnyLetterCase) {
  v.exec("INSERT INTO tags (id, name) VALUES (7, 'Blue')");
  // The tag keeps its id 7, so the row is renamed in place and its links to items stay valid. The
  // new name is trimmed.
  EXPECT_EQ(run("rename_tag", R"({"from":"blue","to":" Navy "})"), Json::parse(R"({"ok":true,"id":7})"));
  EXPECT_EQ(last_summary, "blue → Navy");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tags WHERE name = 'Navy'"), 1);
  auto a = actions();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["redo"], Json::array({entry("rename_tag", {{"id", 7}, {"name", "Navy"}})}));
  EXPECT_EQ(a[0]["undo"], Json::array({entry("rename_tag", {{"id", 7}, {"name", "blue"}})}));
}

TEST_F(WriteTools, MergeTagsMovesMembersAndRestoresFirstOnUndo) {
  v.exec("INSERT INTO tags (id, name) VALUES (7, 'teal')");
  v.exec("INSERT INTO asset_tags (asset_id, tag_id) VALUES (1, 7), (2, 7), (3, 7)");
  // No tag "Cyan" exists yet, so the merge has to create it while moving the three items. Its id
  // is therefore read from the table afterwards.
  Json got = run("merge_tags", R"({"from":["teal"],"into":"Cyan"})");
  const int64_t cyan = scalar("SELECT id FROM tags WHERE name = 'Cyan'");
  EXPECT_EQ(got, (Json{{"ok", true}, {"moved", 3}, {"into", "Cyan"}, {"into_id", cyan}}));
  EXPECT_EQ(last_summary, "teal → Cyan (3 items)");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tags WHERE name = 'teal'"), 0);
  for (int64_t id : {1, 2, 3}) EXPECT_EQ(tags_of(id), (std::vector<std::string>{"Cyan"}));

  auto a = actions();
  ASSERT_EQ(a.size(), 1u);
  const Json& redo = a[0]["redo"];
  const Json& undo = a[0]["undo"];
  ASSERT_EQ(redo.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(redo[i], entry("add_tag", {{"assetId", i + 1}, {"name", "Cyan"}}));
  // The delete stands last, after every item has its new tag: three adds and one delete make four
  // entries.
  EXPECT_EQ(redo[3], entry("delete_tag", {{"id", 7}}));
  ASSERT_EQ(undo.size(), 4u);
  // Undo has to bring the tag row back before anything else. The snapshot carries the name and the
  // member ids, and one add per item follows it.
  EXPECT_EQ(undo[0]["cmd"], "restore_tag");
  EXPECT_EQ(undo[0]["args"]["snap"]["name"], "teal");
  EXPECT_EQ(undo[0]["args"]["snap"]["members"], Json::parse("[1,2,3]"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(undo[i + 1], entry("add_tag", {{"assetId", i + 1}, {"name", "teal"}}));

  // Names equal to the target apart from letter case are skipped.
  v.exec("INSERT INTO tags (id, name) VALUES (20, 'Blue'), (21, 'blue')");
  got = run("merge_tags", R"({"from":["Blue","blue"],"into":"BLUE"})");
  // Both source names equal "BLUE" apart from case, so nothing moves. The answer's id is 20, the
  // lower of the two matching rows.
  EXPECT_EQ(got, Json::parse(R"({"ok":true,"moved":0,"into":"BLUE","into_id":20})"));
  EXPECT_EQ(last_summary, "Blue,blue → BLUE (0 items)");
  a = actions();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["redo"], Json::array());
  EXPECT_EQ(a[0]["undo"], Json::array());
  // With no source tag there is nothing to move, so the target is not created and its id is null.
  EXPECT_EQ(run("merge_tags", R"({"from":["x"],"into":"Nothing"})")["into_id"], Json(nullptr));
}

TEST_F(WriteTools, MergeTagsStopsWhenTheMembersCannotBeRead) {
  v.exec("INSERT INTO tags (id, name) VALUES (7, 'teal')");
  v.exec("INSERT INTO asset_tags (asset_id, tag_id) VALUES (1, 7), (2, 7)");
  // A reader on a catalog that knows the tag but has lost its links table: the
  // member read fails while the writer could still delete the tag.
  auto other = v.tmp / "other.db";
  {
    // The inner block closes this connection before the reader opens the same file. The insert
    // works straight after db::open, so opening a new file also sets up the tables.
    auto conn = db::open(other);
    ASSERT_TRUE(conn) << conn.error();
    // The tag has the same id and name as in the vault, so the look-up succeeds and only the later
    // read of its members can fail.
    ASSERT_TRUE(conn->exec("INSERT INTO tags (id, name) VALUES (7, 'teal'); DROP TABLE asset_tags"));
  }
  auto reader = db::open_reader(other);
  ASSERT_TRUE(reader) << reader.error();
  // Only the reader is swapped. state->db still points at the vault, where deleting the tag would
  // work and would lose both links.
  state->reader = std::make_shared<db::Reader>(std::move(*reader));

  Json got = run("merge_tags", R"({"from":["teal"],"into":"cyan"})");
  ASSERT_TRUE(got.is_string());
  // The error names the dropped table, which shows that the call got past the tag look-up and
  // stopped at the member read. Treating that failure as an empty member list would have let the
  // delete go ahead.
  EXPECT_NE(got.get<std::string>().find("asset_tags"), std::string::npos) << got;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM asset_tags WHERE tag_id = 7"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tags WHERE name = 'teal'"), 1);
  EXPECT_TRUE(actions().empty());
}

TEST_F(WriteTools, CollectionsByNameAndTheirInverse) {
  v.exec("INSERT INTO folders (id, name, uid) VALUES (4, 'Moodboard', 'c-0000000000000004')");
  // The name is matched without regard to case, and the answer carries the stored spelling, not
  // the typed one.
  EXPECT_EQ(run("add_to_collection", R"({"ids":[1,2],"collection":"moodBOARD"})"),
            Json::parse(R"({"ok":true,"collection":{"id":4,"name":"Moodboard"},"items":2})"));
  EXPECT_EQ(last_summary, "2 items → Moodboard");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM asset_folders WHERE folder_id = 4"), 2);
  auto a = actions();
  ASSERT_EQ(a.size(), 1u);
  // Entries follow the order of the ids, so index 1 belongs to item 2 and index 0 to item 1.
  EXPECT_EQ(a[0]["redo"][1], entry("set_folder_membership", {{"assetId", 2}, {"folderId", 4}, {"member", true}}));
  EXPECT_EQ(a[0]["undo"][0], entry("set_folder_membership", {{"assetId", 1}, {"folderId", 4}, {"member", false}}));

  // The same collection is given by its id this time. Both forms are accepted.
  run("remove_from_collection", R"({"ids":[1,2],"collection":4})");
  EXPECT_EQ(last_summary, "2 items out of Moodboard");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM asset_folders WHERE folder_id = 4"), 0);
  a = actions();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["label"], "Agent: Remove from Collection");
  EXPECT_EQ(a[0]["undo"][1]["args"]["member"], true);

  Json made = run("create_collection", R"({"name":" Night ","parent":"moodboard"})");
  // The database picks the id, so later checks take it from the answer.
  const int64_t night = made["id"].get<int64_t>();
  EXPECT_EQ(made["name"], "Night");
  EXPECT_EQ(last_summary, fmt::format("created Night (#{})", night));
  // The parent was given by name and is stored as the id it resolves to.
  EXPECT_EQ(scalar(fmt::format("SELECT parent_id FROM folders WHERE id = {}", night)), 4);
  a = actions();
  ASSERT_EQ(a.size(), 1u);
  // Creating a collection announces no redo step, only the delete that takes it back.
  EXPECT_EQ(a[0]["redo"], Json::array());
  EXPECT_EQ(a[0]["undo"], Json::array({entry("delete_folder", {{"id", night}})}));
}

TEST_F(WriteTools, TitleDescriptionKeepsWhatIsNotGiven) {
  v.exec("UPDATE assets SET title = 'Harbour', description = 'old' WHERE id = 2");
  // A single id may be a string, unlike the entries of an ids list. The blank title counts as not
  // given, so the stored one stays while the description is replaced.
  EXPECT_EQ(run("set_title_description", R"({"id":"2","title":"  ","description":"Boats at dusk"})"),
            Json::parse(R"({"ok":true,"id":2})"));
  EXPECT_EQ(last_summary, "#2: Harbour");
  EXPECT_EQ(v.column(2, "title"), "Harbour");
  EXPECT_EQ(v.column(2, "description"), "Boats at dusk");
  auto a = actions();
  ASSERT_EQ(a.size(), 1u);
  // The inverse carries both old texts, even the title that did not change, because
  // update_asset_text sets the two together.
  EXPECT_EQ(a[0]["undo"],
            Json::array({entry("update_asset_text", {{"assetId", 2}, {"title", "Harbour"}, {"description", "old"}})}));

  run("set_title_description", R"({"id":3,"title":"Lake"})");
  a = actions();
  // Item 3 had neither text, and the undo entry records that as empty strings, not null. at(0)
  // throws if no action was announced, where plain indexing would be undefined.
  EXPECT_EQ(a.at(0)["undo"][0]["args"], Json::parse(R"({"assetId":3,"title":"","description":""})"));
  EXPECT_EQ(run("set_title_description", R"({"id":99})"), Json("Query returned no rows"));
}

TEST_F(WriteTools, RatingIsHeldBetweenZeroAndFive) {
  v.exec("UPDATE assets SET rating = 2 WHERE id = 1");
  // Out-of-range ratings are moved to the nearest bound, not refused: 9 becomes 5 and -2 becomes
  // 0. A whole number in a string is accepted too.
  const std::pair<const char*, int64_t> cases[] = {{"9", 5}, {"-2", 0}, {"\"4\"", 4}};
  for (const auto& [given, stored] : cases) {
    // Doubled braces are fmt's escape for literal ones; the single pair takes the rating.
    Json got = run("set_rating", fmt::format(R"({{"ids":[1],"rating":{}}})", given));
    EXPECT_EQ(got["rating"], stored) << given;
    EXPECT_EQ(v.column(1, "rating"), std::to_string(stored)) << given;
    EXPECT_EQ(last_summary, fmt::format("1 items → {}", stored));
  }
  auto a = actions();
  // The loop never calls actions(), so the events of all three runs are collected here in order.
  // Index 0 goes back to the seeded 2, and index 2 holds the number 4 although a string was given.
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0]["undo"], Json::array({entry("set_rating", {{"assetId", 1}, {"rating", 2}})}));
  EXPECT_EQ(a[2]["redo"], Json::array({entry("set_rating", {{"assetId", 1}, {"rating", 4}})}));
}

TEST_F(WriteTools, ReadingsDescribeOnlyUndescribedItems) {
  Json many{{"readings", Json::array()}};
  // Every entry is valid by itself, so only the count, one above the limit of 50, can be the
  // reason for the refusal.
  for (int i = 0; i < 51; ++i) many["readings"].push_back(Json{{"id", 1}, {"description", "d"}});
  EXPECT_EQ(run("save_readings", many.dump()), Json("readings: at most 50 per call"));
  // The limit is checked before the first write. column() shows an SQL null as the text NULL.
  EXPECT_EQ(v.column(1, "description"), "NULL");

  // Item 2 has a description and must be skipped. Item 3 has only recognised text, which does not
  // count as one, so it is still described.
  v.exec("UPDATE assets SET description = 'mine', title = 'T2' WHERE id = 2");
  v.exec("UPDATE assets SET ocr_text = 'kept' WHERE id = 3");
  Json got = run("save_readings", R"({"readings":[
      {"id":1,"title":"Dusk harbour","description":"Boats.","tags":["Dusk","dusk"," "],"text":"EXIT 12"},
      {"id":2,"description":"not mine"},
      {"id":3,"description":"Lake.","text":"new"}]})");
  EXPECT_EQ(got, (Json{{"ok", true},
                       {"described", {1, 3}},
                       {"skipped", {2}},
                       {"hint", "Skipped items already had a description. Change one on purpose with "
                                "set_title_description."}}));
  EXPECT_EQ(last_summary, "2 described, 1 skipped");
  EXPECT_EQ(v.column(2, "description"), "mine");
  EXPECT_EQ(v.column(1, "title"), "Dusk harbour");
  EXPECT_EQ(v.column(1, "ocr_text"), "EXIT 12");
  // Item 3 was described in this call, but recognised text that is already there is not replaced
  // by "new".
  EXPECT_EQ(v.column(3, "ocr_text"), "kept");
  EXPECT_EQ(v.column(1, "ai_status"), "done");
  // Tags from readings are stored in lower case, and the blank one is dropped.
  EXPECT_EQ(tags_of(1), (std::vector<std::string>{"dusk"}));
  // The recognised text reaches the item's metadata file too.
  const std::string file = testkit::read(sidecar::item_path(v.root, "originals/0000000000000001.jpg", "0000000000000001"));
  EXPECT_NE(file.find("EXIT 12"), std::string::npos) << file;

  auto a = actions();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["label"], "Agent: Describe Items");
  const int64_t dusk = scalar("SELECT id FROM tags WHERE name = 'dusk'");
  // "Dusk" and "dusk" become the same name without being merged, so the add appears twice although
  // the item has one tag. Item 2 adds no entry, and item 3, given no title, gets an empty one.
  EXPECT_EQ(a[0]["redo"], Json::array({entry("update_asset_text", {{"assetId", 1}, {"title", "Dusk harbour"}, {"description", "Boats."}}),
                                       entry("add_tag", {{"assetId", 1}, {"name", "dusk"}}),
                                       entry("add_tag", {{"assetId", 1}, {"name", "dusk"}}),
                                       entry("update_asset_text", {{"assetId", 3}, {"title", ""}, {"description", "Lake."}})}));
  EXPECT_EQ(a[0]["undo"][0], entry("update_asset_text", {{"assetId", 1}, {"title", ""}, {"description", ""}}));
  // Like the redo list, the undo list puts an item's text before its tags.
  EXPECT_EQ(a[0]["undo"][1], entry("remove_tag", {{"assetId", 1}, {"tagId", dusk}}));

  // Nothing described: no action.
  got = run("save_readings", R"({"readings":[{"id":2,"description":"x"}]})");
  EXPECT_EQ(last_summary, "0 described, 1 skipped");
  EXPECT_TRUE(actions().empty());
}

// The taste file with its time line made comparable.
std::string steady(std::string file) {
  // The pattern takes only a whole line with a UTC time to the second and a closing Z. A time in
  // another form stays in the text and fails the comparison, so the format is tested as well.
  return std::regex_replace(file, std::regex("\nupdated: \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n"),
                            "\nupdated: <now>\n");
}

TEST(TasteFile, Layouts) {
  const struct {
    const char* name;
    const char* brief;
    std::vector<mcp::PaletteEntry> palette;
    const char* file;
  } cases[] = {
      {"Night", "Deep blues.", {}, "---\ncollection: \"Night\"\nupdated: <now>\n---\n\nDeep blues.\n"},
      {"Say \"hi\"\\", "\n\n  # Mood\n\nCalm.  \n\n\n", {{"#A1B2C3", "background"}, {"#000000", std::nullopt}},
       "---\ncollection: \"Say \\\"hi\\\"\\\\\"\nupdated: <now>\npalette:\n"
       "  - { hex: \"#A1B2C3\", role: \"background\" }\n  - { hex: \"#000000\" }\n---\n\n# Mood\n\nCalm.\n"},
  };
  // Quotes and backslashes in the name are escaped, and the brief loses outer blank space but
  // keeps its inner blank line. An empty palette leaves out the palette key, and a colour without
  // a role leaves out the role.
  for (const auto& c : cases) EXPECT_EQ(steady(mcp::taste_file(c.name, c.brief, c.palette)), c.file) << c.name;
}

TEST_F(WriteTools, SaveTasteWritesTheNoteAndItsUndo) {
  // The note's file name is built from the collection's uid, so "Bare", which has none, cannot
  // hold a note.
  v.exec("INSERT INTO folders (id, name, uid) VALUES (4, 'Night', 'c-0000000000000004'), (5, 'Bare', NULL)");
  // The rows fail in different ways: five digits after the sign, seven characters without the
  // sign, a last character that is not a hex digit, and no hex key, which reads as empty text.
  const std::pair<const char*, const char*> bad[] = {
      {R"([{"hex":"#a1b2c"}])", "palette: \"#a1b2c\" is not a #RRGGBB colour"},
      {R"([{"hex":"a1b2c3f"}])", "palette: \"a1b2c3f\" is not a #RRGGBB colour"},
      {R"([{"hex":"#a1b2cg"}])", "palette: \"#a1b2cg\" is not a #RRGGBB colour"},
      {R"([{"role":"text"}])", "palette: \"\" is not a #RRGGBB colour"},
  };
  for (const auto& [palette, error] : bad)
    EXPECT_EQ(run("save_taste", fmt::format(R"({{"collection":"night","brief":"b","palette":{}}})", palette)),
              Json(error));
  EXPECT_EQ(run("save_taste", R"({"collection":"Bare","brief":"b"})"), Json("collection 5 has no uid"));
  const fs::path note = sidecar::taste_path(v.root, "c-0000000000000004");
  // None of the refused calls left a file, so the next call starts without a note and must answer
  // "replaced": false.
  EXPECT_FALSE(fs::exists(note));

  Json got = run("save_taste",
                 R"({"collection":"night","brief":"  Deep blues. ","palette":[{"hex":"#a1b2c3","role":"accent"}]})");
  EXPECT_EQ(got, Json::parse(R"({"ok":true,"collection":{"id":4,"name":"Night"},
                                 "file":"collections/c-0000000000000004.taste.md","replaced":false})"));
  EXPECT_EQ(last_summary, "taste of Night");
  const std::string first = testkit::read(note);
  // The colour is stored in upper case although it was given in lower case, and the brief is
  // trimmed.
  EXPECT_EQ(steady(first), "---\ncollection: \"Night\"\nupdated: <now>\npalette:\n"
                           "  - { hex: \"#A1B2C3\", role: \"accent\" }\n---\n\nDeep blues.\n");
  auto a = actions();
  ASSERT_EQ(a.size(), 1u);
  // The action holds the full text of the file with its real time line, so redo puts back the same
  // bytes. That is why the unmodified text is compared here.
  EXPECT_EQ(a[0]["redo"], Json::array({entry("set_collection_taste", {{"folderId", 4}, {"text", first}})}));
  // Null stands for "there was no note", so undoing the first save removes the file.
  EXPECT_EQ(a[0]["undo"], Json::array({entry("set_collection_taste", {{"folderId", 4}, {"text", nullptr}})}));

  // A palette that is not a list does not make the call fail: the summary below is set only on
  // success.
  run("save_taste", R"({"collection":4,"brief":"Greys.","palette":"none"})");
  EXPECT_EQ(last_summary, "taste of Night (replaced)");
  a = actions();
  // After a replacement, undo carries the previous file word for word instead of null.
  EXPECT_EQ(a.at(0)["undo"][0]["args"]["text"], first);

  // The page's undo and redo: null removes the note, "" leaves an empty one.
  ASSERT_TRUE(mcp::set_collection_taste(*state, 4, ""));
  EXPECT_EQ(testkit::read(note), "");
  ASSERT_TRUE(mcp::set_collection_taste(*state, 4, std::nullopt));
  EXPECT_FALSE(fs::exists(note));
  EXPECT_EQ(mcp::set_collection_taste(*state, 5, "x").error(), "collection 5 has no uid");
}

// Adds a local web server to the vault fixture, so imports can be run and the requests that reach
// it counted.
class ImportTool : public WriteTools {
 protected:
  fixture::Server server;
  // The switch is set through a free function and is not part of the fixture, so it would outlive
  // the test. Resetting it here also covers a test that stops early on a failed ASSERT.
  void TearDown() override { net::policy::allow_loopback_for_tests(false); }
};

TEST_F(ImportTool, SavesALinkOnceAndKeepsAgentsOffLoopback) {
  server.page("/page", "<!doctype html><html><head><title>Shelf</title></head><body>Hello</body></html>");
  const std::string url = server.url("/page");

  // A normal run: an agent's address that resolves to this machine never gets a request.
  net::policy::allow_loopback_for_tests(false);
  const std::string refused[] = {
      fmt::format(R"({{"url":"{}","kind":"image"}})", url),
      fmt::format(R"({{"url":"{}","kind":"article"}})", url),
      R"({"url":"http://169.254.169.254/latest/meta-data/","kind":"image"})",
  };
  // A string is a refusal. The third address is link-local, not loopback, so the loopback switch
  // is not what decides that one.
  for (const std::string& args : refused) EXPECT_TRUE(run("import_url", args).is_string()) << args;
  // An error alone could also come after a fetch. The empty log shows that the first two calls
  // were stopped before a request went out.
  EXPECT_TRUE(server.log().empty());

  // The test server is on loopback itself, so the import can reach it only with the switch on.
  net::policy::allow_loopback_for_tests(true);
  // Drops the events of the refused calls, so the loop at the end sees only those of the two link
  // imports.
  v.app.clear();
  Json got = run("import_url", fmt::format(R"({{"url":"{}","kind":"link"}})", url));
  ASSERT_TRUE(got.is_object()) << got;
  const int64_t id = got["id"].get<int64_t>();
  EXPECT_EQ(got, (Json{{"ok", true}, {"id", id}, {"created", true}, {"kind", "bookmark"}}));
  EXPECT_EQ(last_summary, fmt::format("{} → #{} (bookmark)", url, id));
  EXPECT_EQ(v.column(id, "kind"), "bookmark");

  got = run("import_url", fmt::format(R"({{"url":"{}","kind":"link"}})", url));
  // The second import of the same address finds the item made by the first, and the summary names
  // the same id.
  EXPECT_EQ(got["created"], false);
  EXPECT_EQ(last_summary, fmt::format("{} → #{} (bookmark, already there)", url, id));
  // No undoable action for imports; the page hears of the new item.
  bool progress = false;
  // The events are read directly because actions() would return only agent actions and clear the
  // progress events.
  for (const auto& e : v.app.events()) {
    EXPECT_NE(e.event, "agent-action");
    progress |= e.event == "import-progress";
  }
  EXPECT_TRUE(progress);
}

// These tests need only a config folder: the state has no database, reader or vault root.
class AgentAccess : public ::testing::Test {
 protected:
  testkit::TempDir tmp;
  AppState state;
  void SetUp() override { state.config = tmp / "config"; }
};

TEST_F(AgentAccess, ConfigReadsTheSwitchAndTheAddress) {
  // The port is set before agent_config runs, and the address below is built from it.
  testkit::EnvVar port("CORVANE_CLIP_PORT", "9000");
  mcp::AgentConfig c = mcp::agent_config(state);
  // Without a settings file, write access is off.
  EXPECT_FALSE(c.write);
  EXPECT_EQ(c.url, "http://127.0.0.1:9000/mcp");
  EXPECT_EQ(c.token.size(), 24u);
  // The token is made on the first call and must be the same on the next, or a client set up with
  // it would lose access.
  EXPECT_EQ(mcp::agent_config(state).token, c.token);
  // The text is compared, not the parsed value, so the key order write, token, url is fixed too;
  // sorted keys would put token first.
  EXPECT_EQ(mcp::to_json(c).dump(), fmt::format(R"({{"write":false,"token":"{}","url":"{}"}})", c.token, c.url));

  ASSERT_TRUE(mcp::set_agent_write(state, true));
  EXPECT_EQ(testkit::read(state.config / "settings.json"), "{\n  \"agent_write\": true\n}");
  EXPECT_TRUE(mcp::agent_config(state).write);

  // Only a JSON true turns writing on. The string "true", the number 1, a file that is not an
  // object and one that cannot be parsed all read as off, without an exception.
  for (const char* stored : {R"({"agent_write":"true"})", R"({"agent_write":1})", "[true]", "not json"}) {
    testkit::write(state.config / "settings.json", stored);
    EXPECT_FALSE(mcp::agent_config(state).write) << stored;
  }
  // Setting the switch rewrites one key and keeps the others. The result is compared as parsed
  // JSON, so key order plays no part.
  testkit::write(state.config / "settings.json", R"({"other":{"kept":1}})");
  ASSERT_TRUE(mcp::set_agent_write(state, false));
  EXPECT_EQ(Json::parse(testkit::read(state.config / "settings.json")),
            Json::parse(R"({"agent_write":false,"other":{"kept":1}})"));
}

TEST_F(AgentAccess, AnUnwritableSettingsFileIsReportedAndLeftAlone) {
  // A folder in the file's place makes the write fail whatever rights the test runs with, which
  // read-only permissions would not ensure.
  fs::create_directories(state.config / "settings.json");
  auto r = mcp::set_agent_write(state, true);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_TRUE(fs::is_directory(state.config / "settings.json"));
  // Reading the setting through the folder does not fail either: it gives off, and the failed
  // write has not switched anything on.
  EXPECT_FALSE(mcp::agent_config(state).write);
}

}  // namespace
