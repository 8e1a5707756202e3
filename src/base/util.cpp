// Shared low-level helpers; see util.hpp for the contracts.
#include "base/util.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>


std::string hex_lower(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  return hex_lower(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

namespace util {

void random_bytes(std::span<uint8_t> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    filled += static_cast<size_t>(n);
  }
}

uint32_t random_below(uint32_t bound) {
  if (bound <= 1) return 0;
  // Largest multiple of bound that fits: values at or above it are redrawn.
  const uint64_t limit = (uint64_t{1} << 32) - ((uint64_t{1} << 32) % bound);
  for (;;) {
    uint32_t v;
    random_bytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), sizeof v));
    if (v < limit) return v % bound;
  }
}

std::string random_string(size_t length, std::string_view alphabet) {
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) out += alphabet[random_below(static_cast<uint32_t>(alphabet.size()))];
  return out;
}

namespace {

std::string sys_error(int err) { return std::strerror(err); }

bool write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

namespace {

std::string write_error(const fs::path& target, const std::string& reason) {
  return "Could not write " + target.string() + ": " + reason;
}

// Past this many open temporaries a batch closes each further one as soon as it
// is written (the flush reaches it through its file system, or by its name): a
// batch of 100,000 files must not run out of descriptors (the usual soft limit
// is 1024, shared with the rest of the process).
constexpr size_t kMaxOpenTemporaries = 256;
// From this many renames in one call, the replaced files are held open across
// their rename and let go of by the Releaser below.
constexpr size_t kReleaseFrom = 64;

// Descriptors of replaced files, closed on a few threads the process keeps for
// it. Closing the last reference to a replaced file frees its blocks, and on a
// file system mounted with online discard that waits for the disk (some 0.1 to
// 4 ms a file): the renaming thread, often holding a caller's lock, goes on at
// once, the waits of several closing threads overlap, and they go on while the
// next batch is flushed.
class Releaser {
 public:
  // The process's one releaser, never destroyed: its threads wait for work
  // until the process ends.
  static Releaser& get() {
    static Releaser* releaser = new Releaser;
    return *releaser;
  }

  // `wait`: first wait while too many are already waiting to be closed.
  void add(int fd, bool wait) {
    std::unique_lock lock(mu_);
    if (threads_ == 0) {
      for (; threads_ < kThreads; ++threads_) std::thread([this] { run(); }).detach();
    }
    if (wait) room_.wait(lock, [&] { return fds_.size() < kMaxWaiting; });
    fds_.push_back(fd);
    work_.notify_one();
  }

  // Waits until at most `most` are waiting to be closed or being closed.
  void wait_for(size_t most) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return fds_.size() + busy_ <= most; });
  }

 private:
  static constexpr size_t kThreads = 8;
  static constexpr size_t kMaxWaiting = 256;

  [[noreturn]] void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return !fds_.empty(); });
      int fd = fds_.back();
      fds_.pop_back();
      ++busy_;
      lock.unlock();
      ::close(fd);
      lock.lock();
      --busy_;
      room_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_, room_;
  std::vector<int> fds_;
  size_t busy_ = 0;
  size_t threads_ = 0;
};

// syncfs(2) once for each file system in `devices`, through the first temporary
// seen on it. False when one cannot be opened or a flush fails.
bool sync_file_systems(const std::vector<std::pair<dev_t, int>>& devices) {
  for (const auto& [dev, fd] : devices)
    if (::syncfs(fd) != 0) return false;
  return true;
}

}  // namespace

struct FileBatch::State {
  enum class Step { Staging, Written, Renamed, Dropped, Failed, Replaced };
  struct Entry {
    fs::path target;
    fs::path tmp;
    fs::path keep;            // keep_replaced_as
    bool durable = true;
    bool flushed = false;     // Written: the temporary is on disk
    Step step = Step::Staging;
    int fd = -1;              // the temporary, while open (durable entries only)
    dev_t dev = 0;            // its file system
    size_t replaced_by = 0;   // Replaced: the later stage of the same target
    std::string error;        // Failed, Dropped
  };

  std::mutex mu;
  std::vector<Entry> entries;                  // by index
  std::unordered_map<std::string, size_t> live;  // target -> its latest entry
  size_t open = 0;

