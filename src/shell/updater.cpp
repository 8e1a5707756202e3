// Update feed, download, signature check and installation.
#include "shell/updater.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <sys/utsname.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/logger.hpp"
#include "base/paths.hpp"
#include "base/util.hpp"
#include "web/net_policy.hpp"

#ifndef CORVANE_UPDATE_ENDPOINT
#define CORVANE_UPDATE_ENDPOINT ""
#endif
#ifndef CORVANE_UPDATE_PUBKEY
#define CORVANE_UPDATE_PUBKEY ""
#endif

namespace shell::updater {

namespace {

// Limits bound memory as well as traffic, because `fetch` collects the whole body in one string.
constexpr size_t kMaxFeedBytes = 1 << 20;               // a feed is a few hundred bytes
constexpr size_t kMaxArtifactBytes = size_t(1) << 30;   // an executable, with room to grow
constexpr long kConnectTimeoutS = 15;
constexpr long kFeedTimeoutS = 30;
// Covers the whole transfer, not a pause in it: a download still running after 30 minutes is
// ended.
constexpr long kArtifactTimeoutS = 1800;

// The artifact is tens of megabytes: the page's bar follows the bytes as they
// arrive, at most once per this many (the final size is reported by the caller).
constexpr size_t kProgressStep = 256 * 1024;

struct Body {
  std::string data;
  size_t limit = 0;
  bool too_big = false;
  // Progress, reported from here rather than curl's progress callback, which
  // curl calls on its own schedule: every piece of the body passes through here.
  CURL* curl = nullptr;
  // May be null, as for the feed, or point to an empty function; `on_body` checks both before
  // calling it.
  const Progressed* report = nullptr;
  // Value of `data.size()` at the last report, from which the next step is measured.
  size_t reported = 0;
};

size_t on_body(char* ptr, size_t size, size_t n, void* user) {
  auto* b = static_cast<Body*>(user);
  size_t len = size * n;
  // Checked before appending, so `data` never grows past `limit`. Returning less than `len` makes
  // curl stop the transfer with a write error, and `too_big` tells `fetch` the real cause.
  if (b->data.size() + len > b->limit) {
    b->too_big = true;
    return 0;
  }
  b->data.append(ptr, len);
  if (b->report && *b->report && b->data.size() - b->reported >= kProgressStep) {
    b->reported = b->data.size();
    // Stays -1 or is set to it when the server announced no length; the report then carries no
    // total.
    curl_off_t announced = -1;
    curl_easy_getinfo(b->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    (*b->report)(b->data.size(), announced > 0 ? std::optional<size_t>(static_cast<size_t>(announced)) : std::nullopt);
  }
  return len;
}

std::expected<std::string, std::string> fetch(const std::string& url, size_t limit, long timeout_s,
                                              net::Source source, std::string_view what,
                                              const Progressed* report = nullptr) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected("Could not start a download.");
  // The fields are filled by position: data, limit, too_big, curl, report, reported. The write
  // callback gets this object's address, so it has to outlive the transfer.
  Body body{{}, limit, false, curl.get(), report, 0};
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  net::policy::Guard guard(source);
  // Applied before the transfer starts; a refusal ends the call without any request being made.
  // `source` says whether the address comes from the build or from fetched content.
  if (auto applied = guard.apply(c); !applied) return std::unexpected(applied.error());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutS);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout_s);
  // Keeps curl from using signals for its timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Corvane/" CORVANE_VERSION);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(c);
  // Must be tested before `rc`: an oversized body also ends in a curl error, whose text would hide
  // the reason.
  if (body.too_big) return std::unexpected(fmt::format("The {} is larger than expected.", what));
  if (rc != CURLE_OK) return std::unexpected(fmt::format("Could not download the {}: {}", what, guard.error_text(rc, errbuf)));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // For curl a 404 page is a successful transfer, so the status is checked separately and an error
  // page is not taken for a feed or an update.
  if (status < 200 || status >= 300)
    return std::unexpected(fmt::format("Could not download the {}: HTTP {}", what, status));
  // A member is not moved on return by itself; without the move, up to 1 GiB would be copied.
  return std::move(body.data);
}

