// Feedback against the loopback fixture server playing the support service:
// the message body and its checks, the service's answers, attachments from
// each source, the companion's clipboard answer and the diagnostics record.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/logger.hpp"
#include "base/util.hpp"
#include "export/feedback.hpp"
#include "fixture_server.hpp"
#include "platform/keyring.hpp"
#include "testkit.hpp"

namespace {

namespace fs = std::filesystem;
using testkit::EnvVar;

const std::string kUnreachable(feedback::kUnreachable);

// The error text, or "" for a success.
template <typename T>
std::string error_of(const std::expected<T, std::string>& r) {
  return r ? std::string() : r.error();
}

fixture::Answer json_answer(int status, std::string body) {
  return {status, {{"Content-Type", "application/json"}}, std::move(body), {}};
}

struct Service : ::testing::Test {
  Service() {
    keyring::use_memory_store(true);
    vault.state.config = vault.tmp / "config";
    fs::create_directories(vault.state.config);
  }
  ~Service() override { keyring::use_memory_store(false); }

  testkit::TestVault vault;
  fixture::Server server;
  EnvVar service{"CORVANE_SERVICE_URL", server.url("").c_str()};

  std::expected<feedback::FeedbackSent, std::string> send(const std::string& title, const std::string& message,
                                                          std::optional<nlohmann::json> diagnostics = std::nullopt,
                                                          std::optional<std::string> png = std::nullopt) {
    return feedback::send_feedback(vault.state, "bug", title, message, png.has_value(), diagnostics,
                                   [png] { return png; });
  }
  std::vector<fixture::Logged> requests(std::string_view path) {
    std::vector<fixture::Logged> out;
    for (auto& l : server.log())
      if (l.target.substr(0, l.target.find('?')) == path) out.push_back(l);
    return out;
  }
};

TEST_F(Service, MessageBodyIsCompactWithSortedKeysAndTheBuildsArchitecture) {
  server.answer("/v1/feedback", json_answer(200, R"({"ok":true,"ticket":"T-1","email_known":true})"));
  auto sent = send("  a\nb  ", "  It crashes when I paste.\n ");
  ASSERT_TRUE(sent) << sent.error();
  auto log = requests("/v1/feedback");
  ASSERT_EQ(log.size(), 1u);
  const std::string id = testkit::read(vault.state.config / "device_id.txt");
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(log[0].body, R"({"app_version":"1.3.19","device_id":")" + id +
                             R"(","diagnostics":null,"kind":"bug","message":"It crashes when I paste.","os":")" +
                             feedback::os_version() + R"x( (x86_64)","title":"a b"})x");
  EXPECT_EQ(log[0].header("Content-Type"), "application/json");
  struct stat st{};
  ASSERT_EQ(0, ::stat((vault.state.config / "device_id.txt").c_str(), &st));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A diagnostics record travels whole, its keys sorted, with the secrets gone.
  testkit::write(vault.state.config / "clip_token.txt", "endpointsecret42\n");
  nlohmann::ordered_json record{{"z", 1},
                                {"a", {{"y", "x-corvane-token: endpointsecret42"}, {"b", true}}},
                                {"recent_errors", {"GET https://bob:hunter2@nas.local/dav?token=abc&x=1"}}};
  ASSERT_TRUE(send("Second", "With the record.", nlohmann::json::parse(record.dump())));
  log = requests("/v1/feedback");
  ASSERT_EQ(log.size(), 2u);
  auto body = nlohmann::json::parse(log[1].body);
  EXPECT_EQ(body["diagnostics"].dump(),
            R"({"a":{"b":true,"y":"x-corvane-token: [redacted]"},"recent_errors":["GET https://[redacted]@nas.local/dav?token=[redacted]&x=1"],"z":1})");
  EXPECT_EQ(id, body["device_id"]);  // the identifier is kept
}

