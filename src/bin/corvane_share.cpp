// corvane-share: the companion the application starts beside itself for the
// calls that need the desktop rather than the library: servers on the local
// network, the pairing code picture, the clipboard, a video's poster frame, the
// default browser and its icon, and handing a file to the mail composer. Each
// call is one short process; the application only reads what it prints, writes
// and returns, so each call keeps to the output below and ends by itself.
//
//   corvane-share discover
//       one JSON object per server found on the local network:
//       {"kind","name","host","port","model"}, all texts
//   corvane-share qr PNG
//       reads a link on standard input and draws it as a QR code into PNG
//   corvane-share pasteboard FOLDER
//       prints {"files":[paths],"image":path|null}; a copied picture is
//       written into FOLDER
//   corvane-share video-frame VIDEO FRAME
//       the renderer's poster frame (JPEG) into FRAME, the duration in seconds
//       on standard output
//   corvane-share default-browser
//       prints the desktop entry of the default handler of https addresses
//   corvane-share icon DESKTOP-ENTRY PNG SIZE
//       the entry's icon from the icon theme as a SIZE x SIZE PNG
//   corvane-share FILE
//       opens the mail composer with FILE attached (Linux has no AirDrop)
//
// Exit status 0 on success, 1 on failure (with a sentence on standard error),
// 2 on a wrong call. Arguments that name files are used as given, never
// through a shell; every file written here is created new (O_EXCL) and moved
// into place, so a link planted at an output path is replaced, never followed.
// Nothing secret reaches standard error: the pairing link holds the storage
// password and goes only into the picture.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <qrencode.h>

#include "base/process.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// Whatever a call waits for (a stalled clipboard owner, a slow network, a
// hung decoder), the process ends at this limit: the application waits for
// some of these calls without a limit of its own.
constexpr unsigned kLastResortSeconds = 60;
// `avahi-browse -t` ends once the daemon's cache is dumped and resolved; on a
// busy network resolving can drag, and what came by then is printed.
constexpr double kDiscoverSeconds = 5;
constexpr size_t kDiscoverOutputCap = 4 << 20;
// A clipboard owner answers within milliseconds; one that does not is stalled.
constexpr guint kPasteMillis = 3000;
// Under the 30 s the application gives a poster frame: the renderer runs in a
// process group of its own, and a companion killed first by its caller would
// leave it running unbounded.
constexpr double kFrameSeconds = 25;
// xdg-email hands over to the composer and ends; when it is still running at
// this point, it has become the composer (it waits for its window) and the
// hand-over counts as done.
constexpr double kMailerSeconds = 10;
// The pairing link is a few hundred bytes; nothing longer fits a code anyway.
constexpr size_t kMaxLinkBytes = 8192;
// QR geometry: pixels per module and the quiet zone the standard asks for.
constexpr int kQrModulePixels = 8;
constexpr int kQrQuietModules = 4;
constexpr const char* kPasteImageName = "clipboard.png";

void say(const std::string& text) { std::fprintf(stderr, "corvane-share: %s\n", text.c_str()); }

int usage() {
  std::fputs(
      "usage: corvane-share discover\n"
      "       corvane-share qr PNG            (the link on standard input)\n"
      "       corvane-share pasteboard FOLDER\n"
      "       corvane-share video-frame VIDEO FRAME\n"
      "       corvane-share default-browser\n"
      "       corvane-share icon DESKTOP-ENTRY PNG SIZE\n"
      "       corvane-share FILE\n",
      stderr);
  return 2;
}

bool write_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(size_t(n));
  }
  return true;
}

// Writes `bytes` to a new file beside `target` and renames it over `target`.
// The new file is made with O_EXCL (never an existing file or a link), and the
// rename replaces whatever entry stood at `target` instead of writing through it.
bool write_output(const std::string& target, std::string_view bytes) {
  if (target.empty()) {
    say("no output path");
    return false;
  }
  std::string tmp = target + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    say(fmt::format("cannot write {}: {}", target, std::strerror(errno)));
    return false;
  }
  bool ok = write_fd(fd, bytes) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) ok = false;
  if (!ok) {
    say(fmt::format("cannot write {}: {}", target, std::strerror(errno)));
    ::unlink(tmp.c_str());
  }
  return ok;
}

std::optional<std::string> read_whole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

// The folder of this executable: the renderer ships beside it.
std::optional<fs::path> own_folder() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !self.has_parent_path()) return std::nullopt;
  return self.parent_path();
}

std::optional<std::string> find_on_path(const char* program) {
  gchar* found = g_find_program_in_path(program);
  if (!found) return std::nullopt;
  std::string out = found;
  g_free(found);
  return out;
}