// Returns views into `text`, which must outlive them. Empty lines in the middle are kept, so
// indexes match line numbers; "a\r\n\nb\n" gives "a", "" and "b", with nothing after the final
// line break.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Expects 32 readable bytes at `pk` and 64 at `sig`; callers check the sizes first.
bool ed25519_verify(const unsigned char* pk, std::string_view msg, const unsigned char* sig) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk, 32);
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // No digest is named because Ed25519 does its own hashing and takes the message in one call.
  // Results other than 1 mean a mismatch or an error, and both count as not verified.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, sig, 64, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

std::optional<std::string> blake2b512(std::string_view data) {
  unsigned char out[64];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, EVP_blake2b512(), nullptr) != 1 || len != 64)
    return std::nullopt;
  return std::string(reinterpret_cast<char*>(out), 64);
}

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;
};

std::optional<Version> parse_version(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  // The build part is cut off before the dash is looked for, so "1.2.3+a-b" is not taken for a
  // pre-release.
  auto plus = s.find('+');
  if (plus != std::string_view::npos) s = s.substr(0, plus);
  Version v;
  auto dash = s.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(s.substr(dash + 1));
    if (v.pre.empty()) return std::nullopt;
    s = s.substr(0, dash);
  }
  uint64_t* fields[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if (part.empty()) return std::nullopt;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), *fields[i]);
    // The digits must fill the whole part: "3x" stops early and is refused.
    if (ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
    if (i < 2) {
      if (dot == std::string_view::npos) return std::nullopt;
      s.remove_prefix(dot + 1);
    } else if (dot != std::string_view::npos) {
      return std::nullopt;
    }
  }
  return v;
}

}  // namespace

Options build_options() {
  return {CORVANE_UPDATE_ENDPOINT, CORVANE_UPDATE_PUBKEY, CORVANE_VERSION};
}

// White space is skipped and missing padding accepted. Any other foreign character gives null, as
// does a digit after "=".
std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') { ++pad; continue; }
    else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    else return std::nullopt;
    if (pad) return std::nullopt;  // data after padding
    // Old bits run off the top of `acc` without harm, since fewer than eight are pending before
    // each digit. For "TW", 19 and 22 make 12 bits; the upper eight are 77, "M", and four wait for
    // the next digit.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // One digit beyond a full group of four carries six bits, too few for a byte, so such text was
  // cut short. Two or three digits leave four or two spare bits, which are dropped.
  if (bits >= 6) return std::nullopt;  // a lone sixth of a byte
  return out;
}

// On a 64-bit ARM machine this gives "linux-aarch64"; `check` looks the result up under
// "platforms" in the feed.
std::string platform_key() {
  struct utsname u{};
  std::string arch = uname(&u) == 0 ? u.machine : "x86_64";
  return "linux-" + arch;
}

// Key and signature are each base64 around a small text whose second line is base64 again. Two
// signatures must hold: one over the data or its digest, one over the first signature together
// with the comment line.
std::expected<void, std::string> verify(std::string_view data, std::string_view signature_b64,
                                        std::string_view pubkey_b64) {
  auto key_text = base64_decode(pubkey_b64);
  if (!key_text) return std::unexpected("The update key of this build is not valid.");
  auto key_lines = lines(*key_text);
  if (key_lines.size() < 2) return std::unexpected("The update key of this build is not valid.");
  auto key = base64_decode(key_lines[1]);
  // 42 bytes: a two-byte tag, eight bytes that identify the key, and the 32-byte public key.
  if (!key || key->size() != 42 || key->substr(0, 2) != "Ed")
    return std::unexpected("The update key of this build is not valid.");

  const std::string bad = "The update's signature is not valid.";
  auto sig_text = base64_decode(signature_b64);
  if (!sig_text) return std::unexpected(bad);
  auto sig_lines = lines(*sig_text);
  if (sig_lines.size() < 4 || !sig_lines[2].starts_with("trusted comment: ")) return std::unexpected(bad);
  auto sig = base64_decode(sig_lines[1]);
  auto global = base64_decode(sig_lines[3]);
  // 74 bytes: tag, key identifier and a 64-byte signature. The second signature comes bare, so it
  // is 64 bytes.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return std::unexpected(bad);
  std::string alg = sig->substr(0, 2);
  if (alg != "Ed" && alg != "ED") return std::unexpected(bad);
  // Compares the eight identifier bytes, to tell a different key from a damaged signature. This
  // proves nothing by itself; the checks below do.
  if (sig->compare(2, 8, *key, 2, 8) != 0)
    return std::unexpected("The update was signed with another key.");

  const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 10);
  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  // Declared outside the branch because `message` may point into it until the check is done.
  std::string digest;
  std::string_view message = data;
  // "ED" signs the BLAKE2b-512 digest of the data, "Ed" the data itself.
  if (alg == "ED") {
    auto d = blake2b512(data);
    if (!d) return std::unexpected(bad);
    digest = std::move(*d);
    message = digest;
  }
  if (!ed25519_verify(pk, message, signature)) return std::unexpected(bad);
  // 17 is the length of "trusted comment: ". The signature bytes come first, then the comment's
  // text, so a comment cannot be moved from one signature to another.
  std::string bound = sig->substr(10, 64) + std::string(sig_lines[2].substr(17));
  if (!ed25519_verify(pk, bound, reinterpret_cast<const unsigned char*>(global->data())))
    return std::unexpected(bad);
  return {};
}

