// The agent server's door: until its protocol side exists, every request gets
// the add-on-off answer, without a look at the token or the body.
#include "endpoint/mcp.hpp"

#include <nlohmann/json.hpp>

namespace mcp {

void handle(const httplib::Request&, httplib::Response& res, const httplib::ContentReader*, const std::string&,
            App&) {
  res.status = 404;
  res.set_content(nlohmann::json{{"error", kAgentOff}}.dump(), "application/json");
}

}  // namespace mcp
