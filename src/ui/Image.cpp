#include "Image.h"

#include <QMouseEvent>
#include <QPainter>

TImage::TImage(QWidget* AParent) : QWidget(AParent)
{
    setFocusPolicy(Qt::NoFocus);
}

void TImage::SetPicture(const QImage& APicture)
{
    FPicture = APicture;
    update();
}

void TImage::SetCenter(bool ACenter)
{
    FCenter = ACenter;
    update();
}

void TImage::SetProportional(bool AProportional)
{
    FProportional = AProportional;
    update();
}

QRect TImage::PictureRect() const
{
    if (FPicture.isNull())
        return {};
    QSize size = FPicture.size();
    if (FProportional && (size.width() > width() || size.height() > height()))
        size.scale(this->size(), Qt::KeepAspectRatio);
    QPoint origin(0, 0);
    if (FCenter)
        origin = QPoint((width() - size.width()) / 2, (height() - size.height()) / 2);
    return {origin, size};
}

void TImage::paintEvent(QPaintEvent*)
{
    if (FPicture.isNull())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(PictureRect(), FPicture);
}

void TImage::mousePressEvent(QMouseEvent* AEvent)
{
    // Taken here so that a press on a picture never counts as a click on the window.
    AEvent->accept();
}

void TImage::mouseReleaseEvent(QMouseEvent* AEvent)
{
    AEvent->accept();
    if (AEvent->button() == Qt::LeftButton && rect().contains(AEvent->position().toPoint()))
        emit Clicked();
}
