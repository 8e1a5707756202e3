// The dispatcher: lookup, argument decoding and its error texts, running order.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "addons.hpp"
#include "commands.hpp"
#include "recording_app.hpp"
#include "testkit.hpp"

namespace {

using commands::Answer;
using commands::Call;
using commands::Payload;

// Dispatches and waits for the one answer; nullopt when the name is unknown.
std::optional<Answer> call(App& app, std::string name, std::string_view json) {
  auto payload = Payload::parse(json);
  EXPECT_TRUE(payload.has_value()) << json;
  // The callback shares ownership of the promise, so the promise lives as long as either side
  // needs it, even if the answer comes from another thread.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  bool found = commands::dispatch(app, Call{name, std::move(*payload)}, [promise](Answer a) { promise->set_value(std::move(a)); });
  // An unknown name gets no answer through the callback, so this must return before waiting on the
  // future.
  if (!found) return std::nullopt;
  EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return future.get();
}

// Folds the three outcomes into one string, so a table can compare them with a single EXPECT_EQ.
// The angle brackets keep "<not found>" and "<ok null>" apart from real error texts.
std::string error_of(App& app, std::string name, std::string_view json) {
  auto a = call(app, name, json);
  if (!a) return "<not found>";
  if (*a) return "<ok " + a->value().dump() + ">";
  return a->error();
}

// An app with its state managed, rooted in a temporary folder. dir is declared before app, so the
// folder is deleted only after the app is destroyed.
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

TEST(Commands, NamesMatchExactly) {
  StateApp s;
  // Another case, a trailing space and a mere prefix must each miss, so lookup neither normalises
  // nor completes names.
  EXPECT_FALSE(call(s.app, "Take_notice", "{}"));
  EXPECT_FALSE(call(s.app, "take_notice ", "{}"));
  EXPECT_FALSE(call(s.app, "take", "{}"));
  EXPECT_EQ(commands::not_found("Take_notice"), "Command Take_notice not found");
  // The outer value() says the command was found, the inner has_value() that it succeeded; a key
  // the command does not declare is no error.
  EXPECT_TRUE(call(s.app, "take_notice", "{\"ignored\": 1}").value().has_value());
}

TEST(Commands, ArgumentErrors) {
  StateApp s;
  // The errors name the argument first and the command second, and say what was found and what was
  // expected. A whole number written as 12.0 is still refused as u64. Fields inside addons are
  // reported under the argument's own name.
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
  // The same command with well-typed arguments succeeds, although nothing in this test asked for a
  // result with id 12.
  EXPECT_EQ(error_of(s.app, "qa_result", R"({"id": 12, "ok": true, "value": "v"})"), "<ok null>");
}

TEST(Commands, BytesPayloadAndMissingState) {
  // A bare app without AppState, so commands that need the state can be told from those that do
  // not.
  RecordingApp app;
  auto promise = std::make_shared<std::promise<Answer>>();
  auto f = promise->get_future();
  // A bytes payload has no keys to look in, so decoding the first argument fails with a text of
  // its own and not with the one for a missing key.
  ASSERT_TRUE(commands::dispatch(app, Call{"dev_log", Payload::bytes("xx")}, [promise](Answer a) { promise->set_value(a); }));
  EXPECT_EQ(f.get().error(),
            "invalid args `line` for command `dev_log`: command dev_log expected a value for key line but the IPC call "
            "used a bytes payload");
  EXPECT_TRUE(error_of(app, "take_notice", "{}").starts_with("state not managed for field `state` on command `take_notice`"));
  // Works on the same app, since this command does not ask for the managed state.
  EXPECT_EQ(error_of(app, "capture_permission_status", "{}"), "<ok true>");
}

TEST(Commands, AddonsSwitchesAndMenu) {
  StateApp s;
  EXPECT_EQ(error_of(s.app, "set_addons", R"({"addons": {"links": false, "articles": true, "visual": true, "curator": false, "agent": true}})"), "<ok null>");
  // The switches are atomics shared by the whole process, so they are read directly here, and what
  // this test sets outlasts it.
  EXPECT_FALSE(addons::LINKS.load());
  EXPECT_FALSE(addons::CURATOR.load());
  EXPECT_TRUE(addons::AGENT.load());
  // The app records its calls, and back() is the latest. The menu item goes off with links and
  // curator and comes back with them.
  EXPECT_EQ(s.app.calls_named("set_menu_item").back()["enabled"], false);
  // An unknown addon is skipped and agent may be left out, while a missing curator is an error, as
  // the table of argument errors shows.
  EXPECT_EQ(error_of(s.app, "set_addons", R"({"addons": {"links": true, "articles": true, "visual": true, "curator": true, "other": 1}})"), "<ok null>");
  EXPECT_FALSE(addons::AGENT.load());  // absent counts as off
  EXPECT_TRUE(addons::CURATOR.load());
  EXPECT_EQ(s.app.calls_named("set_menu_item").back()["enabled"], true);
}

}  // namespace
