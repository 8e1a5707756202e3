// Batch file import (files, lists, folder walks) and the drop and clipboard
// transfers, against a real catalog and vault in a temporary folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "store/db.hpp"
#include "import/import.hpp"
#include "store/library.hpp"
#include "store/sidecar.hpp"
#include "picture_fixtures.hpp"
#include "app/recording_app.hpp"
#include "store/library_settings.hpp"
#include "testkit.hpp"
#include "base/util.hpp"

namespace fs = std::filesystem;
using fixtures::VImage;

namespace {

struct Vault : testkit::TestVault {
  fs::path src = tmp / "src";

  // The configuration folder lies in the test's own temporary folder, so the vaults registered and
  // the pending imports written below stay out of the user's real settings.
  Vault() {
    state.config = tmp / "config";
    fs::create_directories(src);
  }

  // A small picture whose colour follows `seed`, so each seed is new content.
  fs::path picture(const std::string& rel, int seed, const char* opts = "") {
    // Seed 9 gives a picture 42 wide with red 77 and green 51. As 37 is odd, the red value repeats
    // only after 256 seeds, so smaller seeds never share a colour. Two files with the same seed
    // and format would count as one item.
    VImage img = fixtures::solid(40 + seed % 7, 30, {double(seed * 37 % 256), double(seed * 91 % 256), 128});
    return fixtures::save(img, src / rel, opts);
  }

  // Answers the first column of the first row. A missing row and a NULL get texts of their own, so
  // a comparison that fails shows which of the two it met.
  std::string text(const std::string& sql) {
    auto c = db->lock();
    auto st = c->prepare(sql);
    EXPECT_TRUE(st) << sql;
    auto row = st->step();
    if (!row || !*row) return "<no row>";
    return st->column_is_null(0) ? "NULL" : st->column_text(0);
  }
  // The default condition is true for each row, so a bare count() includes items in the trash.
  int64_t count(const std::string& where = "1") {
    return std::stoll(text("SELECT COUNT(*) FROM assets WHERE " + where));
  }
  // Sorted by name and written as name:format, so a test can compare the whole catalog with a
  // literal list.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    auto c = db->lock();
    auto st = c->prepare("SELECT name || ':' || format FROM assets ORDER BY name");
    while (true) {
      auto row = st->step();
      if (!row || !*row) break;
      out.push_back(st->column_text(0));
    }
    return out;
  }
  std::vector<nlohmann::json> progress() {
    std::vector<nlohmann::json> out;
    for (const auto& e : app.events())
      if (e.event == "import-progress") out.push_back(e.payload);
    return out;
  }
};

}  // namespace

