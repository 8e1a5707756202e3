// The clipboard watcher: when another program puts a picture on the clipboard and
// the user has switched "Offer to save images you copy" on (`clip_watch`), the
// picture is written to a PNG file and offered in the capture bar.
//
// The clipboard's change count comes from the App (the shell counts owner
// changes of the CLIPBOARD selection). Our own copies never come back: the shell
// stores the count of every change whose new owner is one of our windows in
// `OWN`, and the copy commands store the count after their write as well.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app.hpp"

namespace clipwatch {

namespace fs = std::filesystem;

// The change count of our own last clipboard write; -1 before any. Written with
// release ordering, read with acquire ordering.
inline std::atomic<int64_t> OWN{-1};

inline constexpr std::chrono::milliseconds kPoll{500};
inline constexpr const char* kWarning = "clipwatch: image not readable (access denied or unsupported)";

// Whether a copy offering these formats is a picture worth offering: at least
// one picture format, no file, text, page or document format, and no marker of
// concealed contents (a password manager's hint).
bool offered(const std::vector<std::string>& targets);

// "corvane-clip-{pid}" in the private temporary folder; each offered copy lives
// in "{count}/Copied image.png" under it, and only the newest one.
fs::path clip_folder();

// One look at the clipboard: when its change count moved past `last_count`,
// remembers it and, when the copy qualifies, writes it and shows it in the bar.
void check(App& app, const fs::path& config, int64_t& last_count);

// Starts the watcher thread (never joined). What is on the clipboard now is
// never offered.
void start(App& app, fs::path config);

}  // namespace clipwatch
