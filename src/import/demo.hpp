// The demo library: a ready-made sample vault that travels as one gzip tar
// archive (the pack, "demo-pack.tar.gz" on the maker's service, made by the
// demo vault builder). It becomes a vault of its own ("Corvane Demo" in the
// Pictures folder, `demo_add_vault`), or is merged into the open vault
// (`demo_fill_current_vault`) and taken out again later (`demo_remove`), which
// works only from what the merges recorded in vault.json: `demo_items` (item
// digests), `demo_collections` (collection uids) and `demo_tags` (names of the
// tags a merge created), so the user's own items, collections and tags stay.
//
// The pack comes from outside and is handled as such: it is streamed to the
// private temporary folder with a cap, extracted as regular files and folders
// only, inside the target and under caps, and its catalog is attached with
// schema trust off and checked before a row of it is read.
//
// Locks: `merge_demo` copies files first, then holds the read-write catalog
// lock from the attach to its answer (metadata files and vault.json included)
// and takes the visual-vector cache's mutex inside it; `demo_remove` likewise.
// Everything blocks: run it on a task.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/app.hpp"

namespace demo {

namespace fs = std::filesystem;

// The pack is never held in memory: a larger download is refused.
inline constexpr uint64_t kMaxPackBytes = 2ull << 30;  // 2 GiB
// Extraction caps: the whole pack's file bytes and its number of entries.
inline constexpr uint64_t kMaxUnpackedBytes = 4ull << 30;  // 4 GiB
inline constexpr uint64_t kMaxEntries = 200'000;

inline constexpr std::string_view kUnreachable = "Could not reach the demo library. Check your connection and try again.";
inline constexpr std::string_view kIncomplete = "The demo library is incomplete (no catalog). Please try again later.";
inline constexpr std::string_view kUnpackPrefix = "Could not unpack the demo library: ";
inline constexpr std::string_view kTooLarge = "The demo library is larger than expected. Please try again later.";
inline constexpr std::string_view kNotAVault =
    "A folder named \u201cCorvane Demo\u201d already exists and is not a vault. Move or rename it, then try again.";
inline constexpr std::string_view kDemoFolderName = "Corvane Demo";

// The maker's service address (a build setting); tests and the test bridge
// point it at a loopback server.
std::string service_base();
void set_service_for_tests(std::string base);

// Downloads the pack into a new file of the private temporary folder and
// answers its path (the caller removes it). Errors: kUnreachable when no answer
// arrives, kTooLarge past kMaxPackBytes, the HTTP client's text for a failed
// body read.
std::expected<fs::path, std::string> fetch_demo_pack();

// Extracts the pack file into `target` (created with its parents): folders and
// regular files only (links, hard links, devices and the like are passed over),
// each at its relative path inside `target` (an absolute path or one leaving
// `target` is passed over), existing files replaced, modification times kept.
// Errors: the system's text when `target` cannot be created; kUnpackPrefix and
// the reason for a damaged archive or one past the caps (what was extracted
// before stays).
std::expected<void, std::string> unpack_demo(const fs::path& pack, const fs::path& target);

// Adds the extracted pack in `dir` to the open vault: its stored files, then its
// items (matched by digest; known contents are skipped with everything of
// theirs), tags, collections, links, markers and text embeddings, in one catalog
// transaction; then the metadata files, the lists in vault.json, the vector
// cache dropped and "import-progress" {n, n}. Answers n, the items added.
// Errors: the system's text for a file copy or vault.json, kIncomplete for a
// pack without a usable catalog (missing, damaged, or a table that is not a
// table), the database's message (the catalog is then as before the merge).
std::expected<int64_t, std::string> merge_demo(App& app, AppState& state, const fs::path& dir);

// "Corvane Demo" in the Pictures folder: reused when it is a vault, else made
// from a downloaded pack (refused with kNotAVault when a non-empty folder that
// is no vault holds the name); then registered, recorded as the vault in use,
// and `relaunch` is called (it does not return in the application).
std::expected<void, std::string> demo_add_vault(AppState& state, const std::function<void()>& relaunch);

// Downloads the pack, extracts it into the configuration folder's "demo-tmp",
// merges it and removes the folder again. Answers the items added.
std::expected<int64_t, std::string> demo_fill_current_vault(App& app, AppState& state);

// Deletes for good the listed items that are still there, the listed
// collections that are empty, and the listed tags no item carries; removes the
// lists from vault.json. Answers the items deleted. Error: vault.json's write.
std::expected<int64_t, std::string> demo_remove(AppState& state);

}  // namespace demo
