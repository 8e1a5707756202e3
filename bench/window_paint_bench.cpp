// The main window in the real desktop shell (GTK and WebKitGTK under Xvfb, not
// the test bridge in Chromium) over a generated 100,000-item library, the same
// library as bench/grid_paint.mjs measures through the bridge. Each start is a
// child process running the shell with the real start-up; the page reports:
//   - when the grid's first cells were painted, from the navigation's start and
//     from the process's start, and when the whole grid was in;
//   - where that time went: the grid answer's head and rest as the page read
//     them from the app scheme;
//   - a scroll through the whole grid, one step per animation frame, each step
//     beyond the grid's margin of built cells: its longest frame, p95 and the
//     frames over the goal, and the CPU time a frame cost the page's thread, the
//     web process's other threads (compositing; under Xvfb, GL in software) and
//     the shell process;
//   - for reference, the same window scrolled 10 px a frame, where almost no
//     frame builds a cell: what a frame costs the window and its compositing
//     alone on this machine, beside which the grid's figures read.
// Goals as through the bridge: first paint under 1.5 s, no frame over 50 ms.
// A goal missed is marked, never fatal; a start that fails to drive is.
//
//   window_paint_bench [BUILD_DIR]
// CORVANE_BENCH_ITEMS changes the number of items (default 100,000),
// CORVANE_PAINT_STARTS the number of starts (default 3), CORVANE_BENCH_STEP the
// grid scroll's step in pixels (default as bench/grid_paint.mjs).
#include <signal.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../tests/shell/gtk_harness.hpp"
#include "app/startup.hpp"
#include "shell/gtk_app.hpp"
#include "shell/shell.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr double kGoalPaintMs = 1500;
constexpr double kGoalFrameMs = 50;

// Marks the frame that first painted grid cells and the one that painted the
// whole grid (no longer busy), from the navigation's start: the frame after the
// one that lays the cells out has painted them.
constexpr const char* kPaintProbe = R"JS(
(() => {
  // When the page sent its commands and read their answers from the app scheme.
  window.__sent = [];
  window.__reads = [];
  try {
    const h = window.webkit.messageHandlers.invoke;
    const post = h.postMessage.bind(h);
    h.postMessage = (text) => {
      const sent = { cmd: /^{"cmd":"([^"]*)"/.exec(String(text))?.[1] ?? "", at: performance.now() };
      window.__sent.push(sent);
      return post(text).then((n) => ((sent.answered = performance.now()), n));
    };
  } catch {}
  const fetch0 = window.fetch.bind(window);
  window.fetch = async (url, ...rest) => {
    if (!String(url).includes("/__reply/")) return fetch0(url, ...rest);
    const read = { name: String(url).replace(/^.*\/__reply\//, ""), start: performance.now() };
    window.__reads.push(read);
    const r = await fetch0(url, ...rest);
    read.first = performance.now();
    const body = r.arrayBuffer.bind(r);
    r.arrayBuffer = async () => {
      const b = await body();
      read.end = performance.now();
      read.bytes = b.byteLength;
      return b;
    };
    return r;
  };
  const painted = (key) => requestAnimationFrame(() => requestAnimationFrame(() => (window[key] = performance.now())));
  let seen = false;
  const obs = new MutationObserver(() => {
    if (!document.querySelector('[data-qa="cell"]')) return;
    if (!seen) { seen = true; painted("__firstCellPaint"); }
    if (document.querySelector('[data-qa="grid"][data-busy="0"]')) { obs.disconnect(); painted("__wholeGridPaint"); }
  });
  document.addEventListener("DOMContentLoaded", () =>
    obs.observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ["data-busy"] }));
})();
)JS";

constexpr const char* kGrid = R"JS(
  for (const end = Date.now() + 120000; !(window.__wholeGridPaint && document.querySelector('[data-qa="grid"][data-busy="0"] [data-qa="cell"]'));) {
    if (Date.now() > end) throw new Error("timed out: grid");
    await new Promise((r) => setTimeout(r, 25));
  }
  const grid = window.__sent.find((s) => s.cmd === "search_assets");
  const replies = window.__reads.filter((r) => r.bytes > 0);
  return { first: window.__firstCellPaint, whole: window.__wholeGridPaint, origin: performance.timeOrigin,
           cells: document.querySelectorAll('[data-qa="cell"]').length,
           count: document.querySelector('[data-qa="count-line"]')?.textContent ?? "",
           sent: grid ? grid.at : null, answered: grid?.answered ?? null, boot: window.__sent[0]?.at ?? null, replies,
           slow: window.__sent.filter((s) => s.answered - s.at > 300).map((s) => `${s.cmd} ${s.at.toFixed(0)}..${s.answered.toFixed(0)}`) };)JS";

