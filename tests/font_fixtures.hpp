// Font fixtures: small fonts built with fontTools' FontBuilder at test time
// (tests/media/make_fonts.py), the Debian fonts DejaVu Sans and WenQuanYi Micro
// Hei (a collection), and fontTools' own reading of their facts.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testkit.hpp"

namespace font_fixtures {

namespace fs = std::filesystem;

inline const fs::path kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline const fs::path kDejaVuMono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
inline const fs::path kWqy = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

// The folder of built fonts and facts.json, made once per test process.
inline const fs::path& dir() {
  static testkit::TempDir* tmp = new testkit::TempDir();  // lives until the process ends
  static const bool made = [] {
    const std::string cmd = fmt::format("/usr/bin/python3 '{}/tests/media/make_fonts.py' '{}' '{}' '{}' '{}'",
                                        CORVANE_SOURCE_DIR, tmp->path().string(), kDejaVu.string(),
                                        kDejaVuMono.string(), kWqy.string());
    return std::system(cmd.c_str()) == 0;
  }();
  (void)made;
  return tmp->path();
}

inline fs::path built(const std::string& name) { return dir() / (name + ".ttf"); }

// fontTools' facts of a font, by file name.
inline const nlohmann::json& facts(const std::string& file_name) {
  static const nlohmann::json all = [] {
    std::ifstream in(dir() / "facts.json");
    return nlohmann::json::parse(in, nullptr, false);
  }();
  return all.at(file_name);
}

inline std::string bytes(const fs::path& p) { return testkit::read(p); }
inline std::span<const uint8_t> span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace font_fixtures
