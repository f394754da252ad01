#include "Image.h"

#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTextDocument>
#include <QToolTip>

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

QString TImage::PlainToolTip(const QString& AText)
{
    // A tool tip is shown as rich text whenever it looks like markup; the hint comes from the
    // server and is shown as sent.
    return Qt::convertFromPlainText(AText, Qt::WhiteSpaceNormal);
}

bool TImage::event(QEvent* AEvent)
{
    if (AEvent->type() == QEvent::ToolTip && !toolTip().isEmpty()) {
        const auto* help = static_cast<QHelpEvent*>(AEvent);
        QToolTip::showText(help->globalPos(), PlainToolTip(toolTip()), this, rect());
        return true;
    }
    return QWidget::event(AEvent);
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
