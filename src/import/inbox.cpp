// The capture inbox's parts: file selection, the strict capture reader and the
// failed copy, the address rules, X names, filing imported items, the failed/
// folder, media downloads and the one-pass rule. The pass itself (the link and
// X-post imports) builds on these.
#include "import/inbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/logger.hpp"
#include "base/util.hpp"
#include "store/library_items.hpp"
#include "store/sqlite.hpp"
#include "web/net.hpp"
#include "web/net_url.hpp"

namespace inbox {

using Json = nlohmann::json;

// Claimed by `start_pass` with a compare-exchange before the thread exists and released by
// RunningGuard inside that thread. If the thread cannot be started, `start_pass` releases it
// itself, so a claim does not outlive its pass.
std::atomic<bool> RUNNING{false};

namespace {

constexpr std::string_view kTarget = "Corvane::inbox";

// The mutex and the slot it guards are function-local statics, built on first use, so a call made
// while other globals are still being set up finds them ready.
std::mutex& services_mu() {
  static std::mutex mu;
  return mu;
}
Services& services_slot() {
  static Services s;
  return s;
}

// Clears RUNNING when the pass ends, however it ends.
struct RunningGuard {
  ~RunningGuard() { RUNNING.store(false); }
};

// A missing key and a null both give nothing, while any other non-text value throws;
// `parse_capture` catches that and turns it into its error. An empty text counts as present, so a
// failed copy writes it back.
std::optional<std::string> opt_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::runtime_error(fmt::format("`{}` is not a text", key));
  return it->get<std::string>();
}

// Null is no array, so it throws here, unlike in `opt_text`. A missing key gives an empty list,
// and one element that is not a text refuses the whole list.
std::vector<std::string> text_list(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (!it->is_array()) throw std::runtime_error(fmt::format("`{}` is not a list of texts", key));
  std::vector<std::string> out;
  for (const Json& e : *it) {
    if (!e.is_string()) throw std::runtime_error(fmt::format("`{}` is not a list of texts", key));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Must name the same keys that `parse_capture` reads. A key read there but missing here would also
// land in `other`, and `failed_json` writes `other` last, so the old value from the file would
// replace the current one, such as a new `error`.
bool known_key(std::string_view k) {
  return k == "spec" || k == "kind" || k == "url" || k == "text" || k == "note" || k == "collections" ||
         k == "tags" || k == "error";
}

// Compares letter case exactly and looks at the beginning alone; what follows the scheme is left
// to the importers.
bool is_web_address(std::string_view s) { return s.starts_with("https://") || s.starts_with("http://"); }

// Strips marks from both ends until another character is met: `("abc"),` becomes `abc`. Marks
// inside the word stay, and so does a final full stop, which is not in the set. The result is a
// view into the caller's text.
std::string_view trim_punct(std::string_view w) {
  auto punct = [](char c) {
    return c == '"' || c == '\'' || c == '(' || c == ')' || c == ',' || c == ';' || c == '<' || c == '>';
  };
  while (!w.empty() && punct(w.front())) w.remove_prefix(1);
  while (!w.empty() && punct(w.back())) w.remove_suffix(1);
  return w;
}

// Gives the trimmed text, not the original, so callers can join it to other text without checking
// for white space again.
std::optional<std::string> blank_is_none(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string t(util::trim_space(*s));
  if (t.empty()) return std::nullopt;
  return t;
}

fs::path failed_dir(const fs::path& vault) { return vault / "inbox" / "failed"; }

}  // namespace

// Hands out a copy made under the lock, so a caller can go on using its addresses after the lock
// is released, even while `set_services_for_tests` replaces them.
Services services() {
  std::lock_guard lk(services_mu());
  return services_slot();
}

void set_services_for_tests(Services s) {
  std::lock_guard lk(services_mu());
  services_slot() = std::move(s);
}

std::expected<Capture, std::string> parse_capture(std::string_view text) {
  Json j;
  try {
    j = Json::parse(text);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!j.is_object()) return std::unexpected(std::string("not a JSON object"));
  // `opt_text` and `text_list` report a wrong type by throwing; this block turns those throws into
  // the same kind of error as the direct checks, so nothing of a half-read capture gets out.
  try {
    Capture c;
    auto spec = j.find("spec");
    // The unsigned test refuses -1 and 1.0, and the range test must come before the narrowing
    // below: 4294967296 would otherwise be cut to 0 and pass as a valid number.
    if (spec == j.end() || !spec->is_number_unsigned() || spec->get<uint64_t>() > UINT32_MAX)
      return std::unexpected(std::string("`spec` is missing or not an unsigned 32-bit integer"));
    c.spec = uint32_t(spec->get<uint64_t>());
    auto kind = j.find("kind");
    if (kind == j.end() || !kind->is_string()) return std::unexpected(std::string("`kind` is missing or not a text"));
    c.kind = kind->get<std::string>();
    c.url = opt_text(j, "url");
    c.text = opt_text(j, "text");
    c.note = opt_text(j, "note");
    c.error = opt_text(j, "error");
    c.collections = text_list(j, "collections");
    c.tags = text_list(j, "tags");
    for (auto it = j.begin(); it != j.end(); ++it)
      if (!known_key(it.key())) c.other[it.key()] = it.value();
    return c;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string failed_json(const Capture& c) {
  // An ordered object keeps the order of insertion, so the order of these assignments is the order
  // of keys in the file.
  nlohmann::ordered_json out;
  out["spec"] = c.spec;
  out["kind"] = c.kind;
  if (c.url) out["url"] = *c.url;
  if (c.text) out["text"] = *c.text;
  if (c.note) out["note"] = *c.note;
  out["collections"] = c.collections;
  out["tags"] = c.tags;
  if (c.error) out["error"] = *c.error;
  // `other` is a sorted object: its keys come out in ascending order.
  for (auto it = c.other.begin(); it != c.other.end(); ++it) out[it.key()] = it.value();
  return out.dump(2);
}

std::vector<fs::path> pending(const fs::path& vault) {
  std::vector<std::pair<int64_t, fs::path>> found;
  std::error_code ec;
  // An error on opening or advancing ends the loop without a throw, and the files found before it
  // are still returned.
  for (auto it = fs::directory_iterator(vault / "inbox", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const fs::path& p = it->path();
    // A name that is not UTF-8 is not taken for a hidden one.
    const std::string name = p.filename().native();
    if (name.starts_with(".") && util::valid_utf8(name)) continue;
    if (p.extension().native() != ".json") continue;
    // A separate error code, because the loop condition tests `ec`: one entry that cannot be
    // examined must not end the listing.
    std::error_code e2;
    if (!fs::is_regular_file(p, e2)) continue;
    struct stat sb {};
    int64_t mtime = 0;
    // Seconds and nanoseconds are joined into one number, so files written within the same second
    // still sort by time: 5 s and 7 ns become 5'000'000'007.
    if (::stat(p.c_str(), &sb) == 0) mtime = int64_t(sb.st_mtim.tv_sec) * 1'000'000'000 + sb.st_mtim.tv_nsec;
    found.emplace_back(mtime, p);
  }
  // Pairs compare by time first and then by path, which makes the order the same on each run even
  // when times are equal.
  std::sort(found.begin(), found.end());
  std::vector<fs::path> out;
  out.reserve(found.size());
  for (auto& [t, p] : found) out.push_back(std::move(p));
  return out;
}

std::expected<std::string, std::string> read_capture_file(const fs::path& file) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang the pass. The type and size
  // are then checked on the open descriptor, so they belong to the file that is read even if the
  // path is replaced meanwhile.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct stat sb {};
  std::string out;
  std::optional<std::string> error;
  if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    error = "not a regular file";
  } else if (uint64_t(sb.st_size) > kMaxCaptureBytes) {
    // Checked before the buffer is sized, so an oversized file costs no memory. A file of exactly
    // 1'048'576 bytes still passes.
    error = "file too large";
  } else {
    out.resize(size_t(sb.st_size));
    size_t got = 0;
    // One read may deliver less than asked, so reading goes on until the size seen by `fstat` is
    // reached. Bytes appended after that check are not read.
    while (got < out.size()) {
      const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Copied at once, because the `close` below may change errno.
        error = std::strerror(errno);
        break;
      }
      // The file became shorter after `fstat`; the resize after the loop then cuts off the unread
      // zero bytes.
      if (n == 0) break;
      got += size_t(n);
    }
    out.resize(got);
  }
  ::close(fd);
  if (error) return std::unexpected(*error);
  if (!util::valid_utf8(out)) return std::unexpected(std::string("not UTF-8"));
  return out;
}

std::expected<std::string, std::string> target_url(const Capture& c) {
  if (c.kind == "url") {
    const std::string url(c.url ? util::trim_space(*c.url) : std::string_view());
    // Only web addresses: a file:, ftp: or javascript: link from a synced
    // file must never reach an importer.
    if (url.empty() || !is_web_address(url)) return std::unexpected(std::string(kNoLink));
    return url;
  }
  if (c.kind == "text") {
    if (!c.text) return std::unexpected(std::string(kNoLink));
    // Takes one word per round. In `see ("link"), ok` the first word fails the address test, and
    // the second is tested as `link` without its marks. Trailing white space leaves an empty last
    // word, which fails the test and ends the loop. The views point into `c.text`, so a hit is
    // returned as a copy.
    std::string_view rest = *c.text;
    auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; };
    while (!rest.empty()) {
      while (!rest.empty() && space(rest.front())) rest.remove_prefix(1);
      size_t end = 0;
      while (end < rest.size() && !space(rest[end])) ++end;
      const std::string_view word = trim_punct(rest.substr(0, end));
      if (is_web_address(word)) return std::string(word);
      rest.remove_prefix(end);
    }
    return std::unexpected(std::string(kNoLink));
  }
  return std::unexpected(fmt::format("Unknown capture type: {}", c.kind));
}

bool is_x(std::string_view address) {
  auto url = net::parse_url(address);
  if (!url || url->host.empty()) return false;
  std::string_view host = url->host;
  while (host.starts_with("www.")) host.remove_prefix(4);
  while (host.starts_with("mobile.")) host.remove_prefix(7);
  const Services s = services();
  return host == s.web_host || host == s.former_web_host;
}

// Handle "a-b_1" with id 77 gives "ab_1 77" for index 0 and "ab_1 77 (2)" for index 1.
// `import_x_media` also uses the result as a file name, so the filter keeps slashes and dots of a
// handle out of a path.
std::string media_name(const std::optional<std::string>& handle, std::string_view post_id, size_t index) {
  std::string kept;
  if (handle)
    for (char c : *handle)
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') kept += c;
  const std::string base = kept.empty() ? fmt::format("X {}", post_id) : fmt::format("{} {}", kept, post_id);
  return index == 0 ? base : fmt::format("{} ({})", base, index + 1);
}

std::optional<std::string> post_byline(const std::optional<std::string>& name,
                                       const std::optional<std::string>& handle) {
  const auto n = blank_is_none(name), h = blank_is_none(handle);
  if (n && h) return fmt::format("{} (@{})", *n, *h);
  if (h) return "@" + *h;
  return n;
}

void apply(const DbHandle& db, const fs::path& vault, const std::vector<int64_t>& ids, const Capture& c) {
  const auto note = blank_is_none(c.note);
  // Held until the function returns, so the rows and the metadata files written from them belong
  // to one step. `publish` is given this connection for that reason.
  auto conn = db->lock();
  // Binds its arguments to ?1, ?2 and so on from left to right, so their order in a call must
  // match the numbers in the statement. A statement that cannot be prepared is skipped and the
  // next ones still run.
  auto run = [&](const char* sql, auto&&... binds) {
    auto st = conn->prepare(sql);
    if (!st) return;
    int i = 0;
    ((st->bind(++i, binds)), ...);
    (void)st->run();
  };
  for (int64_t id : ids) {
    for (const std::string& raw : c.tags) {
      const std::string tag(util::trim_space(raw));
      if (tag.empty()) continue;
      run("INSERT OR IGNORE INTO tags (name) VALUES (?1)", tag);
      // The tag's id is looked up by name because the insert above adds no row when the tag exists
      // already. Linking an item that has the tag changes nothing.
      run("INSERT OR IGNORE INTO asset_tags (asset_id, tag_id) SELECT ?1, id FROM tags WHERE name = ?2", id, tag);
    }
    for (const std::string& uid : c.collections)
      run("INSERT OR IGNORE INTO asset_folders (asset_id, folder_id) SELECT ?1, id FROM folders WHERE uid = ?2", id,
          uid);
    // With note "N", an empty description becomes "N" and "D" becomes "N", an empty line, then
    // "D". A description that already begins with "N" stays, so filing the same capture twice does
    // not double the note.
    if (note)
      run("UPDATE assets SET description = CASE WHEN description IS NULL OR description = '' THEN ?1 "
          "WHEN instr(description, ?1) = 1 THEN description ELSE ?1 || char(10) || char(10) || description END "
          "WHERE id = ?2",
          *note, id);
  }
  library::items::publish(*conn, vault, ids);
}

void fail(const fs::path& vault, const fs::path& file, const Capture& c) {
  const fs::path dir = failed_dir(vault);
  (void)util::create_dirs(dir);
  // A crash after this write but before the removal leaves the capture in both places; a later
  // pass then takes it up again, and a new failure replaces this copy.
  auto w = util::write_file_atomic(dir / file.filename(), failed_json(c));
  if (!w) {
    logger::warn(kTarget, "inbox: cannot write the failed copy of {}: {}", file.string(), w.error());
    return;
  }
  std::error_code ec;
  fs::remove(file, ec);
}

void fail_raw(const fs::path& vault, const fs::path& file, std::string_view message) {
  const fs::path dir = failed_dir(vault);
  (void)util::create_dirs(dir);
  std::error_code ec;
  fs::rename(file, dir / file.filename(), ec);
  // Returns before the log line, so a file that cannot be moved does not add a warning on every
  // pass.
  if (ec) return;
  logger::warn(kTarget, "inbox: {} failed: {}", file.string(), message);
}

std::expected<std::string, std::string> download(const std::string& address, uint64_t cap) {
  net::Request req;
  req.url = address;
  req.source = net::Source::Content;
  auto resp = net::send(net::browser(), std::move(req));
  if (!resp) return std::unexpected(resp.error());
  // The status is tested before the body is read, so an error page is neither loaded nor mistaken
  // for media.
  if (resp->status() < 200 || resp->status() > 299)
    return std::unexpected(fmt::format("Download failed: HTTP {}", resp->status()));
  return net::read_bounded(std::move(*resp), cap);
}

// The tests that need no cleanup come first and the claim on RUNNING comes last, so the early
// returns have nothing to release. The detached thread keeps a reference to `app`, which must
// therefore outlive the pass.
bool start_pass(App& app, std::function<void(App&)> pass) {
  auto state = app.state();
  if (!state) return false;
  if (pending(state->root).empty()) return false;
  if (const char* off = std::getenv("CORVANE_OFFLINE"); off && std::string_view(off) == "1") return false;
  bool expected = false;
  // Two callers may both get this far; the exchange lets one of them turn false into true and
  // sends the other away.
  if (!RUNNING.compare_exchange_strong(expected, true)) return false;
  try {
    std::thread([&app, pass = std::move(pass)] {
      // Declared before the inner try, so the flag is cleared after the handlers have logged. The
      // handlers must catch everything, since an exception leaving a thread ends the program.
      RunningGuard guard;
      try {
        pass(app);
      } catch (const std::exception& e) {
        logger::warn(kTarget, "inbox: the pass ended with an error: {}", e.what());
      } catch (...) {
        logger::warn(kTarget, "inbox: the pass ended with an unknown error");
      }
    }).detach();
  } catch (...) {
    // No thread ran, so no guard exists to clear the flag; left set, it would block later passes
    // until the program restarts.
    RUNNING.store(false);
    return false;
  }
  return true;
}

}  // namespace inbox
