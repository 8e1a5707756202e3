// The connection check and the setup commands against rclone on loopback: what
// each kind of server folder answers, the self-signed certificate trusted by its
// fingerprint, connecting, adopting the server's library and the second address.
// The keyring is the in-memory one.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/recording_app.hpp"
#include "base/process.hpp"
#include "dav_fixture.hpp"
#include "platform/keyring.hpp"
#include "sync/app_commands.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;
using namespace vault_sync::app;
using json = nlohmann::json;

namespace {

// Each Library opens under this id, which serves both as the keyring account and as the key of its
// entry in sync.json. kOtherId has the same digits in reverse, so the two can't be confused in a
// comparison.
constexpr const char* kId = "0123456789abcdef0123456789abcdef";
constexpr const char* kOtherId = "fedcba9876543210fedcba9876543210";

// An open library (empty, or with one original) and its runner.
struct Library {
  // The runner is built from app and dir, so the members below must stay in this order: dir and
  // app first, r last. With r declared earlier it would take its paths from a TempDir that isn't
  // constructed yet.
  explicit Library(bool with_items = false) : r(&app, dir / "vault", dir / "config", kId) {
    // Starts each library with an empty keyring. The store is shared by the whole process, so
    // building a second Library also drops the passwords saved through the first one.
    keyring::use_memory_store();
    testkit::write(dir / "vault" / "vault.json", R"({"vault_id": ")" + std::string(kId) + R"("})");
    // One file under originals is enough to make the library count as non-empty, which turns an
    // offer to adopt into a refusal.
    if (with_items) testkit::write(dir / "vault" / "originals" / "ab" / "a.jpg", "jpeg");
    testkit::write(dir / "vault" / "thumbs" / "a_grid.jpg", "thumb");  // thumbnails do not count
    // The folder exists but holds no sync.json, so every test begins with sync off.
    fs::create_directories(dir / "config");
  }
  testkit::TempDir dir;
  RecordingApp app;
  Runner r;
};

std::string closed_port_url() {
  // A port that was free a moment ago and that nobody listens on.
  std::string out;
  // Binding to port 0 lets the kernel pick a free port. The socket never listens and is closed
  // when the interpreter exits. The output ends with a line feed, which has to go before the port
  // is put into the address.
  process::Command cmd{{"/usr/bin/python3", "-c",
                        "import socket; s=socket.socket(); s.bind(('127.0.0.1',0)); print(s.getsockname()[1])"},
                       &out};
  // Throwing fails the calling test at once instead of letting it continue with an address that
  // has no port.
  if (!process::run_with_timeout(cmd, 30)) throw std::runtime_error("no free port");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return "http://127.0.0.1:" + out + "/";
}

// Sets the password variable for one scope. A server started inside that scope takes another
// password than davtest::kPassword, which gives the tests a server that refuses the usual sign-in.
struct EnvPassword {
  explicit EnvPassword(const char* pass) { ::setenv("DAV_PASS", pass, 1); }
  // The variable is removed, not put back to an earlier value, so these scopes can't be nested.
  ~EnvPassword() { ::unsetenv("DAV_PASS"); }
};

}  // namespace

