// Fuzz target of the article reader: any bytes as a page through extraction,
// Markdown writing and cleaning, and as Markdown through the cleaning and the
// excerpt. Built for libFuzzer when clang is there (see CMakeLists.txt), and
// replayed over the saved pages and every kept crash input by `make test`.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/util.hpp"
#include "web/readability.hpp"

#ifdef CORVANE_LIBFUZZER
// g++ traces floating-point comparisons too; libFuzzer has no hooks for them.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = util::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  if (auto article = readability::read_html(text, "https://fuzz.example/dir/page.html?q=1")) {
    readability::article_excerpt(std::string_view(article->markdown), article->title);
  }
  const std::string cleaned = readability::clean_article_markdown(text, std::string("Title"));
  readability::article_excerpt(std::string_view(cleaned), std::string_view("Title"));
  readability::plain(text);
  readability::is_share_token(text);
  return 0;
}
