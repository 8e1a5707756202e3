// Files the page sends in slices (drops, feedback attachments): each transfer
// starts a fresh file and appends base64-decoded slices to it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace staged_file {

// A new empty file (0600) at `path`: whatever the name held before (an earlier
// try of the same token) is dropped, and the file is never opened through a link.
std::expected<void, std::string> start(const std::filesystem::path& path);

// Appends `bytes` to the file `start` made. Never creates it: a transfer that
// was not begun, or was dropped, fails; so does anything but a regular file.
std::expected<void, std::string> append(const std::filesystem::path& path, std::string_view bytes);

}  // namespace staged_file