std::string dump_line(const nlohmann::ordered_json& j) {
  // Names from the network or the clipboard may hold bytes that are not UTF-8.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<std::string> png_bytes(GdkPixbuf* pb) {
  gchar* buf = nullptr;
  gsize len = 0;
  GError* err = nullptr;
  if (!gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", &err, nullptr)) {
    if (err) g_error_free(err);
    return std::nullopt;
  }
  std::string out(buf, len);
  g_free(buf);
  return out;
}

// ---- discover ---------------------------------------------------------------------

// Undoes avahi's label escaping: "\DDD" is a byte in decimal, "\x" is x.
std::string unescape_label(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    if (i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(s[i + 2])) && std::isdigit(static_cast<unsigned char>(s[i + 3]))) {
      int v = (s[i + 1] - '0') * 100 + (s[i + 2] - '0') * 10 + (s[i + 3] - '0');
      if (v <= 255) {
        out += char(v);
        i += 3;
        continue;
      }
    }
    out += s[i + 1];
    ++i;
  }
  return out;
}

// The TXT record as avahi-browse prints it: quoted "key=value" strings separated
// by spaces, with '"' and '\' escaped by a backslash and other bytes as "\DDD".
std::vector<std::pair<std::string, std::string>> parse_txt(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '"') {
      ++i;
      continue;
    }
    ++i;
    std::string raw;
    while (i < s.size() && s[i] != '"') {
      if (s[i] == '\\' && i + 1 < s.size()) {
        raw += s[i];
        raw += s[i + 1];
        i += 2;
        continue;
      }
      raw += s[i++];
    }
    ++i;
    std::string item = unescape_label(raw);
    auto eq = item.find('=');
    std::string key = item.substr(0, eq);
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    out.emplace_back(key, eq == std::string::npos ? std::string() : item.substr(eq + 1));
  }
  return out;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

struct Found {
  std::string key;  // name, type and domain: one service, whatever the address family
  bool ipv6 = false;
  nlohmann::ordered_json line;
};

// One resolved line ("=;iface;proto;name;type;domain;host;address;port;txt") to
// a server, or nothing for a service that is not storage.
std::optional<Found> parse_resolved(std::string_view line) {
  std::vector<std::string_view> f;
  size_t start = 0;
  for (int n = 0; n < 9; ++n) {
    size_t semi = line.find(';', start);
    if (semi == std::string_view::npos) return std::nullopt;
    f.push_back(line.substr(start, semi - start));
    start = semi + 1;
  }
  f.push_back(line.substr(start));  // the TXT record, which may hold ';' itself
  if (f[0] != "=") return std::nullopt;
  const std::string type(f[4]);
  std::string vendor, model;
  for (auto& [k, v] : parse_txt(f[9])) {
    if (k == "vendor" && vendor.empty()) vendor = v;
    if (k == "model" && model.empty()) model = v;
  }
  const std::string v = lower(vendor);
  const std::string kind = v.find("synology") != std::string::npos ? "synology"
                           : v.find("qnap") != std::string::npos   ? "qnap"
                                                                   : "webdav";
  const bool dav = type == "_webdav._tcp" || type == "_webdavs._tcp";
  // A NAS announces its web interface, not its WebDAV share; only the two
  // makers the setup sheet knows are worth listing from there.
  const bool nas_web = (type == "_http._tcp" || type == "_https._tcp") && kind != "webdav";
  if (!dav && !nas_web) return std::nullopt;
  const bool ipv6 = f[2] == "IPv6";
  std::string address(f[7]);
  // In brackets, so that host and port make an address's authority. A
  // link-local address is useless there without its interface, which avahi
  // leaves out; the host name stands in for it (and for no address at all).
  const bool link_local = ipv6 && lower(address).starts_with("fe80:");
  std::string host = ipv6 ? "[" + address + "]" : address;
  if (address.empty() || link_local) host = std::string(f[6]);
  Found out;
  out.key = std::string(f[3]) + ";" + type + ";" + std::string(f[5]);
  out.ipv6 = ipv6;
  out.line = nlohmann::ordered_json{
      {"kind", kind}, {"name", unescape_label(f[3])}, {"host", host}, {"port", std::string(f[8])}, {"model", model}};
  return out;
}

