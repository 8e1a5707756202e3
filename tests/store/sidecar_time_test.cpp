/*
 * Checks the conversion between Unix seconds and RFC 3339 text against fixed tables, then feeds
 * the output of one direction into the other. Formatting is expected to give UTC with a Z, while
 * parsing also accepts a space for the T, a lower-case z, a fraction, a numeric offset or no zone.
 * Text outside that layout is expected to give nullopt.
 */
#include <gtest/gtest.h>

#include "store/sidecar.hpp"

TEST(TimeText, FormatsUtc) {
  struct Case {
    int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {1709967900, "2024-03-09T07:05:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {-62135596800, "0001-01-01T00:00:00Z"},    // year below 1000 keeps four digits
      {253402300800, "10000-01-01T00:00:00Z"},   // past 9999 the year grows
  };
  for (const auto& c : cases) EXPECT_EQ(sidecar::rfc3339(c.seconds), c.text) << c.seconds;
}

TEST(TimeText, Parses) {
  struct Case {
    const char* text;
    std::optional<int64_t> seconds;
  } cases[] = {
      {"2024-03-09T07:05:00Z", 1709967900},
      {"2024-03-09 07:05:00.123Z", 1709967900},
      {"2024-03-09T07:05:00", 1709967900},
      {"  2024-03-09T07:05:00z \n", 1709967900},
      {"2024-03-09T09:05:00+02:00", 1709967900},
      {"2024-03-09T05:05:00-02:00", 1709967900},
      {"2024-02-29T23:59:60Z", 1709251200},       // second 60 rolls into the next day
      {"2024-02-31T00:00:00Z", 1709337600},       // day 31 counts on into March
      {"0999-06-01T00:00:00Z", -30628713600},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-00-01T00:00:00Z", std::nullopt},
      {"2024-01-32T00:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T00:00:61Z", std::nullopt},
      {"2024-03-09T07:05:00+0200", std::nullopt},
      {"2024-03-09T07:05:00 UTC", std::nullopt},
      {"2024-03-09", std::nullopt},
      {"10000-01-01T00:00:00Z", std::nullopt},    // the layout has a four-digit year
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sidecar::parse_rfc3339(c.text), c.seconds) << c.text;
}

TEST(TimeText, RoundTripsAcrossEras) {
  // The step is 397 days, 1 hour, 2 minutes and 3 seconds, so date and time of day both shift on
  // every pass. The bounds stay within the four-digit years that the parser accepts.
  for (int64_t s = -62135596800; s < 253402300799; s += 86400 * 397 + 3723)
    EXPECT_EQ(sidecar::parse_rfc3339(sidecar::rfc3339(s)), s) << s;
  EXPECT_EQ(sidecar::days_from_civil(1970, 1, 1), 0);
  // 10957 days lead to 2000-01-01, seven leap days among them; 31 for January and 29 for February
  // make 11017.
  EXPECT_EQ(sidecar::days_from_civil(2000, 3, 1), 11017);
}
