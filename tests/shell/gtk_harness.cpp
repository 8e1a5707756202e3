// See gtk_harness.hpp.
#include "gtk_harness.hpp"

#include "app/app.hpp"
#include "store/db.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <thread>

namespace harness {

// Xvfb picks a free display number itself and writes it to a pipe
// (-displayfd): several tests start servers at the same time, and when each
// picked a number by looking for a free one first, two could pick the same, the
// second server fail and its test talk to the first one's display.
void ensure_display() {
  // A display that is already set is used as it is. Success below sets the variable too, so later
  // calls return here.
  const char* d = std::getenv("DISPLAY");
  if (d && *d) return;
  for (int attempt = 0; attempt < 5; ++attempt) {
    int fds[2];
    if (pipe(fds) != 0) continue;
    pid_t pid = fork();
    if (pid == 0) {
      // The server ends with the test process, after everything that still talks to it.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::close(fds[0]);
      // Only standard output and error are silenced; the display number travels through the pipe,
      // which stays open.
      int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) {
        dup2(devnull, 1);
        dup2(devnull, 2);
      }
      // Descriptors made by pipe() survive exec, so the server can be told the write end by its
      // number.
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      // Reached only if Xvfb could not be started. _exit skips the exit handlers and stdio buffers
      // inherited from the test process, which must not run or be written twice.
      _exit(127);
    }
    ::close(fds[1]);
    // The number comes once the server listens; nothing comes if it fails.
    std::string number;
    char c;
    for (;;) {
      struct pollfd p{fds[0], POLLIN, 0};
      // The loop ends at the newline, after 10 s without a byte, or at end of file. The last works
      // because the parent closed its own write end: when the server dies no writer is left, and
      // the read returns 0 instead of blocking.
      if (poll(&p, 1, 10'000) <= 0 || ::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    if (pid < 0 || number.empty()) {
      if (pid > 0) {
        // A server that gave no number is killed and reaped before the next attempt, so that
        // neither it nor a zombie stays behind.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
      continue;
    }
    // Xvfb has no GL window for WebKit's GL video sink, whose frames stay black.
    setenv("WEBKIT_GST_DISABLE_GL_SINK", "1", 1);
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return;
  }
}

shell::GtkApp& start_shell() {
  // The static is initialised by the first call only, so GTK is set up once per process and all
  // tests in it share one application.
  static shell::GtkApp* app = [] {
    ensure_display();
    // Both variables must be set before shell::init, as GTK looks at them while starting; they
    // keep it off the accessibility bus.
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GTK_A11Y", "none", 1);
    int argc = 1;
    // The name and the argument array are static, so pointers to them stay valid after this lambda
    // has returned.
    static char name[] = "shell-test";
    static char* args[] = {name, nullptr};
    char** argv = args;
    return &shell::init(&argc, &argv);
  }();
  return *app;
}

void manage_first_run_state(shell::GtkApp& app, const std::filesystem::path& tmp) {
  // The first state wins: if the application has one already, the call does nothing and tmp is
  // ignored.
  if (app.state()) return;
  auto state = std::make_shared<AppState>();
  state->config = tmp / "config";
  state->root = tmp / "vault";
  state->first_run = true;
  std::filesystem::create_directories(state->config);
  const std::filesystem::path catalog = state->config / "catalog.db";
  auto conn = db::open(catalog);
  // Without a catalog there is no state to run on, so the whole test process ends with a message.
  if (!conn) {
    std::fprintf(stderr, "harness: the catalog cannot be opened: %s\n", conn.error().c_str());
    std::abort();
  }
  auto reader = db::open_reader(catalog);
  if (!reader) {
    std::fprintf(stderr, "harness: the catalog cannot be read: %s\n", reader.error().c_str());
    std::abort();
  }
  state->db = std::make_shared<db::Db>(std::move(*conn));
  state->reader = std::make_shared<db::Reader>(std::move(*reader));
  // The state is handed over last, once both the connection and the reader are in it.
  app.manage(state);
}

// The condition is asked before the clock, so one that already holds returns true without turning
// the loop. Time is checked only between iterations, so a slow callback can overrun the limit.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // The iteration does not block, as a blocking one could sleep past the deadline when no event
    // comes. The pause of 2 ms is taken only when nothing was dispatched, so a backlog is worked
    // off without delay and an idle wait does not burn the processor.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void pump_for(std::chrono::milliseconds time) {
  auto end = std::chrono::steady_clock::now() + time;
  // The extra second keeps the limit of pump_until behind the condition's own end, so the wait
  // normally ends through the condition.
  pump_until([&] { return std::chrono::steady_clock::now() > end; }, time + std::chrono::seconds(1));
}

// The body runs as the body of an async function: it may use await and must use return to give a
// value. WebKit answers through the main loop, so the call pumps it until the callback has stored
// the result.
nlohmann::json run_js(shell::GtkApp& app, const std::string& label, const std::string& body,
                      std::chrono::milliseconds timeout) {
  shell::WindowEntry* w = app.find(label);
  if (!w) return {{"exception", "no window " + label}};
  struct Result {
    bool done = false;
    nlohmann::json value;
  } result;
  webkit_web_view_call_async_javascript_function(
      w->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Result*>(data);
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        // No value means that the script threw, its promise was rejected or the call itself
        // failed.
        if (!v) {
          r->value = {{"exception", err ? err->message : "unknown"}};
          if (err) g_error_free(err);
        } else {
          char* json = jsc_value_to_json(v, 0);
          // Parsing is told not to throw, since an exception must not pass through the C code that
          // called back. A value with no JSON form becomes null.
          r->value = json ? nlohmann::json::parse(json, nullptr, false) : nlohmann::json();
          g_free(json);
          g_object_unref(v);
        }
        r->done = true;
      },
      &result);
  // A timeout has the same shape as a script error, so callers need to look for one key only.
  if (!pump_until([&] { return result.done; }, timeout)) return {{"exception", "timed out"}};
  return result.value;
}

// Two waits in a row, each with its own time limit: first for the load to end, then for the page's
// script to have put something into its root element.
bool wait_for_page(shell::GtkApp& app, const std::string& label, bool settled) {
  return pump_until([&] {
    shell::WindowEntry* w = app.find(label);
    return w && !webkit_web_view_is_loading(w->view);
  }) && pump_until([&] {
    // Content, and when asked past the page's own "starting" state.
    auto r = run_js(app, label,
                    std::string("const root = document.getElementById('root');"
                                "return !!root && root.childElementCount > 0") +
                        (settled ? " && !document.querySelector('[data-state=starting]');" : ";"));
    // An error object is not equal to true, so a script that fails early simply leads to another
    // try.
    return r == true;
  });
}

namespace {

// The page's visible snapshot, or null.
cairo_surface_t* snapshot(shell::GtkApp& app, const std::string& label) {
  shell::WindowEntry* w = app.find(label);
  if (!w) return nullptr;
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } shot;
  webkit_web_view_get_snapshot(
      w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<Shot*>(data);
        // The error is not asked for: a failed snapshot leaves the surface null, which callers
        // treat as no picture. Otherwise the caller owns the surface and must destroy it.
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        s->done = true;
      },
      &shot);
  if (!pump_until([&] { return shot.done; })) return nullptr;
  // Cairo requires a flush before the pixels are read directly.
  if (shot.surface) cairo_surface_flush(shot.surface);
  return shot.surface;
}

}  // namespace

