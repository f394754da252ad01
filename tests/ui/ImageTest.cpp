#include "ui/Image.h"

#include <QSignalSpy>
#include <QtTest>

class TImageTest : public QObject
{
    Q_OBJECT

private slots:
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
        content.fill(Qt::white);
        image.SetPicture(content);
        image.SetCenter(center);
        image.SetProportional(proportional);
        QCOMPARE(image.PictureRect(), expected);
    }

    void NoPictureDrawsNothing()
    {
        QWidget parent;
        parent.setAutoFillBackground(true);
        parent.setPalette(QPalette(QColor(255, 0, 0)));
        parent.resize(40, 40);
        TImage image(&parent);
        image.setGeometry(0, 0, 40, 40);
        QVERIFY(image.PictureRect().isEmpty());
        const QImage shot = parent.grab().toImage();
        QCOMPARE(shot.pixelColor(20, 20), QColor(255, 0, 0));
    }

    void TransparentPartsShowTheWindow()
    {
        QWidget parent;
        parent.setAutoFillBackground(true);
        parent.setPalette(QPalette(QColor(255, 0, 0)));
        parent.resize(40, 40);
        TImage image(&parent);
        image.setGeometry(0, 0, 40, 40);
        QImage picture(40, 40, QImage::Format_ARGB32);
        picture.fill(Qt::transparent);
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 10; ++x)
                picture.setPixelColor(x, y, Qt::white);
        image.SetPicture(picture);
        const QImage shot = parent.grab().toImage();
        QCOMPARE(shot.pixelColor(5, 5), QColor(Qt::white));
        QCOMPARE(shot.pixelColor(30, 30), QColor(255, 0, 0));
    }

    void ClickIsALeftPressAndReleaseInside()
    {
        QWidget parent;
        parent.resize(100, 100);
        TImage image(&parent);
        image.setGeometry(10, 10, 50, 50);
        parent.show();
        QSignalSpy clicked(&image, &TImage::Clicked);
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
