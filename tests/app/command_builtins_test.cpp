// The shell's built-ins through the dispatcher, as both transports call them:
// which windows may call them, the window controls and their state, the
// updater's routing and the texts of refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "app/commands.hpp"
#include "app/recording_app.hpp"
#include "base/paths.hpp"

namespace {

using commands::Answer;
using commands::Call;
using commands::Payload;

// Dispatches a built-in from window `label` and waits for its one answer.
Answer call(App& app, std::string name, std::string_view json, std::string label = "main") {
  auto payload = Payload::parse(json);
  EXPECT_TRUE(payload.has_value()) << json;
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  EXPECT_TRUE(commands::dispatch(app, Call{std::move(name), std::move(*payload), std::move(label)},
                                 [promise](Answer a) { promise->set_value(std::move(a)); }));
  EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return future.get();
}

std::string text_of(const Answer& a) { return a ? "<ok " + a->dump() + ">" : a.error(); }

// A desktop with windows "main", "tray" (always on top) and "viewer-5".
struct Desktop {
  RecordingApp app;
  Desktop() {
    for (const char* label : {"main", "viewer-5"}) EXPECT_TRUE(app.create_window({.label = label}));
    WindowSpec tray{.label = "tray", .query = "tray=1"};
    tray.always_on_top = true;
    EXPECT_TRUE(app.create_window(tray));
    app.clear();
  }
};

// An App whose updater answers from a table, to show how the dispatcher routes it.
class UpdaterApp : public RecordingApp {
 public:
  std::optional<std::expected<Json, std::string>> updater(std::string_view op) override {
    if (op == "check") return Json{{"version", "9.9.9"}};
    if (op == "download") return std::unexpected(std::string("The update server could not be reached."));
    return std::nullopt;
  }
};

}  // namespace

