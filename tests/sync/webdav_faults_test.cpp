// The client's robustness rules against a server that misbehaves on purpose: the
// fault proxy (tests/servers/fault_proxy.py) in front of rclone stalls an upload,
// loses a MOVE answer, answers with chosen statuses or says nothing at all. The
// upload watchdog is shortened here; its real 30 s run is in bench/sync_bench.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "dav_fixture.hpp"
#include "base/logger.hpp"
#include "sync/webdav.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;
using namespace vault_sync;
using Clock = std::chrono::steady_clock;

namespace {

struct Faulty {
  explicit Faulty(Limits limits = {}) : proxy(server.port) {
    logger::init(logs.path());
    auto d = WebDav::pinned(proxy.url(), davtest::kUser, davtest::kPassword, std::nullopt, limits);
    if (!d) throw std::runtime_error(d.error());
    dav.emplace(std::move(*d));
    auto direct = WebDav::pinned(server.url, davtest::kUser, davtest::kPassword, std::nullopt);
    plain.emplace(std::move(*direct));
  }
  testkit::TempDir logs;
  davtest::Server server{"rclone"};
  davtest::Proxy proxy;
  std::optional<WebDav> dav;    // through the proxy
  std::optional<WebDav> plain;  // straight to the server
};

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

TEST(DavFaults, StalledUploadIsRetriedThenFailsLeavingNoHiddenFile) {
  Limits limits;
  limits.stall = std::chrono::milliseconds(1000);
  Faulty f(limits);
  ASSERT_TRUE(f.plain->mkdir("originals"));
  f.proxy.fault({{"method", "PUT"}, {"action", "stall"}, {"count", 3}});

  testing::internal::CaptureStderr();
  const auto t0 = Clock::now();
  auto put = f.dav->put_bytes("originals/a.jpg", std::string(100'000, 'x'));
  const double took = seconds_since(t0);
  const std::string log = testing::internal::GetCapturedStderr();

  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().display(), "storage unreachable: the storage stopped responding");
  const auto first = log.find("sync: storage unreachable: the storage stopped responding, retrying in 1s");
  const auto second = log.find("sync: storage unreachable: the storage stopped responding, retrying in 3s");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_NE(second, std::string::npos) << log;
  EXPECT_LT(first, second);
  EXPECT_GE(took, 3 * 1.0 + 1 + 3);  // three stalls past the limit, then the two waits
  EXPECT_LT(took, 30.0);

  auto counts = f.proxy.counts();
  EXPECT_EQ(counts["PUT"], 3);
  EXPECT_EQ(counts["DELETE"], 3) << "each hidden name is deleted";
  EXPECT_EQ(counts["MOVE"], 0);
  auto listed = f.plain->list();
  ASSERT_TRUE(listed);
  for (const auto& e : *listed) EXPECT_FALSE(e.path.ends_with(".tmp")) << e.path;
  EXPECT_FALSE(fs::exists(fs::path(f.server.root) / "originals" / "a.jpg"));
}

TEST(DavFaults, LostMoveAnswerStillSucceeds) {
  Faulty f;
  ASSERT_TRUE(f.plain->mkdir("originals"));
  // The server moves the file, the answer never arrives. The hidden file is gone,
  // so no second MOVE is sent (rclone would delete the target before finding
  // that its source is missing); the target holds exactly what was sent.
  f.proxy.fault({{"method", "MOVE"}, {"action", "drop"}, {"forward", true}});
  testing::internal::CaptureStderr();
  auto put = f.dav->put_bytes("originals/m.jpg", "mine, 16 bytes!!");
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(put) << put.error().display();
  EXPECT_NE(log.find("retrying in 1s"), std::string::npos) << log;
  EXPECT_EQ(testkit::read(fs::path(f.server.root) / "originals" / "m.jpg"), "mine, 16 bytes!!");
  auto counts = f.proxy.counts();
  EXPECT_EQ(counts["MOVE"], 1);
  EXPECT_EQ(counts["GET"], 1) << "the target's content was compared";
  auto listed = f.plain->list();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u) << "originals and originals/m.jpg, nothing hidden";
}

TEST(DavFaults, LostMoveAnswerIsNoSuccessWhenTheTargetNoLongerHoldsOurBytes) {
  Faulty f;
  ASSERT_TRUE(f.plain->mkdir("originals"));
  // The MOVE was carried out and its answer lost; by the time the target is read
  // back, it holds something else (here an empty answer stands for it).
  f.proxy.fault({{"method", "MOVE"}, {"action", "drop"}, {"forward", true}});
  f.proxy.fault({{"method", "GET"}, {"action", "status"}, {"status", 200}});
  testing::internal::CaptureStderr();
  auto put = f.dav->put_bytes("originals/c.jpg", "mine, 16 bytes!!");
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind, StoreError::Kind::NotFound);
  auto counts = f.proxy.counts();
  EXPECT_EQ(counts["MOVE"], 1) << "no MOVE after the hidden file was gone";
  EXPECT_EQ(counts["GET"], 1);
}

