// The popup window's messages from the server (confirm, accept, accept or decline, cost center),
// the simple messages, the balance and the details link on a print code, and the server's
// language.

#include "PopupTestSupport.h"
#include "PrivateNotificationBus.h"
#include "actions/PrintJobActions.h"
#include "link/KarvexWireCodec.h"
#include "settings/KarvexClientSettings.h"
#include "ui/DesktopNotifications.h"
#include "ui/Image.h"
#include "ui/MainForm.h"
#include "ui/Translation.h"
#include "ui/TrayIcon.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QToolTip>
#include <QtTest>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

namespace {

// Qt Test suite that drives the main popup form through server messages (inform, accept, accept or
// decline, cost center), print codes with balance and details link, simple desktop messages and
// the server's language. Each test appends TPrintJobAction items to a TPrintJobActions list that
// the form reads through a raw pointer. It shows the next item by calling the form's timer
// handler, or waits for the form to show it by itself. It then answers by mouse, keys,
// accessibility actions or the form's click handlers, and checks what the list's answer callback
// recorded in FSeen. init and cleanup rebuild settings, language, list and form for every test,
// and some tests hand data over on a separate std::thread. ThreeCostCenters holds IDs 10, 20 and
// 30; preselecting 20 puts "R&D" at combo index 1.
const std::vector<TCostCenterChoice> ThreeCostCenters{
    {10, u"Sales"}, {20, u"R&D"}, {30, u"Marketing"}};

// What the list's answer event saw: the answer fields are in place when Handled is set.
struct TAnswerSeen
{
    // Rises by one for each handled action found each time the answer callback fires, so it counts
    // handled list entries over all events, not events alone.
    int Count = 0;
    // Starts as pmrOk, the same value as a real OK answer, so tests check Count before trusting
    // Answer.
    TPopupMessageReactionType Answer = pmrOk;
    // -1 marks "never written"; the data column costCenter uses -1 in the same way to skip its
    // check.
    std::int32_t CostCenterID = -1;
};

} // namespace

// Test object whose private slots Qt Test runs one by one; the fields below are rebuilt for every
// test function in init and torn down in cleanup.
class TMessagePopupTest : public QObject
{
    Q_OBJECT

private:
    // One temporary root for the whole run: initTestCase points the data folders below it, and
    // init writes fresh settings below it before each test.
    QTemporaryDir FRoot;
    // Owns every action; the form only keeps FActions.get(), so the form must be destroyed first,
    // as cleanup and ResetForm do.
    std::unique_ptr<TPrintJobActions> FActions;
    std::unique_ptr<TfrmMain> FForm;
    // Written only by the callback installed in init and zeroed there, so no answer leaks from one
    // test into the next.
    TAnswerSeen FSeen;

    // Builds one popup message and appends it. AMandatory also picks the job ID (42 or 0) and
    // whether a reaction is expected. The returned pointer stays owned by FActions and is valid
    // while the list lives.
    TPrintJobAction* AddMessage(TPopupMessageType AType, const std::u16string& AText,
                                bool AMandatory = true, const std::u16string& ADocument = {},
                                std::vector<TCostCenterChoice> ACostCenters = {},
                                std::int32_t APreselected = 0)
    {
        auto action = std::make_unique<TPrintJobAction>();
        action->SetMessageType(AType);
        action->SetPrintJobID(AMandatory ? 42 : 0);
        action->SetMessageText(AText);
        action->SetDocumentName(ADocument);
        action->SetMandatory(AMandatory);
        // A mandatory message expects an answer; a non-mandatory one, such as the informational
        // rows of KeysOnAMessage, does not, which is what lets Escape close it.
        action->SetReactionExpected(AMandatory);
        action->SetCostCenters(std::move(ACostCenters));
        action->SetCostCenterID(APreselected);
        action->SetDetailsComplete(true);
        // Taken before the move, since the unique_ptr is empty once the list owns the action.
        TPrintJobAction* result = action.get();
        FActions->Add(std::move(action));
        return result;
    }

    // A print code with fixed content; only the job ID varies, so a test can tell which code a
    // details request names (77 in the flags test). Its 3 pages are what the language test expects
    // to read as "3 pages".
    TPrintJobAction* AddPrintCode(std::int32_t AJobID)
    {
        auto action = std::make_unique<TPrintJobAction>();
        action->SetMessageType(pmtJobCode);
        action->SetPrintJobID(AJobID);
        action->SetDocumentName(u"report.pdf");
        action->SetJobCode(u"482913");
        action->SetNumberOfPages(3);
        action->SetPrice(u"\u20ac 0,45");
        action->SetMandatory(true);
        action->SetDetailsComplete(true);
        TPrintJobAction* result = action.get();
        FActions->Add(std::move(action));
        return result;
    }

    // Calls the timer handler directly, so the next action is on screen as soon as this returns. A
    // failing QVERIFY here only leaves this helper; the calling test records the failure and keeps
    // running.
    void ShowNext()
    {
        FForm->tmrActionsTimer();
        QVERIFY(FForm->isVisible());
    }

