// The updater against a feed served on loopback, with keys made for the test.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>
#include <chrono>
#include <thread>

#include "../testkit.hpp"
#include "shell/updater.hpp"
#include "web/net_policy.hpp"

namespace {

// Standard base64 without line breaks, used for the single fields and again for whole key and
// signature texts.
std::string b64(std::string_view bytes) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes, then a NUL. For
  // a 42-byte key blob that is 4 * 14 + 1 = 57.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so this cuts it off: 57 becomes 56.
  out.resize(static_cast<size_t>(n));
  return out;
}

// An Ed25519 key pair written the minisign way.
struct Signer {
  // Owned by the Signer and freed in its destructor, so a Signer must not be copied. It starts as
  // null because EVP_PKEY_keygen then allocates the key.
  EVP_PKEY* key = nullptr;
  // The same for all signers, so two of them differ in their keys alone and a mismatch of ids
  // cannot be what refuses a foreign signature.
  std::string keyid = "\x01\x02\x03\x04\x05\x06\x07\x08";

  Signer() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
  }
  ~Signer() { EVP_PKEY_free(key); }

  // Ed25519 takes the message in one call and hashes it itself, hence the null digest. `len` goes
  // in as the buffer's size and comes back as the bytes written.
  std::string raw_sign(std::string_view msg) const {
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(sig), len);
  }

  // The blob is 2 + 8 + 32 bytes: algorithm mark, key id, raw key. It is encoded as the second
  // line of a key file, and then the whole file is encoded again. The id in the comment line shows
  // the same eight bytes in reverse order.
  std::string public_key() const {
    unsigned char pk[32];
    size_t len = sizeof pk;
    EVP_PKEY_get_raw_public_key(key, pk, &len);
    std::string blob = "Ed" + keyid + std::string(reinterpret_cast<char*>(pk), 32);
    return b64("untrusted comment: minisign public key 0807060504030201\n" + b64(blob) + "\n");
  }

  // "ED": the signature covers the BLAKE2b-512 digest of the data.
  std::string sign(std::string_view data, bool prehash = true) const {
    std::string msg(data);
    // Without the prehash the data itself is signed and the mark becomes "Ed", so a verifier has
    // to read the mark before it knows what was signed.
    if (prehash) {
      unsigned char d[64];
      unsigned int n = 0;
      EVP_Digest(data.data(), data.size(), d, &n, EVP_blake2b512(), nullptr);
      msg.assign(reinterpret_cast<char*>(d), 64);
    }
    std::string sig = raw_sign(msg);
    std::string trusted = "timestamp:1700000000\tfile:corvane";
    // The second signature covers the first one's 64 bytes followed by the trusted comment,
    // without its "trusted comment: " label. This ties the comment to the signature, so neither
    // can be exchanged alone.
    std::string global = raw_sign(sig + trusted);
    std::string text = "untrusted comment: signature from minisign secret key\n" +
                       b64((prehash ? "ED" : "Ed") + keyid + sig) + "\ntrusted comment: " + trusted + "\n" +
                       b64(global) + "\n";
    return b64(text);
  }
};

// Serves from its own thread. The handlers read `feed` and `artifact` without a lock at each
// request, so a test may change them only while no request is running. They also hold `this`, so
// the object must stay where it was built.
struct FeedServer {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::string feed;
  std::string artifact;

  FeedServer() {
    server.Get("/updates/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(feed, "application/json");
    });
    server.Get("/corvane-next", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(artifact, "application/octet-stream");
    });
    // The artifact in 512 KiB pieces a few milliseconds apart, as a network gives it.
    server.Get("/corvane-paced", [this](const httplib::Request&, httplib::Response& res) {
      // httplib calls the provider again with the new offset until the full size has been written,
      // so each call may send less than `length`. An artifact of 3 MiB takes six calls.
      res.set_content_provider(artifact.size(), "application/octet-stream",
                               [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                 sink.write(artifact.data() + offset, std::min<size_t>(length, 512 * 1024));
                                 return true;
                               });
    });
    // Binding comes before the thread starts, so the port is known and `url` is usable once the
    // constructor returns.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~FeedServer() {
    // Stopping makes the listening call return; joining first would wait forever.
    server.stop();
    thread.join();
  }
  std::string url(const char* path) const { return fmt::format("http://127.0.0.1:{}{}", port, path); }
};

}  // namespace

TEST(Updater, SignatureChecks) {
  Signer signer, other;
  std::string data = "new executable bytes";
  EXPECT_TRUE(shell::updater::verify(data, signer.sign(data), signer.public_key()));
  // The older form, signed without the prehash, is accepted too.
  EXPECT_TRUE(shell::updater::verify(data, signer.sign(data, false), signer.public_key()));
  EXPECT_FALSE(shell::updater::verify(data + "!", signer.sign(data), signer.public_key()));
  EXPECT_FALSE(shell::updater::verify(data, other.sign(data), signer.public_key()));  // same id, other key
  EXPECT_FALSE(shell::updater::verify(data, "not base64 !", signer.public_key()));
  EXPECT_FALSE(shell::updater::verify(data, signer.sign(data), ""));
}

