// The real shell under Xvfb: the main window with the embedded page, the command
// channel, the asset scheme, outside pages, menus and global shortcuts.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fmt/format.h>

#include <cstdlib>
#include <thread>

#include "../testkit.hpp"
#include "gtk_harness.hpp"
#include "store/library_settings.hpp"
#include "shell/asset_scope.hpp"
#include "shell/media_relay.hpp"
#include "shell/replies.hpp"
#include "base/util.hpp"

using harness::pump_until;
using harness::run_js;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The shell with a main window and a first-run state over an empty catalog.
shell::GtkApp& shell_with_main(testkit::TempDir& tmp) {
  // The final 1 overwrites a value left by an earlier test in this process, so the configuration
  // directory lies in this test's temporary directory. It is set before the shell is asked for, so
  // start-up code can already read it.
  setenv("CORVANE_CONFIG_DIR", (tmp / "config").c_str(), 1);
  shell::GtkApp& app = harness::start_shell();
  harness::manage_first_run_state(app, tmp.path());
  // The main window is created just once and reused when an earlier test in the same process has
  // left it open. Page globals can therefore carry over between tests, which is why the scripts
  // below reset the counters and arrays they use.
  if (!app.has_window("main")) {
    WindowSpec shape;
    shape.label = "main";
    shape.width = 1280;
    shape.height = 860;
    // These are EXPECT rather than ASSERT because a fatal gtest assertion returns void and so
    // cannot stand in a function that returns a reference. A failure is recorded and the caller
    // still gets the shell.
    EXPECT_TRUE(app.create_window(shape));
    EXPECT_TRUE(harness::wait_for_page(app, "main"));
  }
  return app;
}

// A tiny PNG made with GDK, so the test carries no binary fixture.
void write_png(const std::filesystem::path& p) {
  // The arguments ask for no alpha, 8 bits per sample and 4 by 4 pixels. The fill colour is read
  // as RGBA, and its last byte has no effect on a picture without alpha.
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 4, 4);
  gdk_pixbuf_fill(pb, 0xc2524800);
  // The type is "png" whatever the file is called, so callers can put real picture bytes behind
  // names such as abc_grid.jpg or ai.json. The first nullptr drops error details, and the second
  // ends the list of save options.
  gdk_pixbuf_save(pb, p.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
}

// Script prefix that defines load(src), a promise that resolves to true or false and does not
// reject, so a refused picture comes back as a plain false instead of an exception. It is passed
// to fmt as an argument, not as the format string, so its braces need no doubling.
constexpr const char* kLoadImage = R"JS(
  const load = (src) => new Promise((res) => {
    const i = new Image();
    i.onload = () => res(true);
    i.onerror = () => res(false);
    i.src = src;
  });
)JS";

// Polls for the panel's root element. An answer other than the JSON value true, such as one given
// before the page has built itself, just means another round.
bool wait_for_tray_page(shell::GtkApp& app) {
  return harness::pump_until([&] {
    return run_js(app, "tray", "return document.querySelector('.tray-window') !== null;") == true;
  });
}

}  // namespace

