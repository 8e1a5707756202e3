// The AI settings (`ai.json` and the keyring item), the connection test of the
// settings page and the chat framing shared by suggestions and curation. The
// ledger, the report, suggestions and curation live in their own files.
#include "ai/ai.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/util.hpp"
#include "platform/keyring.hpp"

namespace ai {

namespace {

using json = nlohmann::json;

constexpr std::string_view kDefaultBase = "https://api.openai.com/v1";
// The connection test looks for this host anywhere in the base: a base that contains it needs a
// key, while another server, such as a local one, may be tried without.
constexpr std::string_view kDefaultHost = "api.openai.com";
// The connection test asks for one word; the rest of its limits are the client's.
constexpr int kTestTokens = 5;
// How much of a failed test's body may stand in the message.
constexpr size_t kDetailChars = 160;

std::string trimmed(std::string_view s) { return std::string(util::trim_space(s)); }

// The lead byte's high bits give the length of a sequence: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4
// is 0xE, so three. A continuation byte in lead position, such as 0x80, matches no pattern, gives
// 0 and fails the text.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // A sequence cut off by the end of the text fails here, which also keeps `s[i + k]` below
    // within bounds.
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// A file that is missing, fails while being read or is not UTF-8 gives the same empty result, so
// callers cannot tell these apart: `load_config` reports them as no key, `get_ai_config` goes on
// with defaults.
std::optional<std::string> read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  // Inserting an empty buffer sets a failure flag on `out`, not on `in`. An empty file therefore
  // comes back as an empty text and is refused later, by the JSON parser.
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = std::move(out).str();
  if (!valid_utf8(text)) return std::nullopt;
  return text;
}

// The keyring's key when it has a non-empty one; an unreadable keyring counts as none.
std::optional<std::string> stored_key() {
  auto got = keyring::get(kKeyService, kKeyAccount);
  // Three cases in this order: the lookup failed, it found no item, the item is an empty text.
  // Each test makes the next dereference valid.
  if (!got || !*got || (*got)->empty()) return std::nullopt;
  return **got;
}

// The first `n` characters (not bytes) of `s`.
std::string first_chars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t chars = 0; i < s.size() && chars < n; ++chars) {
    // One byte is taken unconditionally, then the continuation bytes (10xxxxxx) that follow it, so
    // the cut never splits a character: with `n` = 1, "éa" gives both bytes of "é".
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(s.substr(0, i));
}

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// ai.json exactly as the settings write it: sorted members, two-space indent,
// no final line feed.
std::string config_text(bool automatic, const std::string& base, const std::string& model) {
  json j = json::object();
  // The key belongs to the keyring, so this member stays empty. The readers fall back to it only
  // when `stored_key` finds nothing.
  j["api_key"] = "";
  j["auto"] = automatic;
  j["base_url"] = base;
  j["model"] = model;
  // The replace handler writes U+FFFD for bytes that are not UTF-8; the default handler would
  // throw out of the save.
  return j.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string default_base() { return std::string(kDefaultBase); }

fs::path config_file(const fs::path& config_dir) { return config_dir / "ai.json"; }

// The library itself keeps one of two equal members without complaint, so a callback records the
// names while the parser runs. A duplicate is reported only after the whole text has parsed, so a
// syntax error takes precedence over it.
std::expected<json, std::string> parse_strict(std::string_view text) {
  // A stack of the member names seen in each open object.
  std::vector<std::vector<std::string>> open;
  std::optional<std::string> twice;
  json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    // Each object gets its own list, so equal names at different depths are fine:
    // {"a":1,"b":{"a":2}} passes, while {"a":1,"a":2} fails with "duplicate field `a`".
    if (event == json::parse_event_t::object_start) open.emplace_back();
    else if (event == json::parse_event_t::object_end && !open.empty()) open.pop_back();
    else if (event == json::parse_event_t::key && !open.empty() && parsed.is_string()) {
      const std::string& name = parsed.get_ref<const std::string&>();
      auto& seen = open.back();
      // Only the first repeated name is kept for the message.
      if (!twice && std::find(seen.begin(), seen.end(), name) != seen.end()) twice = name;
      seen.push_back(name);
    }
    // Returning false would make the parser discard the element; this callback only observes.
    return true;
  };
  try {
    json value = json::parse(text.begin(), text.end(), watch);
    if (twice) return std::unexpected(fmt::format("duplicate field `{}`", *twice));
    return value;
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// The order of the checks decides which error is seen: the file first, then its JSON and member
// types, the key last. Without a readable file the keyring is not even asked, and a malformed file
// is reported whether or not a key is stored.
std::expected<AiConfig, std::string> load_config(const fs::path& file) {
  auto text = read_text(file);
  if (!text) return std::unexpected(std::string(kNoKey));
  auto parsed = parse_strict(*text);
  auto invalid = [](std::string why) { return std::unexpected(fmt::format("invalid ai.json: {}", why)); };
  if (!parsed) return invalid(parsed.error());
  const json& j = *parsed;
  if (!j.is_object()) return invalid(fmt::format("expected an object, found {}", j.type_name()));
  // Success with an empty optional means the member is absent; a member of another type, null
  // included, is the error. Callers therefore test twice, once for the error and once for
  // presence.
  auto text_member = [&](const char* name) -> std::expected<std::optional<std::string>, std::string> {
    auto it = j.find(name);
    if (it == j.end()) return std::nullopt;
    if (!it->is_string()) return std::unexpected(fmt::format("`{}`: expected a string, found {}", name, it->type_name()));
    return it->get<std::string>();
  };
  auto file_key = text_member("api_key");
  if (!file_key) return invalid(file_key.error());
  auto base = text_member("base_url");
  if (!base) return invalid(base.error());
  auto model = text_member("model");
  if (!model) return invalid(model.error());
  // Only absence is refused here: a `model` holding "" passes and is kept as it stands.
  if (!*model) return invalid("missing field `model`");
  AiConfig config;
  config.base_url = base->value_or(default_base());
  config.model = **model;
  if (auto it = j.find("auto"); it != j.end()) {
    if (!it->is_boolean()) return invalid(fmt::format("`auto`: expected a boolean, found {}", it->type_name()));
    config.automatic = it->get<bool>();
  }
  // The file's key counts only when `stored_key` returns nothing. A keyring item made of spaces is
  // not empty, so it still wins, and the check below then reports no key.
  if (auto key = stored_key()) config.api_key = std::move(*key);
  else config.api_key = file_key->value_or("");
  // Trimming serves this test alone; the returned config keeps the key with its spacing.
  if (util::trim_space(config.api_key).empty()) return std::unexpected(std::string(kNoKey));
  return config;
}

// Each member is judged on its own, so one of the wrong type falls back to its default without
// losing the others. With a broken file the form still shows the keyring's key.
AiConfig get_ai_config(AppState& state) {
  json j;
  if (auto text = read_text(config_file(state.config))) {
    try {
      j = json::parse(*text);  // a member given twice: the last one counts
    } catch (const json::exception&) {
      j = json();
    }
  }
  // A missing file, a parse failure and a valid value such as a list all end up as an empty
  // object, so the lookups below need no further checks.
  if (!j.is_object()) j = json::object();
  auto nonempty_text = [&](const char* name) -> std::optional<std::string> {
    auto it = j.find(name);
    if (it == j.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  };
  AiConfig config;
  if (auto key = stored_key()) config.api_key = std::move(*key);
  else if (auto it = j.find("api_key"); it != j.end() && it->is_string()) config.api_key = it->get<std::string>();
  config.base_url = nonempty_text("base_url").value_or(default_base());
  config.model = nonempty_text("model").value_or(std::string(kDefaultModel));
  if (auto it = j.find("auto"); it != j.end() && it->is_boolean()) config.automatic = it->get<bool>();
  return config;
}

nlohmann::ordered_json to_json(const AiConfig& c) {
  // The ordered variant keeps the members in the order they are assigned; plain `json` would sort
  // them by name.
  nlohmann::ordered_json j;
  j["api_key"] = c.api_key;
  j["base_url"] = c.base_url;
  j["model"] = c.model;
  j["auto"] = c.automatic;
  return j;
}

// The folder comes first, then the keyring, and `ai.json` last. An error from the final write is
// therefore returned when the keyring has already changed.
std::expected<void, std::string> save_ai_config(AppState& state, std::string api_key, std::string base_url,
                                                std::string model, bool automatic) {
  const std::string key = trimmed(api_key);
  std::string base = trimmed(base_url);
  if (base.empty()) base = default_base();
  std::string name = trimmed(model);
  if (name.empty()) name = kDefaultModel;

  std::error_code ec;
  fs::create_directories(state.config, ec);
  // `create_directories` also returns false when the folder already exists, so the error code is
  // what tells failure from nothing to do.
  if (ec) return std::unexpected(ec.message());

  auto stored = key.empty() ? keyring::remove(kKeyService, kKeyAccount) : keyring::set(kKeyService, kKeyAccount, key);
  if (!stored) return std::unexpected(fmt::format("Could not save the password in the keyring: {}", stored.error()));

  // Through a temporary file: a save cut short never leaves half a file for
  // every AI operation to refuse; 0600 because earlier versions kept the key here.
  auto written = util::write_file_atomic(config_file(state.config), config_text(automatic, base, name), {.mode = 0600});
  if (!written) return std::unexpected(written.error());
  return {};
}

bool ai_config_present(AppState& state) { return load_config(config_file(state.config)).has_value(); }

// Blank values get the same defaults as in `save_ai_config`, so the form can be tested before it
// is saved. Unlike the save, this also drops slashes at the end of the base, which would otherwise
// double the one in "/chat/completions".
std::expected<std::string, std::string> test_connection(const net::Client& client, std::string api_key,
                                                        std::string base_url, std::string model) {
  const std::string key = trimmed(api_key);
  std::string base = trimmed(base_url);
  base = base.empty() ? default_base() : strip_trailing_slashes(base);
  std::string name = trimmed(model);
  if (name.empty()) name = kDefaultModel;
  if (key.empty() && base.find(kDefaultHost) != std::string::npos)
    return std::unexpected(std::string("Paste your API key first."));

  // The clock stops only after the body has been read and parsed, so the time shown covers the
  // whole exchange.
  const auto started = std::chrono::steady_clock::now();
  net::Request request;
  request.url = base + "/chat/completions";
  request.method = "POST";
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + key}};
  request.body = chat_body("Reply with the single word OK.", kTestTokens, name);
  auto sent = net::send_detailed(client, std::move(request));
  if (!sent) {
    // `connected` is tested before `timed_out`: a timeout without a connection reads as an
    // unreachable endpoint, and only one after connecting as a missing answer.
    if (!sent.error().connected)
      return std::unexpected(
          fmt::format("Could not reach {}. Check the endpoint, or that your local server is running.", base));
    if (sent.error().timed_out) return std::unexpected(fmt::format("{} did not answer in time.", base));
    return std::unexpected(fmt::format("Could not reach {}: {}", base, sent.error().text));
  }
  // The status is read first because the next statement moves the response away.
  const int status = sent->status();
  // A body that cannot be read or exceeds the cap becomes an empty text. With a 2xx status it then
  // fails to parse and gives the format error; with another status the detail is just empty.
  std::string body = net::read_bounded(std::move(*sent), net::kJsonAnswerCap).value_or("");

  if (status >= 200 && status <= 299) {
    json reply;
    try {
      reply = json::parse(body);
    } catch (const json::exception&) {
      return std::unexpected(std::string("The answer is not the OpenAI format this API expects."));
    }
    // The name typed in the form stands unless the reply names a model itself, which may differ
    // from the one asked for.
    std::string shown = name;
    if (reply.is_object())
      if (auto it = reply.find("model"); it != reply.end() && it->is_string()) shown = it->get<std::string>();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // 1234 ms is shown as "1.2 s".
    return fmt::format("Connected. {} answered in {:.1f} s.", shown, double(ms.count()) / 1000.0);
  }

  std::string detail;
  // A flag rather than a test for an empty `detail`: a provider's empty message stays empty and is
  // not replaced by the raw body.
  bool from_json = false;
  try {
    json reply = json::parse(body);
    if (reply.is_object())
      if (auto e = reply.find("error"); e != reply.end() && e->is_object())
        if (auto m = e->find("message"); m != e->end() && m->is_string()) {
          detail = m->get<std::string>();
          from_json = true;
        }
  } catch (const json::exception&) {
  }
  // Only a raw body is shortened; a message taken from the JSON is quoted whole.
  if (!from_json) detail = first_chars(body, kDetailChars);
  std::string_view head = status == 401 || status == 403 ? "The key was refused."
                          : status == 404                ? "The model or the endpoint was not found."
                          : status == 429                ? "Rate limit or no credit on this key."
                                                         : "The provider answered with an error.";
  return std::unexpected(fmt::format("{} HTTP {}: {}", head, status, util::trim_space(detail)));
}

std::expected<std::string, std::string> ai_test_connection(std::string api_key, std::string base_url,
                                                           std::string model) {
  return test_connection(net::ai(), std::move(api_key), std::move(base_url), std::move(model));
}

// --- framing ----------------------------------------------------------------------

std::string chat_body(const json& content, int max_tokens, std::string_view model) {
  // nlohmann::json keeps members sorted by name at every level.
  json message = json::object();
  message["role"] = "user";
  message["content"] = content;
  json body = json::object();
  body["max_completion_tokens"] = max_tokens;
  body["messages"] = json::array({message});
  body["model"] = model;
  // An indent of -1 puts the body on one line. The replace handler keeps text that is not UTF-8
  // from throwing here.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Callers tell the failures apart by the two fields: `transport` set, `status` set, or neither
// when the answer itself is unusable. `vision` decides from them whether an item counts as tried.
std::expected<json, ChatFailure> post_chat_detailed(const net::Client& client, const AiConfig& config,
                                                    const std::string& body) {
  net::Request request;
  request.url = config.base_url + "/chat/completions";
  request.method = "POST";
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + config.api_key}};
  request.body = body;
  auto sent = net::send(client, std::move(request));
  if (!sent) return std::unexpected(ChatFailure{sent.error(), true});
  const int status = sent->status();
  if (status < 200 || status > 299)
    return std::unexpected(ChatFailure{fmt::format("HTTP {} {}", status, util::http_reason_phrase(long(status))), false, status});
  auto text = net::read_bounded(std::move(*sent), net::kJsonAnswerCap);
  // The comparison must match the text `read_bounded` gives for an answer over the cap. That case
  // counts as a bad answer, any other read failure as transport.
  if (!text) return std::unexpected(ChatFailure{text.error(), text.error() != "too large"});
  try {
    return json::parse(*text);
  } catch (const json::exception& e) {
    return std::unexpected(ChatFailure{e.what()});
  }
}

std::expected<json, std::string> post_chat(const net::Client& client, const AiConfig& config, const std::string& body) {
  auto r = post_chat_detailed(client, config, body);
  if (!r) return std::unexpected(std::move(r.error().text));
  return std::move(*r);
}

// Each level is checked for its type before the next lookup, so a reply of another shape gives ""
// and no exception.
std::string answer_text(const json& reply) {
  if (!reply.is_object()) return {};
  auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array() || choices->empty()) return {};
  // Indexing a const array is unchecked, so this relies on the `empty()` test above.
  const json& first = (*choices)[0];
  if (!first.is_object()) return {};
  auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return {};
  auto content = message->find("content");
  if (content == message->end() || !content->is_string()) return {};
  return content->get<std::string>();
}

// The longer fence must go first, or removing "```" alone would leave "json" in front of the
// object. "```json\n{}\n```" loses 7 characters in front and 3 at the end, and the last trim
// leaves "{}".
std::string cut_fences(std::string_view answer) {
  std::string_view s = util::trim_space(answer);
  while (s.starts_with("```json")) s.remove_prefix(7);
  while (s.starts_with("```")) s.remove_prefix(3);
  while (s.ends_with("```")) s.remove_suffix(3);
  return trimmed(s);
}

}  // namespace ai
