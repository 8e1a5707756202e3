// The bookmark page record and picture pair; see import_og.hpp.
#include "web/import_og.hpp"

#include "web/bookmark_fetch.hpp"
#include "web/net.hpp"

namespace import {

// The source applies to the page request alone; it is not passed to the picture downloads, whose
// addresses come out of the page.
OgResult fetch_og(std::string_view address, net::Source source) {
  auto meta = bookmark::fetch_meta(net::browser(), address, source);
  if (!meta) return {};
  OgResult out;
  out.page = std::move(meta->page);
  out.title = std::move(meta->title);
  out.description = std::move(meta->description);
  out.site_name = std::move(meta->site_name);
  out.author = std::move(meta->author);
  out.published = std::move(meta->published);
  out.status = meta->status;
  // The two picture addresses were not moved out of the record above, so they can still be read
  // here.
  if (meta->preview_url)
    if (auto bytes = bookmark::download(net::browser(), *meta->preview_url, kPreviewCap)) out.preview = std::move(*bytes);
  if (meta->icon_url)
    if (auto bytes = bookmark::download(net::browser(), *meta->icon_url, kIconCap)) out.icon = std::move(*bytes);
  return out;
}

// An empty address sends no request. A failed preview does not stop the icon, and as the downloads
// run in turn, the longest wait is the sum of both.
PicturePair download_pair_from(std::string_view preview_url, std::string_view icon_url, std::string_view referer,
                               net::Source source) {
  PicturePair out;
  if (!preview_url.empty())
    if (auto bytes = bookmark::download_from(net::browser(), preview_url, referer, kPreviewCap, source))
      out.preview = std::move(*bytes);
  if (!icon_url.empty())
    if (auto bytes = bookmark::download(net::browser(), icon_url, kIconCap, source)) out.icon = std::move(*bytes);
  return out;
}

}  // namespace import
