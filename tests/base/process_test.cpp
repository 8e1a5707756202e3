// Child processes under a time limit: exit status, captured output and its cap,
// and the kill at the limit, which must reach what the child started too.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/process.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// True while `pid` runs: a dead process that nobody has reaped yet (a zombie,
// where the container's first process does not reap) counts as ended.
bool running(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace

TEST(RunWithTimeout, ExitStatusAndLimit) {
  EXPECT_TRUE(process::run_with_timeout({{"/bin/true"}}, 5));
  EXPECT_FALSE(process::run_with_timeout({{"/bin/false"}}, 5));
  EXPECT_FALSE(process::run_with_timeout({{"/nonexistent/tool"}}, 5));
  EXPECT_FALSE(process::run_with_timeout({{"true"}}, 5));  // only absolute paths run
  std::string out;
  EXPECT_TRUE(process::run_with_timeout({{"/bin/echo", "-n", "hello"}, &out}, 5));
  EXPECT_EQ(out, "hello");
  EXPECT_FALSE(process::run_with_timeout({{"/bin/echo", "too long"}, &out, 4}, 5));
  auto t0 = Clock::now();
  EXPECT_FALSE(process::run_with_timeout({{"/bin/sleep", "30"}}, 0.2));
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
}

TEST(RunWithTimeout, OutputBeyondThePipeIsDrainedWhileTheProgramRuns) {
  // Four times what a pipe holds: a runner that read only after the exit would
  // wait for a program that waits for it, until the limit.
  constexpr size_t kBytes = 256 * 1024;
  std::string out;
  auto t0 = Clock::now();
  EXPECT_TRUE(
      process::run_with_timeout({{"/usr/bin/head", "-c", std::to_string(kBytes), "/dev/zero"}, &out, kBytes}, 20));
  EXPECT_EQ(out.size(), kBytes);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
}

TEST(RunWithTimeout, TheLimitEndsWhatTheProgramStarted) {
  // A shell that starts a long sleep and waits for it: at the limit the sleep
  // must end with the shell, or every hung renderer would leave a process behind.
  testkit::TempDir tmp;
  const fs::path pid_file = tmp / "sleep.pid";
  const std::string script = fmt::format("/bin/sleep 60 & echo $! > '{}'; wait", pid_file.string());
  EXPECT_FALSE(process::run_with_timeout({{"/bin/sh", "-c", script}}, 0.5));
  ASSERT_TRUE(fs::exists(pid_file));
  const pid_t sleeper = std::stoi(testkit::read(pid_file));
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (running(sleeper) && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(running(sleeper));
}
