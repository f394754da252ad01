#pragma once

#include <QByteArray>
#include <QImage>

// Reads a Windows bitmap file (BMP) and nothing else. A null image when the data is not a
// bitmap, or when its pixel data ends before the size its header promises: a cut-off logo is
// not shown half.
QImage ReadWindowsBitmap(const QByteArray& AData);
