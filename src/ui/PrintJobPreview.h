#pragma once

#include <QByteArray>
#include <QDialog>
#include <QImage>
#include <QWidget>
#include <cstdint>

class QLabel;
class QStackedLayout;

// The most pixels a preview may have: 4096 by 4096 (64 MB once decoded, for a moment). A page at
// 300 dots per inch fits; a larger picture is refused from its header, before it is decoded.
constexpr std::uint64_t MaxPreviewPixels = std::uint64_t{4096} * 4096;
// A preview is kept at most this large on its longer side: it is shown in a small window.
constexpr int MaxKeptPreviewSide = 1600;

// Decodes a job's preview as the server sends it: a PNG or a Windows bitmap (BMP), told apart by
// their signatures and nothing else. A null image for anything else, for a picture that does not
// decode or ends early, and for one beyond MaxPreviewPixels. A larger picture comes back scaled
// down to MaxKeptPreviewSide.
QImage DecodePrintJobPreview(const QByteArray& AData);

// Draws a picture as large as fits, centred, its aspect ratio kept.
class TPreviewView : public QWidget
{
    Q_OBJECT

public:
    explicit TPreviewView(QWidget* AParent = nullptr);
    void SetPicture(const QImage& APicture);
    const QImage& Picture() const { return FPicture; }
    // Where the picture lands in the view; empty without one.
    QRect PictureRect() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* AEvent) override;

private:
    QImage FPicture;
};

// The small window that shows one job's preview, or why there is none.
class TfrmPrintJobPreview : public QDialog
{
    Q_OBJECT

public:
    explicit TfrmPrintJobPreview(QWidget* AParent = nullptr);

    // AWhat names the job in the caption (its document name, else its id).
    void ShowLoading(const QString& AWhat);
    void ShowPicture(const QImage& APicture);
    void ShowMessage(const QString& AText);

    TPreviewView* imgPreview = nullptr;
    QLabel* lblMessage = nullptr;

    bool ShowsPicture() const;

private:
    QStackedLayout* FStack = nullptr;
};
