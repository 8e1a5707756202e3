// The path rules and the three-way plan, each as one table of cases.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sync/plan.hpp"

using namespace vault_sync;
using plan::Act;

// class, ignored, and whether a file only on this side would get a pair.
TEST(SyncPaths, ClassesIgnoredAndUnsafe) {
  struct Case {
    const char* path;
    // The file ending is checked before the folder: originals/a.jpg is 0, but
    // originals/a.jpg.corvane is 4. A folder counts only with its slash, so "thumbs/" is 1 while
    // plain "thumbs" falls to 2.
    unsigned cls;
    bool ignored;
    // Not simply the opposite of ignored: "a//b" is not ignored, yet it must get no pair.
    bool planned;
  };
  // The near misses fix how names match. A leading dot in any component ignores the path, as in
  // "a/.b/c". "sync" and "debug-share" count only as the whole first component, so "x/sync" and
  // "syncs" are still planned. The .tmp ending is case-sensitive: "x.TMP" is planned.
  const std::vector<Case> cases = {
      {"originals/a.jpg", 0, false, true},
      {"originals/", 0, false, false},  // an empty last component
      {"originals", 2, false, true},
      {"thumbs/", 1, false, false},
      {"thumbs/a_grid.jpg", 1, false, true},
      {"favicons/", 1, false, false},
      {"favicons/x.png", 1, false, true},
      {"thumbs", 2, false, true},
      {"originals/a.jpg.corvane", 4, false, true},
      {"collections/c-1.corvane", 4, false, true},
      {".corvane", 4, true, false},
      {"collections/a/b.toml", 3, false, true},
      {"collections/.toml", 3, true, false},
      {"collections/x.taste.md", 2, false, true},
      {"vault.json", 2, false, true},
      {"a/.b/c", 2, true, false},
      {"x.tmp", 2, true, false},
      {"x.TMP", 2, false, true},
      {"sync", 2, true, false},
      {"sync/journal/x.json", 2, true, false},
      {"x/sync", 2, false, true},
      {"syncs", 2, false, true},
      {"debug-share", 2, true, false},
      {"debug-share/a", 2, true, false},
      {"debug-shared", 2, false, true},
      {"", 2, true, false},
      // Not ignored, but no pair: such a path could leave the vault or alias another.
      {"a//b", 2, false, false},
      {"a/b/", 2, false, false},
      {"/abs/x", 2, false, false},
      {"a/../b", 2, true, false},
      {"..", 2, true, false},
      {"a/./b", 2, true, false},
      {"thumbs/a\\b.jpg", 1, false, false},
      {"thumbs/a\nb.jpg", 1, false, false},
      {"thumbs/a\x7f.jpg", 1, false, false},
      {"thumbs/a b#1.jpg", 1, false, true},
      {"originals/caf\xc3\xa9.jpg", 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(plan::path_class(c.path), c.cls);
    EXPECT_EQ(plan::ignored(c.path), c.ignored);
    // With no remote and no base entry, a usable path is new here and yields one pair, so an empty
    // plan can only mean that the path itself was turned down.
    Snapshot local{{c.path, {"1|1", 1}}};
    const auto pairs = plan::plan(local, {}, {});
    EXPECT_EQ(!pairs.empty(), c.planned);
  }
}

TEST(SyncPlan, ThreeWayDecisions) {
  struct Side {
    std::string version;
    uint64_t size;
  };
  // The versions both sides had when they last agreed. A side counts as changed when its current
  // version differs from the one kept here.
  struct BaseSide {
    std::string local;
    std::string remote;
  };
  struct Case {
    const char* why;
    std::string path;
    std::optional<Side> l;
    std::optional<Side> r;
    std::optional<BaseSide> b;
    // Empty means that the plan must hold no pair at all for this path, not a pair with a neutral
    // act.
    std::optional<Act> act;
  };
  const std::string pic = "originals/a.jpg";
  const std::string meta = "originals/a.jpg.corvane";
  const std::string col = "collections/c.toml";
  const std::string thumb = "thumbs/a_grid.jpg";
  const std::string other = "vault.json";
  const BaseSide base{"L", "R"};
  // Versions decide whether a side changed; sizes matter only once both did, or when there is no
  // base. For the picture, L2 and R2 at 5 bytes each give Check, while 5 against 6 gives Upload.
  // The .corvane and .toml rows expect Merge whether the sizes agree or not. Without a base, equal
  // sizes give Adopt for an original but Check for a thumbnail or other file.
  const std::vector<Case> cases = {
      // With a base entry.
      {"unchanged", pic, Side{"L", 5}, Side{"R", 5}, base, std::nullopt},
      {"changed here", pic, Side{"L2", 5}, Side{"R", 5}, base, Act::Upload},
      {"deleted here", pic, std::nullopt, Side{"R", 5}, base, Act::DeleteThere},
      {"changed there", pic, Side{"L", 5}, Side{"R2", 6}, base, Act::Download},
      {"deleted here, changed there", pic, std::nullopt, Side{"R2", 6}, base, Act::Download},
      {"deleted there", pic, Side{"L", 5}, std::nullopt, base, Act::DeleteHere},
      {"deleted there whatever the sizes", pic, Side{"L", 99}, std::nullopt, base, Act::DeleteHere},
      {"changed here, deleted there", pic, Side{"L2", 5}, std::nullopt, base, Act::Upload},
      {"gone on both sides", pic, std::nullopt, std::nullopt, base, Act::Forget},
      {"original changed on both, same size", pic, Side{"L2", 5}, Side{"R2", 5}, base, Act::Check},
      {"original changed on both, sizes differ", pic, Side{"L2", 5}, Side{"R2", 6}, base, Act::Upload},
      {"thumbnail changed on both, same size", thumb, Side{"L2", 5}, Side{"R2", 5}, base, Act::Check},
      {"other file changed on both, sizes differ", other, Side{"L2", 5}, Side{"R2", 6}, base, Act::Upload},
      {"metadata changed on both, sizes differ", meta, Side{"L2", 5}, Side{"R2", 9}, base, Act::Merge},
      {"collection changed on both", col, Side{"L2", 5}, Side{"R2", 5}, base, Act::Merge},
      {"own upload not read back: remote \"\" is changed", pic, Side{"L", 5}, Side{"R", 5}, BaseSide{"L", ""},
       Act::Download},
      {"own upload not read back, changed here too", meta, Side{"L2", 5}, Side{"R", 5}, BaseSide{"L", ""}, Act::Merge},
      {"ignored path keeps its base", "sync/journal/x.json", std::nullopt, std::nullopt, base, std::nullopt},
      {"unsafe path keeps its base", "a/../b", std::nullopt, std::nullopt, base, std::nullopt},
      // Without a base entry.
      {"new here", pic, Side{"L", 5}, std::nullopt, std::nullopt, Act::Upload},
      {"new there", pic, std::nullopt, Side{"R", 5}, std::nullopt, Act::Download},
      {"unsafe listing entry", "/abs/x", std::nullopt, Side{"R", 5}, std::nullopt, std::nullopt},
      {"original on both, same size", pic, Side{"L", 5}, Side{"R", 5}, std::nullopt, Act::Adopt},
      {"original on both, sizes differ", pic, Side{"L", 5}, Side{"R", 6}, std::nullopt, Act::Upload},
      {"thumbnail on both, same size", thumb, Side{"L", 5}, Side{"R", 5}, std::nullopt, Act::Check},
      {"other file on both, same size", other, Side{"L", 5}, Side{"R", 5}, std::nullopt, Act::Check},
      {"thumbnail on both, sizes differ", thumb, Side{"L", 5}, Side{"R", 6}, std::nullopt, Act::Upload},
      {"metadata on both, sizes differ", meta, Side{"L", 5}, Side{"R", 6}, std::nullopt, Act::Merge},
      {"collection on both", col, Side{"L", 5}, Side{"R", 5}, std::nullopt, Act::Merge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Snapshot local, remote;
    plan::BaseMap bases;
    // A missing side gets no map entry at all, since absence is what the plan reads as deleted or,
    // without a base, as never there.
    if (c.l) local[c.path] = {c.l->version, c.l->size};
    if (c.r) remote[c.path] = {c.r->version, c.r->size};
    // Only the two versions vary between rows; the other base fields stay fixed, so they cannot
    // explain a difference in outcome.
    if (c.b) bases[c.path] = plan::Base{5, "0000000000000000", c.b->local, c.b->remote, std::nullopt};
    const auto pairs = plan::plan(local, remote, bases);
    if (!c.act) {
      EXPECT_TRUE(pairs.empty());
      continue;
    }
    // Must be fatal: the next two lines read pairs[0], which does not exist in an empty plan. A
    // failure here also ends the test, leaving later rows unchecked.
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].first, c.path);
    EXPECT_EQ(pairs[0].second, *c.act);
  }
}

TEST(SyncPlan, OnePairPerPathInByteOrder) {
  // originals/x is on both sides with unlike versions, "1|1" and "e". Without a base these are not
  // compared with each other, and the equal size of 1 leads to Adopt.
  Snapshot local{{"a.jpg", {"1|1", 1}}, {"B.jpg", {"1|1", 1}}, {"originals/x", {"1|1", 1}}};
  Snapshot remote{{"originals/x", {"e", 1}}, {"Z/y", {"e", 1}}};
  // This path is known only to the base, so it shows that the plan also walks base entries, not
  // just the two snapshots.
  plan::BaseMap base{{"b.old", plan::Base{1, "h", "l", "r", std::nullopt}}};
  const auto pairs = plan::plan(local, remote, base);
  // Capitals sort before small letters in byte order: B is 0x42, Z is 0x5a and a is 0x61, so "Z/y"
  // comes ahead of "a.jpg". An order that ignores case would put "a.jpg" first.
  const std::vector<std::pair<std::string, Act>> want = {
      {"B.jpg", Act::Upload}, {"Z/y", Act::Download},   {"a.jpg", Act::Upload},
      {"b.old", Act::Forget}, {"originals/x", Act::Adopt},
  };
  EXPECT_EQ(pairs, want);
}
