// Child processes under a time limit: the renderer helper, ffmpeg and ffprobe,
// which read files from outside and may hang on a hostile one. A program runs
// without a shell, from an absolute path, with its arguments as given, in a
// process group of its own that is killed whole at the limit.
//
//   std::string out;
//   process::Command probe{{"/usr/bin/ffprobe", "-v", "error", file}, &out, 4096};
//   if (process::run_with_timeout(probe, 30)) use(out);
//
// Threads: any; each call blocks its thread up to its limit and takes no lock.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace process {

// A program to run: argv[0] is its absolute path, the rest its arguments.
struct Command {
  std::vector<std::string> argv;
  // When set, standard output is captured here; more than `output_cap` bytes
  // count as a failure. Otherwise standard output goes to /dev/null.
  std::string* output = nullptr;
  size_t output_cap = 1 << 16;
};

// Runs `cmd` with standard input and standard error on /dev/null, in a process
// group of its own, and answers true when it exits with status 0 within
// `seconds`. At the limit the whole group is killed and waited for (false).
// A program that cannot start, or whose path is not absolute, answers false.
bool run_with_timeout(const Command& cmd, double seconds);

}  // namespace process
