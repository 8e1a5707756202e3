// Runs the capture helper and remembers which helpers of ours are still running,
// so that a new capture can end an earlier one by its process id.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace capture::helper {

struct Outcome {
  int status = -1;  // exit status; -1 when ended by a signal
  std::string out;
  std::string err;
};

// Runs argv (argv[0] an absolute path) without a shell and waits for it.
// Standard output and error are collected (each up to 1 MiB). Error: the
// system's text when the program cannot start.
std::expected<Outcome, std::string> run(const std::vector<std::string>& argv);

// Sends SIGTERM to every helper started by `run` that has not ended yet, and to
// what it started (each helper runs in a process group of its own).
void end_running();

}  // namespace capture::helper
