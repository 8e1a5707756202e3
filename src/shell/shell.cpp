// GTK entry: the web contexts and their schemes, the setup hook, global shortcuts.
#include "shell/shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "base/logger.hpp"
#include "capture/clipwatch.hpp"
#include "base/paths.hpp"
#include "store/library_settings.hpp"
#include "shell/asset_scope.hpp"
#include "shell/gtk_app.hpp"
#include "shell/media_relay.hpp"
#include "app/startup.hpp"
#include "app/windows.hpp"
#include "base/util.hpp"

namespace shell {

namespace {

struct SetupRun {
  GtkApp* app;
  Setup setup;
};

}  // namespace

void set_shortcut_handler(std::function<void()> handler) {
  GtkApp& app = gtk_app();
  app.on_gtk([&] {
    app.on_shortcut = std::move(handler);
    return 0;
  });
}

GtkApp& init(int* argc, char*** argv) {
  // Window placement, global shortcuts, clipboard watching and screen capture need X11.
  setenv("GDK_BACKEND", "x11", 1);
  gtk_init(argc, argv);

  auto* app = new GtkApp();  // lives until the process ends
  set_gtk_app(app);
  for (const auto& root : default_asset_roots()) asset_scope().allow(root);

  app->app_context = webkit_web_context_new();
  register_schemes(app->app_context);
  watch_clipboard(*app);
  media_relay::start();
  // Outside pages (the page preview) live apart: no schemes of ours, no channel,
  // nothing stored beside our own page's data.
  app->outside_context = webkit_web_context_new_ephemeral();
  return *app;
}

std::expected<void, std::string> start(App& app, const Setup& setup) {
  // Start-up proper: folders, log, main window and its place, vault, catalog,
  // background work, `AppState`, global shortcuts.
  if (auto ok = setup ? setup(app) : startup::setup(app); !ok) return ok;
  auto state = app.state();
  std::filesystem::path config;
  if (state) {
    config = state->config;
  } else if (auto c = paths::config_dir()) {
    config = *c;
  }
  watch_main_window(app, config);
  // Copied pictures reach the capture bar; started before the menus.
  if (state) clipwatch::start(app, config);
  auto& gtk = static_cast<GtkApp&>(app);
  if (!gtk.on_shortcut) gtk.on_shortcut = [&app] { windows::on_shortcut(app); };
  if (auto ok = install_menu(app, config); !ok) return ok;
  return install_tray(app);
}

void run(int argc, char** argv, Setup setup) {
  GtkApp& app = init(&argc, &argv);
  auto* job = new SetupRun{&app, std::move(setup)};
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer data) -> gboolean {
        auto* run = static_cast<SetupRun*>(data);
        if (auto ok = start(*run->app, run->setup); !ok) paths::fatal(fmt::format("setup failed: {}", ok.error()));
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<SetupRun*>(data); });
  // A signal to end, like the main window's closing, leaves the loop and exits
  // the way Quit does.
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(sig, [](gpointer) -> gboolean {
      if (gtk_main_level() > 0) gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, nullptr);
  gtk_main();
  app.finish(0);
}

}  // namespace shell
