// Web addresses: parsing and joining of http and https URLs the way browsers
// read them (the WHATWG URL rules, restricted to the two web schemes). Every
// address the web clients fetch, and every address taken from a page, goes
// through here first, so another scheme (file:, data:, javascript:, ftp:) never
// reaches a request. libcurl's URL parser splits the authority, libidn2 turns
// international host names into their ASCII form; the rest (white space, back
// slashes, dot segments, percent-encoding, numeric IPv4 hosts, relative
// references) follows the browser rules here. No network access, no state:
// every function may be called from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

struct Url {
  std::string scheme;                   // "http" or "https"
  std::string username;                 // percent-encoded, empty when none
  std::string password;                 // percent-encoded, empty when none
  std::string host;                     // ASCII, lower case; IPv6 in brackets; never empty
  std::optional<uint16_t> port;         // absent = the scheme's default port
  std::string path = "/";               // percent-encoded, begins with "/"
  std::optional<std::string> query;     // percent-encoded, without the "?"
  std::optional<std::string> fragment;  // percent-encoded, without the "#"

  // The serialised address, as a browser's `URL.href` writes it.
  std::string href() const;
  // The path's segments, still percent-encoded ("/a/b/" gives "a", "b", "").
  std::vector<std::string> segments() const;
  // The query's name/value pairs, decoded as a form ("+" is a space); empty
  // without a query.
  std::vector<std::pair<std::string, std::string>> query_pairs() const;

  friend bool operator==(const Url&, const Url&) = default;
};

// Parses an absolute http(s) address. Leading and trailing spaces and control
// characters are dropped, tabs and line breaks inside are ignored, the scheme
// and host are case-insensitive. Errors: "not a web address" (no scheme, or a
// scheme other than http and https), "invalid address" (no host, a bad host or
// port).
std::expected<Url, std::string> parse_url(std::string_view text);

// Resolves `reference` against `base` as a link on the page at `base` would be
// resolved: an absolute http(s) address stands alone, "//host/x" takes the
// base's scheme, "/x", "x", "../x", "?q" and "#f" are relative. Same errors as
// `parse_url`; a reference with another scheme is "not a web address".
std::expected<Url, std::string> join_url(const Url& base, std::string_view reference);

}  // namespace net
