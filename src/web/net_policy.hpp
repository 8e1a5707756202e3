// The network policy every libcurl transfer of the application applies to its
// own handle: the shared web clients, the article reader, the updater and sync.
//
//   net::policy::Guard guard(net::Source::Content);
//   if (auto ok = guard.apply(easy); !ok) return std::unexpected(ok.error());
//   CURLcode rc = curl_easy_perform(easy);
//   if (rc != CURLE_OK) return std::unexpected(guard.error_text(rc, errbuf));
//
// What it sets: http and https only, also on redirects; certificate and host
// name checks on; no verbose output (a request header never reaches a log); no
// proxy taken from the environment (the address check below would otherwise
// judge the proxy and not the host). Whose address a request is decides where
// it may go: an address the user gave is fetched as given; an address taken
// from fetched content or given by an outside agent, and every redirect hop,
// never reaches loopback, link-local, unspecified, multicast, private
// (RFC 1918, 100.64/10, ULA) addresses or the IPv4 forms of those written as
// IPv6. The check runs when a socket is about to open and again before a
// request goes out on a reused connection, so a refused address never receives
// a packet; a refusal reads as a host that cannot be reached.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace net {

// Whose address a request carries.
enum class Source {
  User,     // typed, pasted, clipped from the page the user is on, or the build's own
  Content,  // taken from a fetched page or feed, or given by an outside agent
};

namespace policy {

// Lets content-sourced requests reach 127.0.0.1 and ::1 (nothing else of
// loopback) for the rest of the process. Called by test code and the test
// bridge only; no user path and no environment variable turns it on.
void allow_loopback_for_tests(bool on = true);
bool loopback_allowed_for_tests();

// True when a request from content may connect to `ip` (numeric IPv4 or IPv6
// text). An address that does not read as either is refused.
bool content_may_reach(std::string_view ip);

// Per-transfer state of the policy; it must outlive the transfer it is applied
// to and belongs to one handle.
class Guard {
 public:
  explicit Guard(Source source) : source_(source) {}
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Sets the policy's options and callbacks on `easy` (a CURL* easy handle).
  // The caller must not replace CURLOPT_OPENSOCKETFUNCTION, CURLOPT_PREREQFUNCTION
  // or their data afterwards. Error: "Could not set up the connection."
  std::expected<void, std::string> apply(void* easy);

  // True once the policy refused an address during the transfer.
  bool refused() const { return refused_; }

  // The text of a failed transfer (`rc` a CURLcode, `errbuf` the handle's error
  // buffer or null): a refusal reads as libcurl's own "Couldn't connect to
  // server"; anything else is the error buffer, or libcurl's text for `rc`.
  std::string error_text(int rc, const char* errbuf) const;

  // Called when a request is about to go out (after the address check passed),
  // once per hop; the clients start their read time-out there.
  void (*on_request)(void* data) = nullptr;
  void* on_request_data = nullptr;

  // Used by the callbacks; not for callers.
  bool allows(std::string_view ip);
  Source source_for_current_hop() const;
  void* easy() const { return easy_; }

 private:
  Source source_;
  void* easy_ = nullptr;
  bool refused_ = false;
};

}  // namespace policy
}  // namespace net
