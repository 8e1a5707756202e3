// The vault's sync runner as the rest of the application reaches it: one
// background thread per process that runs one sync pass at a time, a few seconds
// after local changes settle, at once when asked, and otherwise every five
// minutes; the library's sync settings in `sync.json`; the storage password in
// the keyring; the status the pages show ("sync-status").
//
//   vault_sync::app::start(app, vault, config);          // once, by start-up
//   if (auto* r = vault_sync::app::runner()) r->send(vault_sync::app::Msg::Now);
//
// The runner exists only for a vault with an identity and never in first-run
// mode; until then `runner()` is null and a local change reaches nobody. The
// commands built on it are in app_commands.hpp.
//
// Locks: the status mutex is held only to copy or replace the status; the
// progress callback of a pass holds its own mutex while it publishes, so the
// order is always progress, then status. `sync.json` is read, changed and
// rewritten under `util::file_lock` of its path.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sync/model.hpp"

class App;

namespace vault_sync::app {

namespace fs = std::filesystem;

// The keyring service of the storage passwords; the account is the vault id.
inline constexpr std::string_view kKeyringService = "Corvane Sync";

// The trigger message.
enum class Msg : uint8_t {
  Changed = 0,       // a vault file changed (the watcher)
  Now = 1,           // run a pass now
  AllowDeletes = 2,  // the next pass may delete above the hold threshold; always followed by Now
};

// The sync settings of one library, a member of `sync.json` under its vault id.
struct Config {
  std::string url;
  std::string user;
  std::string name;
  bool paused = false;
  std::optional<std::string> remote;  // a second address of the same folder
  std::optional<std::string> pin;     // SHA-256 of the primary's certificate
  bool operator==(const Config&) const = default;
};

// The status the pages show. Its JSON keys are the field names, in this order;
// `last_sync` and `message` are null when absent.
struct SyncStatus {
  std::string state;  // "off", "icloud", "paused", "idle", "syncing", "offline", "error", "held"
  std::string name;
  std::string url;
  std::string remote;
  std::string user;
  std::optional<int64_t> last_sync;
  std::optional<std::string> message;
  uint64_t done = 0;
  uint64_t total = 0;
  uint64_t held = 0;
  uint64_t files = 0;
  bool operator==(const SyncStatus&) const = default;
};
void to_json(nlohmann::ordered_json& out, const SyncStatus& s);
void to_json(nlohmann::json& out, const SyncStatus& s);

// The runner's delays with their reasons. Tests shorten them (`set_timing`);
// the application always uses these.
struct Timing {
  // Start-up is busy with the catalog; the first pass waits a little.
  std::chrono::milliseconds start_delay{5'000};
  // A trickle of local changes is one change: the pass waits for this much quiet.
  std::chrono::milliseconds debounce{4'000};
  // Without triggers the storage is still looked at this often.
  std::chrono::milliseconds idle{300'000};
  // Progress events reach the pages at most this often (first and last excepted).
  std::chrono::milliseconds progress_gap{250};
};
void set_timing(const Timing& timing);  // tests only
Timing timing();

// What one pass ended with, as the runner sees it.
using PassResult = std::expected<Report, SyncError>;

// The status published for a finished pass, from the resting status `st` of
// the pass: the table of outcomes (held, failed paths, offline, untrusted,
// refused, other). `pin_set` says whether the Config has a pin; `now` is the
// time of a success in Unix seconds. Logs as the outcome requires.
SyncStatus outcome_status(const SyncStatus& st, const PassResult& result, bool pin_set, int64_t now);

// The message of a missing or unreadable storage password.
inline constexpr std::string_view kPasswordMissing =
    "The password for this storage is missing. Connect again in Settings → Sync.";

class Runner {
 public:
  // `app` may be null (no events); `dir` is the configuration folder.
  Runner(App* app, fs::path root, fs::path dir, std::string vault_id);
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Tests whose application handle ends before the process: from now on the
  // runner emits nothing (the status is still stored).
  void detach_app();

  const fs::path root;
  const fs::path dir;
  const std::string vault_id;

  // --- trigger channel (unbounded; senders never block) ----------------------
  void send(Msg msg);
  // Ends the channel: the loop ends once it sees it (tests).
  void close();

  // --- status ------------------------------------------------------------------
  SyncStatus status() const;
  // Replaces the stored status by a blank one (no event).
  void clear_status();
  // The status to show while no pass runs, for `config`.
  SyncStatus resting(const std::optional<Config>& config) const;
  // Stores a copy, then emits "sync-status" with it (a failed emit is ignored).
  void publish(const SyncStatus& status);

  // --- files -------------------------------------------------------------------
  fs::path settings_path() const;                   // dir / "sync.json"
  fs::path state_path_for(std::string_view id) const;  // dir / "sync" / "{id}.json"
  std::optional<Config> config() const;
  // Stores (or, without a Config, removes) the member of `id`. Error: the file
  // system's text.
  std::expected<void, std::string> save_config_for(std::string_view id, const std::optional<Config>& config) const;

  // --- the thread ----------------------------------------------------------------
  // The loop: start delay, drain with debounce, pass, idle wait; ends when the
  // channel is closed.
  void run_loop();
  // One cycle's pass with the given allow flag.
  void pass(bool allow);
  // Tests: what `run_loop` runs in place of `pass`.
  std::function<void(bool allow)> pass_hook;

 private:
  // Waits up to `wait` for a message; nothing on a time-out; Closed on a closed channel.
  enum class Got { Message, Timeout, Closed };
  Got receive(std::chrono::milliseconds wait, Msg& out);

  mutable std::mutex tx_mutex_;
  std::condition_variable tx_cv_;
  std::deque<Msg> queue_;
  bool closed_ = false;

  mutable std::mutex status_mutex_;
  SyncStatus status_;

  // Held across an emission, so that `detach_app` waits for one under way.
  std::mutex app_mutex_;
  App* app_;
};

// The progress callback of a pass: publishes `syncing` with done and total; the
// first call and every call with done at or above total always, the others at
// most once per `Timing::progress_gap`. Any thread.
std::function<void(uint64_t done, uint64_t total)> progress_publisher(Runner& r, SyncStatus syncing);

// The process-wide runner, null until `start` made it.
Runner* runner();

// Creates the runner for the open vault, publishes its resting status and starts
// its thread. Nothing happens without a vault id or on a second call.
// Error: "failed to spawn thread" (a fatal start-up error).
std::expected<void, std::string> start(App& app, const fs::path& vault, const fs::path& config_dir);

// Installs (or, with an empty function, removes) the runner's local-change
// trigger. `start` installs it.
void set_local_change(std::function<void()> send);

// Sends one local-change trigger to the runner under its lock. False when no
// runner exists. Any thread.
bool local_change();

// Config <-> its JSON member (keys in ascending order, `remote` and `pin` left
// out when none). `config_from` answers nothing for a member that does not form
// a Config.
nlohmann::json config_json(const Config& c);
std::optional<Config> config_from(const nlohmann::json& member);

}  // namespace vault_sync::app
