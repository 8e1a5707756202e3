// Video import: tool lookup, streaming digest, poster frames from our renderer
// and from ffmpeg, and import::ingest_video. Videos are made with ffmpeg's test
// source at test time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

#include <fmt/format.h>
#include <xxhash.h>

#include "store/db.hpp"
#include "import/import.hpp"
#include "store/library.hpp"
#include "picture_fixtures.hpp"
#include "app/recording_app.hpp"
#include "testkit.hpp"
#include "base/util.hpp"
#include "media/vector.hpp"
#include "media/video.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// One 160 x 120 test video per container and length, made once per run.
const fs::path& clip_dir() {
  // A function-local static: the directory is made on the first call and shared by the tests of
  // this run, so a clip encoded for one test is found again by the next.
  static testkit::TempDir dir;
  return dir.path();
}
// The file name carries the extension and the length, for example clip_webm_0.5.webm, and so
// serves as the cache key: ffmpeg runs only when that name is not there yet. Tests share these
// files, so copy one before changing it.
fs::path test_clip(const std::string& ext, double seconds) {
  fs::path out = clip_dir() / fmt::format("clip_{}_{}.{}", ext, seconds, ext);
  if (fs::exists(out)) return out;
  // With no entry here, as for mp4, mov and mkv, ffmpeg picks the codec from the output's
  // extension.
  std::string codec = ext == "webm" ? "-c:v libvpx -deadline realtime -b:v 200k" : ext == "avi" ? "-c:v mpeg4" : "";
  // At 10 frames a second, 0.5 s gives 5 frames and 2 s gives 20.
  fixtures::run(fmt::format("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=160x120:rate=10 -t {} {} "
                            "-pix_fmt yuv420p -y {}",
                            seconds, codec, fixtures::shell_quote(out.string())));
  return out;
}

// Thumbnails are filed by content hash, not by id, so grid() first reads the hash from the asset's
// row; the row must exist.
struct Vault : testkit::TestVault {
  fs::path grid(int64_t id) { return thumbs::thumb_path(root / "thumbs", column(id, "hash"), "grid"); }
};

// No renderer process: the ffmpeg fall-back alone.
struct NoHelper {
  // The override is global to the process. Undoing it in the destructor restores the default even
  // when a failed ASSERT leaves the test early.
  NoHelper() { vector::testing::set_helper("/nonexistent/corvane_render"); }
  ~NoHelper() { vector::testing::set_helper(std::nullopt); }
};

}  // namespace

TEST(Video, ContainersImportWithPosterDurationAndSize) {
  Vault v;
  for (std::string ext : {"mp4", "mov", "webm", "mkv", "avi"}) {
    SCOPED_TRACE(ext);
    auto got = import::ingest_video(v.db, v.root, test_clip(ext, 2));
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got->created);
    EXPECT_EQ(v.column(got->id, "format"), ext);
    EXPECT_EQ(v.column(got->id, "width"), "160");
    EXPECT_EQ(v.column(got->id, "height"), "120");
    // One frame lasts 0.1 s, so the tolerance lets a container's reported length be off by about a
    // frame and a half.
    EXPECT_NEAR(std::stod(v.column(got->id, "duration")), 2.0, 0.15);
    EXPECT_EQ(v.column(got->id, "thumb_status"), "done");
    // column() returns text, and an SQL null comes back as the word NULL.
    EXPECT_NE(v.column(got->id, "palette"), "NULL");
    EXPECT_EQ(v.column(got->id, "size"), std::to_string(fs::file_size(test_clip(ext, 2))));
    // The grid picture is 1000 wide although the clip is only 160: small posters are enlarged.
    EXPECT_EQ(fixtures::open(v.grid(got->id)).width(), 1000);
    EXPECT_TRUE(fs::exists(v.root / v.column(got->id, "path")));
  }
  // Shorter than the poster time: the first frame.
  auto short_clip = import::ingest_video(v.db, v.root, test_clip("mp4", 0.5));
  ASSERT_TRUE(short_clip) << short_clip.error();
  EXPECT_NEAR(std::stod(v.column(short_clip->id, "duration")), 0.5, 0.15);
  EXPECT_TRUE(fs::exists(v.grid(short_clip->id)));
  // No frame file is left behind.
  for (auto& e : fs::directory_iterator(util::private_temp_dir()))
    EXPECT_FALSE(e.path().filename().string().starts_with("corvane_")) << e.path();
}