bool snapshot_has_content(shell::GtkApp& app, const std::string& label) {
  cairo_surface_t* surface = snapshot(app, label);
  if (!surface) return false;
  if (const char* out = std::getenv("CORVANE_TEST_SNAPSHOT")) cairo_surface_write_to_png(surface, out);
  int width = cairo_image_surface_get_width(surface);
  int height = cairo_image_surface_get_height(surface);
  int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  bool varied = false;
  if (data && width > 0 && height > 0) {
    // The first pixel is the reference: a page in one flat colour equals it everywhere and counts
    // as empty. Only every third row and column is looked at, so a detail between these points can
    // be missed.
    uint32_t first = *reinterpret_cast<const uint32_t*>(data);
    for (int y = 0; y < height && !varied; y += 3)
      for (int x = 0; x < width; x += 3)
        if (*reinterpret_cast<const uint32_t*>(data + y * stride + x * 4) != first) {
          // This break leaves only the inner loop; the flag in the outer condition ends the other.
          varied = true;
          break;
        }
  }
  cairo_surface_destroy(surface);
  return varied;
}

bool save_snapshot(shell::GtkApp& app, const std::string& label, const std::string& path) {
  cairo_surface_t* surface = snapshot(app, label);
  if (!surface) return false;
  // The outcome is kept in a variable so that the surface can be freed on success and failure
  // alike.
  bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

}  // namespace harness
