// Browser-style parsing and joining of http(s) addresses. The rules follow the
// WHATWG URL standard's paths for "special" schemes; the case table in
// tests/web/net_url_test.cpp holds what a browser's `URL` answers for each rule.
#include "web/net_url.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <idn2.h>

#include <charconv>
#include <memory>

#include <fmt/format.h>

#include "base/util.hpp"

namespace net {

namespace {

// Turns raw text into a Url value whose parts are already normalised, so that two spellings of one
// address compare equal. Both entry points first strip the text and look for a scheme. Absolute
// and "//host" addresses then go to parse_authority, which cuts off the authority, has parse_host
// settle the host, and encodes path, query and fragment. Other references start from a copy of the
// base and replace parts of it. Either way the result passes through checked before it is
// returned. Failures travel as one of the two texts below.
constexpr std::string_view kNotWeb = "not a web address";
constexpr std::string_view kInvalid = "invalid address";

bool c0_or_space(unsigned char c) { return c <= 0x20; }

// Browsers drop leading and trailing C0 controls and spaces, and every tab and
// line break inside: an address copied across a line break still works.
std::string preprocess(std::string_view in) {
  while (!in.empty() && c0_or_space(static_cast<unsigned char>(in.front()))) in.remove_prefix(1);
  while (!in.empty() && c0_or_space(static_cast<unsigned char>(in.back()))) in.remove_suffix(1);
  std::string out;
  out.reserve(in.size());
  for (char c : in)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

// The scheme before the first ":", lower-cased, when the text starts with one.
std::optional<std::string> scheme_of(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return std::nullopt;
  for (size_t i = 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ':') {
      std::string scheme(s.substr(0, i));
      for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return scheme;
    }
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

bool web_scheme(std::string_view s) { return s == "http" || s == "https"; }
uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// The percent-encode sets of the standard, by what they encode beyond C0
// controls and bytes above 0x7E.
enum class Set { Fragment, SpecialQuery, Path, Userinfo };

// "%" is in none of the sets, so existing escapes stay as they are and encoding a part twice
// changes nothing. join_url relies on this when it runs the base's encoded path through
// normalise_path again.
bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case Set::Fragment: return any(" \"<>`");
    case Set::SpecialQuery: return any(" \"#<>'");
    case Set::Path: return any(" \"#<>?`{}");
    case Set::Userinfo: return any(" \"#<>?^`{}/:;=@[\\]|");
  }
  return false;
}

// Works byte by byte, so a character outside ASCII becomes one escape per UTF-8 byte: "é" (C3 A9)
// is written "%C3%A9".
std::string encode(std::string_view in, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size());
  for (char ch : in) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The encoded spellings count as dots too, otherwise "/a/%2e%2e/b" would keep a segment that means
// "go up".
bool single_dot(std::string_view s) { return s == "." || ieq(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || ieq(s, ".%2e") || ieq(s, "%2e.") || ieq(s, "%2e%2e");
}

// A path (beginning with "/" or empty) with its dot segments applied and each
// segment percent-encoded; back slashes were turned into slashes before.
std::string normalise_path(std::string_view path) {
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (double_dot(seg)) {
      // Going up from the root has no effect: "/../x" is "/x".
      if (!out.empty()) out.pop_back();
      // A closing dot segment leaves an empty segment behind, which gives the trailing slash:
      // "/a/b/.." becomes "/a/", not "/a".
      if (last) out.emplace_back();
    } else if (single_dot(seg)) {
      if (last) out.emplace_back();
    } else {
      // Empty segments are kept, so "/a//b" stays as it is. An empty path arrives here as one
      // empty segment and comes out as "/".
      out.push_back(encode(seg, Set::Path));
    }
    if (last) break;
    path.remove_prefix(slash + 1);
  }
  std::string joined;
  for (const auto& seg : out) {
    joined.push_back('/');
    joined += seg;
  }
  return joined.empty() ? "/" : joined;
}

std::string ipv4_text(uint32_t v) {
  return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

// One part of a numeric IPv4 host: decimal, 0x hexadecimal or 0-led octal.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  // A bare "0x" counts as zero. A single "0" does not get here; it is too short for the octal
  // branch and is read as decimal.
  if (part.empty()) return 0;
  uint64_t v = 0;
  for (char c : part) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    // Refuses a digit outside the base, such as the 8 in "08", which makes the whole host invalid
    // instead of falling back to decimal.
    if (d >= base) return std::nullopt;
    v = v * base + d;
    if (v > 0xFFFFFFFFull) v = 0x100000000ull;  // too large either way; keeps the sum from wrapping
  }
  return v;
}

// A host whose last label is a number is an IPv4 address ("0x7f.1" and
// "2130706433" are 127.0.0.1), or invalid.
std::optional<std::expected<std::string, std::string>> ipv4_host(std::string_view host) {
  std::vector<std::string_view> parts;
  std::string_view rest = host;
  while (true) {
    size_t dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // One trailing dot is allowed, so "127.0.0.1." is still read as an address.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  std::string_view last = parts.back();
  bool numeric = !last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos;
  if (!numeric && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
    numeric = last.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  // Only the last label decides. "1.example" is a name, while "example.1" goes on and fails at its
  // first part.
  if (!numeric) return std::nullopt;
  if (parts.size() > 4) return std::unexpected(std::string(kInvalid));
  std::vector<uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::unexpected(std::string(kInvalid));
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::unexpected(std::string(kInvalid));
  // The last number fills all bytes the earlier ones leave. With two parts it may take three
  // bytes, so its limit is 1 << 24; with four parts it is 256.
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return std::unexpected(std::string(kInvalid));
  uint64_t v = numbers.back();
  // Places the leading numbers from the top byte down. "10.258" gives 258 + (10 << 24), which is
  // 10.0.1.2.
  for (size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return ipv4_text(static_cast<uint32_t>(v));
}

// Eight hexadecimal pieces, the first longest run of two or more zero pieces
// written as "::" (browsers never write the dotted IPv4 tail).
std::string ipv6_text(const unsigned char* a) {
  uint16_t piece[8];
  for (int i = 0; i < 8; ++i) piece[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  // Starting at length 1 and replacing only on a longer run leaves a lone zero piece written out
  // and lets the first of equal runs win: 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (piece[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && piece[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // Past the start, the piece before the run has already written one colon, so one more
      // completes the "::".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", piece[i]);
    if (i < 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

std::expected<std::string, std::string> parse_host(std::string_view input) {
  if (input.empty()) return std::unexpected(std::string(kInvalid));
  if (input.front() == '[') {
    if (input.size() < 3 || input.back() != ']') return std::unexpected(std::string(kInvalid));
    std::string inner(input.substr(1, input.size() - 2));
    unsigned char a[16];
    if (inet_pton(AF_INET6, inner.c_str(), a) != 1) return std::unexpected(std::string(kInvalid));
    return ipv6_text(a);
  }
  // Decoding comes before all other checks, so they judge the real characters: "%31%32%37.1" is
  // read as 127.1, and an encoded slash is refused below.
  std::string domain = util::percent_decode(input);
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string lower;
  for (char c : domain) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  bool punycode = lower.starts_with("xn--") || lower.find(".xn--") != std::string::npos;
  // Plain ASCII names skip libidn2 and its stricter label rules. Names that already hold an "xn--"
  // label go through it as well, so a malformed one is an error.
  if (!ascii || punycode) {
    char* out = nullptr;
    // Non-transitional processing keeps letters such as "ß" distinct: "faß.de" becomes
    // "xn--fa-hia.de", not "fass.de".
    int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK) return std::unexpected(std::string(kInvalid));
    std::unique_ptr<char, decltype(&idn2_free)> owned(out, idn2_free);
    lower.clear();
    for (const char* p = out; *p; ++p) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*p))));
  }
  if (lower.empty()) return std::unexpected(std::string(kInvalid));
  for (char c : lower) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos)
      return std::unexpected(std::string(kInvalid));
  }
  // Runs on the final lower-case form, after decoding and IDN mapping, so a number is recognised
  // however it was spelled.
  if (auto v4 = ipv4_host(lower)) return *v4;
  return lower;
}

