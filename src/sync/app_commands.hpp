// The front end's sync commands, on the process's runner (app.hpp): status,
// pause, a pass now, allowing deletions, disconnect; the connection check and
// the setup of a server (test, connect, adopt, second address); the servers the
// companion finds on the local network and the pairing code for the phone.
//
// Every command that acts on the open library answers "Open a library first."
// while no runner exists. Functions named after a command take the runner the
// command uses, so that tests can run them on a runner of their own; the
// command table passes `runner()`.
//
// Threads: any. The status commands only take the runner's short locks; the
// setup commands, discovery and the pairing code block on the network or on
// the companion program and belong on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sync/app.hpp"

namespace vault_sync::app {

inline constexpr std::string_view kNoLibrary = "Open a library first.";
inline constexpr std::string_view kSyncOff = "Sync is off.";

// --- status commands ------------------------------------------------------------------

SyncStatus sync_status(Runner* r);
// Error: kNoLibrary, kSyncOff, or the settings file's write error.
std::expected<SyncStatus, std::string> sync_pause(Runner* r, bool paused);
std::expected<void, std::string> sync_now(Runner* r);
std::expected<void, std::string> sync_allow_deletes(Runner* r);
// Forgets the settings, the password and the state file; answers "off". A
// keyring that cannot delete the item is logged and does not fail the command.
std::expected<SyncStatus, std::string> sync_disconnect(Runner* r);

// --- connection check and setup ---------------------------------------------------------

struct CertInfo {
  std::string sha256;   // 64 lower-case hex digits of the DER bytes' SHA-256
  std::string subject;  // the subject's common name, else its one-line form; "" when unreadable
};

// The answer of a successful check.
struct SyncProbe {
  std::string message;
  std::optional<std::string> adopt;  // the server library's name, offered for adoption
  std::optional<CertInfo> certificate;
};
void to_json(nlohmann::ordered_json& out, const SyncProbe& p);
void to_json(nlohmann::json& out, const SyncProbe& p);

CertInfo cert_info(std::string_view der);
// A new Config from the setup form: user trimmed, name trimmed or made from the
// address's host, paused false, no second address.
Config config_for(std::string_view url, std::string_view user, std::string_view name, std::optional<std::string> pin);
// No file under "originals/", "meta/" or "collections/".
bool library_empty(const fs::path& folder);

// The check of an address for the runner's library; `url` and `user` trimmed.
std::expected<SyncProbe, std::string> probe(const Runner& r, std::string_view url, std::string_view user,
                                            std::string_view password, std::optional<std::string_view> pin);

std::expected<SyncProbe, std::string> sync_test(Runner* r, std::string_view url, std::string_view user,
                                                std::string_view password, std::optional<std::string> pin);
// Stores the password in the keyring ("Could not save the password in the
// keyring: {}"), the Config, forgets the state file, publishes and asks for a pass.
std::expected<SyncStatus, std::string> sync_connect(Runner* r, std::string_view url, std::string_view user,
                                                    std::string_view password, std::string_view name,
                                                    std::optional<std::string> pin);
// Takes over the library on the server: its vault.json replaces ours, then
// `relaunch` runs (it does not return in the application).
std::expected<void, std::string> sync_adopt(Runner* r, std::string_view url, std::string_view user,
                                            std::string_view password, std::string_view name,
                                            std::optional<std::string> pin, const std::function<void()>& relaunch);
// Checks, and with `save` (absent = true) stores, the second address.
std::expected<std::string, std::string> sync_set_remote(Runner* r, std::string_view url, std::optional<bool> save);

// "Could not save the password in the keyring: {}".
std::expected<void, std::string> set_password(std::string_view account, std::string_view password);

// --- discovery and pairing ----------------------------------------------------------------

struct FoundServer {
  std::string kind, name, host, port, model;
  bool operator==(const FoundServer&) const = default;
};
void to_json(nlohmann::ordered_json& out, const FoundServer& s);
void to_json(nlohmann::json& out, const FoundServer& s);

// "corvane-share" beside the running executable; nothing when that is unknown.
std::optional<fs::path> companion_path();

// The lines of the companion's output that are objects with the five text keys.
std::vector<FoundServer> parse_found(std::string_view output);
// Runs `companion discover` and parses what it printed. Offline mode starts
// nothing; the companion is stopped after kDiscoverLimit and the lines printed
// until then are answered. Never fails.
inline constexpr std::chrono::seconds kDiscoverLimit{10};
std::vector<FoundServer> discover(const std::optional<fs::path>& companion,
                                  std::chrono::milliseconds limit = kDiscoverLimit);

// The pairing record (compact JSON, keys in order) and its link
// "corvane://pair?d={url-safe Base64 without padding}".
std::string pairing_record(const Config& c, std::string_view password, std::string_view vault_id);
std::string pairing_link(std::string_view record);

// The code picture as "data:image/png;base64,…", drawn by `companion qr` into a
// fresh private folder that is removed afterwards.
std::expected<std::string, std::string> sync_pairing_code(Runner* r, const std::optional<fs::path>& companion);

}  // namespace vault_sync::app
