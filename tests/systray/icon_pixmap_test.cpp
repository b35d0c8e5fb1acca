// Reading the images of an icon file into ARGB pixmaps.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "systray/icon_pixmap.hpp"
#include "systray/systray_const.hpp"

using namespace quillet;

namespace {

// Writes the low byte first whatever the host's byte order, because icon files are little-endian:
// 0x0102 goes out as 02 01. put32 builds on this and sends its low half first.
void put16(std::string& b, std::uint16_t v) {
    b += static_cast<char>(v & 0xff);
    b += static_cast<char>(v >> 8);
}
void put32(std::string& b, std::uint32_t v) {
    put16(b, static_cast<std::uint16_t>(v & 0xffff));
    put16(b, static_cast<std::uint16_t>(v >> 16));
}

// The members stand in the order in which bitmap() writes the bytes, blue first, so the braces of
// RED{0, 0, 0xff, 0xff} read as blue 0, green 0, red 255, alpha 255.
struct Pixel {
    std::uint8_t b, g, r, a;
};

// One bitmap image of an icon file: `rows` top down, written bottom up as the format has it,
// with the mask bits (1: transparent) of `mask_rows`.
std::string bitmap(int bits, const std::vector<std::vector<Pixel>>& rows,
                   const std::vector<std::vector<bool>>& mask_rows) {
    // There must be at least one row, since the width is taken from the first. The other rows need
    // that same width, and `mask_rows` needs a bit for every pixel.
    const int h = static_cast<int>(rows.size());
    const int w = static_cast<int>(rows[0].size());
    std::string b;
    put32(b, 40);
    put32(b, static_cast<std::uint32_t>(w));
    // An icon's bitmap header counts the colour rows and the mask rows together, so an image of 2
    // rows states a height of 4.
    put32(b, static_cast<std::uint32_t>(2 * h));
    put16(b, 1);
    put16(b, static_cast<std::uint16_t>(bits));
    put32(b, 0);  // uncompressed
    // The fields so far take 20 bytes; these five zero words bring the header to the 40 bytes it
    // states.
    for (int i = 0; i < 5; ++i) put32(b, 0);
    for (int y = h - 1; y >= 0; --y) {
        std::size_t row_bytes = 0;
        for (const Pixel& p : rows[y]) {
            b += static_cast<char>(p.b);
            b += static_cast<char>(p.g);
            b += static_cast<char>(p.r);
            row_bytes += 3;
            if (bits == 32) {
                b += static_cast<char>(p.a);
                ++row_bytes;
            }
        }
        // Only 24-bit rows can need this: three pixels take 9 bytes and get 3 zeros. Rows of
        // four-byte pixels already end on a multiple of four.
        while (row_bytes % 4) {
            b += '\0';
            ++row_bytes;
        }
    }
    for (int y = h - 1; y >= 0; --y) {
        std::uint32_t word = 0;
        // The leftmost pixel is the top bit of the first byte, and put32 writes the low byte
        // first. Pixel x therefore goes to bit 7 - x % 8 of byte x / 8: x = 0 sets 0x80, x = 9
        // sets 0x4000.
        for (int x = 0; x < w; ++x)
            if (mask_rows[y][x]) word |= 1u << (7 - x % 8) << (8 * (x / 8));
        put32(b, word);  // rows of up to 32 pixels: one padded word
    }
    return b;
}

// An icon file holding `images` (each given with its stated width and height).
std::string icon_file(const std::vector<std::string>& images) {
    std::string b;
    put16(b, 0);
    put16(b, 1);
    put16(b, static_cast<std::uint16_t>(images.size()));
    // Image data begins after the 6-byte file header and one 16-byte entry per image, so a single
    // image starts at byte 22. Each later offset adds the sizes of the images before it.
    std::size_t offset = 6 + 16 * images.size();
    for (const auto& image : images) {
        b += std::string(4, '\0');  // sizes and colours: the bitmap header is what counts
        put16(b, 1);
        // The entry says 32 bits for every image, also for the 24-bit and 8-bit ones, so the tests
        // pass only if the depth comes from the bitmap's own header.
        put16(b, 32);
        put32(b, static_cast<std::uint32_t>(image.size()));
        put32(b, static_cast<std::uint32_t>(offset));
        offset += image.size();
    }
    for (const auto& image : images) b += image;
    return b;
}

// Takes each pixel apart from its highest byte down: 0x8000ff00 becomes 80 00 ff 00, which is
// alpha, red, green, blue.
std::vector<std::uint8_t> argb(std::initializer_list<std::uint32_t> pixels) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t p : pixels)
        for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(p >> shift));
    return out;
}

// A 32-bit image made only of the two NO_ALPHA pixels gets its transparency from the mask. A
// single RED beside them makes the alpha channel decide, and then they stay transparent.
const Pixel RED{0, 0, 0xff, 0xff}, HALF_GREEN{0, 0xff, 0, 0x80}, BLUE_NO_ALPHA{0xff, 0, 0, 0},
    WHITE_NO_ALPHA{0xff, 0xff, 0xff, 0};

