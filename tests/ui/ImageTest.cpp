/*
 * Tests the TImage control and the named Pictures drawings: where a picture is placed
 * (PictureRect), how it paints over its parent window, how the drawings match reference PNGs, how
 * they render at higher device pixel ratios, and how the control reacts to keys, assistive
 * technology and mouse clicks. Two pixel helpers support these checks: Compare measures how far
 * two images lie apart, and EdgePixels counts half-transparent pixels. TOnRedWindow puts a control
 * over a solid red parent, so any red in a grab is the window showing through.
 */
#include "ui/Image.h"

#include "ui/Pictures.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QSignalSpy>
#include <QtTest>
#include <algorithm>
#include <cmath>

namespace {

// The result of Compare, with two measures so that small spread-out noise and a few large errors
// can be judged separately.
struct TDifference
{
    double Mean = 0;     // mean of the largest channel difference, 0 to 255
    double FarShare = 0; // share of pixels with a channel more than 64 apart
};

// How far two pictures of the same size lie apart, colour and transparency alike.
TDifference Compare(const QImage& A, const QImage& B)
{
    // Converting both images to one 32-bit format makes pixel() return values laid out alike, even
    // for RGB888 or indexed sources. The loop runs over a's size, so b must be at least as large.
    const QImage a = A.convertToFormat(QImage::Format_ARGB32);
    const QImage b = B.convertToFormat(QImage::Format_ARGB32);
    double sum = 0;
    int far = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            // Each pixel counts with its worst channel. For example, p = (alpha 255, red 200)
            // against q = (alpha 255, red 120) gives 80, which also counts as far.
            const int difference =
                std::max({std::abs(qAlpha(p) - qAlpha(q)), std::abs(qRed(p) - qRed(q)),
                          std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))});
            sum += difference;
            far += difference > 64 ? 1 : 0;
        }
    const double pixels = double(a.width()) * a.height();
    return {sum / pixels, far / pixels};
}

// Pixels that are neither clear nor solid: the blur along the edges of the shapes.
int EdgePixels(const QImage& AImage)
{
    const QImage image = AImage.convertToFormat(QImage::Format_ARGB32);
    int edges = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const int alpha = qAlpha(image.pixel(x, y));
            // The limits 24 and 232 leave out nearly clear and nearly solid pixels, so only the
            // visible antialiased fringe is counted.
            edges += alpha > 24 && alpha < 232 ? 1 : 0;
        }
    return edges;
}

// A red window with one picture control filling it.
struct TOnRedWindow
{
    // Window is declared first so it exists before Image takes it as parent. It is also destroyed
    // last, so Image leaves it before Window deletes its children; in the other order, Window
    // would delete a member object.
    QWidget Window;
    TImage Image{&Window};

    explicit TOnRedWindow(int ASize)
    {
        // Without auto-fill, grab() would not paint the palette's red, and the transparency checks
        // would see no background.
        Window.setAutoFillBackground(true);
        Window.setPalette(QPalette(QColor(255, 0, 0)));
        Window.resize(ASize, ASize);
        Image.setGeometry(0, 0, ASize, ASize);
    }
};

} // namespace

class TImageTest : public QObject
{
    Q_OBJECT

private slots:
    // Expected rectangles traced: centred 48x43 in 75x75 gives x = (75-48)/2 = 13 and y =
    // (75-43)/2 = 16. A 300x150 picture scaled down gives width 75, height 150*75/300 = 37 and y =
    // (75-37)/2 = 19. A 40x40 picture without scaling keeps its size past a 24x24 control.
    void PictureRect_data()
    {
        QTest::addColumn<QSize>("control");
        QTest::addColumn<QSize>("picture");
        QTest::addColumn<bool>("center");
        QTest::addColumn<bool>("proportional");
        QTest::addColumn<QRect>("expected");
        QTest::newRow("top-left, natural size")
            << QSize(50, 50) << QSize(20, 10) << false << false << QRect(0, 0, 20, 10);
        QTest::newRow("centred") << QSize(75, 75) << QSize(48, 43) << true << false
                                 << QRect(13, 16, 48, 43);
        QTest::newRow("small picture is not enlarged")
            << QSize(75, 75) << QSize(10, 10) << true << true << QRect(32, 32, 10, 10);
        QTest::newRow("wide picture scaled down, aspect kept")
            << QSize(75, 75) << QSize(300, 150) << true << true << QRect(0, 19, 75, 37);
        QTest::newRow("tall picture scaled down, aspect kept")
            << QSize(75, 75) << QSize(100, 200) << true << true << QRect(19, 0, 37, 75);
        QTest::newRow("large picture without scaling is cut")
            << QSize(24, 24) << QSize(40, 40) << false << false << QRect(0, 0, 40, 40);
    }

