// The weights file reader: half-float widening and the header checks that keep a
// damaged download from reading past the mapped file.
#include "visual/clip_weights.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "testkit.hpp"

namespace {

using clip::WeightsFile;

// Writes the lowest byte first by shifting, whatever the byte order of the machine: 1000 = 0x3e8
// becomes e8 03 and six zero bytes.
std::string u64le(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// A safetensors file from a header text and its data bytes.
std::string safetensors(const std::string& header, const std::string& data) {
  // The length counts the header text alone. The data_offsets in the header are counted from the
  // first data byte, not from the start of the file.
  return u64le(header.size()) + header + data;
}

// Comparing bits tells apart what == cannot: -0.0f equals 0.0f as a number, and a NaN never equals
// itself.
uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

TEST(ClipWeights, WidenedHalvesAreExactOnEveryValue) {
  std::vector<uint16_t> all(65536);
  // Each index is its own half-float pattern, so slow[0x3c00] below is the widened value of
  // 0x3c00.
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint16_t>(i);
  std::vector<float> fast(all.size()), slow(all.size());
  clip::widen_f16(all, fast);
  clip::widen_f16_scalar(all, slow);
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(bits(fast[i]), bits(slow[i])) << "half 0x" << std::hex << i;

  struct Case {
    uint16_t half;
    float value;
  };
  // Worked out by hand: 0x3555 has exponent field 13 and fraction 341, so it is (1 + 341/1024) *
  // 2^-2 = 0.333251953125. The pair 0x03ff and 0x0400 sits on either side of the border between
  // subnormal and normal halves.
  const Case cases[] = {
      {0x3c00, 1.0f},
      {0xc000, -2.0f},
      {0x3555, 0.333251953125f},
      {0x7bff, 65504.0f},
      {0x0001, std::ldexp(1.0f, -24)},
      {0x03ff, std::ldexp(1023.0f, -24)},
      {0x0400, std::ldexp(1.0f, -14)},
      {0x8000, -0.0f},
      {0x7c00, std::numeric_limits<float>::infinity()},
  };
  // Checking the scalar results is enough, since the loop above has shown the other path to agree
  // with them bit for bit.
  for (const auto& c : cases) EXPECT_EQ(bits(slow[c.half]), bits(c.value)) << "half 0x" << std::hex << c.half;
  EXPECT_TRUE(std::isnan(slow[0x7e00]));
}

TEST(ClipWeights, ReadsFloatTensorsOfBothWidths) {
  testkit::TempDir tmp;
  std::string data;
  uint16_t halves[] = {0x3c00, 0xc000};
  float floats[] = {0.5f, -3.25f, 7.0f};
  data.append(reinterpret_cast<char*>(halves), sizeof halves);
  data.append(reinterpret_cast<char*>(floats), sizeof floats);
  data.append(u64le(42));
  // The offsets follow the order of the appends: 2 halves in bytes 0 to 4, 3 floats in 4 to 16 and
  // one 64-bit integer in 16 to 24. The __metadata__ entry describes no tensor and must not be
  // read as one.
  nlohmann::json h = {
      {"__metadata__", {{"format", "pt"}}},
      {"h", {{"dtype", "F16"}, {"shape", {2}}, {"data_offsets", {0, 4}}}},
      {"f", {{"dtype", "F32"}, {"shape", {1, 3}}, {"data_offsets", {4, 16}}}},
      {"ids", {{"dtype", "I64"}, {"shape", {1}}, {"data_offsets", {16, 24}}}},
  };
  testkit::write(tmp / "w.safetensors", safetensors(h.dump(), data));
  auto file = WeightsFile::open(tmp / "w.safetensors");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->read_floats("h").value(), (std::vector<float>{1.0f, -2.0f}));
  EXPECT_EQ(file->read_floats("f").value(), (std::vector<float>{0.5f, -3.25f, 7.0f}));
  EXPECT_EQ(file->find("f")->shape, (std::vector<int64_t>{1, 3}));
  // An integer tensor does not stop the file from opening; it is refused only when its values are
  // asked for as floats.
  EXPECT_EQ(file->read_floats("ids").error(), "tensor ids has type I64, not a float type");
  EXPECT_EQ(file->read_floats("nope").error(), "missing tensor nope");
}

TEST(ClipWeights, DamagedHeadersAreRefusedBeforeAnyRead) {
  const std::string data(16, '\0');
  // Builds a header with a single tensor t. The arguments are JSON values, so a case can pass
  // negative numbers or sizes near the 64-bit limit unchanged.
  auto entry = [](nlohmann::json dtype, nlohmann::json shape, nlohmann::json offsets) {
    return nlohmann::json{{"t", {{"dtype", dtype}, {"shape", shape}, {"data_offsets", offsets}}}}.dump();
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // Each case isolates one check against 16 data bytes. Eight F32 values do need 32 bytes, so only
  // the file's size can refuse that range, while four need 16 and the stated range has 8. The
  // overflowing shape has 2^80 elements, which would wrap to 0 in 64 bits and pass for small.
  const Case cases[] = {
      {"shorter than a length", "abc", "file too short for a header"},
      {"length zero", u64le(0) + data, "header length 0 out of range"},
      {"length past the file", u64le(1000) + "{}", "header length 1000 out of range"},
      {"length past the sanity limit", u64le(1ull << 40) + data, "header length 1099511627776 out of range"},
      {"header not JSON", safetensors("{\"t\":", data), "header is not valid JSON"},
      {"header a list", safetensors("[]", data), "header is not valid JSON"},
      {"range past the data", safetensors(entry("F32", {8}, {0, 32}), data), "tensor t: byte range outside the file"},
      {"range reversed", safetensors(entry("F32", {0}, {8, 4}), data), "tensor t: byte range outside the file"},
      {"range shorter than the shape", safetensors(entry("F32", {4}, {0, 8}), data),
       "tensor t: byte range does not match its shape"},
      {"shape overflowing", safetensors(entry("F16", {1ull << 40, 1ull << 40}, {0, 16}), data),
       "tensor t: shape larger than the file"},
      {"negative dimension", safetensors(entry("F32", {-1}, {0, 4}), data),
       "tensor t: shape holds a value that is not a size"},
      {"negative offset", safetensors(entry("F32", {1}, {-4, 0}), data), "tensor t: no byte range"},
      {"unknown type", safetensors(entry("Q4", {1}, {0, 1}), data), "tensor t: unknown type Q4"},
      {"entry without type", safetensors(R"({"t":{"shape":[1],"data_offsets":[0,4]}})", data), "tensor t: no type"},
  };
  testkit::TempDir tmp;
  for (const auto& c : cases) {
    testkit::write(tmp / "w", c.bytes);
    auto file = WeightsFile::open(tmp / "w");
    ASSERT_FALSE(file) << c.name;
    // The whole message is compared, so a case refused by a different check than the intended one
    // fails too.
    EXPECT_EQ(file.error(), c.error) << c.name;
  }
  auto missing = WeightsFile::open(tmp / "absent");
  ASSERT_FALSE(missing);
  // Only the system's part of the message is checked, as it is the reason a user needs to see.
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
}

}  // namespace
