// The Markdown writer on small fragments: each structure the cleaning and the
// reader expect, the skipped elements with their contents, escapes, and a
// tree nested far deeper than a recursive writer could follow.
#include <gtest/gtest.h>

#include <string>

#include "web/readability_dom.hpp"
#include "web/readability_markdown.hpp"

namespace {

std::string markdown_of(const std::string& body) {
  auto doc = readability::parse_html("<html><body>" + body + "</body></html>");
  return readability::to_markdown(doc->body());
}

}  // namespace

TEST(ReadabilityMarkdown, Structures) {
  struct Case {
    const char* name;
    std::string html;
    std::string markdown;
  };
  const Case cases[] = {
      {"headings are ATX", "<h1>One</h1><h3> Three\n words </h3><p>Text</p>", "# One\n\n### Three words\n\nText"},
      {"paragraphs and white space", "<p>  a\n\n  b  </p>\n\n<p>c</p>", "a b\n\nc"},
      {"bullets and numbers", "<ul><li>a</li><li>b</li></ul><ol start='3'><li>c</li><li>d</li></ol>",
       "- a\n- b\n\n3. c\n4. d"},
      {"nested list", "<ul><li>a<ul><li>b</li></ul></li><li>c</li></ul>", "- a\n  - b\n- c"},
      {"code block keeps its lines", "<pre><code>if (a) {\n  b();\n}\n</code></pre>", "```\nif (a) {\n  b();\n}\n```"},
      {"a fence longer than the code's backticks", "<pre>```\nx\n```</pre>", "````\n```\nx\n```\n````"},
      {"inline code", "<p>call <code>f(*x)</code> now</p>", "call `f(*x)` now"},
      {"links and pictures", "<p><a href='https://a.example/x y'>the <b>link</b></a> <img src='p.png' alt='A [pic]'></p>",
       "[the **link**](https://a.example/x%20y) ![A pic](p.png)"},
      {"a link without address is its text", "<p><a>plain</a> <a href='/x'> </a>end</p>", "plain end"},
      {"emphasis keeps outer blanks outside", "<p>a<em> b </em>c<strong></strong>d</p>", "a _b_ cd"},
      {"quote", "<blockquote><p>one</p><p>two</p></blockquote>", "> one\n>\n> two"},
      {"rule and break", "<p>a<br>b</p><hr><p>c</p>", "a  \nb\n\n* * *\n\nc"},
      {"skipped with their contents",
       "<p>kept</p><script>s()</script><style>p{}</style><noscript>ns</noscript><iframe>if</iframe>"
       "<form><p>in form</p></form><button>btn</button><svg><text>drawing</text></svg><p>also kept</p>",
       "kept\n\nalso kept"},
      {"Markdown characters escaped", "<p>1. not a list *a* _b_ [c] `d` \\ </p><p># not a heading</p><p>- no</p>",
       "1\\. not a list \\*a\\* \\_b\\_ \\[c\\] \\`d\\` \\\\\n\n\\# not a heading\n\n\\- no"},
  };
  for (const auto& c : cases) EXPECT_EQ(markdown_of(c.html), c.markdown) << c.name;
}

TEST(ReadabilityMarkdown, DeepNestingWithoutRecursion) {
  std::string html;
  constexpr int kDepth = 50'000;
  for (int i = 0; i < kDepth; ++i) html += "<span>";
  html += "deep";
  auto doc = readability::parse_html("<html><body>" + html + "</body></html>");
  EXPECT_EQ(readability::to_markdown(doc->body()), "deep");
}
