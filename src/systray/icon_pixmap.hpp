// The images of a Windows icon file (.ico) as 32-bit ARGB pixmaps, for trays that take an icon
// as pixels rather than as a file or a theme name.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

struct IconPixmap {
    int width = 0;
    int height = 0;
    // Rows top down, each pixel as the four bytes alpha, red, green, blue (ARGB32 in network
    // byte order).
    std::vector<std::uint8_t> argb;
};

// Icon files larger than this are not read.
inline constexpr std::size_t MAX_ICON_FILE_BYTES = 1 << 20;

// Every image of the icon file `bytes` that is an uncompressed bitmap of 24 or 32 bits per pixel,
// in the order of the file, each at most 256 pixels on a side. A 32-bit image whose alpha channel
// is all zero, and every 24-bit image, take their transparency from the icon's mask. Images
// stored as PNG or with a palette, and entries that are malformed or point outside the file, are
// left out; text that is no icon file gives nothing.
std::vector<IconPixmap> decode_icon_file(std::string_view bytes);

// The images of the icon file at `path` (UTF-8); nothing when it is missing, unreadable, larger
// than MAX_ICON_FILE_BYTES or holds no usable image.
std::vector<IconPixmap> load_icon_file(const std::string& path);

}  // namespace quillet