// A scroll from the top, one step of `step` px per animation frame (0: a step
// that passes the whole grid in about 1,500 frames, 2,000 px at least), until
// the end or `most` frames.
std::string scroll_script(int step, int most) {
  return fmt::format(R"JS(
  const el = document.querySelector('[data-qa="grid-scroll"]');
  el.scrollTop = 0;
  await new Promise((r) => setTimeout(r, 500));
  const px = {} || Math.max(2000, Math.ceil(el.scrollHeight / 1500));
  const frames = [];
  const sentBefore = (window.__sent ?? []).length;
  const sentAt = [];
  let maxCells = 0;
  await new Promise((resolve) => {{
    let last = 0;
    const tick = (now) => {{
      if (last) frames.push(now - last);
      last = now;
      while (sentBefore + sentAt.length < (window.__sent ?? []).length)
        sentAt.push(`${{window.__sent[sentBefore + sentAt.length].cmd}}@${{frames.length}}`);
      maxCells = Math.max(maxCells, document.querySelectorAll('[data-qa="cell"]').length);
      if (frames.length >= {} || el.scrollTop + el.clientHeight >= el.scrollHeight - 1) return resolve();
      el.scrollTop += px;
      requestAnimationFrame(tick);
    }};
    requestAnimationFrame(() => requestAnimationFrame(tick));
  }});
  if (!(el.scrollTop > 0)) throw new Error("the grid did not scroll");
  return {{ frames: frames.slice(1), height: el.scrollHeight, px, maxCells, sent: sentAt }};)JS",
                     step, most);
}

// CPU time in ms, from /proc, of the threads of this process and of the web
// processes it started: the page's own thread (the web process's first), the web
// process's other threads, and this process.
struct Cpu {
  double page = 0, web_other = 0, shell = 0;
};

double ticks_ms(const fs::path& stat) {
  std::ifstream in(stat);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 0; i < 13 && fields >> f; ++i)
    if (i >= 11) ticks += std::atof(f.c_str());  // utime, stime
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

Cpu cpu_now() {
  Cpu c;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    c.shell += ticks_ms(task.path() / "stat");
    std::ifstream kids(task.path() / "children");
    for (std::string pid; kids >> pid;) {
      std::ifstream comm_in(fs::path("/proc") / pid / "comm");
      std::string comm;
      std::getline(comm_in, comm);
      if (!comm.starts_with("WebKitWebProces")) continue;
      std::error_code ec2;
      for (const auto& t : fs::directory_iterator(fs::path("/proc") / pid / "task", ec2))
        (t.path().filename() == pid ? c.page : c.web_other) += ticks_ms(t.path() / "stat");
    }
  }
  return c;
}

// Runs a scroll and adds what it cost in CPU time.
Json measured_scroll(shell::GtkApp& app, int step, int most) {
  const Cpu before = cpu_now();
  Json out = harness::run_js(app, "main", scroll_script(step, most), 600s);
  const Cpu after = cpu_now();
  if (!out.contains("exception"))
    out["cpu"] = {{"page", after.page - before.page},
                  {"web_other", after.web_other - before.web_other},
                  {"shell", after.shell - before.shell}};
  return out;
}