  // Makes every written temporary durable. One that cannot be flushed fails its
  // entry: renaming it could put a file that is not on disk in place of one that
  // is. REQUIRES: mu held.
  void flush() {
    std::vector<Entry*> waiting;
    for (auto& e : entries) {
      if (e.step != Step::Written || e.flushed) continue;
      if (e.durable) waiting.push_back(&e);
      else e.flushed = true;
    }
    // Many temporaries: one flush of each file system they are on writes them
    // all with one journal commit, where a flush per file waits for a commit
    // each (some 600 files/s on ext4). When that flush reports a failure, the
    // files are flushed one by one below, each reporting its own.
    if (waiting.size() >= 2 && sync_waiting(waiting)) {
      for (Entry* e : waiting) {
        e->flushed = true;
        close_fd(*e);
      }
      return;
    }
    // One thread, one file after the other: their write-back began when they
    // were staged, so most flushes find the bytes written and only wait for the
    // journal, which one commit serves for all. Flushes from several threads at
    // once are slower on ext4, whose journal then waits for more of them to join.
    for (Entry* e : waiting) {
      int fd = e->fd >= 0 ? e->fd : ::open(e->tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      int err = fd < 0 || ::fsync(fd) != 0 ? errno : 0;
      if (fd >= 0 && fd != e->fd) ::close(fd);
      if (e->fd >= 0) {
        if (::close(e->fd) != 0 && err == 0) err = errno;
        e->fd = -1;
        --open;
      }
      if (err == 0) e->flushed = true;
      else fail(*e, err);
    }
  }

  bool sync_waiting(const std::vector<Entry*>& waiting) {
    std::vector<std::pair<dev_t, int>> devices;  // file system, a descriptor on it
    std::vector<int> opened;
    bool ok = true;
    for (Entry* e : waiting) {
      if (std::any_of(devices.begin(), devices.end(), [&](const auto& d) { return d.first == e->dev; })) continue;
      int fd = e->fd;
      if (fd < 0) {
        fd = ::open(e->tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
          ok = false;
          break;
        }
        opened.push_back(fd);
      }
      devices.emplace_back(e->dev, fd);
    }
    ok = ok && sync_file_systems(devices);
    for (int fd : opened) ::close(fd);
    return ok;
  }

  // Renames one flushed temporary over its target. `hold`: keep the file it
  // replaces open and hand it to the releaser; `wait`: first wait for room
  // there. REQUIRES: mu held.
  void rename(Entry& e, bool hold, bool wait) {
    // A file with another name (a hard link somewhere) is not kept: whoever
    // reuses a kept file writes over its bytes.
    struct stat st;
    const bool kept = !e.keep.empty() && ::lstat(e.target.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                      st.st_nlink == 1 && ::link(e.target.c_str(), e.keep.c_str()) == 0;
    int held = hold && !kept ? ::open(e.target.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (::rename(e.tmp.c_str(), e.target.c_str()) != 0) {
      int err = errno;
      if (held >= 0) ::close(held);
      if (kept) ::unlink(e.keep.c_str());
      fail(e, err);
      return;
    }
    e.step = Step::Renamed;
    if (held >= 0) Releaser::get().add(held, wait);
  }

  void close_fd(Entry& e) {
    if (e.fd < 0) return;
    int err = ::close(e.fd) != 0 ? errno : 0;
    e.fd = -1;
    --open;
    if (err != 0) fail(e, err);
  }

  void fail(Entry& e, int err) {
    e.step = Step::Failed;
    e.error = write_error(e.target, sys_error(err));
    ::unlink(e.tmp.c_str());
    if (auto it = live.find(e.target.native()); it != live.end() && &entries[it->second] == &e) live.erase(it);
  }

  void drop_open(Entry& e) {
    if (e.fd < 0) return;
    ::close(e.fd);
    e.fd = -1;
    --open;
  }
};

namespace {

// A kept file opened for writing over, or -1 (errno unset) to make a new one:
// there is none, or it has another name too, or is not a plain file (its name
// here is then removed).
int open_kept(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT) ::unlink(path.c_str());
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    ::unlink(path.c_str());
    return -1;
  }
  return fd;
}

}  // namespace

FileBatch::FileBatch() : state_(std::make_unique<State>()) {}

FileBatch::~FileBatch() {
  for (auto& e : state_->entries) {
    if (e.fd >= 0) ::close(e.fd);
    if (e.step == State::Step::Written) ::unlink(e.tmp.c_str());
  }
}

size_t FileBatch::size() const {
  std::lock_guard lock(state_->mu);
  return state_->entries.size();
}

std::expected<size_t, std::string> FileBatch::stage(const fs::path& target, std::string_view bytes,
                                                    const WriteOptions& options) {
  fs::path tmp = options.tmp_path;
  if (tmp.empty()) {
    tmp = target;
    tmp += options.tmp_suffix.empty() ? "." + random_string(8, "abcdefghijklmnopqrstuvwxyz0123456789") + ".tmp"
                                      : options.tmp_suffix;
  }
  State& s = *state_;
  size_t index = 0;
  {
    std::lock_guard lock(s.mu);
    index = s.entries.size();
    auto [it, fresh] = s.live.try_emplace(target.native(), index);
    if (!fresh) {
      State::Entry& earlier = s.entries[it->second];
      if (earlier.step == State::Step::Staging) return std::unexpected(write_error(target, "written twice at once"));
      s.drop_open(earlier);
      ::unlink(earlier.tmp.c_str());
      earlier.step = State::Step::Replaced;
      earlier.replaced_by = index;
      it->second = index;
    }
    s.entries.push_back({.target = target, .tmp = tmp, .keep = options.keep_replaced_as, .durable = options.durable});
  }

  int err = 0;
  dev_t dev = 0;
  int fd = options.reuse_tmp ? open_kept(tmp) : -1;
  const bool reused = fd >= 0;
  if (!reused) fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, options.mode);
  if (fd < 0) {
    err = errno;
  } else {
    ::fchmod(fd, options.mode);
    if (!write_all(fd, bytes)) err = errno;
    if (err == 0 && reused && ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) err = errno;
    // Write-back starts now, while the caller prepares the next files; the
    // flush at commit then mostly finds the bytes already on their way.
    if (err == 0 && options.durable) {
      (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      struct stat st;
      if (::fstat(fd, &st) != 0) err = errno;
      else dev = st.st_dev;
    }
    if (err != 0 || !options.durable) {
      if (::close(fd) != 0 && err == 0) err = errno;
      fd = -1;
    }
  }

  std::lock_guard lock(s.mu);
  State::Entry& e = s.entries[index];
  e.dev = dev;
  if (err == 0 && fd >= 0 && s.open >= kMaxOpenTemporaries) {
    if (::close(fd) != 0) err = errno;
    fd = -1;
  }
  if (err != 0) {
    s.fail(e, err);
    return std::unexpected(e.error);
  }
  e.step = State::Step::Written;
  e.fd = fd;
  if (fd >= 0) ++s.open;
  return index;
}

void FileBatch::flush() {
  std::lock_guard lock(state_->mu);
  state_->flush();
}

void FileBatch::replace(std::span<const size_t> indexes) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  s.flush();
  const bool hold = indexes.size() >= kReleaseFrom;
  for (size_t i : indexes)
    if (i < s.entries.size() && s.entries[i].step == State::Step::Written) s.rename(s.entries[i], hold, false);
}

