// The WebDAV client on libcurl; see webdav.hpp.
//
// Each call uses its own easy handle; the handles of one WebDav share a
// connection pool (a curl share object with its locks), which stands in for the
// two pooled HTTP clients: the "general" and the "upload" settings are applied
// per request. Calls block their thread; waits between attempts are sleeps of
// that thread only.
#include "sync/webdav.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>
#include <xxhash.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "base/logger.hpp"
#include "base/util.hpp"
#include "sync/trust.hpp"

namespace vault_sync {

namespace {

constexpr std::string_view kLog = "Corvane::sync";
constexpr const char* kUserAgent = "Corvane/" CORVANE_VERSION;
constexpr int kAttempts = 3;
constexpr std::chrono::seconds kFirstWait{1};  // then three times the previous wait
constexpr int kWaitFactor = 3;
// Upload bodies are produced in pieces of this size, each stamping progress.
constexpr long kPiece = 256 * 1024;
// Bodies that are only discarded (error pages, answers of MOVE and DELETE) are
// read up to this much; past it the connection is dropped instead.
constexpr uint64_t kDiscardCap = 1ull << 20;
// The shared folder listings in flight at once when a deep listing is refused.
constexpr size_t kListingsInFlight = 6;
// Idle request handles kept for their connections: one per transfer or listing
// that may run at once.
constexpr size_t kIdleHandles = 8;
constexpr std::string_view kPropfindBody =
    R"(<?xml version="1.0" encoding="utf-8"?><d:propfind xmlns:d="DAV:"><d:prop><d:resourcetype/>)"
    R"(<d:getcontentlength/><d:getetag/><d:getlastmodified/></d:prop></d:propfind>)";
static_assert(kPropfindBody.size() == 165);

std::string sys_error(int err) { return std::strerror(err); }

uint64_t now_millis() {
  const int64_t ms = util::unix_millis();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::string status_text(long status) { return fmt::format("{} {}", status, util::http_reason_phrase(status)); }

bool is_success(long status) { return status >= 200 && status <= 299; }

std::string trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string_view local_name(const char* name) {
  std::string_view n(name);
  const size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// A header value counts only when it is visible ASCII and tabs.
std::optional<std::string> header_value(std::string_view v) {
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  return std::string(v);
}

// --- the network rules of every client ------------------------------------------------
//
// Stand-in for the shared network policy (web/, module net) until it lands; replace
// this function by it then. Only http and https, on redirects too (none are
// followed: a storage that moves answers with the redirect status); certificate
// checks stay on (the trust module verifies, host name included). The storage
// address is the user's own, typed in the settings, so loopback and private
// addresses are fetched as given.
void apply_network_policy(CURL* h) {
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
}

// A transport failure (no HTTP answer) as a storage error.
StoreError net(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail != nullptr && *detail != '\0') {
    std::string d(detail);
    while (!d.empty() && (d.back() == '\n' || d.back() == '\r')) d.pop_back();
    text += ": " + d;
  }
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
      return StoreError::untrusted(std::move(text));
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_READ_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return StoreError::unreachable(std::move(text));
    default:
      return StoreError::other(std::move(text));
  }
}

// What a body callback decides about the piece it was given.
struct Step {
  enum Kind { Continue, Quiet, Fail } kind = Continue;
  StoreError error;
  static Step go() { return {}; }
  static Step quiet() { return {Quiet, {}}; }
  static Step fail(StoreError e) { return {Fail, std::move(e)}; }
};

// The body source of a PUT attempt.
struct Upload {
  const PutBody* body = nullptr;
  int fd = -1;
  uint64_t expected = 0;
  uint64_t produced = 0;
  std::atomic<uint64_t>* stamp = nullptr;
  XXH3_state_t* hash = nullptr;
  std::optional<std::string> read_error;
};

// One request and what came back.
struct Call {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;
  std::optional<std::string_view> body;  // a small body sent as is (PROPFIND)
  Upload* upload = nullptr;              // a streamed PUT body
  std::chrono::milliseconds total{0};    // 0 = no total time-out
  bool general = true;                   // general client (read time-out) or upload client
  bool fresh = false;                    // on a new connection, never a pooled one
  // Each piece of the answer's body with the answer's status; default: discarded.
  std::function<Step(long status, std::string_view piece)> on_body;

  // Filled in by perform.
  long status = 0;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  bool answered = false;  // the first header line has arrived
  bool stalled = false;
  uint64_t discarded = 0;
  std::optional<StoreError> body_error;
  bool quiet_stop = false;
};

}  // namespace

struct WebDav::Impl {
  std::string base;
  std::string base_path;
  std::string user;
  std::string password;
  Limits limits;
  std::shared_ptr<trust::Seen> seen;
  std::shared_ptr<const trust::Trust> trust;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // Idle request handles, each keeping its own open connection for the next
  // request. libcurl's shared connection cache is not safe across threads (a
  // known libcurl bug; six transfers at once crashed in it), so connections are
  // reused through whole handles, one thread at a time, instead.
  mutable std::mutex idle_mutex;
  mutable std::vector<CURL*> idle;

