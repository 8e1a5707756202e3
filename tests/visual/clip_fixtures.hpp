// Model folders for the visual encoder's tests and benchmark, made by
// tests/ref/make_clip.py and cached under the build folder: "tiny" (two-layer
// towers, a 600-token vocabulary) and "full" (the published shapes, random
// values, about 300 MB). A folder is made again when the script changes; a file
// lock keeps test processes that run side by side from making it twice.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.hpp"

namespace clipfix {

namespace fs = std::filesystem;

inline fs::path ref_script(const fs::path& source_dir, const std::string& name) {
  return source_dir / "tests" / "ref" / name;
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs /usr/bin/python3 (Debian's, which has NumPy) on a script; answers its
// standard output, or nothing when it failed. NumPy's OpenBLAS runs on one
// thread unless `env` says otherwise: its spinning threads slow to a crawl on a
// machine that runs other tests side by side.
inline std::optional<std::string> python(const std::vector<std::string>& args, double seconds = 600,
                                         const std::vector<std::string>& env = {"OPENBLAS_NUM_THREADS=1"}) {
  std::string out;
  process::Command cmd;
  cmd.argv = {"/usr/bin/env"};
  cmd.argv.insert(cmd.argv.end(), env.begin(), env.end());
  cmd.argv.push_back("/usr/bin/python3");
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.output = &out;
  cmd.output_cap = 64u << 20;
  if (!process::run_with_timeout(cmd, seconds)) return std::nullopt;
  return out;
}

// The data folder (holding `models/`) of a generated model of `kind`.
inline std::optional<fs::path> model_dir(const fs::path& source_dir, const fs::path& build_dir,
                                         const std::string& kind) {
  fs::path script = ref_script(source_dir, "make_clip.py");
  std::string stamp_text = std::to_string(std::hash<std::string>{}(slurp(script)));
  fs::path root = build_dir / "clip-models";
  fs::create_directories(root);
  int lock = ::open((root / (kind + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) return std::nullopt;
  flock(lock, LOCK_EX);
  fs::path dir = root / kind;
  fs::path stamp = root / (kind + ".stamp");
  std::optional<fs::path> result = dir;
  if (!fs::exists(stamp) || slurp(stamp) != stamp_text) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::remove(stamp, ec);
    if (python({script.string(), kind, dir.string()})) {
      std::ofstream(stamp) << stamp_text;
    } else {
      result = std::nullopt;
    }
  }
  flock(lock, LOCK_UN);
  ::close(lock);
  return result;
}

}  // namespace clipfix
