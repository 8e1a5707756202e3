// The Safari extension handler's message logic: every native message from the
// extension's web side gets the same answer, whatever it holds. The extension
// saves pages through the local endpoint, never through this handler. Links
// nothing of the application.
#pragma once

#include <string>
#include <string_view>

namespace clipper_extension {

// The answer to one native message: the JSON object {"ok":true}.
std::string answer(std::string_view message);

}  // namespace clipper_extension