TEST(SyncProbe, WhatEachFolderAnswers) {
  davtest::Server server("rclone");
  // Files are written straight into the folder that the server serves, so no upload is needed to
  // prepare a case.
  const fs::path root = server.root;
  testkit::write(root / "own" / "vault.json", R"({"vault_id": ")" + std::string(kId) + R"(", "name": "Mine"})");
  testkit::write(root / "named" / "vault.json", R"({"vault_id": ")" + std::string(kOtherId) + R"(", "name": "x"})");
  testkit::write(root / "unnamed" / "vault.json", R"({"vault_id": ")" + std::string(kOtherId) + R"(", "name": ""})");
  // A vault.json that can't be parsed still marks the folder as a library. Having no name to show,
  // it gets the same fallback as the empty name above: "Corvane".
  testkit::write(root / "notjson" / "vault.json", "<<<");
  testkit::write(root / "busy" / "notes.txt", "hello");
  // A .DS_Store file and the contents of sync/ don't make a folder busy, whereas the single
  // notes.txt above does.
  testkit::write(root / "hidden" / ".DS_Store", "x");
  testkit::write(root / "hidden" / "sync" / "journal" / "1-a.json", "{}");
  fs::create_directories(root / "empty");

  struct Case {
    std::string folder;
    bool local_items;
    std::string message;  // the answer, or the failure text
    bool ok;
    // The library name offered for adoption. It stays empty when the local library would be copied
    // up or merged, and when the check fails.
    std::optional<std::string> adopt;
  };
  // The "named/" folder appears twice because the answer depends on both sides: with local items
  // it is refused as another library, without them it is offered for adoption as "x". "missing/"
  // is never created on the server and still counts as a valid choice.
  const std::vector<Case> cases = {
      {"missing/", false, "Connected. Corvane will create this folder and copy your library there.", true, {}},
      {"empty/", true, "Connected. Your library will be copied there.", true, {}},
      {"hidden/", true, "Connected. Your library will be copied there.", true, {}},
      {"busy/", false, "This folder isn't empty. Choose an empty folder, or a new one: Corvane creates it.", false, {}},
      {"own/", true, "Connected. This folder already holds this library: Corvane brings both sides together.", true, {}},
      {"named/", true, "This folder holds another Corvane library (\u201cx\u201d). Choose another folder.", false, {}},
      {"named/", false,
       "This folder holds your library \u201cx\u201d. Use it on this computer: its files download here and stay in sync.",
       true, "x"},
      {"unnamed/", false,
       "This folder holds your library \u201cCorvane\u201d. Use it on this computer: its files download here and stay "
       "in sync.",
       true, "Corvane"},
      {"notjson/", false,
       "This folder holds your library \u201cCorvane\u201d. Use it on this computer: its files download here and stay "
       "in sync.",
       true, "Corvane"},
  };
  for (const Case& c : cases) {
    Library lib(c.local_items);
    // The blanks around the address and the user name are deliberate: they must be trimmed before
    // use, or the request would go to a wrong address or sign in as a wrong user.
    auto p = sync_test(&lib.r, "  " + server.url + c.folder + " ", " corvane ", davtest::kPassword, std::nullopt);
    // This has to be an ASSERT, since the lines below read either the value or the error depending
    // on the outcome. The message prints whichever of the two exists.
    ASSERT_EQ(p.has_value(), c.ok) << c.folder << ": " << (p ? p->message : p.error());
    EXPECT_EQ(p ? p->message : p.error(), c.message) << c.folder;
    if (p) {
      EXPECT_EQ(p->adopt, c.adopt) << c.folder;
      // This server was started without certificate files, so there is nothing to ask the user to
      // trust.
      EXPECT_FALSE(p->certificate);
    }
  }

  Library lib;
  EXPECT_EQ(sync_test(&lib.r, server.url, davtest::kUser, "wrong", std::nullopt).error(),
            "The server refused the sign-in. Check the username and password.");
  EXPECT_EQ(sync_test(&lib.r, "ftp://127.0.0.1/", davtest::kUser, "x", std::nullopt).error(),
            "the address must start with http:// or https://");
  EXPECT_EQ(sync_test(nullptr, server.url, davtest::kUser, "x", std::nullopt).error(), "Open a library first.");
  // The address is nonsense as well, yet the answer is about iCloud Drive: the library's location
  // is judged before the address. The decision comes from the path alone, as this folder is never
  // created.
  Runner cloud(nullptr, lib.dir / "Library/Mobile Documents/com~apple~CloudDocs/Lib", lib.dir / "config", kId);
  EXPECT_EQ(sync_test(&cloud, "nonsense", "", "", std::nullopt).error(),
            "This library is in iCloud Drive, which already syncs it. Move it out of iCloud Drive to use your own "
            "server.");
  EXPECT_TRUE(lib.app.events().empty()) << "a check publishes nothing";
  EXPECT_FALSE(fs::exists(lib.dir / "config" / "sync.json")) << "a check stores nothing";
}

TEST(SyncProbe, AnUnreachableAddress) {
  Library lib;
  // Nothing listens on the port, so no sign-in takes place and the password given here has no
  // influence on the answer.
  EXPECT_EQ(sync_test(&lib.r, closed_port_url(), davtest::kUser, "x", std::nullopt).error(),
            "Can't reach this address. Check it, and that the server is on.");
}

