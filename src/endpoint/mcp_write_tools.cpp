// The agent's write tools. Each runs the same catalog commands the page runs for
// the user, so an agent's edit has the effects of the user's, and then announces
// one undoable action: the command calls that make the change again (redo) and
// those that take it back (undo), in the page's own command names and argument
// keys. A tool that fails half-way keeps what it changed and announces nothing.
//
// Whether changes are allowed at all is the dispatcher's gate; bodies here never
// ask again.
#include <algorithm>
#include <cctype>
#include <memory>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <fmt/format.h>

#include "ai/ai.hpp"
#include "app/runtime.hpp"
#include "base/util.hpp"
#include "endpoint/mcp_write.hpp"
#include "library/browse.hpp"
#include "library/collections.hpp"
#include "library/item_edits.hpp"
#include "library/tags.hpp"
#include "store/sidecar.hpp"
#include "web/import_probe.hpp"
#include "web/import_url.hpp"

namespace mcp {

namespace {

constexpr std::string_view kNoLibrary = "The library is not open yet.";

// save_readings changes at most this many items per call, and so starts one
// embedding build per 50 items at most.
constexpr size_t kMaxReadings = 50;

constexpr std::string_view kSkippedHint =
    "Skipped items already had a description. Change one on purpose with set_title_description.";

using StatePtr = std::shared_ptr<AppState>;

// The tools keep the returned pointer in a local until they return, because the AppState reference
// they work with points into what it owns.
std::expected<StatePtr, std::string> state_of(App& app) {
  StatePtr s = app.state();
  if (!s) return std::unexpected(std::string(kNoLibrary));
  return s;
}

// A JSON answer: the object printed with two blanks per level in one text block.
Done answer(Json value, std::string summary) {
  // dump throws when a string is not valid UTF-8. The tool has already done its work by then, so
  // the block is left empty and the call still counts as a success with its summary.
  std::string printed;
  try {
    printed = value.dump(2);
  } catch (const Json::exception&) {
    printed.clear();
  }
  return Done{Json::array({text(printed)}), std::move(summary)};
}

// Whether a separator is due is judged by `out` being empty, which works because the callers pass
// names that arg_strs has trimmed and found not blank.
std::string joined(const std::vector<std::string>& names, std::string_view sep) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += sep;
    out += n;
  }
  return out;
}

