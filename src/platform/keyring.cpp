// libsecret behind keyring.hpp. Items carry two attributes, "service" and
// "account", and the schema name is not matched, so `secret-tool lookup service
// … account …` finds them as well.
#include "platform/keyring.hpp"

#include <libsecret/secret.h>

#include <map>
#include <mutex>
#include <utility>

namespace keyring {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.quolet.corvane.Password",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

struct Memory {
  std::mutex mutex;
  bool on = false;
  std::optional<std::string> failure;
  std::map<std::pair<std::string, std::string>, std::string> items;
};

Memory& memory() {
  static Memory m;
  return m;
}

std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

void use_memory(std::optional<std::string> failure) {
  Memory& m = memory();
  std::lock_guard lock(m.mutex);
  m.on = true;
  m.failure = std::move(failure);
  m.items.clear();
}

std::expected<std::optional<std::string>, std::string> read(std::string_view service, std::string_view account) {
  {
    Memory& m = memory();
    std::lock_guard lock(m.mutex);
    if (m.on) {
      if (m.failure) return std::unexpected(*m.failure);
      auto it = m.items.find({std::string(service), std::string(account)});
      if (it == m.items.end()) return std::optional<std::string>{};
      return std::optional<std::string>{it->second};
    }
  }
  const std::string s(service), a(account);
  GError* error = nullptr;
  SecretValue* value =
      secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
  if (error) return std::unexpected(take_error(error));
  if (!value) return std::optional<std::string>{};
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string out(bytes ? bytes : "", bytes ? length : 0);
  secret_value_unref(value);
  return std::optional<std::string>{std::move(out)};
}

std::expected<void, std::string> store(std::string_view service, std::string_view account, std::string_view secret) {
  {
    Memory& m = memory();
    std::lock_guard lock(m.mutex);
    if (m.on) {
      if (m.failure) return std::unexpected(*m.failure);
      m.items[{std::string(service), std::string(account)}] = std::string(secret);
      return {};
    }
  }
  const std::string s(service), a(account), label = s + " (" + a + ")";
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  GError* error = nullptr;
  const gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                        nullptr, &error, "service", s.c_str(), "account", a.c_str(),
                                                        nullptr);
  secret_value_unref(value);
  if (!ok || error) return std::unexpected(take_error(error));
  return {};
}

std::expected<void, std::string> remove(std::string_view service, std::string_view account) {
  {
    Memory& m = memory();
    std::lock_guard lock(m.mutex);
    if (m.on) {
      if (m.failure) return std::unexpected(*m.failure);
      m.items.erase({std::string(service), std::string(account)});
      return {};
    }
  }
  const std::string s(service), a(account);
  GError* error = nullptr;
  (void)secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
  if (error) return std::unexpected(take_error(error));
  return {};
}

}  // namespace keyring
