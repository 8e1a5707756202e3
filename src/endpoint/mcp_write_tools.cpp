// The agent's write tools.
#include "endpoint/mcp_tools.hpp"

namespace mcp {

std::span<const ToolBody> write_bodies() { return {}; }

}  // namespace mcp
