#include "systray/icon_pixmap.hpp"

#include <fstream>
#include <iterator>

#include "util/fs_native.hpp"

namespace quillet {
namespace {

constexpr int MAX_SIDE = 256;
constexpr std::size_t DIR_HEADER = 6;
constexpr std::size_t DIR_ENTRY = 16;
constexpr std::uint32_t BITMAP_INFO_HEADER = 40;
constexpr std::uint32_t BI_RGB = 0;

std::uint16_t u16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t u32(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(u16(b, at)) | static_cast<std::uint32_t>(u16(b, at + 2))
                                                        << 16;
}
std::int32_t i32(std::string_view b, std::size_t at) {
    return static_cast<std::int32_t>(u32(b, at));
}

// One image of the file: a BITMAPINFOHEADER, the colour rows bottom up, then the 1-bit mask rows
// bottom up, each row padded to four bytes.
bool decode_bitmap(std::string_view image, IconPixmap& out) {
    if (image.size() < BITMAP_INFO_HEADER) return false;
    if (u32(image, 0) < BITMAP_INFO_HEADER) return false;
    const std::int32_t width = i32(image, 4);
    const std::int32_t double_height = i32(image, 8);
    const std::uint16_t bits = u16(image, 14);
    if (u32(image, 16) != BI_RGB || (bits != 32 && bits != 24)) return false;
    if (width <= 0 || width > MAX_SIDE || double_height <= 0 || double_height % 2 != 0 ||
        double_height / 2 > MAX_SIDE)
        return false;
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t h = static_cast<std::size_t>(double_height / 2);
    const std::size_t bytes_per_pixel = bits / 8;
    const std::size_t colour_row = (w * bytes_per_pixel + 3) / 4 * 4;
    const std::size_t mask_row = (w + 31) / 32 * 4;
    const std::size_t colours_at = u32(image, 0);
    if (colours_at > image.size() || image.size() - colours_at < colour_row * h) return false;
    const std::size_t mask_at = colours_at + colour_row * h;
    const bool has_mask = image.size() - mask_at >= mask_row * h;

    bool any_alpha = false;
    if (bits == 32)
        for (std::size_t y = 0; y < h && !any_alpha; ++y)
            for (std::size_t x = 0; x < w; ++x)
                if (image[colours_at + y * colour_row + x * 4 + 3] != 0) {
                    any_alpha = true;
                    break;
                }
    // Without an alpha channel and without a mask, every pixel is opaque.
    out.width = width;
    out.height = static_cast<int>(h);
    out.argb.assign(w * h * 4, 0);
    for (std::size_t row = 0; row < h; ++row) {
        const std::size_t y = h - 1 - row;  // stored bottom up
        for (std::size_t x = 0; x < w; ++x) {
            const std::size_t px = colours_at + row * colour_row + x * bytes_per_pixel;
            std::uint8_t alpha = 0xff;
            if (any_alpha) {
                alpha = static_cast<std::uint8_t>(image[px + 3]);
            } else if (has_mask) {
                const auto mask_byte =
                    static_cast<unsigned char>(image[mask_at + row * mask_row + x / 8]);
                alpha = (mask_byte >> (7 - x % 8)) & 1 ? 0 : 0xff;
            }
            std::uint8_t* dst = &out.argb[(y * w + x) * 4];
            dst[0] = alpha;
            dst[1] = static_cast<std::uint8_t>(image[px + 2]);
            dst[2] = static_cast<std::uint8_t>(image[px + 1]);
            dst[3] = static_cast<std::uint8_t>(image[px]);
        }
    }
    return true;
}

}  // namespace

std::vector<IconPixmap> decode_icon_file(std::string_view bytes) {
    std::vector<IconPixmap> images;
    if (bytes.size() < DIR_HEADER || u16(bytes, 0) != 0 || u16(bytes, 2) != 1) return images;
    const std::size_t count = u16(bytes, 4);
    if (bytes.size() < DIR_HEADER + count * DIR_ENTRY) return images;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = DIR_HEADER + i * DIR_ENTRY;
        const std::size_t size = u32(bytes, entry + 8);
        const std::size_t offset = u32(bytes, entry + 12);
        if (offset > bytes.size() || bytes.size() - offset < size) continue;
        IconPixmap image;
        if (decode_bitmap(bytes.substr(offset, size), image)) images.push_back(std::move(image));
    }
    return images;
}

std::vector<IconPixmap> load_icon_file(const std::string& path) {
    std::ifstream in(native_fs::to_path(path), std::ios::binary);
    if (!in) return {};
    // Read in pieces, so that a small icon costs no buffer of the largest size allowed.
    std::string bytes;
    char piece[16384];
    while (in.read(piece, sizeof piece) || in.gcount() > 0) {
        bytes.append(piece, static_cast<std::size_t>(in.gcount()));
        if (bytes.size() > MAX_ICON_FILE_BYTES) return {};
    }
    return decode_icon_file(bytes);
}

}  // namespace quillet
