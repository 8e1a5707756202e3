// The feedback message: its checks, the body, the answer's reading and the
// window picture sent under the ticket; plus the pieces the attachments and the
// diagnostics share (service address, device identifier, system version,
// scrubbing). Attachments are in feedback_attach.cpp, the record in
// feedback_diagnostics.cpp.
#include "export/feedback.hpp"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <sstream>

#include <fmt/format.h>
#include <re2/re2.h>

#include "ai/ai.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/util.hpp"
#include "platform/keyring.hpp"
#include "sync/app.hpp"
#include "web/net.hpp"

#ifndef CORVANE_SERVICE_DEFAULT
// Checks a feedback message, sends it to the service as JSON and, once a ticket comes back,
// uploads the window picture under that ticket. The message must pass its length checks before
// anything is stored or sent, and diagnostics are scrubbed of known secrets, secret-looking
// patterns and the home folder before they enter the body. The device identifier persists in the
// configuration folder and goes into both requests. Other helpers describe the system, run a
// program for its output and encode values for a URL. A failed message is an error; a failed
// picture upload only shows in a flag of the result.
#define CORVANE_SERVICE_DEFAULT "https://support.quolet.com"
#endif

namespace feedback {

namespace {

constexpr std::string_view kRateLimited = "Too many messages in a row. Give it a minute and try again.";
constexpr std::string_view kRedacted = "[redacted]";

bool is_2xx(uint16_t status) { return status >= 200 && status <= 299; }

// Unicode White_Space as the title's split knows it: ASCII blanks, NEL, NBSP
// and the blanks of the U+1680, U+2000 blocks and U+3000.
size_t space_at(std::string_view s, size_t i) {
  // The answer is the blank's length in bytes, or 0 when no blank starts at `i`.
  const auto b = static_cast<unsigned char>(s[i]);
  if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
  auto starts = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
  for (std::string_view seq : {"\xC2\x85", "\xC2\xA0"})
    if (starts(seq)) return 2;
  for (std::string_view seq : {"\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
                               "\xE3\x80\x80"})
    if (starts(seq)) return 3;
  if (b == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    const auto c = static_cast<unsigned char>(s[i + 2]);
    if (c >= 0x80 && c <= 0x8A) return 3;  // U+2000 to U+200A
  }
  return 0;
}

// A run of blanks is only remembered, and written as one space when another character follows, so
// leading and trailing runs vanish: "  a   b " becomes "a b". Copying byte by byte works because
// no blank's sequence starts with a UTF-8 continuation byte.
std::string collapse_space(std::string_view s) {
  std::string out;
  bool gap = false;
  for (size_t i = 0; i < s.size();) {
    if (size_t n = space_at(s, i)) {
      gap = true;
      i += n;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += s[i++];
  }
  return out;
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "é" has two bytes and counts
// once.
size_t chars(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The answer's body as JSON; anything else (also a failed read) is null.
nlohmann::json answer_json(net::Response response) {
  auto body = net::read_bounded(std::move(response), net::kJsonAnswerCap);
  if (!body) return nullptr;
  auto j = nlohmann::json::parse(*body, nullptr, false);
  return j.is_discarded() ? nlohmann::json(nullptr) : j;
}

std::string text_member(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// The search resumes behind the inserted text, so a replacement that contains `what` is not
// replaced again. An empty `what` would match at every position and the loop would not end.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

bool path_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
}

}  // namespace

std::string base_url() {
  if (const char* env = std::getenv("CORVANE_SERVICE_URL"); env && util::valid_utf8(env)) return env;
  return CORVANE_SERVICE_DEFAULT;
}

// Reads the stored identifier, or makes one of 32 hex digits when the file is unreadable, blank or
// not UTF-8. Failures to store it are ignored: the caller still gets an identifier, but a later
// call that finds no file makes a different one.
std::string device_id(const fs::path& folder) {
  const fs::path file = folder / "device_id.txt";
  if (auto text = util::read_file(file); text && util::valid_utf8(*text)) {
    std::string_view id = util::trim_space(*text);
    if (!id.empty()) return std::string(id);
  }
  std::string id = util::random_string(32, "0123456789abcdef");
  (void)util::create_dirs(folder, 0700);
  (void)util::write_file_atomic(file, id, {.mode = 0600});
  return id;
}

// Splits each line at its first "=", so a value may contain more of them; a repeated key takes its
// last value. NAME="Sample" with VERSION_ID=1.2 gives "Sample 1.2", and without a name the answer
// is "Linux" even if a version was found.
std::string os_version_from(std::string_view os_release) {
  std::string name, version;
  std::istringstream in{std::string(os_release)};
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = std::string(util::trim_space(line.substr(eq + 1)));
    // The length test keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    // The name ends up in the JSON body, and nlohmann's `dump` throws on invalid UTF-8.
    if (key == "NAME") name = util::utf8_lossy(value);
    if (key == "VERSION_ID") version = util::utf8_lossy(value);
  }
  if (name.empty()) return "Linux";
  return version.empty() ? name : name + " " + version;
}

std::string os_version() {
  auto text = util::read_file("/etc/os-release");
  if (!text) text = util::read_file("/usr/lib/os-release");
  return os_version_from(text ? *text : std::string{});
}

// Settled when the program is compiled, so it names the architecture of the build, not that of the
// running kernel.
std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv)
  return "riscv64";
#else
  return "unknown";
#endif
}

// Resolves the program to a path first: a bare name is searched in PATH, a relative path with a
// slash is taken from the working directory. The run's result is dropped, so a program that fails
// after printing still yields its text; no program or only blank output gives nullopt.
std::optional<std::string> command_output(const std::vector<std::string>& argv, double seconds) {
  if (argv.empty() || argv[0].empty()) return std::nullopt;
  std::string program = argv[0];
  if (program.find('/') == std::string::npos) {
    const char* path = std::getenv("PATH");
    std::string found;
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
      if (dir.empty()) continue;
      fs::path candidate = fs::path(dir) / program;
      // Folders pass the X_OK test too, hence the second check.
      if (::access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate)) {
        found = candidate;
        break;
      }
    }
    if (found.empty()) return std::nullopt;
    program = found;
  } else if (!fs::path(program).is_absolute()) {
    std::error_code ec;
    program = fs::absolute(program, ec);
    if (ec) return std::nullopt;
  }
  std::string out;
  process::Command cmd{argv, &out, 1 << 20};
  cmd.argv[0] = program;
  (void)process::run_with_timeout(cmd, seconds);
  std::string text(util::trim_space(util::utf8_lossy(out)));
  if (text.empty()) return std::nullopt;
  return text;
}

