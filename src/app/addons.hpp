// The add-on switches: optional features the user can turn off in the page's
// settings. The page sends the whole set with `set_addons` at start and after
// every change; import, web capture, curation and the local endpoint read the
// flags before optional work. Each flag stands alone, so plain atomic loads and
// stores suffice.
#pragma once

#include <atomic>
#include <expected>
#include <string>

#include "app/app.hpp"
#include "app/command_args.hpp"

struct Addons {
  bool links = true;
  bool articles = true;
  bool visual = true;
  bool curator = true;
  bool agent = false;
};

template <>
struct commands::Arg<Addons> {
  static std::expected<Addons, std::string> decode(const ArgValue& v);
};

namespace addons {

// Values before the page first sends the set: all on but the agent server.
inline std::atomic<bool> LINKS{true};
inline std::atomic<bool> ARTICLES{true};
inline std::atomic<bool> VISUAL{true};
inline std::atomic<bool> CURATOR{true};
inline std::atomic<bool> AGENT{false};

// Stores the five switches and enables or disables the menu item "curator"
// (a missing menu or item is ignored).
void set_addons(App& app, Addons addons);

}  // namespace addons
