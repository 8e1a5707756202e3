// The companion as the application meets it: a process with arguments, an
// environment, standard input, and what it prints, writes and returns. Outside
// tools (avahi-browse, xdg-email) are stand-in scripts on a PATH of our own;
// the clipboard is a private Xvfb server with xclip as its owner.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "testkit.hpp"

namespace fs = std::filesystem;
using testkit::read;
using testkit::TempDir;
using testkit::write;

namespace {

const fs::path kShare = fs::path(CORVANE_BINARY_DIR) / "corvane-share";

struct Ran {
  int status = -1;  // exit status, or -1 when it did not end by itself
  std::string out, err;
};

struct Call {
  std::vector<std::string> argv;  // arguments after the program
  std::vector<std::string> env;   // NAME=value entries added or replaced
  std::string input;              // standard input
  std::optional<fs::path> cwd;
  std::chrono::seconds limit{90};  // far beyond the companion's own limits
};

// Runs the companion; one that outlives `limit` is killed and reported as -1.
Ran run(const Call& c) {
  TempDir io;
  write(io / "in", c.input);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& mine : c.env)
      replaced |= entry.substr(0, entry.find('=') + 1) == mine.substr(0, mine.find('=') + 1);
    if (!replaced) env.push_back(entry);
  }
  for (const auto& mine : c.env) {
    if (mine.back() != '=') env.push_back(mine);  // "NAME=" unsets
  }
  std::vector<std::string> args{kShare.string()};
  args.insert(args.end(), c.argv.begin(), c.argv.end());
  // Everything the child needs is made before the fork: between fork and exec
  // it only opens, duplicates and changes folder.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string in_path = (io / "in").string(), out_path = (io / "out").string(), err_path = (io / "err").string();
  const char* cwd = c.cwd ? c.cwd->c_str() : nullptr;
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    int in = open(in_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (cwd && chdir(cwd) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  Ran r;
  const auto deadline = std::chrono::steady_clock::now() + c.limit;
  while (true) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  r.out = read(io / "out");
  r.err = read(io / "err");
  return r;
}

void script(const fs::path& p, const std::string& body) {
  write(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all);
}

// Runs a shell line of the test's own (fixtures, decoders); its output.
std::string sh(const std::string& line) {
  std::string out;
  FILE* f = popen(line.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Width and height from a PNG's header.
std::pair<uint32_t, uint32_t> png_size(const std::string& png) {
  if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) return {0, 0};
  auto be = [&](size_t at) {
    return uint32_t(uint8_t(png[at])) << 24 | uint32_t(uint8_t(png[at + 1])) << 16 |
           uint32_t(uint8_t(png[at + 2])) << 8 | uint32_t(uint8_t(png[at + 3]));
  };
  return {be(16), be(20)};
}

}  // namespace

// ---- discover ---------------------------------------------------------------------

// What `avahi-browse -a -r -p -t -k` printed on a network with a WebDAV server
// seen over both address families, a WebDAV server whose name is only digits and
// that has only an IPv6 address, a Synology box announcing its web interface,
// and services that are not storage.
constexpr const char* kRecordedBrowse =
    "+;eth0;IPv6;Studio\\032Files;_webdav._tcp;local\n"
    "+;eth0;IPv4;Studio\\032Files;_webdav._tcp;local\n"
    "+;eth0;IPv6;2024;_webdavs._tcp;local\n"
    "=;eth0;IPv6;Studio\\032Files;_webdav._tcp;local;studio.local;fe80::1c2b:3aff:fe4d:5e6f;8080;\"path=/dav\"\n"
    "=;eth0;IPv4;Studio\\032Files;_webdav._tcp;local;studio.local;192.168.1.20;8080;\"path=/dav\"\n"
    "=;eth0;IPv6;2024;_webdavs._tcp;local;box-2024.local;fd00::7;443;\r\n"
    "=;eth0;IPv4;DiskStation\\059A;_http._tcp;local;ds.local;192.168.1.30;5000;\"vendor=Synology\" "
    "\"model=DS920+\" \"note=a \\\"quoted\\\" word\"\n"
    "=;eth0;IPv4;Blog;_http._tcp;local;blog.local;192.168.1.40;80;\n"
    "=;eth0;IPv6;Attic;_webdav._tcp;local;attic.local;FE80::2;80;\n"
    "=;eth0;IPv4;Office\\032Printer;_ipp._tcp;local;printer.local;192.168.1.50;631;\"ty=Laser\"\n"
    "=;eth0;IPv4;Cut;_webdav._tcp;local;cut.local;192.168.1.60;80";  // cut off: no line end

TEST(CompanionDiscover, ListsStorageServersFromABrowse) {
  TempDir tmp;
  fs::create_directories(tmp / "bin");
  write(tmp / "answer", kRecordedBrowse);
  // One line per service, its IPv4 address first; a name of digits stays a
  // text; escapes undone; a link-local address gives way to the host name;
  // services that are not storage and a line cut off are left out.
  const std::string listed =
      "{\"kind\":\"webdav\",\"name\":\"Studio Files\",\"host\":\"192.168.1.20\",\"port\":\"8080\",\"model\":\"\"}\n"
      "{\"kind\":\"webdav\",\"name\":\"2024\",\"host\":\"[fd00::7]\",\"port\":\"443\",\"model\":\"\"}\n"
      "{\"kind\":\"synology\",\"name\":\"DiskStation;A\",\"host\":\"192.168.1.30\",\"port\":\"5000\","
      "\"model\":\"DS920+\"}\n"
      "{\"kind\":\"webdav\",\"name\":\"Attic\",\"host\":\"attic.local\",\"port\":\"80\",\"model\":\"\"}\n";
  struct Case {
    const char* what;
    std::string browse;  // stand-in script body; empty = no avahi-browse on PATH
    std::string expected;
  } cases[] = {
      {"recorded answer", "exec /bin/cat " + quoted(tmp / "answer") + "\n", listed},
      // A browse that never ends: what it printed by the limit still counts.
      {"stalled browse", "/bin/cat " + quoted(tmp / "answer") + "\nexec /bin/sleep 600\n", listed},
      // Avahi installed but no daemon or bus: an error, no services.
      {"no daemon", "echo 'Failed to create client object: Daemon not running' >&2\nexit 1\n", ""},
      {"no avahi-browse", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(tmp / "bin" / "avahi-browse");
    if (!c.browse.empty()) script(tmp / "bin" / "avahi-browse", c.browse);
    Ran r = run({{"discover"}, {"PATH=" + (tmp / "bin").string()}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.expected);
  }
}

// ---- qr ---------------------------------------------------------------------------

TEST(CompanionQr, DrawsTheLinkOnlyIntoThePicture) {
  TempDir tmp;
  // A pairing link carries the storage password inside its encoded record.
  const std::string link =
      "corvane://pair?d=eyJjb3J2YW5lIjoxLCJ1cmwiOiJodHRwczovL2Rhdi5leGFtcGxlIiwicGFzcyI6InMzY3JldCJ9";
  write(tmp / "victim", "untouched");
  fs::create_symlink(tmp / "victim", tmp / "planted.png");
  for (const char* name : {"code.png", "planted.png"}) {
    SCOPED_TRACE(name);
    Ran r = run({{"qr", (tmp / name).string()}, {}, link});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
    EXPECT_FALSE(fs::is_symlink(tmp / name));
    EXPECT_EQ(sh("zbarimg -q --raw " + quoted(tmp / name)), link + "\n");
  }
  EXPECT_EQ(read(tmp / "victim"), "untouched");
  EXPECT_EQ(fs::status(tmp / "code.png").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  Ran empty = run({{"qr", (tmp / "none.png").string()}, {}, ""});
  EXPECT_NE(empty.status, 0);
  EXPECT_FALSE(fs::exists(tmp / "none.png"));
}

// ---- pasteboard -------------------------------------------------------------------

namespace {

// A private X server for the clipboard cases: a fresh display has no clipboard
// owner, and no other test's clipboard leaks in.
class Display {
 public:
  Display() {
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string fd = std::to_string(fds[1]);
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char ch;
    while (::read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
    close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~Display() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// xclip owning the clipboard with one target, until the object dies.
class Owner {
 public:
  Owner(const std::string& display, const std::string& target, const fs::path& content) {
    const std::string env_display = "DISPLAY=" + display;
    char* envp[] = {const_cast<char*>(env_display.c_str()), nullptr};
    pid_ = fork();
    if (pid_ == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execle("/usr/bin/xclip", "xclip", "-quiet", "-selection", "clipboard", "-t", target.c_str(), "-i",
             content.c_str(), static_cast<char*>(nullptr), envp);
      _exit(127);
    }
    // Owned once xclip answers the question of its targets.
    for (int i = 0; i < 100; ++i) {
      if (sh("DISPLAY=" + display + " xclip -selection clipboard -o -t TARGETS 2>/dev/null").find(target) !=
          std::string::npos)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Keeps the clipboard but answers nobody any more.
  void stall() { kill(pid_, SIGSTOP); }
  ~Owner() {
    kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace

TEST(CompanionPasteboard, ListsCopiedFilesAndWritesACopiedPicture) {
  Display display;
  ASSERT_FALSE(display.name().empty());
  TempDir tmp;
  sh("/usr/bin/convert -size 7x5 xc:red " + quoted(tmp / "red.png"));
  ASSERT_EQ(png_size(read(tmp / "red.png")), std::make_pair(7u, 5u));
  const std::string spaced = (tmp / "a b.txt").string();
  write(spaced, "x");
  write(tmp / "gnome", "copy\nfile://" + (tmp / "a%20b.txt").string() + "\nfile://" + (tmp / "red.png").string());
  write(tmp / "uris",
        "# from a file manager\r\nfile://" + (tmp / "red.png").string() + "\r\nhttps://example.com/page\r\n");

  struct Case {
    const char* what;
    std::string target;  // empty: nothing copied
    fs::path content;
    std::string files;  // the JSON list expected
    bool image;
    bool stalled = false;
  } cases[] = {
      {"picture", "image/png", tmp / "red.png", "[]", true},
      {"GNOME file list", "x-special/gnome-copied-files", tmp / "gnome",
       fmt::format("[\"{}\",\"{}\"]", spaced, (tmp / "red.png").string()), false},
      {"URI list, web address left out", "text/uri-list", tmp / "uris",
       fmt::format("[\"{}\"]", (tmp / "red.png").string()), false},
      {"nothing copied", "", {}, "[]", false},
      // An owner that never answers must not hang the application's call.
      {"stalled owner", "image/png", tmp / "red.png", "[]", false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = tmp / fmt::format("paste{}", n++);
    fs::create_directories(folder);
    std::optional<Owner> owner;
    if (!c.target.empty()) owner.emplace(display.name(), c.target, c.content);
    if (c.stalled) owner->stall();
    Ran r = run({{"pasteboard", folder.string()}, {"DISPLAY=" + display.name()}});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string image = (folder / "clipboard.png").string();
    EXPECT_EQ(r.out, fmt::format("{{\"files\":{},\"image\":{}}}\n", c.files,
                                 c.image ? "\"" + image + "\"" : std::string("null")));
    if (c.image) {
      EXPECT_EQ(png_size(read(image)), std::make_pair(7u, 5u));
    }
  }

  // Without a display nothing can be read, which must not look like an empty clipboard.
  Ran none = run({{"pasteboard", tmp.path().string()}, {"DISPLAY=", "WAYLAND_DISPLAY="}});
  EXPECT_NE(none.status, 0);
  EXPECT_EQ(none.out, "");
}

// ---- default-browser and icon -----------------------------------------------------

TEST(CompanionBrowser, DefaultHandlerAndItsIcon) {
  TempDir tmp;
  const fs::path data = tmp / "data", config = tmp / "config";
  fs::create_directories(data / "applications");
  fs::create_directories(data / "icons/hicolor/48x48/apps");
  fs::create_directories(config);
  write(data / "icons/hicolor/index.theme",
        "[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps\n\n[48x48/apps]\nSize=48\nType=Fixed\n");
  sh("/usr/bin/convert -size 48x48 xc:blue " + quoted(data / "icons/hicolor/48x48/apps/fakebrowser.png"));
  sh("/usr/bin/convert -size 40x20 xc:green " + quoted(tmp / "wide.png"));
  const fs::path entry = data / "applications/fakebrowser.desktop";
  write(entry,
        "[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=/bin/true %u\nIcon=fakebrowser\n"
        "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  const fs::path wide = data / "applications/widebrowser.desktop";
  write(wide,
        "[Desktop Entry]\nType=Application\nName=Wide\nExec=/bin/true %u\nIcon=" + (tmp / "wide.png").string() + "\n");
  // The system's data folders hold real browsers; only its MIME database,
  // which the picture loaders need, is let through.
  fs::create_directories(tmp / "system");
  fs::create_directory_symlink("/usr/share/mime", tmp / "system/mime");
  const std::vector<std::string> env{"XDG_DATA_HOME=" + data.string(), "XDG_CONFIG_HOME=" + config.string(),
                                     "XDG_DATA_DIRS=" + (tmp / "system").string(),
                                     "XDG_CONFIG_DIRS=" + (tmp / "nothing").string(), "DISPLAY="};

  Ran none = run({{"default-browser"}, env});
  EXPECT_NE(none.status, 0);
  EXPECT_EQ(none.out, "");

  write(config / "mimeapps.list", "[Default Applications]\nx-scheme-handler/https=fakebrowser.desktop\n");
  Ran def = run({{"default-browser"}, env});
  EXPECT_EQ(def.status, 0) << def.err;
  EXPECT_EQ(def.out, entry.string() + "\n");

  struct Case {
    const char* what;
    std::string entry;
    int status;  // 0 = a 128-pixel PNG is written
  } cases[] = {
      {"themed icon by entry file", entry.string(), 0},
      {"themed icon by entry id", "fakebrowser.desktop", 0},
      {"icon file, not square", wide.string(), 0},
      {"no such entry", (data / "applications/gone.desktop").string(), 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path png = tmp / fmt::format("icon{}.png", n++);
    Ran r = run({{"icon", c.entry, png.string(), "128"}, env});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(png_size(read(png)), std::make_pair(128u, 128u));
    } else {
      EXPECT_FALSE(fs::exists(png));
    }
  }
  // A stale icon in the cache is replaced.
  write(tmp / "stale.png", "old");
  EXPECT_EQ(run({{"icon", entry.string(), (tmp / "stale.png").string(), "128"}, env}).status, 0);
  EXPECT_EQ(png_size(read(tmp / "stale.png")), std::make_pair(128u, 128u));
  EXPECT_EQ(run({{"icon", entry.string(), (tmp / "x.png").string(), "lots"}, env}).status, 2);
}

// ---- video-frame ------------------------------------------------------------------

TEST(CompanionVideoFrame, GivesTheRenderersFrameAndDuration) {
  TempDir tmp;
  sh(fmt::format("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=160x120:rate=10 -t 2 -pix_fmt yuv420p {}",
                 quoted(tmp / "clip.mp4")));
  ASSERT_TRUE(fs::exists(tmp / "clip.mp4"));
  Ran r = run({{"video-frame", (tmp / "clip.mp4").string(), (tmp / "frame.jpg").string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NEAR(std::strtod(r.out.c_str(), nullptr), 2.0, 0.05);
  // The very frame the renderer gives the application for the same video.
  sh(fmt::format("{} video-frame {} {} >/dev/null", quoted(fs::path(CORVANE_BINARY_DIR) / "corvane_render"),
                 quoted(tmp / "clip.mp4"), quoted(tmp / "direct.jpg")));
  EXPECT_EQ(read(tmp / "frame.jpg"), read(tmp / "direct.jpg"));
  EXPECT_FALSE(read(tmp / "frame.jpg").empty());

  write(tmp / "junk.mp4", "not a video");
  Ran bad = run({{"video-frame", (tmp / "junk.mp4").string(), (tmp / "junk.jpg").string()}});
  EXPECT_NE(bad.status, 0);
  EXPECT_FALSE(fs::exists(tmp / "junk.jpg"));
}

// ---- sharing a file ---------------------------------------------------------------

TEST(CompanionShare, HandsTheFileToTheMailComposer) {
  TempDir tmp;
  fs::create_directories(tmp / "bin");
  write(tmp / "-odd name.png", "png");
  const std::string bin = "PATH=" + (tmp / "bin").string();
  struct Case {
    const char* what;
    std::string mailer;  // stand-in xdg-email body; empty = none on PATH
    std::string file;
    int status;
    std::string args;  // what the stand-in received, one per line
  } cases[] = {
      {"composer opens", "for a in \"$@\"; do echo \"$a\"; done > " + quoted(tmp / "args") + "\n", "-odd name.png", 0,
       "--attach\n" + (tmp / "-odd name.png").string() + "\n"},
      {"no mail handler", "exit 3\n", "-odd name.png", 1, ""},
      {"no xdg-email", "", "-odd name.png", 1, ""},
      {"missing file", "touch " + quoted(tmp / "args") + "\n", "gone.png", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(tmp / "bin/xdg-email");
    fs::remove(tmp / "args");
    if (!c.mailer.empty()) script(tmp / "bin/xdg-email", c.mailer);
    Ran r = run({{c.file}, {bin}, "", tmp.path()});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(fs::exists(tmp / "args") ? read(tmp / "args") : "", c.args);
    if (c.status != 0 && c.what != std::string("missing file")) {
      EXPECT_NE(r.err.find("No mail program is set up to send this file."), std::string::npos) << r.err;
    }
  }
}
