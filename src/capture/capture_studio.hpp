// The Studio's commands: the page frames, annotates, copies, imports or throws
// away the one Studio file a "window-framed" capture wrote (`capture::studio_file`).
//
// The commands touch that file only. Any other path answers the system's
// not-found text ("No such file or directory") and is neither read nor removed,
// so no page can make them import or delete other files. They keep nothing
// between calls: backdrop, padding and marks come with every call.
//
// Thread rule: `frame_preview` and `frame_commit` are task commands that wait
// for their picture work on the blocking pool; `frame_copy` and `frame_discard`
// run on the thread that delivers the request (never the GTK thread: the
// clipboard write waits for it).
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "import/import.hpp"

namespace capture {

// The preview's copy fits a square of kPreviewFit and is sent as JPEG of this
// quality, or as PNG on the transparent backdrop.
inline constexpr int kPreviewQuality = 88;
// `frame_preview`'s answer when the picture cannot be framed.
inline constexpr const char* kCouldNotFrame = "could not frame";

// {data: "data:{media type};base64,{…}", win: [x, y, width, height]}.
// Errors: the system's text for the file, "could not frame", the codec's text.
std::expected<nlohmann::ordered_json, std::string> frame_preview(std::string path, std::string bg, float pad);

// Frames (or keeps unframed when that fails), annotates (marks that cannot be
// read or drawn are left out) and puts the picture on the clipboard, then
// records the clipboard's change count in `clipwatch::OWN`. The Studio file
// stays. Errors: the system's text for the file, the codec's text, the
// clipboard's text.
std::expected<void, std::string> frame_copy(App& app, std::string path, std::string bg, float pad,
                                            std::optional<std::string> annotations);

// As `frame_copy` up to the marks, then imports the picture with the source
// "screenshot" and removes the Studio file. Errors: the system's text for the
// file, `import::ingest`'s text (the Studio file then stays).
std::expected<Ingested, std::string> frame_commit(App& app, AppState& state, std::string path, std::string bg,
                                                  float pad, std::optional<std::string> annotations);

// Removes the Studio file; anything that goes wrong is ignored.
void frame_discard(std::string path);

}  // namespace capture
