// The "My print jobs" window: the list, details asked for as rows come into view, time-outs,
// previews, deleting, the keyboard, and its wiring to the link and the tray.

#include "ui/PrintJobsWindow.h"

#include "TempDataFolder.h"
#include "actions/PrintJobActionManager.h"
#include "actions/ServerLinkStart.h"
#include "log/LogManager.h"
#include "settings/KarvexClientSettings.h"
#include "ui/PrintJobPreview.h"
#include "ui/PrintJobsModel.h"
#include "ui/Translation.h"
#include "ui/TrayIcon.h"

#include <QAccessible>
#include <QAction>
#include <QBuffer>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QTextDocument>
#include <QtTest>
#include <algorithm>
#include <memory>
#include <set>
#include <thread>

using namespace std::chrono_literals;

namespace {

// What the window asked of the server, in order.
struct TAsked
{
    // Number of list requests; the vectors below keep job IDs in the order the window asked for
    // them.
    int Lists = 0;
    std::vector<std::int32_t> Details;
    std::vector<std::int32_t> Previews;
    std::vector<std::int32_t> Deletes;
    std::vector<QString> Questions;
    // What the delete confirmation hook answers; true lets a delete go on.
    bool Confirm = true;
};

// Every field except the ID and the document name is fixed, so cell and pane checks can compare
// against these texts.
TKarvexPrintJobDetails Details(std::int32_t APrintJobID, const std::u16string& ADocument)
{
    return {.PrintJobID = APrintJobID,
            .CostCenterID = 4,
            .DocumentName = ADocument,
            .PrinterName = u"Floor 2",
            .Status = u"held",
            .Submitted = u"2026-12-14 09:30",
            .Price = u"0,40",
            .PaperItems = u"4 x A4"};
}

// Counts the queued calls (a link thread's hand-overs) that reach an object.
class TQueuedCallCounter : public QObject
{
public:
    int Count = 0;

protected:
    // QEvent::MetaCall is how Qt delivers a queued call to an object on its thread. Calling the
    // base filter lets each event pass on after it is counted.
    bool eventFilter(QObject* AWatched, QEvent* AEvent) override
    {
        if (AEvent->type() == QEvent::MetaCall)
            ++Count;
        return QObject::eventFilter(AWatched, AEvent);
    }
};

// ACount consecutive IDs from AFirst: Ids(3) gives 1000, 1001, 1002, and Ids(100, 1) gives 1 to
// 100.
std::vector<std::int32_t> Ids(std::int32_t ACount, std::int32_t AFirst = 1000)
{
    std::vector<std::int32_t> ids(static_cast<std::size_t>(ACount));
    for (std::int32_t i = 0; i < ACount; ++i)
        ids[static_cast<std::size_t>(i)] = AFirst + i;
    return ids;
}

QByteArray Encoded(const QImage& AImage, const char* AFormat)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // Stops the run at once instead of handing an empty byte array to a test that expects a
    // picture.
    if (!AImage.save(&buffer, AFormat))
        qFatal("cannot encode the test picture");
    return bytes;
}

QImage TestPicture(int AWidth, int AHeight)
{
    // Solid blue, so a grabbed pixel anywhere inside the drawn area can be checked against
    // Qt::blue.
    QImage picture(AWidth, AHeight, QImage::Format_RGB32);
    picture.fill(Qt::blue);
    return picture;
}

