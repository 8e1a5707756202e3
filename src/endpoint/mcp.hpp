// The agent server's door on the local endpoint. The endpoint hands every
// request under "/mcp" to `mcp::handle` whole (method, headers, body reader),
// adds no header of its own and checks no token: the agent server answers
// everything itself, refusals included.
//
// Until the agent server is built, `handle` answers as it does with its add-on
// switched off.
#pragma once

#include <string>

#include <httplib.h>

#include "app/app.hpp"

namespace mcp {

inline constexpr const char* kAgentOff =
    "Agent access is turned off in Corvane. Turn it on in Settings, Add-ons.";

// Answers one request under "/mcp". `body` reads the request body; null for
// methods that carry none. `token` is the endpoint token.
void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* body,
            const std::string& token, App& app);

}  // namespace mcp
