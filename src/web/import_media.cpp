/*
 * Downloads the pictures and videos that saved pages point to and links the stored files to their
 * catalog items. The two functions that change an item hold the catalog lock for their SELECT, and
 * again for their UPDATE and the touch after it, with downloads and file writes done outside it.
 * Post videos go through one JSON service whose base address is shared by the whole process behind
 * a mutex. Failures while attaching media to an item end quietly, whereas the clip function
 * returns an error text and leaves storing to its caller.
 */
#include "web/import_media.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "import/import.hpp"
#include "media/video.hpp"
#include "store/library.hpp"
#include "store/sidecar.hpp"
#include "web/bookmark_fetch.hpp"
#include "web/import_bookmark.hpp"
#include "web/net.hpp"
#include "web/net_url.hpp"

#ifndef CORVANE_X_POST_SERVICE
#define CORVANE_X_POST_SERVICE "https://api.fxtwitter.com"
#endif

namespace import {

namespace fs = std::filesystem;

namespace {

// A function-local static is built on first use, so the mutex is ready even when another file's
// static initialiser calls in.
std::mutex& service_mutex() {
  static std::mutex m;
  return m;
}
// Hands out the shared string itself, not a copy, so a caller must hold service_mutex() for as
// long as it uses the reference.
std::string& service_base() {
  static std::string base = CORVANE_X_POST_SERVICE;
  return base;
}

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

bool is_2xx(uint16_t status) { return status >= 200 && status <= 299; }

// The extension a stored picture takes: the stored formats by name, any other
// picture "img"; nothing for bytes that are no picture at all.
std::optional<std::string> picture_ext(std::string_view bytes) {
  // The match is on the exact error text of sniff: if that wording changes, pictures of other
  // formats stop being stored as "img" and are dropped as non-pictures.
  auto ext = sniff(as_bytes(bytes));
  if (ext) return *ext;
  if (ext.error() == "Unsupported image format") return std::string("img");
  return std::nullopt;
}

void touch_one(sql::Connection& conn, const fs::path& vault, int64_t id) {
  sidecar::touch(conn, vault, std::span<const int64_t>(&id, 1));
}

// Changes only A to Z, whatever the locale, and leaves bytes of multi-byte characters as they are.
std::string lower_ascii(std::string s) {
  for (char& c : s) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  return s;
}

}  // namespace

// Returns a copy made under the lock, so a request being built keeps its address when
// set_x_service runs meanwhile.
std::string x_service() {
  std::lock_guard lock(service_mutex());
  return service_base();
}

void set_x_service(std::string base) {
  while (base.ends_with('/')) base.pop_back();
  std::lock_guard lock(service_mutex());
  service_base() = std::move(base);
}

// Scans for "](http", the point where a Markdown label meets a web address, then looks back to
// tell a picture from a link. Relative addresses never match. Repeats are skipped without counting
// towards the limit.
std::vector<std::string> article_picture_urls(std::string_view md) {
  std::vector<std::string> taken;
  size_t pos = 0;
  size_t stretch = 0;  // where the text since the previous candidate begins
  while (taken.size() < kMaxArticlePictures) {
    const size_t k = md.find("](http", pos);
    if (k == std::string_view::npos) break;
    const size_t start = k + 2;
    const size_t close = md.find(')', start);
    std::string candidate = close == std::string_view::npos ? "" : std::string(md.substr(start, close - start));
    bool image = k > 0 && md[k - 1] == ']';
    if (!image) {
      std::string_view before = md.substr(stretch, k - stretch);
      const size_t bang = before.rfind("![");
      image = bang != std::string_view::npos && before.find(')', bang) == std::string_view::npos;
    }
    if (image && std::find(taken.begin(), taken.end(), candidate) == taken.end()) taken.push_back(candidate);
    pos = close == std::string_view::npos ? start : close;
    stretch = pos;
  }
  return taken;
}

// The file name comes from the picture's address, not from the article. A picture that fails at
// any step is skipped and the rest go on; since the map is written regardless, a skipped picture
// is not tried again by a later call.
void localize_article_media(const DbHandle& db, const fs::path& vault, int64_t id) {
  std::string content, source;
  {
    auto conn = db->lock();
    auto st = conn->prepare(
        "SELECT COALESCE(content, ''), COALESCE(source_url, ''), content_media FROM assets "
        "WHERE id = ?1 AND kind = 'article'");
    if (!st) return;
    st->bind(1, id);
    auto row = st->step();
    if (!row || !*row) return;
    // A non-null map, even "{}", marks the article as done. An article with empty content leaves
    // below without writing a map, so it can still be handled once it has text.
    if (!st->column_is_null(2)) return;
    content = st->column_opt_text(0).value_or("");
    source = st->column_opt_text(1).value_or("");
  }
  if (content.empty()) return;

  std::map<std::string, std::string> media;  // byte order, as the map is stored
  for (const std::string& url : article_picture_urls(content)) {
    // The article's own address goes along as the referer, for hosts that serve pictures only to
    // their own pages.
    auto bytes = bookmark::download_from(net::browser(), url, source, kArticlePictureCap, net::Source::Content);
    if (!bytes) continue;
    auto ext = picture_ext(*bytes);
    if (!ext) continue;
    auto rel = library::store_bytes(vault, web_digest(url), *ext, *bytes);
    if (!rel) continue;
    media[url] = *rel;
  }
  const std::string map_text = nlohmann::json(media).dump();

  auto conn = db->lock();
  if (auto st = conn->prepare("UPDATE assets SET content_media = ?1 WHERE id = ?2")) {
    st->bind_all(map_text, id);
    (void)st->run();
  }
  // Runs after the UPDATE and on the same locked connection, so the new column value is already in
  // place.
  touch_one(*conn, vault, id);
}

// A "status/" without digits behind it is passed over and the search goes on: "/status/42?s=20"
// gives "42", and "/status/about/status/7" gives "7". The 7 added to the position is the length of
// "status/".
std::optional<std::string> x_status_id(std::string_view address) {
  size_t from = 0;
  while (true) {
    const size_t at = address.find("status/", from);
    if (at == std::string_view::npos) return std::nullopt;
    size_t end = at + 7;
    while (end < address.size() && address[end] >= '0' && address[end] <= '9') ++end;
    if (end > at + 7) return std::string(address.substr(at + 7, end - at - 7));
    from = at + 1;
  }
}

// Works in two requests: the service's JSON names the video, then the video itself is downloaded.
// The status of the first answer is not tested, because an error page fails the JSON or pointer
// test anyway.
std::optional<std::string> fetch_x_video_bytes(std::string_view status_id) {
  auto res = net::send(net::browser(), {.url = x_service() + "/status/" + std::string(status_id)});
  if (!res) return std::nullopt;
  // The service's answer is a few kilobytes; a larger one is not read whole.
  auto body = net::read_bounded(std::move(*res), net::kJsonAnswerCap);
  if (!body) return std::nullopt;
  // With exceptions switched off, bad JSON comes back as a discarded value, which must be tested
  // before any lookup.
  auto json = nlohmann::json::parse(*body, nullptr, false);
  if (json.is_discarded()) return std::nullopt;
  const auto ptr = nlohmann::json::json_pointer("/tweet/media/videos/0/url");
  if (!json.contains(ptr) || !json.at(ptr).is_string()) return std::nullopt;
  // The video's address comes from the service's answer, so it is content.
  auto video = net::send(net::browser(), {.url = json.at(ptr).get<std::string>(), .source = net::Source::Content});
  if (!video || !is_2xx(video->status())) return std::nullopt;
  auto bytes = net::read_bounded(std::move(*video), kVideoCap);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Without a video address the page must be a post, and its video is always "mp4". With one, the
// file is fetched directly, naming the page as referer.
std::expected<std::pair<std::string, std::string>, std::string> fetch_video_for_clip(
    const std::optional<std::string>& video_url, std::string_view page_url) {
  const std::string none = "No video to save";
  if (!video_url) {
    auto status = x_status_id(page_url);
    if (!status) return std::unexpected(none);
    auto bytes = fetch_x_video_bytes(*status);
    if (!bytes) return std::unexpected(none);
    return std::pair{std::move(*bytes), std::string("mp4")};
  }
  auto url = net::parse_url(*video_url);
  if (!url) return std::unexpected(none);
  auto res = net::send(net::browser(), {.url = url->href(),
                                        .source = net::Source::Content,
                                        .headers = {{"Referer", std::string(page_url)}}});
  if (!res) return std::unexpected(fmt::format("Could not download this video ({})", res.error()));
  if (!is_2xx(res->status())) return std::unexpected(fmt::format("This site refused the download ({})", res->status()));

  std::string type = res->header("content-type").value_or("");
  // A type holding anything but tabs and printable ASCII is treated as absent, and an absent type
  // is accepted further down.
  const bool visible = std::all_of(type.begin(), type.end(), [](char c) {
    return c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f);
  });
  type = visible ? lower_ascii(type) : "";

  std::string ext;
  const auto segments = url->segments();
  const std::string last = segments.empty() ? "" : segments.back();
  // A known video extension in the address wins over the content type: "/a/Clip.WEBM" gives "webm"
  // whatever the server says.
  if (auto dot = last.rfind('.'); dot != std::string::npos) {
    std::string candidate = lower_ascii(last.substr(dot + 1));
    if (video::is_video_ext(candidate)) ext = candidate;
  }
  if (ext.empty()) {
    // Searches inside the type rather than comparing it whole, so parameters do no harm:
    // "video/webm; codecs=vp9" still gives "webm".
    ext = type.find("webm") != std::string::npos        ? "webm"
          : type.find("quicktime") != std::string::npos ? "mov"
                                                         : "mp4";
  }
  // Turns away an answer such as text/html before its body is read. Octet-stream passes because
  // file servers often send it for any binary file.
  if (!(type.empty() || type.starts_with("video/") || type.find("octet-stream") != std::string::npos)) {
    return std::unexpected(none);
  }
  auto body = net::read_bounded(std::move(*res), kVideoCap);
  if (!body) return std::unexpected(body.error() == "too large" ? "This video is over 100 MB" : body.error());
  if (body->empty()) return std::unexpected(none);
  return std::pair{std::move(*body), ext};
}

// The item is looked up only after the download, so an item deleted in the meantime ends the work
// before a file is written.
void attach_x_video(const DbHandle& db, const fs::path& vault, int64_t id, std::string_view address) {
  auto status = x_status_id(address);
  if (!status) return;
  auto bytes = fetch_x_video_bytes(*status);
  if (!bytes) return;
  std::string hash;
  {
    auto conn = db->lock();
    auto st = conn->prepare("SELECT hash FROM assets WHERE id = ?1");
    if (!st) return;
    st->bind(1, id);
    auto row = st->step();
    if (!row || !*row) return;
    hash = st->column_opt_text(0).value_or("");
  }
  // The video is filed under the item's own hash, unlike article pictures, which are filed under
  // their address. The connection was released by the block above, so the file write holds up no
  // other catalog user.
  auto rel = library::store_bytes(vault, hash, "mp4", *bytes);
  if (!rel) return;
  auto conn = db->lock();
  if (auto st = conn->prepare("UPDATE assets SET video_path = ?1 WHERE id = ?2")) {
    st->bind_all(*rel, id);
    (void)st->run();
  }
  touch_one(*conn, vault, id);
}

}  // namespace import
