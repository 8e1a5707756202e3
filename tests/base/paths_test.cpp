/*
 * Checks how environment variables decide the application's folders and offline mode, what a dying
 * process leaves in its panic log, how a relaunch waits for the old process, and how a window is
 * centred. Cases that end a process run in a forked child, which sets its own environment first;
 * the parent then reaps it and inspects the files left behind.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "base/paths.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;

TEST(Paths, FolderTable) {
  testkit::EnvVar home("HOME", "/home/ann");
  testkit::EnvVar xdg_config("XDG_CONFIG_HOME", nullptr);
  testkit::EnvVar xdg_cache("XDG_CACHE_HOME", nullptr);
  // An empty CORVANE_CONFIG_DIR counts as unset, but an empty CORVANE_SCAN_HOME is used as it is
  // and gives the relative "Pictures". A set config folder also holds the data, and the cache goes
  // in a subfolder of it.
  struct Case {
    const char* config_env;  // nullptr: unset
    const char* scan_env;
    const char* config, *data, *cache, *pictures;
  } cases[] = {
      {nullptr, nullptr, "/home/ann/.config/com.quolet.corvane", "/home/ann/.config/com.quolet.corvane",
       "/home/ann/.cache/com.quolet.corvane", "/home/ann/Pictures"},
      {"", nullptr, "/home/ann/.config/com.quolet.corvane", "/home/ann/.config/com.quolet.corvane",
       "/home/ann/.cache/com.quolet.corvane", "/home/ann/Pictures"},
      {"/tmp/F", "/scan", "/tmp/F", "/tmp/F", "/tmp/F/cache", "/scan/Pictures"},
      {"/tmp/F", "", "/tmp/F", "/tmp/F", "/tmp/F/cache", "Pictures"},
  };
  for (const auto& c : cases) {
    testkit::EnvVar config("CORVANE_CONFIG_DIR", c.config_env);
    testkit::EnvVar scan("CORVANE_SCAN_HOME", c.scan_env);
    EXPECT_EQ(*paths::config_dir(), c.config);
    EXPECT_EQ(*paths::data_dir(), c.data);
    EXPECT_EQ(*paths::cache_dir(), c.cache);
    EXPECT_EQ(*default_pictures(), c.pictures);
  }
  {
    testkit::EnvVar xdg("XDG_CONFIG_HOME", "/xdg");
    testkit::EnvVar config("CORVANE_CONFIG_DIR", nullptr);
    EXPECT_EQ(*paths::config_dir(), "/xdg/com.quolet.corvane");
  }
  EXPECT_EQ(dirs_pictures(), "/home/ann/Pictures");
  {
    testkit::EnvVar empty("HOME", "");
    EXPECT_EQ(dirs_pictures(), "Pictures");
  }
  {
    // An unset HOME falls back to the current folder, unlike the empty HOME above, which still
    // gets "Pictures" appended.
    testkit::EnvVar none("HOME", nullptr);
    EXPECT_EQ(dirs_pictures(), ".");
  }
}

TEST(Paths, Offline) {
  struct Case {
    const char* value;
    bool offline;
  } cases[] = {{"1", true}, {"true", false}, {"yes", false}, {"01", false}, {" 1", false}, {nullptr, false}};
  for (const auto& c : cases) {
    testkit::EnvVar v("CORVANE_OFFLINE", c.value);
    EXPECT_EQ(paths::offline(), c.offline) << (c.value ? c.value : "(unset)");
  }
}

TEST(Paths, FatalErrorAppendsOneRecordUnderHome) {
  testkit::TempDir home;
  testkit::TempDir config;
  testkit::write(home / ".config/com.quolet.corvane/panic.log", "earlier\n");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("CORVANE_CONFIG_DIR", config.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    // Keep the abort report out of the test output.
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);
    paths::install_panic_log();
    // Must not return: the child would otherwise run on into the parent's half of the test.
    paths::fatal("the vault vanished");
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  std::string log = testkit::read(home / ".config/com.quolet.corvane/panic.log");
  // The back references require the same source file and line in both places. Matching the whole
  // text shows that the earlier content is kept and exactly one record is added.
  std::regex record(R"(earlier\n\[\d+\] v1\.3\.19 (\S+):(\d+): panicked at \1:\2:\d+:\nthe vault vanished\n)");
  EXPECT_TRUE(std::regex_match(log, record)) << log;
  // The panic log ignores CORVANE_CONFIG_DIR and stays under HOME.
  EXPECT_FALSE(fs::exists(config / "panic.log"));
}

TEST(Paths, CrashSignalIsRecorded) {
  testkit::TempDir home;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    paths::install_panic_log();
    ::raise(SIGSEGV);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Recording the signal must not swallow it: the process still has to die of SIGSEGV, so the
  // parent sees the real cause.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
  std::string log = testkit::read(home / ".config/com.quolet.corvane/panic.log");
  EXPECT_NE(log.find("panicked at signal:0:0:\nfatal signal SIGSEGV\n"), std::string::npos) << log;
}

// The relaunched copy of this test binary runs only this test, with the probe set.
TEST(Relaunch, Probe) {
  const char* out = std::getenv("CORVANE_RELAUNCH_PROBE");
  if (!out) GTEST_SKIP() << "runs only as the relaunched process";
  pid_t old = static_cast<pid_t>(std::stoi(std::getenv("CORVANE_RELAUNCH_OLD_PID")));
  // Signal 0 delivers nothing and only asks whether the process exists. An ended process still
  // counts until its parent reaps it, so the waitpid in the next test matters here.
  bool old_alive = ::kill(old, 0) == 0;
  testkit::write(out, old_alive ? "old still running" : "started after the old process ended");
}

TEST(Relaunch, StartsOnlyAfterTheOldProcessEnded) {
  testkit::TempDir dir;
  fs::path out = dir / "probe.txt";
  fs::path exe = fs::read_symlink("/proc/self/exe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("CORVANE_RELAUNCH_PROBE", out.c_str(), 1);
    ::setenv("CORVANE_RELAUNCH_OLD_PID", std::to_string(::getpid()).c_str(), 1);
    // The old process id stored above is the child's own, since getpid ran after the fork. The
    // filter keeps the new copy from running this test again.
    paths::set_command_line({exe.string(), "--gtest_filter=Relaunch.Probe"});
    // Linger before ending, as a shell closing windows would: the new copy must wait.
    paths::set_before_exit([] { std::this_thread::sleep_for(std::chrono::milliseconds(400)); });
    paths::relaunch();
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The relaunched copy is not this process's child and cannot be waited for, so its file is
  // polled for up to 100 times 100 ms, about ten seconds.
  for (int i = 0; i < 100 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The file can exist before its text is written, hence one more short pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(testkit::read(out), "started after the old process ended");
}

TEST(Paths, CenterFill) {
  // The results match 92 percent of each side, cut to whole pixels: 1766.4 gives 1766 and 970.6
  // gives 970. Half the remaining space is added to the area's origin, so x is 154 / 2 = 77 and y
  // is 25 + 85 / 2, cut to 67.
  auto r = paths::center_fill({0, 25, 1920, 1055});
  EXPECT_EQ(r.w, 1766);
  EXPECT_EQ(r.h, 970);
  EXPECT_EQ(r.x, 77);
  EXPECT_EQ(r.y, 67);
}
