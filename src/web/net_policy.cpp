// The network policy's address ranges and its libcurl callbacks.
#include "web/net_policy.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>

namespace net::policy {

namespace {

std::atomic<bool> g_loopback{false};

bool v4_refused(const unsigned char* a) {
  return a[0] == 0                                   // "this network", unspecified
         || a[0] == 10                               // RFC 1918
         || a[0] == 127                              // loopback
         || (a[0] == 100 && (a[1] & 0xC0) == 64)     // shared address space 100.64/10
         || (a[0] == 169 && a[1] == 254)             // link-local (cloud metadata services live here)
         || (a[0] == 172 && (a[1] & 0xF0) == 16)     // RFC 1918
         || (a[0] == 192 && a[1] == 168)             // RFC 1918
         || (a[0] & 0xF0) == 224;                    // multicast
}

bool v6_refused(const unsigned char* a) {
  static const unsigned char zero[16] = {};
  // IPv4 written as IPv6 (mapped ::ffff:0:0/96, compatible ::/96, NAT64
  // 64:ff9b::/96) reaches the IPv4 address: judge that one.
  bool mapped = std::memcmp(a, zero, 10) == 0 && a[10] == 0xFF && a[11] == 0xFF;
  bool compatible = std::memcmp(a, zero, 12) == 0;
  static const unsigned char nat64[12] = {0x00, 0x64, 0xff, 0x9b};
  bool translated = std::memcmp(a, nat64, 12) == 0;
  if (compatible && std::memcmp(a, zero, 15) == 0 && a[15] <= 1) return true;  // :: and ::1
  if (mapped || compatible || translated) return v4_refused(a + 12);
  return (a[0] & 0xFE) == 0xFC                    // unique local fc00::/7
         || (a[0] == 0xFE && (a[1] & 0xC0) == 0x80)  // link-local fe80::/10
         || a[0] == 0xFF;                            // multicast
}

bool exact_loopback(std::string_view ip) {
  unsigned char a[16];
  std::string text(ip);
  if (inet_pton(AF_INET, text.c_str(), a) == 1) return a[0] == 127 && a[1] == 0 && a[2] == 0 && a[3] == 1;
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return inet_pton(AF_INET6, text.c_str(), a) == 1 && std::memcmp(a, one, 16) == 0;
}

curl_socket_t open_socket(void* user, curlsocktype purpose, struct curl_sockaddr* address) {
  auto* guard = static_cast<Guard*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  char ip[INET6_ADDRSTRLEN] = {};
  if (address->family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address->addr)->sin_addr, ip, sizeof ip);
  else if (address->family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address->addr)->sin6_addr, ip, sizeof ip);
  else
    return CURL_SOCKET_BAD;  // unix sockets and the like are no web address
  if (!guard->allows(ip)) return CURL_SOCKET_BAD;
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Also runs for a request on a reused connection, which opens no socket: an
// address the user reached before is not open to content because of that.
int before_request(void* user, char* primary_ip, char*, int, int) {
  auto* guard = static_cast<Guard*>(user);
  if (!guard->allows(primary_ip ? primary_ip : "")) return CURL_PREREQFUNC_ABORT;
  if (guard->on_request) guard->on_request(guard->on_request_data);
  return CURL_PREREQFUNC_OK;
}

}  // namespace

void allow_loopback_for_tests(bool on) { g_loopback.store(on); }
bool loopback_allowed_for_tests() { return g_loopback.load(); }

bool content_may_reach(std::string_view ip) {
  if (g_loopback.load() && exact_loopback(ip)) return true;
  std::string text(ip);
  unsigned char a[16];
  if (inet_pton(AF_INET, text.c_str(), a) == 1) return !v4_refused(a);
  if (inet_pton(AF_INET6, text.c_str(), a) == 1) return !v6_refused(a);
  return false;
}

Source Guard::source_for_current_hop() const {
  // Redirect targets come from the server's answer: content, whoever asked.
  long redirects = 0;
  if (easy_) curl_easy_getinfo(static_cast<CURL*>(easy_), CURLINFO_REDIRECT_COUNT, &redirects);
  return redirects > 0 ? Source::Content : source_;
}

bool Guard::allows(std::string_view ip) {
  if (source_for_current_hop() == Source::User) return true;
  if (content_may_reach(ip)) return true;
  refused_ = true;
  return false;
}

std::expected<void, std::string> Guard::apply(void* easy) {
  easy_ = easy;
  auto* c = static_cast<CURL*>(easy);
  bool ok = curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_VERBOSE, 0L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_PROXY, "") == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, this) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, before_request) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_PREREQDATA, this) == CURLE_OK;
  if (!ok) return std::unexpected("Could not set up the connection.");
  return {};
}

std::string Guard::error_text(int rc, const char* errbuf) const {
  if (refused_) return curl_easy_strerror(CURLE_COULDNT_CONNECT);
  if (errbuf && *errbuf) return errbuf;
  return curl_easy_strerror(static_cast<CURLcode>(rc));
}

}  // namespace net::policy
