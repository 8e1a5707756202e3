/*
 * Images with known EXIF tags are written to a temporary folder, read back through exif::extract,
 * and the resulting JSON and capture time compared with fixed values. The Exif tests take that
 * whole path: a plain picture is saved, exiv2 commands set its tags, and extract either answers
 * facts or nothing. The ExifText tests need no files and hand strings and fractions straight to
 * the functions that clean a field, print a number, or turn a date or GPS triple into a value. The
 * tests share only the constant camera tags and their expected JSON, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "media/exif.hpp"
#include "picture_fixtures.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;

namespace {

// Commands in exiv2's modify syntax. The fractions are chosen to show two printed forms: 28/10
// must come out as the decimal 2.8, while 1/250 stays a fraction.
const std::vector<std::string> kCamera = {
    "set Exif.Image.Make Ascii Canon",
    "set Exif.Image.Model Ascii EOS 5D",
    "set Exif.Photo.DateTimeOriginal Ascii 2024:05:01 12:34:56",
    "set Exif.Photo.ExposureTime Rational 1/250",
    "set Exif.Photo.FNumber Rational 28/10",
    "set Exif.Photo.ISOSpeedRatings Short 100",
    "set Exif.Photo.FocalLength Rational 50/1",
};

// Compared as text, so key order (alphabetical), the quoting of numbers and the explicit nulls all
// count. The capture time reads the clock as UTC: 1714521600 for midnight of 2024-05-01 plus 45296
// seconds for 12:34:56 gives 1714566896.
constexpr const char* kCameraJson =
    R"({"exposure":"1/250","f_number":"2.8","focal":"50","iso":"100","lat":null,"lens":null,"lon":null,)"
    R"("make":"Canon","model":"EOS 5D","taken":1714566896,"taken_str":"2024-05-01 12:34:56"})";

// Saves a fresh picture on each call, so reusing a name does not carry over the tags of an earlier
// case. An empty tag list leaves the file as saved.
fs::path jpeg_with(const testkit::TempDir& tmp, const std::string& name, const std::vector<std::string>& tags) {
  auto p = fixtures::save(fixtures::solid(32, 24, {90, 90, 90}), tmp / name);
  if (!tags.empty()) fixtures::exiv2_set(p, tags);
  return p;
}

}  // namespace

TEST(Exif, CameraFactsInFixedForm) {
  testkit::TempDir tmp;
  auto facts = exif::extract(jpeg_with(tmp, "cam.jpg", kCamera));
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->json, kCameraJson);
  // The capture time is also handed out as a number beside the JSON, and the two must agree.
  EXPECT_EQ(facts->taken, 1714566896);
}

// The same facts come out of every container the reader knows: PNG, WebP and
// TIFF written by exiv2, HEIC and AVIF (ISO base media) carrying the block that
// libvips copied from the JPEG.
TEST(Exif, EveryContainer) {
  testkit::TempDir tmp;
  auto src = jpeg_with(tmp, "cam.jpg", kCamera);
  for (const char* ext : {"png", "webp", "tif", "heic", "avif"}) {
    fs::path out = tmp / (std::string("copy.") + ext);
    if (std::string(ext) == "png" || std::string(ext) == "webp" || std::string(ext) == "tif") {
      // Saved with metadata stripped, so the tags set on the next line are the only ones that
      // extract can find.
      fixtures::save(fixtures::solid(32, 24, {90, 90, 90}), out, "[strip]");
      fixtures::exiv2_set(out, kCamera);
    } else {
      // Opened anew from the JPEG for each format; libvips may read pixels only when saving, so
      // the source file has to stay in place until then.
      auto copy = fixtures::VImage::new_from_file(src.c_str());
      fixtures::save(copy, out);
    }
    auto facts = exif::extract(out);
    ASSERT_TRUE(facts) << ext;
    EXPECT_EQ(facts->json, kCameraJson) << ext;
  }
}

TEST(Exif, GpsSignAndPrecision) {
  testkit::TempDir tmp;
  // Expected coordinates are JSON text rather than doubles, which also pins their form: a whole
  // number of degrees prints as -2.0, and an absent coordinate as null.
  struct Case {
    std::vector<std::string> tags;
    std::string lat, lon;
  } cases[] = {
      {{"set Exif.GPSInfo.GPSLatitude Rational 48/1 51/1 30/1", "set Exif.GPSInfo.GPSLatitudeRef Ascii N"},
       "48.858333333333334", "null"},
      {{"set Exif.GPSInfo.GPSLatitude Rational 48/1 51/1 30/1", "set Exif.GPSInfo.GPSLatitudeRef Ascii S",
        "set Exif.GPSInfo.GPSLongitude Rational 2/1 0/1 0/1", "set Exif.GPSInfo.GPSLongitudeRef Ascii W"},
       "-48.858333333333334", "-2.0"},
      // Only "S" and "W" flip the sign; a longer reference leaves it positive.
      {{"set Exif.GPSInfo.GPSLatitude Rational 10/1 30/1 0/1", "set Exif.GPSInfo.GPSLatitudeRef Ascii South"},
       "10.5", "null"},
  };
  for (const auto& c : cases) {
    auto facts = exif::extract(jpeg_with(tmp, "gps.jpg", c.tags));
    ASSERT_TRUE(facts);
    auto j = nlohmann::json::parse(facts->json);
    EXPECT_EQ(j["lat"].dump(), c.lat);
    EXPECT_EQ(j["lon"].dump(), c.lon);
    // A latitude alone is enough to make an object; the facts that were not in the file are
    // present as null.
    EXPECT_TRUE(j["make"].is_null());
    EXPECT_FALSE(facts->taken);
  }
}

// Files that make no object: no EXIF at all, only a longitude, only lens facts,
// an unreadable path. A blank date makes "unknown" but no capture time.
TEST(Exif, AbsentFactsAndBlankDates) {
  testkit::TempDir tmp;
  EXPECT_FALSE(exif::extract(fixtures::save(fixtures::solid(8, 8, {1, 1, 1}), tmp / "plain.png")));
  EXPECT_FALSE(exif::extract(jpeg_with(tmp, "lon.jpg", {"set Exif.GPSInfo.GPSLongitude Rational 2/1 0/1 0/1"})));
  EXPECT_FALSE(exif::extract(jpeg_with(tmp, "lens.jpg", {"set Exif.Photo.LensModel Ascii 50mm",
                                                          "set Exif.Photo.FNumber Rational 18/10"})));
  EXPECT_FALSE(exif::extract(tmp / "missing.jpg"));
  // A directory gives no facts, just like a missing file.
  EXPECT_FALSE(exif::extract(tmp.path()));
  // The bytes begin like a JPEG with an EXIF segment, but text follows in place of a segment, so
  // the parser gets past the signature before it fails.
  testkit::write(tmp / "junk.jpg", "\xFF\xD8\xFF\xE1 not really");
  EXPECT_FALSE(exif::extract(tmp / "junk.jpg"));

  auto blank = exif::extract(jpeg_with(tmp, "blank.jpg", {"set Exif.Image.Make Ascii Nikon",
                                                          "set Exif.Photo.DateTimeOriginal Ascii \"                   \""}));
  ASSERT_TRUE(blank);
  auto j = nlohmann::json::parse(blank->json);
  EXPECT_EQ(j["taken_str"], "unknown");
  EXPECT_TRUE(j["taken"].is_null());
  EXPECT_FALSE(blank->taken);

  // Values off the usual form: the date already has dashes and a T, and is kept as it stands. An
  // exposure of 5/2 prints as 2.5, unlike 1/250 above, which stays a fraction.
  auto odd = exif::extract(jpeg_with(tmp, "odd.jpg", {"set Exif.Photo.DateTimeOriginal Ascii 2024-05-01T12:34:56",
                                                      "set Exif.Photo.ExposureTime Rational 5/2",
                                                      "set Exif.Photo.LensModel Ascii Prime 50mm"}));
  ASSERT_TRUE(odd);  // the date text still yields a capture time
  j = nlohmann::json::parse(odd->json);
  EXPECT_EQ(j["taken_str"], "2024-05-01T12:34:56");
  EXPECT_EQ(j["taken"], 1714566896);
  EXPECT_EQ(j["exposure"], "2.5");
  EXPECT_EQ(j["lens"], "Prime 50mm");
}

// A field's bytes are cut at NULs and the parts joined with a quote, comma, space and quote, so a
// NUL b reads a", "b. Backslashes and inner quotes are escaped, and bytes outside printable ASCII
// become \x and two hex digits. Spaces and quotes at the ends go; since escaping comes first, a
// closing quote leaves its backslash behind. A field with nothing left gives no value rather than
// an empty string.
TEST(ExifText, FieldForms) {
  struct Case {
    std::string raw;
    std::optional<std::string> want;
  } cases[] = {
      {std::string("Canon\0", 6), "Canon"},
      {"Canon", "Canon"},
      {std::string("  Canon  \0", 10), "Canon"},
      {std::string("a\0b\0", 4), "a\", \"b"},
      // Quotes at either end go, escaped or not: the fact reads as its maker wrote it.
      {"say \"hi\"", "say \\\"hi\\"},
      {"back\\slash", "back\\\\slash"},
      {"caf\xc3\xa9\t", "caf\\xc3\\xa9\\x09"},
      {"", std::nullopt},
      {std::string("\0", 1), std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(exif::field_str(c.raw), c.want) << c.raw;

  // Numbers print with the fewest digits that read back as the same double, with no trailing .0
  // and no exponent, even at 1e21.
  EXPECT_EQ(exif::decimal(2.0), "2");
  EXPECT_EQ(exif::decimal(2.5), "2.5");
  EXPECT_EQ(exif::decimal(1000.0 / 3.0), "333.3333333333333");
  EXPECT_EQ(exif::decimal(4.25), "4.25");
  EXPECT_EQ(exif::decimal(1e21), "1000000000000000000000");
  EXPECT_EQ(exif::decimal(0.0001), "0.0001");
}

// date_str only rewrites the colons of a full date and time; the bare date 2024:05:01 passes
// through unchanged. exif_date_to_unix then reads digits by position and ignores what separates
// them, so x works as well as a dash. Month and day are limited to 12 and 31, but hour 25 simply
// runs into the next day: 1714521600 + 90000. Times before 1970 are negative, so -1 is a real
// answer and failure needs the empty optional.
TEST(ExifText, Dates) {
  EXPECT_EQ(exif::date_str(std::string("2024:05:01 12:34:56\0", 20)), "2024-05-01 12:34:56");
  EXPECT_EQ(exif::date_str("    :  :     :  :  "), "unknown");
  EXPECT_EQ(exif::date_str("2024:05:01"), "2024:05:01");
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"2024-05-01 12:34:56", 1714566896},
      {"1970-01-01 00:00:00", 0},
      {"1969-12-31 23:59:59", -1},
      {"2024x05x01x12x34x56", 1714566896},
      {"2024-05-01 25:00:00", 1714521600 + 25 * 3600},  // no limit on the hour
      {"2024-13-01 00:00:00", std::nullopt},
      {"2024-00-01 00:00:00", std::nullopt},
      {"2024-05-32 00:00:00", std::nullopt},
      {"2024-05-01 12:34", std::nullopt},
      {"unknown", std::nullopt},
      {"20a4-05-01 12:34:56", std::nullopt},
      {"2024-+5-01 00:00:00", 1714521600},
  };
  for (const auto& c : cases) EXPECT_EQ(exif::exif_date_to_unix(c.text), c.want) << c.text;
}

// Degrees, minutes and seconds add up as 48 + 51/60 + 30/3600 = 48.8583. A missing reference
// counts as positive, and fewer than three parts give no value.
TEST(ExifText, GpsDecimal) {
  std::vector<std::pair<uint32_t, uint32_t>> p = {{48, 1}, {51, 1}, {30, 1}};
  EXPECT_DOUBLE_EQ(*exif::gps_decimal(p, "N"), 48.858333333333334);
  EXPECT_DOUBLE_EQ(*exif::gps_decimal(p, "S"), -48.858333333333334);
  EXPECT_DOUBLE_EQ(*exif::gps_decimal(p, std::nullopt), 48.858333333333334);
  EXPECT_FALSE(exif::gps_decimal(std::span(p).first(2), "N"));
}
