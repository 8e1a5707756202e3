// Command answers waiting for the page that asked for them. A command's reply
// through the script message channel is only the number of its answer; the page
// then reads the answer's text from "corvane://app/__reply/<number>", as a
// stream it can read piece by piece (a 100,000-item grid answer is 23 MB).
//
// Why no text travels in the reply: WebKitGTK serialises a reply value under its
// own shared JavaScript context, and serialising a string makes it an atom in
// the atom table of that context's virtual machine. Each context made through
// the API has a machine and an atom table of its own, so a string made in any
// other context is later freed under the other machine's table, and WebKit's
// table keeps a pointer to freed memory. WebKit drops its shared context after
// ten idle seconds, and tearing that machine down walks the table and crashes.
// Even the message's own context is not safe: WebKit may have replaced it by
// the time a slow command answers. A number is no string, and nothing of it
// outlives the reply.
//
// Thread rule: GTK thread only.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "app/commands.hpp"

namespace shell {

// The prefix of the path the page reads an answer from.
inline constexpr std::string_view kReplyPath = "/__reply/";

// Keeps `answer` for the window `label` and answers its number. Answers that
// nobody read within `kReplyKeep` are dropped.
uint64_t keep_reply(std::string label, commands::Answer answer);

// Hands the answer numbered `id` over once, as a stream of its reply text from
// byte `from` on (0: the whole text) with that stream's length and the whole
// text's; null when no such answer waits for the window `label`, or `from` lies
// past its end.
struct ReplyStream {
  GInputStream* stream = nullptr;  // owned by the caller
  int64_t length = 0;
  int64_t total = 0;
};
ReplyStream take_reply(uint64_t id, std::string_view label, size_t from = 0);

// The first `kReplyHeadBytes` of the reply text of a long answer, which keeps
// waiting for `take_reply` of the rest; an answer no longer than that is handed
// over whole and taken. WebKit does not paint while a scheme's response body is
// flowing in, so a long grid answer read in one response shows nothing until it
// is all in: read in two, its first records are painted before the rest flows.
inline constexpr size_t kReplyHeadBytes = size_t{1} << 18;
ReplyStream take_reply_head(uint64_t id, std::string_view label);

// How many answers wait (tests).
size_t waiting_replies();

}  // namespace shell
