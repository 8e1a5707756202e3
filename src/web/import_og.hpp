// The page record of a bookmark: `fetch_og` reads a page's facts and then
// downloads its preview picture and site icon, each within its own cap. It
// never fails, so that a page that cannot be read still becomes a bookmark that
// records its address as unreachable (status 0). Every call blocks its thread
// on the network: run it on the runtime's blocking pool or a task thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "web/bookmark_page_meta.hpp"
#include "web/net_policy.hpp"

namespace import {

// Caps of the two pictures of a page.
inline constexpr uint64_t kPreviewCap = 26'214'400;  // 25 MiB
inline constexpr uint64_t kIconCap = 2'097'152;      // 2 MiB

struct OgResult {
  bookmark::PageMeta page;  // `lang` and `words` absent
  std::optional<std::string> preview;  // bytes of the preview picture
  std::optional<std::string> icon;     // bytes of the site icon
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> site_name;
  std::optional<std::string> author;
  std::optional<std::string> published;
  uint16_t status = 0;  // the page's final HTTP status; 0 when nothing was read
};

// Reads the page with the browser client (bookmark::fetch_meta), then
// downloads the preview and then the icon, one after the other. An address that
// does not parse, or a failed connection or read, gives the empty record with
// status 0; a page outside 2xx gives the empty record with its status and no
// download; a picture that fails to download is left absent. `source` says
// whose address it is (an outside agent's is Content); the pictures are always
// content.
OgResult fetch_og(std::string_view address, net::Source source = net::Source::User);

// The two pictures a browser extension sends for a clipped page: the preview
// (with `referer`, cap kPreviewCap) when its address is not empty, then the
// icon (no referer, cap kIconCap). Each failure leaves its picture absent. The
// addresses were read out of the page's content by the extension, so they are
// `Source::Content` like the pictures `fetch_og` finds itself.
struct PicturePair {
  std::optional<std::string> preview;
  std::optional<std::string> icon;
};
PicturePair download_pair_from(std::string_view preview_url, std::string_view icon_url, std::string_view referer,
                               net::Source source = net::Source::Content);

}  // namespace import
