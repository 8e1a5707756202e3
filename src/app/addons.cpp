// The add-on switches and the global-shortcut handler; see addons.hpp.
#include "app/addons.hpp"

#include "base/logger.hpp"

// Decodes the page's switches and publishes them as process-wide flags. `agent` starts false,
// which stands when the record omits it. `set_addons` stores the flags one by one, so a concurrent
// reader may briefly see old and new values mixed.
std::expected<Addons, std::string> commands::Arg<Addons>::decode(const ArgValue& v) {
  Addons a;
  a.agent = false;
  auto r = read_record(v, "struct Addons", field("links", a.links), field("articles", a.articles),
                       field("visual", a.visual), field("curator", a.curator), field_or_default("agent", a.agent));
  if (!r) return std::unexpected(r.error());
  return a;
}

namespace addons {

void set_addons(App& app, Addons a) {
  LINKS.store(a.links);
  ARTICLES.store(a.articles);
  VISUAL.store(a.visual);
  CURATOR.store(a.curator);
  AGENT.store(a.agent);
  (void)app.set_menu_item("curator", std::nullopt, a.curator);
}

}  // namespace addons
