// Videos: which extensions count as video. The import of video files and the
// poster frames join this module later; the test below is shared by the item
// records, the importers and the export.
#pragma once

#include <string_view>

namespace video {

// True when `ext` (without dot), lower-cased, is one of mp4, mov, m4v, mkv, avi, webm.
bool is_video_ext(std::string_view ext);

}  // namespace video