TEST_F(Service, ChecksRefuseBeforeAnythingHappens) {
  server.answer("/v1/feedback", json_answer(200, R"({"ok":true,"ticket":"T-1"})"));
  const std::string emoji80 = std::string(79, 'x') + "\xF0\x9F\x90\x9B";
  struct Case {
    std::string title, message, error;
  } cases[] = {
      {"  a\nb  ", "Five!", ""},
      {emoji80, "Five!", ""},
      {emoji80 + "y", "Five!", "Keep the title under 80 characters, the details go below."},
      {"ab", "Five!", "Give it a short title first."},
      {"\xC2\xA0 a \xE3\x80\x80", "Five!", "Give it a short title first."},
      {"Title", " abcd ", "Tell us a little more, at least a sentence."},
      {"Title", std::string(5000, 'm'), ""},
      {"Title", std::string(5001, 'm'), "That is a lot of text. Please keep it under 5,000 characters."},
  };
  for (const Case& c : cases) {
    auto checked = feedback::check_message(c.title, c.message);
    EXPECT_EQ(checked ? "" : checked.error(), c.error) << c.title.substr(0, 20);
  }
  for (const Case& c : cases) {
    if (c.error.empty()) continue;
    auto sent = send(c.title, c.message, std::nullopt, "PNGBYTES");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), c.error);
  }
  EXPECT_TRUE(server.log().empty());
  EXPECT_FALSE(fs::exists(vault.state.config / "device_id.txt"));
}

TEST_F(Service, AnswersOfTheService) {
  struct Case {
    int status;
    std::string body, error, ticket;
    bool email_known;
  } cases[] = {
      {200, R"({"ok":true,"ticket":"T-1","email_known":true})", "", "T-1", true},
      {201, R"({"ok":true,"ticket":"T-2","email_known":"yes"})", "", "T-2", false},
      {200, R"({"ok":true})", kUnreachable, "", false},
      {200, R"({"ok":true,"ticket":7})", kUnreachable, "", false},
      {503, "<html>down</html>", kUnreachable, "", false},
      {429, R"({"error":"rate limited"})", "Too many messages in a row. Give it a minute and try again.", "", false},
      {200, R"({"ok":false,"error":"closed"})", "The server declined this message: closed.", "", false},
      {400, R"({"ok":true,"ticket":"T-3","error":""})", kUnreachable, "", false},
  };
  for (const Case& c : cases) {
    server.answer("/v1/feedback", json_answer(c.status, c.body));
    auto sent = send("Title", "Something broke.");
    if (!c.error.empty()) {
      ASSERT_FALSE(sent) << c.body;
      EXPECT_EQ(sent.error(), c.error) << c.body;
      continue;
    }
    ASSERT_TRUE(sent) << c.body << ": " << sent.error();
    EXPECT_EQ(sent->ticket, c.ticket);
    EXPECT_EQ(sent->email_known, c.email_known);
    EXPECT_FALSE(sent->screenshot_sent);
  }
  EnvVar empty{"CORVANE_SERVICE_URL", ""};
  auto sent = send("Title", "Something broke.");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), kUnreachable);
}

TEST_F(Service, WindowPictureGoesOnlyUnderAPlainTicket) {
  server.answer("/v1/feedback/T-1/screenshot", json_answer(200, "{}"));
  server.answer("/v1/feedback/T-2/screenshot", json_answer(413, "too big"));
  testkit::write(vault.state.config / "device_id.txt", " dev id&x=1 \n");
  struct Case {
    std::string ticket;
    bool requested, sent;
  } cases[] = {{"T-1", true, true}, {"T-2", true, false}, {"x/../y", false, false}};
  for (const Case& c : cases) {
    server.answer("/v1/feedback", json_answer(200, nlohmann::json{{"ok", true}, {"ticket", c.ticket}}.dump()));
    const size_t before = server.log().size();
    auto sent = send("Title", "Something broke.", std::nullopt, "\x89PNG picture");
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->ticket, c.ticket);
    EXPECT_EQ(sent->screenshot_sent, c.sent) << c.ticket;
    auto log = server.log();
    ASSERT_EQ(log.size() - before, c.requested ? 2u : 1u) << c.ticket;
    if (c.requested) {
      EXPECT_EQ(log.back().target, "/v1/feedback/" + c.ticket + "/screenshot?device_id=dev+id%26x%3D1");
      EXPECT_EQ(log.back().body, "\x89PNG picture");
      EXPECT_EQ(log.back().header("Content-Type"), "image/png");
    }
  }
}

