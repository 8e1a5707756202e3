/*
 * Tests which records the logger keeps, how it formats and stores them, and how the end of a log
 * is read back. Filtering and formatting are checked as plain functions, while the file side needs
 * init first and keeps its folder for the rest of the process.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/logger.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;

TEST(Logger, FiltersByLevelAndTarget) {
  using logger::Level;
  // The application's own targets pass from Info upward and foreign ones from Warn upward. Target
  // matching is case-sensitive, and Debug is dropped even for the application's own targets.
  struct Case {
    Level level;
    const char* target;
    bool written;
  } cases[] = {
      {Level::Info, "Corvane::watcher", true},  {Level::Info, "corvane_core", true},
      {Level::Info, "Corvane", true},           {Level::Info, "Corvan", false},
      {Level::Info, "CORVANE::db", false},      {Level::Info, "hyper::client", false},
      {Level::Warn, "hyper::client", true},     {Level::Error, "hyper::client", true},
      {Level::Debug, "Corvane::db", false},     {Level::Trace, "Corvane::db", false},
  };
  for (const auto& c : cases) EXPECT_EQ(logger::enabled(c.level, c.target), c.written) << c.target;
}

TEST(Logger, OneRecordIsOneLine) {
  // Line breaks in a message are written as a backslash and a letter, so text cannot start a
  // second record. A negative time is printed as 0.
  EXPECT_EQ(logger::format_line(42, logger::Level::Warn, "Corvane::db", "a\nforged] ERROR x: y\r"),
            "[42] WARN Corvane::db: a\\nforged] ERROR x: y\\r\n");
  EXPECT_EQ(logger::format_line(-5, logger::Level::Info, "Corvane", "ok"), "[0] INFO Corvane: ok\n");
}

// The file side is process-wide and set once, so one test drives it whole.
TEST(Logger, WritesRotatesAtTheBoundaryAndRecreates) {
  testkit::TempDir dir;
  logger::init(dir.path());
  logger::init(dir / "other");  // a second call changes nothing
  const fs::path log = dir / "corvane.log";
  ASSERT_EQ(logger::file(), log);

  logger::info("hyper::client", "dropped");
  logger::info("Corvane::test", "first");
  std::string text = testkit::read(log);
  EXPECT_NE(text.find("] INFO Corvane::test: first\n"), std::string::npos);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Exactly 1 MiB stays and is appended to.
  testkit::write(log, std::string(logger::kRotateBytes, 'x'));
  // The size is compared before the append, so a file exactly at the limit takes one more record
  // and ends up above it.
  logger::warn("Corvane::test", "at limit");
  EXPECT_FALSE(fs::exists(dir / "corvane.log.1"));
  EXPECT_GT(fs::file_size(log), logger::kRotateBytes);

  // One byte more moves it aside; the record starts the new file.
  testkit::write(dir / "corvane.log.1", "old copy");
  testkit::write(log, std::string(logger::kRotateBytes + 1, 'x'));
  logger::warn("Corvane::test", "past limit");
  EXPECT_EQ(fs::file_size(dir / "corvane.log.1"), logger::kRotateBytes + 1);
  auto lines = logger::tail(log, 40);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN Corvane::test: past limit"), std::string::npos);

  fs::remove(log);
  // The file must be created again at its path. An Error record passes the filter even from a
  // foreign target.
  logger::error("some::lib", "again");
  EXPECT_TRUE(fs::exists(log));
}

TEST(Logger, Tail) {
  testkit::TempDir dir;
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "line " + std::to_string(i) + "\r\n";
  testkit::write(dir / "a.log", ten);
  auto all = logger::tail(dir / "a.log", 40);
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all.front(), "line 1");
  EXPECT_EQ(all.back(), "line 10");
  auto last = logger::tail(dir / "a.log", 3);
  EXPECT_EQ(last, (std::vector<std::string>{"line 8", "line 9", "line 10"}));
  EXPECT_TRUE(logger::tail(dir / "a.log", 0).empty());
  EXPECT_TRUE(logger::tail(dir / "missing.log", 5).empty());
  // These bytes are not valid UTF-8, and they empty the whole result, including the readable "ok"
  // line.
  testkit::write(dir / "bad.log", "ok\n\xff\xfe\n");
  EXPECT_TRUE(logger::tail(dir / "bad.log", 5).empty());
}
