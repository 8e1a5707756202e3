/*
 * Turns a web address into a stored item: a picture, a bookmark or an article. The import
 * functions fetch first, then hand picture bytes to ingest or a filled PageSave to store_bookmark,
 * which does the catalog work. Articles need two readers, one for the page's facts and one for its
 * text, and get their media only after they are saved, because the media functions need the item's
 * id. The importcmd functions are the command layer: some only forward, while the image import and
 * the refetch have logic of their own.
 */
#include "web/import_url.hpp"

#include <future>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "app/runtime.hpp"
#include "base/logger.hpp"
#include "base/util.hpp"
#include "web/import_bookmark.hpp"
#include "web/import_media.hpp"
#include "web/import_og.hpp"
#include "web/net.hpp"
#include "web/readability.hpp"

namespace import {

namespace {

bool is_2xx(uint16_t status) { return status >= 200 && status <= 299; }

void stage(App& app, const char* text) { (void)app.emit("paste-stage", text); }
void progress_done(App& app) { (void)app.emit("import-progress", {{"done", 1}, {"total", 1}}); }

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// True when the leading bytes carry one of the picture signatures, also of a
// format the ingest then refuses.
bool has_picture_signature(std::string_view body) {
  // Relies on the exact error text of sniff, which must stay the same in both places.
  auto ext = sniff(as_bytes(body));
  return ext || ext.error() == "Unsupported image format";
}

// Chooses by presence, not content: a present but empty string in the first still wins. It returns
// a reference to one of its arguments, so the result must not outlive them.
template <typename T>
const std::optional<T>& first_of(const std::optional<T>& a, const std::optional<T>& b) {
  return a ? a : b;
}

}  // namespace

// The leading bytes decide between picture and page, not the content type. A failed request or a
// status outside 2xx is an error here, although import_bookmark called directly would save such an
// address.
std::expected<Ingested, std::string> import_url(App& app, AppState& state, std::string url, bool allow_bookmark,
                                                net::Source source) {
  stage(app, "Opening link…");
  auto res = net::send(net::browser(), {.url = std::string(util::trim_space(url)), .source = source});
  if (!res) return std::unexpected(res.error());
  if (!is_2xx(res->status())) return std::unexpected(fmt::format("Fetch failed: HTTP {}", res->status()));
  // One byte past the limit is enough to know the body is a page; the rest of
  // a larger body is never read, so it cannot fill the memory.
  auto body = net::read_prefix(std::move(*res), kPictureBodyLimit + 1);
  if (!body) return std::unexpected(body.error());
  // A body of exactly kPictureBodyLimit bytes can still be a picture. One byte more means it was
  // cut off, so it is handled as a page whatever its signature. A picture of an unsupported format
  // goes to ingest too, so the user gets its refusal and not a bookmark.
  if (body->size() <= kPictureBodyLimit && has_picture_signature(*body)) {
    return ingest(state.db, state.root, app, std::string_view(*body), std::optional<std::string>(url));
  }
  // Gives back up to kPictureBodyLimit + 1 bytes before import_bookmark requests the same address
  // again and reads it as a page.
  body->clear();
  body->shrink_to_fit();
  if (!allow_bookmark) return std::unexpected(kPagesOff);
  return import_bookmark(app, state, std::move(url), source);
}

// Since fetch_og cannot fail, an unreachable page is saved too, with link status 0 and no title.
// Only a failure to store gives an error, and then no progress event is sent.
std::expected<Ingested, std::string> import_bookmark(App& app, AppState& state, std::string url,
                                                     net::Source source) {
  stage(app, "Fetching page…");
  OgResult og = fetch_og(url, source);
  PageSave save{.address = url,
                .kind = "bookmark",
                .title = og.title,
                .description = og.description,
                .article = std::nullopt,
                .site_name = og.site_name,
                .author = og.author,
                .published = og.published,
                .preview = std::move(og.preview),
                .icon = std::move(og.icon),
                .link_status = og.status,
                .identity_by_address = true,
                .page = og.page};
  auto got = store_bookmark(state.db, state.root, save);
  if (!got) return got;
  progress_done(app);
  return got;
}

// Any kind other than exactly "article" becomes a bookmark. An article whose text cannot be read
// is an error and is not saved as a bookmark instead.
std::expected<Ingested, std::string> import_url_as(App& app, AppState& state, std::string url, std::string kind,
                                                   net::Source source) {
  if (kind != "article") return import_bookmark(app, state, std::move(url), source);
  stage(app, "Reading the article…");
  // Both readers run at once and both are waited for; neither cancels the other.
  auto og_future = std::make_shared<std::promise<OgResult>>();
  // The future is taken before the job starts, and the promise is shared so that it lives until
  // the job has finished with it. The job captures its own copies of the address and source.
  auto og_result = og_future->get_future();
  runtime::spawn_blocking([og_future, url, source] {
    try {
      og_future->set_value(fetch_og(url, source));
    } catch (...) {
      // The promise must be fulfilled on this path as well, or get() below would throw. An empty
      // record lets the article be saved without page facts.
      og_future->set_value(OgResult{});
    }
  });
  auto article = readability::extract(url, source);
  // Waits before the article is tested, so an early return leaves no page request running behind
  // it.
  OgResult og = og_result.get();
  if (!article) return std::unexpected(article.error());

  // The title comes first from the article reader, whereas the other facts come first from the
  // page record, each with the other reader as fallback. The reader's excerpt stands in for a
  // missing description.
  PageSave save{.address = url,
                .kind = "article",
                .title = first_of(article->title, og.title),
                .description = first_of(og.description, article->excerpt),
                .article = article->markdown,
                .site_name = first_of(og.site_name, article->site_name),
                .author = first_of(og.author, article->byline),
                .published = first_of(og.published, article->published_time),
                .preview = std::move(og.preview),
                .icon = std::move(og.icon),
                .link_status = og.status,
                .identity_by_address = true,
                .page = og.page};
  auto got = store_bookmark(state.db, state.root, save);
  if (!got) return got;

  // This marker in the Markdown decides whether the post service is asked at all, which spares
  // other articles that request.
  const bool has_video = article->markdown.find("![video](") != std::string::npos;
  DbHandle db = state.db;
  std::filesystem::path vault = state.root;
  const int64_t id = got->id;
  // The article is already stored at this point, so an exception from the media work is logged and
  // must not turn the import into an error.
  try {
    runtime::blocking([db, vault, id, url, has_video] {
      if (has_video) attach_x_video(db, vault, id, url);
      localize_article_media(db, vault, id);
    });
  } catch (const std::exception& e) {
    // The article is saved; its media stay for the detail panel to fetch.
    logger::warn("Corvane::import", "article media of item {}: {}", id, e.what());
  }
  progress_done(app);
  return got;
}

}  // namespace import

