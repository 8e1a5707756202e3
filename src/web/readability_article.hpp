// The readability extractor: picks the article body out of a parsed page and
// reads the page's article metadata (meta tags and JSON-LD). It follows the
// published readability algorithm that browsers' reader views use: paragraphs
// score their ancestors, the best-scored element and its fitting siblings form
// the article, and clutter inside it (share bars, forms, link lists, layout
// tables) is cleaned out; a try that keeps too little text is repeated with
// gentler rules. Pure: no network, no state; one call per Document.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "web/readability_dom.hpp"

namespace readability {

struct ArticleOptions {
  // A page with more elements is not read at all.
  size_t max_elements = 12'000;
  // Best-scored candidates compared when choosing the article's element.
  size_t top_candidates = 5;
  // An article with less text than this is tried again with gentler rules.
  size_t char_threshold = 500;
  // Read the page's JSON-LD article record for title, byline and the like.
  bool json_ld = true;
};

struct Article {
  Node* content = nullptr;  // a detached <div> in the Document, links and pictures absolute
  std::optional<std::string> title;
  std::optional<std::string> byline;
  std::optional<std::string> excerpt;
  std::optional<std::string> site_name;
  std::optional<std::string> published_time;
};

// The article of `doc`, the page fetched from `url` (links, picture sources,
// srcsets and posters are made absolute against it or the page's <base href>).
// Nothing when the page has more than `max_elements` elements or no article.
// Changes `doc` freely.
std::optional<Article> parse_article(Document& doc, std::string_view url, const ArticleOptions& options = {});

}  // namespace readability
