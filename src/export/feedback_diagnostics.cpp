// The diagnostics record a feedback message may carry: counts, versions, the
// vault's place and the tails of the two logs, every text scrubbed before it
// leaves (log lines echo addresses and request headers). See feedback.hpp.
#include "base/logger.hpp"
#include "base/paths.hpp"
#include "base/util.hpp"
#include "export/feedback.hpp"
#include "store/db.hpp"
#include "visual/clip.hpp"

namespace feedback {

nlohmann::ordered_json collect_diagnostics(AppState& state) {
  int64_t items = 0;
  if (state.db) {
    auto conn = state.db->lock();
    if (auto st = conn->prepare("SELECT COUNT(*) FROM assets WHERE deleted_at IS NULL"))
      if (auto step = st->step(); step && *step) items = st->column_int64(0);
  }
  const Secrets secrets = known_secrets(state);
  const auto data = paths::data_dir();
  const bool model = data && clip::is_installed(*data);

  auto lines = [&](std::vector<std::string> tail) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const std::string& line : tail) list.push_back(scrub(line, secrets));
    return list;
  };
  const fs::path log_file = logger::file();
  return nlohmann::ordered_json{
      {"app_version", std::string(paths::kVersion)},
      {"os", os_version()},
      {"arch", std::string(build_arch())},
      {"items", items},
      {"vault_path", scrub(util::utf8_lossy(state.root.string()), secrets)},
      {"visual_model_installed", model},
      {"first_run", state.first_run},
      {"panic_log", lines(logger::tail(state.config / "panic.log", kPanicLines))},
      {"app_log", lines(log_file.empty() ? std::vector<std::string>{} : logger::tail(log_file, kAppLogLines))},
  };
}

}  // namespace feedback
