// The grid query: one statement over the grid's items (browse_filter.cpp) with
// the record columns and the display order; then the colour filter or order in
// memory, then the pins of the open collection first.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <thread>
#include <unordered_set>

#include <tbb/blocked_range.h>
#include <tbb/concurrent_queue.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include <sqlite3.h>

#include "library/browse.hpp"
#include "library/browse_filter.hpp"
#include "library/browse_rows.hpp"
#include "library/colors.hpp"
#include "base/util.hpp"
#include "media/vector.hpp"

namespace browse {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kShuffleModulus = 2147483647;  // 2^31 - 1, a prime: every multiplier permutes the ids
constexpr double kNoHue = 999;                   // after every real hue

std::string order_by(const SearchArgs& args, const std::string& d) {
  const std::string sort = args.sort.value_or("import");
  if (sort == "title") return "COALESCE(NULLIF(title, ''), name) COLLATE NOCASE " + d;
  if (sort == "name") return "name COLLATE NOCASE " + d;
  if (sort == "size") return "size " + d;
  if (sort == "ratio") return "ratio " + d;
  if (sort == "site") return "name COLLATE NOCASE " + d + ", COALESCE(created_at, id) DESC";
  if (sort == "length") return "length(COALESCE(content, '')) " + d;
  if (sort == "published")
    return "COALESCE(NULLIF(published_at, ''), '0000') " + d + ", COALESCE(created_at, id) " + d;
  if (sort == "random")
    return "((assets.id * " + std::to_string(shuffle_multiplier(args.shuffle_seed)) + ") % 2147483647) " + d;
  return "COALESCE(created_at, id) " + d + ", id " + d;
}

}  // namespace

int64_t shuffle_multiplier(std::optional<int64_t> seed) {
  if (!seed) return 1;
  const int64_t s = *seed | 1;
  const int64_t r = s % kShuffleModulus;
  return r < 0 ? r + kShuffleModulus : r;
}

BoundSql GridStatement::ordered() const {
  BoundSql whole = rows;
  whole += "\nORDER BY " + order;
  return whole;
}

namespace {

// Where an article's excerpt source and length are read: from its text, as the
// statement is defined, or from the heads the catalog keeps of it (the same
// values without loading each whole text).
enum class Heads { content, kept };

// The grid statement over the items of `args`, limited to `narrowing`'s ids
// when given (which leaves the answer as it is).
GridStatement statement(const SearchArgs& args, const filter::Narrowing* narrowing, Heads heads) {
  GridStatement g;
  // An article's excerpt source and length. The kept heads answer the same
  // values; an item without one (none kept yet) falls back to its text.
  const char* heads_sql =
      heads == Heads::content
          ? "CASE WHEN kind = 'article' THEN substr(content, 1, 900) WHEN kind = 'bookmark' THEN description END, "
            "CASE WHEN kind = 'article' THEN length(content) END, "
          : "CASE WHEN kind = 'article' THEN COALESCE((SELECT head FROM article_heads WHERE asset_id = assets.id), "
            "substr(content, 1, 900)) WHEN kind = 'bookmark' THEN description END, "
            "CASE WHEN kind = 'article' THEN COALESCE((SELECT chars FROM article_heads WHERE asset_id = assets.id), "
            "length(content)) END, ";
  g.rows += "SELECT id, hash, name, path, width, height, ratio, palette, title, rating, format, duration, kind, "
            "created_at, file_created_at, animated, COALESCE(offloaded, 0),\n";
  g.rows += heads_sql;
  g.rows += "published_at, json_extract(page_meta, '$.words'), "
            "author, site_name, source_url, link_status, checked_at, fetched_at\n"
            "FROM assets\n"
            "WHERE ";
  const std::string semantic = filter::append_where(g.rows, args, narrowing, filter::Access::table);
  // Semantic ranks win over any sort.
  g.order = !semantic.empty() ? "(SELECT key FROM json_each(" + semantic + ") WHERE value = assets.id)"
                              : order_by(args, args.dir && *args.dir == "desc" ? "DESC" : "ASC");
  return g;
}

}  // namespace

GridStatement grid_statement(const SearchArgs& args) { return statement(args, nullptr, Heads::content); }

