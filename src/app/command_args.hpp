// Decoding of command arguments from the page's JSON payload.
//
// Each argument type has an `commands::Arg<T>` with
//   static std::expected<T, std::string> decode(const ArgValue& v);
// whose error is the JSON decoder's own sentence ("invalid type: string \"x\",
// expected i64", "missing field `name`"); the dispatcher puts
// "invalid args `{key}` for command `{name}`: " in front of it.
//
// Built in: bool, std::string, the integer types, double, float, std::vector<T>,
// std::optional<T> and nlohmann::json (any value). A module adds a record type by
// specialising Arg<T> next to the type, usually through `read_record`:
//
//   template <> struct commands::Arg<TagSnapshot> {
//     static std::expected<TagSnapshot, std::string> decode(const ArgValue& v) {
//       TagSnapshot s;
//       auto r = read_record(v, "struct TagSnapshot",
//                            field("name", s.name), field("members", s.members));
//       if (!r) return std::unexpected(r.error());
//       return s;
//     }
//   };
//
// A record can also stand for all of a command's named arguments: specialise
// `commands::Arguments<T>` with the list of its fields (key and member, in the
// order their failures are reported) and let the body take a `T`. The table then
// reads each field from the call's key of that name as it reads a parameter of
// its own, with the same texts (command_bind.hpp), and the keys are written once,
// beside the record, instead of by position in the table and in the body:
//
//   template <> struct commands::Arguments<SearchArgs> {
//     static auto fields(SearchArgs& a) {
//       return std::tuple(field("query", a.query), field("minRating", a.min_rating));
//     }
//   };
#pragma once

#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace commands {

using Json = nlohmann::json;

// The arguments of one call: a JSON value (normally an object keyed by the
// camelCase argument names) or a raw byte body. Parsing keeps the last of a
// repeated key, as browsers do, and remembers the repeated key so that records
// can refuse it. Move-only: the repeat marks point into this value's objects.
class Payload {
 public:
  Payload() : json_(Json::object()) {}
  explicit Payload(Json value) : json_(std::move(value)) {}
  Payload(Payload&&) = default;
  Payload& operator=(Payload&&) = default;
  Payload(const Payload&) = delete;
  Payload& operator=(const Payload&) = delete;

  // Parses JSON text; an empty text is an empty object. Error: the parser's text.
  static std::expected<Payload, std::string> parse(std::string_view text);
  static Payload bytes(std::string raw);

  bool is_bytes() const { return is_bytes_; }
  const Json& json() const { return json_; }
  const std::string& raw() const { return raw_; }
  // The keys that appeared more than once in `object` (in order of their second
  // appearance); empty when none or when `object` is not part of this payload.
  const std::vector<std::string>* repeated_keys(const Json& object) const;

 private:
  Json json_;
  std::string raw_;
  bool is_bytes_ = false;
  std::map<const void*, std::vector<std::string>> repeats_;
};

// One JSON value inside a payload, with access to its repeat marks.
class ArgValue {
 public:
  ArgValue(const Json& value, const Payload* payload) : json_(&value), payload_(payload) {}
  const Json& json() const { return *json_; }
  ArgValue child(const Json& value) const { return ArgValue(value, payload_); }
  const std::vector<std::string>* repeated_keys() const {
    return payload_ ? payload_->repeated_keys(*json_) : nullptr;
  }

 private:
  const Json* json_;
  const Payload* payload_;
};

// "string \"x\"", "integer `5`", "floating point `1.5`", "boolean `true`",
// "null", "sequence", "map": how the decoder names a value it did not expect.
// A string shows at most its first 200 characters, then "…".
std::string describe(const Json& value);
inline std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

template <typename T, typename Enable = void>
struct Arg;  // no decoder for this type

template <>
struct Arg<bool> {
  static std::expected<bool, std::string> decode(const ArgValue& v) {
    if (v.json().is_boolean()) return v.json().get<bool>();
    return std::unexpected(invalid_type(v.json(), "a boolean"));
  }
};

template <>
struct Arg<std::string> {
  static std::expected<std::string, std::string> decode(const ArgValue& v) {
    if (v.json().is_string()) return v.json().get<std::string>();
    return std::unexpected(invalid_type(v.json(), "a string"));
  }
};

template <>
struct Arg<Json> {
  static std::expected<Json, std::string> decode(const ArgValue& v) { return v.json(); }
};

namespace detail {
template <typename T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, int64_t>) return "i64";
  else if constexpr (std::is_same_v<T, int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  else return "u8";
}
}  // namespace detail