    // The window as the user has it in front of them, with the keyboard.
    void Activate()
    {
        // Key presses and Tab moves reach the form only while it is the active window;
        // qWaitForWindowActive fails if activation does not happen in time.
        FForm->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(FForm.get()));
    }

    // Only the last two Customization arguments matter to these tests; the three strings and the
    // braced argument are left empty.
    static void SetShownFlags(TfrmMain& AForm, bool AAlwaysShowDetails, bool AShowBalance)
    {
        AForm.Customization(u"", u"", u"", {}, AAlwaysShowDetails, AShowBalance);
    }

    // Customer 7 with default cost center 20; the language code is empty unless a test passes one.
    static TKarvexCustomerInfo Info(const std::u16string& APersonal, const std::u16string& ABudget,
                                    const std::u16string& ALanguage = u"")
    {
        return {.CustomerID = 7,
                .DefaultCostCenterID = 20,
                .PersonalBalance = APersonal,
                .BudgetBalance = ABudget,
                .LanguageCode = ALanguage};
    }

    // The old form goes first, because a new form and the old one would otherwise coexist with the
    // same list. TrayAvailable always reports a tray, so the tray exists on any test desktop. With
    // no bus given, the form gets no notification connection.
    void ResetForm(std::optional<QDBusConnection> ABus = std::nullopt)
    {
        FForm.reset();
        TTrayIconOptions options;
        // Without this the tray would depend on the machine running the tests.
        options.TrayAvailable = [] { return true; };
        options.NotificationBus = std::move(ABus);
        FForm = std::make_unique<TfrmMain>(options);
        // Reattaches the list, since a new form starts without one.
        FForm->SetPrintJobActions(FActions.get());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(FRoot.isValid());
        // Run once before all tests; every later settings reset lands below FRoot.
        UseDataFoldersBelow(FRoot);
    }

    // Per test: fresh settings, English, a new empty list, a zeroed FSeen, the answer callback,
    // then a new form bound to the new list.
    void init()
    {
        FreshSettingsBelow(FRoot);
        UseLanguage("en");
        FActions = std::make_unique<TPrintJobActions>();
        FSeen = {};
        // On each answer event the loop walks the whole list, and the last handled action in list
        // order decides Answer and CostCenterID. Example: a handled message followed by a handled
        // credential request leaves the request's answer.
        FActions->SetOnActionAnswered([this] {
            for (std::int32_t i = 0; i < FActions->Count(); ++i) {
                const TPrintJobAction* action = FActions->Items(i);
                if (action->Handled()) {
                    ++FSeen.Count;
                    FSeen.Answer = action->Answer();
                    FSeen.CostCenterID = action->CostCenterID();
                }
            }
        });
        // Must follow the list's creation, because ResetForm hands FActions.get() to the form.
        ResetForm();
    }

    void cleanup()
    {
        // Form before list, since the form points into the list. Settings are freed afterwards,
        // and English is restored for tests that switched language.
        FForm.reset();
        FActions.reset();
        FreeClientSettings();
        UseLanguage("en");
    }

    // Each kind shows its own answers, none of the print code's or the credential request's
    // controls, and writes the answer of the button pressed.
    void EachKindOffersItsAnswers_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("centers");   // three cost centers offered, 20 preselected
        QTest::addColumn<QString>("choose"); // a cost center chosen before the click
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<QString>("press");
        QTest::addColumn<int>("answer");
        QTest::addColumn<int>("costCenter"); // -1: the action's own stays
        QTest::addColumn<QString>("info");
        // The caption the inform kind shows above its message.
        const QString readInform = "Message from the print server";
        // Each row gives the kind, the controls that must be visible, the button clicked, and the
        // answer and cost center expected in FSeen.
        QTest::newRow("inform, OK") << int(pmtInform) << false << "" << QStringList{"btnOk"}
                                    << "btnOk" << int(pmrOk) << -1 << readInform;
        QTest::newRow("accept, Accept")
            << int(pmtAccept) << false << "" << QStringList{"btnAccept"} << "btnAccept"
            << int(pmrAccept) << -1 << "Please read this message and accept it.";
        QTest::newRow("accept or decline, Accept")
            << int(pmtAccceptDecline) << false << "" << QStringList{"btnDecline", "btnAccept"}
            << "btnAccept" << int(pmrAccept) << -1
            << "Please read this message and accept or decline it.";
        QTest::newRow("accept or decline, Decline")
            << int(pmtAccceptDecline) << false << "" << QStringList{"btnDecline", "btnAccept"}
            << "btnDecline" << int(pmrDecline) << -1
            << "Please read this message and accept or decline it.";
        const QString choose = "Please choose the cost center for this print job.";
        // Preselected ID 20 is "R&D", so OK with no change answers 20.
        QTest::newRow("cost center, the preselected one")
            << int(pmtCostCenter) << true << ""
            << QStringList{"btnOk", "cmbCostCenter", "lblCostCenter"} << "btnOk"
            << int(pmrCostCenter) << 20 << choose;
        // Choosing "Marketing" before the click changes the answer to ID 30.
        QTest::newRow("cost center, another one")
            << int(pmtCostCenter) << true << "Marketing"
            << QStringList{"btnOk", "cmbCostCenter", "lblCostCenter"} << "btnOk"
            << int(pmrCostCenter) << 30 << choose;
        // With no cost centers the answer is pmrOk, not pmrCostCenter. The ID read back is the 20
        // passed to AddMessage, untouched by any choice.
        QTest::newRow("cost center, none offered")
            << int(pmtCostCenter) << false << "" << QStringList{"btnOk", "lblNoCostCenters"}
            << "btnOk" << int(pmrOk) << 20 << choose;
    }

    void EachKindOffersItsAnswers()
    {
        QFETCH(int, type);
        QFETCH(bool, centers);
        QFETCH(QString, choose);
        QFETCH(QStringList, shown);
        QFETCH(QString, press);
        QFETCH(int, answer);
        QFETCH(int, costCenter);
        QFETCH(QString, info);
        // Every row is mandatory and carries a Windows path, whose base name alone must show.
        TPrintJobAction* action =
            AddMessage(TPopupMessageType(type), u"Your job costs more than usual.", true,
                       u"C:\\Docs\\poster.pdf",
                       centers ? ThreeCostCenters : std::vector<TCostCenterChoice>{}, 20);
        ShowNext();
        QCOMPARE(FForm->CurrentPrintjobAction(), action);
        QCOMPARE(FForm->lblInfo->text(), info);
        QCOMPARE(FForm->lblDocumentName->text(), QStringLiteral("poster.pdf"));
        QVERIFY(FForm->lblDocumentName->isVisible());
        QCOMPARE(FForm->lblMessage->text(), QStringLiteral("Your job costs more than usual."));
        QVERIFY(FForm->sbMessage->isVisible());
        // Every answer control must exist and be visible exactly when the row names it in "shown".
        const QStringList answers{"btnOk",         "btnAccept",     "btnDecline",
                                  "cmbCostCenter", "lblCostCenter", "lblNoCostCenters"};
        for (const QString& name : answers) {
            auto* control = FForm->findChild<QWidget*>(name);
            QVERIFY(control);
            QVERIFY2(control->isVisible() == shown.contains(name), qPrintable(name));
        }
        // Controls of the print code and the credential request must all stay hidden on a message.
        for (const char* name :
             {"imgOk", "imgCancel", "ebTagData", "ebTagPassword", "cbKeepUserDetails", "imgUser",
              "imgPassword", "imgPrintCode", "lblPrintCode", "imgPages", "lblPages", "imgCoins",
              "lblPrice", "lblBalance", "lnkDetails"})
            QVERIFY2(!FForm->findChild<QWidget*>(name)->isVisible(), name);
        // Three entries, and the preselected ID 20 selects "R&D" at index 1.
        if (centers) {
            QCOMPARE(FForm->cmbCostCenter->count(), 3);
            QCOMPARE(FForm->cmbCostCenter->itemText(1), QStringLiteral("R&D"));
            QCOMPARE(FForm->cmbCostCenter->currentText(), QStringLiteral("R&D"));
        }
        if (!choose.isEmpty())
            FForm->cmbCostCenter->setCurrentIndex(FForm->cmbCostCenter->findText(choose));

        // The button comes from the row by object name, so the press column must name a
        // QPushButton.
        QTest::mouseClick(FForm->findChild<QPushButton*>(press), Qt::LeftButton);
        QVERIFY(action->Handled());
        // One event with one handled action; an extra handled entry would raise the count.
        QCOMPARE(FSeen.Count, 1);
        QCOMPARE(int(FSeen.Answer), answer);
        // Rows with -1 skip this, because their answer carries no chosen cost center.
        if (costCenter >= 0)
            QCOMPARE(FSeen.CostCenterID, costCenter);
        // Answered, not cancelled, and the window is hidden with no current action left.
        QVERIFY(!action->Cancel());
        QVERIFY(!FForm->isVisible());
        QCOMPARE(FForm->CurrentPrintjobAction(), nullptr);
    }

    // Enter presses the default answer, or the answer with the keyboard; Escape answers only
    // an informational popup that need not be answered.
    void KeysOnAMessage_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("mandatory");
        // 0 is used for rows where the cost center does not matter; the last row uses 99, an ID
        // not offered.
        QTest::addColumn<int>("preselected"); // of the three cost centers; 0: none of them
        QTest::addColumn<QString>("focus");   // the control with the keyboard; "" for none
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("answered");
        QTest::addColumn<int>("answer");
        // Escape rows cover only the informational, non-mandatory popups that close on it; every
        // mandatory kind must ignore it, whatever has the focus.
        const int escape = int(Qt::Key_Escape);
        const int enter = int(Qt::Key_Return);
        const int inform = int(pmtInform);
        const int accept = int(pmtAccept);
        const int either = int(pmtAccceptDecline);
        const int center = int(pmtCostCenter);
        QTest::newRow("information, Escape")
            << inform << false << 0 << "" << escape << true << int(pmrOk);
        QTest::newRow("information, Escape on OK")
            << inform << false << 0 << "btnOk" << escape << true << int(pmrOk);
        // The same kind made mandatory: Escape leaves it waiting.
        QTest::newRow("mandatory inform, Escape")
            << inform << true << 0 << "" << escape << false << 0;
        QTest::newRow("accept, Escape") << accept << true << 0 << "" << escape << false << 0;
        QTest::newRow("accept or decline, Escape on Decline")
            << either << true << 0 << "btnDecline" << escape << false << 0;
        QTest::newRow("cost center, Escape in the choice")
            << center << true << 20 << "cmbCostCenter" << escape << false << 0;
        QTest::newRow("information, Enter")
            << inform << false << 0 << "" << enter << true << int(pmrOk);
        // The keypad Enter still answers a mandatory inform with OK.
        QTest::newRow("mandatory inform, keypad Enter")
            << inform << true << 0 << "" << int(Qt::Key_Enter) << true << int(pmrOk);
        QTest::newRow("accept, Enter")
            << accept << true << 0 << "" << enter << true << int(pmrAccept);
        QTest::newRow("accept or decline, Enter")
            << either << true << 0 << "" << enter << true << int(pmrAccept);
        // Enter while the message area has the focus still gives the default answer, Accept.
        QTest::newRow("accept or decline, Enter on the message")
            << either << true << 0 << "sbMessage" << enter << true << int(pmrAccept);
        // On Decline, Enter and Space both press Decline rather than the default.
        QTest::newRow("accept or decline, Enter on Decline")
            << either << true << 0 << "btnDecline" << enter << true << int(pmrDecline);
        QTest::newRow("accept or decline, Space on Decline")
            << either << true << 0 << "btnDecline" << int(Qt::Key_Space) << true << int(pmrDecline);
        // A letter key answers nothing, even on the focused message.
        QTest::newRow("accept, a letter on the message")
            << accept << true << 0 << "sbMessage" << int(Qt::Key_A) << false << 0;
        QTest::newRow("cost center, Enter in the choice")
            << center << true << 20 << "cmbCostCenter" << enter << true << int(pmrCostCenter);
        // The form does not pick a cost center for the user, so Enter does nothing until one is
        // chosen.
        QTest::newRow("cost center not among those offered, Enter")
            << center << true << 99 << "" << enter << false << 0;
    }

    // Shows the message, makes the window active, sends the row's key to the control named in
    // focus (or the default one), then checks whether the action was answered and the window
    // closed.
    void KeysOnAMessage()
    {
        QFETCH(int, type);
        QFETCH(bool, mandatory);
        QFETCH(int, preselected);
        QFETCH(QString, focus);
        QFETCH(int, key);
        QFETCH(bool, answered);
        QFETCH(int, answer);
        TPrintJobAction* action = AddMessage(TPopupMessageType(type), u"Read me.", mandatory, {},
                                             ThreeCostCenters, preselected);
        ShowNext();
        Activate();
        QWidget* target = GiveKeysTo(FForm.get(), focus);
        QVERIFY(target);
        QTest::keyClick(target, Qt::Key(key));
        QCOMPARE(action->Handled(), answered);
        QCOMPARE(FSeen.Count, answered ? 1 : 0);
        // The popup stays up exactly when the key answered nothing.
        QCOMPARE(FForm->isVisible(), !answered);
        if (answered) {
            QCOMPARE(int(FSeen.Answer), answer);
            // Enter in the combo answers with the preselected ID, e.g. 20.
            if (answer == pmrCostCenter)
                QCOMPARE(FSeen.CostCenterID, preselected);
        }
    }

    // A cost center that is not offered is not chosen for the user: OK waits for a choice.
    void OkWaitsForACostCenterToBeChosen()
    {
        // 99 is none of 10, 20 and 30, so the combo starts with no entry (index -1), shows its
        // placeholder, and OK is disabled.
        TPrintJobAction* action =
            AddMessage(pmtCostCenter, u"", true, u"a.pdf", ThreeCostCenters, 99);
        ShowNext();
        QCOMPARE(FForm->cmbCostCenter->currentIndex(), -1);
        QCOMPARE(FForm->cmbCostCenter->placeholderText(), QStringLiteral("Choose a cost center"));
        QVERIFY(!FForm->btnOk->isEnabled());
        // Calling the click handler directly bypasses the disabled button and still must not
        // answer.
        FForm->btnOkClick();
        QVERIFY(!action->Handled());
        // Index 0 is "Sales", so the answer carries ID 10.
        FForm->cmbCostCenter->setCurrentIndex(0);
        QVERIFY(FForm->btnOk->isEnabled());
        QTest::mouseClick(FForm->btnOk, Qt::LeftButton);
        QVERIFY(action->Handled());
        QCOMPARE(FSeen.Answer, pmrCostCenter);
        QCOMPARE(FSeen.CostCenterID, 10);
    }

    // A job's details request from the server brings no text: our own caption asks for the cost
    // center, and no empty message area stands in the way.
    // Every list and menu the popup opens reads: each row's text stands apart from its
    // background (the cost centers were once white on white, only the hovered row readable).
    void ListsAndMenusOfThePopupAreReadable()
    {
        // Checks that each row rectangle in a window's grab holds text that stands apart from its
        // background. Each row is shrunk 3 pixels at the sides and 1 at top and bottom, scaled to
        // device pixels and clipped to the image minus a small margin. The most frequent colour is
        // taken as the background. Pixels whose red, green and blue differences sum above 250
        // count as text, and at least 15 are needed. Example: black on white differs by 765 and
        // counts; white on white differs by 0 and fails.
        const auto checkRows = [](QWidget* AWindow, const QList<QRect>& ARows, const char* AWhat) {
            QTRY_VERIFY(AWindow->isVisible());
            const QImage shot = AWindow->grab().toImage().convertToFormat(QImage::Format_RGB32);
            const qreal scale = shot.devicePixelRatio();
            QVERIFY(!ARows.isEmpty());
            for (const QRect& whole : ARows) {
                // Inside the row, clear of any frame around the list.
                const QRect row = whole.adjusted(3, 1, -3, -1);
                // The grab is in device pixels, so row coordinates are multiplied by its pixel
                // ratio, e.g. doubled at ratio 2.
                const QRect pixels = QRect((QPointF(row.topLeft()) * scale).toPoint(),
                                           (QSizeF(row.size()) * scale).toSize()) &
                                     shot.rect().adjusted(4, 2, -4, -2);
                QVERIFY2(!pixels.isEmpty(), AWhat);
                QHash<QRgb, int> counts;
                for (int y = pixels.top(); y <= pixels.bottom(); ++y)
                    for (int x = pixels.left(); x <= pixels.right(); ++x)
                        ++counts[shot.pixel(x, y)];
                // Finds the mode colour; starting at key 0 is harmless because counts.value reads
                // 0 for a missing key.
                QRgb background = 0;
                for (auto it = counts.cbegin(); it != counts.cend(); ++it)
                    if (it.value() > counts.value(background))
                        background = it.key();
                int text = 0;
                for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
                    const QRgb c = it.key();
                    if (std::abs(qRed(c) - qRed(background)) +
                            std::abs(qGreen(c) - qGreen(background)) +
                            std::abs(qBlue(c) - qBlue(background)) >
                        250)
                        text += it.value();
                }
                QVERIFY2(text >= 15,
                         qPrintable(QStringLiteral("%1: a row at %2,%3 shows no text (%4 "
                                                   "pixels stand apart from %5)")
                                        .arg(AWhat)
                                        .arg(row.x())
                                        .arg(row.y())
                                        .arg(text)
                                        .arg(QColor(background).name())));
            }
        };

        // Preselect 0 with three centers, so the list has three rows to check.
        AddMessage(pmtCostCenter, u"Choose.", true, {}, ThreeCostCenters, 0);
        ShowNext();
        QComboBox* list = FForm->cmbCostCenter;
        list->showPopup();
        QAbstractItemView* view = list->view();
        QTRY_VERIFY(view->isVisible());
        QList<QRect> rows;
        // visualRect is in viewport coordinates; it is moved into the popup window's coordinates
        // because the grab is of view->window().
        for (int row = 0; row < view->model()->rowCount(); ++row)
            rows << view->visualRect(view->model()->index(row, 0))
                        .translated(view->viewport()->mapTo(view->window(), QPoint(0, 0)));
        checkRows(view->window(), rows, "the cost centers");
        // Close the list, choose "Sales" and answer, so the queue is free for the credential
        // request below.
        list->hidePopup();
        list->setCurrentIndex(0);
        FForm->btnOkClick();
        QVERIFY(!FForm->isVisible());

        // The edits' own menus (a credential request).
        auto credential = std::make_unique<TPrintJobAction>();
        credential->SetMessageType(pmtEnterUserDetails);
        credential->SetPrintJobID(43);
        credential->SetDetailsComplete(true);
        FActions->Add(std::move(credential));
        ShowNext();
        // Text is selected so that edit items such as Copy are enabled and checked.
        // createStandardContextMenu hands the menu to the caller, hence the unique_ptr.
        for (QLineEdit* edit : {FForm->ebTagData, FForm->ebTagPassword}) {
            edit->setText(QStringLiteral("typed"));
            edit->selectAll();
            std::unique_ptr<QMenu> menu(edit->createStandardContextMenu());
            menu->popup(FForm->mapToGlobal(QPoint(10, 10)));
            QList<QRect> items;
            // Disabled items are drawn greyed on purpose, and separators carry no text, so both
            // are left out.
            for (QAction* action : menu->actions())
                if (action->isEnabled() && !action->isSeparator())
                    items << menu->actionGeometry(action);
            checkRows(menu.get(), items, qPrintable(edit->objectName() + " menu"));
            menu->hide();
        }
    }

    // The message's tool tip shows it as sent: markup from the server is text, not a green word.
    void TheMessagesToolTipShowsItAsSent_data()
    {
        QTest::addColumn<QString>("message");
        // Markup whose colour would show green if it were rendered as rich text.
        QTest::newRow("markup") << QStringLiteral("<font color=\"#00ff00\">Approved</font> & more");
        // Qt::mightBeRichText looks for a tag only before the first line break, so this text
        // counts as plain and must reach the tool tip unchanged.
        QTest::newRow("plain, two lines")
            << QStringLiteral("Line one\n<font color=\"#00ff00\">two");
    }

    void TheMessagesToolTipShowsItAsSent()
    {
        QFETCH(QString, message);
        AddMessage(pmtInform, message.toStdU16String());
        ShowNext();
        const QString tip = FForm->sbMessage->toolTip();
        // Plain text must be passed on as it is.
        if (!Qt::mightBeRichText(message))
            QCOMPARE(tip, message); // left as it is: the look of a plain tool tip is kept
        // Shows the tool tip itself, then finds Qt's tool tip label among the top-level widgets to
        // grab it.
        QToolTip::showText(FForm->sbMessage->mapToGlobal(QPoint(5, 5)), tip, FForm->sbMessage);
        QTRY_VERIFY(QToolTip::isVisible());
        QLabel* label = nullptr;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->objectName() == QStringLiteral("qtooltip_label"))
                label = qobject_cast<QLabel*>(widget);
        QVERIFY(label);
        // Interprets the tool tip text the way Qt does (rich or plain) and requires the result to
        // read as the message, so markup must arrive escaped.
        QTextDocument drawn;
        if (Qt::mightBeRichText(QToolTip::text()))
            drawn.setHtml(QToolTip::text());
        else
            drawn.setPlainText(QToolTip::text());
        QCOMPARE(drawn.toPlainText(), message);
        const QImage shot = label->grab().toImage().convertToFormat(QImage::Format_RGB32);
        int green = 0;
        // Counts strongly green pixels; the #00ff00 of the markup, if drawn, would pass these
        // thresholds.
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x) {
                const QRgb c = shot.pixel(x, y);
                if (qGreen(c) > 180 && qRed(c) < 90 && qBlue(c) < 90)
                    ++green;
            }
        QToolTip::hideText();
        QCOMPARE(green, 0);
    }

    void ADetailsRequestShowsOurCaption()
    {
        // An empty text with preselected ID 10: the form's own caption shows, the message area is
        // hidden, and "Sales" is chosen.
        AddMessage(pmtCostCenter, u"", true, u"C:\\Docs\\plan.pdf", ThreeCostCenters, 10);
        ShowNext();
        QCOMPARE(FForm->lblInfo->text(),
                 QStringLiteral("Please choose the cost center for this print job."));
        QVERIFY(!FForm->sbMessage->isVisible());
        QCOMPARE(FForm->lblDocumentName->text(), QStringLiteral("plan.pdf"));
        QCOMPARE(FForm->cmbCostCenter->currentText(), QStringLiteral("Sales"));
    }

    // However long, the text is all there to read: it wraps and scrolls, and a screen reader
    // gets all of it. Markup in it is shown as characters.
    void ALongMessageScrollsAndIsReadWhole_data()
    {
        QTest::addColumn<QString>("document");
        QTest::addColumn<int>("top");
        // The message area starts 60 pixels lower when the document name is shown above it.
        QTest::newRow("no document") << "" << 81;
        QTest::newRow("with a document") << "letter.pdf" << 141;
    }

    void ALongMessageScrollsAndIsReadWhole()
    {
        QFETCH(QString, document);
        QFETCH(int, top);
        QString text;
        // Sixty sentences are enough to force scrolling, and the <b> tags test that markup stays
        // as characters.
        for (int i = 1; i <= 60; ++i)
            text += QStringLiteral("Sentence %1 of a <b>long</b> notice. ").arg(i);
        text = text.trimmed();
        AddMessage(pmtAccept, text.toStdU16String(), true, document.toStdU16String());
        ShowNext();
        // Verbatim text in PlainText format, so the tags are shown, not applied.
        QCOMPARE(FForm->lblMessage->text(), text);
        QCOMPARE(FForm->lblMessage->textFormat(), Qt::PlainText);
        QCOMPARE(FForm->sbMessage->geometry().top(), top);
        QCOMPARE(FForm->lblDocumentName->isVisible(), !document.isEmpty());
        // Nothing is cut off at the sides; the rest is a scroll away.
        QVERIFY(FForm->lblMessage->width() <= FForm->sbMessage->viewport()->width());
        QVERIFY(FForm->sbMessage->verticalScrollBar()->maximum() > 0);
        // The label is as tall as its wrapped text needs at its width, so no line is lost at the
        // bottom.
        QCOMPARE(FForm->lblMessage->height(),
                 FForm->lblMessage->heightForWidth(FForm->lblMessage->width()));
        // The message area ends above the buttons and does not overlap them.
        QVERIFY(FForm->sbMessage->geometry().bottom() < FForm->btnAccept->geometry().top());
        // White on the window's red, as every text of the window.
        const QWidget* viewport = FForm->sbMessage->viewport();
        // Grabs only the viewport's area, mapped into form coordinates.
        const QImage drawn =
            FForm->grab(QRect(viewport->mapTo(FForm.get(), QPoint(0, 0)), viewport->size()))
                .toImage();
        // White text on red has red high in every pixel, so one pixel with red below 128 means
        // some other colour was drawn.
        bool white = false;
        bool dark = false;
        for (int y = 0; y < drawn.height(); ++y) {
            for (int x = 0; x < drawn.width(); ++x) {
                const QColor pixel = drawn.pixelColor(x, y);
                white = white || (pixel.green() > 220 && pixel.red() > 220);
                dark = dark || pixel.red() < 128;
            }
        }
        QVERIFY(white);
        QVERIFY(!dark);
        // The scroll area's description and the label's name both carry the whole text for a
        // screen reader.
        QAccessibleInterface* read = QAccessible::queryAccessibleInterface(FForm->sbMessage);
        QVERIFY(read);
        QCOMPARE(read->text(QAccessible::Description), text);
        QAccessibleInterface* label = QAccessible::queryAccessibleInterface(FForm->lblMessage);
        QCOMPARE(label->text(QAccessible::Name), text);
        // The keyboard scrolls it.
        Activate();
        // With the focus on the message area, PageDown must move the scroll bar.
        FForm->sbMessage->setFocus(Qt::TabFocusReason);
        QTest::keyClick(FForm->sbMessage, Qt::Key_PageDown);
        QVERIFY(FForm->sbMessage->verticalScrollBar()->value() > 0);
        // A short one fits as it is.
        FForm->btnAcceptClick();
        AddMessage(pmtAccept, u"Short.");
        QTRY_VERIFY(FForm->isVisible());
        // The short message neither scrolls nor inherits the earlier scroll position.
        QCOMPARE(FForm->sbMessage->verticalScrollBar()->maximum(), 0);
        QCOMPARE(FForm->sbMessage->verticalScrollBar()->value(), 0);
    }

    // What a screen reader finds on each new kind: every control with its role and a name, and
    // each one reachable with the keyboard.
    void AssistiveTechnologyReadsTheMessages_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("control");
        QTest::addColumn<int>("role");
        QTest::addColumn<QString>("name");
        QTest::newRow("ok") << int(pmtInform) << "btnOk" << int(QAccessible::Button) << "OK";
        QTest::newRow("accept") << int(pmtAccceptDecline) << "btnAccept" << int(QAccessible::Button)
                                << "Accept";
        QTest::newRow("decline") << int(pmtAccceptDecline) << "btnDecline"
                                 << int(QAccessible::Button) << "Decline";
        QTest::newRow("cost center")
            << int(pmtCostCenter) << "cmbCostCenter" << int(QAccessible::ComboBox) << "Cost center";
        // -1 skips the role check; only the name is compared.
        QTest::newRow("message") << int(pmtAccept) << "sbMessage" << -1 << "Message";
        QTest::newRow("message text")
            << int(pmtAccept) << "lblMessage" << int(QAccessible::StaticText) << "Read me.";
        QTest::newRow("details link")
            << int(pmtJobCode) << "lnkDetails" << int(QAccessible::Button) << "Details";
        QTest::newRow("balance") << int(pmtJobCode) << "lblBalance" << int(QAccessible::StaticText)
                                 << "Personal balance: \u20ac 12,50";
    }

    void AssistiveTechnologyReadsTheMessages()
    {
        QFETCH(int, type);
        QFETCH(QString, control);
        QFETCH(int, role);
        QFETCH(QString, name);
        // Both flags on and a personal balance known. The balance is polled because it is not in
        // place as soon as CustomerInfo returns.
        SetShownFlags(*FForm, true, true);
        FForm->CustomerInfo(Info(u"\u20ac 12,50", u""));
        QTRY_COMPARE(FForm->PersonalBalance(), QStringLiteral("\u20ac 12,50"));
        if (type == pmtJobCode)
            AddPrintCode(5);
        else
            AddMessage(TPopupMessageType(type), u"Read me.", true, {}, ThreeCostCenters, 10);
        ShowNext();
        auto* widget = FForm->findChild<QWidget*>(control);
        QVERIFY(widget && widget->isVisible());
        QAccessibleInterface* read = QAccessible::queryAccessibleInterface(widget);
        QVERIFY(read);
        // The control must be visible to the screen reader as well as on screen.
        QVERIFY(!read->state().invisible);
        if (role >= 0)
            QCOMPARE(int(read->role()), role);
        // A combo gets its name from exactly one labelling widget, and its value is the chosen
        // entry.
        if (role == int(QAccessible::ComboBox)) {
            // Its name is its caption, a label beside it; its value the one chosen.
            const auto labels = read->relations(QAccessible::Label);
            QCOMPARE(labels.size(), 1);
            QCOMPARE(labels.first().first->text(QAccessible::Name), name);
            QCOMPARE(read->text(QAccessible::Value), QStringLiteral("Sales"));
        } else {
            QCOMPARE(read->text(QAccessible::Name), name);
        }
        // Labels are read only; every other control must take the focus with Tab.
        if (!control.startsWith(u"lbl"))
            QVERIFY2(widget->focusPolicy() & Qt::TabFocus, "reachable with Tab");
        // Buttons are pressed through the accessibility action; the spy tells the details link
        // apart from an answer.
        if (role == int(QAccessible::Button)) {
            TPrintJobAction* shown = FForm->CurrentPrintjobAction();
            QSignalSpy details(FForm.get(), &TfrmMain::PrintJobDetailsRequested);
            read->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
            // The details link asks for the job's details and leaves the print code up. A
            // button pressed this way shows itself pressed for a moment first.
            if (control == u"lnkDetails") {
                QTRY_COMPARE(details.count(), 1);
                QVERIFY(!shown->Handled());
                QVERIFY(FForm->isVisible());
            } else {
                // Polled, because the pressed look comes before the answer.
                QTRY_VERIFY(shown->Handled());
                QCOMPARE(details.count(), 0);
            }
        }
    }

    // The Tab key goes round the answers of a message, the message first.
    void TabGoesRoundTheMessage()
    {
        AddMessage(pmtAccceptDecline, u"Read me.");
        ShowNext();
        Activate();
        FForm->sbMessage->setFocus(Qt::TabFocusReason);
        // Starts at the message area; three Tabs visit four entries, ending back at the start.
        QStringList visited{QApplication::focusWidget()->objectName()};
        for (int i = 0; i < 3; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            visited << QApplication::focusWidget()->objectName();
        }
        QCOMPARE(visited, (QStringList{"sbMessage", "btnDecline", "btnAccept", "sbMessage"}));
    }

    // A message never takes the keyboard from another program when it comes up: an Enter meant
    // for there must not accept it.
    void AMessageDoesNotTakeTheKeyboard()
    {
        // The probe reports that no window has the keyboard; the popup must then come up without
        // focus and without becoming active.
        FForm->SetKeyboardFocusProbe([] { return TKeyboardFocus::Nowhere; });
        AddMessage(pmtAccept, u"Read me.");
        ShowNext();
        QVERIFY(!FForm->btnAccept->hasFocus());
        QVERIFY(!FForm->isActiveWindow());
    }

    // Kept credentials arm the details time-out of a credential request only: a message waits
    // for the user however long it takes.
    void TheDetailsTimeoutAnswersCredentialRequestsOnly_data()
    {
        QTest::addColumn<int>("type");
        // Rows are named by each kind's numeric value.
        for (const TPopupMessageType type :
             {pmtInform, pmtAccept, pmtAccceptDecline, pmtCostCenter})
            QTest::newRow(QByteArray::number(int(type)).constData()) << int(type);
    }

    void TheDetailsTimeoutAnswersCredentialRequestsOnly()
    {
        QFETCH(int, type);
        TKarvexClientSettings& settings = ClientSettings();
        // Kept credentials with a details time-out of 20: the setup that does answer a credential
        // request on its own.
        settings.SetAllowDetailsStorage(true);
        settings.SetKeepUserDetails(true);
        settings.SetTagData(u"alice");
        settings.SetDetailsPopupTimeout(20);
        TPrintJobAction* message =
            AddMessage(TPopupMessageType(type), u"Read me.", true, {}, ThreeCostCenters, 10);
        ShowNext();
        // No time-out runs for a message; the timer rounds let any armed timer fire.
        QVERIFY(!FForm->tmrTimeout->isActive());
        RunTimerRounds(std::chrono::milliseconds(20), 3);
        // Even a time-out that fired late does not answer it.
        FForm->tmrTimeoutTimer();
        QVERIFY(!message->Handled());
        QVERIFY(FForm->isVisible());
        // Each kind answered with its own button: OK for inform and cost center, Accept otherwise.
        FForm
            ->findChild<QPushButton*>(type == pmtInform || type == pmtCostCenter ? "btnOk"
                                                                                 : "btnAccept")
            ->click();
        // A credential request after it still has its time-out.
        auto request = std::make_unique<TPrintJobAction>();
        request->SetMessageType(pmtEnterUserDetails);
        request->SetPrintJobID(8);
        request->SetDetailsComplete(true);
        TPrintJobAction* credentials = request.get();
        FActions->Add(std::move(request));
        // The credential request is answered without any input, through the kept details. The
        // answer read is the request's, since it comes after the message in the list.
        QTRY_VERIFY(credentials->Handled());
        QCOMPARE(FSeen.Answer, pmrUserDetails);
    }

    // The balance and the details link on a print code follow the customization's flags and
    // the balance known, from the next popup on, and cover none of the popup's own controls.
    void PrintCodeShowsBalanceAndDetailsByTheFlags_data()
    {
        QTest::addColumn<bool>("alwaysShowDetails");
        QTest::addColumn<bool>("showBalance");
        QTest::addColumn<QString>("balance");
        QTest::addColumn<bool>("balanceShown");
        QTest::newRow("neither") << false << false << "\u20ac 12,50" << false;
        QTest::newRow("balance") << false << true << "\u20ac 12,50" << true;
        // A flag alone does not show the balance; an empty balance stays hidden.
        QTest::newRow("balance not known") << false << true << "" << false;
        QTest::newRow("details") << true << false << "\u20ac 12,50" << false;
        // Another currency format is shown as given.
        QTest::newRow("both") << true << true << "CHF 1'234.50" << true;
    }

    void PrintCodeShowsBalanceAndDetailsByTheFlags()
    {
        QFETCH(bool, alwaysShowDetails);
        QFETCH(bool, showBalance);
        QFETCH(QString, balance);
        QFETCH(bool, balanceShown);
        // Delivered on the link's thread, as the relay does.
        std::thread link([this, balance, alwaysShowDetails, showBalance] {
            FForm->CustomerInfo(Info(balance.toStdU16String(), u"\u20ac 100,00"));
            FForm->Customization(u"", u"", u"", {}, alwaysShowDetails, showBalance);
        });
        // join only shows that both calls returned on the other thread, not that the form has
        // applied them.
        link.join();
        // Queued after both hand-overs: once it has run, they have too.
        bool behind = false;
        QMetaObject::invokeMethod(
            FForm.get(), [&behind] { behind = true; }, Qt::QueuedConnection);
        QTRY_VERIFY(behind);
        QCOMPARE(FForm->PersonalBalance(), balance);
        // Flags and balance are set before this code, so it shows them.
        TPrintJobAction* code = AddPrintCode(77);
        ShowNext();
        QCOMPARE(FForm->lblBalance->isVisible(), balanceShown);
        if (balanceShown)
            QCOMPARE(FForm->lblBalance->text(), "Personal balance: " + balance);
        QCOMPARE(FForm->lnkDetails->isVisible(), alwaysShowDetails);
        // Neither added control may overlap a fixed control of the popup, and both must lie inside
        // the form.
        for (QWidget* added :
             {static_cast<QWidget*>(FForm->lblBalance), static_cast<QWidget*>(FForm->lnkDetails)}) {
            for (const char* name :
                 {"lblKarvex", "ebTagData", "ebTagPassword", "lblInfo", "lblPowered", "imgLogo",
                  "imgOk", "imgUser", "imgPassword", "cbKeepUserDetails", "imgCancel",
                  "imgPrintCode", "lblDocumentName", "lblPrintCode", "imgPages", "imgCoins",
                  "lblPrice", "lblPages"}) {
                const QRect fixed = FForm->findChild<QWidget*>(name)->geometry();
                QVERIFY2(!added->geometry().intersects(fixed),
                         qPrintable(added->objectName() + " covers " + name));
            }
            QVERIFY(FForm->rect().contains(added->geometry()));
        }
        // The link asks for details of job 77 and leaves the code up and unanswered.
        if (alwaysShowDetails) {
            QSignalSpy details(FForm.get(), &TfrmMain::PrintJobDetailsRequested);
            QTest::mouseClick(FForm->lnkDetails, Qt::LeftButton);
            QCOMPARE(details.count(), 1);
            QCOMPARE(details.at(0).at(0).value<std::int32_t>(), 77);
            QVERIFY(FForm->isVisible());
            QVERIFY(!code->Handled());
        }
        FForm->imgOkClick();
        QVERIFY(code->Handled());
        // A credential request shows neither.
        auto request = std::make_unique<TPrintJobAction>();
        request->SetMessageType(pmtEnterUserDetails);
        request->SetPrintJobID(8);
        request->SetDetailsComplete(true);
        FActions->Add(std::move(request));
        QTRY_VERIFY(FForm->isVisible());
        QVERIFY(!FForm->lblBalance->isVisible());
        QVERIFY(!FForm->lnkDetails->isVisible());
    }

    // A new balance or new flags leave the print code on screen as it is.
    void APopupOnScreenKeepsWhatItShows()
    {
        // First state: balance shown, no link, balance "5,00".
        SetShownFlags(*FForm, false, true);
        FForm->CustomerInfo(Info(u"5,00", u""));
        QTRY_COMPARE(FForm->PersonalBalance(), QStringLiteral("5,00"));
        AddPrintCode(1);
        ShowNext();
        // Both the balance and the flags change while the code is up.
        FForm->CustomerInfo(Info(u"4,00", u""));
        SetShownFlags(*FForm, true, false);
        QTRY_COMPARE(FForm->PersonalBalance(), QStringLiteral("4,00"));
        // The code on screen keeps the old text and visibility, while the form's stored balance is
        // already "4,00".
        QCOMPARE(FForm->lblBalance->text(), QStringLiteral("Personal balance: 5,00"));
        QVERIFY(FForm->lblBalance->isVisible());
        QVERIFY(!FForm->lnkDetails->isVisible());
        // The tray tells the new one at once.
        QVERIFY(FForm->Trayicon->toolTip().endsWith("Personal balance: 4,00"));
    }

    // The tray's menu asks for the customer info again each time it opens, when there is a link
    // to ask.
    void OpeningTheTrayMenuAsksForTheBalance()
    {
        // With no request function set, opening the menu asks nothing.
        int asked = 0;
        FForm->pmSysTray->popup(QPoint(10, 10));
        FForm->pmSysTray->hide();
        QCOMPARE(asked, 0);
        // Once set, each opening calls it once: 1 after the first, 2 after the second.
        FForm->SetCustomerInfoRequest([&asked] { ++asked; });
        FForm->pmSysTray->popup(QPoint(10, 10));
        QCOMPARE(asked, 1);
        FForm->pmSysTray->hide();
        FForm->pmSysTray->popup(QPoint(10, 10));
        QCOMPARE(asked, 2);
        FForm->pmSysTray->hide();
    }

    // A simple message goes to the desktop's notification service; where that does not answer,
    // it becomes an informational popup.
    void SimpleMessagesGoToTheDesktopOrToThePopup_data()
    {
        QTest::addColumn<bool>("service");
        QTest::newRow("notification service") << true;
        QTest::newRow("no notification service") << false;
    }

    void SimpleMessagesGoToTheDesktopOrToThePopup()
    {
        QFETCH(bool, service);
        TPrivateBus bus;
        // Fails rather than skips when no private bus can start.
        QVERIFY2(bus.IsUp(), "no private bus");
        TFakeNotificationService notifications({QStringLiteral("body")});
        QDBusConnection serviceBus = bus.Connect(QStringLiteral("message-service"));
        // Only the service row registers a notification service; without one the form must fall
        // back to its popup.
        if (service)
            QVERIFY(notifications.Register(serviceBus, TDesktopNotifications::DefaultService));
        // The form talks through its own connection to the same private bus.
        ResetForm(bus.Connect(QStringLiteral("message-client")));
        QStringList informed;
        // The sink records what falls back to an informational popup.
        FForm->SetInformationSink([&informed](const std::u16string& AMessage) {
            informed << QString::fromStdU16String(AMessage);
        });
        // Two settled signals mean both messages have been dealt with, by either route.
        QSignalSpy settled(&FForm->Tray->Notifications(), &TDesktopNotifications::Settled);
        std::thread link([this] {
            FForm->ServerMessage(u"The printer on floor 2 is out of paper.");
            FForm->ServerMessage(u"Maintenance tonight.");
        });
        link.join();
        // Waits up to 10 seconds, since delivery crosses the bus.
        QTRY_COMPARE_WITH_TIMEOUT(settled.count(), 2, 10000);
        const QStringList both{"The printer on floor 2 is out of paper.", "Maintenance tonight."};
        if (service) {
            QVERIFY(informed.isEmpty());
            QCOMPARE(notifications.Shown.size(), 2u);
            // Each notification has its own body, the inform caption as summary, and ReplacesId 0.
            for (std::size_t i = 0; i < 2; ++i) {
                QCOMPARE(notifications.Shown[i].Body, both[qsizetype(i)]);
                QCOMPARE(notifications.Shown[i].Summary,
                         QStringLiteral("Message from the print server"));
                // Each stands on its own: the second does not replace the first.
                QCOMPARE(notifications.Shown[i].ReplacesId, 0u);
            }
        } else {
            // Without a service both arrive at the sink, in order, and nothing is shown.
            QCOMPARE(informed, both);
            QVERIFY(notifications.Shown.empty());
        }
        // Destroyed here while the local private bus still exists.
        FForm.reset();
    }

    // A server sending simple messages faster than the window shows them: the newest few wait,
    // in order, each still shown on its own; the older ones go with a line that says so.
    void AFloodOfSimpleMessagesLeavesTheNewestWaiting()
    {
        TPrivateBus bus;
        QVERIFY2(bus.IsUp(), "no private bus");
        // No service is registered, so every message goes the popup's way.
        ResetForm(bus.Connect(QStringLiteral("message-client")));
        QStringList informed;
        FForm->SetInformationSink([&informed](const std::u16string& AMessage) {
            informed << QString::fromStdU16String(AMessage);
        });
        QSignalSpy settled(&FForm->Tray->Notifications(), &TDesktopNotifications::Settled);
        std::thread link([this] {
            for (int i = 1; i <= 100; ++i)
                FForm->ServerMessage(u"Message " + QString::number(i).toStdU16String());
        });
        link.join();
        // Only MaxWaitingServerMessages messages settle; the rest were dropped before showing.
        const auto waiting = qsizetype(TfrmMain::MaxWaitingServerMessages);
        QTRY_COMPARE_WITH_TIMEOUT(settled.count(), waiting, 10000);
        // The newest reach the user, each once, in order; the notifications may have merged some
        // of them into one text. The older ones gave way.
        const QString all = informed.join(QLatin1Char('\n'));
        qsizetype from = 0;
        for (int i = 1; i <= 100; ++i) {
            // The lookahead stops "Message 1" from matching inside "Message 10" or "Message 100".
            const QRegularExpression message(QStringLiteral("Message %1(?!\\d)").arg(i));
            const QRegularExpressionMatch found = message.match(all, from);
            // Older messages must appear nowhere. Newer ones are searched from the end of the
            // previous match, so they must appear in order. Example: with 5 waiting, messages 1 to
            // 95 are absent and 96 to 100 follow one another.
            if (i <= 100 - waiting) {
                QVERIFY2(!message.match(all).hasMatch(), qPrintable(QString::number(i)));
                continue;
            }
            QVERIFY2(found.hasMatch(), qPrintable(QStringLiteral("Message %1 is missing").arg(i)));
            from = found.capturedEnd();
        }
        FForm.reset();
    }

    // Maps a server code to a catalog language: case is folded and a region after "-" or "_" is
    // dropped. Codes without a catalog, three letters, empty, one letter, a path or a list give an
    // empty result.
    void CatalogLanguage_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("language");
        QTest::newRow("de") << "de"
                            << "de";
        QTest::newRow("DE") << "DE"
                            << "de";
        QTest::newRow("de-DE") << "de-DE"
                               << "de";
        QTest::newRow("de_DE") << "de_DE"
                               << "de";
        QTest::newRow("pt_BR") << "pt_BR"
                               << "pt";
        QTest::newRow("nl-BE") << "nl-BE"
                               << "nl";
        QTest::newRow("fr") << "fr"
                            << "fr";
        QTest::newRow("EN-us") << "EN-us"
                               << "en";
        QTest::newRow("es") << "es"
                            << "es";
        QTest::newRow("no catalog") << "it"
                                    << "";
        QTest::newRow("three letters") << "deu"
                                       << "";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("one letter") << "d"
                                    << "";
        QTest::newRow("a path") << "../de"
                                << "";
        QTest::newRow("a list") << "de:fr"
                                << "";
    }

    void CatalogLanguage()
    {
        QFETCH(QString, code);
        QFETCH(QString, language);
        QCOMPARE(TfrmMain::CatalogLanguage(code), language);
    }

    // With no language chosen on the command line or in the machine file, the server's language
    // takes over from the next popup on; a popup on screen keeps its language.
    void TheServersLanguageComesWithTheNextPopup_data()
    {
        // allowed says whether the server may choose the language; pages and state are the texts
        // expected after the next popup.
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("pages");
        QTest::addColumn<QString>("state");
        QTest::newRow("de-DE") << true << "de-DE"
                               << "3 Seiten"
                               << "Nicht mit dem Server verbunden";
        QTest::newRow("NL") << true << "NL"
                            << "3 paginas"
                            << "Niet verbonden met de server";
        // No catalog, so English stays.
        QTest::newRow("a code without catalog") << true << "sv_SE"
                                                << "3 pages"
                                                << "Not connected to the server";
        // When the server is not allowed to choose, "de" is ignored.
        QTest::newRow("language chosen here") << false << "de"
                                              << "3 pages"
                                              << "Not connected to the server";
    }

    void TheServersLanguageComesWithTheNextPopup()
    {
        QFETCH(bool, allowed);
        QFETCH(QString, code);
        QFETCH(QString, pages);
        QFETCH(QString, state);
        FForm->SetServerLanguageAllowed(allowed);
        // The code is already on screen when the language arrives.
        AddPrintCode(1);
        ShowNext();
        FForm->CustomerInfo(Info(u"1,00", u"", code.toStdU16String()));
        QTRY_COMPARE(FForm->PersonalBalance(), QStringLiteral("1,00"));
        // Not in the middle of a popup.
        QCOMPARE(FForm->lblPages->text(), QStringLiteral("3 pages"));
        QCOMPARE(FForm->cbKeepUserDetails->text(), QStringLiteral("keep user details"));
        QCOMPARE(TranslationFacility().CurrentLanguage(), QStringLiteral("en"));
        // A language waits only when it is allowed and has a catalog, i.e. when a translated page
        // text is expected.
        QCOMPARE(FForm->PendingLanguage().isEmpty(), !allowed || pages == u"3 pages");
        // Answering lets the next code show in the new language, tray included, and clears the
        // pending one.
        FForm->imgOkClick();
        AddPrintCode(2);
        QTRY_VERIFY(FForm->isVisible());
        QCOMPARE(FForm->lblPages->text(), pages);
        QCOMPARE(FForm->Tray->miState->text(), state);
        QVERIFY(FForm->PendingLanguage().isEmpty());
        // While idle it is taken at once, the tray's texts with it.
        FForm->imgOkClick();
        // Sending "en" while idle switches back at once, tray and checkbox texts together.
        if (allowed && pages != u"3 pages") {
            FForm->CustomerInfo(Info(u"1,00", u"", u"en"));
            QTRY_COMPARE(FForm->Tray->miState->text(),
                         QStringLiteral("Not connected to the server"));
            QCOMPARE(FForm->cbKeepUserDetails->text(), QStringLiteral("keep user details"));
        }
    }

    // The new texts in the languages with a catalog, and none cut off.
    void MessagesAreTranslatedAndFit_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("accept");
        QTest::addColumn<QString>("decline");
        for (const auto& [language, accept, decline] :
             std::initializer_list<std::tuple<const char*, const char*, const char*>>{
                 {"en", "Accept", "Decline"},
                 {"de", "Annehmen", "Ablehnen"},
                 {"es", "Aceptar", "Rechazar"},
                 {"fr", "Accepter", "Refuser"},
                 {"nl", "Accepteren", "Weigeren"},
                 {"pt", "Aceitar", "Recusar"}})
            QTest::newRow(language) << QString::fromLatin1(language) << QString::fromUtf8(accept)
                                    << QString::fromUtf8(decline);
    }

    void MessagesAreTranslatedAndFit()
    {
        QFETCH(QString, language);
        QFETCH(QString, accept);
        QFETCH(QString, decline);
        // Each catalog language with both flags on and a long balance, so the widest texts are
        // checked.
        UseLanguage(language);
        SetShownFlags(*FForm, true, true);
        FForm->CustomerInfo(Info(u"1.234,56 \u20ac", u""));
        QTRY_VERIFY(!FForm->PersonalBalance().isEmpty());
        // Every kind in turn. The cost center gets no centers and so shows its "no cost centers"
        // label; the others get three.
        for (const TPopupMessageType type :
             {pmtInform, pmtAccept, pmtAccceptDecline, pmtCostCenter, pmtJobCode}) {
            if (type == pmtJobCode)
                AddPrintCode(3);
            else
                AddMessage(type, u"Text.", true, u"a.pdf",
                           type == pmtCostCenter ? std::vector<TCostCenterChoice>{}
                                                 : ThreeCostCenters);
            ShowNext();
            if (type == pmtAccceptDecline) {
                QCOMPARE(FForm->btnAccept->text(), accept);
                QCOMPARE(FForm->btnDecline->text(), decline);
            }
            const QStringList english{"Message from the print server",
                                      "Please read this message and accept it.",
                                      "Please read this message and accept or decline it.",
                                      "Please choose the cost center for this print job."};
            // In any other language no English caption may remain.
            if (language != u"en" && type != pmtJobCode)
                QVERIFY2(!english.contains(FForm->lblInfo->text()),
                         qPrintable(FForm->lblInfo->text()));
            // Every visible label and button must fit its text; buttons are checked with an extra
            // argument of 8.
            for (const QLabel* label : FForm->findChildren<QLabel*>()) {
                if (label->isVisible())
                    QVERIFY2(TextFits(label, label->text(), 0),
                             qPrintable(label->objectName() + ": " + label->text()));
            }
            for (const QPushButton* button : FForm->findChildren<QPushButton*>()) {
                if (button->isVisible())
                    QVERIFY2(TextFits(button, button->text(), 8), qPrintable(button->text()));
            }
            // Each popup is answered so that the next kind can show.
            if (type == pmtJobCode)
                FForm->imgOkClick();
            else
                FForm
                    ->findChild<QPushButton*>(
                        type == pmtAccept || type == pmtAccceptDecline ? "btnAccept" : "btnOk")
                    ->click();
        }
    }

    // Each new kind as the user sees it. With KARVEX_UI_SCREENSHOTS set to a folder the
    // pictures are kept there for a look.
    void Screenshots()
    {
        // Pictures are saved only when the variable names a folder; the checks below run either
        // way.
        const QString folder = qEnvironmentVariable("KARVEX_UI_SCREENSHOTS");
        const auto shoot = [this, &folder](const char* AName) {
            const QImage shot = FForm->grab().toImage();
            // The window is 315 by 315 device-independent pixels, and the point (3, 200), scaled
            // by the pixel ratio, is pure red.
            QCOMPARE(shot.deviceIndependentSize(), QSizeF(315, 315));
            QCOMPARE(shot.pixelColor(QPoint(3, 200) * FForm->devicePixelRatioF()),
                     QColor(255, 0, 0));
            if (!folder.isEmpty())
                QVERIFY(shot.save(folder + "/" + AName + ".png", "PNG"));
        };
        // A non-mandatory inform.
        AddMessage(pmtInform,
                   u"The printers on the second floor are serviced tonight from 8 pm. Please "
                   u"use the printers on the first floor.",
                   false);
        ShowNext();
        shoot("message-inform");
        FForm->btnOkClick();
        AddMessage(pmtAccceptDecline,
                   u"This job prints 120 colour pages. Colour printing is charged at the full "
                   u"rate. Do you want to print it?",
                   true, u"C:\\Users\\user1\\Documents\\Brochure 2024.pdf");
        // Later popups come up on their own after an answer, so the test waits for them.
        QTRY_VERIFY(FForm->isVisible());
        shoot("message-accept-decline");
        FForm->btnDeclineClick();
        AddMessage(pmtCostCenter, u"", true, u"C:\\Users\\user1\\Documents\\Budget plan.xlsx",
                   ThreeCostCenters, 20);
        QTRY_VERIFY(FForm->isVisible());
        shoot("message-cost-center");
        FForm->btnOkClick();
        // Both flags and a balance, so the print code shows balance and link.
        SetShownFlags(*FForm, true, true);
        FForm->CustomerInfo(Info(u"\u20ac 12,50", u"\u20ac 100,00"));
        QTRY_VERIFY(!FForm->PersonalBalance().isEmpty());
        AddPrintCode(9);
        QTRY_VERIFY(FForm->isVisible());
        shoot("printcode-balance-details");
        FForm->imgOkClick();
    }
};

// Creates the application and runs every private slot as a test; the moc include is needed because
// Q_OBJECT is declared in this .cpp.
QTEST_MAIN(TMessagePopupTest)
#include "MessagePopupTest.moc"
