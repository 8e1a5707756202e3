// Start-up and the application state; see startup.hpp.
#include "startup.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "logger.hpp"
#include "paths.hpp"
#include "util.hpp"

namespace startup {

fs::path scratch_vault(const fs::path& config) { return config / "first-run"; }

nlohmann::ordered_json boot_state(App&, AppState& state) {
  auto pictures = default_pictures();
  // The lookup may give nothing; dirs_pictures then supplies the parent.
  fs::path parent = pictures ? *pictures : dirs_pictures();
  nlohmann::ordered_json out;
  out["first_run"] = state.first_run;
  // Paths are raw bytes on Linux, while JSON text must be UTF-8.
  out["default_parent"] = util::utf8_lossy(parent.native());
  out["default_name"] = "Corvane";
  // Set to null first, so the key is present even when no home or no such folder is found.
  out["icloud_parent"] = nullptr;
  if (auto home = paths::home_dir()) {
    fs::path icloud = *home / "Library/Mobile Documents/com~apple~CloudDocs";
    // With an error code the test does not throw; a folder that cannot be examined counts as
    // absent.
    std::error_code ec;
    if (fs::is_directory(icloud, ec)) out["icloud_parent"] = util::utf8_lossy(icloud.native());
  }
  return out;
}

std::expected<void, std::string> setup(App&) {
  return std::unexpected(std::string("start-up is not built yet"));
}

}  // namespace startup
