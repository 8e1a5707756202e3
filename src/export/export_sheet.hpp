// The contact sheet: the pictures of chosen items laid out as one justified
// sheet 2400 pixels wide, in rows of one height whose full rows span the
// content width exactly, on a dark or light ground, written as one file.
//
// The layout is computed from the pictures' header sizes; the pictures are then
// decoded and resized into their cells on the shared worker pool, about one
// picture in memory per worker.
//
// Threads: any; the read-only catalog lock is held only while rows are read.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "app/app.hpp"

namespace export_ {

inline constexpr int kSheetWidth = 2400;
inline constexpr int kSheetMargin = 40;
inline constexpr int kSheetContent = kSheetWidth - 2 * kSheetMargin;
inline constexpr int kSheetGap = 20;
inline constexpr uint8_t kDarkGround[3] = {0x15, 0x15, 0x15};
inline constexpr uint8_t kLightGround[3] = {0xF0, 0xEF, 0xEC};

// The target row height for `count` pictures: 1400, 900, 640 (3 to 6), 480.
int target_row_height(size_t count);

// Where one picture goes on the sheet, in pixels.
struct Cell {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Cell&) const = default;
};
struct SheetLayout {
  int height = 0;           // of the whole sheet
  std::vector<Cell> cells;  // one per picture, in order; a cell past the sheet's edge has width 0
};
// The layout of pictures of these sizes (width, height) in this order.
SheetLayout layout_sheet(std::span<const std::pair<int, int>> sizes);

// Command `export_contact_sheet`: the sheet of the items `asset_ids` (an id
// given twice is used once, ids not in the catalog are dropped) written to
// `path`, whose extension chooses the format; the folder is not created, and
// a file there is replaced only by a complete sheet. Each item shows the
// first readable of: its stored file (jpg, jpeg, png, gif, bmp, tif, tiff,
// webp), its preview thumbnail, its grid thumbnail, its stored file.
// Answers the written path. Errors: "Nothing selected.", "No preview to lay
// out.", the database's text, the codec's or the system's text of the save.
std::expected<std::string, std::string> export_contact_sheet(AppState& state, std::vector<int64_t> asset_ids,
                                                             std::string path, bool dark);

}  // namespace export_