TEST(SyncConnect, ASelfSignedServerIsRefusedUntilItsFingerprintIsThePin) {
  testkit::TempDir certs;
  // The certificate files must exist before the server is started with them. Their folder is
  // declared first and so outlives the server.
  davtest::make_certs(certs.path());
  davtest::Server server("rclone", (certs / "self.pem").string(), (certs / "self.key").string());
  Library lib;

  // An unknown certificate is a successful answer that carries the certificate, not an error, so
  // the caller can show the fingerprint and ask. The sign-in and the folder are not reported on at
  // this stage.
  auto shown = sync_test(&lib.r, server.url, davtest::kUser, davtest::kPassword, std::nullopt);
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(shown->message, "The system doesn't vouch for this server's certificate.");
  ASSERT_TRUE(shown->certificate);
  const CertInfo cert = *shown->certificate;
  EXPECT_EQ(cert.subject, "other.example");
  // A SHA-256 digest has 32 bytes, written here as 64 lower-case hex digits without separators.
  EXPECT_EQ(cert.sha256.size(), 64u);
  EXPECT_EQ(cert.sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The ordered type keeps the keys in the order they were added, so the dump can be compared as
  // text. An empty adopt is written as null and not left out.
  nlohmann::ordered_json j = *shown;
  EXPECT_EQ(j.dump(), R"({"message":"The system doesn't vouch for this server's certificate.","adopt":null,"certificate":{"sha256":")" +
                          cert.sha256 + R"(","subject":"other.example"}})");

  // What the check answers with a question, connecting refuses outright: without a pin no settings
  // may be stored for this server.
  EXPECT_EQ(sync_connect(&lib.r, server.url, davtest::kUser, davtest::kPassword, "", std::nullopt).error(),
            "Trust this server's certificate first, or use its http:// address.");
  // A pin of the right length that matches no certificate. It gets its own message in the check,
  // but the same refusal as a missing pin when connecting.
  auto other_pin = sync_test(&lib.r, server.url, davtest::kUser, davtest::kPassword, std::string(64, '1'));
  ASSERT_TRUE(other_pin);
  EXPECT_EQ(other_pin->message, "This certificate isn't the one you trusted.");
  EXPECT_EQ(sync_connect(&lib.r, server.url, davtest::kUser, davtest::kPassword, "", std::string(64, '1')).error(),
            "Trust this server's certificate first, or use its http:// address.");
  EXPECT_FALSE(lib.r.config()) << "a refused connect stores nothing";
  // The call to value() unwraps the lookup itself and throws if that failed. What is then tested
  // is the optional inside, which is empty when no password is stored.
  EXPECT_FALSE(keyring::get(kKeyringService, kId).value());

  // The fingerprint is passed back exactly as the check reported it and is stored unchanged as the
  // pin.
  auto connected = sync_connect(&lib.r, server.url, davtest::kUser, davtest::kPassword, "", cert.sha256);
  ASSERT_TRUE(connected) << connected.error();
  EXPECT_EQ(connected->state, "idle");
  ASSERT_TRUE(lib.r.config());
  EXPECT_EQ(lib.r.config()->pin, cert.sha256);
  EXPECT_EQ(lib.r.config()->name, "127.0.0.1") << "an address literal names the server";
}

TEST(SyncConnect, StoresThePasswordInTheKeyringOnly) {
  davtest::Server server("rclone");
  Library lib;
  // A previous error and a stale state file are forgotten.
  SyncStatus old;
  // Every field that connecting has to reset gets a non-default value first, otherwise the checks
  // below would pass without any reset.
  old.state = "error";
  old.message = "old";
  old.last_sync = 42;
  old.files = 9;
  lib.r.publish(old);
  testkit::write(lib.r.state_path_for(kId), "{}");
  // Publishing the old status above may have recorded an event of its own. Clearing here makes the
  // single event counted below the one from connecting.
  lib.app.clear();

  // The lib/ folder doesn't exist on the server yet, which is no obstacle. User and name are
  // trimmed, so "  Attic " is stored as "Attic".
  auto st = sync_connect(&lib.r, server.url + "lib/", " corvane ", davtest::kPassword, "  Attic ", std::nullopt);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->state, "idle");
  EXPECT_EQ(st->name, "Attic");
  EXPECT_EQ(st->user, "corvane");
  EXPECT_EQ(st->last_sync, std::nullopt);
  EXPECT_EQ(st->files, 0u);
  EXPECT_EQ(st->message, std::nullopt);
  EXPECT_FALSE(fs::exists(lib.r.state_path_for(kId)));
  ASSERT_EQ(lib.app.events().size(), 1u);
  EXPECT_EQ(lib.app.events()[0].payload["state"], "idle");
  EXPECT_EQ(keyring::get(kKeyringService, kId).value(), std::optional<std::string>(davtest::kPassword));
  const std::string settings = testkit::read(lib.dir / "config" / "sync.json");
  // The whole settings file is searched as text, so the password would be found under any key.
  EXPECT_EQ(settings.find(davtest::kPassword), std::string::npos) << settings;

  // No keyring: the keyring's own words, and nothing stored.
  Library bare;
  // This must follow the construction of bare, whose constructor installs a working store. From
  // here on saving fails with the given text, which is appended to the message unchanged.
  keyring::use_memory_store(true, "Cannot autolaunch D-Bus without X11 $DISPLAY");
  EXPECT_EQ(sync_connect(&bare.r, server.url, davtest::kUser, davtest::kPassword, "", std::nullopt).error(),
            "Could not save the password in the keyring: Cannot autolaunch D-Bus without X11 $DISPLAY");
  EXPECT_FALSE(bare.r.config());
}

