// The command dispatcher: the one entry through which every page (through the
// GTK shell's script message handler) and the test bridge call the back end.
//
//   commands::Call call{"get_asset", std::move(payload), "main"};
//   if (!commands::dispatch(app, std::move(call), reply)) reply(unexpected(not_found(name)));
//
// `dispatch` looks the name up in the command table (commands.cpp), which is
// fixed at build time, and returns at once. "Now" commands then run one after the
// other, in arrival order, on the serial command thread; task commands run on the
// task pool (runtime.hpp). Either way `reply` is called exactly once, on a worker
// thread, with the command's JSON answer or its error text; the caller posts it to
// its own thread. The commands that end or restart the process (`relaunch_app`, a
// successful vault switch, `tray_action` "quit") never reply.
//
// Names starting with "shell:" are the shell's built-ins (window controls,
// dialogs, event emission, the version, the updater), answered by
// command_builtins.hpp through the App interface, so that the GTK shell and the
// test bridge take the same path. Those that never wait reply before `dispatch`
// returns, on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/command_args.hpp"

namespace commands {

// Answers keep the key order their body gave them (records such as `BootState`
// and `AssetDto` are ordered), so they are `ordered_json`; a body may also return
// `nlohmann::json` or any value convertible to JSON.
using Out = nlohmann::ordered_json;
using Answer = std::expected<Out, std::string>;
using Reply = std::function<void(Answer)>;

// A large answer its command wrote as JSON text itself: the text moves in (as the
// one member of an object, under a key that holds a NUL and so names nothing a
// command answers) and is spliced into the reply unchanged.
Out json_text(std::string text);
// The answer as a JSON value: a JSON-text answer parsed back, any other unchanged.
// For in-process readers (tests); the transports use `reply_text`.
Out value_of(Out out);
// The reply the page receives: {"ok":true,"value":...} or {"ok":false,"error":"..."},
// key order kept, invalid UTF-8 replaced.
std::string reply_text(const Answer& answer);
// The same reply in three pieces, `head + body + tail`, for a transport that can
// send them one after the other: the body is the JSON text of a `json_text`
// answer, viewed where it lies in `answer` (which must outlive the pieces), so
// tens of megabytes of grid answer go out without being copied. Otherwise the
// whole reply is in `head`.
struct ReplyPieces {
  std::string head;
  std::string_view body;
  std::string tail;
};
ReplyPieces reply_pieces(const Answer& answer);

struct Call {
  std::string name;
  Payload payload;
  std::string window = "main";  // label of the calling window (used by built-ins only)
};

// Finds the command and hands the call on. False when the name is not in the
// table: nothing was run and `reply` was not called; the caller answers
// `not_found(name)`.
bool dispatch(App& app, Call call, Reply reply);

// While start-up catches the catalog up with a large vault, the window is already
// up and its page asks for the library: calls whose body needs the application
// state wait from `hold_until_started` until `release_held`, which runs them,
// instead of failing with "still starting". Without a hold they fail as before.
void hold_until_started();
void release_held(App& app);

// "Command {name} not found".
std::string not_found(std::string_view name);

// True when `name` is in the command table: the lookup `dispatch` makes, which
// first refuses names shorter or longer than every name of the table.
bool known(std::string_view name);

// Every name of the command table, in table order (without the built-ins).
std::vector<std::string_view> names();

// The arguments of one call are at most this many bytes of JSON text. Names and
// texts have far smaller bounds of their own; this one keeps a transport from
// parsing, or even reading, tens of megabytes that no command could take.
inline constexpr size_t kMaxArgumentBytes = size_t{16} << 20;

// The bound on the JSON text of `name`'s arguments, checked by every transport
// before it parses a call: kMaxArgumentBytes, or nothing for the transfer
// commands, which carry a file's bytes and set no bound on them here
// (`drop_append`, `import_clipboard_image`, `import_dropped_file`).
std::optional<size_t> argument_limit(std::string_view name);
// The answer to a call refused by that bound: "The arguments of {name} are too
// large ({n} bytes); at most 16 MiB are accepted." (`name` is a table name).
std::string too_large(std::string_view name, size_t bytes);

// How a command runs.
enum class Runs {
  Now,       // on the serial command thread, in arrival order
  Task,      // on the task pool
  Blocking,  // on the task pool; its body hands its heavy work to the blocking pool
};

}  // namespace commands
