// Serving the embedded front end from memory.
#include "app/assets.hpp"

#include <brotli/decode.h>

#include <cstring>
#include <vector>

#include "base/logger.hpp"

namespace assets {

namespace {

const Entry* find(std::string_view path) {
  // The table has no count, so an entry with a null path must end it. The match is exact and
  // case-sensitive, and the first of two equal paths wins.
  for (const Entry* e = table(); e->path != nullptr; ++e)
    if (path == e->path) return e;
  return nullptr;
}

std::optional<std::string> inflate(const Entry& e) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  size_t avail_in = e.size;
  const uint8_t* next_in = e.data;
  std::vector<uint8_t> buf(1 << 16);
  BrotliDecoderResult r;
  // The decoder advances next_in and avail_in itself, while the output buffer is offered afresh
  // each round. A 150,000-byte asset comes out as 65,536 + 65,536 + 18,928 bytes.
  do {
    size_t avail_out = buf.size();
    uint8_t* next_out = buf.data();
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf.data()), buf.size() - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // All input was supplied up front, so a request for more means a truncated stream; it fails like
  // a corrupt one, and partial output is dropped.
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

}  // namespace

// Since script-src lacks 'unsafe-inline', a script added to the page must be loaded by src, as the
// bridge does; an inline one would be blocked.
std::string_view content_security_policy() {
  // The asset and command sources are the shell's custom schemes ("asset:",
  // "ipc:") and their plain-HTTP loopback forms.
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' asset: http://asset.localhost blob: data: https: http:; "
         "media-src 'self' asset: http://asset.localhost blob: https: http:; "
         "font-src 'self' asset: http://asset.localhost data:; "
         "connect-src 'self' ipc: http://ipc.localhost asset: http://asset.localhost blob: data:; "
         "worker-src 'self' blob:; object-src 'none'; base-uri 'self'; frame-src 'none'; form-action 'none'";
}

std::string mime_for(std::string_view path) {
  auto dot = path.rfind('.');
  // Only the text after the last dot counts: "/app.min.js" gives "js". No dot, or an upper-case
  // "PNG", ends at the octet-stream default.
  std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  if (ext == "html") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "png") return "image/png";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "woff2") return "font/woff2";
  if (ext == "json") return "application/json";
  if (ext == "wasm") return "application/wasm";
  return "application/octet-stream";
}

std::optional<Response> serve(std::string_view path) {
  std::string key = path.empty() || path == "/" ? std::string("/index.html") : std::string(path);
  const Entry* e = find(key);
  if (!e) {
    logger::warn("Corvane::assets", "Asset `{}` not found; fallback to index.html", key);
    // Replacing the key makes the path and media type describe the page actually sent: a missing
    // "/x.png" is answered as text/html.
    key = "/index.html";
    e = find(key);
    if (!e) return std::nullopt;
  }
  auto body = inflate(*e);
  if (!body) return std::nullopt;
  // The key is copied, not moved, because mime_for still reads it afterwards.
  Response r{key, mime_for(key), std::move(*body), false};
  r.is_html = r.mime == "text/html";
  return r;
}

}  // namespace assets