  ~Impl() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    if (share) curl_share_cleanup(share);
  }

  CURL* take_handle() const {
    {
      std::lock_guard lock(idle_mutex);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  // The handle forgets the request's options (they point into its stack frame)
  // but keeps its connection.
  void give_back(CURL* h) const {
    curl_easy_reset(h);
    std::lock_guard lock(idle_mutex);
    if (idle.size() < kIdleHandles) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Impl*>(self)->locks[static_cast<size_t>(data)].unlock();
  }

  static CURLcode ssl_ctx(CURL*, void* ssl_ctx, void* self) {
    static_cast<Impl*>(self)->trust->install(ssl_ctx);
    return CURLE_OK;
  }

  static size_t on_header(char* data, size_t size, size_t n, void* userp) {
    auto* call = static_cast<Call*>(userp);
    const size_t len = size * n;
    std::string_view line(data, len);
    call->answered = true;
    if (line.starts_with("HTTP/")) {
      // A new answer (after an interim one): forget the headers of the last.
      call->etag.reset();
      call->last_modified.reset();
      return len;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    const std::string name = util::ascii_lower(line.substr(0, colon));
    if (name == "etag") call->etag = header_value(line.substr(colon + 1));
    else if (name == "last-modified") call->last_modified = header_value(line.substr(colon + 1));
    return len;
  }

  struct Running {
    Call* call;
    CURL* handle;
  };

  static size_t on_write(char* data, size_t size, size_t n, void* userp) {
    auto* run = static_cast<Running*>(userp);
    Call* call = run->call;
    const size_t len = size * n;
    long status = 0;
    curl_easy_getinfo(run->handle, CURLINFO_RESPONSE_CODE, &status);
    if (!call->on_body) {
      call->discarded += len;
      if (call->discarded > kDiscardCap) {
        call->quiet_stop = true;
        return 0;
      }
      return len;
    }
    Step step = call->on_body(status, std::string_view(data, len));
    if (step.kind == Step::Continue) return len;
    if (step.kind == Step::Quiet) call->quiet_stop = true;
    else call->body_error = std::move(step.error);
    return 0;
  }

  struct Watch {
    Call* call;
    Upload* upload;
    std::chrono::milliseconds stall;
  };

  // The upload watchdog: libcurl calls this often while data moves and about once
  // a second while nothing does.
  static int on_progress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* w = static_cast<Watch*>(userp);
    if (w->upload == nullptr || w->call->answered) return 0;
    const uint64_t stamp = w->upload->stamp->load(std::memory_order_relaxed);
    const uint64_t now = now_millis();
    const uint64_t idle = now > stamp ? now - stamp : 0;
    if (idle > static_cast<uint64_t>(w->stall.count())) {
      w->call->stalled = true;
      return 1;
    }
    return 0;
  }

  static size_t on_read(char* buffer, size_t size, size_t n, void* userp) {
    auto* up = static_cast<Upload*>(userp);
    const uint64_t left = up->expected - up->produced;
    const size_t want = static_cast<size_t>(std::min<uint64_t>({size * n, left, static_cast<uint64_t>(kPiece)}));
    if (want == 0) return 0;
    size_t got = 0;
    if (const auto* bytes = std::get_if<PutBytes>(up->body)) {
      std::memcpy(buffer, bytes->bytes.data() + up->produced, want);
      got = want;
    } else {
      while (got < want) {
        const ssize_t r = ::read(up->fd, buffer + got, want - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
          up->read_error = sys_error(errno);
          return CURL_READFUNC_ABORT;
        }
        if (r == 0) {
          up->read_error = "the file became shorter while it was being sent";
          return CURL_READFUNC_ABORT;
        }
        got += static_cast<size_t>(r);
      }
    }
    XXH3_64bits_update(up->hash, buffer, got);
    up->produced += got;
    up->stamp->store(now_millis(), std::memory_order_relaxed);
    return got;
  }

  // libcurl rewinds the body when it sends a request again on a new connection
  // (a pooled one died before the server read anything): start the piece over.
  static int on_seek(void* userp, curl_off_t offset, int origin) {
    auto* up = static_cast<Upload*>(userp);
    if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    if (up->fd >= 0 && ::lseek(up->fd, 0, SEEK_SET) != 0) return CURL_SEEKFUNC_FAIL;
    up->produced = 0;
    XXH3_64bits_reset(up->hash);
    return CURL_SEEKFUNC_OK;
  }

  // Runs one request. A transport failure (no HTTP answer, or a failure while
  // its body streamed) is the error; otherwise `call` holds the answer.
  StoreResult<void> perform(Call& call) const {
    CURL* h = take_handle();
    if (h == nullptr) return std::unexpected(StoreError::other("could not start an HTTP request"));
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    for (const auto& line : call.headers) headers = curl_slist_append(headers, line.c_str());
    // Bodies have a known length; no server round trip before sending them.
    headers = curl_slist_append(headers, "Expect:");

    apply_network_policy(h);
    curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
    curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, password.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // The trust module checks the host name itself: libcurl's check would refuse
    // the pinned certificate of a server that names another host.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Impl::ssl_ctx);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<Impl*>(this));
    if (call.fresh) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    if (call.total.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(call.total.count()));
    if (call.general) {
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.read_idle.count()));
    }
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &call);
    Running run{&call, h};
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Impl::on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &run);
    Watch watch{&call, call.upload, limits.stall};
    if (call.upload != nullptr) {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(call.upload->expected));
      curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kPiece);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, &Impl::on_read);
      curl_easy_setopt(h, CURLOPT_READDATA, call.upload);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &Impl::on_seek);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, call.upload);
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
    } else if (call.body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body->data());
    }
    if (call.method == "GET") curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    else if (call.method != "PUT" || call.upload == nullptr)
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    const CURLcode code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &call.status);
    give_back(h);
    curl_slist_free_all(headers);

    if (code == CURLE_OK) return {};
    if (call.body_error) return std::unexpected(*call.body_error);
    if (call.quiet_stop && call.status != 0) return {};
    if (call.stalled) return std::unexpected(StoreError::unreachable("the storage stopped responding"));
    if (call.upload != nullptr && call.upload->read_error)
      return std::unexpected(StoreError::unreachable(*call.upload->read_error));
    return std::unexpected(net(code, errbuf));
  }

  // Status screening: 401 and 404 are errors of their own.
  static StoreResult<void> screen(const Call& call) {
    if (call.status == 401) return std::unexpected(StoreError::sign_in_refused());
    if (call.status == 404) return std::unexpected(StoreError::not_found());
    return {};
  }

  // The outcome of an answer whose body was discarded.
  static StoreResult<void> finish(const Call& call, std::string_view method, std::string_view path) {
    if (is_success(call.status)) return {};
    if (call.status == 507) return std::unexpected(StoreError::other("the storage is full"));
    return std::unexpected(StoreError::other(fmt::format("{} {}: {}", method, path, status_text(call.status))));
  }

  std::string url(std::string_view path) const {
    std::string out = base;
    if (path.empty()) return out;
    size_t start = 0;
    bool first = true;
    while (start <= path.size()) {
      size_t end = path.find('/', start);
      if (end == std::string_view::npos) end = path.size();
      if (!first) out.push_back('/');
      first = false;
      for (unsigned char c : path.substr(start, end - start)) {
        if (std::isalnum(c) != 0 && c < 0x80) out.push_back(static_cast<char>(c));
        else if (c == '-' || c == '.' || c == '_' || c == '~') out.push_back(static_cast<char>(c));
        else out += fmt::format("%{:02X}", c);
      }
      start = end + 1;
    }
    return out;
  }

  Call small(std::string_view method, std::string_view path) const {
    Call call;
    call.method = std::string(method);
    call.url = url(path);
    call.total = limits.small_total;
    return call;
  }

  // Up to three attempts of `attempt`, again only after Unreachable, waiting
  // 1 s and then 3 s.
  template <typename F>
  auto retry(F&& attempt) const -> decltype(attempt()) {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstWait);
    for (int n = 1;; ++n) {
      auto result = attempt();
      if (result || result.error().kind != StoreError::Kind::Unreachable || n == kAttempts) return result;
      logger::warn(kLog, "sync: {}, retrying in {}s", result.error().display(), wait.count() / 1000);
      std::this_thread::sleep_for(wait);
      wait *= kWaitFactor;
    }
  }

  StoreResult<std::vector<Entry>> propfind(std::string_view path, std::string_view depth) const {
    Call call;
    if (depth == "infinity") {
      call.url = url(path);  // no total time-out: a deep listing of a large vault takes long
    } else {
      call = small("PROPFIND", path);
    }
    call.method = "PROPFIND";
    call.headers = {fmt::format("Depth: {}", depth), "Content-Type: application/xml; charset=utf-8"};
    call.body = kPropfindBody;
    std::string xml;
    call.on_body = [&xml, path](long status, std::string_view piece) {
      if (status != 207) return Step::quiet();
      if (xml.size() + piece.size() > kListingCap)
        return Step::fail(StoreError::other(fmt::format("PROPFIND {}: the listing is too large", path)));
      xml.append(piece);
      return Step::go();
    };
    if (auto r = perform(call); !r) return std::unexpected(r.error());
    if (auto r = screen(call); !r) return std::unexpected(r.error());
    if (call.status != 207)
      return std::unexpected(StoreError::other(fmt::format("PROPFIND {}: {}", path, status_text(call.status))));
    if (util::valid_utf8(xml)) return webdav::parse_multistatus(xml, base_path);
    return webdav::parse_multistatus(util::utf8_lossy(xml), base_path);
  }

  StoreResult<std::vector<Entry>> list_dir(std::string_view folder) const {
    auto entries = retry([&] { return propfind(folder, "1"); });
    if (!entries) return entries;
    const std::string self = trim_slashes(folder);
    std::erase_if(*entries, [&](const Entry& e) { return e.path.empty() || e.path == self; });
    return entries;
  }

  // GET with a streamed body. `sink` gets every piece of a 2xx answer.
  StoreResult<Call> get(std::string_view path, const std::function<Step(std::string_view)>& sink) const {
    Call call;
    call.url = url(path);
    call.on_body = [&sink](long status, std::string_view piece) {
      if (!is_success(status)) return Step::quiet();
      return sink(piece);
    };
    if (auto r = perform(call); !r) return std::unexpected(r.error());
    if (auto r = screen(call); !r) return std::unexpected(r.error());
    if (call.status == 507) return std::unexpected(StoreError::other("the storage is full"));
    if (!is_success(call.status))
      return std::unexpected(StoreError::other(fmt::format("GET {}: {}", path, status_text(call.status))));
    return call;
  }

  // The XXH3 and size of a remote file, streamed, nothing kept.
  StoreResult<std::pair<uint64_t, uint64_t>> remote_hash(std::string_view path) const {
    XXH3_state_t* state = XXH3_createState();
    XXH3_64bits_reset(state);
    uint64_t size = 0;
    auto got = get(path, [&](std::string_view piece) {
      XXH3_64bits_update(state, piece.data(), piece.size());
      size += piece.size();
      return Step::go();
    });
    const uint64_t digest = XXH3_64bits_digest(state);
    XXH3_freeState(state);
    if (!got) return std::unexpected(got.error());
    return std::pair{digest, size};
  }

  void drop_tmps(const std::vector<std::string>& names) const {
    for (const auto& name : names) {
      Call call = small("DELETE", name);
      (void)perform(call);
    }
  }
};

