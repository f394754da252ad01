#include "ui/MainForm.h"

#include "PopupTestSupport.h"
#include "actions/PrintJobActions.h"
#include "link/KarvexWireCodec.h"
#include "log/LogManager.h"
#include "settings/KarvexClientSettings.h"
#include "ui/Image.h"
#include "ui/Pictures.h"
#include "ui/Translation.h"
#include "ui/TrayIcon.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QScreen>
#include <QSignalSpy>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTimer>
#include <QToolTip>
#include <QtTest>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

namespace {

// English info text of a credential request when no custom text is set; the default-popup tests
// and the English row of the translation test compare against it.
const QString CredentialsText =
    QStringLiteral("No user information found. Please enter your user credentials.");
// English info text of a print code popup; the accessibility table also expects it as the info
// label's accessible name.
const QString PrintCodeText =
    QStringLiteral("This is your Print Code. Enter this code on the Pravona device next to a "
                   "printer to retrieve your print job.");

// Views the array's bytes as a span without copying, so the span is valid only while AData lives
// unchanged; Bytes(ImageBytes(...)) stays valid because the temporary lives until the end of the
// full expression that makes the Customization call.
std::span<const std::uint8_t> Bytes(const QByteArray& AData)
{
    return {reinterpret_cast<const std::uint8_t*>(AData.constData()), std::size_t(AData.size())};
}

// Encodes a picture in memory in the named format ("BMP" or "PNG" here), so tests build logo bytes
// without any files on disk.
QByteArray ImageBytes(const QImage& AImage, const char* AFormat)
{
    QByteArray bytes;
    // The buffer writes straight into bytes, so whatever the save writes is what the function
    // returns.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    AImage.save(&buffer, AFormat);
    return bytes;
}

// Gives an empty array when the file cannot be opened, so before-and-after comparisons of the user
// file still run instead of stopping at the open.
QByteArray FileBytes(const QString& AName)
{
    QFile file(AName);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// What a label draws when it shows its text in AFormat: a label like AModel, at the same place.
QImage Drawn(const QLabel* AModel, Qt::TextFormat AFormat)
{
    // With the model's parent and geometry the reference inherits the same palette and style, so
    // the text format is the only difference left in the grabbed pixels.
    QLabel reference(AModel->parentWidget());
    reference.setGeometry(AModel->geometry());
    reference.setFont(AModel->font());
    reference.setAlignment(AModel->alignment());
    reference.setWordWrap(AModel->wordWrap());
    reference.setTextFormat(AFormat);
    reference.setText(AModel->text());
    reference.show();
    // grab renders the widget into a pixmap; as a QImage it can be compared pixel by pixel with
    // QCOMPARE.
    return reference.grab().toImage();
}

// A label draws its text as it stands, not as markup: the same pixels as a plain-text label,
// and, since the text holds markup, other pixels than a rich-text one.
void CheckDrawnAsPlainText(QLabel* ALabel)
{
    // The format is checked first; the pixel comparisons below then show that the text is really
    // drawn as given.
    QCOMPARE(ALabel->textFormat(), Qt::PlainText);
    const QImage drawn = ALabel->grab().toImage();
    QCOMPARE(drawn, Drawn(ALabel, Qt::PlainText));
    // If the text held no markup, both reference labels would draw alike and the plain-text
    // comparison would prove nothing; this inequality guards the test data.
    QVERIFY2(drawn != Drawn(ALabel, Qt::RichText), "the case holds no markup that would show");
}

} // namespace

// Friend of TfrmMain: reaches its private operations.
class TfrmMainTest : public QObject
{
    Q_OBJECT

private:
    // Holds every data folder of the run; it is made once and removed when the test object is
    // destroyed at the end.
    QTemporaryDir FRoot;
    // A new list and form for each test function, made in init and dropped in cleanup.
    std::unique_ptr<TPrintJobActions> FActions;
    std::unique_ptr<TfrmMain> FForm;

    // Adds a complete, mandatory action with the fixed job code "482913" and a price, and returns
    // a raw pointer that stays owned by the list; it is valid only until the action is removed or
    // the list is reset in cleanup.
    TPrintJobAction* AddAction(TPopupMessageType AType, std::int32_t AJobID,
                               const std::u16string& ADocument = u"C:\\Docs\\report.pdf",
                               std::int32_t APages = 3)
    {
        auto action = std::make_unique<TPrintJobAction>();
        action->SetMessageType(AType);
        action->SetPrintJobID(AJobID);
        action->SetDocumentName(ADocument);
        action->SetJobCode(u"482913");
        action->SetNumberOfPages(APages);
        // The euro sign followed by 0,45; the price label tests compare it back literally.
        action->SetPrice(u"\u20ac 0,45");
        action->SetDetailsComplete(true);
        action->SetMandatory(true);
        // The pointer is taken before the move because the unique_ptr is empty afterwards.
        TPrintJobAction* result = action.get();
        FActions->Add(std::move(action));
        return result;
    }

    // Path of the user settings file; tests read its raw bytes to tell whether a save wrote
    // anything.
    static QString UserFile()
    {
        return QString::fromStdU16String(TKarvexClientSettings::GetUserIniFileName());
    }

    // The settings as the files hold them now.
    static TKarvexClientSettings& Reloaded()
    {
        // Dropping the singleton makes the next ClientSettings() read the files again, so the test
        // sees what was saved; any reference to the old instance is invalid after this call.
        FreeClientSettings();
        return ClientSettings();
    }

    // Saves the settings the form reads when it shows a credential request; the defaults alice and
    // s3cret are what the kept-details tests expect to find in the edits.
    static void StoreSettings(bool AAllow, bool AKeep, std::int32_t ATimeout,
                              const std::u16string& ATagData = u"alice",
                              const std::u16string& APassword = u"s3cret")
    {
        TKarvexClientSettings& settings = ClientSettings();
        settings.SetAllowDetailsStorage(AAllow);
        settings.SetKeepUserDetails(AKeep);
        settings.SetDetailsPopupTimeout(ATimeout);
        settings.SetTagData(ATagData);
        settings.SetTagPassword(TSecretText(APassword));
        // The values are written to the files, so a later Reloaded or FileBytes sees them.
        settings.SaveSettings();
    }

    void ShowNext()
    {
        // Runs one pass of the action timer's slot directly, without waiting for the timer, so the
        // newest pending action is up before the check; a failed QVERIFY here returns only from
        // this helper, and the failure is still recorded for the test.
        FForm->tmrActionsTimer();
        QVERIFY(FForm->isVisible());
    }

    void CheckVisible(const QStringList& AShown, const QStringList& AHidden)
    {
        // isVisible is true only when both the control and the window are shown, so these checks
        // mean something only after ShowNext.
        for (const QString& name : AShown) {
            auto* control = FForm->findChild<QWidget*>(name);
            // A missing object name fails with that name instead of crashing on a null pointer.
            QVERIFY2(control, qPrintable(name));
            QVERIFY2(control->isVisible(), qPrintable(name + " should be shown"));
        }
        for (const QString& name : AHidden) {
            auto* control = FForm->findChild<QWidget*>(name);
            QVERIFY2(control, qPrintable(name));
            QVERIFY2(!control->isVisible(), qPrintable(name + " should be hidden"));
        }
    }

private slots:
    // Runs once before all tests, so every settings file of the run lands below FRoot.
    void initTestCase()
    {
        // If the temporary folder could not be made, the settings would have nowhere to go, so the
        // run stops here.
        QVERIFY(FRoot.isValid());
        UseDataFoldersBelow(FRoot);
    }

    // Runs before each test function: fresh default files, English texts and a new form wired to a
    // new, empty list.
    void init()
    {
        FreshSettingsBelow(FRoot); // writes both files with their defaults
        // English texts, so the tests can compare against the English constants above.
        UseLanguage("en");
        FActions = std::make_unique<TPrintJobActions>();
        FForm = std::make_unique<TfrmMain>();
        // Without a list the timer's pass has nothing to show, as
        // NothingPendingKeepsTheWindowHidden checks with an unconnected form.
        FForm->SetPrintJobActions(FActions.get());
    }

    void cleanup()
    {
        // The form holds a raw pointer to the list, so the form goes first.
        FForm.reset();
        FActions.reset();
        // Drops the settings singleton so the next test's fresh files are read anew.
        FreeClientSettings();
    }

    void WindowAtCreation()
    {
        // Creating the form makes it the global frmMain.
        QCOMPARE(frmMain, FForm.get());
        QVERIFY(!FForm->isVisible());
        // Equal minimum and maximum sizes pin the window at 315 by 315, so it cannot be resized.
        QCOMPARE(FForm->size(), QSize(315, 315));
        QCOMPARE(FForm->minimumSize(), QSize(315, 315));
        QCOMPARE(FForm->maximumSize(), QSize(315, 315));
        const Qt::WindowFlags flags = FForm->windowFlags();
        // The window type is Tool, with no frame and kept above other windows.
        QCOMPARE(flags & Qt::WindowType_Mask, Qt::Tool);
        QVERIFY(flags.testFlag(Qt::FramelessWindowHint));
        QVERIFY(flags.testFlag(Qt::WindowStaysOnTopHint));
        // Red ground with white text; later tests sample this red to find areas of the window that
        // nothing covers.
        QCOMPARE(FForm->palette().color(QPalette::Window), QColor(255, 0, 0));
        QCOMPARE(FForm->palette().color(QPalette::WindowText), QColor(255, 255, 255));
        QCOMPARE(FForm->windowTitle(), QStringLiteral("Karvex Pravona mini client"));
        QCOMPARE(FForm->font().families().value(0), QStringLiteral("Arial Narrow"));
        QCOMPARE(FForm->font().pixelSize(), 16);
        // Centred on the primary monitor until the first popup places it.
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        // Before any popup the window's centre is the primary screen's centre;
        // PlaceOnPrimaryMonitor later moves it to the corner.
        QCOMPARE(FForm->geometry().center(), screen.center());

        // Once started, the action timer polls every 100 ms, but it is not running at creation, so
        // nothing is shown until a test or the program starts it.
        QCOMPARE(FForm->tmrActions->interval(), 100);
        QVERIFY(!FForm->tmrActions->isActive());
        QVERIFY(!FForm->tmrTimeout->isActive());

        // The tray's own test covers its menu and hint; the window owns it.
        QVERIFY(FForm->Tray);
        // The window's Trayicon is the very object its tray holds, so both names reach one icon.
        QCOMPARE(FForm->Trayicon, FForm->Tray->Trayicon);
        QCOMPARE(FForm->Trayicon->toolTip(),
                 QStringLiteral("Karvex Pravona mini client\nNot connected to the server"));
        // The tray icon's context menu is the window's pmSysTray.
        QCOMPARE(FForm->Trayicon->contextMenu(), FForm->pmSysTray);
        QCOMPARE(FForm->Trayicon->icon().availableSizes().value(0), QSize(64, 64));
        // Close1 is not an entry of the tray menu and stays hidden; Close1ClosesTheWindow triggers
        // it directly.
        QVERIFY(!FForm->pmSysTray->actions().contains(FForm->Close1));
        QCOMPARE(FForm->Close1->objectName(), QStringLiteral("Close1"));
        QCOMPARE(FForm->Close1->text(), QStringLiteral("Close"));
        QVERIFY(!FForm->Close1->isVisible());
    }

    void Close1ClosesTheWindow()
    {
        // Counts each emission of Closed.
        QSignalSpy closed(FForm.get(), &TfrmMain::Closed);
        FForm->show();
        // Triggering the action hides the window and emits Closed once.
        FForm->Close1->trigger();
        QCOMPARE(closed.count(), 1);
        QVERIFY(!FForm->isVisible());
    }

