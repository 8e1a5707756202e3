// The shared clients over libcurl. Each request runs on its own multi handle
// driven by the calling thread, so the head of the answer can be handed back
// while its body waits (paused) for the caller to decide how much of it to read.
#include "web/net.hpp"

#include <curl/curl.h>

#include <array>
#include <mutex>

#include <fmt/format.h>

#include "web/net_url.hpp"

namespace net {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kBrowserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124 Safari/537.36";
constexpr std::string_view kCorvaneAgent = "Corvane/" CORVANE_VERSION;
constexpr uint64_t kBrowserReadSecs = 30;
constexpr uint64_t kCorvaneReadSecs = 30;
// Models answer long prompts slowly before their first byte.
constexpr uint64_t kAiReadSecs = 90;
// Redirects followed in a row before the transfer fails.
constexpr long kMaxRedirects = 10;
// How long the driving loop waits for socket activity before it lets libcurl
// look at its clocks again; the read time-out is noticed within this much.
constexpr int kPollMs = 50;

// Both `build` and `send_detailed` come through here, so libcurl's global state exists before any
// handle is made; `call_once` makes threads that arrive together wait for the one initialisation.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// Header lines arrive with their line ending, so the right end also loses "\r" and "\n"; "
// text/html\r\n" becomes "text/html". Blank input gives an empty string.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // `std::tolower` is undefined for negative values, hence the cast to unsigned char for bytes
  // above 127.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

// What a `Client` points to. It is shared as const between threads once built, so the mutexes are
// mutable. An empty `user_agent`, a zero time-out or a null `share` means that `send_detailed`
// leaves that option at libcurl's default.
struct ClientImpl {
  std::string user_agent;
  Millis connect{0};
  Millis read{0};
  CURLSH* share = nullptr;
  mutable std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~ClientImpl() {
    // libcurl may call the lock callbacks during this cleanup. They use `locks`, which still
    // exists here because members are destroyed only after the destructor body.
    if (share) curl_share_cleanup(share);
  }
};

namespace {

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  // One mutex for each kind of shared data, so a DNS lookup does not block the connection pool.
  // The access mode is ignored: shared and single access both lock exclusively.
  static_cast<ClientImpl*>(user)->locks[data].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) { static_cast<ClientImpl*>(user)->locks[data].unlock(); }

}  // namespace

const std::string& Client::user_agent() const { return impl_->user_agent; }
Millis Client::connect_timeout() const { return impl_->connect; }
Millis Client::read_timeout() const { return impl_->read; }

Client build(std::string_view user_agent, uint64_t secs) {
  return build(user_agent, kConnectTimeout, Millis(secs * 1000));
}

// The share receives the raw address of `impl` for its lock callbacks. That stays valid because
// the object lives on the heap and cleans up the share in its own destructor, however often the
// `Client` is copied.
Client build(std::string_view user_agent, Millis connect_timeout, Millis read_timeout) {
  global_init();
  auto impl = std::make_shared<ClientImpl>();
  CURLSH* share = curl_share_init();
  bool ok = share && curl_share_setopt(share, CURLSHOPT_LOCKFUNC, share_lock) == CURLSHE_OK &&
            curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, share_unlock) == CURLSHE_OK &&
            curl_share_setopt(share, CURLSHOPT_USERDATA, impl.get()) == CURLSHE_OK &&
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  if (!ok) {
    // A client with libcurl's defaults still answers requests.
    if (share) curl_share_cleanup(share);
    return Client(std::move(impl));
  }
  // Stored only after every option was accepted; on the failure path the share has already been
  // cleaned up, and a pointer left here would make the destructor free it twice.
  impl->share = share;
  impl->user_agent = std::string(user_agent);
  impl->connect = connect_timeout;
  impl->read = read_timeout;
  return Client(std::move(impl));
}

const Client& browser() {
  static const Client client = build(kBrowserAgent, kBrowserReadSecs);
  return client;
}
const Client& corvane() {
  static const Client client = build(kCorvaneAgent, kCorvaneReadSecs);
  return client;
}
const Client& ai() {
  static const Client client = build(kCorvaneAgent, kAiReadSecs);
  return client;
}

// The state of one transfer, which libcurl's callbacks reach through a raw pointer. It stays at
// one heap address while the owning `Response` is moved, so the pointers to it, to `guard` and to
// `errbuf` remain valid. `sink` tells `on_body` what to do with arriving bytes: wait, collect up
// to `cap`, keep the first `cap` bytes, or pass them on.
struct ResponseImpl {
  enum class Sink { Hold, Bounded, Prefix, Stream };

