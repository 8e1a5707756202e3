// The dispatcher: lookup, argument decoding and its error texts, running order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "app/addons.hpp"
#include "app/command_bind.hpp"
#include "store/db.hpp"
#include "store/library_settings.hpp"
#include "store/settings.hpp"
#include "app/shellcmd.hpp"
#include "app/commands.hpp"
#include "app/recording_app.hpp"
#include "testkit.hpp"

namespace {

namespace fs = std::filesystem;
using commands::Answer;
using commands::Call;
using commands::Payload;

// Dispatches and waits for the one answer; nullopt when the name is unknown.
std::optional<Answer> call(App& app, std::string name, std::string_view json) {
  auto payload = Payload::parse(json);
  EXPECT_TRUE(payload.has_value()) << json;
  // Shared with the callback, so the promise stays alive for an answer that arrives on another
  // thread or after this function has returned early.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  bool found = commands::dispatch(app, Call{name, std::move(*payload)}, [promise](Answer a) { promise->set_value(std::move(a)); });
  if (!found) return std::nullopt;
  // A late answer is recorded as a failure here, but the test does not stop: get() below goes on
  // waiting for it.
  EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return future.get();
}

// Folds the three outcomes into one string: unknown name, success with its JSON between "<ok " and
// ">", or the bare error text. Tables can then compare a single value.
std::string error_of(App& app, std::string name, std::string_view json) {
  auto a = call(app, name, json);
  if (!a) return "<not found>";
  if (*a) return "<ok " + a->value().dump() + ">";
  return a->error();
}

// An app with the state that library commands ask for. Just the two paths are set, both inside the
// temporary folder; a test that needs a catalog puts `db` in itself.
struct StateApp {
  testkit::TempDir dir;
  RecordingApp app;
  StateApp() {
    auto st = std::make_shared<AppState>();
    st->root = dir / "vault";
    st->config = dir / "config";
    app.manage(st);
  }
};

// A different case, a trailing space and a mere prefix all miss. The last check shows that a key
// the command does not know is ignored and not refused.
TEST(Commands, NamesMatchExactly) {
  StateApp s;
  EXPECT_FALSE(call(s.app, "Take_notice", "{}"));
  EXPECT_FALSE(call(s.app, "take_notice ", "{}"));
  EXPECT_FALSE(call(s.app, "take", "{}"));
  EXPECT_EQ(commands::not_found("Take_notice"), "Command Take_notice not found");
  EXPECT_TRUE(call(s.app, "take_notice", "{\"ignored\": 1}").value().has_value());
}

// The lookup first refuses names outside the table's length window; a window
// narrower than the table would answer "not found" for a command that exists.
TEST(Commands, EveryNameOfTheTableIsFound) {
  const auto names = commands::names();
  ASSERT_FALSE(names.empty());
  for (std::string_view name : names) EXPECT_TRUE(commands::known(name)) << name;
  // Compares lengths, not letters, because the two names wanted are the ones at the edges of the
  // length window.
  auto by_size = [](std::string_view a, std::string_view b) { return a.size() < b.size(); };
  const std::string_view shortest = *std::min_element(names.begin(), names.end(), by_size);
  const std::string_view longest = *std::max_element(names.begin(), names.end(), by_size);
  // One character past the longest name and one short of the shortest: the nearest lengths outside
  // the window on either side.
  EXPECT_FALSE(commands::known(std::string(longest) + "s"));
  EXPECT_FALSE(commands::known(shortest.substr(0, shortest.size() - 1)));
  EXPECT_FALSE(commands::known(""));
}

TEST(Commands, ArgumentErrors) {
  StateApp s;
  // The text has two layers: a fixed frame naming the argument and the command, then the reason
  // from the decoder. For a struct argument the frame names the whole argument, `addons`, and the
  // field appears in the reason at most.
  struct Case {
    const char* name;
    const char* payload;
    const char* error;
  } cases[] = {
      {"qa_result", R"({"id": "1", "ok": true, "value": "v"})",
       "invalid args `id` for command `qa_result`: invalid type: string \"1\", expected u64"},
      {"qa_result", R"({"id": 12.0, "ok": true, "value": "v"})",
       "invalid args `id` for command `qa_result`: invalid type: floating point `12.0`, expected u64"},
      {"qa_result", R"({"id": -1, "ok": true, "value": "v"})",
       "invalid args `id` for command `qa_result`: invalid value: integer `-1`, expected u64"},
      {"qa_result", R"({"ok": true, "value": "v"})",
       "invalid args `id` for command `qa_result`: command qa_result missing required key id"},
      // The first failing argument in declaration order wins.
      {"qa_result", R"({"id": 1, "ok": 1, "value": 2})",
       "invalid args `ok` for command `qa_result`: invalid type: integer `1`, expected a boolean"},
      {"dev_log", R"({"line": 5})", "invalid args `line` for command `dev_log`: invalid type: integer `5`, expected a string"},
      {"dev_log", R"({"line": null})", "invalid args `line` for command `dev_log`: invalid type: null, expected a string"},
      {"set_addons", R"({"addons": {"links": true, "articles": true, "visual": true}})",
       "invalid args `addons` for command `set_addons`: missing field `curator`"},
      {"set_addons", R"({"addons": {"links": true, "articles": "yes", "visual": true, "curator": true}})",
       "invalid args `addons` for command `set_addons`: invalid type: string \"yes\", expected a boolean"},
      {"set_addons", R"({"addons": {"links": true, "links": false, "articles": true, "visual": true, "curator": true}})",
       "invalid args `addons` for command `set_addons`: duplicate field `links`"},
      {"set_addons", R"({"addons": [true]})",
       "invalid args `addons` for command `set_addons`: invalid type: sequence, expected struct Addons"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(s.app, c.name, c.payload), c.error) << c.payload;
  // The same command with well-formed arguments, to show that the refusals above come from the
  // values and not from the command.
  EXPECT_EQ(error_of(s.app, "qa_result", R"({"id": 12, "ok": true, "value": "v"})"), "<ok null>");
}

// A refused value comes back quoted in part only: the first 200 characters and
// "…", whatever its size (in process the transport's 16 MiB bound is not in the way).
TEST(Commands, RefusedValuesAreQuotedInPart) {
  StateApp s;
  std::string shown;
  // Two bytes per letter in UTF-8, so a limit counted in bytes would cut after 100 letters and
  // fail the comparison.
  for (int i = 0; i < 200; ++i) shown += "\u00fc";
  std::string value;
  for (int i = 0; i < 3'000'000; ++i) value += "\u00fc";  // 6 MB of JSON text
  EXPECT_EQ(error_of(s.app, "dev_log", R"({"line": 5})"),
            "invalid args `line` for command `dev_log`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(error_of(s.app, "qa_result", R"({"id": ")" + value + R"(", "ok": true, "value": "v"})"),
            "invalid args `id` for command `qa_result`: invalid type: string \"" + shown + "\u2026\", expected u64");
  // Exactly 200 characters is the edge: the value is quoted whole and gets no ellipsis.
  EXPECT_EQ(error_of(s.app, "qa_result", R"({"id": ")" + shown + R"(", "ok": true, "value": "v"})"),
            "invalid args `id` for command `qa_result`: invalid type: string \"" + shown + "\", expected u64");
}

// The bound every transport checks before it parses a call: 16 MiB of
// arguments, none for the three commands that carry a file's bytes.
TEST(Commands, ArgumentBoundsExceptTransfers) {
  // Walks the whole table, so a new command has the 16 MiB bound unless its name is added to the
  // exceptions here as well.
  for (std::string_view name : commands::names()) {
    const bool transfer = name == "drop_append" || name == "import_clipboard_image" || name == "import_dropped_file";
    EXPECT_EQ(commands::argument_limit(name), transfer ? std::nullopt : std::optional<size_t>(16u << 20)) << name;
  }
  // A name outside the table gets the ordinary bound, so a transport can ask before it knows
  // whether the command exists.
  EXPECT_EQ(commands::argument_limit("no_such_command"), std::optional<size_t>(16u << 20));
  EXPECT_EQ(commands::too_large("add_tag", 17825818),
            "The arguments of add_tag are too large (17825818 bytes); at most 16 MiB are accepted.");
}

// dev_log gets as far as its arguments without any state, and a bytes payload has no keys to look
// in. take_notice fails for want of state, while display_count needs none and answers.
TEST(Commands, BytesPayloadAndMissingState) {
  RecordingApp app;
  auto promise = std::make_shared<std::promise<Answer>>();
  auto f = promise->get_future();
  ASSERT_TRUE(commands::dispatch(app, Call{"dev_log", Payload::bytes("xx")}, [promise](Answer a) { promise->set_value(a); }));
  EXPECT_EQ(f.get().error(),
            "invalid args `line` for command `dev_log`: command dev_log expected a value for key line but the IPC call "
            "used a bytes payload");
  // Compares the beginning only, so the rest of the message can change without breaking the test.
  EXPECT_TRUE(error_of(app, "take_notice", "{}").starts_with("state not managed for field `state` on command `take_notice`"));
  EXPECT_EQ(error_of(app, "display_count", "{}"), "<ok 1>");
}

// While start-up reads a new vault, the page's calls for the library wait and
// are answered once the state exists; calls that need no state answer at once.
TEST(Commands, CallsNeedingStateWaitForStartUp) {
  RecordingApp app;
  // Has to come before the dispatch: without the hold, take_notice would be refused at once for
  // its missing state, as in the test above.
  commands::hold_until_started();
  auto promise = std::make_shared<std::promise<Answer>>();
  auto held = promise->get_future();
  ASSERT_TRUE(commands::dispatch(app, Call{"take_notice", *Payload::parse("{}")},
                                 [promise](Answer a) { promise->set_value(std::move(a)); }));
  EXPECT_EQ(error_of(app, "display_count", "{}"), "<ok 1>");
  // Still unanswered after 200 ms, and display_count was answered in the meantime, so the held
  // call does not block the others.
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

  testkit::TempDir dir;
  auto st = std::make_shared<AppState>();
  st->root = dir / "vault";
  st->config = dir / "config";
  *st->notice.lock() = "hello";
  // The state is managed, with its notice already set, before the held calls are released. In the
  // other order take_notice would run without the state it waited for.
  app.manage(st);
  commands::release_held(app);
  ASSERT_EQ(held.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto answer = held.get();
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->dump(), "\"hello\"");
}

// The switches are globals, so their values outlast this test. Links and curator change together
// in both calls, so the menu item's `enabled` is not pinned to either one of them.
TEST(Commands, AddonsSwitchesAndMenu) {
  StateApp s;
  EXPECT_EQ(error_of(s.app, "set_addons", R"({"addons": {"links": false, "articles": true, "visual": true, "curator": false, "agent": true}})"), "<ok null>");
  EXPECT_FALSE(addons::LINKS.load());
  EXPECT_FALSE(addons::CURATOR.load());
  EXPECT_TRUE(addons::AGENT.load());
  EXPECT_EQ(s.app.calls_named("set_menu_item").back()["enabled"], false);
  // An unknown field such as `other` is passed over, and `agent` may be left out, unlike
  // `curator`, whose absence is an error in ArgumentErrors.
  EXPECT_EQ(error_of(s.app, "set_addons", R"({"addons": {"links": true, "articles": true, "visual": true, "curator": true, "other": 1}})"), "<ok null>");
  EXPECT_FALSE(addons::AGENT.load());  // absent counts as off
  EXPECT_TRUE(addons::CURATOR.load());
  EXPECT_EQ(s.app.calls_named("set_menu_item").back()["enabled"], true);
}

// A task body that waits until the test lets it finish.
std::promise<void>* g_release = nullptr;
// A command body is a plain function and cannot capture the test's promise, hence the global
// pointer. get_future may be called once per promise, so one release serves one run.
std::string slow_probe() {
  g_release->get_future().wait();
  return "slow done";
}
// Not part of the command table, so the test starts it with run_entry; dispatch would not find the
// name.
constexpr commands::Entry kSlow = commands::command<&slow_probe>("slow_probe", commands::Runs::Task);

TEST(Commands, SlowTaskDoesNotHoldUpNowCommands) {
  StateApp s;
  std::promise<void> release;
  g_release = &release;
  auto slow = std::make_shared<std::promise<Answer>>();
  auto slow_answer = slow->get_future();
  // Returns while the body still waits. If the task ran on this thread, the test would hang here,
  // since the release comes further down.
  commands::run_entry(s.app, kSlow, Call{"slow_probe", Payload()}, [slow](Answer a) { slow->set_value(std::move(a)); });

  // Now commands answer while the task runs, one after the other in arrival order.
  std::mutex m;
  std::vector<int> order;
  std::promise<void> all;
  constexpr int kCalls = 40;
  for (int i = 0; i < kCalls; ++i) {
    std::string json = "{\"id\": " + std::to_string(i) + ", \"ok\": true, \"value\": \"v\"}";
    // The callbacks refer to locals of this test, so it must see all 40 answers before it can
    // leave normally; `i` is copied because it changes with each round.
    ASSERT_TRUE(commands::dispatch(s.app, Call{"qa_result", std::move(*Payload::parse(json))}, [&, i](Answer a) {
      EXPECT_TRUE(a.has_value());
      std::lock_guard g(m);
      order.push_back(i);
      // Checked under the lock right after the push, so exactly one callback sees the size reach
      // 40 and the promise is set once.
      if (order.size() == kCalls) all.set_value();
    }));
  }
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // A wait of zero just looks: the task is still blocked although all 40 calls have been answered.
  EXPECT_EQ(slow_answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(order[i], i);
  release.set_value();
  // Waiting for the answer also keeps `release` alive until the task is done with it; `g_release`
  // points at a local of this test.
  EXPECT_EQ(slow_answer.get().value(), "slow done");
}

// A body with an optional and a list argument, bound the way the table binds.
std::string optional_probe(std::optional<int64_t> parent, std::vector<std::string> names) {
  // Puts both arguments into one short text: parent 3 with one name gives "3:1", no parent and no
  // names "none:0".
  return (parent ? std::to_string(*parent) : "none") + ":" + std::to_string(names.size());
}
// The trailing strings are the payload keys in parameter order. Errors name the key, `parentId`,
// and not the C++ parameter `parent`.
constexpr commands::Entry kOptional =
    commands::command<&optional_probe>("optional_probe", commands::Runs::Now, "parentId", "names");

std::string run_probe(App& app, std::string_view json) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto f = promise->get_future();
  // The parsed payload is used unchecked, so `json` has to be valid JSON.
  commands::run_entry(app, kOptional, Call{"optional_probe", std::move(*Payload::parse(json))},
                      [promise](Answer a) { promise->set_value(std::move(a)); });
  Answer a = f.get();
  return a ? a->dump() : a.error();
}

// Null and a missing key both mean "none" for the optional, but a value of the wrong type is still
// refused. The list must be present, and one bad element refuses the whole list.
TEST(Commands, OptionalAndListArguments) {
  RecordingApp app;
  EXPECT_EQ(run_probe(app, R"({"parentId": null, "names": []})"), "\"none:0\"");
  EXPECT_EQ(run_probe(app, R"({"names": ["a", "b"]})"), "\"none:2\"");
  EXPECT_EQ(run_probe(app, R"({"parentId": 3, "names": ["a"]})"), "\"3:1\"");
  EXPECT_EQ(run_probe(app, R"({"parentId": "3", "names": []})"),
            "invalid args `parentId` for command `optional_probe`: invalid type: string \"3\", expected i64");
  EXPECT_EQ(run_probe(app, R"({"parentId": 1, "names": ["a", 2]})"),
            "invalid args `names` for command `optional_probe`: invalid type: integer `2`, expected a string");
  EXPECT_EQ(run_probe(app, R"({"parentId": 1, "names": "a"})"),
            "invalid args `names` for command `optional_probe`: invalid type: string \"a\", expected a sequence");
  EXPECT_EQ(run_probe(app, R"({"parentId": 1})"),
            "invalid args `names` for command `optional_probe`: command optional_probe missing required key names");
}

template <typename T>
std::string decode(std::string_view json) {
  // The payload is kept in a local because ArgValue is given a pointer to it for the decoding.
  auto p = Payload::parse(json);
  auto r = commands::Arg<T>::decode(commands::ArgValue(p->json(), &*p));
  return r ? "ok" : r.error();
}

// "Invalid value" is for an integer outside the range, such as 256 for u8 or 2^63 for i64;
// "invalid type" is for another kind of JSON. 1e3 counts as floating point although it is whole,
// while a double accepts the integer 12.
TEST(Commands, NumberRanges) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {decode<int64_t>("9223372036854775807"), "ok"},
      {decode<int64_t>("9223372036854775808"), "invalid value: integer `9223372036854775808`, expected i64"},
      {decode<int64_t>("1e3"), "invalid type: floating point `1000.0`, expected i64"},
      {decode<uint64_t>("18446744073709551615"), "ok"},
      {decode<uint32_t>("4294967295"), "ok"},
      {decode<uint32_t>("4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {decode<uint8_t>("255"), "ok"},
      {decode<uint8_t>("256"), "invalid value: integer `256`, expected u8"},
      {decode<uint8_t>("-1"), "invalid value: integer `-1`, expected u8"},
      {decode<double>("12"), "ok"},
      {decode<double>("\"1\""), "invalid type: string \"1\", expected f64"},
      {decode<float>("null"), "invalid type: null, expected f32"},
      {decode<bool>("0"), "invalid type: integer `0`, expected a boolean"},
      {decode<int64_t>("1.5"), "invalid type: floating point `1.5`, expected i64"},
      {decode<int64_t>("{}"), "invalid type: map, expected i64"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ShellCommands, OpenExternalAddresses) {
  // The accepted rows show the address normalised before it is opened: outer blanks cut, inner
  // ones turned into %20, scheme and host in lower case, port 80 dropped for http, an empty path
  // made "/". Text that does not parse as an address gets one message, a parsed address with
  // another scheme gets the other.
  struct Case {
    const char* url;
    const char* opened;  // nullptr: refused with `error`
    const char* error;
  } cases[] = {
      {"  https://example.com/a b?q=1 2#x y  ", "https://example.com/a%20b?q=1%202#x%20y", nullptr},
      {"HTTPS://Example.COM", "https://example.com/", nullptr},
      {"http://example.com:80/x", "http://example.com/x", nullptr},
      {"mailto:someone@example.com", "mailto:someone@example.com", nullptr},
      {"x-apple.systempreferences:com.apple.preference", "x-apple.systempreferences:com.apple.preference", nullptr},
      {"hello", nullptr, "This is not a web address."},
      {"", nullptr, "This is not a web address."},
      {"   ", nullptr, "This is not a web address."},
      {"http://", nullptr, "This is not a web address."},
      {"http://exa mple.com/", nullptr, "This is not a web address."},
      {"1http://example.com", nullptr, "This is not a web address."},
      {"file:///etc/passwd", nullptr, "Only web links can be opened."},
      {"javascript:alert(1)", nullptr, "Only web links can be opened."},
      {"FILE:///tmp", nullptr, "Only web links can be opened."},
  };
  for (const auto& c : cases) {
    // A new app for each address, so the count of recorded opens belongs to this one alone.
    StateApp s;
    auto& app = s.app;
    auto r = shellcmd::open_external(app, *app.state(), c.url);
    auto opened = app.calls_named("open_uri");
    if (c.opened) {
      EXPECT_TRUE(r.has_value()) << c.url;
      ASSERT_EQ(opened.size(), 1u) << c.url;
      EXPECT_EQ(opened[0]["uri"], c.opened) << c.url;
    } else {
      EXPECT_EQ(r.error(), c.error) << c.url;
      EXPECT_TRUE(opened.empty()) << c.url;
    }
  }
  StateApp failing;
  // When the desktop itself fails to open the address, its message reaches the caller unchanged.
  failing.app.script_open_failure("No application can open it");
  EXPECT_EQ(shellcmd::open_external(failing.app, *failing.app.state(), "https://example.com").error(), "No application can open it");
}

// A path opens only as the canonical stored original of a PDF item of the open
// vault; a link, "..", a folder, another item's file or a file outside the vault
// is refused before anything is launched.
TEST(ShellCommands, OpenExternalTakesOnlyStoredPdfOriginals) {
  StateApp s;
  auto& st = *s.app.state();
  const fs::path root = st.root;
  const std::string pdf = "originals/ab/abababababababab.pdf";
  // Three real files: a PDF with an item, an image with an item, and a PDF that no item holds.
  // Each refusal below therefore has its own reason, not just a missing file.
  for (const char* rel : {"originals/ab/abababababababab.pdf", "originals/cd/cdcdcdcdcdcdcdcd.png", "originals/ef/efefefefefefefef.pdf"})
    testkit::write(root / rel, "%PDF-1.4");
  testkit::write(s.dir / "outside.pdf", "%PDF-1.4");
  // Two links in opposite directions: one lies in the vault and leads out of it, the other lies
  // outside and leads to the stored PDF. The target decides, not the place of the link.
  fs::create_symlink(s.dir / "outside.pdf", root / "originals/ab/link.pdf");
  fs::create_symlink(root / pdf, s.dir / "into.pdf");
  auto conn = db::open(s.dir / "catalog.db");
  ASSERT_TRUE(conn.has_value());
  // The third row claims a file outside the vault through "..", so being listed in the catalog is
  // not enough to open it.
  ASSERT_TRUE(conn->exec("INSERT INTO assets (hash, path, name, width, height, ratio) VALUES "
                         "('abababababababab', 'originals/ab/abababababababab.pdf', 'a', 1, 1, 1), "
                         "('cdcdcdcdcdcdcdcd', 'originals/cd/cdcdcdcdcdcdcdcd.png', 'c', 1, 1, 1), "
                         "('outside', '../outside.pdf', 'o', 1, 1, 1)")
                  .has_value());
  st.db = std::make_shared<db::Db>(std::move(*conn));

  // One expected address for all accepted spellings: what is launched is the resolved stored file,
  // not the path as it was typed.
  const std::string opened = shellcmd::file_uri((root / pdf).string());
  struct Case {
    std::string path;
    bool opens;
  } cases[] = {
      {(root / pdf).string(), true},
      {(root / "originals/ab/../ab/abababababababab.pdf").string(), true},
      {(s.dir / "into.pdf").string(), true},  // a link to the stored file is the stored file
      {(root / "originals/cd/cdcdcdcdcdcdcdcd.png").string(), false},
      {(root / "originals/ef/efefefefefefefef.pdf").string(), false},  // no item holds it
      {(root / "originals/ab/link.pdf").string(), false},
      {(s.dir / "outside.pdf").string(), false},
      {(root / "originals/ab/../../../outside.pdf").string(), false},
      {(root / "originals").string(), false},
      {(root / "originals/ab/missing.pdf").string(), false},
      {"/etc/passwd", false},
  };
  for (const auto& c : cases) {
    s.app.clear();
    auto r = shellcmd::open_external(s.app, st, c.path);
    auto calls = s.app.calls_named("open_uri");
    if (c.opens) {
      ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error();
      ASSERT_EQ(calls.size(), 1u) << c.path;
      EXPECT_EQ(calls[0]["uri"], opened) << c.path;
    } else {
      // A missing file, a folder and a file outside the vault share one text, so the answer does
      // not tell the caller which it was.
      EXPECT_EQ(r.error(), "This is not a web address.") << c.path;
      EXPECT_TRUE(calls.empty()) << c.path;
    }
  }
}

TEST(ShellCommands, RevealTakesAbsolutePathsAsFileUris) {
  RecordingApp app;
  // The blank, "#" and "%" become %20, %23 and %25. Left bare, "#" would start a fragment and "%"
  // an escape in the address.
  EXPECT_TRUE(shellcmd::reveal_in_finder(app, "/tmp/a b/-x#%.png").has_value());
  EXPECT_EQ(app.calls_named("show_in_file_manager").at(0)["uri"], "file:///tmp/a%20b/-x%23%25.png");
  // Looks like a command-line option, but is refused as any path without a leading slash is. The
  // count below stays at 1, so neither refusal reached the file manager.
  EXPECT_FALSE(shellcmd::reveal_in_finder(app, "--help").has_value());
  EXPECT_FALSE(shellcmd::reveal_in_finder(app, "relative/x").has_value());
  EXPECT_EQ(app.calls_named("show_in_file_manager").size(), 1u);
}

TEST(ShellCommands, SettingsSwitchesNoticeAndProbes) {
  StateApp s;
  auto& st = *s.app.state();
  EXPECT_FALSE(shellcmd::get_clip_watch(st));
  shellcmd::set_clip_watch(st, true);
  // Compares the whole object: setting one switch writes its own key and no defaults for the
  // others.
  EXPECT_EQ(library::read_settings(st.config), nlohmann::json({{"clip_watch", true}}));
  shellcmd::set_capture_keep_visible(st, true);
  EXPECT_TRUE(shellcmd::get_capture_keep_visible(st));
  // The text "true" is not a boolean, so the switch reads as off and is not converted.
  library::update_settings(st.config, [](nlohmann::json& j) { j["clip_watch"] = "true"; });
  EXPECT_FALSE(shellcmd::get_clip_watch(st));
  EXPECT_EQ(shellcmd::get_capture_shortcut(st), "CmdOrCtrl+Shift+M");

  *st.notice.lock() = "Hello.";
  EXPECT_EQ(error_of(s.app, "take_notice", "{}"), "<ok \"Hello.\">");
  // Taking the notice empties it, so the second call gets null.
  EXPECT_EQ(error_of(s.app, "take_notice", "{}"), "<ok null>");

  shellcmd::qa_result(7, true, "first");
  shellcmd::qa_result(7, false, "second");
  // Results are kept by id and the later one replaces the earlier: 7 ends as false with "second".
  EXPECT_EQ(qa::results().at(7), std::make_pair(false, std::string("second")));

  // The byte 0xff is not valid UTF-8 and cannot go into JSON as it is; the answer carries U+FFFD,
  // the bytes ef bf bd, in its place.
  st.root = std::string("/tmp/bad\xff");
  EXPECT_EQ(error_of(s.app, "library_root", "{}"), "<ok \"/tmp/bad\xef\xbf\xbd\">");
  EXPECT_EQ(error_of(s.app, "set_pending_import", R"({"path": "/x/y"})"), "<ok null>");
  EXPECT_EQ(library::read_settings(st.config)["pending_import"], "/x/y");
}

TEST(EndpointToken, MadeOnceKeptPrivateAndTrimmed) {
  testkit::TempDir dir;
  fs::path config = dir / "config";
  std::string token = settings::clip_token(config);
  EXPECT_EQ(token.size(), 24u);
  EXPECT_EQ(token.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  EXPECT_EQ(settings::clip_token(config), token);
  // The mask leaves the nine permission bits, and the comparison wants exactly 0600: read and
  // write for the owner, nothing for group or others.
  EXPECT_EQ(fs::status(config / "clip_token.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The file is read again on the next call, so an edited token takes effect. Its line feed is
  // cut, and a length other than 24 is accepted.
  testkit::write(config / "clip_token.txt", "abc\n");
  EXPECT_EQ(settings::clip_token(config), "abc");
  // A file of blanks counts as having no token: a new one is made and written back without a line
  // feed.
  testkit::write(config / "clip_token.txt", "  \n");
  std::string fresh = settings::clip_token(config);
  EXPECT_EQ(fresh.size(), 24u);
  EXPECT_EQ(testkit::read(config / "clip_token.txt"), fresh);

  // A folder that cannot be made still gives one token for the whole process.
  testkit::write(dir / "file", "x");
  // `file` is a regular file, so no folder can be made below it and nothing can be stored. The
  // second call must still return the same token, which therefore has to come from memory.
  fs::path blocked = dir / "file" / "config";
  std::string unstored = settings::clip_token(blocked);
  EXPECT_EQ(settings::clip_token(blocked), unstored);
  EXPECT_EQ(unstored.size(), 24u);
}

TEST(Autostart, EntryWrittenQuotedAndRemoved) {
  testkit::TempDir dir;
  // HOME points into the temporary folder and XDG_CONFIG_HOME is unset, so the entry lands under
  // .config there and the user's own autostart folder is not touched.
  testkit::EnvVar home("HOME", (dir / "home").c_str());
  testkit::EnvVar xdg("XDG_CONFIG_HOME", nullptr);
  EXPECT_FALSE(settings::autostart_enabled());
  ASSERT_TRUE(settings::set_autostart(true).has_value());
  fs::path file = dir / "home/.config/autostart/com.quolet.corvane.desktop";
  EXPECT_TRUE(settings::autostart_enabled());
  EXPECT_NE(testkit::read(file).find("Exec=\""), std::string::npos);
  ASSERT_TRUE(settings::set_autostart(false).has_value());
  EXPECT_FALSE(fs::exists(file));
  // Switching off what is already off succeeds, so a missing entry is not an error.
  EXPECT_TRUE(settings::set_autostart(false).has_value());

  // Two layers of escaping in a desktop entry: the quoted argument puts a backslash before a
  // quote, dollar sign, backtick or backslash, then the string value doubles every backslash. A
  // dollar sign thus ends up behind two backslashes and a single backslash becomes four. "%" is
  // doubled so that %f is not taken for a field code.
  EXPECT_NE(settings::autostart_entry("/opt/My Apps/a\"b$c`d\\e%f").find(
                "\nExec=\"/opt/My Apps/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e%%f\"\n"),
            std::string::npos);

  // With neither variable set there is no place for the entry: switching on reports an error,
  // while the query simply answers false.
  testkit::EnvVar no_home("HOME", nullptr);
  EXPECT_EQ(settings::set_autostart(true).error(), "HOME not found");
  EXPECT_FALSE(settings::autostart_enabled());
}

}  // namespace