void FileBatch::wait_released(size_t most) { Releaser::get().wait_for(most); }

void FileBatch::let_go(std::span<const fs::path> kept) {
  for (const auto& path : kept) {
    int held = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (::unlink(path.c_str()) != 0 || held < 0) {
      if (held >= 0) ::close(held);
      continue;
    }
    Releaser::get().add(held, true);
  }
}

void FileBatch::drop(size_t index) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (index >= s.entries.size()) return;
  State::Entry& e = s.entries[index];
  if (e.step != State::Step::Written) return;
  s.drop_open(e);
  ::unlink(e.tmp.c_str());
  e.step = State::Step::Dropped;
  e.error = write_error(e.target, "not replaced");
  if (auto it = s.live.find(e.target.native()); it != s.live.end() && it->second == index) s.live.erase(it);
}

std::vector<std::expected<void, std::string>> FileBatch::commit() {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  s.flush();
  const size_t n = s.entries.size();
  size_t left = 0;
  for (const auto& e : s.entries) left += e.step == State::Step::Written;
  const bool hold = left >= kReleaseFrom;
  std::vector<std::expected<void, std::string>> results(n);
  std::vector<std::string> folders;
  std::unordered_set<std::string> seen;
  for (size_t i = 0; i < n; ++i) {
    State::Entry& e = s.entries[i];
    if (e.step == State::Step::Written) s.rename(e, hold, true);
    switch (e.step) {
      case State::Step::Renamed:
        if (e.durable) {
          fs::path parent = e.target.parent_path();
          std::string folder = parent.empty() ? std::string(".") : parent.native();
          if (seen.insert(folder).second) folders.push_back(std::move(folder));
        }
        break;
      case State::Step::Failed:
      case State::Step::Dropped:
        results[i] = std::unexpected(e.error);
        break;
      case State::Step::Staging:
        results[i] = std::unexpected(write_error(e.target, "still being written"));
        break;
      case State::Step::Written:
      case State::Step::Replaced:
        break;
    }
  }
  // A replaced stage ends as the stage that replaced it (always a later one).
  for (size_t i = n; i-- > 0;)
    if (s.entries[i].step == State::Step::Replaced) results[i] = results[s.entries[i].replaced_by];
  // The renames reach the disk with their folders, each flushed once; many
  // folders by one flush of their file systems.
  std::vector<int> dfds;
  std::vector<std::pair<dev_t, int>> devices;
  for (const auto& folder : folders) {
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) continue;
    dfds.push_back(dfd);
    struct stat st;
    if (::fstat(dfd, &st) != 0) devices.emplace_back(0, -1);
    else if (std::none_of(devices.begin(), devices.end(), [&](const auto& d) { return d.first == st.st_dev; }))
      devices.emplace_back(st.st_dev, dfd);
  }
  if (dfds.size() < 2 || !sync_file_systems(devices))
    for (int dfd : dfds) ::fsync(dfd);
  for (int dfd : dfds) ::close(dfd);
  s.entries.clear();
  s.live.clear();
  s.open = 0;
  return results;
}

