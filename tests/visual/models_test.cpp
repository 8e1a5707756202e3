// The model installer against a loopback fake of the update service serving
// two small files under the real names: files in place, resumed and restarted
// partial files, refusals, bad digests, broken transfers, offline mode, two
// installs at once; then the status and the removal.
#include "visual/models.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <future>
#include <thread>

#include <fmt/format.h>

#include "fixture_server.hpp"
#include "testkit.hpp"
#include "visual/clip.hpp"
#include "visual/clip_fixtures.hpp"
#include "visual/clip_index.hpp"
#include "web/net_policy.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Each test builds an Install fixture, shapes the fake server's answers or the files on disk, runs
// the code, then looks at the result, the files, the request log and the emitted events. The
// fixture publishes a table with the sizes and digests of two generated byte strings, so a test
// that later changes what the server sends creates a mismatch with that table. Such changes have
// to come before run(). The status test instead copies a tiny loadable model into place and
// follows status and removal through the database and the in-memory caches.
const std::string kWeights(clip::kWeightsFile);
const std::string kTokenizer(clip::kTokenizerFile);

// Two digits per byte keep leading zeros, so 0x0a becomes "0a" and the 32 bytes of the digest give
// 64 characters.
std::string sha256(const std::string& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

// Repeatable noise from a xorshift generator: the same n and seed give the same bytes, so a test
// can rebuild them. The state must not start at zero, where xorshift would stay; the small seeds
// used here keep it away from that.
std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u + uint32_t(seed);
  for (char& c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// The fake service: each file served whole (200), or from a Range as 206 when
// `ranges` is on.
struct Fake {
  fixture::Server server;
  std::map<std::string, std::string> files;
  bool ranges = true;

  // The handler looks the body up when a request arrives, so a test may replace an entry of
  // `files` or flip `ranges` after this call. It captures `this`, so the Fake must stay at its
  // address while the server runs.
  void serve(const std::string& name) {
    server.handle("/updates/models/" + name, [this, name](const fixture::Logged& req) {
      const std::string& body = files.at(name);
      std::string range = req.header("Range");
      if (ranges && range.starts_with("bytes=")) {
        // Skips the six characters of "bytes="; stoul stops at the dash, so "bytes=100000-" gives
        // 100000.
        size_t from = std::stoul(range.substr(6));
        // The min keeps substr from throwing when the offset lies past the end; the body is then
        // empty.
        return fixture::Answer{206, {}, body.substr(std::min(from, body.size())), {}};
      }
      return fixture::Answer{200, {}, body, {}};
    });
  }
  std::string path(const std::string& name) const { return "/updates/models/" + name; }
  std::vector<fixture::Logged> requests(const std::string& name) const {
    std::vector<fixture::Logged> out;
    for (auto& l : server.log())
      if (l.target == path(name)) out.push_back(l);
    return out;
  }
};

// Members are built in the order written, and that matters: `config` and `models` take their paths
// from `data`, which must exist first.
struct Install {
  testkit::TestVault vault;
  testkit::TempDir data;
  testkit::EnvVar config{"CORVANE_CONFIG_DIR", data.path().c_str()};
  testkit::EnvVar online{"CORVANE_OFFLINE", nullptr};
  fs::path models = data / "models";
  Fake fake;
  std::string weights = pattern(300'000, 1);
  std::string tokenizer = pattern(5'000, 2);

  Install() {
    net::policy::allow_loopback_for_tests(true);
    fake.files = {{kWeights, weights}, {kTokenizer, tokenizer}};
    fake.serve(kWeights);
    fake.serve(kTokenizer);
    models::set_source_for_tests(models::Source{
        fmt::format("http://127.0.0.1:{}", fake.server.port()),
        {{kWeights, weights.size(), sha256(weights)}, {kTokenizer, tokenizer.size(), sha256(tokenizer)}}});
    vault.state.clip = std::make_shared<clip::ClipCell>();
  }
  // The source override is not tied to the fixture's lifetime, so it is cleared here; otherwise
  // later code would be pointed at a server that is gone.
  ~Install() { models::set_source_for_tests(std::nullopt); }

  std::expected<void, std::string> run() { return models::visual_model_install(vault.app); }

  // The counts run on across both files, so each event's total must be 300'000 + 5'000.
  std::vector<uint64_t> received() const {
    std::vector<uint64_t> out;
    for (const auto& e : vault.app.events())
      if (e.event == "model-progress") {
        EXPECT_EQ(e.payload["total"], 305'000u);
        out.push_back(e.payload["received"].get<uint64_t>());
      }
    return out;
  }
  // Judges the first "model-ready" event, which must carry a null payload. Without such an event
  // the answer is false, which the failure tests rely on.
  bool ready() const {
    for (const auto& e : vault.app.events())
      if (e.event == "model-ready") return e.payload.is_null();
    return false;
  }
  void put(const std::string& name, const std::string& bytes) {
    fs::create_directories(models);
    testkit::write(models / name, bytes);
  }
  void expect_installed() {
    EXPECT_EQ(testkit::read(models / kWeights), weights);
    EXPECT_EQ(testkit::read(models / kTokenizer), tokenizer);
    EXPECT_FALSE(fs::exists(models / (kWeights + ".part")));
    EXPECT_FALSE(fs::exists(models / (kTokenizer + ".part")));
  }
};

TEST(ModelInstall, FilesInPlaceSendNoRequest) {
  Install t;
  t.put(kWeights, t.weights);
  t.put(kTokenizer, t.tokenizer);
  ASSERT_TRUE(t.run());
  EXPECT_TRUE(t.fake.server.log().empty());
  // One report per file already in place, each adding its full length: 300'000, then 300'000 +
  // 5'000.
  EXPECT_EQ(t.received(), (std::vector<uint64_t>{300'000, 305'000}));
  EXPECT_TRUE(t.ready());
  // The fixture's override does not reach build_source(), so the sum here is not 305'000.
  EXPECT_EQ(models::download_bytes(models::build_source()), 304'827'019u);
}

TEST(ModelInstall, FreshDownloadReportsEveryPiece) {
  Install t;
  ASSERT_TRUE(t.run());
  t.expect_installed();
  auto r = t.received();
  ASSERT_GE(r.size(), 4u);
  EXPECT_EQ(r.front(), 0u);  // the weights file opened, nothing yet
  // Equal neighbours pass is_sorted: a report may repeat a count but must not go back.
  EXPECT_TRUE(std::is_sorted(r.begin(), r.end()));
  EXPECT_EQ(r.back(), 305'000u);
  EXPECT_TRUE(std::find(r.begin(), r.end(), 300'000u) != r.end());
  EXPECT_TRUE(t.ready());
}

TEST(ModelInstall, PartialFilesResumeOrRestart) {
  struct Case {
    const char* name;
    size_t part;        // bytes of the weights' partial file (the first bytes of the file)
    bool ranges;        // the server answers a Range with 206
    std::string range;  // the Range header expected
    uint64_t first;     // `received` once the file is open
  } cases[] = {
      {"resumed with 206", 100'000, true, "bytes=100000-", 100'000},
      {"restarted by a 200", 100'000, false, "bytes=100000-", 0},
      {"an empty partial file is no start", 0, true, "", 0},
      {"a full partial file is no start", 300'000, true, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install t;
    // With ranges off the fake answers 200 with the whole body, so the bytes on disk have to be
    // dropped. Appending would give 400'000 bytes and a digest mismatch.
    t.fake.ranges = c.ranges;
    // A full-length partial file of wrong bytes shows that it was emptied first.
    t.put(kWeights + ".part", c.part == 300'000 ? pattern(c.part, 9) : t.weights.substr(0, c.part));
    ASSERT_TRUE(t.run());
    t.expect_installed();
    auto reqs = t.fake.requests(kWeights);
    // A restart uses the 200 answer already coming in; it does not ask a second time.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("Range"), c.range);
    EXPECT_EQ(t.fake.requests(kTokenizer)[0].header("Range"), "");
    // Bytes kept from the partial file count as received, so a resumed download starts its reports
    // at 100'000 and a restarted one at 0.
    EXPECT_EQ(t.received().front(), c.first);
  }
}

TEST(ModelInstall, RefusalsAndBadBytesLeaveNothingBehind) {
  {
    Install t;
    t.fake.server.answer(t.fake.path(kWeights), {404, {}, "no", {}});
    t.put(kWeights + ".part", t.weights.substr(0, 1000));
    EXPECT_EQ(t.run().error(), "HTTP 404 Not Found on clip-vit-b32-f16.safetensors");
    // A refusal drops even a partial file that could have been resumed, while a broken transfer
    // keeps it.
    EXPECT_FALSE(fs::exists(t.models / (kWeights + ".part")));
    EXPECT_FALSE(t.ready());
  }
  {
    Install t;
    t.fake.files[kTokenizer] = pattern(5'000, 3);  // same length, other bytes
    EXPECT_EQ(t.run().error(), "clip-tokenizer.json is corrupted (checksum mismatch), nothing was installed");
    EXPECT_EQ(testkit::read(t.models / kWeights), t.weights);  // the finished file keeps its name
    EXPECT_FALSE(fs::exists(t.models / kTokenizer));
    EXPECT_FALSE(fs::exists(t.models / (kTokenizer + ".part")));
  }
  {
    // A server that keeps sending past the table's size.
    Install t;
    // 5'008 bytes arrive against 5'000 in the table. The first 5'000 are right, so an installer
    // that merely stopped at the table's size would accept them.
    t.fake.files[kTokenizer] = t.tokenizer + "and more";
    EXPECT_EQ(t.run().error(), "clip-tokenizer.json is corrupted (checksum mismatch), nothing was installed");
    EXPECT_FALSE(fs::exists(t.models / (kTokenizer + ".part")));
  }
}

TEST(ModelInstall, ACorruptFinalFileIsFetchedAgainAndAGoodOneIsNot) {
  Install t;
  t.put(kWeights, t.weights);
  // The file has its final name but the wrong content, so presence alone must not satisfy the
  // installer.
  t.put(kTokenizer, "{\"damaged\": true}");
  ASSERT_TRUE(t.run());
  t.expect_installed();
  EXPECT_EQ(t.fake.requests(kWeights).size(), 0u);
  EXPECT_EQ(t.fake.requests(kTokenizer).size(), 1u);
}

TEST(ModelInstall, ABrokenTransferKeepsItsBytesAndResumes) {
  Install t;
  // The header promises 300'000 bytes and 120'000 follow, so the end of the connection is a break
  // and not a normal end.
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n";
  t.fake.server.answer(t.fake.path(kWeights), {.raw = {{head + t.weights.substr(0, 120'000)}}});
  EXPECT_EQ(t.run().error(),
            "The download was interrupted. Check your internet connection and try again: it resumes where it stopped.");
  EXPECT_EQ(testkit::read(t.models / (kWeights + ".part")), t.weights.substr(0, 120'000));
  EXPECT_FALSE(t.ready());

  t.fake.serve(kWeights);
  ASSERT_TRUE(t.run());
  t.expect_installed();
  // The log also holds the broken first request, hence back().
  EXPECT_EQ(t.fake.requests(kWeights).back().header("Range"), "bytes=120000-");
}

TEST(ModelInstall, OnlyOfflineOneBlocks) {
  for (const char* value : {"1", "true"}) {
    Install t;
    // Declared after the fixture, so it is set over the fixture's own value and destroyed before
    // it.
    testkit::EnvVar offline("CORVANE_OFFLINE", value);
    auto r = t.run();
    if (std::string(value) == "1") {
      EXPECT_EQ(r.error(), "Offline: the search model is not downloaded.");
      EXPECT_TRUE(t.fake.server.log().empty());
    } else {
      EXPECT_TRUE(r) << r.error();
    }
  }
}

TEST(ModelInstall, TwoInstallsAtOnceDownloadOnce) {
  Install t;
  // A slow weights file keeps the first install running while the second starts.
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n";
  t.fake.server.answer(t.fake.path(kWeights),
                       {.raw = {{head + t.weights.substr(0, 1000), 400}, {t.weights.substr(1000)}}});
  // Each thread writes its own result, and both are read after the joins, so no lock is needed.
  std::expected<void, std::string> a, b;
  std::thread first([&] { a = t.run(); });
  // Gives the first install a head start, so that the second finds it in progress.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::thread second([&] { b = t.run(); });
  first.join();
  second.join();
  EXPECT_TRUE(a) << a.error();
  EXPECT_TRUE(b) << b.error();
  t.expect_installed();
  // A second request would have been answered just as well, so it is the count that shows one
  // download served both calls.
  EXPECT_EQ(t.fake.requests(kWeights).size(), 1u);
  EXPECT_EQ(t.fake.requests(kTokenizer).size(), 1u);
}

TEST(ModelStatus, CountsAndRemoval) {
  Install t;
  auto tiny = clipfix::model_dir(CORVANE_SOURCE_DIR, CORVANE_BINARY_DIR, "tiny");
  ASSERT_TRUE(tiny);
  // The clip code can load these files, unlike the fixture's noise. They do not match the digests
  // in the table, yet the status below says installed: it does not verify digests.
  fs::copy(*tiny / "models", t.models, fs::copy_options::recursive);
  t.put(kWeights + ".part", "partial");
  // Two pictures (one indexed), a video, a bookmark (indexed, but not indexable)
  // and a picture still waiting for its thumbnail.
  t.vault.exec(
      "INSERT INTO assets (id, hash, path, name, kind, thumb_status, created_at, width, height, ratio) VALUES "
      "(1, 'a1', 'x', 'a', NULL, 'done', 0, 1, 1, 1), (2, 'a2', 'x', 'b', 'image', 'done', 0, 1, 1, 1),"
      "(3, 'a3', 'x', 'c', 'video', 'done', 0, 1, 1, 1), (4, 'a4', 'x', 'd', 'bookmark', 'done', 0, 1, 1, 1),"
      "(5, 'a5', 'x', 'e', '', 'pending', 0, 1, 1, 1);"
      "INSERT INTO clip_vectors VALUES (1, x'0000803f', 'clip-vit-b32', 0), (4, x'0000803f', 'clip-vit-b32', 0),"
      "(9, x'0000803f', 'clip-vit-b32', 0)");
  auto status = models::visual_model_status(t.vault.state);
  ASSERT_TRUE(status);
  // The total covers assets 1, 2 and 3: a NULL kind counts, bookmark 4 and pending 5 do not. Of
  // the vectors 1, 4 and 9 just the first belongs to a counted asset; 9 has no asset row.
  EXPECT_EQ(Json(*status), (Json{{"installed", true}, {"download_bytes", 305'000}, {"indexed", 1}, {"total", 3}}));
  // The same while a pass holds the writer (a large vault's start-up): the status
  // must not wait for it, or the commands queued behind it would.
  std::future<decltype(status)> during;
  // The future is declared outside the block because the destructor of one from std::async waits
  // for its task. Declared after the lock inside the block, it would wait while the writer was
  // still held, and a status call stuck on that lock would hang the test.
  std::future_status answered;
  {
    auto writer = t.vault.state.db->lock();
    during = std::async(std::launch::async, [&] { return models::visual_model_status(t.vault.state); });
    // A blocked status call shows up as a timeout; the lock is then released and get() can still
    // return.
    answered = during.wait_for(std::chrono::seconds(20));
  }
  EXPECT_EQ(answered, std::future_status::ready);
  auto busy = during.get();
  ASSERT_TRUE(busy);
  EXPECT_EQ(Json(*busy), Json(*status));

  // Loads the model and the vectors first, so that the removal has something to drop.
  ASSERT_TRUE(clip::clip_warm(t.vault.state).value());
  ASSERT_EQ(clip::clip_vectors(t.vault.state).value()->size(), 3u);
  ASSERT_TRUE(models::visual_model_remove(t.vault.state));
  EXPECT_FALSE(fs::exists(t.models / kWeights));
  EXPECT_FALSE(fs::exists(t.models / kTokenizer));
  EXPECT_TRUE(fs::exists(t.models / (kWeights + ".part")));
  EXPECT_FALSE(t.vault.state.clip->loaded());
  // Looked at before the next line, whose call may fill the cache again. That call coming back
  // empty shows that the stored vectors are gone too, not just the cached copy.
  EXPECT_FALSE(t.vault.state.vectors.lock()->has_value());
  EXPECT_TRUE(clip::clip_vectors(t.vault.state).value()->empty());
  EXPECT_EQ(Json(models::visual_model_status(t.vault.state).value())["installed"], false);
  // Removing twice is no failure: missing files are ignored.
  EXPECT_TRUE(models::visual_model_remove(t.vault.state));
}

}  // namespace
