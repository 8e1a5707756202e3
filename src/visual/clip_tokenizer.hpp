// The text tokenizer of the visual model: byte-level BPE read from the
// tokenizer definition file (`clip-tokenizer.json`, the JSON form of the
// published tokenizer: `model.vocab`, `model.merges` as "a b" strings or as
// pairs, `added_tokens` for the two specials).
//
// A text goes through these steps, as the published definition prescribes:
// literal specials ("<|startoftext|>", "<|endoftext|>") are cut out of the text
// and read as the specials themselves, before normalizing or after it as each
// added token's "normalized" flag says; the pieces are put in NFC, runs of white
// space become one space, letters are lowered; the split pattern
// cuts words, numbers digit by digit and runs of punctuation; each word's bytes
// become printable characters and are merged by BPE, its last symbol carrying
// the end-of-word suffix "</w>". The start-of-text id goes first, the
// end-of-text id last.
//
// Thread rule: a Tokenizer is immutable after loading; any thread may encode.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace clip {

// Positions of the text tower, and so the most ids a text keeps.
inline constexpr size_t kContextLength = 77;

class Tokenizer {
 public:
  // Reads a definition. Errors (the caller adds "tokenizer: "): the file system's
  // text, the JSON reader's text, or what is missing or inconsistent in it.
  static std::expected<Tokenizer, std::string> load(const std::filesystem::path& path);
  static std::expected<Tokenizer, std::string> parse(std::string_view json_text);

  // The ids of a text with the start and end specials around them, all of them
  // (no cut). Error (the caller adds "tokenize: "): "text is not valid UTF-8",
  // or an Oniguruma error text.
  std::expected<std::vector<int32_t>, std::string> encode(std::string_view text) const;

  int32_t start_id() const { return start_id_; }
  int32_t end_id() const { return end_id_; }
  // The highest id this tokenizer can answer; the model's embedding table must
  // have a row for it.
  int32_t max_id() const { return max_id_; }

 private:
  void encode_word(std::string_view word, std::vector<int32_t>& out) const;

  std::unordered_map<std::string, int32_t> vocab_;
  std::unordered_map<std::string, uint32_t> merge_rank_;  // "left right" -> rank
  struct Special {
    std::string content;
    int32_t id;
    bool normalized;  // matched in the normalized text (else in the raw text)
  };
  std::vector<Special> specials_;
  std::string suffix_;
  int32_t unknown_id_ = -1;
  int32_t start_id_ = -1;
  int32_t end_id_ = -1;
  int32_t max_id_ = -1;
};

// The ids the text tower takes: exactly kContextLength of them, padded with 0.
// A longer list keeps its first kContextLength - 1 ids and ends in end_id, so
// the end-of-text position (where the text's feature is read) is never lost.
std::vector<int32_t> context_ids(const std::vector<int32_t>& ids, int32_t end_id);

// NFC, white space runs collapsed to one space, letters lowered. Error: "text is
// not valid UTF-8".
std::expected<std::string, std::string> normalize_text(std::string_view text);

// The words of a normalized text by the split pattern, in order (Oniguruma; it
// lives in its own file because its header clashes with glibc's <regex.h>).
// Error: Oniguruma's text.
std::expected<std::vector<std::string_view>, std::string> split_words(std::string_view normalized);

}  // namespace clip
