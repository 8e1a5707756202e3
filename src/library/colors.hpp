// Colour maths of the library: reading colour texts, OKLab distance between a
// palette and a chosen colour, the hue of a palette, and the representative
// colours of many palettes. Pure functions, no state, any thread.
//
// A colour text is any text that, after every leading "#" is removed, is exactly
// six hexadecimal digits (either case). A palette text is the JSON array of
// colour texts stored in `assets.palette`; anything that is not a JSON array of
// strings counts as no palette. Nothing here ever fails: what cannot be read is
// skipped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace colors {

struct Rgb {
  double r = 0, g = 0, b = 0;  // 0 to 255, whole numbers
};

struct Lab {
  double l = 0, a = 0, b = 0;
};

// The colour of a colour text, or nothing when it is not one.
std::optional<Rgb> parse_hex(std::string_view text);

// sRGB to OKLab (sRGB transfer decoded, then the published matrices).
Lab oklab(const Rgb& rgb);

// Smallest Euclidean OKLab distance between `target` and the palette's colours;
// nothing when the palette text is not a JSON array of strings or holds no colour.
std::optional<double> min_color_dist(std::string_view palette, const Rgb& target);

// HSV hue in degrees (0 <= hue < 360) of the palette's first entry; 0 for greys;
// nothing when the palette is unreadable, empty, or its first entry is no colour.
std::optional<double> hue(std::string_view palette);

// At most 12 representative colour texts of the palettes (vivid colours, one per
// hue/lightness bucket, heaviest first); when no entry anywhere is vivid, the 8
// most weighted entries overall. Entries come back exactly as stored.
std::vector<std::string> pick_colors(const std::vector<std::string>& palettes);

// The entries of a palette text, or nothing when it is not a JSON array of strings.
std::optional<std::vector<std::string>> palette_entries(std::string_view palette);

}  // namespace colors
