// The user's keyring: passwords kept by the desktop's Secret Service (libsecret),
// one item per service and account. Nothing here ever falls back to a file: when
// no keyring answers (no session bus, a locked or absent keyring daemon) the
// caller gets the keyring's own description of the failure and decides.
//
//   if (auto r = keyring::store("Corvane Sync", vault_id, password); !r) show(r.error());
//   auto secret = keyring::read("Corvane Sync", vault_id);  // bytes, nothing, or an error
//
// Tests install an in-memory keyring (`use_memory`) so that no daemon is needed.
// Threads: any; libsecret's synchronous calls block their caller.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace keyring {

// The stored bytes of the item, nothing when there is none, or the keyring's
// error text.
std::expected<std::optional<std::string>, std::string> read(std::string_view service, std::string_view account);

// Adds the item or replaces its secret. Error: the keyring's own text.
std::expected<void, std::string> store(std::string_view service, std::string_view account, std::string_view secret);

// Deletes the item; a missing item is no failure. Error: the keyring's own text.
std::expected<void, std::string> remove(std::string_view service, std::string_view account);

// Tests: from now on the process's keyring is an in-memory map, emptied by this
// call. With `failure` set, every call fails with that text instead.
void use_memory(std::optional<std::string> failure = std::nullopt);

}  // namespace keyring
