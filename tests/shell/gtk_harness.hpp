// Drives the real GTK shell inside a test: a private Xvfb display, the shell's
// contexts and App, and helpers that pump the GTK loop until a condition holds
// or a page script answers.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/gtk_app.hpp"
#include "shell/shell.hpp"

namespace harness {

// Starts Xvfb on a free display unless the process already has one; the server
// ends with the process.
void ensure_display();

// Starts Xvfb on a free display (unless the test already has one) and the shell.
// Once per process.
shell::GtkApp& start_shell();

// Gives `app` a first-run state (configuration and vault under `tmp`) with an
// empty catalog and its read-only connection, unless it has a state already:
// the page's start-up calls (counts, tags, formats) read the catalog as in the
// application. Once per process, as the shell.
void manage_first_run_state(shell::GtkApp& app, const std::filesystem::path& tmp);

// Pumps the GTK loop until `done` answers true or `timeout` passes.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(60));
void pump_for(std::chrono::milliseconds time);

// Waits until the window's page has loaded and its root element has content;
// `settled`: also until the page has left its "starting" state.
bool wait_for_page(shell::GtkApp& app, const std::string& label, bool settled = false);

// Runs the body of an async JavaScript function in the window's page and answers
// its result as JSON, or {"exception": text} when it threw.
nlohmann::json run_js(shell::GtkApp& app, const std::string& label, const std::string& body,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The page's snapshot: whether it shows more than one colour.
bool snapshot_has_content(shell::GtkApp& app, const std::string& label);
// Writes the page's visible snapshot as a PNG file; false when none was taken.
bool save_snapshot(shell::GtkApp& app, const std::string& label, const std::string& path);

// A statement for `run_js` bodies: polls until `expr` holds, two minutes at most,
// then throws "timed out: <what>".
inline std::string until(const std::string& expr, const std::string& what) {
  return "for (const end = Date.now() + 120000; !(" + expr + ");) {" + "  if (Date.now() > end) throw new Error('timed out: " +
         what + "');" + "  await new Promise((r) => setTimeout(r, 25));" + "}";
}

// The page's element with this `data-qa` mark, as an expression.
inline std::string q(const std::string& qa) { return "document.querySelector('[data-qa=\"" + qa + "\"]')"; }

}  // namespace harness