namespace webdav {

std::string percent_decode(std::string_view s) { return util::utf8_lossy(util::percent_decode(s)); }

std::string version(std::optional<std::string_view> etag, std::optional<std::string_view> modified, uint64_t size) {
  std::string_view e = util::trim_space(etag.value_or(""));
  while (e.starts_with("W/")) e.remove_prefix(2);
  while (e.starts_with('"')) e.remove_prefix(1);
  while (e.ends_with('"')) e.remove_suffix(1);
  if (!e.empty()) return std::string(e);
  return fmt::format("{}|{}", util::trim_space(modified.value_or("")), size);
}

namespace {

// An href that is an absolute URL ("scheme:..."): its path part. Otherwise the
// text as it is.
std::string href_path(std::string_view href) {
  size_t i = 0;
  if (href.empty() || std::isalpha(static_cast<unsigned char>(href[0])) == 0) return std::string(href);
  while (i < href.size() && (std::isalnum(static_cast<unsigned char>(href[i])) != 0 || href[i] == '+' ||
                             href[i] == '-' || href[i] == '.'))
    ++i;
  if (i >= href.size() || href[i] != ':') return std::string(href);
  std::string out(href);
  CURLU* u = curl_url();
  if (u == nullptr) return out;
  const std::string text(href);
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* path = nullptr;
    if (curl_url_get(u, CURLUPART_PATH, &path, 0) == CURLUE_OK && path != nullptr) out = path;
    curl_free(path);
  }
  curl_url_cleanup(u);
  return out;
}

std::optional<uint64_t> content_length(std::string_view text) {
  text = util::trim_space(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Calls `visit` on every element below `node` (not `node` itself), in document
// order. Iterative: listings hold hundreds of thousands of responses.
template <typename F>
void each_below(pugi::xml_node node, F&& visit) {
  pugi::xml_node n = node.first_child();
  while (n) {
    if (n.type() == pugi::node_element) visit(n);
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && n != node && !n.next_sibling()) n = n.parent();
    if (!n || n == node) break;
    n = n.next_sibling();
  }
}

// Every element below `node` whose local name is `name`, in document order.
void collect(pugi::xml_node node, std::string_view name, std::vector<pugi::xml_node>& out) {
  each_below(node, [&](pugi::xml_node n) {
    if (local_name(n.name()) == name) out.push_back(n);
  });
}

pugi::xml_node first_descendant(pugi::xml_node node, std::string_view name) {
  return node.find_node(
      [name](pugi::xml_node n) { return n.type() == pugi::node_element && local_name(n.name()) == name; });
}

}  // namespace

StoreResult<std::vector<Entry>> parse_multistatus(std::string_view xml, std::string_view prefix) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed)
    return std::unexpected(StoreError::other(
        fmt::format("bad PROPFIND reply: {} at offset {}", parsed.description(), parsed.offset)));
  std::vector<pugi::xml_node> responses;
  collect(doc, "response", responses);
  std::vector<Entry> out;
  out.reserve(responses.size());
  std::vector<pugi::xml_node> propstats;
  std::vector<pugi::xml_node> props;
  for (pugi::xml_node response : responses) {
    pugi::xml_node href = first_descendant(response, "href");
    if (!href) continue;
    const std::string_view href_text = href.child_value();
    if (href_text.empty()) continue;
    std::string path = percent_decode(href_path(href_text));
    if (std::string_view(path).starts_with(prefix)) path.erase(0, prefix.size());
    Entry entry;
    entry.path = trim_slashes(path);
    std::optional<std::string> etag;
    std::optional<std::string> modified;
    propstats.clear();
    collect(response, "propstat", propstats);
    for (pugi::xml_node propstat : propstats) {
      pugi::xml_node status = first_descendant(propstat, "status");
      if (status) {
        const std::string_view line = status.child_value();
        if (!line.empty() && line.find(" 200") == std::string_view::npos) continue;
      }
      props.clear();
      collect(propstat, "prop", props);
      for (pugi::xml_node prop : props) {
        each_below(prop, [&](pugi::xml_node v) {
          const std::string_view name = local_name(v.name());
          const std::string_view text = v.child_value();
          if (name == "getetag") {
            etag = text.empty() ? std::nullopt : std::optional<std::string>(text);
          } else if (name == "resourcetype") {
            entry.dir = static_cast<bool>(first_descendant(v, "collection"));
          } else if (name == "getlastmodified") {
            modified = text.empty() ? std::nullopt : std::optional<std::string>(text);
          } else if (name == "getcontentlength") {
            entry.size = content_length(text).value_or(0);
          }
        });
      }
    }
    entry.version = version(etag, modified, entry.size);
    out.push_back(std::move(entry));
  }
  return out;
}