// Negative when `a` is older, positive when newer, null when either cannot be parsed. "1.10.0" is
// newer than "1.9.3", as 10 and 9 compare as numbers; "1.2.0-rc.1" is older than "1.2.0".
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a), vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  auto cmp = [](uint64_t x, uint64_t y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(va->major, vb->major)) return c;
  if (int c = cmp(va->minor, vb->minor)) return c;
  if (int c = cmp(va->patch, vb->patch)) return c;
  // A pre-release comes before its release; pre-releases compare as text.
  if (va->pre.empty() != vb->pre.empty()) return va->pre.empty() ? 1 : -1;
  return va->pre < vb->pre ? -1 : va->pre > vb->pre ? 1 : 0;
}

std::expected<std::optional<Release>, std::string> check(const Options& options) {
  if (options.endpoint.empty() || options.pubkey.empty())
    return std::unexpected("Updates are not configured in this build.");
  // The feed's address is the build's own, so it may point anywhere the build says.
  auto feed = fetch(options.endpoint, kMaxFeedBytes, kFeedTimeoutS, net::Source::User, "update feed");
  if (!feed) return std::unexpected(feed.error());
  // With exceptions turned off, bad JSON yields a discarded value, which is no object and so fails
  // the next test.
  auto j = nlohmann::json::parse(*feed, nullptr, false);
  if (!j.is_object() || !j.contains("version") || !j["version"].is_string())
    return std::unexpected("The update feed is not valid.");
  Release r;
  r.version = j["version"].get<std::string>();
  r.current_version = options.current_version;
  if (auto it = j.find("notes"); it != j.end() && it->is_string()) r.notes = it->get<std::string>();
  if (auto it = j.find("pub_date"); it != j.end() && it->is_string()) r.date = it->get<std::string>();
  auto newer = compare_versions(r.version, options.current_version);
  if (!newer) return std::unexpected("The update feed is not valid.");
  // An empty optional means nothing to install. An older feed version counts as that too, and the
  // platform list is not looked at in either case.
  if (*newer <= 0) return std::optional<Release>{};
  const nlohmann::json* entry = nullptr;
  if (auto p = j.find("platforms"); p != j.end() && p->is_object()) {
    auto e = p->find(platform_key());
    if (e != p->end() && e->is_object()) entry = &*e;
  }
  if (!entry) return std::unexpected(fmt::format("The update feed has no release for {}.", platform_key()));
  auto url = entry->find("url");
  auto sig = entry->find("signature");
  if (url == entry->end() || !url->is_string() || sig == entry->end() || !sig->is_string())
    return std::unexpected("The update feed is not valid.");
  r.url = url->get<std::string>();
  r.signature = sig->get<std::string>();
  return std::optional<Release>{std::move(r)};
}

std::expected<std::string, std::string> download(const Options& options, const Release& release,
                                                 const Progressed& progress) {
  // Checked before the transfer, since without a key the bytes could not be verified anyway.
  if (options.pubkey.empty()) return std::unexpected("Updates are not configured in this build.");
  // The artifact's address comes from fetched content: it never reaches private hosts.
  auto bytes = fetch(release.url, kMaxArtifactBytes, kArtifactTimeoutS, net::Source::Content, "update", &progress);
  if (!bytes) return std::unexpected(bytes.error());
  // Bytes leave this function only after `verify` accepts them, and `page_call` relies on that
  // when it stores them for installing.
  if (auto ok = verify(*bytes, release.signature, options.pubkey); !ok) return std::unexpected(ok.error());
  return bytes;
}

