// Payload parsing with repeat marks, and the decoder's names for values.
#include "app/command_args.hpp"

#include <cmath>
#include <vector>

#include "base/text_limits.hpp"

namespace commands {

namespace {

// Builds the DOM like nlohmann's own parser, and notes repeated object keys.
class RepeatAwareBuilder : public nlohmann::json_sax<Json> {
 public:
  // Both references are kept, not copied, so `root` and `repeats` must outlive the builder.
  explicit RepeatAwareBuilder(Json& root, std::map<const void*, std::vector<std::string>>& repeats)
      : root_(root), repeats_(repeats) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override {
    // The empty object goes into its parent first and is then filled in place. Pointers on the
    // stack stay valid because only the innermost open container grows, and it holds no other open
    // one.
    Json* obj = put_container(Json::object());
    stack_.push_back(obj);
    return true;
  }
  bool key(string_t& k) override {
    Json* obj = stack_.back();
    auto& map = obj->get_ref<Json::object_t&>();
    // This test must precede `operator[]`, which inserts the key. The mark is filed under the
    // address of the object's storage, not of its `Json`, because an array that grows moves the
    // `Json` but not that storage.
    if (map.contains(k)) repeats_[&map].push_back(k);
    // The next value event writes here. With `{"a":1,"a":2}` the second pass resets the slot to
    // null, then stores 2, and "a" is marked once.
    pending_ = &(*obj)[k];
    *pending_ = Json();
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Json* arr = put_container(Json::array());
    stack_.push_back(arr);
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    // False stops the parser, which makes `sax_parse` return false as well.
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool put(Json v) {
    put_container(std::move(v));
    return true;
  }
  // Places a value where the parser is; answers where it now lives.
  Json* put_container(Json v) {
    // No open container means this is the top-level value, be it a scalar or the outermost object
    // or array.
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      // The address is taken after the append, since appending may relocate the elements.
      return &top->back();
    }
    *pending_ = std::move(v);
    return pending_;
  }

  Json& root_;
  std::map<const void*, std::vector<std::string>>& repeats_;
  // Containers still open, outermost first; the pointers own nothing.
  std::vector<Json*> stack_;
  // Used only while the innermost open container is an object; each member's key event sets it
  // anew.
  Json* pending_ = nullptr;
  std::string error_;
};

// The shortest text that reads back as `v`, always with a decimal point or an
// exponent, as the JSON decoder writes floats in its messages ("12.0", "1e20").
std::string float_text(double v) {
  // NaN and infinity leave early, or they would get ".0" appended below.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", v);
  auto e = s.find('e');
  if (e != std::string::npos) {
    std::string mant = s.substr(0, e), exp = s.substr(e + 1);
    bool neg = !exp.empty() && exp[0] == '-';
    // fmt writes a signed exponent of at least two digits: "1e+20" becomes "1e20" and "1e-07"
    // becomes "1e-7".
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.erase(0, 1);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    return mant + "e" + (neg ? "-" : "") + exp;
  }
  // A whole number such as 12.0 is formatted as "12", so the point is restored here.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// A JSON string as the decoder quotes it (Rust's debug form of a string).
std::string debug_quoted(const std::string& s) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up do not compare as negative and get escaped; UTF-8
  // sequences pass through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::expected<Payload, std::string> Payload::parse(std::string_view text) {
  Payload p;
  bool blank = text.find_first_not_of(" \t\r\n") == std::string_view::npos;
  if (blank) return p;
  RepeatAwareBuilder builder(p.json_, p.repeats_);
  // The last two flags reject text after the value and treat comments as errors.
  bool ok = Json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true, false);
  if (!ok) return std::unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return p;
}

Payload Payload::bytes(std::string raw) {
  Payload p;
  // Replaces the default empty object with null, so `json()` is not an object for a byte body.
  p.json_ = Json();
  p.raw_ = std::move(raw);
  p.is_bytes_ = true;
  return p;
}

const std::vector<std::string>* Payload::repeated_keys(const Json& object) const {
  if (!object.is_object() || repeats_.empty()) return nullptr;
  // Lookup is by storage address, so `object` must be a reference into this payload; a copy of the
  // object finds no marks.
  auto it = repeats_.find(&object.get_ref<const Json::object_t&>());
  return it == repeats_.end() ? nullptr : &it->second;
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<int64_t>());
    // The parser stores non-negative integers as unsigned, so 5 arrives here and -5 in the case
    // above; both read "integer".
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
    // A refused value is quoted only in part: a 50 MB argument must not come
    // back as a 50 MB error.
    case Json::value_t::string: return "string " + debug_quoted(text_limits::quote(value.get_ref<const std::string&>()));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: return "null";
  }
  return "null";
}

}  // namespace commands
