// Local versions, sync files and the state and journal records; see model.hpp.
// The state file is read straight into the records (CompactStateReader, else a
// SAX handler) and written by hand as compact JSON: a document tree of a
// 100,000-item state would cost several times the file's size in memory and time.
#include "sync/model.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "base/util.hpp"

namespace vault_sync {

namespace {

using Json = nlohmann::json;

// --- writing -----------------------------------------------------------------------

// Paths come from file names and listings; a name that is not UTF-8 is written
// with U+FFFD so that the file stays valid JSON.
void put_string(std::string& out, std::string_view raw) { json_text::append_string(out, raw); }

void put_key(std::string& out, std::string_view key) {
  put_string(out, key);
  out.push_back(':');
}

void put_set(std::string& out, const std::set<std::string>& set) {
  out.push_back('[');
  bool first = true;
  for (const auto& s : set) {
    if (!first) out.push_back(',');
    first = false;
    put_string(out, s);
  }
  out.push_back(']');
}

// --- reading the state ------------------------------------------------------------------

// Fills a State from SAX events; any event the format does not allow ends the
// parse, which the caller turns into the empty state.
class StateReader : public nlohmann::json_sax<Json> {
 public:
  explicit StateReader(State& out) : s_(out) {}

  bool complete() const { return done_ && has_device_; }

  bool null() override {
    if (skipping()) return true;
    if (where_ == At::EntryField && field_ == "text") {
      entry_.text.reset();
      where_ = At::Entry;
      return true;
    }
    return false;
  }
  bool boolean(bool) override { return skipping(); }
  bool number_integer(number_integer_t v) override {
    if (skipping()) return true;
    if (v < 0) return false;
    return number_unsigned(static_cast<number_unsigned_t>(v));
  }
  bool number_float(number_float_t, const string_t&) override { return skipping(); }
  bool binary(binary_t&) override { return false; }

  bool number_unsigned(number_unsigned_t v) override {
    if (skipping()) return true;
    if (where_ == At::RootField) {
      if (field_ == "last_run") s_.last_run = v;
      else if (field_ == "last_inventory") s_.last_inventory = v;
      else return false;
      where_ = At::Root;
      return true;
    }
    if (where_ == At::EntryField && field_ == "size") {
      entry_.size = v;
      seen_fields_ |= kSize;
      where_ = At::Entry;
      return true;
    }
    return false;
  }

  bool string(string_t& v) override {
    if (skipping()) return true;
    switch (where_) {
      case At::RootField:
        if (field_ == "device") {
          s_.device = std::move(v);
          has_device_ = true;
        } else if (field_ == "vault_id") {
          s_.vault_id = std::move(v);
        } else {
          return false;
        }
        where_ = At::Root;
        return true;
      case At::SetItem:
        (field_ == "seen" ? s_.seen : s_.dirs).insert(std::move(v));
        return true;
      case At::EntryField:
        if (field_ == "hash") entry_.hash = std::move(v), seen_fields_ |= kHash;
        else if (field_ == "local") entry_.local = std::move(v), seen_fields_ |= kLocal;
        else if (field_ == "remote") entry_.remote = std::move(v), seen_fields_ |= kRemote;
        else if (field_ == "text") entry_.text = std::move(v);
        else return false;
        where_ = At::Entry;
        return true;
      default:
        return false;
    }
  }

  bool start_object(std::size_t) override {
    if (skipping()) return ++skip_, true;
    switch (where_) {
      case At::Start: where_ = At::Root; return true;
      case At::RootField:
        if (field_ != "files") return false;
        where_ = At::Files;
        return true;
      case At::FileValue:
        entry_ = {};
        seen_fields_ = 0;
        where_ = At::Entry;
        return true;
      default:
        return false;
    }
  }

  bool key(string_t& k) override {
    if (skip_ > 0) return true;
    switch (where_) {
      case At::Root:
        field_ = k;
        if (kRootFields.end() == std::find(kRootFields.begin(), kRootFields.end(), field_)) skip_next_ = true;
        where_ = At::RootField;
        return true;
      case At::Files:
        path_ = std::move(k);
        where_ = At::FileValue;
        return true;
      case At::Entry:
        field_ = k;
        if (kEntryFields.end() == std::find(kEntryFields.begin(), kEntryFields.end(), field_)) skip_next_ = true;
        where_ = At::EntryField;
        return true;
      default:
        return false;
    }
  }

