// The constellation's contact sheet: 6 columns of 240-pixel cells as one JPEG
// block of quality 88, drawn by the agent pictures module (contact_sheet,
// jpeg_content). That module is built beside this tool; until it joins this
// build, a constellation with picks to show ends with the text below.
#include "endpoint/mcp_constellation.hpp"

namespace mcp {

std::expected<Json, std::string> constellation_sheet(AppState&, const std::vector<browse::AssetDto>&) {
  return std::unexpected("Contact sheets are not available in this build.");
}

}  // namespace mcp