  explicit ResponseImpl(std::shared_ptr<const ClientImpl> c, Source source) : client(std::move(c)), guard(source) {}
  ~ResponseImpl() {
    // The order matters: the easy handle leaves the multi handle before either is freed, and the
    // header list goes last because libcurl uses it without copying. The `client` member is
    // released after this body, so the share outlives the handle that uses it.
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (header_list) curl_slist_free_all(header_list);
  }

  std::shared_ptr<const ClientImpl> client;  // keeps the shared pool alive
  policy::Guard guard;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  // The head being read; once `final`, the head of the answer.
  uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool final = false;
  std::string url;

  bool done = false;
  CURLcode result = CURLE_OK;

  Sink sink = Sink::Hold;
  std::string* body = nullptr;
  uint64_t cap = 0;
  bool paused = false;
  bool too_large = false;
  bool prefix_full = false;
  // Borrowed from the caller of `read_pieces` and set only while that call runs.
  const std::function<bool(std::string_view)>* stream = nullptr;
  bool stopped = false;

  Millis read_timeout{0};
  bool armed = false;  // waiting on the server (the request went out)
  Clock::time_point last = Clock::now();
  bool silent_too_long = false;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (iequal(k, name)) return v;
    return std::nullopt;
  }

  // Runs the transfer on the calling thread until it ends, a sink has stopped it or, with
  // `until_head`, the final head is in. Callbacks run inside `curl_multi_perform` and set the
  // flags tested here. Calling it again after `done` returns at once, which is how an empty body
  // is read.
  void drive(bool until_head) {
    while (!done && !(until_head && final) && !too_large && !prefix_full && !stopped) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        done = true;
        result = CURLE_FAILED_INIT;
        break;
      }
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
        if (m->msg == CURLMSG_DONE) {
          done = true;
          result = m->data.result;
        }
      }
      // Checked again before the poll, so that a finished transfer or head does not wait up to
      // `kPollMs` for nothing.
      if (done || (until_head && final)) break;
      curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
    }
  }

  std::string error_text() const {
    // Tested first because libcurl itself would report only that a callback aborted the transfer.
    if (silent_too_long)
      return fmt::format("Operation timed out: nothing received for {} ms", read_timeout.count());
    return guard.error_text(result, errbuf);
  }
};

namespace {

// Called once for each header line, of every hop. A status line starts a new head, a blank line
// ends it, and the lines between are stored. Any return value other than `len` would make libcurl
// fail the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<ResponseImpl*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  r->last = Clock::now();
  if (line.starts_with("HTTP/")) {
    // Drops what an earlier redirect or 1xx head left, so that `header` answers from the latest
    // head only.
    r->headers.clear();
    r->final = false;
    size_t sp = line.find(' ');
    r->status = 0;
    if (sp != std::string_view::npos) {
      unsigned code = 0;
      // Reads at most three digits after the first space: "HTTP/1.1 404 Not Found" has it at index
      // 8, so indexes 9 to 11 build 4, 40, 404. Without digits the status stays 0.
      for (size_t i = sp + 1; i < line.size() && i < sp + 4 && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
        code = code * 10 + static_cast<unsigned>(line[i] - '0');
      r->status = static_cast<uint16_t>(code);
    }
  } else if (line == "\r\n" || line == "\n") {
    // libcurl follows any 3xx answer that names a Location; an informational
    // 1xx head is followed by the real one on the same connection.
    bool redirect = r->status / 100 == 3 && r->header("location");
    if (redirect) r->armed = false;  // the next hop connects first
    r->final = r->status / 100 != 1 && !redirect;
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    r->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return len;
}

// Returning fewer bytes than `len` makes libcurl end the transfer with a write error. The sinks
// use that to stop early and set a flag first, so the readers can tell a deliberate stop from a
// real failure.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<ResponseImpl*>(user);
  size_t len = size * n;
  switch (r->sink) {
    case ResponseImpl::Sink::Hold:
      // The caller has not decided yet how much of the body it wants.
      r->final = true;
      r->paused = true;
      // libcurl keeps this piece and delivers it again after the transfer is resumed, so nothing
      // is lost by not storing it.
      return CURL_WRITEFUNC_PAUSE;
    case ResponseImpl::Sink::Bounded:
      if (r->too_large) return 0;
      r->last = Clock::now();
      // With a cap of 100 and 90 bytes held, a piece of 20 would make 110: the body is emptied and
      // the transfer stopped. A piece of 10 still fits.
      if (r->body->size() + len > r->cap) {
        r->too_large = true;
        r->body->clear();
        return 0;
      }
      r->body->append(data, len);
      return len;
    case ResponseImpl::Sink::Prefix: {
      if (r->prefix_full) return 0;
      r->last = Clock::now();
      // With a cap of 10 and 8 bytes held, `room` is 2: a piece of 5 adds 2 bytes and ends the
      // read. A piece that fills the room exactly ends it too, without waiting for the server to
      // finish.
      size_t room = r->cap - r->body->size();
      r->body->append(data, std::min(room, len));
      if (len >= room) {
        r->prefix_full = true;
        return 0;  // enough: the rest is never read
      }
      return len;
    }
    case ResponseImpl::Sink::Stream:
      if (r->stopped) return 0;
      r->last = Clock::now();
      if (len > 0 && !(*r->stream)(std::string_view(data, len))) {
        r->stopped = true;
        return 0;
      }
      return len;
  }
  return 0;
}

// libcurl calls this regularly during a transfer, also when no data moves; a nonzero answer
// aborts. Nothing is judged while `armed` is false, which leaves connecting to the connect
// time-out, or when the read time-out is zero.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* r = static_cast<ResponseImpl*>(user);
  if (!r->armed || r->read_timeout.count() <= 0) return 0;
  if (Clock::now() - r->last <= r->read_timeout) return 0;
  r->silent_too_long = true;
  return 1;
}

