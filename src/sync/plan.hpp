// The path rules of sync and the three-way plan. A sync path is a file's path
// relative to the vault folder (here) or to the storage folder (there), "/"
// between components, no leading "/", compared as bytes. The planner compares
// version texts only; contents are compared later by the actions it asks for.
// Pure: no file, network or clock access (a path refused as unsafe is logged).
//
// The namespace is vault_sync, not sync: <unistd.h> declares a global function
// sync(), and a global namespace of that name cannot live beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vault_sync {

// A file's version text and byte length, on one side.
struct Snap {
  std::string version;
  uint64_t size = 0;
  bool operator==(const Snap&) const = default;
};
// Hashes a path given as any string type, so lookups by view copy nothing.
struct PathHash {
  using is_transparent = void;
  size_t operator()(std::string_view p) const noexcept { return std::hash<std::string_view>{}(p); }
};
// Sync path to its version on one side (the local walk, or the storage's listing).
using Snapshot = std::unordered_map<std::string, Snap, PathHash, std::equal_to<>>;

}  // namespace vault_sync

namespace vault_sync::plan {

// The class of a path; orders the transfer groups and decides merging.
//   4 item metadata files ("*.corvane"), 3 collection files ("collections/*.toml"),
//   0 originals ("originals/*"), 1 thumbnails and site icons ("thumbs/*", "favicons/*"),
//   2 everything else.
unsigned path_class(std::string_view rel);

// True when sync leaves `rel` alone: empty, a non-empty component beginning
// with ".", ending in ".tmp", or "sync" / "debug-share" or below one of them.
// Shared with the vault watcher.
bool ignored(std::string_view rel);

// True when `rel` can safely name a file below a root on either side: not
// empty, no leading "/", no empty, "." or ".." component, no "\" and no control
// byte (below 0x20, or 0x7f). Listings come from the server, so a path that could
// leave the vault folder or alias another path is never planned.
bool safe_rel(std::string_view rel);

// The last agreed version of one path.
struct Base {
  uint64_t size = 0;
  std::string hash;                 // XXH3-64 of the agreed content, 16 lower-case hex digits
  std::string local;                // local version text when agreed
  std::string remote;               // remote version text then; "" right after an own upload
  std::optional<std::string> text;  // agreed text of classes 3 and 4 (the next merge's base)
  bool operator==(const Base&) const = default;
};
using BaseMap = std::map<std::string, Base, std::less<>>;

enum class Act : uint8_t {
  Upload = 0,
  Download = 1,
  Merge = 2,
  Check = 3,   // fetch and compare hashes: equal = agreed, different = upload
  Adopt = 4,   // present on both sides, taken as agreed without a transfer
  DeleteHere = 5,
  DeleteThere = 6,
  Forget = 7,  // gone on both sides: drop the base entry
};

// One action per path that needs one, in ascending byte order of the paths.
// Paths that are ignored or not safe_rel get no pair (an unsafe one is logged
// once per process), so their base entries stay as they are.
std::vector<std::pair<std::string, Act>> plan(const Snapshot& local, const Snapshot& remote, const BaseMap& base);

}  // namespace vault_sync::plan
