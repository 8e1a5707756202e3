// Fonts as items: the facts of a font file (`FontMeta`), its specimen card (the
// 1200 x 900 picture the grid shows for it), the content digest of font files,
// and the user's font folder (installing and removing copies of items there).
// The importer that turns a font file into an item is import::ingest_font; the
// font commands of the viewer are at the end of this header.
//
//   auto meta = font::meta_from_bytes(bytes);          // face 0 of the file
//   if (!meta) return std::unexpected(meta.error());    // "unreadable font: ..."
//   auto card = font::render_specimen(stored, *meta);   // nothing on any failure
//
// Parsing and drawing use a FreeType library, face and cairo font of their own
// per call: no process-wide font configuration is read or changed, so any
// number of threads may parse and draw at once. Nothing here touches the
// catalog except the commands, which take its lock themselves in short spans.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/picture.hpp"

struct AppState;

namespace font {

namespace fs = std::filesystem;

// The facts of one font face; the field names are the `fonts` columns.
struct FontMeta {
  std::string family;
  std::string style;
  std::string postscript;
  uint16_t weight = 400;  // OS/2 usWeightClass as stored
  uint16_t width = 5;     // OS/2 usWidthClass, 1 to 9
  bool italic = false;
  bool monospaced = false;
  bool variable = false;
  uint16_t glyphs = 0;
  std::vector<std::string> scripts;  // in the order of the script table
  std::optional<std::string> designer;
  std::optional<std::string> foundry;
  std::optional<std::string> license;
  std::optional<std::string> version;
};

// A parsed font: face 0 of a font file's bytes (which it keeps). Movable, not
// copyable; one thread at a time.
class Face {
 public:
  // Errors, each "unreadable font: " and one of "malformed font", "unknown
  // magic", "face index is out of bounds", "the head table is missing or
  // malformed", "the hhea table is missing or malformed", "the maxp table is
  // missing or malformed".
  static std::expected<Face, std::string> open(std::span<const uint8_t> bytes);

  Face(Face&&) noexcept;
  Face& operator=(Face&&) noexcept;
  ~Face();

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  explicit Face(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The first record of the naming table with identifier `id` in a Unicode
// encoding (platform 0, or platform 3 with encoding 0 or 1), decoded from
// UTF-16BE and trimmed. Nothing when there is none, when that first record
// does not decode, or when it trims to nothing; later records are not tried.
std::optional<std::string> name(const Face& face, uint16_t id);

// The facts of face 0 of `bytes`. Errors: those of Face::open.
std::expected<FontMeta, std::string> meta_from_bytes(std::span<const uint8_t> bytes);

// The item description: "Regular · variable · monospaced · 1422 glyphs · Latin,
// Cyrillic" (the variable and monospaced parts only when set, the scripts only
// when there are any).
std::string summary(const FontMeta& meta);

// The largest size at which `text` set on one line without kerning fits
// `max_width`, capped at `max_size` and never below 8. Advances in font units
// of the default instance; characters without a glyph add nothing; no
// measurable width (or units per em of 0) answers `max_size`.
float fit(const Face& face, std::string_view text, float max_width, float max_size);

// "&" -> "&amp;", then "<" -> "&lt;", then ">" -> "&gt;"; nothing else changes.
std::string esc(std::string_view text);

// The two sample texts of a card, chosen from the scripts the font covers.
struct Samples {
  std::string_view big;
  std::string_view line;
};
Samples samples_for(const std::vector<std::string>& scripts);

// The specimen card of the font file at `path` with its facts `meta`: an
// opaque 8-bit RGBA picture of 1200 x 900 with the family name, the style, the
// big sample and the sample line set in the font itself. Nothing when the file
// cannot be read or parsed, or the card cannot be drawn.
std::optional<media::Picture> render_specimen(const fs::path& path, const FontMeta& meta);

// XXH3-64 (seed 0) of a regular file's content as 16 lower-case hex digits;
// nothing for anything that is not a regular file (a FIFO, a folder) or cannot
// be read. Never blocks on a special file.
std::optional<std::string> hash_file(const fs::path& path);

// ---- the user's font folder ---------------------------------------------------------
//
// $XDG_DATA_HOME/fonts when XDG_DATA_HOME is an absolute path, else
// ~/.local/share/fonts ($HOME). Nothing when neither is known.
std::optional<fs::path> user_fonts_dir();

// The digests of the font files (ttf, otf, ttc, otc, any case) lying directly
// in the user font folder; regular files only. Never fails: an unknown or
// unreadable folder gives an empty set.
std::set<std::string> installed_hashes();

// The base of an installed file's name: letters and digits of any script, "-"
// and "_", in order; "Font" when nothing is left.
std::string clean_base(std::string_view base);

// Copies `source` into the user font folder (made when missing) as
// "{clean base}.{ext}", or "{clean base}-{first six digits of the source's
// digest}.{ext}" when that name holds other content; answers the copy's path.
// The font cache is refreshed afterwards (fc-cache; its absence is ignored).
// Errors: "No home directory", the file system's text.
std::expected<fs::path, std::string> install(const fs::path& source, std::string_view base, std::string_view ext);

// Removes every regular file directly in the user font folder whose content
// has digest `digest`, whatever its name; answers how many. A failed removal
// answers its text at once. Errors: "No home directory", the file system's text.
std::expected<int64_t, std::string> uninstall(std::string_view digest);

// ---- commands ---------------------------------------------------------------------
//
// Plain commands of the font viewer. Each takes the catalog lock only around
// its catalog reads; digesting the font folder and copying run without it.

// {family, style, postscript, weight, italic, monospaced, variable, glyphs,
// scripts, designer, foundry, license, version, installed}, in that order.
// Errors: the catalog's message (also "Query returned no rows" for an unknown
// id), "This item has no font metadata".
std::expected<nlohmann::ordered_json, std::string> font_info(AppState& state, int64_t asset_id);
// The ids of font items (trash included) whose content is installed.
std::expected<std::vector<int64_t>, std::string> fonts_installed(AppState& state);
// Installs item `asset_id`; answers "{family} {style}" of another installed
// version of the same face (which stays installed), or nothing.
// Errors: "Not a font", the catalog's message, install's texts.
std::expected<std::optional<std::string>, std::string> font_install(AppState& state, int64_t asset_id);
// Removes every installed copy of item `asset_id`; answers how many.
std::expected<int64_t, std::string> font_uninstall(AppState& state, int64_t asset_id);
// The user font folder as text (invalid UTF-8 replaced), or nothing.
std::optional<std::string> user_fonts_dir_command();

}  // namespace font
