/*
 * Turns one fetched page into a catalog row, or refreshes the row it already has. A digest of the
 * trimmed address, with a random suffix when every save must be new, ties the parts together: the
 * pictures are stored under it and the row is found by it. store_bookmark completes the page
 * record and the picture files first, then looks the digest up and takes one of two paths. A known
 * row gets a series of separate updates whose failures are ignored; a new row is inserted, and
 * there a failure is returned. Both paths end by publishing the item.
 */
#include "web/import_bookmark.hpp"

#include <span>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <vips/vips8>
#include <xxhash.h>

#include "base/util.hpp"
#include "media/thumbs.hpp"
#include "store/library.hpp"
#include "store/library_items.hpp"
#include "web/net_url.hpp"

namespace import {

namespace fs = std::filesystem;

namespace {

// The span borrows the bytes of `s` and must not outlive them.
std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// What a stored picture adds to its row. `path` is relative to the vault; `palette` is JSON text,
// absent when the thumbnail step fails.
struct Preview {
  std::string path;
  int64_t width = 0;
  int64_t height = 0;
  std::optional<std::string> palette;
};

// The stored preview picture, or nothing when the bytes do not decode or
// cannot be stored; neither is worth a message.
std::optional<Preview> store_preview(const fs::path& vault, const std::string& hash, std::string_view bytes) {
  std::string ext;
  thumbs::Size size;
  // A recognised format keeps its own extension. If it then fails the check, the picture is given
  // up without trying the general decoder below.
  if (auto known = sniff(as_bytes(bytes))) {
    auto checked = thumbs::decode_check(as_bytes(bytes), *known);
    if (!checked) return std::nullopt;
    ext = *known;
    size = *checked;
  } else {
    // A format we do not keep as an item may still decode as a page picture.
    auto decoded = thumbs::decode_bytes(as_bytes(bytes));
    if (!decoded) return std::nullopt;
    try {
      decoded->avg();  // forces the whole decode, so damaged data is refused here
      size = thumbs::upright_size(*decoded);
    } catch (const vips::VError&) {
      return std::nullopt;
    }
    ext = "img";
  }
  auto rel = library::store_bytes(vault, hash, ext, bytes);
  if (!rel) return std::nullopt;
  Preview p{.path = *rel, .width = size.width, .height = size.height, .palette = std::nullopt};
  // Works from the stored file, so store_bytes has to come first. A failure here costs only the
  // palette; the preview is still returned.
  if (auto palette = thumbs::process(vault / *rel, vault / "thumbs", hash)) {
    p.palette = nlohmann::json(*palette).dump();
  }
  return p;
}

// The icon fitted into kIconBox with the Lanczos filter and saved as PNG.
void store_icon(const fs::path& vault, const std::string& hash, std::string_view bytes) {
  thumbs::init_vips();
  auto decoded = thumbs::decode_bytes(as_bytes(bytes));
  if (!decoded) return;
  try {
    // Applies the stored orientation before measuring, so width and height are those of the
    // picture as it is seen.
    vips::VImage icon = decoded->autorot();
    const int w = icon.width(), h = icon.height();
    if (w > kIconBox || h > kIconBox) {
      // The scale that brings the longer side to the box; the shorter one keeps
      // the ratio, rounded, and never drops below one pixel.
      const double scale = double(kIconBox) / double(std::max(w, h));
      // 300 by 200 has scale 0.4267 and becomes 128 by 85. For 1000 by 2 the height works out at
      // 0.256, which rounds to 0 and is raised to 1.
      const int tw = w >= h ? kIconBox : std::max(1, int(std::lround(w * scale)));
      const int th = h >= w ? kIconBox : std::max(1, int(std::lround(h * scale)));
      // The two directions get separate factors because rounding makes them differ: for 300 by 200
      // they are 128/300 = 0.4267 and 85/200 = 0.425. A single factor could miss the computed
      // size.
      icon = icon.resize(double(tw) / w, vips::VImage::option()
                                             ->set("vscale", double(th) / h)
                                             ->set("kernel", VIPS_KERNEL_LANCZOS3));
    }
    void* buf = nullptr;
    size_t len = 0;
    // libvips evaluates lazily, so damaged pixel data may throw only here, before any icon file is
    // touched.
    icon.write_to_buffer(".png", &buf, &len);
    std::string png(static_cast<const char*>(buf), len);
    // The buffer was allocated by libvips and belongs to the caller; `png` already holds a copy.
    g_free(buf);
    std::error_code ec;
    // The error-code form does not throw a filesystem error, which the catch below would not take.
    fs::create_directories(vault / "favicons", ec);
    (void)util::write_file_atomic(vault / "favicons" / (hash + ".png"), png, {.durable = false});
  } catch (const vips::VError&) {
  }
}

// Runs one statement and drops any failure, so one column that cannot be updated does not stop the
// updates after it.
void run_ignored(sql::Connection& conn, std::string_view sql, const auto&... args) {
  auto st = conn.prepare(sql);
  if (!st) return;
  st->bind_all(args...);
  (void)st->run();
}

// A failed look-up and an unknown hash both answer nothing, and store_bookmark then takes the
// insert path.
std::optional<int64_t> find_id(sql::Connection& conn, const std::string& hash) {
  library::items::Writer w(conn);
  auto found = w.find(hash);
  return found ? *found : std::nullopt;
}

}  // namespace

std::string web_digest(std::string_view identity) {
  return fmt::format("{:016x}", XXH3_64bits(identity.data(), identity.size()));
}

std::string site_label(std::string_view trimmed) {
  auto url = net::parse_url(trimmed);
  if (!url) return std::string(trimmed);
  std::string_view host = url->host;
  while (host.starts_with("www.")) host.remove_prefix(4);
  return host.empty() ? std::string(trimmed) : std::string(host);
}

std::expected<Ingested, std::string> store_bookmark(const DbHandle& db, const fs::path& vault, const PageSave& s) {
  // 1. Page record.
  bookmark::PageMeta page = s.page.value_or(bookmark::PageMeta{});
  // Must precede the is_empty test: an article with words yields a page record even when the
  // caller gave none. The measured count replaces one the caller supplied.
  if (s.article) page.measure(*s.article);
  std::optional<std::string> page_json;
  if (!page.is_empty()) page_json = page.to_json_text();

  // 2-3. Address and identity.
  const std::string address(util::trim_space(s.address));
  std::string identity = address;
  // The random number goes into the identity only; `address`, which becomes source_url, stays
  // without it.
  if (!s.identity_by_address) {
    uint64_t r = 0;
    util::random_bytes(std::span(reinterpret_cast<uint8_t*>(&r), sizeof r));
    identity += "#" + std::to_string(r);
  }
  const std::string hash = web_digest(identity);

  // 4-6. Pictures and the label, all before the lock.
  std::optional<Preview> preview;
  // Both picture steps need the hash but not the row's id, so they can run before it is known
  // whether the row exists.
  if (s.preview) preview = store_preview(vault, hash, *s.preview);
  if (s.icon) store_icon(vault, hash, *s.icon);
  const std::string name = site_label(address);

  // 7-11. One hold of the catalog lock.
  auto conn = db->lock();
  // The look-up and the insert below share one hold of the lock, so no other holder can add the
  // same hash in between.
  if (auto id = find_id(*conn, hash)) {
    bool revived = false;
    {
      library::items::Writer w(*conn);
      auto r = w.revive(*id);
      revived = r && *r;
    }
    // Without a usable new preview the row keeps the picture it has.
    if (preview) {
      run_ignored(*conn,
                  "UPDATE assets SET path = ?1, width = ?2, height = ?3, ratio = ?4, palette = ?5, "
                  "thumb_status = 'done' WHERE id = ?6",
                  preview->path, preview->width, preview->height,
                  library::items::ratio_of(preview->width, preview->height, 1.585), preview->palette, *id);
    }
    run_ignored(*conn, "UPDATE assets SET source_url = ?1 WHERE id = ?2", address, *id);
    const std::pair<const char*, const std::optional<std::string>*> texts[] = {
        {"title", &s.title}, {"description", &s.description}, {"site_name", &s.site_name},
        {"author", &s.author}, {"published_at", &s.published}};
    for (const auto& [col, value] : texts) {
      // A column name cannot be a bound parameter, so it is formatted in, from the fixed list
      // above only. An absent value leaves the stored one alone; a present but empty one
      // overwrites it.
      if (*value) run_ignored(*conn, fmt::format("UPDATE assets SET {} = ?1 WHERE id = ?2", col), **value, *id);
    }
    if (s.article) run_ignored(*conn, "UPDATE assets SET content = ?1 WHERE id = ?2", *s.article, *id);
    if (page_json) {
      // New facts win and stored ones fill the gaps: new words 900 over stored words 850 and a
      // section gives 900 with that section. A stored text that does not parse is simply replaced.
      bookmark::PageMeta merged = page;
      if (auto st = conn->prepare("SELECT page_meta FROM assets WHERE id = ?1")) {
        st->bind(1, *id);
        if (auto row = st->step(); row && *row) {
          if (auto stored = st->column_opt_text(0)) {
            if (auto old = bookmark::PageMeta::from_json_text(*stored)) merged.merge_missing(*old);
          }
        }
      }
      run_ignored(*conn, "UPDATE assets SET page_meta = ?1 WHERE id = ?2", merged.to_json_text(), *id);
    }
    // The kind moves one way: a bookmark saved as an article becomes one, but an article saved
    // again as a bookmark stays an article and keeps its content.
    if (s.kind == "article") {
      run_ignored(*conn, "UPDATE assets SET kind = 'article' WHERE id = ?1 AND kind = 'bookmark'", *id);
    }
    run_ignored(*conn,
                "UPDATE assets SET fetched_at = CAST(strftime('%s','now') AS INTEGER), link_status = ?1 "
                "WHERE id = ?2",
                s.link_status, *id);
    library::items::publish(*conn, vault, *id);
    return Ingested{*id, revived};
  }

  library::items::NewItem item;
  item.hash = hash;
  item.path = preview ? preview->path : "";
  item.name = name;
  item.format = "";
  item.kind = s.kind;
  // 1200 / 757 is about 1.585, the same figure that is passed to ratio_of.
  item.width = preview ? preview->width : kNoPreviewWidth;
  item.height = preview ? preview->height : kNoPreviewHeight;
  item.ratio = library::items::ratio_of(item.width, item.height, 1.585);
  item.size = 0;
  item.palette = preview ? preview->palette : std::nullopt;
  item.title = s.title;
  item.description = s.description;
  item.source_url = address;
  item.site_name = s.site_name;
  item.author = s.author;
  item.published_at = s.published;
  item.content = s.article;
  item.page_meta = page_json;
  item.thumbs = library::items::ThumbState::Done;
  library::items::Writer w(*conn);
  auto added = w.add(item);
  if (!added) return std::unexpected(added.error());
  // The writer can succeed without inserting; that is reported in the words SQLite uses for a
  // broken unique constraint.
  if (!added->inserted) return std::unexpected("UNIQUE constraint failed: assets.hash");
  // created_at is set only on this path, so later refreshes keep the first date and move only
  // fetched_at.
  auto st = conn->prepare(
      "UPDATE assets SET created_at = CAST(strftime('%s','now') AS INTEGER), "
      "fetched_at = CAST(strftime('%s','now') AS INTEGER), link_status = ?1 WHERE id = ?2");
  if (!st) return std::unexpected(st.error());
  st->bind_all(s.link_status, added->id);
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  library::items::publish(*conn, vault, added->id);
  return Ingested{added->id, true};
}

}  // namespace import
