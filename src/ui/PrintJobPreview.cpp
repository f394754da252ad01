/*
 * Turns a job preview's bytes into an image within fixed pixel limits and shows it in a small
 * non-modal window. DecodePrintJobPreview picks the decoder from the leading bytes and scales
 * large results down. TPreviewView paints the kept picture fitted and centred, and the dialog's
 * stacked layout shows either the message label or that view. ShowLoading clears the old picture
 * and shows a message, and ShowPicture or ShowMessage later replaces it.
 */
#include "PrintJobPreview.h"

#include "Translation.h"
#include "WindowsBitmap.h"

#include <QBuffer>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace {

const QByteArray PngSignature("\x89PNG\r\n\x1a\n", 8);

QImage ReadPng(const QByteArray& AData)
{
    QBuffer buffer;
    buffer.setData(AData);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "png");
    // Only the PNG decoder is tried, whatever the data turns out to hold.
    reader.setAutoDetectImageFormat(false);
    // Decided from the header, before a single pixel is allocated.
    const QSize size = reader.size();
    // Width and height are multiplied in 64 bits, so even two maximal ints cannot overflow before
    // the comparison.
    if (!size.isValid() || size.isEmpty() ||
        std::uint64_t(size.width()) * std::uint64_t(size.height()) > MaxPreviewPixels)
        return {};
    return reader.read();
}

} // namespace

QImage DecodePrintJobPreview(const QByteArray& AData)
{
    QImage picture;
    if (AData.startsWith(PngSignature))
        picture = ReadPng(AData);
    else if (AData.startsWith("BM"))
        picture = ReadWindowsBitmap(AData, MaxPreviewPixels);
    if (picture.isNull())
        return {};
    // The aspect ratio is kept, so 3200 by 2400 becomes 1600 by 1200.
    if (picture.width() > MaxKeptPreviewSide || picture.height() > MaxKeptPreviewSide)
        picture = picture.scaled(MaxKeptPreviewSide, MaxKeptPreviewSide, Qt::KeepAspectRatio,
                                 Qt::SmoothTransformation);
    return picture;
}

TPreviewView::TPreviewView(QWidget* AParent) : QWidget(AParent)
{
    setObjectName(QStringLiteral("imgPreview"));
    // The view paints only the picture's rectangle and leaves the rest, so it is not declared
    // opaque.
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void TPreviewView::SetPicture(const QImage& APicture)
{
    FPicture = APicture;
    update();
}

QRect TPreviewView::PictureRect() const
{
    if (FPicture.isNull())
        return {};
    // A 1600 by 1200 picture in a 400 by 600 view scales to 400 by 300 and lands at (0, 150).
    const QSize size = FPicture.size().scaled(this->size(), Qt::KeepAspectRatio);
    return {QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size};
}

QSize TPreviewView::sizeHint() const
{
    return {420, 560};
}

void TPreviewView::paintEvent(QPaintEvent*)
{
    if (FPicture.isNull())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(PictureRect(), FPicture);
}

TfrmPrintJobPreview::TfrmPrintJobPreview(QWidget* AParent) : QDialog(AParent)
{
    setObjectName(QStringLiteral("frmPrintJobPreview"));
    setModal(false);
    imgPreview = new TPreviewView(this);
    imgPreview->setAccessibleName(GetText(QStringLiteral("Preview")));
    lblMessage = new QLabel(this);
    lblMessage->setObjectName(QStringLiteral("lblMessage"));
    lblMessage->setAlignment(Qt::AlignCenter);
    lblMessage->setWordWrap(true);
    // Messages are shown exactly as given and are never read as rich text.
    lblMessage->setTextFormat(Qt::PlainText);
    auto* layout = new QVBoxLayout(this);
    FStack = new QStackedLayout;
    FStack->addWidget(lblMessage);
    FStack->addWidget(imgPreview);
    layout->addLayout(FStack);
    resize(sizeHint());
}

void TfrmPrintJobPreview::ShowLoading(const QString& AWhat)
{
    setWindowTitle(GetText(QStringLiteral("Preview of %1")).arg(AWhat));
    imgPreview->SetPicture({});
    ShowMessage(GetText(QStringLiteral("Loading the preview...")));
}

void TfrmPrintJobPreview::ShowPicture(const QImage& APicture)
{
    imgPreview->SetPicture(APicture);
    FStack->setCurrentWidget(imgPreview);
}

void TfrmPrintJobPreview::ShowMessage(const QString& AText)
{
    lblMessage->setText(AText);
    FStack->setCurrentWidget(lblMessage);
}

bool TfrmPrintJobPreview::ShowsPicture() const
{
    // This is false after ShowLoading, after ShowMessage, and after ShowPicture with a null image.
    return FStack->currentWidget() == imgPreview && !imgPreview->Picture().isNull();
}
