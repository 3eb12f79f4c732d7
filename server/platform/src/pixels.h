// The one bound on the size of an image the server decodes or renders
// (TIFF, PNG and JPEG pages, PDF pages at the rendering resolution, images
// for OCR, pages cut for the area OCR): checked from the image's header
// before any pixel memory is taken, so that a small file announcing a huge
// image is refused cheaply.  The bound is a setting of the server handed to
// every engine; 2^26 pixels (an A1 page at 300 dpi, about 200 MB as 8-bit
// RGB) is its default.
#pragma once

#include <cstdint>

namespace vkplat {

inline constexpr std::uint64_t kMaxImagePixels = std::uint64_t(1) << 26;

inline bool too_many_pixels(double width, double height, std::uint64_t limit) {
    return !(width > 0 && height > 0) || width * height > double(limit);
}

}  // namespace vkplat