std::string tmp_name(std::string_view target) {
  std::array<uint8_t, 6> random{};
  util::random_bytes(random);
  const std::string digits = hex_lower(random);
  const size_t slash = target.rfind('/');
  if (slash == std::string_view::npos) return fmt::format(".{}.{}.tmp", target, digits);
  return fmt::format("{}/.{}.{}.tmp", target.substr(0, slash), target.substr(slash + 1), digits);
}

}  // namespace webdav

// --- WebDav ------------------------------------------------------------------------------

WebDav::WebDav(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebDav::WebDav(WebDav&&) noexcept = default;
WebDav& WebDav::operator=(WebDav&&) noexcept = default;
WebDav::~WebDav() = default;

std::expected<WebDav, std::string> WebDav::pinned(std::string_view address, std::string_view user,
                                                  std::string_view password, std::optional<std::string_view> pin,
                                                  const Limits& limits) {
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::string text(util::trim_space(address));
  if (!text.ends_with('/')) text.push_back('/');
  CURLU* u = curl_url();
  if (u == nullptr) return std::unexpected("invalid address: out of memory");
  auto part = [u](CURLUPart which, unsigned flags = 0) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(u, which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  };
  // Any scheme parses, so that a wrong one gets its own message below. Spaces and
  // bytes past ASCII in the path are encoded, as a browser would.
  const CURLUcode parsed = curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE);
  if (parsed != CURLUE_OK) {
    curl_url_cleanup(u);
    return std::unexpected(fmt::format("invalid address: {}", curl_url_strerror(parsed)));
  }
  const std::string scheme = util::ascii_lower(part(CURLUPART_SCHEME).value_or(""));
  auto host = part(CURLUPART_HOST);
  if (host) {  // host names compare without case; the normalised address has them lower-case
    *host = util::ascii_lower(*host);
    curl_url_set(u, CURLUPART_HOST, host->c_str(), 0);
  }
  const bool has_login = part(CURLUPART_USER).has_value() || part(CURLUPART_PASSWORD).has_value();
  const auto path = part(CURLUPART_PATH);
  const auto normalised = part(CURLUPART_URL);
  curl_url_cleanup(u);
  if (scheme != "http" && scheme != "https") return std::unexpected("the address must start with http:// or https://");
  if (!host || host->empty() || !normalised) return std::unexpected("invalid address: the address has no host");
  // The sign-in travels in its own settings; an address carrying it would show
  // the password wherever addresses are shown or logged.
  if (has_login) return std::unexpected("invalid address: the address must not hold a user name or password");

  std::optional<trust::Pin> pin_bytes;
  if (pin) {
    auto parsed_pin = trust::parse(*pin);
    if (!parsed_pin) return std::unexpected(parsed_pin.error());
    pin_bytes = *parsed_pin;
  }
  auto impl = std::make_unique<Impl>();
  impl->seen = std::make_shared<trust::Seen>();
  auto verifier = trust::Trust::make(pin_bytes, impl->seen, *host);
  if (!verifier) return std::unexpected(verifier.error());
  impl->trust = *verifier;
  impl->base = *normalised;
  if (!impl->base.ends_with('/')) impl->base.push_back('/');
  impl->base_path = webdav::percent_decode(path.value_or("/"));
  impl->user = std::string(user);
  impl->password = std::string(password);
  impl->limits = limits;
  impl->share = curl_share_init();
  if (impl->share == nullptr) return std::unexpected("could not set up the HTTP client");
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  return WebDav(std::move(impl));
}

