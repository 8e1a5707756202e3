// Word count and language of an article's text (PageMeta::measure). The
// language detector is CLD2; its header stays in this file.
#include <cstdio>  // the CLD2 header uses FILE without including it

#include <cld2/public/compact_lang_det.h>
#include <re2/re2.h>

#include <string_view>
#include <unordered_map>

#include "base/util.hpp"
#include "web/bookmark_page_meta.hpp"

namespace bookmark {

namespace {

// Fewer words than this say too little about their language.
constexpr int64_t kMinWordsForLanguage = 20;
// A language named with less confidence than this is a guess, not a fact.
constexpr double kMinLanguageConfidence = 0.9;

// CLD2's codes (mostly ISO 639-1, some of its own) as ISO 639-3.
const std::unordered_map<std::string_view, std::string_view>& iso639_3() {
  static const std::unordered_map<std::string_view, std::string_view> map = {
      {"en", "eng"}, {"da", "dan"}, {"nl", "nld"}, {"fi", "fin"}, {"fr", "fra"}, {"de", "deu"}, {"iw", "heb"},
      {"he", "heb"}, {"it", "ita"}, {"ja", "jpn"}, {"ko", "kor"}, {"no", "nor"}, {"nb", "nob"}, {"pl", "pol"},
      {"pt", "por"}, {"ru", "rus"}, {"es", "spa"}, {"sv", "swe"}, {"zh", "zho"}, {"zh-Hant", "zho"},
      {"cs", "ces"}, {"el", "ell"}, {"is", "isl"}, {"lv", "lav"}, {"lt", "lit"}, {"ro", "ron"}, {"hu", "hun"},
      {"et", "est"}, {"bg", "bul"}, {"hr", "hrv"}, {"sr", "srp"}, {"ga", "gle"}, {"gl", "glg"}, {"tl", "tgl"},
      {"tr", "tur"}, {"uk", "ukr"}, {"hi", "hin"}, {"mk", "mkd"}, {"bn", "ben"}, {"id", "ind"}, {"la", "lat"},
      {"ms", "msa"}, {"ml", "mal"}, {"cy", "cym"}, {"ne", "nep"}, {"te", "tel"}, {"sq", "sqi"}, {"ta", "tam"},
      {"be", "bel"}, {"jw", "jav"}, {"oc", "oci"}, {"ur", "urd"}, {"gu", "guj"}, {"th", "tha"}, {"ar", "ara"},
      {"ca", "cat"}, {"eo", "epo"}, {"eu", "eus"}, {"ia", "ina"}, {"kn", "kan"}, {"pa", "pan"}, {"gd", "gla"},
      {"sw", "swa"}, {"sl", "slv"}, {"mr", "mar"}, {"mt", "mlt"}, {"vi", "vie"}, {"fy", "fry"}, {"sk", "slk"},
      {"fo", "fao"}, {"su", "sun"}, {"uz", "uzb"}, {"am", "amh"}, {"az", "aze"}, {"ka", "kat"}, {"ti", "tir"},
      {"fa", "fas"}, {"bs", "bos"}, {"si", "sin"}, {"nn", "nno"}, {"xh", "xho"}, {"zu", "zul"}, {"gn", "grn"},
      {"st", "sot"}, {"tk", "tuk"}, {"ky", "kir"}, {"br", "bre"}, {"tw", "twi"}, {"yi", "yid"}, {"so", "som"},
      {"ug", "uig"}, {"ku", "kur"}, {"mn", "mon"}, {"hy", "hye"}, {"lo", "lao"}, {"sd", "snd"}, {"rm", "roh"},
      {"af", "afr"}, {"lb", "ltz"}, {"my", "mya"}, {"km", "khm"}, {"bo", "bod"}, {"dv", "div"}, {"chr", "chr"},
      {"syr", "syr"}, {"or", "ori"}, {"as", "asm"}, {"co", "cos"}, {"ie", "ile"}, {"kk", "kaz"}, {"ln", "lin"},
      {"ps", "pus"}, {"qu", "que"}, {"sn", "sna"}, {"tg", "tgk"}, {"tt", "tat"}, {"to", "ton"}, {"yo", "yor"},
      {"mi", "mri"}, {"wo", "wol"}, {"ab", "abk"}, {"aa", "aar"}, {"ay", "aym"}, {"ba", "bak"}, {"bi", "bis"},
      {"dz", "dzo"}, {"fj", "fij"}, {"kl", "kal"}, {"ha", "hau"}, {"ht", "hat"}, {"ik", "ipk"}, {"iu", "iku"},
      {"ks", "kas"}, {"rw", "kin"}, {"mg", "mlg"}, {"na", "nau"}, {"om", "orm"}, {"rn", "run"}, {"sm", "smo"},
      {"sg", "sag"}, {"sa", "san"}, {"ss", "ssw"}, {"ts", "tso"}, {"tn", "tsn"}, {"vo", "vol"}, {"za", "zha"},
      {"kha", "kha"}, {"sco", "sco"}, {"lg", "lug"}, {"gv", "glv"}, {"ak", "aka"}, {"ig", "ibo"}, {"mfe", "mfe"},
      {"haw", "haw"}, {"ceb", "ceb"}, {"ee", "ewe"}, {"gaa", "gaa"}, {"blu", "hmn"}, {"hmn", "hmn"},
  };
  return map;
}

// Unicode White_Space, as a decoded code point.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Runs of characters between Unicode white space. `text` is valid UTF-8.
int64_t count_words(std::string_view text) {
  int64_t words = 0;
  bool in_word = false;
  for (size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    char32_t c;
    size_t len;
    if (b < 0x80) c = b, len = 1;
    else if ((b >> 5) == 0x6) c = b & 0x1F, len = 2;
    else if ((b >> 4) == 0xE) c = b & 0x0F, len = 3;
    else c = b & 0x07, len = 4;
    for (size_t k = 1; k < len && i + k < text.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += len;
    bool space = is_space(c);
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

}  // namespace

void PageMeta::measure(std::string_view markdown) {
  static const RE2 decoration(R"(!\[[^\]]*\]\([^)]*\)|\[([^\]]*)\]\([^)]*\)|[#*_>`]+)");
  std::string text = util::utf8_lossy(markdown);
  RE2::GlobalReplace(&text, decoration, R"(\1)");
  int64_t count = count_words(text);
  if (count == 0) return;
  words = count;
  if (count < kMinWordsForLanguage) return;
  CLD2::Language top3[3];
  int percent3[3];
  double scores3[3];
  int text_bytes = 0;
  bool reliable = false;
  int valid_prefix = 0;
  CLD2::ExtDetectLanguageSummaryCheckUTF8(text.data(), static_cast<int>(text.size()), true, nullptr, 0, top3,
                                          percent3, scores3, nullptr, &text_bytes, &reliable, &valid_prefix);
  // The top language's share of the text, counted only when CLD2 calls it reliable.
  double confidence = reliable ? percent3[0] / 100.0 : 0.0;
  if (confidence <= kMinLanguageConfidence) return;
  auto it = iso639_3().find(CLD2::LanguageCode(top3[0]));
  if (it != iso639_3().end()) lang = std::string(it->second);
}

}  // namespace bookmark
