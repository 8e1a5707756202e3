// Generic passwords in the user's keyring: the Secret Service over D-Bus
// (libsecret), one item per service and account, as the AI key and the sync
// passwords are kept. Nothing here ever writes a secret to a file: without a
// reachable keyring every call fails with the store's own description.
//
//   auto key = keyring::get("Corvane AI", "api_key");   // nothing: no item
//   if (auto ok = keyring::set("Corvane AI", "api_key", "sk-1"); !ok) ...
//
// Tests and the headless harness may swap in an in-memory store for the rest
// of the process (`use_memory_store`); the desktop never does.
//
// Threads: any thread; every call blocks on the session bus until it answers.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace keyring {

// The item's secret text, nothing when there is no item. Error: the store's
// description (no session bus, locked collection refused, ...).
std::expected<std::optional<std::string>, std::string> get(std::string_view service, std::string_view account);

// Adds the item, or replaces its secret when it exists. Error: the store's description.
std::expected<void, std::string> set(std::string_view service, std::string_view account, std::string_view secret);

// Deletes the item; an absent item is no error. Error: the store's description.
std::expected<void, std::string> remove(std::string_view service, std::string_view account);

// Makes every later call use a process-wide map, emptied by this call, instead
// of the Secret Service (`on` false goes back). With `failure` set, every call
// of the map fails with that text, as a desktop without a keyring would.
void use_memory_store(bool on = true, std::optional<std::string> failure = std::nullopt);

}  // namespace keyring