const std::string& WebDav::base() const { return impl_->base; }
const std::string& WebDav::base_path() const { return impl_->base_path; }
std::string WebDav::url(std::string_view path) const { return impl_->url(path); }

std::optional<std::string> WebDav::presented() const { return *impl_->seen->lock(); }

StoreResult<std::vector<Entry>> WebDav::propfind(std::string_view path, std::string_view depth) const {
  return impl_->propfind(path, depth);
}

StoreResult<std::vector<Entry>> WebDav::list_dir(std::string_view folder) const { return impl_->list_dir(folder); }

StoreResult<std::vector<Entry>> WebDav::list() const {
  auto deep = impl_->retry([&] { return impl_->propfind("", "infinity"); });
  if (deep) {
    std::erase_if(*deep, [](const Entry& e) { return e.path.empty(); });
    return deep;
  }
  const auto kind = deep.error().kind;
  if (kind != StoreError::Kind::SignInRefused && kind != StoreError::Kind::Other) return deep;

  // The server refuses deep listings (Apache does by default): one level at a time,
  // up to kListingsInFlight folders at once.
  std::vector<Entry> out;
  std::vector<std::string> level{""};
  while (!level.empty()) {
    std::vector<StoreResult<std::vector<Entry>>> results(level.size(), std::vector<Entry>{});
    std::atomic<size_t> next{0};
    std::mutex first_mutex;
    std::optional<StoreError> first_failure;  // in the order the listings finished
    auto work = [&] {
      for (size_t i = next++; i < level.size(); i = next++) {
        results[i] = list_dir(level[i]);
        if (!results[i]) {
          std::lock_guard lock(first_mutex);
          if (!first_failure) first_failure = results[i].error();
        }
      }
    };
    {
      std::vector<std::jthread> workers;
      for (size_t t = 0; t < std::min(kListingsInFlight, level.size()); ++t) workers.emplace_back(work);
    }
    if (first_failure) return std::unexpected(*first_failure);
    std::vector<std::string> below;
    for (auto& r : results) {
      for (auto& e : *r) {
        if (e.dir) below.push_back(e.path);
        out.push_back(std::move(e));
      }
    }
    level = std::move(below);
  }
  return out;
}

