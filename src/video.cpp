// Video extension test.
#include "video.hpp"

#include <array>

#include "util.hpp"

namespace video {

namespace {
constexpr std::array<std::string_view, 6> kVideoExts = {"mp4", "mov", "m4v", "mkv", "avi", "webm"};
}

bool is_video_ext(std::string_view ext) {
  // Lower-casing lets "MP4" match the lower-case table; a leading dot is not stripped, so ".mp4"
  // gives false.
  const std::string lower = util::ascii_lower(ext);
  for (auto v : kVideoExts)
    if (lower == v) return true;
  return false;
}

}  // namespace video
