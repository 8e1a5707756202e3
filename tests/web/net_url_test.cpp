// Web address parsing and joining against a browser's answers: every expected
// value below is what Node's `URL` (WHATWG) gives for the same input; nullptr
// where it fails or names a scheme other than http(s).
#include <gtest/gtest.h>

#include "web/net_url.hpp"

namespace {

struct ParseCase {
  const char* input;
  const char* href;
};

constexpr ParseCase kParse[] = {
    {R"~(http://example.com)~", R"~(http://example.com/)~"},
    {R"~(HTTP://EXAMPLE.COM/A?B#C)~", R"~(http://example.com/A?B#C)~"},
    {"  https://example.com/a b\t\n  ", R"~(https://example.com/a%20b)~"},
    {R"~(https://example.com:443/x)~", R"~(https://example.com/x)~"},
    {R"~(http://example.com:8080)~", R"~(http://example.com:8080/)~"},
    {R"~(http://example.com:65536/)~", nullptr},
    {R"~(http:example.com/x)~", R"~(http://example.com/x)~"},
    {R"~(http:\\example.com\a\b?c\d)~", R"~(http://example.com/a/b?c\d)~"},
    {R"~(http:///example.com/)~", R"~(http://example.com/)~"},
    {R"~(https://user:p@ss@example.com/)~", R"~(https://user:p%40ss@example.com/)~"},
    {R"~(http://0x7f.1/)~", R"~(http://127.0.0.1/)~"},
    {R"~(http://2130706433/)~", R"~(http://127.0.0.1/)~"},
    {R"~(http://127.1/)~", R"~(http://127.0.0.1/)~"},
    {R"~(http://0300.0250.1.1/)~", R"~(http://192.168.1.1/)~"},
    {R"~(http://1.2.3.4.5/)~", nullptr},
    {R"~(http://256.1.1.1/)~", nullptr},
    {R"~(http://[::1]:8080/)~", R"~(http://[::1]:8080/)~"},
    {R"~(http://[0:0:0:0:0:ffff:7f00:1]/)~", R"~(http://[::ffff:7f00:1]/)~"},
    {R"~(http://[2001:db8:0:0:1:0:0:1]/)~", R"~(http://[2001:db8::1:0:0:1]/)~"},
    {R"~(http://[::ffff:1.2.3.4]/)~", R"~(http://[::ffff:102:304]/)~"},
    {R"~(http://[fe80::1%25eth0]/)~", nullptr},
    {R"~(http://bücher.de/)~", R"~(http://xn--bcher-kva.de/)~"},
    {R"~(http://xn--bcher-kva.de/)~", R"~(http://xn--bcher-kva.de/)~"},
    {R"~(http://EXAMPLE.com./)~", R"~(http://example.com./)~"},
    {R"~(http://ex%61mple.com/)~", R"~(http://example.com/)~"},
    {R"~(http://exa mple.com/)~", nullptr},
    {R"~(http://example.com/a/./b/../c)~", R"~(http://example.com/a/c)~"},
    {R"~(http://example.com/a/%2e%2E/b)~", R"~(http://example.com/b)~"},
    {R"~(http://example.com/a/b/..)~", R"~(http://example.com/a/)~"},
    {R"~(http://example.com/%7Bx%7D/{y}/^z|`)~", R"~(http://example.com/%7Bx%7D/%7By%7D/^z|%60)~"},
    {R"~(http://example.com/?q='x' "y"<z>)~", R"~(http://example.com/?q=%27x%27%20%22y%22%3Cz%3E)~"},
    {R"~(http://example.com/#f g<>`'")~", R"~(http://example.com/#f%20g%3C%3E%60'%22)~"},
    {R"~(http://example.com/é?é#é)~", R"~(http://example.com/%C3%A9?%C3%A9#%C3%A9)~"},
    {R"~(ftp://example.com/)~", nullptr},
    {R"~(file:///etc/hostname)~", nullptr},
    {R"~(data:text/plain,hi)~", nullptr},
    {R"~(javascript:alert(1))~", nullptr},
    {R"~(example.com)~", nullptr},
    {R"~(//example.com/)~", nullptr},
    {R"~(http://)~", nullptr},
    {R"~(http://:80/)~", nullptr},
    {R"~(https://@example.com/)~", R"~(https://example.com/)~"},
    {R"~(http://a/b?c=%zz)~", R"~(http://a/b?c=%zz)~"},
    {R"~(https://example.com/watch?v=abc&v=def)~", R"~(https://example.com/watch?v=abc&v=def)~"},
    {R"~(HtTpS://WWW.Example.COM:0443/)~", R"~(https://www.example.com/)~"},
};

struct JoinCase {
  const char* base;
  const char* reference;
  const char* href;
};

constexpr JoinCase kJoin[] = {
    {R"~(http://a.com/b/c/d?q#f)~", R"~()~", R"~(http://a.com/b/c/d?q)~"},
    {R"~(http://a.com/b/c/d?q#f)~", R"~(#g)~", R"~(http://a.com/b/c/d?q#g)~"},
    {R"~(http://a.com/b/c/d?q#f)~", R"~(?y)~", R"~(http://a.com/b/c/d?y)~"},
    {R"~(http://a.com/b/c/d?q#f)~", R"~(g)~", R"~(http://a.com/b/c/g)~"},
    {R"~(http://a.com/b/c/d?q#f)~", R"~(./g/)~", R"~(http://a.com/b/c/g/)~"},
    {R"~(http://a.com/b/c/d?q#f)~", R"~(../g)~", R"~(http://a.com/b/g)~"},
    {R"~(http://a.com/b/c/d?q#f)~", R"~(../../../../g)~", R"~(http://a.com/g)~"},
    {R"~(http://a.com/b/c/d?q#f)~", R"~(/g)~", R"~(http://a.com/g)~"},
    {R"~(http://a.com/b/c/d?q#f)~", R"~(//g.com/x)~", R"~(http://g.com/x)~"},
    {R"~(https://a.com/b)~", R"~(//g.com)~", R"~(https://g.com/)~"},
    {R"~(http://a.com/b/c)~", R"~(http:g)~", R"~(http://a.com/b/g)~"},
    {R"~(http://a.com/b/c)~", R"~(https:g.com/x)~", R"~(https://g.com/x)~"},
    {R"~(http://a.com/b/c)~", R"~(HTTP://G.COM/)~", R"~(http://g.com/)~"},
    {R"~(http://a.com/b/c)~", R"~(\\g.com\x)~", R"~(http://g.com/x)~"},
    {R"~(http://a.com/b/c)~", R"~(..\x)~", R"~(http://a.com/x)~"},
    {R"~(http://a.com/b/c)~", R"~(  /x y  )~", R"~(http://a.com/x%20y)~"},
    {R"~(http://a.com/b/c)~", R"~(data:image/png;base64,AAAA)~", nullptr},
    {R"~(http://a.com/b/c)~", R"~(file:///etc/hostname)~", nullptr},
    {R"~(http://a.com/b/c)~", R"~(mailto:x@y)~", nullptr},
    {R"~(http://a.com/b/c)~", R"~(/favicon.ico)~", R"~(http://a.com/favicon.ico)~"},
    {R"~(http://a.com/b/)~", R"~(?)~", R"~(http://a.com/b/?)~"},
    {R"~(http://a.com/b/c)~", R"~(g?x=1#y)~", R"~(http://a.com/b/g?x=1#y)~"},
    {R"~(http://a.com/b/c)~", R"~(//[::1]:81/z)~", R"~(http://[::1]:81/z)~"},
    {R"~(http://a.com/b/c)~", R"~(javascript:void(0))~", nullptr},
    {R"~(http://a.com)~", R"~(icon.png)~", R"~(http://a.com/icon.png)~"},
};

}  // namespace

TEST(NetUrl, ParsesAsABrowserDoes) {
  for (const auto& c : kParse) {
    auto url = net::parse_url(c.input);
    if (!c.href) {
      EXPECT_FALSE(url) << c.input << " gave " << url->href();
      continue;
    }
    ASSERT_TRUE(url) << c.input << ": " << url.error();
    EXPECT_EQ(url->href(), c.href) << c.input;
    // The serialised form reads back as itself.
    auto again = net::parse_url(url->href());
    ASSERT_TRUE(again) << url->href();
    EXPECT_EQ(again->href(), url->href());
  }
}

TEST(NetUrl, JoinsAsABrowserDoes) {
  for (const auto& c : kJoin) {
    auto base = net::parse_url(c.base);
    ASSERT_TRUE(base) << c.base;
    auto url = net::join_url(*base, c.reference);
    if (!c.href) {
      EXPECT_FALSE(url) << c.reference << " gave " << url->href();
      continue;
    }
    ASSERT_TRUE(url) << c.reference << ": " << url.error();
    EXPECT_EQ(url->href(), c.href) << c.base << " + " << c.reference;
  }
}

TEST(NetUrl, ErrorsSayWhatIsWrong) {
  EXPECT_EQ(net::parse_url("file:///etc/hostname").error(), "not a web address");
  EXPECT_EQ(net::parse_url("example.com").error(), "not a web address");
  EXPECT_EQ(net::parse_url("http://256.1.1.1/").error(), "invalid address");
  auto base = net::parse_url("http://a.com/");
  EXPECT_EQ(net::join_url(*base, "data:image/png;base64,AAAA").error(), "not a web address");
}

TEST(NetUrl, SegmentsAndQueryPairs) {
  auto url = net::parse_url("https://x.com/a/b%20c/?v=1+2&w=%41&v=3&flag&=e");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->segments(), (std::vector<std::string>{"a", "b%20c", ""}));
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(url->query_pairs(), (Pairs{{"v", "1 2"}, {"w", "A"}, {"v", "3"}, {"flag", ""}, {"", "e"}}));
  EXPECT_EQ(net::parse_url("https://x.com")->segments(), (std::vector<std::string>{""}));
  EXPECT_TRUE(net::parse_url("https://x.com/?")->query_pairs().empty());
}