TEST(FeedbackPieces, SystemVersionAndFormEncoding) {
  EXPECT_EQ(feedback::os_version_from("PRETTY_NAME=\"x\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"),
            "Debian GNU/Linux 12");
  EXPECT_EQ(feedback::os_version_from("NAME=Arch Linux\n"), "Arch Linux");
  EXPECT_EQ(feedback::os_version_from(""), "Linux");
  EXPECT_EQ(feedback::build_arch(), "x86_64");
  EXPECT_EQ(feedback::form_encode("a b&c.png"), "a+b%26c.png");
  EXPECT_EQ(feedback::command_output({"printf", "  hi \\n"}), "hi");
  EXPECT_EQ(feedback::command_output({"true"}), std::nullopt);
  EXPECT_EQ(feedback::command_output({"no-such-program-here"}), std::nullopt);
}

TEST(FeedbackPieces, DeviceIdIsReadTrimmedOrMadeAgain) {
  testkit::TempDir tmp;
  testkit::write(tmp / "device_id.txt", " abc \n");
  EXPECT_EQ(feedback::device_id(tmp.path()), "abc");
  testkit::write(tmp / "device_id.txt", " \n\t");
  const std::string made = feedback::device_id(tmp.path());
  EXPECT_EQ(made.size(), 32u);
  EXPECT_EQ(feedback::device_id(tmp.path()), made);
}

