// Which certificates the WebDAV client accepts, against rclone serving https with
// certificates that openssl makes at test time: a self-signed one naming
// another host (refused unless pinned), and one signed by a test CA that the
// system store only knows through SSL_CERT_FILE (accepted for its own host
// only). Pins are given as openssl prints fingerprints: capitals and colons.
#include <gtest/gtest.h>

#include <string>

#include "base/process.hpp"
#include "dav_fixture.hpp"
#include "sync/webdav.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;
using namespace vault_sync;

namespace {

struct Certs {
  Certs() { davtest::make_certs(dir.path()); }
  std::string pem(const char* name) const { return (dir / (std::string(name) + ".pem")).string(); }
  std::string key(const char* name) const { return (dir / (std::string(name) + ".key")).string(); }

  // "AB:CD:…", as `openssl x509 -fingerprint -sha256` prints it.
  std::string fingerprint(const char* name) const {
    std::string out;
    process::Command cmd{{"/usr/bin/openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", pem(name)}, &out};
    if (!process::run_with_timeout(cmd, 30)) throw std::runtime_error("openssl x509 -fingerprint failed");
    const auto eq = out.find('=');
    if (eq == std::string::npos) throw std::runtime_error("no fingerprint in: " + out);
    out.erase(0, eq + 1);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  std::string der(const char* name) const {
    const auto path = dir / (std::string(name) + ".der");
    process::Command cmd{{"/usr/bin/openssl", "x509", "-outform", "DER", "-in", pem(name), "-out", path.string()}};
    if (!process::run_with_timeout(cmd, 30)) throw std::runtime_error("openssl x509 -outform DER failed");
    return testkit::read(path);
  }

  testkit::TempDir dir;
};

WebDav client(const std::string& url, std::optional<std::string> pin = std::nullopt) {
  auto dav = WebDav::pinned(url, davtest::kUser, davtest::kPassword, pin);
  if (!dav) throw std::runtime_error(dav.error());
  return std::move(*dav);
}

// rclone's address with another host name in it.
std::string with_host(const std::string& url, const std::string& host) {
  const auto colon = url.rfind(':');
  return "https://" + host + url.substr(colon);
}

}  // namespace

TEST(DavTls, ASelfSignedCertificateIsTrustedOnlyByItsPin) {
  Certs certs;
  davtest::Server server("rclone", certs.pem("self"), certs.key("self"));
  ASSERT_TRUE(server.url.starts_with("https://127.0.0.1:")) << server.url;
  testkit::write(fs::path(server.root) / "vault.json", "{}");

  // No pin: refused, and the certificate shown is the one openssl made.
  const auto unpinned = client(server.url);
  auto refused = unpinned.list();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StoreError::Kind::UntrustedCertificate) << refused.error().display();
  ASSERT_TRUE(unpinned.presented());
  EXPECT_EQ(*unpinned.presented(), certs.der("self"));

  // Pinned by openssl's fingerprint (it names other.example, we asked 127.0.0.1):
  // accepted on every request, each on its own connection or a pooled one.
  const auto pinned = client(server.url, certs.fingerprint("self"));
  auto listed = pinned.list();
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().path, "vault.json");
  ASSERT_TRUE(pinned.put_bytes("a.txt", "over tls"));
  auto got = pinned.get_bytes("a.txt");
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->first, "over tls");
  EXPECT_EQ(pinned.presented(), unpinned.presented());

  // The pin of another certificate: refused again.
  const auto other = client(server.url, certs.fingerprint("ca"));
  auto wrong = other.get_bytes("vault.json");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, StoreError::Kind::UntrustedCertificate);
  EXPECT_TRUE(wrong.error().display().starts_with("untrusted certificate: ")) << wrong.error().display();
}

TEST(DavTls, ACertificateFromATrustedAuthorityMustNameTheHost) {
  Certs certs;
  davtest::Server server("rclone", certs.pem("leaf"), certs.key("leaf"));
  struct Case {
    const char* why;
    const char* ca_file;  // SSL_CERT_FILE; nullptr: the system's store
    std::string host;
    bool accepted;
  };
  const std::string ca = certs.pem("ca");
  const std::vector<Case> cases = {
      {"the test CA is not in the system's store", nullptr, "localhost", false},
      {"trusted authority, the host it names", ca.c_str(), "localhost", true},
      {"trusted authority, another host", ca.c_str(), "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    testkit::EnvVar store("SSL_CERT_FILE", c.ca_file);
    const auto dav = client(with_host(server.url, c.host));
    auto r = dav.list();
    EXPECT_EQ(r.has_value(), c.accepted) << (r ? "" : r.error().display());
    if (!c.accepted && !r) {
      EXPECT_EQ(r.error().kind, StoreError::Kind::UntrustedCertificate);
    }
    EXPECT_EQ(dav.presented(), certs.der("leaf"));
  }
}
