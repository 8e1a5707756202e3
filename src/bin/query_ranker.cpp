// query_ranker <model-parent-dir> <vault> "query"...: scores every finished
// item of a vault against text queries with the application's visual model and
// prints the spread of the scores, how many items several cuts would keep,
// where the items named by CORVANE_FIND rank, and the twelve best. It reads the
// vault's own catalog.db (the layout of a built demo vault) and never writes.
#include <fmt/format.h>
#include <sqlite3.h>
#include <utf8proc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bin/cli.hpp"
#include "store/sqlite.hpp"
#include "visual/clip.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Entry {
  std::string label;
  std::vector<float> vec;
};

float dot(const std::vector<float>& a, const std::vector<float>& b) {
  float s = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) s += a[i] * b[i];
  return s;
}

// The letter categories are consecutive in utf8proc's enumeration: upper case, lower case, title
// case, modifier and other letters. Digits, punctuation and combining marks fall outside the
// range.
bool is_letter(utf8proc_int32_t c) {
  auto cat = utf8proc_category(c);
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO;
}

// Full lower-casing: the one-to-one mappings, the dotted capital I that lowers
// to two code points, and the capital sigma that ends a word lowering to the
// final form. Bytes that are not UTF-8 pass through.
std::string lower(std::string_view s) {
  // Runs parallel to raw: a decoded code point has an empty string there, and an undecodable byte
  // has -1 here and the byte itself there.
  std::vector<utf8proc_int32_t> cps;
  std::vector<std::string> raw;  // undecodable bytes, kept where they stood
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t c = 0;
    auto n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(s.size() - i), &c);
    // A negative result means invalid UTF-8. Moving on by a single byte lets decoding resume at
    // the next valid sequence, and guarantees that the loop ends.
    if (n <= 0) {
      cps.push_back(-1);
      raw.emplace_back(1, s[i]);
      ++i;
      continue;
    }
    cps.push_back(c);
    raw.emplace_back();
    i += static_cast<size_t>(n);
  }
  std::string out;
  auto put = [&](utf8proc_int32_t c) {
    // Four bytes is the longest UTF-8 sequence for one code point.
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(c, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  };
  for (size_t k = 0; k < cps.size(); ++k) {
    utf8proc_int32_t c = cps[k];
    if (c < 0) {
      out += raw[k];
    } else if (c == 0x130) {
      // utf8proc_tolower returns a single code point, so the pair, a plain i and a combining dot
      // above, is written by hand.
      put('i');
      put(0x307);
    } else if (c == 0x3a3) {
      // Looks at the immediate neighbours only. In "ΣΟΦΟΣ" the first sigma has no letter before it
      // and becomes σ, while the last has one before and none after and becomes ς. A sigma
      // standing alone becomes σ.
      bool after_letter = k > 0 && cps[k - 1] >= 0 && is_letter(cps[k - 1]);
      bool before_letter = k + 1 < cps.size() && cps[k + 1] >= 0 && is_letter(cps[k + 1]);
      put(after_letter && !before_letter ? 0x3c2 : 0x3c3);
    } else {
      put(utf8proc_tolower(c));
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) cli::usage("usage: query-ranker <model-parent-dir> <vault> \"query\"...");
  fs::path vault = argv[2];

  auto model = clip::Clip::load(argv[1]);
  if (!model) cli::fatal("modèle", model.error());

  auto db = sql::Connection::open(vault / "catalog.db", SQLITE_OPEN_READONLY);
  if (!db) cli::fatal("catalogue", db.error());
  struct Row {
    std::string hash, label;
  };
  std::vector<Row> rows;
  {
    // An empty title counts as missing and gives way to the name. The label is cut to 42
    // characters here, so the CORVANE_FIND search further down sees no text beyond that.
    auto st = db->prepare(
        "SELECT id, hash, substr(coalesce(nullif(title,''), name), 1, 42) FROM assets WHERE thumb_status='done'");
    if (!st) cli::fatal("catalogue", st.error());
    while (true) {
      auto more = st->step();
      if (!more) cli::fatal("catalogue", more.error());
      if (!*more) break;
      // SQLite columns can hold values of any type, so the types are tested before the text is
      // read. A row whose title and name are both null has a null label and is passed over here.
      if (st->column_type(0) != SQLITE_INTEGER || st->column_type(1) != SQLITE_TEXT ||
          st->column_type(2) != SQLITE_TEXT)
        continue;
      rows.push_back({st->column_text(1), st->column_text(2)});
    }
  }

  auto start = Clock::now();
  std::vector<Entry> entries;
  for (const auto& row : rows) {
    auto v = model->encode_image(vault / "thumbs" / fmt::format("{}_grid.jpg", row.hash));
    // An image that cannot be encoded is left out, so the statistics and the ranks count encoded
    // images, not catalogue rows.
    if (v) entries.push_back({row.label, std::move(*v)});
  }
  fmt::print("{} images encodées en {}\n\n", entries.size(), cli::duration(cli::since(start)));

  const char* find_env = std::getenv("CORVANE_FIND");
  std::optional<std::string> find;
  if (find_env) find = lower(find_env);
  // Parallel to entries, and filled once so that the labels are not lowered again for each query.
  std::vector<std::string> lowered;
  if (find)
    for (const auto& e : entries) lowered.push_back(lower(e.label));

  for (int q = 3; q < argc; ++q) {
    auto text = model->encode_text(argv[q]);
    if (!text) cli::fatal("requête", text.error());
    fmt::print("═══ « {} »\n", argv[q]);
    const size_t n = entries.size();
    // Must come before the statistics: with no entry, n - 1 would wrap round, the mean would
    // divide by zero and order[0] would not exist.
    if (n == 0) {
      // Nothing to measure: no statistic has a value.
      fmt::print("  aucune image encodée\n\n");
      continue;
    }
    std::vector<float> scores;
    scores.reserve(n);
    for (const auto& e : entries) scores.push_back(dot(*text, e.vec));
    auto order = cli::rank(scores);

    float sum = 0;
    for (float s : scores) sum += s;
    float mean = sum / static_cast<float>(n);
    float squares = 0;
    for (float s : scores) squares += (s - mean) * (s - mean);
    // Population deviation: the sum of squares is divided by n, not by n - 1.
    float sigma = std::sqrt(squares / static_cast<float>(n));
    float m = static_cast<float>(n - 1);
    // Picks from the best-first order, so a small fraction means a high percentile. With 120
    // scores m is 119: p95 takes 119 × 0.05 = 5.95, cut to 5, which is the sixth best score. No
    // interpolation is done.
    auto at = [&](float fraction) { return scores[order[static_cast<size_t>(std::trunc(m * fraction))]]; };
    auto f3 = [](float v) { return cli::number(v, 0, 3); };
    fmt::print("  max {}  moy {}  σ {}  |  p99 {}  p95 {}  p50 {}\n", f3(scores[order[0]]), f3(mean), f3(sigma),
               f3(at(0.01f)), f3(at(0.05f)), f3(at(0.5f)));
    auto count_from = [&](float cut) {
      size_t c = 0;
      // The comparison adds 1 or 0, and a score equal to the cut is counted.
      for (float s : scores) c += s >= cut;
      return c;
    };
    for (float k : {1.5f, 2.0f, 2.5f, 3.0f, 3.5f}) {
      // With a mean of 0.20 and a deviation of 0.02, k = 2.5 puts the cut at 0.25.
      float cut = mean + sigma * k;
      fmt::print("  moy+{}σ={} → {:3}   ", cli::number(k, 0, 1), f3(cut), count_from(cut));
    }
    fmt::print("\n");
    float rule = mean + sigma * 2.3f;
    fmt::print("  RÈGLE moy+2.3σ = {} → {} résultats\n", f3(rule), count_from(rule));
    // Distance from the mean in standard deviations: 0.26 against a mean of 0.20 and a deviation
    // of 0.02 gives 3.0.
    auto z = [&](size_t i) { return cli::number((scores[i] - mean) / sigma, 4, 1); };
    if (find) {
      // Walks the items in rank order, so r + 1 is the rank. All matching labels are printed, not
      // just the first.
      for (size_t r = 0; r < n; ++r) {
        size_t i = order[r];
        if (lowered[i].find(*find) != std::string::npos)
          fmt::print("  RANG {:3}/{}  {}  z={}  {}\n", r + 1, n, f3(scores[i]), z(i), entries[i].label);
      }
    }
    fmt::print("  --- 12 premiers ---\n");
    for (size_t r = 0; r < std::min<size_t>(12, n); ++r) {
      size_t i = order[r];
      fmt::print("   {}  z={}  {}\n", f3(scores[i]), z(i), entries[i].label);
    }
    fmt::print("\n");
  }
  return 0;
}