// Full Unicode lower case: agents write tags in any script.
std::string lower(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

// Folds ASCII letters only, to agree with tag_id, whose SQL lower() does the same for the names in
// the catalog. `lower` above goes further and serves to write new tags.
bool same_ascii_case(std::string_view a, std::string_view b) { return util::ascii_lower(a) == util::ascii_lower(b); }

// Adding names the tag by its text, since it may not exist yet, while untag_entry below needs the
// id of an existing one. Here `name` is the command and `tag` the tag's text.
Json tag_entry(std::string_view name, int64_t asset, std::string_view tag) {
  return cmd(name, Json{{"assetId", asset}, {"name", tag}});
}
Json untag_entry(int64_t asset, int64_t tag) { return cmd("remove_tag", Json{{"assetId", asset}, {"tagId", tag}}); }
// Always carries both fields, so a caller that changes one of them has to pass the present value
// of the other.
Json text_entry(int64_t asset, std::string_view title, std::string_view description) {
  return cmd("update_asset_text", Json{{"assetId", asset}, {"title", title}, {"description", description}});
}

// ---- tags --------------------------------------------------------------------------

Outcome set_tags(const Json& args, App& app) {
  // The arguments are checked before the library is touched, so a malformed call fails without
  // having changed anything.
  auto ids = arg_ids(args);
  if (!ids) return std::unexpected(ids.error());
  const std::vector<std::string> add = arg_strs(args, "add");
  const std::vector<std::string> remove = arg_strs(args, "remove");
  if (add.empty() && remove.empty()) return std::unexpected("add or remove required");
  auto st = state_of(app);
  if (!st) return std::unexpected(st.error());
  AppState& state = **st;

  Json redo = Json::array(), undo = Json::array();
  for (int64_t id : *ids) {
    // Additions run before removals for each item, so a name given in both lists is added and then
    // taken off again.
    for (const std::string& name : add) {
      if (auto r = tags::add_tag(state, id, name); !r) return std::unexpected(r.error());
      redo.push_back(tag_entry("add_tag", id, name));
      // The id is looked up after add_tag, because that call may have just created the tag.
      undo.push_back(untag_entry(id, tag_id(state, name).value_or(0)));
    }
    for (const std::string& name : remove) {
      auto tag = tag_id(state, name);
      if (!tag) continue;  // nobody carries a tag that does not exist
      if (auto r = tags::remove_tag(state, id, *tag); !r) return std::unexpected(r.error());
      redo.push_back(untag_entry(id, *tag));
      undo.push_back(tag_entry("add_tag", id, name));
    }
  }
  undoable(app, "Agent: Edit Tags", std::move(redo), std::move(undo));

  std::vector<std::string> parts;
  if (!add.empty()) parts.push_back("+" + joined(add, ", "));
  if (!remove.empty()) parts.push_back("-" + joined(remove, ", "));
  // Counts the ids as given, duplicates included. Adding red and blue and removing old on two
  // items gives "2 items: +red, blue -old".
  const size_t n = ids->size();
  return answer(Json{{"ok", true}, {"items", n}, {"added", add}, {"removed", remove}},
                fmt::format("{} item{}: {}", n, n > 1 ? "s" : "", joined(parts, " ")));
}

Outcome rename_tag(const Json& args, App& app) {
  auto from = arg_str(args, "from");
  if (!from) return std::unexpected("from required");
  auto to = arg_str(args, "to");
  if (!to) return std::unexpected("to required");
  auto st = state_of(app);
  if (!st) return std::unexpected(st.error());
  AppState& state = **st;

  auto id = tag_id(state, *from);
  if (!id) return std::unexpected(fmt::format("no tag \"{}\"", *from));
  if (auto r = tags::rename_tag(state, *id, *to); !r) return std::unexpected(r.error());
  // Both directions address the tag by its id, as the name is the thing that changes.
  undoable(app, "Agent: Rename Tag", Json::array({cmd("rename_tag", Json{{"id", *id}, {"name", *to}})}),
           Json::array({cmd("rename_tag", Json{{"id", *id}, {"name", *from}})}));
  return answer(Json{{"ok", true}, {"id", *id}}, fmt::format("{} → {}", *from, *to));
}

// The items that carry the tag. A failed read is an error: deleting the tag
// after a read that lost its members would drop them from the merge.
std::expected<std::vector<int64_t>, std::string> tag_members(AppState& state, int64_t tag) {
  // The reader stays locked until the return, so the list is complete and the lock free again
  // before merge_tags begins to change rows.
  auto conn = state.reader->lock();
  auto st = conn->prepare("SELECT asset_id FROM asset_tags WHERE tag_id = ?1");
  if (!st) return std::unexpected(st.error());
  st->bind(1, tag);
  std::vector<int64_t> members;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // The only way out with a result: the end of the rows was reached without an error.
    if (!*row) return members;
    members.push_back(st->column_int64(0));
  }
}

// Each source tag is handled in turn: its items are read, each is given the target tag, then the
// source is deleted. `moved` adds up the items per source tag, so if red has two items and crimson
// one, the result is 3, even when one item carries both.
Outcome merge_tags(const Json& args, App& app) {
  const std::vector<std::string> from = arg_strs(args, "from");
  auto into = arg_str(args, "into");
  if (!into) return std::unexpected("into required");
  if (from.empty()) return std::unexpected("from required");
  auto st = state_of(app);
  if (!st) return std::unexpected(st.error());
  AppState& state = **st;

  Json redo = Json::array(), undo = Json::array();
  int64_t moved = 0;
  for (const std::string& f : from) {
    // A source that is the target under another spelling has to be skipped; otherwise the deletion
    // below would remove the very tag the items are merged into.
    if (same_ascii_case(f, *into)) continue;
    auto tag = tag_id(state, f);
    if (!tag) continue;
    // Must come before the deletion, after which the links to this tag could no longer be read.
    auto members = tag_members(state, *tag);
    if (!members) return std::unexpected(members.error());
    for (int64_t a : *members) {
      if (auto r = tags::add_tag(state, a, *into); !r) return std::unexpected(r.error());
      redo.push_back(tag_entry("add_tag", a, *into));
      undo.push_back(tag_entry("add_tag", a, f));
    }
    moved += static_cast<int64_t>(members->size());
    // delete_tag hands back a snapshot of the tag, which is the only material the restore_tag
    // entry has for bringing it back.
    auto snap = tags::delete_tag(state, *tag);
    if (!snap) return std::unexpected(snap.error());
    redo.push_back(cmd("delete_tag", Json{{"id", *tag}}));
    // Restoring comes first on the way back: the add_tag entries below need it.
    undo.insert(undo.begin(), cmd("restore_tag", Json{{"snap", Json::parse(browse::to_json(*snap).dump())}}));
  }
  // Looked up after the loop, since the first add_tag may have created the target. It stays null
  // when no such tag exists, for instance when none of the sources was found.
  auto into_id = tag_id(state, *into);
  undoable(app, "Agent: Merge Tags", std::move(redo), std::move(undo));
  return answer(
      Json{{"ok", true}, {"moved", moved}, {"into", *into}, {"into_id", into_id ? Json(*into_id) : Json(nullptr)}},
      fmt::format("{} → {} ({} items)", joined(from, ","), *into, moved));
}

