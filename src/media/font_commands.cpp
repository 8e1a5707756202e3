// The font viewer's commands: an item's font facts and whether it is
// installed, installing it into the user's font folder and removing it again.
// The catalog lock is held only around each read; the font folder is digested
// and written without it, and nothing of the vault or the catalog changes.
#include <fmt/format.h>

#include "app/app.hpp"
#include "base/util.hpp"
#include "media/font.hpp"
#include "store/db.hpp"
#include "store/sqlite.hpp"

namespace font {

namespace {

// The item's digest; the catalog's message for an unknown id.
std::expected<std::string, std::string> item_hash(AppState& state, int64_t asset_id) {
  auto conn = state.db->lock();
  auto st = conn->prepare("SELECT hash FROM assets WHERE id = ?1");
  if (!st) return std::unexpected(st.error());
  st->bind_all(asset_id);
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected("Query returned no rows");
  return st->column_text(0);
}

bool is_font_ext(std::string_view e) { return e == "ttf" || e == "otf" || e == "ttc" || e == "otc"; }

}  // namespace

std::expected<nlohmann::ordered_json, std::string> font_info(AppState& state, int64_t asset_id) {
  const std::set<std::string> installed = installed_hashes();
  auto hash = item_hash(state, asset_id);
  if (!hash) return std::unexpected(hash.error());
  constexpr std::string_view kNoMeta = "This item has no font metadata";
  auto conn = state.db->lock();
  auto st = conn->prepare(
      "SELECT family, style, postscript, weight, italic, monospaced, variable, glyphs, "
      "scripts, designer, foundry, license, version FROM fonts WHERE asset_id = ?1");
  if (!st) return std::unexpected(std::string(kNoMeta));
  st->bind_all(asset_id);
  auto row = st->step();
  if (!row || !*row) return std::unexpected(std::string(kNoMeta));
  auto text = [&](int col) { return st->column_opt_text(col).value_or(""); };
  auto flag = [&](int col) { return st->column_opt_int64(col).value_or(0) != 0; };
  nlohmann::ordered_json j;
  j["family"] = text(0);
  j["style"] = text(1);
  j["postscript"] = text(2);
  j["weight"] = st->column_opt_int64(3).value_or(400);
  j["italic"] = flag(4);
  j["monospaced"] = flag(5);
  j["variable"] = flag(6);
  j["glyphs"] = st->column_opt_int64(7).value_or(0);
  j["scripts"] = text(8);
  j["designer"] = text(9);
  j["foundry"] = text(10);
  j["license"] = text(11);
  j["version"] = text(12);
  j["installed"] = installed.contains(*hash);
  return j;
}

std::expected<std::vector<int64_t>, std::string> fonts_installed(AppState& state) {
  const std::set<std::string> installed = installed_hashes();
  std::vector<int64_t> out;
  if (installed.empty()) return out;
  auto conn = state.db->lock();
  auto st = conn->prepare("SELECT id, hash FROM assets WHERE kind = 'font'");
  if (!st) return std::unexpected(st.error());
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    if (st->column_is_null(1)) continue;
    if (installed.contains(st->column_text(1))) out.push_back(st->column_int64(0));
  }
  return out;
}

std::expected<std::optional<std::string>, std::string> font_install(AppState& state, int64_t asset_id) {
  constexpr std::string_view kNotFont = "Not a font";
  std::string rel, hash, family, style, postscript, format;
  {
    auto conn = state.db->lock();
    auto st = conn->prepare(
        "SELECT a.path, a.hash, f.family, f.style, f.postscript, a.format "
        "FROM assets a JOIN fonts f ON f.asset_id = a.id WHERE a.id = ?1");
    if (!st) return std::unexpected(std::string(kNotFont));
    st->bind_all(asset_id);
    auto row = st->step();
    if (!row || !*row) return std::unexpected(std::string(kNotFont));
    rel = st->column_opt_text(0).value_or("");
    hash = st->column_opt_text(1).value_or("");
    family = st->column_opt_text(2).value_or("");
    style = st->column_opt_text(3).value_or("");
    postscript = st->column_opt_text(4).value_or("");
    format = st->column_opt_text(5).value_or("otf");
  }
  // Stored paths can come from synchronised metadata files: only a file inside
  // the vault is ever copied out.
  auto source = util::vault_file(state.root, rel);
  if (!source) return std::unexpected(std::string(kNotFont));
  // The copy's extension names what fontconfig will parse it as; a format text
  // from elsewhere never becomes part of a file name.
  const std::string ext = is_font_ext(util::ascii_lower(format)) ? util::ascii_lower(format) : "otf";

  const std::set<std::string> installed = installed_hashes();
  std::optional<std::string> note;
  {
    auto conn = state.db->lock();
    auto st = conn->prepare(
        "SELECT a.hash FROM assets a JOIN fonts f ON f.asset_id = a.id "
        "WHERE f.family = ?1 AND f.style = ?2 AND a.hash <> ?3");
    if (!st) return std::unexpected(st.error());
    st->bind_all(family, style, hash);
    for (;;) {
      auto row = st->step();
      if (!row || !*row) break;
      if (st->column_is_null(0)) continue;
      if (installed.contains(st->column_text(0))) {
        note = fmt::format("{} {}", family, style);
        break;
      }
    }
  }
  const std::string base = postscript.empty() ? fmt::format("{}-{}", family, style) : postscript;
  auto copied = install(*source, base, ext);
  if (!copied) return std::unexpected(copied.error());
  return note;
}

std::expected<int64_t, std::string> font_uninstall(AppState& state, int64_t asset_id) {
  auto hash = item_hash(state, asset_id);
  if (!hash) return std::unexpected(hash.error());
  return uninstall(*hash);
}

std::optional<std::string> user_fonts_dir_command() {
  auto dir = user_fonts_dir();
  if (!dir) return std::nullopt;
  return util::utf8_lossy(dir->string());
}

}  // namespace font