int discover() {
  auto browse = find_on_path("avahi-browse");
  // No Avahi: an empty network, which is what the setup sheet shows anyway.
  if (!browse) return 0;
  std::string out;
  // -k keeps service types raw ("_webdav._tcp"), not translated into descriptions.
  process::Command cmd{{*browse, "-a", "-r", "-p", "-t", "-k"}, &out, kDiscoverOutputCap};
  // The exit status says nothing useful: without a daemon the output is empty,
  // and at the limit what came so far is still worth showing.
  process::run_with_timeout(cmd, kDiscoverSeconds);
  std::vector<Found> found;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    if (nl == std::string::npos) break;  // a line cut off at the limit
    std::string_view line(out.data() + start, nl - start);
    start = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto f = parse_resolved(line);
    if (!f) continue;
    auto same = std::find_if(found.begin(), found.end(), [&](const Found& o) { return o.key == f->key; });
    if (same == found.end()) {
      found.push_back(std::move(*f));
    } else if (same->ipv6 && !f->ipv6) {
      // One line per server; its IPv4 address is the one every client reaches.
      *same = std::move(*f);
    }
  }
  std::string text;
  for (const auto& f : found) text += dump_line(f.line);
  write_fd(1, text);
  return 0;
}

// ---- qr ---------------------------------------------------------------------------

int qr(const std::string& png_path) {
  std::string link;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      say("cannot read the link");
      return 1;
    }
    if (n == 0) break;
    link.append(buf, size_t(n));
    if (link.size() > kMaxLinkBytes) {
      explicit_bzero(link.data(), link.size());
      say("the link is too long for a code");
      return 1;
    }
  }
  explicit_bzero(buf, sizeof buf);
  if (link.empty()) {
    say("no link on standard input");
    return 1;
  }
  QRcode* code =
      QRcode_encodeData(int(link.size()), reinterpret_cast<const unsigned char*>(link.data()), 0, QR_ECLEVEL_M);
  explicit_bzero(link.data(), link.size());
  if (!code) {
    say("the link does not fit a code");
    return 1;
  }
  const int modules = code->width + 2 * kQrQuietModules;
  const int side = modules * kQrModulePixels;
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, side, side);
  if (!pb) {
    QRcode_free(code);
    say("out of memory");
    return 1;
  }
  gdk_pixbuf_fill(pb, 0xFFFFFFFF);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      if (!(code->data[y * code->width + x] & 1)) continue;
      for (int dy = 0; dy < kQrModulePixels; ++dy) {
        guchar* row = px + size_t((y + kQrQuietModules) * kQrModulePixels + dy) * stride;
        std::fill_n(row + size_t((x + kQrQuietModules) * kQrModulePixels) * 3, kQrModulePixels * 3, guchar(0));
      }
    }
  }
  QRcode_free(code);
  auto png = png_bytes(pb);
  g_object_unref(pb);
  if (!png) {
    say("cannot encode the picture");
    return 1;
  }
  return write_output(png_path, *png) ? 0 : 1;
}

// ---- pasteboard -------------------------------------------------------------------

struct Paste {
  GMainLoop* loop = nullptr;
  GtkClipboard* clipboard = nullptr;
  std::string folder;
  int pending = 0;
  std::vector<std::string> files;
  std::optional<std::string> image;
};

void paste_done(Paste* p) {
  if (--p->pending <= 0) g_main_loop_quit(p->loop);
}

// Only local files: a copied web address is not a file to attach.
void add_uri(Paste* p, std::string_view uri) {
  while (!uri.empty() && (uri.back() == '\r' || uri.back() == ' ')) uri.remove_suffix(1);
  if (uri.empty() || uri.front() == '#') return;
  std::string u(uri);
  gchar* path = g_filename_from_uri(u.c_str(), nullptr, nullptr);
  if (!path) return;
  std::string s = path;
  g_free(path);
  if (std::find(p->files.begin(), p->files.end(), s) == p->files.end()) p->files.push_back(s);
}

void on_file_list(GtkClipboard*, GtkSelectionData* data, gpointer user) {
  auto* p = static_cast<Paste*>(user);
  const guchar* bytes = data ? gtk_selection_data_get_data(data) : nullptr;
  const gint len = data ? gtk_selection_data_get_length(data) : -1;
  if (bytes && len > 0) {
    std::string_view text(reinterpret_cast<const char*>(bytes), size_t(len));
    // GNOME's list opens with "copy" or "cut"; neither parses as a file address.
    size_t start = 0;
    while (start <= text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string_view::npos) nl = text.size();
      add_uri(p, text.substr(start, nl - start));
      start = nl + 1;
    }
  }
  paste_done(p);
}