// ---- collections ----------------------------------------------------------------------

Outcome membership(const Json& args, App& app, bool member) {
  // Shared by adding and removing; `member` is the state each item is to end up in.
  auto ids = arg_ids(args);
  if (!ids) return std::unexpected(ids.error());
  // arg_ids succeeded, so `args` is an object here. The test for the key is needed because reading
  // a missing key with [] from a const Json is undefined behaviour.
  if (!args.contains("collection")) return std::unexpected("collection required");
  auto st = state_of(app);
  if (!st) return std::unexpected(st.error());
  AppState& state = **st;
  auto folder = resolve_collection(state, args["collection"]);
  if (!folder) return std::unexpected(folder.error());

  // All the changes run first, and the undo and redo lists are built only once every one has
  // succeeded.
  for (int64_t id : *ids)
    if (auto r = collections::set_folder_membership(state, id, folder->id, member); !r)
      return std::unexpected(r.error());
  Json redo = Json::array(), undo = Json::array();
  for (int64_t id : *ids) {
    redo.push_back(cmd("set_folder_membership", Json{{"assetId", id}, {"folderId", folder->id}, {"member", member}}));
    undo.push_back(cmd("set_folder_membership", Json{{"assetId", id}, {"folderId", folder->id}, {"member", !member}}));
  }
  undoable(app, member ? "Agent: Add to Collection" : "Agent: Remove from Collection", std::move(redo),
           std::move(undo));
  return answer(Json{{"ok", true},
                     {"collection", Json{{"id", folder->id}, {"name", folder->name}}},
                     {"items", ids->size()}},
                fmt::format("{} items {} {}", ids->size(), member ? "→" : "out of", folder->name));
}

Outcome add_to_collection(const Json& args, App& app) { return membership(args, app, true); }
Outcome remove_from_collection(const Json& args, App& app) { return membership(args, app, false); }

Outcome create_collection(const Json& args, App& app) {
  auto name = arg_str(args, "name");
  if (!name) return std::unexpected("name required");
  auto st = state_of(app);
  if (!st) return std::unexpected(st.error());
  AppState& state = **st;
  std::optional<int64_t> parent;
  // A null parent counts as none given. A parent that is given but cannot be resolved fails the
  // call before anything is created. `args` is known to be an object, as arg_str found a name in
  // it.
  if (auto it = args.find("parent"); it != args.end() && !it->is_null()) {
    auto p = resolve_collection(state, *it);
    if (!p) return std::unexpected(p.error());
    parent = p->id;
  }
  auto id = collections::create_folder(state, *name, parent);
  if (!id) return std::unexpected(id.error());
  // The entry can be made only now, because delete_folder needs the id that create_folder has just
  // handed out.
  undoable(app, "Agent: Create Collection", Json::array(), Json::array({cmd("delete_folder", Json{{"id", *id}})}));
  return answer(Json{{"ok", true}, {"id", *id}, {"name", *name}}, fmt::format("created {} (#{})", *name, *id));
}

// ---- item texts and ratings ----------------------------------------------------------------

Outcome set_title_description(const Json& args, App& app) {
  auto id = arg_i64(args, "id");
  if (!id) return std::unexpected("id required");
  auto st = state_of(app);
  if (!st) return std::unexpected(st.error());
  AppState& state = **st;
  // Read before the update for two uses: the old texts fill in for arguments left out, and they
  // are what the undo writes back.
  auto meta = browse::asset_meta(state, *id);
  if (!meta) return std::unexpected(meta.error());

  // A field that was never set reads as an empty text, so undoing writes "" to it and not NULL.
  const std::string old_title = meta->title.value_or("");
  const std::string old_description = meta->description.value_or("");
  // A blank argument keeps the field: clearing is the user's business.
  const std::string title = arg_str(args, "title").value_or(old_title);
  // When only the title is given, the description is written again with its old text, as the
  // update takes both fields.
  const std::string description = arg_str(args, "description").value_or(old_description);
  if (auto r = item_edits::update_asset_text(state, *id, title, description); !r) return std::unexpected(r.error());
  undoable(app, "Agent: Edit Title", Json::array({text_entry(*id, title, description)}),
           Json::array({text_entry(*id, old_title, old_description)}));
  return answer(Json{{"ok", true}, {"id", *id}}, fmt::format("#{}: {}", *id, title));
}

