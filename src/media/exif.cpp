// Reading EXIF facts with exiv2. Only the primary image's directories are read
// (IFD0, its Exif and GPS directories); fields of the embedded thumbnail (IFD1)
// never reach a fact. exiv2's headers stay in this one file.
//
// HEIF files whose item locations exiv2 0.27 misreads (libheif's own output, with
// a grid image in `idat`) have their EXIF item taken out with libheif and
// handed to exiv2's TIFF parser instead.
#include "media/exif.hpp"

#include <charconv>
#include <cmath>
#include <mutex>
#include <system_error>
#include <vector>

#include <exiv2/exiv2.hpp>
#include <fmt/format.h>
#include <libheif/heif.h>
#include <nlohmann/json.hpp>

#include "store/sidecar.hpp"

namespace exif {

namespace {

// `extract` calls this before any parsing. A thread that arrives during the set-up waits in
// `call_once`, so none gets to the parsers half-initialised.
void init_exiv2() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The XMP toolkit must be set up once before threads parse files at once.
    Exiv2::XmpParser::initialize();
    // BMFF support is off by default in exiv2 0.27. Without this call `extract` would have to
    // leave HEIF and AVIF files to the libheif path.
    Exiv2::enableBMFF(true);
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
  });
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The output is pure printable ASCII, so the JSON dump in `extract` cannot throw on invalid UTF-8.
// The loop reads bytes as unsigned, so UTF-8 "é" (0xC3 0xA9) falls into the last branch and
// becomes \xc3\xa9.
void escape_into(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c >= 0x20 && c <= 0x7e) {
      out += char(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
}

// The strings of an ASCII field: split at NUL, a final terminator dropped.
std::vector<std::string_view> ascii_strings(std::string_view raw) {
  // The parts are views into `raw`, which must outlive them.
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t nul = raw.find('\0', start);
    if (nul == std::string_view::npos) {
      parts.push_back(raw.substr(start));
      break;
    }
    parts.push_back(raw.substr(start, nul - start));
    start = nul + 1;
  }
  // Only one empty tail is dropped: "A\0" gives {A}, while "A\0\0" gives {A, empty}. Empty input
  // gives no parts at all.
  if (!parts.empty() && parts.back().empty()) parts.pop_back();
  return parts;
}

using Data = Exiv2::ExifData;

// The result points into `d` and is valid only while that entry stays there.
const Exiv2::Exifdatum* find(const Data& d, const char* key) {
  auto it = d.findKey(Exiv2::ExifKey(key));
  if (it == d.end()) return nullptr;
  return &*it;
}

// Keeps the embedded NULs that `ascii_strings` splits on. The byte order passed to `copy` has no
// effect on ASCII values, the only type the callers use this for.
std::string raw_bytes(const Exiv2::Exifdatum& md) {
  std::string raw(size_t(md.size()), '\0');
  if (!raw.empty()) md.copy(reinterpret_cast<Exiv2::byte*>(raw.data()), Exiv2::littleEndian);
  return raw;
}

// ASCII fields are quoted string by string in `field_str`; other types use exiv2's own text form,
// escaped here. Both end in `tidy`, so a field of blanks counts as absent.
std::optional<std::string> text_fact(const Data& d, const char* key) {
  const auto* md = find(d, key);
  if (!md) return std::nullopt;
  if (md->typeId() == Exiv2::asciiString) return field_str(raw_bytes(*md));
  std::string out;
  escape_into(out, md->toString());
  return tidy(out);
}

bool is_rational(const Exiv2::Exifdatum& md) {
  return md.typeId() == Exiv2::unsignedRational || md.typeId() == Exiv2::signedRational;
}

