// What the Agent access page shows and switches: the address and token an agent
// connects with, and "Allow changes" (settings.json's "agent_write"), which the
// dispatcher reads anew at every agent request.
#include <fmt/format.h>

#include "endpoint/clipper.hpp"
#include "endpoint/mcp_write.hpp"
#include "store/library_settings.hpp"
#include "store/settings.hpp"

namespace mcp {

namespace {

constexpr const char* kWriteKey = "agent_write";

}  // namespace

nlohmann::ordered_json to_json(const AgentConfig& c) {
  return nlohmann::ordered_json{{"write", c.write}, {"token", c.token}, {"url", c.url}};
}

AgentConfig agent_config(AppState& state) {
  return AgentConfig{library::read_switch(state.config, kWriteKey), settings::clip_token(state.config),
                     fmt::format("http://127.0.0.1:{}/mcp", clipper::clip_port())};
}

std::expected<void, std::string> set_agent_write(AppState& state, bool allowed) {
  return library::write_switch(state.config, kWriteKey, allowed);
}

}  // namespace mcp
