// The visual encoder end to end: vectors against the NumPy reference pass
// (tests/ref/clip_ref.py, in float64 on the same files) for the tiny and the
// full-size random model, the failure texts, and the model cell under threads.
#include "visual/clip.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "testkit.hpp"
#include "visual/clip_fixtures.hpp"
#include "visual/clip_model.hpp"

namespace {

namespace fs = std::filesystem;

// The build passes both roots in as compile definitions. The first is where clipfix::ref_script
// looks for the Python reference scripts, and clipfix::model_dir needs the two together to supply
// a model folder.
const fs::path kSource = CORVANE_SOURCE_DIR;
const fs::path kBuild = CORVANE_BINARY_DIR;
// Three values for each point of a 224 by 224 square, 150528 in all. encode_pixels refuses any
// other length, and EncodingErrors expects this very number in its message.
constexpr size_t kPixels = 3 * 224 * 224;

// One repeat has six words, so 25 of them give at least 150 ids, well past the 77 that
// clip::context_ids keeps. The closing words about the dog therefore lie beyond the cut, and the
// reference must cut in the same way for the vectors to agree.
std::string long_text() {
  std::string s;
  for (int i = 0; i < 25; ++i) s += "a photo of the red sofa, ";
  return s + "and at the very end a dog";
}

// Positions matter: the reference answers by index, and the thread test treats indices below
// kTexts.size() as texts and the next one as pixels. The empty string must still give a vector.
const std::vector<std::string> kTexts = {"", "cat", "a photo of a cat", long_text()};

std::vector<float> filled(float v) { return std::vector<float>(kPixels, v); }

// The fixed seed makes repeated calls within one run equal, which the thread test relies on when
// it builds the same pixels twice. The reference never draws its own numbers; it reads the values
// from a file.
std::vector<float> random_pixels(uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(kPixels);
  for (auto& x : v) x = d(rng);
  return v;
}

// Noise over the whole range comes first, then its two constant extremes. The position in this
// list becomes the number in the pixel file's name and the index into the reference's answer.
std::vector<std::vector<float>> pixel_cases() { return {random_pixels(7), filled(-1.0f), filled(1.0f)}; }

// Dumps the floats as raw bytes in the machine's own order, with no header or count, so the reader
// has to know the type and shape. One full input takes 150528 * 4 = 602112 bytes.
void write_floats(const fs::path& p, const std::vector<float>& v) {
  testkit::write(p, std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float)));
}

// Reports the largest absolute difference once for each vector instead of one failure per
// component. The subtraction is done in double, so the reference's extra precision is kept. A size
// mismatch leaves only this helper, and the calling test goes on to its next vector.
void expect_close(const std::vector<float>& got, const std::vector<double>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  double worst = 0;
  for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
  EXPECT_LE(worst, 2e-5) << what;
}

// (model, panel kernel allowed): where the machine has no panel kernel both
// runs take the OpenBLAS products; where it has one, the second run still does.
class ClipReference : public testing::TestWithParam<std::tuple<const char*, bool>> {
 protected:
  // The switch is a free function, not part of a model, so its setting outlives the test that
  // changed it. GoogleTest runs TearDown even after a failed ASSERT, which keeps a run without
  // panels from changing the tests after it.
  void TearDown() override { clip::allow_panel_kernel(true); }
};

