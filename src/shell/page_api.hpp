// The script every window of our own page gets before the page's scripts run:
// `window.__CORVANE__`, the page's whole view of the back end, as
// frontend/src/ipc.ts describes it: invoke(cmd, args), builtin("area.command",
// args), listen(event, handler) -> unlisten, emit(event, payload), assetUrl(path)
// -> "asset://localhost/<encoded path>", label. Commands answer or reject with the
// error text; built-ins travel as commands named "shell:area_command".
//
// The transport is the host's: `post(text, onHead)` sends {"cmd","args"} as JSON
// text and answers a promise of the envelope {"ok":true,"value":...} or
// {"ok":false,"error":"..."} (as JSON text or object). A transport whose reply
// arrives as an HTTP response hands it to `readReply(response, onHead)`, which
// reads it (piece by piece for a long list answer, see page_api.cpp). Events
// arrive through `window.__CORVANE__.__deliver(event, payload)`.
#pragma once

#include <string>
#include <string_view>

namespace shell {

// `post_js`: a JavaScript function expression taking the message text and
// answering a promise of the envelope. `label`: the window's label.
// `media_base`: where the page's videos are read ("http://127.0.0.1:<port>/<token>/",
// see media_relay.hpp); empty for the asset scheme.
std::string page_api_script(std::string_view post_js, std::string_view label, std::string_view media_base = {});

// The JavaScript call that hands an event to a page (both arguments JSON text).
std::string deliver_event_script(std::string_view event_json, std::string_view payload_json);

}  // namespace shell
