// The tokenizer's split pattern on Oniguruma. Kept apart from every other file:
// oniguruma.h and glibc's <regex.h> (pulled in by exiv2) define the same names.
#include <oniguruma.h>

#include <memory>
#include <mutex>

#include "visual/clip_tokenizer.hpp"

namespace clip {

namespace {

// The published pattern: the specials, English contractions, letter runs, single
// digits, and runs of anything else but white space.
constexpr char kPattern[] =
    R"(<\|startoftext\|>|<\|endoftext\|>|'s|'t|'re|'ve|'m|'ll|'d|[\p{L}]+|[\p{N}]|[^\s\p{L}\p{N}]+)";

std::string onig_text(int code, OnigErrorInfo* info) {
  OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
  int n = info ? onig_error_code_to_str(buf, code, info) : onig_error_code_to_str(buf, code);
  return std::string(reinterpret_cast<char*>(buf), n > 0 ? static_cast<size_t>(n) : 0);
}

struct Pattern {
  regex_t* re = nullptr;
  std::string error;
};

const Pattern& pattern() {
  static Pattern p = [] {
    Pattern out;
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
    OnigErrorInfo info;
    const auto* begin = reinterpret_cast<const OnigUChar*>(kPattern);
    int rc = onig_new(&out.re, begin, begin + sizeof(kPattern) - 1, ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                      ONIG_SYNTAX_DEFAULT, &info);
    if (rc != ONIG_NORMAL) {
      out.error = onig_text(rc, &info);
      out.re = nullptr;
    }
    return out;
  }();
  return p;
}

}  // namespace

std::expected<std::vector<std::string_view>, std::string> split_words(std::string_view text) {
  const Pattern& p = pattern();
  if (!p.re) return std::unexpected(p.error);
  std::unique_ptr<OnigRegion, void (*)(OnigRegion*)> region(onig_region_new(),
                                                            [](OnigRegion* r) { onig_region_free(r, 1); });
  const auto* str = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = str + text.size();
  std::vector<std::string_view> words;
  const OnigUChar* at = str;
  while (at < end) {
    int pos = onig_search(p.re, str, end, at, end, region.get(), ONIG_OPTION_NONE);
    if (pos == ONIG_MISMATCH) break;
    if (pos < 0) return std::unexpected(onig_text(pos, nullptr));
    size_t from = static_cast<size_t>(region->beg[0]);
    size_t to = static_cast<size_t>(region->end[0]);
    if (to == from) {
      // The pattern matches no empty text, but never loop on one.
      at = str + to + 1;
      continue;
    }
    words.push_back(text.substr(from, to - from));
    at = str + to;
  }
  return words;
}

}  // namespace clip
