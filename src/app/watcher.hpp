// The vault watcher: notices changes that reach the vault by other roads than
// our own commands (sync downloads, a cloud drive, capture files, the user's own
// copies), waits until they stop coming, then brings the catalog into line with
// the metadata files, tells the pages "library-changed", enriches the items that
// arrived and starts the thumbnail repair pass. Every file-system event that
// touches a path sync would upload also triggers the sync runner, when one runs.
//
// It also holds the enrichment of arrivals: recent pictures and videos that the
// metadata scan took in get their EXIF facts and a metadata file rewritten from
// this catalog, and those without a title are offered to automatic curation.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "platform/tree_watch.hpp"

namespace sql {
class Connection;
}  // namespace sql

namespace watcher {

namespace fs = std::filesystem;

// A burst is over once this long passes without a further event.
inline constexpr std::chrono::milliseconds kQuiet{1200};
// Arrivals created longer ago than this are not enriched.
inline constexpr int64_t kArrivalAgeSeconds = 7 * 86400;
// A scan that brings more qualifying arrivals than this (a first sync of a whole
// library) is left without enrichment.
inline constexpr size_t kMaxArrivals = 50;

// The change signal between the event handler and the watcher thread: an
// unbounded channel whose messages carry nothing, so a count is enough.
class Signal {
 public:
  void send();
  void close();
  // Waits without limit; false when the channel is closed and empty.
  bool wait();
  // Waits up to `limit`; true when a signal came (every pending one is taken).
  bool wait_for(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  uint64_t pending_ = 0;
  bool closed_ = false;
};

// What the handler shares with the watcher thread.
struct Channel {
  Signal signal;
  std::atomic<bool> vault_present{true};  // false from "folder gone" until "folder back"
  std::atomic<bool> stopped{false};       // the application handle is going away
};

// Whether a change at `rel` (relative to the vault, "/" separators) can matter
// to the catalog: inbox files outside inbox/failed/, and anything under
// originals/, meta/ or collections/; never an atomic write in progress
// (".corvane.tmp") or a ".DS_Store".
bool relevant(std::string_view rel);

// The file-system event handler: one signal for an event with at least one
// relevant path, and one local-change trigger to the sync runner for an event
// with at least one vault path that sync does not ignore. Lost events and the
// vault's return count as a change of everything; failures are ignored. Never
// touches the catalog.
void handle_event(Channel& channel, const fs::path& vault,
                  const std::expected<platform::FsEvent, std::string>& event);

// One arrival that qualifies for enrichment.
struct Arrival {
  int64_t id = 0;
  std::string path;  // stored file, relative to the vault
  bool exif_missing = false;
  bool title_empty = false;
};

// The arrival row of item `id`: not in the trash, with a stored file, a picture
// or a video (no kind counts as a picture), created within the last seven days.
// Nothing otherwise, or when the look-up fails. REQUIRES: `conn` is locked.
std::optional<Arrival> select_arrival(sql::Connection& conn, int64_t id);

// Enriches the qualifying items among `ids` (the items a scan just inserted):
// with 1 to 50 of them, stores missing EXIF facts and rewrites their metadata
// files under the catalog lock, then asks for curation of those without a title
// while the curator add-on is on. Runs on the caller's thread; never fails.
void enrich_arrivals(App& app, const DbHandle& db, const fs::path& vault, std::span<const int64_t> ids);
// The two halves of enrich_arrivals, for start-up, which looks the arrivals up
// before any background thread shares the catalog and enriches them once
// `AppState` exists. `select_arrivals`: the qualifying rows among `ids`, or
// none when there are more than 50. REQUIRES: `conn` is locked (or not shared).
std::vector<Arrival> select_arrivals(sql::Connection& conn, std::span<const int64_t> ids);
// Takes the catalog lock only when `found` is not empty.
void enrich(App& app, const DbHandle& db, const fs::path& vault, const std::vector<Arrival>& found);

// The watcher thread's body; returns only when the vault cannot be watched.
void run(DbHandle db, fs::path vault, App& app);

// Starts `run` on a detached thread of its own and returns at once.
void start(DbHandle db, fs::path vault, App& app);

// Ends the watchers started with `app` and waits (a few seconds at most) until
// none of them can reach it any more: for a handle that dies before the process.
void stop(App& app);

// Work of subsystems the watcher calls into that install themselves when they
// start; an empty function does nothing.
struct Hooks {
  std::function<void(App&)> inbox_spawn;           // a capture-inbox pass, when one is due
  std::function<void(App&, int64_t)> auto_curate;  // automatic curation of one item
};
void set_hooks(Hooks hooks);

}  // namespace watcher