// `guard` calls this just before each request goes out, including one after a redirect, so the
// silence is counted from there.
void request_sent(void* user) {
  auto* r = static_cast<ResponseImpl*>(user);
  r->armed = true;
  r->last = Clock::now();
}

}  // namespace

Response::Response(std::unique_ptr<ResponseImpl> impl) : impl_(std::move(impl)) {}
// Defaulted here rather than in the header because destroying the `unique_ptr` needs the complete
// `ResponseImpl`.
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

uint16_t Response::status() const { return impl_->status; }
const std::string& Response::url() const { return impl_->url; }
std::optional<std::string> Response::header(std::string_view name) const { return impl_->header(name); }
std::optional<uint64_t> Response::content_length() const {
  auto v = impl_->header("content-length");
  // Only plain digits count, and at most 19 of them: the largest such number, just under 10^19,
  // fits in 64 bits, so `stoull` cannot throw.
  if (!v || v->empty() || v->find_first_not_of("0123456789") != std::string::npos || v->size() > 19)
    return std::nullopt;
  return std::stoull(*v);
}

// Validates the address, sets up the handles, then drives the transfer to the final head. `r` owns
// everything from its creation, so each early return frees the handles and the header list.
std::expected<Response, SendFailure> send_detailed(const Client& client, Request request) {
  auto fail = [](std::string text) { return std::unexpected(SendFailure{std::move(text)}); };
  global_init();
  auto url = parse_url(request.url);
  if (!url) return fail(url.error());
  const ClientImpl& c = *client.impl();
  auto r = std::make_unique<ResponseImpl>(client.impl(), request.source);
  r->easy = curl_easy_init();
  r->multi = curl_multi_init();
  const std::string setup_failed = "Could not set up the connection.";
  if (!r->easy || !r->multi) return fail(setup_failed);
  CURL* e = r->easy;
  std::string href = url->href();
  curl_easy_setopt(e, CURLOPT_URL, href.c_str());
  if (c.share) curl_easy_setopt(e, CURLOPT_SHARE, c.share);
  if (!c.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, c.user_agent.c_str());
  if (c.connect.count() > 0) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(c.connect.count()));
  if (request.total) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total->count()));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Keeps libcurl from using signals for time-outs, which is unsuitable in a process with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, r->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, r.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, r.get());
  // Despite its name this turns the progress callback on; without it `on_progress` would not run
  // and the read time-out would have no effect.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, r.get());
  if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    const std::string& body = request.body ? *request.body : std::string();
    // The size has to be set before the copy: libcurl then copies exactly that many bytes, zero
    // bytes included, instead of stopping at the first one. The local `body` need not outlive this
    // block.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body.c_str());
  } else if (request.method != "GET") {
    return fail(setup_failed);
  }
  for (const auto& [name, value] : request.headers) {
    // A value can come from outside (a referer sent by a browser extension):
    // a line break in it would add headers of its own to the request.
    if (name.empty() || (name + value).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return fail("invalid header");
    std::string line = name + ": " + value;
    // On failure the append answers null and leaves the old list alone, so the result is checked
    // before it replaces `header_list`; otherwise the old list would leak.
    curl_slist* next = curl_slist_append(r->header_list, line.c_str());
    if (!next) return fail(setup_failed);
    r->header_list = next;
  }
  if (r->header_list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, r->header_list);
  r->guard.on_request = request_sent;
  r->guard.on_request_data = r.get();
  if (auto ok = r->guard.apply(e); !ok) return fail(ok.error());
  r->read_timeout = c.read;
  if (curl_multi_add_handle(r->multi, e) != CURLM_OK) return fail(setup_failed);

  r->drive(true);
  if (r->done && r->result != CURLE_OK) {
    // `armed` is set once a connection stands and the request goes out on it.
    return std::unexpected(SendFailure{r->error_text(), r->armed,
                                       r->silent_too_long || r->result == CURLE_OPERATION_TIMEDOUT});
  }
  // The transfer ended without pausing, as with a HEAD request or an empty body.
  if (r->done) {
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    r->status = static_cast<uint16_t>(code);
    r->final = true;
  }
  char* effective = nullptr;
  curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
  // The effective address belongs to the easy handle, so it is copied into `url`.
  r->url = effective ? effective : href;
  return Response(std::move(r));
}

