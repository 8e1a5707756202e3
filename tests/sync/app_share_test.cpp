// Discovery and the pairing code against stand-in companions: small shell
// scripts that print what a real companion prints, record what they were given
// and exit as told.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/base64.hpp"
#include "base/util.hpp"
#include "platform/keyring.hpp"
#include "sync/app_commands.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;
using namespace vault_sync::app;

namespace {

constexpr const char* kId = "0123456789abcdef0123456789abcdef";

// Writes an executable shell script that plays the companion. The execute permission is needed
// because the code under test starts the file directly.
fs::path script(const testkit::TempDir& dir, const std::string& name, const std::string& body) {
  const fs::path p = dir / name;
  testkit::write(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
  return p;
}

struct OfflineVar {
  // A null value means the variable is unset, which differs from an empty one.
  explicit OfflineVar(const char* value) {
    if (value)
      ::setenv("CORVANE_OFFLINE", value, 1);
    else
      ::unsetenv("CORVANE_OFFLINE");
  }
  ~OfflineVar() { ::unsetenv("CORVANE_OFFLINE"); }
};

}  // namespace

TEST(SyncDiscover, LinesThatParseAndLinesThatDoNot) {
  // Seven lines, of which three count. The blank line and the plain text are skipped, as are the
  // entry with a number for its port and the one without a model: all five keys must be there as
  // strings.
  const std::string out =
      "{\"kind\":\"synology\",\"name\":\"Attic\",\"host\":\"attic.local\",\"port\":\"5006\",\"model\":\"DS220\"}\r\n"
      "\n"
      "searching...\n"
      "{\"kind\":\"webdav\",\"name\":\"N\",\"host\":\"h\",\"port\":8080,\"model\":\"\"}\n"
      "{\"kind\":\"qnap\",\"name\":\"Q\",\"host\":\"q\",\"port\":\"443\",\"model\":\"TS\",\"extra\":1}\n"
      "{\"kind\":\"webdav\",\"name\":\"Last\",\"host\":\"l\",\"port\":\"80\"}\n"
      "{\"kind\":\"webdav\",\"name\":\"Tail\",\"host\":\"t\",\"port\":\"81\",\"model\":\"m\"}";
  const auto found = parse_found(out);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0], (FoundServer{"synology", "Attic", "attic.local", "5006", "DS220"})) << "CRLF lines parse";
  EXPECT_EQ(found[1].name, "Q") << "an extra key is accepted, a numeric port skipped";
  EXPECT_EQ(found[2].name, "Tail") << "a last line without a line end counts";
  nlohmann::ordered_json j = found[0];
  EXPECT_EQ(j.dump(), R"({"kind":"synology","name":"Attic","host":"attic.local","port":"5006","model":"DS220"})");
}

TEST(SyncDiscover, RunsTheCompanionUnlessOffline) {
  testkit::TempDir dir;
  const fs::path marker = dir / "started";
  // The marker file proves that the script ran, which an empty result alone could not tell. A
  // wrong first argument ends it before the marker is made.
  const fs::path companion = script(dir, "corvane-share",
                                    "[ \"$1\" = discover ] || exit 2\n"
                                    "touch '" + marker.string() + "'\n"
                                    "printf '%s\\r\\n' '{\"kind\":\"webdav\",\"name\":\"A\",\"host\":\"a\",\"port\":\"1\",\"model\":\"\"}'\n");
  // Only the exact value "1" means offline, so "true", "0" and "11" still run the companion. The
  // cast gives the null entry the same type as the others, without which the list has no common
  // type.
  for (const char* value : {"1", "true", "0", "11", static_cast<const char*>(nullptr)}) {
    OfflineVar offline(value);
    // Removes the marker of the previous round. In the first round there is none, which is not an
    // error.
    fs::remove(marker);
    const auto found = discover(companion);
    const bool is_offline = value && std::string(value) == "1";
    EXPECT_EQ(fs::exists(marker), !is_offline) << (value ? value : "unset");
    EXPECT_EQ(found.size(), is_offline ? 0u : 1u) << (value ? value : "unset");
  }
  // Each round has unset the variable again, so these empty results come from the absent companion
  // and not from being offline.
  EXPECT_TRUE(discover(dir / "missing").empty());
  EXPECT_TRUE(discover(std::nullopt).empty());
}

TEST(SyncDiscover, AStuckCompanionIsStoppedAndItsLinesCount) {
  testkit::TempDir dir;
  // The script leaves one whole line and one unfinished line, then hangs. With exec the sleep
  // takes over the shell's process, so stopping the companion stops the sleep as well.
  const fs::path companion = script(dir, "corvane-share",
                                    "echo '{\"kind\":\"webdav\",\"name\":\"A\",\"host\":\"a\",\"port\":\"1\",\"model\":\"\"}'\n"
                                    "printf '{\"kind\":\"half'\n"
                                    "exec sleep 60\n");
  const auto begun = std::chrono::steady_clock::now();
  const auto found = discover(companion, std::chrono::milliseconds(500));
  // The bound is far above the limit of 500 ms, to allow for a slow machine, and far below the 60
  // seconds the script would take if nobody stopped it.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(20));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "A");
}

