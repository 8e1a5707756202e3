// HTML to Markdown for the article reader: the article body the extractor
// picked, written as the Markdown that the line cleaning and the front end's
// reader read. ATX headings ("## Title"), "- " and "1. " list items, fenced
// code blocks, `![alt](src)` pictures, `[text](href)` links, "> " quotes,
// "_" and "**" emphasis; Markdown characters in the text are escaped with a
// back slash. Scripts, style sheets, noscript, frames, forms, buttons and
// drawings are left out with everything inside them; other elements give
// their text. Iterative: any depth of nesting is written without recursion.
#pragma once

#include <string>

#include "web/readability_dom.hpp"

namespace readability {

// The Markdown of everything below `root` (not `root`'s own tag), trimmed.
std::string to_markdown(const Node* root);

}  // namespace readability
