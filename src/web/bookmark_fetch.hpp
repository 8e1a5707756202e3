// Fetching what a bookmark needs from the web: the page's facts
// (`fetch_meta`) and its pictures (`download_from`, `download`). Every call
// blocks its thread on the network (net.hpp): run it on the runtime's blocking
// pool or a task thread. Nothing is cached between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "web/bookmark_page_meta.hpp"
#include "web/net.hpp"

namespace bookmark {

// The page text read for its facts: the first 3 MiB of the body (a character
// cut at the end becomes U+FFFD). One byte more is read than is decoded, and
// the rest of the body never.
inline constexpr uint64_t kPageTextBytes = 3'145'728;

// What `fetch_meta` reads from a page; `page.lang` and `page.words` stay absent.
struct Meta {
  PageMeta page;
  std::optional<std::string> preview_url;  // absolute http(s) address
  std::optional<std::string> icon_url;     // absolute http(s) address
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> site_name;
  std::optional<std::string> author;
  std::optional<std::string> published;
  uint16_t status = 0;  // the final answer's HTTP status
};

// Reads the page at `address` (trimmed) with `client`. An answer outside
// 200..299 gives a record with only that status, its body unread. Addresses
// found in the page are joined to the address as requested (not the one
// redirected to); one that is not http(s) counts as absent. Errors: the
// address does not parse, the request or the read failed (the client's texts).
std::expected<Meta, std::string> fetch_meta(const net::Client& client, std::string_view address,
                                            net::Source source = net::Source::User);

// The body at `address` when it is 2xx and at most `cap` bytes; `referer`, when
// not empty, goes as the Referer header. Errors: the client's text (also for an
// address it cannot use), "HTTP {status}" for another status, "too large".
// Addresses taken from pages are `Source::Content` (the default).
std::expected<std::string, std::string> download_from(const net::Client& client, std::string_view address,
                                                      std::string_view referer, uint64_t cap,
                                                      net::Source source = net::Source::Content);

// `download_from` without a referer.
std::expected<std::string, std::string> download(const net::Client& client, std::string_view address,
                                                 uint64_t cap, net::Source source = net::Source::Content);

}  // namespace bookmark
