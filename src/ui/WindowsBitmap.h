#pragma once

#include <QByteArray>
#include <QImage>
#include <cstdint>

// The most pixels a bitmap may have: 2048 by 2048, 16 MB once decoded. A logo is shown in 75 by
// 75 pixels; a larger one from the server is refused before it is decoded.
constexpr std::uint64_t MaxWindowsBitmapPixels = std::uint64_t{2048} * 2048;

// Reads a Windows bitmap file (BMP) and nothing else. A null image when the data is not a
// bitmap, or when its pixel data ends before the size its header promises: a cut-off logo is
// not shown half. Also null for a bitmap of more than AMaxPixels pixels, decided from its header.
QImage ReadWindowsBitmap(const QByteArray& AData,
                         std::uint64_t AMaxPixels = MaxWindowsBitmapPixels);
