// The agent tools' shared readers and collection look-ups.
#include <gtest/gtest.h>

#include "endpoint/mcp_tools.hpp"
#include "testkit.hpp"

namespace {

using mcp::Json;

TEST(McpArgs, ReadersTable) {
  struct Case {
    const char* args;
    std::optional<int64_t> i64;
  };
  // Numbers pass as JSON integers or as strings of plain decimal digits with an optional sign. One
  // above INT64_MAX gives no value in either form instead of wrapping, and 42.0 is refused
  // although its value is whole. Arguments that are not an object, as in [42], give no value too.
  const Case i64_cases[] = {
      {R"({"n":42})", 42},
      {R"({"n":"42"})", 42},
      {R"({"n":"+42"})", 42},
      {R"({"n":"-0"})", 0},
      {R"({"n":"-9223372036854775808"})", INT64_MIN},
      {R"({"n":9223372036854775807})", INT64_MAX},
      {R"({"n":9223372036854775808})", std::nullopt},
      {R"({"n":"9223372036854775808"})", std::nullopt},
      {R"({"n":42.0})", std::nullopt},
      {R"({"n":1e3})", std::nullopt},
      {R"({"n":"42 "})", std::nullopt},
      {R"({"n":" 42"})", std::nullopt},
      {R"({"n":"+"})", std::nullopt},
      {R"({"n":""})", std::nullopt},
      {R"({"n":true})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([42])", std::nullopt},
  };
  for (const Case& c : i64_cases) EXPECT_EQ(mcp::arg_i64(Json::parse(c.args), "n"), c.i64) << c.args;

  // Unlike arg_i64, the id list does not parse strings: "4" and 5.5 are dropped while 3 and -2
  // stay, so the sign is not checked here.
  EXPECT_EQ(mcp::arg_ids(Json::parse(R"({"ids":[3,"4",5.5,-2]})")), (std::vector<int64_t>{3, -2}));
  // A list that ends up empty is an error, with one message for a missing key, a wrong type and a
  // list of unusable entries.
  for (const char* none : {R"({"ids":[]})", R"({"ids":["1"]})", R"({"ids":3})", R"({})"})
    EXPECT_EQ(mcp::arg_ids(Json::parse(none)).error(), "ids: at least one id") << none;

  // Entries are trimmed first and dropped if nothing is left, which includes the no-break space.
  // The number 7 is dropped, not turned into text.
  EXPECT_EQ(mcp::arg_strs(Json::parse(R"({"t":[" a ","",7,"b","\u00a0"]})"), "t"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(mcp::arg_strs(Json::parse(R"({"t":"a"})"), "t").empty());
  EXPECT_EQ(mcp::arg_str(Json::parse(R"({"s":"\u00a0 x \u3000"})"), "s"), "x");
  EXPECT_EQ(mcp::arg_str(Json::parse(R"({"s":"  "})"), "s"), std::nullopt);
  EXPECT_EQ(mcp::arg_str(Json::parse(R"({"s":3})"), "s"), std::nullopt);
  EXPECT_EQ(mcp::spaced("Dark_Futurism"), "Dark Futurism");
  EXPECT_EQ(mcp::spaced("mid-century"), "mid-century");
}

TEST(McpArgs, CallRefusesUnknownNamesAndTooManyIds) {
  testkit::TestVault v;
  EXPECT_EQ(mcp::call("nope", Json::object(), v.app).error(), "unknown tool: nope");
  Json many{{"ids", Json::array()}};
  for (int i = 0; i < 501; ++i) many["ids"].push_back(i);
  // The id cap only applies to tools that exist; an unknown name says so first.
  EXPECT_EQ(mcp::call("nope", many, v.app).error(), "unknown tool: nope");
}

TEST(McpCollections, LookupAndLooseMatch) {
  testkit::TestVault v;
  // Folder 5 is named like a number to tell names from ids, 2 and 3 cover both forms of an absent
  // uid, and 6 and 7 differ only in letter case to make a name ambiguous.
  v.exec("INSERT INTO folders (id, name, uid) VALUES (1, 'Dark', 'c-0000000000000001'), (2, 'Dark Mode', NULL), "
         "(3, 'Darkroom', ''), (4, 'Dark Futurism', 'c-0000000000000004'), (5, '12', NULL), (6, 'blue', NULL), "
         "(7, 'BLUE', NULL)");
  v.exec("INSERT INTO tags (id, name) VALUES (9, 'blue')");

  auto named = [&](const Json& value) {
    auto r = mcp::resolve_collection(v.state, value);
    return r ? "#" + std::to_string(r->id) + " " + r->name : r.error();
  };
  // The JSON type decides: the string "12" finds the folder of that name, the number 12 is looked
  // up as an id and finds none.
  EXPECT_EQ(named(Json("12")), "#5 12");
  EXPECT_EQ(named(Json(12)), "no collection with id 12");
  EXPECT_EQ(named(Json(4)), "#4 Dark Futurism");
  EXPECT_EQ(named(Json(12.5)), "collection: name or id required");
  EXPECT_EQ(named(Json("  ")), "collection: name or id required");
  EXPECT_EQ(named(Json(nullptr)), "collection: name or id required");
  EXPECT_EQ(named(Json(" dark ")), "#1 Dark");
  EXPECT_EQ(named(Json("Blue")), "2 collections are named \"Blue\": use the id (list_collections)");
  EXPECT_EQ(named(Json("Grey")), "no collection named \"Grey\" (use list_collections)");

  EXPECT_EQ(mcp::folder_uid(v.state, 1).value(), "c-0000000000000001");
  EXPECT_EQ(mcp::folder_uid(v.state, 2).error(), "collection 2 has no uid");
  EXPECT_EQ(mcp::folder_uid(v.state, 3).error(), "collection 3 has no uid");

  EXPECT_EQ(mcp::tag_id(v.state, " Blue "), 9);
  EXPECT_EQ(mcp::tag_id(v.state, "green"), std::nullopt);

  // The text before the bar is the matched name and the text after it the note, so a leading bar
  // means a note without a match.
  auto match = [&](std::string_view typed) {
    auto m = mcp::match_collections(v.state, typed);
    return m ? m->name + "|" + m->note : std::string("<none>");
  };
  // A full name wins over longer names that start with it. Those go into the note by name, not by
  // id: Dark Futurism (4) comes before Dark Mode (2).
  EXPECT_EQ(match("dark"),
            "Dark| Claude Code passes only the first word of an argument, and these collections start with it too: "
            "\"Dark Futurism\", \"Dark Mode\", \"Darkroom\". If I may have meant one of them, ask me before starting.");
  EXPECT_EQ(match("dar"), "|I typed \"dar\", which starts the names of these collections: \"Dark\", \"Dark "
                          "Futurism\", \"Dark Mode\", \"Darkroom\". Ask me which one I mean, or whether I meant an idea.");
  // A beginning that fits one name only counts as a match and needs no note.
  EXPECT_EQ(match("darkr"), "Darkroom|");
  EXPECT_EQ(match("dark_futurism"), "Dark Futurism|");
  EXPECT_EQ(match("zzz"), "<none>");
  // A second name of the same normal form is neither the match nor a near name.
  v.exec("INSERT INTO folders (id, name) VALUES (8, 'dark-mode')");
  EXPECT_EQ(match("dark_mode"), "Dark Mode|");
}

}  // namespace