TEST(ShellWindow, MainPageAnswersThroughTheChannel) {
  testkit::TempDir tmp;
  shell::GtkApp& app = shell_with_main(tmp);
  ASSERT_TRUE(harness::wait_for_page(app, "main", true));
  harness::pump_for(200ms);  // one paint after the page settled
  EXPECT_TRUE(harness::snapshot_has_content(app, "main"));

  // One script gathers all the answers. The unknown command is called inside its own try because a
  // rejected invoke would otherwise end the script and lose the other results; the rejection value
  // itself is the message compared below.
  json r = run_js(app, "main", R"JS(
    const api = window.__CORVANE__;
    const boot = await api.invoke("boot_state", {});
    let missing = null;
    try { await api.invoke("no_such_command", {}); } catch (e) { missing = e; }
    const version = await api.builtin("app.version", {});
    return { boot, missing, version, label: api.label, keys: Object.keys(boot) };
  )JS");
  ASSERT_TRUE(r.is_object()) << r.dump();
  // A script that throws is reported as an object with an "exception" key, so this check comes
  // before the fields are read, and the dump shows the JavaScript error.
  ASSERT_FALSE(r.contains("exception")) << r.dump();
  EXPECT_EQ(r["boot"]["first_run"], true);
  EXPECT_EQ(r["boot"]["default_name"], "Corvane");
  for (const char* key : {"first_run", "default_parent", "default_name", "icloud_parent"})
    EXPECT_TRUE(r["boot"].contains(key)) << key;
  EXPECT_EQ(r["missing"], "Command no_such_command not found");
  EXPECT_EQ(r["version"], "1.3.19");
  EXPECT_EQ(r["label"], "main");

  // A reply is only the number of its answer; the window reads that answer once.
  json once = run_js(app, "main", R"JS(
    const n = await window.webkit.messageHandlers.invoke.postMessage(JSON.stringify({ cmd: "boot_state", args: {} }));
    const read = () => fetch("corvane://app/__reply/" + n).then((r) => r.json(), () => "refused");
    return { kind: typeof n, first: await read(), again: await read() };
  )JS");
  // In the script, the second argument of then handles just a fetch that rejects, so "refused" on
  // the second read means that the request itself failed, not that the JSON was bad.
  EXPECT_EQ(once["kind"], "number") << once.dump();
  EXPECT_EQ(once["first"]["ok"], true) << once.dump();
  EXPECT_EQ(once["first"]["value"]["default_name"], "Corvane");
  EXPECT_EQ(once["again"], "refused");

  // A long answer read in two parts: its head leaves it waiting, the rest from
  // any offset takes it; together they are the whole text. A short answer's
  // head is the whole text and takes it.
  json parts = run_js(app, "main", R"JS(
    const ask = (cmd, args) => window.webkit.messageHandlers.invoke.postMessage(JSON.stringify({ cmd, args }));
    const text = (r) => (r.ok ? r.text() : "refused");
    const base = "corvane://app/__reply/";
    // An unknown command's error names it: a long name makes a long answer.
    const longName = "no_such_command_" + "x".repeat(400000);
    const long = await ask(longName, {});
    const whole = await fetch(base + long).then(text);
    const n = await ask(longName, {});
    const headResponse = await fetch(base + n + "/head");
    const total = Number(headResponse.headers.get("x-reply-length"));
    const head = await headResponse.text();
    const headAgain = await fetch(base + n + "/head").then(text);
    const rest = await fetch(base + n + "/rest/" + head.length).then(text);
    const after = await fetch(base + n + "/rest/0").then(text, () => "refused");
    const short = await ask("boot_state", {});
    const shortHead = await fetch(base + short + "/head").then(text);
    const shortAgain = await fetch(base + short + "/rest/0").then(text, () => "refused");
    const m = await ask("boot_state", {});
    const bad = [];
    for (const path of ["/rest/", "/rest/x", "/rest/99999999", "/heads", "x"])
      bad.push(await fetch(base + m + path).then(text, () => "refused"));
    return { same: whole === head + rest, total: total === whole.length, headLength: head.length,
             kept: headAgain === head, after, shortHead: JSON.parse(shortHead).ok, shortAgain, bad };
  )JS");
  // The long name is 16 + 400000 characters, and the error repeats it, which pushes the answer
  // past the head size. The text is plain ASCII, so JavaScript string lengths equal byte counts;
  // that is what lets head.length serve as the byte offset for the rest and be compared with
  // kReplyHeadBytes.
  ASSERT_FALSE(parts.contains("exception")) << parts.dump();
  EXPECT_EQ(parts["same"], true) << parts.dump();
  EXPECT_EQ(parts["total"], true);
  EXPECT_EQ(parts["headLength"], shell::kReplyHeadBytes);
  // Reading the head twice gives the same text, so a page may ask for it again before it takes the
  // rest.
  EXPECT_EQ(parts["kept"], true);
  EXPECT_EQ(parts["after"], "refused");
  EXPECT_EQ(parts["shortHead"], true);
  EXPECT_EQ(parts["shortAgain"], "refused");
  // The five bad addresses all aim at one answer that is still waiting: an empty offset, a
  // non-number, an offset past the end, a misspelt "/head", and a letter glued to the number, as
  // in "12x". Each must be refused although the answer exists.
  EXPECT_EQ(parts["bad"], json::array({"refused", "refused", "refused", "refused", "refused"})) << parts.dump();

  // Events reach the page through listen; the window's own built-ins answer.
  run_js(app, "main", "window.__got = []; window.__CORVANE__.listen('menu', (p) => window.__got.push(p)); return 0;");
  // The listener was registered by the script before this, so the event has somewhere to go.
  // Delivery into the page is asynchronous, hence the polling of the array length before its first
  // entry is read.
  shell::on_menu_event(app, "settings");
  EXPECT_TRUE(pump_until([&] { return run_js(app, "main", "return window.__got.length;") == 1; }));
  EXPECT_EQ(run_js(app, "main", "return window.__got[0];"), "settings");
  // The value is read back through the same channel after the change has been awaited, so the
  // second call sees the state that the first one left.
  json top = run_js(app, "main", R"JS(
    await window.__CORVANE__.builtin("window.set_always_on_top", { onTop: true });
    return await window.__CORVANE__.builtin("window.is_always_on_top", {});
  )JS");
  EXPECT_EQ(top, true);
}