// Follows one file through three imports: the first creates the row, the second finds the same id
// and reports created as false, and the third, after the row is marked deleted, reports created as
// true and clears deleted_at on that same row.
TEST(Video, SameFileTwiceAndFromTheTrash) {
  Vault v;
  // An upper-case extension is stored lower-cased.
  fs::copy_file(test_clip("mov", 0.5), v.tmp / "Holiday.MOV");
  auto first = import::ingest_video(v.db, v.root, v.tmp / "Holiday.MOV");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(v.column(first->id, "format"), "mov");
  EXPECT_EQ(v.column(first->id, "name"), "Holiday.MOV");
  EXPECT_TRUE(v.column(first->id, "path").ends_with(".mov"));
  auto again = import::ingest_video(v.db, v.root, v.tmp / "Holiday.MOV");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, first->id);
  EXPECT_FALSE(again->created);
  v.exec(fmt::format("UPDATE assets SET deleted_at = 9 WHERE id = {}", first->id));
  auto back = import::ingest_video(v.db, v.root, v.tmp / "Holiday.MOV");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->created);
  EXPECT_EQ(v.column(first->id, "deleted_at"), "NULL");
}

TEST(Video, FfmpegFallBackAndItsAbsence) {
  Vault v;
  // Stays in force to the end of the test, so the first half has ffmpeg alone and the second half
  // has no decoder at all.
  NoHelper no_helper;
  // ffmpeg's second try at 0 s gives the frame of a short clip; ffprobe the duration.
  fs::path frame = v.tmp / "frame.jpg";
  auto got = video::frame_and_duration(test_clip("mp4", 0.5), frame);
  EXPECT_TRUE(got.frame);
  ASSERT_TRUE(got.duration);
  EXPECT_NEAR(*got.duration, 0.5, 0.15);
  EXPECT_GT(fs::file_size(frame), 0u);
  // Names that look like an option or a protocol are still read as files.
  ASSERT_EQ(::chdir(v.tmp.path().c_str()), 0);
  // The bare names are passed relative to the working directory, hence the chdir: with a directory
  // in front, the leading dash and the "concat:" prefix would no longer be at the start of the
  // argument.
  for (std::string name : {"-y.mp4", "concat:x.mp4"}) {
    fs::copy_file(test_clip("mp4", 0.5), v.tmp / name);
    // Clears the previous round's picture, so each name starts without a frame file.
    fs::remove(frame);
    auto odd = video::frame_and_duration(name, frame);
    EXPECT_TRUE(odd.frame) << name;
    EXPECT_TRUE(odd.duration) << name;
  }

  testkit::EnvVar off("CORVANE_NO_FFMPEG", "");
  EXPECT_FALSE(video::locate("ffmpeg"));
  auto none = import::ingest_video(v.db, v.root, test_clip("webm", 0.5));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "Corvane cannot decode this WEBM video. MP4 and MOV work out of the box; for WebM, MKV or AVI install "
            "ffmpeg (sudo apt install ffmpeg).");
  // The copy stays for a later try; no row, no thumbnail.
  auto hash = video::hash_file(test_clip("webm", 0.5));
  ASSERT_TRUE(hash);
  // Originals are sharded by the first two hex digits of the hash: a hash starting ab12 lies in
  // originals/ab/.
  EXPECT_TRUE(fs::exists(v.root / "originals" / hash->substr(0, 2) / (*hash + ".webm")));
  EXPECT_FALSE(fs::exists(thumbs::thumb_path(v.root / "thumbs", *hash, "grid")));
}

