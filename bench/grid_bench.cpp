// The grid and sidebar at 100,000 items: p50 and p95 of the whole
// `search_assets` call (statement, rows, colour steps, pins and the JSON text the
// page receives) for the common queries, idle and while a writer edits ratings,
// and of `library_counts` and
// `library_stats`, and of the reads the page sends at start before its grid query
// (format facets, collections, tags, vaults); `library_stats` with the arguments
// of each grid query. Each figure is also shown as a share of its goal. Every grid
// answer is checked against the plain statement run by the `sqlite3` shell.
//
//   grid_bench [BUILD_DIR]
// The catalog is generated once into {BUILD_DIR}/bench-data/grid and reused.
// CORVANE_BENCH_ITEMS changes the number of items (default 100,000);
// GRID_ONLY=n runs only the n-th grid query (for a profiler), GRID_SQL=n prints it
// as a sqlite3 shell script; READS_ONLY=1 runs only the start-up reads, READS_ONLY=list_tags
// only that one; STATS_ONLY=1 only the statistics; BUSY_ONLY=1 only the word
// searches during a stream of rating edits.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "library/browse.hpp"
#include "library/collections.hpp"
#include "library/colors.hpp"
#include "library/item_edits.hpp"
#include "store/db.hpp"
#include "store/library.hpp"
#include "plain_statements.hpp"
#include "store/sqlite.hpp"
#include "library/tags.hpp"
#include "base/util.hpp"
#include "app/vault_commands.hpp"
#include "media/vector.hpp"

namespace fs = std::filesystem;
using browse::SearchArgs;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kGeneratorVersion = 3;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

void check(const sql::Result<void>& r, const char* what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error());
    std::exit(1);
  }
}

// A vocabulary of pronounceable words; a few are rare on purpose.
std::vector<std::string> make_words(std::mt19937_64& rng, int count) {
  static const char* onsets[] = {"b", "c", "d", "f", "g", "h", "j", "k", "l", "m", "n", "p", "r", "s", "t", "v", "w",
                                 "br", "cr", "dr", "gr", "pl", "st", "tr", "sh", "ch"};
  static const char* vowels[] = {"a", "e", "i", "o", "u", "ai", "ea", "ou"};
  std::set<std::string> seen;
  std::vector<std::string> words;
  while (static_cast<int>(words.size()) < count) {
    std::string w;
    int syllables = 1 + static_cast<int>(rng() % 3);
    for (int s = 0; s < syllables; ++s) {
      w += onsets[rng() % std::size(onsets)];
      w += vowels[rng() % std::size(vowels)];
    }
    if (rng() % 3 == 0) w += "n";
    if (seen.insert(w).second) words.push_back(w);
  }
  return words;
}

struct Generated {
  int items = 0;
  int64_t top_folder = 0;
};