    // One row per control, with its place, font and text; controls without text get an empty
    // family and size, so the font checks are skipped for them.
    void ControlsLieWhereTheyBelong_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("family");
        QTest::addColumn<int>("pixelSize");
        QTest::addColumn<bool>("bold");
        QTest::addColumn<QString>("text");
        // In the order in which they lie on the window, the lowest first.
        QTest::newRow("lblKarvex")
            << "lblKarvex" << QRect(0, 302, 36, 13) << "Tahoma" << 11 << true << "karvex";
        // lblInfo starts with an empty text; a popup fills it.
        QTest::newRow("lblInfo") << "lblInfo" << QRect(81, 10, 219, 65) << "Tahoma" << 12 << false
                                 << "";
        QTest::newRow("lblPowered")
            << "lblPowered" << QRect(40, 302, 42, 13) << "Tahoma" << 11 << false << "powered";
        QTest::newRow("imgLogo") << "imgLogo" << QRect(0, 0, 75, 75) << "" << 0 << false << "";
        QTest::newRow("imgOk") << "imgOk" << QRect(250, 240, 50, 50) << "" << 0 << false << "";
        QTest::newRow("imgUser") << "imgUser" << QRect(75, 150, 24, 24) << "" << 0 << false << "";
        QTest::newRow("imgPassword")
            << "imgPassword" << QRect(75, 181, 24, 24) << "" << 0 << false << "";
        QTest::newRow("imgCancel")
            << "imgCancel" << QRect(172, 240, 50, 50) << "" << 0 << false << "";
        QTest::newRow("imgPrintCode")
            << "imgPrintCode" << QRect(126, 200, 100, 101) << "" << 0 << false << "";
        // These are the texts the controls hold at creation, before any popup replaces them.
        QTest::newRow("lblDocumentName") << "lblDocumentName" << QRect(0, 116, 315, 19) << "Tahoma"
                                         << 13 << false << "documentname";
        QTest::newRow("lblPrintCode")
            << "lblPrintCode" << QRect(0, 141, 315, 33) << "Tahoma" << 27 << true << "123456";
        QTest::newRow("imgPages") << "imgPages" << QRect(25, 81, 24, 24) << "" << 0 << false << "";
        QTest::newRow("imgCoins") << "imgCoins" << QRect(200, 81, 24, 24) << "" << 0 << false << "";
        QTest::newRow("lblPrice") << "lblPrice" << QRect(230, 88, 85, 19) << "Tahoma" << 13 << false
                                  << "";
        QTest::newRow("lblPages") << "lblPages" << QRect(55, 88, 139, 19) << "Tahoma" << 13 << false
                                  << "";
        QTest::newRow("ebTagData")
            << "ebTagData" << QRect(100, 152, 200, 23) << "Arial Narrow" << 12 << true << "";
        QTest::newRow("ebTagPassword")
            << "ebTagPassword" << QRect(100, 181, 200, 23) << "Arial Narrow" << 12 << true << "";
        QTest::newRow("cbKeepUserDetails") << "cbKeepUserDetails" << QRect(100, 215, 200, 19)
                                           << "Tahoma" << 12 << false << "keep user details";
    }

    // Checks that each control is a direct child of the window, at its exact geometry, with its
    // font and white text, and that it lies above the control of the previous row.
    void ControlsLieWhereTheyBelong()
    {
        QFETCH(QString, name);
        QFETCH(QRect, geometry);
        QFETCH(QString, family);
        QFETCH(int, pixelSize);
        QFETCH(bool, bold);
        QFETCH(QString, text);
        auto* control = FForm->findChild<QWidget*>(name);
        QVERIFY(control);
        QCOMPARE(control->parentWidget(), FForm.get());
        QCOMPARE(control->geometry(), geometry);
        if (!family.isEmpty()) {
            const QFont font = control->font();
            QCOMPARE(font.families().value(0), family);
            // The second family is the one used where the first is not installed.
            QCOMPARE(font.families().value(1), QStringLiteral("Liberation Sans Narrow"));
            QCOMPARE(font.pixelSize(), pixelSize);
            QCOMPARE(font.bold(), bold);
            // Text is drawn in white on the red window, read through the control's own foreground
            // role.
            QCOMPARE(control->palette().color(control->foregroundRole()), QColor(Qt::white));
        }
        // qobject_cast yields null for other kinds, so only labels and the check box have their
        // texts compared.
        if (auto* label = qobject_cast<QLabel*>(control))
            QCOMPARE(label->text(), text);
        if (auto* box = qobject_cast<QCheckBox*>(control))
            QCOMPARE(box->text(), text);

        // Stacking follows the order of the table: every control lies above the one before it.
        static QString previous;
        // A parent's children list is in stacking order, lowest first, so a larger index means the
        // control is drawn above.
        const QObjectList children = FForm->children();
        // previous is static and shared by all rows; the first row clears it, so a rerun of the
        // data does not compare against the last control of the run before.
        if (name == "lblKarvex")
            previous.clear();
        // The first row has nothing before it to compare with.
        if (!previous.isEmpty()) {
            const auto* before = FForm->findChild<QWidget*>(previous);
            QVERIFY(before);
            QVERIFY(children.indexOf(control) > children.indexOf(before));
        }
        previous = name;
    }

