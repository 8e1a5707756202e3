// Item curation: a vision model looks at an item's grid thumbnail and writes its
// title, description, tags, collection and visible text. On demand (`curate`,
// four items at a time) and automatically for each new item (`auto_curate`,
// four requests at a time in the whole process).
#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <vips/vips8>

#include "ai/ai.hpp"
#include "app/addons.hpp"
#include "base/base64.hpp"
#include "base/logger.hpp"
#include "base/util.hpp"
#include "library/browse_filter.hpp"
#include "media/thumbs.hpp"
#include "store/sidecar.hpp"

namespace ai {

namespace {

using json = nlohmann::json;

// The limit covers the whole JSON answer. One cut short by it no longer parses and ends as a
// "parse: " failure.
constexpr int kVisionTokens = 800;
// The picture sent: enough for a model to read a scene and its text, small
// enough to keep each request to a few tens of kilobytes.
constexpr int kPictureSide = 512;
constexpr int kPictureQuality = 75;
// Items of one run in flight at once.
constexpr unsigned kRunInFlight = 4;
// "ai-progress" after every this many items, and after the last.
constexpr uint64_t kProgressEvery = 4;

// A failed vision request, with whether the failure is about the item (its
// picture or its answer) or about the service (transport, key, rate, server):
// only the first kind marks the item as tried.
struct VisionFailure {
  // Shown to the user only through `call_vision`, which drops the flag; `curate_item` does the
  // opposite and reads the flag alone.
  std::string text;
  bool about_item = true;
};

// Sends the request, records its usage, then parses the answer. With `db` given the caller must
// not hold the catalog lock, because `record_usage` takes it.
std::expected<AiResult, VisionFailure> vision(const net::Client& client, const AiConfig& config, const DbHandle* db,
                                              const std::string& picture_b64, const std::string& prompt) {
  json parts = json::array();
  // A braced list of pairs that each start with a string becomes a JSON object, so this is one
  // part with the members `type` and `text`.
  parts.push_back({{"type", "text"}, {"text", prompt}});
  parts.push_back({{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64," + picture_b64}}}});
  auto reply = post_chat_detailed(client, config, chat_body(parts, kVisionTokens, config.model));
  if (!reply) {
    // A refused key, a rate limit or a server down says nothing about the item:
    // it stays to catalog for the next try.
    const int st = reply.error().status;
    // A 503 or 429 leaves the item for another run. A 400, an answer over the size cap or a reply
    // that is not JSON counts against the item, which is then marked as tried.
    const bool service = reply.error().transport || st == 401 || st == 403 || st == 429 || st >= 500;
    return std::unexpected(VisionFailure{std::move(reply.error().text), !service});
  }
  // A reply without usable `usage` figures is still recorded, with zero tokens, so the request
  // itself is counted.
  if (db) {
    int64_t prompt_tokens = 0, completion_tokens = 0;
    if (reply->is_object())
      if (auto u = reply->find("usage"); u != reply->end() && u->is_object()) {
        auto read = [&](const char* name) -> int64_t {
          auto it = u->find(name);
          if (it == u->end() || !it->is_number_integer()) return 0;
          // An unsigned value above INT64_MAX would not survive the conversion below, so it is
          // read as 0.
          if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return 0;
          return it->get<int64_t>();
        };
        prompt_tokens = read("prompt_tokens");
        completion_tokens = read("completion_tokens");
      }
    record_usage(*db, config.model, prompt_tokens, completion_tokens);
  }
  // A reply without a text gives "" here, which is not valid JSON, so it fails like any other
  // unreadable answer.
  auto result = parse_result(cut_fences(answer_text(*reply)));
  if (!result) return std::unexpected(VisionFailure{"parse: " + result.error(), true});
  return std::move(*result);
}

// A filled `ai_status` takes the item out of the default scope and makes `auto_one` skip it. The
// lock is taken here, so the caller must not hold it. Failures are ignored.
void mark_done(const DbHandle& db, int64_t id) {
  auto conn = db->lock();
  if (auto st = conn->prepare("UPDATE assets SET ai_status = 'done' WHERE id = ?1")) {
    st->bind_all(id);
    (void)st->run();
  }
}

// Sends the title and tags as the model wrote them, before the trimming and lower-casing that
// `apply` does for the catalog.
void emit_item(App& app, int64_t id, const AiResult& r) {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["title"] = r.title;
  j["tags"] = r.tags;
  (void)app.emit("curator-item", json(j));
}

void emit_progress(App& app, uint64_t done, uint64_t total) {
  (void)app.emit("ai-progress", json{{"done", done}, {"total", total}});
}

std::expected<std::vector<Collection>, std::string> load_collections(sql::Connection& conn) {
  auto st = conn.prepare("SELECT id, name FROM folders");
  if (!st) return std::unexpected(st.error());
  std::vector<Collection> out;
  while (auto row = st->step()) {
    if (!*row) break;
    // A NULL name can neither be offered in the prompt nor matched with a category.
    if (st->column_is_null(1)) continue;
    out.push_back({st->column_int64(0), st->column_text(1)});
  }
  return out;
}

struct Scope {
  // Goes into the statement as SQL text without binding, so it may be built only from fixed text
  // and parsed integers.
  std::string condition;
  // Set for "all" alone, where existing descriptions are replaced too.
  bool overwrite = false;
};

// "ids:3, x,+7" becomes "id IN (3, 7)": pieces that are not whole numbers are dropped without an
// error.
Scope resolve(std::string_view scope) {
  if (scope == "all") return {"1 = 1", true};
  if (scope == "untitled") return {"COALESCE(title, '') = ''"};
  if (scope == "untagged") return {"NOT EXISTS (SELECT 1 FROM asset_tags t WHERE t.asset_id = assets.id)"};
  if (scope.starts_with("ids:")) {
    // Only parsed integers reach the statement.
    std::string ids;
    std::string_view rest = scope.substr(4);
    while (true) {
      size_t comma = rest.find(',');
      std::string_view piece = util::trim_space(rest.substr(0, comma));
      // `from_chars` accepts a minus sign but no plus sign.
      if (piece.starts_with('+')) piece.remove_prefix(1);
      int64_t id = 0;
      auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), id);
      // Comparing `end` refuses a piece like "12abc", and `ec` refuses a number too large for 64
      // bits.
      if (!piece.empty() && ec == std::errc() && end == piece.data() + piece.size())
        ids += fmt::format("{}{}", ids.empty() ? "" : ", ", id);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    // With no usable id the condition still restricts the rows; an empty "IN ()" or no condition
    // would not do that reliably.
    return {ids.empty() ? "id = 0" : fmt::format("id IN ({})", ids)};
  }
  // Any other word, a misspelled scope included, lands here: items not yet tried that have no
  // description.
  return {"COALESCE(ai_status, '') = '' AND COALESCE(description, '') = ''"};
}

// Everything one item of a run or one automatic curation needs.
struct Job {
  // The members are references, `overwrite` aside, so what they refer to must outlive the work.
  // `curate_with` joins its threads before its locals go, and `auto_one` uses the job on its own
  // thread.
  App& app;
  const DbHandle& db;
  const net::Client& client;
  const AiConfig& config;
  const std::vector<Collection>& collections;
  const std::string& prompt;
  const fs::path& thumbs;
  bool overwrite = false;
};

void curate_item(const Job& job, int64_t id, const std::string& hash) {
  // Stays true when the thumbnail cannot be read or decoded, so such an item is marked and not
  // picked again by the default scope.
  bool tried = true;
  if (auto picture = thumb_b64(job.thumbs, hash)) {
    auto result = vision(job.client, job.config, &job.db, *picture, job.prompt);
    if (result) {
      // Both callers build `thumbs` as the library root plus "thumbs", so its parent is the root
      // that `apply` needs.
      apply(job.db, id, *result, job.collections, job.overwrite, job.thumbs.parent_path());
      emit_item(job.app, id, *result);
    } else {
      tried = result.error().about_item;
    }
  }
  // `apply` has released the catalog lock by now, and `mark_done` takes it again.
  if (tried) mark_done(job.db, id);
}

// --- automatic curation -------------------------------------------------------

struct Queued {
  // A plain pointer, so the application must outlive the queue's entries; the shared `state` is
  // kept alive by the entry itself.
  App* app;
  std::shared_ptr<AppState> state;
  int64_t id;
};

struct AutoQueue {
  // Guards the three members below it, `items`, `workers` and `idle`.
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Queued> items;
  // Never lowered, because `auto_worker` loops for the life of the process.
  unsigned workers = 0;
  unsigned idle = 0;
};

AutoQueue& auto_queue() {
  static auto* q = new AutoQueue();  // lives as long as the process and its workers
  return *q;
}

// The settings are read when the item's turn comes, not when it was queued, so turning `auto` off
// also skips items still waiting.
void auto_one(App& app, const std::shared_ptr<AppState>& state, int64_t id) {
  auto config = load_config(config_file(state->config));
  if (!config || !config->automatic) return;
  std::string hash;
  std::vector<Collection> collections;
  {
    // The lock is held for this block only: the request must not run under it, and `curate_item`
    // takes it again for its own writes.
    auto conn = state->db->lock();
    // No row comes back for an item that is gone or was marked while it waited, and the work ends
    // there.
    auto st = conn->prepare("SELECT hash FROM assets WHERE id = ?1 AND COALESCE(ai_status, '') = ''");
    if (!st) return;
    st->bind_all(id);
    auto row = st->step();
    if (!row || !*row) return;
    hash = st->column_text(0);
    auto got = load_collections(*conn);
    if (!got) return;
    collections = std::move(*got);
  }
  const std::string prompt = curation_prompt(collections);
  const fs::path thumbs = state->root / "thumbs";
  Job job{app, state->db, net::ai(), *config, collections, prompt, thumbs, false};
  curate_item(job, id, hash);
  // Runs on this worker, so it may build embeddings before it takes the next item.
  refresh_embeddings(app, state->db, state->config);
}

void auto_worker() {
  AutoQueue& q = auto_queue();
  while (true) {
    Queued next;
    {
      std::unique_lock lock(q.mutex);
      // `idle` changes only under the mutex, which lets `auto_curate` decide reliably between
      // waking a worker and starting one.
      ++q.idle;
      // The condition is checked before sleeping, so a worker that starts with items already
      // queued takes one at once.
      q.wake.wait(lock, [&] { return !q.items.empty(); });
      --q.idle;
      next = q.items.front();
      q.items.pop_front();
    }
    // The mutex is free again here. An exception leaving a detached thread would end the process,
    // so it is logged and the worker goes on.
    try {
      auto_one(*next.app, next.state, next.id);
    } catch (const std::exception& e) {
      logger::warn("Corvane::ai", "automatic curation of item {} failed: {}", next.id, e.what());
    }
  }
}

}  // namespace

// Members with other names are ignored and absent ones stay empty, so "{}" is a valid result that
// changes nothing in `apply`.
std::expected<AiResult, std::string> parse_result(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return std::unexpected(fmt::format("expected an object, found {}", parsed->type_name()));
  AiResult r;
  for (const auto& [key, value] : parsed->items()) {
    // Picks the string to fill; null stands for `tags`, handled below, and for unknown names.
    std::string* field = key == "title"         ? &r.title
                         : key == "description" ? &r.description
                         : key == "category"    ? &r.category
                         : key == "text"        ? &r.text
                                                : nullptr;
    if (field) {
      if (!value.is_string()) return std::unexpected(fmt::format("`{}`: expected a string, found {}", key, value.type_name()));
      *field = value.get<std::string>();
    } else if (key == "tags") {
      if (!value.is_array()) return std::unexpected(fmt::format("`tags`: expected a list, found {}", value.type_name()));
      for (const json& t : value) {
        if (!t.is_string()) return std::unexpected(fmt::format("`tags`: expected strings, found {}", t.type_name()));
        r.tags.push_back(t.get<std::string>());
      }
    }
  }
  return r;
}

std::expected<std::string, std::string> thumb_b64(const fs::path& thumbs_dir, std::string_view hash) {
  thumbs::init_vips();
  const fs::path file = thumbs_dir / fmt::format("{}_grid.jpg", hash);
  auto bytes = thumbs::read_regular_file(file);
  if (!bytes) return std::unexpected(bytes.error());
  try {
    vips::VImage img = vips::VImage::new_from_buffer(bytes->data(), bytes->size(), "");
    // The smaller ratio makes both sides fit and keeps the proportions: 1024 x 768 gives min(0.5,
    // 0.67) = 0.5, so 512 x 384; 256 x 128 gives min(2, 4) = 2, so 512 x 256.
    const double scale = std::min(double(kPictureSide) / img.width(), double(kPictureSide) / img.height());
    // Linear, as the service's own downscaling does; enlarging small pictures
    // too gives the model the same size to look at whatever the thumbnail's.
    img = img.resize(scale, vips::VImage::option()->set("vscale", scale)->set("kernel", VIPS_KERNEL_LINEAR));
    // JPEG has no transparency, so the alpha band is blended into the background first.
    if (img.has_alpha()) img = img.flatten();
    img = img.colourspace(VIPS_INTERPRETATION_sRGB).cast(VIPS_FORMAT_UCHAR);
    if (img.bands() > 3) img = img.extract_band(0, vips::VImage::option()->set("n", 3));
    void* out = nullptr;
    size_t size = 0;
    img.write_to_buffer(".jpg", &out, &size, vips::VImage::option()->set("Q", kPictureQuality)->set("strip", true));
    std::string jpeg(static_cast<const char*>(out), size);
    // The buffer was allocated by libvips and belongs to the caller; `jpeg` already holds a copy.
    g_free(out);
    return base64::encode(jpeg);
  } catch (const vips::VError& e) {
    return std::unexpected(std::string(util::trim_space(e.what())));
  }
}

std::string curation_prompt(const std::vector<Collection>& collections) {
  std::string names;
  // Gives "A, B" for two collections. With none the prompt shows "[]", which leaves "" as the
  // fitting category.
  for (size_t i = 0; i < collections.size(); ++i) names += (i ? ", " : "") + collections[i].name;
  // Doubled braces come out as single ones. The names are passed as an argument, so braces inside
  // a name are not read as format fields.
  return fmt::format(
      "Describe this image for a visual asset manager. Reply ONLY in JSON, in English.\n"
      "Fields: title (short title, max 6 words), description (1 to 2 sentences), tags (3 to 6, lowercase), category "
      "(the most relevant among: [{}], or \"\" if none fits), text (the text visible in the image, otherwise \"\").\n"
      "Strict format: {{\"title\":\"\",\"description\":\"\",\"tags\":[],\"category\":\"\",\"text\":\"\"}}",
      names);
}

std::expected<AiResult, std::string> call_vision(const net::Client& client, const AiConfig& config, const DbHandle* db,
                                                 const std::string& picture_b64, const std::string& prompt) {
  auto r = vision(client, config, db, picture_b64, prompt);
  if (!r) return std::unexpected(std::move(r.error().text));
  return std::move(*r);
}

void apply(const DbHandle& db, int64_t id, const AiResult& result, const std::vector<Collection>& collections,
           bool overwrite_descriptions, const fs::path& vault) {
  // Held until the function returns, so the changes and the metadata file belong to one hold. The
  // caller must not hold it already.
  auto conn = db->lock();
  auto run = [&](std::string_view statement, const auto&... args) {
    auto st = conn->prepare(statement);
    if (!st) return;
    st->bind_all(args...);
    (void)st->run();
  };
  const std::string title(util::trim_space(result.title));
  // A blank value from the model leaves the column alone. A title replaces an existing one in
  // every scope, whereas a description does so only with `overwrite_descriptions`.
  if (!title.empty()) run("UPDATE assets SET title = ?1 WHERE id = ?2", title, id);
  const std::string description(util::trim_space(result.description));
  if (!description.empty())
    run(overwrite_descriptions ? "UPDATE assets SET description = ?1 WHERE id = ?2"
                               : "UPDATE assets SET description = ?1 WHERE id = ?2 AND COALESCE(description, '') = ''",
        description, id);
  const std::string text(util::trim_space(result.text));
  if (!text.empty()) run("UPDATE assets SET ocr_text = ?1 WHERE id = ?2", text, id);
  for (const std::string& raw : result.tags) {
    // Trimmed and lower-cased, " Beach" and "beach" become the same tag.
    const std::string tag = browse::filter::unicode_lower(util::trim_space(raw));
    if (tag.empty()) continue;
    // The tag is created if needed and then linked by looking up its name, which works the same
    // for a new and an existing one. Earlier tags of the item are kept.
    run("INSERT OR IGNORE INTO tags (name) VALUES (?1)", tag);
    run("INSERT OR IGNORE INTO asset_tags (asset_id, tag_id) SELECT ?1, id FROM tags WHERE name = ?2", id, tag);
  }
  // Both sides are lower-cased, so "travel" finds a collection named "Travel". The first match
  // wins, and an unknown category is dropped without creating a collection.
  const std::string category = browse::filter::unicode_lower(util::trim_space(result.category));
  if (!category.empty())
    for (const Collection& c : collections)
      if (browse::filter::unicode_lower(c.name) == category) {
        run("INSERT OR IGNORE INTO asset_folders (asset_id, folder_id) VALUES (?1, ?2)", id, c.id);
        break;
      }
  // Comes last so that the file is written from the values stored above, on the connection still
  // locked here.
  sidecar::touch(*conn, vault, std::span<const int64_t>(&id, 1));
}

std::expected<uint64_t, std::string> curate_with(App& app, AppState& state, const net::Client& client,
                                                 std::string scope) {
  auto config = load_config(config_file(state.config));
  if (!config) return std::unexpected(config.error());
  const fs::path thumbs = state.root / "thumbs";
  const Scope s = resolve(scope);

  std::vector<std::pair<int64_t, std::string>> items;
  {
    // The list is read in full and the lock released before any worker starts, because each item
    // takes the lock for itself.
    auto conn = state.db->lock();
    // The condition follows a bare AND, so one containing OR would need parentheses of its own.
    auto st = conn->prepare(fmt::format(
        "SELECT id, hash FROM assets WHERE thumb_status = 'done' AND deleted_at IS NULL "
        "AND COALESCE(kind, 'image') IN ('image', 'video') AND {}",
        s.condition));
    if (!st) return std::unexpected(st.error());
    while (true) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      items.emplace_back(st->column_int64(0), st->column_text(1));
    }
  }
  std::vector<Collection> collections;
  {
    auto conn = state.db->lock();
    auto got = load_collections(*conn);
    if (!got) return std::unexpected(got.error());
    collections = std::move(*got);
  }
  const uint64_t total = items.size();
  // Leaves before the first event, so an empty selection shows no progress.
  if (total == 0) return 0;
  emit_progress(app, 0, total);

  const std::string prompt = curation_prompt(collections);
  Job job{app, state.db, client, *config, collections, prompt, thumbs, s.overwrite};
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> done{0};
  auto worker = [&] {
    // `next++` hands out each index once across the threads; a worker ends when its index passes
    // the end.
    for (size_t i = next++; i < items.size(); i = next++) {
      curate_item(job, items[i].first, items[i].second);
      // The incremented value is unique to one thread, so the final count is reported once: 10
      // items give events at 4, 8 and 10.
      const uint64_t now = ++done;
      if (now % kProgressEvery == 0 || now == total) emit_progress(app, now, total);
    }
  };
  {
    // Leaving this block joins the threads, which must happen before the locals they refer to are
    // destroyed. The call therefore blocks until the run is over.
    std::vector<std::jthread> running;
    // A run of two items starts two threads, not four.
    for (unsigned k = 0; k < std::min<uint64_t>(kRunInFlight, total); ++k) running.emplace_back(worker);
  }
  return total;
}

std::expected<uint64_t, std::string> curate(App& app, AppState& state, std::string scope) {
  // The thread started below gets copies of the catalog handle and the folder, so it does not
  // depend on `state`; `app` is captured by reference and must outlive it.
  auto total = curate_with(app, state, net::ai(), std::move(scope));
  // Curated items become findable by meaning; the answer does not wait for it.
  if (total && *total > 0)
    std::thread([&app, db = state.db, dir = state.config] { refresh_embeddings(app, db, dir); }).detach();
  return total;
}

void auto_curate(App& app, int64_t id) {
  // Only the add-on switch is checked here; the `auto` setting is left to the worker, which keeps
  // file and keyring reads off the calling thread.
  if (!addons::CURATOR.load()) return;
  auto state = app.state();
  if (!state) return;
  AutoQueue& q = auto_queue();
  std::lock_guard lock(q.mutex);
  q.items.push_back({&app, std::move(state), id});
  // A thread is added only when none is waiting and fewer than four exist. The new one needs no
  // wake-up, since it checks the queue before sleeping.
  if (q.idle == 0 && q.workers < kAutoInFlight) {
    ++q.workers;
    std::thread(auto_worker).detach();
  } else {
    // With all four workers busy nobody hears this; the item stays queued until one of them comes
    // back for it.
    q.wake.notify_one();
  }
}

}  // namespace ai
