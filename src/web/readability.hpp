// The article reader: readable text of web pages. For now it holds the plain
// excerpt that grid records show for bookmarks and articles; fetching, the
// extractor and the Markdown cleaning join this module later.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace readability {

// Plain-text excerpt of an article's Markdown (or a bookmark's description):
// a first line repeating the title dropped, images, link targets, heading,
// quote and emphasis marks removed, white space collapsed; at most 320
// characters, a longer text cut at a word and ended with "…". Nothing when
// `content` is absent or nothing is left.
std::optional<std::string> article_excerpt(const std::optional<std::string_view>& content,
                                           const std::optional<std::string_view>& title);

}  // namespace readability