TEST(SyncAdopt, TakesTheServersLibrary) {
  davtest::Server server("rclone");
  // Kept as a string because the local vault.json is later compared with it byte for byte.
  const std::string marker = R"({"vault_id": ")" + std::string(kOtherId) + R"(", "name": "Attic"})";
  testkit::write(fs::path(server.root) / "lib" / "vault.json", marker);
  testkit::write(fs::path(server.root) / "junk" / "vault.json", "not json");

  Library full(true);
  // One flag serves all three calls. It is checked after the two refusals and again after the
  // success, so a relaunch during a refusal would be noticed.
  bool relaunched = false;
  auto relaunch = [&] { relaunched = true; };
  EXPECT_EQ(sync_adopt(&full.r, server.url + "lib/", davtest::kUser, davtest::kPassword, "", std::nullopt, relaunch)
                .error(),
            "This library already has items. Choose an empty folder on your server instead.");

  Library lib;
  // Adopting needs a marker with a readable library id, so a file that isn't JSON is turned down
  // here.
  EXPECT_EQ(sync_adopt(&lib.r, server.url + "junk/", davtest::kUser, davtest::kPassword, "", std::nullopt, relaunch)
                .error(),
            "This folder doesn't hold a Corvane library.");
  EXPECT_FALSE(relaunched);

  ASSERT_TRUE(sync_adopt(&lib.r, server.url + "lib/", davtest::kUser, davtest::kPassword, "", std::nullopt, relaunch));
  EXPECT_TRUE(relaunched);
  // The local marker is replaced by the server's, so the library on disk now has kOtherId.
  // Settings and password must be filed under that id too, or the library would open with sync off
  // after the relaunch.
  EXPECT_EQ(testkit::read(lib.dir / "vault" / "vault.json"), marker);
  const json settings = json::parse(testkit::read(lib.dir / "config" / "sync.json"));
  EXPECT_TRUE(settings.contains(kOtherId));
  EXPECT_FALSE(settings.contains(kId));
  EXPECT_EQ(keyring::get(kKeyringService, kOtherId).value(), std::optional<std::string>(davtest::kPassword));
}

TEST(SyncSetRemote, ChecksAndStoresTheSecondAddress) {
  davtest::Server server("rclone");
  testkit::write(fs::path(server.root) / "lib" / "vault.json", R"({"vault_id": ")" + std::string(kId) + R"("})");
  testkit::write(fs::path(server.root) / "other" / "vault.json", R"({"vault_id": ")" + std::string(kOtherId) + R"("})");
  std::unique_ptr<davtest::Server> refusing;
  {
    // The second server is started while the other password is in force and therefore refuses
    // davtest::kPassword. The pointer lets it live on after the variable is gone.
    EnvPassword other("another-password");
    refusing = std::make_unique<davtest::Server>("rclone");
  }
  Library lib;
  EXPECT_EQ(sync_set_remote(&lib.r, "http://x/", std::nullopt).error(), "Sync is off.");
  ASSERT_TRUE(sync_connect(&lib.r, server.url + "lib/", davtest::kUser, davtest::kPassword, "", std::nullopt));
  const std::string closed = closed_port_url();
  // The same server and folder under another host name. The addresses differ as text, so only the
  // library id found there can show that both lead to the same place.
  const std::string same = "http://localhost:" + std::to_string(server.port) + "/lib/";

  struct Case {
    std::string url;
    // False only checks a non-empty address. With no value, an address that can't be reached is
    // stored all the same, as the first two rows show.
    std::optional<bool> save;
    std::string answer;
    bool ok;
    std::optional<std::string> stored;  // the second address afterwards
  };
  // The rows share one library and must run in this order. The second stores the closed address
  // and the third, an empty address, removes it even though save is false. The three refusals
  // after it therefore expect nothing stored, and the last row leaves the address that is read
  // after the loop.
  const std::vector<Case> cases = {
      {closed, false, "This computer can't reach it right now. Your iPhone will try it away from home.", true, {}},
      {closed, std::nullopt,
       "Saved. This computer can't reach it right now. Your iPhone will try it away from home.", true, closed},
      {"", false, "Saved.", true, {}},
      {refusing->url, true, "This address refused the sign-in.", false, {}},
      {server.url + "other/", true, "This address doesn't lead to the same library.", false, {}},
      {server.url + "nothing/", true, "This address doesn't answer like the library (not found on the storage).",
       false, {}},
      {same, true, "Saved. Reaches the same library.", true, same},
  };
  for (const Case& c : cases) {
    auto answer = sync_set_remote(&lib.r, c.url, c.save);
    EXPECT_EQ(answer.has_value(), c.ok) << c.url;
    EXPECT_EQ(answer ? *answer : answer.error(), c.answer) << c.url;
    EXPECT_EQ(lib.r.config()->remote, c.stored) << c.url;
  }
  EXPECT_EQ(lib.r.status().remote, same);

  // Empties the keyring but leaves the settings, so sync still counts as set up and only the
  // password is missing.
  keyring::use_memory_store();
  EXPECT_EQ(sync_set_remote(&lib.r, closed, true).error(), "The password for this storage is missing. Connect again.");
}

