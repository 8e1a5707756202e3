// The sync runner, its settings file and its status; see app.hpp.
#include "sync/app.hpp"

#include <atomic>
#include <ctime>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/app.hpp"
#include "base/logger.hpp"
#include "base/util.hpp"
#include "platform/keyring.hpp"
#include "store/library.hpp"
#include "sync/pass.hpp"
#include "sync/webdav.hpp"

namespace vault_sync::app {

namespace {

constexpr std::string_view kTarget = "Corvane::sync";
// A vault inside iCloud Drive is kept in step by the cloud drive itself.
constexpr std::string_view kICloud = "/Library/Mobile Documents/";

// Guards g_timing, which is set and read as a whole copy.
std::mutex g_timing_mutex;
Timing g_timing;

// The single runner of the process, null until start() installs one by compare-and-exchange.
// Readers need no lock.
std::atomic<Runner*> g_runner{nullptr};

std::mutex g_change_mutex;
std::function<void()> g_change;

int64_t now_seconds() {
  const auto t = std::chrono::system_clock::now().time_since_epoch();
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(t).count();
  // A clock set before 1970 gives 0 instead of a negative time.
  return s < 0 ? 0 : s;
}

// "your server" stands in for a storage without a name.
std::string label_of(const SyncStatus& st) { return st.name.empty() ? std::string("your server") : st.name; }

// A template because both JSON types need the same members: ordered_json keeps the order below,
// json sorts by key. An absent last_sync or message is written as null, so the set of members
// stays fixed.
template <typename J>
void status_json(J& out, const SyncStatus& s) {
  out = J::object();
  out["state"] = s.state;
  out["name"] = s.name;
  out["url"] = s.url;
  out["remote"] = s.remote;
  out["user"] = s.user;
  out["last_sync"] = s.last_sync ? J(*s.last_sync) : J(nullptr);
  out["message"] = s.message ? J(*s.message) : J(nullptr);
  out["done"] = s.done;
  out["total"] = s.total;
  out["held"] = s.held;
  out["files"] = s.files;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const SyncStatus& s) { status_json(out, s); }
void to_json(nlohmann::json& out, const SyncStatus& s) { status_json(out, s); }

void set_timing(const Timing& timing) {
  std::lock_guard lock(g_timing_mutex);
  g_timing = timing;
}

// The loop calls this at each wait, so a new timing applies from the next wait on. The progress
// gap is read once per pass.
Timing timing() {
  std::lock_guard lock(g_timing_mutex);
  return g_timing;
}

// --- settings ------------------------------------------------------------------

nlohmann::json config_json(const Config& c) {
  nlohmann::json out = nlohmann::json::object();
  out["url"] = c.url;
  out["user"] = c.user;
  out["name"] = c.name;
  out["paused"] = c.paused;
  // An unset address or pin is left out instead of written as null; config_from() accepts either
  // form.
  if (c.remote) out["remote"] = *c.remote;
  if (c.pin) out["pin"] = *c.pin;
  return out;
}

// All or nothing: a missing url, user or name, or a member of the wrong type, rejects the whole
// entry. With "paused": "yes" the result is nullopt, which resting() reports as "off", just like a
// library that was never connected.
std::optional<Config> config_from(const nlohmann::json& member) {
  if (!member.is_object()) return std::nullopt;
  Config c;
  for (auto [key, field] : {std::pair{"url", &c.url}, std::pair{"user", &c.user}, std::pair{"name", &c.name}}) {
    auto it = member.find(key);
    if (it == member.end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  if (auto it = member.find("paused"); it != member.end()) {
    if (!it->is_boolean()) return std::nullopt;
    c.paused = it->get<bool>();
  }
  for (auto [key, field] : {std::pair{"remote", &c.remote}, std::pair{"pin", &c.pin}}) {
    auto it = member.find(key);
    // Absent and null both leave the field empty; another type than string is an error.
    if (it == member.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return c;
}

// --- the runner ------------------------------------------------------------------

Runner::Runner(App* handle, fs::path root_, fs::path dir_, std::string vault_id_)
    : root(std::move(root_)), dir(std::move(dir_)), vault_id(std::move(vault_id_)), app_(handle) {}

void Runner::detach_app() {
  // Waits for an emit in progress in publish(). Once this returns the runner no longer touches the
  // App, which may then be destroyed although the runner lives on.
  std::lock_guard lock(app_mutex_);
  app_ = nullptr;
}

void Runner::send(Msg msg) {
  {
    std::lock_guard lock(tx_mutex_);
    // After close() messages are dropped without notice to the sender.
    if (closed_) return;
    queue_.push_back(msg);
  }
  // Notified after the lock is released, so the woken thread doesn't block on it at once.
  tx_cv_.notify_one();
}

void Runner::close() {
  {
    std::lock_guard lock(tx_mutex_);
    closed_ = true;
  }
  tx_cv_.notify_all();
}

// Waits up to `wait` for one message; with 0 it only takes what is already queued. The predicate
// covers messages that arrived before the wait as well as spurious wake-ups.
Runner::Got Runner::receive(std::chrono::milliseconds wait, Msg& out) {
  std::unique_lock lock(tx_mutex_);
  tx_cv_.wait_for(lock, wait, [this] { return !queue_.empty() || closed_; });
  // The queue is looked at before closed_, so messages accepted before close() are still handed
  // out and Closed comes only once the queue is empty.
  if (!queue_.empty()) {
    out = queue_.front();
    queue_.pop_front();
    return Got::Message;
  }
  return closed_ ? Got::Closed : Got::Timeout;
}

SyncStatus Runner::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

// Also forgets last_sync and files, which resting() would otherwise carry over. Nothing is emitted
// here.
void Runner::clear_status() {
  std::lock_guard lock(status_mutex_);
  status_ = SyncStatus{};
}

// Works out the status to show while no pass runs. The order of the tests sets the priority: the
// cloud folder first, then a missing configuration, then paused, then a problem left by the last
// pass. A previous "offline" keeps its message until a pass replaces it, while a previous
// "syncing" becomes "idle".
SyncStatus Runner::resting(const std::optional<Config>& config) const {
  const SyncStatus prev = status();
  SyncStatus s;
  s.last_sync = prev.last_sync;
  s.files = prev.files;
  // Matches the folder anywhere in the path; the trailing slash in kICloud means the vault must
  // lie below it.
  if (util::utf8_lossy(root.native()).find(kICloud) != std::string::npos) {
    s.state = "icloud";
    return s;
  }
  if (!config) {
    s.state = "off";
    return s;
  }
  s.name = config->name;
  s.url = config->url;
  s.user = config->user;
  s.remote = config->remote.value_or("");
  if (config->paused) {
    s.state = "paused";
  } else if (prev.state == "held" || prev.state == "error" || prev.state == "offline") {
    s.state = prev.state;
    s.message = prev.message;
    s.held = prev.held;
  } else {
    s.state = "idle";
  }
  return s;
}

void Runner::publish(const SyncStatus& st) {
  {
    // Stored before the event goes out, so a listener that calls status() finds this value or a
    // newer one. The two locks are taken one after the other, so such a call from inside emit
    // can't block on status_mutex_.
    std::lock_guard lock(status_mutex_);
    status_ = st;
  }
  nlohmann::json payload;
  to_json(payload, st);
  // Held during the emit so that detach_app() can't return while app_ is in use.
  std::lock_guard lock(app_mutex_);
  if (app_) (void)app_->emit("sync-status", payload);
}

fs::path Runner::settings_path() const { return dir / "sync.json"; }

// One state file per library, named by its id: "ab12" gives sync/ab12.json under dir. The
// settings, in contrast, share one file with the id as key.
fs::path Runner::state_path_for(std::string_view id) const { return dir / "sync" / (std::string(id) + ".json"); }

// Reads the file on each call, so a saved change takes effect at the next pass without any notice.
// A missing file, broken JSON and a missing entry all give nullopt.
std::optional<Config> Runner::config() const {
  auto text = util::read_file(settings_path());
  if (!text) return std::nullopt;
  // With false as the last argument a syntax error gives a discarded value instead of an
  // exception.
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find(vault_id);
  if (it == doc.end()) return std::nullopt;
  return config_from(*it);
}

std::expected<void, std::string> Runner::save_config_for(std::string_view id,
                                                        const std::optional<Config>& config) const {
  const fs::path file = settings_path();
  // Connect, pause and the second address may save at the same moment: each
  // read-change-write cycle of the file is one unit.
  std::lock_guard lock(util::file_lock(file));
  // Entries of other libraries are carried over from the file. A file that is missing or doesn't
  // parse counts as an empty object.
  nlohmann::json doc = nlohmann::json::object();
  if (auto text = util::read_file(file)) {
    nlohmann::json read = nlohmann::json::parse(*text, nullptr, false);
    if (!read.is_discarded() && read.is_object()) doc = std::move(read);
  }
  // A nullopt config removes this library's entry; erasing an absent key does nothing.
  if (config)
    doc[std::string(id)] = config_json(*config);
  else
    doc.erase(std::string(id));
  std::string bytes;
  try {
    // The strict handler throws on invalid UTF-8. Serializing to memory first means that such a
    // failure is returned before the file is touched.
    bytes = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // The file names servers and users of every library: private to the user.
  return write_atomic(file, bytes, 0600);
}

// --- the outcome of a pass ------------------------------------------------------------

SyncStatus outcome_status(const SyncStatus& st, const PassResult& result, bool pin_set, int64_t now) {
  // Starts from the resting status, so name and addresses stay, and on an error so do last_sync
  // and files of the last pass that completed.
  SyncStatus out = st;
  const std::string label = label_of(st);
  if (result) {
    const Report& report = *result;
    // Single files may fail although the pass as a whole succeeded. The log gives the full count
    // but names at most five: with 7 failures it says 7 and lists the first 5, joined by "; ".
    if (!report.failed.empty()) {
      std::string first;
      for (size_t i = 0; i < report.failed.size() && i < 5; ++i) first += (i ? "; " : "") + report.failed[i];
      logger::warn(kTarget, "sync: {} files to retry: {}", report.failed.size(), first);
    }
    out.last_sync = now;
    out.files = report.files;
    // Held deletions win over files to retry: with 3 held and 2 failed the state is "held" and the
    // message speaks of the 3 only. The pass still counts as a sync, so last_sync has already
    // moved forward.
    if (report.held > 0) {
      out.state = "held";
      out.message = fmt::format("This sync would delete {} files. Corvane kept them, in case something went wrong.",
                                report.held);
      out.held = report.held;
    } else {
      out.state = "idle";
      out.held = 0;
      out.message = report.failed.empty()
                        ? std::nullopt
                        : std::optional<std::string>(
                              fmt::format("{} files will be sent again at the next sync.", report.failed.size()));
    }
    return out;
  }
  const SyncError& error = result.error();
  // Null when the error is of another type than StoreError; such errors get the general text at
  // the end, as do the store kinds that have no case here.
  if (const auto* store = std::get_if<StoreError>(&error.value)) {
    switch (store->kind) {
      case StoreError::Kind::Unreachable:
      case StoreError::Kind::LocalNetworkDenied:
        // Linux keeps nobody off the local network: both read as unreachable.
        out.state = "offline";
        out.message =
            fmt::format("Can't reach {}. Your changes stay on this computer and are sent as soon as it's back.", label);
        logger::info(kTarget, "sync: {} unreachable: {}", label, store->text);
        return out;
      case StoreError::Kind::UntrustedCertificate:
        out.state = "error";
        // With a stored pin a rejected certificate means that it differs from the one accepted
        // earlier, so the advice is to connect again; without a pin the server was never trusted.
        out.message = pin_set ? fmt::format("{}'s certificate changed. If you replaced it, disconnect and connect again "
                                            "to trust the new one.",
                                            label)
                              : fmt::format("{}'s certificate isn't trusted (often a self-signed one, the default on "
                                            "many NAS). Use its http:// address at home, or give it a valid certificate.",
                                            label);
        logger::warn(kTarget, "sync: {}", store->text);
        return out;
      case StoreError::Kind::SignInRefused:
        out.state = "error";
        out.message = fmt::format("{} refused the sign-in. Check the username and password in Settings → Sync.", label);
        return out;
      default:
        break;
    }
  }
  out.state = "error";
  out.message = error.display();
  logger::warn(kTarget, "sync: {}", error.display());
  return out;
}

// One complete sync on the calling thread. Settings and password are read afresh, and each return
// below publishes a status first, so listeners aren't left with an outdated one.
void Runner::pass(bool allow) {
  const std::optional<Config> cfg = config();
  SyncStatus st = resting(cfg);
  if (!cfg || cfg->paused || st.state == "icloud") {
    publish(st);
    return;
  }
  auto secret = keyring::get(kKeyringService, vault_id);
  // Three cases share one message: the keyring failed, it holds no password for this vault, or the
  // password isn't valid UTF-8. Only the first is logged, since only it has an error text.
  if (!secret || !*secret || !util::valid_utf8(**secret)) {
    if (!secret) logger::warn(kTarget, "sync: the keyring did not answer: {}", secret.error());
    st.state = "error";
    st.message = std::string(kPasswordMissing);
    publish(st);
    return;
  }
  const std::string& password = **secret;

  std::string address = cfg->url;
  // The primary address is probed only when there is a second one to fall back on. Without one, an
  // unreachable server shows up as the error of the pass itself.
  if (cfg->remote && !cfg->remote->empty()) {
    auto primary = WebDav::pinned(cfg->url, cfg->user, password, cfg->pin);
    if (!primary || !primary->reachable()) address = *cfg->remote;
  }
  // A second address is never pinned: the pin belongs to the primary's certificate.
  std::optional<std::string_view> pin;
  // Decided by the address in use: with the primary down and a different second address chosen,
  // pin stays empty.
  if (address == cfg->url && cfg->pin) pin = *cfg->pin;
  auto dav = WebDav::pinned(address, cfg->user, password, pin);
  if (!dav) {
    st.state = "error";
    st.message = dav.error();
    publish(st);
    return;
  }

  // A separate copy, because outcome_status() below must start from the resting status and not
  // from "syncing".
  SyncStatus syncing = st;
  syncing.state = "syncing";
  syncing.message.reset();
  // Clears what an earlier pass left, so a held count from last time isn't shown while this one
  // runs.
  syncing.done = syncing.total = syncing.held = 0;
  publish(syncing);

  PassOptions options;
  options.allow_deletes = allow;
  options.progress = progress_publisher(*this, syncing);
  PassResult result = run(root, *dav, state_path_for(vault_id), options);
  publish(outcome_status(st, result, cfg->pin.has_value(), now_seconds()));
}

std::function<void(uint64_t, uint64_t)> progress_publisher(Runner& r, SyncStatus syncing) {
  struct Throttle {
    std::mutex mutex;
    std::chrono::steady_clock::time_point last;
  };
  const std::chrono::milliseconds gap = timing().progress_gap;
  // Shared because std::function may be copied: all copies must use the same mutex and the same
  // time of the last report.
  auto throttle = std::make_shared<Throttle>();
  // Set far enough back that the first report passes. With a gap of 200 ms it lies 1.2 s in the
  // past.
  throttle->last = std::chrono::steady_clock::now() - gap - std::chrono::seconds(1);
  return [&r, throttle, syncing = std::move(syncing), gap](uint64_t done, uint64_t total) {
    // Held across the publication: progress, then status, never the other way.
    std::lock_guard lock(throttle->mutex);
    const auto now = std::chrono::steady_clock::now();
    // The final report is let through whatever the time: with a gap of 200 ms, 3 of 10 coming 50
    // ms after the last report is dropped, but 10 of 10 is sent. A total of 0 passes too.
    if (done < total && now - throttle->last < gap) return;
    throttle->last = now;
    SyncStatus progress = syncing;
    progress.done = done;
    progress.total = total;
    r.publish(progress);
  };
}

void Runner::run_loop() {
  {
    // The start delay; a closed channel still ends the thread at once.
    std::unique_lock lock(tx_mutex_);
    // The predicate looks at closed_ alone, so messages sent during the delay don't shorten it;
    // they stay queued for the first round below.
    tx_cv_.wait_for(lock, timing().start_delay, [this] { return closed_; });
  }
  // The first pass needs no message: it follows the start delay directly.
  Msg wake = Msg::Now;
  for (;;) {
    bool debounce = wake == Msg::Changed;
    bool allow = wake == Msg::AllowDeletes;
    // Gathers messages into one pass. Each round waits anew, so a further change restarts the
    // debounce: with 2 s and changes at 0, 1 and 1.5 s the pass starts at 3.5 s. Now ends the
    // waiting but still drains the queue, and AllowDeletes, once seen, holds for the coming pass.
    for (;;) {
      Msg m{};
      const Got got = receive(debounce ? timing().debounce : std::chrono::milliseconds(0), m);
      // Closing while messages are gathered ends the thread without a last pass.
      if (got == Got::Closed) return;
      if (got == Got::Timeout) break;
      if (m == Msg::Changed) debounce = true;
      if (m == Msg::Now) debounce = false;
      if (m == Msg::AllowDeletes) allow = true;
    }
    if (pass_hook)
      pass_hook(allow);
    else
      pass(allow);
    Msg m{};
    // Messages sent during the pass are already queued, so this returns at once for them. With
    // none, the idle time runs out and an ordinary pass follows, which picks up changes on the
    // server.
    const Got got = receive(timing().idle, m);
    if (got == Got::Closed) return;
    wake = got == Got::Message ? m : Msg::Now;
  }
}

Runner* runner() { return g_runner.load(); }

// Success doesn't mean that a runner was started: a vault without an id and a second call both
// return without error.
std::expected<void, std::string> start(App& app, const fs::path& vault, const fs::path& config_dir) {
  auto id = library::vault_id_ro(vault);
  if (!id) return {};
  auto made = std::make_unique<Runner>(&app, vault, config_dir, *id);
  Runner* expected = nullptr;
  // Of two simultaneous calls only one can replace the null; the other's runner is destroyed with
  // `made`, before any thread or callback knows it.
  if (!g_runner.compare_exchange_strong(expected, made.get())) return {};
  Runner* r = made.release();  // lives until the process ends
  // Published before the thread starts, so status() is right during the start delay. Changes
  // reported from the next line on simply wait in the queue.
  r->publish(r->resting(r->config()));
  set_local_change([r] { r->send(Msg::Changed); });
  try {
    std::thread([r] { r->run_loop(); }).detach();
  } catch (const std::system_error&) {
    return std::unexpected(std::string("failed to spawn thread"));
  }
  return {};
}

// Replaces the earlier callback. As local_change() calls it under the same lock, the old one is no
// longer running when this returns.
void set_local_change(std::function<void()> send) {
  std::lock_guard lock(g_change_mutex);
  g_change = std::move(send);
}

// Returns false when no callback is set. The callback runs under g_change_mutex, so it must not
// call this function or set_local_change(), which would deadlock; the one from start() only queues
// a message.
bool local_change() {
  std::lock_guard lock(g_change_mutex);
  if (!g_change) return false;
  g_change();
  return true;
}

}  // namespace vault_sync::app
