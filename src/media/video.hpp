// Videos: which extensions count as video, the lookup of ffmpeg and ffprobe,
// the streaming content digest of large files, and the poster frame with the
// duration. The import of one video file is import::ingest_video.
//
//   auto got = video::frame_and_duration(source, frame_jpg);
//   if (got.frame) thumbs::process(frame_jpg, vault / "thumbs", hash);
//
// The frame is taken by our renderer process (`corvane_render video-frame`,
// which answers the companion's "video-frame" call with libavformat and
// libavcodec), else by ffmpeg and ffprobe; each runs under a time limit
// (process::run_with_timeout) and is killed at it. Threads: any; calls block up to their limits and take no lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace video {

namespace fs = std::filesystem;

// True when `ext` (without dot), lower-cased, is one of mp4, mov, m4v, mkv, avi, webm.
bool is_video_ext(std::string_view ext);

// The executable `tool` ("ffmpeg" or "ffprobe"): nothing when CORVANE_NO_FFMPEG
// is set (to any value); else the first of /opt/homebrew/bin, /usr/local/bin,
// /usr/bin that holds it; else the first absolute folder of PATH that holds it
// as an executable file.
std::optional<fs::path> locate(std::string_view tool);

// XXH3-64 (seed 0) of the file's whole content as 16 lower-case hex digits, read
// in 1 MiB blocks; equals the digest of the same bytes in memory. Nothing when
// the file cannot be opened or read.
std::optional<std::string> hash_file(const fs::path& path);

struct FrameAndDuration {
  bool frame = false;               // `frame_path` holds a non-empty JPEG picture
  std::optional<double> duration;   // seconds, only with a frame
};
// Writes a poster frame of `video` to `frame_path` (a file we own; replaced):
// first our renderer (frame and duration, or on to the next), then ffmpeg at
// 1 s, then at 0 s for shorter videos, with ffprobe for the duration.
FrameAndDuration frame_and_duration(const fs::path& video, const fs::path& frame_path);

// The user's message when no frame could be taken: "Could not read a frame from
// this video" when ffmpeg is installed, else the hint to install it naming the
// extension `ext` in capitals.
std::string no_frame_message(std::string_view ext);

}  // namespace video
