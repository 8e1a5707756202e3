// The call journal the Agent access page shows, and the announcements that put
// an agent's change on the page's undo stack. Kept in memory only.
#include <chrono>
#include <deque>
#include <mutex>

#include "endpoint/mcp_tools.hpp"

namespace mcp {

namespace {

struct Journal {
  std::mutex mutex;
  std::deque<LogEntry> entries;  // newest first
};

Journal& journal() {
  static Journal j;
  return j;
}

uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

}  // namespace

nlohmann::ordered_json to_json(const LogEntry& e) {
  return nlohmann::ordered_json{
      {"at", e.at}, {"tool", e.tool}, {"summary", e.summary}, {"write", e.write}, {"ok", e.ok}};
}

void record(App& app, std::string_view tool, std::string_view summary, bool write, bool ok) {
  LogEntry entry{now_seconds(), std::string(tool), std::string(summary), write, ok};
  {
    Journal& j = journal();
    std::lock_guard lock(j.mutex);
    j.entries.push_front(entry);
    while (j.entries.size() > kLogSize) j.entries.pop_back();
  }
  (void)app.emit("agent-call", to_json(entry));
}

std::vector<LogEntry> agent_log() {
  Journal& j = journal();
  std::lock_guard lock(j.mutex);
  return {j.entries.begin(), j.entries.end()};
}

void undoable(App& app, std::string_view label, Json redo, Json undo) {
  (void)app.emit("agent-action", Json{{"label", label}, {"redo", std::move(redo)}, {"undo", std::move(undo)}});
}

}  // namespace mcp
