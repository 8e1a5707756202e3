// The vault folder: its identity file vault.json, the rule that recognises a
// folder as a vault, the standard folders, the stored originals named by content
// digest (the only way a stored file enters the vault), where the vault's
// catalog lives in the configuration folder (moving in a catalog that the older
// layout kept inside the vault), a file's creation time and the tree copy that
// merges a demo pack. settings.json lives in settings.hpp, in the same namespace.
//
// Layout inside a vault:
//   vault.json                          identity and description
//   originals/{hh}/{digest}.{ext}       stored files; {hh} = first two digest characters, or "00"
//   thumbs/, favicons/                  made by ensure_dirs; other folders by their writers
//   catalog.db (+ "-wal", "-shm")       only in older vaults; moved out by db_path
// The catalog itself: {config}/caches/{vault_id}/catalog.db.
//
// Everything here works on paths and the file system only; no catalog lock is
// expected or taken. vault.json changes go through one process-wide lock per
// file (util::file_lock), held only inside these functions. Errors are complete
// sentences naming the path and the system's reason.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

namespace library {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// True when `folder` holds vault.json or catalog.db, or an `originals` folder.
bool is_vault(const fs::path& folder);

// Creates originals, thumbs and favicons (with missing parents, 0777 less the
// umask), in that order; the first failure stops and is returned.
std::expected<void, std::string> ensure_dirs(const fs::path& vault);

// Stores `bytes` as originals/{hh}/{digest}.{ext} unless something already
// exists there (then nothing is written: identical content is stored once and a
// stored file is never replaced). Returns the vault-relative path
// "originals/{hh}/{digest}.{ext}".
// The content goes to a hidden temporary file beside the target, is flushed and
// then renamed into place, so an interrupted write never leaves a partial file
// at the stored path.
// Refused, with an error and nothing written: a digest that is not 1 or more
// lower-case hex digits ("Not a content digest: \"{digest}\""), an extension
// that is not 1 to 16 ASCII letters or digits ("Not a file extension: \"{ext}\"").
// Other errors: creating the folder or writing the file.
std::expected<std::string, std::string> store_bytes(const fs::path& vault, std::string_view digest,
                                                    std::string_view ext, std::span<const uint8_t> bytes);
std::expected<std::string, std::string> store_bytes(const fs::path& vault, std::string_view digest,
                                                    std::string_view ext, std::string_view bytes);

// As store_bytes for `bytes`, the content just read from the open regular file
// `fd` (read position anywhere), whose fstat at the start of that read was
// `read_state`. The kernel copies the file (copy_file_range: no second read
// through this process, and a shared extent where the file system offers one);
// when the file has changed since (size, times or identity differ after the
// copy) or the kernel cannot copy it, `bytes` are written instead, so the stored
// file always holds the content its digest names. Same refusals and errors as
// store_bytes.
std::expected<std::string, std::string> store_read(const fs::path& vault, std::string_view digest,
                                                   std::string_view ext, int fd, const struct stat& read_state,
                                                   std::span<const uint8_t> bytes);

// As store_bytes, copying the content and permission bits of `source`; a
// missing source is an error.
std::expected<std::string, std::string> copy_in(const fs::path& vault, std::string_view digest, std::string_view ext,
                                                const fs::path& source);

// vault.json as a JSON object; an empty object when it is missing, unreadable,
// not JSON, or not an object.
Json read_vault_json(const fs::path& vault);
// Replaces vault.json atomically (temporary file, flush, rename) with `value` in
// the file form of settings.json: two-space indentation, members in ascending
// byte order, no final newline. Takes the file's lock: do not call from inside
// update_vault_json's `change`.
std::expected<void, std::string> write_vault_json(const fs::path& vault, const Json& value);
// Read, change, write under the file's lock, so that two writers in this process
// never lose each other's change and keys nobody here knows survive.
std::expected<void, std::string> update_vault_json(const fs::path& vault, const std::function<void(Json&)>& change);

// The vault_id text when present, text and not empty; never writes.
std::optional<std::string> vault_id_ro(const fs::path& vault);

struct VaultMeta {
  std::optional<std::string> name;         // trimmed; nothing when missing, not text or blank
  std::optional<std::string> description;  // likewise
};
VaultMeta vault_meta(const fs::path& vault);

struct DemoItems {
  std::vector<std::string> items;        // digests from demo_items, in stored order
  std::vector<std::string> collections;  // uids from demo_collections
};
// Text elements only; an absent key or a non-array gives an empty list.
DemoItems demo_items(const fs::path& vault);

// The vault's catalog path {config}/caches/{vault_id}/catalog.db. First gives
// the vault an identity when it has none (32 random lower-case hex digits written
// to vault.json with format_version 2 when that key is absent), creates the
// catalog folder, and, when the vault holds an older catalog.db and the catalog
// folder none, moves catalog.db, "-wal" and "-shm" there (rename, or copy and
// remove across file systems). The catalog itself is neither created nor opened.
// Errors: writing vault.json, creating the folder, copying or removing an old
// catalog file; an identity that is not a plain file name ("The vault identity
// in {vault.json} is not usable as a folder name").
std::expected<fs::path, std::string> db_path(const fs::path& config, const fs::path& vault);

// Without writing anything: {config}/caches/{vault_id}/catalog.db when the vault
// has an identity and that file exists, else catalog.db in the vault folder.
fs::path db_path_ro(const fs::path& config, const fs::path& vault);

// The file's birth time in Unix seconds, else its modification time where the
// file system records no birth time; nothing when the file is missing or the
// time lies before 1970.
std::optional<int64_t> ctime_secs(const fs::path& file);

namespace testing {
// Makes every stored-file write (store_bytes, copy_in, copy_tree_skip_existing, copy_dir,
// the catalog copy of db_path) fail with "No space left on device" after
// `bytes` bytes, as a full disk would; nothing restores normal writes.
void fail_writes_after(std::optional<size_t> bytes);
}  // namespace testing

// Copies the tree under `source` into `target`: creates `target` with every
// missing parent, then copies each entry in listing order. Folders are copied
// recursively; a file gets its content and permission bits, through a flushed
// temporary file (a link to a file copies the file's content). A link to a
// folder is copied as a link with the same target text and never followed, so a
// link loop ends and nothing outside the tree is pulled in. The first failure
// stops the copy and is returned; what was copied stays.
std::expected<void, std::string> copy_dir(const fs::path& source, const fs::path& target);

// Copies the tree under `source` into `target` without replacing anything that
// exists there and without comparing contents; merges a demo pack into a vault.
// A missing source (or one that is not a folder) is a success with nothing done.
// Links to folders are neither followed nor copied, so a link loop ends; a link
// to a file copies the file's content. Files land through a temporary name. The
// first failure (creating a folder, listing one, copying a file) stops the copy
// and is returned; what was copied stays.
std::expected<void, std::string> copy_tree_skip_existing(const fs::path& source, const fs::path& target);

}  // namespace library
