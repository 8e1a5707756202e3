// Small helpers every module leans on: hex text, the system's random source,
// durable atomic file replacement, the process's private temporary folder and
// path containment checks. Nothing here logs; failures come back as values.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Two lower-case hex digits per byte, in order, no separator.
std::string hex_lower(std::span<const uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

namespace util {

namespace fs = std::filesystem;

// Fills `out` from getrandom(2). Never fails short of a broken kernel, in which
// case the process aborts: a predictable identifier or token is worse than a crash.
void random_bytes(std::span<uint8_t> out);
// A uniformly distributed integer in [0, bound), rejection-sampled (no modulo bias).
uint32_t random_below(uint32_t bound);
// `length` symbols drawn uniformly from `alphabet`.
std::string random_string(size_t length, std::string_view alphabet);

struct WriteOptions {
  bool durable = true;      // fsync the file before the rename and the folder after it
  unsigned mode = 0644;     // permission bits of the new file (umask not applied)
  std::string tmp_suffix;   // default: ".{random}.tmp" beside the target
  fs::path tmp_path;        // when set, the exact temporary path (tmp_suffix unused)
  // FileBatch only. On a file system mounted with online discard, freeing a
  // replaced file and allocating its successor wait for the disk; a pass over
  // many files keeps the files it replaces and writes the next ones into them.
  // `keep_replaced_as`: at the rename, the file replaced stays under this name
  // (a hard link) instead of being freed, when it is a plain file with no other
  // name; otherwise it is let go of as usual.
  // `reuse_tmp`: `tmp_path` may be such a kept file: it is written over in place
  // and cut to size. One with another name somewhere (a hard link made since)
  // is never written over: its name here is removed and a new file made.
  fs::path keep_replaced_as;
  bool reuse_tmp = false;
};

// Writes `bytes` to a temporary name beside `target`, flushes it and renames it
// over `target`. On failure the target is untouched and the temporary is removed.
// Error: a sentence naming the file and the system's reason.
// A FileBatch of one file: the rule below is the only one.
std::expected<void, std::string> write_file_atomic(const fs::path& target, std::string_view bytes,
                                                   const WriteOptions& options = {});

// Replaces many files in one pass with the guarantee of write_file_atomic: after
// a crash at any point each target holds its old bytes or its new ones, never a
// mix and never nothing. It is cheaper than one write_file_atomic per file
// because the flushes are shared: every temporary is written first (its
// write-back started at once), then all are flushed together, renamed over their
// targets in staging order, and each folder holding a target is flushed once.
// The files a large batch replaces are let go of on a few threads the process
// keeps for it, after commit returns.
//
//   util::FileBatch batch;
//   for (...) if (auto i = batch.stage(target, bytes, {.tmp_path = tmp}); !i) ...;
//   auto results = batch.commit();   // results[i]: how that file ended
//
// Threads: `stage` may run on many threads at once, for different targets;
// `commit` runs on one thread while no `stage` is running. A batch dropped
// without commit removes its temporaries and leaves every target as it was.
// Folders are not created here: a target's folder must exist.
class FileBatch {
 public:
  FileBatch();
  ~FileBatch();
  FileBatch(const FileBatch&) = delete;
  FileBatch& operator=(const FileBatch&) = delete;

  // Writes `bytes` to the temporary now (`options.tmp_path`, else the target with
  // `tmp_suffix` or a random ".{random}.tmp" appended); the target is untouched
  // until commit. Staging a target that is already staged replaces its bytes (the
  // later stage wins, as with two writes in a row; both indexes then share the
  // outcome). Result: this file's index in the results of commit.
  // Error: "Could not write {target}: {reason}", and nothing staged; also when
  // the same target is being staged by another thread at this moment.
  std::expected<size_t, std::string> stage(const fs::path& target, std::string_view bytes,
                                           const WriteOptions& options = {});
  // Flushes the temporaries, renames them over their targets and flushes their
  // folders. One result per index handed out by stage, in that order: nothing,
  // or "Could not write {target}: {reason}" (the target is then untouched and
  // the temporary removed). The batch is empty afterwards and can be used again.
  std::vector<std::expected<void, std::string>> commit();

  // commit in steps, for a caller that must hold a lock of its own over the
  // renames and nothing else (the flushes wait for the disk): `flush` makes every
  // staged temporary durable; `replace` renames the given ones over their targets
  // (flushing first whatever is not flushed yet) and never waits for the files
  // they replace to be let go of; `wait_released(n)`, called before the lock,
  // waits until at most n of the files any batch replaced are still held, which
  // bounds the descriptors held to n plus one call's files (commit waits on its
  // own); `drop` gives one up, leaving its target as
  // it is (its result: "Could not write {target}: not replaced"); `commit` then
  // renames what is left, flushes the folders of every file renamed and hands out
  // the results. Indexes already renamed, dropped or failed are passed over.
  // Same threads as commit.
  void flush();
  void replace(std::span<const size_t> indexes);
  void wait_released(size_t most);
  void drop(size_t index);
  // Indexes handed out since the last commit.
  size_t size() const;

  // Removes kept files (keep_replaced_as) nobody reused; freeing them is left to
  // the threads that let go of replaced files (wait_released waits for them
  // too). Missing ones are passed over.
  static void let_go(std::span<const fs::path> kept);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Decodes %XX escapes; an escape that is not "%" and two hex digits stays as
// it is. Bytes are not checked for UTF-8.
std::string percent_decode(std::string_view text);

// Reads a whole file. Error: the system's reason.
std::expected<std::string, std::string> read_file(const fs::path& path);
// The same, and the file's modification time in milliseconds since the epoch,
// looked at on the opened file before its bytes are read (0 when it cannot be
// read, or lies before 1970): one path lookup instead of a stat and an open.
std::expected<std::string, std::string> read_file(const fs::path& path, int64_t& modified_ms);

// Creates `dir` and missing parents; folders this call creates get `mode`.
// An existing folder keeps its bits unless `force_mode` is set.
std::expected<void, std::string> create_dirs(const fs::path& dir, unsigned mode = 0755,
                                             bool force_mode = false);

// The process's own temporary folder (mkdtemp under $TMPDIR or /tmp, 0700),
// made on first use and kept for the process's life. Stands in for "the
// system's temporary folder" everywhere.
const fs::path& private_temp_dir();
// Removes that folder with what is in it, if this process made one (at exit).
void remove_private_temp_dir();

// Creates a new file in the private temporary folder named
// "corvane-{random}{suffix}" with O_EXCL|O_NOFOLLOW, mode 0600, and returns its path.
std::expected<fs::path, std::string> create_temp_file(std::string_view suffix, std::string_view bytes = {});

// True when `child`, after lexical normalisation, is `root` or lies below it.
// Neither path is touched on disk.
bool lexically_within(const fs::path& root, const fs::path& child);

// Lower-cases ASCII letters only.
std::string ascii_lower(std::string_view s);

// Current time in Unix seconds (0 before the epoch) and milliseconds.
int64_t unix_seconds();
int64_t unix_millis();

}  // namespace util

namespace util {
// One process-wide mutex per file path (lexically normalised), for read-modify-write
// cycles of small JSON files that several threads change.
std::mutex& file_lock(const fs::path& path);
}  // namespace util

namespace util {
// Whether `s` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view s);
// `s` with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);
}  // namespace util

namespace util {
// `s` without leading and trailing white space (ASCII and the Unicode White_Space
// characters, such as U+00A0 and U+3000).
std::string_view trim_space(std::string_view s);
// True for an item digest as the catalog stores it: exactly 16 lower-case hex digits.
bool is_digest(std::string_view s);
// `root` joined with a vault-relative path taken from the catalog, a metadata
// file or a downloaded pack. Nothing when `rel` is empty or absolute, or holds a
// NUL, an empty component or a ".." component: such a path could name a file
// outside the vault. Every stored path that becomes a file path goes through here.
std::optional<fs::path> vault_file(const fs::path& root, std::string_view rel);
}  // namespace util

namespace util {
// Asks the kernel to back the untouched, reserved room of a large buffer with
// huge pages. Answers of tens of megabytes are written into fresh memory, and
// on virtual machines the 4 KiB page faults of that first write can cost more
// than the writing itself; a 2 MiB page takes one fault for 512. Only advice:
// where transparent huge pages are off, nothing changes. Call right after
// reserving, before writing.
void advise_huge_pages(const void* data, size_t bytes);

// The standard reason phrase of an HTTP status ("Not Found"); "<unknown status
// code>" for a number without one. Clients name a refused request with it
// ("HTTP 404 Not Found"), whatever phrase the server sent.
std::string_view http_reason_phrase(long status);
}  // namespace util
