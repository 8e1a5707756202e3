// What a pasted web address points to, asked before it is imported: "image"
// (the address serves a picture), "article" (enough readable text to keep as
// an article) or "link" (anything else, saved as a bookmark). The answer only
// advises the caller's choice of import. Nothing is stored; no state is read.
// `probe_url` blocks its thread on the network: run it on the runtime's
// blocking pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "web/net_policy.hpp"
#include "web/net_url.hpp"

namespace import {

// The probe's own requests each end after this long, body included.
inline constexpr std::chrono::milliseconds kProbeTimeout{8000};

// The least words of readable text that make a page an article rather than a link.
inline constexpr size_t kArticleWords = 300;

// Classifies `url` (Unicode white space trimmed). A HEAD request, and a
// one-byte ranged GET when HEAD gives no 2xx answer, decide "image" by the
// content type; a site's root or a well-known service host is "link" without
// reading the page; the rest goes to the article reader, and kArticleWords
// words of Markdown make it "article". `source` says whose address it is (a
// pasted one is the user's; an agent's counts as content). Never fails:
// anything that cannot be reached or read is "link".
std::string probe_url(std::string_view url, net::Source source = net::Source::User);

// True for one of the 48 well-known service hosts whose pages are links, a
// "www." form of one, or a sub-host of one. Case-sensitive (parsed hosts are
// lower case already).
bool is_link_host(std::string_view host);

// True when the address is classified "link" without reading its page: its
// path, trailing slashes removed, is empty (a site's root, whatever its query),
// or its host is a link host.
bool link_without_reading(const net::Url& url);

}  // namespace import