StoreResult<std::pair<std::string, std::string>> WebDav::get_bytes(std::string_view path) const {
  return impl_->retry([&]() -> StoreResult<std::pair<std::string, std::string>> {
    std::string bytes;
    auto call = impl_->get(path, [&](std::string_view piece) {
      if (bytes.size() + piece.size() > kGetBytesCap)
        return Step::fail(StoreError::other(fmt::format("{}: the file is larger than 64 MiB", path)));
      bytes.append(piece);
      return Step::go();
    });
    if (!call) return std::unexpected(call.error());
    std::string v = webdav::version(call->etag, call->last_modified, bytes.size());
    return std::pair{std::move(bytes), std::move(v)};
  });
}

StoreResult<Got> WebDav::get_file(std::string_view path, const std::filesystem::path& to) const {
  return impl_->retry([&]() -> StoreResult<Got> {
    int fd = -1;
    std::optional<StoreError> open_error;
    XXH3_state_t* state = XXH3_createState();
    XXH3_64bits_reset(state);
    uint64_t size = 0;
    auto open_dest = [&]() -> bool {
      if (fd >= 0) return true;
      fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) open_error = StoreError::other(sys_error(errno));
      return fd >= 0;
    };
    auto call = impl_->get(path, [&](std::string_view piece) {
      if (!open_dest()) return Step::fail(*open_error);
      XXH3_64bits_update(state, piece.data(), piece.size());
      size += piece.size();
      while (!piece.empty()) {
        const ssize_t w = ::write(fd, piece.data(), piece.size());
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return Step::fail(StoreError::other(sys_error(errno)));
        piece.remove_prefix(static_cast<size_t>(w));
      }
      return Step::go();
    });
    const uint64_t digest = XXH3_64bits_digest(state);
    XXH3_freeState(state);
    StoreResult<Got> result;
    if (!call) {
      result = std::unexpected(call.error());
    } else if (!open_dest()) {  // an empty body still makes the destination
      result = std::unexpected(*open_error);
    } else if (::fsync(fd) != 0) {
      result = std::unexpected(StoreError::other(sys_error(errno)));
    } else {
      result = Got{webdav::version(call->etag, call->last_modified, size), fmt::format("{:016x}", digest), size};
    }
    if (fd >= 0) ::close(fd);
    return result;
  });
}

