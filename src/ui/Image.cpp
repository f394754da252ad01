/*
 * Displays either a raster image or a drawing resource, which RenderPicture renders at the device
 * pixel ratio of the screen. The rendering is cached in FRendered until the ratio or the source
 * changes. PictureRect places it: shrunk with its aspect kept when it is too big and proportional
 * mode is set, and centred on request. A widget set as a button takes keyboard focus, presses on
 * Space, Return, Enter and Select, draws a focus frame, and is shown to accessibility tools as a
 * pressable button through a factory installed once. Tool tips are always shown as plain text, and
 * a left release inside the widget emits Clicked.
 */
#include "Image.h"

#include "Pictures.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTextDocument>
#include <QToolTip>

namespace {

// How assistive technology sees a picture: a push button that can be pressed, or an image.
class TImageAccessible : public QAccessibleWidget
{
public:
    // The role given at construction is checked again in role(), so a later SetButton is
    // reflected.
    explicit TImageAccessible(TImage* AImage)
        : QAccessibleWidget(AImage, AImage->IsButton() ? QAccessible::Button : QAccessible::Graphic)
    {
    }

    QAccessible::Role role() const override
    {
        return Image()->IsButton() ? QAccessible::Button : QAccessible::Graphic;
    }

    QStringList actionNames() const override
    {
        QStringList names = QAccessibleWidget::actionNames();
        if (Image()->IsButton())
            names.prepend(pressAction());
        return names;
    }

    void doAction(const QString& AAction) override
    {
        if (AAction == pressAction() && Image()->IsButton() && Image()->isEnabled())
            Image()->Press();
        else
            QAccessibleWidget::doAction(AAction);
    }

private:
    TImage* Image() const { return static_cast<TImage*>(widget()); }
};

// Qt asks each installed factory for each object. Returning nullptr for anything that is not a
// TImage leaves it to the others.
QAccessibleInterface* ImageAccessibleFactory(const QString& AClassName, QObject* AObject)
{
    if (AClassName == QLatin1String("TImage"))
        if (auto* image = qobject_cast<TImage*>(AObject))
            return new TImageAccessible(image);
    return nullptr;
}

} // namespace

TImage::TImage(QWidget* AParent) : QWidget(AParent)
{
    // A function-local static, so the factory is installed once per process, at the first TImage
    // constructed.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(&ImageAccessibleFactory);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    setFocusPolicy(Qt::NoFocus);
}

QImage TImage::Picture(qreal ARatio) const
{
    // A drawing is rendered anew for each call, at the ratio asked for, without touching the paint
    // cache.
    return FDrawing.isEmpty() ? FPicture : RenderPicture(FDrawing, ARatio);
}

void TImage::SetPicture(const QImage& APicture)
{
    // Setting one source clears the other and the cached rendering, so the next paint uses only
    // the new source.
    FPicture = APicture;
    FDrawing.clear();
    FDrawingSize = {};
    FRendered = {};
    update();
}

void TImage::SetDrawing(const QString& AResource)
{
    FPicture = {};
    FDrawing = AResource;
    FDrawingSize = PictureSize(AResource);
    FRendered = {};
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

void TImage::SetButton(bool AButton)
{
    FButton = AButton;
    // Only a button takes keyboard focus.
    setFocusPolicy(AButton ? Qt::StrongFocus : Qt::NoFocus);
    update();
}

QSize TImage::NaturalSize() const
{
    return FDrawing.isEmpty() ? FPicture.size() : FDrawingSize;
}

QRect TImage::PictureRect() const
{
    QSize size = NaturalSize();
    if (size.isEmpty())
        return {};
    // Only a picture that is too big is scaled; a smaller one keeps its natural size. For example,
    // 200x100 in a 100x100 widget becomes 100x50, placed at (0,25) when centred.
    if (FProportional && (size.width() > width() || size.height() > height()))
        size.scale(this->size(), Qt::KeepAspectRatio);
    QPoint origin(0, 0);
    if (FCenter)
        origin = QPoint((width() - size.width()) / 2, (height() - size.height()) / 2);
    return {origin, size};
}

void TImage::paintEvent(QPaintEvent*)
{
    const QRect target = PictureRect();
    if (target.isEmpty())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (FDrawing.isEmpty()) {
        painter.drawImage(target, FPicture);
    } else {
        // Rendered for the screen it is on, so that it stays sharp at any scale.
        const qreal ratio = devicePixelRatioF() * target.width() / FDrawingSize.width();
        if (FRendered.isNull() || !qFuzzyCompare(FRendered.devicePixelRatio(), ratio))
            FRendered = RenderPicture(FDrawing, ratio);
        painter.drawImage(target, FRendered);
    }
    if (FButton && hasFocus()) {
        painter.setPen(QPen(Qt::white, 1, Qt::DotLine));
        painter.drawRect(QRectF(target).adjusted(4.5, 4.5, -4.5, -4.5));
    }
}

void TImage::keyPressEvent(QKeyEvent* AEvent)
{
    switch (AEvent->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Select:
        // Auto-repeat is ignored, so holding a key down presses only once. Other keys go to
        // QWidget.
        if (FButton && !AEvent->isAutoRepeat()) {
            AEvent->accept();
            Press();
            return;
        }
        break;
    default:
        break;
    }
    QWidget::keyPressEvent(AEvent);
}

QString TImage::PlainToolTip(const QString& AText)
{
    // A tool tip is shown as rich text whenever it looks like markup; the hint comes from the
    // server and is shown as sent.
    return Qt::convertFromPlainText(AText, Qt::WhiteSpaceNormal);
}

bool TImage::event(QEvent* AEvent)
{
    // The event is consumed here, and rect() keeps the tip up while the pointer stays over the
    // widget.
    if (AEvent->type() == QEvent::ToolTip && !toolTip().isEmpty()) {
        const auto* help = static_cast<QHelpEvent*>(AEvent);
        QToolTip::showText(help->globalPos(), PlainToolTip(toolTip()), this, rect());
        return true;
    }
    // Repaints to draw or remove the focus frame.
    if (AEvent->type() == QEvent::FocusIn || AEvent->type() == QEvent::FocusOut)
        update();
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
    // A release outside the widget, after dragging away, emits nothing. This emits whether or not
    // the widget is a button.
    if (AEvent->button() == Qt::LeftButton && rect().contains(AEvent->position().toPoint()))
        emit Clicked();
}
