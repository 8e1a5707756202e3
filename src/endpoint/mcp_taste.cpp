// A collection's taste note: the file an agent writes so that another agent can
// reproduce the collection's look, and the one way the page sets it back when
// the user undoes or redoes that save. The note sits beside the collection's
// metadata file and travels with the vault; nothing here reads it back.
#include <chrono>

#include <fmt/format.h>

#include "base/util.hpp"
#include "endpoint/mcp_write.hpp"
#include "store/sidecar.hpp"

namespace mcp {

namespace {

int64_t now_seconds() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : secs;
}

// A YAML double-quoted scalar that JSON writes the same way.
std::string json_quoted(std::string_view s) { return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::string taste_file(std::string_view collection, std::string_view brief, const std::vector<PaletteEntry>& palette) {
  std::string out = "---\n";
  out += "collection: " + json_quoted(collection) + "\n";
  out += "updated: " + sidecar::rfc3339(now_seconds()) + "\n";
  if (!palette.empty()) {
    out += "palette:\n";
    for (const PaletteEntry& e : palette) {
      if (e.role)
        out += fmt::format("  - {{ hex: \"{}\", role: {} }}\n", e.hex, json_quoted(*e.role));
      else
        out += fmt::format("  - {{ hex: \"{}\" }}\n", e.hex);
    }
  }
  out += "---\n\n";
  out += util::trim_space(brief);
  out += "\n";
  return out;
}

std::expected<void, std::string> set_collection_taste(AppState& state, int64_t folder_id,
                                                      const std::optional<std::string>& text) {
  auto uid = folder_uid(state, folder_id);
  if (!uid) return std::unexpected(uid.error());
  return sidecar::write_taste(state.root, *uid, text);
}

}  // namespace mcp
