// The endpoint token file and the launch-at-login entry; see settings.hpp.
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/logger.hpp"
#include "store/settings.hpp"
#include "base/util.hpp"

namespace settings {

namespace {

// Keeps two things on disk outside the catalog: a token read from or written to a file in a given
// folder, and a desktop entry under the XDG autostart folder. For the token, a usable file wins
// over the process's own map, which is consulted only when the file gives nothing. The autostart
// functions take their path from autostart_file, so setting and querying look at the same place.
constexpr std::string_view kTokenFile = "clip_token.txt";
constexpr std::string_view kTokenAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kTokenLength = 24;

std::mutex g_token_mutex;
std::map<fs::path, std::string> g_tokens;  // tokens this process made, by folder

std::string trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::string clip_token(const fs::path& config) {
  // Held through the file work too, so two first callers cannot each make a token and store
  // different ones.
  std::lock_guard guard(g_token_mutex);
  fs::path file = config / kTokenFile;
  if (auto text = util::read_file(file); text && util::valid_utf8(*text)) {
    std::string token = trim(*text);
    if (!token.empty()) return token;
  }
  // An empty entry means no token was made for this folder yet. The normalised key lets "a/./b"
  // and "a/b" share one token.
  std::string& token = g_tokens[config.lexically_normal()];
  if (token.empty()) token = util::random_string(kTokenLength, kTokenAlphabet);
  auto written = util::create_dirs(config, 0700);
  if (written) written = util::write_file_atomic(file, token, {.durable = true, .mode = 0600});
  if (!written) logger::warn("Corvane", "could not store the endpoint token: {}", written.error());
  return token;
}

fs::path autostart_file() {
  const char* home = std::getenv("HOME");
  if (!home) return {};
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as if it were unset.
  fs::path base = (xdg && *xdg == '/') ? fs::path(xdg) : fs::path(home) / ".config";
  return base / "autostart" / "com.quolet.corvane.desktop";
}

std::string autostart_entry(std::string_view executable) {
  // Inside a quoted Exec argument ", `, $ and \ take a backslash and % is
  // doubled; then the whole value gets the key-file escapes (\\, \n, \t, \r).
  std::string quoted = "\"";
  // The two passes must run in this order: a$b becomes "a\$b" in the first and "a\\$b" in the
  // second, while one backslash in the path ends as four.
  for (char c : util::utf8_lossy(executable)) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Corvane\n"
         "Exec=" + value + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::expected<void, std::string> set_autostart(bool enabled) {
  fs::path file = autostart_file();
  if (file.empty()) return std::unexpected(std::string("HOME not found"));
  if (!enabled) {
    std::error_code ec;
    fs::remove(file, ec);
    return {};
  }
  std::error_code ec;
  // Linux keeps this link pointing at the running binary, so the entry names the real file however
  // the program was started.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  if (auto r = util::create_dirs(file.parent_path(), 0755); !r) return r;
  return util::write_file_atomic(file, autostart_entry(exe.native()), {.durable = true, .mode = 0644});
}

bool autostart_enabled() {
  fs::path file = autostart_file();
  if (file.empty()) return false;
  std::error_code ec;
  return fs::exists(file, ec);
}

}  // namespace settings
