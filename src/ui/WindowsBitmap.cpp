/*
 * Decodes a BMP only after checking that its headers fit the bytes that are present, so a
 * truncated, malformed or oversized bitmap gives a null image instead of a partial one. Complete
 * reads the 14-byte file header and then either the 12-byte core header or an info header of 40
 * bytes or more. It rejects impossible sizes and too many pixels, works out how many pixel bytes
 * must follow the pixel offset, and compares that with the data's length. ReadWindowsBitmap
 * decodes with the toolkit's bmp reader only after that check passes.
 */
#include "WindowsBitmap.h"

#include <QBuffer>
#include <QImageReader>
#include <cstdint>
#include <cstdlib>

namespace {

// Together with the four bytes of the header-size field that follows it, this gives the 18 bytes
// that Complete needs before it reads anything.
constexpr qsizetype FileHeaderSize = 14;
constexpr std::uint32_t CoreHeaderSize = 12;
constexpr std::uint32_t InfoHeaderSize = 40;

// The values of the header's compression field that Complete knows how to size.
enum TCompression : std::uint32_t
{
    biRgb = 0,
    biRle8 = 1,
    biRle4 = 2,
    biBitFields = 3,
    biAlphaBitFields = 6,
};

// Reads a little-endian 16-bit value. Every caller checks the data's length before it reads, so
// AAt + 1 stays inside the data.
std::uint32_t Read16(const QByteArray& AData, qsizetype AAt)
{
    return std::uint32_t(static_cast<std::uint8_t>(AData.at(AAt))) |
           (std::uint32_t(static_cast<std::uint8_t>(AData.at(AAt + 1))) << 8);
}

// Reads a little-endian 32-bit value from two 16-bit halves, low half first.
std::uint32_t Read32(const QByteArray& AData, qsizetype AAt)
{
    return Read16(AData, AAt) | (Read16(AData, AAt + 2) << 16);
}

// Whether the data holds every byte of pixel data that the headers describe.
bool Complete(const QByteArray& AData, std::uint64_t AMaxPixels)
{
    if (AData.size() < FileHeaderSize + 4 || !AData.startsWith("BM"))
        return false;
    // Offset 10 of the file header gives the offset at which the pixel data starts.
    const std::uint64_t pixelOffset = Read32(AData, 10);
    // Offset 14 is the size of the header that follows. Its value selects the core layout or the
    // info layout below.
    const std::uint32_t headerSize = Read32(AData, 14);
    std::int64_t width = 0, height = 0;
    std::uint32_t bitCount = 0, compression = biRgb, imageSize = 0;
    // The core header stores width, height and bit count as unsigned 16-bit values at offsets 18,
    // 20 and 24. The size check covers all 26 bytes those reads need.
    if (headerSize == CoreHeaderSize && AData.size() >= FileHeaderSize + CoreHeaderSize) {
        width = Read16(AData, 18);
        height = Read16(AData, 20);
        bitCount = Read16(AData, 24);
    } else if (headerSize >= InfoHeaderSize && AData.size() >= FileHeaderSize + headerSize) {
        // The info header stores signed 32-bit width and height. A negative height is allowed and
        // the absolute value is used below; a zero height or a non-positive width is refused. The
        // size check makes sure the whole declared header, at least 54 bytes, is present before
        // offsets up to 37 are read.
        width = std::int32_t(Read32(AData, 18));
        height = std::int32_t(Read32(AData, 22));
        bitCount = Read16(AData, 28);
        compression = Read32(AData, 30);
        imageSize = Read32(AData, 34);
    } else {
        return false;
    }
    // The pixel limit is checked from the header alone. With the default limit of 2048 by 2048
    // (4,194,304 pixels), a 4096 by 4096 header gives 16,777,216 pixels and is refused before any
    // decoding starts.
    if (width <= 0 || height == 0 || bitCount == 0 || bitCount > 32)
        return false;
    // Decided from the header, before a single pixel is allocated.
    if (std::uint64_t(width) * std::uint64_t(std::llabs(height)) > AMaxPixels)
        return false;
    // Worked out in 64 bits, so that sizes from a hostile header cannot wrap.
    std::uint64_t pixelBytes = 0;
    switch (compression) {
    case biRgb:
    case biBitFields:
    case biAlphaBitFields:
        // Each row is padded to a multiple of four bytes. For example, 75 pixels at 24 bits is
        // 1800 bits, (1800 + 31) / 32 = 57 words, or 228 bytes per row; 75 rows then need 17,100
        // bytes.
        pixelBytes =
            (std::uint64_t(width) * bitCount + 31) / 32 * 4 * std::uint64_t(std::llabs(height));
        break;
    case biRle8:
    case biRle4:
        // The size of run-length data cannot be worked out from the dimensions, so it is taken
        // from the image-size field. A zero there leaves the size unknown, and the bitmap is
        // refused.
        if (imageSize == 0)
            return false;
        pixelBytes = imageSize;
        break;
    // Any other compression value is refused.
    default:
        return false;
    }
    // Both sides are 64-bit, so a pixel offset near the 32-bit maximum plus a large pixel size
    // cannot wrap past the check.
    return pixelOffset + pixelBytes <= std::uint64_t(AData.size());
}

} // namespace

QImage ReadWindowsBitmap(const QByteArray& AData, std::uint64_t AMaxPixels)
{
    // A bitmap that fails the header check is never handed to the decoder.
    if (!Complete(AData, AMaxPixels))
        return {};
    QBuffer buffer;
    buffer.setData(AData);
    buffer.open(QIODevice::ReadOnly);
    // The reader is given the "bmp" format explicitly. With auto-detection switched off on the
    // next line, no other image handler can take the data.
    QImageReader reader(&buffer, "bmp");
    reader.setAutoDetectImageFormat(false);
    return reader.read();
}
