// Handing one file of the library to the desktop: sharing it through the
// companion `corvane-share` (which offers it in a new mail with the file
// attached), making it the desktop picture, and copying its picture to the
// clipboard as our own copy (never offered back by the clipboard watcher).
//
// Threads: any. `set_wallpaper` blocks until `gsettings` ends; `share_airdrop`
// returns once the companion has started and never waits for it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "app/app.hpp"

namespace export_ {

namespace fs = std::filesystem;

// The companion's standard error of the last share, in the private temporary
// folder (util::private_temp_dir), replaced at every share.
inline constexpr const char* kShareLog = "corvane-airdrop.log";

// Command `share_airdrop`: starts the companion beside the running executable
// with `path` as its only argument. Errors: "File not found.", "helper not
// found", "Sharing helper missing beside Corvane.", the system's text.
std::expected<void, std::string> share_airdrop(std::string path);
// The same with the companion's folder given (`share_airdrop` passes the
// folder of the running executable).
std::expected<void, std::string> share_with(const fs::path& companion_dir, const std::string& path);

// Command `set_wallpaper`: `gsettings set org.gnome.desktop.background`
// `picture-uri` and then `picture-uri-dark` to the file URI of `path`, as
// argument lists. Errors: "File not found.", "gsettings not found", the
// system's text, or the trimmed standard error of a failing `gsettings`.
std::expected<void, std::string> set_wallpaper(std::string path);

// Command `copy_image_to_clipboard`: the picture at `path` (decoder chosen by
// its extension) as RGBA on the clipboard; after a successful write the
// clipboard's change count is stored in `clipwatch::OWN`.
// Errors: the codec's text, the clipboard's text.
std::expected<void, std::string> copy_image_to_clipboard(App& app, std::string path);

}  // namespace export_