StoreResult<void> WebDav::put_bytes(std::string_view path, std::string bytes) const {
  const uint64_t size = bytes.size();
  return put(path, PutBytes{std::move(bytes)}, size);
}

StoreResult<void> WebDav::put_file(std::string_view path, const std::filesystem::path& from) const {
  std::error_code ec;
  const auto size = std::filesystem::file_size(from, ec);
  if (ec) return std::unexpected(StoreError::other(ec.message()));
  return put(path, PutFile{from}, size);
}

StoreResult<void> WebDav::put(std::string_view path, PutBody body, uint64_t size) const {
  const Impl& d = *impl_;
  std::vector<std::string> names;
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstWait);
  uint64_t sent_hash = 0;
  for (;;) {
    names.push_back(webdav::tmp_name(path));
    std::atomic<uint64_t> stamp{now_millis()};
    StoreResult<void> attempt;
    Upload up;
    up.body = &body;
    up.expected = size;
    up.stamp = &stamp;
    up.hash = XXH3_createState();
    XXH3_64bits_reset(up.hash);
    if (const auto* file = std::get_if<PutFile>(&body)) {
      up.fd = ::open(file->path.c_str(), O_RDONLY | O_CLOEXEC);
      if (up.fd < 0) attempt = std::unexpected(StoreError::other(sys_error(errno)));
    } else if (std::get<PutBytes>(body).bytes.size() < size) {
      attempt = std::unexpected(StoreError::other("the upload is shorter than its stated size"));
    }
    if (attempt) {
      Call call;
      call.method = "PUT";
      call.url = d.url(names.back());
      call.upload = &up;
      call.general = false;
      attempt = d.perform(call);
      // Only 401 is screened on a PUT; every other status goes through finishing.
      if (attempt) {
        attempt = call.status == 401 ? StoreResult<void>(std::unexpected(StoreError::sign_in_refused()))
                                     : Impl::finish(call, "PUT", names.back());
      }
    }
    if (up.fd >= 0) ::close(up.fd);
    sent_hash = XXH3_64bits_digest(up.hash);
    XXH3_freeState(up.hash);
    if (attempt) break;
    if (attempt.error().kind == StoreError::Kind::Unreachable && names.size() < kAttempts) {
      logger::warn(kLog, "sync: {}, retrying in {}s", attempt.error().display(), wait.count() / 1000);
      std::this_thread::sleep_for(wait);
      wait *= kWaitFactor;
      continue;
    }
    d.drop_tmps(names);
    return attempt;
  }
  const std::string uploaded = names.back();
  names.pop_back();
  d.drop_tmps(names);

  // Move into place. When an answer is lost, the MOVE may have been carried out
  // or not. The target then counts as ours only if it holds exactly the bytes
  // just sent: another device's file of the same size is not our upload.
  auto target_is_ours = [&] {
    auto listed = d.propfind(path, "0");
    const bool same_size = listed && std::any_of(listed->begin(), listed->end(), [&](const Entry& e) {
                             return !e.dir && e.size == size;
                           });
    if (!same_size) return false;
    auto there = d.remote_hash(path);
    return there && there->first == sent_hash && there->second == size;
  };
  wait = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstWait);
  for (int n = 1;; ++n) {
    // Before sending MOVE again, look for the hidden file: some servers (rclone)
    // delete the target of an overwriting MOVE before they find that its source
    // is gone, so a MOVE repeated after a lost answer would delete the upload it
    // had already put in place.
    if (n >= 2) {
      auto source = d.propfind(uploaded, "0");
      if (!source && source.error().kind == StoreError::Kind::NotFound) {
        if (target_is_ours()) return {};
        return std::unexpected(StoreError::not_found());
      }
    }
    Call call = d.small("MOVE", uploaded);
    call.headers = {"Destination: " + d.url(path), "Overwrite: T"};
    // libcurl silently sends a request again when its pooled connection dies
    // before any answer; a MOVE must never be repeated behind our back.
    call.fresh = true;
    StoreResult<void> moved = d.perform(call);
    if (moved) moved = Impl::screen(call);
    if (moved) moved = Impl::finish(call, "MOVE", path);
    if (moved) return moved;
    const auto kind = moved.error().kind;
    if (kind != StoreError::Kind::SignInRefused && n >= 2 && target_is_ours()) return {};
    if ((kind == StoreError::Kind::Unreachable || kind == StoreError::Kind::Other) && n < kAttempts) {
      logger::warn(kLog, "sync: {}, retrying in {}s", moved.error().display(), wait.count() / 1000);
      std::this_thread::sleep_for(wait);
      wait *= kWaitFactor;
      continue;
    }
    return moved;
  }
}