void on_image(GtkClipboard*, GdkPixbuf* pb, gpointer user) {
  auto* p = static_cast<Paste*>(user);
  if (pb) {
    if (auto png = png_bytes(pb)) {
      const std::string path = (fs::path(p->folder) / kPasteImageName).string();
      // The folder is new for each call; an entry already there is not ours.
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        bool ok = write_fd(fd, *png);
        ok = ::close(fd) == 0 && ok;
        if (ok) {
          p->image = path;
        } else {
          ::unlink(path.c_str());
        }
      }
      if (!p->image) say(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
    }
  }
  paste_done(p);
}

void on_targets(GtkClipboard* cb, GdkAtom* atoms, gint n, gpointer user) {
  auto* p = static_cast<Paste*>(user);
  GdkAtom gnome = gdk_atom_intern_static_string("x-special/gnome-copied-files");
  GdkAtom uris = gdk_atom_intern_static_string("text/uri-list");
  bool has_gnome = false, has_uris = false;
  for (gint i = 0; i < n; ++i) {
    has_gnome |= atoms[i] == gnome;
    has_uris |= atoms[i] == uris;
  }
  if (has_gnome || has_uris) {
    ++p->pending;
    gtk_clipboard_request_contents(cb, has_gnome ? gnome : uris, on_file_list, p);
  }
  if (atoms && gtk_targets_include_image(atoms, n, FALSE)) {
    ++p->pending;
    gtk_clipboard_request_image(cb, on_image, p);
  }
  paste_done(p);
}

gboolean on_paste_timeout(gpointer user) {
  auto* p = static_cast<Paste*>(user);
  say("the clipboard owner did not answer in time");
  g_main_loop_quit(p->loop);
  return G_SOURCE_REMOVE;
}

int pasteboard(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    say(fmt::format("{} is not a folder", folder));
    return 1;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    // No display: nothing can be read, which is not the same as nothing copied.
    say("no display to read the clipboard from");
    return 1;
  }
  Paste p;
  p.loop = g_main_loop_new(nullptr, FALSE);
  p.folder = folder;
  p.pending = 1;
  p.clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_request_targets(p.clipboard, on_targets, &p);
  g_timeout_add(kPasteMillis, on_paste_timeout, &p);
  g_main_loop_run(p.loop);
  nlohmann::ordered_json out{{"files", p.files}, {"image", nullptr}};
  if (p.image) out["image"] = *p.image;
  write_fd(1, dump_line(out));
  // A request still in flight must not call back into `p` on the way out.
  std::fflush(nullptr);
  ::_exit(0);
}

// ---- video-frame ------------------------------------------------------------------

// The renderer owns the frame grab (the application calls it for the same
// frames); this call runs it and moves its picture into place.
int video_frame(const std::string& video, const std::string& frame_path) {
  auto folder = own_folder();
  if (!folder) {
    say("cannot find the renderer");
    return 1;
  }
  const char* tmpdir = std::getenv("TMPDIR");
  std::string dir_template = (tmpdir && *tmpdir ? std::string(tmpdir) : std::string("/tmp")) + "/corvane-share-XXXXXX";
  if (!::mkdtemp(dir_template.data())) {
    say("cannot make a temporary folder");
    return 1;
  }
  const std::string tmp_frame = dir_template + "/frame.jpg";
  std::error_code ec;
  fs::path abs = fs::absolute(video, ec);
  std::string duration;
  process::Command cmd{
      {(*folder / "corvane_render").string(), "video-frame", (ec ? fs::path(video) : abs).string(), tmp_frame},
      &duration,
      256};
  const bool ok = process::run_with_timeout(cmd, kFrameSeconds);
  auto jpeg = ok ? read_whole(tmp_frame) : std::nullopt;
  ::unlink(tmp_frame.c_str());
  ::rmdir(dir_template.c_str());
  if (!jpeg || jpeg->empty()) {
    say("cannot read a frame from this video");
    return 1;
  }
  if (!write_output(frame_path, *jpeg)) return 1;
  write_fd(1, duration);
  return 0;
}

// ---- default-browser and icon -----------------------------------------------------

int default_browser() {
  GAppInfo* app = g_app_info_get_default_for_uri_scheme("https");
  if (!app) {
    say("no default web browser is set");
    return 1;
  }
  const char* file = G_IS_DESKTOP_APP_INFO(app) ? g_desktop_app_info_get_filename(G_DESKTOP_APP_INFO(app)) : nullptr;
  std::string path = file ? file : "";
  g_object_unref(app);
  if (path.empty()) {
    say("the default web browser has no desktop entry");
    return 1;
  }
  write_fd(1, path + "\n");
  return 0;
}

