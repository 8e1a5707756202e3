// The page preview window; see windows.hpp. The shell gives the preview a web
// context of its own, without the command bridge or our schemes, and follows
// only web navigations in it: a page shown here is an outside page.
#include "app/windows.hpp"

#include "base/util.hpp"
#include "web/net_url.hpp"

namespace windows {

namespace {

constexpr const char* kPeekLabel = "peek";
constexpr double kPeekWidth = 1100, kPeekHeight = 760;
constexpr double kPeekMinWidth = 480, kPeekMinHeight = 320;

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The scheme of an absolute address as a browser reads it (a letter, then
// letters, digits, "+", "-" or "."), lower-cased; nothing without one.
std::optional<std::string> scheme_of(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !ascii_alpha(text[0])) return std::nullopt;
  for (char c : text.substr(0, colon))
    if (!ascii_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  return util::ascii_lower(text.substr(0, colon));
}

}  // namespace

const char* const kPeekScript = R"JS((() => {
  if (window.__corvanePeek) return;
  window.__corvanePeek = true;
  const editable = (t) => {
    if (!t) return false;
    const tag = (t.tagName || '').toLowerCase();
    return tag === 'input' || tag === 'textarea' || tag === 'select' || t.isContentEditable === true;
  };
  document.addEventListener('keydown', (e) => {
    if (e.key !== ' ' && e.key !== 'Escape') return;
    if (e.metaKey || e.ctrlKey || e.altKey || editable(e.target)) return;
    e.preventDefault();
    e.stopPropagation();
    window.location.href = 'corvane://peek-close';
  }, true);
})();)JS";

std::string peek_title(std::string_view host, const std::optional<std::string>& title) {
  while (host.starts_with("www.")) host.remove_prefix(4);
  std::string_view text = title ? util::trim_space(*title) : std::string_view();
  if (text.empty()) return std::string(host);
  if (host.empty()) return std::string(text);
  return std::string(host) + " \u00b7 " + std::string(text);
}

std::expected<void, std::string> peek_url(App& app, std::string url, std::optional<std::string> title) {
  std::string_view address = util::trim_space(url);
  auto scheme = scheme_of(address);
  if (!scheme) return std::unexpected(std::string("This is not a web address."));
  if (*scheme != "http" && *scheme != "https") return std::unexpected(std::string("Only web links can be previewed."));
  auto parsed = net::parse_url(address);
  if (!parsed) return std::unexpected(std::string("This is not a web address."));
  std::string page = parsed->href();
  std::string window_title = peek_title(parsed->host, title);

  if (app.has_window(kPeekLabel)) {
    if (auto moved = app.navigate_window(kPeekLabel, page); !moved) return std::unexpected(moved.error());
    (void)app.set_window_title(kPeekLabel, window_title);
    (void)app.show_window(kPeekLabel);
    (void)app.focus_window(kPeekLabel);
    return {};
  }
  WindowSpec shape;
  shape.label = kPeekLabel;
  shape.url = page;
  shape.title = window_title;
  shape.width = kPeekWidth;
  shape.height = kPeekHeight;
  shape.min_width = kPeekMinWidth;
  shape.min_height = kPeekMinHeight;
  shape.init_script = kPeekScript;
  return app.create_window(shape);
}

}  // namespace windows
