// What the agent's read tools stand on: the scoped item page that turns an
// agent's scope into one page of grid records, its one-line summary for the
// journal, the JSON answer block, and the pictures agents see (the best stored
// picture of an item, contact sheets with each item's id under its cell, JPEG
// image blocks).
//
// Scopes read the catalog through `AppState::reader`, one statement or stage at
// a time, and never hold its lock while calling another component. Pictures
// read files of the vault only, never the catalog. Every function may run on the
// endpoint's three workers at once.
//
// Only declares `media::Picture`: files that make or read pictures include
// <vips/vips8> themselves.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "endpoint/mcp_tools.hpp"
#include "library/browse.hpp"
#include "media/picture.hpp"

namespace mcp {

// ---- scopes -------------------------------------------------------------------------

struct ScopedPage {
  std::vector<browse::AssetDto> items;  // the page, newest first
  uint64_t total = 0;                   // items of the whole scope after every filter
  std::optional<uint64_t> next_cursor;  // present exactly when items follow the page
};

// One page of the scope in `args` ("collection", "tags", "kinds", "query",
// "min_rating", "undescribed", "limit", "cursor"), newest first. A limit below 1
// reads as 1, an absent one as `default_limit`, and none exceeds `max_limit`; a
// negative or absent cursor starts at 0. Errors: the collection look-up's texts,
// "no tag "<first tag>"", the grid query's or the database's message.
std::expected<ScopedPage, std::string> scoped_items(App& app, const Json& args, uint64_t default_limit,
                                                    uint64_t max_limit);

// " in <collection>, tagged a+b, matching "q"" with the parts the scope names,
// or the empty text: appended to a journal summary as it stands.
std::string scope_summary(const Json& args);

// ---- answers --------------------------------------------------------------------------

// [text block of `value` printed with two-blank indentation]; keys come out in
// ascending byte order. Ill-formed UTF-8 in a text prints as U+FFFD.
Json json_answer(const Json& value);

// `parts` with every element that is an array replaced by its elements, one
// level deep; other elements stay in place.
Json concat_content(const std::vector<Json>& parts);

// ---- pictures -------------------------------------------------------------------------

// Pictures with more pixels than this are refused from their header, never
// decoded: one would hold a worker and hundreds of megabytes for a sheet cell.
inline constexpr uint64_t kMaxPicturePixels = 100'000'000;

// The best stored picture of `item`, decoded: its 1600-pixel preview, else its
// grid thumbnail, else its stored file when the extension names a picture
// format. Only files inside the vault are read, links included. Error: "no
// picture available for item <id>".
std::expected<media::Picture, std::string> load_picture(AppState& state, const browse::AssetDto& item);

// `picture` as 8-bit RGB fitted into `box` × `box` when its longer side is
// longer, each target pixel the average of the block of source pixels that
// falls on it; a picture that fits already keeps its size. Error: libvips's text.
std::expected<media::Picture, std::string> shrink_to_fit(const media::Picture& picture, int box);

// An 8-bit RGB raster, rows top to bottom, three bytes a pixel.
struct Sheet {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;
};

inline constexpr uint8_t kSheetBackground[3] = {240, 239, 236};
inline constexpr uint8_t kLabelInk[3] = {27, 27, 26};

// The items in `columns` columns of `cell`-pixel squares, each picture fitted
// into its cell (enlarged when smaller) and "#<id>" drawn below it. An item
// without a readable picture leaves its cell empty; the sheet is always made.
// Sheet size: columns × (cell + 8) + 8 by rows × (cell + 30) + 8.
Sheet contact_sheet(AppState& state, const std::vector<browse::AssetDto>& items, uint32_t columns, uint32_t cell);

// {"data": Base64 of a baseline JPEG at `quality` (1..100), "mimeType":
// "image/jpeg", "type": "image"}; alpha is dropped, not blended. Error: the
// encoder's text.
std::expected<Json, std::string> jpeg_content(const media::Picture& picture, int quality);
std::expected<Json, std::string> jpeg_content(const Sheet& sheet, int quality);

}  // namespace mcp
