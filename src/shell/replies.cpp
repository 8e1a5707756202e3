// Answers by number until their page reads them; see replies.hpp.
#include "shell/replies.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>

#include "base/memory.hpp"

namespace shell {

namespace {

using Clock = std::chrono::steady_clock;

// A page reads its answer as soon as the reply's number reaches it; one that has
// not after a minute has gone away (reloaded, closed) and never will.
constexpr auto kReplyKeep = std::chrono::seconds(60);

struct Held {
  commands::Answer answer;
  commands::ReplyPieces pieces;  // may view into `answer`
  // The last reader is done: a large answer's memory goes back to the system.
  ~Held() { memory::trim_after(pieces.head.size() + pieces.body.size() + pieces.tail.size()); }
};

struct Waiting {
  std::string label;
  std::shared_ptr<Held> held;
  Clock::time_point at;
};

std::map<uint64_t, Waiting>& waiting() {
  static auto* map = new std::map<uint64_t, Waiting>();
  return *map;
}

uint64_t g_next = 1;

// A piece of the reply as bytes that keep the whole answer alive until the
// stream is done with them.
void add_piece(GMemoryInputStream* stream, std::string_view piece, const std::shared_ptr<Held>& held) {
  if (piece.empty()) return;
  GBytes* bytes = g_bytes_new_with_free_func(piece.data(), piece.size(),
                                             [](gpointer p) { delete static_cast<std::shared_ptr<Held>*>(p); },
                                             new std::shared_ptr<Held>(held));
  g_memory_input_stream_add_bytes(stream, bytes);
  g_bytes_unref(bytes);
}

}  // namespace

uint64_t keep_reply(std::string label, commands::Answer answer) {
  auto& map = waiting();
  const auto now = Clock::now();
  std::erase_if(map, [&](const auto& entry) { return now - entry.second.at > kReplyKeep; });
  auto held = std::make_shared<Held>(Held{std::move(answer), {}});
  held->pieces = commands::reply_pieces(held->answer);
  uint64_t id = g_next++;
  map.emplace(id, Waiting{std::move(label), std::move(held), now});
  return id;
}

namespace {

// Bytes [from, to) of the answer's reply text, as a stream.
ReplyStream reply_bytes(const std::shared_ptr<Held>& held, size_t from, size_t to) {
  const auto& p = held->pieces;
  const size_t total = p.head.size() + p.body.size() + p.tail.size();
  to = std::min(to, total);
  if (from > to) return {};
  auto* stream = G_MEMORY_INPUT_STREAM(g_memory_input_stream_new());
  size_t at = 0;  // where the current piece starts in the whole text
  for (std::string_view piece : {std::string_view(p.head), std::string_view(p.body), std::string_view(p.tail)}) {
    const size_t begin = std::max(from, at), end = std::min(to, at + piece.size());
    if (begin < end) add_piece(stream, piece.substr(begin - at, end - begin), held);
    at += piece.size();
  }
  return {G_INPUT_STREAM(stream), static_cast<int64_t>(to - from), static_cast<int64_t>(total)};
}

std::map<uint64_t, Waiting>::iterator find_waiting(uint64_t id, std::string_view label) {
  auto& map = waiting();
  auto it = map.find(id);
  return it == map.end() || it->second.label != label ? map.end() : it;
}

}  // namespace

ReplyStream take_reply(uint64_t id, std::string_view label, size_t from) {
  auto it = find_waiting(id, label);
  if (it == waiting().end()) return {};
  ReplyStream rest = reply_bytes(it->second.held, from, SIZE_MAX);
  if (rest.stream) waiting().erase(it);
  return rest;
}

ReplyStream take_reply_head(uint64_t id, std::string_view label) {
  auto it = find_waiting(id, label);
  if (it == waiting().end()) return {};
  std::shared_ptr<Held> held = it->second.held;
  ReplyStream head = reply_bytes(held, 0, kReplyHeadBytes);
  if (head.length == head.total) waiting().erase(it);
  return head;
}

size_t waiting_replies() { return waiting().size(); }

}  // namespace shell