// What comes after "scheme:" and the slashes of an absolute or scheme-relative
// address: the authority, then path, query and fragment.
std::expected<Url, std::string> parse_authority(std::string scheme, std::string_view s) {
  while (!s.empty() && (s.front() == '/' || s.front() == '\\')) s.remove_prefix(1);
  size_t end = s.find_first_of("/\\?#");
  std::string_view authority = s.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view{} : s.substr(end);

  Url url;
  url.scheme = std::move(scheme);
  // The last "@" ends the user info, while the first ":" inside it splits name from password.
  // "a@b:c:d@host" gives user "a%40b" and password "c%3Ad".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    size_t colon = info.find(':');
    url.username = encode(info.substr(0, colon), Set::Userinfo);
    if (colon != std::string_view::npos) url.password = encode(info.substr(colon + 1), Set::Userinfo);
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority, port;
  bool has_port = false;
  // Bracketed hosts are handled first, because the colons of an IPv6 address would otherwise be
  // taken for the port separator.
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string(kInvalid));
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(std::string(kInvalid));
      port = after.substr(1);
      has_port = true;
    }
  } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    has_port = true;
  }
  auto parsed_host = parse_host(host);
  if (!parsed_host) return std::unexpected(parsed_host.error());
  url.host = std::move(*parsed_host);
  // A colon without digits, as in "host:", means no port was given.
  if (has_port && !port.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole text must be digits: "80x" stops early, and a number too large for the type sets
    // ec.
    if (ec != std::errc() || p != port.data() + port.size() || value > 65535)
      return std::unexpected(std::string(kInvalid));
    if (value != default_port(url.scheme)) url.port = static_cast<uint16_t>(value);
  }

  // The fragment is cut off before the query is looked for, since a "?" after "#" belongs to the
  // fragment.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = encode(rest.substr(hash + 1), Set::Fragment);
    rest = rest.substr(0, hash);
  }
  size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query = encode(rest.substr(question + 1), Set::SpecialQuery);
    rest = rest.substr(0, question);
  }
  // Back slashes turn into slashes in the path alone; query and fragment keep theirs.
  std::string path(rest);
  for (char& c : path)
    if (c == '\\') c = '/';
  url.path = normalise_path(path);
  return url;
}