// The first case sets the mask against the alpha: its top row is masked out, yet RED stays
// 0xffff0000, while the unmasked blue keeps alpha 0. In the second case the same blue comes out
// opaque, as 0xff0000ff.
TEST(IconPixmap, BitmapsBecomeTopDownArgbWithTheirTransparency) {
    struct Case {
        const char* name;
        std::string image;
        int width, height;
        std::vector<std::uint8_t> pixels;
    };
    const std::vector<Case> cases = {
        // The alpha channel counts, the mask does not.
        {"32 bits with alpha",
         bitmap(32, {{RED, HALF_GREEN}, {BLUE_NO_ALPHA, RED}}, {{true, true}, {false, false}}), 2,
         2, argb({0xffff0000, 0x8000ff00, 0x000000ff, 0xffff0000})},
        // No alpha at all: the mask gives it.
        {"32 bits without alpha", bitmap(32, {{BLUE_NO_ALPHA, WHITE_NO_ALPHA}}, {{false, true}}), 2,
         1, argb({0xff0000ff, 0x00ffffff})},
        // Three-byte pixels, rows padded to four bytes.
        {"24 bits",
         bitmap(24, {{RED, RED, BLUE_NO_ALPHA}, {WHITE_NO_ALPHA, RED, RED}},
                {{false, false, true}, {false, true, false}}),
         3, 2, argb({0xffff0000, 0xffff0000, 0x000000ff, 0xffffffff, 0x00ff0000, 0xffff0000})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto images = decode_icon_file(icon_file({c.image}));
        ASSERT_EQ(images.size(), 1u);
        EXPECT_EQ(images[0].width, c.width);
        EXPECT_EQ(images[0].height, c.height);
        EXPECT_EQ(images[0].argb, c.pixels);
    }
}

TEST(IconPixmap, UnusableImagesAreLeftOutAndOthersKept) {
    const std::string good = bitmap(32, {{RED}}, {{false}});
    std::string paletted = good;
    // Byte 14 is the low byte of the bit count, after three 4-byte fields and the 2-byte plane
    // count.
    paletted[14] = 8;  // 8 bits per pixel
    std::string png = "\x89PNG\r\n\x1a\n" + std::string(40, '\0');
    // The good image has 48 bytes: 40 of header, 4 of colour and 4 of mask. Cutting 9 leaves 39,
    // so even the header lacks its last byte.
    std::string truncated = good.substr(0, good.size() - 9);  // colours cut
    std::string huge = good;
    // The width begins at byte 4, so its second byte adds 0x10 * 256 = 4096 to the 1 already
    // there.
    huge[5] = 0x10;  // 4097 pixels wide

    const auto images = decode_icon_file(icon_file({paletted, good, png, truncated, huge}));
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].argb, argb({0xffff0000}));

    // An entry that points past the end of the file.
    std::string file = icon_file({good});
    // The entry follows the 6-byte header and keeps its data offset at byte 12. Its low byte goes
    // from 22 to 240, while the whole file has only 70 bytes.
    file[6 + 12] = static_cast<char>(0xf0);
    EXPECT_TRUE(decode_icon_file(file).empty());
    // In turn: no data, another format's signature, a header of zeros, and a valid header that
    // announces five images but has no entries. The explicit length keeps the zero bytes in the
    // last string.
    for (const std::string& not_icon : {std::string(), std::string("GIF89a"), std::string(6, '\0'),
                                        std::string("\0\0\1\0\x05\0", 6)})
        EXPECT_TRUE(decode_icon_file(not_icon).empty());
}

TEST(IconPixmap, TheProgramsIconHasBothSizesWithTransparentCorners) {
    const auto images =
        load_icon_file(std::string(QUILLET_SOURCE_DIR) + "/" + TRAY_ICON_RELATIVE_PATH);
    ASSERT_EQ(images.size(), 2u);
    for (const auto& image : images) {
        SCOPED_TRACE(image.width);
        EXPECT_EQ(image.width, image.height);
        ASSERT_EQ(image.argb.size(), static_cast<std::size_t>(image.width * image.height * 4));
        bool opaque = false, transparent = false;
        // Alpha is the first of a pixel's four bytes, hence the steps of four.
        for (std::size_t i = 0; i < image.argb.size(); i += 4) {
            opaque |= image.argb[i] == 0xff;
            transparent |= image.argb[i] == 0;
        }
        EXPECT_TRUE(opaque);
        EXPECT_TRUE(transparent);
        EXPECT_EQ(image.argb[0], 0) << "the top left corner";
    }
    EXPECT_EQ(images[0].width, 16);
    EXPECT_EQ(images[1].width, 32);
    // A file that cannot be read gives an empty list, the same result as a file without usable
    // images.
    EXPECT_TRUE(load_icon_file("/nonexistent/icon.ico").empty());
}

}  // namespace
