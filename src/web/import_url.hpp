// The commands that turn one web address into a library item, or bring a saved
// page up to date: `import_url` (a picture, else a bookmark when pages may be
// saved), `import_url_as` ("article" keeps the readable text offline, any other
// kind saves a bookmark), `import_bookmark`, `import_image_url` and
// `refetch_bookmark`. Each blocks its thread on the network for the whole
// exchange: the command table runs them as tasks; other callers (capture inbox,
// agent server) run them on a thread of their own. None holds the catalog lock
// across a network wait.
//
// Events: "paste-stage" ("Opening link…", "Fetching page…", "Reading the
// article…", "Downloading image…") before a command's request, and
// "import-progress" {1, 1} after a page or article was saved.
//
// `source` says whose address it is: the user's (typed or pasted) is fetched as
// given; an outside agent's is content, so it never reaches loopback, link-local
// or private networks.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "app/app.hpp"
#include "import/import.hpp"
#include "web/net_policy.hpp"

namespace import {

// The most of a body `import_url` looks at as a picture; a larger one is a page.
inline constexpr uint64_t kPictureBodyLimit = 52'428'800;  // 50 MiB

inline constexpr const char* kPagesOff =
    "Saving web pages is turned off. Turn on Links or Articles in Settings, Add-ons.";

// Errors: the client's text, "Fetch failed: HTTP {status}", kPagesOff, the
// ingest's or the store's text.
std::expected<Ingested, std::string> import_url(App& app, AppState& state, std::string url, bool allow_bookmark,
                                                net::Source source = net::Source::User);
// Errors: the article reader's text ("Could not reach this page.", "Nothing
// readable on this page.", ...), the store's text.
std::expected<Ingested, std::string> import_url_as(App& app, AppState& state, std::string url, std::string kind,
                                                   net::Source source = net::Source::User);
// Never fails on the page itself (an unreadable page is saved with status 0);
// errors: the store's text.
std::expected<Ingested, std::string> import_bookmark(App& app, AppState& state, std::string url,
                                                     net::Source source = net::Source::User);

}  // namespace import

namespace importcmd {

// Errors: the client's text, "Download failed: HTTP {status}", "Image too
// large (> 50 MB)", the ingest's text.
std::expected<Ingested, std::string> import_image_url(App& app, AppState& state, std::string url);

// Fetches a saved bookmark or article again and answers its id. An article
// keeps its stored text when the fresh one has fewer than 60 % of its words.
// Errors: the catalog's text (no bookmark or article with that id), "No source
// URL", the store's text.
std::expected<int64_t, std::string> refetch_bookmark(AppState& state, int64_t asset_id);

// The command forms of the three import functions (a user's address).
std::expected<Ingested, std::string> import_url(App& app, AppState& state, std::string url, bool allow_bookmark);
std::expected<Ingested, std::string> import_url_as(App& app, AppState& state, std::string url, std::string kind);
std::expected<Ingested, std::string> import_bookmark(App& app, AppState& state, std::string url);

}  // namespace importcmd