// Both sides get the same inputs: texts travel inside cases.json, pixels as files whose paths it
// lists. The script prints one JSON object with "texts" and "pixels" arrays in input order, and
// each entry is compared with what the loaded model returns for that index.
TEST_P(ClipReference, VectorsMatchTheReferencePass) {
  const auto [name, panels] = GetParam();
  clip::allow_panel_kernel(panels);
  auto dir = clipfix::model_dir(kSource, kBuild, name);
  ASSERT_TRUE(dir) << "make_clip.py failed";
  testkit::TempDir tmp;
  auto pixels = pixel_cases();
  nlohmann::json cases = {{"texts", kTexts}, {"pixels", nlohmann::json::array()}};
  for (size_t i = 0; i < pixels.size(); ++i) {
    fs::path p = tmp / fmt::format("pixels{}.f32", i);
    write_floats(p, pixels[i]);
    // Pushed in loop order, so want["pixels"][i] below belongs to pixels[i].
    cases["pixels"].push_back(p.string());
  }
  testkit::write(tmp / "cases.json", cases.dump());
  auto out = clipfix::python(
      {clipfix::ref_script(kSource, "clip_ref.py").string(), dir->string(), (tmp / "cases.json").string()});
  ASSERT_TRUE(out) << "clip_ref.py failed";
  auto want = nlohmann::json::parse(*out);

  auto model = clip::Clip::load(*dir);
  ASSERT_TRUE(model) << model.error();
  EXPECT_EQ(model->image_side(), 224u);
  for (size_t i = 0; i < kTexts.size(); ++i) {
    auto v = model->encode_text(kTexts[i]);
    ASSERT_TRUE(v) << v.error();
    expect_close(*v, want["texts"][i].get<std::vector<double>>(), "text " + std::to_string(i));
  }
  for (size_t i = 0; i < pixels.size(); ++i) {
    auto v = model->encode_pixels(pixels[i]);
    ASSERT_TRUE(v) << v.error();
    expect_close(*v, want["pixels"][i].get<std::vector<double>>(), "pixels " + std::to_string(i));
  }
}

// Combine pairs each model with both kernel settings, giving four tests. The lambda names them,
// for example full_openblas for ("full", false); GoogleTest accepts only letters, digits and
// underscores there.
INSTANTIATE_TEST_SUITE_P(Models, ClipReference, testing::Combine(testing::Values("tiny", "full"), testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "_panels" : "_openblas");
                         });

// A copy of the tiny model's files in a fresh data folder, to damage at will.
struct DataDir {
  // Must stay the first member: the three paths below are built from it by their initializers, and
  // members are initialized in the order they are declared.
  testkit::TempDir tmp;
  fs::path models = tmp / "models";
  fs::path weights = models / clip::kWeightsFile;
  fs::path tokenizer = models / clip::kTokenizerFile;

