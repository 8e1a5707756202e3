#include "handler.hpp"

namespace clipper_extension {

std::string answer(std::string_view) {
  // The message is not read: the handler keeps no state and does no work.
  return R"({"ok":true})";
}

}  // namespace clipper_extension
