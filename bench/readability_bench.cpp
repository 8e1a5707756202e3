// The article reader's work per page (parsing, extraction, Markdown writing and
// cleaning: everything after the fetch) over the saved pages of the tests,
// against the reference readability library and turndown on the same pages in
// the same run (tests/ref/readability_oracle.mjs under Node). The figure is the
// ratio of our time per page to the reference's (goal <= 0.2).
//
//   readability_bench [BUILD_DIR]
// BUILD_DIR (the runner's argument) is not used.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testkit.hpp"
#include "web/readability.hpp"

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 20;

struct Page {
  fs::path file;
  std::string url;
  std::string html;
};

double reference_ms_per_page(const std::vector<Page>& pages) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& p : pages) list.push_back({{"file", p.file.string()}, {"url", p.url}});
  testkit::TempDir tmp;
  testkit::write(tmp / "pages.json", list.dump());
  const std::string command = "node '" + std::string(CORVANE_SOURCE_DIR) + "/tests/ref/readability_oracle.mjs' --bench " +
                              std::to_string(kRounds) + " < '" + (tmp / "pages.json").string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  if (pclose(pipe) != 0) return -1;
  const auto answer = nlohmann::json::parse(out, nullptr, false);
  return answer.is_object() && answer.contains("ms_per_page") ? answer["ms_per_page"].get<double>() : -1;
}

}  // namespace

int main() {
  std::vector<Page> pages;
  for (const auto& e : fs::directory_iterator(fs::path(CORVANE_SOURCE_DIR) / "tests/web/pages"))
    if (e.path().extension() == ".html")
      pages.push_back({e.path(), "https://bench.example/articles/" + e.path().filename().string(), testkit::read(e.path())});
  if (pages.empty()) {
    std::printf("readability: no saved pages\n");
    return 1;
  }
  size_t read = 0;
  for (const auto& p : pages) read += readability::read_html(p.html, p.url).has_value();  // warm-up
  const auto start = Clock::now();
  for (int r = 0; r < kRounds; ++r)
    for (const auto& p : pages) read += readability::read_html(p.html, p.url).has_value();
  const double ours = std::chrono::duration<double, std::milli>(Clock::now() - start).count() /
                      static_cast<double>(kRounds * pages.size());
  const double reference = reference_ms_per_page(pages);
  if (reference <= 0) {
    std::printf("readability: the reference did not run (node and frontend/node_modules needed)\n");
    return 1;
  }
  const double ratio = ours / reference;
  std::printf("readability: %zu pages, ours %.3f ms/page, reference %.3f ms/page, ratio %.3f (goal <= 0.2) %s\n",
              pages.size(), ours, reference, ratio, ratio <= 0.2 ? "ok" : "OVER");
  return read == (kRounds + 1) * pages.size() && ratio <= 0.2 ? 0 : 1;
}
