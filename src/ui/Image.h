#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

// A picture control: draws its picture at the top-left corner or centred, optionally scaled down
// (aspect ratio kept) when larger than the control, and reports a click with the left button.
// Where the picture is transparent the window shows through. The picture is either a drawing
// among the program's resources, rendered at the screen's pixel density, or a pixel image.
// As a button it takes the keyboard focus, Space and Enter press it, and assistive technology
// reads it as a push button; otherwise it is read as a picture.
class TImage : public QWidget
{
    Q_OBJECT

public:
    explicit TImage(QWidget* AParent = nullptr);

    // The picture as drawn at ARatio device pixels per logical pixel: a drawing rendered at
    // that density, a pixel image as it was given.
    QImage Picture(qreal ARatio = 1.0) const;
    void SetPicture(const QImage& APicture);
    // A drawing such as Pictures::Ok; replaces a pixel image.
    void SetDrawing(const QString& AResource);
    QString Drawing() const { return FDrawing; }
    void SetCenter(bool ACenter);
    void SetProportional(bool AProportional);
    void SetButton(bool AButton);
    bool IsButton() const { return FButton; }
    // Where the picture lands in the control's coordinates; empty without a picture.
    QRect PictureRect() const;
    // The hint (toolTip()) is shown as plain text; this is the form in which it reaches the
    // tool tip window.
    static QString PlainToolTip(const QString& AText);
    // What a click does, for the keyboard and assistive technology.
    void Press() { emit Clicked(); }

signals:
    void Clicked();

protected:
    bool event(QEvent* AEvent) override;
    void paintEvent(QPaintEvent* AEvent) override;
    void keyPressEvent(QKeyEvent* AEvent) override;
    void mousePressEvent(QMouseEvent* AEvent) override;
    void mouseReleaseEvent(QMouseEvent* AEvent) override;

private:
    QSize NaturalSize() const;

    QImage FPicture;
    QString FDrawing;
    QSize FDrawingSize;
    // The drawing as last rendered, at the density it was drawn at.
    mutable QImage FRendered;
    bool FCenter = false;
    bool FProportional = false;
    bool FButton = false;
};
