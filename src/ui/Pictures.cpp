#include "Pictures.h"

#include <QPainter>
#include <QPainterPath>

namespace {

const QColor White(255, 255, 255);

QImage Canvas(int AWidth, int AHeight)
{
    QImage image(AWidth, AHeight, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

void Prepare(QPainter& APainter)
{
    APainter.setRenderHint(QPainter::Antialiasing);
    APainter.setPen(Qt::NoPen);
    APainter.setBrush(White);
}

// Cuts a shape out of what is drawn so far: the ground shows through it.
void Cut(QPainter& APainter, const QPainterPath& APath)
{
    APainter.save();
    APainter.setCompositionMode(QPainter::CompositionMode_Clear);
    APainter.fillPath(APath, Qt::black);
    APainter.restore();
}

QPainterPath RoundedRect(qreal AX, qreal AY, qreal AWidth, qreal AHeight, qreal ARadius)
{
    QPainterPath path;
    path.addRoundedRect(AX, AY, AWidth, AHeight, ARadius, ARadius);
    return path;
}

QPainterPath Circle(qreal AX, qreal AY, qreal ARadius)
{
    QPainterPath path;
    path.addEllipse(QPointF(AX, AY), ARadius, ARadius);
    return path;
}

} // namespace

QImage DefaultLogoPicture()
{
    QImage image = Canvas(48, 43);
    QPainter painter(&image);
    Prepare(painter);
    QPainterPath triangle;
    triangle.moveTo(24, 2.5);
    triangle.lineTo(45.5, 40.5);
    triangle.lineTo(2.5, 40.5);
    triangle.closeSubpath();
    painter.setPen(QPen(White, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(triangle);
    QPainterPath bar;
    bar.moveTo(21.3, 14);
    bar.lineTo(26.7, 14);
    bar.lineTo(25.4, 29);
    bar.lineTo(22.6, 29);
    bar.closeSubpath();
    Cut(painter, bar);
    Cut(painter, Circle(24, 34.5, 2.6));
    return image;
}

QImage OkPicture()
{
    QImage image = Canvas(50, 50);
    QPainter painter(&image);
    Prepare(painter);
    painter.fillRect(QRectF(0, 0, 50, 50), QColor(30, 150, 60));
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(White, 2, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    painter.drawRect(QRectF(1, 1, 48, 48));
    painter.setPen(QPen(White, 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPolyline(QPolygonF({QPointF(13, 26), QPointF(21.5, 34.5), QPointF(37, 16)}));
    return image;
}

QImage CancelPicture()
{
    QImage image = Canvas(50, 50);
    QPainter painter(&image);
    Prepare(painter);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(White, 2, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    painter.drawRect(QRectF(1, 1, 48, 48));
    painter.setPen(Qt::NoPen);
    painter.setBrush(White);
    painter.drawPath(Circle(25, 25, 16));
    Cut(painter, RoundedRect(14, 22, 22, 6, 1.5));
    return image;
}

QImage UserPicture()
{
    QImage image = Canvas(24, 24);
    QPainter painter(&image);
    Prepare(painter);
    painter.drawPath(Circle(12, 7, 4.8));
    painter.setClipRect(QRectF(0, 0, 24, 22));
    painter.drawPath(RoundedRect(3.5, 13, 17, 14, 7));
    return image;
}

QImage PasswordPicture()
{
    QImage image = Canvas(24, 24);
    QPainter painter(&image);
    Prepare(painter);
    painter.drawPath(Circle(7, 12, 5.5));
    Cut(painter, Circle(7, 12, 2.3));
    painter.drawRect(QRectF(11.5, 10.8, 11, 2.6));
    painter.drawRect(QRectF(17, 13, 2.4, 4));
    painter.drawRect(QRectF(20.4, 13, 2.1, 3));
    return image;
}

QImage PrintCodePicture()
{
    QImage image = Canvas(100, 101);
    QPainter painter(&image);
    Prepare(painter);
    // Keypad: a case, a display and twelve keys.
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(White, 2.5));
    painter.drawRoundedRect(QRectF(10, 4, 60, 82), 6, 6);
    painter.setPen(Qt::NoPen);
    painter.setBrush(White);
    painter.drawRoundedRect(QRectF(17, 11, 46, 14), 2, 2);
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 3; ++column)
            painter.drawRoundedRect(QRectF(18 + column * 16, 31 + row * 13, 12, 9), 2, 2);

    // A hand pointing at a key: drawn with its fingertip at the origin, pointing up, then
    // turned a little and put on the middle key of the second row.
    QPainterPath hand;
    hand.setFillRule(Qt::WindingFill);
    hand.addRoundedRect(-4.5, 0, 9, 31, 4.5, 4.5); // index finger
    hand.addRoundedRect(3.5, 19, 20.5, 15, 5, 5);  // folded fingers
    hand.addRoundedRect(-7, 26, 31, 24, 8, 8);     // palm
    QPainterPath thumb;
    thumb.addRoundedRect(-16, 28, 15, 9, 4.5, 4.5);
    hand.addPath(QTransform().translate(-2, 33).rotate(-25).translate(2, -33).map(thumb));
    hand.addRect(-5, 49, 27, 9); // cuff
    hand = hand.simplified();
    const QTransform place = QTransform().translate(41, 47).rotate(-15).scale(0.85, 0.85);
    const QPainterPath placed = place.map(hand);
    QPainterPathStroker stroker;
    stroker.setWidth(5);
    Cut(painter, stroker.createStroke(placed).united(placed));
    painter.drawPath(placed);
    QPainterPath creases;
    creases.moveTo(10.5, 21);
    creases.lineTo(10.5, 29);
    creases.moveTo(17.3, 21);
    creases.lineTo(17.3, 29);
    creases.moveTo(4.5, 27);
    creases.lineTo(4.5, 33);
    creases.moveTo(-5, 49);
    creases.lineTo(22, 49);
    QPainterPathStroker thin;
    thin.setWidth(1.4);
    Cut(painter, place.map(thin.createStroke(creases)));
    return image;
}

QImage PagesPicture()
{
    QImage image = Canvas(24, 24);
    QPainter painter(&image);
    Prepare(painter);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(White, 1.6));
    painter.drawRect(QRectF(8.8, 1.8, 12.4, 15.4));
    painter.setPen(Qt::NoPen);
    painter.setBrush(White);
    QPainterPath sheet;
    sheet.moveTo(2.5, 6);
    sheet.lineTo(12.5, 6);
    sheet.lineTo(17, 10.5);
    sheet.lineTo(17, 22.5);
    sheet.lineTo(2.5, 22.5);
    sheet.closeSubpath();
    QPainterPathStroker stroker;
    stroker.setWidth(2.4);
    Cut(painter, stroker.createStroke(sheet).united(sheet));
    painter.drawPath(sheet);
    QPainterPath marks;
    marks.moveTo(12.5, 6);
    marks.lineTo(12.5, 10.5);
    marks.lineTo(17, 10.5);
    marks.closeSubpath();
    for (qreal y : {13.0, 16.0, 19.0})
        marks.addRect(QRectF(5, y, 9.5, 1.2));
    Cut(painter, marks);
    return image;
}

QImage CoinsPicture()
{
    QImage image = Canvas(24, 24);
    QPainter painter(&image);
    Prepare(painter);
    QPainterPathStroker stroker;
    stroker.setWidth(1.6);
    for (int i = 0; i < 4; ++i) {
        QPainterPath coin;
        coin.addEllipse(QPointF(8.5, 19.5 - i * 3.6), 7, 2.8);
        Cut(painter, stroker.createStroke(coin));
        painter.drawPath(coin);
    }
    const QPainterPath front = Circle(16.5, 15, 6.5);
    Cut(painter, stroker.createStroke(front).united(front));
    painter.drawPath(front);
    Cut(painter, stroker.createStroke(Circle(16.5, 15, 4.2)));
    return image;
}

QImage ProgramIconPicture()
{
    QImage image(64, 64, QImage::Format_RGB888);
    image.fill(QColor(255, 0, 0));
    QPainter painter(&image);
    Prepare(painter);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(White, 3.5));
    painter.drawRect(QRectF(19, 7, 26, 16)); // paper going in
    painter.setPen(Qt::NoPen);
    painter.setBrush(White);
    painter.drawRoundedRect(QRectF(6, 22, 52, 24), 5, 5); // printer body
    painter.setBrush(QColor(255, 0, 0));
    painter.drawRect(QRectF(15, 36, 34, 5)); // output slot
    painter.setBrush(White);
    painter.drawRect(QRectF(18, 38, 28, 20)); // printed sheet
    painter.setBrush(QColor(255, 0, 0));
    for (qreal y : {43.0, 48.0, 53.0})
        painter.drawRect(QRectF(22, y, 20, 2));
    painter.drawEllipse(QPointF(50, 29), 2.5, 2.5);
    return image;
}
