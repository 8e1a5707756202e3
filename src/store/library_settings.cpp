// settings.json reading and writing; see settings.hpp.
#include "store/library_settings.hpp"

#include <cmath>
#include <mutex>

#include "base/util.hpp"

namespace library {

namespace {

// Both the lock in update_settings and the reads and writes take their path from here, so they
// refer to the same file.
fs::path settings_file(const fs::path& config) { return config / "settings.json"; }

// A path may hold any bytes, but a JSON string must be UTF-8, so paths are converted before they
// are stored.
std::string path_text(const fs::path& p) { return util::utf8_lossy(p.native()); }

// A number as JSON: non-finite values become null.
Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

}  // namespace

Json read_settings(const fs::path& config) {
  auto text = util::read_file(settings_file(config));
  if (!text) return Json::object();
  // The false argument turns exceptions off: malformed text gives a discarded value, which the
  // next line checks, instead of a throw.
  Json value = Json::parse(*text, nullptr, false);
  // Callers use find and operator[] with string keys, which need an object, so a valid file
  // holding an array or a number also reads as empty.
  if (value.is_discarded() || !value.is_object()) return Json::object();
  return value;
}

// With the replace handler, a string holding invalid UTF-8 is written with replacement characters;
// the default handler would make dump throw.
std::string settings_bytes(const Json& value) {
  // nlohmann's object is a std::map: members come out in ascending byte order.
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::expected<void, std::string> write_settings(const fs::path& config, const Json& value) {
  // On a first run the folder may not exist yet. If it can't be made, the error returns before
  // settings.json is touched.
  if (auto r = util::create_dirs(config, 0700); !r) return r;
  return util::write_file_atomic(settings_file(config), settings_bytes(value), {.durable = true, .mode = 0600});
}

// The read has to happen inside the lock: a value read earlier could miss another writer's change
// and then overwrite it. write_settings takes no lock itself, so a change to a single key belongs
// here.
std::expected<void, std::string> update_settings(const fs::path& config, const std::function<void(Json&)>& change) {
  std::lock_guard guard(util::file_lock(settings_file(config)));
  Json value = read_settings(config);
  change(value);
  return write_settings(config, value);
}

std::optional<fs::path> read_library_path(const fs::path& config) {
  Json s = read_settings(config);
  auto it = s.find("library_path");
  if (it == s.end() || !it->is_string()) return std::nullopt;
  return fs::path(it->get<std::string>());
}

std::expected<void, std::string> write_library_path(const fs::path& config, const fs::path& vault) {
  return update_settings(config, [&](Json& s) { s["library_path"] = path_text(vault); });
}

namespace {
std::vector<fs::path> registry_of(const Json& s) {
  std::vector<fs::path> out;
  auto it = s.find("known_libraries");
  // A missing key and a value of the wrong type both mean an empty registry. Entries that are not
  // strings are skipped, so the next register or forget writes the list back without them.
  if (it == s.end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_string()) out.emplace_back(e.get<std::string>());
  return out;
}

Json registry_json(const std::vector<fs::path>& list) {
  Json arr = Json::array();
  for (const auto& p : list) arr.push_back(path_text(p));
  return arr;
}
}  // namespace

std::vector<fs::path> known_vaults(const fs::path& config) { return registry_of(read_settings(config)); }

// The comparison is purely on the text: the disk is not consulted, links are not resolved and ".."
// stays a component. "/a//b/./" and "/a/b" both become "/", "a", "b" and are equal, while "a/b"
// lacks the leading "/" and differs.
bool same_path(const fs::path& a, const fs::path& b) {
  auto components = [](const fs::path& p) {
    std::vector<std::string> out;
    if (p.has_root_directory()) out.push_back("/");
    for (const auto& c : p.relative_path()) {
      std::string s = c.native();
      if (s.empty() || s == ".") continue;
      out.push_back(s);
    }
    return out;
  };
  return components(a) == components(b);
}

std::expected<void, std::string> register_vault(const fs::path& config, const fs::path& vault) {
  return update_settings(config, [&](Json& s) {
    auto list = registry_of(s);
    bool known = false;
    // same_path keeps "/v" and "/v/" from being listed twice; the spelling registered first stays,
    // and a new vault goes to the end.
    for (const auto& p : list) known = known || same_path(p, vault);
    if (!known) list.push_back(vault);
    s["known_libraries"] = registry_json(list);
  });
}

// Drops each entry that same_path matches, whatever its spelling. Forgetting a vault that is not
// listed succeeds and leaves the other entries in order.
std::expected<void, std::string> forget_vault(const fs::path& config, const fs::path& vault) {
  return update_settings(config, [&](Json& s) {
    std::vector<fs::path> kept;
    for (const auto& p : registry_of(s))
      if (!same_path(p, vault)) kept.push_back(p);
    s["known_libraries"] = registry_json(kept);
  });
}

// No path means the key is erased rather than set to null. A failed write is dropped, as the
// caller gets no result.
void write_pending_import(const fs::path& config, const std::optional<std::string>& path) {
  (void)update_settings(config, [&](Json& s) {
    if (path)
      s["pending_import"] = *path;
    else
      s.erase("pending_import");
  });
}

std::optional<std::tuple<double, double, double, double>> window_geometry(const fs::path& config) {
  Json s = read_settings(config);
  auto it = s.find("window");
  if (it == s.end() || !it->is_object()) return std::nullopt;
  const Json& w = *it;
  auto logical = w.find("logical");
  // write_window_geometry sets this flag each time; a stored geometry without it is ignored as a
  // whole.
  if (logical == w.end() || !logical->is_boolean() || !logical->get<bool>()) return std::nullopt;
  double v[4];
  const char* keys[4] = {"x", "y", "w", "h"};
  for (int i = 0; i < 4; ++i) {
    auto k = w.find(keys[i]);
    // All four numbers are needed. A non-finite value was saved as null, which is not a number, so
    // a NaN x alone makes the whole geometry count as absent.
    if (k == w.end() || !k->is_number()) return std::nullopt;
    v[i] = k->get<double>();
  }
  return std::tuple{v[0], v[1], v[2], v[3]};
}

void write_window_geometry(const fs::path& config, double x, double y, double w, double h) {
  (void)update_settings(config, [&](Json& s) {
    s["window"] = Json{{"logical", true}, {"x", number(x)}, {"y", number(y)}, {"w", number(w)}, {"h", number(h)}};
  });
}

std::optional<std::string> capture_shortcut(const fs::path& config) {
  Json s = read_settings(config);
  auto it = s.find("capture_shortcut");
  if (it == s.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::expected<void, std::string> write_capture_shortcut(const fs::path& config,
                                                        const std::optional<std::string>& accelerator) {
  return update_settings(config, [&](Json& s) {
    if (accelerator)
      s["capture_shortcut"] = *accelerator;
    else
      s.erase("capture_shortcut");
  });
}

bool read_switch(const fs::path& config, const std::string& key) {
  Json s = read_settings(config);
  auto it = s.find(key);
  return it != s.end() && it->is_boolean() && it->get<bool>();
}

// The key is a top-level member like "window" or "library_path", and whatever it held is replaced,
// so a switch must not reuse a name that this module stores.
std::expected<void, std::string> write_switch(const fs::path& config, const std::string& key, bool value) {
  return update_settings(config, [&](Json& s) { s[key] = value; });
}

}  // namespace library
