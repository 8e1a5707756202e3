// UTC time texts of the metadata files, in both directions.
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "store/sidecar.hpp"

namespace sidecar {

namespace {

// Built-in division rounds toward zero; this rounds down, so with a positive `b` the remainder a -
// q * b is never negative: floor_div(-1, 86400) is -1, not 0.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// A decimal integer with an optional sign, the whole field or nothing.
std::optional<int64_t> read_int(std::string_view s) {
  // from_chars takes a minus sign but refuses a plus.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Days since 1970-01-01, negative before it. Years are counted from March, which puts the leap day
// last: 1970-01-01 has y 1969, era 4, yoe 369, doy 306 and doe 135080, giving 0.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
  int64_t y = month <= 2 ? year - 1 : year;
  int64_t era = floor_div(y, 400);
  int64_t yoe = y - 400 * era;
  int64_t mp = month <= 2 ? month + 9 : month - 3;
  // The fraction yields the days before each month from March on: 0, 31, 61, 92.
  int64_t doy = (153 * mp + 2) / 5 + day - 1;
  int64_t doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
  return 146097 * era + doe - 719468;
}

std::string rfc3339(int64_t seconds) {
  int64_t days = floor_div(seconds, 86400);
  // Stays within 0..86399 even before 1970: -1 second is day -1, second 86399.
  int64_t sod = seconds - days * 86400;
  // civil_from_days
  int64_t z = days + 719468;
  int64_t era = floor_div(z, 146097);
  int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing; the era's last day, 146096, becomes 145999 and so
  // year 399, not 400.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began the March before.
  if (m <= 2) ++y;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, sod / 3600, (sod % 3600) / 60, sod % 60);
}

std::optional<int64_t> parse_rfc3339(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  // The length test comes first, as the fixed positions read below rely on it.
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != ' ') ||
      text[13] != ':' || text[16] != ':')
    return std::nullopt;
  auto year = read_int(text.substr(0, 4));
  auto month = read_int(text.substr(5, 2));
  auto day = read_int(text.substr(8, 2));
  auto hour = read_int(text.substr(11, 2));
  auto minute = read_int(text.substr(14, 2));
  auto second = read_int(text.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Second 60 passes for leap seconds and counts as the next minute's first second.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour < 0 || *hour > 23 || *minute < 0 ||
      *minute > 59 || *second < 0 || *second > 60)
    return std::nullopt;
  std::string_view rest = text.substr(19);
  if (!rest.empty() && rest.front() == '.') {
    // Fractions are dropped, not rounded.
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') rest.remove_prefix(1);
  }
  int64_t offset = 0;
  if (rest.empty() || rest == "Z" || rest == "z") {
    offset = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    auto oh = read_int(rest.substr(1, 2));
    auto om = read_int(rest.substr(4, 2));
    if (!oh || !om) return std::nullopt;
    offset = *oh * 3600 + *om * 60;
    if (rest[0] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  // Local time minus offset is UTC: 12:00:00+02:00 gives 10:00:00.
  return days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
}

}  // namespace sidecar
