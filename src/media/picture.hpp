// The decoded picture that the media modules hand each other: a libvips image
// (any size, band count and depth, with the EXIF orientation of its file kept
// as metadata). Thumbnails make and read them, the renderers answer them, and
// import passes them from one to the other.
//
// Only declared here, so that a header can name the type without pulling in
// libvips's C++ headers (about 100,000 lines with GLib), which would otherwise
// reach every file that includes the vector or browsing headers. Code that
// creates, reads or destroys a picture includes <vips/vips8> (thumbs.hpp does).
#pragma once

namespace vips {
class VImage;
}  // namespace vips

namespace media {

using Picture = vips::VImage;

}  // namespace media
