// The vault watcher and the enrichment of arrivals; see watcher.hpp.
#include "app/watcher.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "app/addons.hpp"
#include "media/exif.hpp"
#include "import/import.hpp"
#include "store/library.hpp"
#include "base/logger.hpp"
#include "store/sidecar.hpp"
#include "store/sqlite.hpp"
#include "sync/app.hpp"
#include "sync/plan.hpp"
#include "base/util.hpp"

namespace watcher {

namespace {

// Turns file-system events into catalog scans. TreeWatch calls handle_event, which filters the
// changed paths and posts to the Signal in a Channel; the loop in run_on waits on that signal,
// lets the burst die down, runs the inbox hook, scans under the catalog lock and hands new items
// to enrich_arrivals. The handler and the loop share only the Channel. start lists the channel in
// g_running before its thread exists, which is how stop finds the loops of one App and ends them.
constexpr std::string_view kTarget = "Corvane::watcher";

Protected<Hooks> g_hooks;

// Returns a copy, so a hook runs with the lock on g_hooks released, and a hook installed later is
// picked up at its next use.
Hooks hooks() { return *g_hooks.lock(); }

// The vault as the watcher was given it, without a trailing separator, so that
// paths compare with it component by component.
fs::path base_of(const fs::path& vault) {
  fs::path base = vault.lexically_normal();
  // "/data/vault/" ends in an empty component that no event path would match, so it becomes
  // "/data/vault"; a bare root "/" is kept.
  if (!base.has_filename() && base.has_relative_path()) base = base.parent_path();
  return base;
}

// The path below `base` as text with "/" separators (invalid UTF-8 replaced);
// nothing for a path outside it. The base itself answers "".
std::optional<std::string> relative_text(const fs::path& base, const fs::path& path) {
  // Whole components are compared, so "/data/vault2/a" is not taken to lie below "/data/vault" as
  // a plain text prefix test would have it.
  auto b = base.begin();
  auto p = path.begin();
  for (; b != base.end(); ++b, ++p)
    if (p == path.end() || *p != *b) return std::nullopt;
  std::string rel;
  for (; p != path.end(); ++p) {
    // A trailing separator leaves an empty last component; skipping it makes "meta/" come out as
    // "meta".
    if (p->empty()) continue;
    if (!rel.empty()) rel += '/';
    rel += util::utf8_lossy(p->native());
  }
  return rel;
}

}  // namespace

// --- the change signal -----------------------------------------------------------------

void Signal::send() {
  {
    std::lock_guard lock(mutex_);
    // Counted under the mutex, so a waiter between its test and its sleep cannot miss the signal.
    ++pending_;
  }
  ready_.notify_one();
}

void Signal::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

bool Signal::wait() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return pending_ > 0 || closed_; });
  // Pending signals are tested before the closed state, so those sent before close() are still
  // delivered once.
  if (pending_ == 0) return false;
  // Takes the whole count: five sends before a wait wake the loop once and cost one scan.
  pending_ = 0;
  return true;
}

bool Signal::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!ready_.wait_for(lock, limit, [&] { return pending_ > 0 || closed_; })) return false;
  // A closed, empty signal answers false at once, the same as a timeout, so the caller has to
  // check for a stop itself.
  if (pending_ == 0) return false;
  pending_ = 0;
  return true;
}

// --- the event handler -----------------------------------------------------------------

bool relevant(std::string_view rel) {
  if (rel.ends_with(".corvane.tmp") || rel.ends_with(".DS_Store")) return false;
  if (rel.starts_with("inbox/")) return !rel.starts_with("inbox/failed/");
  // The slash is part of the test: the folder "meta" itself does not count, "meta/a.json" does.
  return rel.starts_with("originals/") || rel.starts_with("meta/") || rel.starts_with("collections/");
}

void handle_event(Channel& channel, const fs::path& vault,
                  const std::expected<platform::FsEvent, std::string>& event) {
  if (!event) return;
  using Kind = platform::FsEvent::Kind;
  switch (event->kind) {
    case Kind::RootGone:
      channel.vault_present = false;
      logger::warn(kTarget, "vault folder {} went away; waiting for it to come back",
                   util::utf8_lossy(vault.native()));
      return;
    case Kind::RootBack:
      // Set before the signal is sent, so the woken loop does not skip the scan because of the old
      // flag.
      channel.vault_present = true;
      logger::warn(kTarget, "vault folder {} is back", util::utf8_lossy(vault.native()));
      [[fallthrough]];
    case Kind::Rescan:
      // Anything may have changed: the catalog is scanned and sync looks again.
      channel.signal.send();
      (void)vault_sync::app::local_change();
      return;
    case Kind::Changed:
      break;
  }

  const fs::path base = base_of(vault);
  std::vector<std::optional<std::string>> rels;
  rels.reserve(event->paths.size());
  for (const auto& p : event->paths) rels.push_back(relative_text(base, p));

  for (const auto& rel : rels) {
    if (rel && relevant(*rel)) {
      channel.signal.send();
      break;
    }
  }
  // A separate pass because the two filters are independent: one event may start a scan, a sync,
  // both or neither.
  for (const auto& rel : rels) {
    if (rel && !vault_sync::plan::ignored(*rel)) {
      (void)vault_sync::app::local_change();
      break;
    }
  }
}

