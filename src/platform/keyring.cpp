// The Secret Service through libsecret's synchronous password calls, under one
// schema of our own whose two attributes name the service and the account.
#include "platform/keyring.hpp"

#include <libsecret/secret.h>

#include <map>
#include <mutex>
#include <utility>

namespace keyring {

namespace {

// Items are found by the schema name as well as the attributes, so changing either hides the
// passwords already stored. The entry with the null name ends the attribute list. The schema is
// static, so the pointer stays valid.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.quolet.corvane.Password",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

struct Memory {
  // Guards all the fields below; with_memory and use_memory_store hold it while they touch them.
  std::mutex mutex;
  bool on = false;
  std::optional<std::string> failure;
  std::map<std::pair<std::string, std::string>, std::string> items;
};

Memory& memory() {
  static Memory m;
  return m;
}

// Runs `memory_op` under the map's lock when the map is in use; answers nothing otherwise.
template <typename R, typename F>
std::optional<R> with_memory(F&& memory_op) {
  Memory& m = memory();
  std::lock_guard lock(m.mutex);
  // Nothing here means "go on to libsecret", which differs from an R that holds an error or an
  // absent item.
  if (!m.on) return std::nullopt;
  if (m.failure) return R(std::unexpected(*m.failure));
  // The operation runs with the lock held and must not call back into this namespace's public
  // functions, since the mutex is not recursive.
  return memory_op(m.items);
}

// Takes ownership of `error`, copying the message before freeing it. Null is accepted, because a
// store call may be judged failed without an error being set.
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "the keyring did not answer";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> get(std::string_view service, std::string_view account) {
  using R = std::expected<std::optional<std::string>, std::string>;
  if (auto r = with_memory<R>([&](auto& items) -> R {
        auto it = items.find({std::string(service), std::string(account)});
        return it == items.end() ? std::nullopt : std::optional(it->second);
      }))
    return *r;
  // The views need not end in a zero byte, so copies supply the C strings that libsecret expects.
  const std::string s(service), a(account);
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(),
                                              nullptr);
  if (error) return std::unexpected(take_error(error));
  // Null without an error means that no item matched, so the errors must be handled first.
  if (!secret) return std::nullopt;
  std::string text(secret);
  secret_password_free(secret);
  return text;
}

std::expected<void, std::string> set(std::string_view service, std::string_view account, std::string_view secret) {
  using R = std::expected<void, std::string>;
  if (auto r = with_memory<R>([&](auto& items) -> R {
        items[{std::string(service), std::string(account)}] = std::string(secret);
        return {};
      }))
    return *r;
  const std::string s(service), a(account), value(secret);
  // The label is what a keyring manager displays, such as "Corvane AI (api_key)"; lookups go by
  // the attributes instead.
  const std::string label = s + " (" + a + ")";
  GError* error = nullptr;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                                           &error, "service", s.c_str(), "account", a.c_str(), nullptr);
  if (!ok || error) return std::unexpected(take_error(error));
  return {};
}

std::expected<void, std::string> remove(std::string_view service, std::string_view account) {
  using R = std::expected<void, std::string>;
  if (auto r = with_memory<R>([&](auto& items) -> R {
        items.erase({std::string(service), std::string(account)});
        return {};
      }))
    return *r;
  const std::string s(service), a(account);
  GError* error = nullptr;
  // The result is ignored because it is also false when nothing matched; `error` alone marks a
  // failure.
  secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
  if (error) return std::unexpected(take_error(error));
  return {};
}

void use_memory_store(bool on, std::optional<std::string> failure) {
  Memory& m = memory();
  std::lock_guard lock(m.mutex);
  // Switch, failure and items change under one lock, so no call can see the new mode with old
  // items.
  m.on = on;
  m.failure = std::move(failure);
  m.items.clear();
}

}  // namespace keyring
