// The WebDAV client against real servers started on loopback: rclone (deep
// listings, strong ETags) and Apache mod_dav (refuses deep listings, weak ETags)
// run every case; nginx with dav-ext (no ETag in listings) a short smoke test.
// A fault proxy in front counts the requests, so the tests see how a listing was
// made, not only what it returned.
#include <gtest/gtest.h>

#include <xxhash.h>

#include <algorithm>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "dav_fixture.hpp"
#include "sync/webdav.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;
using namespace vault_sync;

namespace {

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

std::string xxh3_hex(std::string_view bytes) { return fmt::format("{:016x}", XXH3_64bits(bytes.data(), bytes.size())); }

WebDav client(const std::string& url, const char* password = davtest::kPassword) {
  auto dav = WebDav::pinned(url, davtest::kUser, password, std::nullopt);
  if (!dav) throw std::runtime_error(dav.error());
  return std::move(*dav);
}

// Entries by path, versions left out (they are compared separately).
std::map<std::string, std::pair<uint64_t, bool>> shape(const std::vector<Entry>& entries) {
  std::map<std::string, std::pair<uint64_t, bool>> out;
  for (const auto& e : entries) out[e.path] = {e.dir ? 0 : e.size, e.dir};
  return out;
}

// Every entry below `folder`, one list_dir per folder.
std::vector<Entry> walk(const WebDav& dav, const std::string& folder) {
  auto here = dav.list_dir(folder);
  EXPECT_TRUE(here) << here.error().display();
  std::vector<Entry> out;
  if (!here) return out;
  for (const auto& e : *here) {
    out.push_back(e);
    if (e.dir)
      for (auto& below : walk(dav, e.path)) out.push_back(std::move(below));
  }
  return out;
}

class DavServers : public ::testing::TestWithParam<std::string> {};

}  // namespace

TEST_P(DavServers, OneTreeListsToTheSameEntries) {
  davtest::Server server(GetParam());
  davtest::Proxy proxy(server.port);
  WebDav dav = client(proxy.url());
  for (const char* folder : {"thumbs", "originals", "originals/sub", "originals/sub/deeper"})
    ASSERT_TRUE(dav.mkdir(folder)) << folder;
  const std::map<std::string, std::string> files = {
      {"thumbs/a b#1.jpg", "thumb"},
      {"originals/x.jpg", random_bytes(3000, 1)},
      {"originals/sub/y\xc3\xa9.jpg", "yy"},
      {"originals/sub/deeper/z.corvane", "spec = 1\n"},
      {"vault.json", R"({"vault_id":"v"})"},
  };
  for (const auto& [path, bytes] : files) ASSERT_TRUE(dav.put_bytes(path, bytes)) << path;
  // The name reached the server whole: "#" and " " were encoded, not cut off.
  EXPECT_TRUE(fs::exists(fs::path(server.root) / "thumbs" / "a b#1.jpg"));

  proxy.reset();
  auto listed = dav.list();
  ASSERT_TRUE(listed) << listed.error().display();
  const auto counts = proxy.counts();
  const std::map<std::string, std::pair<uint64_t, bool>> want = {
      {"thumbs", {0, true}},
      {"thumbs/a b#1.jpg", {5, false}},
      {"originals", {0, true}},
      {"originals/x.jpg", {3000, false}},
      {"originals/sub", {0, true}},
      {"originals/sub/y\xc3\xa9.jpg", {2, false}},
      {"originals/sub/deeper", {0, true}},
      {"originals/sub/deeper/z.corvane", {9, false}},
      {"vault.json", {16, false}},
  };
  EXPECT_EQ(shape(*listed), want);
  if (GetParam() == "rclone") {
    EXPECT_EQ(counts.at("PROPFIND"), 1);  // one deep listing
  } else {
    // Refused (403), then one listing per folder: the root and four below it.
    EXPECT_EQ(counts.at("PROPFIND"), 1 + 5);
  }
  // Level by level by hand gives the same entries and versions.
  auto by_hand = walk(dav, "");
  auto sorted = [](std::vector<Entry> v) {
    std::sort(v.begin(), v.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
    return v;
  };
  EXPECT_EQ(sorted(*listed), sorted(by_hand));
  for (const auto& e : *listed) EXPECT_FALSE(e.version.empty()) << e.path;
}

TEST_P(DavServers, RoundTripsKeepTheContent) {
  davtest::Server server(GetParam());
  WebDav dav = client(server.url);
  testkit::TempDir tmp;
  ASSERT_TRUE(dav.mkdir("originals"));
  // Bytes spanning several 256 KiB pieces, a file read while sending, an empty file.
  const std::string big = random_bytes(3 * 262'144 + 17, 2);
  const std::string from_disk = random_bytes(1'000'003, 3);
  testkit::write(tmp / "local.bin", from_disk);
  ASSERT_TRUE(dav.put_bytes("originals/big.bin", big));
  ASSERT_TRUE(dav.put_file("originals/disk.bin", tmp / "local.bin"));
  ASSERT_TRUE(dav.put_bytes("originals/empty.bin", ""));

  auto bytes = dav.get_bytes("originals/big.bin");
  ASSERT_TRUE(bytes) << bytes.error().display();
  EXPECT_EQ(bytes->first.size(), big.size());
  EXPECT_TRUE(bytes->first == big);
  EXPECT_FALSE(bytes->second.empty());

  auto got = dav.get_file("originals/disk.bin", tmp / "back.bin");
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->hash, xxh3_hex(from_disk));
  EXPECT_EQ(got->size, from_disk.size());
  EXPECT_TRUE(testkit::read(tmp / "back.bin") == from_disk);

  testkit::write(tmp / "stale.bin", "left over from an earlier attempt");
  auto empty = dav.get_file("originals/empty.bin", tmp / "stale.bin");
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(empty->size, 0u);
  EXPECT_EQ(empty->hash, "2d06800538d394c2");
  EXPECT_EQ(fs::file_size(tmp / "stale.bin"), 0u);
  auto empty_bytes = dav.get_bytes("originals/empty.bin");
  ASSERT_TRUE(empty_bytes);
  EXPECT_TRUE(empty_bytes->first.empty());

  // Replacing a file goes through the hidden name and MOVE with Overwrite.
  ASSERT_TRUE(dav.put_bytes("originals/big.bin", "short now"));
  EXPECT_EQ(dav.get_bytes("originals/big.bin")->first, "short now");
  auto folder = dav.list_dir("originals");
  ASSERT_TRUE(folder);
  for (const auto& e : *folder) EXPECT_FALSE(e.path.ends_with(".tmp")) << e.path;
  EXPECT_EQ(folder->size(), 3u);
}

TEST_P(DavServers, AnswersThatAreNotFailuresAndThoseThatAre) {
  davtest::Server server(GetParam());
  WebDav dav = client(server.url);
  ASSERT_TRUE(dav.mkdir("meta"));
  EXPECT_TRUE(dav.mkdir("meta")) << "an existing folder is made";
  EXPECT_TRUE(dav.mkdir("meta/")) << "a trailing slash is one slash";
  EXPECT_TRUE(dav.remove("meta/missing.corvane")) << "a missing file counts as deleted";
  ASSERT_TRUE(dav.put_bytes("meta/a.corvane", "x"));
  EXPECT_TRUE(dav.remove("meta/a.corvane"));
  EXPECT_EQ(dav.get_bytes("meta/a.corvane").error().kind, StoreError::Kind::NotFound);
  EXPECT_EQ(dav.get_file("meta/a.corvane", "/nonexistent/x").error().kind, StoreError::Kind::NotFound);

  auto orphan = dav.mkdir("no/such/parent");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().kind, StoreError::Kind::Other);
  EXPECT_TRUE(orphan.error().text.starts_with("MKCOL no/such/parent: 409 Conflict")) << orphan.error().text;

  WebDav wrong = client(server.url, "wrong password");
  EXPECT_EQ(wrong.list().error().display(), "storage refused the sign-in");
  EXPECT_EQ(wrong.put_bytes("meta/b.corvane", "x").error().kind, StoreError::Kind::SignInRefused);
  EXPECT_TRUE(wrong.reachable()) << "401 is an answer";
  EXPECT_TRUE(dav.reachable());

  auto closed = client("http://127.0.0.1:1/");
  auto unreachable = closed.reachable();
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind, StoreError::Kind::Unreachable);
  EXPECT_TRUE(unreachable.error().display().starts_with("storage unreachable: ")) << unreachable.error().display();
}

