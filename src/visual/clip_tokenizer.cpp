// The byte-level BPE tokenizer; see clip_tokenizer.hpp for the steps.
#include "visual/clip_tokenizer.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <queue>
#include <sstream>
#include <tuple>

namespace clip {

namespace {

// The printable character standing for each byte: printable Latin-1 bytes stand
// for themselves, the others (controls, space, 0x7f-0xa0, 0xad) are moved to
// U+0100 onwards in byte order. Written as UTF-8.
const std::array<std::string, 256>& byte_symbols() {
  // Built once, by the lambda, on the first call. C++ makes the initialization of a local static
  // thread-safe, so threads encoding at the same time share the table without a lock.
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    auto printable = [](int b) {
      return (b >= '!' && b <= '~') || (b >= 0xa1 && b <= 0xac) || (b >= 0xae && b <= 0xff);
    };
    int next = 256;
    for (int b = 0; b < 256; ++b) {
      // `next` advances only for bytes that are not printable: byte 0 becomes U+0100, and the
      // space, after 32 control bytes, becomes U+0120.
      utf8proc_int32_t cp = printable(b) ? b : next++;
      utf8proc_uint8_t buf[4];
      auto n = utf8proc_encode_char(cp, buf);
      t[static_cast<size_t>(b)].assign(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    }
    return t;
  }();
  return table;
}

// Unicode's White_Space property, the set the published pattern's \s stands for.
bool is_white_space(utf8proc_int32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

void append_utf8(std::string& out, utf8proc_int32_t c) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(c, buf);
  out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
}

}  // namespace

// Composing comes first, so a letter followed by a combining accent is lowered as one letter. "A
// \t\nB" gives "a b"; a run at either end is also kept as one space, not trimmed.
std::expected<std::string, std::string> normalize_text(std::string_view text) {
  if (text.empty()) return std::string();
  utf8proc_uint8_t* composed = nullptr;
  // The length is passed explicitly, so a zero byte inside the text does not end it. The result is
  // allocated by utf8proc and its length in bytes is returned; a negative value is an error code.
  auto n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                   &composed, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return std::unexpected("text is not valid UTF-8");
  // Frees the composed text on each return below, the error return inside the loop included.
  std::unique_ptr<utf8proc_uint8_t, void (*)(void*)> hold(composed, std::free);
  std::string out;
  out.reserve(static_cast<size_t>(n));
  bool in_space = false;
  for (utf8proc_ssize_t i = 0; i < n;) {
    utf8proc_int32_t c;
    auto len = utf8proc_iterate(composed + i, n - i, &c);
    // A length of zero or less would also keep `i` from advancing, so this check is what
    // guarantees that the loop ends.
    if (len <= 0) return std::unexpected("text is not valid UTF-8");
    i += len;
    if (is_white_space(c)) {
      if (!in_space) out.push_back(' ');
      in_space = true;
      continue;
    }
    in_space = false;
    // The one letter whose full lower case is two characters (dotted capital I).
    if (c == 0x130) {
      append_utf8(out, 'i');
      append_utf8(out, 0x307);
    } else {
      append_utf8(out, utf8proc_tolower(c));
    }
  }
  return out;
}

std::expected<Tokenizer, std::string> Tokenizer::load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("{}: cannot open the file", path.string()));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::unexpected(fmt::format("{}: read failed", path.string()));
  return parse(buf.str());
}

