// The front end embedded at build time: request path -> Brotli-compressed bytes.
// Served by the GTK shell's app scheme and by the test bridge.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace assets {

struct Entry {
  const char* path;             // "/index.html"; nullptr ends the table
  const unsigned char* data;    // Brotli stream
  size_t size;
};

// The generated table (embedded_assets.cpp).
const Entry* table();

struct Response {
  std::string path;       // the path actually served
  std::string mime;
  std::string body;       // decompressed
  bool is_html = false;
};

// The page content security policy of this build.
std::string_view content_security_policy();

// The media type that belongs to a file's extension.
std::string mime_for(std::string_view path);

// Looks up a request path (query already removed); "/" stands for "/index.html",
// a miss answers "/index.html" and logs "Asset `<path>` not found; fallback to index.html".
// Nothing when even index.html is missing (a build without a front end).
std::optional<Response> serve(std::string_view path);

}  // namespace assets
