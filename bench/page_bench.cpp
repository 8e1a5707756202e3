// Reading a page's facts when the page is hostile: 3 MiB made of 100,000
// unclosed `<meta property="og:` fragments (the shape that makes a
// backtracking pattern engine retry every tag against the rest of the page)
// against an ordinary 3 MiB page with the same amount of markup, both served by
// the loopback fixture server and read with `bookmark::fetch_meta` in the same
// run. The figure is the ratio of the best of several reads (goal <= 3: the
// hostile page costs about what any page of its size costs).
//
//   page_bench [BUILD_DIR]
// BUILD_DIR (the runner's argument) is not used.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "fixture_server.hpp"
#include "web/bookmark_fetch.hpp"

using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kPageBytes = 3 * 1024 * 1024;
constexpr int kFragments = 100'000;
constexpr int kRuns = 5;

std::string hostile_page() {
  // Each fragment padded to an equal share of the page, never closing its tag
  // or its quote.
  const std::string open = R"(<meta property="og:)";
  const size_t share = kPageBytes / kFragments;
  std::string page;
  page.reserve(kPageBytes);
  for (int i = 0; i < kFragments; ++i) page += open + std::string(share - open.size(), 'a' + i % 26);
  page.resize(kPageBytes, ' ');
  return page;
}

std::string ordinary_page() {
  std::string page =
      "<html><head><title>An ordinary page</title>"
      R"(<meta property="og:title" content="Ordinary"><meta property="og:image" content="/i.png">)"
      R"(<meta name="description" content="A page of paragraphs"><link rel="icon" href="/favicon.ico">)"
      R"(<script type="application/ld+json">{"@type":"NewsArticle","author":{"name":"A"}}</script>)"
      "</head><body>";
  int n = 0;
  while (page.size() < kPageBytes - 200) {
    page += "<p class=\"text\">Paragraph " + std::to_string(n++) +
            " with <a href=\"/link\">a link</a> and <em>some</em> words in it.</p>\n";
  }
  page += "</body></html>";
  page.resize(kPageBytes, ' ');
  return page;
}

double best_read_ms(const net::Client& client, const std::string& url) {
  double best = 1e18;
  for (int r = 0; r < kRuns; ++r) {
    auto t0 = Clock::now();
    auto meta = bookmark::fetch_meta(client, url);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!meta || meta->status != 200) {
      std::fprintf(stderr, "page: reading %s failed\n", url.c_str());
      std::exit(1);
    }
    best = std::min(best, ms);
  }
  return best;
}

}  // namespace

int main() {
  fixture::Server server;
  server.page("/hostile", hostile_page());
  server.page("/ordinary", ordinary_page());
  auto client = net::build("page-bench", 30);
  double hostile = best_read_ms(client, server.url("/hostile"));
  double ordinary = best_read_ms(client, server.url("/ordinary"));
  double ratio = hostile / ordinary;
  std::printf("page: 3 MiB of unclosed og: meta fragments: %.1f ms; ordinary 3 MiB page: %.1f ms\n", hostile, ordinary);
  std::printf("page: hostile / ordinary = %.2fx (goal <= 3.00x) %s\n", ratio, ratio <= 3.0 ? "ok" : "OVER GOAL");
  return 0;
}
