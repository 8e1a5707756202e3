// Reading a web page's text for what a bookmark keeps: meta elements, the title,
// the main JSON-LD object, link elements, the best site icon and the video
// site's thumbnail. Plain regular expressions over the text, no HTML parser.
// Every pattern runs on RE2, in time linear in the page's length whatever the
// page holds; `\s` in the patterns means Unicode white space, as the patterns
// were written for. None of these fails: a page without the thing asked for,
// or a pattern that does not compile, answers nothing. Pure functions; any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace bookmark {

// The content of the first <title>, trimmed and entity-decoded; nothing when empty.
std::optional<std::string> html_title(std::string_view page);

// The content of the first meta element whose property or name is `key` (any
// letter case), either attribute order; trimmed and entity-decoded; nothing
// when empty. The value ends at the first quote of either kind.
std::optional<std::string> meta_content(std::string_view page, std::string_view key);

// Every such value, property-first elements before content-first ones, empty
// values and repeats left out, in order of first appearance.
std::vector<std::string> meta_content_all(std::string_view page, std::string_view key);

// The seven entities pages use most ("&lt;", "&gt;", "&quot;", "&#39;",
// "&#x27;", "&nbsp;", then "&amp;"), each replaced once: "&amp;amp;" gives "&amp;".
std::string decode_entities(std::string_view text);

// The page's main JSON-LD object: the first article-like (type containing
// "Article" or "Posting", or "Report", "Review"), else the first "WebPage",
// else the first of all; blocks that do not parse are skipped; @graph and
// top-level arrays contribute their elements.
std::optional<nlohmann::json> json_ld(std::string_view page);

// "@type" of a JSON-LD value: a string, or the first element of an array of them.
std::optional<std::string> ld_type(const nlohmann::json& value);

// The string at a key path ("author", "name"): arrays step into their first
// element; when one key is left and the value is already a string, that string
// answers. Trimmed; nothing when empty or not a string.
std::optional<std::string> ld_str(const nlohmann::json& value, const std::vector<std::string>& path);

// The value of attribute `name` in one tag's text, trimmed, not decoded. Any
// attribute whose name ends in `name` matches.
std::optional<std::string> attr(std::string_view tag, std::string_view name);

// The href of the first link element whose rel holds the first word of `rels`,
// else the second word, and so on; not resolved.
std::optional<std::string> link_href(std::string_view page, const std::vector<std::string>& rels);

// The href of the best site icon among the link elements (touch icons by their
// size + 1000, other icons by their largest declared size, 16 for an .ico and
// 32 otherwise without one); SVG icons never; not resolved.
std::optional<std::string> best_icon(std::string_view page);

// The video site's thumbnail address for a watch, live, embed, shorts or
// short-link address of that site; nothing for any other address.
std::optional<std::string> youtube_thumb(std::string_view address);

// `pattern` with `\s`, `\S`, `\d` and `\w` made Unicode-aware for RE2, whose
// own are ASCII-only. Exposed for the tests.
std::string unicode_classes(std::string_view pattern);

}  // namespace bookmark