TEST(DavFaults, LostMoveIsNoSuccessWhenAnotherFileSitsAtTheTarget) {
  struct Case {
    const char* why;
    std::string theirs;
    int gets;  // the content is compared only when the sizes agree
  };
  const std::vector<Case> cases = {
      {"another device's file of the same size", "theirs, 16 bytes", 1},
      {"a file of another size", "theirs, longer than ours", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Faulty f;
    ASSERT_TRUE(f.plain->mkdir("originals"));
    ASSERT_TRUE(f.plain->put_bytes("originals/o.jpg", c.theirs));
    // Our MOVE is lost before it reaches the server; the next finds no hidden
    // file any more (404): only the content at the target can tell.
    f.proxy.fault({{"method", "MOVE"}, {"action", "drop"}, {"forward", false}});
    f.proxy.fault({{"method", "MOVE"}, {"action", "status"}, {"status", 404}});
    testing::internal::CaptureStderr();
    auto put = f.dav->put_bytes("originals/o.jpg", "mine, 16 bytes!!");
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().kind, StoreError::Kind::NotFound);
    EXPECT_EQ(testkit::read(fs::path(f.server.root) / "originals" / "o.jpg"), c.theirs);
    auto counts = f.proxy.counts();
    EXPECT_EQ(counts["MOVE"], 2);
    EXPECT_EQ(counts["GET"], c.gets);
  }
}

TEST(DavFaults, StatusAnswersBecomeTheirErrors) {
  Faulty f;
  ASSERT_TRUE(f.plain->mkdir("meta"));
  struct Case {
    const char* method;
    int status;
    int count;
    std::function<StoreResult<void>(const WebDav&)> op;
    std::string display;
    std::map<std::string, int> requests;
  };
  auto put = [](const WebDav& d) { return d.put_bytes("meta/a.corvane", "x"); };
  auto list = [](const WebDav& d) -> StoreResult<void> {
    auto r = d.list();
    if (!r) return std::unexpected(r.error());
    return {};
  };
  auto mkdir = [](const WebDav& d) { return d.mkdir("meta/sub"); };
  auto remove = [](const WebDav& d) { return d.remove("meta/gone.corvane"); };
  const std::vector<Case> cases = {
      {"PUT", 507, 1, put, "the storage is full", {{"PUT", 1}, {"DELETE", 1}}},
      {"PUT", 401, 1, put, "storage refused the sign-in", {{"PUT", 1}, {"DELETE", 1}}},
      {"PUT", 403, 1, put, "", {{"PUT", 1}, {"DELETE", 1}}},
      {"MOVE", 507, 3, put, "the storage is full", {{"PUT", 1}, {"MOVE", 3}, {"PROPFIND", 4}}},
      {"PROPFIND", 401, 2, list, "storage refused the sign-in", {{"PROPFIND", 2}}},
      {"MKCOL", 507, 1, mkdir, "the storage is full", {{"MKCOL", 1}}},
      {"DELETE", 500, 1, remove, "DELETE meta/gone.corvane: 500 Internal Server Error", {{"DELETE", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.status));
    f.proxy.reset();
    f.proxy.fault({{"method", c.method}, {"action", "status"}, {"status", c.status}, {"count", c.count}});
    testing::internal::CaptureStderr();
    auto r = c.op(*f.dav);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    if (c.display.empty()) EXPECT_TRUE(r.error().text.starts_with("PUT meta/.a.corvane.")) << r.error().text;
    else EXPECT_EQ(r.error().display(), c.display);
    auto counts = f.proxy.counts();
    for (const auto& [method, n] : c.requests) EXPECT_EQ(counts[method], n) << method;
  }
}

TEST(DavFaults, UnreachableRequestsAreTriedThreeTimes) {
  Faulty f;
  ASSERT_TRUE(f.plain->put_bytes("vault.json", "{}"));
  f.proxy.fault({{"method", "GET"}, {"action", "drop"}, {"forward", false}, {"count", 2}});
  testing::internal::CaptureStderr();
  const auto t0 = Clock::now();
  auto got = f.dav->get_bytes("vault.json");
  const double took = seconds_since(t0);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->first, "{}");
  EXPECT_NE(log.find("retrying in 1s"), std::string::npos);
  EXPECT_NE(log.find("retrying in 3s"), std::string::npos);
  EXPECT_GE(took, 4.0);
  EXPECT_EQ(f.proxy.counts()["GET"], 3);

  // A third failure in a row is final. (A fresh client: libcurl itself sends a
  // request again when a pooled connection dies unanswered, which would use up
  // a dropped answer of its own.)
  f.proxy.reset();
  f.proxy.fault({{"method", "GET"}, {"action", "drop"}, {"forward", false}, {"count", 3}});
  auto fresh = WebDav::pinned(f.proxy.url(), davtest::kUser, davtest::kPassword, std::nullopt);
  ASSERT_TRUE(fresh);
  testing::internal::CaptureStderr();
  auto failed = fresh->get_bytes("vault.json");
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, StoreError::Kind::Unreachable);
  EXPECT_EQ(f.proxy.counts()["GET"], 3);
}

TEST(DavFaults, ASilentServerIsUnreachableWithinTheProbesLimit) {
  Faulty f;
  f.proxy.fault({{"method", "PROPFIND"}, {"action", "silence"}});
  const auto t0 = Clock::now();
  auto r = f.dav->reachable();
  const double took = seconds_since(t0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::Unreachable);
  EXPECT_GE(took, 3.5);
  EXPECT_LT(took, 8.0);
}

TEST(DavFaults, GetBytesReadsAtMost64MiB) {
  Faulty f;
  testkit::TempDir tmp;
  {
    std::ofstream big(fs::path(f.server.root) / "huge.bin", std::ios::binary);
    big.seekp(static_cast<std::streamoff>(kGetBytesCap));
    big.put('x');  // one byte past the cap
  }
  auto r = f.plain->get_bytes("huge.bin");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::Other);
  EXPECT_EQ(r.error().text, "huge.bin: the file is larger than 64 MiB");
  // Streamed to disk it is fine.
  auto got = f.plain->get_file("huge.bin", tmp / "huge.bin");
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->size, kGetBytesCap + 1);
}