// --- enrichment of arrivals ------------------------------------------------------------

namespace {

// arrival_row reads these columns by position. The age limit, 7 * 86400 = 604,800 seconds, has to
// agree with kArrivalAgeSeconds and with the first query in select_arrivals.
constexpr const char* kArrivalSql =
    "SELECT path, exif IS NULL, COALESCE(title, '') = '' FROM assets\n"
    "  WHERE id = ?1 AND deleted_at IS NULL AND path <> ''\n"
    "  AND COALESCE(kind, 'image') IN ('image', 'video')\n"
    "  AND created_at >= strftime('%s', 'now') - 7 * 86400";

std::optional<Arrival> arrival_row(sql::Statement& st, int64_t id) {
  // The statement is reused for many ids, and a call that found no row returns without resetting
  // it, so each call starts with a reset.
  st.reset();
  st.bind(1, id);
  auto row = st.step();
  if (!row || !*row) return std::nullopt;
  Arrival a{id, st.column_text(0), st.column_int64(1) != 0, st.column_int64(2) != 0};
  st.reset();
  return a;
}

}  // namespace

std::optional<Arrival> select_arrival(sql::Connection& conn, int64_t id) {
  auto st = conn.prepare(kArrivalSql);
  if (!st) return std::nullopt;
  return arrival_row(*st, id);
}

std::vector<Arrival> select_arrivals(sql::Connection& conn, std::span<const int64_t> ids) {
  std::vector<Arrival> found;
  if (ids.empty()) return found;
  auto st = conn.prepare(kArrivalSql);
  if (!st) return found;
  // A vault that just arrived brings tens of thousands of items, nearly all
  // older than a week: the recent ones are found through the index on
  // created_at first, and only they are looked at one by one.
  std::optional<std::unordered_set<int64_t>> recent;
  if (ids.size() > 64) {
    // Reaches 60 seconds further back than the exact test, so it only narrows the list;
    // arrival_row still decides on each item.
    if (auto r = conn.prepare("SELECT id FROM assets WHERE created_at >= strftime('%s', 'now') - 7 * 86400 - 60")) {
      recent.emplace();
      for (;;) {
        auto row = r->step();
        if (!row) {
          // A half-read set would wrongly drop recent items, so after a failed read every id is
          // looked up singly.
          recent.reset();
          break;
        }
        if (!*row) break;
        recent->insert(r->column_int64(0));
      }
    }
  }
  for (int64_t id : ids) {
    if (recent && !recent->contains(id)) continue;
    auto a = arrival_row(*st, id);
    if (!a) continue;
    // More than the limit gives nothing: no need to look at the rest.
    if (found.size() == kMaxArrivals) return {};
    found.push_back(std::move(*a));
  }
  return found;
}

void enrich(App& app, const DbHandle& db, const fs::path& vault, const std::vector<Arrival>& found) {
  if (found.empty()) return;
  std::vector<int64_t> qualifying;
  qualifying.reserve(found.size());
  {
    // Held for the EXIF and metadata work only; the curation hook below runs after its release.
    auto conn = db->lock();
    for (const auto& a : found) {
      qualifying.push_back(a.id);
      if (!a.exif_missing) continue;
      // The stored path comes from a metadata file another machine wrote.
      if (auto file = util::vault_file(vault, a.path)) exif::store_for(*conn, a.id, *file);
    }
    // Comes after the EXIF facts are stored, so the rewritten files can include them, and covers
    // items whose EXIF was already there.
    sidecar::touch(*conn, vault, qualifying);
  }

  if (!addons::CURATOR.load()) return;
  auto curate = hooks().auto_curate;
  if (!curate) return;
  for (const auto& a : found)
    if (a.title_empty) curate(app, a.id);
}

void enrich_arrivals(App& app, const DbHandle& db, const fs::path& vault, std::span<const int64_t> ids) {
  if (ids.empty()) return;
  std::vector<Arrival> found;
  {
    // Released at the end of this block because enrich takes the lock itself.
    auto conn = db->lock();
    found = select_arrivals(*conn, ids);
  }
  enrich(app, db, vault, found);
}

// --- the watcher thread ----------------------------------------------------------------

