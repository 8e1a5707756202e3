// What a pass needs of the server that holds the other side of the vault: the
// storage operations, their records and the one error type every operation
// fails with. The only implementation is the WebDAV client (webdav.hpp); code
// written against storage is a template constrained by `Storage`, so nothing
// pays for a virtual call and tests can stand a small fake in its place.
// No HTTP or TLS header is included here.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vault_sync {

// The failure of a storage operation. The first four kinds are connection-class
// failures: a pass stops at the first one (is_connection_class).
struct StoreError {
  enum class Kind { Unreachable, LocalNetworkDenied, UntrustedCertificate, SignInRefused, NotFound, Other };
  Kind kind = Kind::Other;
  // The transport's text for Unreachable and UntrustedCertificate, the whole
  // message for Other, empty for the kinds without payload.
  std::string text;

  static StoreError unreachable(std::string t) { return {Kind::Unreachable, std::move(t)}; }
  static StoreError untrusted(std::string t) { return {Kind::UntrustedCertificate, std::move(t)}; }
  static StoreError sign_in_refused() { return {Kind::SignInRefused, {}}; }
  static StoreError not_found() { return {Kind::NotFound, {}}; }
  static StoreError other(std::string t) { return {Kind::Other, std::move(t)}; }

  // The text shown to the user:
  //   Unreachable           "storage unreachable: {text}"
  //   LocalNetworkDenied    "macOS keeps Corvane off the local network" (never produced on Linux)
  //   UntrustedCertificate  "untrusted certificate: {text}"
  //   SignInRefused         "storage refused the sign-in"
  //   NotFound              "not found on the storage"
  //   Other                 text unchanged
  std::string display() const;
  bool operator==(const StoreError&) const = default;
};

// Unreachable, LocalNetworkDenied, UntrustedCertificate and SignInRefused.
bool is_connection_class(const StoreError& e);

// One listed item of the storage.
struct Entry {
  std::string path;     // relative to the storage folder, decoded, no outer "/"; "" is the folder itself
  std::string version;  // webdav::version of its ETag, Last-Modified and size
  uint64_t size = 0;    // getcontentlength, 0 when absent or unreadable
  bool dir = false;     // a collection
  bool operator==(const Entry&) const = default;
};

// The result of a download to disk.
struct Got {
  std::string version;  // computed with the bytes written as size
  std::string hash;     // XXH3-64 (seed 0) of the bytes written, 16 lower-case hex digits
  uint64_t size = 0;    // bytes written
};

// What an upload sends: bytes held in memory, or a local file read while sending.
struct PutBytes {
  std::string bytes;
};
struct PutFile {
  std::filesystem::path path;
};
using PutBody = std::variant<PutBytes, PutFile>;

template <typename T>
using StoreResult = std::expected<T, StoreError>;

// The operations of a storage. Every call blocks its thread and may run on
// several threads at once against one storage value.
//   list()              every entry below the storage folder, at any depth, not the folder itself
//   list_dir(folder)    the entries directly inside `folder` ("" = the storage folder)
//   get_bytes(path)     the file's bytes and version (small files only)
//   get_file(path, to)  streams the file into `to` (created or truncated)
//   put_bytes / put_file  uploads under a hidden name, then moves it onto `path`
//   remove(path)        deletes; a missing file counts as deleted
//   mkdir(folder)       makes one folder; success when it exists afterwards
template <typename S>
concept Storage = requires(S& s, std::string_view p, std::string bytes, const std::filesystem::path& local) {
  { s.list() } -> std::same_as<StoreResult<std::vector<Entry>>>;
  { s.list_dir(p) } -> std::same_as<StoreResult<std::vector<Entry>>>;
  { s.get_bytes(p) } -> std::same_as<StoreResult<std::pair<std::string, std::string>>>;
  { s.get_file(p, local) } -> std::same_as<StoreResult<Got>>;
  { s.put_bytes(p, std::move(bytes)) } -> std::same_as<StoreResult<void>>;
  { s.put_file(p, local) } -> std::same_as<StoreResult<void>>;
  { s.remove(p) } -> std::same_as<StoreResult<void>>;
  { s.mkdir(p) } -> std::same_as<StoreResult<void>>;
};

}  // namespace vault_sync
