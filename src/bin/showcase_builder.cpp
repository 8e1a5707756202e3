// showcase_builder <assets-dir> <manifest.json> <out-vault>: builds the demo
// vault (catalog, stored originals, thumbnails, an empty favicons folder and
// vault.json) from a folder of media files and a manifest, with the
// application's own modules. The folder is packed afterwards as the demo pack;
// metadata files are left to the application, which writes them when it first
// opens the vault.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/util.hpp"
#include "bin/cli.hpp"
#include "bin/showcase/entry_import.hpp"
#include "bin/showcase/manifest.hpp"
#include "media/thumbs.hpp"
#include "store/db.hpp"
#include "visual/clip.hpp"

namespace fs = std::filesystem;
using namespace showcase_builder;

namespace {

// White space as Unicode defines it, in UTF-8.
constexpr std::string_view kSpaces[] = {
    " ", "\t", "\n", "\v", "\f", "\r", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80",
    "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
    "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9",
    "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};

// `s` without white space at either end.
std::string trim(std::string_view s) {
  for (bool cut = true; cut;) {
    cut = false;
    for (std::string_view sp : kSpaces) {
      if (s.starts_with(sp)) s.remove_prefix(sp.size()), cut = true;
      if (s.ends_with(sp)) s.remove_suffix(sp.size()), cut = true;
    }
  }
  return std::string(s);
}

void write_vault_json(const fs::path& out, const Manifest& manifest) {
  const fs::path path = out / "vault.json";
  nlohmann::json doc = nlohmann::json::object();
  if (auto text = cli::read_file(path)) {
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_object()) doc = std::move(parsed);
  }
  doc["name"] = trim(manifest.name);
  doc["description"] = trim(manifest.description);
  doc["demo"] = true;
  // Keys in byte order (nlohmann's object is ordered), two spaces, no final line feed.
  const std::string text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  if (auto wrote = util::write_file_atomic(path, text); !wrote) cli::fatal("vault.json", wrote.error());
}

// The visual index of pictures, videos and native-format files (not fonts or
// articles), from their grid thumbnails, so that the demo vault searches by
// picture as soon as it opens.
void write_visual_index(sql::Connection& conn, const fs::path& out, const char* model_parent) {
  auto model = clip::Clip::load(model_parent);
  if (!model) {
    std::fflush(stdout);
    fmt::print(stderr, "CLIP non chargé ({}) : pack sans index visuel\n", model.error());
    return;
  }
  std::vector<std::pair<int64_t, std::string>> rows;
  {
    auto st = conn.prepare(
        "SELECT id, hash FROM assets WHERE thumb_status='done' AND (kind IS NULL OR kind IN ('','image','video'))");
    if (!st) cli::fatal("index visuel", st.error());
    while (true) {
      auto more = st->step();
      if (!more) cli::fatal("index visuel", more.error());
      if (!*more) break;
      if (st->column_type(0) != SQLITE_INTEGER || st->column_type(1) != SQLITE_TEXT) continue;
      rows.emplace_back(st->column_int64(0), st->column_text(1));
    }
  }
  size_t count = 0;
  for (const auto& [id, hash] : rows) {
    auto vec = model->encode_image(out / "thumbs" / fmt::format("{}_grid.jpg", hash));
    if (!vec) continue;
    std::vector<uint8_t> blob(vec->size() * 4);
    for (size_t i = 0; i < vec->size(); ++i) {
      uint32_t bits;
      std::memcpy(&bits, &(*vec)[i], 4);
      for (int b = 0; b < 4; ++b) blob[4 * i + static_cast<size_t>(b)] = static_cast<uint8_t>(bits >> (8 * b));
    }
    auto st = conn.prepare(
        "INSERT OR REPLACE INTO clip_vectors (asset_id, vector, model, updated_at) "
        "VALUES (?1, ?2, 'clip-vit-b32', strftime('%s','now'))");
    if (!st || !st->bind_all(id, blob).run()) continue;
    ++count;
  }
  fmt::print("index visuel embarqué : {} vecteurs\n", count);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) cli::usage("usage: showcase-builder <assets-dir> <manifest.json> <out-vault>");
  const fs::path assets = argv[1];
  const fs::path out = argv[3];

  auto text = cli::read_file(argv[2]);
  if (!text) cli::fatal("manifeste illisible", text.error());
  if (!util::valid_utf8(*text)) cli::fatal("manifeste illisible", "stream did not contain valid UTF-8");
  auto manifest = parse_manifest(*text);
  if (!manifest) cli::fatal("manifeste invalide", manifest.error());

  for (const char* sub : {"originals", "thumbs", "favicons"}) {
    std::error_code ec;
    fs::create_directories(out / sub, ec);
    if (ec) cli::fatal("création du vault", ec.message());
  }
  thumbs::init_vips();
  auto conn = db::open(out / "catalog.db");
  if (!conn) cli::fatal("ouverture du catalogue", conn.error());

  std::map<std::string, int64_t> collections;
  for (const CollectionDef& c : manifest->collections) {
    auto st = conn->prepare("INSERT INTO folders (name, icon) VALUES (?1, ?2)");
    if (!st) cli::fatal("insert collection", st.error());
    if (auto r = st->bind_all(c.name, c.icon).run(); !r) cli::fatal("insert collection", r.error());
    collections[c.name] = conn->last_insert_rowid();
  }

  const Target target{*conn, out, assets, collections};
  size_t count = 0;
  for (const Item& item : manifest->items) count += import_item(target, item) ? 1 : 0;
  for (const Article& article : manifest->articles) count += import_article(target, article) ? 1 : 0;

  write_vault_json(out, *manifest);
  if (const char* model_parent = std::getenv("CORVANE_DEMO_MODEL")) write_visual_index(*conn, out, model_parent);
  fmt::print("vault de démo prêt : {} items dans {}\n", count, argv[3]);
  std::fflush(stdout);
  // Closing the only connection folds the write-ahead log back into catalog.db,
  // which is what gets packed.
  { auto closing = std::move(*conn); }
  return 0;
}