TEST(ShellWindow, AssetSchemeServesScopeOnlyAndRanges) {
  testkit::TempDir tmp;
  shell::GtkApp& app = shell_with_main(tmp);
  auto vault = tmp / "vault";
  std::filesystem::create_directories(vault / "thumbs");
  std::filesystem::create_directories(tmp / "outside");
  write_png(vault / "thumbs" / "abc_grid.jpg");
  write_png(tmp / "outside" / "secret.png");
  // This file also gets real PNG bytes. A failed load further down then cannot be explained by
  // content that does not decode; the refusal has to come from where the file lies.
  write_png(tmp / "config" / "ai.json");
  // The link's own path is inside the vault while its target is outside. A check on the path as
  // written would let it through, so the case needs the target to be resolved.
  std::filesystem::create_symlink(tmp / "outside" / "secret.png", vault / "thumbs" / "link.png");
  std::string video(4096, '\0');
  // Byte i is the letter at i % 26, so the content of a range shows its offset: a part that starts
  // one byte late would begin with "b" instead of "a".
  for (size_t i = 0; i < video.size(); ++i) video[i] = static_cast<char>('a' + i % 26);
  testkit::write(vault / "clip.mp4", video);

  // Before start-up adds the vault, its thumbnail does not load.
  auto script = [&](const std::filesystem::path& p) {
    // Dumping the path as JSON gives a quoted and escaped string literal that is also valid in
    // JavaScript, so quotes or backslashes in a path cannot break the script.
    return fmt::format("{} return await load(window.__CORVANE__.assetUrl({}));", kLoadImage,
                       json(p.string()).dump());
  };
  EXPECT_EQ(run_js(app, "main", script(vault / "thumbs" / "abc_grid.jpg")), false);
  // The grant names the vault, yet the picture lies in its thumbs folder, so it has to reach below
  // the directory itself. The same address was refused a moment ago, so this also shows that the
  // earlier refusal does not stick.
  ASSERT_TRUE(app.allow_asset_path(vault, true));
  EXPECT_EQ(run_js(app, "main", script(vault / "thumbs" / "abc_grid.jpg")), true);
  EXPECT_EQ(run_js(app, "main", script("/etc/passwd")), false);
  EXPECT_EQ(run_js(app, "main", script(tmp / "config" / "ai.json")), false);
  EXPECT_EQ(run_js(app, "main", script(vault / "thumbs" / "link.png")), false);
  EXPECT_EQ(run_js(app, "main", script(tmp / "outside" / "secret.png")), false);

  // Here the script is the format string itself, so its own braces are doubled. Range ends are
  // inclusive: 26-51 is 26 bytes, and as 26 % 26 = 0 and 51 % 26 = 25 they spell exactly "a" to
  // "z".
  json r = run_js(app, "main", fmt::format(R"JS(
    const url = window.__CORVANE__.assetUrl({});
    const part = await fetch(url, {{ headers: {{ Range: "bytes=26-51" }} }});
    const whole = await fetch(url);
    return {{ status: part.status, range: part.headers.get("Content-Range"), body: await part.text(),
             wholeStatus: whole.status, wholeLength: (await whole.text()).length }};
  )JS", json((vault / "clip.mp4").string()).dump()));
  ASSERT_FALSE(r.contains("exception")) << r.dump();
  EXPECT_EQ(r["status"], 206);
  EXPECT_EQ(r["range"], "bytes 26-51/4096");
  EXPECT_EQ(r["body"], "abcdefghijklmnopqrstuvwxyz");
  // Without a Range header the same address answers 200 with all 4096 bytes, so partial answers
  // are given on request and not by default.
  EXPECT_EQ(r["wholeStatus"], 200);
  EXPECT_EQ(r["wholeLength"], 4096);
}

// Videos play from the loopback relay (GStreamer cannot read the asset scheme):
// the page's address works, ranges included; without the run's token, for
// another host, outside the scope or for a secret file, nothing is served.
TEST(ShellWindow, MediaRelayServesTheScopeToTokenHoldersOnly) {
  testkit::TempDir tmp;
  shell::GtkApp& app = shell_with_main(tmp);
  auto vault = tmp / "vault";
  std::filesystem::create_directories(vault);
  std::string video(4096, '\0');
  for (size_t i = 0; i < video.size(); ++i) video[i] = static_cast<char>('a' + i % 26);
  testkit::write(vault / "clip.webm", video);
  testkit::write(tmp / "config" / "ai.json", "{}");
  ASSERT_TRUE(app.allow_asset_path(vault, true));

  write_png(vault / "frame.png");
  // The page's own address loads (a picture stands in for a video here: the
  // page's rules let only media and pictures, not scripts, reach the relay).
  json r = run_js(app, "main", fmt::format(R"JS({}
    const url = window.__CORVANE__.mediaUrl({});
    return {{ url, loaded: await load(url) }};
  )JS", kLoadImage, json((vault / "frame.png").string()).dump()));
  ASSERT_FALSE(r.contains("exception")) << r.dump();
  const std::string base = shell::media_relay::base();
  // This must be fatal, because the substring arithmetic below relies on the address having this
  // prefix.
  ASSERT_TRUE(base.starts_with("http://127.0.0.1:")) << base;
  EXPECT_TRUE(r["url"].get<std::string>().starts_with(base)) << r.dump();
  EXPECT_EQ(r["loaded"], true);

  const std::string host = base.substr(7, base.find('/', 7) - 7);  // "127.0.0.1:<port>"
  // The token follows the slash after the host: with the 15-character host above it starts at 7 +
  // 15 + 1 = 23 and runs for 64 characters.
  const std::string token = base.substr(7 + host.size() + 1, 64);
  httplib::Client client(host.substr(0, host.find(':')), std::stoi(host.substr(host.find(':') + 1)));
  // Slashes are encoded too, so a whole path becomes one segment: "/tmp/a b" turns into
  // "%2Ftmp%2Fa%20b". Reading the bytes as unsigned keeps values above 127 valid for isalnum and
  // gives them two hex digits.
  auto encoded = [](const std::filesystem::path& p) {  // as encodeURIComponent
    std::string out;
    for (unsigned char c : p.string())
      out += std::isalnum(c) || std::strchr("-_.!~*'()", c) ? std::string(1, char(c)) : fmt::format("%{:02X}", c);
    return out;
  };
  // A request that gets no response at all yields -1, so a dropped connection cannot be mistaken
  // for a 403.
  auto status = [&](const std::string& target, httplib::Headers headers = {}) {
    auto res = client.Get(target, headers);
    return res ? res->status : -1;
  };
  const std::string clip = "/" + encoded(vault / "clip.webm");
  auto part = client.Get("/" + token + clip, {{"Range", "bytes=26-51"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 26-51/4096");
  EXPECT_EQ(part->body, "abcdefghijklmnopqrstuvwxyz");
  // The wrong token differs from the right one in its first character alone and keeps its length,
  // so the refusal has to come from comparing the value and not from its shape.
  std::string wrong = token;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  // Each entry spoils one part of a request that would otherwise be served. The Host case, for
  // example, has the right token and an allowed file, so the header alone must cause its 403.
  const std::vector<std::pair<std::string, httplib::Headers>> refused = {
      {"/" + wrong + clip, {}},
      {clip, {}},
      {"/" + token + clip, {{"Host", "evil.example:80"}}},
      {"/" + token + "/" + encoded("/etc/passwd"), {}},
      {"/" + token + "/" + encoded(tmp / "config" / "ai.json"), {}},
  };
  for (const auto& [target, headers] : refused) EXPECT_EQ(status(target, headers), 403) << target;
}

TEST(ShellWindow, OutsidePageHasNoChannelNorSchemes) {
  testkit::TempDir tmp;
  shell::GtkApp& app = shell_with_main(tmp);
  auto vault = tmp / "vault";
  std::filesystem::create_directories(vault);
  write_png(vault / "pic.png");
  // The picture's folder is granted before the outside page asks for it, so a failed load there is
  // due to the page that asks and not to the path.
  ASSERT_TRUE(app.allow_asset_path(vault, true));

  httplib::Server server;
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><title>outside</title><div id=root><p>page</p></div>", "text/html");
  });
  // Binding is done before the thread starts because the port the system picks is needed for the
  // window's address.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });

  // The counter and its listener are in place before the preview exists, so its closing cannot be
  // missed.
  run_js(app, "main", "window.__peek = 0; window.__CORVANE__.listen('peek-closed', () => window.__peek++); return 0;");
  WindowSpec shape;
  shape.label = "peek";
  shape.url = fmt::format("http://127.0.0.1:{}/", port);
  ASSERT_TRUE(app.create_window(shape));
  ASSERT_TRUE(harness::wait_for_page(app, "peek"));
  // The script builds the asset address by hand, as the helper that normally makes it is expected
  // to be absent from this page. It also tests for the raw WebKit message handler, since a missing
  // wrapper object alone would not prove that the channel is closed.
  json r = run_js(app, "peek", fmt::format(R"JS({}
    return {{
      api: typeof window.__CORVANE__,
      handler: !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.invoke),
      asset: await load("asset://localhost/" + encodeURIComponent({})),
      app: await load("corvane://app/index.html"),
    }};
  )JS", kLoadImage, json((vault / "pic.png").string()).dump()));
  EXPECT_EQ(r["api"], "undefined") << r.dump();
  EXPECT_EQ(r["handler"], false);
  EXPECT_EQ(r["asset"], false);
  EXPECT_EQ(r["app"], false);

  // The same picture loads in our own page, and closing the preview is announced.
  EXPECT_EQ(run_js(app, "main", fmt::format("{} return await load(window.__CORVANE__.assetUrl({}));", kLoadImage,
                                            json((vault / "pic.png").string()).dump())),
            true);
  ASSERT_TRUE(app.close_window("peek"));
  EXPECT_TRUE(pump_until([&] { return run_js(app, "main", "return window.__peek;") == 1; }));
  EXPECT_FALSE(app.has_window("peek"));
  // Stopping the server makes listen_after_bind return, which lets the join finish. Both must
  // happen before the server and the thread object leave scope.
  server.stop();
  thread.join();
}

TEST(ShellWindow, UndoLabelsAndCaptureShortcuts) {
  testkit::TempDir tmp;
  shell::GtkApp& app = shell_with_main(tmp);
  ASSERT_TRUE(shell::install_menu(app, tmp / "config"));
  auto undo = shell::menu_item_state("undo");
  ASSERT_TRUE(undo);
  EXPECT_EQ(undo->label, "Undo");
  EXPECT_TRUE(undo->enabled);
  // The label and the enabled flag change together in one call. The checks ask for the item's
  // state again instead of using the value fetched before the change.
  ASSERT_TRUE(app.set_menu_item("undo", "Undo Rate", true));
  ASSERT_TRUE(app.set_menu_item("redo", "Redo", false));
  EXPECT_EQ(shell::menu_item_state("undo")->label, "Undo Rate");
  EXPECT_FALSE(shell::menu_item_state("redo")->enabled);
  EXPECT_EQ(shell::menu_item_state("redo")->label, "Redo");
  // An unknown item id is reported through the return value.
  EXPECT_FALSE(app.set_menu_item("no-such-item", "x", true));

  int presses = 0;
  shell::set_shortcut_handler([&] { ++presses; });
  ASSERT_TRUE(app.register_shortcut("CmdOrCtrl+Shift+M"));
  ASSERT_TRUE(app.register_shortcut("CmdOrCtrl+Shift+Semicolon"));
  EXPECT_EQ(app.bound_shortcuts.size(), 2u);
  // Sends real key events with xdotool and returns how often the handler ran. The command runs on
  // its own thread so that this one can keep handling events meanwhile. A combination that is not
  // bound uses up the full 3 seconds and gives 0; the extra 100 ms lets a second call for the same
  // keystroke show up as 2.
  auto press = [&](const char* keys) {
    int before = presses;
    std::string cmd = fmt::format("xdotool key {}", keys);
    std::thread t([cmd] { (void)std::system(cmd.c_str()); });
    pump_until([&] { return presses > before; }, 3s);
    t.join();
    harness::pump_for(100ms);
    return presses - before;
  };
  // The shortcut was registered as CmdOrCtrl and is pressed with Ctrl, which is what that modifier
  // means on this platform.
  EXPECT_EQ(press("ctrl+shift+m"), 1);
  EXPECT_EQ(press("ctrl+shift+semicolon"), 1);

  // A new choice replaces the whole set. (The old key tried is the one that no
  // menu item owns: Ctrl+Shift+M is also the menu's capture key, which would
  // start a real capture whose overlay takes the keyboard.)
  ASSERT_TRUE(app.unregister_all_shortcuts());
  ASSERT_TRUE(app.register_shortcut("Ctrl+Shift+K"));
  EXPECT_EQ(press("ctrl+shift+semicolon"), 0);
  EXPECT_EQ(press("ctrl+shift+k"), 1);
  EXPECT_FALSE(app.register_shortcut("K"));  // no modifier
  EXPECT_FALSE(app.register_shortcut("Ctrl+Shift+Banana"));
}

TEST(ShellWindow, GeometrySavesAndTrayPanel) {
  testkit::TempDir tmp;
  shell::GtkApp& app = shell_with_main(tmp);
  auto config = tmp / "config";
  shell::watch_main_window(app, config);
  shell::WindowEntry* main = app.find("main");
  ASSERT_TRUE(main);
  // A move within the first 500 ms is not saved; one after it is.
  gtk_window_move(main->window, 40, 30);
  harness::pump_for(200ms);
  EXPECT_FALSE(library::window_geometry(config));
  // Together with the 200 ms above, about 600 ms have now passed since watching began, which is
  // beyond the quiet period.
  harness::pump_for(400ms);
  // The position differs from the first one, so the window really moves and there is something new
  // to save.
  gtk_window_move(main->window, 60, 50);
  EXPECT_TRUE(pump_until([&] { return library::window_geometry(config).has_value(); }, 3s));

  // The tray panel: created on the first click, closed by the next, and a click
  // right after a focus-loss hide leaves it closed.
  shell::toggle_tray_panel_at({1000, 0, 22, 22, false});
  ASSERT_TRUE(app.has_window("tray"));
  // The pointer is used through all the clicks below. That works because closing the panel hides
  // its window and keeps the entry, which the visibility checks rely on.
  shell::WindowEntry* tray = app.find("tray");
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(tray->window)));
  shell::toggle_tray_panel_at({1000, 0, 22, 22, false});
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(tray->window)));
  shell::toggle_tray_panel_at({1000, 0, 22, 22, false});
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(tray->window)));
  // Imitates the panel losing focus: the time of hiding is stamped first, then the window is
  // hidden directly. The next toggle finds a very recent stamp and leaves the panel closed;
  // without that rule, the click that took the focus away would open it again at once.
  app.tray_hidden_at_ms = static_cast<uint64_t>(util::unix_millis());
  gtk_widget_hide(GTK_WIDGET(tray->window));
  shell::toggle_tray_panel_at({1000, 0, 22, 22, false});
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(tray->window)));
  EXPECT_TRUE(wait_for_tray_page(app));
}