TEST(Updater, Versions) {
  using shell::updater::compare_versions;
  EXPECT_GT(*compare_versions("1.3.20", "1.3.19"), 0);
  // Parts compare as numbers: as text, "1.10.0" would sort before "1.9.9".
  EXPECT_GT(*compare_versions("1.10.0", "1.9.9"), 0);
  EXPECT_EQ(*compare_versions("v1.3.19", "1.3.19"), 0);
  EXPECT_LT(*compare_versions("1.4.0-beta.1", "1.4.0"), 0);
  // A version of two parts gives no result at all, where a guessed zero would hide a malformed
  // feed.
  EXPECT_FALSE(compare_versions("1.3", "1.3.19"));
}

TEST(Updater, InstallsSignedArtifactRefusesWrongSignature) {
  testkit::TempDir tmp;
  Signer signer, other;
  FeedServer server;
  server.artifact = "#!/bin/sh\necho new\n";
  auto target = tmp / "corvane";
  testkit::write(target, "old executable");

  shell::updater::Options options{server.url("/updates/latest.json"), signer.public_key(), "1.3.19"};
  // The server is on loopback; the artifact's address is content from the feed.
  net::policy::allow_loopback_for_tests(true);
  // The entry is filed under this machine's own platform key, so the check finds it wherever the
  // test runs.
  auto feed_for = [&](const std::string& version, const std::string& signature) {
    return nlohmann::json{{"version", version},
                          {"notes", "Fixes"},
                          {"pub_date", "2026-09-12T12:00:00Z"},
                          {"platforms",
                           {{shell::updater::platform_key(),
                             {{"url", server.url("/corvane-next")}, {"signature", signature}}}}}}
        .dump();
  };

  // Current already: nothing to do.
  server.feed = feed_for("1.3.19", signer.sign(server.artifact));
  // The answer has two layers: the outer one fails on an error, the inner one is empty when the
  // feed offers nothing newer.
  auto none = shell::updater::check(options);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  // Signed by someone else: refused, the executable stays.
  server.feed = feed_for("1.3.20", other.sign(server.artifact));
  auto bad = shell::updater::check(options);
  // The check still offers this release, as the signature is only tested against the bytes once
  // they are downloaded.
  ASSERT_TRUE(bad && *bad);
  auto refused = shell::updater::download(options, **bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The update's signature is not valid.");
  EXPECT_EQ(testkit::read(target), "old executable");

  // The artifact address comes from the feed: no private hosts outside tests.
  net::policy::allow_loopback_for_tests(false);
  EXPECT_FALSE(shell::updater::download(options, **bad));
  // Needed again for the good download below, which also comes from loopback.
  net::policy::allow_loopback_for_tests(true);

  // Correctly signed: downloaded, verified and installed executable.
  server.feed = feed_for("1.3.20", signer.sign(server.artifact));
  auto good = shell::updater::check(options);
  ASSERT_TRUE(good && *good);
  EXPECT_EQ((*good)->version, "1.3.20");
  auto bytes = shell::updater::download(options, **good);
  ASSERT_TRUE(bytes) << bytes.error();
  ASSERT_TRUE(shell::updater::install(*bytes, target));
  EXPECT_EQ(testkit::read(target), server.artifact);
  // The mask leaves the owner's execute bit alone to be compared, so other permissions may differ.
  EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::owner_exec);
}

TEST(Updater, DownloadReportsBytesAsTheyArrive) {
  Signer signer;
  FeedServer server;
  server.artifact = std::string(3 * 1024 * 1024, 'x');
  shell::updater::Options options{server.url("/updates/latest.json"), signer.public_key(), "1.3.19"};
  net::policy::allow_loopback_for_tests(true);
  // Built by hand, so no feed is needed and the paced address can be used directly.
  shell::updater::Release release{"1.4.0", "1.3.19", "", "", server.url("/corvane-paced"), signer.sign(server.artifact)};

  std::vector<std::pair<size_t, std::optional<size_t>>> seen;
  auto bytes = shell::updater::download(options, release, [&](size_t received, std::optional<size_t> total) {
    seen.emplace_back(received, total);
  });
  ASSERT_TRUE(bytes) << bytes.error();
  // Several reports before the end, growing, each with the announced size.
  ASSERT_GE(seen.size(), 3u);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].first, seen[i - 1].first);
  for (const auto& [received, total] : seen) {
    // An empty `total` would fail here too, so the size must be known from the first report on.
    EXPECT_EQ(total, server.artifact.size());
    EXPECT_LE(received, server.artifact.size());
  }
}
