// The sync pass, its actions and the journal exchange; see pass.hpp and model.hpp.
// Written against any storage and instantiated for the WebDAV client only.
#include "sync/pass.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <xxhash.h>

#include "base/logger.hpp"
#include "base/util.hpp"
#include "media/video.hpp"
#include "sync/merge.hpp"
#include "sync/webdav.hpp"

namespace vault_sync {

namespace {

constexpr std::string_view kLog = "Corvane::sync";
// Upper bound on the threads of one group, the calling thread included: a group of 3 actions runs
// on 3 threads, one of 100 on 6.
constexpr size_t kInFlight = 6;

using plan::Act;
using plan::Base;

// Always 16 lower-case hex digits, padded with zeros. Hashes are compared as text with those from
// `video::hash_file`, from the storage and in journals, so a change of width or case here would
// make equal files look different.
std::string hash_hex(std::string_view bytes) {
  return fmt::format("{:016x}", XXH3_64bits(bytes.data(), bytes.size()));
}

// The lossy conversion replaces invalid sequences, so the text stays equal to itself exactly when
// nothing had to be replaced. Empty input counts as valid.
bool valid_utf8(std::string_view s) { return util::utf8_lossy(std::string(s)) == s; }

// Supplies the `text` of an agreed entry, which a later merge uses as its common ancestor. A file
// that is unreadable or not UTF-8 gives nothing, and the entry is then stored without text.
std::optional<std::string> read_text(const fs::path& file) {
  auto bytes = util::read_file(file);
  if (!bytes || !valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// Splits the path classes in two: from 3 up, content is handled in memory and can be merged; up to
// 2 it goes through files and a conflict is settled by replacing. `upload` tests the other half as
// `<= 2`, so the two limits must move together.
bool mergeable(const std::string& path) { return plan::path_class(path) >= 3; }

// True when a folder between the vault folder and `path` is a symbolic link: a
// write or deletion through it would land outside the vault.
bool through_link(const fs::path& root, std::string_view path) {
  // Tests the folders and not the last name, since the loop ends at the last slash: "a/b/c.jpg"
  // checks `root/a` and `root/a/b`. `lstat` is needed because `stat` would follow the link and
  // report its target.
  fs::path at = root;
  size_t start = 0;
  for (size_t slash; (slash = path.find('/', start)) != std::string_view::npos; start = slash + 1) {
    at /= std::string(path.substr(start, slash - start));
    struct stat st{};
    if (::lstat(at.c_str(), &st) != 0) return false;  // missing: made as a real folder later
    if (S_ISLNK(st.st_mode)) return true;
  }
  return false;
}
constexpr std::string_view kThroughLink = "refused: the path passes through a symbolic link";
constexpr std::string_view kChangedThere = "changed on the storage since this device last synced; not deleted";

std::string error_text(const std::error_code& ec) { return ec.message(); }

// The folders above `path`, shortest first ("a/b/c.jpg" gives "a", "a/b").
std::vector<std::string> ancestors(std::string_view path) {
  // Shortest first is what `ensure_dir` needs, as it makes one folder and expects the parent to
  // exist. A path without a slash gives an empty list.
  std::vector<std::string> out;
  for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
    out.emplace_back(path.substr(0, slash));
  return out;
}

uint64_t system_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // A clock before 1970 becomes 0 instead of wrapping to a huge unsigned time.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace

// --- actions -------------------------------------------------------------------------

template <typename S>
bool Ctx<S>::untouched(const std::string& path) const {
  // Compares modification time and size with the snapshot taken before planning, without reading
  // content. A file missing then and now counts as untouched; one that has appeared or vanished
  // since does not. Actions call this just before they replace or delete a local file.
  auto now_snap = snap_of(root / path);
  auto it = local.find(path);
  if (now_snap) return it != local.end() && it->second == *now_snap;
  return it == local.end();
}

// Records both present versions as agreed without moving data. `exec_inner` passes the hash of the
// agreed entry if there is one, and the file is then not read; without one it is hashed here. A
// path missing on either side gives no outcome to record.
template <typename S>
Outcome Ctx<S>::adopt(const std::string& path, const std::optional<std::string>& known_hash) {
  auto l = local.find(path);
  auto r = remote.find(path);
  if (l == local.end() || r == remote.end()) return {};
  std::string hash;
  if (known_hash) {
    hash = *known_hash;
  } else if (auto h = video::hash_file(root / path)) {
    hash = *h;
  } else {
    return std::string("unreadable");
  }
  Done done;
  done.base = Base{l->second.size, hash, l->second.version, r->second.version, std::nullopt};
  return done;
}

// Sends the local file after three steps: skip the transfer if the content is already agreed, keep
// the storage's copy on a conflict, and make the folders. `Check` also ends here with no base when
// the contents differ.
template <typename S>
Outcome Ctx<S>::upload(const std::string& path, const std::optional<Base>& base) {
  auto l = local.find(path);
  if (l == local.end()) return {};
  const fs::path file = root / path;
  auto hash = video::hash_file(file);
  if (!hash) return std::string("unreadable");
  auto r = remote.find(path);
  // The file was touched but its content is as agreed, and the storage still has the agreed
  // version. Just the local version is renewed, so the next pass sees no difference; nothing is
  // sent, counted or journaled.
  if (base && *hash == base->hash && r != remote.end() && r->second.version == base->remote) {
    Done done;
    done.base = *base;
    done.base->local = l->second.version;
    return done;
  }

  // Local wins a conflict on an opaque file, but the storage's copy is kept on
  // this machine first, so the other device's work can still be found.
  if (r != remote.end() && plan::path_class(path) <= 2 && !conflicts.empty() &&
      (!base || r->second.version != base->remote)) {
    // `now` is fixed for the whole pass, so the copies one pass keeps share a folder and retain
    // their relative paths below it.
    const fs::path keep = conflicts / std::to_string(now) / path;
    std::error_code ec;
    fs::create_directories(keep.parent_path(), ec);
    if (ec) return fmt::format("could not keep the storage's copy: {}", error_text(ec));
    auto got = storage.get_file(path, keep);
    // NotFound means there is nothing left to keep, and the upload goes on. Any other failure ends
    // the action before `put_file`, because sending then would overwrite the sole copy of the
    // other device's version.
    if (!got && got.error().kind != StoreError::Kind::NotFound) {
      fs::remove(keep, ec);
      note_failure(got.error());
      return got.error().display();
    }
    if (got) logger::warn(kLog, "sync: {}: changed on both sides; the storage's copy is kept in {}", path, keep.string());
  }

  // `folder_step` has normally made these already, so each call is answered from `dirs`. A folder
  // that failed there is asked for again here, and the failure then belongs to this path.
  for (const auto& folder : ancestors(path)) {
    if (auto made = ensure_dir(storage, folder, dirs); !made) {
      note_failure(made.error());
      return made.error().display();
    }
  }
  if (auto sent = storage.put_file(path, file); !sent) {
    note_failure(sent.error());
    return sent.error().display();
  }
  // The entry below must describe the bytes that were sent. If the file changed since planning,
  // hash, size and version may belong to different contents, so neither an agreed state nor a
  // journal entry is recorded.
  if (!untouched(path)) return {};
  Done done;
  // The storage's version of the new upload is not known yet, hence the empty text; `refresh`
  // fills it in from a folder listing after the transfers.
  done.base = Base{l->second.size, *hash, l->second.version, "", mergeable(path) ? read_text(file) : std::nullopt};
  done.change = Change{path, *hash, l->second.size};
  done.refresh = true;
  done.kind = Done::Kind::Up;
  return done;
}

// Deletes the local file if it is still as planned. The returned `Done` has no base, which makes
// `apply` drop the path from the state, and no change, since the storage was not altered.
template <typename S>
Outcome Ctx<S>::delete_local(const std::string& path) {
  if (!untouched(path)) return {};
  if (through_link(root, path)) return std::string(kThroughLink);
  std::error_code ec;
  fs::remove(root / path, ec);
  // A file that is already gone is the wanted result and counts as deleted.
  if (ec && ec != std::errc::no_such_file_or_directory) return error_text(ec);
  Done done;
  done.kind = Done::Kind::DeletedHere;
  return done;
}

// Carries out one planned action. It runs on several threads at once for different paths, so it
// does not touch the state: whatever should be recorded goes back in the `Outcome`, and `apply`
// enters it after the threads have joined.
template <typename S>
Outcome Ctx<S>::exec_inner(const std::string& path, const std::optional<Base>& base, Act act) {
  auto fail = [&](const StoreError& e) -> Outcome {
    note_failure(e);
    return e.display();
  };
  const fs::path file = root / path;
  auto l = local.find(path);
  auto r = remote.find(path);

  switch (act) {
    case Act::Upload:
      return upload(path, base);

    case Act::Download: {
      if (through_link(root, path)) return std::string(kThroughLink);
      std::error_code ec;
      fs::create_directories(file.parent_path(), ec);
      if (ec) return error_text(ec);
      // Tells whether the received content is what planning expected. A version from a journal is
      // compared by hash: "journal:" is 8 characters long, so `substr(8)` is the hash. A listed
      // version has no hash to compare, so the size decides. With no remote entry anything is
      // accepted.
      auto whole = [&](const std::string& hash, uint64_t size) {
        if (r == remote.end()) return true;
        if (r->second.version.starts_with("journal:")) return r->second.version.substr(8) == hash;
        return r->second.size == size;
      };
      // If the storage has a new version text for content this device already holds, just the
      // agreed remote version is renewed. The local file must still be at its agreed version;
      // otherwise nothing is returned and the download continues.
      auto same_content = [&](const std::string& hash, const std::string& version) -> std::optional<Done> {
        if (!base || hash != base->hash || l == local.end() || l->second.version != base->local) return std::nullopt;
        Done done;
        done.base = *base;
        done.base->remote = version;
        return done;
      };
      if (mergeable(path)) {
        // Metadata files are small and many: fetched into memory, written by the
        // pass through one shared batch of flushes (Done.write).
        auto got = storage.get_bytes(path);
        if (!got) return fail(got.error());
        auto& [bytes, version] = *got;
        const std::string hash = hash_hex(bytes);
        if (!whole(hash, bytes.size())) return std::string("received file is incomplete, not saved");
        if (auto done = same_content(hash, version)) return *done;
        if (!untouched(path)) return {};
        Done done;
        // The local version stays empty until `write_downloads` has put the file in place. The
        // text is copied from `bytes`, so this must come before `bytes` is moved into
        // `done.write`.
        done.base = Base{bytes.size(), hash, "", version, valid_utf8(bytes) ? std::optional(bytes) : std::nullopt};
        done.kind = Done::Kind::Down;
        done.write = std::move(bytes);
        return done;
      }
      // The temporary lies beside its target, so the rename stays within one folder and readers
      // see the old file or the new one, never a partial one. Each exit before the rename has to
      // remove it.
      const fs::path tmp = tmp_path(file);
      auto got = storage.get_file(path, tmp);
      if (!got) {
        fs::remove(tmp, ec);
        return fail(got.error());
      }
      if (!whole(got->hash, got->size)) {
        fs::remove(tmp, ec);
        return std::string("received file is incomplete, not saved");
      }
      if (auto done = same_content(got->hash, got->version)) {
        fs::remove(tmp, ec);
        return *done;
      }
      // Checked after the transfer, which may have taken long: a local edit made meanwhile would
      // be lost by the rename. Without an outcome the old agreed entry stays.
      if (!untouched(path)) {
        fs::remove(tmp, ec);
        return {};
      }
      fs::rename(tmp, file, ec);
      if (ec) {
        fs::remove(tmp, ec);
        return error_text(ec);
      }
      // The version contains the file's modification time, so it can be read only once the file is
      // in place.
      auto now_snap = snap_of(file);
      if (!now_snap) return std::string("vanished after download");
      Done done;
      done.base = Base{got->size, got->hash, now_snap->version, got->version, std::nullopt};
      done.kind = Done::Kind::Down;
      return done;
    }

    case Act::Merge: {
      if (l == local.end()) return {};
      if (through_link(root, path)) return std::string(kThroughLink);
      auto got = storage.get_bytes(path);
      if (!got) return fail(got.error());
      const std::string remote_text = util::utf8_lossy(got->first);
      auto local_bytes = util::read_file(file);
      if (!local_bytes) return local_bytes.error();
      const std::string local_text = util::utf8_lossy(*local_bytes);
      // Without an agreed entry, or with one that has no text, the merge gets no common ancestor.
      const std::optional<std::string> base_text = base ? base->text : std::nullopt;
      const std::string merged = merge::merge3(path, base_text, local_text, remote_text);
      std::string local_version = l->second.version;
      // Compared with the raw bytes and not with `local_text`: if invalid UTF-8 was replaced on
      // reading, the cleaned text differs and is written even when the merge changed nothing else.
      if (merged != *local_bytes) {
        if (!untouched(path)) return {};
        // The local file is written before the storage. If the send below fails, the merged text
        // stays here while the agreed entry is unchanged, so the path still differs from it in the
        // next pass.
        if (auto written = write_atomic(file, merged); !written) return written.error();
        auto now_snap = snap_of(file);
        local_version = now_snap ? now_snap->version : "";
      }
      const std::string hash = hash_hex(merged);
      Done done;
      std::string remote_version = got->second;
      // When the merge equals what the storage holds, nothing is sent and the version just read is
      // kept. Otherwise that version is outdated by the send, so it is cleared for `refresh` to
      // fill in, and other devices learn of the change from the journal.
      if (merged != got->first) {
        if (auto sent = storage.put_bytes(path, merged); !sent) return fail(sent.error());
        remote_version.clear();
        done.change = Change{path, hash, merged.size()};
        done.refresh = true;
      }
      done.base = Base{merged.size(), hash, local_version, remote_version, merged};
      // If both sides already had the same text, the pass still records it as agreed but does not
      // count a merge.
      const bool nothing = merged == *local_bytes && merged == got->first;
      done.kind = nothing ? Done::Kind::None : Done::Kind::Merged;
      return done;
    }

    // Both sides have the path but it is unknown whether the contents match. The storage's copy is
    // fetched just for its hash; equal hashes are recorded as agreed without a transfer in either
    // direction.
    case Act::Check: {
      if (l == local.end()) return {};
      const fs::path tmp = tmp_path(file);
      std::error_code ec;
      fs::create_directories(file.parent_path(), ec);
      auto got = storage.get_file(path, tmp);
      // Removed before the result is looked at, so success and failure both leave no temporary.
      // The hash is already in `got`.
      fs::remove(tmp, ec);
      if (!got) return fail(got.error());
      auto hash = video::hash_file(file);
      if (!hash) return std::string("unreadable");
      // Passing no base makes `upload` treat the storage's version as a conflict, so for classes
      // up to 2 a copy is kept first.
      if (*hash != got->hash) return upload(path, std::nullopt);
      Done done;
      done.base = Base{l->second.size, *hash, l->second.version, got->version,
                       mergeable(path) ? read_text(file) : std::nullopt};
      return done;
    }

    case Act::Adopt:
      return adopt(path, base ? std::optional(base->hash) : std::nullopt);

    case Act::DeleteHere:
      return delete_local(path);

    case Act::DeleteThere: {
      // Another device may have put a new version there since this one agreed:
      // that upload wins, and the next pass plans the path again.
      if (base && !base->remote.empty()) {
        if constexpr (requires { storage.propfind(path, "0"); }) {
          auto found = storage.propfind(path, "0");
          if (!found && found.error().kind != StoreError::Kind::NotFound) return fail(found.error());
          if (found) {
            for (const auto& e : *found) {
              // Reported, so the next pass lists the storage and fetches it.
              if (!e.dir && e.version != base->remote) return std::string(kChangedThere);
            }
          }
        }
      }
      if (auto gone = storage.remove(path); !gone) return fail(gone.error());
      Done done;
      // A change without a hash tells the other devices that the path was deleted.
      done.change = Change{path, std::nullopt, 0};
      done.kind = Done::Kind::DeletedThere;
      return done;
    }

    case Act::Forget:
      // With neither base nor change, `apply` drops the path from the state and counts nothing.
      return Done{};
  }
  return {};
}

template struct Ctx<const WebDav>;

// --- journals ------------------------------------------------------------------------

std::string journal_name(uint64_t ms, std::string_view device) { return fmt::format("{:013}-{}.json", ms, device); }

// Reads the milliseconds before the first '-': "1700000000000-0a1b2c3d.json" gives 1700000000000.
// A name that doesn't start with a whole number, such as "notes.json", gives the largest value.
// `journal_settle` then takes it as neither old nor past the recent limit, so it is not removed.
int64_t journal_time(std::string_view name) {
  std::string_view digits = name.substr(0, name.find('-'));
  // `from_chars` does not accept a leading plus sign, so it is dropped first.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size())
    return std::numeric_limits<int64_t>::max();
  return value;
}

std::vector<std::string> journal_names(const std::vector<Entry>& entries) {
  const std::string prefix = std::string(kJournalFolder) + "/";
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (!e.dir && e.path.starts_with(prefix) && e.path.size() > prefix.size()) out.push_back(e.path.substr(prefix.size()));
  }
  return out;
}

// --- the pass ------------------------------------------------------------------------

Snapshot local_snapshot(const fs::path& vault) {
  Snapshot out;
  std::error_code ec;
  // The prefix ends in exactly one added slash, so cutting it off leaves a relative path: with the
  // vault "/data/v", the file "/data/v/a/b.jpg" becomes "a/b.jpg".
  const std::string prefix = vault.string() + (vault.string().ends_with('/') ? "" : "/");
  fs::recursive_directory_iterator it(vault, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    // Kept apart from `ec`, which the loop condition tests: an entry whose status can't be read is
    // skipped without ending the walk.
    std::error_code tec;
    const auto status = it->symlink_status(tec);
    if (tec) continue;
    // Hidden names are left out, and a hidden folder with everything below it. Turning recursion
    // off has to happen before the iterator advances.
    if (name.starts_with(".")) {
      if (fs::is_directory(status)) it.disable_recursion_pending();
      continue;
    }
    // `symlink_status` does not follow links, so a link to a file is not taken here, although
    // `snap_of` would follow it.
    if (!fs::is_regular_file(status)) continue;
    const std::string& full = p.native();
    if (!full.starts_with(prefix)) continue;
    std::string rel = util::utf8_lossy(full.substr(prefix.size()));
    std::replace(rel.begin(), rel.end(), '\\', '/');
    if (plan::ignored(rel)) continue;
    if (auto snap = snap_of(p)) out.emplace(std::move(rel), std::move(*snap));
  }
  return out;
}

namespace {

// Holds one pass from start to end and is meant for a single `run`. The worker threads see the
// context and the group; `state_`, `report_`, `changes_` and `refresh_` are changed on the calling
// thread only, which is why they have no lock. `storage_` and `options_` are references and must
// outlive the object.
template <typename S>
class Pass {
 public:
  Pass(const fs::path& vault, S& storage, const fs::path& state_file, const PassOptions& options)
      : vault_(vault), storage_(storage), state_file_(state_file), options_(options) {}

  std::expected<Report, SyncError> run() {
    state_ = State::load(state_file_);
    // One reading of the clock serves the whole pass: the ages below, the folder of kept copies,
    // the journal's `at` and the times saved in the state.
    const uint64_t now_ms = clock_ms();
    now_ = now_ms / 1000;
    std::error_code ec;
    fs::create_directories(vault_, ec);
    if (ec) return std::unexpected(SyncError{ec.message()});

    // The unsigned difference wraps if the clock was set back, and the cast makes it negative: 100
    // - 150 gives -50, which is not over the limit.
    const int64_t since_inventory = static_cast<int64_t>(now_ - state_.last_inventory);
    const int64_t since_run = static_cast<int64_t>(now_ - state_.last_run);
    // The whole storage is listed when forced, when the last listing is over a day old (86,400 s),
    // or after 7 days without a finished pass (604,800 s). `close` sets `last_inventory` to 0 to
    // demand it for the next pass.
    report_.full = options_.force || state_.last_inventory == 0 || since_inventory > 86'400 || since_run > 604'800;

    if (auto got = report_.full ? full_listing() : journal_read(); !got) return std::unexpected(SyncError{got.error()});
    // Needs `remote_` from the step above and must come before planning: a refused library ends
    // the pass before anything is sent to the storage or saved in the state.
    if (auto same = identity(); !same) return std::unexpected(same.error());

    local_ = local_snapshot(vault_);
    auto actions = plan::plan(local_, remote_, state_.files);
    hold_deletions(actions);

    Ctx<S> ctx(storage_, vault_, local_, remote_, state_.dirs, 0, options_.progress);
    ctx.now = now_;
    // Without a known library id the path stays empty, and `upload` then keeps no copies.
    if (!state_.vault_id.empty()) ctx.conflicts = state_file_.parent_path() / "conflicts" / state_.vault_id;
    for (std::string_view folder : {std::string_view(""), std::string_view("sync"), kJournalFolder}) {
      if (auto made = ensure_dir(storage_, folder, ctx.dirs); !made) return std::unexpected(SyncError{made.error()});
    }
    // Must count the same actions as `run_group` does, or the progress would not end at the total.
    // Held deletions are already gone from the list here.
    for (const auto& [path, act] : actions)
      if (act != Act::Adopt && act != Act::Forget) ++ctx.total;
    if (ctx.total > 0 && ctx.progress) ctx.progress(0, ctx.total);

    // A stop makes `transfer` return early, but the steps after it still run, so what was done
    // before the stop is journaled and saved. `refresh` and `journal_write` use what `apply`
    // collected, and `close` saves the results of both.
    transfer(ctx, actions);
    refresh();
    journal_write(ctx);
    journal_settle();
    return close(ctx);
  }

 private:
  uint64_t clock_ms() const { return options_.clock_ms ? options_.clock_ms() : system_ms(); }

  // Builds `remote_` from the versions the storage reports. NotFound means an empty storage.
  // Journals are only noted by name, not read, because the listing already shows their effects.
  // The known folders are replaced as a whole, so ones deleted elsewhere are forgotten.
  StoreResult<void> full_listing() {
    auto listed = storage_.list();
    std::vector<Entry> entries;
    if (listed) {
      entries = std::move(*listed);
    } else if (listed.error().kind != StoreError::Kind::NotFound) {
      return std::unexpected(listed.error());
    }
    const std::string prefix = std::string(kJournalFolder) + "/";
    std::set<std::string> seen_dirs;
    for (auto& e : entries) {
      if (e.dir) {
        seen_dirs.insert(e.path);
      } else if (e.path.starts_with(prefix)) {
        names_.push_back(e.path.substr(prefix.size()));
      } else if (!plan::ignored(e.path)) {
        remote_.insert_or_assign(e.path, Snap{e.version, e.size});
      }
    }
    state_.dirs = std::move(seen_dirs);
    return {};
  }

  // Saves a full listing: it assumes the storage is as last agreed and applies the unread journals
  // of other devices on top.
  StoreResult<void> journal_read() {
    for (const auto& [path, b] : state_.files) remote_.emplace(path, Snap{b.remote, b.size});
    auto listed = storage_.list_dir(kJournalFolder);
    std::vector<Entry> entries;
    if (listed) {
      entries = std::move(*listed);
    } else if (listed.error().kind != StoreError::Kind::NotFound) {
      return std::unexpected(listed.error());
    }
    names_ = journal_names(entries);
    // Names start with the time padded to 13 digits, so text order is time order. It matters
    // because a later journal overrides an earlier one: an upload followed by a deletion must end
    // as deleted.
    std::sort(names_.begin(), names_.end());
    for (const auto& name : names_) {
      if (state_.seen.contains(name)) continue;
      auto got = storage_.get_bytes(fmt::format("{}/{}", kJournalFolder, name));
      // Even NotFound ends the pass here. `journal_settle` marks every listed name as seen after
      // such a pass, so going on without this journal would lose its changes until the next full
      // listing.
      if (!got) return std::unexpected(got.error());
      auto journal = Journal::parse(got->first);
      if (!journal || journal->device == state_.device) continue;
      for (const auto& c : journal->changes) {
        if (!c.hash) {
          remote_.erase(c.path);
          continue;
        }
        if (auto b = state_.files.find(c.path); b != state_.files.end() && b->second.hash == *c.hash) continue;
        // The journal gives a hash but not the storage's version text. The prefixed value differs
        // from the agreed version, so the path counts as changed, and `Download` takes the hash
        // out again to check what it received.
        remote_.insert_or_assign(c.path, Snap{"journal:" + *c.hash, c.size});
      }
    }
    return {};
  }

  std::expected<void, SyncError> identity() {
    std::optional<std::string> local_id;
    if (auto text = util::read_file(vault_ / "vault.json")) local_id = vault_id(*text);
    // A journal pass for a known library compares the local vault.json alone and saves a request.
    // A missing or unreadable local id is accepted.
    if (!report_.full && !state_.vault_id.empty()) {
      if (local_id && *local_id != state_.vault_id) return std::unexpected(SyncError{SyncError::OtherLibrary{}});
      return {};
    }
    std::optional<std::string> remote_id;
    if (remote_.contains("vault.json")) {
      auto got = storage_.get_bytes("vault.json");
      if (!got) return std::unexpected(SyncError{got.error()});
      remote_id = vault_id(got->first);
    }
    std::optional<std::string> id;
    if (!local_id && !remote_id) {
      // With no id on either side, the pass continues only if paths were agreed before; the stored
      // id then stays as it was.
      if (state_.files.empty()) return std::unexpected(SyncError{SyncError::NoLibrary{}});
    } else if (local_id && !remote_id) {
      // A first sync may fill an empty storage, but not one that already holds other files without
      // a library id.
      if (state_.files.empty() && !remote_.empty()) return std::unexpected(SyncError{SyncError::NotLibrary{}});
      id = local_id;
    } else if (local_id && remote_id) {
      if (*local_id != *remote_id) return std::unexpected(SyncError{SyncError::OtherLibrary{}});
      id = local_id;
    } else {
      id = remote_id;
    }
    if (id) {
      // The two sides may agree with each other and still not be the library this state file
      // belongs to.
      if (!state_.vault_id.empty() && state_.vault_id != *id) return std::unexpected(SyncError{SyncError::OtherLibrary{}});
      state_.vault_id = *id;
    }
    return {};
  }

  void hold_deletions(std::vector<std::pair<std::string, Act>>& actions) {
    auto is_delete = [](const auto& a) { return a.second == Act::DeleteHere || a.second == Act::DeleteThere; };
    const auto n = static_cast<uint64_t>(std::count_if(actions.begin(), actions.end(), is_delete));
    // Up to a twentieth of the agreed files, and at least 20, may be deleted without asking: with
    // 100 files the limit is 20, so 21 deletions are held; with 1,000 files it is 50.
    const uint64_t limit = std::max<uint64_t>(state_.files.size() / 20, 20);
    if (n == 0 || options_.allow_deletes || n <= limit) return;
    logger::warn(kLog, "sync: {} deletions held for confirmation", n);
    report_.held = n;
    // Above the limit every deletion is held, not just the excess; the other actions go ahead.
    std::erase_if(actions, is_delete);
  }

  void transfer(Ctx<S>& ctx, const std::vector<std::pair<std::string, Act>>& actions) {
    // Slots run in ascending order, so a lower class finishes before the next begins, and
    // deletions come last. `path_class` must stay within 0 to 5, as it is used as an index.
    std::vector<std::vector<std::pair<std::string, Act>>> groups(6);
    for (const auto& a : actions) {
      const bool del = a.second == Act::DeleteHere || a.second == Act::DeleteThere;
      groups[del ? 5 : plan::path_class(a.first)].push_back(a);
    }
    // Deletions start with the highest class, the reverse of the transfers. Equal classes keep
    // their planned order. Threads take them in this order, but neighbours may overlap.
    std::stable_sort(groups[5].begin(), groups[5].end(),
                     [](const auto& a, const auto& b) { return plan::path_class(a.first) > plan::path_class(b.first); });

    for (auto& group : groups) {
      if (group.empty()) continue;
      folder_step(ctx, group);
      if (ctx.stop.load()) return;
      auto outcomes = run_group(ctx, group);
      write_downloads(ctx, group, outcomes);
      for (auto& [index, outcome] : outcomes) apply(group[index], std::move(outcome));
      if (ctx.stop.load()) return;
      // Saving after each group means an interruption loses at most the records of the group in
      // progress. An error is ignored here because `close` saves again and reports it.
      state_.dirs = *ctx.dirs.lock();
      (void)state_.save(state_file_);
    }
  }

  void folder_step(Ctx<S>& ctx, const std::vector<std::pair<std::string, Act>>& group) {
    std::set<std::string> folders;
    for (const auto& [path, act] : group) {
      // `Check` belongs here because it can turn into an upload.
      if (act != Act::Upload && act != Act::Merge && act != Act::Check) continue;
      for (auto& f : ancestors(path)) folders.insert(std::move(f));
    }
    // The set is sorted, and "a" sorts before "a/b", so parents are made first and each folder is
    // asked for once. An ordinary failure is reported and the loop goes on; a connection-class one
    // ends it.
    for (const auto& folder : folders) {
      if (auto made = ensure_dir(storage_, folder, ctx.dirs); !made) {
        report_.failed.push_back(fmt::format("{}: {}", folder, made.error().display()));
        if (ctx.note_failure(made.error())) return;
      }
    }
  }

  using Outcomes = std::vector<std::pair<size_t, Outcome>>;

  Outcomes run_group(Ctx<S>& ctx, const std::vector<std::pair<std::string, Act>>& group) {
    // Copied before the threads start, so the workers never read `state_.files`.
    std::vector<std::optional<Base>> bases;
    bases.reserve(group.size());
    for (const auto& [path, act] : group) {
      auto b = state_.files.find(path);
      bases.push_back(b == state_.files.end() ? std::nullopt : std::optional(b->second));
    }
    Outcomes outcomes;
    std::mutex outcomes_mutex;
    // Hands out the indices: `fetch_add` gives each one to a single thread, and a thread ends when
    // it draws one past the end.
    std::atomic<size_t> next{0};
    auto worker = [&] {
      for (size_t i; (i = next.fetch_add(1)) < group.size();) {
        const auto& [path, act] = group[i];
        Outcome outcome;
        // After a stop the remaining actions still draw an index and add an empty outcome, which
        // `apply` ignores, so they keep their agreed entries.
        if (!ctx.stop.load()) {
          outcome = ctx.exec_inner(path, bases[i], act);
          if (act != Act::Adopt && act != Act::Forget) {
            const uint64_t done = ctx.done.fetch_add(1) + 1;
            // Called from several threads, possibly at the same time, so the callback has to cope
            // with that and with counts arriving out of order.
            if (ctx.progress) ctx.progress(std::min(done, ctx.total), ctx.total);
          }
        }
        std::lock_guard lock(outcomes_mutex);
        // Outcomes arrive in the order of finishing, so each carries its index into the group.
        outcomes.emplace_back(i, std::move(outcome));
      }
    };
    std::vector<std::thread> threads;
    const size_t n = std::min(kInFlight, group.size());
    // Starts at 1 because the calling thread works too; a group of one action starts no thread.
    for (size_t t = 1; t < n; ++t) threads.emplace_back(worker);
    worker();
    for (auto& t : threads) t.join();
    return outcomes;
  }

  // Downloaded metadata files go into the vault together: one batch of flushes
  // instead of one per file. Each is checked just before to be still as planned.
  void write_downloads(Ctx<S>& ctx, const std::vector<std::pair<std::string, Act>>& group, Outcomes& outcomes) {
    util::FileBatch batch;
    struct Staged {
      Outcome* outcome;
      const std::string* path;
      size_t slot;
    };
    // Points into `outcomes` and `group`, so neither may grow or shrink until the results have
    // been read. `slot` is the file's position in the results of `commit`.
    std::vector<Staged> staged;
    for (auto& [index, outcome] : outcomes) {
      Done* done = std::get_if<Done>(&outcome);
      if (!done || !done->write) continue;
      const std::string& path = group[index].first;
      const fs::path file = vault_ / path;
      if (!ctx.untouched(path)) {
        // An empty outcome leaves the old agreed entry, so the local edit is planned for in a
        // later pass.
        outcome = std::monostate{};
        continue;
      }
      std::error_code ec;
      fs::create_directories(file.parent_path(), ec);
      if (ec) {
        outcome = error_text(ec);
        continue;
      }
      util::WriteOptions options;
      options.tmp_path = tmp_path(file);
      auto slot = batch.stage(file, *done->write, options);
      if (!slot) {
        outcome = slot.error();
        continue;
      }
      staged.push_back({&outcome, &path, *slot});
    }
    if (staged.empty()) return;
    auto results = batch.commit();
    // Each file has its own result, so one that failed does not affect how the others are
    // recorded.
    for (auto& [outcome, path, slot] : staged) {
      if (!results[slot]) {
        *outcome = results[slot].error();
        continue;
      }
      auto snap = snap_of(vault_ / *path);
      if (!snap) {
        *outcome = std::string("vanished after download");
        continue;
      }
      Done& done = std::get<Done>(*outcome);
      done.base->local = snap->version;
      done.write.reset();
    }
  }

  // Enters one outcome into the state and the report. A failure text is reported and the agreed
  // entry stays, so the path still differs next time; an empty outcome changes nothing.
  void apply(const std::pair<std::string, Act>& action, Outcome outcome) {
    const auto& [path, act] = action;
    if (auto* text = std::get_if<std::string>(&outcome)) {
      report_.failed.push_back(fmt::format("{}: {}", path, *text));
      return;
    }
    auto* done = std::get_if<Done>(&outcome);
    if (!done) return;
    switch (done->kind) {
      case Done::Kind::Up: ++report_.up; break;
      case Done::Kind::Down: ++report_.down; break;
      case Done::Kind::Merged: ++report_.merged; break;
      case Done::Kind::DeletedHere: ++report_.deleted_here; break;
      case Done::Kind::DeletedThere: ++report_.deleted_there; break;
      case Done::Kind::None: break;
    }
    if (done->change) changes_.push_back(std::move(*done->change));
    // Own uploads get the storage's new version; downloads, checks and merges
    // too, because some servers give a GET another version text than their
    // listing, which would make every full listing fetch the file again.
    if (done->refresh || (done->base && (act == Act::Download || act == Act::Check || act == Act::Merge)))
      refresh_.insert(path);
    if (done->base) {
      state_.files.insert_or_assign(path, std::move(*done->base));
    } else {
      // Reached for deletions on either side and for `Forget`.
      state_.files.erase(path);
    }
  }

  void refresh() {
    // Grouped by folder so that one listing serves all its changed paths: "a/b/c.md" falls under
    // "a/b", "vault.json" under "".
    std::map<std::string, std::vector<std::string>> by_folder;
    for (const auto& path : refresh_) {
      const auto slash = path.rfind('/');
      by_folder[slash == std::string::npos ? "" : path.substr(0, slash)].push_back(path);
    }
    for (const auto& [folder, paths] : by_folder) {
      auto listed = storage_.list_dir(folder);
      // A folder that can't be listed is skipped, and its entries keep the versions they have,
      // which is an empty one for an own upload.
      if (!listed) continue;
      for (const auto& e : *listed) {
        if (e.dir || !refresh_.contains(e.path)) continue;
        auto b = state_.files.find(e.path);
        // A listed size other than the agreed one is another device's newer
        // upload: that version is not ours to agree on.
        if (b != state_.files.end() && b->second.size == e.size) b->second.remote = e.version;
      }
    }
  }

  void journal_write(Ctx<S>& ctx) {
    if (changes_.empty()) return;
    uint64_t ms = clock_ms();
    // Two passes in one millisecond (or a clock set back) must not overwrite
    // an own journal that other devices may not have read yet.
    while (state_.seen.contains(journal_name(ms, state_.device))) ++ms;
    const std::string name = journal_name(ms, state_.device);
    Journal journal{state_.device, now_, std::move(changes_)};
    if (auto sent = storage_.put_bytes(fmt::format("{}/{}", kJournalFolder, name), journal.encode()); sent) {
      state_.seen.insert(name);
    } else {
      report_.failed.push_back(fmt::format("journal: {}", sent.error().display()));
      ctx.note_failure(sent.error());
    }
  }

  void journal_settle() {
    const int64_t now_ms = static_cast<int64_t>(now_) * 1000;
    // Limits in milliseconds: 1,209,600,000 is 14 days and 600,000 is 10 minutes, both counted
    // back from the start of the pass.
    const int64_t old = now_ms - 1'209'600'000;
    const int64_t recent = now_ms - 600'000;
    const std::string own = fmt::format("-{}.json", state_.device);
    for (const auto& name : names_) {
      const int64_t t = journal_time(name);
      // A journal pass has dealt with every listed name. A full listing did not read them, so one
      // younger than 10 minutes stays unseen: it may describe a change made while the listing ran,
      // and a later journal pass will read it.
      if (!report_.full || t < recent) state_.seen.insert(name);
      // A device removes its own journals only. A failed removal is ignored; if the file is still
      // listed in a later pass, it is tried again.
      if (t < old && name.find(own) != std::string::npos)
        (void)storage_.remove(fmt::format("{}/{}", kJournalFolder, name));
    }
    if (names_.empty()) return;
    std::set<std::string> found(names_.begin(), names_.end());
    // Forgets the names that have left the storage, so `seen` doesn't grow without end. Own names
    // stay: the one just written is not in `names_`, and `journal_write` needs them to avoid using
    // a name twice.
    std::erase_if(state_.seen, [&](const std::string& n) { return !found.contains(n) && n.find(own) == std::string::npos; });
  }

  std::expected<Report, SyncError> close(Ctx<S>& ctx) {
    state_.dirs = *ctx.dirs.lock();
    state_.last_run = now_;
    if (report_.full) state_.last_inventory = now_;
    // Held deletions came from journals this pass has now marked as seen: only a
    // full listing finds them again when the user allows them.
    if (!report_.failed.empty() || ctx.stop.load() || report_.held > 0) state_.last_inventory = 0;
    // Saved before the connection failure is returned, so finished transfers stay recorded even
    // when the pass as a whole fails. If saving fails too, that error is the one returned.
    if (auto saved = state_.save(state_file_); !saved) return std::unexpected(SyncError{saved.error()});
    report_.files = state_.files.size();
    if (auto fatal = *ctx.fatal.lock()) return std::unexpected(SyncError{*fatal});
    logger::info(kLog, "sync: {} up, {} down, {} merged, {} deleted here, {} deleted there, {} held, {} errors",
                 report_.up, report_.down, report_.merged, report_.deleted_here, report_.deleted_there, report_.held,
                 report_.failed.size());
    return report_;
  }

  fs::path vault_;
  S& storage_;
  fs::path state_file_;
  const PassOptions& options_;
  State state_;
  uint64_t now_ = 0;
  Report report_;
  Snapshot local_;
  Snapshot remote_;
  std::vector<std::string> names_;
  std::vector<Change> changes_;
  std::set<std::string> refresh_;
};

}  // namespace

std::expected<Report, SyncError> run(const fs::path& vault, const WebDav& storage, const fs::path& state_file,
                                     const PassOptions& options) {
  return Pass<const WebDav>(vault, storage, state_file, options).run();
}

}  // namespace vault_sync