// The vocabulary is read before the merges because each merge is checked against it. Any failure
// returns at once and drops the partly filled tokenizer.
std::expected<Tokenizer, std::string> Tokenizer::parse(std::string_view json_text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json_text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!doc.is_object()) return std::unexpected("the definition is not a JSON object");
  auto model = doc.find("model");
  if (model == doc.end() || !model->is_object()) return std::unexpected("no model in the definition");
  auto vocab = model->find("vocab");
  auto merges = model->find("merges");
  if (vocab == model->end() || !vocab->is_object()) return std::unexpected("no vocabulary in the model");
  if (merges == model->end() || !merges->is_array()) return std::unexpected("no merges in the model");

  Tokenizer t;
  for (const auto& [token, id] : vocab->items()) {
    // The range is checked on the 64-bit value, before the narrowing below could turn a large id
    // into a different one.
    if (!id.is_number_integer() || id.get<int64_t>() < 0 || id.get<int64_t>() > INT32_MAX)
      return std::unexpected(fmt::format("vocabulary entry {} has no valid id", token));
    int32_t v = id.get<int32_t>();
    t.vocab_.emplace(token, v);
    t.max_id_ = std::max(t.max_id_, v);
  }
  // Counts merges in file order, repeated ones included; a lower rank is merged earlier in
  // encode_word.
  uint32_t rank = 0;
  for (const auto& m : *merges) {
    std::string left, right;
    if (m.is_string()) {
      const auto& s = m.get_ref<const std::string&>();
      auto space = s.find(' ');
      // Exactly one space is required: "a b" passes, "ab" and "a b c" do not. byte_symbols turns
      // the space byte into U+0120, so a plain space is free to separate the two symbols.
      if (space == std::string::npos || s.find(' ', space + 1) != std::string::npos)
        return std::unexpected(fmt::format("merge \"{}\" is not two symbols", s));
      left = s.substr(0, space);
      right = s.substr(space + 1);
    } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
      left = m[0].get<std::string>();
      right = m[1].get<std::string>();
    } else {
      return std::unexpected(fmt::format("merge {} is not two symbols", rank));
    }
    // Guarantees that whatever a merge produces in encode_word has an id.
    if (!t.vocab_.contains(left + right))
      return std::unexpected(fmt::format("merge \"{} {}\" makes a token outside the vocabulary", left, right));
    // A repeated merge keeps its first (highest-priority) rank.
    t.merge_rank_.emplace(left + ' ' + right, rank++);
  }
  if (auto s = model->find("end_of_word_suffix"); s != model->end() && s->is_string())
    t.suffix_ = s->get<std::string>();
  // When the token is absent or has no vocabulary entry, unknown_id_ stays -1 and encode_word
  // drops symbols without an id.
  if (auto u = model->find("unk_token"); u != model->end() && u->is_string()) {
    if (auto it = t.vocab_.find(u->get<std::string>()); it != t.vocab_.end()) t.unknown_id_ = it->second;
  }
  if (auto added = doc.find("added_tokens"); added != doc.end() && added->is_array()) {
    for (const auto& a : *added) {
      // `contains` has to come before each `[]`: on a const JSON object, `[]` must not be used
      // with a missing key.
      if (!a.is_object() || !a.contains("content") || !a["content"].is_string() || !a.contains("id") ||
          !a["id"].is_number_integer() || a["id"].get<int64_t>() < 0 || a["id"].get<int64_t>() > INT32_MAX)
        return std::unexpected("an added token has no content or id");
      auto content = a["content"].get<std::string>();
      // Empty content would match at every position in encode without moving forward, and its loop
      // would never end.
      if (content.empty()) return std::unexpected("an added token is empty");
      int32_t id = a["id"].get<int32_t>();
      // Added tokens that are not special are normalized unless they say not.
      bool special = a.value("special", false) == true;
      bool normalized =
          a.contains("normalized") && a["normalized"].is_boolean() ? a["normalized"].get<bool>() : !special;
      t.specials_.push_back({content, id, normalized});
      t.max_id_ = std::max(t.max_id_, id);
    }
  }
  // Added tokens win over vocabulary entries of the same name; -1 means neither has it.
  auto special = [&](std::string_view name) -> int32_t {
    for (const auto& s : t.specials_)
      if (s.content == name) return s.id;
    auto it = t.vocab_.find(std::string(name));
    return it == t.vocab_.end() ? -1 : it->second;
  };
  t.start_id_ = special("<|startoftext|>");
  t.end_id_ = special("<|endoftext|>");
  if (t.start_id_ < 0 || t.end_id_ < 0) return std::unexpected("the start and end specials are not defined");
  // The longest special wins where two start at the same place.
  std::stable_sort(t.specials_.begin(), t.specials_.end(),
                   [](const auto& a, const auto& b) { return a.content.size() > b.content.size(); });
  return t;
}

