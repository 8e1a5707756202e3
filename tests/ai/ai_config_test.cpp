// The AI settings, the connection test and the chat framing, against the
// scripted loopback stand-in of the API and an in-memory keyring.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "ai/ai.hpp"
#include "base/util.hpp"
#include "ai_fake.hpp"
#include "platform/keyring.hpp"
#include "testkit.hpp"

namespace {

using testkit::TempDir;
namespace fs = std::filesystem;

// Runs the AI settings functions, the connection test and the text helpers for replies, and
// compares their exact output. Config gives each test its own folder and an in-memory keyring.
// Tests either save through save_ai_config or put raw text in the settings file with write, then
// read back through load_config and get_ai_config. The keyring store is switched by free functions
// and not held by the fixture, so SetUp turns it on before any settings call and TearDown turns it
// off again.
struct Config : ::testing::Test {
  TempDir tmp;
  AppState state;
  void SetUp() override {
    // Must come before any save or load, which would otherwise go to the desktop keyring of
    // whoever runs the tests.
    keyring::use_memory_store(true);
    state.config = tmp / "config";
  }
  void TearDown() override { keyring::use_memory_store(false); }
  fs::path file() const { return ai::config_file(state.config); }
  // Goes around save_ai_config, so that a test can plant text the saver would not produce, such as
  // "{" or a member given twice. SetUp only sets the path, so the folder is made here.
  void write(const std::string& text) {
    fs::create_directories(state.config);
    testkit::write(file(), text);
  }
};

TEST_F(Config, SaveWritesTheExactFileWithoutTheKeyAndOnlyForTheOwner) {
  // The key is trimmed, while a blank address and an empty model are replaced by the defaults that
  // the expected text below shows.
  ASSERT_TRUE(ai::save_ai_config(state, "  sk-1  ", "  ", "", true));
  EXPECT_EQ(testkit::read(file()),
            "{\n  \"api_key\": \"\",\n  \"auto\": true,\n  \"base_url\": \"https://api.openai.com/v1\",\n"
            "  \"model\": \"gpt-4o-mini\"\n}");
  // stat also returns the file type in st_mode, so the mask keeps only the permission bits: 0600,
  // read and write for the owner.
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file above holds an empty api_key because the key lives here. The lookup has two layers:
  // an outer result for the keyring itself and an inner optional for the item.
  EXPECT_EQ(*keyring::get("Corvane AI", "api_key").value(), "sk-1");
  auto loaded = ai::load_config(file());
  ASSERT_TRUE(loaded) << loaded.error();
  // The loaded key can only come from the keyring, as the file's own member is empty.
  EXPECT_EQ(loaded->api_key, "sk-1");
  EXPECT_TRUE(ai::ai_config_present(state));

  // A blank key deletes the item, and every AI operation then asks for one.
  ASSERT_TRUE(ai::save_ai_config(state, " ", "http://127.0.0.1:1/v1/", " llava ", false));
  // value() requires that the lookup itself worked, so this tells a deleted item from a keyring
  // that failed.
  EXPECT_FALSE(keyring::get("Corvane AI", "api_key").value().has_value());
  EXPECT_EQ(ai::load_config(file()).error(), "AI key not configured (see Settings).");
  EXPECT_FALSE(ai::ai_config_present(state));
  // The address is stored as typed, with its last slash. Slashes are cut when a request is made,
  // as the connection test checks.
  EXPECT_NE(testkit::read(file()).find("\"base_url\": \"http://127.0.0.1:1/v1/\""), std::string::npos);
}

TEST_F(Config, AFailingKeyringSavesNothingAndKeepsTheFile) {
  // Valid settings from before the save. Their short values differ from the defaults, so any
  // rewrite would show in the last comparison.
  write(R"({"api_key":"","auto":false,"base_url":"b","model":"m"})");
  // The second argument makes the memory store fail with this text, which must come back at the
  // end of the save's error.
  keyring::use_memory_store(true, "keyring unavailable");
  auto r = ai::save_ai_config(state, "sk-2", "", "", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not save the password in the keyring: keyring unavailable");
  EXPECT_EQ(testkit::read(file()), R"({"api_key":"","auto":false,"base_url":"b","model":"m"})");
}

// load_config serves the AI operations and refuses a bad file with a reason, while get_ai_config
// fills the form and falls back member by member. For {"model":"a","model":"b"} the first reports
// the duplicate and the second shows b.
TEST_F(Config, TheTwoReadersTreatAFileAsTheirTablesSay) {
  struct Case {
    const char* name;
    const char* text;         // nullptr: no file
    const char* keyring_key;  // nullptr: no item
    // Matched as a prefix, so an error can go on with the parser's own words. "k||" fits "k|||0"
    // and thereby requires that an empty address stays empty instead of becoming the default.
    const char* load;         // load_config: "key|base|model|auto" or the error's start
    const char* form;         // get_ai_config: "key|base|model|auto"
  };
  // Written as D in the table. show() makes the same swap on the results, so both sides can be
  // compared as text.
  const std::string D = "https://api.openai.com/v1";
  const Case cases[] = {
      {"no file", nullptr, "k", "AI key not configured (see Settings).", "k|D|gpt-4o-mini|0"},
      {"not JSON", "{", "k", "invalid ai.json: ", "k|D|gpt-4o-mini|0"},
      {"not an object", "[1]", "k", "invalid ai.json: expected an object", "k|D|gpt-4o-mini|0"},
      {"no model", R"({"base_url":"b"})", "k", "invalid ai.json: missing field `model`", "k|b|gpt-4o-mini|0"},
      {"no base", R"({"model":"m"})", "k", "k|D|m|0", "k|D|m|0"},
      {"empty base and model", R"({"base_url":"","model":""})", "k", "k||", "k|D|gpt-4o-mini|0"},
      {"wrong type", R"({"model":"m","auto":"yes"})", "k", "invalid ai.json: `auto`", "k|D|m|0"},
      {"model twice", R"({"model":"a","model":"b"})", "k", "invalid ai.json: duplicate field `model`", "k|D|b|0"},
      {"legacy key", R"({"api_key":"old","model":"m","auto":true})", nullptr, "old|D|m|1", "old|D|m|1"},
      {"keyring wins", R"({"api_key":"old","model":"m"})", "new", "new|D|m|0", "new|D|m|0"},
      {"blank key", R"({"api_key":"  ","model":"m"})", nullptr, "AI key not configured (see Settings).",
       "  |D|m|0"},
      {"other members ignored", R"({"model":"m","x":[1]})", "k", "k|D|m|0", "k|D|m|0"},
  };
  auto show = [&](const ai::AiConfig& c) {
    std::string base = c.base_url == D ? "D" : c.base_url;
    return c.api_key + "|" + base + "|" + c.model + "|" + (c.automatic ? "1" : "0");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(file(), ec);
    if (c.text) write(c.text);
    // Both branches set the keyring for this row, as an item left by the row before would hide a
    // key kept in the file.
    if (c.keyring_key) ASSERT_TRUE(keyring::set("Corvane AI", "api_key", c.keyring_key));
    else ASSERT_TRUE(keyring::remove("Corvane AI", "api_key"));
    auto loaded = ai::load_config(file());
    std::string got = loaded ? show(*loaded) : loaded.error();
    EXPECT_TRUE(got.starts_with(c.load)) << got;
    EXPECT_EQ(show(ai::get_ai_config(state)), c.form);
  }
}

// Adds a scripted server and an HTTP client, made anew for each test, so the request list starts
// empty.
struct Connection : Config {
  aifake::Server api;
  // Short waits, so that the silent server is given up on quickly.
  net::Client client = net::build("Corvane-test", std::chrono::milliseconds(2000), std::chrono::milliseconds(400));
};

TEST_F(Connection, AnswersWithTheSentencesOfTheSettingsPage) {
  struct Case {
    const char* name;
    aifake::Reply reply;
    // Matched from start to end with regex_match, so extra text fails too. The elapsed time varies
    // and is left open as digits with one decimal.
    const char* want;  // a regular expression over the whole answer
  };
  // Longer than the answer may quote. The part before the x's has 51 characters and the pattern
  // wants 109 more, so the quoted body ends after 160.
  const std::string html = "<html><head><title>Bad gateway</title></head><body>" + std::string(200, 'x') + "</body>";
  const Case cases[] = {
      {"success", {200, R"({"model":"m-1","choices":[]})"}, R"(Connected\. m-1 answered in \d+\.\d s\.)"},
      {"success without a model", {200, R"({"choices":[]})"}, R"(Connected\. typed answered in \d+\.\d s\.)"},
      {"not JSON", {200, "hello", "text/plain"}, R"(The answer is not the OpenAI format this API expects\.)"},
      {"refused key", {401, R"({"error":{"message":"  Incorrect API key provided.  "}})"},
       R"(The key was refused\. HTTP 401: Incorrect API key provided\.)"},
      {"forbidden", {403, R"({"error":{"message":"no"}})"}, R"(The key was refused\. HTTP 403: no)"},
      {"not found", {404, "missing", "text/plain"}, R"(The model or the endpoint was not found\. HTTP 404: missing)"},
      {"rate limit", {429, R"({"error":{"message":"quota"}})"}, R"(Rate limit or no credit on this key\. HTTP 429: quota)"},
      {"server error page", {500, html, "text/html"},
       R"(The provider answered with an error\. HTTP 500: <html><head><title>Bad gateway</title></head><body>x{109})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api.script([&](const aifake::Request&) { return c.reply; });
    // "typed" is the model asked for. The success sentence names the model in the reply and falls
    // back to this one when the reply has none.
    auto r = ai::test_connection(client, "sk-1", api.base() + "//", "typed");
    const std::string got = r ? *r : r.error();
    EXPECT_TRUE(std::regex_match(got, std::regex(c.want))) << got;
    // The case name decides the expected kind of result: names that begin with "success" must give
    // a value, the others an error.
    EXPECT_EQ(bool(r), std::string(c.name).starts_with("success"));
  }
  // The trailing slashes went before the path; the body asks for one word.
  const auto sent = api.requests().back();
  EXPECT_EQ(sent.path, "/v1/chat/completions");
  EXPECT_EQ(sent.authorization, "Bearer sk-1");
  EXPECT_EQ(sent.body,
            R"({"max_completion_tokens":5,"messages":[{"content":"Reply with the single word OK.","role":"user"}],)"
            R"("model":"typed"})");
}

TEST_F(Connection, TellsAnUnreachableServerFromASilentOneAndNeedsAKeyOnlyForTheDefault) {
  int closed_port = 0;
  {
    // Takes a port and gives it up at the end of the block, so that the address below is well
    // formed but has no listener.
    aifake::Server gone;
    closed_port = gone.port();
  }
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port) + "/v1";
  EXPECT_EQ(ai::test_connection(client, "k", closed, "").error(),
            "Could not reach " + closed + ". Check the endpoint, or that your local server is running.");

  // The reply is held back for 1500 ms. Of the client's two limits only the 400 ms one is shorter,
  // so that one ends the wait.
  api.script([](const aifake::Request&) { return aifake::Reply{200, "{}", "application/json", 1500}; });
  EXPECT_EQ(ai::test_connection(client, "k", api.base(), "").error(), api.base() + " did not answer in time.");

  const size_t before = api.requests().size();
  // A blank address means the default service, which needs a key, so the call stops before
  // anything is sent.
  EXPECT_EQ(ai::test_connection(client, "  ", "", "").error(), "Paste your API key first.");
  EXPECT_EQ(api.requests().size(), before);
  // A local server needs no key: the request goes out with an empty bearer.
  api.script([](const aifake::Request&) { return aifake::Reply{200, "{}"}; });
  EXPECT_TRUE(ai::test_connection(client, "", api.base(), ""));
  EXPECT_EQ(api.requests().back().authorization, "Bearer");  // the server trims the trailing space
}

TEST(Framing, ReasonPhrasesFencesAndStrictParsing) {
  EXPECT_EQ(util::http_reason_phrase(401), "Unauthorized");
  EXPECT_EQ(util::http_reason_phrase(429), "Too Many Requests");
  EXPECT_EQ(util::http_reason_phrase(599), "<unknown status code>");
  // Input and expected text. In the second pair both opening fences touch and go. Once the last
  // closing fence is cut, the text ends in a space, so the other closing fence stays.
  const std::pair<const char*, const char*> fences[] = {
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"  ```json```json {} ``` ``` ", "{} ```"},  // trailing fences go only when they end the text
      {"```\n[]\n```", "[]"},
      {"plain", "plain"},
  };
  for (auto [in, out] : fences) EXPECT_EQ(ai::cut_fences(in), out) << in;
  // A name given twice is refused at any depth, here inside "a". The next line shows that the same
  // name in two separate objects is fine.
  EXPECT_FALSE(ai::parse_strict(R"({"a":{"b":1,"b":2}})"));
  EXPECT_TRUE(ai::parse_strict(R"({"a":{"b":1},"c":{"b":2}})"));
  EXPECT_FALSE(ai::parse_strict(R"({"a":1} and more)"));
}

// Run by tests/scripts/ai_keyring.sh inside a private session bus with an
// unlocked keyring; skipped elsewhere.
TEST(KeyringBus, StoresTrimmedDeletesBlankAndNeverWritesTheKeyWithoutABus) {
  // The value picks the half to run: "bus" expects a working keyring, and anything else expects
  // the save to fail. The memory store is not turned on here, so the calls reach the real one.
  const char* mode = std::getenv("CORVANE_KEYRING_TEST");
  if (!mode) GTEST_SKIP() << "needs tests/scripts/ai_keyring.sh";
  TempDir tmp;
  AppState state;
  state.config = tmp / "config";
  if (std::string(mode) == "bus") {
    ASSERT_TRUE(ai::save_ai_config(state, "  sk-1  ", "", "", false));
    EXPECT_EQ(*keyring::get("Corvane AI", "api_key").value(), "sk-1");
    EXPECT_EQ(ai::get_ai_config(state).api_key, "sk-1");
    ASSERT_TRUE(ai::save_ai_config(state, "", "", "", false));
    EXPECT_FALSE(keyring::get("Corvane AI", "api_key").value().has_value());
  } else {
    // With no keyring to take it, the key must be refused and not fall back to the settings file.
    auto r = ai::save_ai_config(state, "sk-secret", "", "", false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Could not save the password in the keyring: ")) << r.error();
    // Nothing holds the key under the configuration folder.
    for (const auto& e : fs::recursive_directory_iterator(state.config))
      if (e.is_regular_file()) {
        EXPECT_EQ(testkit::read(e.path()).find("sk-secret"), std::string::npos);
      }
  }
}

}  // namespace
