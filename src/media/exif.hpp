// EXIF facts: a fixed set of camera facts read from a stored file (JPEG, TIFF
// and raw files built on it, PNG, WebP, HEIF/AVIF) and turned into the compact
// JSON object of the `exif` column, with the capture time.
//
// The JSON object always has the eleven keys exposure, f_number, focal, iso,
// lat, lens, lon, make, model, taken, taken_str in that order, null when absent:
//   {"exposure":"1/250","f_number":"2.8","focal":"50","iso":"100","lat":null,...}
//
// This header stays free of exiv2 (its headers clash with others); only
// exif.cpp includes them. Threads: `extract` and the helpers hold no lock and
// may run on many threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "app/app.hpp"

namespace sql {
class Connection;
}

namespace exif {

struct Facts {
  std::string json;                  // compact JSON object text
  std::optional<int64_t> taken;      // capture time, Unix seconds read as UTC
};

// The facts of the file at `path`, or nothing when it cannot be read, holds no
// EXIF block, or none of maker, model, capture time and latitude. Only regular
// files are opened.
std::optional<Facts> extract(const std::filesystem::path& path);

// Writes the facts of the file at `path` into item `id`: the JSON into `exif`
// ("{}" when there are none) and the capture time into `file_created_at` when
// there is one. Update failures are ignored.
// REQUIRES: `conn` is the locked read-write connection (held for the file read).
void store_for(sql::Connection& conn, int64_t id, const std::filesystem::path& path);

// One pass over the items not in the trash whose facts were never examined and
// whose format may hold them (jpg, jpeg, tiff, tif, png, webp): locks once for
// the list, then once per item. Start-up runs it on a thread of its own.
void backfill(const DbHandle& db, const std::filesystem::path& vault);

// One ASCII field as a fact text: each NUL-separated string quoted, with '"' and
// '\' preceded by a backslash and bytes outside 0x20-0x7E as "\xNN", joined by
// ", "; then leading and trailing '"' and white space removed. Nothing when the
// result is empty.
std::optional<std::string> field_str(std::string_view raw);
// Finishes any fact text: trims '"' then white space; nothing when empty.
std::optional<std::string> tidy(std::string_view text);

// A double in the shortest form that reads back to the same value, without
// exponent and without a trailing ".0" (2, 2.5, 333.3333333333333).
std::string decimal(double v);

// The displayed form of a DateTimeOriginal value (its first string, raw):
// "YYYY-MM-DD HH:MM:SS" for a valid EXIF date, "unknown" for a blank one,
// otherwise the field text.
std::optional<std::string> date_str(std::string_view raw);

// Unix seconds of a displayed date text (bytes 0-3, 5-6, 8-9, 11-12, 14-15,
// 17-18 as signed decimals; month 1-12, day 1-31), read as UTC.
std::optional<int64_t> exif_date_to_unix(std::string_view text);

// Degrees + minutes / 60 + seconds / 3600 of three (numerator, denominator)
// pairs, negative when `ref` is exactly "S" or "W". Nothing for fewer than three.
std::optional<double> gps_decimal(std::span<const std::pair<uint32_t, uint32_t>> parts,
                                  std::optional<std::string_view> ref);

}  // namespace exif
