// Binding a typed command body to a table entry (used by commands.cpp only).
//
// A body is a plain function. Its parameters, in order, are what the command
// declares: `App&` for the application handle, `AppState&` (or `const AppState&`,
// or `std::shared_ptr<AppState>`) for the application state, and one parameter
// per named argument, of any type with a `commands::Arg<T>` decoder. Its result
// is `void` (answers null), a JSON-convertible value, or `std::expected<T,
// std::string>` / `std::expected<void, std::string>` (the error text is answered
// unchanged). The table entry names the JSON keys of the argument parameters in
// the same order; their number is checked at compile time:
//
//   command<&browse::get_asset>("get_asset", Runs::Now, "assetId"),
//
// A parameter whose type is an arguments record (`commands::Arguments<T>`) takes
// no key in the entry: each of its fields is gathered from its own key, in field
// order, exactly as a parameter of that type and key would be.
//
//   command<&browse::search_assets_command>("search_assets", Runs::Now),
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/commands.hpp"

namespace commands {

struct Entry;
using Runner = Answer (*)(App&, const Call&, const Entry&);

inline constexpr size_t kMaxKeys = 20;

struct Entry {
  std::string_view name;
  Runs runs;
  Runner run;
  std::array<std::string_view, kMaxKeys> keys{};
  size_t key_count = 0;
  // The body takes the application state, which exists once start-up is done.
  bool needs_state = false;
};

namespace bind {

template <typename P>
using Plain = std::remove_cvref_t<P>;

template <typename P>
constexpr bool is_app = std::is_same_v<Plain<P>, App>;
template <typename P>
constexpr bool is_state = std::is_same_v<Plain<P>, AppState> || std::is_same_v<Plain<P>, std::shared_ptr<AppState>>;
template <typename P>
constexpr bool is_arg = !is_app<P> && !is_state<P>;
// An argument parameter that takes one key of the table entry (a record of all
// the arguments takes none: its fields name their keys).
template <typename P>
constexpr bool takes_key = is_arg<P> && !is_arguments_v<Plain<P>>;

template <typename F>
struct Signature;
template <typename R, typename... A>
struct Signature<R (*)(A...)> {
  using Result = R;
  using Args = std::tuple<A...>;
  static constexpr size_t arg_count = (size_t{0} + ... + (takes_key<A> ? 1 : 0));
  static constexpr bool needs_state = (false || ... || is_state<A>);
};

// What a parameter is held in while the call is gathered.
template <typename P>
struct Slot {
  using type = std::conditional_t<is_app<P>, App*,
               std::conditional_t<is_state<P>, std::shared_ptr<AppState>, Plain<P>>>;
};

std::string state_missing(std::string_view command);
std::string bytes_payload(std::string_view key, std::string_view command);
std::string missing_key(std::string_view key, std::string_view command);
std::string invalid_args(std::string_view key, std::string_view command, std::string_view error);

// The value of one key of the call's arguments, decoded as a `T`, into `out`.
// A key that is absent leaves `out` empty: for `may_be_absent` that is no
// failure, otherwise the missing-key text. False (with `error` set) ends the
// gathering.
template <typename T>
bool gather_key(const Call& call, const Entry& entry, std::string_view key, bool may_be_absent, std::optional<T>& out,
                std::string& error) {
  if (call.payload.is_bytes()) {
    error = bytes_payload(key, entry.name);
    return false;
  }
  const Json& body = call.payload.json();
  const Json* value = nullptr;
  if (body.is_object()) {
    auto it = body.find(key);
    if (it != body.end()) value = &*it;
  }
  if (!value) {
    if (may_be_absent) return true;
    error = missing_key(key, entry.name);
    return false;
  }
  auto decoded = Arg<T>::decode(ArgValue(*value, &call.payload));
  if (!decoded) {
    error = invalid_args(key, entry.name, decoded.error());
    return false;
  }
  out = std::move(*decoded);
  return true;
}

// One field of an arguments record, from its own key; an absent optional field
// keeps the record's value.
template <typename T>
bool gather_field(const Call& call, const Entry& entry, const Field<T>& field, std::string& error) {
  std::optional<T> value;
  if (!gather_key(call, entry, field.key, field.has_default, value, error)) return false;
  if (value) *field.out = std::move(*value);
  return true;
}

// Fills one slot; false (with `error` set) ends the gathering.
template <typename P>
bool gather(App& app, const Call& call, const Entry& entry, size_t& key_index,
            std::optional<typename Slot<P>::type>& slot, std::string& error) {
  if constexpr (is_app<P>) {
    slot = &app;
    return true;
  } else if constexpr (is_state<P>) {
    auto state = app.state();
    if (!state) {
      error = state_missing(entry.name);
      return false;
    }
    slot = std::move(state);
    return true;
  } else if constexpr (is_arguments_v<Plain<P>>) {
    using T = Plain<P>;
    T record{};
    const bool ok = std::apply([&](const auto&... fields) { return (gather_field(call, entry, fields, error) && ...); },
                               Arguments<T>::fields(record));
    if (!ok) return false;
    slot = std::move(record);
    return true;
  } else {
    using T = Plain<P>;
    std::string_view key = entry.keys[key_index++];
    std::optional<T> value;
    if (!gather_key(call, entry, key, is_optional_v<T>, value, error)) return false;
    if (value) {
      slot = std::move(*value);
    } else if constexpr (is_optional_v<T>) {
      // Built in place rather than assigned from a temporary: moving an
      // empty optional<vector> makes g++ 12 with the sanitizers and -O1 or
      // more warn that the vector it never reads "may be used uninitialized".
      slot.emplace();
    }
    return true;
  }
}

template <typename P, typename S>
decltype(auto) unwrap(S& slot) {
  if constexpr (is_app<P>) {
    return static_cast<App&>(**slot);
  } else if constexpr (std::is_same_v<Plain<P>, AppState>) {
    return static_cast<AppState&>(**slot);
  } else if constexpr (std::is_same_v<Plain<P>, std::shared_ptr<AppState>>) {
    return static_cast<std::shared_ptr<AppState>&>(*slot);
  } else if constexpr (std::is_rvalue_reference_v<P> || !std::is_reference_v<P>) {
    return std::move(*slot);
  } else {
    return static_cast<Plain<P>&>(*slot);
  }
}

template <typename T>
struct is_expected : std::false_type {};
template <typename T, typename E>
struct is_expected<std::expected<T, E>> : std::true_type {};

// A body's value as an answer: an empty optional is null.
template <typename T>
Out to_out(T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (is_optional_v<V>) {
    if (!value) return Out(nullptr);
    return to_out(std::move(*value));
  } else {
    return Out(std::forward<T>(value));
  }
}

template <auto Fn, typename R, typename... A, size_t... I>
Answer invoke(App& app, const Call& call, const Entry& entry, std::index_sequence<I...>) {
  [[maybe_unused]] std::tuple<std::optional<typename Slot<A>::type>...> slots;
  [[maybe_unused]] std::string error;
  [[maybe_unused]] size_t key_index = 0;
  bool ok = (gather<A>(app, call, entry, key_index, std::get<I>(slots), error) && ...);
  if (!ok) return std::unexpected(std::move(error));
  if constexpr (std::is_void_v<R>) {
    Fn(unwrap<A>(std::get<I>(slots))...);
    return Out(nullptr);
  } else {
    R result = Fn(unwrap<A>(std::get<I>(slots))...);
    if constexpr (is_expected<R>::value) {
      if (!result) return std::unexpected(std::string(result.error()));
      if constexpr (std::is_void_v<typename R::value_type>) {
        return Out(nullptr);
      } else {
        return to_out(std::move(*result));
      }
    } else {
      return to_out(std::move(result));
    }
  }
}

template <auto Fn, typename R, typename... A>
Answer run_with(App& app, const Call& call, const Entry& entry, R (*)(A...)) {
  return invoke<Fn, R, A...>(app, call, entry, std::index_sequence_for<A...>{});
}

template <auto Fn>
Answer run(App& app, const Call& call, const Entry& entry) {
  return run_with<Fn>(app, call, entry, Fn);
}

}  // namespace bind

// Runs one entry as `dispatch` does once the name is found: Now entries on the
// serial command thread, task entries on the task pool; `reply` once.
void run_entry(App& app, const Entry& entry, Call call, Reply reply);

// One table entry: name, manner of running, body, and the JSON keys of the body's
// argument parameters in order.
template <auto Fn, typename... K>
consteval Entry command(std::string_view name, Runs runs, K... keys) {
  using Sig = bind::Signature<decltype(Fn)>;
  static_assert(sizeof...(K) == Sig::arg_count, "one JSON key per argument parameter");
  static_assert(sizeof...(K) <= kMaxKeys);
  Entry e{name, runs, &bind::run<Fn>, {}, sizeof...(K), Sig::needs_state};
  size_t i = 0;
  ((e.keys[i++] = std::string_view(keys)), ...);
  return e;
}

}  // namespace commands