Outcome set_rating(const Json& args, App& app) {
  auto ids = arg_ids(args);
  if (!ids) return std::unexpected(ids.error());
  auto wanted = arg_i64(args, "rating");
  if (!wanted) return std::unexpected("rating required");
  // Values out of range are pulled to the nearest end and not refused: 9 becomes 5 and -3 becomes
  // 0. The answer reports the value that was used.
  const int64_t rating = std::clamp<int64_t>(*wanted, 0, 5);
  auto st = state_of(app);
  if (!st) return std::unexpected(st.error());
  AppState& state = **st;

  Json redo = Json::array(), undo = Json::array();
  for (int64_t id : *ids) {
    // The old rating has to be read before set_rating overwrites it, as it goes into the undo
    // entry. An item that cannot be read stops the call at that point.
    auto before = browse::get_asset(state, id);
    if (!before) return std::unexpected(before.error());
    if (auto r = item_edits::set_rating(state, id, rating); !r) return std::unexpected(r.error());
    undo.push_back(cmd("set_rating", Json{{"assetId", id}, {"rating", before->rating}}));
  }
  for (int64_t id : *ids) redo.push_back(cmd("set_rating", Json{{"assetId", id}, {"rating", rating}}));
  undoable(app, "Agent: Rate", std::move(redo), std::move(undo));
  return answer(Json{{"ok", true}, {"items", ids->size()}, {"rating", rating}},
                fmt::format("{} items → {}", ids->size(), rating));
}

// ---- web addresses ------------------------------------------------------------------------

Outcome import_url(const Json& args, App& app) {
  // The kind is settled first, by probing the address if need be, and then the item is imported.
  // Unlike the other tools here this one announces no undoable action; it emits import-progress
  // instead.
  auto url = arg_str(args, "url");
  if (!url) return std::unexpected("url required");
  const std::string asked = arg_str(args, "kind").value_or("auto");
  auto st = state_of(app);
  if (!st) return std::unexpected(st.error());
  StatePtr state = *st;

  // The address comes from an outside agent: fetched like page content, so it
  // never reaches this machine's loopback or the local network.
  constexpr net::Source kAgent = net::Source::Content;
  std::string kind = asked;
  if (asked == "auto") {
    const std::string probed = runtime::blocking([&] { return import::probe_url(*url, kAgent); });
    // Only "image" and "article" are taken over from the probe; any other answer becomes a
    // bookmark.
    kind = probed == "image" || probed == "article" ? probed : "bookmark";
  } else if (asked == "link") {
    // "link" is another word the tool accepts for a bookmark. Any kind besides "auto" and "link"
    // is passed on as it was given.
    kind = "bookmark";
  }
  // Images have an import function of their own; the other kinds go through import_url_as, which
  // is told the kind. Both get the same source as the probe, so the rule on local addresses holds
  // for the import too.
  auto item = runtime::blocking([&]() -> std::expected<Ingested, std::string> {
    if (kind == "image") return import::import_url(app, *state, *url, true, kAgent);
    return import::import_url_as(app, *state, *url, kind, kAgent);
  });
  if (!item) return std::unexpected(item.error());
  (void)app.emit("import-progress", Json{{"done", 1}, {"total", 1}});
  // `created` is false when the import led to an item that was already there; the summary then
  // ends in ", already there".
  return answer(Json{{"ok", true}, {"id", item->id}, {"created", item->created}, {"kind", kind}},
                fmt::format("{} → #{} ({}{})", *url, item->id, kind, item->created ? "" : ", already there"));
}

// ---- readings ---------------------------------------------------------------------------------