  bool end_object() override {
    if (skip_ > 0) return end_skip();
    switch (where_) {
      case At::Root: where_ = At::End; done_ = true; return true;
      case At::Files: where_ = At::Root; return true;
      case At::Entry:
        if (seen_fields_ != (kSize | kHash | kLocal | kRemote)) return false;
        // Saved files list their paths in order: the end is the place to insert.
        s_.files.insert_or_assign(s_.files.end(), std::move(path_), std::move(entry_));
        where_ = At::Files;
        return true;
      default:
        return false;
    }
  }

  bool start_array(std::size_t) override {
    if (skipping()) return ++skip_, true;
    if (where_ == At::RootField && (field_ == "seen" || field_ == "dirs")) {
      where_ = At::SetItem;
      return true;
    }
    return false;
  }

  bool end_array() override {
    if (skip_ > 0) return end_skip();
    if (where_ != At::SetItem) return false;
    where_ = At::Root;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class At { Start, Root, RootField, SetItem, Files, FileValue, Entry, EntryField, End };
  static constexpr std::array<std::string_view, 7> kRootFields = {"device", "vault_id", "last_run", "last_inventory",
                                                                  "seen", "dirs", "files"};
  static constexpr std::array<std::string_view, 5> kEntryFields = {"size", "hash", "local", "remote", "text"};
  enum : unsigned { kSize = 1, kHash = 2, kLocal = 4, kRemote = 8 };

  // The value of an unknown key is passed over whole: a scalar at once, an
  // object or array through its matching end.
  bool skipping() {
    if (skip_ > 0) return true;
    if (!skip_next_) return false;
    skip_next_ = false;
    where_ = where_ == At::RootField ? At::Root : At::Entry;
    return true;
  }
  bool end_skip() {
    --skip_;
    return true;
  }

  State& s_;
  At where_ = At::Start;
  std::string field_;
  std::string path_;
  plan::Base entry_;
  unsigned seen_fields_ = 0;
  int skip_ = 0;
  bool skip_next_ = false;
  bool has_device_ = false;
  bool done_ = false;
};

// Reads the state file in the exact compact form `encode_state` writes, straight
// from the bytes: the general SAX parser builds every string a character at a
// time, which made loading a 100,000-item state the largest part of a quiet pass.
// Anything else (white space, keys in another order or unknown, escapes the writer
// never produces, numbers out of range) makes it give up, and the caller reads the
// text again with StateReader, which decides what such a file means; so both
// readers accept and refuse the same files.
class CompactStateReader {
 public:
  explicit CompactStateReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool read(State& s) {
    if (!lit("{\"device\":") || !str(s.device) || !lit(",\"vault_id\":") || !str(s.vault_id) ||
        !lit(",\"last_run\":") || !num(s.last_run) || !lit(",\"last_inventory\":") || !num(s.last_inventory) ||
        !lit(",\"seen\":") || !set(s.seen) || !lit(",\"dirs\":") || !set(s.dirs) || !lit(",\"files\":{"))
      return false;
    if (!lit("}")) {
      std::string path;
      plan::Base b;
      for (;;) {
        path.clear();
        b = {};
        std::string text;
        if (!str(path) || !lit(":{\"size\":") || !num(b.size) || !lit(",\"hash\":") || !str(b.hash) ||
            !lit(",\"local\":") || !str(b.local) || !lit(",\"remote\":") || !str(b.remote))
          return false;
        if (lit(",\"text\":")) {
          if (!str(text)) return false;
          b.text = std::move(text);
        }
        if (!lit("}")) return false;
        s.files.insert_or_assign(s.files.end(), std::move(path), std::move(b));
        if (lit("}")) break;
        if (!lit(",")) return false;
      }
    }
    return lit("}") && p_ == end_;
  }

 private:
  bool lit(std::string_view want) {
    if (static_cast<size_t>(end_ - p_) < want.size() || std::memcmp(p_, want.data(), want.size()) != 0) return false;
    p_ += want.size();
    return true;
  }

