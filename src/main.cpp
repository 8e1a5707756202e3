// Program entry: the panic log first, then the desktop shell.
#include <string>
#include <vector>

#include "paths.hpp"
#include "shell/shell.hpp"

int main(int argc, char** argv) {
  paths::install_panic_log();
  paths::set_command_line(std::vector<std::string>(argv, argv + argc));
  return shell::run(argc, argv);
}
