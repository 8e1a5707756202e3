// Our article reader against the published readability library and turndown
// (tests/ref/readability_oracle.mjs, run by Node) over the same saved pages
// (tests/web/pages): the same title, byline, site name and published time, and
// nearly the same words once both Markdown texts went through our cleaning.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "fixture_server.hpp"
#include "testkit.hpp"
#include "web/net_policy.hpp"
#include "web/readability.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Words of a Markdown text as a reader sees them: link targets and picture
// sources dropped, marks and punctuation ignored, ASCII letters lower-cased.
std::map<std::string, size_t> word_bag(std::string markdown) {
  static const RE2 targets(R"(\]\([^)]*\))");
  RE2::GlobalReplace(&markdown, targets, "] ");
  std::map<std::string, size_t> bag;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) ++bag[word];
    word.clear();
  };
  for (char ch : markdown) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c >= 0x80) word += static_cast<char>(std::tolower(c));
    else flush();
  }
  flush();
  return bag;
}

double shared_share(const std::map<std::string, size_t>& a, const std::map<std::string, size_t>& b) {
  size_t na = 0, nb = 0, common = 0;
  for (const auto& [w, n] : a) na += n;
  for (const auto& [w, n] : b) {
    nb += n;
    if (auto it = a.find(w); it != a.end()) common += std::min(n, it->second);
  }
  const size_t most = std::max(na, nb);
  return most ? static_cast<double>(common) / static_cast<double>(most) : 1.0;
}

std::optional<std::string> text_or_null(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return readability::clean(std::string_view(v.get_ref<const std::string&>()));
}

std::string run_oracle(const fs::path& pages_json) {
  const fs::path script = fs::path(CORVANE_SOURCE_DIR) / "tests/ref/readability_oracle.mjs";
  const std::string command = "node '" + script.string() + "' < '" + pages_json.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buf[65536];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  pclose(pipe);
  return out;
}

}  // namespace

TEST(ReadabilityOracle, SavedPagesReadAsTheReferenceReadsThem) {
  net::policy::allow_loopback_for_tests(true);
  fixture::Server server;
  testkit::TempDir tmp;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(fs::path(CORVANE_SOURCE_DIR) / "tests/web/pages"))
    if (e.path().extension() == ".html") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 10u);

  Json pages = Json::array();
  for (const auto& f : files) {
    const std::string path = "/articles/2024/" + f.filename().string();
    server.page(path, testkit::read(f));
    pages.push_back({{"file", f.string()}, {"url", server.url(path)}});
  }
  testkit::write(tmp / "pages.json", pages.dump());
  const Json oracle = Json::parse(run_oracle(tmp / "pages.json"), nullptr, false);
  ASSERT_TRUE(oracle.is_array() && oracle.size() == files.size()) << "the reference did not run";

  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].filename().string());
    const Json& ref = oracle[i];
    ASSERT_TRUE(ref.is_object()) << "the reference found no article";
    auto ours = readability::extract(pages[i]["url"].get<std::string>());
    ASSERT_TRUE(ours.has_value()) << ours.error();

    EXPECT_EQ(ours->title, text_or_null(ref["title"]));
    EXPECT_EQ(ours->byline, text_or_null(ref["byline"]));
    EXPECT_EQ(ours->site_name, text_or_null(ref["siteName"]));
    EXPECT_EQ(ours->published_time, text_or_null(ref["publishedTime"]));

    const std::string theirs =
        readability::clean_article_markdown(ref["markdown"].get<std::string>(), text_or_null(ref["title"]));
    const double share = shared_share(word_bag(ours->markdown), word_bag(theirs));
    EXPECT_GE(share, 0.95) << "ours:\n" << ours->markdown << "\n\nreference:\n" << theirs;
    // Pictures are few words but much of an article: each of the reference's is ours too.
    static const RE2 picture(R"(!\[[^\]]*\]\(([^)]*)\))");
    re2::StringPiece input(theirs);
    std::string source;
    while (RE2::FindAndConsume(&input, picture, &source))
      EXPECT_NE(ours->markdown.find("](" + source + ")"), std::string::npos) << source;
  }
  net::policy::allow_loopback_for_tests(false);
}