// The reflected CRC-32 that PNG chunks carry, computed one bit at a time: the register starts at
// all ones and is inverted at the end.
std::uint32_t Crc32(const QByteArray& AData)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char byte : AData) {
        crc ^= static_cast<std::uint8_t>(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A real PNG whose header (with a valid checksum) claims AWidth by AHeight pixels.
QByteArray PngClaiming(std::uint32_t AWidth, std::uint32_t AHeight)
{
    // A small real PNG is the base, so everything except the claimed size stays valid.
    QByteArray png = Encoded(TestPicture(2, 2), "PNG");
    // Signature (8), chunk length (4), "IHDR" (4), then width and height, big-endian.
    for (int i = 0; i < 4; ++i) {
        png[16 + i] = static_cast<char>(AWidth >> (24 - 8 * i));
        png[20 + i] = static_cast<char>(AHeight >> (24 - 8 * i));
    }
    // The chunk checksum covers the type and the 13 data bytes (offsets 12 to 28) and is stored at
    // 29. Recomputing it means a decoder must refuse the picture for its size, not for a bad
    // checksum.
    const std::uint32_t crc = Crc32(png.mid(12, 4 + 13));
    for (int i = 0; i < 4; ++i)
        png[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
    return png;
}

// The rows the view shows now.
std::pair<int, int> VisibleRows(QTableView* AView)
{
    const int first = AView->rowAt(0);
    // rowAt gives -1 for a point below the last row, so a list shorter than the viewport ends at
    // its last row: with 3 rows, last is 2.
    int last = AView->rowAt(AView->viewport()->height() - 1);
    if (last < 0)
        last = AView->model()->rowCount() - 1;
    return {first, last};
}

QString AccessibleName(QObject* AObject)
{
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(AObject);
    // An empty name when Qt has no accessibility interface for the object.
    return face ? face->text(QAccessible::Name) : QString();
}

} // namespace

// Drives TfrmPrintJobs with request hooks that only record into FAsked, and feeds it answers
// directly or through its listener.
class TPrintJobsWindowTest : public QObject
{
    Q_OBJECT

private:
    TAsked FAsked;
    // Destroyed in cleanup, so each test starts with a window of its own.
    std::unique_ptr<TfrmPrintJobs> FWindow;

    // A one-hour timeout never fires within a test, and a cap of 1000 is above the rows a viewport
    // shows; tests pass smaller values to exercise either limit.
    TfrmPrintJobs& NewWindow(std::chrono::milliseconds ATimeout = 1h,
                             std::size_t AMaxInFlight = 1000)
    {
        FAsked = {};
        // Each hook only records what was asked, so tests read the window's traffic from FAsked.
        TPrintJobsRequests requests{
            .List = [this] { ++FAsked.Lists; },
            .Details = [this](std::int32_t AID) { FAsked.Details.push_back(AID); },
            .Preview = [this](std::int32_t AID) { FAsked.Previews.push_back(AID); },
            .Delete = [this](std::int32_t AID) { FAsked.Deletes.push_back(AID); },
        };
        TPrintJobsOptions options;
        options.ReplyTimeout = ATimeout;
        options.MaxDetailsInFlight = AMaxInFlight;
        // Records each question and answers with FAsked.Confirm, so a delete can be accepted or
        // refused without a dialog.
        options.ConfirmDelete = [this](QWidget*, const QString& AQuestion) {
            FAsked.Questions.push_back(AQuestion);
            return FAsked.Confirm;
        };
        FWindow = std::make_unique<TfrmPrintJobs>(std::move(requests), std::move(options));
        return *FWindow;
    }

    // Opens the window with these jobs listed and waits until the rows in view were asked for.
    TfrmPrintJobs& OpenWith(const std::vector<std::int32_t>& AIDs,
                            std::chrono::milliseconds ATimeout = 1h)
    {
        TfrmPrintJobs& window = NewWindow(ATimeout);
        // Open sends the list request that ListArrived then answers.
        window.Open();
        window.ListArrived(AIDs);
        // The window must be exposed so the view has a size and knows its rows in view; no details
        // are asked before that.
        if (!QTest::qWaitForWindowExposed(&window))
            qFatal("the window was not exposed");
        // With an empty list no rows exist and no details will be asked, so the wait is skipped.
        if (!AIDs.empty() && !QTest::qWaitFor([this] { return !FAsked.Details.empty(); }))
            qFatal("no details were asked for");
        return window;
    }

    QString Cell(int ARow, int AColumn) const
    {
        // The display text of the window's model at that row and column.
        return FWindow->Model().index(ARow, AColumn).data().toString();
    }

private slots:
    void init()
    {
        // Runs before each test, so a test that switches to German does not leave later tests in
        // it; English makes the expected texts below hold.
        TranslationFacility().Reset();
        TranslationFacility().TextDomain(QString::fromLatin1(KarvexTextDomain));
        TranslationFacility().UseLanguage(QStringLiteral("en"));
    }

    void cleanup() { FWindow.reset(); }

    // The server's texts are shown as sent, also in the rows' tool tips, which the toolkit
    // would otherwise render as markup.
    void toolTipsShowTheServersTextsAsSent_data()
    {
        QTest::addColumn<QString>("document");
        QTest::newRow("markup") << QStringLiteral("<font color=\"#00ff00\">Plan</font> & <b>x</b>");
        QTest::newRow("plain") << QStringLiteral("Quarterly report 1 < 2.docx");
    }

    void toolTipsShowTheServersTextsAsSent()
    {
        QFETCH(QString, document);
        // The model alone, without a window, so tool tips are checked without any view.
        TPrintJobListModel model;
        model.SetPrintJobIDs({7});
        // SetDetails returns true here because job 7 is listed.
        QVERIFY(model.SetDetails(Details(7, document.toStdU16String())));
        const QModelIndex cell = model.index(0, TPrintJobListModel::colDocument);
        QCOMPARE(cell.data(Qt::DisplayRole).toString(), document);
        const QString tip = cell.data(Qt::ToolTipRole).toString();
        // The tip is rendered the way the toolkit would treat it, guessing markup with
        // Qt::mightBeRichText. Its rendered plain text must equal the document, so a markup-like
        // tip has to arrive escaped.
        QTextDocument drawn;
        if (Qt::mightBeRichText(tip))
            drawn.setHtml(tip);
        else
            drawn.setPlainText(tip);
        QCOMPARE(drawn.toPlainText(), document);
        // A text that never looked like markup is left as it is.
        if (!Qt::mightBeRichText(document))
            QCOMPARE(tip, document);
    }

    void listArrivesAsRowsInTheServersOrderEachJobOnce()
    {
        TfrmPrintJobs& window = NewWindow();
        window.Open();
        QCOMPARE(FAsked.Lists, 1);
        QVERIFY(window.ListPending());
        QCOMPARE(window.lblStatus->text(),
                 QStringLiteral("Asking the server for your print jobs..."));

        // Duplicates keep their first position only: 5, 3, 9, 3, 5 gives three rows 5, 3, 9.
        window.ListArrived({5, 3, 9, 3, 5});
        QCOMPARE(window.Model().rowCount(), 3);
        QCOMPARE(Cell(0, TPrintJobListModel::colJob), QStringLiteral("5"));
        QCOMPARE(Cell(1, TPrintJobListModel::colJob), QStringLiteral("3"));
        QCOMPARE(Cell(2, TPrintJobListModel::colJob), QStringLiteral("9"));
        QCOMPARE(window.lblStatus->text(), QStringLiteral("Print jobs held for you: 3"));
        QVERIFY(!window.ListPending());
        // Nothing was selected: the first job is, so that Enter and Delete act at once.
        QCOMPARE(window.SelectedPrintJobID(), std::optional<std::int32_t>(5));

        // An empty answer to a fresh request clears the rows and changes the status text.
        window.Refresh();
        window.ListArrived({});
        QCOMPARE(window.Model().rowCount(), 0);
        QCOMPARE(window.lblStatus->text(), QStringLiteral("No print jobs are held for you."));
    }

    // The link hands the answers over from its own thread.
    void answersFromAnotherThreadReachTheWindow()
    {
        TfrmPrintJobs& window = OpenWith({});
        // A request is made pending first, since lists nobody asked for are dropped, as a later
        // test shows.
        window.Refresh();
        TPrintJobsListener listener = window.Listener();
        // The listener's calls come from another thread; after the join, the QTRY checks wait
        // until the window's event loop has applied them.
        std::thread consumer([&listener] {
            listener.List({21, 22});
            listener.Details(Details(22, u"From the link.pdf"));
        });
        consumer.join();
        QTRY_COMPARE(window.Model().rowCount(), 2);
        QTRY_COMPARE(Cell(1, TPrintJobListModel::colDocument), QStringLiteral("From the link.pdf"));
    }

    void detailsAreAskedOnlyForTheRowsInView()
    {
        // Ten thousand rows, of which fewer than a hundred fit the viewport.
        const std::vector<std::int32_t> ids = Ids(10000);
        TfrmPrintJobs& window = OpenWith(ids);
        QCoreApplication::processEvents();
        const auto [first, last] = VisibleRows(window.tvPrintJobs);
        QCOMPARE(first, 0);
        QVERIFY2(last > 0 && last < 100, qPrintable(QString::number(last)));
        std::set<std::int32_t> expected(ids.begin() + first, ids.begin() + last + 1);
        // Equal sets and equal sizes together mean each row in view was asked for exactly once.
        QCOMPARE(std::set<std::int32_t>(FAsked.Details.begin(), FAsked.Details.end()), expected);
        QCOMPARE(FAsked.Details.size(), expected.size());
        QCOMPARE(Cell(0, TPrintJobListModel::colDocument), TPrintJobListModel::LoadingText());
        // A row just below the view has not been asked for, so it shows nothing instead of the
        // loading text.
        QCOMPARE(Cell(last + 1, TPrintJobListModel::colDocument), QString());

        // Scrolled to the end: the last rows are asked for, the ten thousand between are not.
        const std::size_t before = FAsked.Details.size();
        window.tvPrintJobs->scrollToBottom();
        QTRY_VERIFY(std::find(FAsked.Details.begin(), FAsked.Details.end(), ids.back()) !=
                    FAsked.Details.end());
        // The bottom view asks about as many rows as the top one did; at most one extra is
        // allowed, and none of the rows in between.
        QVERIFY(FAsked.Details.size() <= 2 * before + 1);
        // Scrolling back asks for nothing twice.
        window.tvPrintJobs->scrollToTop();
        // Two turns of the event loop, one for the scroll and one for anything it queues, before
        // the IDs are checked for repeats.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        const std::set<std::int32_t> unique(FAsked.Details.begin(), FAsked.Details.end());
        QCOMPARE(unique.size(), FAsked.Details.size());
    }

    void detailsOnTheWayAreBounded()
    {
        // At most four details requests may be unanswered at a time.
        NewWindow(1h, 4);
        FWindow->Open();
        FWindow->ListArrived(Ids(50));
        QVERIFY(QTest::qWaitForWindowExposed(FWindow.get()));
        QTRY_COMPARE(FAsked.Details.size(), std::size_t(4));
        QCOMPARE(FWindow->Model().InFlight(), std::size_t(4));
        // Each answer frees a place for the next row in view.
        FWindow->DetailsArrived(Details(FAsked.Details[0], u"a.pdf"));
        QTRY_COMPARE(FAsked.Details.size(), std::size_t(5));
        QCOMPARE(FAsked.Details.back(), 1004);
        QCOMPARE(FWindow->Model().InFlight(), std::size_t(4));
    }

    void detailsFillTheirRowAndTheDetailsPane()
    {
        TfrmPrintJobs& window = OpenWith({7, 8});
        window.DetailsArrived(Details(8, u"Quarterly report.pdf"));
        QCOMPARE(Cell(1, TPrintJobListModel::colDocument), QStringLiteral("Quarterly report.pdf"));
        QCOMPARE(Cell(1, TPrintJobListModel::colPrinter), QStringLiteral("Floor 2"));
        QCOMPARE(Cell(1, TPrintJobListModel::colStatus), QStringLiteral("held"));
        QCOMPARE(Cell(1, TPrintJobListModel::colSubmitted), QStringLiteral("2026-12-14 09:30"));
        QCOMPARE(Cell(1, TPrintJobListModel::colPrice), QStringLiteral("0,40"));
        QCOMPARE(Cell(1, TPrintJobListModel::colPaperItems), QStringLiteral("4 x A4"));
        // Row 0 was asked for but has no answer yet, so it still shows the loading text.
        QCOMPARE(Cell(0, TPrintJobListModel::colDocument), TPrintJobListModel::LoadingText());

        window.SelectPrintJob(8);
        // Pane label 0 holds the document name and label 5 the paper items.
        QCOMPARE(window.lblDetails[0]->text(), QStringLiteral("Quarterly report.pdf"));
        QCOMPARE(window.lblDetails[5]->text(), QStringLiteral("4 x A4"));
        // The group box title ends with the selected job's ID.
        QVERIFY(window.gbDetails->title().endsWith(QStringLiteral("8")));
        // Newer details of the selected job replace what the pane shows.
        window.DetailsArrived(Details(8, u"Renamed.pdf"));
        QCOMPARE(window.lblDetails[0]->text(), QStringLiteral("Renamed.pdf"));

        // Details of a job that is not listed change nothing.
        window.DetailsArrived(Details(99, u"Not ours.pdf"));
        // Details for an unlisted job add no row.
        QCOMPARE(window.Model().rowCount(), 2);
        QCOMPARE(window.Model().RowOf(99), -1);
    }

    // A server sending lists on its own, or many lists for one request, costs the window's
    // thread no more than one list: lists nobody asked for are dropped before they are copied,
    // and of the answers the window's thread has not applied yet only the newest is applied.
    void listsNobodyAskedForAreDroppedAndWaitingAnswersCoalesce()
    {
        TfrmPrintJobs& window = OpenWith({1, 2, 3});
        // Each list the window applies resets the model, so the number of resets counts the lists
        // applied.
        QSignalSpy resets(&window.Model(), &QAbstractItemModel::modelReset);
        TPrintJobsListener listener = window.Listener();
        // No request is pending after OpenWith, so none of these ten lists may be taken.
        std::thread flood([&listener] {
            for (std::int32_t i = 1; i <= 10; ++i)
                listener.List(Ids(1000 * i));
        });
        flood.join();
        QCoreApplication::processEvents();
        QCOMPARE(window.Model().rowCount(), 3);
        QCOMPARE(resets.count(), 0);

        // Two requests; their answers and one more come before the window's thread turns.
        window.Refresh();
        window.Refresh();
        // Three answers to two requests: the third finds no request left. Of the ones waiting,
        // only the newest, {8, 9}, is applied, with a single reset.
        std::thread answers([&listener] {
            listener.List({7});
            listener.List({8, 9});
            listener.List({10, 11, 12});
        });
        answers.join();
        QTRY_COMPARE(window.Model().rowCount(), 2);
        QCOMPARE(window.Model().PrintJobID(0), 8);
        QCOMPARE(resets.count(), 1);
        QVERIFY(!window.ListPending());

        // Closed with a request unanswered: its late answer is not taken when the window opens
        // again; the new opening's own request is.
        window.Refresh();
        // The request still pending when the window closes is dropped, so {20} is not taken. The
        // new opening's request takes {30, 31, 32}, and {40} finds none. These listener calls run
        // on this thread, so one processEvents applies them.
        window.close();
        listener.List({20});
        window.Open();
        listener.List({30, 31, 32});
        listener.List({40});
        QCoreApplication::processEvents();
        QCOMPARE(window.Model().rowCount(), 3);
        QCOMPARE(window.Model().PrintJobID(0), 30);
    }

    // The link's thread floods the window with details and previews: the window's thread is
    // woken once for each kind, whatever the count, and still ends with what it waited for.
    void floodsFromTheLinkWakeTheWindowsThreadOncePerKind()
    {
        // Jobs 1 to 100, with a preview request pending for job 1.
        TfrmPrintJobs& window = OpenWith(Ids(100, 1));
        window.SelectPrintJob(1);
        window.PreviewSelected();
        QVERIFY(window.PreviewPending());
        TQueuedCallCounter calls;
        window.installEventFilter(&calls);
        TPrintJobsListener listener = window.Listener();
        const QByteArray png = Encoded(TestPicture(8, 8), "PNG");
        // The bytes point into png, which outlives the thread that uses them.
        const std::span<const std::uint8_t> bytes(
            reinterpret_cast<const std::uint8_t*>(png.constData()), std::size_t(png.size()));
        std::thread link([&] {
            // 1000 details that cycle over jobs 1 to 100, ten for each, then 50 copies of the same
            // preview.
            for (std::int32_t i = 0; i < 1000; ++i)
                listener.Details(Details(1 + i % 100, u"Flooded.pdf"));
            for (int i = 0; i < 50; ++i)
                listener.Preview(bytes);
        });
        link.join();
        QCoreApplication::processEvents();
        window.removeEventFilter(&calls);
        // One queued call for the details and one for the preview, however many were sent.
        QCOMPARE(calls.Count, 2);
        QCOMPARE(Cell(0, TPrintJobListModel::colDocument), QStringLiteral("Flooded.pdf"));
        QCOMPARE(Cell(99, TPrintJobListModel::colDocument), QStringLiteral("Flooded.pdf"));
        QVERIFY(!window.PreviewPending());
        QVERIFY(window.PreviewWindow()->ShowsPicture());
    }

    void aListThatDoesNotComeIsToldAndRefreshStaysUsable()
    {
        // 30 ms with no list answered, so the timeout message must appear.
        TfrmPrintJobs& window = NewWindow(30ms);
        window.Open();
        QTRY_COMPARE(window.lblStatus->text(),
                     QStringLiteral("The server does not answer. Try again with Refresh."));
        QVERIFY(window.btnRefresh->isEnabled());
        QVERIFY(!window.ListPending());

        QTest::mouseClick(window.btnRefresh, Qt::LeftButton);
        QCOMPARE(FAsked.Lists, 2);
        QCOMPARE(window.lblStatus->text(),
                 QStringLiteral("Asking the server for your print jobs..."));
        // A list that comes late is still the server's truth.
        QTRY_VERIFY(!window.ListPending());
        window.ListArrived({1, 2});
        QCOMPARE(window.Model().rowCount(), 2);
        QCOMPARE(window.lblStatus->text(), QStringLiteral("Print jobs held for you: 2"));
    }

    void detailsThatDoNotComeShowNotAvailableNeverLoadingForever()
    {
        // Long enough that nothing times out between a request and the next check.
        TfrmPrintJobs& window = OpenWith({1, 2, 3}, 300ms);
        QCOMPARE(Cell(0, TPrintJobListModel::colDocument), TPrintJobListModel::LoadingText());
        window.DetailsArrived(Details(2, u"Came.pdf"));
        // Only job 2 answered, so when the timeout passes rows 0 and 2 switch from loading to not
        // available. No request is left outstanding, and the details timer stops.
        QTRY_COMPARE(Cell(0, TPrintJobListModel::colDocument),
                     TPrintJobListModel::NotAvailableText());
        QCOMPARE(Cell(2, TPrintJobListModel::colDocument), TPrintJobListModel::NotAvailableText());
        QCOMPARE(Cell(1, TPrintJobListModel::colDocument), QStringLiteral("Came.pdf"));
        QCOMPARE(window.Model().InFlight(), std::size_t(0));
        QVERIFY(!window.tmrDetails->isActive());
        window.SelectPrintJob(1);
        QCOMPARE(window.lblDetails[0]->text(), TPrintJobListModel::NotAvailableText());
        // Not asked again on their own ...
        QCOMPARE(FAsked.Details.size(), std::size_t(3));
        // ... but details that come late are shown, and a refresh asks again.
        window.DetailsArrived(Details(3, u"Late.pdf"));
        QCOMPARE(Cell(2, TPrintJobListModel::colDocument), QStringLiteral("Late.pdf"));
        // The same list again asks all three jobs again, so 3 requests become 6. Row 0 goes back
        // to loading, while row 1 keeps its known text.
        window.Refresh();
        window.ListArrived({1, 2, 3});
        QTRY_COMPARE(FAsked.Details.size(), std::size_t(6));
        QCOMPARE(Cell(0, TPrintJobListModel::colDocument), TPrintJobListModel::LoadingText());
        // Known details stay on screen while they are asked again.
        QCOMPARE(Cell(1, TPrintJobListModel::colDocument), QStringLiteral("Came.pdf"));
    }

    void refreshDropsAJobTheServerNoLongerLists()
    {
        TfrmPrintJobs& window = OpenWith({1, 2, 3});
        window.DetailsArrived(Details(2, u"Printed meanwhile.pdf"));
        window.DetailsArrived(Details(3, u"Still here.pdf"));
        window.SelectPrintJob(3);
        // F5 on the view triggers a refresh, which is a second list request.
        QTest::keyClick(window.tvPrintJobs, Qt::Key_F5);
        QCOMPARE(FAsked.Lists, 2);
        // Job 2 is gone, so job 3 moves up to row 1 and keeps its details.
        window.ListArrived({1, 3});
        QCOMPARE(window.Model().rowCount(), 2);
        QCOMPARE(window.Model().RowOf(2), -1);
        QCOMPARE(Cell(1, TPrintJobListModel::colDocument), QStringLiteral("Still here.pdf"));
        // The selection follows its job.
        QCOMPARE(window.SelectedPrintJobID(), std::optional<std::int32_t>(3));
        // Without a selection a refresh keeps the view where it was.
        window.Refresh();
        window.ListArrived(Ids(5000));
        window.tvPrintJobs->clearSelection();
        // Row 3000 at the top shows job 4000.
        window.tvPrintJobs->scrollTo(window.Model().index(3000, 0),
                                     QAbstractItemView::PositionAtTop);
        QCOMPARE(window.tvPrintJobs->rowAt(0), 3000);
        window.Refresh();
        std::vector<std::int32_t> fewer = Ids(5000);
        // With the first ten jobs gone, job 4000 sits at row 2990; the view must still show job
        // 4000 at the top, so it follows the job rather than the row number.
        fewer.erase(fewer.begin(), fewer.begin() + 10);
        window.ListArrived(fewer);
        QCOMPARE(window.Model().PrintJobID(window.tvPrintJobs->rowAt(0)), 1000 + 3000);
        window.Refresh();
        window.ListArrived({1, 3});
        // Details of the job that went, coming late, do not bring it back.
        window.DetailsArrived(Details(2, u"Printed meanwhile.pdf"));
        QCOMPARE(window.Model().rowCount(), 2);
    }

    void previewIsMatchedToTheOneRequestOnTheWay_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QSize>("size");
        QTest::newRow("png") << Encoded(TestPicture(40, 20), "PNG") << QSize(40, 20);
        QTest::newRow("bmp") << Encoded(TestPicture(30, 60), "BMP") << QSize(30, 60);
        // 3200 x 400 halves to 1600 x 200, the same shape with a width of 1600.
        QTest::newRow("large png is kept scaled down")
            << Encoded(TestPicture(3200, 400), "PNG") << QSize(1600, 200);
        QTest::newRow("garbage") << QByteArray("not a picture at all") << QSize();
        QTest::newRow("empty") << QByteArray() << QSize();
        QTest::newRow("png cut short") << Encoded(TestPicture(40, 20), "PNG").left(60) << QSize();
        QTest::newRow("bmp cut short") << Encoded(TestPicture(40, 20), "BMP").left(200) << QSize();
        // A valid PNG header with a correct checksum but a huge claimed size.
        QTest::newRow("png claiming 100000 x 100000") << PngClaiming(100000, 100000) << QSize();
        // A BMP signature in front of PNG data.
        QTest::newRow("bmp signature, png inside")
            << QByteArray("BM") + Encoded(TestPicture(4, 4), "PNG") << QSize();
    }

    void previewIsMatchedToTheOneRequestOnTheWay()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QSize, size);
        TfrmPrintJobs& window = OpenWith({11, 12});
        window.DetailsArrived(Details(12, u"Poster.pdf"));
        // No request on the way: a preview is nobody's.
        window.PreviewArrived(Encoded(TestPicture(8, 8), "PNG"));
        QVERIFY(window.PreviewWindow() == nullptr);

        window.SelectPrintJob(12);
        // Clicking asks for job 12's preview and at once shows a window with the document's name
        // and a loading message.
        QTest::mouseClick(window.btnPreview, Qt::LeftButton);
        QCOMPARE(FAsked.Previews, std::vector<std::int32_t>{12});
        TfrmPrintJobPreview* preview = window.PreviewWindow();
        QVERIFY(preview != nullptr);
        QVERIFY(preview->isVisible());
        QCOMPARE(preview->windowTitle(), QStringLiteral("Preview of Poster.pdf"));
        QCOMPARE(preview->lblMessage->text(), QStringLiteral("Loading the preview..."));
        // One request at a time: the answer names no job.
        QVERIFY(!window.btnPreview->isEnabled());
        window.PreviewSelected();
        QCOMPARE(FAsked.Previews.size(), std::size_t(1));

        window.PreviewArrived(bytes);
        QVERIFY(!window.PreviewPending());
        QVERIFY(window.btnPreview->isEnabled());
        if (size.isValid()) {
            QVERIFY(preview->ShowsPicture());
            QCOMPARE(preview->imgPreview->Picture().size(), size);
        } else {
            QVERIFY(!preview->ShowsPicture());
            QCOMPARE(preview->lblMessage->text(), QStringLiteral("The preview cannot be shown."));
        }
        // A second preview without a request is ignored.
        window.PreviewArrived(Encoded(TestPicture(8, 8), "PNG"));
        if (size.isValid())
            QCOMPARE(preview->imgPreview->Picture().size(), size);
        else
            QVERIFY(!preview->ShowsPicture());
    }

    void previewIsScaledToFitWithItsAspectRatio_data()
    {
        QTest::addColumn<QSize>("picture");
        QTest::addColumn<QSize>("view");
        QTest::addColumn<QRect>("drawn");
        // 40 x 20 in 400 x 400 scales by min(10, 20) = 10 to 400 x 200, centred at y = (400 - 200)
        // / 2 = 100.
        QTest::newRow("wide, scaled up")
            << QSize(40, 20) << QSize(400, 400) << QRect(0, 100, 400, 200);
        // 300 x 1200 scales by min(4/3, 1/3) = 1/3 to 100 x 400, centred at x = 150.
        QTest::newRow("tall, scaled down")
            << QSize(300, 1200) << QSize(400, 400) << QRect(150, 0, 100, 400);
        QTest::newRow("same shape") << QSize(10, 10) << QSize(300, 300) << QRect(0, 0, 300, 300);
    }

    void previewIsScaledToFitWithItsAspectRatio()
    {
        QFETCH(QSize, picture);
        QFETCH(QSize, view);
        QFETCH(QRect, drawn);
        TPreviewView preview;
        preview.resize(view);
        preview.SetPicture(TestPicture(picture.width(), picture.height()));
        QCOMPARE(preview.PictureRect(), drawn);
        const QImage shot = preview.grab().toImage();
        // The middle of the drawn rectangle must show the blue picture.
        QCOMPARE(shot.pixelColor(drawn.center()), QColor(Qt::blue));
    }

    void aPreviewThatDoesNotComeIsToldAndALateOneIsIgnored()
    {
        // 40 ms, so the preview request times out.
        TfrmPrintJobs& window = OpenWith({11}, 40ms);
        window.SelectPrintJob(11);
        window.PreviewSelected();
        QTRY_VERIFY(!window.PreviewPending());
        QCOMPARE(window.PreviewWindow()->lblMessage->text(),
                 QStringLiteral("The server sent no preview in time."));
        QVERIFY(window.btnPreview->isEnabled());
        // A preview arriving after the timeout is ignored.
        window.PreviewArrived(Encoded(TestPicture(8, 8), "PNG"));
        QVERIFY(!window.PreviewWindow()->ShowsPicture());
    }

    void deleteAsksFirst_data()
    {
        QTest::addColumn<bool>("confirm");
        QTest::addColumn<bool>("byKey");
        QTest::newRow("button, yes") << true << false;
        QTest::newRow("button, no") << false << false;
        QTest::newRow("Delete key, yes") << true << true;
        QTest::newRow("Delete key, no") << false << true;
    }

    void deleteAsksFirst()
    {
        QFETCH(bool, confirm);
        QFETCH(bool, byKey);
        TfrmPrintJobs& window = OpenWith({1, 2, 3});
        window.DetailsArrived(Details(2, u"Draft.docx"));
        FAsked.Confirm = confirm;
        window.SelectPrintJob(2);
        if (byKey) {
            // The window is made active and the view focused before the key is sent.
            window.activateWindow();
            window.tvPrintJobs->setFocus();
            QVERIFY(QTest::qWaitForWindowActive(&window));
            QTest::keyClick(window.tvPrintJobs, Qt::Key_Delete);
        } else {
            QTest::mouseClick(window.btnDelete, Qt::LeftButton);
        }
        // The question names the document in quotes, and it is asked once whatever the answer.
        QCOMPARE(FAsked.Questions, std::vector<QString>{"Delete the print job \"Draft.docx\"?"});
        if (!confirm) {
            // Refused: nothing is sent, and the row and selection stay.
            QVERIFY(FAsked.Deletes.empty());
            QCOMPARE(window.Model().rowCount(), 3);
            QCOMPARE(window.SelectedPrintJobID(), std::optional<std::int32_t>(2));
            return;
        }
        // Accepted: the delete is sent and the row is removed at once, without waiting for a new
        // list.
        QCOMPARE(FAsked.Deletes, std::vector<std::int32_t>{2});
        QCOMPARE(window.Model().rowCount(), 2);
        QCOMPARE(window.Model().RowOf(2), -1);
        // The next job is selected, so that Delete can go on down the list.
        QCOMPARE(window.SelectedPrintJobID(), std::optional<std::int32_t>(3));
        QCOMPARE(window.lblStatus->text(), QStringLiteral("Print jobs held for you: 2"));
    }

    void withoutASelectionNothingIsAskedOrDeleted()
    {
        TfrmPrintJobs& window = OpenWith({1, 2});
        // The list selects its first job; the user may clear that.
        window.tvPrintJobs->selectionModel()->clear();
        QVERIFY(!window.btnPreview->isEnabled());
        QVERIFY(!window.btnDelete->isEnabled());
        window.PreviewSelected();
        window.DeleteSelected();
        QVERIFY(FAsked.Previews.empty());
        QVERIFY(FAsked.Questions.empty());
    }

    void keyboardAndDoubleClickOpenThePreview_data()
    {
        QTest::addColumn<int>("how");
        QTest::newRow("Return") << 0;
        QTest::newRow("Enter") << 1;
        QTest::newRow("double click") << 2;
    }

    void keyboardAndDoubleClickOpenThePreview()
    {
        QFETCH(int, how);
        TfrmPrintJobs& window = OpenWith({1, 2, 3});
        window.activateWindow();
        window.tvPrintJobs->setFocus();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        window.SelectPrintJob(1);
        // Down moves the selection from job 1 to job 2.
        QTest::keyClick(window.tvPrintJobs, Qt::Key_Down);
        QCOMPARE(window.SelectedPrintJobID(), std::optional<std::int32_t>(2));
        if (how == 0) {
            QTest::keyClick(window.tvPrintJobs, Qt::Key_Return);
        } else if (how == 1) {
            // The keypad Enter key carries KeypadModifier.
            QTest::keyClick(window.tvPrintJobs, Qt::Key_Enter, Qt::KeypadModifier);
        } else {
            // Row 1 is job 2, the job selected above.
            const QRect cell = window.tvPrintJobs->visualRect(window.Model().index(1, 1));
            // A double click is a press, a release, then the double-click press.
            QTest::mouseClick(window.tvPrintJobs->viewport(), Qt::LeftButton, {}, cell.center());
            QTest::mouseDClick(window.tvPrintJobs->viewport(), Qt::LeftButton, {}, cell.center());
        }
        QCOMPARE(FAsked.Previews, std::vector<std::int32_t>{2});
        // Escape closes the window.
        QSignalSpy closed(&window, &TfrmPrintJobs::Closed);
        // The window is activated again before Escape, as the preview opened above may have taken
        // activation.
        window.activateWindow();
        window.tvPrintJobs->setFocus();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QTest::keyClick(window.tvPrintJobs, Qt::Key_Escape);
        QCOMPARE(closed.count(), 1);
        QVERIFY(!window.isVisible());
    }

    void controlsHaveAccessibleNames()
    {
        TfrmPrintJobs& window = OpenWith({1});
        // The view's name and the window title share one text, and each button must have some
        // name.
        QCOMPARE(AccessibleName(window.tvPrintJobs), QStringLiteral("My print jobs"));
        for (QPushButton* button :
             {window.btnRefresh, window.btnPreview, window.btnDelete, window.btnClose})
            QVERIFY2(!AccessibleName(button).isEmpty(), qPrintable(button->objectName()));
        QCOMPARE(AccessibleName(window.lblDetails[1]), QStringLiteral("Printer"));
        QCOMPARE(window.windowTitle(), QStringLiteral("My print jobs"));
    }

    void showJobSelectsThatJobOnceTheListIsHere()
    {
        TfrmPrintJobs& window = NewWindow();
        // On a new window, ShowJob shows it and asks for the list; the selection waits until the
        // list comes.
        window.ShowJob(7);
        QVERIFY(window.isVisible());
        QCOMPARE(FAsked.Lists, 1);
        window.ListArrived(Ids(500, 1));
        QCOMPARE(window.SelectedPrintJobID(), std::optional<std::int32_t>(7));
        // Jobs are 1 to 500, so job 420 is row 419, which has to be scrolled into view.
        window.ShowJob(420);
        window.ListArrived(Ids(500, 1));
        QCOMPARE(window.SelectedPrintJobID(), std::optional<std::int32_t>(420));
        // Its row is scrolled into view, so its details are asked for.
        QTRY_VERIFY(std::find(FAsked.Details.begin(), FAsked.Details.end(), 420) !=
                    FAsked.Details.end());
        window.DetailsArrived(Details(420, u"Wanted.pdf"));
        QCOMPARE(window.lblDetails[0]->text(), QStringLiteral("Wanted.pdf"));

        // A job missing from the list is named in the status text.
        window.ShowJob(9999);
        window.ListArrived(Ids(500, 1));
        QVERIFY2(
            window.lblStatus->text().endsWith(QStringLiteral("Print job 9999 is no longer held.")),
            qPrintable(window.lblStatus->text()));
    }

    void Screenshots()
    {
        // The window and a preview as the user sees them. With KARVEX_UI_SCREENSHOTS set to a
        // folder the pictures are kept there for a look.
        const QString folder = qEnvironmentVariable("KARVEX_UI_SCREENSHOTS");
        // 30 ms, so the row left unanswered below turns to not available.
        TfrmPrintJobs& window = OpenWith(Ids(10000), 30ms);
        const std::vector<std::int32_t> asked = FAsked.Details;
        const std::u16string names[] = {u"Quarterly report 2026.pdf", u"Letter to the board.docx",
                                        u"Poster A3.pdf", u"Timetable.xlsx"};
        // All but the third row answer; the third shows what a silent server leaves.
        for (std::size_t i = 0; i < asked.size(); ++i)
            if (i != 2)
                window.DetailsArrived(Details(asked[i], names[i % 4]));
        QTRY_COMPARE(Cell(2, TPrintJobListModel::colDocument),
                     TPrintJobListModel::NotAvailableText());
        window.SelectPrintJob(asked[1]);
        const QImage shot = window.grab().toImage();
        // The grab is in device pixels: the window's size times its pixel ratio.
        QCOMPARE(shot.size(), window.size() * window.devicePixelRatio());
        if (!folder.isEmpty())
            QVERIFY(shot.save(folder + "/printjobs-window.png", "PNG"));

        window.PreviewSelected();
        // A page with a dark blue band at 20..50 from the top, and twelve gray lines of which
        // every third is shorter.
        QImage page(210, 297, QImage::Format_RGB32);
        page.fill(Qt::white);
        QPainter painter(&page);
        painter.fillRect(QRect(20, 20, 170, 30), QColor(40, 80, 160));
        for (int line = 0; line < 12; ++line)
            painter.fillRect(QRect(20, 70 + line * 16, line % 3 == 2 ? 110 : 170, 6), Qt::gray);
        painter.end();
        window.PreviewArrived(Encoded(page, "PNG"));
        TfrmPrintJobPreview* preview = window.PreviewWindow();
        preview->resize(360, 420);
        QVERIFY(preview->ShowsPicture());
        const QImage previewShot = preview->grab().toImage();
        // The picture's rectangle is given in the image view's coordinates, and is moved into the
        // preview window's coordinates.
        const QRect drawn =
            preview->imgPreview->PictureRect().translated(preview->imgPreview->pos());
        // A tenth of the way down the drawn page, 29.7 of 297 page pixels, falls within the band
        // at 20..50, so the colour checks that the picture was drawn unflipped and in place.
        QCOMPARE(previewShot.pixelColor(drawn.topLeft() +
                                        QPoint(drawn.width() / 2, drawn.height() / 10)),
                 QColor(40, 80, 160));
        if (!folder.isEmpty())
            QVERIFY(previewShot.save(folder + "/printjobs-preview.png", "PNG"));
    }

    void textsAreTranslated()
    {
        TranslationFacility().UseLanguage(QStringLiteral("de"));
        TfrmPrintJobs& window = OpenWith({1}, 30ms);
        QCOMPARE(window.windowTitle(), QStringLiteral("Meine Druckaufträge"));
        QCOMPARE(window.btnRefresh->text(), QStringLiteral("Aktualisieren"));
        QCOMPARE(window.Model().headerData(TPrintJobListModel::colPrinter, Qt::Horizontal),
                 QVariant(QStringLiteral("Drucker")));
        // After the 30 ms timeout, the not-available text shows in German too.
        QTRY_COMPARE(Cell(0, TPrintJobListModel::colDocument), QStringLiteral("nicht verfügbar"));
    }
};