TEST(SyncPairing, RecordKeysInOrderAndTheLinkIsUrlSafe) {
  // With neither a second address nor a pin, the record leaves out "alt" and "pin" entirely and
  // doesn't write them as null.
  Config c;
  c.url = "https://nas.local/dav";
  c.user = "ann";
  c.name = "Attic";
  EXPECT_EQ(pairing_record(c, "pw", kId),
            R"({"corvane":1,"url":"https://nas.local/dav","user":"ann","pass":"pw","name":"Attic","vault":")" +
                std::string(kId) + R"("})");
  c.remote = "https://far.example/dav";
  c.pin = std::string(64, 'b');
  EXPECT_EQ(pairing_record(c, "pw", kId),
            R"({"corvane":1,"url":"https://nas.local/dav","alt":["https://far.example/dav"],"user":"ann","pass":"pw","name":"Attic","vault":")" +
                std::string(kId) + R"(","pin":")" + std::string(64, 'b') + R"("})");

  // Passwords whose standard encoding holds "+", "/" and "=".
  bool standard_had_them = false;
  for (const std::string pw : {"\xc3\xbb\xc3\xbf?>", "a~~~", "?>?>?", "p"}) {
    const std::string record = pairing_record(c, pw, kId);
    const std::string standard = base64::encode(record);
    // Collected over all passwords, because a single record may happen to encode without either
    // character. If none had them, the search for them in the links would prove nothing.
    standard_had_them = standard_had_them || standard.find_first_of("+/") != std::string::npos;
    const std::string link = pairing_link(record);
    ASSERT_TRUE(link.starts_with("corvane://pair?d="));
    std::string d = link.substr(17);
    EXPECT_EQ(d.find_first_of("+/="), std::string::npos) << link;
    // Undoes the URL-safe form: "-" and "_" turn back into "+" and "/", then the dropped padding
    // is restored up to a multiple of four. A data part of 22 characters, for example, gets two
    // "=".
    for (char& ch : d) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
    while (d.size() % 4) d += '=';
    EXPECT_EQ(base64::decode(d).value_or(""), record);
  }
  EXPECT_TRUE(standard_had_them) << "the cases do not exercise the alphabet";
}

namespace {

// A connected library without a server, since drawing a code needs only the stored settings and
// the password. As in the other fixtures, dir must be declared before r, which is built from it.
struct PairingFixture {
  PairingFixture() : r(nullptr, dir / "vault", dir.path(), kId) {
    keyring::use_memory_store();
    Config c;
    c.url = "https://nas.local/dav";
    c.user = "ann";
    c.name = "Attic";
    // The ASSERT macros return from the function and can't be used in a constructor, so a failed
    // setup is reported here and the test goes on.
    EXPECT_TRUE(r.save_config_for(kId, c));
    EXPECT_TRUE(set_password(kId, "s3cret"));
  }
  // Pairing folders left in the private temporary folder.
  size_t leftovers() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(util::private_temp_dir()))
      n += e.path().filename().string().starts_with("pairing-") ? 1 : 0;
    return n;
  }
  testkit::TempDir dir;
  Runner r;
};

}  // namespace

TEST(SyncPairing, TheCompanionDrawsFromItsStandardInput) {
  PairingFixture f;
  const fs::path seen = f.dir / "seen";
  const fs::path companion = script(f.dir, "corvane-share",
                                    "[ \"$1\" = qr ] || exit 2\n"
                                    "cat > '" + seen.string() + "'\n"
                                    "printf '\\211PNG-picture' > \"$2\"\n");
  auto code = sync_pairing_code(&f.r, companion);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, "data:image/png;base64," + base64::encode("\x89PNG-picture"));
  // The link holds the password, and standard input keeps it out of the argument list, where other
  // processes could read it.
  const std::string link = testkit::read(seen);
  EXPECT_TRUE(link.starts_with("corvane://pair?d=")) << link;
  EXPECT_EQ(link.find('\n'), std::string::npos);
  EXPECT_EQ(f.leftovers(), 0u);
}

TEST(SyncPairing, Failures) {
  PairingFixture f;
  // Reads all its input and writes a picture before failing, so the exit code alone decides, and
  // there is a file to clean up.
  const fs::path failing = script(f.dir, "fails", "cat > /dev/null\nprintf 'x' > \"$2\"\nexit 1\n");
  EXPECT_EQ(sync_pairing_code(&f.r, failing).error(), "Could not draw the code.");
  EXPECT_EQ(f.leftovers(), 0u) << "the picture of a failed drawing stays behind";

  // A companion that can't be started adds the system's reason to the message, while one that ran
  // and failed gives only the fixed text.
  EXPECT_EQ(sync_pairing_code(&f.r, f.dir / "missing").error(), "Could not draw the code: No such file or directory");
  EXPECT_EQ(sync_pairing_code(&f.r, std::nullopt).error(), "helper missing");
  EXPECT_EQ(sync_pairing_code(nullptr, failing).error(), "Open a library first.");

  keyring::use_memory_store();  // the password is gone
  EXPECT_EQ(sync_pairing_code(&f.r, failing).error(), "The password for this storage is missing. Connect again.");
  // Must come last, as it removes the settings. Until then the missing password is what gets
  // reported, and afterwards it is that sync is off.
  ASSERT_TRUE(sync_disconnect(&f.r));
  EXPECT_EQ(sync_pairing_code(&f.r, failing).error(), "Sync is off.");
}