  // A JSON number as the writer puts it: no sign, no leading zero, no fraction.
  bool num(uint64_t& out) {
    const char* start = p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9' || (*p_ == '0' && p_ + 1 < end_ && p_[1] >= '0' && p_[1] <= '9'))
      return false;
    auto [ptr, ec] = std::from_chars(p_, end_, out);
    if (ec != std::errc{} || ptr == start) return false;
    p_ = ptr;
    return p_ == end_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E');
  }

  bool set(std::set<std::string>& out) {
    if (!lit("[")) return false;
    if (lit("]")) return true;
    std::string item;
    for (;;) {
      item.clear();
      if (!str(item)) return false;
      out.insert(out.end(), std::move(item));
      if (lit("]")) return true;
      if (!lit(",")) return false;
    }
  }

  // A quoted string: plain runs copied whole, the writer's escapes decoded; its
  // bytes must be UTF-8, as the JSON reader requires.
  bool str(std::string& out) {
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    // Metadata texts run to kilobytes: room up to the next quote at once.
    if (const void* quote = std::memchr(p_, '"', static_cast<size_t>(end_ - p_)))
      out.reserve(out.size() + static_cast<size_t>(static_cast<const char*>(quote) - p_));
    bool wide = false;
    for (;;) {
      const char* run = p_;
      while (p_ != end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
      out.append(run, p_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_++);
      if (c == '"') break;
      if (c >= 0x80) {
        wide = true;
        out.push_back(static_cast<char>(c));
        continue;
      }
      if (c != '\\' || p_ == end_) return false;  // a raw control character
      switch (*p_++) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned v = 0;
          if (end_ - p_ < 4) return false;
          auto [ptr, ec] = std::from_chars(p_, p_ + 4, v, 16);
          if (ec != std::errc{} || ptr != p_ + 4 || v >= 0x80) return false;
          p_ += 4;
          out.push_back(static_cast<char>(v));
          break;
        }
        default: return false;
      }
    }
    return !wide || util::valid_utf8(out);
  }

  // Bytes that stand for themselves inside a string: printable ASCII but the quote
  // and the backslash.
  static constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
    return t;
  }();

  const char* p_;
  const char* end_;
};

// Vault folders made for a download: readable by everyone, like the folders the
// vault itself makes.
constexpr unsigned kFolderMode = 0755;

std::string new_device_id() {
  std::array<uint8_t, 4> bytes{};
  util::random_bytes(bytes);
  return hex_lower(bytes);
}

std::optional<uint64_t> as_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

}  // namespace

std::optional<Snap> snap_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  uint64_t ns = 0;
  if (st.st_mtim.tv_sec >= 0)
    ns = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(st.st_mtim.tv_nsec);
  const auto size = static_cast<uint64_t>(st.st_size);
  return Snap{fmt::format("{}|{}", ns, size), size};
}

fs::path tmp_path(const fs::path& file) {
  if (!file.has_filename()) return file / ".corvane.tmp";
  return file.parent_path() / (util::utf8_lossy(file.filename().string()) + ".corvane.tmp");
}

std::expected<void, std::string> write_atomic(const fs::path& file, std::string_view bytes, unsigned mode) {
  if (file.has_parent_path()) {
    if (auto made = util::create_dirs(file.parent_path(), kFolderMode); !made) return made;
  }
  util::WriteOptions options;
  options.mode = mode;
  options.tmp_path = tmp_path(file);
  return util::write_file_atomic(file, bytes, options);
}

State State::load(const fs::path& file) {
  State s;
  if (auto text = util::read_file(file)) {
    if (!CompactStateReader(*text).read(s)) {
      s = State{};
      StateReader reader(s);
      const bool parsed = Json::sax_parse(*text, &reader, nlohmann::detail::input_format_t::json, true, false);
      if (!parsed || !reader.complete()) s = State{};
    }
  }
  if (s.device.empty()) s.device = new_device_id();
  return s;
}

