// Item and collection metadata files (".corvane", collections/{uid}.toml): the
// durable record of the vault. This header grows with the format and the writer;
// the UTC time texts below are shared with sync, the inbox and the agent server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sidecar {

// Unix seconds as "YYYY-MM-DDTHH:MM:SSZ" (UTC, year zero-padded to four digits).
std::string rfc3339(int64_t seconds);
// The instant of a time text, or nothing when it cannot be read. Accepts "T" or a
// space, fractional seconds, "Z", a "+HH:MM"/"-HH:MM" offset or no zone (UTC).
std::optional<int64_t> parse_rfc3339(std::string_view text);
// Days since 1970-01-01 of a proleptic Gregorian date (out-of-range days roll over).
int64_t days_from_civil(int64_t year, int64_t month, int64_t day);

}  // namespace sidecar