std::expected<Response, std::string> send(const Client& client, Request request) {
  auto r = send_detailed(client, std::move(request));
  if (!r) return std::unexpected(std::move(r.error().text));
  return std::move(*r);
}

namespace {

// Shared by `read_bounded` and `read_prefix`. The sink, its target and the cap are set before the
// transfer resumes, because `curl_easy_pause` may call `on_body` before it returns.
std::expected<std::string, std::string> read_body(ResponseImpl& r, ResponseImpl::Sink sink, uint64_t cap,
                                                  size_t reserve) {
  std::string body;
  body.reserve(reserve);
  r.sink = sink;
  r.body = &body;
  r.cap = cap;
  // Time spent by the caller between the head and this read is not the server's.
  r.armed = true;
  r.last = Clock::now();
  if (r.paused) {
    r.paused = false;
    curl_easy_pause(r.easy, CURLPAUSE_CONT);
  }
  r.drive(false);
  r.body = nullptr;
  // The flags come before `result`, since a stop by the sink also looks like a write error to
  // libcurl.
  if (r.too_large) return std::unexpected("too large");
  if (r.prefix_full) return body;
  if (r.result != CURLE_OK) return std::unexpected(r.error_text());
  return body;
}

}  // namespace

std::expected<std::string, std::string> read_bounded(Response response, uint64_t cap) {
  auto declared = response.content_length();
  // Returning here drops the `Response`, which closes the transfer with its body unread.
  if (declared && *declared > cap) return std::unexpected("too large");
  size_t reserve = declared ? static_cast<size_t>(std::min(*declared, cap)) : 0;
  return read_body(*response.impl_, ResponseImpl::Sink::Bounded, cap, reserve);
}

// Works like `read_body`, but keeps no body: each piece is only valid during its call to `piece`,
// and a false answer sets `stopped`.
std::expected<void, std::string> read_pieces(Response response, const std::function<bool(std::string_view)>& piece) {
  ResponseImpl& r = *response.impl_;
  r.sink = ResponseImpl::Sink::Stream;
  r.stream = &piece;
  r.armed = true;
  r.last = Clock::now();
  if (r.paused) {
    r.paused = false;
    curl_easy_pause(r.easy, CURLPAUSE_CONT);
  }
  r.drive(false);
  r.stream = nullptr;
  if (r.stopped) return std::unexpected("stopped");
  if (r.result != CURLE_OK) return std::unexpected(r.error_text());
  return {};
}

std::expected<std::string, std::string> read_prefix(Response response, uint64_t max) {
  // Needed apart from the general case: nothing is wanted, so the call answers without resuming
  // the transfer.
  if (max == 0) return std::string();
  auto declared = response.content_length();
  // A declared length only sizes the buffer and is limited to `max`, so a huge claim cannot
  // reserve more than the caller asked for.
  size_t reserve = declared ? static_cast<size_t>(std::min(*declared, max)) : 0;
  return read_body(*response.impl_, ResponseImpl::Sink::Prefix, max, reserve);
}

}  // namespace net
