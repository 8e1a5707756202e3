// The batch of atomic file replacements: what each file ends as, what is left
// behind after failures, and batches larger than the open-descriptor cap; the
// UTF-8 check and lossy copy.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/util.hpp"
#include "testkit.hpp"

namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

// Every regular file below `dir` whose name ends in ".tmp".
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() == ".tmp") out.push_back(e.path().string());
  return out;
}

TEST(FileBatch, EachFileEndsOldOrNew) {
  // One batch over several folders: a file whose temporary cannot be made
  // (a folder squats on its name), a file whose rename fails (the target is a
  // folder that is not empty), the same target staged twice, and plain files.
  TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  testkit::write(dir / "a/old", "old bytes");
  fs::create_directories(dir / "a/squat.tmp");
  testkit::write(dir / "a/squat", "kept");
  fs::create_directories(dir / "b/folder/inside");

  util::FileBatch batch;
  struct Case {
    const char* target;
    const char* bytes;
    bool stages;       // stage() succeeds
    bool lands;        // the commit's result is success
    const char* ends;  // the target's bytes afterwards; nullptr: not a file
  } cases[] = {
      {"a/old", "new bytes", true, true, "new bytes"},
      {"a/fresh", "fresh", true, true, "fresh"},
      {"b/empty", "", true, true, ""},
      {"a/squat", "never", false, false, "kept"},
      {"b/folder", "never", true, false, nullptr},
      {"b/twice", "first", true, true, "second"},
      {"b/twice", "second", true, true, "second"},
  };
  std::vector<std::optional<size_t>> index;
  for (const auto& c : cases) {
    util::WriteOptions o;
    o.tmp_suffix = ".tmp";
    auto i = batch.stage(dir / c.target, c.bytes, o);
    EXPECT_EQ(i.has_value(), c.stages) << c.target;
    index.push_back(i ? std::optional(*i) : std::nullopt);
  }
  EXPECT_EQ(testkit::read(dir / "a/old"), "old bytes") << "nothing is replaced before the commit";
  auto results = batch.commit();
  for (size_t k = 0; k < std::size(cases); ++k) {
    const auto& c = cases[k];
    if (index[k]) {
      const auto& r = results.at(*index[k]);
      EXPECT_EQ(r.has_value(), c.lands) << c.target;
      if (!r) {
        EXPECT_TRUE(r.error().starts_with("Could not write " + (dir / c.target).string() + ": ")) << r.error();
      }
    }
    if (c.ends) {
      EXPECT_EQ(testkit::read(dir / c.target), c.ends) << c.target;
    } else {
      EXPECT_TRUE(fs::is_directory(dir / c.target)) << c.target;
    }
  }
  fs::remove(dir / "a/squat.tmp");
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(batch.size(), 0u);
}

