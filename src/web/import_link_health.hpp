// Link health: the HTTP status each saved address last answered and when it was
// checked (`link_status`, `checked_at`), so that the library can show and filter
// broken links. One cheap probe serves the user's own check of one item and a
// background sweep of the bookmarks not checked for a week. Neither rewrites a
// metadata file: the two columns live in the catalog only.
//
//   uint16_t status = import::link_status(address);        // 0 = unreachable
//   auto answer = import::check_link(app, state, asset_id); // status or error text
//   import::start_link_sweep(db, app);                      // once, at start-up
//
// Every function here blocks its thread on the network; none holds the catalog
// lock while it waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "web/net_policy.hpp"

namespace import {

// Each probe request ends after this long, whether or not the server answers.
inline constexpr std::chrono::milliseconds kLinkCheckTimeout{8000};

// The sweep waits this long after start-up, so that it does not compete with
// the window's first queries and the start-up passes.
inline constexpr std::chrono::milliseconds kSweepDelay{30'000};
// A bookmark is due once its last check is older than a week.
inline constexpr int64_t kRecheckAfterSecs = 604'800;
// At most this many bookmarks per start; the rest wait for a later start.
inline constexpr int kSweepBatch = 60;

// A status counts as broken above 399. 0 (unreachable) is not broken: a laptop
// offline for a moment must not mark the whole library broken.
constexpr bool is_broken(int64_t status) { return status > 399; }

struct LinkProbe {
  // Whose address it is: an address the user asks about is fetched as given; a
  // stored one re-checked in the background may come from an outside agent and
  // is held to the content rule (never a private or loopback host).
  net::Source source = net::Source::User;
  std::chrono::milliseconds total = kLinkCheckTimeout;  // per request
};

// The status `url` (white space trimmed) answers: a HEAD request; when it fails,
// or answers 403 or 405, a GET for one byte ("Range: bytes=0-0") whose status is
// the answer. No body is read. Never fails: 0 stands for every failure.
uint16_t link_status(std::string_view url, const LinkProbe& probe = {});

// The command `check_link`: probes the item's `source_url` and stores the status
// in `link_status` and the database's current time in `checked_at`. Answers the
// status. Errors: "This item has no URL." (NULL address), the database's text
// (also for a missing item: "Query returned no rows"). Takes the catalog lock
// twice, briefly, never across the probe.
std::expected<int64_t, std::string> check_link(AppState& state, int64_t asset_id);

struct SweepOptions {
  std::chrono::milliseconds delay = kSweepDelay;
  // The current Unix time in seconds (tests fix it).
  std::function<int64_t()> now;
  LinkProbe probe{.source = net::Source::Content};
};

// One pass: after `delay`, checks up to kSweepBatch bookmarks (not in the trash,
// with an http(s) address) whose last check is older than kRecheckAfterSecs,
// never-checked first, then oldest; stores each status with the database's
// current time and emits "links-checked" with the number of items whose broken
// state changed (a first check always counts). No candidate, no event; a
// catalog that cannot be read ends the pass without one. Answers that count, or
// nothing when no event was sent.
std::optional<uint32_t> sweep_links(const DbHandle& db, App& app, const SweepOptions& options = {});

// Starts `sweep_links` on a thread of its own (not joined) unless
// `paths::offline()`. Answers whether a thread started.
bool start_link_sweep(const DbHandle& db, App& app, SweepOptions options = {});

}  // namespace import
