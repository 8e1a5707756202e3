// Address classification; see import_probe.hpp.
#include "web/import_probe.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "base/util.hpp"
#include "web/net.hpp"
#include "web/readability.hpp"

namespace import {

namespace {

// Well-known services whose pages are apps, listings or feeds rather than
// articles. Two-label entries cover the whole domain; three-label entries
// single out one service of a larger company's domain.
constexpr std::array<std::string_view, 48> kLinkHosts = {
    // video sharing and live streaming
    "youtube.com", "youtu.be", "vimeo.com", "twitch.tv",
    // source code hosting
    "github.com", "gitlab.com",
    // software package registries
    "npmjs.com", "pypi.org", "crates.io",
    // online design and graphics tools
    "figma.com", "canva.com",
    // design portfolios and product-launch showcases
    "dribbble.com", "behance.net", "producthunt.com",
    // mobile app stores
    "apps.apple.com", "play.google.com",
    // social networks
    "twitter.com", "x.com", "facebook.com", "instagram.com", "linkedin.com", "tiktok.com", "reddit.com",
    // notes, office documents and file storage
    "notion.so", "docs.google.com", "drive.google.com", "dropbox.com",
    // online shops and classified ads
    "amazon.com", "amazon.fr", "ebay.com", "etsy.com", "leboncoin.fr",
    // travel and lodging booking
    "airbnb.com", "booking.com",
    // maps
    "maps.google.com",
    // music streaming
    "spotify.com", "deezer.com", "music.apple.com",
    // image boards and stock photo libraries
    "pinterest.com", "unsplash.com",
    // screen-recorded video messages
    "loom.com",
    // appointment scheduling
    "calendly.com",
    // issue tracking
    "linear.app",
    // team chat
    "slack.com", "discord.com",
    // video meetings
    "zoom.us", "meet.google.com", "teams.microsoft.com",
};

// The content type of an answer, lower-cased, when its value is all tabs and
// visible ASCII; a value with any other byte counts as absent.
std::optional<std::string> content_type(const net::Response& res) {
  auto value = res.header("content-type");
  if (!value) return std::nullopt;
  for (char c : *value) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return std::nullopt;
  }
  return util::ascii_lower(*value);
}

}  // namespace

bool is_link_host(std::string_view host) {
  while (host.starts_with("www.")) host.remove_prefix(4);
  return std::any_of(kLinkHosts.begin(), kLinkHosts.end(), [host](std::string_view entry) {
    return host == entry ||
           (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.');
  });
}

bool link_without_reading(const net::Url& url) {
  std::string_view path = url.path;
  while (path.ends_with('/')) path.remove_suffix(1);
  return path.empty() || is_link_host(url.host);
}

std::string probe_url(std::string_view url, net::Source source) {
  std::string address(util::trim_space(url));
  // Neither request reads a body: dropping the answer closes its connection.
  std::optional<std::string> type;
  auto head = net::send(net::browser(), {.url = address, .source = source, .method = "HEAD", .total = kProbeTimeout});
  if (head && head->status() >= 200 && head->status() <= 299) {
    type = content_type(*head);
  } else {
    auto ranged = net::send(net::browser(), {.url = address,
                                             .source = source,
                                             .headers = {{"Range", "bytes=0-0"}},
                                             .total = kProbeTimeout});
    if (ranged) type = content_type(*ranged);
  }
  if (type && type->starts_with("image/")) return "image";
  if (auto parsed = net::parse_url(address); parsed && link_without_reading(*parsed)) return "link";
  // The costly test last: the whole page is read and its article extracted.
  auto article = readability::extract(address, source);
  if (!article) return "link";
  return readability::count_words(article->markdown) >= kArticleWords ? "article" : "link";
}

}  // namespace import