namespace {

// Column of `created_at` in the grid statement (the import order's key).
constexpr int kCreatedColumn = 13;

// How the record reader takes each column of the grid statement.
enum class Col : uint8_t { Int, Real, Text };
constexpr std::array<Col, 27> kGridColumns = {
    Col::Int,  Col::Text, Col::Text, Col::Text, Col::Int,  Col::Int,  Col::Real, Col::Text, Col::Text,
    Col::Int,  Col::Text, Col::Real, Col::Text, Col::Int,  Col::Int,  Col::Int,  Col::Int,  Col::Text,
    Col::Int,  Col::Text, Col::Real, Col::Text, Col::Text, Col::Text, Col::Int,  Col::Int,  Col::Int};

// Copies the current row into `out` as bytes, each column as the reader takes
// it: a flag byte (0 for NULL), then 8 bytes of integer or real, or a 4-byte
// length and the text. The stepping thread only copies; the workers build the
// records from the copies (see `RowCursor`).
void copy_row(const sql::Statement& st, std::string& out) {
  sqlite3_stmt* h = st.handle();
  auto put = [&out](const void* p, size_t n) { out.append(static_cast<const char*>(p), n); };
  for (int c = 0; c < static_cast<int>(kGridColumns.size()); ++c) {
    const Col col = kGridColumns[static_cast<size_t>(c)];
    // A text column answers NULL as a null pointer: no separate type call.
    const unsigned char* text = col == Col::Text ? sqlite3_column_text(h, c) : nullptr;
    if (col == Col::Text ? text == nullptr : sqlite3_column_type(h, c) == SQLITE_NULL) {
      out += '\0';
      continue;
    }
    out += '\1';
    switch (col) {
      case Col::Int: {
        const int64_t v = sqlite3_column_int64(h, c);
        put(&v, sizeof v);
        break;
      }
      case Col::Real: {
        const double v = sqlite3_column_double(h, c);
        put(&v, sizeof v);
        break;
      }
      case Col::Text: {
        const auto n = static_cast<uint32_t>(sqlite3_column_bytes(h, c));
        put(&n, sizeof n);
        put(text, n);
        break;
      }
    }
  }
}

// Reads the columns of copied rows back, one after the other in column order.
// A NULL reads as nothing, or as 0 and empty text where a value is required.
class RowCursor {
 public:
  explicit RowCursor(std::string_view bytes) : at_(bytes.data()) {}

  std::optional<int64_t> opt_int() { return fixed<int64_t>(); }
  std::optional<double> opt_real() { return fixed<double>(); }
  int64_t int64() { return opt_int().value_or(0); }
  double real() { return opt_real().value_or(0); }
  // Well-formed UTF-8 (ill-formed bytes as U+FFFD), as rows::text reads.
  std::optional<std::string> opt_text() {
    if (*at_++ == '\0') return std::nullopt;
    uint32_t n;
    std::memcpy(&n, at_, sizeof n);
    std::string s(at_ + sizeof n, n);
    at_ += sizeof n + n;
    if (!util::valid_utf8(s)) s = util::utf8_lossy(s);
    return s;
  }
  std::string text() { return opt_text().value_or(std::string()); }

