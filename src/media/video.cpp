// Video extension test, tool lookup, streaming digest and poster frames. The
// catalog side of a video import is import::ingest_video (import_native.cpp).
#include "media/video.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <xxhash.h>

#include "base/process.hpp"
#include "base/util.hpp"
#include "media/vector.hpp"

namespace video {

namespace {
constexpr std::array<std::string_view, 6> kVideoExts = {"mp4", "mov", "m4v", "mkv", "avi", "webm"};
constexpr std::array<std::string_view, 3> kToolDirs = {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"};
// One MiB, the most of a file that hash_file holds at a time, so memory use stays the same for a
// video of any length.
constexpr size_t kHashBlock = 1 << 20;
// Frames and probes get the limit of the 1600-pixel renders.
constexpr double kToolSeconds = vector::kBoxSeconds;

bool is_executable_file(const fs::path& p) {
  // stat follows links, so a link to a program passes. The regular-file test is needed because
  // X_OK also succeeds on a folder that may be entered.
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool nonempty_file(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  // On an error file_size returns the largest possible value, which would pass as non-empty, so
  // `ec` is tested first.
  return !ec && n > 0;
}

// A decimal number the way the tools print one ("2.000000", "0.5"); finite only.
std::optional<double> parse_seconds(std::string_view raw) {
  const std::string lossy = util::utf8_lossy(raw);
  std::string text(util::trim_space(lossy));
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // strtod reports overflow through errno and never clears it, so a value left by an earlier call
  // would reject a good number.
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  // The whole text must be consumed: "2.0 s" stops at the space and "N/A" consumes nothing, so
  // both are refused. "inf" parses fully and is caught by isfinite.
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// "file:" + an absolute path: never read as an option or as another protocol.
std::string file_url(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return "file:" + (ec ? p : abs).string();
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

bool ffmpeg_frame(const fs::path& ffmpeg, const fs::path& video, const fs::path& frame, std::string_view at) {
  // With -ss ahead of -i, ffmpeg seeks in the input instead of decoding everything before `at`.
  // -nostdin and -y keep it from waiting for an answer when the frame file exists.
  process::Command cmd{{ffmpeg.string(), "-nostdin", "-protocol_whitelist", "file", "-ss", std::string(at), "-i",
                       file_url(video), "-frames:v", "1", "-q:v", "3", "-y", file_url(frame)}};
  return process::run_with_timeout(cmd, vector::limit(kToolSeconds)) && nonempty_file(frame);
}

}  // namespace

bool is_video_ext(std::string_view ext) {
  const std::string lower = util::ascii_lower(ext);
  for (auto v : kVideoExts)
    if (lower == v) return true;
  return false;
}

std::optional<fs::path> locate(std::string_view tool) {
  // With the variable set, frame_and_duration is left with the renderer alone, and
  // no_frame_message gives the install hint.
  if (std::getenv("CORVANE_NO_FFMPEG") != nullptr) return std::nullopt;
  for (auto dir : kToolDirs) {
    fs::path p = fs::path(dir) / tool;
    if (entry_exists(p)) return p;
  }
  // The search path, read by us rather than through a shell or `which`; a
  // relative entry would name a folder that depends on where we were started.
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = path;
  while (true) {
    auto colon = rest.find(':');
    // Without a further colon, substr takes the remainder, so the last entry passes through the
    // same test before the loop ends. "/a::bin:/b" gives "/a", "", "bin" and "/b", of which just
    // "/a" and "/b" are searched.
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      fs::path p = fs::path(dir) / tool;
      if (is_executable_file(p)) return p;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<std::string> hash_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  XXH3_state_t* st = XXH3_createState();
  if (!st) {
    ::close(fd);
    return std::nullopt;
  }
  XXH3_64bits_reset(st);
  std::vector<char> buf(kHashBlock);
  bool ok = true;
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    // read may deliver less than a full block. The digest does not depend on how the bytes are
    // split, as long as exactly `n` of them are added.
    XXH3_64bits_update(st, buf.data(), size_t(n));
  }
  ::close(fd);
  // This also runs after a failed read, so that both outcomes free the state; the partial digest
  // is then dropped.
  uint64_t h = XXH3_64bits_digest(st);
  XXH3_freeState(st);
  if (!ok) return std::nullopt;
  return fmt::format("{:016x}", h);
}

FrameAndDuration frame_and_duration(const fs::path& video, const fs::path& frame_path) {
  std::error_code ec;
  const fs::path abs = fs::absolute(video, ec);
  // 1: our renderer, answering the companion's call.
  {
    std::string out;
    // The list is evaluated left to right, so `ec` still tells about `video` when it is tested,
    // before the second fs::absolute call overwrites it.
    process::Command cmd{{vector::helper_path().string(), "video-frame", (ec ? video : abs).string(),
                         fs::absolute(frame_path, ec).string()},
                        &out,
                        256};
    if (process::run_with_timeout(cmd, vector::limit(kToolSeconds)) && nonempty_file(frame_path)) {
      // A frame without a readable duration is not accepted here; ffmpeg then takes the picture
      // again. Callers must go by `frame` in the result, not by whether the file exists.
      if (auto secs = parse_seconds(out)) return {true, secs};
    }
  }
  // 2-4: ffmpeg at one second, then at the start for shorter videos.
  auto ffmpeg = locate("ffmpeg");
  if (!ffmpeg) return {};
  // The second run starts only if the first gave no picture, as for a clip of 0.6 seconds. Each
  // process has its own time limit, so a call can last for several limits in a row.
  if (!ffmpeg_frame(*ffmpeg, video, frame_path, "1") && !ffmpeg_frame(*ffmpeg, video, frame_path, "0")) return {};
  // 5: the duration from ffprobe.
  auto ffprobe = locate("ffprobe");
  if (!ffprobe) return {true, std::nullopt};
  std::string out;
  // nw=1 and nk=1 drop the section lines and the key, leaving a bare number such as "12.480000";
  // parse_seconds would refuse "duration=12.480000".
  process::Command probe{{ffprobe->string(), "-v", "error", "-protocol_whitelist", "file", "-show_entries",
                         "format=duration", "-of", "default=nw=1:nk=1", file_url(video)},
                        &out,
                        4096};
  if (!process::run_with_timeout(probe, vector::limit(kToolSeconds))) return {true, std::nullopt};
  return {true, parse_seconds(out)};
}

std::string no_frame_message(std::string_view ext) {
  if (locate("ffmpeg")) return "Could not read a frame from this video";
  return fmt::format(
      "Corvane cannot decode this {} video. MP4 and MOV work out of the box; for WebM, MKV or AVI install ffmpeg "
      "(sudo apt install ffmpeg).",
      upper(ext));
}

}  // namespace video