namespace importcmd {

// Accepts pictures only: there is no fallback to a bookmark, and ingest judges the bytes.
std::expected<Ingested, std::string> import_image_url(App& app, AppState& state, std::string url) {
  (void)app.emit("paste-stage", "Downloading image…");
  auto res = net::send(net::browser(), {.url = std::string(util::trim_space(url))});
  if (!res) return std::unexpected(res.error());
  if (res->status() < 200 || res->status() > 299) {
    return std::unexpected(fmt::format("Download failed: HTTP {}", res->status()));
  }
  auto body = net::read_bounded(std::move(*res), import::kPictureBodyLimit);
  if (!body) return std::unexpected("Image too large (> 50 MB)");
  return import::ingest(state.db, state.root, app, std::string_view(*body), std::optional<std::string>(url));
}

// Fetches the page again and stores it under its old kind. The stored text is read first, with the
// lock released before the network work, because it is needed to judge whether the new text is
// good enough to replace it.
std::expected<int64_t, std::string> refetch_bookmark(AppState& state, int64_t asset_id) {
  std::optional<std::string> source, content;
  std::string kind;
  {
    auto conn = state.db->lock();
    auto st = conn->prepare(
        "SELECT source_url, kind, content FROM assets WHERE id = ?1 AND kind IN ('bookmark', 'article')");
    if (!st) return std::unexpected(st.error());
    st->bind(1, asset_id);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected("Query returned no rows");
    source = st->column_opt_text(0);
    kind = st->column_opt_text(1).value_or("");
    content = st->column_opt_text(2);
  }
  if (!source) return std::unexpected("No source URL");

  import::OgResult og = import::fetch_og(*source);
  std::optional<std::string> text;
  if (kind == "article") {
    std::optional<std::string> stored;
    if (content) {
      // The old text is cleaned with the newly fetched title before it is counted, so both sides
      // compare as cleaned articles. Text that cleans to nothing counts as no stored text.
      std::string cleaned = readability::clean_article_markdown(*content, og.title);
      if (!cleaned.empty()) stored = std::move(cleaned);
    }
    const size_t stored_words = stored ? readability::count_words(*stored) : 0;
    auto fresh = readability::extract(*source);
    if (!fresh) {
      // A page that can no longer be read keeps its cleaned old text.
      text = stored;
    } else {
      const size_t fresh_words = readability::count_words(fresh->markdown);
      // New text with under 60% of the old word count is taken for a cut-down page, such as a
      // paywall, and the old text stays. With 1000 stored words, 599 new ones give 5990 < 6000 and
      // are refused, while 600 are accepted. With nothing stored the right side is 0, so the new
      // text is taken.
      text = 10 * fresh_words < 6 * stored_words ? stored : std::optional<std::string>(fresh->markdown);
    }
  }
  import::PageSave save{.address = *source,
                        .kind = kind,
                        .title = og.title,
                        .description = og.description,
                        .article = std::move(text),
                        .site_name = og.site_name,
                        .author = og.author,
                        .published = og.published,
                        .preview = std::move(og.preview),
                        .icon = std::move(og.icon),
                        .link_status = og.status,
                        .identity_by_address = true,
                        .page = og.page};
  auto got = import::store_bookmark(state.db, state.root, save);
  if (!got) return std::unexpected(got.error());
  return got->id;
}

// The forwarding commands pass no source, so the default declared with each import function
// applies.
std::expected<Ingested, std::string> import_url(App& app, AppState& state, std::string url, bool allow_bookmark) {
  return import::import_url(app, state, std::move(url), allow_bookmark);
}
std::expected<Ingested, std::string> import_url_as(App& app, AppState& state, std::string url, std::string kind) {
  return import::import_url_as(app, state, std::move(url), std::move(kind));
}
std::expected<Ingested, std::string> import_bookmark(App& app, AppState& state, std::string url) {
  return import::import_bookmark(app, state, std::move(url));
}

}  // namespace importcmd