// The item's text recognised by the agent (never replacing one already there),
// and the mark that keeps automatic curation away from it. Failures do not reach
// the agent; the metadata file follows the row.
void store_reading_marks(AppState& state, int64_t id, const std::optional<std::string>& text) {
  // One lock on the writing connection covers both updates and the sidecar call.
  auto conn = state.db->lock();
  if (text) {
    // The condition in the WHERE clause protects the existing text: a row that already has some is
    // not matched, so nothing is written.
    if (auto st = conn->prepare("UPDATE assets SET ocr_text = ?1 WHERE id = ?2 AND (ocr_text IS NULL OR ocr_text = '')")) {
      st->bind(1, *text);
      st->bind(2, id);
      (void)st->step();
    }
  }
  // Runs even when the reading brought no text, so every described item gets the mark.
  if (auto st = conn->prepare("UPDATE assets SET ai_status = 'done' WHERE id = ?1")) {
    st->bind(1, id);
    (void)st->step();
  }
  // Comes after both updates and on the same connection, so that the metadata file is refreshed
  // from the new values.
  const int64_t ids[] = {id};
  sidecar::touch(*conn, state.root, ids);
}

Outcome save_readings(const Json& args, App& app) {
  // `args` may be any JSON value here, so its type is tested before the key. The pointer refers
  // into `args` and avoids copying the whole list.
  const Json* readings = args.is_object() && args.contains("readings") ? &args["readings"] : nullptr;
  if (!readings || !readings->is_array() || readings->empty()) return std::unexpected("readings: at least one");
  // A list that is too long is refused as a whole, not cut at 50, so the agent knows that nothing
  // was saved and can split it.
  if (readings->size() > kMaxReadings) return std::unexpected("readings: at most 50 per call");
  auto st = state_of(app);
  if (!st) return std::unexpected(st.error());
  // A copy of the shared pointer: the background task at the end captures it and so keeps the
  // state alive after this call has returned. `app` is captured by reference and has to outlive
  // that task.
  StatePtr state = *st;

  Json redo = Json::array(), undo = Json::array();
  std::vector<int64_t> described, skipped;
  for (const Json& reading : *readings) {
    // A reading that is not an object has no members, so it ends in the same error as one without
    // an id.
    auto id = arg_i64(reading, "id");
    if (!id) return std::unexpected("each reading needs an id");
    auto meta = browse::asset_meta(*state, *id);
    if (!meta) return std::unexpected(meta.error());
    // A description the user wrote is never overwritten.
    if (!util::trim_space(meta->description.value_or("")).empty()) {
      // Skipping comes before the check for a description, so a reading for an item already
      // described is never an error, whatever it lacks.
      skipped.push_back(*id);
      continue;
    }
    auto description = arg_str(reading, "description");
    if (!description) return std::unexpected(fmt::format("#{}: description required", *id));
    const std::string old_title = meta->title.value_or("");
    const std::string title = arg_str(reading, "title").value_or(old_title);
    if (auto r = item_edits::update_asset_text(*state, *id, title, *description); !r) return std::unexpected(r.error());
    redo.push_back(text_entry(*id, title, *description));
    // The old description can be written back as "" because only items with a blank one get this
    // far.
    undo.push_back(text_entry(*id, old_title, ""));

    for (const std::string& raw : arg_strs(reading, "tags")) {
      const std::string tag = lower(raw);
      // Only the tags the item carried before this reading count.
      const bool carried = std::any_of(meta->tags.begin(), meta->tags.end(),
                                       [&](const browse::Named& t) { return same_ascii_case(t.name, tag); });
      // Tags already on the item get no entries, so undoing the reading does not take off a tag
      // that was there before it.
      if (carried) continue;
      if (auto r = tags::add_tag(*state, *id, tag); !r) return std::unexpected(r.error());
      redo.push_back(tag_entry("add_tag", *id, tag));
      // As in set_tags, the id can be looked up only after the tag has been added.
      undo.push_back(untag_entry(*id, tag_id(*state, tag).value_or(0)));
    }
    // Reached only after the texts and all tags were stored, so an item whose reading failed on
    // the way does not get the finished mark.
    store_reading_marks(*state, *id, arg_str(reading, "text"));
    described.push_back(*id);
  }

  // When every reading was skipped, nothing changed: no undo entry is announced and no embedding
  // build is started.
  if (!described.empty()) {
    undoable(app, "Agent: Describe Items", std::move(redo), std::move(undo));
    // New descriptions become searchable by meaning; the agent does not wait.
    runtime::spawn([&app, state] { (void)ai::build_missing_embeddings(app, state->db, state->config); });
  }
  // The hint is null unless something was skipped. Three items saved and two passed over give the
  // summary "3 described, 2 skipped".
  return answer(Json{{"ok", true},
                     {"described", described},
                     {"skipped", skipped},
                     {"hint", skipped.empty() ? Json(nullptr) : Json(kSkippedHint)}},
                fmt::format("{} described{}", described.size(),
                            skipped.empty() ? std::string() : fmt::format(", {} skipped", skipped.size())));
}

