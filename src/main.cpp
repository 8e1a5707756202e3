// Program entry: the allocator's bound and the panic log first; then the test
// bridge when asked for, else the single-instance check and the desktop shell.
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge.hpp"
#include "base/memory.hpp"
#include "base/paths.hpp"
#include "shell/asset_scope.hpp"
#include "shell/page_api.hpp"
#include "shell/shell.hpp"
#include "app/startup.hpp"

namespace {

void allow_asset(const std::filesystem::path& folder) { shell::asset_scope().allow(folder); }

std::expected<std::filesystem::path, std::string> resolve_asset(std::string_view request_path) {
  return shell::asset_scope().resolve(request_path);
}

}  // namespace

int main(int argc, char** argv) {
  memory::bound_arenas();
  paths::install_panic_log();
  paths::set_command_line(std::vector<std::string>(argv, argv + argc));
  // The bridge chooses before any GTK initialisation: it runs without a display.
  if (argc >= 2 && std::string_view(argv[1]) == "--test-bridge") {
    for (const auto& root : shell::default_asset_roots()) shell::asset_scope().allow(root);
    return bridge::main(argc, argv, {shell::page_api_script, allow_asset, resolve_asset});
  }
  if (!startup::single_instance()) return 0;
  shell::run(argc, argv);
}
