// The capture inbox: JSON capture files that the phone companion writes into
// the vault's inbox/ folder (they arrive through vault sync) become library
// items. This file holds what a pass is built from: choosing the waiting files,
// reading a capture strictly, finding its address, the X-service tests and
// names, filing imported items under the capture's tags, collections and note,
// the two ways a capture leaves for inbox/failed/, the media download, and the
// one-pass-at-a-time rule with its flag.
//
// Locks: `apply` takes the catalog writer lock itself for its whole step; the
// other functions never take it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"

namespace inbox {

namespace fs = std::filesystem;

// A capture file larger than this is not read (it is moved to failed/ as
// unreadable): the companion writes a few hundred bytes, and a pass must not
// pull a huge file a sync brought in into memory.
inline constexpr uint64_t kMaxCaptureBytes = 1 << 20;

inline constexpr std::string_view kNoLink = "Nothing to import: no link in this capture";
inline constexpr std::string_view kUnreadable = "Unreadable capture";

// The addresses of the X service: its post service (a public JSON service for
// X posts, asked at "{post_service}/status/{id}"), its current and former web
// hosts, and the host that serves the photos of posts. Build settings; the
// test bridge may point them at loopback servers.
struct Services {
  std::string post_service = "https://api.fxtwitter.com";
  std::string web_host = "x.com";
  std::string former_web_host = "twitter.com";
  std::string media_host = "pbs.twimg.com";
};
Services services();
// Test bridge and tests only: replaces the addresses for the rest of the process.
void set_services_for_tests(Services s);

// One capture file. `spec` is kept, never interpreted; keys the program does
// not read stay in `other` (sorted by key) and go back into a failed copy.
struct Capture {
  uint32_t spec = 0;
  std::string kind;
  std::optional<std::string> url;
  std::optional<std::string> text;
  std::optional<std::string> note;
  std::vector<std::string> collections;  // collection uids
  std::vector<std::string> tags;
  std::optional<std::string> error;
  nlohmann::json other = nlohmann::json::object();
};

// Reads a capture: one JSON object with `spec` (unsigned 32-bit) and `kind`
// (text), optional `url`, `text`, `note`, `error` (text or null), optional
// `collections` and `tags` (lists of texts; null refused), nothing after it.
// Error: a reason (the caller reports every failure as kUnreadable).
std::expected<Capture, std::string> parse_capture(std::string_view text);

// The failed copy: keys in the order spec, kind, url, text, note, collections,
// tags, error, then the other keys by key; absent texts left out, both lists
// always written; two-space indentation, no final newline.
std::string failed_json(const Capture& c);

// The waiting capture files: regular files (links followed) directly in
// {vault}/inbox whose extension is exactly "json" and whose name does not begin
// with "."; oldest modification time first (an unreadable time counts as the
// epoch), equal times by path. A missing or unreadable folder gives none.
std::vector<fs::path> pending(const fs::path& vault);

// The text of a capture file: only a regular file of at most kMaxCaptureBytes
// is read, and only without waiting (a FIFO is refused). Error: a reason.
std::expected<std::string, std::string> read_capture_file(const fs::path& file);

// The address a capture names. "url": `url` trimmed of white space; "text": the
// first word of `text` that, without surrounding quotes, parentheses, commas,
// semicolons and angle brackets, begins with "https://" or "http://". Only http
// and https addresses are taken: anything else, or none, fails with kNoLink.
// Another kind fails with "Unknown capture type: {kind}".
std::expected<std::string, std::string> target_url(const Capture& c);

// Whether `address` is on the X service: its host, without leading "www." and
// then "mobile." prefixes, is one of the two web hosts of `services()`.
bool is_x(std::string_view address);

// The item name of medium `index` of post `post_id` by `handle`: the handle's
// ASCII letters, digits and underscores and the id ("X {id}" when nothing is
// left), with " ({index + 1})" from the second medium on.
std::string media_name(const std::optional<std::string>& handle, std::string_view post_id, size_t index);

// The author text of a post: "{name} (@{handle})", "@{handle}", "{name}", or
// nothing; blank values count as absent.
std::optional<std::string> post_byline(const std::optional<std::string>& name,
                                       const std::optional<std::string>& handle);

// Files the imported items `ids` under the capture's tags (trimmed, blank ones
// skipped, created when missing) and collections (by uid; unknown uids add
// nothing), puts its note (trimmed) before their descriptions with one empty
// line between (unless a description already begins with it), then rewrites
// their metadata files. Statement failures are ignored. Takes the catalog lock
// for the whole step.
void apply(const DbHandle& db, const fs::path& vault, const std::vector<int64_t>& ids, const Capture& c);

// A capture that failed: its failed copy (with `c.error`) is written into
// inbox/failed/ under the capture file's name, replacing one there, and only
// then is the capture file deleted. When the copy cannot be written the file
// stays for a later pass.
void fail(const fs::path& vault, const fs::path& file, const Capture& c);
// An unreadable capture: moved unchanged into inbox/failed/ under its name;
// logs "inbox: {file} failed: {message}" once moved. Stays when the move fails.
void fail_raw(const fs::path& vault, const fs::path& file, std::string_view message);

// GETs `address` with the browser client as fetched content (the network
// policy keeps it off loopback and private networks) and answers its body.
// Errors: the client's text, "Download failed: HTTP {status}" outside 200-299,
// "too large" past `cap`.
std::expected<std::string, std::string> download(const std::string& address, uint64_t cap);

// True while a pass runs; at most one does.
extern std::atomic<bool> RUNNING;

// Starts `pass` on a thread of its own and returns at once, when the
// application state is installed, capture files are waiting, CORVANE_OFFLINE
// is not exactly "1" and no pass is running. RUNNING is cleared when the pass
// ends, also when it throws. Answers whether a pass was started.
bool start_pass(App& app, std::function<void(App&)> pass);

// The X service's answer about one post is a few kilobytes; more is not read.
inline constexpr uint64_t kPostAnswerCap = 5 * 1024 * 1024;
inline constexpr uint64_t kPhotoCap = 52'428'800;   // 50 MiB
inline constexpr uint64_t kVideoCap = 104'857'600;  // 100 MiB

// `start_pass` with `run`: what start-up and the vault watcher call.
bool spawn(App& app);

// One pass over the capture files waiting when it begins: each is imported and
// filed (then deleted) or leaves for inbox/failed/; "library-changed" once
// when anything was imported. Blocks on the network; run it on its own thread.
void run(App& app);

// The item ids one capture yields: the media of an X post, else the link
// import of its address. Error: the failure text the failed copy carries.
std::expected<std::vector<int64_t>, std::string> process(App& app, AppState& state, const Capture& c);

// The photos and videos of X post `post_id` as items, with `address` as their
// source. An empty list when the post service cannot be asked, does not answer
// JSON or names no media. Error: the first failed download or import (items
// imported before it stay, without post data).
std::expected<std::vector<int64_t>, std::string> import_x_media(App& app, AppState& state,
                                                                const std::string& post_id,
                                                                const std::string& address);

}  // namespace inbox