namespace {

// One watcher begun by start. The App pointer is not owned; stop compares it to pick out the
// entries of its handle.
struct Running {
  App* app;
  std::shared_ptr<Channel> channel;
};
std::mutex g_running_mutex;
std::condition_variable g_running_ended;
std::vector<Running> g_running;

void run_on(const std::shared_ptr<Channel>& channel, DbHandle db, fs::path vault, App& app);

}  // namespace

// This channel is not entered in g_running, so stop cannot end a loop run this way.
void run(DbHandle db, fs::path vault, App& app) { run_on(std::make_shared<Channel>(), std::move(db), std::move(vault), app); }

namespace {

void run_on(const std::shared_ptr<Channel>& channel, DbHandle db, fs::path vault, App& app) {
  // The callback holds its own share of the channel and a copy of the path, so neither depends on
  // this function's variables.
  auto watch = platform::TreeWatch::create(
      [channel, vault](const std::expected<platform::FsEvent, std::string>& ev) { handle_event(*channel, vault, ev); });
  if (!watch) {
    logger::warn(kTarget, "vault watcher failed to start: {}", watch.error());
    return;
  }
  if (auto r = (*watch)->watch(vault, [](const fs::path& p) { return library::is_vault(p); }); !r) {
    logger::warn(kTarget, "vault watcher failed to watch {}: {}", util::utf8_lossy(vault.native()), r.error());
    return;
  }

  // Limits the warning to one for each absence of the vault; cleared when a pass finds it again.
  bool skipped_logged = false;
  for (;;) {
    // stopped is checked as well because signals still pending at close make wait() answer true.
    if (!channel->signal.wait() || channel->stopped) return;
    // Each further signal restarts the 1200 ms: with signals at 0, 1000 and 2000 ms, work begins
    // at about 3200 ms.
    while (channel->signal.wait_for(kQuiet)) {
    }
    // A stop during the quiet period also ends that loop, so this check keeps the pass from using
    // an App that is going away.
    if (channel->stopped) return;

    if (auto inbox = hooks().inbox_spawn) inbox(app);

    // A vault that went away (an unplugged drive leaves its empty mount point)
    // would make every item look deleted: no scan until it is back.
    if (!channel->vault_present || !library::is_vault(vault)) {
      if (!skipped_logged)
        logger::warn(kTarget, "vault folder {} is not there; catalog left as it is", util::utf8_lossy(vault.native()));
      skipped_logged = true;
      continue;
    }
    skipped_logged = false;

    // Declared outside the block so that the catalog lock is released before the logging, the
    // event and the enrichment, which locks again.
    std::expected<sidecar::ScanReport, std::string> report;
    {
      auto conn = db->lock();
      report = sidecar::scan(*conn, vault);
    }
    if (!report) {
      logger::warn(kTarget, "vault watcher scan failed: {}", report.error());
      continue;
    }
    if (report->added + report->updated + report->removed + report->collections == 0) continue;
    logger::warn(kTarget, "vault sync: +{} ~{} -{} ({} collections)", report->added, report->updated,
                 report->removed, report->collections);
    (void)app.emit("library-changed", nullptr);

    if (report->added != 0) {
      enrich_arrivals(app, db, vault, report->arrivals);
      import::spawn_reconcile(db, vault, app);
    }
  }
}

}  // namespace

void start(DbHandle db, fs::path vault, App& app) {
  auto channel = std::make_shared<Channel>();
  {
    std::lock_guard lock(g_running_mutex);
    // Registered before the thread starts, so a stop right after start already finds it.
    g_running.push_back({&app, channel});
  }
  std::thread([db = std::move(db), vault = std::move(vault), &app, channel]() mutable {
    run_on(channel, std::move(db), std::move(vault), app);
    {
      std::lock_guard lock(g_running_mutex);
      // Runs only after run_on has returned and its TreeWatch is gone; a missing entry therefore
      // tells stop that this loop no longer uses the App.
      std::erase_if(g_running, [&](const Running& r) { return r.channel == channel; });
    }
    g_running_ended.notify_all();
  }).detach();
}

void stop(App& app) {
  std::unique_lock lock(g_running_mutex);
  for (auto& r : g_running) {
    if (r.app != &app) continue;
    // Set before close(), so the thread that close() wakes sees it.
    r.channel->stopped = true;
    r.channel->signal.close();
  }
  // Waiting releases g_running_mutex, which the ending threads need to remove their entries. After
  // five seconds it returns even if some remain.
  g_running_ended.wait_for(lock, std::chrono::seconds(5),
                           [&] { return std::ranges::none_of(g_running, [&](const Running& r) { return r.app == &app; }); });
}

void set_hooks(Hooks h) { *g_hooks.lock() = std::move(h); }

}  // namespace watcher
