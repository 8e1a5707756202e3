// Start-up and the application state; see startup.hpp.
#include "app/startup.hpp"
#include "web/import_media.hpp"
#include "media/thumbs.hpp"

#include <cerrno>
#include <cstring>
#include <thread>

#include "store/db.hpp"
#include "library/browse.hpp"
#include "import/import.hpp"
#include "import/inbox.hpp"
#include "app/commands.hpp"
#include "app/instance.hpp"
#include "store/library.hpp"
#include "store/library_rebuild.hpp"
#include "base/logger.hpp"
#include "base/paths.hpp"
#include "app/runtime.hpp"
#include "store/library_settings.hpp"
#include "store/settings.hpp"
#include "store/sidecar.hpp"
#include "base/util.hpp"
#include "store/library_vault.hpp"
#include "app/watcher.hpp"
#include "visual/clip.hpp"
#include "ai/ai.hpp"
#include "app/windows.hpp"
#include "capture/capture.hpp"
#include "web/import_link_health.hpp"
#include "sync/app.hpp"
#include "endpoint/clipper.hpp"

namespace startup {

namespace {

constexpr std::string_view kTarget = "Corvane";
constexpr std::string_view kFontMarker = ".fontcards-v2";
constexpr std::string_view kDefaultShortcuts[] = {"CmdOrCtrl+Shift+M", "CmdOrCtrl+Shift+Semicolon"};

std::string text(const fs::path& p) { return util::utf8_lossy(p.native()); }

void remove_all_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Removes the scratch vault unless `keep` is that folder or lies inside it: a
// recorded vault must never be deleted because it was made inside the scratch vault.
void remove_scratch(const fs::path& scratch, const fs::path& keep = {}) {
  if (!keep.empty() && util::lexically_within(scratch, keep)) return;
  remove_all_quietly(scratch);
}

std::string could_not_open(const fs::path& vault, std::string_view error) {
  return fmt::format("Your library at {} could not be opened ({}). Reconnect the drive or choose another location.",
                     text(vault), error);
}

std::string read_only(const fs::path& vault, std::string_view error) {
  return fmt::format("Your library at {} is read-only ({}). Corvane needs to write there. Choose another location.",
                     text(vault), error);
}

// The main window as start-up makes it.
WindowSpec main_window() {
  WindowSpec shape;
  shape.label = "main";
  shape.title = "Corvane";
  shape.width = 1280;
  shape.height = 860;
  return shape;
}

// The saved geometry when it is usable on one of the monitors; else centred at 92 %
// of its screen's work area. Then focus. Failures are ignored.
void place_main_window(App& app, const fs::path& config) {
  if (!app.has_window("main")) return;
  auto saved = library::window_geometry(config);
  bool placed = false;
  if (saved) {
    auto [x, y, w, h] = *saved;
    if (w > 400 && h > 300 && geometry_on_screen(app.monitors(), x, y, w)) {
      double scale = 1.0;
      if (auto g = app.window_geometry("main")) scale = g->scale > 0 ? g->scale : 1.0;
      placed = app.set_window_rect("main", {x * scale, y * scale, w * scale, h * scale}).has_value();
    }
  }
  if (!placed) {
    if (auto work = app.window_work_area("main")) (void)app.set_window_rect("main", paths::center_fill(*work));
  }
  (void)app.focus_window("main");
}

void register_shortcuts(App& app, const fs::path& config) {
  std::vector<std::string> list;
  if (auto saved = library::capture_shortcut(config)) list.push_back(*saved);
  else list.assign(std::begin(kDefaultShortcuts), std::end(kDefaultShortcuts));
  for (const auto& accel : list) {
    if (auto r = app.register_shortcut(accel); !r)
      logger::warn(kTarget, "global shortcut registration failed ({}): {}", accel, r.error());
  }
}

}  // namespace

bool geometry_on_screen(const std::vector<paths::Monitor>& monitors, double x, double y, double width) {
  for (const auto& m : monitors) {
    double s = m.scale > 0 ? m.scale : 1.0;
    double left = m.frame.x / s, top = m.frame.y / s, mw = m.frame.w / s, mh = m.frame.h / s;
    double overlap = std::min(x + width, left + mw) - std::max(x, left);
    if (y >= top - 8 && y < top + mh - 60 && overlap > 200) return true;
  }
  return false;
}

fs::path scratch_vault(const fs::path& config) { return config / "first-run"; }

bool single_instance() {
  auto config = paths::config_dir();
  if (!config) return true;  // start-up reports the folder problem itself
  if (!util::create_dirs(*config, 0700)) return true;
  auto claimed = instance::claim(*config);
  if (!claimed || *claimed) return true;
  instance::ask_present(*config);
  return false;
}

std::expected<VaultChoice, std::string> choose_vault(const fs::path& config) {
  const fs::path scratch = scratch_vault(config);
  VaultChoice c;
  // A recorded path that is missing is refused rather than made: on an unplugged
  // drive the mount point is an empty writable folder, and a silent new vault
  // would appear there.
  std::optional<std::string> missing;
  if (auto recorded = library::read_library_path(config)) {
    remove_scratch(scratch, *recorded);
    c.root = *recorded;
    std::error_code ec;
    if (!fs::is_directory(c.root, ec)) missing = std::strerror(ENOENT);
  } else {
    auto pictures = default_pictures();
    if (!pictures) return std::unexpected(pictures.error());
    fs::path d = *pictures / "Corvane";
    // An installation of the older layout becomes a vault in the default folder,
    // which is recorded whether or not every file made it.
    auto migrated = library::migrate_if_due(config, d);
    if (!migrated) return std::unexpected(migrated.error());
    if (*migrated) {
      c.root = d;
      c.notice = std::move(*migrated);
    } else if (library::is_vault(d)) {
      if (auto r = library::write_library_path(config, d); !r) return std::unexpected(r.error());
      c.root = d;
    } else {
      remove_scratch(scratch);
      c.root = scratch;
      c.first_run = true;
    }
  }

  auto prepared = missing ? std::expected<void, std::string>(std::unexpected(*missing)) : library::ensure_dirs(c.root);
  if (!prepared) {
    logger::error(kTarget, "library {} unavailable: {}", text(c.root), prepared.error());
    c.notice = could_not_open(c.root, prepared.error());
    remove_scratch(scratch, c.root);
    if (auto r = library::ensure_dirs(scratch); !r) return std::unexpected(r.error());
    c.root = scratch;
    c.first_run = true;
  }

  if (!c.first_run) (void)library::register_vault(config, c.root);

  auto catalog = library::db_path(config, c.root);
  if (!catalog) {
    logger::error(kTarget, "library {} is read-only: {}", text(c.root), catalog.error());
    c.notice = read_only(c.root, catalog.error());
    remove_scratch(scratch, c.root);
    if (auto r = library::ensure_dirs(scratch); !r) return std::unexpected(r.error());
    catalog = library::db_path(config, scratch);
    if (!catalog) return std::unexpected(catalog.error());
    c.root = scratch;
    c.first_run = true;
  }
  c.catalog = *catalog;
  return c;
}

std::expected<sql::Connection, std::string> open_catalog(VaultChoice& choice) {
  auto opened = db::open_or_recover(choice.catalog);
  if (!opened) return std::unexpected(opened.error());
  if (opened->notice) choice.notice = merge_notice(choice.notice, *opened->notice);
  return std::move(opened->conn);
}

std::optional<std::string> merge_notice(const std::optional<std::string>& earlier, const std::string& recovery) {
  if (!earlier) return recovery;
  return *earlier + " " + recovery;
}

void reset_font_cards(const DbHandle& db, const fs::path& root) {
  fs::path thumbs = root / "thumbs";
  fs::path marker = thumbs / kFontMarker;
  std::error_code ec;
  if (fs::exists(marker, ec)) return;
  {
    auto conn = db->lock();
    std::vector<std::string> hashes;
    if (auto st = conn->prepare("SELECT hash FROM assets WHERE kind = 'font'")) {
      while (true) {
        auto row = st->step();
        if (!row || !*row) break;
        hashes.push_back(st->column_text(0));
      }
    }
    for (const auto& hash : hashes) {
      // The catalog is also filled from synchronised files: only a proper digest names a file.
      if (!util::is_digest(hash)) continue;
      fs::remove(thumbs::thumb_path(thumbs, hash, "grid"), ec);
      fs::remove(thumbs::thumb_path(thumbs, hash, "preview"), ec);
      if (auto st = conn->prepare("UPDATE assets SET thumb_status = 'pending' WHERE hash = ?1")) {
        st->bind(1, hash);
        (void)st->run();
      }
    }
  }
  (void)util::write_file_atomic(marker, "", {.durable = false});
}

std::expected<void, std::string> setup(App& app) {
  // 1. The configuration folder.
  auto config_dir = paths::config_dir();
  if (!config_dir) return std::unexpected(config_dir.error());
  const fs::path config = *config_dir;
  if (auto r = util::create_dirs(config, 0700); !r) return std::unexpected(r.error());

  // 2. Logging.
  logger::init(config);
  logger::info(kTarget, "Corvane {} starting", paths::kVersion);

  // 3. The main window; later starts ask it to come forward.
  if (auto r = app.create_window(main_window()); !r) return std::unexpected(r.error());
  instance::listen(config, [&app] { app.present_main(); });

  // 4. The vault.
  auto chosen = choose_vault(config);
  if (!chosen) return std::unexpected(chosen.error());
  VaultChoice choice = std::move(*chosen);

  // 5. The page may show the vault's files.
  if (auto r = app.allow_asset_path(choice.root, true); !r)
    logger::warn(kTarget, "asset scope: cannot allow {}: {}", text(choice.root), r.error());

  // 6. A catalog rebuilt from the files takes the live one's place.
  library::adopt_rebuilt(choice.catalog);

  // 7. The catalog, replaced by a fresh one when damaged.
  auto conn = open_catalog(choice);
  if (!conn) return std::unexpected(conn.error());

  // 8. The catalog catches up with the metadata files.
  // A new vault (a restore, a first sync to this machine) may bring tens of
  // thousands of files: the page hears how far the scan is, as for an import.
  std::vector<int64_t> arrivals;
  std::vector<std::string> unbuilt_indexes;
  sidecar::ScanOptions scan_options;
  // A first scan's indexes are built once the window has the library (below).
  scan_options.indexes_to_caller = true;
  scan_options.progress = [&app](uint64_t done, uint64_t total) {
    (void)app.emit("import-progress", {{"done", done}, {"total", total}});
  };
  // The window is up: it keeps painting while the scan runs, and its page's
  // calls for the library wait for the state instead of failing.
  commands::hold_until_started();
  std::expected<sidecar::ScanReport, std::string> report;
  app.run_beside_loop([&] { report = sidecar::scan(*conn, choice.root, scan_options); });
  if (!report) {
    logger::warn(kTarget, "sidecar scan failed: {}", report.error());
  } else {
    arrivals = std::move(report->arrivals);
    unbuilt_indexes = std::move(report->unbuilt_indexes);
    if (report->added + report->updated + report->removed != 0)
      logger::warn(kTarget, "sidecar scan: +{} ~{} -{} ({} collections)", report->added, report->updated,
                   report->removed, report->collections);
  }

  // 9. The shared read-write handle.
  DbHandle db = std::make_shared<db::Db>(std::move(*conn));
  // Text searches follow this connection's changes item by item; without it
  // they read every item's text again after each write.
  if (auto watched = browse::watch_text_changes(*db->lock()); !watched)
    logger::warn(kTarget, "text searches will re-read the library after each change: {}", watched.error());

  // 10. Creation dates of items that have none, before any thread shares the handle.
  library::backfill_dates(*db, choice.root);

  // The catalog work of start-up itself is done before the background passes
  // share the catalog: on a vault that just arrived, the write-all pass holds the
  // lock while it flushes each share of files, and start-up waiting behind it
  // kept the window from its first answer for seconds. The arrivals are looked
  // up now (nothing in between changes what qualifies them) and enriched below.
  const std::vector<watcher::Arrival> found = watcher::select_arrivals(*db->lock(), arrivals);
  reset_font_cards(db, choice.root);

  // The indexes that a first scan left out: built on a thread, so that the page's
  // first calls are answered while they grow (the grid reads through the
  // read-only connection meanwhile, without them). Started before the passes
  // below, which queue behind it for the catalog lock.
  if (!unbuilt_indexes.empty()) {
    std::thread([db, statements = std::move(unbuilt_indexes)] {
      auto conn = db->lock();
      if (auto r = sidecar::build_indexes(*conn, statements); !r)
        logger::warn(kTarget, "catalog indexes not built (the next start builds them): {}", r.error());
    }).detach();
  }

  // 11. Every item and collection file written from the catalog, in the background.
  sidecar::start_write_all_thread(db, choice.root);

  // 12. Changes that reach the vault by other roads come into the catalog; the
  // new items among them go to automatic curation.
  watcher::set_hooks({.inbox_spawn = [](App& a) { (void)inbox::spawn(a); }, .auto_curate = ai::auto_curate});
  watcher::start(db, choice.root, app);

  // 14. Font cards are made anew once per vault (done above, before the passes start).

  // 15. The repair pass remakes missing thumbnails (font cards included).
  import::spawn_reconcile(db, choice.root, app);

  // 18. The main window's place.
  place_main_window(app, config);

  // 19. EXIF facts, then animation flags, for items that have none yet.
  import::spawn_backfills(db, choice.root);

  // Saved links checked once per start, in the background, unless offline.
  import::start_link_sweep(db, app);

  // Text embeddings of the items that have none, in the background; what comes
  // of it (no key, no network) is nobody's concern at start-up.
  runtime::spawn([&app, db, config] { ai::refresh_embeddings(app, db, config); });

  // Transfer files that earlier runs left behind. The walk lists every other
  // run's private folder, which on a busy machine can be thousands: not on the
  // way to the first answer. The thread keeps its own copy of this run's folder:
  // it can outlive the function-local name, which goes when the process ends.
  std::thread([own = util::private_temp_dir()] { import::sweep_transfers(own); }).detach();

  // Articles opened in the detail panel before their pictures were stored get
  // them then, on a thread of their own.
  browse::set_article_media_localiser([](std::shared_ptr<db::Db> handle, std::filesystem::path vault, int64_t id) {
    import::localize_article_media(handle, vault, id);
  });

  // 20. The endpoint token exists from the first start on.
  (void)settings::clip_token(config);

  // 21. The read-only connection.
  auto reader = db::open_reader(choice.catalog);
  if (!reader) return std::unexpected(reader.error());

  // 22. The application state.
  auto state = std::make_shared<AppState>();
  state->db = db;
  state->reader = std::make_shared<db::Reader>(std::move(*reader));
  state->root = choice.root;
  state->config = config;
  *state->notice.lock() = choice.notice;
  state->first_run = choice.first_run;
  state->clip = std::make_shared<clip::ClipCell>();
  app.manage(state);

  // The local endpoint, with the token as it stands now; a new token or port
  // takes effect at the next start.
  // The port is read here: the environment is not read from a thread that
  // another could be changing it under.
  std::thread([db, root = choice.root, token = settings::clip_token(config), port = clipper::clip_port(), &app] {
    clipper::start(db, root, token, app, port);
  }).detach();

  // The sync runner of this vault; never for the scratch vault of a first run.
  if (!choice.first_run) {
    if (auto started = vault_sync::app::start(app, choice.root, config); !started)
      return std::unexpected(started.error());
  }

  // 24. Recent pictures and videos the scan took in get what an import would have given them.
  watcher::enrich(app, db, choice.root, found);

  // 25. Captures start through the capture module. (The clipboard watcher is
  // started by the desktop shell: its thread lives as long as the process, so
  // it needs an App that does too.)
  windows::set_capture_starter([](App& a, const std::string& mode) { capture::do_capture(a, mode); });

  // Captures that arrived while the program was closed; later ones come
  // through the watcher's hook.
  (void)inbox::spawn(app);

  // 27. The global capture shortcuts.
  register_shortcuts(app, config);

  // Calls the page made during the scan run now.
  commands::release_held(app);
  return {};
}

void exit_cleanly(App& app, int code) {
  if (!runtime::stop(kExitGrace)) logger::warn(kTarget, "exit: commands still running after {} ms", kExitGrace.count());
  std::optional<db::Reader::Lock> reader;
  std::optional<db::Db::Lock> writer;
  if (auto state = app.state()) {
    reader.emplace(state->reader->lock());
    state->reader->close(*reader);
    // The last connection to close folds the write-ahead log into the catalog.
    writer.emplace(state->db->lock());
    (*writer)->close();
  }
  util::remove_private_temp_dir();
  logger::info(kTarget, "Corvane exits");
  std::fflush(nullptr);
  std::_Exit(code);
}

nlohmann::ordered_json boot_state(App&, AppState& state) {
  auto pictures = default_pictures();
  fs::path parent = pictures ? *pictures : dirs_pictures();
  nlohmann::ordered_json out;
  out["first_run"] = state.first_run;
  out["default_parent"] = text(parent);
  out["default_name"] = "Corvane";
  out["icloud_parent"] = nullptr;
  if (auto home = paths::home_dir()) {
    fs::path icloud = *home / "Library/Mobile Documents/com~apple~CloudDocs";
    std::error_code ec;
    if (fs::is_directory(icloud, ec)) out["icloud_parent"] = text(icloud);
  }
  return out;
}

}  // namespace startup
