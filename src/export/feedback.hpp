// Feedback to the maker: the message with its window picture (`send_feedback`),
// attachments uploaded under the ticket the service answers, the diagnostics
// record a message may carry, and the scrubbing that keeps secrets and the home
// folder out of everything that leaves.
//
// The support service is outside the system: `base_url` names it, every request
// goes through the `net::corvane` client, and only the answers' members named
// below are read. Staged transfers and clipboard folders live in the process's
// private temporary folder (util::private_temp_dir).
//
// Threads: `send_feedback` and the three upload commands block on the network
// (run them on a task thread); `read_pasteboard` blocks on the companion for at
// most kCompanionLimit. `collect_diagnostics` and `feedback_upload_item` hold the
// read-write catalog lock for one query each, never while reading files or
// sending. Nothing here takes another lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"

namespace feedback {

namespace fs = std::filesystem;

// The texts the user reads.
inline constexpr std::string_view kUnreachable = "Could not reach the server. Check your connection and try again.";
inline constexpr std::string_view kInvalidTicket = "invalid ticket";
inline constexpr std::string_view kInvalidTransfer = "invalid transfer";
inline constexpr std::string_view kGone = "This file is no longer there.";
inline constexpr std::string_view kNotAFile = "Only files can be attached, not folders.";
inline constexpr std::string_view kRefusedFile = "This file can't be attached.";
inline constexpr std::string_view kStagedTooLarge = "This file is over 20 MB.";
inline constexpr std::string_view kNoItem = "This item is no longer in the library.";
inline constexpr std::string_view kNoPaste = "Paste is not available.";
inline constexpr std::string_view kBadPaste = "Could not read the clipboard.";

// The most one attachment may hold: the service refuses more, and an upload is
// read whole into memory.
inline constexpr uint64_t kMaxFileBytes = 20'971'520;  // 20 MiB
// A message is small; a slow service must not keep the form waiting longer.
inline constexpr std::chrono::milliseconds kMessageTimeout{15'000};
// An attachment of 20 MiB on a slow line.
inline constexpr std::chrono::milliseconds kUploadTimeout{120'000};
// The companion reads the clipboard; one that hangs must not hold the command
// thread for ever.
inline constexpr double kCompanionLimit = 20.0;
// Longest staged-transfer token.
inline constexpr size_t kMaxTokenChars = 80;

// --- shared pieces ---------------------------------------------------------------

// CORVANE_SERVICE_URL when set to valid UTF-8 (unchanged, also when empty),
// else the build's default service origin (https, no trailing slash).
std::string base_url();

// The identifier in device_id.txt of `folder`, trimmed; a missing, unreadable
// or blank file gets 32 new lower-case hex digits, written atomically (0600).
// A write failure is ignored (the next call makes another). Never fails.
std::string device_id(const fs::path& folder);

// "NAME VERSION_ID" of /etc/os-release ("Debian GNU/Linux 12"); NAME alone
// without a version; "Linux" when the file has no NAME.
std::string os_version();
// The same from the text of an os-release file (exposed for tests).
std::string os_version_from(std::string_view os_release);

// The architecture this program was built for ("x86_64", "aarch64").
std::string_view build_arch();

// Runs `argv` (argv[0] a path, or a bare name looked up on PATH) without a
// shell, waits at most `seconds`, and answers its standard output as UTF-8
// (invalid bytes replaced), trimmed; nothing when it cannot start or the
// trimmed output is empty. The exit status is not looked at.
std::optional<std::string> command_output(const std::vector<std::string>& argv, double seconds = 10.0);

// True for a ticket of one or more ASCII letters, digits and "-".
bool valid_ticket(std::string_view ticket);

// Form encoding of a query value: unreserved bytes as they are, a space as
// "+", every other byte as %XX.
std::string form_encode(std::string_view value);

// --- scrubbing -------------------------------------------------------------------

// What must never leave in a message: the secret values this installation
// holds and the home folder.
struct Secrets {
  std::vector<std::string> values;  // exact texts replaced wherever they occur
  std::string home;                 // "" = no home replacement
};

// The endpoint token, the AI key and the sync password of the open library
// (those that exist), and HOME when it is set, valid UTF-8, not empty and not "/".
Secrets known_secrets(AppState& state);

// `text` with every secret value, every "user:pass@" of an address, the value
// of every query key naming a token, key, secret, password or auth, and the
// rest of "Bearer …" or "x-corvane-token: …" replaced by "[redacted]"; the home
// folder then becomes "~" wherever it stands as a path.
std::string scrub(std::string_view text, const Secrets& secrets);
// Every text inside `value` (object members and list entries, recursively).
nlohmann::json scrub_json(nlohmann::json value, const Secrets& secrets);

// --- submission --------------------------------------------------------------------

struct FeedbackSent {
  std::string ticket;
  bool email_known = false;
  bool screenshot_sent = false;
};
void to_json(nlohmann::ordered_json& out, const FeedbackSent& s);
void to_json(nlohmann::json& out, const FeedbackSent& s);

// The checks of the title and text: the collapsed title and the trimmed text,
// or the user's text of the first failing check.
std::expected<std::pair<std::string, std::string>, std::string> check_message(std::string_view title,
                                                                              std::string_view message);

// The command. `window_png` takes the main window's picture when asked for
// (the command table passes capture::capture_own_window). Errors: the checks'
// texts, kUnreachable, "Too many messages in a row. Give it a minute and try
// again.", "The server declined this message: {}."
std::expected<FeedbackSent, std::string> send_feedback(AppState& state, const std::string& kind,
                                                       const std::string& title, const std::string& message,
                                                       bool include_screenshot,
                                                       const std::optional<nlohmann::json>& diagnostics,
                                                       const std::function<std::optional<std::string>()>& window_png);

// The address record of the form; no address is ever kept.
nlohmann::json feedback_identity();

// --- attachments -------------------------------------------------------------------

// Sends one attachment under `ticket`. Errors: kInvalidTicket, kUnreachable,
// "Too many uploads in a row. Give it a minute.", "Five files per message at
// most.", "{name} could not be sent."
std::expected<void, std::string> upload(AppState& state, std::string_view ticket, std::string_view name,
                                        std::string bytes);

// The content type of a name by its extension.
std::string mime_for(std::string_view name);

// An absolute path naming a regular file (links followed) with its size.
// Errors: kGone, kNotAFile, kRefusedFile (the configuration folder, ~/.ssh
// and ~/.gnupg hold secrets and are never attached).
std::expected<std::pair<fs::path, uint64_t>, std::string> regular_file(const AppState& state, const fs::path& path);

// The staged transfer file of a token in the private temporary folder, or
// kInvalidTransfer.
std::expected<fs::path, std::string> fb_tmp(std::string_view token);

// The attachment name of a path: its file name, or "file".
std::string attachment_name(const fs::path& path);
// The upload name of an item: `name` plus the stored file's extension unless
// it already ends with it (letter case aside).
std::string item_upload_name(std::string_view name, std::string_view stored_path);

std::expected<void, std::string> feedback_upload_path(AppState& state, const std::string& ticket,
                                                      const std::string& path);
std::expected<void, std::string> feedback_file_begin(const std::string& token);
std::expected<void, std::string> feedback_file_append(const std::string& token, const std::string& data);
std::expected<void, std::string> feedback_upload_file(AppState& state, const std::string& ticket,
                                                      const std::string& token, const std::string& name);
std::expected<void, std::string> feedback_upload_item(AppState& state, const std::string& ticket, int64_t asset_id);
std::expected<nlohmann::ordered_json, std::string> feedback_path_info(AppState& state, const std::string& path);

// The companion program "corvane-share" beside the running executable
// (tests point it elsewhere); nothing when the executable's folder is unknown.
void set_companion_path(std::optional<fs::path> path);
std::optional<fs::path> companion_path();

// Asks the companion for the clipboard's files and image. Errors: kNoPaste,
// kBadPaste, the folder's creation error.
std::expected<nlohmann::ordered_json, std::string> feedback_read_pasteboard();

// --- diagnostics -------------------------------------------------------------------

inline constexpr size_t kPanicLines = 20;
inline constexpr size_t kAppLogLines = 40;

// The record shown in the form and sent with a message, scrubbed.
nlohmann::ordered_json collect_diagnostics(AppState& state);

}  // namespace feedback