// 100,000 items: 5,000 articles of about 20,000 characters (some 3,000 words),
// 5,000 bookmarks over 800 sites, the rest pictures and videos with palettes, some
// with camera facts; 2,000 tags, a tree of 500 collections four levels deep with
// some pins, 2 % in the trash. The token "zebraquartz" appears in a handful of
// items only.
Generated generate(const fs::path& catalog, int items) {
  std::mt19937_64 rng(42);
  auto words = make_words(rng, 3000);
  auto word = [&] { return words[rng() % words.size()]; };
  auto sentence = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s += ' ';
      s += word();
    }
    return s;
  };

  auto conn = db::open(catalog);
  if (!conn) {
    fmt::print(stderr, "cannot create {}: {}\n", catalog.string(), conn.error());
    std::exit(1);
  }
  check(conn->exec("PRAGMA synchronous=OFF"), "pragma");
  check(conn->exec("BEGIN"), "begin");

  constexpr int folders = 500;
  {
    auto st = conn->prepare("INSERT INTO folders (id, name, parent_id, uid) VALUES (?1, ?2, ?3, ?4)");
    // The first id of each level: 10 collections at the top, then 40, 150 and 300.
    constexpr int kLevels[] = {1, 11, 51, 201, folders + 1};
    for (int f = 1; f <= folders; ++f) {
      // Each collection below the top hangs under one of the level above.
      std::optional<int64_t> parent;
      for (size_t l = 1; l + 1 < std::size(kLevels); ++l)
        if (f >= kLevels[l] && f < kLevels[l + 1])
          parent = kLevels[l - 1] + (f - kLevels[l]) % (kLevels[l] - kLevels[l - 1]);
      st->bind_int64(1, f).bind_text(2, sentence(2)).bind(3, parent).bind_text(4, fmt::format("c-{:016x}", f));
      check(st->run(), "folder");
      st->reset();
    }
  }
  const int tags = 2000;
  {
    auto st = conn->prepare("INSERT INTO tags (id, name) VALUES (?1, ?2)");
    std::set<std::string> names;
    for (int t = 1; t <= tags; ++t) {
      std::string name;
      do name = rng() % 4 == 0 ? sentence(2) : word() + std::to_string(rng() % 100);
      while (!names.insert(name).second);
      st->bind_int64(1, t).bind_text(2, name);
      check(st->run(), "tag");
      st->reset();
    }
  }

  std::vector<std::string> sites;
  for (int s = 0; s < 800; ++s) sites.push_back(word() + (s % 3 ? ".com" : ".org"));
  static const char* makes[] = {"Canon", "Nikon", "Sony", "Fujifilm", "Leica"};
  static const char* formats[] = {"jpg", "jpeg", "png", "png", "webp", "gif", "heic", "cr2", "mp4", "mov"};

  auto insert = conn->prepare(
      "INSERT INTO assets (id, hash, path, name, format, width, height, ratio, size, palette, title, description, "
      "thumb_status, created_at, file_created_at, rating, source_url, kind, site_name, author, published_at, "
      "link_status, content, deleted_at, exif, page_meta, duration) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
      "?10, ?11, ?12, 'done', ?13, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25)");
  auto link_tag = conn->prepare("INSERT OR IGNORE INTO asset_tags (asset_id, tag_id) VALUES (?1, ?2)");
  auto link_folder =
      conn->prepare("INSERT OR IGNORE INTO asset_folders (asset_id, folder_id, pinned) VALUES (?1, ?2, ?3)");

  const int articles = items / 20, bookmarks = items / 20;
  for (int i = 1; i <= items; ++i) {
    const std::string hash = fmt::format("{:016x}", static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull);
    const bool article = i % 20 == 1 && i / 20 < articles;
    const bool bookmark = i % 20 == 2 && i / 20 < bookmarks;
    const int64_t created = 1'650'000'000 + static_cast<int64_t>(i) * 900 + static_cast<int64_t>(rng() % 600);
    const bool rare = i % 9973 == 0;
    sql::Statement& st = *insert;
    st.reset();
    st.clear_bindings();
    st.bind_int64(1, i).bind_text(2, hash).bind_int64(13, created).bind_int64(14, static_cast<int64_t>(rng() % 6));
    if (rng() % 50 == 0) st.bind_int64(22, created + 1000);
    if (article || bookmark) {
      const std::string& site = sites[rng() % sites.size()];
      st.bind_text(3, "").bind_text(4, site).bind_int64(6, 1200).bind_int64(7, 630).bind_double(8, 1200.0 / 630);
      st.bind_text(11, sentence(5 + static_cast<int>(rng() % 5)) + (rare ? " zebraquartz" : ""));
      st.bind_text(15, fmt::format("https://{}/{}/{}", site, word(), i));
      st.bind_text(16, article ? "article" : "bookmark").bind_text(17, site);
      st.bind_int64(20, rng() % 25 == 0 ? 404 : 200);
      if (article) {
        std::string content = "# " + sentence(6) + "\n\n";
        while (content.size() < 20'000) content += sentence(12 + static_cast<int>(rng() % 20)) + ".\n\n";
        st.bind_text(21, content).bind_text(18, sentence(2)).bind_text(19, fmt::format("2024-0{}-1{}", 1 + i % 9, i % 10));
        st.bind_text(24, fmt::format("{{\"words\":{}}}", content.size() / 6));
      } else {
        st.bind_text(12, sentence(20));
      }
    } else {
      const char* fmt_ = formats[rng() % std::size(formats)];
      const int64_t w = 800 + static_cast<int64_t>(rng() % 3200), h = 600 + static_cast<int64_t>(rng() % 3200);
      std::string name = rng() % 2 ? fmt::format("IMG_{:04}.{}", i % 10000, fmt_)
                                   : fmt::format("{}-{}-{}.{}", word(), word(), i % 1000, fmt_);
      if (rare) name = "zebraquartz-" + name;
      st.bind_text(3, fmt::format("originals/{}/{}.{}", hash.substr(0, 2), hash, fmt_)).bind_text(4, name);
      st.bind_text(5, fmt_).bind_int64(6, w).bind_int64(7, h).bind_double(8, static_cast<double>(w) / h);
      st.bind_int64(9, 200'000 + static_cast<int64_t>(rng() % 8'000'000));
      std::string palette = "[";
      for (int c = 0; c < 5; ++c) {
        if (c) palette += ',';
        palette += fmt::format("\"#{:02x}{:02x}{:02x}\"", rng() % 8 * 32, rng() % 8 * 32, rng() % 8 * 32);
      }
      st.bind_text(10, palette + "]");
      if (rng() % 3 == 0) st.bind_text(11, sentence(3));
      if (rng() % 5 == 0) st.bind_text(12, sentence(12));
      if (rng() % 4 == 0)
        st.bind_text(23, fmt::format(R"({{"make":"{}","model":"M{}","lens":"{}mm"}})", makes[rng() % 5], rng() % 20,
                                     24 + rng() % 100));
      if (std::string_view(fmt_) == "mp4" || std::string_view(fmt_) == "mov") {
        st.bind_text(16, "video").bind_double(25, 5.0 + static_cast<double>(rng() % 600));
      }
      if (i % 7 == 0) st.bind_text(15, "screenshot");
    }
    check(st.run(), "asset");
    for (int t = static_cast<int>(rng() % 4); t > 0; --t) {
      link_tag->reset();
      link_tag->bind_int64(1, i).bind_int64(2, 1 + static_cast<int64_t>(rng() % tags));
      check(link_tag->run(), "asset tag");
    }
    for (int f = static_cast<int>(rng() % 3); f > 0; --f) {
      link_folder->reset();
      link_folder->bind_int64(1, i).bind_int64(2, 1 + static_cast<int64_t>(rng() % folders));
      link_folder->bind_int64(3, rng() % 40 == 0 ? 1 : 0);
      check(link_folder->run(), "asset folder");
    }
  }
  insert = sql::Result<sql::Statement>();
  link_tag = sql::Result<sql::Statement>();
  link_folder = sql::Result<sql::Statement>();
  check(conn->exec("COMMIT"), "commit");
  check(conn->exec("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
  return Generated{items, 1};
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double thread_cpu_ms() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// p50 and p95 of the wall time; the CPU time's p50 goes to `cpu_p50` (on a busy
// machine it shows what the call itself costs), the time of the first, warming
// call to `first_ms`.
template <typename F>
std::pair<double, double> measure(int runs, F&& f, double* cpu_p50 = nullptr, double* first_ms = nullptr) {
  std::vector<double> ms, cpu;
  const auto first = Clock::now();
  f();  // warm the page cache and the statement
  if (first_ms) *first_ms = std::chrono::duration<double, std::milli>(Clock::now() - first).count();
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    double c0 = thread_cpu_ms();
    f();
    cpu.push_back(thread_cpu_ms() - c0);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  if (cpu_p50) *cpu_p50 = percentile(cpu, 0.5);
  return {percentile(ms, 0.5), percentile(ms, 0.95)};
}

std::string sql_literal(const browse::SqlValue& v) {
  if (std::holds_alternative<int64_t>(v)) return std::to_string(std::get<int64_t>(v));
  if (std::holds_alternative<std::string>(v)) {
    std::string s = "'";
    for (char c : std::get<std::string>(v)) s += c == '\'' ? std::string("''") : std::string(1, c);
    return s + "'";
  }
  return "NULL";
}

// The grid statement's rows as the sqlite3 shell answers them: (id, palette).
std::vector<std::pair<int64_t, std::optional<std::string>>> shell_rows(const fs::path& catalog, const SearchArgs& args) {
  const browse::BoundSql g = grid_statement(args).ordered();
  fs::path script = util::private_temp_dir() / "grid.sql";
  fs::path out = util::private_temp_dir() / "grid.json";
  {
    std::ofstream f(script);
    f << ".mode json\n";
    for (size_t i = 0; i < g.values().size(); ++i) f << ".parameter set ?" << i + 1 << " " << sql_literal(g.values()[i]) << "\n";
    f << g.text() << ";\n";
  }
  std::string cmd = fmt::format("sqlite3 -readonly '{}' < '{}' > '{}'", catalog.string(), script.string(), out.string());
  if (std::system(cmd.c_str()) != 0) {
    fmt::print(stderr, "sqlite3 failed: {}\n", cmd);
    std::exit(1);
  }
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::pair<int64_t, std::optional<std::string>>> rows;
  if (text.find_first_not_of(" \n") == std::string::npos) return rows;
  for (auto& r : nlohmann::json::parse(text)) {
    std::optional<std::string> palette;
    if (r["palette"].is_string()) palette = r["palette"].get<std::string>();
    rows.emplace_back(r["id"].get<int64_t>(), palette);
  }
  return rows;
}

// Milliseconds the sqlite3 shell takes for the plain statement alone (rows
// produced, nothing printed), best of three after a warm-up: the reference the
// grid figures are set against.
double shell_ms(const fs::path& catalog, const SearchArgs& args) {
  const browse::BoundSql g = grid_statement(args).ordered();
  fs::path script = util::private_temp_dir() / "grid-time.sql";
  fs::path out = util::private_temp_dir() / "grid-time.txt";
  {
    std::ofstream f(script);
    f << "PRAGMA mmap_size = 1073741824;\n.output /dev/null\n";
    for (size_t i = 0; i < g.values().size(); ++i) f << ".parameter set ?" << i + 1 << " " << sql_literal(g.values()[i]) << "\n";
    f << g.text() << ";\n.timer on\n";
    for (int r = 0; r < 3; ++r) f << g.text() << ";\n";
  }
  std::string cmd = fmt::format("sqlite3 -readonly '{}' < '{}' > '{}' 2>&1", catalog.string(), script.string(), out.string());
  if (std::system(cmd.c_str()) != 0) return 0;
  std::ifstream in(out);
  double best = 0;
  for (std::string line; std::getline(in, line);) {
    double real = 0;
    if (std::sscanf(line.c_str(), "Run Time: real %lf", &real) == 1 && (best == 0 || real < best)) best = real;
  }
  return best * 1000;
}

// The whole answer from the shell's rows: colour steps and pins done here plainly.
std::vector<int64_t> reference_ids(const fs::path& catalog, sql::Connection& reader, const SearchArgs& args) {
  auto rows = shell_rows(catalog, args);
  std::vector<colors::Rgb> chosen;
  if (args.colors)
    for (auto& c : *args.colors)
      if (auto rgb = colors::parse_hex(c)) chosen.push_back(*rgb);
  std::vector<int64_t> ids;
  if (!chosen.empty()) {
    const double tol = args.color_tolerance && *args.color_tolerance > 0 ? *args.color_tolerance : 0.22;
    std::vector<std::pair<double, int64_t>> kept;
    for (auto& [id, palette] : rows) {
      if (!palette) continue;
      std::optional<double> best;
      for (auto& c : chosen)
        if (auto d = colors::min_color_dist(*palette, c); d && (!best || *d < *best)) best = d;
      if (best && *best < tol) kept.emplace_back(*best, id);
    }
    std::stable_sort(kept.begin(), kept.end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (auto& k : kept) ids.push_back(k.second);
  } else {
    for (auto& r : rows) ids.push_back(r.first);
  }
  if (args.folder) {
    std::set<int64_t> pinned;
    auto st = reader.prepare("SELECT asset_id FROM asset_folders WHERE folder_id = ?1 AND pinned = 1");
    st->bind_int64(1, *args.folder);
    while (*st->step()) pinned.insert(st->column_int64(0));
    std::stable_partition(ids.begin(), ids.end(), [&](int64_t id) { return pinned.contains(id); });
  }
  return ids;
}

// Every row of `statement` as text, columns closed by "|".
std::vector<std::string> plain_rows(sql::Connection& conn, const std::string& statement) {
  auto st = conn.prepare(statement);
  if (!st) {
    fmt::print(stderr, "{}: {}\n", statement, st.error());
    std::exit(1);
  }
  std::vector<std::string> rows;
  while (true) {
    auto more = st->step();
    if (!more) {
      fmt::print(stderr, "{}: {}\n", statement, more.error());
      std::exit(1);
    }
    if (!*more) return rows;
    std::string row;
    for (int c = 0; c < st->column_count(); ++c) row += st->column_text(c) + "|";
    rows.push_back(std::move(row));
  }
}

template <typename T>
T must(std::expected<T, std::string> r, const char* what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error());
    std::exit(1);
  }
  return std::move(*r);
}

// A command's answer as the page receives it.
template <typename T>
std::string answer_text(const std::expected<T, std::string>& r) {
  if (!r) {
    fmt::print(stderr, "start-up read failed: {}\n", r.error());
    std::exit(1);
  }
  return nlohmann::ordered_json(*r).dump();
}

// Whether a list of {id, name, count} records answers the plain statement's
// rows ("id|name|count|..." in the sqlite3 shell's output), row for row; with
// `more_columns` the rows go on after the count.
bool same_named_counts(const std::string& answer, const std::vector<std::string>& rows, bool more_columns) {
  auto j = nlohmann::json::parse(answer);
  if (j.size() != rows.size()) return false;
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string head =
        fmt::format("{}|{}|{}|", j[i]["id"].get<int64_t>(), j[i]["name"].get<std::string>(), j[i]["count"].get<int64_t>());
    if (more_columns ? !rows[i].starts_with(head) : rows[i] != head) return false;
  }
  return true;
}

// The reads the page sends at start before its grid query, one after the other
// on the command thread: p50 on warm connections, and the first call on
// connections opened for it (as after a start). "plain": the statement as first
// written, run here on the same catalog in the same run (the machine's speed
// drifts), warm and first; its answer must be the command's.
bool startup_reads(const fs::path& catalog, const fs::path& data, AppState& state) {
  // The vault list finds this catalog through a configuration folder of its own.
  const fs::path config = data / "config";
  const std::string vault_id = "bench0000000000000000000000000001";
  fs::create_directories(config / "caches" / vault_id);
  if (auto r = util::write_file_atomic(state.root / "vault.json", fmt::format(R"({{"vault_id":"{}"}})", vault_id)); !r)
    return false;
  const fs::path linked = config / "caches" / vault_id / "catalog.db";
  std::error_code ec;
  fs::remove(linked, ec);
  fs::create_symlink(fs::absolute(catalog), linked);
  state.config = config;
  state.db = std::make_shared<db::Db>(must(db::open(catalog), "open"));

  struct Read {
    const char* label;
    std::function<std::string(AppState&)> call;
    std::vector<std::string> plain;  // the first form's statements, when they changed
    // The answer against the plain statements' rows.
    std::function<bool(const std::string&, const std::vector<std::vector<std::string>>&)> same;
  };
  std::vector<Read> reads = {
      {"list_vaults", [](AppState& s) { return nlohmann::ordered_json(vaultcmd::list_vaults(s)).dump(); }, {}, {}},
      {"library_counts", [](AppState& s) { return answer_text(browse::library_counts(s)); }, {}, {}},
      {"list_formats", [](AppState& s) { return answer_text(vector::list_formats(s)); },
       {"SELECT CASE WHEN kind = 'bookmark' THEN 'bookmark'\n"
        "WHEN kind = 'article' THEN 'article'\n"
        "WHEN LOWER(format) IN ('jpg','jpeg') THEN 'jpg'\n"
        "WHEN LOWER(format) IN (" + vector::raw_exts_sql() + ") THEN 'raw'\n"
        "ELSE LOWER(format) END f, COUNT(*) c\n"
        "FROM assets\n"
        "WHERE thumb_status = 'done' AND deleted_at IS NULL\n"
        "AND (kind IN ('bookmark','article') OR COALESCE(format,'') != '')\n"
        "GROUP BY f ORDER BY c DESC",
        "SELECT COUNT(*) FROM assets\nWHERE thumb_status = 'done' AND deleted_at IS NULL\n"
        "AND json_extract(exif,'$.model') IS NOT NULL",
        "SELECT COUNT(*) FROM assets\nWHERE thumb_status = 'done' AND deleted_at IS NULL\n"
        "AND COALESCE(source_url,'') NOT IN ('', 'screenshot')"},
       [](const std::string& answer, const std::vector<std::vector<std::string>>& rows) {
         nlohmann::ordered_json want = nlohmann::ordered_json::array();
         auto facet = [&](const std::string& name, const std::string& count) {
           want.push_back({{"format", name}, {"count", std::stoll(count)}});
         };
         auto cut = [](std::string r) { return r.substr(0, r.size() - 1); };
         if (std::stoll(rows[1].at(0)) >= 1) facet("photo", cut(rows[1][0]));
         if (std::stoll(rows[2].at(0)) >= 1) facet("clipped", cut(rows[2][0]));
         for (const auto& r : rows[0]) facet(r.substr(0, r.find('|')), cut(r.substr(r.find('|') + 1)));
         return want.dump() == answer;
       }},
      {"list_folders", [](AppState& s) { return answer_text(collections::list_folders(s)); },
       {plain::kFolders},
       [](const std::string& answer, const std::vector<std::vector<std::string>>& plain) {
         return same_named_counts(answer, plain.at(0), true);
       }},
      {"list_tags", [](AppState& s) { return answer_text(tags::list_tags(s)); },
       {plain::kTags},
       [](const std::string& answer, const std::vector<std::vector<std::string>>& plain) {
         return same_named_counts(answer, plain.at(0), false);
       }},
  };
  fmt::print("\n  start-up reads: ms of the whole call with its JSON text; \"first\": the first call on new\n"
             "  connections (median of 5); \"plain\": the statement as first written, see the source\n");
  fmt::print("  {:<28} {:>8} {:>8} {:>8} {:>12} {:>12}\n", "command", "p50", "p95", "first", "plain p50",
             "plain first");
  bool equal = true;
  const std::string only = std::getenv("READS_ONLY") ? std::getenv("READS_ONLY") : "";
  for (const auto& r : reads) {
    if (!only.empty() && only != "1" && only != r.label) continue;
    auto [p50, p95] = measure(15, [&] { (void)r.call(state); });
    std::vector<double> first, plain_first;
    for (int i = 0; i < 5; ++i) {
      AppState fresh;
      fresh.root = state.root;
      fresh.config = state.config;
      fresh.reader = std::make_shared<db::Reader>(must(db::open_reader(catalog), "open reader"));
      fresh.db = std::make_shared<db::Db>(must(db::open(catalog), "open"));
      auto t0 = Clock::now();
      (void)r.call(fresh);
      first.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!r.plain.empty()) {
        auto conn = must(db::open_reader(catalog), "open reader");
        t0 = Clock::now();
        for (const auto& statement : r.plain) (void)plain_rows(conn, statement);
        plain_first.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    }
    std::string plain = "-", plain_cold = "-", differs;
    if (!r.plain.empty()) {
      const std::string answer = r.call(state);
      auto conn = state.reader->lock();
      auto [q50, q95] = measure(15, [&] {
        for (const auto& statement : r.plain) (void)plain_rows(*conn, statement);
      });
      plain = fmt::format("{:.1f}", q50);
      plain_cold = fmt::format("{:.1f}", percentile(plain_first, 0.5));
      (void)q95;
      std::vector<std::vector<std::string>> rows;
      for (const auto& statement : r.plain) rows.push_back(plain_rows(*conn, statement));
      if (!r.same(answer, rows)) {
        differs = "  ANSWER DIFFERS from the plain statements";
        equal = false;
      }
    }
    fmt::print("  {:<28} {:>8.1f} {:>8.1f} {:>8.1f} {:>12} {:>12}{}\n", r.label, p50, p95, percentile(first, 0.5),
               plain, plain_cold, differs);
  }
  return equal;
}

// Word searches while the library is busy: a writer thread edits ratings 20
// times a second through the item edit command (as an import or a sync keeps
// the catalog changing), and the same searches run as the grid sends them. Each
// is shown beside the same search on the idle catalog, measured just before;
// goal: at most twice the idle figure and under 200 ms. While the edits go on,
// each answer is also checked against the plain statement in the same read.
bool busy_search(AppState& state) {
  struct Search {
    const char* label;
    SearchArgs args;
  };
  // "quixotry" is no word of the generator (it never makes a "q" or an "x").
  const Search searches[] = {
      {"absent word", SearchArgs{.query = "quixotry"}},
      {"rare word", SearchArgs{.query = "zebraquartz"}},
      {"whole word (3 chars)", SearchArgs{.query = "tra"}},
  };
  auto search = [&](const SearchArgs& args) {
    auto conn = state.reader->lock();
    auto r = browse::search_assets_json(*conn, state.root, args, state.reader->scan_helpers(conn));
    if (!r) {
      fmt::print(stderr, "search_assets failed: {}\n", r.error());
      std::exit(1);
    }
  };
  constexpr int kRuns = 15;
  std::vector<std::pair<double, double>> idle;
  for (const auto& s : searches) idle.push_back(measure(kRuns, [&] { search(s.args); }));

  // The edits: items spread over the library, each given another rating and
  // then its own back once the measuring is done.
  std::vector<std::pair<int64_t, int64_t>> edited;  // id, rating before
  {
    auto conn = state.db->lock();
    auto st = conn->prepare("SELECT id, COALESCE(rating, 0) FROM assets WHERE id % 97 = 5 ORDER BY id");
    while (st && *st->step()) edited.emplace_back(st->column_int64(0), st->column_int64(1));
  }
  constexpr auto kEditPause = std::chrono::milliseconds(50);  // 20 edits a second
  std::atomic<bool> stop{false};
  std::atomic<int> edits{0};
  std::thread writer([&] {
    for (size_t i = 0; !stop.load(); ++i) {
      const auto& [id, rating] = edited[i % edited.size()];
      if (auto r = item_edits::set_rating(state, id, (rating + 1 + static_cast<int64_t>(i / edited.size())) % 6); !r) {
        fmt::print(stderr, "set_rating failed: {}\n", r.error());
        std::exit(1);
      }
      ++edits;
      std::this_thread::sleep_for(kEditPause);
    }
  });
  while (edits.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  fmt::print("\n  word search during 20 rating edits a second: ms of the whole call; goal busy p50 <= 2 x idle p50\n"
             "  and < 200 ms\n");
  fmt::print("  {:<28} {:>8} {:>8} {:>8} {:>8} {:>10}\n", "query", "idle p50", "busy p50", "busy p95", "worst",
             "busy/idle");
  bool equal = true;
  for (size_t i = 0; i < std::size(searches); ++i) {
    std::vector<double> times;
    auto [p50, p95] = measure(kRuns, [&] {
      const auto t0 = Clock::now();
      search(searches[i].args);
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    });
    // The answer and the plain statement's, in one read of the catalog.
    std::string differs;
    {
      auto conn = state.reader->lock();
      auto read = sql::Transaction::begin(*conn, sql::Transaction::Kind::Deferred);
      auto ours = browse::search_assets_in(*conn, state.root, searches[i].args);
      std::vector<int64_t> want, got;
      auto st = grid_statement(searches[i].args).ordered().prepare(*conn);
      while (st && *st->step()) want.push_back(st->column_int64(0));
      if (ours)
        for (const auto& a : *ours) got.push_back(a.id);
      if (!read || !ours || !st || got != want) {
        differs = "  ANSWER DIFFERS from the plain statement";
        equal = false;
      }
    }
    fmt::print("  {:<28} {:>8.1f} {:>8.1f} {:>8.1f} {:>8.1f} {:>10.2f}{}\n", searches[i].label, idle[i].first, p50,
               p95, *std::max_element(times.begin(), times.end()), p50 / idle[i].first, differs);
    std::fflush(stdout);
  }
  stop = true;
  writer.join();
  fmt::print("  {} edits made while measuring\n", edits.load());
  for (const auto& [id, rating] : edited) (void)item_edits::set_rating(state, id, rating);
  return equal;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path build = argc > 1 ? fs::path(argv[1]) : fs::path("build");
  const int items = env_int("CORVANE_BENCH_ITEMS", 100'000);
  const fs::path data = build / "bench-data" / "grid";
  const fs::path catalog = data / fmt::format("catalog-v{}-{}.db", kGeneratorVersion, items);
  fs::create_directories(data / "vault" / "thumbs");
  if (!fs::exists(catalog)) {
    fmt::print("  generating {} items into {}\n", items, catalog.string());
    std::fflush(stdout);
    auto t0 = Clock::now();
    for (auto& e : fs::directory_iterator(data))  // catalogs of older generators
      if (e.path().filename().string().starts_with("catalog-v") &&
          !e.path().filename().string().starts_with(fmt::format("catalog-v{}-", kGeneratorVersion)))
        fs::remove(e.path());
    generate(catalog, items);
    fmt::print("  generated in {:.1f} s\n", std::chrono::duration<double>(Clock::now() - t0).count());
  }

  // As at start-up: the writer's opening brings a catalog of an older generator
  // up to date before the reader sees it.
  auto writer = db::open(catalog);
  if (!writer) {
    fmt::print(stderr, "cannot open {}: {}\n", catalog.string(), writer.error());
    return 1;
  }
  auto reader = db::open_reader(catalog);
  if (!reader) {
    fmt::print(stderr, "cannot open {}: {}\n", catalog.string(), reader.error());
    return 1;
  }
  AppState state;
  state.root = data / "vault";
  state.reader = std::make_shared<db::Reader>(std::move(*reader));
  state.db = std::make_shared<db::Db>(std::move(*writer));
  // As the application's start-up does: searches follow the writer's changes.
  if (auto watched = browse::watch_text_changes(*state.db->lock()); !watched) {
    fmt::print(stderr, "cannot follow the catalog's changes: {}\n", watched.error());
    return 1;
  }

  struct Query {
    const char* label;
    SearchArgs args;
    double goal_ms;
  };
  std::vector<Query> queries;
  queries.push_back({"empty query (all items)", browse::SearchArgs{.query = ""}, 300});
  queries.push_back({"substring, few hits", browse::SearchArgs{.query = "zebraquartz"}, 50});
  queries.push_back({"whole word (3 chars)", browse::SearchArgs{.query = "tra"}, 100});
  queries.push_back({"collection subtree", browse::SearchArgs{.query = "", .folder = 1}, 300});
  queries.push_back({"colour filter", browse::SearchArgs{.query = "", .colors = std::vector<std::string>{"#e02020"}}, 300});

  fmt::print("  {} items; times in ms of the whole call with its JSON text; \"shell\": the plain statement alone\n"
             "  in the sqlite3 shell on this machine, the reference that scales with the hardware\n",
             items);
  fmt::print("  {:<28} {:>8} {:>8} {:>8} {:>8} {:>8} {:>8} {:>8}\n", "query", "rows", "p50", "p95", "goal",
             "p50/goal", "shell", "p50/shell");
  bool all_equal = true;
  if (const char* n = std::getenv("GRID_SQL")) {  // the n-th grid query as a sqlite3 shell script
    const browse::BoundSql g = grid_statement(queries.at(static_cast<size_t>(std::atoi(n))).args).ordered();
    for (size_t i = 0; i < g.values().size(); ++i) fmt::print(".parameter set ?{} {}\n", i + 1, sql_literal(g.values()[i]));
    fmt::print("{};\n", g.text());
    return 0;
  }
  if (std::getenv("READS_ONLY")) return startup_reads(catalog, data, state) ? 0 : 1;
  if (std::getenv("BUSY_ONLY")) return busy_search(state) ? 0 : 1;
  const char* only = std::getenv("GRID_ONLY");  // run one query by its position, for profiling
  // STATS_ONLY=1: only the statistics, more runs each, with the calling
  // thread's CPU time (less moved by a busy machine than the wall time).
  const bool stats_only = std::getenv("STATS_ONLY") != nullptr;
  if (only) queries = {queries.at(static_cast<size_t>(std::atoi(only)))};
  for (auto& q : queries) {
    if (stats_only) break;
    size_t rows = 0, bytes = 0;
    std::vector<int64_t> ours;
    double cpu = 0, first = 0;
    std::string text;
    auto [p50, p95] = measure(q.goal_ms > 100 ? 7 : 15, [&] {
      // As the dispatcher answers it: the records written as JSON text.
      auto conn = state.reader->lock();
      auto r = browse::search_assets_json(*conn, state.root, q.args, state.reader->scan_helpers(conn));
      if (!r) {
        fmt::print(stderr, "search_assets failed: {}\n", r.error());
        std::exit(1);
      }
      text = std::move(*r);
    }, &cpu, &first);
    bytes = text.size();
    auto records = browse::search_assets(state, q.args);
    rows = records->size();
    for (auto& a : *records) ours.push_back(a.id);
    if (browse::records_json(*records) != text) {
      fmt::print("  {}: the JSON text differs from the records' JSON\n", q.label);
      all_equal = false;
    }
    std::vector<int64_t> want;
    {
      auto conn = state.reader->lock();
      want = reference_ids(catalog, *conn, q.args);
    }
    const bool equal = want == ours;
    all_equal = all_equal && equal;
    const double shell = shell_ms(catalog, q.args);
    fmt::print("  {:<28} {:>8} {:>8.1f} {:>8.1f} {:>8.0f} {:>8.2f} {:>8.1f} {:>8.2f}{}\n", q.label, rows, p50, p95,
               q.goal_ms, p50 / q.goal_ms, shell, shell > 0 ? p50 / shell : 0.0,
               equal ? "" : "  ANSWER DIFFERS from the sqlite3 shell");
    // The main window's first paint waits for the process's first grid query,
    // which also maps the catalog and takes its memory fresh.
    if (&q == &queries.front()) fmt::print("  {:<28} {:>8} {:>8.1f}  (the first call of the process)\n", "", "", first);
    (void)cpu;
    (void)bytes;
  }

  if (only) return all_equal ? 0 : 1;
  double cpu = 0;
  if (!stats_only) {
    auto [c50, c95] = measure(15, [&] {
      auto r = browse::library_counts(state);
      if (!r) std::exit(1);
      (void)to_json(*r).dump();
    }, &cpu);
    // It runs on the calling thread alone: its CPU time is what an idle machine would wait.
    fmt::print("  {:<28} {:>8} {:>8.1f} {:>8.1f} {:>8.0f} {:>8.2f}  cpu {:.1f}\n", "library_counts", 1, c50, c95, 50.0,
               c50 / 50, cpu);
  }
  // The statistics panel asks for the statistics of the grid's items with the
  // grid's own arguments: one figure per grid query.
  fmt::print("  library_stats with each grid query's arguments:\n");
  for (const auto& q : queries) {
    auto [s50, s95] = measure(stats_only ? 15 : 5, [&] {
      auto r = browse::library_stats(state, q.args);
      if (!r) std::exit(1);
      (void)to_json(*r).dump();
    }, &cpu);
    fmt::print("  {:<28} {:>8} {:>8.1f} {:>8.1f} {:>8} {:>8}  cpu {:.1f}\n", q.label, 1, s50, s95, "-", "-", cpu);
  }
  if (stats_only) return 0;
  all_equal = busy_search(state) && all_equal;
  all_equal = startup_reads(catalog, data, state) && all_equal;
  fmt::print("  answers equal to the plain statement: {}\n", all_equal ? "yes" : "NO");
  return all_equal ? 0 : 1;
}
