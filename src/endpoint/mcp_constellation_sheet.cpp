// The constellation's contact sheet: 6 columns of 240-pixel cells as one JPEG
// block of quality 88, drawn by the agent pictures module.
#include "endpoint/mcp_constellation.hpp"
#include "endpoint/mcp_read.hpp"

namespace mcp {

std::expected<Json, std::string> constellation_sheet(AppState& state, const std::vector<browse::AssetDto>& shown) {
  return jpeg_content(contact_sheet(state, shown, 6, 240), 88);
}

}  // namespace mcp
