// Places of metadata files, the write-if-changed atomic write, file times and
// taste notes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "store/sidecar.hpp"
#include "testkit.hpp"

namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

// Sets access and modification time alike. A failed ASSERT returns only from this helper, so the
// calling test would carry on.
void set_mtime(const fs::path& p, int64_t sec, long nsec) {
  timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(SidecarFiles, Places) {
  fs::path v = "/vault";
  // Without a media path the file goes under meta, in a folder named after the first two
  // characters of the uid; the one-character uid "a" falls back to "00". With a media path it sits
  // beside the media file.
  EXPECT_EQ(sidecar::item_path(v, "", "a"), "/vault/meta/00/a.corvane");
  EXPECT_EQ(sidecar::item_path(v, "", "0123456789abcdef"), "/vault/meta/01/0123456789abcdef.corvane");
  EXPECT_EQ(sidecar::item_path(v, "originals/01/0123456789abcdef.jpg", "0123456789abcdef"),
            "/vault/originals/01/0123456789abcdef.jpg.corvane");
  EXPECT_EQ(sidecar::collection_path(v, "c-1"), "/vault/collections/c-1.toml");
  EXPECT_EQ(sidecar::taste_path(v, "c-1"), "/vault/collections/c-1.taste.md");
}

TEST(SidecarFiles, WriteAtomicOnlyWhenBytesDiffer) {
  TempDir dir;
  fs::path target = dir / "originals/ab/x.jpg.corvane";
  // The parent folders do not exist yet, so the write has to create them. The returned bool tells
  // whether bytes were written.
  auto first = sidecar::write_atomic(target, "one\n");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(*first);
  EXPECT_EQ(testkit::read(target), "one\n");

  // A time far in the past makes a rewrite visible whatever the clock's resolution. The
  // 123'456'789 ns are cut to 123 ms.
  set_mtime(target, 1'000'000'000, 123'456'789);
  EXPECT_EQ(sidecar::mtime_ms(target), 1'000'000'000'123);
  EXPECT_FALSE(sidecar::write_atomic(target, "one\n").value());
  EXPECT_EQ(sidecar::mtime_ms(target), 1'000'000'000'123);

  EXPECT_TRUE(sidecar::write_atomic(target, "two\n").value());
  EXPECT_EQ(testkit::read(target), "two\n");
  EXPECT_NE(sidecar::mtime_ms(target), 1'000'000'000'123);
  // Exactly one entry means that no temporary file was left beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

TEST(SidecarFiles, WriteAtomicGoesThroughCorvaneTmp) {
  // A folder squatting on the temporary name makes the write fail: this shows
  // which name is used, and that the target is left as it was.
  TempDir dir;
  struct Case {
    const char* target;
    const char* tmp;
  } cases[] = {{"collections/c-1.toml", "collections/c-1.corvane.tmp"},
               {"collections/c-1.taste.md", "collections/c-1.taste.corvane.tmp"},
               {"a.jpg.corvane", "a.jpg.corvane.tmp"},
               {"noext", "noext.corvane.tmp"}};
  for (const auto& c : cases) {
    // The last extension gives way to ".corvane.tmp", so "c-1.taste.md" uses
    // "c-1.taste.corvane.tmp", while ".corvane" itself is kept and "noext" just gains the suffix.
    fs::create_directories(dir / c.tmp);
    testkit::write(dir / c.target, "old");
    auto r = sidecar::write_atomic(dir / c.target, "new");
    EXPECT_FALSE(r) << c.target;
    EXPECT_EQ(testkit::read(dir / c.target), "old");
    fs::remove(dir / c.tmp);
    // With the folder gone the same call must both succeed and report a change, since
    // value_or(false) turns an error into false.
    EXPECT_TRUE(sidecar::write_atomic(dir / c.target, "new").value_or(false)) << c.target;
    EXPECT_FALSE(fs::exists(dir / c.tmp));
  }
}

TEST(SidecarFiles, MtimeMs) {
  TempDir dir;
  EXPECT_FALSE(sidecar::mtime_ms(dir / "missing"));
  testkit::write(dir / "f", "x");
  // A time before 1970 yields no value, just as a missing file does.
  set_mtime(dir / "f", -5, 0);
  EXPECT_FALSE(sidecar::mtime_ms(dir / "f"));
  // Milliseconds are truncated, not rounded: 999'999'999 ns gives 999, not 1000.
  set_mtime(dir / "f", 0, 999'999'999);
  EXPECT_EQ(sidecar::mtime_ms(dir / "f"), 999);
  // The link's own time is recent, so reading 999 shows that the link is followed.
  fs::create_symlink(dir / "f", dir / "link");
  EXPECT_EQ(sidecar::mtime_ms(dir / "link"), 999);
}

TEST(SidecarFiles, TasteNotesAndRemovals) {
  TempDir dir;
  const fs::path& v = dir.path();
  EXPECT_FALSE(sidecar::read_taste(v, "c-1"));
  ASSERT_TRUE(sidecar::write_taste(v, "c-1", "likes: dusk\n"));
  EXPECT_EQ(sidecar::read_taste(v, "c-1"), "likes: dusk\n");
  EXPECT_TRUE(sidecar::write_taste(v, "c-1", std::nullopt));
  EXPECT_FALSE(fs::exists(sidecar::taste_path(v, "c-1")));
  EXPECT_TRUE(sidecar::write_taste(v, "c-1", std::nullopt));  // already gone: no error
  // These bytes are not valid UTF-8, and such a note reads as absent.
  testkit::write(sidecar::taste_path(v, "bin"), "\xff\xfe");
  EXPECT_FALSE(sidecar::read_taste(v, "bin"));
  // A uid that would lead out of the collections folder is refused.
  EXPECT_FALSE(sidecar::write_taste(v, "../escape", "x"));
  EXPECT_FALSE(fs::exists(v / "escape.taste.md"));

  testkit::write(sidecar::collection_path(v, "c-1"), "spec = 1\n");
  testkit::write(sidecar::taste_path(v, "c-1"), "note");
  // The second call finds nothing to delete and must not throw. The taste note outlives its
  // collection file.
  sidecar::remove_collection(v, "c-1");
  sidecar::remove_collection(v, "c-1");
  EXPECT_FALSE(fs::exists(sidecar::collection_path(v, "c-1")));
  EXPECT_TRUE(fs::exists(sidecar::taste_path(v, "c-1")));

  testkit::write(sidecar::item_path(v, "", "abcd"), "spec = 1\n");
  sidecar::remove_for(v, "", "abcd");
  sidecar::remove_for(v, "", "abcd");
  EXPECT_FALSE(fs::exists(sidecar::item_path(v, "", "abcd")));
}

}  // namespace