TEST(BatchNames, ExtensionsAndTheWalkFilter) {
  struct Case {
    const char* path;
    const char* ext;
    bool importable;
  };
  // Extensions come out in lower case, and a leading dot alone starts none. Only a stem ending in
  // "_thumbnail" is refused, so plain thumbnail.png passes. A psd has an extension but is still
  // not importable, and one that is not valid UTF-8 counts as none.
  const Case cases[] = {
      {"/a/photo.JPEG", "jpeg", true},   {"/a/b.tif", "tif", true},         {"/a/.png", "", false},
      {"/a/noext", "", false},           {"/a/x.tar.gz", "gz", false},      {"/a/shot_thumbnail.png", "png", false},
      {"/a/shot_thumbnail.PSD", "psd", false}, {"/a/thumbnail.png", "png", true}, {"/a/clip.MOV", "mov", true},
      {"/a/font.TTF", "ttf", true},      {"/a/draw.svg", "svg", true},      {"/a/raw.cr3", "cr3", true},
      {"/a/layers.psd", "psd", false},   {"/a/b.\xff", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(import::file_ext(c.path), c.ext) << c.path;
    EXPECT_EQ(import::is_importable(c.path), c.importable) << c.path;
    EXPECT_FALSE(import::is_dataless(c.path));
  }

  struct Dropped {
    const char* name;
    const char* ext;
  };
  // Unlike file_ext, a name without a dot is taken whole, so README gives "readme". Sixteen
  // letters are still accepted and seventeen give nothing. A space, a slash or a non-ASCII letter
  // also empties the result, which keeps path parts out of the file name made from it.
  const Dropped dropped[] = {
      {"Holiday.JPG", "jpg"}, {"README", "readme"}, {"a.b.PnG", "png"}, {"trailing.", ""},
      {"x.j pg", ""},         {"x.ü", ""},          {"x.abcdefghijklmnop", "abcdefghijklmnop"},
      {"x.abcdefghijklmnopq", ""}, {"x.png/../../etc", ""}, {"", ""},
  };
  for (const auto& d : dropped) EXPECT_EQ(import::dropped_ext(d.name), d.ext) << d.name;

  // The token becomes part of a file name, so its length is bounded at 80 and a slash, a NUL or an
  // empty token is refused. The NUL case needs its explicit length, or the string would end after
  // "a".
  EXPECT_TRUE(import::drop_tmp(std::string(80, 'a')));
  EXPECT_EQ(import::drop_tmp(std::string(81, 'a')).error(), "invalid transfer");
  for (std::string bad : {std::string(), std::string("a/b"), std::string("a\0b", 3)})
    EXPECT_EQ(import::drop_tmp(bad).error(), "invalid transfer");
  auto p = import::drop_tmp("7f3a91");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, util::private_temp_dir() / "corvane_drop_7f3a91");
}

TEST(ImportFolder, WalksOnlyRegularFilesAndImportsOnce) {
  Vault v;
  const fs::path tree = v.src / "tree";
  v.picture("tree/photo.JPEG", 1);
  v.picture("tree/thumbnail.png", 2);
  v.picture("tree/shot_thumbnail.png", 3);
  v.picture("tree/deep/er/one.webp", 4);
  v.picture("tree/.hidden/two.gif", 5);
  v.picture("outside/three.png", 6);
  testkit::write(tree / "notes.txt", "not a picture");
  // Passes the filter by its name but cannot be decoded. It must drop out without failing the rest
  // of the folder.
  testkit::write(tree / "broken.png", "\x89PNG\r\n\x1a\n garbage");
  fs::create_symlink(v.src / "outside/three.png", tree / "link.png");
  fs::create_directory_symlink(v.src / "outside", tree / "linked-folder");
  // Reading through this link would never end, and opening the FIFO below for reading would wait
  // for a writer. The walk has to judge both by file type before it opens them.
  fs::create_symlink("/dev/zero", tree / "zero.png");
  ASSERT_EQ(::mkfifo((tree / "pipe.png").c_str(), 0600), 0);
  // Folders that cannot be listed are passed over (root lists them anyway).
  v.picture("tree/closed/four.png", 7);
  ::chmod((tree / "closed").c_str(), 0);
  const bool closed_readable = ::geteuid() == 0;

  auto n = import::import_folder(v.app, v.state, tree);
  ::chmod((tree / "closed").c_str(), 0755);
  ASSERT_TRUE(n) << n.error();
  // The four are photo.JPEG, thumbnail.png, deep/er/one.webp and .hidden/two.gif, so hidden
  // folders are walked too. Run as root, closed/four.png makes it five.
  const int64_t want = 4 + (closed_readable ? 1 : 0);
  EXPECT_EQ(*n, want);
  auto got = v.names();
  EXPECT_EQ(got.size(), size_t(want));
  for (const char* expect : {"one.webp:webp", "photo.JPEG:jpeg", "thumbnail.png:png", "two.gif:gif"})
    EXPECT_NE(std::find(got.begin(), got.end(), expect), got.end()) << expect;
  EXPECT_EQ(v.count("thumb_status = 'done' AND palette IS NOT NULL AND exif IS NOT NULL AND animated = 0"), want);
  // The total equals the items made: neither the entries passed over nor broken.png count towards
  // it.
  EXPECT_EQ(v.progress().back(), (nlohmann::json{{"done", want}, {"total", want}}));

  // Again: no new rows, nothing counted as added, names and trash state kept.
  v.exec("UPDATE assets SET name = 'renamed', deleted_at = 5 WHERE format = 'png'");
  // A folder import leaves known items in the trash, whereas importing a file by itself brings its
  // item back.
  auto again = import::import_folder(v.app, v.state, tree);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(v.count(), want);
  // The png items are thumbnail.png and, for root only, closed/four.png.
  EXPECT_EQ(v.count("name = 'renamed' AND deleted_at = 5"), closed_readable ? 2 : 1);
}

