// The font viewer's commands against a temporary home folder: facts, the
// installed flag, copies into the user font folder and their removal.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "font_fixtures.hpp"
#include "import/import.hpp"
#include "media/font.hpp"
#include "picture_fixtures.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;
namespace ff = font_fixtures;

namespace {

struct Home : testkit::TestVault {
  fs::path home = tmp / "home";
  fs::path fonts = home / ".local/share/fonts";
  testkit::EnvVar h{"HOME", home.c_str()};
  testkit::EnvVar x{"XDG_DATA_HOME", nullptr};

  int64_t add(const std::string& bytes, std::string_view ext = "ttf") {
    auto got = import::ingest_font(db, root, app, ff::span(bytes), ext);
    EXPECT_TRUE(got) << got.error();
    return got ? got->id : 0;
  }
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(fonts)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(FontCommands, InstallInfoAndUninstall) {
  Home t;
  const std::string dejavu = ff::bytes(ff::kDejaVu);
  const int64_t id = t.add(dejavu);
  auto info = font::font_info(t.state, id);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->dump(),
            R"({"family":"DejaVu Sans","style":"Book","postscript":"DejaVuSans","weight":400,"italic":false,)"
            R"("monospaced":false,"variable":false,"glyphs":6253,)"
            R"("scripts":"Latin, Latin extended, Cyrillic, Greek, Hebrew, Arabic","designer":"",)"
            R"("foundry":"DejaVu fonts team","license":)" +
                nlohmann::json((*info)["license"]).dump() + R"(,"version":"Version 2.37","installed":false})");
  // Empty folder (or none at all): nothing is installed, whatever the catalog holds.
  EXPECT_EQ(font::fonts_installed(t.state).value(), std::vector<int64_t>{});

  auto note = font::font_install(t.state, id);
  ASSERT_TRUE(note) << note.error();
  EXPECT_FALSE(*note);
  EXPECT_EQ(t.files(), std::vector<std::string>{"DejaVuSans.ttf"});
  EXPECT_TRUE((*font::font_info(t.state, id))["installed"].get<bool>());
  EXPECT_EQ(font::fonts_installed(t.state).value(), std::vector<int64_t>{id});
  // Again: the same file is copied over itself.
  ASSERT_TRUE(font::font_install(t.state, id));
  EXPECT_EQ(t.files(), std::vector<std::string>{"DejaVuSans.ttf"});

  // Other content under the same cleaned name gets the digest's first six
  // digits, and the note names the version already installed.
  const int64_t other = t.add(dejavu + std::string(4, '\0'));
  auto second = font::font_install(t.state, other);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, "DejaVu Sans Book");
  const std::string suffix = t.column(other, "hash").substr(0, 6);
  EXPECT_EQ(t.files(), (std::vector<std::string>{"DejaVuSans-" + suffix + ".ttf", "DejaVuSans.ttf"}));

  // Every copy goes, whatever its name; one in a subfolder is not ours to count.
  fs::copy_file(ff::kDejaVu, t.fonts / "renamed.bin");
  fs::create_directories(t.fonts / "sub");
  fs::copy_file(ff::kDejaVu, t.fonts / "sub/DejaVuSans.ttf");
  EXPECT_EQ(font::font_uninstall(t.state, id).value(), 2);
  EXPECT_TRUE(fs::exists(t.fonts / "sub/DejaVuSans.ttf"));
  EXPECT_EQ(font::font_uninstall(t.state, id).value(), 0);
  EXPECT_EQ(font::fonts_installed(t.state).value(), std::vector<int64_t>{other});
}

TEST(FontCommands, FileNamesAndRefusals) {
  Home t;
  // PostScript name of punctuation only, and a NULL format.
  const int64_t amp = t.add(ff::bytes(ff::built("amp")));
  t.exec("UPDATE assets SET format = NULL WHERE id = " + std::to_string(amp));
  ASSERT_TRUE(font::font_install(t.state, amp));
  // A format that is no font extension never names the copy either.
  const int64_t sym = t.add(ff::bytes(ff::built("symbol")));
  t.exec("UPDATE assets SET format = '../x' WHERE id = " + std::to_string(sym));
  ASSERT_TRUE(font::font_install(t.state, sym));
  EXPECT_EQ(t.files(), (std::vector<std::string>{"Font.otf", "Numerals.otf"}));

  // A picture and an unknown id are no fonts; a stored path leading out of the
  // vault is never copied.
  const fs::path png = fixtures::save(fixtures::solid(8, 8, {200, 10, 10}), t.tmp / "p.png");
  auto pic = import::ingest(t.db, t.root, t.app, testkit::read(png), std::nullopt);
  ASSERT_TRUE(pic);
  EXPECT_EQ(font::font_install(t.state, pic->id).error(), "Not a font");
  EXPECT_EQ(font::font_install(t.state, 9999).error(), "Not a font");
  EXPECT_EQ(font::font_info(t.state, pic->id).error(), "This item has no font metadata");
  EXPECT_EQ(font::font_info(t.state, 9999).error(), "Query returned no rows");
  t.exec("UPDATE assets SET path = '../../etc/passwd' WHERE id = " + std::to_string(sym));
  EXPECT_EQ(font::font_install(t.state, sym).error(), "Not a font");

  // No font file in the folder: nothing installed, even with fonts in the catalog.
  for (auto& e : fs::directory_iterator(t.fonts)) fs::remove(e.path());
  testkit::write(t.fonts / "readme.txt", "x");
  ASSERT_EQ(::mkfifo((t.fonts / "pipe.ttf").c_str(), 0600), 0);
  EXPECT_EQ(font::fonts_installed(t.state).value(), std::vector<int64_t>{});
  EXPECT_FALSE((*font::font_info(t.state, amp))["installed"].get<bool>());
}

TEST(FontCommands, TheUserFontFolder) {
  testkit::TempDir tmp;
  {
    testkit::EnvVar h("HOME", "/home/someone");
    testkit::EnvVar x("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(font::user_fonts_dir_command(), "/home/someone/.local/share/fonts");
  }
  {
    testkit::EnvVar h("HOME", "/home/someone");
    testkit::EnvVar x("XDG_DATA_HOME", "/data/share");
    EXPECT_EQ(font::user_fonts_dir_command(), "/data/share/fonts");
  }
  {
    testkit::EnvVar h("HOME", nullptr);
    testkit::EnvVar x("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(font::user_fonts_dir_command(), std::nullopt);
    EXPECT_EQ(font::install(ff::kDejaVu, "DejaVuSans", "ttf").error(), "No home directory");
    EXPECT_EQ(font::uninstall("0000000000000000").error(), "No home directory");
    EXPECT_TRUE(font::installed_hashes().empty());
  }
}

}  // namespace
