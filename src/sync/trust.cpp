// The certificate verifier of the storage client; see trust.hpp.
//
// libcurl's own host-name check is switched off by the client (it would refuse a
// pinned certificate that names another host), so the check against the host in
// `verify` below is the only one and must never be skipped for an unpinned
// certificate.
#include "sync/trust.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace vault_sync::trust {

namespace {

// Decides whether a TLS handshake may go on with the certificate the server shows. `make` gathers
// the trust store, the optional pin, the bare host and the shared record once, and `install` hands
// them to OpenSSL as a raw pointer. In a handshake, `verify` first records the leaf, then tries
// the store and the host together, and compares the pin only when that fails.
std::string openssl_error(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = {0};
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return std::string(what) + (code != 0 ? std::string(": ") + buf : std::string());
}

bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

struct Trust::Impl {
  X509_STORE* store = nullptr;
  std::optional<Pin> pin;
  std::shared_ptr<Seen> seen;
  std::string host;
  bool host_is_ip = false;

  // Also frees the store when `make` returns early, since the Impl already owns it by then.
  ~Impl() {
    if (store) X509_STORE_free(store);
  }

  // OpenSSL's chain verification replaced (SSL_CTX_set_cert_verify_callback).
  static int verify(X509_STORE_CTX* ctx, void* arg) {
    const auto* self = static_cast<const Impl*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(ctx);
    if (leaf == nullptr) return 0;
    const int len = i2d_X509(leaf, nullptr);
    if (len <= 0) return 0;
    std::string der(static_cast<size_t>(len), '\0');
    // i2d_X509 moves the pointer it is given past the bytes written, so it gets this copy and
    // `der` still starts at the first byte.
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(leaf, &out);
    *self->seen->lock() = der;

    int error = X509_V_ERR_UNSPECIFIED;
    // A second context, because the check must run against our own store and host; the handshake's
    // context supplies just the leaf and the intermediates the server sent.
    if (X509_STORE_CTX* own = X509_STORE_CTX_new()) {
      if (X509_STORE_CTX_init(own, self->store, leaf, X509_STORE_CTX_get0_untrusted(ctx)) == 1) {
        X509_STORE_CTX_set_default(own, "ssl_server");
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(own);
        // An IP address is matched against the certificate's IP entries, not its DNS names. If the
        // host cannot be set, the chain is not checked at all and only the pin can accept.
        const bool named = self->host_is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, self->host.c_str()) == 1
                                            : X509_VERIFY_PARAM_set1_host(param, self->host.c_str(), 0) == 1;
        if (named) {
          if (X509_verify_cert(own) == 1) {
            X509_STORE_CTX_free(own);
            return 1;
          }
          error = X509_STORE_CTX_get_error(own);
        }
      }
      X509_STORE_CTX_free(own);
    }
    ERR_clear_error();

    // Reached after any failure above, so a pinned leaf passes even when it is expired,
    // self-signed or names another host.
    if (self->pin) {
      Pin digest{};
      unsigned int n = 0;
      if (EVP_Digest(der.data(), der.size(), digest.data(), &n, EVP_sha256(), nullptr) == 1 && n == digest.size() &&
          digest == *self->pin)
        return 1;
    }
    // A refusal must not carry the OK code, or the caller would read a success as its reason.
    X509_STORE_CTX_set_error(ctx, error == X509_V_OK ? X509_V_ERR_UNSPECIFIED : error);
    return 0;
  }
};

std::expected<Pin, std::string> parse(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  if (digits.size() != 64) return std::unexpected("bad certificate fingerprint");
  auto nibble = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    // Setting bit 0x20 lowers the letter: 'B' (0x42) becomes 'b', giving 1 + 10 = 11.
    return static_cast<uint8_t>((c | 0x20) - 'a' + 10);
  };
  Pin pin{};
  // The first digit of a pair is the high half: "A7" gives 10 << 4 | 7 = 167.
  for (size_t i = 0; i < pin.size(); ++i) pin[i] = static_cast<uint8_t>(nibble(digits[2 * i]) << 4 | nibble(digits[2 * i + 1]));
  return pin;
}

Trust::Trust(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Trust::~Trust() = default;

std::expected<std::shared_ptr<const Trust>, std::string> Trust::make(std::optional<Pin> pin,
                                                                     std::shared_ptr<Seen> seen,
                                                                     std::string_view host) {
  auto impl = std::make_unique<Impl>();
  impl->store = X509_STORE_new();
  if (impl->store == nullptr) return std::unexpected(openssl_error("could not make a certificate store"));
  // Reads SSL_CERT_FILE and SSL_CERT_DIR when set, else the system's bundle and
  // folder; loaded once per client, not once per handshake.
  if (X509_STORE_set_default_paths(impl->store) != 1)
    return std::unexpected(openssl_error("could not load the system's certificates"));
  ERR_clear_error();
  std::string h(host);
  // inet_pton refuses brackets, so "[::1]" becomes "::1" before the IP test.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  impl->host_is_ip = is_ip_literal(h);
  impl->host = std::move(h);
  impl->pin = pin;
  impl->seen = std::move(seen);
  return std::shared_ptr<const Trust>(new Trust(std::move(impl)));
}

void Trust::install(void* ssl_ctx) const {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_cert_verify_callback(ctx, &Impl::verify, impl_.get());
}

}  // namespace vault_sync::trust