 private:
  template <typename T>
  std::optional<T> fixed() {
    if (*at_++ == '\0') return std::nullopt;
    T v;
    std::memcpy(&v, at_, sizeof v);
    at_ += sizeof v;
    return v;
  }
  const char* at_;
};

// One copied row as its raw record, and its palette.
rows::RawRow read_grid_row(RowCursor& in, std::optional<std::string>& palette) {
  rows::RawRow r;
  r.id = in.int64();
  r.hash = in.text();
  r.name = in.text();
  r.path = in.text();
  r.width = in.int64();
  r.height = in.int64();
  r.ratio = in.real();
  palette = in.opt_text();
  r.title = in.opt_text();
  r.rating = in.opt_int();
  r.format = in.opt_text();
  r.duration = in.opt_real();
  r.kind = in.opt_text();
  r.created_at = in.opt_int();  // kCreatedColumn
  r.file_created_at = in.opt_int();
  r.animated = in.opt_int();
  r.offloaded = in.int64();
  r.excerpt_source = in.opt_text();
  r.article_length = in.opt_int();
  r.published_at = in.opt_text();
  r.words = in.opt_real();
  r.author = in.opt_text();
  r.site_name = in.opt_text();
  r.source_url = in.opt_text();
  r.link_status = in.opt_int();
  r.checked_at = in.opt_int();
  r.fetched_at = in.opt_int();
  return r;
}

// Items pinned in exactly `folder`; nothing when it cannot be read.
std::unordered_set<int64_t> pinned_in(sql::Connection& reader, std::optional<int64_t> folder) {
  std::unordered_set<int64_t> pinned;
  if (!folder) return pinned;
  auto st = reader.prepare("SELECT asset_id FROM asset_folders WHERE folder_id = ?1 AND pinned = 1");
  if (!st) return pinned;
  st->bind_int64(1, *folder);
  while (true) {
    auto more = st->step();
    if (!more || !*more) break;
    pinned.insert(st->column_int64(0));
  }
  return pinned;
}

// Moves the items pinned in the open collection to the front of the display
// order, each group keeping its order.
void finalize_pins(std::vector<size_t>& order, const std::vector<int64_t>& ids,
                   const std::unordered_set<int64_t>& pinned) {
  if (pinned.empty()) return;
  std::stable_partition(order.begin(), order.end(), [&](size_t i) { return pinned.contains(ids[i]); });
}

// Whether the statement orders by import (its default order), the one order
// sorted here rather than by SQLite.
bool import_order(const SearchArgs& args) {
  if (args.semantic_ids && !args.semantic_ids->empty()) return false;
  static constexpr std::string_view kOthers[] = {"title", "name",   "size",      "ratio",
                                                 "site",  "length", "published", "random"};
  const std::string_view sort = args.sort ? std::string_view(*args.sort) : std::string_view("import");
  return std::ranges::find(kOthers, sort) == std::ranges::end(kOthers);
}

// Rows are read from the statement on the calling thread and turned into
// records (file checks, excerpts, JSON text) by workers, a chunk at a time.
constexpr size_t kChunkRows = 1024;

// The grid's answer before it is joined: what the writer kept of each record in
// display order, and the writer's chunks they may point into.
template <typename W>
struct GridOut {
  std::vector<typename W::Kept> kept;
  std::vector<std::deque<typename W::Chunk>> chunks;  // one set per share of the scan
};

// A scan longer than this many rows is split by id range across the reader's
// helper connections (`db::ScanHelpers`).
std::atomic<size_t> g_split_rows{16384};

// The rows of one statement (or of one id range of it), as `copy_row` copies
// them and the workers turn them into records, a chunk at a time.
template <typename W>
struct Scan {
  struct Part {
    std::string rows;  // copied rows (see `copy_row`)
    size_t count = 0;
    std::vector<std::optional<double>> colour_keys;
    std::vector<typename W::Kept> kept;  // rows left out by the colour filter stay unwritten
  };
  std::deque<Part> parts;  // one per chunk, kept in step with `chunks`
  std::deque<typename W::Chunk> chunks;
  std::vector<int64_t> ids, keys;
  std::optional<std::string> failure;
  bool unsortable = false;
};

// Steps `st` to its end into `out`, handing each full chunk to workers that
// `convert` it. With `keyed`, the import order's key of each row is kept too; a
// `created_at` that is not an integer stops the scan as unsortable.
template <typename W, typename Convert>
void scan_rows(sql::Statement& st, bool keyed, size_t expected, Scan<W>& out, const Convert& convert) {
  using Part = typename Scan<W>::Part;
  tbb::task_group workers;
  // Row buffers go back to the stepping thread once converted, to be filled
  // again: fresh memory costs a page fault per 4 KiB written, a good part of
  // the first query's stepping time.
  tbb::concurrent_queue<std::string> spare_rows;
  auto hand_over = [&] {
    Part& part = out.parts.back();
    typename W::Chunk& chunk = out.chunks.back();
    workers.run([&convert, &spare_rows, &part, &chunk] {
      convert(part, chunk);
      part.rows.clear();
      spare_rows.push(std::move(part.rows));
    });
  };
  out.ids.reserve(expected);
  if (keyed) out.keys.reserve(expected);
  while (true) {
    auto more = st.step();
    if (!more) {
      out.failure = more.error();
      break;
    }
    if (!*more) break;
    const int64_t id = st.column_int64(0);
    if (keyed) {
      const int type = st.column_type(kCreatedColumn);
      if (type != SQLITE_INTEGER && type != SQLITE_NULL) {
        out.unsortable = true;
        break;
      }
      out.keys.push_back(type == SQLITE_NULL ? id : st.column_int64(kCreatedColumn));
    }
    out.ids.push_back(id);
    if (out.parts.empty() || out.parts.back().count == kChunkRows) {
      if (!out.parts.empty()) hand_over();
      std::string& rows = out.parts.emplace_back().rows;
      if (!spare_rows.try_pop(rows)) rows.reserve(kChunkRows * 256);
      out.chunks.emplace_back();
    }
    copy_row(st, out.parts.back().rows);
    ++out.parts.back().count;
  }
  if (!out.parts.empty() && out.parts.back().count > 0) hand_over();
  workers.wait();
}

// Runs the grid query; `W` says what each record becomes (`W::keep`) and what a
// chunk of them shares (`W::Chunk`). Display order: the statement's order (or
// the same order sorted here), then the colour filter or hue order, then the
// pins of the open collection first.
template <typename W>
Answer<GridOut<W>> grid_answer(sql::Connection& reader, const fs::path& root, const SearchArgs& args,
                               const db::ScanHelpers& helpers) {
  using Part = typename Scan<W>::Part;
  // A long scan in table order may be split across the helpers, which must then
  // read the same catalog as the reader: not inside a read the caller began
  // earlier, which the probe cannot bracket. The probe's data version, read
  // before the reader begins its read and again after the helpers began theirs
  // (`rows::same_snapshot`), brackets those moments: unchanged, no commit came
  // between them.
  std::optional<int64_t> version_before;
  if (helpers.probe && !helpers.scans.empty() && import_order(args) && sqlite3_get_autocommit(reader.handle()))
    version_before = rows::data_version(*helpers.probe);
  // The text copy and the statement must see the same catalog: one read
  // transaction holds them together.
  auto read = filter::begin_read(reader);
  if (!read) return std::unexpected(read.error());
  std::vector<sql::Transaction> helper_reads;

  // The ids the statement is limited to (text matches, the open collection's
  // subtree), and the tests they make needless.
  const std::optional<filter::Narrowing> narrowing = filter::narrowing(reader, args, read->mark_ptr());
  const GridStatement g = statement(args, narrowing ? &*narrowing : nullptr, Heads::kept);

  const filter::Colours colours(args);
  const bool by_hue = !colours.chosen() && args.sort && *args.sort == "color";
  const bool need_palette = colours.chosen() || by_hue;
  const bool desc = args.dir && *args.dir == "desc";
  const std::unordered_set<int64_t> pinned = pinned_in(reader, args.folder);

  // SQLite's sorter would carry every column of every row (article excerpts
  // included) through its runs; the import order's key is two integers, so a
  // scan in table order is sorted here instead. A `created_at` that is not an
  // integer would compare by SQLite's rules: then its own ORDER BY is used.
  bool sort_here = import_order(args);
  const size_t expected = narrowing ? narrowing->ids.size() : rows::room_for(reader, "assets");

  // The colour step's key of each row (the distance to the chosen colours, or
  // the hue); with chosen colours, a row without one is left out.
  auto colour_key = [&](const std::optional<std::string>& palette) -> std::optional<double> {
    if (colours.chosen()) return colours.keeps(palette);
    const std::optional<double> h = palette ? colors::hue(*palette) : std::nullopt;
    return h.value_or(kNoHue);
  };

  auto convert = [&](Part& part, typename W::Chunk& chunk) {
    part.kept.resize(part.count);
    if (need_palette) part.colour_keys.reserve(part.count);
    W::start(chunk, part.rows.size());
    RowCursor in(part.rows);
    std::optional<std::string> palette;
    for (size_t i = 0; i < part.count; ++i) {
      rows::RawRow raw = read_grid_row(in, palette);
      if (need_palette) {
        part.colour_keys.push_back(colour_key(palette));
        if (colours.chosen() && !part.colour_keys.back()) continue;
      }
      const int64_t id = raw.id;
      AssetDto record = rows::to_dto(std::move(raw), root);
      record.pinned = pinned.contains(id);
      part.kept[i] = W::keep(chunk, std::move(record));
    }
  };

  // The scan's shares in id order (one unless split).
  std::deque<Scan<W>> scans;
  for (;;) {
    std::optional<std::pair<int64_t, int64_t>> span;
    // The helpers begin their reads only for a scan long enough to split.
    if (sort_here && version_before && expected >= g_split_rows.load() &&
        rows::same_snapshot(*helpers.probe, helpers.scans, helper_reads, *version_before)) {
      auto st = reader.prepare("SELECT min(id), max(id) FROM assets");
      if (!st) return std::unexpected(st.error());
      if (auto more = st->step(); more && *more && !st->column_is_null(0))
        span = std::pair(st->column_int64(0), st->column_int64(1));
    }
    if (span) {
      // Equal id ranges, the reader's own first. The statement reads the table
      // in id order, so the shares one after the other step as the whole would.
      const size_t shares = helpers.scans.size() + 1;
      // In unsigned arithmetic: the ids of a damaged catalog may span more than
      // an int64_t holds.
      const auto lo = static_cast<uint64_t>(span->first), hi = static_cast<uint64_t>(span->second);
      const uint64_t width = (hi - lo) / shares + 1;
      std::vector<std::optional<sql::Statement>> statements(shares);
      for (size_t i = 0; i < shares; ++i) {
        const uint64_t from = lo + width * i;
        BoundSql share = g.rows;
        share += "\nAND assets.id BETWEEN ";
        share.bind(static_cast<int64_t>(from));
        share += " AND ";
        share.bind(static_cast<int64_t>(i + 1 == shares ? hi : from + width - 1));
        auto st = share.prepare(i == 0 ? reader : helpers.scans[i - 1]);
        if (!st) return std::unexpected(st.error());
        statements[i] = std::move(*st);
      }
      scans.resize(shares);
      const size_t share_rows = expected / shares + kChunkRows;
      {
        std::vector<std::jthread> steppers;
        for (size_t i = 1; i < shares; ++i)
          steppers.emplace_back([&, i] { scan_rows<W>(*statements[i], true, share_rows, scans[i], convert); });
        scan_rows<W>(*statements[0], true, share_rows, scans[0], convert);
      }
    } else {
      auto st = (sort_here ? g.rows : g.ordered()).prepare(reader);
      if (!st) return std::unexpected(st.error());
      scan_rows<W>(*st, sort_here, expected, scans.emplace_back(), convert);
    }
    for (const auto& scan : scans)
      if (scan.failure) return std::unexpected(*scan.failure);
    if (std::ranges::none_of(scans, [](const auto& scan) { return scan.unsortable; })) break;
    sort_here = false;
    scans.clear();
  }

  // The shares as one, in step order: ids, keys, and where each row's record is
  // (a share's last chunk is partial, so a split scan lists them row by row).
  GridOut<W> out;
  std::vector<int64_t> ids, keys;
  std::vector<std::pair<Part*, uint32_t>> split_rows;
  const bool split = scans.size() > 1;
  for (auto& scan : scans) {
    ids.insert(ids.end(), scan.ids.begin(), scan.ids.end());
    keys.insert(keys.end(), scan.keys.begin(), scan.keys.end());
    if (split)
      for (auto& part : scan.parts)
        for (uint32_t k = 0; k < part.count; ++k) split_rows.emplace_back(&part, k);
    out.chunks.push_back(std::move(scan.chunks));
  }
  auto row = [&](size_t i) -> std::pair<Part*, size_t> {
    if (split) return split_rows[i];
    return {&scans.front().parts[i / kChunkRows], i % kChunkRows};
  };

  // Display order as indexes in step order.
  std::vector<size_t> order(ids.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (sort_here) {
    // (COALESCE(created_at, id), id): ids are distinct, so no two keys tie.
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
      const auto a = std::pair(keys[x], ids[x]), b = std::pair(keys[y], ids[y]);
      return desc ? b < a : a < b;
    });
  }
  auto key_of = [&](size_t i) {
    auto [part, k] = row(i);
    return part->colour_keys[k];
  };
  if (colours.chosen()) {
    std::vector<std::pair<double, size_t>> near;
    for (size_t i : order)
      if (auto d = key_of(i)) near.emplace_back(*d, i);
    std::stable_sort(near.begin(), near.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    order.clear();
    for (const auto& k : near) order.push_back(k.second);
  } else if (by_hue) {
    std::vector<std::pair<double, size_t>> keyed;
    keyed.reserve(order.size());
    for (size_t i : order) keyed.emplace_back(*key_of(i), i);
    std::stable_sort(keyed.begin(), keyed.end(), [desc](const auto& x, const auto& y) {
      return desc ? x.first > y.first : x.first < y.first;
    });
    for (size_t i = 0; i < keyed.size(); ++i) order[i] = keyed[i].second;
  }
  finalize_pins(order, ids, pinned);

  out.kept.reserve(order.size());
  for (size_t i : order) {
    auto [part, k] = row(i);
    out.kept.push_back(std::move(part->kept[k]));
  }
  return out;
}

// Keeps each record whole.
struct KeepRecords {
  struct Chunk {};
  using Kept = AssetDto;
  static void start(Chunk&, size_t) {}
  static AssetDto keep(Chunk&, AssetDto&& a) { return std::move(a); }
};

// Keeps each record as its JSON text, written into its chunk's buffer.
struct KeepJson {
  struct Chunk {
    std::string text;
  };
  struct Kept {
    const Chunk* chunk;
    size_t at, size;
  };
  // A chunk's text takes about as many bytes as its copied rows. Twice that is
  // reserved so that the text never grows: a grown buffer is copied into fresh
  // memory, a page fault per 4 KiB, and pages never written cost nothing.
  static void start(Chunk& chunk, size_t row_bytes) { chunk.text.reserve(std::max(row_bytes * 2, kChunkRows * 320)); }
  static Kept keep(Chunk& chunk, AssetDto&& a) {
    const size_t at = chunk.text.size();
    append_record_json(chunk.text, a);
    return Kept{&chunk, at, chunk.text.size() - at};
  }
};

}  // namespace