// A desktop entry's file, or its id ("firefox.desktop") looked up as the desktop does.
GDesktopAppInfo* open_entry(const std::string& entry) {
  if (entry.find('/') != std::string::npos) return g_desktop_app_info_new_from_filename(entry.c_str());
  return g_desktop_app_info_new(entry.c_str());
}

int icon(const std::string& entry, const std::string& png_path, const std::string& size_text) {
  char* end = nullptr;
  errno = 0;
  long size = std::strtol(size_text.c_str(), &end, 10);
  if (errno != 0 || end == size_text.c_str() || *end != '\0' || size < 16 || size > 1024) return usage();
  GDesktopAppInfo* info = open_entry(entry);
  if (!info) {
    say(fmt::format("{} is not a desktop entry", entry));
    return 1;
  }
  GIcon* gicon = g_app_info_get_icon(G_APP_INFO(info));
  // Without a display the theme is read all the same; only its name falls back
  // to the default one.
  GtkIconTheme* theme = gtk_init_check(nullptr, nullptr) ? gtk_icon_theme_get_default() : gtk_icon_theme_new();
  GtkIconInfo* found =
      gicon ? gtk_icon_theme_lookup_by_gicon(theme, gicon, int(size), GTK_ICON_LOOKUP_FORCE_SIZE) : nullptr;
  GdkPixbuf* pb = found ? gtk_icon_info_load_icon(found, nullptr) : nullptr;
  if (found) g_object_unref(found);
  g_object_unref(info);
  if (!pb) {
    say(fmt::format("no icon for {}", entry));
    return 1;
  }
  // A square canvas of the asked size, the icon fitted and centred on it, so a
  // wide or a small icon still gives SIZE x SIZE pixels.
  const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  const double scale = double(size) / std::max(w, h);
  const int sw = std::max(1, int(w * scale + 0.5)), sh = std::max(1, int(h * scale + 0.5));
  GdkPixbuf* canvas = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, int(size), int(size));
  gdk_pixbuf_fill(canvas, 0x00000000);
  const int ox = (int(size) - sw) / 2, oy = (int(size) - sh) / 2;
  gdk_pixbuf_composite(pb, canvas, ox, oy, sw, sh, ox, oy, scale, scale, GDK_INTERP_BILINEAR, 255);
  g_object_unref(pb);
  auto png = png_bytes(canvas);
  g_object_unref(canvas);
  if (!png) {
    say("cannot encode the icon");
    return 1;
  }
  return write_output(png_path, *png) ? 0 : 1;
}

// ---- sharing a file ---------------------------------------------------------------

constexpr const char* kNoMailer = "No mail program is set up to send this file.";

int share(const std::string& given) {
  struct stat st {};
  if (::stat(given.c_str(), &st) != 0) {
    say(fmt::format("{}: {}", given, std::strerror(errno)));
    return 1;
  }
  // Absolute, so that a name starting with "-" is never read as an option.
  std::error_code ec;
  const std::string path = fs::absolute(given, ec).string();
  auto mailer = find_on_path("xdg-email");
  if (ec || !mailer) {
    say(kNoMailer);
    return 1;
  }
  std::vector<std::string> args{*mailer, "--attach", path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (int rc = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ); rc != 0) {
    say(fmt::format("{} ({})", kNoMailer, std::strerror(rc)));
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(int(kMailerSeconds * 1000));
  while (Clock::now() < deadline) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
      say(fmt::format("{} (xdg-email ended with status {})", kNoMailer,
                      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
      return 1;
    }
    if (r < 0 && errno != EINTR) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

int run(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view what = argv[1];
  if (what == "discover") return argc == 2 ? discover() : usage();
  if (what == "qr") return argc == 3 ? qr(argv[2]) : usage();
  if (what == "pasteboard") return argc == 3 ? pasteboard(argv[2]) : usage();
  if (what == "video-frame") return argc == 4 ? video_frame(argv[2], argv[3]) : usage();
  if (what == "default-browser") return argc == 2 ? default_browser() : usage();
  if (what == "icon") return argc == 5 ? icon(argv[2], argv[3], argv[4]) : usage();
  return argc == 2 ? share(argv[1]) : usage();
}

}  // namespace

int main(int argc, char** argv) {
  // The last resort behind every call's own limit: SIGALRM's default action
  // ends the process, and the caller reads that as a failed call.
  ::alarm(kLastResortSeconds);
  // The clipboard is read over X11 (XWayland under Wayland), like the
  // application's own clipboard watch; the environment stays as it came, since
  // the mail composer inherits it.
  gdk_set_allowed_backends("x11");
  try {
    return run(argc, argv);
  } catch (const std::exception&) {
    return 1;
  }
}