// Accepts ASCII letters, digits and "-" only, so a ticket can hold no "/", "." or "?" that would
// change the request path: "AB-12" passes, "../x" does not.
bool valid_ticket(std::string_view ticket) {
  if (ticket.empty()) return false;
  for (char c : ticket) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b < 0x80 && (std::isalnum(b) || c == '-'))) return false;
  }
  return true;
}

// Works on bytes, not characters, with a space as "+": "a b/é" becomes "a+b%2F%C3%A9".
std::string form_encode(std::string_view value) {
  std::string out;
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x80 && std::isalnum(c)) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// --- scrubbing -------------------------------------------------------------------

Secrets known_secrets(AppState& state) {
  Secrets s;
  // The endpoint token as stored; reading never makes one.
  if (auto token = util::read_file(state.config / "clip_token.txt"))
    s.values.emplace_back(util::trim_space(*token));
  s.values.push_back(ai::get_ai_config(state).api_key);
  if (const vault_sync::app::Runner* r = vault_sync::app::runner()) {
    if (auto pw = keyring::get(vault_sync::app::kKeyringService, r->vault_id); pw && *pw) s.values.push_back(**pw);
  }
  // Drops unset values and very short ones: `scrub` replaces every occurrence, so a value of one
  // to three characters would also blank out parts of ordinary words.
  std::erase_if(s.values, [](const std::string& v) { return v.size() < 4; });
  const char* home = std::getenv("HOME");
  if (home && *home && util::valid_utf8(home)) {
    std::string h = home;
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    // A home of "/" is left out, since `scrub` would then turn separate slashes into "~".
    if (h != "/") s.home = h;
  }
  return s;
}

