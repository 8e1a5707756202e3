// The key-wise merge of metadata files: tables of cases over small TOML texts.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "store/sidecar.hpp"
#include "sync/merge.hpp"

using vault_sync::merge::merge3;

namespace {

toml::table parse(const std::string& text) { return toml::parse(text); }

const std::string kItem = "originals/ab/abcdef0123456789.jpg.corvane";
const std::string kCollection = "collections/c-0011223344556677.toml";
std::string item(const std::string& name, std::vector<std::string> tags) {
  sidecar::Sidecar s;
  s.name = name;
  s.tags = std::move(tags);
  return *s.to_toml();
}

constexpr int64_t kNow = 1'700'000'000;  // 2023-11-14T22:13:20Z

}  // namespace

// Whole-text answers: no merge happens, the chosen side comes back unchanged.
TEST(SyncMerge, WholeTextChoices) {
  struct Case {
    const char* name;
    std::optional<std::string> base;
    std::string local, remote, want;
  };
  const std::string good_local = "# mine\nspec = 1\nname = \"a\"   # kept\nrating = 3\n";
  const std::string good_remote = "spec = 1\nname = \"a\"\nrating = 3\n";
  const std::vector<Case> cases = {
      {"equal texts, not TOML", std::nullopt, "not = = toml", "not = = toml", "not = = toml"},
      {"local not TOML", std::nullopt, "[[broken", good_remote, good_remote},
      {"neither TOML", std::nullopt, "[[broken", "also [broken", "[[broken"},
      {"remote not TOML", std::nullopt, good_local, "[[broken", good_local},
      // Equal tables (comments and layout differ): the local text, byte for byte.
      {"same table", std::nullopt, good_local, good_remote, good_local},
      // Only the remote side changed: the remote text, with its own "updated".
      {"remote change only", "spec = 1\nname = \"a\"\nrating = 1\n", "spec = 1\nname = \"a\"\nrating = 1\n",
       "# theirs\nspec = 1\nname = \"a\"\nrating = 4\nupdated = \"2020-01-01T00:00:00Z\"\n",
       "# theirs\nspec = 1\nname = \"a\"\nrating = 4\nupdated = \"2020-01-01T00:00:00Z\"\n"},
      // Local kept a comment and changed a key; remote changed nothing: local text.
      {"local change only", "spec = 1\nname = \"a\"\n", "# note\nspec = 1\nname = \"b\"\n", "spec = 1\nname = \"a\"\n",
       "# note\nspec = 1\nname = \"b\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(merge3(kItem, c.base, c.local, c.remote, kNow), c.want) << c.name;
}

// Key-wise results, compared as tables.
TEST(SyncMerge, KeyWise) {
  struct Case {
    const char* name;
    std::string base, local, remote, want;  // `want` without "updated"
  };
  const std::vector<Case> cases = {
      {"tags added and removed", "tags = [\"a\", \"b\"]", "tags = [\"a\", \"b\", \"c\"]", "tags = [\"b\", \"d\"]",
       "tags = [\"b\", \"c\", \"d\"]"},
      {"one key each side", "x = 1\ny = 1", "x = 2\ny = 1", "x = 1\ny = 2", "x = 2\ny = 2"},
      {"removed remotely, unchanged here", "x = 1\ny = 1", "x = 1\ny = 1", "y = 1", "y = 1"},
      {"array removed remotely, reordered here", "t = [\"a\", \"b\"]\nz = 0", "t = [\"b\", \"a\"]\nz = 0", "z = 1",
       "z = 1"},
      {"array removed remotely, item added here", "t = [\"a\"]\nz = 0", "t = [\"a\", \"c\"]\nz = 0", "z = 1",
       "t = [\"c\"]\nz = 1"},
      {"nested tables merge key by key", "[file]\nw = 1\nh = 1\nupdated = 1", "[file]\nw = 2\nh = 1\nupdated = 2",
       "[file]\nw = 1\nh = 3\nupdated = 3", "[file]\nw = 2\nh = 3\nupdated = 2"},
  };
  for (const auto& c : cases) {
    auto got = parse(merge3("notes/x.toml", c.base, c.local, c.remote, kNow));
    got.erase("updated");
    EXPECT_EQ(got, parse(c.want)) << c.name;
  }
}

// A conflict on one value goes to the later "updated"; a tie or two unreadable
// times keep the local value.
TEST(SyncMerge, ConflictsFollowUpdated) {
  struct Case {
    const char* local_updated;
    const char* remote_updated;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"2024-01-02T00:00:00Z", "2024-01-01T00:00:00Z", 2},
      {"2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z", 3},
      {"2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z", 2},
      {"garbage", "also garbage", 2},
  };
  for (const auto& c : cases) {
    const std::string base = "spec = 1\nname = \"n\"\nrating = 1\nupdated = \"2023-01-01T00:00:00Z\"\n";
    const std::string local = fmt::format("spec = 1\nname = \"n\"\nrating = 2\nupdated = \"{}\"\n", c.local_updated);
    const std::string remote = fmt::format("spec = 1\nname = \"n\"\nrating = 3\nupdated = \"{}\"\n", c.remote_updated);
    auto got = parse(merge3(kItem, base, local, remote, kNow));
    EXPECT_EQ(got["rating"].value<int64_t>(), c.want) << c.local_updated << " / " << c.remote_updated;
  }
}

// A merged result that is neither side is stamped no earlier than either side,
// even when this machine's clock is behind.
TEST(SyncMerge, UpdatedNeverGoesBack) {
  const std::string base = "spec = 1\nname = \"n\"\nx = 0\ny = 0\nupdated = \"2030-01-01T00:00:00Z\"\n";
  const std::string local = "spec = 1\nname = \"n\"\nx = 1\ny = 0\nupdated = \"2031-01-01T00:00:00Z\"\n";
  const std::string remote = "spec = 1\nname = \"n\"\nx = 0\ny = 1\nupdated = \"2032-05-01T00:00:00Z\"\n";
  auto got = parse(merge3("notes/n.toml", base, local, remote, kNow));
  EXPECT_EQ(got["updated"].value<std::string>(), "2032-05-01T00:00:00Z");
  auto later = parse(merge3("notes/n.toml", base, local, remote, 2'100'000'000));
  EXPECT_EQ(*sidecar::parse_rfc3339(*later["updated"].value<std::string>()), 2'100'000'000);
}

// Written through the record when it holds every key; otherwise as the plain
// table, so no key is lost.
TEST(SyncMerge, RecordOrPlainTable) {
  struct Case {
    const char* name;
    std::string path, base, local, remote;
    bool record_layout;
  };
  const std::vector<Case> cases = {
      {"item", kItem, item("a", {"x"}), item("a", {"x", "y"}), item("b", {"x"}), true},
      {"item of a later format", kItem, "spec = 2\nname = \"a\"\n", "spec = 2\nname = \"b\"\n",
       "spec = 2\nname = \"a\"\nnewer = { k = 1 }\n", false},
      {"collection with a key its record does not know", kCollection, "spec = 1\nname = \"a\"\nextra = 1\n",
       "spec = 1\nname = \"b\"\nextra = 1\n", "spec = 1\nname = \"a\"\nextra = 2\n", false},
      {"collection", kCollection, "spec = 1\nname = \"a\"\n", "spec = 1\nname = \"b\"\n",
       "spec = 1\nname = \"a\"\ncolor = \"#ffffff\"\n", true},
  };
  for (const auto& c : cases) {
    const std::string text = merge3(c.path, c.base, c.local, c.remote, kNow);
    auto got = parse(text);
    auto want = vault_sync::merge::merge_tables(parse(c.base), parse(c.local), parse(c.remote), true);
    got.erase("updated");
    EXPECT_EQ(got, want) << c.name << ":\n" << text;
    bool via_record = false;
    if (c.path.ends_with(".corvane")) {
      auto r = sidecar::Sidecar::from_toml(text);
      via_record = r && r->to_toml() == text;
    } else {
      auto r = sidecar::CollectionMeta::from_toml(text);
      via_record = r && r->to_toml() == text;
    }
    EXPECT_EQ(via_record, c.record_layout) << c.name << ":\n" << text;
  }
}