StoreResult<void> WebDav::remove(std::string_view path) const {
  return impl_->retry([&]() -> StoreResult<void> {
    Call call = impl_->small("DELETE", path);
    if (auto r = impl_->perform(call); !r) return r;
    if (auto r = Impl::screen(call); !r) {
      if (r.error().kind == StoreError::Kind::NotFound) return {};  // already gone
      return r;
    }
    return Impl::finish(call, "DELETE", path);
  });
}

namespace {

// The addresses of the folders above the storage folder on its server, nearest
// first ("http://h/a/b/corvane/" gives ".../a/b/" and ".../a/"); none for an
// address with a query or fragment, whose folders cannot be told apart.
std::vector<std::string> parent_urls(std::string_view base) {
  std::vector<std::string> out;
  const size_t scheme = base.find("://");
  if (scheme == std::string_view::npos || base.find_first_of("?#") != std::string_view::npos) return out;
  const size_t root = base.find('/', scheme + 3);
  if (root == std::string_view::npos) return out;
  std::string_view at = base;
  for (;;) {
    while (at.size() > root + 1 && at.back() == '/') at.remove_suffix(1);
    const size_t slash = at.rfind('/');
    if (slash == std::string_view::npos || slash <= root) break;
    at = at.substr(0, slash + 1);
    out.emplace_back(at);
  }
  return out;
}

}  // namespace

StoreResult<void> WebDav::mkdir(std::string_view folder) const {
  // One MKCOL to `url` with the retry rule; `missing_parent` tells a 409, the
  // protocol's answer when the folder above does not exist.
  auto mkcol = [&](std::string url, std::string_view label, bool& missing_parent) {
    return impl_->retry([&]() -> StoreResult<void> {
      Call call;
      call.method = "MKCOL";
      call.url = url;
      call.total = impl_->limits.small_total;
      while (call.url.ends_with('/')) call.url.pop_back();
      call.url.push_back('/');
      if (auto r = impl_->perform(call); !r) return r;
      if (auto r = Impl::screen(call); !r) return r;
      if (call.status == 301 || call.status == 405) return {};  // the folder exists
      missing_parent = call.status == 409;
      return Impl::finish(call, "MKCOL", label);
    });
  };
  bool missing_parent = false;
  auto made = mkcol(impl_->url(folder), folder, missing_parent);
  if (made || !missing_parent || !folder.empty()) return made;

  // The storage folder itself sits below folders the server does not have yet (a
  // nested folder chosen on a fresh server): climb to the nearest one that exists,
  // then make the missing ones on the way back down, one level at a time. Folders
  // inside the storage folder are the pass's to make in order.
  const auto parents = parent_urls(impl_->base);
  // A parent's failure names its path on the server, which the user typed.
  auto label = [](const std::string& url) { return webdav::percent_decode(url.substr(url.find('/', url.find("://") + 3))); };
  size_t missing = 0;
  for (; missing < parents.size(); ++missing) {
    bool above_missing = false;
    auto up = mkcol(parents[missing], label(parents[missing]), above_missing);
    if (up) break;
    if (!above_missing) return up;
  }
  if (missing == parents.size()) return made;
  while (missing-- > 0) {
    bool ignored = false;
    if (auto down = mkcol(parents[missing], label(parents[missing]), ignored); !down) return down;
  }
  bool ignored = false;
  return mkcol(impl_->url(folder), folder, ignored);
}

StoreResult<void> WebDav::reachable() const {
  Call call;
  call.method = "PROPFIND";
  call.url = impl_->base;
  call.total = impl_->limits.reachable_total;
  call.headers = {"Depth: 0", "Content-Type: application/xml; charset=utf-8"};
  call.body = kPropfindBody;
  return impl_->perform(call);
}

DavRequest WebDav::small(std::string_view method, std::string_view path) const {
  return DavRequest{std::string(method), std::string(path), {}, {}, impl_->limits.small_total};
}

StoreResult<DavResponse> WebDav::send(const DavRequest& request) const {
  Call call;
  call.method = request.method;
  call.url = impl_->url(request.path);
  call.total = request.total;
  for (const auto& [name, value] : request.headers) call.headers.push_back(name + ": " + value);
  if (!request.body.empty()) call.body = request.body;
  DavResponse response;
  call.on_body = [&](long status, std::string_view piece) {
    if (status == 401 || status == 404) return Step::quiet();
    if (response.body.size() + piece.size() > kReplyCap)
      return Step::fail(StoreError::other(fmt::format("{} {}: the answer is too large", request.method, request.path)));
    response.body.append(piece);
    return Step::go();
  };
  if (auto r = impl_->perform(call); !r) return std::unexpected(r.error());
  if (auto r = Impl::screen(call); !r) return std::unexpected(r.error());
  response.status = call.status;
  response.etag = call.etag;
  response.last_modified = call.last_modified;
  return response;
}

}  // namespace vault_sync
