// The AI service: its settings (`ai.json` in the configuration folder, the key
// in the keyring), the chat framing every request to the OpenAI-compatible API
// shares, the usage ledger and the curation report, collection suggestions and
// the curation of items by a vision model.
//
//   auto config = ai::load_config(state.config / "ai.json");   // every AI operation
//   if (!config) return std::unexpected(config.error());       // "AI key not configured (see Settings)."
//   auto reply = ai::post_chat(net::ai(), *config, ai::chat_body("Hi", 5, config->model));
//
// Nothing is cached: `ai.json` and the keyring are read at every use, so a saved
// change applies to the next request. No function here holds the catalog lock
// across a request; each says which lock it takes. Failures are the sentences
// shown to the user, or the HTTP client's, JSON reader's or database's own text.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "web/net.hpp"

namespace ai {

namespace fs = std::filesystem;

inline constexpr std::string_view kDefaultModel = "gpt-4o-mini";
// The keyring item holding the key (shared with nothing else).
inline constexpr std::string_view kKeyService = "Corvane AI";
inline constexpr std::string_view kKeyAccount = "api_key";
inline constexpr std::string_view kNoKey = "AI key not configured (see Settings).";

struct AiConfig {
  std::string api_key;
  std::string base_url;
  std::string model;
  bool automatic = false;  // `auto` in ai.json: curate every new item
};

// The public OpenAI API root ("https://api.openai.com/v1"); a fresh text each call.
std::string default_base();

// `ai.json` in the configuration folder.
fs::path config_file(const fs::path& config_dir);

// The one reader every AI operation uses. Errors: "AI key not configured (see
// Settings)." (file missing, unreadable or not UTF-8; effective key blank) and
// "invalid ai.json: {reason}" (not JSON, not an object, `model` missing, a
// member of the wrong type, a member given twice). Values come back untrimmed;
// a missing `base_url` is the default base. The keyring's key wins over a key an
// earlier version left in the file; an unreadable keyring counts as no item.
std::expected<AiConfig, std::string> load_config(const fs::path& file);

// The settings form's view: never fails; blank or unusable members read as
// their defaults; `api_key` is the effective key.
AiConfig get_ai_config(AppState& state);
nlohmann::ordered_json to_json(const AiConfig& config);

// Trims the values (blank base and model become the defaults), stores the key
// in the keyring (a blank key deletes the item), then replaces `ai.json`
// atomically with mode 0600, its `api_key` always empty. Errors: the system's
// text for the folder or the file; "Could not save the password in the keyring:
// {reason}" with `ai.json` left as it was.
std::expected<void, std::string> save_ai_config(AppState& state, std::string api_key, std::string base_url,
                                                std::string model, bool automatic);

// True exactly when `load_config` succeeds.
bool ai_config_present(AppState& state);

// One short chat request with the typed values (nothing is stored); the answer
// is "Connected. {model} answered in {s.s} s." or one of the error sentences of
// the settings page ("Paste your API key first.", "Could not reach {base}. ...",
// "{base} did not answer in time.", "The answer is not the OpenAI format this
// API expects.", "{head} HTTP {code}: {detail}"). Blocks on the network.
std::expected<std::string, std::string> test_connection(const net::Client& client, std::string api_key,
                                                        std::string base_url, std::string model);
std::expected<std::string, std::string> ai_test_connection(std::string api_key, std::string base_url, std::string model);

// --- the chat framing -----------------------------------------------------------

// The chat body: `max_completion_tokens`, one user message with `content` (a
// text or a list of parts) and `model`, keys sorted at every level, compact.
std::string chat_body(const nlohmann::json& content, int max_tokens, std::string_view model);

// POSTs `body` to `{base_url}/chat/completions` (the base exactly as stored) with
// the bearer key, and answers the reply's JSON. Errors: the client's transport
// text; "HTTP {code} {reason}" for a status outside 2xx (body unread); the
// decoder's text for a body that is not JSON.
std::expected<nlohmann::json, std::string> post_chat(const net::Client& client, const AiConfig& config,
                                                     const std::string& body);

// The same, saying what failed: a transport failure, a refused status, or an
// answer that is not JSON (neither of the other two).
struct ChatFailure {
  std::string text;
  bool transport = false;
  int status = 0;  // the refused status, 0 otherwise
};
std::expected<nlohmann::json, ChatFailure> post_chat_detailed(const net::Client& client, const AiConfig& config,
                                                              const std::string& body);

// `choices[0].message.content` when it is a text, else "".
std::string answer_text(const nlohmann::json& reply);

// Trims, drops leading "```json" and "```" fences and trailing "```" fences, trims again.
std::string cut_fences(std::string_view answer);

// Parses JSON that must be one value with nothing but white space after it and
// no object holding a member twice. Error: the reader's description.
std::expected<nlohmann::json, std::string> parse_strict(std::string_view text);

// --- the usage ledger and the curation report -----------------------------------

// Adds one chat request to the catalog's `ai_usage` row. Takes the catalog lock
// itself (REQUIRES: not held). Failures are dropped.
void record_usage(const DbHandle& db, std::string_view model, int64_t prompt_tokens, int64_t completion_tokens);

struct AiUsage {
  int64_t calls = 0;
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  std::optional<std::string> model;
  std::optional<double> usd;
};
// Price in US dollars of a million (prompt, completion) tokens for `model`, if known.
std::optional<std::pair<double, double>> price_of(std::string_view model);
AiUsage ai_usage(AppState& state);
nlohmann::ordered_json to_json(const AiUsage& usage);

struct CuratorReport {
  int64_t total = 0;
  int64_t to_catalog = 0;
  int64_t untagged = 0;
  int64_t untitled = 0;
  int64_t indexed = 0;
  bool key_present = false;
  bool automatic = false;
};
// Reads the settings first, then counts under one hold of the catalog lock.
CuratorReport curator_report(AppState& state);
nlohmann::ordered_json to_json(const CuratorReport& report);

// --- collection suggestions -----------------------------------------------------

struct Suggestion {
  std::string name;
  std::string description;
  std::vector<std::string> tags;
  int64_t items = 0;
};
nlohmann::ordered_json to_json(const Suggestion& s);

// The prompt for the library's collection names and (tag, count) pairs.
std::string suggestion_prompt(const std::vector<std::string>& collections,
                              const std::vector<std::pair<std::string, int64_t>>& tags);

// Asks the model for up to four new collections. Errors: the settings' text,
// the database's text, the framing's texts, "parse: {reason}". No tagged item:
// the empty list, no request.
std::expected<std::vector<Suggestion>, std::string> suggest(AppState& state, const net::Client& client);
std::expected<std::vector<Suggestion>, std::string> curator_suggest(AppState& state);

// Creates (or reuses by exact name) the collection and adds every item carrying
// one of `tags`; answers how many memberships were added. The new collection
// gets its uid, and its file and its new members' files are written. Errors:
// "Empty suggestion." (blank name or no tags), the database's text.
std::expected<uint64_t, std::string> apply_suggestion(AppState& state, std::string name, std::vector<std::string> tags);

// --- item curation --------------------------------------------------------------

struct AiResult {
  std::string title;
  std::string description;
  std::vector<std::string> tags;
  std::string category;
  std::string text;
};
// Every member optional; a duplicate or a member of the wrong type (null too)
// fails with the reader's description.
std::expected<AiResult, std::string> parse_result(std::string_view text);

struct Collection {
  int64_t id = 0;
  std::string name;
};

// The request's picture: the grid thumbnail fitted into 512 x 512 (enlarged
// too), as base64 of a JPEG at quality 75. Error: the image library's text.
std::expected<std::string, std::string> thumb_b64(const fs::path& thumbs_dir, std::string_view hash);

// The prompt with the collections' names offered as categories.
std::string curation_prompt(const std::vector<Collection>& collections);

// One vision request; records the reply's token usage when `db` is given
// (before the answer is parsed). Errors as `post_chat`, then "parse: {reason}".
std::expected<AiResult, std::string> call_vision(const net::Client& client, const AiConfig& config, const DbHandle* db,
                                                 const std::string& picture_b64, const std::string& prompt);

// Writes the answer into the item under one hold of the catalog lock (taken
// here) and rewrites its metadata file. Statement failures are skipped.
void apply(const DbHandle& db, int64_t id, const AiResult& result, const std::vector<Collection>& collections,
           bool overwrite_descriptions, const fs::path& vault);

// Curates the items of `scope` ("all", "untitled", "untagged", "ids:1,2", else
// the items never cataloged), 4 at a time; answers how many were selected.
std::expected<uint64_t, std::string> curate_with(App& app, AppState& state, const net::Client& client,
                                                 std::string scope);
std::expected<uint64_t, std::string> curate(App& app, AppState& state, std::string scope);

// When the curator add-on is on, queues the automatic curation of a new item
// and returns at once. At most kAutoInFlight such requests run at a time in the
// whole process; items wait their turn in arrival order.
inline constexpr unsigned kAutoInFlight = 4;
void auto_curate(App& app, int64_t id);

// --- text embeddings ------------------------------------------------------------
//
// One embedding per finished live item with a title or a description, in the
// catalog table `embeddings`: the service's floats as they came, little-endian,
// under the model kEmbeddingModel. Nothing here normalises or checks lengths.

inline constexpr std::string_view kEmbeddingModel = "text-embedding-3-small";
// Texts per embeddings request.
inline constexpr size_t kEmbedBatch = 64;
// Recognised text sent per item, in Unicode scalar values.
inline constexpr size_t kOcrChars = 600;

// One request to `{base_url}/embeddings` with the body {"input":[texts],"model":
// kEmbeddingModel}; the vectors in the order of the reply's `data`, each with the
// numbers of its `embedding` (other elements skipped). Errors: the framing's
// texts as `post_chat`; "bad embeddings response" (no `data` array); "bad
// embedding" (an element without an `embedding` array). Blocks on the network.
std::expected<std::vector<std::vector<float>>, std::string> embed_batch(const net::Client& client,
                                                                       const AiConfig& config,
                                                                       const std::vector<std::string>& texts);

// The phrase (sent unchanged) as one vector with the settings of `dir`/ai.json:
// the reply's last vector. Errors: `load_config`'s, `embed_batch`'s, "empty
// embedding". Blocks on the network.
std::expected<std::vector<float>, std::string> embed_query(const net::Client& client, const fs::path& dir,
                                                           std::string_view query);
std::expected<std::vector<float>, std::string> embed_query(const fs::path& dir, std::string_view query);

// The text an item is embedded by: title, description, name and "tags: ..."
// lines, then "text: " (the first kOcrChars of the recognised text),
// "collections: ", "source: ", "shot on: " and "chapters: " lines when they
// have content, trimmed. Nothing when the item or its tags cannot be read.
// REQUIRES: `conn` is the locked catalog connection.
std::optional<std::string> embedding_text(sql::Connection& conn, int64_t id);

// Embeds the finished live items with a title or description and no row yet,
// kEmbedBatch texts per request, and writes a row per returned vector (a failed
// insert is skipped). Emits "ai-progress" {done, total} before the first request
// and after each batch; answers how many items it set out to embed (0 with no
// event when none). Errors: `load_config`'s text (before the catalog is read),
// the database's text, the first failing request's text (earlier rows stay).
// Takes the catalog lock per batch, never across a request. One build runs per
// catalog at a time: a call during a build makes it go round once more and waits
// for that round, whose answer it shares. Blocks.
std::expected<uint64_t, std::string> build_missing_embeddings_with(App& app, const DbHandle& db, const fs::path& dir,
                                                                   const net::Client& client);
std::expected<uint64_t, std::string> build_missing_embeddings(App& app, const DbHandle& db, const fs::path& dir);

// The follow-up of a curation: the build when none runs (on this thread, its
// answer dropped), else one more round of the running build; never waits for
// another caller's build.
void refresh_embeddings(App& app, const DbHandle& db, const fs::path& dir);

// Tells the ranking's cache that these `embeddings` rows of the catalog behind
// `db` were written (or written again): the build calls it after each batch, and
// so must anything else that writes that table.
void embeddings_written(const DbHandle& db, std::span<const int64_t> ids);

// The command `build_embeddings`: the build with the state's catalog and settings.
std::expected<uint64_t, std::string> build_embeddings(App& app, AppState& state);

// --- ranking by text embeddings ---------------------------------------------------

// The floats of a stored vector: whole groups of 4 bytes, little-endian; 1 to 3
// trailing bytes are ignored.
std::vector<float> vector_from_blob(std::span<const uint8_t> blob);
std::vector<uint8_t> vector_to_blob(std::span<const float> vec);

// The items whose text embedding is nearest `query` by cosine (taken over the
// shorter of the two lengths; 0 when either part is all zeros), best first, equal
// scores in `asset_id` order. Only finished items out of the trash count, and
// never `exclude`. Kept: the scores at or above the larger of 0.82 x the best and
// 0.18, at most `limit`; when fewer than 8 pass, the first min(limit, 8) instead.
// Reads through the reader connection, never the writer's lock: the first call
// scores the table in one pass and starts reading it into a cache of decoded
// vectors on a thread of its own; later calls use the cache, refreshed from the
// rows written since (`embeddings_written`) and, when the catalog changed, the
// list of live items. Errors: the database's text.
std::expected<std::vector<int64_t>, std::string> rank_by_similarity(AppState& state, std::span<const float> query,
                                                                    std::optional<int64_t> exclude, size_t limit);

}  // namespace ai