namespace {

// The state's JSON, handed to `spill` piece by piece (after each file entry) so
// that a large state never has to be held whole.
void encode_state(const State& st, std::string& out, const std::function<void(std::string&)>& spill) {
  out += '{';
  put_key(out, "device");
  put_string(out, st.device);
  out += ',';
  put_key(out, "vault_id");
  put_string(out, st.vault_id);
  out += fmt::format(",\"last_run\":{},\"last_inventory\":{},", st.last_run, st.last_inventory);
  put_key(out, "seen");
  put_set(out, st.seen);
  out += ',';
  put_key(out, "dirs");
  put_set(out, st.dirs);
  out += ",\"files\":{";
  bool first = true;
  for (const auto& [path, b] : st.files) {
    if (!first) out += ',';
    first = false;
    put_key(out, path);
    out += fmt::format("{{\"size\":{},\"hash\":", b.size);
    put_string(out, b.hash);
    out += ",\"local\":";
    put_string(out, b.local);
    out += ",\"remote\":";
    put_string(out, b.remote);
    if (b.text) {
      out += ",\"text\":";
      put_string(out, *b.text);
    }
    out += '}';
    spill(out);
  }
  out += "}}";
  spill(out);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t w = ::write(fd, bytes.data(), bytes.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    bytes.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

}  // namespace

std::string State::encode() const {
  std::string out;
  encode_state(*this, out, [](std::string&) {});
  return out;
}

std::expected<void, std::string> State::save(const fs::path& file) const {
  // The state lists every file of the library: kept as private as the settings.
  if (file.has_parent_path()) {
    if (auto made = util::create_dirs(file.parent_path(), 0700, true); !made) return made;
  }
  // Written as it is encoded, a megabyte at a time, then flushed and moved into
  // place like every other sync file.
  const fs::path tmp = tmp_path(file);
  auto failed = [&](int err) -> std::expected<void, std::string> {
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("Could not write {}: {}", file.string(), std::strerror(err)));
  };
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failed(errno);
  int err = ::fchmod(fd, 0600) == 0 ? 0 : errno;
  std::string out;
  out.reserve(2u << 20);
  encode_state(*this, out, [&](std::string& piece) {
    if (err || piece.size() < (1u << 20)) return;
    if (!write_all(fd, piece)) err = errno;
    piece.clear();
  });
  if (!err && !write_all(fd, out)) err = errno;
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (err) return failed(err);
  if (::rename(tmp.c_str(), file.c_str()) != 0) return failed(errno);
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::string Journal::encode() const {
  std::string out = "{";
  put_key(out, "device");
  put_string(out, device);
  out += fmt::format(",\"at\":{},\"changes\":[", at);
  bool first = true;
  for (const auto& c : changes) {
    if (!first) out += ',';
    first = false;
    out += '{';
    put_key(out, "path");
    put_string(out, c.path);
    if (c.hash) {
      out += ",\"hash\":";
      put_string(out, *c.hash);
    }
    out += fmt::format(",\"size\":{}}}", c.size);
  }
  out += "]}";
  return out;
}

std::optional<Journal> Journal::parse(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto device = j.find("device");
  auto at = j.find("at");
  auto changes = j.find("changes");
  if (device == j.end() || !device->is_string() || at == j.end() || changes == j.end() || !changes->is_array())
    return std::nullopt;
  Journal out;
  out.device = device->get<std::string>();
  auto at_value = as_u64(*at);
  if (!at_value) return std::nullopt;
  out.at = *at_value;
  for (const auto& c : *changes) {
    if (!c.is_object()) return std::nullopt;
    Change change;
    auto path = c.find("path");
    if (path == c.end() || !path->is_string()) return std::nullopt;
    change.path = path->get<std::string>();
    if (auto hash = c.find("hash"); hash != c.end() && !hash->is_null()) {
      if (!hash->is_string()) return std::nullopt;
      change.hash = hash->get<std::string>();
    }
    if (auto size = c.find("size"); size != c.end()) {
      auto v = as_u64(*size);
      if (!v) return std::nullopt;
      change.size = *v;
    }
    out.changes.push_back(std::move(change));
  }
  return out;
}

std::optional<std::string> vault_id(std::string_view vault_json) {
  Json j = Json::parse(vault_json, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("vault_id");
  if (it == j.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::string SyncError::display() const {
  struct Visit {
    std::string operator()(const StoreError& e) const { return e.display(); }
    std::string operator()(OtherLibrary) const { return "This storage holds another Corvane library."; }
    std::string operator()(NotLibrary) const { return "This folder isn't empty and isn't a Corvane library."; }
    std::string operator()(NoLibrary) const { return "There is no library here or on the storage yet."; }
    std::string operator()(const std::string& s) const { return s; }
  };
  return std::visit(Visit{}, value);
}

}  // namespace vault_sync
