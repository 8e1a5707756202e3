// Importers for videos and for the formats that need a renderer of our own.
// Until those renderers are built, both answer that the file is not supported,
// so a batch import counts such files as failed instead of storing something
// wrong.
#include "import.hpp"

#include <fmt/format.h>

namespace import {

std::expected<Ingested, std::string> ingest_video(const DbHandle&, const fs::path&, const fs::path& path) {
  return std::unexpected(fmt::format("Video import is not supported yet: {}", path.filename().string()));
}

std::expected<Ingested, std::string> ingest_vector(const DbHandle&, const fs::path&, App&, std::span<const uint8_t>,
                                                   std::string_view name, std::string_view ext) {
  return std::unexpected(fmt::format("Unsupported format .{}: {}", ext, name));
}

}  // namespace import