TEST(Video, TruncatedFileAndUnreadableSource) {
  Vault v;
  std::string bytes = testkit::read(test_clip("mp4", 2));
  // ffmpeg writes an MP4's index after the media data by default, so the first third of the file
  // has frames but nothing to locate them with.
  testkit::write(v.tmp / "cut.mp4", bytes.substr(0, bytes.size() / 3));
  vector::testing::set_time_limit(5);
  auto t0 = Clock::now();
  auto got = import::ingest_video(v.db, v.root, v.tmp / "cut.mp4");
  // Reset before the first ASSERT, because an early return would leave the five-second limit in
  // place for later tests.
  vector::testing::set_time_limit(std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Could not read a frame from this video");
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(20));  // three tools, five seconds each at most

  auto gone = import::ingest_video(v.db, v.root, v.tmp / "missing.mp4");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Could not read this video");
}

TEST(Video, HashAndLocate) {
  testkit::TempDir tmp;
  // The odd 17 bytes make the last read a short one for block sizes that are powers of two, so the
  // tail of the stream is tested too.
  std::string bytes(3 * 1024 * 1024 + 17, 'x');
  // Scattered values make the digest depend on the order of the blocks: char(i) keeps the low
  // eight bits, so offset 4099 holds 3 and offset 8198 holds 6.
  for (size_t i = 0; i < bytes.size(); i += 4099) bytes[i] = char(i);
  testkit::write(tmp / "big.bin", bytes);
  // The streamed digest must equal the one-shot one, written as 16 hex digits with leading zeros
  // kept.
  EXPECT_EQ(video::hash_file(tmp / "big.bin"), fmt::format("{:016x}", XXH3_64bits(bytes.data(), bytes.size())));
  EXPECT_FALSE(video::hash_file(tmp / "missing"));

  // The search path is read by us: relative entries are passed over.
  fs::create_directories(tmp / "bin");
  testkit::write(tmp / "bin" / "corvane-probe-tool", "#!/bin/sh\n");
  fs::permissions(tmp / "bin" / "corvane-probe-tool", fs::perms::owner_all);
  // A decoy of the same name in the directory that "." will mean after the chdir below. It comes
  // first in PATH, so a search that honoured relative entries would return it instead of the one
  // in bin.
  testkit::write(tmp / "corvane-probe-tool", "#!/bin/sh\n");
  fs::permissions(tmp / "corvane-probe-tool", fs::perms::owner_all);
  {
    testkit::EnvVar path("PATH", fmt::format(".:{}:/usr/bin", (tmp / "bin").string()).c_str());
    ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
    EXPECT_EQ(video::locate("corvane-probe-tool"), tmp / "bin" / "corvane-probe-tool");
    EXPECT_FALSE(video::locate("corvane-no-such-tool"));
    EXPECT_EQ(video::locate("ffmpeg"), fs::path("/usr/bin/ffmpeg"));
  }
  testkit::EnvVar off("CORVANE_NO_FFMPEG", "1");
  EXPECT_FALSE(video::locate("ffmpeg"));
  EXPECT_FALSE(video::locate("ffprobe"));
}

TEST(Video, RepairPassRemakesVideoAndNativeThumbnails) {
  Vault v;
  auto vid = import::ingest_video(v.db, v.root, test_clip("mp4", 2));
  ASSERT_TRUE(vid) << vid.error();
  std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="20"/>)";
  RecordingApp app;
  auto drawing = import::ingest_vector(v.db, v.root, app, std::span(reinterpret_cast<const uint8_t*>(svg.data()), svg.size()),
                                       "d.svg", "svg");
  ASSERT_TRUE(drawing) << drawing.error();
  for (int64_t id : {vid->id, drawing->id}) {
    // Only the files go; the rows are left as they were, so reconcile has to notice the missing
    // thumbnails on disk.
    fs::remove(v.grid(id));
    fs::remove(thumbs::thumb_path(v.root / "thumbs", v.column(id, "hash"), "preview"));
  }
  import::reconcile(v.db, v.root, app);
  EXPECT_EQ(fixtures::open(v.grid(vid->id)).width(), 1000);
  EXPECT_EQ(fixtures::open(v.grid(drawing->id)).width(), 1000);
}
