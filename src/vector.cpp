// Media type tables of the vector and camera formats.
#include "vector.hpp"

#include <array>

nlohmann::ordered_json to_json(const FormatCount& f) {
  // ordered_json keeps insertion order, so "format" is written before "count"; the plain json type
  // would sort the keys and put "count" first.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["format"] = f.format;
  j["count"] = f.count;
  return j;
}

std::vector<std::string> quote_sql_list(std::span<const std::string_view> texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (auto t : texts) {
    std::string q;
    q.reserve(t.size() + 2);
    q += '\'';
    q += t;
    q += '\'';
    out.push_back(std::move(q));
  }
  return out;
}

namespace vector {

namespace {
// Entries stay lower case, since is_raw_ext compares exactly, and free of single quotes, since
// raw_exts_sql quotes them unescaped. Their order is the order of the SQL text.
constexpr std::array<std::string_view, 23> kRawExts = {
    "cr2", "cr3", "crw", "nef", "nrw", "arw", "srf", "sr2", "raf", "orf", "rw2", "dng",
    "pef", "3fr", "x3f", "erf", "mrw", "kdc", "dcr", "mos", "iiq", "rwl", "srw"};
constexpr std::array<std::string_view, 5> kRenderedExts = {"svg", "pdf", "heic", "heif", "avif"};
}  // namespace

std::span<const std::string_view> raw_exts() { return kRawExts; }

bool is_raw_ext(std::string_view ext) {
  for (auto r : kRawExts)
    if (ext == r) return true;
  return false;
}

bool needs_native_decode(std::string_view ext) {
  for (auto r : kRenderedExts)
    if (ext == r) return true;
  return is_raw_ext(ext);
}

const std::string& raw_exts_sql() {
  // Built once, on the first call; C++ makes that initialisation thread-safe, and the returned
  // reference stays valid until static destruction.
  static const std::string text = [] {
    std::string s;
    for (const auto& q : quote_sql_list(kRawExts)) {
      // s is empty only before the first item, so no comma leads or trails.
      if (!s.empty()) s += ',';
      s += q;
    }
    return s;
  }();
  return text;
}

}  // namespace vector