TEST(ImportFileList, ProgressEverySixteenthAndTheLast) {
  Vault v;
  std::vector<fs::path> files;
  for (int i = 0; i < 40; ++i) files.push_back(v.picture(fmt::format("p{}.png", i), i));
  auto n = import::import_file_list(v.app, v.state, files);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 40);
  std::vector<int64_t> done;
  for (const auto& p : v.progress()) {
    EXPECT_EQ(p["total"], 40);
    done.push_back(p["done"].get<int64_t>());
  }
  // The test asks which figures are reported, not in which order the events arrive.
  std::sort(done.begin(), done.end());
  EXPECT_EQ(done, (std::vector<int64_t>{16, 32, 40}));
}

TEST(ImportFileList, CaptureTimeAndAFailedTransactionLeavesNoRow) {
  Vault v;
  const fs::path shot = v.picture("shot.jpg", 1);
  fixtures::exiv2_set(shot, {"set Exif.Photo.DateTimeOriginal 2021:03:04 05:06:07", "set Exif.Image.Model Cam"});
  const fs::path other = v.picture("other.png", 2);
  const fs::path bad = v.picture("bad.png", 3);
  // The trigger refuses only the last of the three files, so the two before it have been accepted
  // when the error comes. A count of zero then shows that the batch is one transaction.
  v.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON assets WHEN NEW.name = 'bad.png' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  const std::vector<fs::path> batch = {shot, other, bad};
  auto n = import::import_file_list(v.app, v.state, batch);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "refused by test");
  EXPECT_EQ(v.count(), 0);

  v.exec("DROP TRIGGER refuse");
  // The same files count as three new items, so the failed try left nothing behind that would make
  // them known.
  n = import::import_file_list(v.app, v.state, batch);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 3);
  // This is 2021-03-04 05:06:07 read as UTC: 1614816000 for midnight plus 18367 seconds. The
  // capture time in the picture wins over the time of the file.
  EXPECT_EQ(v.text("SELECT file_created_at FROM assets WHERE name = 'shot.jpg'"), "1614834367");
  EXPECT_EQ(v.text("SELECT json_extract(exif, '$.model') FROM assets WHERE name = 'shot.jpg'"), "Cam");
  // A picture without metadata gets an empty object rather than NULL, which is why the folder test
  // can ask for exif IS NOT NULL on each item.
  EXPECT_EQ(v.text("SELECT exif FROM assets WHERE name = 'other.png'"), "{}");
}

