#include "Pictures.h"

#include <QPainter>
#include <QSvgRenderer>
#include <cmath>

QSize PictureSize(const QString& AResource)
{
    const QSvgRenderer renderer(AResource);
    return renderer.isValid() ? renderer.defaultSize() : QSize();
}

QImage RenderPicture(const QString& AResource, qreal ARatio)
{
    QSvgRenderer renderer(AResource);
    if (!renderer.isValid() || ARatio <= 0)
        return {};
    const QSize size = renderer.defaultSize();
    // Rounded up, so that a fractional scale never cuts off the last row or column.
    QImage image(int(std::ceil(size.width() * ARatio)), int(std::ceil(size.height() * ARatio)),
                 QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        // The drawings cut shapes out of what they drew before ("comp-op" clear): that is done
        // here, on a ground of its own, never on the window below.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(0, 0, size.width() * ARatio, size.height() * ARatio));
    }
    image.setDevicePixelRatio(ARatio);
    return image;
}

QImage ProgramIconPicture()
{
    return RenderPicture(Pictures::ProgramIcon).convertToFormat(QImage::Format_RGB888);
}
