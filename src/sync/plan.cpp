// The path rules and the three-way plan; see plan.hpp.
#include "sync/plan.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <set>

#include "base/logger.hpp"

namespace vault_sync::plan {

namespace {
constexpr std::string_view kLog = "Corvane::sync";

bool starts(std::string_view s, std::string_view prefix, size_t min_len) {
  return s.size() >= min_len && s.starts_with(prefix);
}

// A refused remote path comes back with every listing; one line per path per
// process is enough to find it, and the log is not flooded every few minutes.
void log_unsafe_once(std::string_view rel) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> logged;
  std::lock_guard lock(mutex);
  if (logged.contains(rel)) return;
  logged.emplace(rel);
  logger::warn(kLog, "sync: skipping the unsafe path {:?}", std::string(rel));
}
}  // namespace

unsigned path_class(std::string_view rel) {
  if (rel.size() >= 8 && rel.ends_with(".corvane")) return 4;
  if (starts(rel, "collections/", 12) && rel.ends_with(".toml")) return 3;
  if (starts(rel, "originals/", 10)) return 0;
  if (starts(rel, "thumbs/", 7) || starts(rel, "favicons/", 9)) return 1;
  return 2;
}

bool ignored(std::string_view rel) {
  if (rel.empty() || rel.ends_with(".tmp")) return true;
  if (rel == "sync" || rel.starts_with("sync/") || rel == "debug-share" || rel.starts_with("debug-share/"))
    return true;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    if (rel.substr(start, end - start).starts_with('.')) return true;
    start = end + 1;
  }
  return false;
}

bool safe_rel(std::string_view rel) {
  if (rel.empty()) return false;
  for (unsigned char c : rel)
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view part = rel.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

std::vector<std::pair<std::string, Act>> plan(const Snapshot& local, const Snapshot& remote, const BaseMap& base) {
  // The union holds views of the keys; a path is copied only when it gets a pair.
  // The base map is already in order: only the two hash maps' keys are sorted,
  // then merged with it (string_view compares bytes as unsigned char).
  std::vector<std::string_view> sides;
  sides.reserve(local.size() + remote.size());
  for (const auto& [p, _] : local) sides.push_back(p);
  for (const auto& [p, _] : remote) sides.push_back(p);
  std::sort(sides.begin(), sides.end());
  sides.erase(std::unique(sides.begin(), sides.end()), sides.end());
  std::vector<std::string_view> agreed;
  agreed.reserve(base.size());
  for (const auto& [p, _] : base) agreed.push_back(p);
  std::vector<std::string_view> paths;
  paths.reserve(sides.size() + agreed.size());
  std::set_union(sides.begin(), sides.end(), agreed.begin(), agreed.end(), std::back_inserter(paths));

  std::vector<std::pair<std::string, Act>> out;
  for (std::string_view p : paths) {
    if (ignored(p)) continue;
    if (!safe_rel(p)) {
      log_unsafe_once(p);
      continue;
    }
    auto li = local.find(p);
    auto ri = remote.find(p);
    auto bi = base.find(p);
    const Snap* l = li == local.end() ? nullptr : &li->second;
    const Snap* r = ri == remote.end() ? nullptr : &ri->second;
    const unsigned cls = path_class(p);
    const bool merged = cls == 3 || cls == 4;
    std::optional<Act> act;
    if (bi != base.end()) {
      const Base& b = bi->second;
      // same: present with the agreed version; changed: present with another.
      enum { Same, Changed, Absent };
      const int ls = !l ? Absent : (l->version == b.local ? Same : Changed);
      const int rs = !r ? Absent : (r->version == b.remote ? Same : Changed);
      if (rs == Same) {
        if (ls == Changed) act = Act::Upload;
        else if (ls == Absent) act = Act::DeleteThere;
      } else if (rs == Changed) {
        if (ls == Changed) act = merged ? Act::Merge : (l->size == r->size ? Act::Check : Act::Upload);
        else act = Act::Download;
      } else {
        if (ls == Same) act = Act::DeleteHere;
        else if (ls == Changed) act = Act::Upload;
        else act = Act::Forget;
      }
    } else if (l && r) {
      if (merged) act = Act::Merge;
      else if (l->size != r->size) act = Act::Upload;
      else act = cls == 0 ? Act::Adopt : Act::Check;
    } else if (l) {
      act = Act::Upload;
    } else if (r) {
      act = Act::Download;
    }
    if (act) out.emplace_back(std::string(p), *act);
  }
  return out;
}

}  // namespace vault_sync::plan
