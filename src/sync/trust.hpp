// Which TLS server certificates the storage client accepts. The system's trust
// store decides first (the file named by SSL_CERT_FILE when set, else the
// system's bundle and folder), with the host name checked against the
// certificate; a certificate it refuses is still accepted when its SHA-256
// equals the pin, the one certificate the user chose to trust. Every certificate
// shown in a handshake is remembered, accepted or not, so the connection check can
// show it to the user. Only the WebDAV client uses this module; OpenSSL types
// stay out of this header.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/protected.hpp"

namespace vault_sync::trust {

// The SHA-256 of the one leaf certificate the user trusts.
using Pin = std::array<uint8_t, 32>;
// The DER form of the last leaf certificate presented; shared by both clients.
using Seen = Protected<std::optional<std::string>>;

// A pin text to its 32 bytes: every character but the hexadecimal digits is
// dropped (so colons, spaces and case do not matter); exactly 64 digits must
// remain. Error: "bad certificate fingerprint".
std::expected<Pin, std::string> parse(std::string_view text);

// The verifier of one storage address. Immutable once made; its verification
// runs on any thread, several at once.
class Trust {
 public:
  // `host` is the address's host (an IP literal may carry its brackets). Error:
  // OpenSSL's text when the trust store cannot be set up.
  static std::expected<std::shared_ptr<const Trust>, std::string> make(std::optional<Pin> pin,
                                                                       std::shared_ptr<Seen> seen,
                                                                       std::string_view host);
  ~Trust();
  Trust(const Trust&) = delete;
  Trust& operator=(const Trust&) = delete;

  // Installs this verifier in an OpenSSL SSL_CTX (what libcurl hands to its
  // CURLOPT_SSL_CTX_FUNCTION) in place of OpenSSL's chain verification; TLS 1.2
  // is the lowest version allowed. The Trust must outlive the context.
  void install(void* ssl_ctx) const;

  struct Impl;

 private:
  explicit Trust(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vault_sync::trust