// Integers: a JSON number without fraction part (as written: 12.0 is a float)
// inside the type's range.
template <typename T>
struct Arg<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::expected<T, std::string> decode(const ArgValue& v) {
    const Json& j = v.json();
    constexpr std::string_view name = detail::int_name<T>();
    if (j.is_number_unsigned()) {
      uint64_t u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", u, name));
    }
    if (j.is_number_integer()) {
      int64_t i = j.get<int64_t>();
      if constexpr (std::is_signed_v<T>) {
        if (i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max()) return static_cast<T>(i);
      } else {
        if (i >= 0 && static_cast<uint64_t>(i) <= std::numeric_limits<T>::max()) return static_cast<T>(i);
      }
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", i, name));
    }
    return std::unexpected(invalid_type(j, name));
  }
};

template <>
struct Arg<double> {
  static std::expected<double, std::string> decode(const ArgValue& v) {
    if (v.json().is_number()) return v.json().get<double>();
    return std::unexpected(invalid_type(v.json(), "f64"));
  }
};

template <>
struct Arg<float> {
  static std::expected<float, std::string> decode(const ArgValue& v) {
    if (v.json().is_number()) return static_cast<float>(v.json().get<double>());
    return std::unexpected(invalid_type(v.json(), "f32"));
  }
};

// An optional value: null is no value, anything else decodes as T. (An absent key
// is handled by the dispatcher before this is reached.)
template <typename T>
struct Arg<std::optional<T>> {
  static std::expected<std::optional<T>, std::string> decode(const ArgValue& v) {
    if (v.json().is_null()) return std::optional<T>();
    auto inner = Arg<T>::decode(v);
    if (!inner) return std::unexpected(inner.error());
    return std::optional<T>(std::move(*inner));
  }
};

template <typename T>
struct Arg<std::vector<T>> {
  static std::expected<std::vector<T>, std::string> decode(const ArgValue& v) {
    if (!v.json().is_array()) return std::unexpected(invalid_type(v.json(), "a sequence"));
    std::vector<T> out;
    out.reserve(v.json().size());
    for (const Json& e : v.json()) {
      auto item = Arg<T>::decode(v.child(e));
      if (!item) return std::unexpected(item.error());
      out.push_back(std::move(*item));
    }
    return out;
  }
};

template <typename T>
constexpr bool is_optional_v = false;
template <typename T>
constexpr bool is_optional_v<std::optional<T>> = true;

// One field of a record for `read_record`: its JSON key and where its value goes.
// A field of optional type may be absent (no value); any other field is required,
// unless `has_default` is set (absent keeps the current value).
template <typename T>
struct Field {
  std::string_view key;
  T* out;
  bool has_default;
};
template <typename T>
Field<T> field(std::string_view key, T& out) {
  return {key, &out, is_optional_v<T>};
}
template <typename T>
Field<T> field_or_default(std::string_view key, T& out) {
  return {key, &out, true};
}

// The fields of a record that stands for all of a command's named arguments
// (see the top of this file). No specialisation: not such a record.
template <typename T>
struct Arguments;

template <typename T, typename = void>
constexpr bool is_arguments_v = false;
template <typename T>
constexpr bool is_arguments_v<T, std::void_t<decltype(Arguments<T>::fields(std::declval<T&>()))>> = true;

// Reads a JSON object into record fields the way a derived JSON decoder does:
// entries in key order, a repeated field is "duplicate field `k`", a value of the
// wrong type is the field's own error, then the first missing required field in
// declaration order is "missing field `k`". Keys the record does not name are
// ignored. `expected` names the record ("struct Addons") for a value that is not
// an object.
template <typename... F>
std::expected<void, std::string> read_record(const ArgValue& v, std::string_view expected, F... fields) {
  const Json& j = v.json();
  if (!j.is_object()) return std::unexpected(invalid_type(j, expected));
  bool seen[sizeof...(F) + 1] = {};
  if (const auto* repeated = v.repeated_keys()) {
    for (const std::string& k : *repeated) {
      bool known = ((fields.key == k) || ...);
      if (known) return std::unexpected(fmt::format("duplicate field `{}`", k));
    }
  }
  std::string error;
  for (auto it = j.begin(); it != j.end(); ++it) {
    size_t index = 0;
    auto try_field = [&](auto& f) {
      if (error.empty() && f.key == it.key()) {
        using T = std::remove_pointer_t<decltype(f.out)>;
        auto value = Arg<T>::decode(v.child(it.value()));
        if (value) {
          *f.out = std::move(*value);
          seen[index] = true;
        } else {
          error = value.error();
        }
      }
      ++index;
    };
    (try_field(fields), ...);
    if (!error.empty()) return std::unexpected(error);
  }
  size_t index = 0;
  auto check_missing = [&](auto& f) {
    if (error.empty() && !seen[index] && !f.has_default) error = fmt::format("missing field `{}`", f.key);
    ++index;
  };
  (check_missing(fields), ...);
  if (!error.empty()) return std::unexpected(error);
  return {};
}

}  // namespace commands
