// Collection suggestions: the library's most used tags go to the chat model,
// which proposes new collections; applying one creates (or reuses) it and adds
// every item carrying one of its tags.
#include <fmt/format.h>

#include "ai/ai.hpp"
#include "base/util.hpp"
#include "store/db.hpp"
#include "store/sidecar.hpp"

namespace ai {

namespace {

using json = nlohmann::json;

// Turns tag statistics into collection proposals and, separately, turns a chosen proposal into
// folder rows. `suggest` reads tags and folder names, sends them as a prompt, parses the answer
// strictly and replaces the model's item counts with counts from the catalog. `apply_suggestion`
// needs only a name and tags, so nothing is kept between the two calls. Both work under the lock
// of the shared catalog connection, which `suggest` gives up while it waits for the network.
constexpr int kSuggestTokens = 700;
// The prompt carries at most this many of the most used tags: enough to see the
// library's themes, few enough for a small request.
constexpr int kPromptTags = 120;

// "?1, ?2, ..." for `n` parameters starting at `first`.
std::string placeholders(size_t n, size_t first = 1) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("{}?{}", i ? ", " : "", first + i);
  return out;
}

// One value of the wrong type rejects the whole reply, not just its suggestion. Unknown keys are
// skipped, and a missing key leaves the field as `Suggestion` initialises it.
std::expected<std::vector<Suggestion>, std::string> parse_suggestions(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed) return std::unexpected("parse: " + parsed.error());
  if (!parsed->is_array()) return std::unexpected(fmt::format("parse: expected a list, found {}", parsed->type_name()));
  std::vector<Suggestion> out;
  for (const json& one : *parsed) {
    if (!one.is_object()) return std::unexpected(fmt::format("parse: expected an object, found {}", one.type_name()));
    Suggestion s;
    for (const auto& [key, value] : one.items()) {
      auto wrong = [&](const char* want) {
        return std::unexpected(fmt::format("parse: `{}`: expected {}, found {}", key, want, value.type_name()));
      };
      if (key == "name" || key == "description") {
        if (!value.is_string()) return wrong("a string");
        (key == "name" ? s.name : s.description) = value.get<std::string>();
      } else if (key == "tags") {
        if (!value.is_array()) return wrong("a list");
        for (const json& t : value) {
          if (!t.is_string()) return std::unexpected(fmt::format("parse: `tags`: expected strings, found {}", t.type_name()));
          s.tags.push_back(t.get<std::string>());
        }
      } else if (key == "items") {
        // A number written as 3.0 parses as floating point and is refused here, as is null.
        if (!value.is_number_integer()) return wrong("an integer");
        s.items = value.get<int64_t>();
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

// The ordered JSON type keeps the keys in the order they are assigned here.
nlohmann::ordered_json to_json(const Suggestion& s) {
  nlohmann::ordered_json j;
  j["name"] = s.name;
  j["description"] = s.description;
  j["tags"] = s.tags;
  j["items"] = s.items;
  return j;
}

std::string suggestion_prompt(const std::vector<std::string>& collections,
                              const std::vector<std::pair<std::string, int64_t>>& tags) {
  std::string names, stats;
  for (size_t i = 0; i < collections.size(); ++i) names += (i ? ", " : "") + collections[i];
  // Two tags give "travel(12), food(7)".
  for (size_t i = 0; i < tags.size(); ++i) stats += fmt::format("{}{}({})", i ? ", " : "", tags[i].first, tags[i].second);
  const std::string indent(9, ' ');
  // The arguments fill the `{}` marks strictly in order, so a new prompt line needs its indent at
  // the matching place below. Doubled braces come out as single ones in the JSON sample.
  return fmt::format(
      "You are the curator of a personal visual library. Existing collections: [{}].\n"
      "{}Tags in the library with usage counts: {}.\n"
      "{}Propose up to 4 NEW collections that would meaningfully organize this library.\n"
      "{}Rules: do not duplicate existing collections; each collection groups 2 to 6 of the listed tags{}(use tag "
      "names EXACTLY as given); short evocative names in English.\n"
      "{}Reply ONLY with a JSON array: [{{\"name\":\"\",\"description\":\"one sentence\",\"tags\":[]}}]",
      names, indent, stats, indent, indent, std::string(10, ' '), indent);
}

std::expected<std::vector<Suggestion>, std::string> suggest(AppState& state, const net::Client& client) {
  auto config = load_config(config_file(state.config));
  if (!config) return std::unexpected(config.error());

  std::vector<std::pair<std::string, int64_t>> tags;
  std::vector<std::string> collections;
  {
    // This lock ends with the block, before the chat request, so other users of the connection
    // don't wait for the model. Both results are copied into the vectors for that reason.
    auto conn = state.db->lock();
    auto st = conn->prepare(fmt::format(
        "SELECT t.name, COUNT(*) AS n FROM tags t JOIN asset_tags at ON at.tag_id = t.id GROUP BY t.id "
        "ORDER BY n DESC LIMIT {}",
        kPromptTags));
    if (!st) return std::unexpected(st.error());
    while (auto row = st->step()) {
      if (!*row) break;
      if (st->column_is_null(0)) continue;
      tags.emplace_back(st->column_text(0), st->column_int64(1));
    }
    auto names = conn->prepare("SELECT name FROM folders");
    if (!names) return std::unexpected(names.error());
    while (auto row = names->step()) {
      if (!*row) break;
      if (names->column_is_null(0)) continue;
      collections.push_back(names->column_text(0));
    }
  }
  // Without tags there is nothing to group: the answer is an empty list, not an error, and no
  // request is sent.
  if (tags.empty()) return std::vector<Suggestion>{};

  auto reply = post_chat(client, *config, chat_body(suggestion_prompt(collections, tags), kSuggestTokens, config->model));
  if (!reply) return std::unexpected(reply.error());
  auto list = parse_suggestions(cut_fences(answer_text(*reply)));
  if (!list) return std::unexpected(list.error());

  auto conn = state.db->lock();
  // An item carrying two of the suggested tags counts once, and a tag name the model made up
  // matches nothing. Items already in a folder of that name are counted too, so `items` can exceed
  // what `apply_suggestion` reports as added.
  for (Suggestion& s : *list) {
    if (s.tags.empty()) continue;
    auto st = conn->prepare(fmt::format(
        "SELECT COUNT(DISTINCT at.asset_id) FROM asset_tags at JOIN tags t ON t.id = at.tag_id WHERE t.name IN ({})",
        placeholders(s.tags.size())));
    // Cleared before the checks, so that a failed count shows 0 instead of the model's own number.
    s.items = 0;
    if (!st) continue;
    for (size_t i = 0; i < s.tags.size(); ++i) st->bind(int(i + 1), s.tags[i]);
    auto row = st->step();
    if (row && *row) s.items = st->column_int64(0);
  }
  return list;
}

std::expected<std::vector<Suggestion>, std::string> curator_suggest(AppState& state) {
  return suggest(state, net::ai());
}

// Returns how many memberships were inserted, not the size of the collection: applying the same
// suggestion again with unchanged tags gives 0. The lock is held from the look-up to the end, so
// no other holder can add the same folder in between.
std::expected<uint64_t, std::string> apply_suggestion(AppState& state, std::string name, std::vector<std::string> tags) {
  const std::string wanted(util::trim_space(name));
  if (wanted.empty() || tags.empty()) return std::unexpected(std::string("Empty suggestion."));

  auto conn = state.db->lock();
  int64_t folder = 0;
  bool created = false;
  {
    // If several folders share the name, the lowest id is taken.
    auto st = conn->prepare("SELECT id FROM folders WHERE name = ?1 ORDER BY id LIMIT 1");
    if (!st) return std::unexpected(st.error());
    st->bind_all(wanted);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (*row) folder = st->column_int64(0);
  }
  if (folder == 0) {
    // With its uid at once, so that its file is written now and a rebuild or a
    // sync before the next start keeps it.
    auto st = conn->prepare("INSERT INTO folders (name, uid) VALUES (?1, ?2)");
    if (!st) return std::unexpected(st.error());
    st->bind_all(wanted, db::new_collection_uid());
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    // Read before the membership inserts, which would change the connection's last row id.
    folder = conn->last_insert_rowid();
    created = true;
  }

  // The members to add, then the adding: their metadata files list their collections.
  std::vector<int64_t> members;
  {
    // The folder id takes the number after the tags: with two tags they are ?1 and ?2, and the
    // folder is ?3. Items already in the folder are left out, so their metadata files aren't
    // touched below.
    auto st = conn->prepare(fmt::format(
        "SELECT DISTINCT at.asset_id FROM asset_tags at JOIN tags t ON t.id = at.tag_id WHERE t.name IN ({}) "
        "AND NOT EXISTS (SELECT 1 FROM asset_folders af WHERE af.asset_id = at.asset_id AND af.folder_id = ?{})",
        placeholders(tags.size()), tags.size() + 1));
    if (!st) return std::unexpected(st.error());
    for (size_t i = 0; i < tags.size(); ++i) st->bind(int(i + 1), tags[i]);
    st->bind(int(tags.size() + 1), folder);
    while (auto row = st->step()) {
      if (!*row) break;
      members.push_back(st->column_int64(0));
    }
  }
  uint64_t added = 0;
  {
    auto st = conn->prepare("INSERT OR IGNORE INTO asset_folders (asset_id, folder_id) VALUES (?1, ?2)");
    if (!st) return std::unexpected(st.error());
    for (int64_t id : members) {
      // SQLite refuses new bindings on a statement that has been stepped until it is reset.
      st->reset();
      st->bind_all(id, folder);
      if (auto r = st->run(); !r) return std::unexpected(r.error());
      // An ignored row changes nothing and adds 0.
      added += uint64_t(conn->changes());
    }
  }
  // The files follow the inserts, so they can reflect the new memberships. A failure to write the
  // collection's file doesn't alter the returned count.
  if (created) (void)sidecar::write_collection(*conn, state.root, folder);
  sidecar::touch(*conn, state.root, members);
  return added;
}

}  // namespace ai