TEST(ImportPaths, CountsNewItemsLinksFilesAndReportsTheLastError) {
  Vault v;
  const fs::path known = v.picture("known.png", 1);
  const fs::path fresh = v.picture("photo.JPEG", 2);
  // One file is known beforehand, so the command adds one item but still links both to the
  // collection. The events of this setup are cleared below to keep them out of the progress check.
  ASSERT_TRUE(import::ingest_file(v.db, v.root, v.app, known));
  v.exec("INSERT INTO folders (id, name) VALUES (7, 'Refs')");
  v.app.clear();

  auto n = importcmd::import_paths(v.app, v.state, {known.string(), fresh.string()}, 7);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 1);
  // Keeps only the figures of the whole command, told by their total of 2, in case the import of a
  // single file reports some of its own.
  std::vector<nlohmann::json> outer;
  for (const auto& p : v.progress())
    if (p["total"] == 2) outer.push_back(p);
  EXPECT_EQ(outer, (std::vector<nlohmann::json>{{{"done", 1}, {"total", 2}}, {{"done", 2}, {"total", 2}}}));
  EXPECT_EQ(v.text("SELECT COUNT(*) FROM asset_folders WHERE folder_id = 7"), "2");
  // Alone, the bytes decide the format; the file keeps its name.
  EXPECT_EQ(v.text("SELECT format || ' ' || name FROM assets WHERE name = 'photo.JPEG'"), "jpg photo.JPEG");

  testkit::write(v.src / "a.psd", "8BPS");
  testkit::write(v.src / "b.Psd", "8BPS");
  // When no file gets in, the call fails with the last error, and the message shows the extension
  // in capitals however the name spelled it.
  auto psd = importcmd::import_paths(v.app, v.state, {(v.src / "a.psd").string(), (v.src / "b.Psd").string()}, {});
  ASSERT_FALSE(psd);
  EXPECT_EQ(psd.error(), "PSD files are not supported");
  // No dot means an empty extension here, so the message starts with a space. A dropped README is
  // named in its message instead, as dropped_ext takes the whole name.
  testkit::write(v.src / "README", "x");
  auto none = importcmd::import_paths(v.app, v.state, {(v.src / "README").string()}, {});
  EXPECT_EQ(none.error(), " files are not supported");
  // An empty list is a success with nothing added.
  EXPECT_EQ(importcmd::import_paths(v.app, v.state, {}, {}), 0);
  // A FIFO given directly is refused at once instead of waiting for a writer.
  ASSERT_EQ(::mkfifo((v.src / "pipe.png").c_str(), 0600), 0);
  EXPECT_FALSE(importcmd::import_paths(v.app, v.state, {(v.src / "pipe.png").string()}, {}));
}

TEST(ImportAny, EagleLibrariesGoToTheEagleImportAndNotImportedAsFiles) {
  Vault v;
  v.picture("Pictures.library/images/a.png", 1);
  v.picture("lib/images/b.png", 2);
  testkit::write(v.src / "lib/metadata.json", "{}");
  // Named *.library without metadata.json: the Eagle import's own refusal.
  for (const fs::path& f : {v.src / "Pictures.library", v.src / "Pictures.library/"}) {
    auto n = import::import_any(v.app, v.state, f);
    ASSERT_FALSE(n) << f;
    // The path is repeated as it was given, so the second round expects the trailing slash in the
    // message.
    EXPECT_EQ(n.error(), "This folder is not a supported library format (metadata.json not found).\nReceived: " +
                             f.string());
  }
  // metadata.json here or in the parent: read as a library (this one lacks its folders).
  for (const fs::path& f : {v.src / "lib", v.src / "lib/images"}) {
    auto n = import::import_any(v.app, v.state, f);
    ASSERT_FALSE(n) << f;
    // The error comes from reading the "{}" written above, which shows that both folders led to
    // the same metadata.json.
    EXPECT_EQ(n.error(), "missing field `folders`");
  }
  // The pictures inside must not slip in as plain files after the library was refused.
  EXPECT_EQ(v.count(), 0);
  v.picture("plain/c.png", 3);
  EXPECT_EQ(import::import_any(v.app, v.state, v.src / "plain"), 1);
}

