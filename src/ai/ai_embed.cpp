// The text embedding index: the text each item is known by, the embeddings
// request, and the build that fills the catalog table `embeddings` for the items
// that have no row yet. Ranking against the rows is in ai_search.cpp.
#include <bit>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "ai/ai.hpp"
#include "base/util.hpp"
#include "visual/clip_index.hpp"

namespace ai {

namespace {

using json = nlohmann::json;
using BuildResult = std::expected<uint64_t, std::string>;

// The items to embed, in the catalog's order.
constexpr const char* kMissingSql =
    "SELECT id FROM assets WHERE thumb_status = 'done' AND deleted_at IS NULL "
    "AND (COALESCE(title, '') <> '' OR COALESCE(description, '') <> '') "
    "AND NOT EXISTS (SELECT 1 FROM embeddings e WHERE e.asset_id = assets.id)";

// The first `n` Unicode scalar values of UTF-8 text (stored text is UTF-8).
std::string_view first_chars(std::string_view s, size_t n) {
  size_t i = 0;
  // Each pass takes one lead byte and then its continuation bytes (top bits 10), so the cut never
  // splits a character. "aéb" is four bytes, and n = 2 stops at i = 3; text with fewer than n
  // characters comes back whole.
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

std::string text_or_empty(const sql::Statement& st, int col) {
  return st.column_is_null(col) ? std::string() : st.column_text(col);
}

// The names a query answers in its first column, in database order; unreadable
// rows skipped. Nothing when the query fails.
std::optional<std::vector<std::string>> names(sql::Connection& conn, const char* sql, int64_t id) {
  auto st = conn.prepare(sql);
  if (!st) return std::nullopt;
  st->bind_all(id);
  std::vector<std::string> out;
  while (true) {
    auto row = st->step();
    // A failed step drops the names gathered so far, so a caller never takes a partial list for
    // the full one.
    if (!row) return std::nullopt;
    if (!*row) break;
    if (st->column_is_null(0)) continue;
    out.push_back(st->column_text(0));
  }
  return out;
}

// An empty list gives an empty string, so the caller decides whether the label in front of it is
// still written.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out;
}

// A value that is no object, a missing key and a non-string member all read as empty, so JSON of
// any shape can be queried without throwing.
std::string member_text(const json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One round of the build: every item missing a row when the round begins.
BuildResult build_round(App& app, const DbHandle& db, const fs::path& dir, const net::Client& client) {
  // Read again for each round, so a changed setting applies from the next round on.
  auto config = load_config(config_file(dir));
  if (!config) return std::unexpected(config.error());

  std::vector<int64_t> ids;
  {
    auto conn = db->lock();
    auto st = conn->prepare(kMissingSql);
    if (!st) return std::unexpected(st.error());
    while (true) {
      auto row = st->step();
      // A failed step ends the list like its last row does; items not reached still have no row,
      // and a later round selects them.
      if (!row || !*row) break;
      ids.push_back(st->column_int64(0));
    }
  }
  if (ids.empty()) return 0;
  const uint64_t total = ids.size();
  (void)app.emit("ai-progress", json{{"done", 0}, {"total", total}});

  const int64_t now = std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // `walked` counts items looked at and `embedded` texts sent: an item for which embedding_text
  // answers nothing moves only the first, so the returned count can be below `total`.
  uint64_t walked = 0;
  uint64_t embedded = 0;
  size_t next = 0;
  while (next < ids.size()) {
    // The texts of one batch only: composing a whole large library's texts in
    // one hold of the catalog lock kept edits waiting for seconds.
    std::vector<int64_t> batch_ids;
    std::vector<std::string> texts;
    size_t taken = 0;
    {
      auto conn = db->lock();
      // The limit is on texts, not ids, so items without a text don't shrink the request. Both
      // vectors grow together, which lets answer i be matched to batch_ids[i] below.
      while (next < ids.size() && texts.size() < kEmbedBatch) {
        ++taken;
        const int64_t id = ids[next++];
        if (auto text = embedding_text(*conn, id)) {
          batch_ids.push_back(id);
          texts.push_back(std::move(*text));
        }
      }
    }
    walked += taken;
    if (texts.empty()) continue;
    // The catalog lock is not held here, so other users of the catalog don't wait for the network.
    auto vectors = embed_batch(client, *config, texts);
    // An error ends the round, but the rows of earlier batches stay, so the next round asks only
    // for what is still missing.
    if (!vectors) return std::unexpected(vectors.error());
    {
      auto conn = db->lock();
      // Bounded by both sizes: a short answer leaves the last items without a row for a later
      // round, and surplus vectors are ignored.
      for (size_t i = 0; i < vectors->size() && i < batch_ids.size(); ++i) {
        auto st = conn->prepare(
            "INSERT OR REPLACE INTO embeddings (asset_id, vector, model, updated_at) VALUES (?1, ?2, ?3, ?4)");
        if (!st) continue;
        st->bind_all(batch_ids[i], vector_to_blob((*vectors)[i]), kEmbeddingModel, now);
        (void)st->run();
      }
    }
    // Reported after the inserts, not before: a query reads the journal first and the rows second,
    // so an id noted too early could be consumed while its row was still absent. An id whose
    // insert failed does no harm, since the query looks the row up again.
    embeddings_written(db, std::span<const int64_t>(batch_ids.data(), std::min(vectors->size(), batch_ids.size())));
    embedded += texts.size();
    (void)app.emit("ai-progress", json{{"done", walked}, {"total", total}});
  }
  return embedded;
}

// One build per catalog at a time. A caller that finds one running asks for one
// more round and shares that round's answer: a burst of automatic curations then
// costs one extra pass instead of one pass each over the same items.
struct Gate {
  // Guards all the fields below; run_rounds lets go of it while a round is working, which is when
  // other callers get in.
  std::mutex mutex;
  std::condition_variable finished_one;
  bool running = false;
  bool again = false;
  // Number of the latest round begun; it is ahead of `finished` by one while a round works and
  // equal to it otherwise.
  uint64_t started = 0;
  uint64_t finished = 0;
  std::map<uint64_t, BuildResult> results;  // of the last few rounds
};

// Rounds whose answers are kept for callers that have not woken yet.
constexpr uint64_t kKeptRounds = 16;

Gate& gate_of(const db::Db* db) {
  static std::mutex mutex;
  static auto* gates = new std::map<const db::Db*, std::unique_ptr<Gate>>();  // lives with the process
  // Held for the lookup only. Gates are never removed, so the returned reference stays valid after
  // the lock is gone.
  std::lock_guard lock(mutex);
  auto& g = (*gates)[db];
  if (!g) g = std::make_unique<Gate>();
  return *g;
}

// Runs rounds until nobody asks for another; answers the first round's result.
BuildResult run_rounds(Gate& g, std::unique_lock<std::mutex>& lock, App& app, const DbHandle& db, const fs::path& dir,
                       const net::Client& client) {
  // REQUIRES: `lock` holds g.mutex and no build is running. It is held again on return.
  g.running = true;
  std::optional<BuildResult> first;
  while (true) {
    const uint64_t round = ++g.started;
    // Cleared before the mutex is released, so a request that arrives during this round sets it
    // again and is seen at the end of the loop.
    g.again = false;
    lock.unlock();
    BuildResult r;
    // An exception that escaped here would leave `running` set and the waiting callers asleep, so
    // it becomes the round's error instead.
    try {
      r = build_round(app, db, dir, client);
    } catch (const std::exception& e) {
      r = std::unexpected(std::string(e.what()));
    }
    lock.lock();
    g.finished = round;
    // Stored before the waiters are woken, as they look their round up here. The loop below keeps
    // 16 answers: after round 17, round 1 goes (1 + 16 <= 17) and rounds 2 to 17 stay.
    g.results[round] = r;
    while (!g.results.empty() && g.results.begin()->first + kKeptRounds <= round) g.results.erase(g.results.begin());
    g.finished_one.notify_all();
    if (!first) first = std::move(r);
    if (!g.again) break;
  }
  // Set under the same hold of the mutex that found `again` false, so no request can slip in
  // between and be left without a round.
  g.running = false;
  return std::move(*first);
}

}  // namespace

// Sends all texts in one request and returns the vectors in the order of the reply. Transport
// errors, a status outside 200 to 299 and a malformed body all come back as the error string.
std::expected<std::vector<std::vector<float>>, std::string> embed_batch(const net::Client& client,
                                                                       const AiConfig& config,
                                                                       const std::vector<std::string>& texts) {
  nlohmann::ordered_json body;
  body["input"] = texts;
  body["model"] = kEmbeddingModel;
  net::Request request;
  request.url = config.base_url + "/embeddings";
  request.method = "POST";
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + config.api_key}};
  // With `replace`, invalid UTF-8 in a text is sent as U+FFFD; the default handler would throw.
  request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  auto sent = net::send(client, std::move(request));
  if (!sent) return std::unexpected(sent.error());
  const int status = sent->status();
  if (status < 200 || status > 299)
    return std::unexpected(fmt::format("HTTP {} {}", status, util::http_reason_phrase(long(status))));
  auto text = net::read_bounded(std::move(*sent), net::kJsonAnswerCap);
  if (!text) return std::unexpected(text.error());
  json reply;
  try {
    reply = json::parse(*text);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  auto data = reply.is_object() ? reply.find("data") : reply.end();
  if (!reply.is_object() || data == reply.end() || !data->is_array())
    return std::unexpected(std::string("bad embeddings response"));
  std::vector<std::vector<float>> out;
  out.reserve(data->size());
  // One malformed element fails the whole batch: skipping it would shift the later vectors onto
  // the wrong items.
  for (const json& element : *data) {
    auto embedding = element.is_object() ? element.find("embedding") : element.end();
    if (!element.is_object() || embedding == element.end() || !embedding->is_array())
      return std::unexpected(std::string("bad embedding"));
    std::vector<float> vec;
    vec.reserve(embedding->size());
    for (const json& x : *embedding)
      if (x.is_number()) vec.push_back(x.get<float>());
    out.push_back(std::move(vec));
  }
  return out;
}

std::expected<std::vector<float>, std::string> embed_query(const net::Client& client, const fs::path& dir,
                                                           std::string_view query) {
  auto config = load_config(config_file(dir));
  if (!config) return std::unexpected(config.error());
  auto vectors = embed_batch(client, *config, {std::string(query)});
  if (!vectors) return std::unexpected(vectors.error());
  if (vectors->empty()) return std::unexpected(std::string("empty embedding"));
  return std::move(vectors->back());
}

std::expected<std::vector<float>, std::string> embed_query(const fs::path& dir, std::string_view query) {
  return embed_query(net::ai(), dir, query);
}

// Composes the text line by line. An unreadable asset row or a failed tag query gives nothing, so
// the item gets no row and is tried again in a later build; a failure in the collections, source
// or chapters only leaves that line out.
std::optional<std::string> embedding_text(sql::Connection& conn, int64_t id) {
  std::string text;
  std::string ocr;
  bool has_ocr = false;
  {
    auto st = conn.prepare("SELECT name, title, description, ocr_text FROM assets WHERE id = ?1");
    if (!st) return std::nullopt;
    st->bind_all(id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    // Title and description come before the name. Title "Fox", no description and name "a.jpg"
    // give "Fox", an empty line, "a.jpg".
    text = text_or_empty(*st, 1) + "\n" + text_or_empty(*st, 2) + "\n" + text_or_empty(*st, 0);
    has_ocr = !st->column_is_null(3);
    if (has_ocr) ocr = st->column_text(3);
  }
  auto tags = names(conn, "SELECT t.name FROM tags t JOIN asset_tags at ON at.tag_id = t.id WHERE at.asset_id = ?1", id);
  if (!tags) return std::nullopt;
  text += "\ntags: " + joined(*tags);
  // OCR text of nothing but white space adds no line; longer text is cut by characters, not bytes.
  if (has_ocr && !util::trim_space(ocr).empty()) text += "\ntext: " + std::string(first_chars(ocr, kOcrChars));
  auto collections =
      names(conn, "SELECT f.name FROM folders f JOIN asset_folders af ON af.folder_id = f.id WHERE af.asset_id = ?1", id);
  if (collections && !collections->empty()) text += "\ncollections: " + joined(*collections);
  if (auto st = conn.prepare("SELECT site_name, author, exif FROM assets WHERE id = ?1")) {
    st->bind_all(id);
    if (auto row = st->step(); row && *row) {
      const std::string site = text_or_empty(*st, 0), author = text_or_empty(*st, 1), exif = text_or_empty(*st, 2);
      if (!site.empty() || !author.empty()) text += "\nsource: " + site + " " + author;
      // Parsing without exceptions: an empty or broken `exif` gives a discarded value and the
      // camera line is skipped.
      json facts = json::parse(exif, nullptr, false);
      if (!facts.is_discarded()) {
        const std::string camera =
            member_text(facts, "make") + " " + member_text(facts, "model") + " " + member_text(facts, "lens");
        std::string_view shot = util::trim_space(camera);
        // With no member present, `camera` is just the two joining spaces and trims to nothing; a
        // remainder of one or two bytes is left out as well.
        if (shot.size() > 2) text += "\nshot on: " + std::string(shot);
      }
    }
  }
  auto chapters = names(conn, "SELECT label FROM markers WHERE asset_id = ?1 AND label <> '' ORDER BY t", id);
  if (chapters && !chapters->empty()) text += "\nchapters: " + joined(*chapters);
  std::string_view whole = util::trim_space(text);
  if (whole.empty()) return std::nullopt;
  return std::string(whole);
}

BuildResult build_missing_embeddings_with(App& app, const DbHandle& db, const fs::path& dir,
                                          const net::Client& client) {
  Gate& g = gate_of(db.get());
  std::unique_lock lock(g.mutex);
  if (!g.running) return run_rounds(g, lock, app, db, dir, client);
  // The running round may have selected its items before ours qualified.
  g.again = true;
  // If round 4 is running, `started` is 4 and the caller waits for round 5. Everyone who arrives
  // during round 4 computes the same number and shares that answer.
  const uint64_t mine = g.started + 1;
  // The wait releases the mutex, which the running thread needs to publish. The test is >= because
  // later rounds may finish before this caller wakes.
  g.finished_one.wait(lock, [&] { return g.finished >= mine; });
  auto it = g.results.find(mine);
  // When its own answer has been dropped, the caller gets the newest. The map can't be empty here,
  // as a round has finished.
  return it != g.results.end() ? it->second : g.results.rbegin()->second;
}

BuildResult build_missing_embeddings(App& app, const DbHandle& db, const fs::path& dir) {
  return build_missing_embeddings_with(app, db, dir, net::ai());
}

// Does not wait for a running build: it leaves a request for one more round and returns. With none
// running, the rounds run on the calling thread, and their result is discarded.
void refresh_embeddings(App& app, const DbHandle& db, const fs::path& dir) {
  Gate& g = gate_of(db.get());
  std::unique_lock lock(g.mutex);
  if (g.running) {
    g.again = true;
    return;
  }
  (void)run_rounds(g, lock, app, db, dir, net::ai());
}

std::expected<uint64_t, std::string> build_embeddings(App& app, AppState& state) {
  return build_missing_embeddings(app, state.db, state.config);
}

// Stored vectors have one layout in the catalog, whichever index wrote them.
std::vector<float> vector_from_blob(std::span<const uint8_t> blob) { return clip::vector_from_blob(blob); }

std::vector<uint8_t> vector_to_blob(std::span<const float> vec) { return clip::vector_to_blob(vec); }

}  // namespace ai