// Byte-level BPE over a linked list kept in a vector; ids are appended to `out`. Take "low" with
// suffix "</w>" and the merges "l o" (rank 0) and "lo w</w>" (rank 1): the symbols l, o, w</w>
// become lo, w</w>, then low</w>, which gives one id.
void Tokenizer::encode_word(std::string_view word, std::vector<int32_t>& out) const {
  const auto& bytes = byte_symbols();
  struct Symbol {
    std::string text;
    // Indices into `syms`, with -1 for no neighbour. Merging unlinks symbols but never moves them,
    // so an index stays good for the whole call.
    int prev, next;
    bool alive;
  };
  std::vector<Symbol> syms;
  syms.reserve(word.size());
  for (size_t i = 0; i < word.size(); ++i)
    syms.push_back(
        {bytes[static_cast<unsigned char>(word[i])], static_cast<int>(i) - 1, static_cast<int>(i) + 1, true});
  if (syms.empty()) return;
  // Has to happen before any pair is looked up, so that a symbol ending the word matches different
  // merges from the same symbol inside it.
  syms.back().text += suffix_;
  syms.back().next = -1;

  // Lowest rank first, then leftmost: the same result as merging every
  // occurrence of the best pair in turn, in O(n log n) even for a long word.
  using Candidate = std::tuple<uint32_t, int, size_t, std::string>;  // rank, left index, left length, merged text
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> heap;
  // Queues the pair starting at `left` if a merge exists for it. A missing neighbour on either
  // side is ignored, so callers can pass `prev` unchecked.
  auto push = [&](int left) {
    if (left < 0 || syms[left].next < 0) return;
    const Symbol& a = syms[left];
    const Symbol& b = syms[a.next];
    auto it = merge_rank_.find(a.text + ' ' + b.text);
    if (it != merge_rank_.end()) heap.emplace(it->second, left, a.text.size(), a.text + b.text);
  };
  for (int i = 0; i + 1 < static_cast<int>(syms.size()); ++i) push(i);
  while (!heap.empty()) {
    // Copied out because the pop destroys the top. Queued pairs are not removed when the list
    // changes but checked here: in "abc", once a and b have merged, a queued "b c" finds its left
    // symbol dead.
    auto [rank, left, left_len, merged] = heap.top();
    heap.pop();
    Symbol& a = syms[left];
    // Stale when either side was merged into something else since.
    if (!a.alive || a.next < 0 || a.text.size() != left_len || left_len + syms[a.next].text.size() != merged.size() ||
        a.text + syms[a.next].text != merged)
      continue;
    Symbol& b = syms[a.next];
    // The left symbol takes over the merged text and the right one leaves the list. Symbol 0 is
    // therefore never removed, and the final walk can start there.
    a.text = std::move(merged);
    b.alive = false;
    a.next = b.next;
    if (a.next >= 0) syms[a.next].prev = left;
    // The merge creates at most two new pairs, one on each side. The older entries for those
    // places no longer match and are skipped when popped.
    push(a.prev);
    push(left);
  }
  for (int i = 0; i >= 0; i = syms[i].next) {
    auto it = vocab_.find(syms[i].text);
    if (it != vocab_.end()) {
      out.push_back(it->second);
    } else if (unknown_id_ >= 0) {
      out.push_back(unknown_id_);
    }
  }
}

// Two nested cuts: raw_piece normalizes the text between raw specials and cuts it again at the
// normalized ones, and `words` encodes what is left. All append to `ids` in text order. An empty
// text gives just the start and end ids.
std::expected<std::vector<int32_t>, std::string> Tokenizer::encode(std::string_view text) const {
  std::vector<int32_t> ids{start_id_};
  // Cuts `text` at the specials of one kind, calling `piece` on the text between.
  auto cut = [&](std::string_view text, bool normalized, auto&& piece) -> std::expected<void, std::string> {
    size_t start = 0;
    for (size_t i = 0; i < text.size();) {
      const Special* hit = nullptr;
      // specials_ is sorted longest first, so the first match is the longest. Near the end of the
      // text `substr` returns a shorter view, which then compares unequal.
      for (const auto& s : specials_) {
        if (s.normalized == normalized && text.substr(i, s.content.size()) == s.content) {
          hit = &s;
          break;
        }
      }
      if (!hit) {
        ++i;
        continue;
      }
      // The text before the special is encoded before its id is added, which keeps the ids in
      // order. This piece is empty when two specials touch.
      if (auto r = piece(text.substr(start, i - start)); !r) return r;
      ids.push_back(hit->id);
      i += hit->content.size();
      start = i;
    }
    return piece(text.substr(start));
  };
  auto words = [&](std::string_view normalized) -> std::expected<void, std::string> {
    auto split = split_words(normalized);
    if (!split) return std::unexpected(split.error());
    // The words are views and own no text; raw_piece keeps the normalized string alive until its
    // cut returns.
    for (auto w : *split) encode_word(w, ids);
    return {};
  };
  auto raw_piece = [&](std::string_view raw) -> std::expected<void, std::string> {
    if (raw.empty()) return {};
    auto normalized = normalize_text(raw);
    if (!normalized) return std::unexpected(normalized.error());
    return cut(*normalized, true, words);
  };
  if (auto r = cut(text, false, raw_piece); !r) return std::unexpected(r.error());
  ids.push_back(end_id_);
  return ids;
}

std::vector<int32_t> context_ids(const std::vector<int32_t>& ids, int32_t end_id) {
  std::vector<int32_t> out(ids.begin(), ids.begin() + static_cast<ptrdiff_t>(std::min(ids.size(), kContextLength)));
  // With 80 ids, the first 77 are kept and the last of those is overwritten by end_id. A list of
  // exactly 77 is left as it is, and one of 3 gets 74 zeros.
  if (ids.size() > kContextLength) out.back() = end_id;
  out.resize(kContextLength, 0);
  return out;
}

}  // namespace clip
