// Answers by number until their page reads them; see replies.hpp.
#include "shell/replies.hpp"

#include <chrono>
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

ReplyStream take_reply(uint64_t id, std::string_view label) {
  auto& map = waiting();
  auto it = map.find(id);
  if (it == map.end() || it->second.label != label) return {};
  std::shared_ptr<Held> held = std::move(it->second.held);
  map.erase(it);
  const auto& p = held->pieces;
  auto* stream = G_MEMORY_INPUT_STREAM(g_memory_input_stream_new());
  add_piece(stream, p.head, held);
  add_piece(stream, p.body, held);
  add_piece(stream, p.tail, held);
  return {G_INPUT_STREAM(stream), static_cast<int64_t>(p.head.size() + p.body.size() + p.tail.size())};
}

size_t waiting_replies() { return waiting().size(); }

}  // namespace shell