TEST(Drops, ChunkedTransferNamesLinksAndCleansUp) {
  Vault v;
  v.exec("INSERT INTO folders (id, name) VALUES (3, 'Drops')");
  const std::string png = fixtures::bytes_of(v.picture("drop.png", 9));
  // Transfer files lie in a temporary folder outside the test's own, so a random token keeps this
  // one apart from others.
  const std::string token = "tok" + util::random_string(8, "abcdef");
  const fs::path tmp = *import::drop_tmp(token);

  // Appending does not create the file; only drop_begin does.
  EXPECT_EQ(importcmd::drop_append(token, base64::encode("x")).error(), "No such file or directory");
  ASSERT_TRUE(importcmd::drop_begin(token, "ignored"));
  const size_t half = png.size() / 2;
  // Line breaks around the base64 text are ignored, so the chunk adds exactly half the picture's
  // bytes.
  ASSERT_TRUE(importcmd::drop_append(token, "\n" + base64::encode(png.substr(0, half)) + "\r\n"));
  EXPECT_FALSE(importcmd::drop_append(token, "@@@@"));
  // The first part is valid base64 and only the last character is wrong. The size checked next is
  // still the first half, so a chunk is either written whole or not at all.
  EXPECT_FALSE(importcmd::drop_append(token, base64::encode("abcd") + "*"));
  EXPECT_EQ(fs::file_size(tmp), half);
  ASSERT_TRUE(importcmd::drop_append(token, base64::encode(png.substr(half))));

  auto got = importcmd::drop_commit(v.app, v.state, token, "Holiday.PNG", 3);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->created);
  EXPECT_FALSE(fs::exists(tmp));
  // Neither the transfer file nor a sibling with the extension added may remain after the commit.
  EXPECT_FALSE(fs::exists(tmp.string() + ".png"));
  EXPECT_EQ(v.text(fmt::format("SELECT name FROM assets WHERE id = {}", got->id)), "Holiday.PNG");
  EXPECT_EQ(v.text("SELECT COUNT(*) FROM asset_folders WHERE folder_id = 3"), "1");

  // The same bytes again: the existing item, its name kept.
  ASSERT_TRUE(importcmd::drop_begin(token, ""));
  ASSERT_TRUE(importcmd::drop_append(token, base64::encode(png)));
  auto same = importcmd::drop_commit(v.app, v.state, token, "Other.png", std::nullopt);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->id, got->id);
  EXPECT_FALSE(same->created);
  EXPECT_EQ(v.text(fmt::format("SELECT name FROM assets WHERE id = {}", got->id)), "Holiday.PNG");

  // A name without a dot is its own extension; a bad one counts as none. The
  // transfer file goes either way.
  for (auto [name, error] : {std::pair{"README", "README files are not supported"},
                             std::pair{"x.p/ng", " files are not supported"}}) {
    ASSERT_TRUE(importcmd::drop_begin(token, ""));
    ASSERT_TRUE(importcmd::drop_append(token, base64::encode(png)));
    auto refused = importcmd::drop_commit(v.app, v.state, token, name, std::nullopt);
    ASSERT_FALSE(refused);
    // dropped_ext makes "readme" of README and the message raises it to capitals again. The slash
    // in the second name leaves no extension, hence the leading space.
    EXPECT_EQ(refused.error(), error);
    EXPECT_FALSE(fs::exists(tmp));
  }
  // The refused commits above removed the transfer file, so there is nothing left to commit.
  EXPECT_FALSE(importcmd::drop_commit(v.app, v.state, token, "a.png", std::nullopt));  // not begun

  // A transfer file is never reached through a link planted in its place.
  const fs::path target = v.tmp / "elsewhere";
  testkit::write(target, "keep");
  fs::create_symlink(target, tmp);
  EXPECT_FALSE(importcmd::drop_append(token, base64::encode("zz")));
  // Appending through the link fails, while beginning succeeds by putting a new file in the link's
  // place. The text of the target proves that neither call wrote through it.
  EXPECT_TRUE(importcmd::drop_begin(token, ""));
  EXPECT_EQ(testkit::read(target), "keep");
  fs::remove(tmp);
}

