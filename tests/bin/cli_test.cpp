#include "bin/cli.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using std::chrono::nanoseconds;

TEST(Cli, DurationsPrintExactlyInTheLargestUnitBelowThem) {
  const struct {
    int64_t ns;
    const char* text;
  } cases[] = {
      {12'500'000'000, "12.5s"}, {1'000'000'001, "1.000000001s"}, {1'000'000'000, "1s"},  {1'500'000, "1.5ms"},
      {999'999'999, "999.999999ms"}, {1'000, "1µs"},               {2'250, "2.25µs"},   {999, "999ns"},
      {0, "0ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::duration(nanoseconds(c.ns)), c.text) << c.ns;
}

TEST(Cli, NumbersFillTheirColumnAndNeverLoseDigits) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(cli::number(nan, 4, 1), " NaN");
  EXPECT_EQ(cli::number(inf, 5, 3), "  inf");
  EXPECT_EQ(cli::number(-inf, 0, 3), "-inf");
  EXPECT_EQ(cli::number(0.25, 6, 3), " 0.250");
  EXPECT_EQ(cli::number(123456789, 8, 0), "123456789");  // widened, not cut
  EXPECT_EQ(cli::number(0.1, 0, -1, true), "0.1");
}

TEST(Cli, RankIsStableUnderTheTotalOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // indices:                      0     1    2     3      4    5     6
  const std::vector<float> scores = {0.5f, nan, -0.f, 0.5f, 0.f, -nan, 1.f};
  const std::vector<size_t> want = {1, 6, 0, 3, 4, 2, 5};
  EXPECT_EQ(cli::rank(scores), want);
}

}  // namespace