std::optional<std::string> exposure_fact(const Data& d) {
  const auto* md = find(d, "Exif.Photo.ExposureTime");
  if (!md || !is_rational(*md) || md->count() < 1) return std::nullopt;
  auto r = md->toRational(0);
  // `toRational` returns signed parts, so an unsigned value above 2^31 - 1 arrives negative. The
  // cast to uint32_t restores it: -1 becomes 4294967295 again.
  double num = md->typeId() == Exiv2::unsignedRational ? double(uint32_t(r.first)) : double(r.first);
  double den = md->typeId() == Exiv2::unsignedRational ? double(uint32_t(r.second)) : double(r.second);
  if (den == 0) return std::nullopt;
  // One second or longer is written as a plain number: 10/4 gives "2.5". Shorter times become a
  // fraction below: 10/2500 gives "1/250".
  if (num >= den) return tidy(decimal(num / den));
  // Zero has to leave here, because the next line divides by `num`.
  if (num == 0) return tidy(decimal(0));
  return tidy("1/" + decimal(den / num));
}

// Values are joined with ", ", and a single zero denominator discards the whole list rather than
// leaving a gap. An f-number of 28/10 gives "2.8".
std::optional<std::string> rational_list_fact(const Data& d, const char* key, bool unknown_marker) {
  const auto* md = find(d, key);
  if (!md || !is_rational(*md) || md->count() < 1) return std::nullopt;
  std::string out;
  for (long i = 0; i < md->count(); ++i) {
    auto r = md->toRational(i);
    bool u = md->typeId() == Exiv2::unsignedRational;
    double num = u ? double(uint32_t(r.first)) : double(r.first);
    double den = u ? double(uint32_t(r.second)) : double(r.second);
    if (i > 0) out += ", ";
    // Tested before the division, which would otherwise turn this denominator into a tiny but
    // plausible number. Only the f-number asks for the marker.
    if (unknown_marker && u && uint32_t(r.second) == 0xFFFFFFFFu) {
      out += "unknown";
    } else if (den == 0) {
      return std::nullopt;
    } else {
      out += decimal(num / den);
    }
  }
  return tidy(out);
}

