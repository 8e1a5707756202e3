// The application shell's small commands: the vault folder, the pending import,
// the capture and clipboard switches, the start-up notice, opening links and
// showing files, the probe results of the test mode, and the screen-capture
// permission (X11 has none to ask for).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/app.hpp"

namespace shellcmd {

// The vault folder in use as text (invalid UTF-8 replaced).
std::string library_location(AppState& state);
std::string library_root(AppState& state);
// Records `path` as the import the next page start picks up; a write failure is ignored.
void set_pending_import(AppState& state, std::string path);

bool capture_permission_status();
bool capture_permission_request();
void dev_log(std::string line);

bool get_capture_keep_visible(AppState& state);
bool get_clip_watch(AppState& state);
std::string get_capture_shortcut(AppState& state);
void set_clip_watch(AppState& state, bool on);
void set_capture_keep_visible(AppState& state, bool keep);

// The start-up notice, once; null afterwards.
std::optional<std::string> take_notice(AppState& state);

// The address `open_external` would open: trimmed, parsed as an absolute URL and
// serialised. Errors: "This is not a web address.", "Only web links can be opened.".
std::expected<std::string, std::string> checked_link(std::string_view url);
// Opens a web address in the browser, or, given an absolute path, the stored
// original of a PDF item of the open vault in the default application (as its
// file:// address). A path is taken only when its canonical form is a regular
// file inside the vault that the catalog names as a PDF item's file; any other
// path answers "This is not a web address.". Takes the read-write connection's
// lock for one query.
std::expected<void, std::string> open_external(App& app, AppState& state, std::string url);
// Shows an absolute path in the file manager (as a file:// URI, never as an argument).
std::expected<void, std::string> reveal_in_finder(App& app, std::string path);
// "file://" + the path with every byte outside the unreserved set and "/" percent-encoded.
std::string file_uri(std::string_view absolute_path);

void qa_result(uint64_t id, bool ok, std::string value);

// Ends the process and starts it again on the same command line (see paths::relaunch).
[[noreturn]] void relaunch_app(App& app);

}  // namespace shellcmd

namespace qa {
// Probe id -> (ok, value); written by `qa_result`, kept in memory only.
std::map<uint64_t, std::pair<bool, std::string>> results();
}  // namespace qa
