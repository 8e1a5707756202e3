// Videos reach the page over loopback HTTP. WebKitGTK hands <video> sources to
// GStreamer, whose WebKit source element reads only http(s) and blob addresses:
// a file on our "asset" scheme never starts playing. The relay serves the same
// files the asset scheme would (the same scope, the same secret files refused),
// with byte ranges, at "http://127.0.0.1:<port>/<token>/<percent-encoded path>".
//
// Any local process can reach a loopback port, so each run has its own random
// 256-bit token; only our page's windows learn it (page_api.hpp), and a request
// without it, or for another host, is refused before any file is looked at.
#pragma once

#include <string>
#include <string_view>

namespace shell::media_relay {

// Starts serving on a free loopback port; false when no port could be bound
// (the page then falls back to the asset scheme).
bool start();
// Ends serving; waits for the server thread.
void stop();
// "http://127.0.0.1:<port>/<token>/", or empty while not serving.
std::string base();

// Whether `target` (the raw request target) carries `token` as its first
// segment; the rest, still percent-encoded, in `rest` ("/..." form).
bool take_token(std::string_view target, std::string_view token, std::string& rest);

}  // namespace shell::media_relay