std::string scrub(std::string_view text, const Secrets& secrets) {
  // Known values go first, as literal text, then the patterns, then the home folder. With the home
  // folder first, a secret containing that path would no longer match its literal value.
  std::string out(text);
  for (const std::string& v : secrets.values) replace_all(out, v, kRedacted);
  // The patterns catch what a log line echoes of a request even when the value
  // is not one this installation holds (a token of another vault, a pasted key).
  static const RE2 bearer(R"((?i)(bearer\s+)[^\s"',;]+)");
  static const RE2 header(R"((?i)(x-corvane-token\s*[:=]\s*)[^\s"',;]+)");
  static const RE2 userinfo(R"(([A-Za-z][A-Za-z0-9+.-]*://)[^/\s@?#]+@)");
  // Keeps the parameter's name and cuts its value up to the next "&", "#", quote or blank:
  // "?api_token=abc&x=1" becomes "?api_token=[redacted]&x=1".
  static const RE2 query(R"((?i)([?&;][A-Za-z0-9_.\-]*(?:token|key|secret|password|passwd|auth)[A-Za-z0-9_.\-]*=)[^&\s#"']*)");
  // A value already replaced by the literal pass may match again here, and comes out unchanged.
  RE2::GlobalReplace(&out, bearer, "\\1[redacted]");
  RE2::GlobalReplace(&out, header, "\\1[redacted]");
  RE2::GlobalReplace(&out, userinfo, "\\1[redacted]@");
  RE2::GlobalReplace(&out, query, "\\1[redacted]");
  if (!secrets.home.empty()) {
    std::string result;
    size_t at = 0;
    for (size_t hit = out.find(secrets.home); hit != std::string::npos; hit = out.find(secrets.home, at)) {
      const size_t end = hit + secrets.home.size();
      // Only the folder itself: "/home/ann" in "/home/anna" is another folder.
      const bool whole = (end == out.size() || !path_char(out[end])) && (hit == 0 || !path_char(out[hit - 1]));
      result.append(out, at, hit - at);
      // With home "/home/ann", "/home/ann/a.txt" becomes "~/a.txt", while "/mnt/home/ann" stays,
      // because the "t" before the hit shows that it lies inside a longer path.
      result += whole ? std::string("~") : secrets.home;
      at = end;
    }
    result.append(out, at);
    out = std::move(result);
  }
  return out;
}

// Walks objects and arrays to any depth and scrubs the string values; member names, numbers,
// booleans and null pass through unchanged.
nlohmann::json scrub_json(nlohmann::json value, const Secrets& secrets) {
  if (value.is_string()) return scrub(value.get_ref<const std::string&>(), secrets);
  if (value.is_object() || value.is_array())
    for (auto& member : value) member = scrub_json(std::move(member), secrets);
  return value;
}

// --- submission --------------------------------------------------------------------

void to_json(nlohmann::ordered_json& out, const FeedbackSent& s) {
  out = nlohmann::ordered_json{
      {"ticket", s.ticket}, {"email_known", s.email_known}, {"screenshot_sent", s.screenshot_sent}};
}
void to_json(nlohmann::json& out, const FeedbackSent& s) {
  nlohmann::ordered_json o;
  to_json(o, s);
  // Going through text keeps the field list in one place; the plain `json` type then sorts the
  // members by key.
  out = nlohmann::json::parse(o.dump());
}

// Answers the cleaned title and message, which are what gets sent. Limits are inclusive and count
// characters after cleaning: a title of 3 to 80, a message of 5 to 5000. "a    b" collapses to
// three characters and passes. Blanks inside the message are kept, line breaks included.
std::expected<std::pair<std::string, std::string>, std::string> check_message(std::string_view title,
                                                                              std::string_view message) {
  std::string t = collapse_space(title);
  if (chars(t) < 3) return std::unexpected("Give it a short title first.");
  if (chars(t) > 80) return std::unexpected("Keep the title under 80 characters, the details go below.");
  std::string m(util::trim_space(message));
  if (chars(m) < 5) return std::unexpected("Tell us a little more, at least a sentence.");
  if (chars(m) > 5000) return std::unexpected("That is a lot of text. Please keep it under 5,000 characters.");
  return std::pair{std::move(t), std::move(m)};
}

std::expected<FeedbackSent, std::string> send_feedback(AppState& state, const std::string& kind,
                                                       const std::string& title, const std::string& message,
                                                       bool include_screenshot,
                                                       const std::optional<nlohmann::json>& diagnostics,
                                                       const std::function<std::optional<std::string>()>& window_png) {
  auto checked = check_message(title, message);
  if (!checked) return std::unexpected(checked.error());
  // Comes after the check, so a rejected message creates no identifier file.
  const std::string id = device_id(state.config);
  std::optional<std::string> png;
  if (include_screenshot && window_png) png = window_png();

  // nlohmann::json keeps object members sorted by key: the body's keys and
  // those of the diagnostics record come out in byte order.
  nlohmann::json body{
      {"app_version", std::string(paths::kVersion)},
      {"device_id", id},
      {"diagnostics", diagnostics && !diagnostics->is_null() ? scrub_json(*diagnostics, known_secrets(state))
                                                             : nlohmann::json(nullptr)},
      {"kind", kind},
      {"message", checked->second},
      {"os", fmt::format("{} ({})", os_version(), build_arch())},
      {"title", checked->first},
  };
  // Read once, so that the message and its picture go to the same service.
  const std::string base = base_url();
  auto sent = net::send(net::corvane(), {.url = base + "/v1/feedback",
                                         .method = "POST",
                                         .headers = {{"Content-Type", "application/json"}},
                                         .body = body.dump(),
                                         .total = kMessageTimeout});
  if (!sent) return std::unexpected(std::string(kUnreachable));
  // Taken now, because the next line moves the response away.
  const uint16_t status = sent->status();
  const nlohmann::json answer = answer_json(std::move(*sent));
  // The type is tested before `get<bool>`, which throws on other types, and `contains` comes
  // before `[]`, which on a const object requires the key to exist.
  const bool ok = answer.is_object() && answer.contains("ok") && answer["ok"].is_boolean() && answer["ok"].get<bool>();
  if (!(is_2xx(status) && ok)) {
    // An answer that was not JSON is null here and gives an empty text, so it ends as unreachable;
    // a reason given by the service is shown to the user.
    const std::string error = text_member(answer, "error");
    if (error == "rate limited") return std::unexpected(std::string(kRateLimited));
    if (!error.empty()) return std::unexpected(fmt::format("The server declined this message: {}.", error));
    return std::unexpected(std::string(kUnreachable));
  }
  // Without a ticket there is nothing to hand back, so even an accepted message is reported as
  // unreachable.
  if (!answer.contains("ticket") || !answer["ticket"].is_string()) return std::unexpected(std::string(kUnreachable));

  FeedbackSent result;
  result.ticket = answer["ticket"].get<std::string>();
  result.email_known = answer.contains("email_known") && answer["email_known"].is_boolean() &&
                       answer["email_known"].get<bool>();
  // The ticket becomes part of a path: one that could step elsewhere on the
  // service is not followed, and the message still counts as sent.
  if (png && valid_ticket(result.ticket)) {
    auto up = net::send(net::corvane(),
                        {.url = fmt::format("{}/v1/feedback/{}/screenshot?device_id={}", base, result.ticket,
                                            form_encode(id)),
                         .method = "POST",
                         .headers = {{"Content-Type", "image/png"}},
                         .body = std::move(*png),
                         .total = kMessageTimeout});
    // The message has already been accepted, so a failed upload is reported through this flag and
    // not as an error, which could lead the user to send the message twice.
    result.screenshot_sent = up && is_2xx(up->status());
  }
  return result;
}

nlohmann::json feedback_identity() { return nlohmann::json{{"email", nullptr}}; }

}  // namespace feedback
