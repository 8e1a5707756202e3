// The updater: one JSON feed at a configured address names the newest release
// and, per platform, the address of its artifact (the new executable) and the
// artifact's signature. Every download is checked against the public key fixed
// at build time before anything is replaced; installing writes the executable
// beside the running one and renames it into place.
//
// Feed: {"version": "1.3.20", "notes": "...", "pub_date": "...",
//        "platforms": {"linux-x86_64": {"url": "...", "signature": "..."}}}
// Signatures and the key are minisign texts in Base64: the key wraps a comment line
// and a key line, the signature a comment, the Ed25519 signature (of the bytes, or
// of their BLAKE2b-512 digest for "ED"), a trusted comment and the signature that
// binds it. No GTK here; every call blocks, so callers keep it off the GTK thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace shell::updater {

struct Options {
  std::string endpoint;        // the feed's address
  std::string pubkey;          // Base64 minisign public key
  std::string current_version; // this build's version
};

// The build's settings: endpoint and key from the build, this version.
Options build_options();

struct Release {
  std::string version;
  std::string current_version;
  std::string notes;
  std::string date;
  std::string url;
  std::string signature;
};

// The newer release the feed names, or nothing when this build is current.
std::expected<std::optional<Release>, std::string> check(const Options& options);

// Bytes received so far and the announced size (nothing when the server gave none).
using Progressed = std::function<void(size_t received, std::optional<size_t> total)>;

// Fetches the release's artifact and verifies its signature. Answers the bytes.
// `progress`, when set, hears of the bytes as they arrive (on the calling
// thread, at most every 256 KiB); the bytes are not verified before the end.
std::expected<std::string, std::string> download(const Options& options, const Release& release,
                                                 const Progressed& progress = {});

// Replaces `target` (the executable) with verified bytes: a new file beside it,
// mode 0755, flushed, renamed over the old one. The old file stays on failure.
std::expected<void, std::string> install(const std::string& bytes, const std::filesystem::path& target);

// The running executable's path.
std::expected<std::filesystem::path, std::string> current_executable();

// Checks a minisign signature (Base64 text as the feed carries it) of `data`
// against a Base64 minisign public key.
std::expected<void, std::string> verify(std::string_view data, std::string_view signature_b64,
                                        std::string_view pubkey_b64);

// Semantic version order: negative, zero or positive; nothing when either is not
// a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Base64 (standard alphabet, padding optional, white space skipped).
std::optional<std::string> base64_decode(std::string_view text);

// The feed's key for this machine: "linux-x86_64", "linux-aarch64", ...
std::string platform_key();

// The page's updater built-ins, with the build's options: "check" answers the
// newer release as {version, currentVersion, notes, date}, or null when this
// build is current; "download" fetches and verifies the release of the last
// check (checking first when there was none; "No update is available." when
// there is nothing newer), reports {downloaded, total} through `progress` as
// the bytes arrive (total null when the server announced no size) and keeps
// the bytes; "install" puts the kept bytes in place of the running
// executable and relaunches ("No verified update has been downloaded." when
// none is kept); "download_and_install" does both. Nothing for another `op`.
// The release and the bytes are kept process-wide, under a lock of their own.
std::optional<std::expected<nlohmann::json, std::string>> page_call(
    std::string_view op, const std::function<void(const nlohmann::json&)>& progress);

}  // namespace shell::updater