// ---- taste ------------------------------------------------------------------------------------

bool is_hex_colour(std::string_view s) {
  // The length is tested first, so s[0] and the range after it exist. "#1a2B3c" passes; "#abc" and
  // "1a2b3c" do not. The cast to unsigned char is needed because isxdigit is undefined for
  // negative char values.
  if (s.size() != 7 || s[0] != '#') return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Everything that can be refused is checked first: collection, brief, palette and uid. Only then
// is the old note read, the new one written, and the pair announced for undo and redo.
Outcome save_taste(const Json& args, App& app) {
  if (!args.is_object() || !args.contains("collection")) return std::unexpected("collection required");
  auto st = state_of(app);
  if (!st) return std::unexpected(st.error());
  AppState& state = **st;
  auto folder = resolve_collection(state, args["collection"]);
  if (!folder) return std::unexpected(folder.error());
  auto brief = arg_str(args, "brief");
  if (!brief) return std::unexpected("brief required");

  std::vector<PaletteEntry> palette;
  // A palette that is not an array is treated as none given, while one bad entry inside an array
  // fails the whole call.
  if (auto it = args.find("palette"); it != args.end() && it->is_array()) {
    for (const Json& e : *it) {
      // Stays empty when the entry is not an object or has no text under "hex"; the colour check
      // then refuses it and shows "" in the message.
      std::string hex;
      if (e.is_object())
        if (auto h = e.find("hex"); h != e.end() && h->is_string()) hex = h->get<std::string>();
      // taste_file puts the colour between quotes without escaping it, so this check is also what
      // keeps the front matter well formed. The role needs no such check, as it is written as a
      // quoted JSON string.
      if (!is_hex_colour(hex)) return std::unexpected(fmt::format("palette: \"{}\" is not a #RRGGBB colour", hex));
      for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      palette.push_back(PaletteEntry{std::move(hex), arg_str(e, "role")});
    }
  }

  auto uid = folder_uid(state, folder->id);
  if (!uid) return std::unexpected(uid.error());
  // Has to be read before write_taste replaces the file; it is the only source for the undo.
  const std::optional<std::string> former = sidecar::read_taste(state.root, *uid);
  // Built once and used for both the file and the redo entry, so a redo brings back the same text,
  // including its original "updated" time.
  const std::string file = taste_file(folder->name, *brief, palette);
  if (auto r = sidecar::write_taste(state.root, *uid, file); !r) return std::unexpected(r.error());

  // Both directions carry a whole file text. When there was no note before, the undo sends null,
  // and set_collection_taste then removes the file.
  undoable(app, "Agent: Save Taste", Json::array({cmd("set_collection_taste", Json{{"folderId", folder->id}, {"text", file}})}),
           Json::array({cmd("set_collection_taste",
                            Json{{"folderId", folder->id}, {"text", former ? Json(*former) : Json(nullptr)}})}));
  return answer(Json{{"ok", true},
                     {"collection", Json{{"id", folder->id}, {"name", folder->name}}},
                     {"file", fmt::format("collections/{}.taste.md", *uid)},
                     {"replaced", former.has_value()}},
                fmt::format("taste of {}{}", folder->name, former ? " (replaced)" : ""));
}

// Pairs each tool name with its body; `call` finds the write tools through this table. A tool
// added here also has to be among the names is_write knows, since the dispatcher's gate goes by
// that list.
constexpr ToolBody kWriteBodies[] = {
    {"set_tags", &set_tags},
    {"rename_tag", &rename_tag},
    {"merge_tags", &merge_tags},
    {"add_to_collection", &add_to_collection},
    {"remove_from_collection", &remove_from_collection},
    {"create_collection", &create_collection},
    {"set_title_description", &set_title_description},
    {"set_rating", &set_rating},
    {"import_url", &import_url},
    {"save_readings", &save_readings},
    {"save_taste", &save_taste},
};

}  // namespace

// The table is a constant with static storage, so the span stays valid for the whole run.
std::span<const ToolBody> write_bodies() { return kWriteBodies; }

}  // namespace mcp
