// The page reader and picture downloads of bookmarks; see bookmark_fetch.hpp.
#include "web/bookmark_fetch.hpp"

#include <fmt/format.h>

#include "base/util.hpp"
#include "web/bookmark_page.hpp"
#include "web/net_url.hpp"

namespace bookmark {

namespace {

using Json = nlohmann::json;

// The address joined to the page's, as text; nothing when it does not resolve
// to an http(s) address.
std::optional<std::string> resolved(const net::Url& base, const std::optional<std::string>& ref) {
  // Absence passes straight through, so callers can nest a page lookup inside this call without
  // testing it first.
  if (!ref) return std::nullopt;
  auto url = net::join_url(base, util::trim_space(*ref));
  if (!url) return std::nullopt;
  return url->href();
}

// Calls the sources left to right and stops calling once one has answered: the comma fold fixes
// the order, and the conditional skips `sources()` while `out` holds a value. The argument order
// at each call is therefore the priority order.
template <typename... F>
std::optional<std::string> first_of(F&&... sources) {
  std::optional<std::string> out;
  ((out = out ? out : sources()), ...);
  return out;
}

std::vector<std::string> split_keywords(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    // Without a comma this is npos, and `substr(0, npos)` takes the whole rest as the last piece.
    // The break below has to come before `remove_prefix`, because npos + 1 wraps to 0 and the loop
    // would never end. Blank pieces are dropped: "a, ,b" gives "a" and "b".
    size_t comma = text.find(',');
    auto piece = util::trim_space(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// Keywords and tags a page declares, at most this many: more are noise.
constexpr size_t kMaxKeywords = 12;

}  // namespace

std::expected<Meta, std::string> fetch_meta(const net::Client& client, std::string_view address,
                                            net::Source source) {
  auto base = net::parse_url(util::trim_space(address));
  if (!base) return std::unexpected(base.error());
  auto res = net::send(client, {.url = base->href(), .source = source});
  if (!res) return std::unexpected(res.error());
  Meta m;
  m.status = res->status();
  if (m.status < 200 || m.status > 299) return m;
  // The response is moved away here, which is why its status was copied into the record
  // beforehand.
  auto body = net::read_prefix(std::move(*res), kPageTextBytes + 1);
  if (!body) return std::unexpected(body.error());
  std::string page = util::utf8_lossy(std::string_view(*body).substr(0, kPageTextBytes));

  auto ld = json_ld(page);
  // Both helpers return a callable, not a value, so a page search runs only if `first_of` gets
  // that far. They refer to `page` and `ld`, which must outlive them; `key` is copied because it
  // is a parameter of the outer lambda.
  auto meta = [&](const char* key) { return [&page, key] { return meta_content(page, key); }; };
  auto from_ld = [&](std::vector<std::string> path) {
    return [&ld, path = std::move(path)]() -> std::optional<std::string> {
      return ld ? ld_str(*ld, path) : std::nullopt;
    };
  };

  // The video site's own thumbnail beats what its pages declare. An og:image
  // that is present but does not resolve (another scheme, a broken address)
  // means no preview: twitter:image is not a fallback for a bad og:image.
  m.preview_url = youtube_thumb(address);
  if (!m.preview_url) {
    // `meta_content` answers nothing for blank content, so an empty og:image still lets
    // twitter:image be used.
    if (auto og = meta_content(page, "og:image")) m.preview_url = resolved(*base, og);
    else m.preview_url = resolved(*base, meta_content(page, "twitter:image"));
  }
  m.title = first_of(meta("og:title"), [&] { return html_title(page); });
  m.description = first_of(meta("og:description"), meta("description"));
  m.icon_url = resolved(*base, best_icon(page));
  // Also reached when the declared icon does not resolve. The leading slash replaces the page's
  // whole path, giving the icon at the root of the host; nothing checks that it exists.
  if (!m.icon_url) m.icon_url = resolved(*base, std::string("/favicon.ico"));
  m.site_name = first_of(meta("og:site_name"), from_ld({"publisher", "name"}), [&]() -> std::optional<std::string> {
    std::string_view host = base->host;
    while (host.starts_with("www.")) host.remove_prefix(4);
    if (host.empty()) return std::nullopt;
    return std::string(host);
  });
  m.author = first_of(meta("article:author"), meta("author"), from_ld({"author", "name"}));
  // Kept as the page's own text; no date is parsed here.
  m.published = first_of(meta("article:published_time"), from_ld({"datePublished"}));
  m.page.modified = first_of(meta("article:modified_time"), meta("og:updated_time"), from_ld({"dateModified"}));
  if (auto canonical = resolved(*base, link_href(page, {"canonical"})); canonical && canonical->starts_with("http"))
    m.page.canonical = canonical;
  m.page.section = first_of(meta("article:section"), from_ld({"articleSection"}));

  m.page.keywords = meta_content_all(page, "article:tag");
  // A further source is consulted only while the list is empty, so keywords from different sources
  // are not mixed.
  if (m.page.keywords.empty()) {
    if (auto text = first_of(meta("keywords"), meta("news_keywords"), from_ld({"keywords"})))
      m.page.keywords = split_keywords(*text);
  }
  if (m.page.keywords.empty() && ld && ld->is_object()) {
    if (auto k = ld->find("keywords"); k != ld->end() && k->is_array())
      for (const auto& e : *k)
        if (e.is_string())
          if (auto t = util::trim_space(e.get_ref<const std::string&>()); !t.empty()) m.page.keywords.emplace_back(t);
  }
  // The size test matters: a bare `resize` would pad a shorter list with empty strings.
  if (m.page.keywords.size() > kMaxKeywords) m.page.keywords.resize(kMaxKeywords);

  if (ld && ld->is_object()) {
    if (auto free = ld->find("isAccessibleForFree"); free != ld->end()) {
      // The meaning is inverted: free = false gives paywalled = true. Text counts too, in any
      // letter case, so "False" is paywalled and other text is not; a value of another type leaves
      // the field untouched.
      if (free->is_boolean()) m.page.paywalled = !free->get<bool>();
      else if (free->is_string()) m.page.paywalled = util::ascii_lower(free->get<std::string>()) == "false";
    }
  }
  if (ld) {
    // `json_ld` falls back to the first block of whatever type, so the type is filtered here.
    // "NewsArticle" and "BlogPosting" pass by substring, the rest by exact name; "Organization"
    // leaves `content_type` unset.
    if (auto type = ld_type(*ld)) {
      bool known = type->find("Article") != std::string::npos || type->find("Posting") != std::string::npos ||
                   *type == "WebPage" || *type == "VideoObject" || *type == "Report" || *type == "Review";
      if (known) m.page.content_type = *type;
    }
  }
  return m;
}

std::expected<std::string, std::string> download_from(const net::Client& client, std::string_view address,
                                                      std::string_view referer, uint64_t cap, net::Source source) {
  net::Request request{.url = std::string(address), .source = source};
  if (!referer.empty()) request.headers.emplace_back("Referer", std::string(referer));
  auto res = net::send(client, std::move(request));
  if (!res) return std::unexpected(res.error());
  // Tested before the body is read, so an error page is not returned as a picture.
  if (res->status() < 200 || res->status() > 299) return std::unexpected(fmt::format("HTTP {}", res->status()));
  return net::read_bounded(std::move(*res), cap);
}

std::expected<std::string, std::string> download(const net::Client& client, std::string_view address, uint64_t cap,
                                                 net::Source source) {
  // The empty referer makes `download_from` leave the header out.
  return download_from(client, address, "", cap, source);
}

}  // namespace bookmark
