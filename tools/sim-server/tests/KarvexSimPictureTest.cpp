// The simulator's preview pictures, read back by the image reader the client's windows use.

#include "KarvexSimPicture.h"

#include <QByteArray>
#include <QImage>
#include <gtest/gtest.h>

namespace {

// Hands the bytes to Qt's decoder with the format named, so the bytes are decoded as that format
// rather than by sniffing. Bytes that fail to decode leave the returned image null, which the
// caller checks first.
QImage Load(const std::vector<std::uint8_t>& ABytes, const char* AFormat)
{
    QImage image;
    image.loadFromData(QByteArray(reinterpret_cast<const char*>(ABytes.data()),
                                  static_cast<qsizetype>(ABytes.size())),
                       AFormat);
    return image;
}

TEST(SimPictureTest, BothFormatsLoadAsTheDrawnPixels)
{
    struct TCase
    {
        const char* Format;
        TSimPictureFormat Kind;
        std::int32_t PrintJobID;
    };
    // The last two cases use the smallest and largest 32-bit job ids, so drawing and encoding must
    // cope with both ends of the range.
    const TCase cases[] = {
        {"BMP", spfBmp, 7},
        {"PNG", spfPng, 8},
        {"BMP", spfBmp, -2147483647 - 1},
        {"PNG", spfPng, 2147483647},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Format) + " " + std::to_string(c.PrintJobID));
        const TSimPicture drawn = DrawJobPicture(c.PrintJobID);
        const auto bytes = JobPreview(c.PrintJobID, c.Kind);
        EXPECT_TRUE(IsPreviewPicture(bytes));
        const QImage image = Load(bytes, c.Format);
        ASSERT_FALSE(image.isNull());
        ASSERT_EQ(image.width(), SimPictureWidth);
        ASSERT_EQ(image.height(), SimPictureHeight);
        // Mismatches are counted instead of asserted per pixel, so a broken picture gives one
        // failure. drawn.Rgb is row-major with three bytes per pixel, so pixel (2, 1) starts at
        // byte 3 * (1 * SimPictureWidth + 2).
        int wrong = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QRgb pixel = image.pixel(x, y);
                const std::uint8_t* expected =
                    &drawn.Rgb[3 * (static_cast<std::size_t>(y) * SimPictureWidth +
                                    static_cast<std::size_t>(x))];
                if (qRed(pixel) != expected[0] || qGreen(pixel) != expected[1] ||
                    qBlue(pixel) != expected[2])
                    ++wrong;
            }
        EXPECT_EQ(wrong, 0);
    }
}

// Different job ids must give different pixels, and the same id drawn twice must give identical
// ones. 17 and 71 share their digits.
TEST(SimPictureTest, EachJobGetsAPictureOfItsOwn)
{
    EXPECT_NE(DrawJobPicture(7).Rgb, DrawJobPicture(8).Rgb);
    EXPECT_NE(DrawJobPicture(17).Rgb, DrawJobPicture(71).Rgb);
    EXPECT_EQ(DrawJobPicture(9).Rgb, DrawJobPicture(9).Rgb);
}

TEST(SimPictureTest, OnlyBmpAndPngFilesAreTakenAsPreviews)
{
    using TBytes = std::vector<std::uint8_t>;
    EXPECT_TRUE(IsPreviewPicture(EncodeBmp(DrawJobPicture(1))));
    EXPECT_TRUE(IsPreviewPicture(EncodePng(DrawJobPicture(1))));
    // Empty input, a bare two-byte BMP signature and the opening bytes of other formats are all
    // refused.
    EXPECT_FALSE(IsPreviewPicture(TBytes{}));
    EXPECT_FALSE(IsPreviewPicture(TBytes{'B', 'M'}));
    EXPECT_FALSE(IsPreviewPicture(TBytes{0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F'}));
    EXPECT_FALSE(
        IsPreviewPicture(TBytes{'%', 'P', 'D', 'F', '-', '1', '.', '7', 0, 0, 0, 0, 0, 0}));
}

} // namespace