TEST(SyncCommands, PauseAndDisconnect) {
  Library lib;
  EXPECT_EQ(sync_pause(&lib.r, true).error(), "Sync is off.");
  EXPECT_EQ(sync_pause(nullptr, true).error(), "Open a library first.");
  EXPECT_EQ(sync_now(nullptr).error(), "Open a library first.");
  // Asking for the status without a library is no error: it reads as off.
  EXPECT_EQ(sync_status(nullptr).state, "off");

  // Nothing here contacts a server. Settings, password and state file are put in place by hand, as
  // connecting would leave them.
  Config c = config_for("http://nas.local/dav", "ann", "", std::nullopt);
  ASSERT_TRUE(lib.r.save_config_for(kId, c));
  ASSERT_TRUE(set_password(kId, "pw"));
  testkit::write(lib.r.state_path_for(kId), "{}");
  EXPECT_EQ(sync_pause(&lib.r, true)->state, "paused");
  // The pause is kept in the stored settings, not just in the published status.
  EXPECT_TRUE(lib.r.config()->paused);
  EXPECT_EQ(sync_pause(&lib.r, false)->state, "idle");

  // Gives the status a sync time and a file count, so that the disconnect has something to clear.
  SyncStatus done = lib.r.status();
  done.last_sync = 77;
  done.files = 5;
  lib.r.publish(done);
  auto off = sync_disconnect(&lib.r);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->state, "off");
  EXPECT_EQ(off->last_sync, std::nullopt);
  EXPECT_EQ(off->files, 0u);
  EXPECT_FALSE(lib.r.config());
  EXPECT_FALSE(fs::exists(lib.r.state_path_for(kId)));
  EXPECT_FALSE(keyring::get(kKeyringService, kId).value());
  // Only this library's entry is removed: the file stays behind as an empty object.
  EXPECT_EQ(testkit::read(lib.dir / "config" / "sync.json"), "{}");

  // A keyring that cannot delete does not stop the disconnect.
  ASSERT_TRUE(lib.r.save_config_for(kId, c));
  // Deleting the password now fails. The disconnect must still drop the settings, or a locked
  // keyring would keep sync switched on.
  keyring::use_memory_store(true, "the keyring is locked");
  EXPECT_EQ(sync_disconnect(&lib.r)->state, "off");
  EXPECT_FALSE(lib.r.config());
}

TEST(SyncConfigFor, NamesFromTheAddress) {
  // A host name gives its first label with a capital, so nas.local becomes "Nas", while an IP
  // address is kept whole without its port. Upper-casing follows Unicode: "ß" grows into "SS". An
  // empty first label or an unusable address falls back to "your server".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://192.168.1.20:5005/dav", "192.168.1.20"},
      {"https://nas.local/dav", "Nas"},
      {"https://ßtore.example/", "SStore"},
      {"https://éclair/", "Éclair"},
      {"https://[fe80::1]/", "[fe80::1]"},
      {"https://.hidden/", "your server"},
      {"not an address", "your server"},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(config_for(url, " u ", " ", std::nullopt).name, name) << url;
  // The user name ends in an ideographic space (U+3000), so trimming has to cover more than the
  // ASCII blanks.
  const Config c = config_for("https://nas.local/", "  ann\u3000", " Attic ", "pin");
  EXPECT_EQ(c.user, "ann");
  EXPECT_EQ(c.name, "Attic");
  EXPECT_EQ(c.pin, "pin");
  EXPECT_FALSE(c.paused);
  EXPECT_FALSE(c.remote);
}
