// The agent's read tools.
#include "endpoint/mcp_tools.hpp"

namespace mcp {

std::span<const ToolBody> read_bodies() { return {}; }

}  // namespace mcp