// The window on the live link: requests go into the link's send queue, answers come through the
// relay while the window is open and nowhere once it is closed. The link has no pre-shared key
// here, so nothing is sent and the queue keeps what was asked.
class TPrintJobsLinkTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TTempDataFolder> FFolder;

private slots:
    // The temporary data folder comes first, so the log, settings and link started after it use
    // it; cleanup tears down in reverse.
    void initTestCase()
    {
        FFolder = std::make_unique<TTempDataFolder>();
        LogManager();
        TranslationFacility().Reset();
        TranslationFacility().UseLanguage(QStringLiteral("en"));
        ServerLinkStart().StartEarly();
    }

    void cleanupTestCase()
    {
        ClosePrintJobsWindow();
        FreePrintJobActionManager();
        ServerLinkStart().Relay().Reset();
        FreeClientSettings();
        FreeLogManager();
        FFolder.reset();
    }

    void windowIsWiredToTheLinkWhileOpen()
    {
        TPrintJobActionManager& manager = PrintJobActionManager();
        TBusinessServerInterface& link = manager.BusinessServerInterface();
        // The manager's list hook is set, so answers from the link have somewhere to go.
        QVERIFY(manager.OnPrintJobList);
        const std::size_t queued = link.SendQueueCount();

        TfrmPrintJobs* window = OpenPrintJobsWindow();
        QVERIFY(window != nullptr);
        QVERIFY(window->isVisible());
        // Each opening adds one list request to the link's send queue.
        QCOMPARE(link.SendQueueCount(), queued + 1);
        // Opened again: the same window, asked again.
        QCOMPARE(OpenPrintJobsWindow(), window);
        QCOMPARE(link.SendQueueCount(), queued + 2);

        // The answers come through the manager's hooks on another thread, as the link would
        // deliver them.
        std::thread consumer([&manager] {
            manager.OnPrintJobList({31, 32, 33});
            manager.OnPrintJobDetails({.PrintJobID = 32,
                                       .CostCenterID = 1,
                                       .DocumentName = u"Linked.pdf",
                                       .PrinterName = u"P",
                                       .Status = u"S",
                                       .Submitted = u"T",
                                       .Price = u"1,00",
                                       .PaperItems = u"1"});
        });
        consumer.join();
        QTRY_COMPARE(window->Model().rowCount(), 3);
        QTRY_COMPARE(window->Model().Text(32, TPrintJobListModel::colDocument),
                     QStringLiteral("Linked.pdf"));

        // The QPointer goes null once the closed window is destroyed, which the QTRY waits for.
        const QPointer<TfrmPrintJobs> closed(window);
        window->close();
        QTRY_VERIFY(closed.isNull());
        // Closed: what the link hands on now goes nowhere.
        std::thread later([&manager] { manager.OnPrintJobList({1}); });
        later.join();
        QCoreApplication::processEvents();

        // Reopening for job 32 shows no rows, so the list handed on while the window was closed
        // was not kept.
        TfrmPrintJobs* again = OpenPrintJobsWindow(32);
        QCoreApplication::processEvents();
        QCOMPARE(again->Model().rowCount(), 0);
        std::thread third([&manager] { manager.OnPrintJobList({32}); });
        third.join();
        // The answer to the new window's request selects the job it was opened for.
        QTRY_COMPARE(again->SelectedPrintJobID(), std::optional<std::int32_t>(32));
        ClosePrintJobsWindow();
    }

    void trayEntryOpensTheWindowInTheLanguageInForce()
    {
        QWidget owner;
        int opened = 0;
        TTrayIconOptions options;
        options.TrayAvailable = [] { return true; };
        options.OpenPrintJobs = [&opened] { ++opened; };
        // German before the tray is built, so its entry text is created in the language in force.
        TranslationFacility().UseLanguage(QStringLiteral("de"));
        auto* tray = new TTrayIcon(&owner, std::move(options));
        QVERIFY(tray->miPrintJobs != nullptr);
        QCOMPARE(tray->miPrintJobs->text(), QStringLiteral("Meine Druckaufträge"));
        const QList<QAction*> entries = tray->pmSysTray->actions();
        // The entry lies between the account separator and About in the tray menu.
        QVERIFY(entries.indexOf(tray->miPrintJobs) > entries.indexOf(tray->miAccountSeparator));
        QVERIFY(entries.indexOf(tray->miPrintJobs) < entries.indexOf(tray->miAbout));
        QVERIFY(tray->miPrintJobs->isVisible());
        tray->miPrintJobs->trigger();
        QCOMPARE(opened, 1);
        // English again, so the later tests' English texts still hold.
        TranslationFacility().UseLanguage(QStringLiteral("en"));
    }
};

// Both test classes run under one QApplication, and the exit code is the sum of their failure
// counts, so it is not zero when anything failed.
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    TPrintJobsWindowTest window;
    TPrintJobsLinkTest link;
    int failed = QTest::qExec(&window, argc, argv);
    failed += QTest::qExec(&link, argc, argv);
    return failed;
}

#include "PrintJobsWindowTest.moc"
