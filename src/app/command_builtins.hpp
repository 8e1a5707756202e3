// The shell's built-ins: the calls a page makes as `builtin("<area>.<op>")`,
// which travel as the command "shell:<area>_<op>" (window controls, dialogs,
// events, the version, the updater). The dispatcher hands them here, whichever
// transport brought them (the GTK window's channel or the test bridge), so both
// answer through this one path and the desktop is reached only through `App`.
//
// Only the windows "main", "tray", "capture-bar" and "viewer-{id}" may call a
// built-in; any other label is answered "{op} not allowed on window {label}"
// before anything runs. `process_exit` is refused on every window.
//
// Built-ins that never wait (window controls, events, the version) answer
// before `run_builtin` returns, on the calling thread: a page's window
// controls take effect in the order it sent them. Dialogs and the updater wait
// for the user or the network and run on the task pool.
//
// A built-in this build does not have is answered `not_found(name)`.
#pragma once

#include <string_view>

#include "app/app.hpp"
#include "app/commands.hpp"

namespace commands {

// True for names of the form "shell:...".
bool is_builtin(std::string_view name);

// Answers the built-in `call` through `reply`, exactly once.
void run_builtin(App& app, Call call, Reply reply);

}  // namespace commands