Answer<std::vector<AssetDto>> search_assets_in(sql::Connection& reader, const fs::path& root, const SearchArgs& args,
                                               const db::ScanHelpers& helpers) {
  auto answer = grid_answer<KeepRecords>(reader, root, args, helpers);
  if (!answer) return std::unexpected(answer.error());
  return std::move(answer->kept);
}

Answer<std::string> search_assets_json(sql::Connection& reader, const fs::path& root, const SearchArgs& args,
                                       const db::ScanHelpers& helpers) {
  auto answer = grid_answer<KeepJson>(reader, root, args, helpers);
  if (!answer) return std::unexpected(answer.error());
  // Each record's place in the text first, then the records copied in parallel:
  // the text is tens of megabytes of fresh memory, and its page faults, taken
  // one by one on a single thread, cost more than the copying.
  const auto& kept = answer->kept;
  const size_t n = kept.size();
  std::vector<size_t> at(n + 1);
  at[0] = 1;  // after "["
  for (size_t i = 0; i < n; ++i) at[i + 1] = at[i] + kept[i].size + (i + 1 < n ? 1 : 0);
  std::string out;
  out.resize_and_overwrite(at[n] + 1, [&](char* text, size_t size) {
    util::advise_huge_pages(text, size);
    text[0] = '[';
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 4096), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i != r.end(); ++i) {
        std::memcpy(text + at[i], kept[i].chunk->text.data() + kept[i].at, kept[i].size);
        if (i + 1 < n) text[at[i] + kept[i].size] = ',';
      }
    });
    text[size - 1] = ']';
    return size;
  });
  return out;
}

namespace testing {
void set_split_rows(size_t rows) { g_split_rows.store(rows); }
}  // namespace testing

}  // namespace browse
