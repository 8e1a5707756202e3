// Link health; see import_link_health.hpp.
#include "web/import_link_health.hpp"

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "base/logger.hpp"
#include "base/paths.hpp"
#include "base/util.hpp"
#include "web/net.hpp"

namespace import {

namespace {

constexpr std::string_view kTarget = "Corvane::links";

// The database's clock, so that every writer of `checked_at` agrees on it.
constexpr std::string_view kStoreStatus =
    "UPDATE assets SET link_status = ?1, checked_at = CAST(strftime('%s','now') AS INTEGER) WHERE id = ?2";

// Holds copies of the row's values, so the list stays valid after the statement and the catalog
// lock are gone.
struct Candidate {
  int64_t id;
  std::string url;
};

// Due bookmarks, never-checked first, then oldest. Nothing when the statement
// cannot be prepared (the pass then ends without an event); a failed step ends
// the list where it failed.
std::optional<std::vector<Candidate>> due_bookmarks(sql::Connection& conn, int64_t cutoff) {
  // A null checked_at counts as 0, which puts never-checked items first, and the id settles ties.
  // Rows beyond the limit stay due for a later pass.
  auto st = conn.prepare(
      "SELECT id, source_url FROM assets WHERE kind = 'bookmark' AND deleted_at IS NULL "
      "AND source_url LIKE 'http%' AND COALESCE(checked_at, 0) < ?1 "
      "ORDER BY COALESCE(checked_at, 0) ASC, id ASC LIMIT ?2");
  if (!st) {
    logger::warn(kTarget, "sweep: {}", st.error());
    return std::nullopt;
  }
  st->bind_all(cutoff, kSweepBatch);
  std::vector<Candidate> out;
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    // A row with unexpected column types is passed over without ending the list.
    if (st->column_type(0) != SQLITE_INTEGER || st->column_type(1) != SQLITE_TEXT) continue;
    out.push_back({st->column_int64(0), st->column_text(1)});
  }
  return out;
}

}  // namespace

// Tries HEAD first and takes its answer as final, even a 404 or 500. Only a failed request, a 403
// or a 405 leads to the second request, and each request gets the full `probe.total`.
uint16_t link_status(std::string_view url, const LinkProbe& probe) {
  std::string address(util::trim_space(url));
  // Neither request reads a body: dropping the answer closes its connection.
  auto head = net::send(net::browser(),
                        {.url = address, .source = probe.source, .method = "HEAD", .total = probe.total});
  // Some servers refuse HEAD (405) or refuse it to tools (403) yet serve the page.
  if (head && head->status() != 403 && head->status() != 405) return head->status();
  // Asks for the first byte only. A server that honours the range answers 206, which is returned
  // as it is.
  auto ranged = net::send(net::browser(), {.url = address,
                                           .source = probe.source,
                                           .headers = {{"Range", "bytes=0-0"}},
                                           .total = probe.total});
  // The second answer stands whatever it is; 0 means that this request failed too.
  return ranged ? ranged->status() : 0;
}

std::expected<int64_t, std::string> check_link(AppState& state, int64_t asset_id) {
  std::optional<std::string> url;
  {
    // The lock is held for this block only, so a slow server does not keep others out of the
    // catalog while the link is probed.
    auto conn = state.db->lock();
    auto st = conn->prepare("SELECT source_url FROM assets WHERE id = ?1");
    if (!st) return std::unexpected(st.error());
    st->bind(1, asset_id);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(std::string("Query returned no rows"));
    url = st->column_opt_text(0);
  }
  if (!url) return std::unexpected(std::string("This item has no URL."));

  // An unreachable page is not an error here: its 0 is stored and returned like any other status.
  int64_t status = link_status(*url);

  // The lock is taken afresh. If the row has gone in the meantime, the update matches nothing and
  // still succeeds.
  auto conn = state.db->lock();
  auto st = conn->prepare(kStoreStatus);
  if (!st) return std::unexpected(st.error());
  st->bind_all(status, asset_id);
  if (auto done = st->run(); !done) return std::unexpected(done.error());
  return status;
}

// Takes the lock once to list the due items and then once per item, after that item's request.
// Answers how many links changed, or nothing when none were due, in which case no event is sent.
std::optional<uint32_t> sweep_links(const DbHandle& db, App& app, const SweepOptions& options) {
  if (options.delay.count() > 0) std::this_thread::sleep_for(options.delay);
  int64_t now = options.now ? options.now() : util::unix_seconds();
  // A clock before 1970 makes nothing due rather than everything.
  int64_t cutoff = std::max<int64_t>(now, 0) - kRecheckAfterSecs;

  std::optional<std::vector<Candidate>> due;
  {
    auto conn = db->lock();
    due = due_bookmarks(*conn, cutoff);
  }
  if (!due || due->empty()) return std::nullopt;

  uint32_t changed = 0;
  for (const Candidate& item : *due) {
    int64_t status = link_status(item.url, options.probe);
    auto conn = db->lock();
    // Read under the same lock hold as the write below and before it, since that write replaces
    // the old status.
    std::optional<int64_t> before;
    if (auto st = conn->prepare("SELECT link_status FROM assets WHERE id = ?1")) {
      st->bind(1, item.id);
      if (auto row = st->step(); row && *row && st->column_type(0) == SQLITE_INTEGER) before = st->column_int64(0);
    }
    // Sets checked_at even for a failed probe, so a dead link also waits for the recheck period
    // instead of being tried on every pass.
    if (auto st = conn->prepare(kStoreStatus)) {
      st->bind_all(status, item.id);
      if (auto done = st->run(); !done) logger::warn(kTarget, "sweep: item {}: {}", item.id, done.error());
    }
    // Counts a flip between broken and not broken, not every new number: two statuses that
    // is_broken judges alike leave the count as it was. An item without an earlier status counts
    // as changed.
    if (!before || is_broken(*before) != is_broken(status)) ++changed;
  }
  (void)app.emit("links-checked", changed);
  logger::info(kTarget, "checked {} links, {} changed", due->size(), changed);
  return changed;
}

bool start_link_sweep(const DbHandle& db, App& app, SweepOptions options) {
  if (paths::offline()) return false;
  // The thread is detached and nothing waits for it. It owns its copies of `db` and `options` but
  // only refers to `app`, which must therefore outlive the sweep.
  std::thread([db, &app, options = std::move(options)] { (void)sweep_links(db, app, options); }).detach();
  return true;
}

}  // namespace import