TEST_P(DavServers, SixThreadsAtOnce) {
  davtest::Server server(GetParam());
  WebDav dav = client(server.url);
  ASSERT_TRUE(dav.mkdir("originals"));
  testkit::TempDir tmp;
  std::atomic<int> failures{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        const std::string path = fmt::format("originals/t{}-{}.bin", t, round);
        const std::string bytes = random_bytes(300'000 + static_cast<size_t>(t), static_cast<uint32_t>(t * 10 + round));
        if (!dav.put_bytes(path, bytes)) ++failures;
        auto got = dav.get_file(path, tmp / fmt::format("{}-{}", t, round));
        if (!got || got->hash != xxh3_hex(bytes)) ++failures;
        if (!dav.list_dir("originals")) ++failures;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  auto listed = dav.list_dir("originals");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 18u);
}

// The storage folder itself gets its missing parents (a folder inside it still
// does not: AnswersThatAreNotFailuresAndThoseThatAre).
TEST_P(DavServers, StorageFolderBelowMissingFolders) {
  davtest::Server server(GetParam());
  WebDav nested = client(server.url + "x/y z/corvane/");
  auto made = nested.mkdir("");
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_TRUE(nested.mkdir(""));  // already there
  ASSERT_TRUE(nested.put_bytes("f.txt", "f"));
  auto listed = walk(client(server.url), "x");
  EXPECT_EQ(shape(listed), (std::map<std::string, std::pair<uint64_t, bool>>{
                               {"x/y z", {0, true}}, {"x/y z/corvane", {0, true}}, {"x/y z/corvane/f.txt", {1, false}}}));
}

INSTANTIATE_TEST_SUITE_P(Servers, DavServers, ::testing::Values("rclone", "apache"),
                         [](const auto& info) { return info.param; });

// nginx's dav-ext lists no ETag: versions fall back to Last-Modified and size.
TEST(DavNginx, VersionsFromLastModifiedAndSize) {
  davtest::Server server("nginx");
  WebDav dav = client(server.url);
  ASSERT_TRUE(dav.mkdir("thumbs"));
  ASSERT_TRUE(dav.put_bytes("thumbs/a b#1.jpg", "12345"));
  auto listed = dav.list();
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 2u);
  const auto file = std::find_if(listed->begin(), listed->end(), [](const Entry& e) { return !e.dir; });
  ASSERT_NE(file, listed->end());
  EXPECT_EQ(file->path, "thumbs/a b#1.jpg");
  const std::regex last_modified_and_size(R"([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT\|5)");
  EXPECT_TRUE(std::regex_match(file->version, last_modified_and_size)) << file->version;
  auto bytes = dav.get_bytes("thumbs/a b#1.jpg");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->first, "12345");
}