std::expected<void, std::string> install(const std::string& bytes, const std::filesystem::path& target) {
  util::WriteOptions w;
  // The new file must be executable, or the relaunch after installing could not start it.
  w.mode = 0755;
  w.tmp_suffix = ".update-" + util::random_string(8, "abcdefghijklmnopqrstuvwxyz0123456789");
  return util::write_file_atomic(target, bytes, w);
}

std::expected<std::filesystem::path, std::string> current_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(fmt::format("Cannot find the running executable: {}", ec.message()));
  std::string s = exe.string();
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux adds this ending to the link once the running file was removed or replaced, for instance
  // by an update in this same process; without the cut, the next install would write to a wrong
  // name.
  if (s.ends_with(kDeleted)) s.resize(s.size() - kDeleted.size());
  return std::filesystem::path(s);
}

namespace {
// Guards the two values below. It is held for short copies and moves, not during network traffic
// or installation.
std::mutex g_page_mutex;
std::optional<Release> g_release;     // from the page's last check
std::optional<std::string> g_download;  // verified bytes waiting for install
}  // namespace

std::optional<std::expected<nlohmann::json, std::string>> page_call(
    std::string_view op, const std::function<void(const nlohmann::json&)>& progress) {
  using Json = nlohmann::json;
  using Answer = std::expected<Json, std::string>;
  Options options = build_options();
  auto check_feed = [&]() -> Answer {
    auto r = check(options);
    if (!r) return std::unexpected(r.error());
    std::lock_guard lock(g_page_mutex);
    g_release = *r;
    // Bytes from an earlier check must not be installed as the release just found, so a new check
    // drops them.
    g_download.reset();
    if (!*r) return Json(nullptr);
    return Json{{"version", (*r)->version}, {"currentVersion", (*r)->current_version},
                {"notes", (*r)->notes}, {"date", (*r)->date}};
  };
  // Inside `page_call` this name hides the `fetch` above; `download` still uses that one. A
  // release remembered from the last check is used as it is, otherwise the feed is read first.
  auto fetch = [&]() -> Answer {
    std::optional<Release> release;
    {
      std::lock_guard lock(g_page_mutex);
      release = g_release;
    }
    if (!release) {
      // Called with the mutex free, because `check_feed` locks it itself and a std::mutex cannot
      // be locked twice by one thread.
      if (auto c = check_feed(); !c) return c;
      std::lock_guard lock(g_page_mutex);
      release = g_release;
    }
    if (!release) return std::unexpected("No update is available.");
    // Without an announced size the page shows an indeterminate bar: total is null.
    auto bytes = download(options, *release, [&](size_t received, std::optional<size_t> total) {
      progress(Json{{"downloaded", received}, {"total", total ? Json(*total) : Json(nullptr)}});
    });
    if (!bytes) return std::unexpected(bytes.error());
    // The last piece is usually shorter than a step and goes unreported: without this, a 600 KiB
    // body would leave the bar somewhere short of its end.
    progress(Json{{"downloaded", bytes->size()}, {"total", bytes->size()}});
    std::lock_guard lock(g_page_mutex);
    g_download = std::move(*bytes);
    return Json(nullptr);
  };
  auto put_in_place = [&]() -> Answer {
    std::string bytes;
    {
      std::lock_guard lock(g_page_mutex);
      if (!g_download) return std::unexpected("No verified update has been downloaded.");
      bytes = std::move(*g_download);
      // A moved-from optional still counts as filled, so it is emptied by hand. The bytes are used
      // once: after a failed install the page has to download again.
      g_download.reset();
    }
    auto exe = current_executable();
    if (!exe) return std::unexpected(exe.error());
    if (auto ok = install(bytes, *exe); !ok) return std::unexpected(ok.error());
    logger::info("Corvane", "update installed; relaunching");
    // Nothing is returned after this call, so it must not come back.
    paths::relaunch();
  };
  if (op == "check") return check_feed();
  if (op == "download") return fetch();
  if (op == "install") return put_in_place();
  if (op == "download_and_install") {
    if (auto d = fetch(); !d) return d;
    return put_in_place();
  }
  // Null tells the caller that `op` is none of the updater's operations, as opposed to an
  // operation that failed.
  return std::nullopt;
}

}  // namespace shell::updater
