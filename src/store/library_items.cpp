// The catalog item writer: the mapping between `assets` columns and NewItem for
// insert, update and the small changes importers make to known content. The
// metadata file itself is the sidecar writer's (sidecar_writer.cpp); this file
// only decides when it is asked for.
#include "store/library_items.hpp"

#include "base/util.hpp"
#include "store/sidecar.hpp"

namespace library::items {

namespace {

// Parameters ?1-?30, in this order, for the insert; the update uses the same
// numbers for the same columns (it leaves out hash, palette, exif, thumb_status
// and sidecar_mtime and takes the id as ?30).
constexpr const char* kInsertSql =
    "INSERT OR IGNORE INTO assets (hash, path, name, format, width, height, ratio, size, title, description, "
    "rating, source_url, kind, created_at, deleted_at, site_name, author, published_at, content, content_media, "
    "video_path, ocr_text, duration, animated, file_created_at, page_meta, palette, exif, thumb_status, "
    "sidecar_mtime) VALUES "
    "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, "
    "?24, ?25, ?26, ?27, ?28, ?29, ?30)";
// Numbers ?1 and ?27 to ?29 stay unused here, and ?30 means the row id, where the insert has
// sidecar_mtime. The gap lets bind_record serve both statements, so a column added to the shared
// range needs the same number in both texts and in bind_record.
constexpr const char* kUpdateSql =
    "UPDATE assets SET path = ?2, name = ?3, format = ?4, width = ?5, height = ?6, ratio = ?7, size = ?8, "
    "title = ?9, description = ?10, rating = ?11, source_url = ?12, kind = ?13, created_at = ?14, "
    "deleted_at = ?15, site_name = ?16, author = ?17, published_at = ?18, content = ?19, content_media = ?20, "
    "video_path = ?21, ocr_text = ?22, duration = ?23, animated = ?24, file_created_at = ?25, page_meta = ?26 "
    "WHERE id = ?30";

// Binds the columns both statements share (?2-?26).
void bind_record(sql::Statement& st, const NewItem& it) {
  // Three states reach the column: an untested item binds NULL, a still one 0 and an animated one
  // 1. Binding a plain bool would lose the difference between "not animated" and "not tested yet".
  std::optional<int64_t> animated;
  if (it.animated) animated = *it.animated ? 1 : 0;
  st.bind(2, it.path)
      .bind(3, it.name)
      .bind(4, it.format)
      .bind(5, it.width)
      .bind(6, it.height)
      .bind(7, it.ratio)
      .bind(8, it.size)
      .bind(9, it.title)
      .bind(10, it.description)
      .bind(11, it.rating)
      .bind(12, it.source_url)
      .bind(13, it.kind)
      .bind(14, it.created_at)
      .bind(15, it.deleted_at)
      .bind(16, it.site_name)
      .bind(17, it.author)
      .bind(18, it.published_at)
      .bind(19, it.content)
      .bind(20, it.content_media)
      .bind(21, it.video_path)
      .bind(22, it.ocr_text)
      .bind(23, it.duration)
      .bind(24, animated)
      .bind(25, it.file_created_at)
      .bind(26, it.page_meta);
}

// Keeps only success or the error of a statement that yields no rows. A caller that needs to know
// whether a row was touched asks conn_.changes() straight afterwards, before another statement
// replaces that count.
std::expected<void, std::string> run(sql::Statement& st) {
  if (auto r = st.run(); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace

// The casts come before the division, so 1920 x 1080 gives about 1.78 and not the integer 1. A
// height of 0 or less gives `when_flat`, which avoids dividing by zero; a width of 0 with a real
// height gives 0.0.
double ratio_of(int64_t width, int64_t height, double when_flat) {
  return height >= 1 ? double(width) / double(height) : when_flat;
}

// `file_first` only swaps the order of the two candidates. With taken = 100 and file_time = 200
// the answer is 100, or 200 when `file_first` is set. The tests ask whether a value is present, so
// a time of 0 counts as known.
std::optional<int64_t> file_created(const Born& born) {
  const auto& first = born.file_first ? born.file_time : born.taken;
  const auto& second = born.file_first ? born.taken : born.file_time;
  if (first) return first;
  if (second) return second;
  return born.otherwise;
}

// The SQL text matters only on the first call for a slot; later calls reuse what was prepared, so
// a slot must be given the same text each time. The pointer leads into the Writer's own member,
// and asking for the same slot again resets the statement it points to.
std::expected<sql::Statement*, std::string> Writer::get(std::optional<sql::Statement>& slot, const char* sql) {
  if (!slot) {
    auto st = conn_.prepare(sql);
    if (!st) return std::unexpected(st.error());
    slot.emplace(std::move(*st));
  } else {
    slot->reset();
  }
  return &*slot;
}

// The two layers of the result differ: an error means the query failed, while a success holding
// nothing means that no row has this hash.
std::expected<std::optional<int64_t>, std::string> Writer::find(std::string_view hash) {
  auto st = get(find_, "SELECT id FROM assets WHERE hash = ?1");
  if (!st) return std::unexpected(st.error());
  (*st)->bind(1, hash);
  auto row = (*st)->step();
  if (!row) return std::unexpected(row.error());
  std::optional<int64_t> id;
  // The id is copied out before the reset below, because the column can be read only while the
  // statement stands on its row.
  if (*row) id = (*st)->column_int64(0);
  // Finished at once: a statement left in the middle of its rows would keep a
  // transaction of the caller from committing.
  (*st)->reset();
  return id;
}

std::expected<Added, std::string> Writer::add(const NewItem& item) {
  auto st = get(insert_, kInsertSql);
  if (!st) return std::unexpected(st.error());
  (*st)->bind(1, item.hash);
  bind_record(**st, item);
  (*st)->bind(27, item.palette)
      .bind(28, item.exif)
      .bind(29, item.thumbs == ThumbState::Done ? "done" : "pending")
      .bind(30, item.sidecar_mtime);
  if (auto r = run(**st); !r) return std::unexpected(r.error());
  // Read before add_links runs further statements that change the count. An ignored insert reports
  // 0 and leaves last_insert_rowid at the value of some earlier insert, so the id then has to come
  // from find.
  const bool inserted = conn_.changes() > 0;
  Added added{0, inserted};
  if (inserted) {
    added.id = conn_.last_insert_rowid();
  } else {
    auto id = find(item.hash);
    if (!id) return std::unexpected(id.error());
    // OR IGNORE also skips a row that breaks another constraint, such as NOT NULL. No row with
    // this hash need exist in that case, and this error reports it.
    if (!*id) return std::unexpected(std::string("item row not found after insert"));
    added.id = **id;
  }
  if (auto r = add_links(added.id, item); !r) return std::unexpected(r.error());
  return added;
}

// Runs as a series of statements and opens no transaction itself, so a caller that wants the row
// and its links changed together holds one around the call.
std::expected<void, std::string> Writer::update(int64_t id, const NewItem& item) {
  auto st = get(update_, kUpdateSql);
  if (!st) return std::unexpected(st.error());
  bind_record(**st, item);
  (*st)->bind(30, id);
  if (auto r = run(**st); !r) return r;
  // The old links go first because add_links inserts with OR IGNORE: a tag missing from the item
  // would otherwise stay, and a folder link already there would keep its old pinned value.
  for (auto* slot : {&del_tags_, &del_folders_, &del_markers_}) {
    const char* sql = slot == &del_tags_      ? "DELETE FROM asset_tags WHERE asset_id = ?1"
                      : slot == &del_folders_ ? "DELETE FROM asset_folders WHERE asset_id = ?1"
                                              : "DELETE FROM markers WHERE asset_id = ?1";
    auto d = get(*slot, sql);
    if (!d) return std::unexpected(d.error());
    (*d)->bind(1, id);
    if (auto r = run(**d); !r) return r;
  }
  return add_links(id, item);
}

// Looks in the map first, then tries the insert, and selects only when the insert was ignored
// because the name exists. The map is not undone by a rollback, so a Writer should not be used on
// after one that removed tags it created.
std::expected<int64_t, std::string> Writer::tag_id_of(const std::string& name) {
  if (auto known = tag_ids_.find(name); known != tag_ids_.end()) return known->second;
  auto t = get(tag_, "INSERT OR IGNORE INTO tags (name) VALUES (?1)");
  if (!t) return std::unexpected(t.error());
  (*t)->bind(1, name);
  if (auto r = run(**t); !r) return std::unexpected(r.error());
  int64_t id = 0;
  if (conn_.changes() > 0) {
    id = conn_.last_insert_rowid();
  } else {
    auto f = get(tag_find_, "SELECT id FROM tags WHERE name = ?1");
    if (!f) return std::unexpected(f.error());
    (*f)->bind(1, name);
    auto row = (*f)->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(std::string("tag row not found after insert"));
    id = (*f)->column_int64(0);
    (*f)->reset();
  }
  // Reached only once the id is settled, so a failed lookup is not remembered and the next call
  // tries again.
  tag_ids_.emplace(name, id);
  return id;
}

std::expected<void, std::string> Writer::add_links(int64_t id, const NewItem& item) {
  for (const auto& tag : item.tags) {
    auto tag_id = tag_id_of(tag);
    if (!tag_id) return std::unexpected(tag_id.error());
    auto l = get(tag_link_, "INSERT OR IGNORE INTO asset_tags (asset_id, tag_id) VALUES (?1, ?2)");
    if (!l) return std::unexpected(l.error());
    (*l)->bind(1, id).bind(2, *tag_id);
    if (auto r = run(**l); !r) return r;
  }
  for (const auto& f : item.folders) {
    auto st = get(folder_link_, "INSERT OR IGNORE INTO asset_folders (asset_id, folder_id, pinned) VALUES (?1, ?2, ?3)");
    if (!st) return std::unexpected(st.error());
    (*st)->bind(1, id).bind(2, f.folder_id).bind(3, f.pinned ? 1 : 0);
    if (auto r = run(**st); !r) return r;
  }
  if (!item.markers.empty()) {
    // Read once, so all markers written by this call share one created_at.
    const int64_t now = util::unix_seconds();
    for (const auto& m : item.markers) {
      auto st = get(marker_, "INSERT INTO markers (asset_id, t, label, created_at) VALUES (?1, ?2, ?3, ?4)");
      if (!st) return std::unexpected(st.error());
      (*st)->bind(1, id).bind(2, m.t).bind(3, m.label).bind(4, now);
      if (auto r = run(**st); !r) return r;
    }
  }
  return {};
}

// The condition on deleted_at makes the change count the answer: an item outside the trash, or an
// unknown id, changes no row and gives false.
std::expected<bool, std::string> Writer::revive(int64_t id) {
  auto st = get(revive_, "UPDATE assets SET deleted_at = NULL WHERE id = ?1 AND deleted_at IS NOT NULL");
  if (!st) return std::unexpected(st.error());
  (*st)->bind(1, id);
  if (auto r = run(**st); !r) return std::unexpected(r.error());
  return conn_.changes() > 0;
}

std::expected<void, std::string> Writer::rename(int64_t id, std::string_view name,
                                                std::optional<int64_t> file_time) {
  // COALESCE keeps the stored time when `file_time` is nothing, since ?2 is then NULL.
  auto st = get(rename_, "UPDATE assets SET name = ?1, file_created_at = COALESCE(?2, file_created_at) WHERE id = ?3");
  if (!st) return std::unexpected(st.error());
  (*st)->bind(1, name).bind(2, file_time).bind(3, id);
  return run(**st);
}

std::expected<void, std::string> Writer::fill_source(std::string_view hash, std::string_view source) {
  // The test for an empty address sits in the UPDATE itself, so no separate read is needed, and a
  // row that already has an address simply does not match.
  auto st = get(source_, "UPDATE assets SET source_url = ?1 WHERE hash = ?2 AND (source_url IS NULL OR source_url = '')");
  if (!st) return std::unexpected(st.error());
  (*st)->bind(1, source).bind(2, hash);
  return run(**st);
}

std::expected<void, std::string> Writer::link(int64_t id, int64_t folder_id) {
  // Names no pinned value, unlike the insert in add_links, so a new link takes the column's
  // default.
  auto st = get(link_, "INSERT OR IGNORE INTO asset_folders (asset_id, folder_id) VALUES (?1, ?2)");
  if (!st) return std::unexpected(st.error());
  (*st)->bind(1, id).bind(2, folder_id);
  return run(**st);
}

std::expected<void, std::string> Writer::refresh_facts(int64_t id, std::string_view exif_json,
                                                       std::optional<int64_t> taken, bool animated) {
  // exif and animated are overwritten on each call, while a missing `taken` leaves the stored time
  // alone. The flag is bound as 0 or 1, so an untested item counts as tested afterwards.
  auto st = get(facts_,
                "UPDATE assets SET exif = ?1, file_created_at = COALESCE(?2, file_created_at), animated = ?3 "
                "WHERE id = ?4");
  if (!st) return std::unexpected(st.error());
  (*st)->bind(1, exif_json).bind(2, taken).bind(3, animated ? 1 : 0).bind(4, id);
  return run(**st);
}

std::expected<void, std::string> Writer::thumbs_done(std::string_view hash, const std::optional<std::string>& palette) {
  // Finds the row by content hash, not by id; a hash without a row changes nothing and still
  // counts as success.
  auto st = get(thumbs_, "UPDATE assets SET palette = ?1, thumb_status = 'done' WHERE hash = ?2");
  if (!st) return std::unexpected(st.error());
  (*st)->bind(1, palette).bind(2, hash);
  return run(**st);
}

void publish(sql::Connection& conn, const fs::path& vault, std::span<const int64_t> ids) {
  sidecar::touch(conn, vault, ids);
}

void publish(sql::Connection& conn, const fs::path& vault, int64_t id) {
  // A one-element array gives the span something to point at until touch returns.
  const int64_t ids[] = {id};
  sidecar::touch(conn, vault, ids);
}

}  // namespace library::items
