// POST /clip: one clip from a browser extension becomes one item (a picture, a
// video, a bookmark or an article) with the clip's tags and collection. The
// heavy work is the import and web-capture services'; this route picks which to
// call, in which order, with which values, and merges what they give.
//
// Each clip runs to its end on the endpoint worker that received it, network
// fetches included; no lock is held across a fetch.
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/addons.hpp"
#include "base/base64.hpp"
#include "base/util.hpp"
#include "endpoint/clipper.hpp"
#include "import/import.hpp"
#include "store/sidecar.hpp"
#include "web/import_bookmark.hpp"
#include "web/import_media.hpp"
#include "web/import_og.hpp"
#include "web/net_url.hpp"
#include "web/readability.hpp"

namespace clipper {

namespace {

void text(httplib::Response& res, int status, std::string_view body) {
  res.status = status;
  res.set_content(std::string(body), "text/plain; charset=UTF-8");
}

void switched_off(httplib::Response& res, std::string_view word) {
  res.status = 409;
  nlohmann::json body{{"error", std::string(word) + " is turned off in Corvane. Turn it on in Settings, Add-ons."}};
  res.set_content(body.dump(), "application/json");
}

std::optional<std::string> non_empty(std::string_view s) {
  s = util::trim_space(s);
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

// The picture of a clip's `image`: the Base64 text after a data-address prefix
// ("data:image/png;base64,"), trimmed. Unpadded or otherwise broken text, or
// no bytes, is no picture.
std::optional<std::string> decode_image(std::string_view image) {
  if (size_t comma = image.find(','); comma != std::string_view::npos) image = image.substr(comma + 1);
  auto bytes = base64::decode(util::trim_space(image));
  if (!bytes || bytes->empty()) return std::nullopt;
  return std::move(*bytes);
}

// What a clip gathers of its page before it is stored.
struct Facts {
  std::optional<std::string> preview;
  std::optional<std::string> icon;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> site_name;
  std::optional<std::string> author;
  std::optional<std::string> published;
  int64_t status = 0;
  std::optional<bookmark::PageMeta> page;
};

void take_page(Facts& f, import::OgResult& og, bool with_texts) {
  f.icon = std::move(og.icon);
  f.site_name = std::move(og.site_name);
  f.author = std::move(og.author);
  f.published = std::move(og.published);
  f.status = og.status;
  f.page = std::move(og.page);
  if (with_texts) {
    f.preview = std::move(og.preview);
    f.title = std::move(og.title);
    f.description = std::move(og.description);
  }
}

Facts gather(const Clip& c) {
  Facts f;
  if (c.mode == "og") {
    if (c.image_url.empty() && c.favicon_url.empty()) {
      auto og = import::fetch_og(c.url);
      take_page(f, og, true);
    } else {
      auto pair = import::download_pair_from(c.image_url, c.favicon_url, c.url);
      f.preview = std::move(pair.preview);
      f.icon = std::move(pair.icon);
    }
    return f;
  }
  f.preview = decode_image(c.image);
  if (c.kind == "image") return f;
  if (!c.favicon_url.empty()) {
    f.icon = import::download_pair_from("", c.favicon_url, c.url).icon;
  } else {
    // The extension's own picture, title and description stand, even empty.
    auto og = import::fetch_og(c.url);
    take_page(f, og, false);
  }
  return f;
}

// The tail of every road: tags and collection, then the event and the answer.
void done(const Context& ctx, const Clip& c, int64_t id) {
  apply_tags_folder(ctx.db, ctx.vault, id, c.tags, c.folder);
}

void answer_ok(httplib::Response& res, const Context& ctx) {
  if (ctx.app) (void)ctx.app->emit("import-progress", nlohmann::json{{"done", 1}, {"total", 1}});
  text(res, 200, "ok");
}

void picture_road(const Clip& c, const Facts& f, httplib::Response& res, const Context& ctx) {
  if (!f.preview) return text(res, 500, "No image to save");
  auto got = import::ingest(ctx.db, ctx.vault, *ctx.app, *f.preview, c.url);
  if (!got) return text(res, 500, got.error());
  done(ctx, c, got->id);
  answer_ok(res, ctx);
}

void page_road(const Clip& c, Facts f, httplib::Response& res, const Context& ctx) {
  const bool article = c.kind == "article";
  std::optional<std::string> title = non_empty(c.title);
  if (!title) title = f.title;
  std::optional<std::string> description = non_empty(c.description);
  if (!description) description = f.description;

  std::string content = readability::clean_article_markdown(util::trim_space(c.content), title);
  if (article) {
    if (auto read = readability::extract(c.url)) {
      // The reader's text wins unless it is well short of what the extension
      // saw (a page behind a login reads as its teaser).
      if (10 * word_count(read->markdown) >= 6 * word_count(content)) {
        content = std::move(read->markdown);
        if (!f.author) f.author = read->byline;
        if (!f.site_name) f.site_name = read->site_name;
        if (!f.published) f.published = read->published_time;
      }
    }
  }
  auto got = import::store_bookmark(ctx.db, ctx.vault,
                                    {.address = c.url,
                                     .kind = article ? "article" : "bookmark",
                                     .title = title,
                                     .description = description,
                                     .article = content.empty() ? std::nullopt : std::optional(content),
                                     .site_name = f.site_name,
                                     .author = f.author,
                                     .published = f.published,
                                     .preview = f.preview,
                                     .icon = f.icon,
                                     .link_status = f.status,
                                     .identity_by_address = !c.force_new,
                                     .page = f.page});
  if (!got) return text(res, 500, got.error());
  done(ctx, c, got->id);
  if (article) {
    if (c.content.find("![video](") != std::string::npos) import::attach_x_video(ctx.db, ctx.vault, got->id, c.url);
    import::localize_article_media(ctx.db, ctx.vault, got->id);
  }
  answer_ok(res, ctx);
}

void video_road(const Clip& c, httplib::Response& res, const Context& ctx) {
  auto video = import::fetch_video_for_clip(c.video_url.empty() ? std::nullopt : std::optional(c.video_url), c.url);
  if (!video) return text(res, 500, video.error());
  auto& [bytes, ext] = *video;
  // Our private folder, created exclusively: nothing else can plant or read it.
  auto temp = util::create_temp_file("." + ext, bytes);
  if (!temp) return text(res, 500, temp.error());
  bytes.clear();
  auto got = import::ingest_video(ctx.db, ctx.vault, *temp);
  std::error_code ec;
  std::filesystem::remove(*temp, ec);
  if (!got) return text(res, 500, got.error());
  if (got->created) {
    const auto name = video_name(c.video_url, c.title, ext);
    auto conn = ctx.db->lock();
    if (auto st = conn->prepare("UPDATE assets SET name = COALESCE(?1, name), source_url = ?2 WHERE id = ?3"))
      (void)st->bind_all(name, c.url, got->id).run();
    const int64_t ids[] = {got->id};
    sidecar::touch(*conn, ctx.vault, ids);
  }
  done(ctx, c, got->id);
  answer_ok(res, ctx);
}

// Strict readers of the clip's keys: a missing key keeps its default, a null
// or another type fails.
bool read_string(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

size_t word_count(std::string_view text) {
  size_t words = 0;
  bool in_word = false;
  for (char ch : text) {
    const bool space = ch == ' ' || (ch >= '\t' && ch <= '\r');
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

std::optional<Clip> decode_clip(std::string_view body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Clip c;
  auto url = j.find("url");
  if (url == j.end() || !url->is_string()) return std::nullopt;
  c.url = url->get<std::string>();
  const std::pair<const char*, std::string*> strings[] = {
      {"title", &c.title},         {"description", &c.description}, {"mode", &c.mode},
      {"image", &c.image},         {"image_url", &c.image_url},     {"favicon_url", &c.favicon_url},
      {"kind", &c.kind},           {"video_url", &c.video_url},     {"content", &c.content},
  };
  for (auto [key, field] : strings)
    if (!read_string(j, key, *field)) return std::nullopt;
  if (auto it = j.find("force_new"); it != j.end()) {
    if (!it->is_boolean()) return std::nullopt;
    c.force_new = it->get<bool>();
  }
  if (auto it = j.find("tags"); it != j.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& t : *it) {
      if (!t.is_string()) return std::nullopt;
      c.tags.push_back(t.get<std::string>());
    }
  }
  if (auto it = j.find("folder"); it != j.end() && !it->is_null()) {
    // nlohmann keeps non-negative integers unsigned; one above the signed
    // range is not a collection id.
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
    if (!it->is_number_integer()) return std::nullopt;
    c.folder = it->get<int64_t>();
  }
  return c;
}

void clip(const Clip& c, httplib::Response& res, const Context& ctx) {
  if (c.kind == "video") return video_road(c, res, ctx);
  if (c.kind == "article" && !addons::ARTICLES.load()) return switched_off(res, "Articles");
  if (c.kind == "bookmark" && !addons::LINKS.load()) return switched_off(res, "Links");
  Facts f = gather(c);
  if (c.kind == "image") return picture_road(c, f, res, ctx);
  page_road(c, std::move(f), res, ctx);
}

void apply_tags_folder(const DbHandle& db, const std::filesystem::path& vault, int64_t id,
                       const std::vector<std::string>& tags, std::optional<int64_t> folder) {
  auto conn = db->lock();
  for (const auto& raw : tags) {
    const std::string name(util::trim_space(raw));
    if (name.empty()) continue;
    if (auto st = conn->prepare("INSERT OR IGNORE INTO tags (name) VALUES (?1)")) (void)st->bind(1, name).run();
    auto st = conn->prepare("SELECT id FROM tags WHERE name = ?1");
    if (!st) continue;
    st->bind(1, name);
    auto row = st->step();
    if (!row || !*row) continue;
    const int64_t tag = st->column_int64(0);
    if (auto link = conn->prepare("INSERT OR IGNORE INTO asset_tags (asset_id, tag_id) VALUES (?1, ?2)"))
      (void)link->bind_all(id, tag).run();
  }
  // A collection id that names no collection would leave a link to nothing.
  if (folder) {
    if (auto st = conn->prepare(
            "INSERT OR IGNORE INTO asset_folders (asset_id, folder_id) SELECT ?1, id FROM folders WHERE id = ?2"))
      (void)st->bind_all(id, *folder).run();
  }
  // The tags and collection belong in the item's metadata file too, or a
  // rebuild from the vault would lose them.
  const int64_t ids[] = {id};
  sidecar::touch(*conn, vault, ids);
}

std::optional<std::string> video_name(std::string_view video_url, std::string_view title, std::string_view ext) {
  if (auto t = non_empty(title)) {
    // The first 120 characters, not bytes: a cut inside a character would
    // leave a name that is not text.
    size_t chars = 0, end = 0;
    while (end < t->size() && chars < kVideoTitleChars) {
      const unsigned char b = static_cast<unsigned char>((*t)[end]);
      end += b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      ++chars;
    }
    return t->substr(0, std::min(end, t->size())) + "." + std::string(ext);
  }
  auto parsed = net::parse_url(video_url);
  if (!parsed) return std::nullopt;
  std::string_view path = parsed->path;
  const size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty()) return std::nullopt;
  return std::string(last);
}

}  // namespace clipper