TEST(Drops, SingleMessageClipboardAndPendingImport) {
  Vault v;
  const std::string png = fixtures::bytes_of(v.picture("p.png", 4));
  // The name alone refuses this one, although the bytes are a picture.
  auto clip = importcmd::import_dropped_file(v.app, v.state, "clip.mov", base64::encode(png));
  EXPECT_EQ(clip.error(), "Videos can't be dropped yet. Use File → Import…");
  auto readme = importcmd::import_dropped_file(v.app, v.state, "README", base64::encode(png));
  // Here the bytes decide, so a name without an extension is no obstacle as it is in drop_commit.
  // The item gets a "pasted-" name instead of README.
  ASSERT_TRUE(readme) << readme.error();
  EXPECT_EQ(v.text("SELECT substr(name, 1, 7) FROM assets"), "pasted-");
  EXPECT_FALSE(importcmd::import_dropped_file(v.app, v.state, "a.png", "%%%"));

  const std::string other = fixtures::bytes_of(v.picture("q.png", 5));
  // White space around the data is ignored, and an address of blanks alone is stored as NULL
  // rather than as text.
  auto pasted = importcmd::import_clipboard_image(v.app, v.state, " " + base64::encode(other) + "\n", "   ");
  ASSERT_TRUE(pasted) << pasted.error();
  EXPECT_EQ(v.text(fmt::format("SELECT source_url FROM assets WHERE id = {}", pasted->id)), "NULL");

  EXPECT_EQ(importcmd::take_pending_import(v.state), std::nullopt);
  library::write_pending_import(v.state.config, "/some/folder");
  // Taking the pending folder also clears it, so the next call answers nothing and an import is
  // not started twice.
  EXPECT_EQ(importcmd::take_pending_import(v.state), "/some/folder");
  EXPECT_EQ(importcmd::take_pending_import(v.state), std::nullopt);
}

TEST(Drops, StaleTransferFilesOfEarlierRunsAreSwept) {
  const fs::path base = util::private_temp_dir().parent_path();
  // Stands for the folder of an earlier run: a sibling of the current private folder, which is why
  // the sweep has to look beyond the one it is given.
  const fs::path old_run = base / ("corvane-" + util::random_string(6, "abcdefghij"));
  ASSERT_TRUE(fs::create_directory(old_run));
  ::chmod(old_run.c_str(), 0700);
  const fs::path stale = old_run / "corvane_drop_abc", fresh = old_run / "corvane_drop_new",
                 other = old_run / "corvane-keep";
  for (const auto& p : {stale, fresh, other}) testkit::write(p, "x");
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(3);
  fs::last_write_time(stale, long_ago);
  // As old as the stale file but without the corvane_drop_ prefix, so age alone must not remove
  // it. The fresh file has the prefix but is too young, as its transfer may still be running.
  fs::last_write_time(other, long_ago);
  import::sweep_transfers(util::private_temp_dir());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(other));
  fs::remove_all(old_run);
}

