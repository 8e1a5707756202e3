// The model-file tools' tensors: rounding to 16-bit floats, the checkpoint
// reader on hand-made archives (views, shared storages and crafted indexes that
// must end in an error, never a read outside a storage), and the safetensors
// writer read back through the application's own reader.
#include "visual/clip_tensors.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "testkit.hpp"
#include "visual/clip_weights.hpp"

namespace {

namespace fs = std::filesystem;
using testkit::read;
using testkit::TempDir;
using testkit::write;

// Tests half-float rounding, checkpoint reading and safetensors writing on data built byte by
// byte. For the reader, le, str and ints encode single pickle values, tensor joins them into one
// tensor record, and index wraps the records into a dictionary. write_zip stores that text as
// data.pkl beside the raw storages, and clip::read_checkpoint then has to return tensors or an
// error. The expected offsets and sizes follow from these hand-set bytes, so a change to a helper
// shifts what several tests check.
float from_bits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

TEST(ClipTensors, RoundsToNearestEven) {
  const float inf = std::numeric_limits<float>::infinity();
  // The wanted values are bit patterns, so the sign of zero counts. Halves between 1 and 2 lie
  // 2^-10 apart: 1 + 3 * 2^-11 is midway between 0x3c01 and 0x3c02 and goes to the even 0x3c02.
  // Above 65504 the next step would be 65536, so 65520 is the tie.
  struct Case {
    float in;
    uint16_t want;
  } cases[] = {
      {0.0f, 0x0000},           {-0.0f, 0x8000},
      {1.0f, 0x3c00},           {-2.0f, 0xc000},
      {0.1f, 0x2e66},           {65504.0f, 0x7bff},
      {65519.0f, 0x7bff},       {65520.0f, 0x7c00},  // the tie above the largest half goes to infinity
      {1e6f, 0x7c00},           {-inf, 0xfc00},
      {1.0f + 0x1p-11f, 0x3c00},  // tie, down to the even neighbour
      {1.0f + 3 * 0x1p-11f, 0x3c02},  // tie, up to the even neighbour
      {0x1p-24f, 0x0001},       {0x1p-25f, 0x0000},  // half the smallest subnormal: tie to zero
      {3 * 0x1p-25f, 0x0002},   {0x1p-14f - 0x1p-25f, 0x0400},  // carries into the smallest normal
      {1e-10f, 0x0000},         {-1e-10f, 0x8000},
  };
  for (const auto& c : cases) EXPECT_EQ(clip::f32_to_f16(c.in), c.want) << c.in;
  // A negative NaN: sign and exponent must survive, and the fraction must not become zero, since
  // that would read as minus infinity.
  uint16_t nan = clip::f32_to_f16(from_bits(0xffc01234u));
  EXPECT_EQ(nan & 0xfc00u, 0xfc00u);
  EXPECT_NE(nan & 0x3ffu, 0u);
  EXPECT_EQ(clip::f32_to_f16(from_bits(0x7f800001u)) & 0x7c00u, 0x7c00u);  // a signalling NaN stays a NaN
  // The one fraction bit set here is among the 13 that a half has no room for. Plain truncation
  // would leave 0x7c00, which is infinity.
  EXPECT_NE(clip::f32_to_f16(from_bits(0x7f800001u)) & 0x3ffu, 0u);
}

TEST(ClipTensors, EveryHalfSurvivesTheRoundTrip) {
  std::vector<uint16_t> all(65536);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint16_t>(i);
  std::vector<float> wide(all.size());
  clip::widen_f16_scalar(all, wide);
  for (size_t i = 0; i < all.size(); ++i) {
    // Exponent bits all set with a non-zero fraction is a NaN; its payload may change on the way
    // back, so it is left out. Infinities, subnormals and both zeros are compared.
    bool is_nan = (i & 0x7c00u) == 0x7c00u && (i & 0x3ffu) != 0;
    if (!is_nan) {
      ASSERT_EQ(clip::f32_to_f16(wide[i]), all[i]) << std::hex << i;
    }
  }
}

// --- hand-made checkpoints --------------------------------------------------------

std::string le(uint64_t v, int n) {
  std::string s;
  // Lowest byte first: le(600, 4) gives 58 02 00 00 in hex. n may be at most 8, as a shift by 64
  // bits is undefined.
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return s;
}
// A pickle text value: X, a four-byte length, then the characters.
std::string str(std::string_view s) { return "X" + le(s.size(), 4) + std::string(s); }
std::string ints(const std::vector<int>& v) {
  std::string s = "(";
  // J takes a signed 32-bit number, so a stride of -1 goes through the cast as ff ff ff ff and
  // reads back as -1. An empty list leaves just the mark and t, an empty tuple.
  for (int x : v) s += "J" + le(static_cast<uint32_t>(x), 4);
  return s + "t";
}
// One `_rebuild_tensor_v2` call as torch.save writes it.
std::string tensor(std::string_view key, int numel, int offset, const std::vector<int>& shape,
                   const std::vector<int>& stride, std::string_view cls = "FloatStorage") {
  // Two marks open: the inner tuple (storage, class, key, cpu, element count) is closed by t, and
  // Q turns it into a storage reference. Offset, shape, stride, a false flag and an empty
  // OrderedDict follow; the last t closes the argument tuple and R makes the call.
  return "ctorch._utils\n_rebuild_tensor_v2\n((" + str("storage") + "ctorch\n" + std::string(cls) + "\n" + str(key) +
         str("cpu") + "J" + le(static_cast<uint32_t>(numel), 4) + "tQ" + "J" + le(static_cast<uint32_t>(offset), 4) +
         ints(shape) + ints(stride) + "\x89" + "ccollections\nOrderedDict\n)RtR";
}
std::string index(const std::vector<std::pair<std::string, std::string>>& entries) {
  // The literal is split after \x02 because a hex escape would swallow the c that follows as
  // another digit. The bytes give the protocol number, an empty OrderedDict, a memo entry and the
  // mark that the closing u collects its pairs from.
  std::string s = "\x80\x02" "ccollections\nOrderedDict\n)Rq\x01(";
  for (const auto& [name, t] : entries) s += str(name) + t;
  return s + "u.";
}

// A failed ASSERT returns from this helper only, not from the calling test.
void write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  // Truncating lets the damaged-byte test write the same path again and again without older
  // entries remaining.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, bytes] : entries) {
    // With 0 as the last argument libzip neither copies nor frees the bytes. It reads them in
    // zip_close, so entries must live until then.
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE), 0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