[[noreturn]] void child(int fd, const fs::path& config, const fs::path& home) {
  setenv("HOME", home.c_str(), 1);
  setenv("CORVANE_CONFIG_DIR", config.c_str(), 1);
  setenv("CORVANE_OFFLINE", "1", 1);
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_CACHE_HOME");
  if (!startup::single_instance()) _exit(3);
  auto setup = [fd](App& app) -> std::expected<void, std::string> {
    auto& gtk = static_cast<shell::GtkApp&>(app);
    gtk.extra_page_script = kPaintProbe;
    auto ok = startup::setup(app);
    if (!ok) return ok;
    struct Job {
      shell::GtkApp* app;
      int fd;
    };
    g_timeout_add_full(G_PRIORITY_DEFAULT, 0, [](gpointer data) -> gboolean {
      auto* job = static_cast<Job*>(data);
      Json out;
      if (!harness::wait_for_page(*job->app, "main", true)) {
        out = {{"error", "the page did not load"}};
      } else {
        Json grid = harness::run_js(*job->app, "main", kGrid, 150s);
        const char* step = std::getenv("CORVANE_BENCH_STEP");
        Json scroll = grid.contains("exception") ? Json() : measured_scroll(*job->app, step ? std::atoi(step) : 0, 100000);
        Json quiet = scroll.contains("exception") || grid.contains("exception") ? Json()
                                                                                 : measured_scroll(*job->app, 10, 300);
        out = {{"grid", grid}, {"scroll", scroll}, {"quiet", quiet}};
        if (grid.contains("exception")) out["error"] = "grid: " + grid["exception"].dump();
        else if (scroll.contains("exception")) out["error"] = "scroll: " + scroll["exception"].dump();
        else if (quiet.contains("exception")) out["error"] = "reference scroll: " + quiet["exception"].dump();
      }
      std::string line = out.dump() + "\n";
      for (size_t at = 0; at < line.size();) {
        ssize_t n = ::write(job->fd, line.data() + at, line.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      ::close(job->fd);
      return G_SOURCE_REMOVE;
    }, new Job{&gtk, fd}, [](gpointer data) { delete static_cast<Job*>(data); });
    return {};
  };
  static char name[] = "corvane";
  static char* args[] = {name, nullptr};
  shell::run(1, args, setup);
}

std::optional<std::string> read_line(int fd, std::chrono::seconds timeout) {
  std::string text;
  auto end = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (std::chrono::steady_clock::now() < end) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv{1, 0};
    if (select(fd + 1, &set, nullptr, nullptr, &tv) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.find('\n') != std::string::npos) return text;
  }
  return std::nullopt;
}

void reap(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 400; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(50'000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

std::string run_text(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

double nth(std::vector<double> v, double at) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(at * static_cast<double>(v.size())))];
}

const char* mark(bool ok) { return ok ? "" : "  [goal missed]"; }

// Which frames were over the goal, and how long: whether they come at a steady
// beat (a collector, a timer) or cluster (another process taking the cores).
// And the commands the page sent meanwhile, at the frame they were sent in.
void print_long_frames(const std::vector<double>& frames, const Json& scroll) {
  std::string list;
  for (size_t i = 0; i < frames.size(); ++i)
    if (frames[i] > kGoalFrameMs) list += fmt::format("{}{}: {:.0f}", list.empty() ? "" : ", ", i, frames[i]);
  if (!list.empty()) fmt::print("    frames over the goal (index: ms): {}\n", list);
  std::string sent;
  if (scroll.contains("sent"))
    for (const Json& c : scroll["sent"]) sent += (sent.empty() ? "" : ", ") + c.get<std::string>();
  if (!sent.empty()) fmt::print("    commands sent during it (command@frame): {}\n", sent);
}

void print_cpu(const Json& scroll, size_t frames) {
  if (!scroll.contains("cpu") || frames == 0) return;
  const Json& c = scroll["cpu"];
  const double n = static_cast<double>(frames);
  fmt::print("    CPU time a frame: the page's thread {:.1f} ms, the web process's other threads {:.1f} ms, "
             "the shell process {:.1f} ms\n",
             c.value("page", 0.0) / n, c.value("web_other", 0.0) / n, c.value("shell", 0.0) / n);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path build = fs::absolute(argc > 1 ? argv[1] : "build");
  const int items = std::getenv("CORVANE_BENCH_ITEMS") ? std::atoi(std::getenv("CORVANE_BENCH_ITEMS")) : 100000;
  const int starts = std::getenv("CORVANE_PAINT_STARTS") ? std::max(1, std::atoi(std::getenv("CORVANE_PAINT_STARTS"))) : 3;

  auto t0 = std::chrono::steady_clock::now();
  std::string made = run_text(fmt::format("node {} {} {}", quote(CORVANE_SOURCE_DIR "/tests/e2e/make_vault.mjs"),
                                          quote(build.string()), items));
  Json lib = Json::parse(made.substr(std::min(made.size(), made.rfind("\n{") == std::string::npos ? 0 : made.rfind("\n{") + 1)),
                         nullptr, false);
  if (!lib.is_object() || !lib.contains("tmp")) {
    fmt::print(stderr, "the library was not made: {}\n", made);
    return 1;
  }
  fmt::print("library: {} items generated in {:.0f} s\n", items,
             std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());

  harness::ensure_display();
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GTK_A11Y", "none", 1);

  int status = 0;
  std::vector<double> paints, longest;
  for (int i = 1; i <= starts; ++i) {
    int fds[2];
    if (pipe(fds) != 0) return 2;
    std::fflush(stdout);
    auto started = std::chrono::system_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      ::close(fds[0]);
      child(fds[1], lib["config"].get<std::string>(), lib["home"].get<std::string>());
    }
    ::close(fds[1]);
    auto line = read_line(fds[0], 900s);
    ::close(fds[0]);
    reap(pid);
    Json r = line ? Json::parse(*line, nullptr, false) : Json();
    if (!r.is_object() || r.contains("error")) {
      fmt::print("start {}: FAILED: {}\n", i, r.is_object() ? r["error"].dump() : "no report from the window");
      status = 1;
      continue;
    }
    const Json& g = r["grid"];
    const double first = g.value("first", 0.0), whole = g.value("whole", 0.0);
    const double from_start =
        g.value("origin", 0.0) - std::chrono::duration<double, std::milli>(started.time_since_epoch()).count() + first;
    paints.push_back(first);
    fmt::print("start {}: first grid paint {:.0f} ms after navigation (goal < {:.0f} ms, {:.0f} % of goal{}), "
               "{:.0f} ms after the process started; the whole grid at {:.0f} ms; {} cells; {}\n",
               i, first, kGoalPaintMs, first / kGoalPaintMs * 100, mark(first < kGoalPaintMs), from_start, whole,
               g.value("cells", 0), g.value("count", ""));
    // Where the time went: the page's first command, the grid query, and the
    // reads of long answers (the grid's head, then its rest) from the app scheme.
    if (g["boot"].is_number() && g["sent"].is_number())
      fmt::print("  first command sent at {:.0f} ms, grid query at {:.0f} ms, its answer ready at {:.0f} ms\n",
                 g["boot"].get<double>(), g["sent"].get<double>(), g.value("answered", 0.0));
    if (g["slow"].is_array() && !g["slow"].empty()) {
      std::string slow;
      for (const Json& s : g["slow"]) slow += (slow.empty() ? "" : ", ") + s.get<std::string>();
      fmt::print("  commands answered after more than 300 ms (sent..answered, ms): {}\n", slow);
    }
    for (const Json& read : g["replies"])
      if (read.value("bytes", 0.0) >= 100000)
        fmt::print("  answer read {}: asked at {:.0f} ms, began at {:.0f} ms, in at {:.0f} ms ({:.1f} MB)\n",
                   read.value("name", ""), read.value("start", 0.0), read.value("first", 0.0),
                   read.value("end", 0.0), read.value("bytes", 0.0) / 1e6);
    const Json& s = r["scroll"];
    std::vector<double> frames = s["frames"].get<std::vector<double>>();
    const double worst = frames.empty() ? 0 : *std::max_element(frames.begin(), frames.end());
    longest.push_back(worst);
    const auto over = std::count_if(frames.begin(), frames.end(), [](double f) { return f > kGoalFrameMs; });
    fmt::print("  scroll: {} frames over {:.0f} px at {} px a frame; longest frame {:.1f} ms (goal <= {:.0f} ms, "
               "{:.0f} % of goal{}), p95 {:.1f} ms, {} frames over {:.0f} ms; at most {} cells in the page\n",
               frames.size(), s.value("height", 0.0), s.value("px", 0), worst, kGoalFrameMs,
               worst / kGoalFrameMs * 100, mark(worst <= kGoalFrameMs), nth(frames, 0.95), over, kGoalFrameMs,
               s.value("maxCells", 0));
    print_cpu(s, frames.size());
    print_long_frames(frames, s);
    const Json& q = r["quiet"];
    std::vector<double> qf = q["frames"].get<std::vector<double>>();
    fmt::print("  reference, the same window at 10 px a frame (almost no cell built): {} frames; longest frame "
               "{:.1f} ms, p95 {:.1f} ms, median {:.1f} ms, {} frames over {:.0f} ms\n",
               qf.size(), qf.empty() ? 0 : *std::max_element(qf.begin(), qf.end()), nth(qf, 0.95), nth(qf, 0.5),
               std::count_if(qf.begin(), qf.end(), [](double f) { return f > kGoalFrameMs; }), kGoalFrameMs);
    print_cpu(q, qf.size());
    print_long_frames(qf, q);
  }
  if (!paints.empty())
    fmt::print("first grid paint: median {:.0f} ms, worst {:.0f} ms (goal < {:.0f} ms){}\n", nth(paints, 0.5),
               nth(paints, 1), kGoalPaintMs, mark(nth(paints, 1) < kGoalPaintMs));
  if (!longest.empty())
    fmt::print("longest scroll frame: median of starts {:.1f} ms, worst {:.1f} ms (goal <= {:.0f} ms){}\n",
               nth(longest, 0.5), nth(longest, 1), kGoalFrameMs, mark(nth(longest, 1) <= kGoalFrameMs));
  std::error_code ec;
  fs::remove_all(lib["tmp"].get<std::string>(), ec);
  return status;
}