std::expected<void, std::string> write_file_atomic(const fs::path& target, std::string_view bytes,
                                                   const WriteOptions& options) {
  FileBatch batch;
  auto index = batch.stage(target, bytes, options);
  if (!index) return std::unexpected(index.error());
  return std::move(batch.commit()[*index]);
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

namespace {

std::expected<std::string, std::string> read_open_file(int fd, const struct stat* st) {
  std::string out;
  // Room for the whole file at once: growing by appends copied a large file
  // (a sync state of tens of megabytes) several times over.
  if (st && S_ISREG(st->st_mode) && st->st_size > 0) out.reserve(static_cast<size_t>(st->st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(sys_error(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::expected<std::string, std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sys_error(errno));
  struct stat st {};
  return read_open_file(fd, ::fstat(fd, &st) == 0 ? &st : nullptr);
}

std::expected<std::string, std::string> read_file(const fs::path& path, int64_t& modified_ms) {
  modified_ms = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sys_error(errno));
  struct stat st {};
  const bool known = ::fstat(fd, &st) == 0;
  if (known && st.st_mtim.tv_sec >= 0)
    modified_ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  return read_open_file(fd, known ? &st : nullptr);
}

std::expected<void, std::string> create_dirs(const fs::path& dir, unsigned mode, bool force_mode) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(dir, ec)) {
    if (force_mode && ::chmod(dir.c_str(), mode) != 0)
      return std::unexpected("Could not set permissions on " + dir.string() + ": " + sys_error(errno));
    return {};
  }
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto r = create_dirs(parent, mode, false); !r) return r;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return std::unexpected("Could not create " + dir.string() + ": " + sys_error(errno));
  ::chmod(dir.c_str(), mode);  // mkdir applies the umask; the caller asked for these bits
  return {};
}

namespace {
std::atomic<bool> g_temp_made{false};
}  // namespace

const fs::path& private_temp_dir() {
  static std::once_flag once;
  static fs::path& dir = *new fs::path;  // never destroyed: detached threads read it as the process ends
  std::call_once(once, [] {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/corvane-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      tmpl = "/tmp/corvane-XXXXXX";
      if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    }
    dir = tmpl;
    g_temp_made.store(true);
  });
  return dir;
}

