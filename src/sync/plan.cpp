// The ignore rule; see plan.hpp.
#include "sync/plan.hpp"

namespace vault_sync::plan {

bool ignored(std::string_view rel) {
  if (rel.empty() || rel.ends_with(".tmp")) return true;
  size_t start = 0;
  bool first = true;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view part = rel.substr(start, end - start);
    if (part.starts_with('.')) return true;
    if (first && (part == "sync" || part == "debug-share")) return true;
    first = false;
    start = end + 1;
  }
  return false;
}

}  // namespace vault_sync::plan
