// The key-wise merge; see merge.hpp.
#include "sync/merge.hpp"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <vector>

#include "store/sidecar.hpp"

namespace vault_sync::merge {

namespace {

// Merges two versions of a TOML document against the version they last shared, key by key. The
// texts are parsed, the side with the later "updated" time is chosen to win conflicts, and the
// tables are merged recursively, with arrays merged item by item. The "updated" key is then
// settled separately, since it differs whenever either side was saved. A result equal to one side
// returns that side's own text; otherwise the table is written through its record type if nothing
// is lost that way, or else as plain TOML.
std::optional<toml::table> read(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// Equal by kind and value, all the way down.
bool same(const toml::node& a, const toml::node& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    // Table and array equality in toml++ compares the contents, so nested values are covered
    // without recursion here.
    case toml::node_type::table: return *a.as_table() == *b.as_table();
    case toml::node_type::array: return *a.as_array() == *b.as_array();
    case toml::node_type::string: return *a.as_string() == *b.as_string();
    case toml::node_type::integer: return *a.as_integer() == *b.as_integer();
    case toml::node_type::floating_point: return *a.as_floating_point() == *b.as_floating_point();
    case toml::node_type::boolean: return *a.as_boolean() == *b.as_boolean();
    case toml::node_type::date: return *a.as_date() == *b.as_date();
    case toml::node_type::time: return *a.as_time() == *b.as_time();
    case toml::node_type::date_time: return *a.as_date_time() == *b.as_date_time();
    default: return false;
  }
}

bool contains(const toml::array& a, const toml::node& v) {
  return std::any_of(a.begin(), a.end(), [&](const toml::node& x) { return same(x, v); });
}

// Items removed on the remote side leave, items added on the remote side join;
// lists of strings (tags, collection uids) come out sorted so both devices
// write the same bytes.
toml::array merge_arrays(const toml::array& base, const toml::array& local, const toml::array& remote) {
  toml::array out;
  for (const auto& item : local) {
    // An item that the base had and the remote lacks was removed there. With base [a, b], local
    // [b, c] and remote [a, d], b is dropped here and c stays; below, a is skipped as removed
    // locally and d joins, giving [c, d].
    if (contains(base, item) && !contains(remote, item)) continue;
    out.push_back(item);
  }
  for (const auto& item : remote) {
    // The check against the output also keeps an item added on both sides from appearing twice.
    if (contains(base, item) || contains(out, item)) continue;
    out.push_back(item);
  }
  // A single item that is not a string leaves the list in merge order: local items first, then the
  // remote additions.
  const bool all_strings = std::all_of(out.begin(), out.end(), [](const toml::node& n) { return n.is_string(); });
  if (all_strings && out.size() > 1) {
    std::vector<std::string> items;
    for (const auto& n : out) items.push_back(*n.value<std::string>());
    std::stable_sort(items.begin(), items.end());
    out.clear();
    for (auto& s : items) out.push_back(std::move(s));
  }
  return out;
}

// The empty array is static because a reference to it is returned. An absent or non-array base
// thus counts every item as newly added.
const toml::array& array_or_empty(const toml::node* n) {
  static const toml::array empty;
  return n && n->is_array() ? *n->as_array() : empty;
}

// The local or remote "updated" time in Unix seconds; 0 when missing or unreadable.
int64_t updated_of(const toml::table& t) {
  const toml::node* n = t.get("updated");
  if (!n || !n->is_string()) return 0;
  return sidecar::parse_rfc3339(*n->value<std::string>()).value_or(0);
}

toml::table without_updated(toml::table t) {
  t.erase("updated");
  return t;
}

std::string plain(const toml::table& t) {
  std::ostringstream out;
  out << toml::toml_formatter{t};
  out << '\n';
  return out.str();
}

// The record's own layout when the record holds every key of `merged` as it is:
// a later format (format version above 1) or a key the record drops or reshapes would be
// lost by writing through it, so such a table is written as it stands.
// An "updated" that the merge stamped itself may be dropped by a record that has
// no such field (collections): it was nobody's data.
template <typename Record>
std::optional<std::string> through_record(const toml::table& merged, bool stamped) {
  auto record = Record::from_toml_value(merged);
  if (!record || record->spec > 1) return std::nullopt;
  auto text = record->to_toml();
  if (!text) return std::nullopt;
  // Parses the record's own output again, so the comparison is between tables and differences in
  // layout do not count.
  auto back = read(*text);
  if (!back || (*back != merged && !(stamped && *back == without_updated(merged)))) return std::nullopt;
  return *text;
}

}  // namespace

toml::table merge_tables(const toml::table& base, const toml::table& local, const toml::table& remote,
                         bool prefer_local) {
  // The views point into the keys of the three tables, which outlive this call. Sorting first is
  // needed because unique only drops neighbours that are equal.
  std::vector<std::string_view> keys;
  for (const auto* t : {&base, &local, &remote})
    for (const auto& [k, v] : *t) keys.push_back(k.str());
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  toml::table out;
  auto put = [&](std::string_view key, const toml::node& v) { out.insert_or_assign(key, v); };
  // An array whose items were all removed takes its key with it. Arrays that are copied from one
  // side through the other helper keep their key even when empty.
  auto put_array = [&](std::string_view key, toml::array a) {
    if (!a.empty()) out.insert_or_assign(key, std::move(a));
  };
  for (std::string_view key : keys) {
    const toml::node* b = base.get(key);
    const toml::node* l = local.get(key);
    const toml::node* r = remote.get(key);
    if (l && r) {
      if (same(*l, *r)) {
        put(key, *l);
      } else if (b && same(*l, *b)) {
        // Local still has the base value, so only the remote changed it and its value wins
        // whatever the preference; the next branch is the mirror case.
        put(key, *r);
      } else if (b && same(*r, *b)) {
        put(key, *l);
      } else if (l->is_table() && r->is_table()) {
        static const toml::table empty;
        // Without a base table, the nested merge sees each key as an addition and removes nothing.
        const toml::table& bt = b && b->is_table() ? *b->as_table() : empty;
        out.insert_or_assign(key, merge_tables(bt, *l->as_table(), *r->as_table(), prefer_local));
      } else if (l->is_array() && r->is_array()) {
        put_array(key, merge_arrays(array_or_empty(b), *l->as_array(), *r->as_array()));
      } else {
        // Both sides changed the value, or added different ones, and the two cannot be combined,
        // so the preferred side wins.
        put(key, prefer_local ? *l : *r);
      }
    } else if (l) {
      // The key is missing on the remote. Without a base value it is a local addition and stays;
      // with one, the remote removed it.
      if (!b) {
        put(key, *l);
      } else if (same(*l, *b)) {
        // removed on the remote side
      } else if (l->is_array()) {
        // Merging with an empty remote list keeps just the items added locally: base [a] and local
        // [a, b] give [b].
        put_array(key, merge_arrays(array_or_empty(b), *l->as_array(), toml::array{}));
      } else if (prefer_local) {
        // Edited here but removed there: the edit survives only if local is preferred, otherwise
        // the removal wins.
        put(key, *l);
      }
    } else if (r) {
      // The same rules with the sides swapped, so both devices reach the same choice as long as
      // their preferences agree.
      if (!b) {
        put(key, *r);
      } else if (same(*r, *b)) {
        // removed on this side
      } else if (r->is_array()) {
        put_array(key, merge_arrays(array_or_empty(b), toml::array{}, *r->as_array()));
      } else if (!prefer_local) {
        put(key, *r);
      }
    }
  }
  return out;
}

std::string merge3(std::string_view path, const std::optional<std::string>& base_text, std::string_view local_text,
                   std::string_view remote_text, std::optional<int64_t> now) {
  if (local_text == remote_text) return std::string(local_text);
  auto local = read(local_text);
  auto remote = read(remote_text);
  // With one readable side, that side is taken whole; with neither, the local text stays.
  if (!local) return std::string(remote ? remote_text : local_text);
  if (!remote) return std::string(local_text);
  // A missing or unreadable base stays an empty table: no key counts as removed, and the result
  // holds the keys of both sides.
  toml::table base;
  if (base_text) {
    if (auto b = read(*base_text)) base = std::move(*b);
  }

  const int64_t local_time = updated_of(*local);
  const int64_t remote_time = updated_of(*remote);
  // Equal times prefer local, including when neither side has a readable "updated".
  toml::table merged = merge_tables(base, *local, *remote, local_time >= remote_time);

  // The merge handled this key like any other; it is taken out so that the comparisons below look
  // at the remaining data only.
  merged.erase("updated");
  bool stamped = false;
  if (merged == without_updated(*local)) {
    // Taking over that side's own time, or its absence, makes the table equal to that side, so its
    // text can be returned unchanged below.
    if (const toml::node* u = local->get("updated")) merged.insert_or_assign("updated", *u);
  } else if (merged == without_updated(*remote)) {
    if (const toml::node* u = remote->get("updated")) merged.insert_or_assign("updated", *u);
  } else {
    int64_t clock = now ? *now
                        : std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    clock = std::max<int64_t>(clock, 0);
    stamped = true;
    // The stamp is never earlier than either side's time: with the clock at 100, local at 250 and
    // remote at 200, it is 250.
    merged.insert_or_assign("updated", sidecar::rfc3339(std::max({clock, local_time, remote_time})));
  }

  // Returning the original text keeps comments and formatting that the parsed table does not hold.
  if (merged == *local) return std::string(local_text);
  if (merged == *remote) return std::string(remote_text);

  std::optional<std::string> text;
  // The suffix is tested first, so a path under collections/ that ends this way is handled as a
  // sidecar.
  if (path.ends_with(".corvane")) {
    text = through_record<sidecar::Sidecar>(merged, stamped);
  } else if (path.starts_with("collections/")) {
    text = through_record<sidecar::CollectionMeta>(merged, stamped);
  }
  // No text means the path matched neither kind or the record could not hold the table exactly.
  return text ? *text : plain(merged);
}

}  // namespace vault_sync::merge