  // ASSERT_TRUE returns from the function and does not compile in a constructor, so a missing
  // model is recorded with EXPECT_TRUE and the copy is skipped by hand.
  DataDir() {
    auto dir = clipfix::model_dir(kSource, kBuild, "tiny");
    EXPECT_TRUE(dir);
    fs::create_directories(models);
    if (dir) fs::copy(*dir / "models", models, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
  const fs::path& path() const { return tmp.path(); }
};

// The weights file with one tensor taken out of its header.
std::string without_tensor(const std::string& bytes, const std::string& name) {
  uint64_t n = 0;
  // The first eight bytes hold the header length, lowest byte first, so the loop starts at byte 7
  // and shifts downwards. Bytes 2c 01 followed by six zeros give 0x012c = 300.
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(bytes[static_cast<size_t>(i)]);
  auto header = nlohmann::json::parse(bytes.substr(8, n));
  header.erase(name);
  // The dump has no spaces and lacks one entry, so it is expected to be no longer than the old
  // header. The padding count below is unsigned and depends on that.
  std::string text = header.dump();
  text.append(n - text.size(), ' ');  // same length, so the data offsets stay valid
  return bytes.substr(0, 8) + text + bytes.substr(8 + n);
}

TEST(Clip, MissingFilesMeanNotInstalledUntilTheyAppear) {
  DataDir data;
  std::string tokenizer = testkit::read(data.tokenizer);
  fs::remove(data.tokenizer);
  EXPECT_FALSE(clip::is_installed(data.path()));
  // One cell serves every step of this test, which shows that an earlier "not installed" answer is
  // not remembered once the files are there.
  clip::ClipCell cell;
  auto ok = [](const clip::Clip&) -> std::expected<bool, std::string> { return true; };
  EXPECT_EQ(cell.with(data.path(), ok).error(), "Visual search model is not installed");
  fs::create_directory(data.tokenizer);  // a folder of that name is no model file
  EXPECT_FALSE(clip::is_installed(data.path()));
  EXPECT_EQ(cell.with(data.path(), ok).error(), "Visual search model is not installed");
  fs::remove(data.tokenizer);
  // The link is made before its target exists; the next line writes the target and so completes
  // the installation.
  fs::create_symlink(data.models / "elsewhere.json", data.tokenizer);
  testkit::write(data.models / "elsewhere.json", tokenizer);
  EXPECT_TRUE(clip::is_installed(data.path()));  // a link is followed
  EXPECT_TRUE(cell.with(data.path(), ok).value());
  EXPECT_FALSE(clip::is_installed(data.tmp / "nowhere"));
}

TEST(Clip, DamagedFilesAnswerTheirPrefixAndLeaveTheCellEmpty) {
  struct Case {
    const char* name;
    std::function<void(DataDir&)> damage;
    // Compared as a prefix only, so "weights: header length" holds for whatever length the file
    // states, and the JSON library's wording after "parse_error" is free to differ.
    const char* error;
  };
  // Cutting at 200 bytes keeps the length field whole but leaves only 192 bytes behind it, fewer
  // than it promises. The four bytes of "tiny" do not even fill the length field.
  const Case cases[] = {
      {"truncated header", [](DataDir& d) { testkit::write(d.weights, testkit::read(d.weights).substr(0, 200)); },
       "weights: header length"},
      {"weights not a file of tensors", [](DataDir& d) { testkit::write(d.weights, "tiny"); },
       "weights: file too short for a header"},
      {"removed tensor",
       [](DataDir& d) {
         testkit::write(d.weights,
                        without_tensor(testkit::read(d.weights), "vision_model.encoder.layers.1.mlp.fc2.bias"));
       },
       "model: missing tensor vision_model.encoder.layers.1.mlp.fc2.bias"},
      {"removed projection",
       [](DataDir& d) {
         testkit::write(d.weights, without_tensor(testkit::read(d.weights), "text_projection.weight"));
       },
       "model: missing tensor text_projection.weight"},
      {"malformed tokenizer", [](DataDir& d) { testkit::write(d.tokenizer, "{\"model\": [1, 2"); },
       "tokenizer: [json.exception.parse_error"},
      {"tokenizer ids past the embedding",
       [](DataDir& d) {
         auto doc = nlohmann::json::parse(testkit::read(d.tokenizer));
         // The tokenizer file stays well formed. The id is wrong only in relation to the 600
         // embedding rows in the weights file, so the error can appear only when the two are
         // compared.
         doc["added_tokens"][1]["id"] = 5000;
         testkit::write(d.tokenizer, doc.dump());
       },
       "model: the token embedding has 600 rows, the tokenizer uses id 5000"},
  };
  for (const auto& c : cases) {
    DataDir data;
    // Saved before the damage so that both files can be put back below, whichever of them the case
    // touched.
    std::string weights = testkit::read(data.weights), tokenizer = testkit::read(data.tokenizer);
    c.damage(data);
    clip::ClipCell cell;
    // Counts runs of the step. It must stay 0 while loading fails, and the value 1 after mending
    // shows that the step then ran for the first time.
    int steps = 0;
    auto step = [&](const clip::Clip&) -> std::expected<int, std::string> { return ++steps; };
    auto r = cell.with(data.path(), step);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().substr(0, std::string(c.error).size()), c.error) << c.name << ": " << r.error();
    EXPECT_EQ(steps, 0) << c.name;
    // The cell stayed empty: mended files load on the next call.
    testkit::write(data.weights, weights);
    testkit::write(data.tokenizer, tokenizer);
    EXPECT_EQ(cell.with(data.path(), step).value(), 1) << c.name;
  }
}

TEST(Clip, AFailingStepLeavesTheModelLoaded) {
  DataDir data;
  clip::ClipCell cell;
  auto fail = [](const clip::Clip&) -> std::expected<int, std::string> { return std::unexpected("no thanks"); };
  EXPECT_EQ(cell.with(data.path(), fail).error(), "no thanks");
  // With the files gone, the next call can succeed only from the model already in memory. After
  // unload the same cell has to go back to the disk, and it reports the missing model before the
  // step is reached.
  fs::remove_all(data.models);
  auto v = cell.with(data.path(), [](const clip::Clip& c) { return c.encode_text("still here"); });
  ASSERT_TRUE(v) << v.error();
  cell.unload();
  EXPECT_EQ(cell.with(data.path(), fail).error(), "Visual search model is not installed");
}

TEST(Clip, EncodingErrors) {
  DataDir data;
  auto model = clip::Clip::load(data.path());
  ASSERT_TRUE(model) << model.error();
  auto missing = model->encode_image(data.tmp / "gone.jpg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "image: " + (data.tmp / "gone.jpg").string() + ": No such file or directory");
  // 0xc3 opens a two-byte UTF-8 sequence, and the text ends before its second byte.
  EXPECT_EQ(model->encode_text("caf\xc3").error(), "tokenize: text is not valid UTF-8");
  EXPECT_EQ(model->encode_pixels(std::vector<float>(100)).error(), "encode image: expected 150528 values, got 100");

  // The second vector is not zero: its length is about 1e-12 * sqrt(512) = 2.3e-11. It is refused
  // all the same, so the lower limit lies above that.
  const std::vector<float> zeros(512, 0.0f), tiny(512, 1e-12f);
  EXPECT_EQ(clip::to_unit_vec(zeros).error(), "empty vector");
  EXPECT_EQ(clip::to_unit_vec(tiny).error(), "empty vector");
  EXPECT_EQ(clip::to_unit_vec({}).error(), "empty vector");
  // The length is 5, so the components become 3/5, 0 and -4/5. The comparison is exact, which
  // holds the result to the nearest floats.
  auto unit = clip::to_unit_vec(std::vector<float>{3.0f, 0.0f, -4.0f});
  ASSERT_TRUE(unit);
  EXPECT_EQ(*unit, (std::vector<float>{0.6f, 0.0f, -0.8f}));
}

TEST(Clip, EncodesAPictureFileThroughTheSameTower) {
  DataDir data;
  auto model = clip::Clip::load(data.path());
  ASSERT_TRUE(model) << model.error();
  // A white picture is the all +1 tensor, whatever its size.
  testkit::write(data.tmp / "white.pgm", "P5\n300 200\n255\n" + std::string(300 * 200, '\xff'));
  auto file = model->encode_image(data.tmp / "white.pgm");
  ASSERT_TRUE(file) << file.error();
  // Exact equality, without a tolerance: decoding and fitting 300 by 200 white pixels to the
  // model's square must yield 1.0 everywhere, with no rounding left over.
  EXPECT_EQ(*file, model->encode_pixels(filled(1.0f)).value());
}

TEST(Clip, CellServesEightThreadsWhileAnotherUnloads) {
  DataDir data;
  std::vector<std::vector<float>> want;
  {
    auto model = clip::Clip::load(data.path()).value();
    // The expected vectors come from a model used by one thread and without a cell. The results
    // under load are compared with them exactly.
    for (const auto& t : kTexts) want.push_back(model.encode_text(t).value());
    want.push_back(model.encode_pixels(random_pixels(7)).value());
  }
  clip::ClipCell cell;
  std::atomic<bool> stop{false};
  std::thread unloader([&] {
    while (!stop) {
      cell.unload();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> users;
  std::atomic<int> mismatches{0}, failures{0};
  const auto pixels = random_pixels(7);
  for (int t = 0; t < 8; ++t) {
    users.emplace_back([&, t] {
      for (int round = 0; round < 6; ++round) {
        // Spreads the five inputs over threads and rounds: thread 3 in round 1 gets (3 + 1) % 5 =
        // 4, the pixels, while thread 0 gets text 1 in that round.
        size_t which = static_cast<size_t>(t + round) % want.size();
        auto v = cell.with(data.path(), [&](const clip::Clip& c) {
          return which < kTexts.size() ? c.encode_text(kTexts[which]) : c.encode_pixels(pixels);
        });
        if (!v) {
          ++failures;
        } else if (*v != want[which]) {
          ++mismatches;
        }
      }
    });
  }
  // The users are joined before stop is set, so unloading goes on for as long as any of them is
  // still encoding.
  for (auto& u : users) u.join();
  stop = true;
  unloader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