// Importing a folder that holds the vault, another vault or Corvane's own
// folders used to make items of the vault's thumbnails (and of their thumbnails
// at the next import); a walk of "/" never ended in /proc.
TEST(ImportFolder, StaysOutOfVaultsOwnFoldersAndMadeUpFileSystems) {
  Vault v;
  // The vault already holds an item, so it has originals and thumbnails to find.
  ASSERT_TRUE(import::ingest_file(v.db, v.root, v.app, v.picture("first.png", 1)));
  v.picture("other-vault/originals/ab/abcd.png", 2);
  ASSERT_TRUE(library::register_vault(v.state.config, v.src / "other-vault"));
  v.picture("../config/inside-config.png", 3);  // tmp/config, the configuration folder
  v.picture("mine/keep.png", 4);
  fs::create_directory_symlink(v.root, v.src / "mine" / "vault-link");  // links are never followed anyway
  ASSERT_TRUE(fs::exists(v.root / "thumbs"));
  const fs::path frame = util::private_temp_dir() / "walk-test-frame.png";
  fs::copy_file(v.picture("frame.png", 5), frame);
  // Only the copy in the private folder should hold this picture. Left in src, it would be one
  // more new item for the first case.
  fs::remove(v.src / "frame.png");

  struct Case {
    const char* what;
    fs::path folder;
    int64_t added;
  };
  // The order matters. The first case adds mine/keep.png alone, since first.png is known already
  // and the rest lies in places kept out, and the second case then finds nothing new. An excluded
  // folder gives zero, not an error.
  const Case cases[] = {
      {"a parent of the vault, its config and another vault", v.tmp.path(), 1},
      {"again: nothing new", v.tmp.path(), 0},
      {"inside the vault", v.root / "thumbs", 0},
      {"the vault itself, through \"..\"", v.src / ".." / "vault", 0},
      {"a registered vault", v.src / "other-vault", 0},
      {"the private temporary folder", util::private_temp_dir(), 0},
      {"proc", "/proc", 0},
      {"inside proc", "/proc/self", 0},
      {"sysfs", "/sys", 0},
  };
  for (const Case& c : cases) {
    auto n = import::import_folder(v.app, v.state, c.folder);
    ASSERT_TRUE(n) << c.what << ": " << n.error();
    EXPECT_EQ(*n, c.added) << c.what;
  }
  fs::remove(frame);
  // Checked once after all the cases, so a picture taken from a place kept out would show here by
  // name.
  EXPECT_EQ(v.names(), (std::vector<std::string>{"first.png:png", "keep.png:png"}));
}

// A file named on another system (Latin-1 bytes) used to become an item with
// the empty name.
TEST(ImportNames, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  Vault v;
  const std::string latin1 = "caf\xe9";
  const std::string shown = "caf\xef\xbf\xbd";  // U+FFFD
  // One file goes through the folder import and the other through the single-file import, as both
  // must clean the name. Each bad byte turns into one replacement character and the rest of the
  // name stays.
  const fs::path batch = v.picture("batch/" + latin1 + "-a.png", 1);
  const fs::path alone = v.picture(latin1 + "-b.png", 2);
  ASSERT_TRUE(import::import_folder(v.app, v.state, batch.parent_path()));
  ASSERT_TRUE(import::ingest_file(v.db, v.root, v.app, alone));
  EXPECT_EQ(v.names(), (std::vector<std::string>{shown + "-a.png:png", shown + "-b.png:png"}));
}

// A batch's items used to get their metadata files only as their thumbnails
// were made, so a crash during the thumbnails, followed by the loss of the
// catalog, lost items whose progress had been announced. By the first progress
// event every item of the batch has its file, with its final name.
TEST(ImportFileList, MetadataFilesExistBeforeTheFirstProgressEvent) {
  Vault v;
  std::vector<fs::path> files;
  // With 20 files the first event comes at 16, while the batch is still under way, so the check
  // does not run only after the end.
  for (int i = 0; i < 20; ++i) files.push_back(v.picture(fmt::format("p{:02}.png", i), i));
  std::vector<std::string> missing;
  bool looked = false;
  v.app.on_event([&](const RecordingApp::Event& e) {
    if (e.event != "import-progress" || looked) return;
    // Only the first event counts: by a later one the files could have been written in the
    // meantime.
    looked = true;
    auto c = v.db->lock();
    auto st = c->prepare("SELECT path, hash, name FROM assets");
    while (true) {
      auto row = st->step();
      if (!row || !*row) break;
      const fs::path file = sidecar::item_path(v.root, st->column_text(0), st->column_text(1));
      const std::string name = st->column_text(2);
      // The name is searched with its quotes, so a file that exists but holds another name is
      // reported as missing too.
      if (!fs::exists(file) || testkit::read(file).find("\"" + name + "\"") == std::string::npos)
        missing.push_back(name);
    }
  });
  auto n = import::import_file_list(v.app, v.state, files);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 20);
  // Without this the test would also pass if no event came at all, as the list would then be
  // empty.
  EXPECT_TRUE(looked);
  EXPECT_EQ(missing, std::vector<std::string>{});
}
