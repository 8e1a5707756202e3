// Writing JSON text straight from records, for answers too large to build as a
// JSON value first (the grid sends 100,000 records at a time). The text is the
// same as nlohmann's compact dump of the equivalent value: the page cannot tell
// which path wrote it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace json_text {

// `s` quoted, with the escapes of a compact dump; invalid UTF-8 becomes U+FFFD.
void append_string(std::string& out, std::string_view s);
void append_int(std::string& out, int64_t v);
// Shortest round-trip digits as the dump writes them ("2.0", "0.5", "1e+20");
// NaN and infinities become null, as there.
void append_double(std::string& out, double v);
inline void append_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

}  // namespace json_text
