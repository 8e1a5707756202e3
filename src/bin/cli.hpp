// What the seven developer tools share: the usage and fatal exits, the way they
// print durations and numbers, and the order in which they rank scores. Their
// reports are compared across runs and against each other's, so these forms
// are fixed: a duration prints exactly (never rounded), a number that is not
// finite prints as "NaN" or "inf" in its column, and equal scores keep their
// input order.
//
//   if (argc < 3) cli::usage("usage: codec-check <image> <out-dir>");
//   auto pic = decode(argv[1]);
//   if (!pic) cli::fatal("source", pic.error());
//   fmt::print("webp  {:>8} o  {}\n", size, cli::duration(elapsed));
#pragma once
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// The whole content of a regular file given on the command line. Error: the
// system's text ("No such file or directory"), or "not a regular file" for a
// folder, FIFO or device, which is never read (a FIFO would block the tool).
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Writes `line` and a line feed to standard error and ends with status 2.
[[noreturn]] void usage(std::string_view line);

// Flushes standard output (a report cut short keeps what it printed), writes
// "{step}: {error}" to standard error and ends with status 101.
[[noreturn]] void fatal(std::string_view step, std::string_view error);

// A duration as tools print it: whole seconds and up as seconds with the
// fraction's trailing zeros dropped ("12.5s", "1.000000001s"), then "ms", "µs",
// and whole "ns" below a microsecond ("1.5ms", "250ns", "0ns").
std::string duration(std::chrono::nanoseconds d);

// The time since `start` on the steady clock, for `duration`.
std::chrono::nanoseconds since(std::chrono::steady_clock::time_point start);

// A number in a column: `precision` decimals (-1: the shortest text that reads
// back as the same value), right-aligned in `width` columns and widened, never
// cut, when longer. NaN prints "NaN" and the infinities "inf" and "-inf".
// `single` takes the value as a 32-bit float (the shortest text is then that of
// the float, "0.1" rather than "0.10000000149011612").
std::string number(double value, int width = 0, int precision = -1, bool single = false);

// The order of `scores` from high to low under the IEEE total order (NaN above
// +inf, +0 above -0, negative NaN below everything), stable: equal scores keep
// their input order. Answers the indices into `scores`.
std::vector<size_t> rank(const std::vector<float>& scores);

}  // namespace cli