// Every address leaves here only when libcurl reads it too: what it refuses
// would fail at the request anyway, and failing here keeps the error plain.
std::expected<Url, std::string> checked(std::expected<Url, std::string> url) {
  if (!url) return url;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
  // Only libcurl's verdict is used. The Url returned is the one built here, not libcurl's reading
  // of it.
  if (!h || curl_url_set(h.get(), CURLUPART_URL, url->href().c_str(), 0) != CURLUE_OK)
    return std::unexpected(std::string(kInvalid));
  return url;
}

}  // namespace

std::string Url::href() const {
  std::string out = scheme + "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out.push_back('@');
  }
  out += host;
  if (port) out += fmt::format(":{}", *port);
  out += path;
  // A query that is present but empty still writes its "?", so "/a?" and "/a" remain different
  // addresses.
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::vector<std::string> Url::segments() const {
  std::vector<std::string> out;
  std::string_view rest(path);
  if (rest.starts_with('/')) rest.remove_prefix(1);
  while (true) {
    size_t slash = rest.find('/');
    out.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

// Pairs keep their order and duplicates. Empty pieces are skipped and a name without "=" gets an
// empty value: "a=1&&b" gives (a, 1) and (b, "").
std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
  std::vector<std::pair<std::string, std::string>> out;
  if (!query) return out;
  auto form = [](std::string_view s) {
    std::string plus(s);
    // Plus signs are replaced before decoding, so an encoded one survives: "a+b%2Bc" reads as "a
    // b+c".
    for (char& c : plus)
      if (c == '+') c = ' ';
    return util::percent_decode(plus);
  };
  std::string_view rest(*query);
  while (true) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      out.emplace_back(form(pair.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : form(pair.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

std::expected<Url, std::string> parse_url(std::string_view text) {
  std::string s = preprocess(text);
  auto scheme = scheme_of(s);
  if (!scheme || !web_scheme(*scheme)) return std::unexpected(std::string(kNotWeb));
  return checked(parse_authority(*scheme, std::string_view(s).substr(scheme->size() + 1)));
}

std::expected<Url, std::string> join_url(const Url& base, std::string_view reference) {
  std::string s = preprocess(reference);
  std::string_view r = s;
  if (auto scheme = scheme_of(r)) {
    if (!web_scheme(*scheme)) return std::unexpected(std::string(kNotWeb));
    std::string_view after = r.substr(scheme->size() + 1);
    // "http:x" on an http page is the relative "x"; with slashes, or on a page
    // of the other scheme, it is absolute.
    if (*scheme != base.scheme || after.starts_with('/') || after.starts_with('\\'))
      return checked(parse_authority(*scheme, after));
    r = after;
  }
  // Splitting here first keeps slashes and back slashes inside the query or fragment from being
  // read as part of the path.
  size_t special = r.find_first_of("?#");
  std::string head(r.substr(0, special));
  for (char& c : head)
    if (c == '\\') c = '/';
  std::string_view tail = special == std::string_view::npos ? std::string_view{} : r.substr(special);
  if (head.starts_with("//")) return checked(parse_authority(base.scheme, head + std::string(tail)));

  // The copy brings along the base's user name, password, host and port, so every relative
  // reference keeps them.
  Url url = base;
  url.fragment.reset();
  std::optional<std::string> query, fragment;
  size_t hash = tail.find('#');
  if (hash != std::string_view::npos) fragment = encode(tail.substr(hash + 1), Set::Fragment);
  std::string_view q = tail.substr(0, hash);
  // A non-empty q begins with "?", because tail starts at the first "?" or "#" and q ends before
  // the "#".
  if (!q.empty()) query = encode(q.substr(1), Set::SpecialQuery);

  if (head.empty()) {
    // Without a path, the base's path stays, and its query too unless the reference has one. "#f"
    // changes just the fragment, and an empty reference gives the base without its fragment.
    if (query) url.query = query;
    url.fragment = fragment;
    return checked(std::move(url));
  }
  if (head.starts_with('/')) {
    url.path = normalise_path(head);
  } else {
    // The reference replaces what follows the base's last slash. "../x" on "/a/b" merges to
    // "/a/../x", which normalises to "/x".
    std::string merged = base.path.substr(0, base.path.rfind('/') + 1) + head;
    url.path = normalise_path(merged);
  }
  // Once the reference has a path, the base's query is dropped even if the reference has none: "x"
  // on "/a?q" is "/x".
  url.query = query;
  url.fragment = fragment;
  return checked(std::move(url));
}

}  // namespace net
