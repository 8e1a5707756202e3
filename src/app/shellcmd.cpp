// The shell's small commands; see shellcmd.hpp.
#include "app/shellcmd.hpp"
#include "capture/capture.hpp"

#include <cctype>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "store/library_settings.hpp"
#include "base/util.hpp"

namespace shellcmd {

namespace {

constexpr std::string_view kDefaultShortcut = "CmdOrCtrl+Shift+M";
constexpr std::string_view kNotAddress = "This is not a web address.";
constexpr std::string_view kNotWebLink = "Only web links can be opened.";

// Plain ASCII ranges, independent of the locale; bytes from 0x80 up are neither letters nor
// digits.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Percent-encodes the bytes for which `encode` is true.
template <typename Pred>
std::string percent_encode(std::string_view s, Pred encode) {
  std::string out;
  // The bytes must be read as unsigned: a negative `char` would not format as two hex digits. "é"
  // in UTF-8 is C3 A9 and becomes "%C3%A9".
  for (unsigned char c : s) {
    if (encode(c)) out += fmt::format("%{:02X}", c);
    else out += static_cast<char>(c);
  }
  return out;
}

// The sets below build on this one, path on query and userinfo on path. None of them holds '%', so
// text that is already escaped, such as "a%20b", is not escaped a second time.
bool c0_control(unsigned char c) { return c < 0x20 || c > 0x7e; }
bool fragment_set(unsigned char c) { return c0_control(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`'; }
bool query_set(unsigned char c) { return c0_control(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\''; }
bool path_set(unsigned char c) { return query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
bool userinfo_set(unsigned char c) {
  return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '^' || c == '|';
}

// Characters a host may not hold (the URL standard's forbidden host code points).
bool forbidden_host(unsigned char c) {
  return c <= 0x20 || c == '#' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '@' ||
         c == '[' || c == '\\' || c == ']' || c == '^' || c == '|' || c == '%' || c == 0x7f;
}

int default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  // No parsed port can equal -1, so a port would be kept for any other scheme.
  return -1;
}

// Parses the part after "scheme:" of a web (http/https) address into its
// serialised form; nothing when it is not a valid address.
std::optional<std::string> serialise_web(const std::string& scheme, std::string_view rest) {
  // Any run of slashes and backslashes before the host is skipped, even an empty one: "//a.com",
  // "\\a.com" and "a.com" all give the host a.com.
  size_t i = 0;
  while (i < rest.size() && (rest[i] == '/' || rest[i] == '\\')) ++i;
  size_t end = rest.find_first_of("/\\?#", i);
  if (end == std::string_view::npos) end = rest.size();
  std::string_view authority = rest.substr(i, end - i);
  std::string_view tail = rest.substr(end);

  std::string userinfo;
  // The last '@' is the divider, so in "a@b@host" the host is "host" and the earlier '@' is
  // encoded, giving "a%40b@".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo = percent_encode(authority.substr(0, at), userinfo_set) + "@";
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority, port;
  // A bracketed host contains colons of its own, so it is cut at ']' before a port is looked for:
  // "[::1]:8080" gives "[::1]" and "8080". Only a colon may follow the bracket.
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty()) {
      if (port.front() != ':') return std::nullopt;
      port.remove_prefix(1);
    }
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  std::string host_text;
  if (host.front() == '[') {
    for (char c : host.substr(1, host.size() - 2))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
    host_text = util::ascii_lower(host);
  } else {
    for (unsigned char c : host)
      if (forbidden_host(c)) return std::nullopt;
    host_text = util::ascii_lower(host);
  }
  std::string port_text;
  if (!port.empty()) {
    // At most five digits reach `std::stoi`, so it cannot overflow; 65536 to 99999 are caught by
    // the range check after it.
    if (port.size() > 5) return std::nullopt;
    for (char c : port)
      if (!is_digit(c)) return std::nullopt;
    int n = std::stoi(std::string(port));
    if (n > 65535) return std::nullopt;
    if (n != default_port(scheme)) port_text = ":" + std::to_string(n);
  }

  std::string path, query, fragment;
  // The fragment is cut off before the query because a '?' after '#' belongs to the fragment:
  // "/a#b?c" has the fragment "b?c" and no query.
  if (auto hash = tail.find('#'); hash != std::string_view::npos) {
    fragment = "#" + percent_encode(tail.substr(hash + 1), fragment_set);
    tail = tail.substr(0, hash);
  }
  if (auto q = tail.find('?'); q != std::string_view::npos) {
    query = "?" + percent_encode(tail.substr(q + 1), query_set);
    tail = tail.substr(0, q);
  }
  // Backslashes become slashes only now that query and fragment are gone, so those inside them
  // stay as typed.
  std::string raw_path(tail);
  for (char& c : raw_path)
    if (c == '\\') c = '/';
  path = raw_path.empty() ? "/" : percent_encode(raw_path, path_set);
  return scheme + "://" + userinfo + host_text + port_text + path + query + fragment;
}

}  // namespace

std::string library_location(AppState& state) { return util::utf8_lossy(state.root.native()); }
std::string library_root(AppState& state) { return library_location(state); }

void set_pending_import(AppState& state, std::string path) { library::write_pending_import(state.config, path); }

// X11 lets every client that reaches the display read the screen: the helper
// opening the display is the whole permission, and there is nothing to ask for.
bool capture_permission_status() { return capture::permission_allowed(); }
bool capture_permission_request() { return capture::permission_allowed(); }

void dev_log(std::string) {}

bool get_capture_keep_visible(AppState& state) { return library::read_switch(state.config, "capture_keep_visible"); }
bool get_clip_watch(AppState& state) { return library::read_switch(state.config, "clip_watch"); }

std::string get_capture_shortcut(AppState& state) {
  return library::capture_shortcut(state.config).value_or(std::string(kDefaultShortcut));
}

// Here and in the setter below the write's result is discarded, so the caller is not told of a
// failure; the matching getter reads the stored switch again.
void set_clip_watch(AppState& state, bool on) { (void)library::write_switch(state.config, "clip_watch", on); }
void set_capture_keep_visible(AppState& state, bool keep) {
  (void)library::write_switch(state.config, "capture_keep_visible", keep);
}

std::optional<std::string> take_notice(AppState& state) {
  // The lock is held over both the move and the reset, so two callers cannot receive the same
  // notice.
  auto notice = state.notice.lock();
  std::optional<std::string> taken = std::move(*notice);
  // A moved-from optional still counts as holding a value; without the reset the next call would
  // answer a leftover string instead of nothing.
  notice->reset();
  return taken;
}

std::expected<std::string, std::string> checked_link(std::string_view url) {
  // Leading and trailing spaces and controls go; tabs and line breaks inside are
  // dropped, as the URL standard does.
  size_t b = 0, e = url.size();
  while (b < e && static_cast<unsigned char>(url[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(url[e - 1]) <= 0x20) --e;
  std::string text;
  for (char c : url.substr(b, e - b))
    if (c != '\t' && c != '\n' && c != '\r') text += c;

  // The first colon ends the scheme. "example.com" has none and is no address, while
  // "localhost:8080" reads as the scheme "localhost" and is refused further down as not a web
  // link.
  size_t colon = text.find(':');
  if (text.empty() || !is_alpha(text[0]) || colon == std::string::npos) return std::unexpected(std::string(kNotAddress));
  for (size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::unexpected(std::string(kNotAddress));
  }
  std::string scheme = util::ascii_lower(std::string_view(text).substr(0, colon));
  // A view into `text`, which must stay unchanged while `rest` is in use.
  std::string_view rest = std::string_view(text).substr(colon + 1);

  if (scheme == "http" || scheme == "https") {
    auto serialised = serialise_web(scheme, rest);
    if (!serialised) return std::unexpected(std::string(kNotAddress));
    return *serialised;
  }
  // Special schemes other than the web ones need a host too; an empty one is no address.
  if (scheme == "file" || scheme == "ftp" || scheme == "ws" || scheme == "wss") {
    if (scheme != "file") {
      size_t i = 0;
      while (i < rest.size() && (rest[i] == '/' || rest[i] == '\\')) ++i;
      if (i == rest.size()) return std::unexpected(std::string(kNotAddress));
    }
    return std::unexpected(std::string(kNotWebLink));
  }
  if (scheme != "mailto" && scheme != "x-apple.systempreferences") return std::unexpected(std::string(kNotWebLink));
  // These schemes have no host or path to take apart, so only control and non-ASCII bytes are
  // encoded; spaces and punctuation stay.
  return scheme + ":" + percent_encode(rest, [](unsigned char c) { return c < 0x20 || c > 0x7e; });
}

namespace {

// The canonical path of the stored PDF original `path` names, or nothing. The
// catalog is asked about the canonical form, so no link or ".." can lead the
// default application to a file the vault does not hold.
std::optional<std::filesystem::path> stored_pdf(AppState& state, const std::string& path) {
  std::error_code ec;
  auto file = std::filesystem::canonical(path, ec);
  if (ec || !std::filesystem::is_regular_file(file, ec) || ec) return std::nullopt;
  // The root is made canonical too: if the vault is reached through a link, the two paths would
  // otherwise not share a prefix and its own files would seem to lie outside.
  auto root = std::filesystem::canonical(state.root, ec);
  if (ec) return std::nullopt;
  auto rel = file.lexically_relative(root);
  // With the root /v, /v/a/b.pdf gives "a/b.pdf" and passes, while /w/b.pdf gives "../w/b.pdf" and
  // is refused. The empty test must come first, as `begin()` of an empty path cannot be
  // dereferenced.
  if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") return std::nullopt;
  if (util::ascii_lower(file.extension().string()) != ".pdf") return std::nullopt;
  auto conn = state.db->lock();
  auto st = conn->prepare("SELECT 1 FROM assets WHERE path = ?1 LIMIT 1");
  if (!st) return std::nullopt;
  // The catalog is matched on the path relative to the root, written with forward slashes.
  st->bind(1, rel.generic_string());
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  // The canonical path is answered rather than the caller's text, so the file opened is the one
  // looked up.
  return file;
}

}  // namespace

std::expected<void, std::string> open_external(App& app, AppState& state, std::string url) {
  // An absolute path never reaches `checked_link`; an empty string does, and is refused there.
  if (!url.empty() && url.front() == '/') {
    auto file = stored_pdf(state, url);
    if (!file) return std::unexpected(std::string(kNotAddress));
    return app.open_uri(file_uri(file->string()));
  }
  auto link = checked_link(url);
  if (!link) return std::unexpected(link.error());
  return app.open_uri(*link);
}

std::string file_uri(std::string_view absolute_path) {
  return "file://" + percent_encode(absolute_path, [](unsigned char c) {
           return !(is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) || c == '-' || c == '.' ||
                    c == '_' || c == '~' || c == '/');
         });
}

std::expected<void, std::string> reveal_in_finder(App& app, std::string path) {
  if (path.empty() || path.front() != '/') return std::unexpected(std::string("Only an absolute path can be shown."));
  return app.show_in_file_manager(file_uri(path));
}

namespace {
// Guards `g_qa_results`; `qa_result` and `qa::results` both take it.
std::mutex g_qa_mutex;
std::map<uint64_t, std::pair<bool, std::string>> g_qa_results;
}  // namespace

void qa_result(uint64_t id, bool ok, std::string value) {
  std::lock_guard guard(g_qa_mutex);
  // A second result for the same id replaces the first.
  g_qa_results[id] = {ok, std::move(value)};
}

void relaunch_app(App&) { paths::relaunch(); }

}  // namespace shellcmd

namespace qa {
std::map<uint64_t, std::pair<bool, std::string>> results() {
  std::lock_guard guard(shellcmd::g_qa_mutex);
  // The map is copied while the lock is still held, so the caller's copy does not change with
  // later results.
  return shellcmd::g_qa_results;
}
}  // namespace qa