std::string floats(std::initializer_list<float> v) {
  std::string s(v.size() * 4, '\0');
  std::memcpy(s.data(), std::data(v), s.size());
  return s;
}

std::vector<float> as_floats(const clip::HostTensor& t) {
  // The data has to be whole four-byte floats. Copying the bytes avoids reading them through a
  // float pointer.
  std::vector<float> v(t.data.size() / 4);
  std::memcpy(v.data(), t.data.data(), t.data.size());
  return v;
}

TEST(ClipTensors, ReadsViewsOfSharedStorages) {
  TempDir tmp;
  fs::path ckpt = tmp / "m.bin";
  // Storage 0: a 2 × 3 matrix; "t" is its transpose, "row" its second row.
  write_zip(ckpt, {{"m/data.pkl", index({{"w", tensor("0", 6, 0, {2, 3}, {3, 1})},
                                          {"t", tensor("0", 6, 0, {3, 2}, {1, 3})},
                                          {"row", tensor("0", 6, 3, {3}, {1})},
                                          {"scalar", tensor("1", 1, 0, {}, {})},
                                          {"ids", tensor("2", 2, 0, {2}, {1}, "LongStorage")}})},
                   {"m/data/0", floats({1, 2, 3, 4, 5, 6})},
                   {"m/data/1", floats({2.5f})},
                   {"m/data/2", le(7, 8) + le(static_cast<uint64_t>(-1), 8)}});
  auto read = clip::read_checkpoint(ckpt);
  ASSERT_TRUE(read) << read.error();
  // Asserted before the lookups by position, which also rely on the tensors coming back in index
  // order.
  ASSERT_EQ(read->size(), 5u);
  EXPECT_EQ((*read)[0].name, "w");
  EXPECT_EQ(as_floats((*read)[0].tensor), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ((*read)[1].tensor.shape, (std::vector<int64_t>{3, 2}));
  // Element (i, j) sits at offset + i * 1 + j * 3, so the storage is visited as 0, 3, 1, 4, 2, 5
  // and comes out packed in row order.
  EXPECT_EQ(as_floats((*read)[1].tensor), (std::vector<float>{1, 4, 2, 5, 3, 6}));
  EXPECT_EQ(as_floats((*read)[2].tensor), (std::vector<float>{4, 5, 6}));
  // An empty shape is a single value, not an empty tensor.
  EXPECT_TRUE((*read)[3].tensor.shape.empty());
  EXPECT_EQ(as_floats((*read)[3].tensor), (std::vector<float>{2.5f}));
  EXPECT_EQ((*read)[4].tensor.dtype, "I64");
  int64_t ids[2];
  std::memcpy(ids, (*read)[4].tensor.data.data(), 16);
  EXPECT_EQ(ids[0], 7);
  EXPECT_EQ(ids[1], -1);
}

TEST(ClipTensors, CraftedCheckpointsEndInAnError) {
  // Elements 0 to 5, 24 bytes. Shape {2, 2} with stride {5, 1} visits 0, 1, 5 and 6, one past the
  // end; the negative stride would visit 5 and 4, inside the storage, and is refused all the same.
  const std::string six = floats({1, 2, 3, 4, 5, 6});
  struct Case {
    const char* what;
    std::string pkl;
    std::vector<std::pair<std::string, std::string>> extra;
    // Only a part of the message, searched for in the whole error. In the deep nesting case each
    // \x85 wraps the value in one more tuple, so code that recursed per level could run out of
    // stack.
    const char* error;
  } cases[] = {
      {"shape past the storage", index({{"w", tensor("0", 6, 0, {3, 3}, {3, 1})}}), {}, "shape larger than"},
      {"offset past the storage", index({{"w", tensor("0", 6, 5, {2}, {1})}}), {}, "reaches element 6"},
      {"stride past the storage", index({{"w", tensor("0", 6, 0, {2, 2}, {5, 1})}}), {}, "reaches element 6"},
      {"negative stride", index({{"w", tensor("0", 6, 5, {2}, {-1})}}), {}, "negative"},
      {"storage claims more than its entry", index({{"w", tensor("0", 600, 0, {600}, {1})}}), {}, "holds 24 bytes"},
      {"missing storage entry", index({{"w", tensor("9", 6, 0, {6}, {1})}}), {}, "no storage entry m/data/9"},
      {"storage key naming a path", index({{"w", tensor("../x", 6, 0, {6}, {1})}}), {}, "storage key"},
      {"code execution", "\x80\x02" "cos\nsystem\n" + str("true") + "\x85R.", {}, "global os system"},
      {"unknown opcode", "\x80\x02" "ccollections\nOrderedDict\n)R" + str("w") + "V1\n" + "s.", {}, "opcode 0x56"},
      {"truncated index", index({{"w", tensor("0", 6, 0, {6}, {1})}}).substr(0, 60), {}, "pickle:"},
      {"empty stack", "\x80\x02s.", {}, "pickle:"},
      {"index not a dictionary", "\x80\x02]q\x01.", {}, "not a dictionary"},
      {"values nested a million deep", "\x80\x02]" + std::string(1000000, '\x85') + ".", {}, "not a dictionary"},
      {"value not a tensor", "\x80\x02}q\x01" + str("w") + "K\x01s.", {}, "tensor w: not a tensor"},
      {"unknown storage type", index({{"w", tensor("0", 6, 0, {6}, {1}, "ComplexFloatStorage")}}), {}, "not allowed"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    std::vector<std::pair<std::string, std::string>> entries = {{"m/data.pkl", c.pkl}, {"m/data/0", six}};
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    write_zip(tmp / "m.bin", entries);
    auto read = clip::read_checkpoint(tmp / "m.bin");
    ASSERT_FALSE(read) << c.what;
    EXPECT_NE(read.error().find(c.error), std::string::npos) << c.what << ": " << read.error();
  }
  TempDir tmp;
  write(tmp / "plain.bin", "not a zip at all");
  EXPECT_FALSE(clip::read_checkpoint(tmp / "plain.bin"));
  // A proper zip this time, so the reader gets as far as looking for the index.
  write_zip(tmp / "nopkl.bin", {{"m/data/0", six}});
  auto none = clip::read_checkpoint(tmp / "nopkl.bin");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no data.pkl in the archive");
}

// Every byte of a valid index replaced in turn: each read ends in a tensor
// table or an error (the sanitizer build runs this too).
TEST(ClipTensors, EveryDamagedIndexByteIsSurvived) {
  // The lengths and numbers inside are binary, so the damage also hits sizes, offsets and strides,
  // not just opcodes and names.
  const std::string good = index({{"w", tensor("0", 6, 0, {2, 3}, {3, 1})}, {"t", tensor("0", 6, 0, {3, 2}, {1, 3})}});
  TempDir tmp;
  size_t refused = 0;
  for (size_t i = 0; i < good.size(); ++i) {
    // Zero, all bits set, and the next value up. Where the byte is already zero the first choice
    // changes nothing, so some reads rightly succeed.
    for (char c : {'\0', '\xff', static_cast<char>(good[i] + 1)}) {
      std::string pkl = good;
      pkl[i] = c;
      write_zip(tmp / "m.bin", {{"m/data.pkl", pkl}, {"m/data/0", floats({1, 2, 3, 4, 5, 6})}});
      auto read = clip::read_checkpoint(tmp / "m.bin");
      if (!read) {
        ++refused;
        continue;
      }
      // The storage holds six floats, and neither tensor covers more than that, so damage must not
      // yield a larger one.
      for (const auto& t : *read) EXPECT_LE(t.tensor.data.size(), 24u);
    }
  }
  // There are three reads per byte, so more than a third must be refused; otherwise the damage
  // would hardly be reaching the reader.
  EXPECT_GT(refused, good.size());
}

TEST(ClipTensors, WrittenFileReadsBackThroughTheWeightsReader) {
  TempDir tmp;
  std::map<std::string, clip::HostTensor> table;
  clip::HostTensor w{"F32", {2, 2}, {}};
  w.data.resize(16);
  // Each value is exact as a half, 65504 being the largest, so the comparison after the round trip
  // can be exact.
  float vals[4] = {1.5f, -2.0f, 0.25f, 65504.0f};
  std::memcpy(w.data.data(), vals, 16);
  table["b.weight"] = clip::to_f16(w);
  table["a.ids"] = clip::HostTensor{"I64", {1, 3}, std::vector<std::byte>(24, std::byte{1})};
  table["scale"] = clip::HostTensor{"F32", {}, std::vector<std::byte>(4)};
  fs::path out = tmp / "out.safetensors";
  ASSERT_TRUE(clip::write_safetensors(out, table));

  std::string bytes = read(out);
  uint64_t n = 0;
  // The file starts with the header length, lowest byte first, so the loop runs from the highest
  // byte down. The cast keeps bytes above 127 from being sign-extended.
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<uint8_t>(bytes[static_cast<size_t>(i)]);
  // With the eight-byte length in front, a header length divisible by 8 puts the tensor data on an
  // eight-byte boundary.
  EXPECT_EQ(n % 8, 0u);
  std::string header = bytes.substr(8, n);
  EXPECT_EQ(header.find("__metadata__"), std::string::npos);
  EXPECT_EQ(header.substr(0, 7), "{\"a.ids");
  // No gaps between tensors: 24 bytes for three I64, 8 for four F16 and 4 for the single F32.
  EXPECT_EQ(bytes.size(), 8 + n + 24 + 8 + 4);

  auto file = clip::WeightsFile::open(out);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->find("b.weight")->dtype, "F16");
  EXPECT_EQ(file->find("a.ids")->shape, (std::vector<int64_t>{1, 3}));
  EXPECT_TRUE(file->find("scale")->shape.empty());
  auto back = file->read_floats("b.weight");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::vector<float>{1.5f, -2.0f, 0.25f, 65504.0f}));

  // A folder that is not there: an error, and no file left behind.
  auto missing = clip::write_safetensors(tmp / "nope" / "out.safetensors", table);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos);
}

}  // namespace