    void EditsAndTabOrder()
    {
        // The edits share the window's red and white as their base and text colours.
        QCOMPARE(FForm->ebTagData->palette().color(QPalette::Base), QColor(255, 0, 0));
        QCOMPARE(FForm->ebTagData->palette().color(QPalette::Text), QColor(255, 255, 255));
        QCOMPARE(FForm->ebTagPassword->echoMode(), QLineEdit::Password);
        // The style's password character hint is '*', so a typed password shows as stars.
        QCOMPARE(FForm->ebTagPassword->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter,
                                                          nullptr, FForm->ebTagPassword),
                 int('*'));
        // Tab goes from tag data to the password and then to the check box.
        QCOMPARE(FForm->ebTagData->nextInFocusChain(), FForm->ebTagPassword);
        QCOMPARE(FForm->ebTagPassword->nextInFocusChain(), FForm->cbKeepUserDetails);
    }

    // The Tab key goes round the controls of each popup that are shown, in the order in which
    // they ask and then the answers as they lie, left to right.
    void TabGoesRoundTheShownControls_data()
    {
        // Each round lists the controls Tab visits, starting at the first and ending back at it,
        // which shows that the chain closes.
        QTest::addColumn<int>("type");
        QTest::addColumn<QStringList>("round");
        QTest::newRow("credential request")
            << int(pmtEnterUserDetails)
            << QStringList{"ebTagData", "ebTagPassword", "cbKeepUserDetails",
                           "imgCancel", "imgOk",         "ebTagData"};
        // Tab from OK comes back to OK, so no other control on a print code takes focus.
        QTest::newRow("print code") << int(pmtJobCode) << QStringList{"imgOk", "imgOk"};
    }

    void TabGoesRoundTheShownControls()
    {
        QFETCH(int, type);
        QFETCH(QStringList, round);
        // Storage allowed and details not kept, with no time-out, so the check box is shown and
        // the popup cannot answer itself during the round.
        StoreSettings(true, false, 0);
        // Reports that no window holds the keyboard, so the request may take it.
        FForm->SetKeyboardFocusProbe([] { return TKeyboardFocus::Nowhere; });
        AddAction(TPopupMessageType(type), 5);
        ShowNext();
        FForm->activateWindow();
        // Key events reach the focus widget only while the window is active.
        QVERIFY(QTest::qWaitForWindowActive(FForm.get()));
        // The round starts with focus given to its first control, as if reached by Tab.
        FForm->findChild<QWidget*>(round.first())->setFocus(Qt::TabFocusReason);
        QStringList visited{QApplication::focusWidget()->objectName()};
        for (qsizetype i = 1; i < round.size(); ++i) {
            // Each Tab goes to the widget focused now, and the name of the widget that has focus
            // afterwards is recorded.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            visited << QApplication::focusWidget()->objectName();
        }
        QCOMPARE(visited, round);
    }

    // The default pictures come from the Pictures drawings, and their logical sizes are fixed
    // whatever the screen's density.
    void DefaultPicturesAreDrawn()
    {
        // Drawings, rendered at the screen's density.
        QCOMPARE(FForm->imgLogo->Drawing(), Pictures::Logo);
        QCOMPARE(FForm->imgOk->Drawing(), Pictures::Ok);
        QCOMPARE(FForm->imgCancel->Drawing(), Pictures::Cancel);
        QCOMPARE(FForm->imgPrintCode->Drawing(), Pictures::PrintCode);
        QCOMPARE(FForm->imgLogo->Picture().size(), QSize(48, 43));
        QCOMPARE(FForm->imgOk->Picture().size(), QSize(50, 50));
        QCOMPARE(FForm->imgCancel->Picture().size(), QSize(50, 50));
        QCOMPARE(FForm->imgPrintCode->Picture().size(), QSize(100, 101));
        for (TImage* image : {FForm->imgUser, FForm->imgPassword, FForm->imgPages, FForm->imgCoins})
            QCOMPARE(image->Picture().size(), QSize(24, 24));
        // White shapes on a transparent ground; the OK picture is green.
        const QImage ok = FForm->imgOk->Picture();
        // A pixel near the lower left of the OK picture is green, not red.
        QCOMPARE(ok.pixelColor(6, 40).green() > 100 && ok.pixelColor(6, 40).red() < 100, true);
        // The corner of the user picture is fully transparent, while a point near its top middle
        // is white.
        QCOMPARE(FForm->imgUser->Picture().pixelColor(0, 0).alpha(), 0);
        QCOMPARE(FForm->imgUser->Picture().pixelColor(12, 7), QColor(Qt::white));
    }

    void FormatDocumentName_data()
    {
        QTest::addColumn<QString>("document");
        QTest::addColumn<QString>("expected");
        // 41 letters plus ".pdf" make 45 characters, the most that pass untouched; 42 letters plus
        // ".pdf" make 46.
        const QString name45 = QString(41, 'a') + ".pdf";
        const QString name46 = QString(42, 'b') + ".pdf";
        // The path up to the last backslash is dropped, leaving 53 characters: a 48-character stem
        // and ".docx"; the stem keeps 45 - 5 = 40 characters, then "..." and the extension follow.
        QTest::newRow("full path")
            << "C:\\Users\\user1\\Documents\\Quarterly report for the board of directors "
               "2016.docx"
            << "Quarterly report for the board of direct....docx";
        QTest::newRow("45 characters pass") << name45 << name45;
        // The stem keeps 45 - 4 = 41 letters, and "..." plus ".pdf" bring the result to 48
        // characters, longer than the input.
        QTest::newRow("46 characters come back with 48") << name46 << QString(41, 'b') + "....pdf";
        // With no dot the first 45 characters stay and "..." follows.
        QTest::newRow("60 characters without a dot")
            << QString(60, 'x') << QString(45, 'x') + "...";
        // The extension, dot included, is 45 characters, which leaves the stem a budget of 0, so
        // only "..." and the extension remain.
        QTest::newRow("extension of 45 characters")
            << "ab" + QString(".") + QString(44, 'e') << "..." + QString(".") + QString(44, 'e');
        // An extension of 51 characters is kept whole, even though it alone goes past 45.
        QTest::newRow("long extension")
            << "n." + QString(50, 'e') << "..." + QString(".") + QString(50, 'e');
        // Only ".gz" counts as the extension; the 52-character stem, "archive.tar." plus 40
        // letters, keeps 42 characters, dots inside it included.
        QTest::newRow("last dot decides") << "archive.tar." + QString(40, 'g') + ".gz"
                                          << "archive.tar." + QString(30, 'g') + "....gz";
        // Text up to a colon is dropped, as it is for a backslash.
        QTest::newRow("colon") << "printer:job name.txt"
                               << "job name.txt";
        // Whichever comes last of a colon or a backslash starts the name.
        QTest::newRow("backslash after colon") << "x:\\dir:odd\\final.txt"
                                               << "final.txt";
        // A forward slash is not a separator and stays in the name.
        QTest::newRow("slash is part of the name") << "docs/letter.txt"
                                                   << "docs/letter.txt";
        // Nothing after the last separator gives an empty name.
        QTest::newRow("ends with separator") << "C:\\Docs\\"
                                             << "";
        QTest::newRow("empty") << ""
                               << "";
        // 44 letters, then one character stored as two UTF-16 code units, then "tail": a cut at 45
        // would split the pair, so the cut falls back to 44 and the pair goes with the rest.
        QTest::newRow("pair of code units kept whole")
            << QString(44, 'p') + QString::fromUtf8("\xF0\x9F\x98\x80") + "tail"
            << QString(44, 'p') + "...";
    }

    void FormatDocumentName()
    {
        QFETCH(QString, document);
        QFETCH(QString, expected);
        // FormatDocumentName is static, so no shown window is needed.
        QCOMPARE(TfrmMain::FormatDocumentName(document), expected);
    }

    void PlaceOnPrimaryMonitor()
    {
        FForm->show();
        // A resize below the fixed size cannot take effect, since the minimum is 315 by 315; the
        // check after placing confirms the size.
        FForm->resize(200, 100);
        // The window goes to the bottom right of the primary screen's available area: for an area
        // at 0, 0 of 1920 by 1040 the position is 1605, 725.
        FForm->PlaceOnPrimaryMonitor();
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        QCOMPARE(FForm->size(), QSize(315, 315));
        QCOMPARE(FForm->pos(),
                 QPoint(area.x() + area.width() - 315, area.y() + area.height() - 315));
        // With no frame, the frame geometry equals the geometry, so its bottom right corner meets
        // the area's.
        QCOMPARE(FForm->frameGeometry().bottomRight(), area.bottomRight());
        // Run once more with a primary monitor that does not start at the origin.
        const QString expected = qEnvironmentVariable("KARVEX_UI_EXPECTED_PLACE");
        // Set by a second run on a primary monitor with an offset, and compared as "x,y".
        if (!expected.isEmpty())
            QCOMPARE(QStringLiteral("%1,%2").arg(FForm->x()).arg(FForm->y()), expected);
    }

    void PlacingAndIgnoredLinksWriteDebugLines()
    {
        // Debug lines are written only while debug logging is on.
        LogManager().SetDebugLogEnabled(true);
        const QString logFile = QString::fromStdU16String(LogManager().LogFileName());
        FForm->show();
        FForm->PlaceOnPrimaryMonitor();
        // A file link cannot be opened, so the logo click only writes it to the debug log, as the
        // last check expects.
        FForm->Customization(u"", u"file:///bin/sh", u"", {}, false, false);
        FForm->imgLogoClick();
        LogManager().SetDebugLogEnabled(false);
        // Writes everything queued; later log calls of this process are dropped.
        FreeLogManager();
        const QByteArray log = FileBytes(logFile);
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        // The placing logs the monitor count and then the chosen geometry, each line ending in CR
        // LF.
        QVERIFY2(log.contains("| Screen.MonitorCount: " +
                              QByteArray::number(QGuiApplication::screens().size()) + "\r\n"),
                 log.constData());
        // Width and height are the available area's; X and Y are the window's new top left corner.
        QVERIFY(log.contains(QStringLiteral("| Width: %1, Height: %2, X: %3, Y: %4\r\n")
                                 .arg(area.width())
                                 .arg(area.height())
                                 .arg(area.x() + area.width() - 315)
                                 .arg(area.y() + area.height() - 315)
                                 .toUtf8()));
        QVERIFY(log.contains("file:///bin/sh"));
    }

    // Each row gives a bitmap and the rectangle it is drawn in, inside the 75 by 75 logo area.
    void CustomizationWithBmpLogo_data()
    {
        QTest::addColumn<QByteArray>("logo");
        QTest::addColumn<QRect>("drawnAt");
        QImage wide(120, 60, QImage::Format_RGB32);
        wide.fill(QColor(0, 0, 255));
        // 120 by 60 scales to 75 wide and 60 * 75 / 120 = 37.5, kept as 37 high; centred, it
        // starts at y = (75 - 37) / 2 = 19.
        QTest::newRow("32 bits, scaled down") << ImageBytes(wide, "BMP") << QRect(0, 19, 75, 37);
        QImage small(21, 10, QImage::Format_RGB888);
        small.fill(QColor(0, 0, 255));
        const QByteArray rgb = ImageBytes(small, "BMP");
        // A smaller picture is not scaled up: 21 by 10, centred with integer halves of 54 and 65,
        // starts at 27, 32.
        QTest::newRow("24 bits, centred") << rgb << QRect(27, 32, 21, 10);
        QByteArray topDown = rgb;
        const std::int32_t height = -10;
        // Bytes 22 to 25 hold the height in the bitmap's info header; a negative height stores the
        // rows top down, and the picture must still be drawn the same.
        std::memcpy(topDown.data() + 22, &height, 4); // little-endian machine
        QTest::newRow("24 bits, rows top down") << topDown << QRect(27, 32, 21, 10);
        // Converting to 8 bits with a colour table makes the BMP writer store a palette.
        QImage indexed = small.convertToFormat(QImage::Format_Indexed8);
        QTest::newRow("8 bits with palette") << ImageBytes(indexed, "BMP") << QRect(27, 32, 21, 10);
        QImage mono(33, 9, QImage::Format_Mono);
        // Both palette entries are blue, so every pixel draws blue whatever bit it holds; 33 by 9
        // is centred at 21, 33.
        mono.setColorTable({qRgb(0, 0, 255), qRgb(0, 0, 255)});
        mono.fill(0);
        QTest::newRow("1 bit") << ImageBytes(mono, "BMP") << QRect(21, 33, 33, 9);
    }

    void CustomizationWithBmpLogo()
    {
        QFETCH(QByteArray, logo);
        QFETCH(QRect, drawnAt);
        // A full customization: hint, link, custom text, logo bytes and two flags.
        FForm->Customization(u"Visit Karvex", u"https://karvex.example/", u"Custom text",
                             Bytes(logo), true, true);
        QCOMPARE(FForm->LinkURL(), QStringLiteral("https://karvex.example/"));
        QCOMPARE(FForm->CustomText(), QStringLiteral("Custom text"));
        QCOMPARE(FForm->imgLogo->toolTip(), QStringLiteral("Visit Karvex"));
        QVERIFY(!FForm->imgLogo->Picture().isNull());
        // Centred, and scaled down into the 75 by 75 area with its aspect ratio kept.
        QCOMPARE(FForm->imgLogo->PictureRect(), drawnAt);
        FForm->show();
        const QImage shot = FForm->grab().toImage();
        // The centre of the drawn rectangle shows the logo's blue.
        QCOMPARE(shot.pixelColor(drawnAt.center()), QColor(0, 0, 255));
        // In every row the picture starts at or below y = 19, so the pixel at 37, 2 is the
        // window's own red.
        QCOMPARE(shot.pixelColor(37, 2), QColor(255, 0, 0));
    }

    void CustomizationWithUnreadableLogo_data()
    {
        QTest::addColumn<QByteArray>("logo");
        QImage picture(30, 30, QImage::Format_RGB32);
        picture.fill(Qt::green);
        const QByteArray bmp = ImageBytes(picture, "BMP");
        // The explicit length of 31 keeps the three trailing bytes, which are not text.
        QTest::newRow("garbage") << QByteArray("this is not a picture at all\x01\x02\xff", 31);
        // A well-formed PNG is refused: only bitmap data is read as a logo.
        QTest::newRow("PNG is not a bitmap") << ImageBytes(picture, "PNG");
        // The first third of a valid bitmap: the header is there, the pixel data is short.
        QTest::newRow("bitmap cut short") << bmp.left(bmp.size() / 3);
        QByteArray lying = bmp;
        lying[18] = char(0xff); // width far beyond the data
        lying[19] = char(0xff);
        lying[20] = char(0xff);
        lying[21] = char(0x0f);
        QTest::newRow("bitmap with a lying width") << lying;
        // Only the two signature bytes.
        QTest::newRow("only the signature") << QByteArray("BM");
    }

    void CustomizationWithUnreadableLogo()
    {
        QFETCH(QByteArray, logo);
        FForm->Customization(u"hint", u"", u"", Bytes(logo), false, false);
        // Unreadable bytes leave no logo at all, while missing bytes keep the old one, as the next
        // test shows; the hint is applied either way.
        QVERIFY(FForm->imgLogo->Picture().isNull());
        QCOMPARE(FForm->imgLogo->toolTip(), QStringLiteral("hint"));
        FForm->show();
        // Every third pixel of the logo area is sampled and must be the window's red: nothing is
        // drawn there.
        const QImage shot = FForm->grab(QRect(0, 0, 75, 75)).toImage();
        for (int y = 0; y < shot.height(); y += 3)
            for (int x = 0; x < shot.width(); x += 3)
                QCOMPARE(shot.pixelColor(x, y), QColor(255, 0, 0));
    }

    void CustomizationWithoutLogoBytesKeepsTheLogo()
    {
        // Empty logo bytes keep the default 48 by 43 logo while the other values change.
        FForm->Customization(u"a", u"http://a.example/", u"x", {}, false, false);
        QCOMPARE(FForm->imgLogo->Picture().size(), QSize(48, 43));
        QCOMPARE(FForm->LinkURL(), QStringLiteral("http://a.example/"));
        FForm->Customization(u"b", u"", u"", {}, false, false);
        QCOMPARE(FForm->imgLogo->Picture().size(), QSize(48, 43));
        // An empty link replaces the earlier one, and an empty custom text clears it.
        QCOMPARE(FForm->LinkURL(), QString());
        QCOMPARE(FForm->CustomText(), QString());
        QCOMPARE(FForm->imgLogo->toolTip(), QStringLiteral("b"));
    }

    void CustomizationFromAnotherThreadIsAppliedOnTheWindowsThread()
    {
        QImage picture(8, 8, QImage::Format_RGB32);
        picture.fill(Qt::yellow);
        // The call is made as a server thread would make it: off the window's thread.
        std::thread consumer([&] {
            // The bytes live only as long as the call, as in the server interface.
            const QByteArray bmp = ImageBytes(picture, "BMP");
            // The bytes are destroyed when the lambda returns, before the window applies anything,
            // so the picture must be taken from them before the call returns.
            FForm->Customization(u"hint", u"https://a.example/", u"Custom", Bytes(bmp), false,
                                 false);
        });
        consumer.join();
        // Nothing was applied on the other thread; the window's thread applies it.
        QCOMPARE(FForm->LinkURL(), QString());
        QCOMPARE(FForm->imgLogo->Picture().size(), QSize(48, 43));
        // QTRY_COMPARE runs the event loop until the queued customization is applied, within its
        // default wait.
        QTRY_COMPARE(FForm->LinkURL(), QStringLiteral("https://a.example/"));
        QCOMPARE(FForm->CustomText(), QStringLiteral("Custom"));
        QCOMPARE(FForm->imgLogo->toolTip(), QStringLiteral("hint"));
        QCOMPARE(FForm->imgLogo->Picture().size(), QSize(8, 8));
    }

    // A server sending customizations faster than the window applies them: one waits, the
    // newest, and what the window ends with is what applying all of them in turn would give.
    void ACustomizationFloodLeavesOnlyTheNewestWaiting()
    {
        QImage picture(8, 8, QImage::Format_RGB32);
        picture.fill(Qt::yellow);
        const QByteArray bmp = ImageBytes(picture, "BMP");
        // 100 calls with logo bytes plus one without, 101 in all.
        constexpr int Count = 100;
        std::thread consumer([&] {
            for (int i = 0; i < Count; ++i)
                FForm->Customization(u"hint", u"https://a.example/", u"Custom", Bytes(bmp), false,
                                     false);
            // Without logo bytes: the logo of the ones before stays.
            FForm->Customization(u"last", u"", u"Last", {}, false, false);
        });
        consumer.join();
        // The first call's customization waits and each later call replaced it: 100 replacements
        // for 101 calls.
        QVERIFY(FForm->FWaitingCustomization.Waiting());
        QCOMPARE(FForm->FWaitingCustomization.Replaced(), std::uint64_t(Count));
        // Once the event loop runs, the merged waiting customization is applied and nothing waits
        // any more.
        QTRY_COMPARE(FForm->CustomText(), QStringLiteral("Last"));
        QVERIFY(!FForm->FWaitingCustomization.Waiting());
        QCOMPARE(FForm->imgLogo->toolTip(), QStringLiteral("last"));
        // The logo comes from the calls with bytes, since the last call had none; it is yellow,
        // not the default.
        QCOMPARE(FForm->imgLogo->Picture().size(), QSize(8, 8));
        QCOMPARE(FForm->imgLogo->Picture().pixelColor(4, 4), QColor(Qt::yellow));
    }

    void ACustomerInfoFloodLeavesOnlyTheNewestWaiting()
    {
        // 100 calls, of which only the last carries "Balance last".
        std::thread consumer([&] {
            for (int i = 1; i <= 100; ++i)
                FForm->CustomerInfo(
                    {.CustomerID = 1,
                     .DefaultCostCenterID = 2,
                     .PersonalBalance = u"Balance " + std::u16string(i == 100 ? u"last" : u"older"),
                     .BudgetBalance = u"",
                     .LanguageCode = u"en"});
        });
        consumer.join();
        // 100 calls leave one waiting and 99 replacements.
        QCOMPARE(FForm->FWaitingCustomerInfo.Replaced(), std::uint64_t(99));
        // The personal balance the window holds comes from the newest call.
        QTRY_COMPARE(FForm->FPersonalBalance, QStringLiteral("Balance last"));
        QVERIFY(!FForm->FWaitingCustomerInfo.Waiting());
    }

    void LogoLinkOpensOnlyWebLinks_data()
    {
        // Whether clicking the logo opens the link.
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("opened");
        QTest::newRow("https") << "https://karvex.example/support" << true;
        QTest::newRow("http with port") << "http://karvex.example:8080/a?b=c" << true;
        // The scheme is matched without regard to case.
        QTest::newRow("scheme in capitals") << "HTTPS://karvex.example/" << true;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("local path") << "/usr/bin/xterm" << false;
        QTest::newRow("windows program") << "C:\\Windows\\System32\\calc.exe" << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("mail") << "mailto:a@karvex.example" << false;
        QTest::newRow("ftp") << "ftp://karvex.example/" << false;
        // A web scheme with no host is refused.
        QTest::newRow("no host") << "https://" << false;
        // Without "//" after the scheme the link is refused, even for http.
        QTest::newRow("http without slashes") << "http:karvex.example" << false;
        QTest::newRow("program name") << "xterm" << false;
    }

    void LogoLinkOpensOnlyWebLinks()
    {
        QFETCH(QString, link);
        QFETCH(bool, opened);
        // IsOpenableLink is checked on its own first, and then the same link goes through a real
        // click.
        QCOMPARE(TfrmMain::IsOpenableLink(link), opened);
        QList<QUrl> calls;
        // Replaces opening a browser with recording the URL, so the test sees every open request
        // and starts nothing.
        FForm->SetUrlOpener([&calls](const QUrl& AUrl) { calls.append(AUrl); });
        FForm->Customization(u"hint", link.toStdU16String(), u"", {}, false, false);
        FForm->show();
        // The click lands at the centre of the 75 by 75 logo.
        QTest::mouseClick(FForm->imgLogo, Qt::LeftButton, {}, QPoint(37, 37));
        QCOMPARE(calls.size(), opened ? 1 : 0);
        // An opened link is passed on as the same URL.
        if (opened)
            QCOMPARE(calls.first(), QUrl(link));
    }

    void EmptyLogoLinkDoesNothing()
    {
        int calls = 0;
        FForm->SetUrlOpener([&calls](const QUrl&) { ++calls; });
        // With no customization the link is empty, and the click opens nothing.
        FForm->imgLogoClick();
        QCOMPARE(calls, 0);
    }

    void PrintCodePopup_data()
    {
        QTest::addColumn<int>("pages");
        QTest::addColumn<QString>("pagesText");
        // Zero takes the plural form, as English does.
        QTest::newRow("0") << 0 << "0 pages";
        QTest::newRow("1") << 1 << "1 page";
        QTest::newRow("2") << 2 << "2 pages";
    }

    void PrintCodePopup()
    {
        QFETCH(int, pages);
        QFETCH(QString, pagesText);
        // The timer runs before the popup, to show that showing stops it.
        FForm->tmrActions->start();
        TPrintJobAction* action =
            AddAction(pmtJobCode, 7,
                      u"C:\\Users\\user1\\Documents\\Quarterly report for the "
                      u"board of directors 2016.docx",
                      pages);
        ShowNext();
        // The action shown is the one the window tracks as current, and it is marked as shown.
        QCOMPARE(FForm->CurrentPrintjobAction(), action);
        QVERIFY(action->OnceShown());
        // Polling stops while a popup is on screen, and a print code never arms the details
        // time-out.
        QVERIFY(!FForm->tmrActions->isActive());
        QVERIFY(!FForm->tmrTimeout->isActive());
        QCOMPARE(FForm->lblDocumentName->text(),
                 QStringLiteral("Quarterly report for the board of direct....docx"));
        QCOMPARE(FForm->lblPrintCode->text(), QStringLiteral("482913"));
        QCOMPARE(FForm->lblPages->text(), pagesText);
        QCOMPARE(FForm->lblPrice->text(), QStringLiteral("\u20ac 0,45"));
        QCOMPARE(FForm->lblInfo->text(), PrintCodeText);
        CheckVisible({"imgPrintCode", "lblPrintCode", "imgPages", "lblPages", "imgCoins",
                      "lblPrice", "imgOk", "imgLogo", "lblInfo", "lblDocumentName", "lblKarvex",
                      "lblPowered"},
                     {"cbKeepUserDetails", "ebTagData", "ebTagPassword", "imgCancel", "imgUser",
                      "imgPassword"});
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        // The popup is placed at the bottom right of the available area.
        QCOMPARE(FForm->geometry().bottomRight(), area.bottomRight());

        // OK answers with pmrOk, no cancel and no credentials, hides the window, clears the
        // current action and resumes polling.
        FForm->imgOkClick();
        QVERIFY(action->Handled());
        QVERIFY(!action->Cancel());
        QCOMPARE(action->Answer(), pmrOk);
        QVERIFY(action->TagData().empty());
        QVERIFY(action->TagPassword().empty());
        QVERIFY(!FForm->isVisible());
        QCOMPARE(FForm->CurrentPrintjobAction(), nullptr);
        QVERIFY(FForm->tmrActions->isActive());
    }

    void NothingPendingKeepsTheWindowHidden()
    {
        // With the timer running and nothing in the list, a pass shows nothing.
        FForm->tmrActions->start();
        FForm->tmrActionsTimer();
        QVERIFY(!FForm->isVisible());
        // A form with no action list set also shows nothing when its timer slot runs.
        TfrmMain unconnected;
        unconnected.tmrActionsTimer();
        QVERIFY(!unconnected.isVisible());
    }

    void AnEmptyListPutsTheActionTimerToSleepUntilAnActionArrives()
    {
        // A timer this fast would pass dozens of times in the quiet period below.
        FForm->tmrActions->setInterval(1);
        FForm->tmrActions->start();
        // A pass that finds the list empty stops the timer; QTRY waits for that pass.
        QTRY_VERIFY(!FForm->tmrActions->isActive());
        // FActionsPasses counts the passes of the action timer's slot.
        const std::uint64_t passes = FForm->FActionsPasses;
        // Twenty rounds of 1 ms with no new pass show that the timer stayed asleep.
        RunTimerRounds(std::chrono::milliseconds(1), 20);
        QCOMPARE(FForm->FActionsPasses, passes);

        // The add wakes the window, which shows the action and starts polling again.
        FForm->tmrActions->setInterval(std::chrono::hours(24));
        TPrintJobAction* action = AddAction(pmtJobCode, 3);
        QTRY_VERIFY(FForm->isVisible());
        QCOMPARE(FForm->CurrentPrintjobAction(), action);
        // Until the answer has left the list the timer keeps its fallback pass.
        FForm->imgOkClick();
        QVERIFY(FForm->tmrActions->isActive());
        // qWait(0) runs the pending events once; the timer still runs because the answered action
        // is still in the list.
        QTest::qWait(0);
        QVERIFY(FForm->tmrActions->isActive());
        // With the action gone, the next pass finds the list empty, stops the timer and keeps the
        // window hidden.
        FActions->Remove(action);
        FForm->tmrActionsTimer();
        QVERIFY(!FForm->tmrActions->isActive());
        QVERIFY(!FForm->isVisible());
    }

    void BeforeTheTimerIsEnabledAnAddShowsNothing()
    {
        // The timer was never started, so the add's wake-up reaches a window that is not polling.
        AddAction(pmtJobCode, 3);
        // A call queued after the add's wake-up has run, so the wake-up has reached the
        // window, which was not polling yet.
        bool behind = false;
        // A queued call to the form's own object runs after the events queued before it, so once
        // it has run the wake-up has been handled.
        QMetaObject::invokeMethod(
            FForm.get(), [&behind] { behind = true; }, Qt::QueuedConnection);
        QTRY_VERIFY(behind);
        QVERIFY(!FForm->isVisible());
        QCOMPARE(FForm->CurrentPrintjobAction(), nullptr);
    }

    // Actions added by another thread, as the link's consumer adds them, while the window's
    // thread is busy: each becomes the next popup without a timer tick, newest first, and
    // each answer brings the next one up at once.
    void ABurstIsShownAtOnceNewestFirst()
    {
        constexpr std::int32_t Jobs = 20;
        // A day-long interval with the timer running: only the adds' wake-ups can bring a popup up
        // in time.
        FForm->tmrActions->setInterval(std::chrono::hours(24));
        FForm->tmrActions->start();
        // The adds come from another thread, as the server link makes them.
        std::thread consumer([this] {
            for (std::int32_t job = 1; job <= Jobs; ++job) {
                auto action = std::make_unique<TPrintJobAction>();
                action->SetMessageType(pmtJobCode);
                action->SetPrintJobID(job);
                action->SetDetailsComplete(true);
                FActions->Add(std::move(action));
            }
        });
        consumer.join();
        // Popups come newest first, from job 20 down to job 1, each one up as soon as the one
        // before is answered.
        for (std::int32_t job = Jobs; job >= 1; --job) {
            QTRY_VERIFY(FForm->CurrentPrintjobAction() != nullptr);
            QVERIFY(FForm->isVisible());
            QCOMPARE(FForm->CurrentPrintjobAction()->PrintJobID(), job);
            // A real click on OK; the window stays hidden until the next wake-up shows the next
            // job.
            QTest::mouseClick(FForm->imgOk, Qt::LeftButton);
            QVERIFY(!FForm->isVisible());
        }
        // Lets the pass after the last answer run and find nothing.
        QTest::qWait(0);
        QCOMPARE(FForm->CurrentPrintjobAction(), nullptr);
        QVERIFY(!FForm->isVisible());
        // One pass for each popup and one that found nothing more.
        QCOMPARE(FForm->FActionsPasses, std::uint64_t(Jobs + 1));
    }

    // The details time-out confirms a credential request while newer actions arrive and wake
    // the window; the newest of them follows at once, and the time-out is not armed for it.
    void TheDetailsTimeoutHoldsWhileActionsArrive()
    {
        // Storage allowed, details kept, and a time-out of 30 ms.
        StoreSettings(true, true, 30);
        FForm->tmrActions->setInterval(std::chrono::hours(24));
        FForm->tmrActions->start();
        TPrintJobAction* request = AddAction(pmtEnterUserDetails, 5);
        // The wake-up is the one event waiting; the time-out cannot fire before it is shown.
        QCoreApplication::processEvents();
        QCOMPARE(FForm->CurrentPrintjobAction(), request);
        QVERIFY(FForm->tmrTimeout->isActive());
        // The kept details arm the 30 ms time-out.
        QCOMPARE(FForm->tmrTimeout->interval(), 30);
        TPrintJobAction* older = nullptr;
        TPrintJobAction* newer = nullptr;
        // Two print codes are added from another thread while the request waits for its time-out.
        std::thread consumer([&] {
            older = AddAction(pmtJobCode, 6);
            newer = AddAction(pmtJobCode, 7);
        });
        consumer.join();
        // The time-out answers the request with the kept tag data, not as a cancel.
        QTRY_VERIFY(request->Handled());
        QVERIFY(!request->Cancel());
        QCOMPARE(request->TagData(), u"alice");
        // The newest arrival, job 7, comes up next.
        QTRY_COMPARE(FForm->CurrentPrintjobAction(), newer);
        QVERIFY(FForm->isVisible());
        // The print code does not inherit the request's time-out.
        QVERIFY(!FForm->tmrTimeout->isActive());
        // Two rounds of the old interval pass, and the print code still waits for the user.
        RunTimerRounds(std::chrono::milliseconds(30), 2);
        QCOMPARE(FForm->CurrentPrintjobAction(), newer);
        QVERIFY(!newer->Handled());
        FForm->imgOkClick();
        // Answering job 7 brings up job 6.
        QTRY_COMPARE(FForm->CurrentPrintjobAction(), older);
    }

    // The answer is written before the list tells the reaction handler, and it tells it once.
    void AnAnswerWakesTheReactionHandlerWithTheAnswerInPlace()
    {
        QStringList heard;
        // The handler scans the whole list for answered actions, so it records what they hold at
        // the moment it is told.
        FActions->SetOnActionAnswered([&] {
            for (std::int32_t i = 0; i < FActions->Count(); ++i) {
                const TPrintJobAction* action = FActions->Items(i);
                if (action->Handled())
                    heard << QStringLiteral("%1 %2 %3 %4")
                                 .arg(action->PrintJobID())
                                 .arg(QString::fromStdU16String(action->TagData()))
                                 .arg(QString::fromStdU16String(action->TagPassword().Value()))
                                 .arg(action->Answer() == pmrUserDetails ? "details" : "ok");
            }
        });
        AddAction(pmtEnterUserDetails, 5);
        ShowNext();
        QTest::keyClicks(FForm->ebTagData, "erin");
        QTest::keyClicks(FForm->ebTagPassword, "pw");
        // Return in the password edit confirms the request.
        QTest::keyClick(FForm->ebTagPassword, Qt::Key_Return);
        // One entry: the handler was told once, and the tag data, password and kind of answer were
        // already in place.
        QCOMPARE(heard, QStringList{"5 erin pw details"});
        // The handler captures locals of this test, so it is removed before they go.
        FActions->SetOnActionAnswered(nullptr);
    }

    void ActionTimerShowsWhatArrives()
    {
        FForm->tmrActions->start();
        TPrintJobAction* action = AddAction(pmtJobCode, 11);
        // The running timer's next tick brings up the action within QTRY's wait.
        QTRY_VERIFY(FForm->isVisible());
        QCOMPARE(FForm->CurrentPrintjobAction(), action);
    }

    void NewestFirstThenTheOlderOne()
    {
        // Added first, so it is the older one.
        TPrintJobAction* older = AddAction(pmtJobCode, 1);
        TPrintJobAction* newer = AddAction(pmtEnterUserDetails, 2);
        ShowNext();
        // The newer one comes first, whatever its kind.
        QCOMPARE(FForm->CurrentPrintjobAction(), newer);
        QTest::mouseClick(FForm->imgOk, Qt::LeftButton);
        QVERIFY(newer->Handled());
        QVERIFY(!FForm->isVisible());
        QVERIFY(FForm->tmrActions->isActive());
        // After the answer polling resumes, and a later pass shows the older action.
        QTRY_VERIFY(FForm->isVisible());
        QCOMPARE(FForm->CurrentPrintjobAction(), older);
    }

    void CredentialPopupWithoutStorage()
    {
        // The user file before the popup; a request without storage must leave it unchanged.
        const QByteArray userFile = FileBytes(UserFile());
        // No window holds the keyboard, so the request takes it and focuses tag data.
        FForm->SetKeyboardFocusProbe([] { return TKeyboardFocus::Nowhere; });
        TPrintJobAction* action = AddAction(pmtEnterUserDetails, 5);
        ShowNext();
        QCOMPARE(FForm->lblInfo->text(), CredentialsText);
        // The document name shows without its folder path.
        QCOMPARE(FForm->lblDocumentName->text(), QStringLiteral("report.pdf"));
        // With the default settings the keep check box, and everything that belongs to a print
        // code, stay hidden.
        CheckVisible({"ebTagPassword", "imgCancel", "imgUser", "imgPassword", "ebTagData", "imgOk",
                      "imgLogo", "lblInfo", "lblDocumentName"},
                     {"cbKeepUserDetails", "imgPrintCode", "lblPrintCode", "imgPages", "lblPages",
                      "imgCoins", "lblPrice"});
        QVERIFY(FForm->ebTagData->text().isEmpty());
        QVERIFY(FForm->ebTagPassword->text().isEmpty());
        // The default settings arm no time-out.
        QVERIFY(!FForm->tmrTimeout->isActive());
        // The user types at once: the tag data field has the focus.
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(FForm->ebTagData));

        QTest::keyClicks(FForm->ebTagData, "bob");
        QTest::keyClicks(FForm->ebTagPassword, "pw");
        // Cancel still hands over what was typed, marked as a cancel with a details answer.
        QTest::mouseClick(FForm->imgCancel, Qt::LeftButton);
        QVERIFY(action->Handled());
        QVERIFY(action->Cancel());
        QCOMPARE(action->Answer(), pmrUserDetails);
        QCOMPARE(action->TagData(), u"bob");
        QCOMPARE(action->TagPassword().Value(), u"pw");
        QVERIFY(!FForm->isVisible());
        // Both edits are emptied once the answer is taken.
        QVERIFY(FForm->ebTagData->text().isEmpty());
        QVERIFY(FForm->ebTagPassword->text().isEmpty());
        // Nothing was written to the user file.
        QCOMPARE(FileBytes(UserFile()), userFile);
    }

    void EnterInAnEditConfirms_data()
    {
        QTest::addColumn<QString>("edit");
        QTest::newRow("tag data") << "ebTagData";
        QTest::newRow("tag password") << "ebTagPassword";
    }

    void EnterInAnEditConfirms()
    {
        QFETCH(QString, edit);
        TPrintJobAction* action = AddAction(pmtEnterUserDetails, 5);
        ShowNext();
        QTest::keyClicks(FForm->ebTagData, "carol");
        QTest::keyClicks(FForm->ebTagPassword, "pw");
        QVERIFY(!action->Handled());
        // Return in either edit confirms with what both edits hold.
        QTest::keyClick(FForm->findChild<QLineEdit*>(edit), Qt::Key_Return);
        QVERIFY(action->Handled());
        QVERIFY(!action->Cancel());
        QCOMPARE(action->Answer(), pmrUserDetails);
        QCOMPARE(action->TagData(), u"carol");
        QCOMPARE(action->TagPassword().Value(), u"pw");
        QVERIFY(!FForm->isVisible());
    }

    // Both popups are answered from the keyboard alone: Enter confirms, Escape cancels a
    // credential request and confirms a print code; Space or Enter on OK or Cancel presses it.
    void KeysAnswerThePopup_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("focus"); // the control with the keyboard; "" for none
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("answered");
        QTest::addColumn<bool>("cancel");
        // The enums go into the table as ints and are cast back in the test.
        const int code = int(pmtJobCode);
        const int request = int(pmtEnterUserDetails);
        QTest::newRow("print code, Enter") << code << "" << int(Qt::Key_Return) << true << false;
        QTest::newRow("print code, keypad Enter")
            << code << "" << int(Qt::Key_Enter) << true << false;
        // Escape on a print code confirms it, with no cancel flag.
        QTest::newRow("print code, Escape") << code << "" << int(Qt::Key_Escape) << true << false;
        QTest::newRow("print code, Space on OK")
            << code << "imgOk" << int(Qt::Key_Space) << true << false;
        QTest::newRow("print code, Escape on OK")
            << code << "imgOk" << int(Qt::Key_Escape) << true << false;
        // A letter on OK does nothing: the popup stays and no answer is given.
        QTest::newRow("print code, a letter")
            << code << "imgOk" << int(Qt::Key_A) << false << false;
        QTest::newRow("request, Escape in the tag data")
            << request << "ebTagData" << int(Qt::Key_Escape) << true << true;
        QTest::newRow("request, Escape in the password")
            << request << "ebTagPassword" << int(Qt::Key_Escape) << true << true;
        // Enter on the check box only stops the details time-out.
        QTest::newRow("request, Enter on the check box")
            << request << "cbKeepUserDetails" << int(Qt::Key_Return) << false << false;
        // Escape cancels a request from any of its controls, the check box and OK included.
        QTest::newRow("request, Escape on the check box")
            << request << "cbKeepUserDetails" << int(Qt::Key_Escape) << true << true;
        QTest::newRow("request, Enter on Cancel")
            << request << "imgCancel" << int(Qt::Key_Return) << true << true;
        QTest::newRow("request, Space on Cancel")
            << request << "imgCancel" << int(Qt::Key_Space) << true << true;
        QTest::newRow("request, Space on OK")
            << request << "imgOk" << int(Qt::Key_Space) << true << false;
        // Escape on OK of a request cancels rather than pressing OK.
        QTest::newRow("request, Escape on OK")
            << request << "imgOk" << int(Qt::Key_Escape) << true << true;
    }

    void KeysAnswerThePopup()
    {
        QFETCH(int, type);
        QFETCH(QString, focus);
        QFETCH(int, key);
        QFETCH(bool, answered);
        QFETCH(bool, cancel);
        // Storage allowed, so the check box is shown and can hold focus; no time-out, so only the
        // key can answer.
        StoreSettings(true, false, 0);
        int answers = 0;
        // Counts how often the list tells of an answer.
        FActions->SetOnActionAnswered([&answers] { ++answers; });
        FForm->SetKeyboardFocusProbe([] { return TKeyboardFocus::Nowhere; });
        TPrintJobAction* action = AddAction(TPopupMessageType(type), 5);
        ShowNext();
        FForm->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(FForm.get()));
        // The control the key goes to, chosen by the focus column.
        QWidget* target = GiveKeysTo(FForm.get(), focus);
        QVERIFY(target);
        QTest::keyClick(target, Qt::Key(key));
        // Removed before the checks, since the handler captures a local.
        FActions->SetOnActionAnswered(nullptr);
        QCOMPARE(action->Handled(), answered);
        // An answered popup is reported once, an unanswered one not at all.
        QCOMPARE(answers, answered ? 1 : 0);
        QCOMPARE(FForm->isVisible(), !answered);
        if (answered)
            QCOMPARE(action->Cancel(), cancel);
    }

    // What a screen reader finds on each popup: every control with its role and a name.
    void AssistiveTechnologyReadsThePopup_data()
    {
        // Each row names a control, its accessible role and the name a screen reader reads.
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("control");
        QTest::addColumn<int>("role");
        QTest::addColumn<QString>("name");
        const int code = int(pmtJobCode);
        const int request = int(pmtEnterUserDetails);
        // The window itself is a client area named after its title.
        QTest::newRow("window") << code << "frmMain" << int(QAccessible::Client)
                                << "Karvex Pravona mini client";
        QTest::newRow("print code")
            << code << "lblPrintCode" << int(QAccessible::StaticText) << "482913";
        QTest::newRow("document") << code << "lblDocumentName" << int(QAccessible::StaticText)
                                  << "report.pdf";
        QTest::newRow("pages") << code << "lblPages" << int(QAccessible::StaticText) << "3 pages";
        QTest::newRow("price") << code << "lblPrice" << int(QAccessible::StaticText)
                               << "\u20ac 0,45";
        QTest::newRow("info") << code << "lblInfo" << int(QAccessible::StaticText) << PrintCodeText;
        QTest::newRow("ok on a print code") << code << "imgOk" << int(QAccessible::Button) << "OK";
        QTest::newRow("keypad") << code << "imgPrintCode" << int(QAccessible::Graphic)
                                << "Print code";
        QTest::newRow("logo") << code << "imgLogo" << int(QAccessible::Graphic) << "Logo";
        QTest::newRow("tag data") << request << "ebTagData" << int(QAccessible::EditableText)
                                  << "Tag data";
        QTest::newRow("tag password")
            << request << "ebTagPassword" << int(QAccessible::EditableText) << "Tag password";
        QTest::newRow("keep details")
            << request << "cbKeepUserDetails" << int(QAccessible::CheckBox) << "keep user details";
        QTest::newRow("cancel") << request << "imgCancel" << int(QAccessible::Button) << "Cancel";
        QTest::newRow("ok on a request") << request << "imgOk" << int(QAccessible::Button) << "OK";
    }

    void AssistiveTechnologyReadsThePopup()
    {
        QFETCH(int, type);
        QFETCH(QString, control);
        QFETCH(int, role);
        QFETCH(QString, name);
        // Storage allowed, so the check box is shown and can be read.
        StoreSettings(true, false, 0);
        AddAction(TPopupMessageType(type), 5);
        ShowNext();
        // The window is looked up by its own object name, since findChild searches only its
        // children.
        QObject* object = control == FForm->objectName() ? static_cast<QObject*>(FForm.get())
                                                         : FForm->findChild<QWidget*>(control);
        QVERIFY(object);
        QAccessibleInterface* read = QAccessible::queryAccessibleInterface(object);
        QVERIFY(read);
        QCOMPARE(int(read->role()), role);
        QCOMPARE(read->text(QAccessible::Name), name);
        // Each control is reported as visible on its popup.
        QVERIFY(!read->state().invisible);
        if (control == u"ebTagPassword")
            QVERIFY(read->state().passwordEdit);
        // The buttons are pressed as a screen reader presses them.
        if (role == int(QAccessible::Button)) {
            TPrintJobAction* shown = FForm->CurrentPrintjobAction();
            QAccessibleActionInterface* action = read->actionInterface();
            QVERIFY(action);
            // The press action answers the shown popup; only Cancel makes it a cancel.
            action->doAction(QAccessibleActionInterface::pressAction());
            QVERIFY(shown->Handled());
            QCOMPARE(shown->Cancel(), control == u"imgCancel");
        }
    }

    void KeptDetailsFillThePopupAndArmTheTimeout()
    {
        // Kept details with a 5 s time-out.
        StoreSettings(true, true, 5000);
        TPrintJobAction* action = AddAction(pmtEnterUserDetails, 5);
        ShowNext();
        QVERIFY(FForm->cbKeepUserDetails->isVisible());
        QVERIFY(FForm->cbKeepUserDetails->isChecked());
        QCOMPARE(FForm->ebTagData->text(), QStringLiteral("alice"));
        QCOMPARE(FForm->ebTagPassword->text(), QStringLiteral("s3cret"));
        QVERIFY(FForm->tmrTimeout->isActive());
        QCOMPARE(FForm->tmrTimeout->interval(), 5000);
        // The time-out confirms with the kept values.
        FForm->tmrTimeoutTimer();
        QVERIFY(action->Handled());
        QVERIFY(!action->Cancel());
        QCOMPARE(action->TagData(), u"alice");
        QCOMPARE(action->TagPassword().Value(), u"s3cret");
        QVERIFY(!FForm->tmrTimeout->isActive());
        QVERIFY(!FForm->isVisible());
    }

    // A 20 ms time-out answers within QTRY's wait with no help from the test.
    void TimeoutFiresByItself()
    {
        StoreSettings(true, true, 20);
        TPrintJobAction* action = AddAction(pmtEnterUserDetails, 5);
        ShowNext();
        QTRY_VERIFY(action->Handled());
        QVERIFY(!FForm->isVisible());
        QVERIFY(!FForm->tmrTimeout->isActive());
    }

    void TimeoutArmedOnlyWithStorageKeptDetailsAndAPositiveTime_data()
    {
        // Columns: the two storage settings and the time-out given, then whether the time-out
        // runs, whether the check box shows, and what the tag data edit holds.
        QTest::addColumn<bool>("allow");
        QTest::addColumn<bool>("keep");
        QTest::addColumn<int>("timeout");
        QTest::addColumn<bool>("armed");
        QTest::addColumn<bool>("boxShown");
        QTest::addColumn<QString>("tagData");
        QTest::newRow("all set") << true << true << 5000 << true << true << "alice";
        // Without storage the kept details are neither shown nor used, and the box is hidden.
        QTest::newRow("storage not allowed") << false << true << 5000 << false << false << "";
        // Details not kept: the box shows, but the edit stays empty.
        QTest::newRow("details not kept") << true << false << 5000 << false << true << "";
        // A time-out of 0 or below fills the edits but arms nothing.
        QTest::newRow("time-out 0") << true << true << 0 << false << true << "alice";
        QTest::newRow("time-out negative") << true << true << -1 << false << true << "alice";
    }

    void TimeoutArmedOnlyWithStorageKeptDetailsAndAPositiveTime()
    {
        QFETCH(bool, allow);
        QFETCH(bool, keep);
        QFETCH(int, timeout);
        QFETCH(bool, armed);
        QFETCH(bool, boxShown);
        QFETCH(QString, tagData);
        StoreSettings(allow, keep, timeout);
        AddAction(pmtEnterUserDetails, 5);
        ShowNext();
        QCOMPARE(FForm->tmrTimeout->isActive(), armed);
        QCOMPARE(FForm->cbKeepUserDetails->isVisible(), boxShown);
        QCOMPARE(FForm->ebTagData->text(), tagData);
        // A print code shown after it never has a time-out.
        FForm->imgOkClick();
        AddAction(pmtJobCode, 6);
        ShowNext();
        QVERIFY(!FForm->tmrTimeout->isActive());
    }

    void InteractionsStopTheTimeout_data()
    {
        QTest::addColumn<QString>("interaction");
        QTest::addColumn<bool>("stops");
        // Each row names an interaction with the request and whether it stops the details
        // time-out.
        QTest::newRow("click on the free area") << "form" << true;
        QTest::newRow("click into tag data") << "ebTagData" << true;
        QTest::newRow("click into tag password") << "ebTagPassword" << true;
        QTest::newRow("click on the check box") << "cbKeepUserDetails" << true;
        QTest::newRow("key in tag data") << "key ebTagData" << true;
        QTest::newRow("key in tag password") << "key ebTagPassword" << true;
        QTest::newRow("key on the check box") << "key cbKeepUserDetails" << true;
        QTest::newRow("Enter on the check box") << "enter cbKeepUserDetails" << true;
        QTest::newRow("click on the info label") << "lblInfo" << false;
        QTest::newRow("click on the document name") << "lblDocumentName" << false;
        QTest::newRow("click on the footer") << "lblKarvex" << false;
        QTest::newRow("click on the logo") << "imgLogo" << false;
        // Shift alone is not typing and leaves the time-out running.
        QTest::newRow("shift alone") << "shift ebTagData" << false;
    }

    void InteractionsStopTheTimeout()
    {
        QFETCH(QString, interaction);
        QFETCH(bool, stops);
        StoreSettings(true, true, 5000);
        // A logo click must not open a browser during the test.
        FForm->SetUrlOpener([](const QUrl&) {});
        TPrintJobAction* action = AddAction(pmtEnterUserDetails, 5);
        ShowNext();
        QVERIFY(FForm->tmrTimeout->isActive());
        // The interaction is a verb ("key", "enter", "shift") followed by an object name, or a
        // bare name for a click.
        const QStringList parts = interaction.split(' ');
        QWidget* target = FForm->findChild<QWidget*>(parts.last());
        if (parts.last() == "form") {
            // The point 20, 160 must be free of controls, so the click lands on the window itself.
            QCOMPARE(FForm->childAt(20, 160), nullptr);
            QTest::mouseClick(FForm.get(), Qt::LeftButton, {}, QPoint(20, 160));
        } else if (parts.size() == 1) {
            QVERIFY(target);
            // Clicks land 5 pixels in from the control's top left corner.
            QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(5, 5));
        } else if (parts.first() == "key") {
            QTest::keyClick(target, Qt::Key_A);
        } else if (parts.first() == "enter") {
            QTest::keyClick(target, Qt::Key_Return);
        } else {
            QTest::keyClick(target, Qt::Key_Shift);
        }
        // Only the time-out changes; none of these interactions answers the request.
        QCOMPARE(FForm->tmrTimeout->isActive(), !stops);
        // Only Enter in an edit answers; the popup stays otherwise.
        QVERIFY(!action->Handled());
        QVERIFY(FForm->isVisible());
    }

    void AnsweringStoresTheDetailsByTheRules_data()
    {
        QTest::addColumn<bool>("allow");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("checked");
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<bool>("saved");
        QTest::addColumn<bool>("keep");
        QTest::addColumn<QString>("tagData");
        QTest::addColumn<QString>("password");
        // carol with password pw, kept: the details are saved.
        QTest::newRow("kept on OK") << true << "carol" << true << false << true << true << "carol"
                                    << "pw";
        // Cancelling with the box checked saves them too.
        QTest::newRow("kept on cancel")
            << true << "carol" << true << true << true << true << "carol"
            << "pw";
        // A cleared box empties the stored tag data and password and turns keeping off.
        QTest::newRow("check mark cleared empties the stored details")
            << true << "carol" << false << false << true << false << ""
            << "";
        // Empty tag data writes nothing; the earlier alice and s3cret stay.
        QTest::newRow("empty tag data stores nothing")
            << true << "" << false << false << false << true << "alice"
            << "s3cret";
        // Without storage nothing is written, whatever the box shows.
        QTest::newRow("storage not allowed stores nothing")
            << false << "carol" << false << false << false << true << "alice"
            << "s3cret";
    }

    void AnsweringStoresTheDetailsByTheRules()
    {
        QFETCH(bool, allow);
        QFETCH(QString, typed);
        QFETCH(bool, checked);
        QFETCH(bool, cancel);
        QFETCH(bool, saved);
        QFETCH(bool, keep);
        QFETCH(QString, tagData);
        QFETCH(QString, password);
        // Each row starts with alice and s3cret kept.
        StoreSettings(allow, true, 0);
        const QByteArray before = FileBytes(UserFile());
        AddAction(pmtEnterUserDetails, 5);
        ShowNext();
        FForm->ebTagData->setText(typed);
        FForm->ebTagPassword->setText("pw");
        FForm->cbKeepUserDetails->setChecked(checked);
        // Answers as OK or Cancel would, without a click.
        FForm->FinishCurrentAction(cancel);
        // The password is protected off the window's thread; the file is written after.
        QTRY_VERIFY(!FForm->KeptDetailsBusy());
        // The file changes exactly when the row expects a save.
        QCOMPARE(FileBytes(UserFile()) != before, saved);
        // The saved values are read back from the files, not from memory.
        const TKarvexClientSettings& settings = Reloaded();
        QCOMPARE(settings.KeepUserDetails(), keep);
        QCOMPARE(QString::fromStdU16String(settings.TagData()), tagData);
        QCOMPARE(QString::fromStdU16String(settings.TagPassword().Value()), password);
    }

    // What was typed into the password field is gone from it once the answer is taken, also
    // from its undo history (which a core dump or another process could read).
    void ThePasswordFieldKeepsNothingOnceAnswered_data()
    {
        QTest::addColumn<bool>("cancel");
        QTest::newRow("OK") << false;
        QTest::newRow("cancel") << true;
    }

    void ThePasswordFieldKeepsNothingOnceAnswered()
    {
        QFETCH(bool, cancel);
        AddAction(pmtEnterUserDetails, 5);
        ShowNext();
        QTest::keyClicks(FForm->ebTagData, "erin");
        QTest::keyClicks(FForm->ebTagPassword, "typed-secret");
        // The password was typed key by key, so the edit has an undo history to clear.
        QVERIFY(FForm->ebTagPassword->isModified());
        FForm->FinishCurrentAction(cancel);
        // Both edits are checked, tag data too.
        for (QLineEdit* edit : {FForm->ebTagPassword, FForm->ebTagData}) {
            QVERIFY(edit->text().isEmpty());
            // Undo would bring a removed text back; in password mode it is refused, so look
            // through the eyes of a normal field.
            edit->setEchoMode(QLineEdit::Normal);
            QVERIFY2(!edit->isUndoAvailable(), qPrintable(edit->objectName()));
            edit->undo();
            QVERIFY2(edit->text().isEmpty(), qPrintable(edit->objectName() + ": " + edit->text()));
        }
        // Puts the password edit back into password mode.
        FForm->ebTagPassword->setEchoMode(QLineEdit::Password);
    }

    void FailedSaveStillAnswersAndHides()
    {
        StoreSettings(true, true, 0);
        // A folder where the user file should be: the settings cannot be written.
        QVERIFY(QFile::remove(UserFile()));
        // A folder at the file's path makes the write fail.
        QVERIFY(QDir().mkpath(UserFile()));
        TPrintJobAction* action = AddAction(pmtEnterUserDetails, 5);
        ShowNext();
        FForm->ebTagData->setText("dave");
        FForm->imgOkClick();
        // The answer is taken even though the settings could not be written.
        QVERIFY(action->Handled());
        QVERIFY(!FForm->isVisible());
        // Polling resumes and no action stays current.
        QVERIFY(FForm->tmrActions->isActive());
        QCOMPARE(FForm->CurrentPrintjobAction(), nullptr);
        // Removes the folder so the next test's fresh settings can write the file.
        QVERIFY(QDir(UserFile()).removeRecursively());
    }

    void CustomTextReplacesTheDefaultsUntilEmptied()
    {
        // A custom text replaces the default info text on a print code.
        FForm->Customization(u"", u"", u"Ask the front desk", {}, false, false);
        AddAction(pmtJobCode, 1);
        ShowNext();
        QCOMPARE(FForm->lblInfo->text(), QStringLiteral("Ask the front desk"));
        // A popup on screen keeps its text.
        FForm->Customization(u"", u"", u"", {}, false, false);
        // A popup already shown keeps the text it was shown with.
        QCOMPARE(FForm->lblInfo->text(), QStringLiteral("Ask the front desk"));
        FForm->imgOkClick();
        AddAction(pmtEnterUserDetails, 2);
        ShowNext();
        // With the custom text emptied, the next request shows the default text.
        QCOMPARE(FForm->lblInfo->text(), CredentialsText);
        FForm->imgOkClick();
        FForm->Customization(u"", u"", u"Custom", {}, false, false);
        AddAction(pmtEnterUserDetails, 3);
        ShowNext();
        // A custom text set again applies to credential requests too.
        QCOMPARE(FForm->lblInfo->text(), QStringLiteral("Custom"));
    }

    void TranslatedWindow_data()
    {
        // Columns: the language, then the texts expected for the check box, document name, Close,
        // page counts, info texts and tray state.
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("keep");
        QTest::addColumn<QString>("documentName");
        QTest::addColumn<QString>("close");
        QTest::addColumn<QString>("onePage");
        QTest::addColumn<QString>("threePages");
        QTest::addColumn<QString>("printCodeInfo");
        QTest::addColumn<QString>("credentialsInfo");
        QTest::addColumn<QString>("notConnected");
        QTest::newRow("German")
            << "de"
            << "Benutzerdetails bewahren"
            << "Dokumentname"
            << "Schließen"
            << "1 Seite"
            << "3 Seiten"
            << "Ihr persönlicher Print Code. Geben Sie diesen Code in ein Pravona Gerät eines "
               "Druckers ein um Ihre Druckaufträge zu erhalten."
            << "Benutzerinformationen nicht gefunden. Bitte geben Sie Ihre "
               "Zugangsinformationen ein."
            << "Nicht mit dem Server verbunden";
        // No page words in the Portuguese catalog: they stay English.
        QTest::newRow("Portuguese")
            << "pt"
            << "Guardar dados de utilizador"
            << "nomedocumento"
            << "Fechar"
            << "1 page"
            << "3 pages"
            << "Este é o seu código de impressão. Introduza este código no dispositivo Pravona "
               "junto a uma impressora para recuperar o trabalho de impressão."
            << "Não se encontrou informação do utilizador. Por favor introduza as suas "
               "credênciais de utilizador."
            << "Não ligado ao servidor";
        QTest::newRow("English") << "en"
                                 << "keep user details"
                                 << "documentname"
                                 << "Close"
                                 << "1 page"
                                 << "3 pages" << PrintCodeText << CredentialsText
                                 << "Not connected to the server";
    }

    void TranslatedWindow()
    {
        QFETCH(QString, language);
        QFETCH(QString, keep);
        QFETCH(QString, documentName);
        QFETCH(QString, close);
        QFETCH(QString, onePage);
        QFETCH(QString, threePages);
        QFETCH(QString, printCodeInfo);
        QFETCH(QString, credentialsInfo);
        QFETCH(QString, notConnected);
        UseLanguage(language);
        // Translates the texts of the form that already exists.
        TranslateComponent(FForm.get());
        QCOMPARE(FForm->cbKeepUserDetails->text(), keep);
        QCOMPARE(FForm->lblDocumentName->text(), documentName);
        QCOMPARE(FForm->Close1->text(), close);
        // The product's name is not a message id; the connection state under it is.
        FForm->Tray->Retranslate();
        QCOMPARE(FForm->Trayicon->toolTip(),
                 QStringLiteral("Karvex Pravona mini client\n") + notConnected);
        // The title and the footer word stay untranslated, and object names are left alone.
        QCOMPARE(FForm->windowTitle(), QStringLiteral("Karvex Pravona mini client"));
        QCOMPARE(FForm->lblKarvex->text(), QStringLiteral("karvex"));
        QCOMPARE(FForm->Close1->objectName(), QStringLiteral("Close1"));
        QCOMPARE(FForm->lblDocumentName->objectName(), QStringLiteral("lblDocumentName"));

        // Three pages and then one, to see both plural forms in the language.
        AddAction(pmtJobCode, 1, u"a.pdf", 3);
        ShowNext();
        QCOMPARE(FForm->lblPages->text(), threePages);
        QCOMPARE(FForm->lblInfo->text(), printCodeInfo);
        FForm->imgOkClick();
        AddAction(pmtJobCode, 2, u"a.pdf", 1);
        ShowNext();
        QCOMPARE(FForm->lblPages->text(), onePage);
        FForm->imgOkClick();
        AddAction(pmtEnterUserDetails, 3);
        ShowNext();
        QCOMPARE(FForm->lblInfo->text(), credentialsInfo);
    }

    // Every text of the window fits its control in every language, at the window's fonts.
    void NoTextIsClipped_data()
    {
        // Each language in the list is checked.
        QTest::addColumn<QString>("language");
        for (const char* language : {"en", "de", "es", "nl", "pt"})
            QTest::newRow(language) << QString::fromLatin1(language);
    }

    void NoTextIsClipped()
    {
        QFETCH(QString, language);
        UseLanguage(language);
        TranslateComponent(FForm.get());
        StoreSettings(true, false, 0);
        for (const TPopupMessageType type : {pmtJobCode, pmtEnterUserDetails}) {
            // A long document name and a count of 1000 pages give the widest texts.
            AddAction(type, 1,
                      u"C:\\Users\\user1\\Documents\\Quarterly report for the board "
                      u"of directors 2016.docx",
                      1000);
            ShowNext();
            for (const QLabel* label : FForm->findChildren<QLabel*>()) {
                // TextFits is given no extra space for a label.
                if (label->isVisible())
                    QVERIFY2(TextFits(label, label->text(), 0),
                             qPrintable(label->objectName() + ": " + label->text()));
            }
            if (FForm->cbKeepUserDetails->isVisible()) {
                // The box and its gap come before the caption.
                const int box =
                    FForm->cbKeepUserDetails->style()->pixelMetric(
                        QStyle::PM_IndicatorWidth, nullptr, FForm->cbKeepUserDetails) +
                    FForm->cbKeepUserDetails->style()->pixelMetric(
                        QStyle::PM_CheckBoxLabelSpacing, nullptr, FForm->cbKeepUserDetails);
                QVERIFY2(TextFits(FForm->cbKeepUserDetails, FForm->cbKeepUserDetails->text(), box),
                         qPrintable(FForm->cbKeepUserDetails->text()));
            }
            // Answering hides the popup so that the next type can be shown.
            FForm->imgOkClick();
        }
    }

    // The toolkit's own texts, such as a message box's buttons, follow the language.
    void ToolkitTextsAreTranslated()
    {
        // Qt's own translation folder; the test is skipped where its German catalog is missing.
        const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
        if (!QFile::exists(folder + "/qtbase_de.qm"))
            QSKIP("the toolkit's translations are not installed");
        TTranslationFacility& facility = TranslationFacility();
        // A regional German falls back to the German catalog.
        facility.UseLanguage("de_AT");
        QCOMPARE(facility.LoadToolkitTranslations(), folder + "/qtbase_de.qm");
        {
            // The box is destroyed before the language changes.
            QMessageBox box(QMessageBox::Question, "t", "x", QMessageBox::Cancel);
            QCOMPARE(box.button(QMessageBox::Cancel)->text().remove(u'&'),
                     QStringLiteral("Abbrechen"));
        }
        // English, and a language the toolkit has no catalog for, leave its texts English.
        for (const char* language : {"en_GB:de", "xx"}) {
            facility.UseLanguage(QString::fromLatin1(language));
            // An empty path shows that no toolkit catalog was loaded, even where the list names
            // German after English.
            QCOMPARE(facility.LoadToolkitTranslations(), QString());
            QMessageBox box(QMessageBox::Question, "t", "x", QMessageBox::Cancel);
            QCOMPARE(box.button(QMessageBox::Cancel)->text().remove(u'&'),
                     QStringLiteral("Cancel"));
        }
        // Puts the facility back to English.
        facility.UseLanguage("en");
    }

    void TextsFromOutsideAreDrawnAsPlainText_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("document");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("price");
        QTest::addColumn<QString>("custom");
        // Each row puts markup into one text that comes from the print job or the customization,
        // and names the label that shows it.
        QTest::newRow("document name with a tag")
            << "lblDocumentName" << int(pmtJobCode) << "Use <div> tags.docx"
            << "1234"
            << "1,00"
            << "";
        QTest::newRow("struck-through print code") << "lblPrintCode" << int(pmtJobCode) << "a.pdf"
                                                   << "<s>12</s>34"
                                                   << "1,00"
                                                   << "";
        QTest::newRow("price in bold") << "lblPrice" << int(pmtJobCode) << "a.pdf"
                                       << "1234"
                                       << "<b>9,99</b> &euro;"
                                       << "";
        QTest::newRow("custom text as a heading") << "lblInfo" << int(pmtJobCode) << "a.pdf"
                                                  << "1234"
                                                  << "1,00"
                                                  << "<h1>Hello</h1>";
        QTest::newRow("custom text on a credential request")
            << "lblInfo" << int(pmtEnterUserDetails) << "a.pdf"
            << ""
            << ""
            << "Tag <i>and</i> PIN &amp; more";
        QTest::newRow("document name on a credential request")
            << "lblDocumentName" << int(pmtEnterUserDetails) << "C:\\x\\<u>plan</u>.pdf"
            << ""
            << ""
            << "";
    }

    void TextsFromOutsideAreDrawnAsPlainText()
    {
        QFETCH(QString, label);
        QFETCH(int, type);
        QFETCH(QString, document);
        QFETCH(QString, code);
        QFETCH(QString, price);
        QFETCH(QString, custom);
        // The custom text is set before the popup, so the info label shows it.
        FForm->Customization(u"", u"", custom.toStdU16String(), {}, false, false);
        TPrintJobAction* action = AddAction(TPopupMessageType(type), 1, document.toStdU16String());
        // Replaces AddAction's job code and price with the row's.
        action->SetJobCode(code.toStdU16String());
        action->SetPrice(price.toStdU16String());
        ShowNext();
        auto* shown = FForm->findChild<QLabel*>(label);
        QVERIFY(shown);
        CheckDrawnAsPlainText(shown);
    }

    void LogoHintIsShownAsPlainText()
    {
        // A hint with tags, an ampersand and a link.
        const QString hint = QStringLiteral("<b>Visit</b> us & <a href=\"x\">more</a>");
        FForm->Customization(hint.toStdU16String(), u"", u"", {}, false, false);
        FForm->show();
        // The hint is stored as given.
        QCOMPARE(FForm->imgLogo->toolTip(), hint);
        const QPoint at(37, 37);
        // A tool tip event sent straight to the logo shows the tip without hovering.
        QHelpEvent help(QEvent::ToolTip, at, FForm->imgLogo->mapToGlobal(at));
        QApplication::sendEvent(FForm->imgLogo, &help);
        QTRY_VERIFY(QToolTip::isVisible());
        // The tool tip window draws its text as markup whenever it looks like markup.
        const QString shown = QToolTip::text();
        QTextDocument drawn;
        // Mirrors the tool tip's own choice between markup and plain text.
        if (Qt::mightBeRichText(shown))
            drawn.setHtml(shown);
        else
            drawn.setPlainText(shown);
        // Read as the tool tip reads it, the text comes out as the hint with its tags, so it was
        // not drawn as markup.
        QCOMPARE(drawn.toPlainText(), hint);
        QToolTip::hideText();
    }

    void MessageBoxShowsItsTextAsPlainText()
    {
        // A path with tags, as an error message might hold one.
        const QString text = QStringLiteral("Cannot write <b>/data/ini/karvexclient.ini</b>");
        // With true as the first argument the box gets the Critical icon, as checked below; the
        // test owns the box.
        const std::unique_ptr<QMessageBox> box(FForm->NewMessageBox(true, text));
        QCOMPARE(box->textFormat(), Qt::PlainText);
        QCOMPARE(box->icon(), QMessageBox::Critical);
        box->show();
        // The message box's text label, found by its object name.
        auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        QVERIFY(label);
        CheckDrawnAsPlainText(label);
    }

    void CredentialRequestTakesTheKeyboardOnlyWhenNoOtherWindowHasIt_data()
    {
        QTest::addColumn<int>("focus");
        QTest::addColumn<bool>("takes");
        QTest::newRow("no window has it") << int(TKeyboardFocus::Nowhere) << true;
        QTest::newRow("our own window has it") << int(TKeyboardFocus::Ours) << true;
        QTest::newRow("another program has it") << int(TKeyboardFocus::Elsewhere) << false;
        QTest::newRow("the window system does not say") << int(TKeyboardFocus::Unknown) << false;
    }

    void CredentialRequestTakesTheKeyboardOnlyWhenNoOtherWindowHasIt()
    {
        QFETCH(int, focus);
        QFETCH(bool, takes);
        // The window is shown without activation, so showing it alone does not take the keyboard.
        QVERIFY(FForm->testAttribute(Qt::WA_ShowWithoutActivating));
        // The probe reports the row's case of who holds the keyboard.
        FForm->SetKeyboardFocusProbe([focus] { return TKeyboardFocus(focus); });
        AddAction(pmtEnterUserDetails, 5);
        ShowNext();
        // Lets the show and any activation take place before the checks.
        QCoreApplication::processEvents();
        if (takes) {
            // When no other program holds the keyboard, the window is activated and tag data gets
            // the focus.
            QVERIFY(FForm->isActiveWindow());
            QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(FForm->ebTagData));
            return;
        }
        // The offscreen platform activates every window it shows, as a window manager without
        // focus-stealing prevention would: even then no control takes the keys.
        for (QWidget* control : std::initializer_list<QWidget*>{
                 FForm->ebTagData, FForm->ebTagPassword, FForm->cbKeepUserDetails})
            QVERIFY2(!control->hasFocus(), qPrintable(control->objectName()));
    }

    void AClickIntoTheCredentialRequestTakesTheKeyboard_data()
    {
        // Where the click lands, and which control has the focus afterwards.
        QTest::addColumn<QString>("clicked");
        QTest::addColumn<QString>("focused");
        QTest::newRow("tag data") << "ebTagData"
                                  << "ebTagData";
        QTest::newRow("tag password") << "ebTagPassword"
                                      << "ebTagPassword";
        // A click on the free area or on the info text focuses tag data.
        QTest::newRow("free area") << "frmMain"
                                   << "ebTagData";
        QTest::newRow("info text") << "lblInfo"
                                   << "ebTagData";
    }

    void AClickIntoTheCredentialRequestTakesTheKeyboard()
    {
        QFETCH(QString, clicked);
        QFETCH(QString, focused);
        // Another program holds the keyboard, so only the click can bring it to the popup.
        FForm->SetKeyboardFocusProbe([] { return TKeyboardFocus::Elsewhere; });
        AddAction(pmtEnterUserDetails, 5);
        ShowNext();
        QWidget* target =
            clicked == FForm->objectName() ? FForm.get() : FForm->findChild<QWidget*>(clicked);
        QVERIFY(target);
        // 20, 160 is the window's free area, as in the time-out test.
        const QPoint at = target == FForm.get() ? QPoint(20, 160) : QPoint(5, 5);
        QTest::mouseClick(target, Qt::LeftButton, {}, at);
        QTRY_VERIFY(FForm->isActiveWindow());
        QCOMPARE(QApplication::focusWidget(), FForm->findChild<QWidget*>(focused));
        // The typed keys land in the focused edit.
        QTest::keyClicks(QApplication::focusWidget(), "ab");
        QCOMPARE(FForm->findChild<QLineEdit*>(focused)->text(), QStringLiteral("ab"));
    }

    void LargeLogosAreRefusedOrKeptAtTheirDrawnSize_data()
    {
        // Columns: the bitmap's size and the size of the picture kept, 0 by 0 for a refused one.
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QSize>("kept");
        // 2048 by 2048 is 4,194,304 pixels, right at the limit, and is kept scaled to 75 by 75.
        QTest::newRow("at the pixel limit") << QSize(2048, 2048) << QSize(75, 75);
        // 3,000,000 pixels pass, and the picture is kept at 75 by 25, its drawn size.
        QTest::newRow("wide, under the limit") << QSize(3000, 1000) << QSize(75, 25);
        // One more row adds 2048 pixels, and the logo is refused.
        QTest::newRow("one row over the limit") << QSize(2048, 2049) << QSize(0, 0);
        // 1,048,576 by 5 is 5,242,880 pixels, which is refused.
        QTest::newRow("a line far too long") << QSize(1 << 20, 5) << QSize(0, 0);
    }

    void LargeLogosAreRefusedOrKeptAtTheirDrawnSize()
    {
        QFETCH(QSize, size);
        QFETCH(QSize, kept);
        // One bit per pixel keeps the files small; decoded they are 32 bits a pixel.
        QImage mono(size, QImage::Format_Mono);
        mono.setColorTable({qRgb(0, 0, 255), qRgb(0, 0, 255)});
        mono.fill(0);
        FForm->Customization(u"hint", u"", u"", Bytes(ImageBytes(mono, "BMP")), false, false);
        // The picture is stored at its drawn size, not at the bitmap's.
        QCOMPARE(FForm->imgLogo->Picture().size(), kept);
    }

    void Screenshots()
    {
        // Both kinds of popup as the user sees them. With KARVEX_UI_SCREENSHOTS set to a folder
        // the pictures are kept there for a look.
        const QString folder = qEnvironmentVariable("KARVEX_UI_SCREENSHOTS");
        AddAction(pmtJobCode, 1,
                  u"C:\\Users\\user1\\Documents\\Quarterly report for the board of directors "
                  u"2016.docx",
                  2);
        ShowNext();
        // 315 by 315 logical pixels at any scale (QT_SCALE_FACTOR), with the pictures drawn
        // for the screen's density: the OK picture is its drawing rendered at that density.
        const qreal ratio = FForm->devicePixelRatioF();
        QImage shot = FForm->grab().toImage();
        // The logical size stays 315 by 315 at any scale.
        QCOMPARE(shot.deviceIndependentSize(), QSizeF(315, 315));
        QCOMPARE(shot.size(), (QSizeF(315, 315) * ratio).toSize());
        // Maps logical coordinates to device pixels in the shot.
        const auto at = [ratio](int AX, int AY) { return QPoint(AX, AY) * ratio; };
        // A spot to the left of the controls shows the window's red.
        QCOMPARE(shot.pixelColor(at(5, 200)), QColor(255, 0, 0));
        QVERIFY(shot.pixelColor(at(255, 280)).green() > 100); // the OK picture
        // The shot's OK area matches the OK drawing rendered at the same density.
        const QImage ok = RenderPicture(Pictures::Ok, ratio);
        // Both images are converted to one format, so only their colours are compared.
        QCOMPARE(shot.copy(QRect(at(250, 240), ok.size())).convertToFormat(QImage::Format_RGB32),
                 ok.convertToFormat(QImage::Format_RGB32));
        if (!folder.isEmpty())
            QVERIFY(shot.save(folder + "/printcode.png", "PNG"));
        FForm->imgOkClick();

        // Storage allowed and details kept, so the request shows its check box and filled edits;
        // with no time-out it waits for the shot.
        StoreSettings(true, true, 0);
        AddAction(pmtEnterUserDetails, 2, u"letter.pdf");
        ShowNext();
        shot = FForm->grab().toImage();
        QCOMPARE(shot.pixelColor(at(5, 200)), QColor(255, 0, 0));
        if (!folder.isEmpty())
            QVERIFY(shot.save(folder + "/credentials.png", "PNG"));
    }
};

// Creates the application object and runs each test slot in turn.
QTEST_MAIN(TfrmMainTest)
#include "MainFormTest.moc"
