// The asset scheme's rules, free of GTK: which files on disk the page may load
// ("asset://localhost/<percent-encoded absolute path>") and which byte range of
// them a request asks for. The scheme handler in asset_scheme.cpp applies them.
//
// A path is served only when its canonical form (every link followed) lies below
// the canonical form of one of the scope's roots and it is not one of the
// application's secret files, wherever it sits.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

namespace fs = std::filesystem;

class AssetScope {
 public:
  // Adds a folder and everything below it. Thread-safe.
  void allow(const fs::path& root);
  std::vector<fs::path> roots() const;

  // The canonical path of the file `request_path` names (the URI path as the
  // scheme handler receives it, still percent-encoded), when the page may load it.
  // Errors: "Asset path is not valid", "Asset not found", "Asset path is outside
  // the allowed scope", "Asset is not allowed".
  std::expected<fs::path, std::string> resolve(std::string_view request_path) const;

 private:
  mutable std::mutex mutex_;
  std::vector<fs::path> roots_;
};

// The scope every build starts with: the configuration, data and cache folders,
// the process's temporary folder and the default vault folder `Corvane` in the
// Pictures folder. Folders that cannot be resolved are left out.
std::vector<fs::path> default_asset_roots();

// The process-wide scope the scheme handler serves from.
AssetScope& asset_scope();

// Percent-decoding of a URI path; nothing when an escape is malformed or decodes
// to a NUL byte.
std::optional<std::string> percent_decode(std::string_view s);

// Whether a canonical path is one of the application's secrets: keys, tokens,
// sync settings and the sync state folder, the catalog and its companions, the
// settings file. Judged by name wherever the file lies, so a copy in another
// scope root is refused too.
bool is_secret_file(const fs::path& canonical);

// A parsed "Range" request header against a file of `size` bytes.
struct ByteRange {
  uint64_t first = 0;  // inclusive
  uint64_t last = 0;   // inclusive
};
struct RangeRequest {
  enum class Kind { Whole, Partial, Unsatisfiable } kind = Kind::Whole;
  ByteRange range;
};
// No header, a header that is not one "bytes=" range (several ranges included):
// the whole file. A single range past the end: unsatisfiable (416).
RangeRequest parse_range(std::string_view header, uint64_t size);

}  // namespace shell
