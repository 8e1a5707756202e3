// specimen_check <out-dir> <font>...: the application's font module on chosen
// files. For each: the facts a font item stores, then its specimen card
// written as "{PostScript name}.png" into the output folder with the time it
// took; at the end, how many distinct fonts the user's font folder holds.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <vips/vips8>

#include "base/util.hpp"
#include "bin/cli.hpp"
#include "media/font.hpp"
#include "media/thumbs.hpp"

namespace fs = std::filesystem;

namespace {

std::string or_dash(const std::optional<std::string>& s) { return s && !s->empty() ? *s : "—"; }

// The specimen's file name. It comes from inside the font, so it must not
// leave the output folder: "/" and NUL become "-", and a name that would
// name the folder itself or its parent falls back to the file's stem.
std::string specimen_name(const std::string& postscript, const fs::path& font) {
  std::string base = postscript;
  for (char& c : base)
    if (c == '/' || c == '\0') c = '-';
  if (base.empty() || base == "." || base == "..") base = util::utf8_lossy(font.stem().native());
  if (base.empty() || base == "." || base == "..") base = "font";
  return base + ".png";
}

// Creates or truncates `path` (0666 before the umask) and writes `bytes`
// through an 8 KiB buffer. Error: the system's text.
std::expected<void, std::string> write_file(const fs::path& path, std::span<const uint8_t> bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return std::unexpected(std::strerror(errno));
  char buffer[8192];
  std::setvbuf(f, buffer, _IOFBF, sizeof buffer);
  const bool wrote = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const int write_errno = errno;
  if (std::fclose(f) != 0 || !wrote) return std::unexpected(std::strerror(wrote ? errno : write_errno));
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) cli::usage("usage: specimen-check <out-dir> <font>...");
  thumbs::init_vips();
  const fs::path out = argv[1];
  std::error_code ec;
  fs::create_directories(out, ec);
  if (ec) cli::fatal("dossier de sortie", ec.message());

  for (int i = 2; i < argc; ++i) {
    const fs::path font_path = argv[i];
    const std::string name = util::utf8_lossy(font_path.filename().native());
    auto bytes = cli::read_file(font_path);
    std::expected<font::FontMeta, std::string> meta =
        bytes ? font::meta_from_bytes(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()))
              : std::unexpected(bytes.error());
    if (!meta) {
      fmt::print("{}\n  ILLISIBLE : {}\n\n", name, meta.error());
      continue;
    }
    const font::FontMeta& m = *meta;
    fmt::print(
        "{}\n  famille      {}\n  style        {}  (graisse {}, largeur {}{}{})\n  postscript   {}\n"
        "  glyphes      {}\n  écritures    {}\n  fondeur      {}\n  version      {}\n",
        name, m.family, m.style, m.weight, m.width, m.italic ? ", italique" : "", m.variable ? ", variable" : "",
        m.postscript, m.glyphs, m.scripts.empty() ? std::string("—") : fmt::format("{}", fmt::join(m.scripts, ", ")),
        or_dash(m.foundry), or_dash(m.version));

    const auto start = std::chrono::steady_clock::now();
    auto card = font::render_specimen(font_path, m);
    if (!card) {
      fmt::print("  spécimen     ÉCHEC\n\n");
      continue;
    }
    const fs::path png = out / specimen_name(m.postscript, font_path);
    std::vector<uint8_t> encoded;
    try {
      VipsBlob* blob = card->pngsave_buffer();
      encoded.assign(static_cast<const uint8_t*>(blob->area.data),
                     static_cast<const uint8_t*>(blob->area.data) + blob->area.length);
      vips_area_unref(&blob->area);
    } catch (const vips::VError& e) {
      cli::fatal("écriture du spécimen", e.what());
    }
    if (auto wrote = write_file(png, encoded); !wrote) cli::fatal("écriture du spécimen", wrote.error());
    fmt::print("  spécimen     {} en {}\n\n", png.string(), cli::duration(cli::since(start)));
  }
  fmt::print("{} polices actives dans ~/.local/share/fonts\n", font::installed_hashes().size());
  return 0;
}