void remove_private_temp_dir() {
  if (!g_temp_made.load()) return;
  std::error_code ec;
  fs::remove_all(private_temp_dir(), ec);
}

std::expected<fs::path, std::string> create_temp_file(std::string_view suffix, std::string_view bytes) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path p = private_temp_dir() /
                 ("corvane-" + random_string(12, "abcdefghijklmnopqrstuvwxyz0123456789") + std::string(suffix));
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected("Could not create a temporary file: " + sys_error(errno));
    }
    bool ok = write_all(fd, bytes);
    int err = errno;
    ::close(fd);
    if (!ok) {
      ::unlink(p.c_str());
      return std::unexpected("Could not write a temporary file: " + sys_error(err));
    }
    return p;
  }
  return std::unexpected("Could not create a temporary file.");
}

bool lexically_within(const fs::path& root, const fs::path& child) {
  fs::path r = root.lexically_normal();
  fs::path c = child.lexically_normal();
  auto ri = r.begin(), ci = c.begin();
  for (; ri != r.end(); ++ri, ++ci) {
    if (ri->empty() && std::next(ri) == r.end()) return true;  // trailing separator
    if (ci == c.end() || *ri != *ci) return false;
  }
  for (; ci != c.end(); ++ci)
    if (*ci == "..") return false;
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

int64_t unix_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

int64_t unix_millis() {
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

}  // namespace util

#include <map>
#include <memory>

namespace util {
std::mutex& file_lock(const fs::path& path) {
  static std::mutex table_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::lock_guard guard(table_mutex);
  auto& slot = table[fs::absolute(path).lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}
}  // namespace util

namespace util {
namespace {
// Length of the well-formed sequence at s[i], or 0 when it is ill-formed.
size_t utf8_seq(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t left = s.size() - i;
  auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;
    if (c == 0xED && b(1) > 0x9F) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}
}  // namespace

namespace {
// The end of the run of ASCII bytes that starts at s[i], eight bytes at a time:
// sync state files and listings are tens of megabytes of mostly ASCII text.
size_t ascii_run_end(std::string_view s, size_t i) {
  while (i + 8 <= s.size()) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if ((word & 0x8080808080808080ull) != 0) break;
    i += 8;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}
}  // namespace

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    i = ascii_run_end(s, i);
    if (i == s.size()) break;
    size_t n = utf8_seq(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_seq(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}
}  // namespace util

namespace util {
namespace {
// The Unicode White_Space characters beyond ASCII, as UTF-8.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

// Byte length of the white-space character at the start (end) of `s`, 0 when none.
size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  char c = s.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (auto w : kWideSpaces)
    if (s.starts_with(w)) return w.size();
  return 0;
}

size_t space_at_back(std::string_view s) {
  if (s.empty()) return 0;
  char c = s.back();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (auto w : kWideSpaces)
    if (s.ends_with(w)) return w.size();
  return 0;
}
}  // namespace

std::string_view trim_space(std::string_view s) {
  while (size_t n = space_at_front(s)) s.remove_prefix(n);
  while (size_t n = space_at_back(s)) s.remove_suffix(n);
  return s;
}

bool is_digest(std::string_view s) {
  if (s.size() != 16) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<fs::path> vault_file(const fs::path& root, std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos) return std::nullopt;
  size_t start = 0;
  while (true) {
    const size_t slash = rel.find('/', start);
    const std::string_view part = rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
    if (part.empty() || part == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return root / fs::path(std::string(rel));
}

}  // namespace util

namespace util {

void advise_huge_pages(const void* data, size_t bytes) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (bytes < kHuge) return;
  const auto at = reinterpret_cast<uintptr_t>(data);
  const uintptr_t from = (at + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t to = (at + bytes) & ~(kHuge - 1);
  if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

std::string_view http_reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

}  // namespace util