TEST(FileBatch, DroppedBatchLeavesTargetsAndNoTemporaries) {
  TempDir dir;
  testkit::write(dir / "x", "old");
  {
    util::FileBatch batch;
    ASSERT_TRUE(batch.stage(dir / "x", "new"));
    ASSERT_TRUE(batch.stage(dir / "y", "new"));
  }
  EXPECT_EQ(testkit::read(dir / "x"), "old");
  EXPECT_FALSE(fs::exists(dir / "y"));
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

TEST(FileBatch, ManyFilesFromManyThreads) {
  // More files than the batch keeps open at once, staged from several threads,
  // then a second round through the same batch over the same files.
  TempDir dir;
  constexpr int kFolders = 7, kFiles = 1500, kThreads = 6;
  for (int f = 0; f < kFolders; ++f) fs::create_directories(dir / std::to_string(f));
  auto target = [&](int i) { return dir / std::to_string(i % kFolders) / ("f" + std::to_string(i)); };
  util::FileBatch batch;
  for (int round = 0; round < 2; ++round) {
    std::vector<size_t> index(kFiles);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t; i < kFiles; i += kThreads) {
          util::WriteOptions o;
          o.tmp_path = target(i);
          o.tmp_path += ".corvane.tmp";
          auto staged = batch.stage(target(i), "round " + std::to_string(round) + " file " + std::to_string(i), o);
          if (staged) index[i] = *staged;
          else ++failures;
        }
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(failures.load(), 0);
    auto results = batch.commit();
    ASSERT_EQ(results.size(), size_t(kFiles));
    for (int i = 0; i < kFiles; ++i) {
      ASSERT_TRUE(results[index[i]]) << results[index[i]].error();
      ASSERT_EQ(testkit::read(target(i)), "round " + std::to_string(round) + " file " + std::to_string(i));
    }
  }
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

TEST(FileBatch, InStepsSomeReplacedSomeGivenUpTheRestAtCommit) {
  // Enough files in one replace for the replaced ones to be held open and let
  // go of on the batch's threads.
  TempDir dir;
  constexpr int kFiles = 100, kReplacedFirst = 70;
  auto target = [&](int i) { return dir / std::to_string(i % 4) / ("f" + std::to_string(i)); };
  for (int i = 0; i < kFiles; ++i) {
    fs::create_directories(target(i).parent_path());
    testkit::write(target(i), "old " + std::to_string(i));
  }
  util::FileBatch batch;
  std::vector<size_t> index, first;
  for (int i = 0; i < kFiles; ++i) index.push_back(batch.stage(target(i), "new " + std::to_string(i)).value());
  batch.flush();
  auto dropped = [](int i) { return i % 10 == 0; };
  for (int i = 0; i < kFiles; ++i) {
    if (dropped(i)) batch.drop(index[i]);
    else if (i < kReplacedFirst) first.push_back(index[i]);
  }
  batch.replace(first);
  for (int i = 0; i < kFiles; ++i)
    EXPECT_EQ(testkit::read(target(i)), (i < kReplacedFirst && !dropped(i) ? "new " : "old ") + std::to_string(i));
  batch.wait_released(0);

  auto results = batch.commit();
  ASSERT_EQ(results.size(), size_t(kFiles));
  for (int i = 0; i < kFiles; ++i) {
    const auto& r = results[index[i]];
    if (dropped(i)) {
      ASSERT_FALSE(r) << i;
      EXPECT_EQ(r.error(), "Could not write " + target(i).string() + ": not replaced");
      EXPECT_EQ(testkit::read(target(i)), "old " + std::to_string(i));
    } else {
      EXPECT_TRUE(r) << r.error();
      EXPECT_EQ(testkit::read(target(i)), "new " + std::to_string(i));
    }
  }
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(batch.size(), 0u);
}

// A replaced file kept under a name and written over by a later batch: the
// later batch's targets get exactly their bytes (shorter ones cut to size), and
// a kept file that gained another name meanwhile is never written over, nor is
// a replaced file that had one already.
TEST(FileBatch, KeptFilesAreWrittenOverOnlyWhenNothingElseNamesThem) {
  TempDir dir;
  testkit::write(dir / "a", "a, first and long");
  testkit::write(dir / "b", "b, first and long");
  testkit::write(dir / "c", "c, first");
  fs::create_hard_link(dir / "c", dir / "c-elsewhere");
  {
    util::FileBatch batch;
    for (const char* name : {"a", "b", "c"})
      ASSERT_TRUE(batch.stage(dir / name, std::string(name) + ", second",
                              {.tmp_path = dir / (std::string(name) + ".tmp"),
                               .keep_replaced_as = dir / (std::string(name) + ".kept.tmp")}));
    for (const auto& r : batch.commit()) ASSERT_TRUE(r) << r.error();
  }
  EXPECT_EQ(testkit::read(dir / "a.kept.tmp"), "a, first and long");
  EXPECT_EQ(testkit::read(dir / "b.kept.tmp"), "b, first and long");
  EXPECT_FALSE(fs::exists(dir / "c.kept.tmp")) << "c had another name";
  EXPECT_EQ(testkit::read(dir / "c-elsewhere"), "c, first");

  fs::create_hard_link(dir / "b.kept.tmp", dir / "b-backup");
  {
    util::FileBatch batch;
    ASSERT_TRUE(batch.stage(dir / "x", "x", {.tmp_path = dir / "a.kept.tmp", .reuse_tmp = true}));
    ASSERT_TRUE(batch.stage(dir / "y", "y, third", {.tmp_path = dir / "b.kept.tmp", .reuse_tmp = true}));
    ASSERT_TRUE(batch.stage(dir / "z", "z", {.tmp_path = dir / "none.kept.tmp", .reuse_tmp = true}));
    for (const auto& r : batch.commit()) ASSERT_TRUE(r) << r.error();
  }
  EXPECT_EQ(testkit::read(dir / "x"), "x");
  EXPECT_EQ(testkit::read(dir / "y"), "y, third");
  EXPECT_EQ(testkit::read(dir / "z"), "z");
  EXPECT_EQ(testkit::read(dir / "b-backup"), "b, first and long") << "a file with another name is not written over";
  EXPECT_EQ(testkit::read(dir / "a"), "a, second");
  EXPECT_EQ(testkit::read(dir / "b"), "b, second");
  EXPECT_EQ(testkit::read(dir / "c"), "c, second");

  testkit::write(dir / "left.kept.tmp", "unused");
  const std::vector<fs::path> rest = {dir / "left.kept.tmp", dir / "gone.kept.tmp"};
  util::FileBatch::let_go(rest);
  util::FileBatch().wait_released(0);
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

TEST(FileBatch, WriteFileAtomicIsABatchOfOne) {
  TempDir dir;
  testkit::write(dir / "settings.json", "{}");
  ASSERT_TRUE(util::write_file_atomic(dir / "settings.json", "{\"a\":1}", {.mode = 0600}));
  EXPECT_EQ(testkit::read(dir / "settings.json"), "{\"a\":1}");
  EXPECT_EQ(fs::status(dir / "settings.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto missing = util::write_file_atomic(dir / "no/such/folder/f", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Could not write " + (dir / "no/such/folder/f").string() + ": No such file or directory");
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

}  // namespace

// UTF-8 checks skip ASCII eight bytes at a time: a fault must be found wherever
// it sits against that stride, and the lossy copy must replace exactly it.
TEST(Utf8, FaultsAtEveryOffsetOfALongAsciiRun) {
  const std::string ascii(21, 'a');
  struct Case {
    const char* name;
    std::string piece;
    bool valid;
    std::string lossy;
  };
  const std::vector<Case> cases = {
      {"two-byte letter", "\xc3\xa9", true, "\xc3\xa9"},
      {"four-byte sign", "\xf0\x9f\x99\x82", true, "\xf0\x9f\x99\x82"},
      {"stray continuation", "\x80", false, "\xef\xbf\xbd"},
      {"cut short", "\xe2\x82", false, "\xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong slash", "\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate", "\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    for (size_t at = 0; at <= ascii.size(); ++at) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(at));
      const std::string text = ascii.substr(0, at) + c.piece + ascii.substr(at);
      EXPECT_EQ(util::valid_utf8(text), c.valid);
      EXPECT_EQ(util::utf8_lossy(text), ascii.substr(0, at) + c.lossy + ascii.substr(at));
    }
  }
}

// The timed read gives the bytes and the time of the file it opened; a file that
// cannot be opened gives the system's reason and time 0, as a failed stat would.
TEST(ReadFile, TimedReadGivesTheOpenedFilesTime) {
  TempDir dir;
  const fs::path file = dir / "item.corvane";
  const std::string bytes(70'000, 'x');  // more than one read's buffer
  testkit::write(file, bytes);
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(30);
  fs::last_write_time(file, when);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  int64_t modified = -1;
  auto text = util::read_file(file, modified);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, bytes);
  EXPECT_EQ(modified, int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1'000'000);

  auto missing = util::read_file(dir / "absent", modified);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), util::read_file(dir / "absent").error());
  EXPECT_EQ(modified, 0);
}