TEST(FeedbackPieces, ContentTypesAndUploadNames) {
  std::pair<const char*, const char*> mimes[] = {
      {"scan.JPEG", "image/jpeg"},  {"clip.MOV", "video/quicktime"}, {"README", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"}, {"a.png", "image/png"}, {"png", "image/png"},
      {"d.pdf", "application/pdf"}, {"e.heic", "image/heic"},         {"f.webp", "image/webp"},
  };
  for (auto [name, type] : mimes) EXPECT_EQ(feedback::mime_for(name), type) << name;
  std::tuple<const char*, const char*, const char*> names[] = {
      {"Poster", "originals/x.PNG", "Poster.PNG"},
      {"Poster.png", "originals/x.PNG", "Poster.png"},
      {"Poster", "originals/x", "Poster"},
      {"Poster", "originals/x.", "Poster"},
  };
  for (auto [name, stored, upload] : names) EXPECT_EQ(feedback::item_upload_name(name, stored), upload) << stored;
}

struct Attach : Service {
  Attach() { server.answer("/v1/feedback/AB-12/files", json_answer(200, "{}")); }
  fs::path file(const std::string& name, const std::string& bytes) {
    fs::path p = vault.tmp / name;
    testkit::write(p, bytes);
    return p;
  }
};

TEST_F(Attach, TicketsAndTokens) {
  server.answer("/v1/feedback/7/files", json_answer(200, "{}"));
  const std::string path = file("a.png", "png").string();
  for (const char* ticket : {"AB-12", "7"}) EXPECT_TRUE(feedback::feedback_upload_path(vault.state, ticket, path)) << ticket;
  for (const char* ticket : {"", "ab_12", "a/b", "\xC3\xA4" "1"}) {
    auto r = feedback::feedback_upload_path(vault.state, ticket, path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid ticket");
  }
  EXPECT_EQ(server.log().size(), 2u);

  EXPECT_TRUE(feedback::fb_tmp(std::string(80, 'a')));
  for (const std::string& token : {std::string(81, 'a'), std::string(), std::string("a-b"), std::string("../x")})
    EXPECT_EQ(error_of(feedback::fb_tmp(token)), "invalid transfer") << token;
  EXPECT_EQ(feedback::fb_tmp("tok1")->parent_path(), util::private_temp_dir());
}

TEST_F(Attach, UploadRequestAndRefusals) {
  auto ok = feedback::feedback_upload_path(vault.state, "AB-12", file("a b&c.png", "bytes").string());
  ASSERT_TRUE(ok) << ok.error();
  auto last = server.log().back();
  const std::string id = testkit::read(vault.state.config / "device_id.txt");
  EXPECT_EQ(last.target, "/v1/feedback/AB-12/files?device_id=" + id + "&name=a+b%26c.png");
  EXPECT_EQ(last.header("Content-Type"), "image/png");
  EXPECT_EQ(last.body, "bytes");

  struct Case {
    int status;
    std::string body, error;
  } cases[] = {
      {429, R"({"error":"rate limited"})", "Too many uploads in a row. Give it a minute."},
      {400, R"({"error":"too many files"})", "Five files per message at most."},
      {413, "Request Entity Too Large", "r.png could not be sent."},
      {500, R"({"error":"other"})", "r.png could not be sent."},
  };
  const std::string path = file("r.png", "x").string();
  for (const Case& c : cases) {
    server.answer("/v1/feedback/AB-12/files", json_answer(c.status, c.body));
    EXPECT_EQ(error_of(feedback::feedback_upload_path(vault.state, "AB-12", path)), c.error) << c.body;
  }
  EnvVar empty{"CORVANE_SERVICE_URL", ""};
  EXPECT_EQ(error_of(feedback::feedback_upload_path(vault.state, "AB-12", path)), kUnreachable);
}

TEST_F(Attach, PathsThatCannotBeAttached) {
  EnvVar home{"HOME", vault.tmp.path().c_str()};
  fs::create_directories(vault.tmp / "folder");
  fs::create_directories(vault.tmp / ".ssh");
  testkit::write(vault.tmp / ".ssh" / "id_ed25519", "KEY");
  testkit::write(vault.state.config / "ai.json", "{}");
  fs::create_symlink(vault.tmp / ".ssh" / "id_ed25519", vault.tmp / "innocent.txt");
  const fs::path real = file("real.png", "ok");
  // The scratch vault lives in the configuration folder: its pictures may go.
  vault.state.root = vault.state.config / "first-run";
  testkit::write(vault.state.root / "pic.png", "ok");
  fs::create_symlink(real, vault.tmp / "link.png");
  struct Case {
    fs::path path;
    std::string error;
  } cases[] = {
      {vault.tmp / "folder", std::string(feedback::kNotAFile)},
      {"docs/a.png", std::string(feedback::kNotAFile)},
      {vault.tmp / "gone.png", std::string(feedback::kGone)},
      {vault.tmp / ".ssh" / "id_ed25519", std::string(feedback::kRefusedFile)},
      {vault.tmp / "innocent.txt", std::string(feedback::kRefusedFile)},
      {vault.state.config / "ai.json", std::string(feedback::kRefusedFile)},
      {vault.tmp / "link.png", ""},
      {vault.state.root / "pic.png", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(feedback::feedback_path_info(vault.state, c.path)), c.error) << c.path;
    EXPECT_EQ(error_of(feedback::feedback_upload_path(vault.state, "AB-12", c.path)), c.error) << c.path;
  }
  auto info = feedback::feedback_path_info(vault.state, (vault.tmp / "link.png").string());
  EXPECT_EQ(info->dump(), R"({"name":"link.png","size":2})");
  EXPECT_EQ(server.log().size(), 2u);  // only the link to a plain file and the vault's picture went out
}

TEST_F(Attach, SizeLimitIsInclusive) {
  const std::string limit(feedback::kMaxFileBytes, 'z');
  ASSERT_TRUE(feedback::feedback_upload_path(vault.state, "AB-12", file("exact.bin", limit).string()));
  EXPECT_EQ(server.log().back().body.size(), feedback::kMaxFileBytes);
  EXPECT_EQ(error_of(feedback::feedback_upload_path(vault.state, "AB-12", file("big.bin", limit + "z").string())),
            "big.bin is over 20 MB.");
}

TEST_F(Attach, StagedTransfer) {
  ASSERT_TRUE(feedback::feedback_file_begin("tok1"));
  const fs::path staged = *feedback::fb_tmp("tok1");
  ASSERT_TRUE(feedback::feedback_file_append("tok1", " " + base64::encode("abc") + "\n"));
  ASSERT_TRUE(feedback::feedback_file_append("tok1", base64::encode("def")));
  // Malformed slices are refused with the decoder's text; the file keeps what it had.
  for (const std::string bad : {"QUJD\nREVG", "QU"}) {
    auto r = feedback::feedback_file_append("tok1", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), base64::decode(bad).error());
  }
  EXPECT_EQ(testkit::read(staged), "abcdef");
  // Begin again replaces, also a link planted under the name.
  fs::remove(staged);
  fs::create_symlink(vault.tmp / "target", staged);
  ASSERT_TRUE(feedback::feedback_file_begin("tok1"));
  EXPECT_FALSE(fs::is_symlink(staged));
  EXPECT_FALSE(fs::exists(vault.tmp / "target"));
  ASSERT_TRUE(feedback::feedback_file_append("tok1", base64::encode("png!")));

  ASSERT_TRUE(feedback::feedback_upload_file(vault.state, "AB-12", "tok1", "pasted.png"));
  EXPECT_EQ(server.log().back().body, "png!");
  EXPECT_FALSE(fs::exists(staged));

  // Refused by the service: the staged file is gone all the same.
  server.answer("/v1/feedback/AB-12/files", json_answer(400, R"({"error":"too many files"})"));
  ASSERT_TRUE(feedback::feedback_file_begin("tok2"));
  EXPECT_EQ(error_of(feedback::feedback_upload_file(vault.state, "AB-12", "tok2", "x.png")),
            "Five files per message at most.");
  EXPECT_FALSE(fs::exists(*feedback::fb_tmp("tok2")));
}

TEST_F(Attach, StagedTransferPastTheLimitIsDropped) {
  ASSERT_TRUE(feedback::feedback_file_begin("big"));
  const std::string slice(feedback::kMaxFileBytes / 2, 'q');
  ASSERT_TRUE(feedback::feedback_file_append("big", base64::encode(slice)));
  ASSERT_TRUE(feedback::feedback_file_append("big", base64::encode(slice)));  // exactly the limit
  EXPECT_EQ(error_of(feedback::feedback_file_append("big", base64::encode("q"))), "This file is over 20 MB.");
  EXPECT_FALSE(fs::exists(*feedback::fb_tmp("big")));
  EXPECT_EQ(error_of(feedback::feedback_file_append("big", base64::encode("q"))), std::strerror(ENOENT));
  EXPECT_NE(error_of(feedback::feedback_upload_file(vault.state, "AB-12", "big", "a.bin")), "");
  EXPECT_TRUE(server.log().empty());
}

TEST_F(Attach, LibraryItems) {
  fs::create_directories(vault.root / "originals");
  testkit::write(vault.root / "originals" / "x.PNG", "item bytes");
  vault.exec(
      "INSERT INTO assets (id, hash, path, name, width, height, ratio, deleted_at) VALUES "
      "(1, 'aaaaaaaaaaaaaaaa', 'originals/x.PNG', 'Poster', 1, 1, 1, 5),"
      "(2, 'bbbbbbbbbbbbbbbb', 'originals/gone.png', 'Lost', 1, 1, 1, NULL),"
      "(3, 'cccccccccccccccc', '../outside.png', 'Escape', 1, 1, 1, NULL)");
  // In the trash and still attachable.
  ASSERT_TRUE(feedback::feedback_upload_item(vault.state, "AB-12", 1));
  auto last = server.log().back();
  EXPECT_NE(last.target.find("&name=Poster.PNG"), std::string::npos) << last.target;
  EXPECT_EQ(last.body, "item bytes");
  EXPECT_EQ(error_of(feedback::feedback_upload_item(vault.state, "AB-12", 2)), "Lost: original not found on disk.");
  EXPECT_EQ(error_of(feedback::feedback_upload_item(vault.state, "AB-12", 3)), "Escape: original not found on disk.");
  EXPECT_EQ(error_of(feedback::feedback_upload_item(vault.state, "AB-12", 99)), feedback::kNoItem);
}

TEST(FeedbackPasteboard, CompanionAnswers) {
  testkit::TempDir tmp;
  struct Case {
    std::string output, answer;  // answer: JSON or the error text
  } cases[] = {
      {R"({"files": []})", R"({"files":[],"image":null})"},
      {R"({"image": "/tmp/p.png", "files": ["/a b.png"], "more": 1})", R"({"files":["/a b.png"],"image":"/tmp/p.png"})"},
      {R"({"image": "/tmp/p.png"})", std::string(feedback::kBadPaste)},
      {R"({"files": [1]})", std::string(feedback::kBadPaste)},
      {"", std::string(feedback::kBadPaste)},
      {"not json", std::string(feedback::kBadPaste)},
  };
  const fs::path stub = tmp / "corvane-share";
  for (const Case& c : cases) {
    // The stub also shows the arguments it was given.
    testkit::write(stub, "#!/bin/sh\n[ \"$1\" = pasteboard ] && [ -d \"$2\" ] || exit 3\nprintf '%s' '" + c.output +
                             "'\nexit 1\n");
    fs::permissions(stub, fs::perms::owner_all);
    feedback::set_companion_path(stub);
    auto got = feedback::feedback_read_pasteboard();
    EXPECT_EQ(got ? got->dump() : got.error(), c.answer) << c.output;
  }
  feedback::set_companion_path(tmp / "missing");
  EXPECT_EQ(error_of(feedback::feedback_read_pasteboard()), feedback::kNoPaste);
  feedback::set_companion_path(std::nullopt);
}

TEST(FeedbackScrub, SecretsAndHomeNeverLeave) {
  feedback::Secrets s{{"sk-live-123456"}, "/home/ann"};
  std::pair<const char*, const char*> cases[] = {
      {"key sk-live-123456 used", "key [redacted] used"},
      {"Authorization: Bearer abc.def", "Authorization: Bearer [redacted]"},
      {"x-corvane-token: t0k", "x-corvane-token: [redacted]"},
      {"https://u:p@dav.example/x?api_key=1&secret=2&page=3", "https://[redacted]@dav.example/x?api_key=[redacted]&secret=[redacted]&page=3"},
      {"?password=pw#frag&auth=z", "?password=[redacted]#frag&auth=[redacted]"},
      {"/home/ann/Pictures and /home/anna/x and /home/ann", "~/Pictures and /home/anna/x and ~"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(feedback::scrub(in, s), out) << in;
}

struct Diagnostics : Service {};

TEST_F(Diagnostics, RecordFromTheRunningApplication) {
  EnvVar home{"HOME", vault.tmp.path().c_str()};
  vault.exec(
      "INSERT INTO assets (id, hash, path, name, width, height, ratio, deleted_at) VALUES "
      "(1, 'aaaaaaaaaaaaaaaa', 'a.png', 'A', 1, 1, 1, NULL),"
      "(2, 'bbbbbbbbbbbbbbbb', 'b.png', 'B', 1, 1, 1, 7)");
  testkit::write(vault.state.config / "clip_token.txt", "endpointsecret42");
  testkit::write(vault.state.config / "ai.json", R"({"api_key":"sk-live-123456"})");
  testkit::write(vault.state.config / "panic.log", "one\ntwo\nthree\n");
  logger::init(vault.state.config);
  std::string log;
  for (int i = 1; i <= 100; ++i) log += "line " + std::to_string(i) + "\n";
  log += "GET http://u:p@host/x?token=abc x-corvane-token: endpointsecret42 key sk-live-123456\n";
  testkit::write(logger::file(), log);

  auto d = feedback::collect_diagnostics(vault.state);
  EXPECT_EQ(d["items"], 1);
  EXPECT_EQ(d["arch"], "x86_64");
  EXPECT_EQ(d["vault_path"], "~/vault");
  EXPECT_EQ(d["first_run"], false);
  EXPECT_EQ(d["panic_log"].dump(), R"(["one","two","three"])");
  ASSERT_EQ(d["app_log"].size(), 40u);
  EXPECT_EQ(d["app_log"][0], "line 62");
  EXPECT_EQ(d["app_log"][39], "GET http://[redacted]@host/x?token=[redacted] x-corvane-token: [redacted] key [redacted]");
  std::vector<std::string> keys;
  for (auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"app_version", "os", "arch", "items", "vault_path",
                                            "visual_model_installed", "first_run", "panic_log", "app_log"}));

  // What the service receives holds none of it either.
  server.answer("/v1/feedback", json_answer(200, R"({"ok":true,"ticket":"T-1"})"));
  ASSERT_TRUE(send("Title", "Something broke.", nlohmann::json::parse(d.dump())));
  const std::string body = server.log().back().body;
  for (const char* secret : {"endpointsecret42", "sk-live-123456", "u:p@", "token=abc", vault.tmp.path().c_str()})
    EXPECT_EQ(body.find(secret), std::string::npos) << secret;
}

}  // namespace