std::optional<std::string> iso_fact(const Data& d) {
  const auto* md = find(d, "Exif.Photo.ISOSpeedRatings");
  if (!md || md->count() < 1) return std::nullopt;
  std::string out;
  for (long i = 0; i < md->count(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(md->toLong(i));
  }
  return tidy(out);
}

std::optional<double> coordinate(const Data& d, const char* key, const char* ref_key) {
  const auto* md = find(d, key);
  // Degrees, minutes and seconds must all be present as unsigned rationals; further values are
  // collected but `gps_decimal` reads only the first three.
  if (!md || md->typeId() != Exiv2::unsignedRational || md->count() < 3) return std::nullopt;
  std::vector<std::pair<uint32_t, uint32_t>> parts;
  for (long i = 0; i < md->count(); ++i) {
    auto r = md->toRational(i);
    parts.emplace_back(uint32_t(r.first), uint32_t(r.second));
  }
  // Going through `text_fact` strips the terminator and padding, so a stored "S\0" matches the
  // exact comparison in `gps_decimal`.
  auto ref = text_fact(d, ref_key);
  return gps_decimal(parts, ref ? std::optional<std::string_view>(*ref) : std::nullopt);
}

// A BMFF file starts with a four-byte box size followed by the type "ftyp". A file that cannot be
// opened or is shorter than 12 bytes counts as something else.
bool looks_like_bmff(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char head[12] = {};
  size_t n = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  return n == sizeof head && std::string_view(head + 4, 4) == "ftyp";
}

// The primary image's EXIF item of a HEIF/AVIF file, decoded into `out`.
void heif_exif(const std::filesystem::path& path, Data& out) {
  heif_context* ctx = heif_context_alloc();
  if (!ctx) return;
  heif_image_handle* handle = nullptr;
  // Each step runs only if the one before succeeded; on any failure `out` stays as it was and the
  // context is still freed.
  if (heif_context_read_from_file(ctx, path.c_str(), nullptr).code == heif_error_Ok &&
      heif_context_get_primary_image_handle(ctx, &handle).code == heif_error_Ok) {
    heif_item_id id = 0;
    // Room for one ID is given, so at most one EXIF item is read.
    if (heif_image_handle_get_list_of_metadata_block_IDs(handle, "Exif", &id, 1) == 1) {
      size_t size = heif_image_handle_get_metadata_size(handle, id);
      std::vector<uint8_t> block(size);
      // More than 4 bytes are needed so that the offset can be read and `size - 4` below cannot
      // wrap around.
      if (size > 4 && heif_image_handle_get_metadata(handle, id, block.data()).code == heif_error_Ok) {
        // The item starts with the offset of the TIFF header after these 4 bytes.
        uint32_t skip = uint32_t(block[0]) << 24 | uint32_t(block[1]) << 16 | uint32_t(block[2]) << 8 | block[3];
        // Leaves at least one byte for the parser. With size 100 and skip 6, the TIFF data starts
        // at byte 10 and is 90 bytes long.
        if (skip < size - 4) {
          const uint8_t* tiff = block.data() + 4 + skip;
          Exiv2::ExifParser::decode(out, tiff, uint32_t(size - 4 - skip));
        }
      }
    }
    heif_image_handle_release(handle);
  }
  heif_context_free(ctx);
}

nlohmann::ordered_json json_or_null(const std::optional<std::string>& s) {
  return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}
// JSON has no infinity or NaN, which `gps_decimal` yields for a zero denominator, so those become
// null too.
nlohmann::ordered_json json_or_null(const std::optional<double>& v) {
  return v && std::isfinite(*v) ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// Quotes go first because `field_str` puts them outside any padding: "Canon " in quotes loses the
// quotes, then the space. The other order would keep the padding.
std::optional<std::string> tidy(std::string_view t) {
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Only the outermost quotes are lost in `tidy`, so the two strings A and B come out as A", "B.
std::optional<std::string> field_str(std::string_view raw) {
  std::string out;
  bool first = true;
  for (auto s : ascii_strings(raw)) {
    if (!first) out += ", ";
    first = false;
    out += '"';
    escape_into(out, s);
    out += '"';
  }
  return tidy(out);
}

std::string decimal(double v) {
  // Large enough for fixed notation at both ends of the range: the largest double has 309 digits,
  // and the smallest ones need over 300 decimal places.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf, r.ptr);
}

std::optional<std::string> date_str(std::string_view raw) {
  auto parts = ascii_strings(raw);
  if (parts.empty()) return std::nullopt;
  std::string_view s = parts.front();
  // An empty first string is not blank in this sense; it falls through to `field_str` instead of
  // giving "unknown".
  bool blank = !s.empty();
  for (char c : s) blank = blank && (c == ' ' || c == ':');
  if (blank) return std::string("unknown");
  auto digits = [&](size_t from, size_t n) {
    for (size_t i = from; i < from + n; ++i)
      if (s[i] < '0' || s[i] > '9') return false;
    return true;
  };
  // The length test comes first, as it keeps all the indexing within `s`. Only digits and
  // separators are checked, and text after byte 19 is ignored: "2024:05:03 14:07:09" becomes
  // "2024-05-03 14:07:09".
  if (s.size() >= 19 && s[4] == ':' && s[7] == ':' && s[10] == ' ' && s[13] == ':' && s[16] == ':' &&
      digits(0, 4) && digits(5, 2) && digits(8, 2) && digits(11, 2) && digits(14, 2) && digits(17, 2)) {
    return fmt::format("{}-{}-{} {}:{}:{}", s.substr(0, 4), s.substr(5, 2), s.substr(8, 2), s.substr(11, 2),
                       s.substr(14, 2), s.substr(17, 2));
  }
  return field_str(raw);
}

std::optional<int64_t> exif_date_to_unix(std::string_view t) {
  // Also turns away the "unknown" of `date_str`, and keeps every `substr` below in range.
  if (t.size() < 19) return std::nullopt;
  auto num = [&](size_t from, size_t n) -> std::optional<int64_t> {
    std::string_view s = t.substr(from, n);
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      neg = s[0] == '-';
      s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    int64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      // Fields are at most four characters long, so this cannot overflow.
      v = v * 10 + (c - '0');
    }
    return neg ? -v : v;
  };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31) return std::nullopt;
  // For 1970-01-02 00:00:01 this is 1 * 86400 + 1 = 86401.
  return sidecar::days_from_civil(*y, *mo, *d) * 86400 + *h * 3600 + *mi * 60 + *s;
}

std::optional<double> gps_decimal(std::span<const std::pair<uint32_t, uint32_t>> parts,
                                  std::optional<std::string_view> ref) {
  if (parts.size() < 3) return std::nullopt;
  // Dividing as doubles means a zero denominator gives infinity or NaN instead of a crash.
  auto val = [](std::pair<uint32_t, uint32_t> p) { return double(p.first) / double(p.second); };
  // 47/1, 30/1, 36/1 gives 47 + 0.5 + 0.01 = 47.51, or -47.51 with "S".
  double v = val(parts[0]) + val(parts[1]) / 60.0 + val(parts[2]) / 3600.0;
  if (ref && (*ref == "S" || *ref == "W")) v = -v;
  return v;
}

std::optional<Facts> extract(const std::filesystem::path& path) {
  std::error_code ec;
  // Refuses FIFOs and devices before anything opens them, and the empty path `backfill` passes for
  // a rejected row. The `ec` overload does not throw, which matters outside the `try`.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  init_exiv2();
  try {
    Data d;
    // Has its own handler so that a file exiv2 fails on can still reach the libheif fallback.
    try {
      auto image = Exiv2::ImageFactory::open(path.string());
      if (image.get()) {
        image->readMetadata();
        d = image->exifData();
      }
    } catch (const std::exception&) {
      // Drops anything half-read, since the fallback runs only when `d` is empty.
      d.clear();
    }
    if (d.empty() && looks_like_bmff(path)) heif_exif(path, d);
    if (d.empty()) return std::nullopt;

    auto make = text_fact(d, "Exif.Image.Make");
    auto model = text_fact(d, "Exif.Image.Model");
    auto lens = text_fact(d, "Exif.Photo.LensModel");
    std::optional<std::string> taken_str;
    if (const auto* md = find(d, "Exif.Photo.DateTimeOriginal")) {
      taken_str = md->typeId() == Exiv2::asciiString ? date_str(raw_bytes(*md)) : text_fact(d, "Exif.Photo.DateTimeOriginal");
      if (taken_str) taken_str = tidy(*taken_str);
    }
    // A date text such as "unknown" is kept in `taken_str` while `taken` stays empty.
    auto taken = taken_str ? exif_date_to_unix(*taken_str) : std::nullopt;
    auto lat = coordinate(d, "Exif.GPSInfo.GPSLatitude", "Exif.GPSInfo.GPSLatitudeRef");
    auto lon = coordinate(d, "Exif.GPSInfo.GPSLongitude", "Exif.GPSInfo.GPSLongitudeRef");
    // Lens, longitude or an unparsable date text alone is not enough to produce facts.
    if (!make && !model && !taken && !lat) return std::nullopt;

    // `ordered_json` keeps insertion order, so the order of these assignments is the key order of
    // the stored text.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["exposure"] = json_or_null(exposure_fact(d));
    j["f_number"] = json_or_null(rational_list_fact(d, "Exif.Photo.FNumber", true));
    j["focal"] = json_or_null(rational_list_fact(d, "Exif.Photo.FocalLength", false));
    j["iso"] = json_or_null(iso_fact(d));
    j["lat"] = json_or_null(lat);
    j["lens"] = json_or_null(lens);
    j["lon"] = json_or_null(lon);
    j["make"] = json_or_null(make);
    j["model"] = json_or_null(model);
    j["taken"] = taken ? nlohmann::ordered_json(*taken) : nlohmann::ordered_json(nullptr);
    j["taken_str"] = json_or_null(taken_str);
    return Facts{j.dump(), taken};
  } catch (const std::exception&) {
    // Exceptions from the field conversions or the JSON building also end as "no facts", so
    // callers need no handler for them.
    return std::nullopt;
  }
}

}  // namespace exif