    void PictureRect()
    {
        QFETCH(QSize, control);
        QFETCH(QSize, picture);
        QFETCH(bool, center);
        QFETCH(bool, proportional);
        QFETCH(QRect, expected);
        TImage image;
        image.resize(control);
        QImage content(picture, QImage::Format_ARGB32);
        // The fill colour does not matter here: PictureRect is expected to depend only on the
        // sizes and the two flags.
        content.fill(Qt::white);
        image.SetPicture(content);
        image.SetCenter(center);
        image.SetProportional(proportional);
        QCOMPARE(image.PictureRect(), expected);
    }

    void NoPictureDrawsNothing()
    {
        TOnRedWindow red(40);
        QWidget& parent = red.Window;
        TImage& image = red.Image;
        QVERIFY(image.PictureRect().isEmpty());
        const QImage shot = parent.grab().toImage();
        // The centre still shows the parent's red, so a control with no picture paints nothing.
        QCOMPARE(shot.pixelColor(20, 20), QColor(255, 0, 0));
    }

    void TransparentPartsShowTheWindow()
    {
        TOnRedWindow red(40);
        QWidget& parent = red.Window;
        TImage& image = red.Image;
        QImage picture(40, 40, QImage::Format_ARGB32);
        picture.fill(Qt::transparent);
        // An opaque white 10x10 square at the top-left; the rest of the 40x40 picture stays fully
        // transparent.
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 10; ++x)
                picture.setPixelColor(x, y, Qt::white);
        image.SetPicture(picture);
        const QImage shot = parent.grab().toImage();
        QCOMPARE(shot.pixelColor(5, 5), QColor(Qt::white));
        QCOMPARE(shot.pixelColor(30, 30), QColor(255, 0, 0));
    }

    // The drawings look as the pictures the window has always shown (drawn by hand in code
    // before they became files), kept in data/pictures.
    void DrawingsLookAsBefore_data()
    {
        QTest::addColumn<QString>("drawing");
        QTest::addColumn<QString>("before");
        QTest::addColumn<QSize>("size");
        // A point where the rendered drawing must have alpha 0.
        QTest::addColumn<QPoint>("clear"); // where the window shows through; (-1, -1) nowhere
        const QPoint nowhere(-1, -1);
        QTest::newRow("logo") << Pictures::Logo << "logo.png" << QSize(48, 43) << QPoint(24, 20);
        QTest::newRow("ok") << Pictures::Ok << "ok.png" << QSize(50, 50) << nowhere;
        QTest::newRow("cancel") << Pictures::Cancel << "cancel.png" << QSize(50, 50)
                                << QPoint(25, 25);
        QTest::newRow("user") << Pictures::User << "user.png" << QSize(24, 24) << QPoint(0, 0);
        QTest::newRow("password") << Pictures::Password << "password.png" << QSize(24, 24)
                                  << QPoint(7, 12);
        QTest::newRow("print code")
            << Pictures::PrintCode << "printcode.png" << QSize(100, 101) << QPoint(0, 0);
        QTest::newRow("pages") << Pictures::Pages << "pages.png" << QSize(24, 24) << QPoint(8, 13);
        QTest::newRow("coins") << Pictures::Coins << "coins.png" << QSize(24, 24) << QPoint(0, 0);
        QTest::newRow("program icon")
            << Pictures::ProgramIcon << "programicon.png" << QSize(64, 64) << nowhere;
    }

    void DrawingsLookAsBefore()
    {
        QFETCH(QString, drawing);
        QFETCH(QString, before);
        QFETCH(QSize, size);
        QFETCH(QPoint, clear);
        // The reference PNG is loaded from the test picture folder; a null image means the file
        // was not read, and the case stops there.
        const QImage reference(QStringLiteral(KARVEX_TEST_PICTURE_DIR "/") + before);
        QVERIFY(!reference.isNull());
        QCOMPARE(PictureSize(drawing), size);
        const QImage rendered = RenderPicture(drawing);
        QCOMPARE(rendered.size(), size);
        QCOMPARE(rendered.devicePixelRatio(), 1.0);
        const TDifference difference = Compare(rendered, reference);
        // The limits allow antialiasing to differ: a mean below 1.5 of 255, and under 1% of pixels
        // more than 64 apart.
        QVERIFY2(difference.Mean < 1.5, qPrintable(QString::number(difference.Mean)));
        QVERIFY2(difference.FarShare < 0.01, qPrintable(QString::number(difference.FarShare)));
        // Shapes cut out of others let the window show through, as before.
        if (clear != QPoint(-1, -1))
            QCOMPARE(rendered.pixelColor(clear).alpha(), 0);
    }

    void ProgramIconIsOpaque()
    {
        const QImage icon = ProgramIconPicture();
        QCOMPARE(icon.size(), QSize(64, 64));
        // RGB888 has no alpha channel, so the program icon can have no transparent pixel.
        QCOMPARE(icon.format(), QImage::Format_RGB888);
        QCOMPARE(icon.pixelColor(1, 1), QColor(255, 0, 0));
    }

    // At a higher density a drawing is drawn again, not blown up: its edges stay one device
    // pixel wide, so they grow with the outline's length only.
    void DrawingsStaySharpAtAnyScale_data()
    {
        QTest::addColumn<QString>("drawing");
        QTest::addColumn<double>("ratio");
        // Every drawing runs at each of the three ratios, with row names such as "logo at 1.5".
        for (const double ratio : {1.5, 2.0, 3.0}) {
            const QByteArray scale = QByteArray::number(ratio);
            QTest::newRow("logo at " + scale) << Pictures::Logo << ratio;
            QTest::newRow("cancel at " + scale) << Pictures::Cancel << ratio;
            QTest::newRow("print code at " + scale) << Pictures::PrintCode << ratio;
            QTest::newRow("coins at " + scale) << Pictures::Coins << ratio;
        }
    }

    void DrawingsStaySharpAtAnyScale()
    {
        QFETCH(QString, drawing);
        QFETCH(double, ratio);
        const QImage single = RenderPicture(drawing);
        const QImage dense = RenderPicture(drawing, ratio);
        QCOMPARE(dense.devicePixelRatio(), ratio);
        // The size is rounded up per axis: the 48x43 logo at 1.5 becomes 72x65, since 43*1.5 =
        // 64.5.
        QCOMPARE(dense.size(), QSize(int(std::ceil(single.width() * ratio)),
                                     int(std::ceil(single.height() * ratio))));
        // The same picture ...
        const QImage back =
            dense.scaled(single.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        // Scaled back down to scale 1, the dense rendering must match the plain one to a mean
        // under 16, so it shows the same picture.
        QVERIFY2(Compare(back, single).Mean < 16,
                 qPrintable(QString::number(Compare(back, single).Mean)));
        // ... with edges as thin as at scale 1; a blown-up picture has them ratio times wider.
        const QImage blownUp =
            single.scaled(dense.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        // The edge count may grow with the ratio, plus a 30% margin. For example, 100 edge pixels
        // at scale 1 allow fewer than 260 at ratio 2.
        QVERIFY2(EdgePixels(dense) < EdgePixels(single) * ratio * 1.3,
                 qPrintable(QStringLiteral("%1 edge pixels, %2 at scale 1")
                                .arg(EdgePixels(dense))
                                .arg(EdgePixels(single))));
        // Smooth enlargement spreads each edge over about ratio pixels, so a real redraw must show
        // fewer half-transparent pixels than the enlarged scale-1 image.
        QVERIFY(EdgePixels(blownUp) > EdgePixels(dense));
    }

    void ADrawingDrawsOnTheWindowWithoutCuttingIntoIt()
    {
        TOnRedWindow red(50);
        QWidget& parent = red.Window;
        TImage& image = red.Image;
        image.SetDrawing(Pictures::Cancel);
        QCOMPARE(image.PictureRect(), QRect(0, 0, 50, 50));
        const QImage shot = parent.grab().toImage();
        // The sampled pixels assume the 50x50 Cancel drawing fills the control at (0, 0), as the
        // PictureRect check above requires.
        QCOMPARE(shot.pixelColor(25, 12), QColor(Qt::white)); // the sign
        // The bar cut out of the sign shows the window, not a hole in it.
        QCOMPARE(shot.pixelColor(25, 25), QColor(255, 0, 0));
        // A pixel image replaces the drawing.
        image.SetPicture(QImage());
        // An empty picture clears the drawing as well, leaving nothing to place.
        QVERIFY(image.Drawing().isEmpty());
        QVERIFY(image.PictureRect().isEmpty());
    }

    void KeysPressAButton_data()
    {
        QTest::addColumn<bool>("button");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("clicks");
        // Space, Return and keypad Enter each click once; other keys, and any key on a control
        // that is not a button, give no click.
        QTest::newRow("space") << true << int(Qt::Key_Space) << 1;
        QTest::newRow("return") << true << int(Qt::Key_Return) << 1;
        QTest::newRow("keypad enter") << true << int(Qt::Key_Enter) << 1;
        QTest::newRow("a letter") << true << int(Qt::Key_A) << 0;
        QTest::newRow("escape goes to the window") << true << int(Qt::Key_Escape) << 0;
        QTest::newRow("space on a picture") << false << int(Qt::Key_Space) << 0;
    }

    void KeysPressAButton()
    {
        QFETCH(bool, button);
        QFETCH(int, key);
        QFETCH(int, clicks);
        QWidget parent;
        parent.resize(100, 100);
        TImage image(&parent);
        image.setGeometry(10, 10, 50, 50);
        image.SetDrawing(Pictures::Ok);
        image.SetButton(button);
        // Only a button takes keyboard focus; a plain picture stays out of the tab order.
        QCOMPARE(image.focusPolicy(), button ? Qt::StrongFocus : Qt::NoFocus);
        parent.show();
        // Waiting until the window is active gives setFocus a real effect; the key itself is sent
        // straight to the control.
        QVERIFY(QTest::qWaitForWindowActive(&parent));
        image.setFocus();
        QSignalSpy clicked(&image, &TImage::Clicked);
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(&image, &press);
        QCOMPARE(clicked.count(), clicks);
        // A key the button does not take goes on to the window.
        QCOMPARE(press.isAccepted(), clicks > 0);
    }

    void AssistiveTechnologyReadsRoleNameAndHint_data()
    {
        QTest::addColumn<bool>("button");
        QTest::addColumn<int>("role");
        QTest::addColumn<QStringList>("actions");
        QTest::newRow("button") << true << int(QAccessible::Button)
                                << QStringList{QAccessibleActionInterface::pressAction()};
        QTest::newRow("picture") << false << int(QAccessible::Graphic) << QStringList{};
    }

    void AssistiveTechnologyReadsRoleNameAndHint()
    {
        QFETCH(bool, button);
        QFETCH(int, role);
        QFETCH(QStringList, actions);
        QWidget parent;
        TImage image(&parent);
        image.SetDrawing(Pictures::Ok);
        image.SetButton(button);
        image.setAccessibleName(QStringLiteral("OK"));
        image.setToolTip(QStringLiteral("Visit us"));
        QAccessibleInterface* read = QAccessible::queryAccessibleInterface(&image);
        QVERIFY(read);
        // A button reports the Button role, and a plain picture reports Graphic.
        QCOMPARE(int(read->role()), role);
        QCOMPARE(read->text(QAccessible::Name), QStringLiteral("OK"));
        QCOMPARE(read->text(QAccessible::Description), QStringLiteral("Visit us"));
        QAccessibleActionInterface* action = read->actionInterface();
        QVERIFY(action);
        QSignalSpy clicked(&image, &TImage::Clicked);
        for (const QString& name : actions)
            QVERIFY(action->actionNames().contains(name));
        // The press action is offered only when the control is a button.
        QCOMPARE(action->actionNames().contains(QAccessibleActionInterface::pressAction()), button);
        // Invoked on both rows; on a picture it must emit no click.
        action->doAction(QAccessibleActionInterface::pressAction());
        QCOMPARE(clicked.count(), button ? 1 : 0);
    }

    void ClickIsALeftPressAndReleaseInside()
    {
        QWidget parent;
        parent.resize(100, 100);
        TImage image(&parent);
        image.setGeometry(10, 10, 50, 50);
        parent.show();
        QSignalSpy clicked(&image, &TImage::Clicked);
        // Only the first click counts. A right click does nothing, and a left press released at x
        // = 70, outside the 50-wide control, is not a click either.
        QTest::mouseClick(&image, Qt::LeftButton, {}, QPoint(25, 25));
        QCOMPARE(clicked.count(), 1);
        QTest::mouseClick(&image, Qt::RightButton, {}, QPoint(25, 25));
        QCOMPARE(clicked.count(), 1);
        QTest::mousePress(&image, Qt::LeftButton, {}, QPoint(25, 25));
        QTest::mouseRelease(&image, Qt::LeftButton, {}, QPoint(70, 25));
        QCOMPARE(clicked.count(), 1);
    }
};

QTEST_MAIN(TImageTest)
#include "ImageTest.moc"
