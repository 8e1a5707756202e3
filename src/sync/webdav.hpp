// The WebDAV storage client: the only sync code that speaks HTTP to the server.
// Built on libcurl; its header stays out of here. Every request is signed in with
// basic authentication. Four rules make transfers robust on flaky servers:
//   - an Unreachable failure is tried again, at most 3 attempts, after 1 s and 3 s;
//   - uploads go to a hidden temporary name and are then moved onto the target;
//   - an upload that makes no progress for kStallMs is abandoned;
//   - a server that refuses a deep listing is listed folder by folder.
//
//   auto dav = vault_sync::WebDav::pinned("https://host/dav/vault", user, password, pin_text);
//   if (!dav) show(dav.error());
//   auto entries = dav->list();          // blocks; safe from several threads
//
// A WebDav is immutable once built; all its operations may run at once on up to 6
// threads (they share pooled connections and the `presented` certificate cell).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/storage.hpp"

namespace vault_sync {

// Time limits of the client, named with their reasons. Tests shorten some of them
// through `pinned`'s last argument; the application always uses the defaults.
struct Limits {
  // TCP and TLS set-up.
  std::chrono::milliseconds connect{10'000};
  // General client only: a request whose answer (headers, or the next piece of its
  // body) does not move for this long fails as a time-out. Uploads have none: a
  // large body may sit in the server's buffers longer, the watchdog guards them.
  std::chrono::seconds read_idle{30};
  // The short requests (MOVE, DELETE, MKCOL, shallow PROPFIND).
  std::chrono::milliseconds small_total{30'000};
  // The reachability probe: the runner asks it before each pass.
  std::chrono::milliseconds reachable_total{4'000};
  // An upload attempt fails when no piece of its body was produced for this long
  // and no answer has come: the server stopped reading.
  std::chrono::milliseconds stall{30'000};
};

// A prepared request for the connection check (`small`, `send`).
struct DavRequest {
  std::string method;
  std::string path;  // relative to the storage folder
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds total{0};  // 0 = none
};

// An answer of `send`. Its body is read whole, up to kReplyCap.
struct DavResponse {
  long status = 0;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::string body;
};

class WebDav {
 public:
  // Builds the client for the storage folder at `address` (white space trimmed,
  // "/" appended). Errors, for the user:
  //   "invalid address: {reason}"   it does not parse, or holds a user name or password
  //   "the address must start with http:// or https://"
  //   "bad certificate fingerprint" (from `pin`)
  //   the TLS layer's text when the trust store cannot be set up
  static std::expected<WebDav, std::string> pinned(std::string_view address, std::string_view user,
                                                   std::string_view password, std::optional<std::string_view> pin,
                                                   const Limits& limits = {});
  WebDav(WebDav&&) noexcept;
  WebDav& operator=(WebDav&&) noexcept;
  ~WebDav();

  // The storage folder's normalised address (ending in "/") and its decoded path.
  const std::string& base() const;
  const std::string& base_path() const;

  // Storage operations (storage.hpp). `remove` is the protocol's DELETE.
  StoreResult<std::vector<Entry>> list() const;
  StoreResult<std::vector<Entry>> list_dir(std::string_view folder) const;
  // The bytes and version of a file of at most kGetBytesCap bytes; a larger one is
  // Other "{path}: the file is larger than 64 MiB".
  StoreResult<std::pair<std::string, std::string>> get_bytes(std::string_view path) const;
  StoreResult<Got> get_file(std::string_view path, const std::filesystem::path& to) const;
  StoreResult<void> put_bytes(std::string_view path, std::string bytes) const;
  StoreResult<void> put_file(std::string_view path, const std::filesystem::path& from) const;
  StoreResult<void> remove(std::string_view path) const;
  // One folder; only for "" (the storage folder itself), whose parents no sync
  // path can name, a 409 makes the missing folders above it on the server first.
  StoreResult<void> mkdir(std::string_view folder) const;

  // Success when the server gives any HTTP answer within 4 s; else the transport's error.
  StoreResult<void> reachable() const;
  // One PROPFIND answer, the listed resource itself included.
  StoreResult<std::vector<Entry>> propfind(std::string_view path, std::string_view depth) const;
  // The upload behind put_bytes and put_file: PUT to a hidden name, then MOVE
  // onto `path`. When a MOVE answer is lost, the upload counts as done only if
  // the target then holds exactly the bytes sent (size and XXH3); a MOVE is not
  // sent again once its hidden source is gone. Errors: NotFound when the hidden
  // file is gone and the target is not ours; otherwise as the other operations.
  StoreResult<void> put(std::string_view path, PutBody body, uint64_t size) const;
  // The absolute address of a relative path: each segment percent-encoded, all
  // but ASCII letters, digits and "-._~".
  std::string url(std::string_view path) const;
  // A signed request with a 30 s total time-out.
  DavRequest small(std::string_view method, std::string_view path) const;
  // Sends it; 401 is SignInRefused, 404 NotFound, a transport failure its kind.
  StoreResult<DavResponse> send(const DavRequest& request) const;
  // The DER bytes of the last leaf certificate presented to this client, accepted
  // or refused; nothing before any handshake reached verification.
  std::optional<std::string> presented() const;

  struct Impl;

 private:
  explicit WebDav(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

static_assert(Storage<const WebDav>);

// Read caps: a body past them is refused, never held.
inline constexpr uint64_t kGetBytesCap = 64ull << 20;  // get_bytes is for journals and metadata files
inline constexpr uint64_t kReplyCap = 1ull << 20;      // answers of `send`
// A deep listing: about 450 bytes per file and four files per item, so a vault of
// half a million items still fits.
inline constexpr uint64_t kListingCap = 1ull << 30;

namespace webdav {

// The version text of a listed or fetched file: the ETag without "W/" and quotes
// when one remains, else "{Last-Modified trimmed}|{size}".
std::string version(std::optional<std::string_view> etag, std::optional<std::string_view> modified, uint64_t size);

// The entries of a PROPFIND answer, in document order. Elements match by local
// name in any namespace; a propstat whose status is not 200 is skipped; hrefs are
// decoded and stripped of `prefix` and of their outer "/". Error: Other "bad
// PROPFIND reply: {reason}".
StoreResult<std::vector<Entry>> parse_multistatus(std::string_view xml, std::string_view prefix);

// The hidden upload name of `target`: "{folder}/.{name}.{12 hex}.tmp".
std::string tmp_name(std::string_view target);

// Percent-decoding; sequences that are not "%" and two hex digits stay as they are,
// invalid UTF-8 becomes U+FFFD.
std::string percent_decode(std::string_view s);

}  // namespace webdav

}  // namespace vault_sync
