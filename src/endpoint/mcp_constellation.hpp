// The agent's constellation tool: the constellation of the visual model (seeds,
// picks, surprise, style words, palette) turned into what an agent reads: a
// contact sheet of the picks, a caption naming them in sheet order, and the JSON
// result with each pick's reasons. Nothing in the library changes.
//
// The tool is split so that its two halves can be tried without the visual
// model: reading the arguments (which may search seeds by meaning) and shaping
// a computed result into the answer.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "endpoint/mcp_tools.hpp"
#include "library/browse.hpp"
#include "visual/constellation.hpp"

namespace mcp {

// The read tool "constellation" (the table row is `{"constellation", constellation_tool}`).
Outcome constellation_tool(const Json& args, App& app);

// The arguments as the constellation's parameters.
struct ConstellationAsk {
  constellation::Params params;
  std::string mode;  // "close" or "elsewhere, keeping {colors|light|style}"
  Json from_query;   // the query when the arguments hold no "seeds" key, else null
};
// Errors, in this order: "seeds or query required", the meaning search's text,
// "no item matches this query visually", "unknown mode: {}", "unknown keep: {}",
// the database's message for the kinds statement.
std::expected<ConstellationAsk, std::string> constellation_ask(const Json& args, App& app, AppState& state);

// The shown items (picks, then surprise) as one image content block.
using SheetBlock = std::function<std::expected<Json, std::string>(AppState&, const std::vector<browse::AssetDto>&)>;

// The contact sheet of the pictures module: 6 columns of 240-pixel cells, JPEG
// quality 88.
std::expected<Json, std::string> constellation_sheet(AppState& state, const std::vector<browse::AssetDto>& shown);

// The content blocks (sheet, caption, JSON result; only the JSON without picks)
// and the journal summary. Error: the sheet's.
Outcome constellation_answer(AppState& state, const ConstellationAsk& ask, const constellation::Result& result,
                             const SheetBlock& sheet);

}  // namespace mcp
