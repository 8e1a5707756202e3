// Asset scope checks and Range header parsing (no GTK here).
#include "shell/asset_scope.hpp"

#include <algorithm>
#include <charconv>

#include "base/paths.hpp"
#include "base/util.hpp"

namespace shell {

namespace {

// Canonical form of a root for comparison: links followed as far as the path
// exists, so a vault reached through a link still matches its real files.
fs::path canonical_root(const fs::path& root) {
  // The error_code overload keeps a file system failure from throwing; the fallback only tidies
  // the path as text, without following links.
  std::error_code ec;
  fs::path c = fs::weakly_canonical(root, ec);
  return ec ? root.lexically_normal() : c;
}

// Compares whole path components, not characters, so /data/vault contains /data/vault/a.png but
// not /data/vault2/a.png. Both paths must already be canonical, as ".." and links are not
// interpreted here.
bool within(const fs::path& root, const fs::path& child) {
  auto r = root.begin(), c = child.begin();
  for (; r != root.end(); ++r, ++c) {
    if (r->empty()) continue;  // trailing separator
    if (c == child.end() || *r != *c) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Succeeds only when the whole text is one unsigned decimal number: a sign, an inner space,
// trailing letters as in "10x", or a value too large for 64 bits fails.
bool parse_u64(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Normalizes as text only, which is enough to drop duplicates such as /a/b and /a/./b. Links are
// followed later, in resolve, so a folder may be added before it exists.
void AssetScope::allow(const fs::path& root) {
  std::lock_guard lock(mutex_);
  fs::path n = root.lexically_normal();
  if (std::find(roots_.begin(), roots_.end(), n) == roots_.end()) roots_.push_back(n);
}

std::vector<fs::path> AssetScope::roots() const {
  // Returns a copy made under the lock, so resolve can walk the roots and touch the disk without
  // holding the mutex.
  std::lock_guard lock(mutex_);
  return roots_;
}

std::expected<fs::path, std::string> AssetScope::resolve(std::string_view request_path) const {
  // Decoding comes first, so that the checks below see an encoded slash or ".." as the file system
  // will.
  auto decoded = percent_decode(request_path);
  if (!decoded) return std::unexpected("Asset path is not valid");
  std::string p = std::move(*decoded);
  // convertFileSrc-style addresses encode the whole path, leading slash included.
  if (p.size() >= 2 && p[0] == '/' && p[1] == '/') p.erase(0, 1);
  if (p.empty() || p[0] != '/') return std::unexpected("Asset path is not valid");

  std::error_code ec;
  // Requires the path to exist and resolves links and "..", so the scope test judges the file that
  // would really be read.
  fs::path real = fs::canonical(fs::path(p), ec);
  if (ec) return std::unexpected("Asset not found");
  bool inside = false;
  for (const auto& root : roots())
    if (within(canonical_root(root), real)) {
      inside = true;
      break;
    }
  if (!inside) return std::unexpected("Asset path is outside the allowed scope");
  // Tested on the resolved path, so a harmlessly named link to a secret file is judged by its
  // target's name.
  if (is_secret_file(real)) return std::unexpected("Asset is not allowed");
  // Refuses folders, sockets and devices, even inside a root.
  if (!fs::is_regular_file(real, ec)) return std::unexpected("Asset not found");
  return real;
}

std::vector<fs::path> default_asset_roots() {
  std::vector<fs::path> roots;
  if (auto c = paths::config_dir()) roots.push_back(*c);
  if (auto d = paths::data_dir()) roots.push_back(*d);
  if (auto c = paths::cache_dir()) roots.push_back(*c);
  roots.push_back(util::private_temp_dir());
  if (auto pics = default_pictures()) roots.push_back(*pics / "Corvane");
  return roots;
}

AssetScope& asset_scope() {
  // Created on first use and empty then: resolve accepts no file until allow has added a root.
  static AssetScope scope;
  return scope;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be present: "%4" has size 2, and 0 + 2 >= 2 refuses it.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, a slash. The result is not decoded again, so "%2541" ends as
      // "%41".
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Covers a raw NUL as well as "%00"; either would cut the path short in the system calls that
    // take C strings.
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

bool is_secret_file(const fs::path& canonical) {
  static const char* const kNames[] = {"ai.json",     "clip_token.txt", "sync.json",
                                       "settings.json", "device_id.txt"};
  std::string name = canonical.filename().string();
  for (const char* n : kNames)
    if (name == n) return true;
  // The catalog, its journal files, the rebuilt, pre-rebuild and damaged copies.
  if (name.starts_with("catalog") && name.find(".db") != std::string::npos) return true;
  // Sync state: one file per vault in the configuration folder's `sync` folder.
  if (auto config = paths::config_dir()) {
    // Resolved like the scope roots, because the path it is compared with is canonical; a linked
    // configuration folder would otherwise not match.
    fs::path sync = canonical_root(*config / "sync");
    if (within(sync, canonical)) return true;
  }
  return false;
}

RangeRequest parse_range(std::string_view header, uint64_t size) {
  // The answer for a header that cannot be used; its default kind is Whole.
  RangeRequest whole;
  header = trim(header);
  if (!header.starts_with("bytes=")) return whole;
  std::string_view spec = trim(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return whole;  // several ranges: send it all
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  std::string_view a = trim(spec.substr(0, dash)), b = trim(spec.substr(dash + 1));
  RangeRequest r;
  r.kind = RangeRequest::Kind::Partial;
  if (a.empty()) {  // suffix: the last n bytes
    uint64_t n = 0;
    if (!parse_u64(b, n)) return whole;
    // Tested before the subtraction below, where size - 1 would wrap around for an empty file.
    if (n == 0 || size == 0) return {RangeRequest::Kind::Unsatisfiable, {}};
    // With size 1000, "bytes=-200" gives 800 to 999, and "bytes=-5000" gives the whole span 0 to
    // 999.
    r.range = {n >= size ? 0 : size - n, size - 1};
    return r;
  }
  uint64_t first = 0;
  if (!parse_u64(a, first)) return whole;
  // An open range such as "bytes=500-" runs to the last byte.
  uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    if (!parse_u64(b, last)) return whole;
    // A reversed range such as "bytes=5-3" counts as malformed, so the whole file is sent rather
    // than an error.
    if (last < first) return whole;
    // An end past the file is clamped: "bytes=900-5000" of 1000 bytes becomes 900 to 999.
    last = std::min(last, size == 0 ? 0 : size - 1);
  }
  // Also catches an empty file, where even first 0 is not below size.
  if (first >= size) return {RangeRequest::Kind::Unsatisfiable, {}};
  r.range = {first, last};
  return r;
}

}  // namespace shell
