/*
 * Makes the preview pictures for held jobs without any image library. DrawJobPicture paints a page
 * into a plain RGB buffer, three bytes per pixel, row by row from the top, and EncodeBmp or
 * EncodePng turns that buffer into a file. The page shows a grey border, a coloured band with the
 * job id in blocky digits, and grey bars standing in for lines of text. The PNG is written without
 * compression, as stored deflate blocks, so only the CRC-32 and Adler-32 checksums need computing.
 * IsPreviewPicture checks only the leading bytes of a file.
 */
#include "KarvexSimPicture.h"

#include "platform/ByteOrder.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>

namespace {

using TBytes = std::vector<std::uint8_t>;

struct TColour
{
    std::uint8_t Red, Green, Blue;
};

constexpr TColour Border{150, 150, 150};
constexpr TColour TextLine{200, 200, 200};
constexpr TColour Ink{255, 255, 255};

// Digits 0 to 9 in 3 x 5 cells, one row of three bits per entry, the top row first.
constexpr std::array<std::array<std::uint8_t, 5>, 10> Digits = {{
    {7, 5, 5, 5, 7},
    {2, 6, 2, 2, 7},
    {7, 1, 7, 4, 7},
    {7, 1, 7, 1, 7},
    {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7},
    {7, 4, 7, 5, 7},
    {7, 1, 2, 2, 2},
    {7, 5, 7, 5, 7},
    {7, 5, 7, 1, 7},
}};

constexpr std::array<std::uint8_t, 8> PngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Clips the rectangle to the picture, so any part outside it, left of or above zero or past the
// far edge, is skipped; a zero or negative size fills nothing. Rgb must hold 3 * Width * Height
// bytes.
void Fill(TSimPicture& APicture, int ALeft, int ATop, int AWidth, int AHeight, TColour AColour)
{
    for (int y = std::max(ATop, 0); y < std::min(ATop + AHeight, APicture.Height); ++y)
        for (int x = std::max(ALeft, 0); x < std::min(ALeft + AWidth, APicture.Width); ++x) {
            std::uint8_t* pixel = &APicture.Rgb[3 * (static_cast<std::size_t>(y) * APicture.Width +
                                                     static_cast<std::size_t>(x))];
            pixel[0] = AColour.Red;
            pixel[1] = AColour.Green;
            pixel[2] = AColour.Blue;
        }
}

// A colour of medium brightness picked by the id, so neighbouring jobs look different.
TColour BandColour(std::int32_t APrintJobID)
{
    // Each channel takes a different byte of the product and maps it to 40..189, so no channel
    // comes near black or white and the white digits stay readable.
    const auto hash = static_cast<std::uint32_t>(APrintJobID) * 2654435761u;
    return {static_cast<std::uint8_t>(40 + (hash >> 24) % 150),
            static_cast<std::uint8_t>(40 + (hash >> 16) % 150),
            static_cast<std::uint8_t>(40 + (hash >> 8) % 150)};
}

// The byte order is chosen per call: the PNG fields are big-endian and the BMP fields
// little-endian.
void Append32(TBytes& ABytes, std::uint32_t AValue, bool ABigEndian)
{
    std::uint8_t field[4];
    if (ABigEndian)
        StoreBigEndian32(field, AValue);
    else
        StoreLittleEndian32(field, AValue);
    ABytes.insert(ABytes.end(), field, field + 4);
}

void Append16(TBytes& ABytes, std::uint16_t AValue)
{
    // Always little-endian; the callers are the BMP header fields and the deflate block lengths.
    ABytes.push_back(static_cast<std::uint8_t>(AValue));
    ABytes.push_back(static_cast<std::uint8_t>(AValue >> 8));
}

// A table-driven CRC-32 with the reflected polynomial 0xEDB88320, the one PNG uses; the table is
// built once, on first use. Passing an earlier result as ACrc continues it, because the inversion
// at the start undoes the one at the end.
std::uint32_t Crc32(const std::uint8_t* ABytes, std::size_t ACount, std::uint32_t ACrc = 0)
{
    static const std::array<std::uint32_t, 256> Table = [] {
        std::array<std::uint32_t, 256> table{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[n] = c;
        }
        return table;
    }();
    std::uint32_t crc = ~ACrc;
    for (std::size_t i = 0; i < ACount; ++i)
        crc = Table[(crc ^ ABytes[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

std::uint32_t Adler32(const TBytes& ABytes)
{
    // a sums the bytes plus one and b sums the running values of a, both modulo 65521, so an empty
    // buffer gives 1.
    std::uint32_t a = 1, b = 0;
    for (const std::uint8_t byte : ABytes) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    return b << 16 | a;
}

void AppendChunk(TBytes& APng, const char (&AType)[5], const TBytes& AData)
{
    Append32(APng, static_cast<std::uint32_t>(AData.size()), true);
    // The chunk CRC covers the type and the data but not the length field, so it starts at typeAt.
    const std::size_t typeAt = APng.size();
    APng.insert(APng.end(), AType, AType + 4);
    APng.insert(APng.end(), AData.begin(), AData.end());
    Append32(APng, Crc32(APng.data() + typeAt, APng.size() - typeAt), true);
}

} // namespace

TSimPicture DrawJobPicture(std::int32_t APrintJobID)
{
    // Starts from an all-white page: every byte is 255.
    TSimPicture picture{SimPictureWidth, SimPictureHeight,
                        TBytes(std::size_t{3} * SimPictureWidth * SimPictureHeight, 255)};
    const int w = picture.Width, h = picture.Height;
    Fill(picture, 0, 0, w, 1, Border);
    Fill(picture, 0, h - 1, w, 1, Border);
    Fill(picture, 0, 0, 1, h, Border);
    Fill(picture, w - 1, 0, 1, h, Border);

    // Each digit is 3 x 5 cells of 6 pixels, 18 x 30 pixels in all. Digits sit 8 pixels below the
    // band's top and 24 pixels apart, the first one at x 20, which is 8 pixels into the band.
    constexpr int BandTop = 12, BandHeight = 46, Scale = 6;
    Fill(picture, 12, BandTop, w - 24, BandHeight, BandColour(APrintJobID));
    const std::string number = std::to_string(APrintJobID);
    int x = 20;
    for (const char c : number) {
        if (c >= '0' && c <= '9') {
            const auto& glyph = Digits[static_cast<std::size_t>(c - '0')];
            for (int row = 0; row < 5; ++row)
                for (int column = 0; column < 3; ++column)
                    if ((glyph[static_cast<std::size_t>(row)] >> (2 - column) & 1) != 0)
                        Fill(picture, x + column * Scale, BandTop + 8 + row * Scale, Scale, Scale,
                             Ink);
        } else {
            // Any non-digit, such as the minus sign of a negative id, is drawn as a bar across the
            // middle row.
            Fill(picture, x, BandTop + 8 + 2 * Scale, 3 * Scale, Scale, Ink);
        }
        x += 4 * Scale;
    }
    // Lines of "text" down the page, each a little shorter or longer.
    for (int line = 0, y = 76; y + 5 < h - 12; ++line, y += 12)
        Fill(picture, 16, y, w - 32 - (line * 37 % 5) * 14, 5, TextLine);
    return picture;
}

std::vector<std::uint8_t> EncodeBmp(const TSimPicture& APicture)
{
    // BMP rows are padded to a multiple of four bytes: a width of 101 needs 303 bytes and is
    // padded to 304.
    const std::size_t rowSize = (static_cast<std::size_t>(APicture.Width) * 3 + 3) / 4 * 4;
    const std::size_t pixelBytes = rowSize * static_cast<std::size_t>(APicture.Height);
    constexpr std::uint32_t HeadersSize = 14 + 40;
    TBytes bmp;
    bmp.reserve(HeadersSize + pixelBytes);
    bmp.push_back('B');
    bmp.push_back('M');
    // The file header holds the total size, a reserved zero and the offset of the pixels, which
    // start right behind both headers.
    Append32(bmp, static_cast<std::uint32_t>(HeadersSize + pixelBytes), false);
    Append32(bmp, 0, false);
    Append32(bmp, HeadersSize, false);
    // BITMAPINFOHEADER: a positive height means bottom-up rows.
    Append32(bmp, 40, false);
    Append32(bmp, static_cast<std::uint32_t>(APicture.Width), false);
    Append32(bmp, static_cast<std::uint32_t>(APicture.Height), false);
    Append16(bmp, 1);
    Append16(bmp, 24);
    Append32(bmp, 0, false); // no compression
    Append32(bmp, static_cast<std::uint32_t>(pixelBytes), false);
    Append32(bmp, 2835, false); // 72 dots per inch
    Append32(bmp, 2835, false);
    Append32(bmp, 0, false);
    Append32(bmp, 0, false);
    // Rows go from bottom to top and each pixel is written as blue, green, red, the order a 24-bit
    // BMP with positive height expects. The resize adds the row's padding zeros.
    for (int y = APicture.Height - 1; y >= 0; --y) {
        const std::uint8_t* row =
            &APicture
                 .Rgb[3 * static_cast<std::size_t>(y) * static_cast<std::size_t>(APicture.Width)];
        for (int x = 0; x < APicture.Width; ++x) {
            const std::uint8_t* pixel = row + (3 * static_cast<std::ptrdiff_t>(x));
            bmp.push_back(pixel[2]);
            bmp.push_back(pixel[1]);
            bmp.push_back(pixel[0]);
        }
        bmp.resize(bmp.size() + rowSize - 3 * static_cast<std::size_t>(APicture.Width), 0);
    }
    return bmp;
}

std::vector<std::uint8_t> EncodePng(const TSimPicture& APicture)
{
    // The image data: each row behind filter type 0, in a zlib stream of stored blocks.
    const std::size_t rowSize = 3 * static_cast<std::size_t>(APicture.Width);
    TBytes raw;
    raw.reserve((rowSize + 1) * static_cast<std::size_t>(APicture.Height));
    for (int y = 0; y < APicture.Height; ++y) {
        raw.push_back(0);
        const auto row = APicture.Rgb.begin() + static_cast<std::ptrdiff_t>(rowSize * y);
        raw.insert(raw.end(), row, row + static_cast<std::ptrdiff_t>(rowSize));
    }
    // A zlib header for deflate with no preset dictionary; its check bits make 0x7801 a multiple
    // of 31.
    TBytes zlib = {0x78, 0x01};
    constexpr std::size_t MaxStored = 65535;
    std::size_t at = 0;
    // The do-while writes at least one block, so an empty image still gets a final block of length
    // 0. A block holds at most 65535 bytes, the largest LEN a stored block allows.
    do {
        const std::size_t count = std::min(MaxStored, raw.size() - at);
        // BFINAL on the last block, BTYPE 00 (stored), then LEN and its complement.
        zlib.push_back(at + count == raw.size() ? 1 : 0);
        Append16(zlib, static_cast<std::uint16_t>(count));
        // NLEN is the one's complement of LEN in 16 bits; the cast keeps only the low 16 bits of
        // ~count.
        Append16(zlib, static_cast<std::uint16_t>(~count));
        zlib.insert(zlib.end(), raw.begin() + static_cast<std::ptrdiff_t>(at),
                    raw.begin() + static_cast<std::ptrdiff_t>(at + count));
        at += count;
    } while (at < raw.size());
    // The zlib stream ends with the Adler-32 of the uncompressed data, in big-endian order.
    Append32(zlib, Adler32(raw), true);

    TBytes png(PngSignature.begin(), PngSignature.end());
    TBytes header;
    Append32(header, static_cast<std::uint32_t>(APicture.Width), true);
    Append32(header, static_cast<std::uint32_t>(APicture.Height), true);
    // 8 bits per sample, colour type 2 (RGB), deflate, adaptive filtering, no interlace.
    header.insert(header.end(), {8, 2, 0, 0, 0});
    AppendChunk(png, "IHDR", header);
    AppendChunk(png, "IDAT", zlib);
    AppendChunk(png, "IEND", {});
    return png;
}

std::vector<std::uint8_t> JobPreview(std::int32_t APrintJobID, TSimPictureFormat AFormat)
{
    const TSimPicture picture = DrawJobPicture(APrintJobID);
    // Any format other than spfPng gives a BMP.
    return AFormat == spfPng ? EncodePng(picture) : EncodeBmp(picture);
}

bool IsPreviewPicture(const std::vector<std::uint8_t>& ABytes)
{
    // Only the leading bytes are checked: "BM" with at least the 14 bytes of a BMP file header, or
    // the full PNG signature. The rest of the file is not parsed.
    const bool bmp = ABytes.size() >= 14 && ABytes[0] == 'B' && ABytes[1] == 'M';
    const bool png = ABytes.size() >= PngSignature.size() &&
                     std::equal(PngSignature.begin(), PngSignature.end(), ABytes.begin());
    return bmp || png;
}
