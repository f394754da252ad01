#pragma once

#include <QImage>
#include <QWidget>

// A picture control: draws its picture at the top-left corner or centred, optionally scaled down
// (aspect ratio kept) when larger than the control, and reports a click with the left button.
// Where the picture is transparent the window shows through.
class TImage : public QWidget
{
    Q_OBJECT

public:
    explicit TImage(QWidget* AParent = nullptr);

    const QImage& Picture() const { return FPicture; }
    void SetPicture(const QImage& APicture);
    void SetCenter(bool ACenter);
    void SetProportional(bool AProportional);
    // Where the picture lands in the control's coordinates; empty without a picture.
    QRect PictureRect() const;
    // The hint (toolTip()) is shown as plain text; this is the form in which it reaches the
    // tool tip window.
    static QString PlainToolTip(const QString& AText);

signals:
    void Clicked();

protected:
    bool event(QEvent* AEvent) override;
    void paintEvent(QPaintEvent* AEvent) override;
    void mousePressEvent(QMouseEvent* AEvent) override;
    void mouseReleaseEvent(QMouseEvent* AEvent) override;

private:
    QImage FPicture;
    bool FCenter = false;
    bool FProportional = false;
};
