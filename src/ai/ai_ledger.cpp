// The usage ledger (one catalog row adding up curation's tokens) with its cost
// estimate, and the curation report the curator desk shows.
#include <algorithm>
#include <fstream>
#include <sstream>

#include "ai/ai.hpp"
#include <fmt/format.h>

#include "base/util.hpp"

namespace ai {

namespace {

// `pattern` must be lower case, because price_of lowers the model name before it searches.
struct Price {
  std::string_view pattern;
  double input;   // US dollars per million prompt tokens
  double output;  // per million completion tokens
};

// First match wins, so the longer names come before their prefixes.
constexpr Price kPrices[] = {
    {"gpt-4o-mini", 0.15, 0.6},
    {"gpt-4o", 2.5, 10},
    {"gpt-4.1-mini", 0.4, 1.6},
    {"gpt-4.1", 2, 8},
};

// The first column of the first row; a statement that fails counts as 0, the same as an empty
// answer.
int64_t count(sql::Connection& conn, std::string_view statement) {
  auto st = conn.prepare(statement);
  if (!st) return 0;
  auto row = st->step();
  if (!row || !*row) return 0;
  return st->column_int64(0);
}

}  // namespace

// Everything is added to the row with id 1. In the update a bare column is the stored value and
// `excluded` the new one: calls of 100 and 20 tokens, then 50 and 10, leave 150, 30 and calls = 2.
// The model is that of the latest call.
void record_usage(const DbHandle& db, std::string_view model, int64_t prompt_tokens, int64_t completion_tokens) {
  auto conn = db->lock();
  auto st = conn->prepare(
      "INSERT INTO ai_usage (id, prompt_tokens, completion_tokens, calls, model, updated_at) "
      "VALUES (1, ?1, ?2, 1, ?3, unixepoch()) "
      "ON CONFLICT(id) DO UPDATE SET prompt_tokens = prompt_tokens + excluded.prompt_tokens, "
      "completion_tokens = completion_tokens + excluded.completion_tokens, calls = calls + 1, "
      "model = excluded.model, updated_at = excluded.updated_at");
  if (!st) return;
  st->bind_all(prompt_tokens, completion_tokens, model);
  (void)st->run();
}

// The pattern may stand anywhere in the name, so " GPT-4o-mini-x" finds 0.15 and 0.6. An unknown
// model has no price, which leaves the cost unset instead of zero.
std::optional<std::pair<double, double>> price_of(std::string_view model) {
  const std::string name = util::ascii_lower(util::trim_space(model));
  for (const Price& p : kPrices)
    if (name.find(p.pattern) != std::string::npos) return std::pair{p.input, p.output};
  return std::nullopt;
}

AiUsage ai_usage(AppState& state) {
  AiUsage usage;
  {
    auto conn = state.db->lock();
    auto st = conn->prepare("SELECT calls, prompt_tokens, completion_tokens, model FROM ai_usage WHERE id = 1");
    if (!st) return {};
    auto row = st->step();
    // Before the first recorded call there is no row, and the default usage is returned.
    if (!row || !*row) return {};
    usage.calls = st->column_int64(0);
    usage.prompt_tokens = st->column_int64(1);
    usage.completion_tokens = st->column_int64(2);
    usage.model = st->column_opt_text(3);
  }
  // The whole sum is priced at the rates of the last model recorded. For gpt-4o, 2,000,000 prompt
  // and 500,000 completion tokens give 2 * 2.5 + 0.5 * 10 = 10 dollars.
  if (usage.model)
    if (auto price = price_of(*usage.model))
      usage.usd = double(usage.prompt_tokens) / 1'000'000.0 * price->first +
                  double(usage.completion_tokens) / 1'000'000.0 * price->second;
  return usage;
}

// An absent model or cost is written as null, so both keys are there in each answer.
nlohmann::ordered_json to_json(const AiUsage& u) {
  nlohmann::ordered_json j;
  j["calls"] = u.calls;
  j["prompt_tokens"] = u.prompt_tokens;
  j["completion_tokens"] = u.completion_tokens;
  j["model"] = u.model ? nlohmann::ordered_json(*u.model) : nlohmann::ordered_json();
  j["usd"] = u.usd ? nlohmann::ordered_json(*u.usd) : nlohmann::ordered_json();
  return j;
}

CuratorReport curator_report(AppState& state) {
  CuratorReport report;
  // The settings and the keyring first: a keyring that takes its time to answer
  // must not keep every other writer waiting on the catalog.
  report.key_present = ai_config_present(state);
  {
    std::ifstream in(config_file(state.config), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    try {
      // A missing or unreadable file leaves the text empty, which fails to parse like broken JSON
      // does; `automatic` then keeps its default.
      auto j = nlohmann::json::parse(text.str());
      if (j.is_object())
        if (auto it = j.find("auto"); it != j.end() && it->is_boolean()) report.automatic = it->get<bool>();
    } catch (const nlohmann::json::exception&) {
    }
  }
  // Held across all the counts, so no write made under this lock can fall between them and they
  // describe the same state.
  auto conn = state.db->lock();
  constexpr std::string_view kLive = "thumb_status = 'done' AND deleted_at IS NULL";
  report.total = count(*conn, fmt::format("SELECT COUNT(*) FROM assets WHERE {}", kLive));
  report.to_catalog = count(*conn, fmt::format("SELECT COUNT(*) FROM assets WHERE {} AND COALESCE(ai_status, '') = '' "
                                               "AND COALESCE(description, '') = ''",
                                               kLive));
  report.untagged = count(*conn, fmt::format("SELECT COUNT(*) FROM assets a WHERE {} AND NOT EXISTS "
                                             "(SELECT 1 FROM asset_tags t WHERE t.asset_id = a.id)",
                                             kLive));
  report.untitled =
      count(*conn, fmt::format("SELECT COUNT(*) FROM assets WHERE {} AND COALESCE(title, '') = ''", kLive));
  // Counts each stored row, including those of items that are not live, so it can exceed `total`.
  report.indexed = count(*conn, "SELECT COUNT(*) FROM embeddings");
  return report;
}

// `automatic` goes out under the key "auto", a C++ keyword that can't name a field.
nlohmann::ordered_json to_json(const CuratorReport& r) {
  nlohmann::ordered_json j;
  j["total"] = r.total;
  j["to_catalog"] = r.to_catalog;
  j["untagged"] = r.untagged;
  j["untitled"] = r.untitled;
  j["indexed"] = r.indexed;
  j["key_present"] = r.key_present;
  j["auto"] = r.automatic;
  return j;
}

}  // namespace ai