TEST(Builtins, WhichWindowsMayCallThemAndRefusals) {
  Desktop d;
  struct Case {
    const char* label;
    const char* name;
    std::string want;
  } cases[] = {
      {"main", "shell:app_version", "<ok \"" + std::string(paths::kVersion) + "\">"},
      {"tray", "shell:window_is_always_on_top", "<ok true>"},
      {"viewer-5", "shell:window_is_fullscreen", "<ok false>"},
      // Only the page's own roles; the check comes before anything else.
      {"peek", "shell:window_close", "window_close not allowed on window peek"},
      {"viewer", "shell:app_version", "app_version not allowed on window viewer"},
      {"Main", "shell:app_version", "app_version not allowed on window Main"},
      {"", "shell:nothing", "nothing not allowed on window "},
      {"capture-bar", "shell:process_exit", "process_exit not allowed on window capture-bar"},
      {"main", "shell:process_exit", "process_exit not allowed on window main"},
      // Names this build does not have.
      {"main", "shell:nothing", "Command shell:nothing not found"},
      {"main", "shell:updater_check", "Command shell:updater_check not found"},
      {"main", "shell:window_spin", "unknown window operation: spin"},
      // A granted role whose window is gone.
      {"viewer-9", "shell:window_is_fullscreen", "window not found: viewer-9"},
      {"viewer-9", "shell:window_set_fullscreen", "window not found: viewer-9"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(call(d.app, c.name, "{}", c.label)), c.want) << c.label << " " << c.name;
  // A refused call reached nothing of the desktop.
  EXPECT_TRUE(d.app.calls_named("close_window").empty());
}

TEST(Builtins, WindowControlsActOnTheCallingWindowInOrder) {
  Desktop d;
  auto state = [&](const char* label) { return *d.app.window_geometry(label); };

  struct Step {
    const char* name;
    const char* args;
    std::string want;
  } steps[] = {
      {"shell:window_set_always_on_top", R"({"onTop": true})", "<ok null>"},
      {"shell:window_is_always_on_top", "{}", "<ok true>"},
      {"shell:window_set_always_on_top", R"({"alwaysOnTop": false})", "<ok null>"},
      {"shell:window_is_always_on_top", "{}", "<ok false>"},
      {"shell:window_set_always_on_top", R"({"value": true})", "<ok null>"},
      {"shell:window_is_always_on_top", "{}", "<ok true>"},
      {"shell:window_set_always_on_top", R"({"onTop": "yes"})", "<ok null>"},  // not a boolean: off
      {"shell:window_is_always_on_top", "{}", "<ok false>"},
      {"shell:window_set_fullscreen", R"({"fullscreen": true})", "<ok null>"},
      {"shell:window_is_fullscreen", "{}", "<ok true>"},
      {"shell:window_set_fullscreen", R"({"value": false})", "<ok null>"},
      {"shell:window_is_fullscreen", "{}", "<ok false>"},
      {"shell:window_set_badge_count", R"({"count": 1})", "<ok null>"},
      {"shell:window_minimize", "{}", "<ok null>"},
  };
  for (const auto& s : steps) EXPECT_EQ(text_of(call(d.app, s.name, s.args, "viewer-5")), s.want) << s.name << s.args;
  EXPECT_TRUE(state("viewer-5").minimized);
  EXPECT_FALSE(state("main").minimized);
  EXPECT_FALSE(state("main").always_on_top);  // only the calling window changed

  // Controls answer before dispatch returns: the page's order is the order they act in.
  bool answered = false;
  ASSERT_TRUE(commands::dispatch(d.app, Call{"shell:window_set_fullscreen", *Payload::parse(R"({"value": true})"),
                                             "viewer-5"},
                                 [&](Answer a) { answered = a.has_value(); }));
  EXPECT_TRUE(answered);
  EXPECT_TRUE(state("viewer-5").fullscreen);

  // The theme is the pages' one choice; a theme that is not a text changes nothing.
  EXPECT_EQ(text_of(call(d.app, "shell:window_set_theme", R"({"theme": "dark"})", "tray")), "<ok null>");
  EXPECT_EQ(text_of(call(d.app, "shell:window_set_theme", R"({"theme": null})", "tray")), "<ok null>");
  auto themes = d.app.calls_named("set_theme");
  ASSERT_EQ(themes.size(), 1u);
  EXPECT_EQ(themes[0]["theme"], "dark");

  EXPECT_EQ(text_of(call(d.app, "shell:window_set_focus", "{}", "viewer-5")), "<ok null>");
  EXPECT_EQ(text_of(call(d.app, "shell:window_close", "{}", "viewer-5")), "<ok null>");
  EXPECT_FALSE(d.app.has_window("viewer-5"));
  EXPECT_TRUE(d.app.has_window("main"));
}

TEST(Builtins, UpdaterAndDialogsAnswerFromTheDesktop) {
  UpdaterApp app;
  EXPECT_EQ(text_of(call(app, "shell:updater_check", "{}")), R"(<ok {"version":"9.9.9"}>)");
  EXPECT_EQ(text_of(call(app, "shell:updater_download", "{}")), "The update server could not be reached.");
  EXPECT_EQ(text_of(call(app, "shell:updater_rollback", "{}")), "Command shell:updater_rollback not found");
  EXPECT_EQ(text_of(call(app, "shell:updater_check", "{}", "peek")), "updater_check not allowed on window peek");

  app.script_confirm(true);
  EXPECT_EQ(text_of(call(app, "shell:dialog_ask", R"({"message": "Sure?", "kind": "warning"})", "tray")), "<ok true>");
  EXPECT_EQ(text_of(call(app, "shell:dialog_confirm", R"({"message": "Sure?"})")), "<ok false>");
  app.script_open(std::vector<std::filesystem::path>{"/a/one.png", "/a/two.png"});
  EXPECT_EQ(text_of(call(app, "shell:dialog_open", R"({"multiple": true})")), R"(<ok ["/a/one.png","/a/two.png"]>)");
  EXPECT_EQ(text_of(call(app, "shell:dialog_open", "{}")), "<ok null>");  // cancelled
}

TEST(Builtins, ScriptedUpdaterAnswersInOrderWithProgressFirst) {
  RecordingApp app;
  EXPECT_EQ(text_of(call(app, "shell:updater_check", "{}")), "Command shell:updater_check not found");
  app.script_updater("check", {{"value", nullptr}});
  app.script_updater("check", {{"value", {{"version", "1.4.0"}}}});
  app.script_updater("download_and_install", {{"error", "error sending request"}},
                     {{{"downloaded", 30}, {"total", 100}}, {{"downloaded", 60}, {"total", nullptr}}});
  EXPECT_EQ(text_of(call(app, "shell:updater_check", "{}")), "<ok null>");
  EXPECT_EQ(text_of(call(app, "shell:updater_check", "{}")), R"(<ok {"version":"1.4.0"}>)");
  EXPECT_EQ(text_of(call(app, "shell:updater_download_and_install", "{}")), "error sending request");
  // Each answer is used once; the progress reached the pages before the answer.
  EXPECT_EQ(text_of(call(app, "shell:updater_check", "{}")), "Command shell:updater_check not found");
  std::vector<std::string> progress;
  for (const auto& e : app.events())
    if (e.event == "updater-progress") progress.push_back(e.payload.dump());
  EXPECT_EQ(progress, (std::vector<std::string>{R"({"downloaded":30,"total":100})", R"({"downloaded":60,"total":null})"}));
}
