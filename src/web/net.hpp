// The application's outgoing HTTP clients and the bounded body reads.
//
//   auto res = net::send(net::browser(), {.url = address});
//   if (!res) return std::unexpected(res.error());        // transport text
//   if (res->status() / 100 != 2) ...                     // status judged first
//   auto bytes = net::read_bounded(std::move(*res), cap); // "too large" or transport text
//
// Three shared clients, each built on first use and kept for the life of the
// process, each with its own connection pool (one libcurl share of connections,
// DNS answers and TLS sessions): `browser` for everything web capture fetches,
// `corvane` for the maker's services, `ai` for the AI service. Every transfer
// applies the network policy (net_policy.hpp) with the source its request names.
//
// Time-outs: connecting is bounded by the client's connect time-out; after the
// request is sent, the read time-out bounds every wait for the next bytes of the
// answer (its clock starts again with each piece received), so a slow transfer
// that keeps receiving is never cut off. A request may add a total time-out of
// its own. libcurl has no read time-out: the transfer's progress callback ends
// a transfer that has been silent for that long.
//
// Every call blocks its thread until the answer arrives: callers run it on the
// runtime's blocking pool or a task thread, never on the GTK thread. Clients are
// shared by any number of threads at once; a Response belongs to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/net_policy.hpp"

namespace net {

using Millis = std::chrono::milliseconds;

// The shared clients' connect time-out: a host that has not accepted the
// connection by then is taken as unreachable.
inline constexpr Millis kConnectTimeout{10'000};

// The most a JSON service's or the AI service's answer may hold (read with
// `read_bounded`). Real answers are a few kilobytes; a server that keeps
// sending must not fill the memory of the process.
inline constexpr uint64_t kJsonAnswerCap = 8'388'608;  // 8 MiB

struct ClientImpl;

// One configured client with its own connection pool. Cheap to copy (copies
// share the pool).
class Client {
 public:
  explicit Client(std::shared_ptr<const ClientImpl> impl) : impl_(std::move(impl)) {}
  const std::string& user_agent() const;
  Millis connect_timeout() const;  // zero = none
  Millis read_timeout() const;     // zero = none
  const std::shared_ptr<const ClientImpl>& impl() const { return impl_; }

 private:
  std::shared_ptr<const ClientImpl> impl_;
};

// A client with this User-Agent, kConnectTimeout and a read time-out of `secs`
// seconds. Never fails: when libcurl cannot make the pool, the answer is a
// client with libcurl's defaults (no User-Agent, no time-outs) and no shared pool.
Client build(std::string_view user_agent, uint64_t secs);
// The same with time-outs given exactly; tests shorten them this way.
Client build(std::string_view user_agent, Millis connect_timeout, Millis read_timeout);

// The shared clients. The first callers wait for a single build; later calls
// return at once.
const Client& browser();  // desktop Chrome User-Agent, read time-out 30 s
const Client& corvane();  // "Corvane/<version>", read time-out 30 s
const Client& ai();       // "Corvane/<version>", read time-out 90 s

struct Request {
  std::string url;                 // absolute http(s) address
  Source source = Source::User;    // whose address it is (net_policy.hpp)
  std::string method = "GET";      // GET, HEAD or POST
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given, never logged
  std::optional<std::string> body;                            // POST body
  std::optional<Millis> total;     // bounds the request from sending to the end of its body
};

// How `send_detailed` failed: no connection was made (refused, unresolvable,
// not connected in time, an address the client cannot use), or the server was
// reached and then went silent.
struct SendFailure {
  std::string text;        // as `send` answers it
  bool connected = false;  // a connection was made and the request went out
  bool timed_out = false;  // a time-out ended the transfer
};

struct ResponseImpl;

// The head of the final answer (redirects followed, at most 10 in a row) with
// its body still unread. Dropping it without reading closes the connection.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  uint16_t status() const;
  // The address the answer came from, after redirects.
  const std::string& url() const;
  // The value of the final answer's header `name` (any letter case), trimmed;
  // the first when it came more than once.
  std::optional<std::string> header(std::string_view name) const;
  // The declared body length (Content-Length), when there is one.
  std::optional<uint64_t> content_length() const;

 private:
  explicit Response(std::unique_ptr<ResponseImpl> impl);
  std::unique_ptr<ResponseImpl> impl_;
  friend std::expected<Response, SendFailure> send_detailed(const Client&, Request);
  friend std::expected<std::string, std::string> read_bounded(Response, uint64_t);
  friend std::expected<std::string, std::string> read_prefix(Response, uint64_t);
  friend std::expected<void, std::string> read_pieces(Response, const std::function<bool(std::string_view)>&);
};

// Sends the request and waits for the head of the final answer. Errors: "not a
// web address" or "invalid address" for an address the client cannot use,
// "invalid header" for a header with an empty name or a line break, the
// client's text for a transport failure (a host the policy refuses reads
// "Couldn't connect to server").
std::expected<Response, std::string> send(const Client& client, Request request);

// The same, telling apart the failures a settings page words differently
// (SendFailure above).
std::expected<Response, SendFailure> send_detailed(const Client& client, Request request);

// The whole body when it is at most `cap` bytes. A declared length over the cap
// fails with "too large" before any body byte is read; a body that grows past
// the cap fails with "too large" as the piece that crosses it arrives (nothing
// of it is kept). Transport failures and an expired read time-out give the
// client's text. Never a partial body.
std::expected<std::string, std::string> read_bounded(Response response, uint64_t cap);

// The first `max` bytes of the body (the whole body when shorter); the rest is
// never read. Transport failures before that give the client's text.
std::expected<std::string, std::string> read_prefix(Response response, uint64_t max);

// Hands the body to `piece` as it arrives, one piece at a time and none of it
// kept, for downloads larger than memory should hold. `piece` answers false to
// stop: the answer is then "stopped" and the rest is never read. Transport
// failures and an expired read time-out give the client's text.
std::expected<void, std::string> read_pieces(Response response, const std::function<bool(std::string_view)>& piece);

}  // namespace net
