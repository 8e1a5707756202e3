// The visual model's installer: downloads the two model files from the maker's
// update service into the `models` folder of the data folder, resuming partial
// files and checking each file's SHA-256 before it takes its final name; reports
// whether the model is installed and how much of the catalog is indexed; and
// removes the model with its index.
//
// Files: `models/<name>` once complete, `models/<name>.part` while it arrives (kept
// when a transfer breaks, so the next install resumes it; removed when the
// server refuses the file or the digest does not match).
//
// Thread rule: the three commands block their thread (network, files, catalog);
// the command table runs the install as a task. One install per models folder
// runs at a time: a second call waits for the running one and answers its result.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"

namespace models {

namespace fs = std::filesystem;

struct ModelFile {
  std::string name;    // also the last part of its download address
  uint64_t size = 0;   // bytes, from the table (the server's sizes are not compared)
  std::string sha256;  // 64 lower-case hexadecimal digits
};

// Where the files come from: the update service's origin ("https://host[:port]")
// and the files in download order.
struct Source {
  std::string origin;
  std::vector<ModelFile> files;
};

// The build's own source: the origin of the update feed's address and the
// published sizes and digests of the two files.
Source build_source();
// The source in use: the build's, unless tests or the test bridge set another.
Source source();
// Replaces the source for the rest of the process (nothing: the build's again).
// For tests and the test bridge only; no user path reaches it.
void set_source_for_tests(std::optional<Source> source);

// The sum of the table's sizes: 304,827,019 bytes for the build's files.
uint64_t download_bytes(const Source& source);

inline constexpr std::string_view kOffline = "Offline: the search model is not downloaded.";
inline constexpr std::string_view kInterrupted =
    "The download was interrupted. Check your internet connection and try again: it resumes where it stopped.";

// Payload of "model-progress".
struct Progress {
  uint64_t received = 0;  // bytes of the whole install so far, files in place and partial files included
  uint64_t total = 0;     // download_bytes of the source
};
void to_json(nlohmann::json& j, const Progress& p);

// Answer of `visual_model_status`.
struct ModelStatus {
  bool installed = false;
  uint64_t download_bytes = 0;
  int64_t indexed = 0;  // rows of clip_vectors of indexable items
  int64_t total = 0;    // indexable items
};
// Members in the order above.
void to_json(nlohmann::ordered_json& j, const ModelStatus& s);
void to_json(nlohmann::json& j, const ModelStatus& s);

// The data folder, or the path resolver's text.
std::expected<fs::path, std::string> app_data();

// The lower-case hexadecimal SHA-256 of the whole file; nothing when it cannot
// be opened or read.
std::optional<std::string> file_sha256(const fs::path& path);

// Logs the client's text as a warning and answers kInterrupted, which names no
// detail of the failure.
std::string net_err(std::string_view error);

// Installs the files that are not in place with a good digest, emitting
// "model-progress" for every piece and "model-ready" (null) at the end.
// Errors: kOffline when CORVANE_OFFLINE is "1"; the data folder's text; the
// file system's text; kInterrupted; "HTTP {code} {reason} on {file}"; "{file} is
// corrupted (checksum mismatch), nothing was installed" (also when the server
// sends more than the table's size).
std::expected<void, std::string> visual_model_install(App& app);

// Whether the model is installed, its download size and the index's counts (a
// count that cannot be read is 0). Error: the data folder's text.
std::expected<ModelStatus, std::string> visual_model_status(AppState& state);

// Deletes the two final files (partial files stay), unloads the model, stops
// running index builds from writing, drops the vector cache and empties
// `clip_vectors`. Errors: the data folder's text; the database's text.
std::expected<void, std::string> visual_model_remove(AppState& state);

}  // namespace models
