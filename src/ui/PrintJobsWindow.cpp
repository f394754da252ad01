/*
 * Runs the "My print jobs" window: a table over TPrintJobListModel, a pane with the selected job's
 * details, buttons and shortcuts, and the wiring to the server link. Answers may come from any
 * thread through the ...Arrived methods. They are put into hand-over holders, and invokeMethod
 * with AutoConnection runs the matching Apply... method on the window's thread. Details are asked
 * for only for rows in view: scrolling, resizing, showing, model resets and freed request places
 * start a zero-interval timer that calls AskVisibleDetails. tmrDetails is kept armed for the
 * model's earliest request deadline. OpenPrintJobsWindow keeps a single window, attaches its
 * listener to the link, and detaches it on Closed or in ClosePrintJobsWindow.
 */
#include "PrintJobsWindow.h"

#include "PrintJobPreview.h"
#include "PrintJobsModel.h"
#include "Translation.h"
#include "actions/PrintJobActionManager.h"
#include "log/KarvexLog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

namespace {

// The default ConfirmDelete. No is the default button, so pressing Enter at the prompt keeps the
// job, and any answer other than Yes counts as no.
bool AskWithMessageBox(QWidget* AParent, const QString& AQuestion)
{
    return QMessageBox::question(AParent, TfrmPrintJobs::Caption(), AQuestion,
                                 QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
}

// Builds a named button that does not make itself the default button when it takes the focus.
QPushButton* NewButton(QWidget* AParent, const char* AName, const QString& AText)
{
    auto* button = new QPushButton(AText, AParent);
    button->setObjectName(QString::fromLatin1(AName));
    button->setAutoDefault(false);
    return button;
}

} // namespace

QString TfrmPrintJobs::Caption()
{
    return GetText(QStringLiteral("My print jobs"));
}

TfrmPrintJobs::TfrmPrintJobs(TPrintJobsRequests ARequests, TPrintJobsOptions AOptions,
                             QWidget* AParent)
    : QWidget(AParent, Qt::Window), FRequests(std::move(ARequests)), FOptions(std::move(AOptions))
{
    // An empty ConfirmDelete is replaced here, so DeleteSelected can call it without a check.
    if (!FOptions.ConfirmDelete)
        FOptions.ConfirmDelete = &AskWithMessageBox;
    // The limit is at least 1. With 0, AskVisibleDetails would find 0 requests on the way >= 0
    // allowed, return every time, and never ask for any details.
    FOptions.MaxDetailsInFlight = std::max<std::size_t>(FOptions.MaxDetailsInFlight, 1);
    setObjectName(QStringLiteral("frmPrintJobs"));
    setWindowTitle(Caption());

    lblStatus = new QLabel(this);
    lblStatus->setObjectName(QStringLiteral("lblStatus"));
    lblStatus->setTextFormat(Qt::PlainText);
    lblStatus->setWordWrap(true);

    FModel = new TPrintJobListModel(this);
    tvPrintJobs = new QTableView(this);
    tvPrintJobs->setObjectName(QStringLiteral("tvPrintJobs"));
    tvPrintJobs->setAccessibleName(Caption());
    tvPrintJobs->setModel(FModel);
    tvPrintJobs->setSelectionBehavior(QAbstractItemView::SelectRows);
    tvPrintJobs->setSelectionMode(QAbstractItemView::SingleSelection);
    tvPrintJobs->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tvPrintJobs->setTabKeyNavigation(false);
    tvPrintJobs->setWordWrap(false);
    tvPrintJobs->verticalHeader()->hide();
    // Rows of one fixed height: the view never measures ten thousand rows.
    tvPrintJobs->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Every row gets the same height, the font's line height plus 8 pixels.
    tvPrintJobs->verticalHeader()->setDefaultSectionSize(tvPrintJobs->fontMetrics().height() + 8);
    tvPrintJobs->horizontalHeader()->setStretchLastSection(true);
    tvPrintJobs->horizontalHeader()->setHighlightSections(false);
    // Fixed widths: measuring the contents would read every row.
    for (const auto& [column, width] : {std::pair{TPrintJobListModel::colJob, 64},
                                        {TPrintJobListModel::colDocument, 220},
                                        {TPrintJobListModel::colPrinter, 120},
                                        {TPrintJobListModel::colStatus, 80},
                                        {TPrintJobListModel::colSubmitted, 130},
                                        {TPrintJobListModel::colPrice, 70}})
        tvPrintJobs->setColumnWidth(column, width);
    // The viewport's resize events reach eventFilter, which asks for the rows that a taller view
    // now shows.
    tvPrintJobs->viewport()->installEventFilter(this);

    gbDetails = new QGroupBox(GetText(QStringLiteral("Details")), this);
    gbDetails->setObjectName(QStringLiteral("gbDetails"));
    auto* form = new QFormLayout(gbDetails);
    // Label i shows column colDocument + i: i = 0 gives colDocument, and i = 5 gives
    // colPaperItems, the last detail column.
    for (std::size_t i = 0; i < lblDetails.size(); ++i) {
        const auto column = static_cast<TPrintJobListModel::TColumn>(
            TPrintJobListModel::colDocument + static_cast<int>(i));
        lblDetails[i] = new QLabel(gbDetails);
        lblDetails[i]->setObjectName(QStringLiteral("lblDetail%1").arg(i));
        lblDetails[i]->setTextFormat(Qt::PlainText);
        lblDetails[i]->setTextInteractionFlags(Qt::TextSelectableByMouse);
        lblDetails[i]->setWordWrap(true);
        const QString title = TPrintJobListModel::ColumnTitle(column);
        lblDetails[i]->setAccessibleName(title);
        form->addRow(title, lblDetails[i]);
    }

    btnRefresh = NewButton(this, "btnRefresh", GetText(QStringLiteral("Refresh")));
    btnPreview = NewButton(this, "btnPreview", GetText(QStringLiteral("Preview")));
    btnDelete = NewButton(this, "btnDelete", GetText(QStringLiteral("Delete")));
    btnClose = NewButton(this, "btnClose", GetText(QStringLiteral("Close")));
    // The tooltips show the keys that do the same as each button.
    btnRefresh->setToolTip(QKeySequence(Qt::Key_F5).toString(QKeySequence::NativeText));
    btnPreview->setToolTip(QKeySequence(Qt::Key_Return).toString(QKeySequence::NativeText));
    btnDelete->setToolTip(QKeySequence(QKeySequence::Delete).toString(QKeySequence::NativeText));
    connect(btnRefresh, &QPushButton::clicked, this, &TfrmPrintJobs::Refresh);
    connect(btnPreview, &QPushButton::clicked, this, &TfrmPrintJobs::PreviewSelected);
    connect(btnDelete, &QPushButton::clicked, this, &TfrmPrintJobs::DeleteSelected);
    connect(btnClose, &QPushButton::clicked, this, &QWidget::close);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(btnRefresh);
    buttons->addWidget(btnPreview);
    buttons->addWidget(btnDelete);
    buttons->addStretch();
    buttons->addWidget(btnClose);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(lblStatus);
    layout->addWidget(tvPrintJobs, 1);
    layout->addWidget(gbDetails);
    layout->addLayout(buttons);

    // Enter and a double click open the preview; Delete and F5 anywhere in the window.
    connect(tvPrintJobs, &QAbstractItemView::activated, this, &TfrmPrintJobs::PreviewSelected);
    // With WidgetWithChildrenShortcut, these keys work while the focus is anywhere inside this
    // window, and not in other windows.
    for (const auto& [key, slot] :
         {std::pair{QKeySequence(QKeySequence::Delete), &TfrmPrintJobs::DeleteSelected},
          std::pair{QKeySequence(Qt::Key_F5), &TfrmPrintJobs::Refresh},
          std::pair{QKeySequence(Qt::Key_Escape), &TfrmPrintJobs::CloseWindow}}) {
        auto* shortcut = new QShortcut(key, this);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, slot);
    }

    // Each timer is single-shot and named, and its timeout calls the given slot. Callers restart
    // it when they need it again.
    const auto newTimer = [this](const char* AName, void (TfrmPrintJobs::*ASlot)()) {
        auto* timer = new QTimer(this);
        timer->setObjectName(QString::fromLatin1(AName));
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, this, ASlot);
        return timer;
    };
    tmrList = newTimer("tmrList", &TfrmPrintJobs::ListTimeout);
    tmrDetails = newTimer("tmrDetails", &TfrmPrintJobs::DetailsTimeout);
    tmrPreview = newTimer("tmrPreview", &TfrmPrintJobs::PreviewTimeout);
    // Scrolling and resizing ask for the rows that came into view, once per turn of the loop.
    FAskVisible = newTimer("tmrAskVisible", &TfrmPrintJobs::AskVisibleDetails);
    // With interval 0, each start restarts the pending shot. A burst of scroll events before the
    // loop turns therefore leads to one AskVisibleDetails.
    FAskVisible->setInterval(0);
    connect(tvPrintJobs->verticalScrollBar(), &QScrollBar::valueChanged, this,
            &TfrmPrintJobs::ScheduleAskVisible);
    connect(FModel, &QAbstractItemModel::modelReset, this, &TfrmPrintJobs::ScheduleAskVisible);
    connect(FModel, &QAbstractItemModel::rowsRemoved, this, &TfrmPrintJobs::ScheduleAskVisible);
    // When details arrive for a range of rows that holds the current row, the details pane is
    // filled again.
    connect(FModel, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex& ATopLeft, const QModelIndex& ABottomRight) {
                const QModelIndex current = tvPrintJobs->currentIndex();
                if (current.isValid() && current.row() >= ATopLeft.row() &&
                    current.row() <= ABottomRight.row())
                    ShowSelectedDetails();
            });
    // The current row may stay while its selection changes (the view makes the first row
    // current when it takes the focus): both count.
    const auto selectionChanged = [this] {
        ShowSelectedDetails();
        UpdateButtons();
    };
    connect(tvPrintJobs->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            selectionChanged);
    connect(tvPrintJobs->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            selectionChanged);

    resize(840, 520);
    // FListState is still lsIdle here, so the status text starts empty.
    UpdateStatus();
    UpdateButtons();
}

TfrmPrintJobs::~TfrmPrintJobs() = default;

// The count is read before the move, for the log line.
void TfrmPrintJobs::ListArrived(TKarvexClientJobIDList APrintJobIDs)
{
    const std::size_t count = APrintJobIDs.size();
    // hoWake means the window's thread must be woken to apply the list. Any other result needs no
    // new call.
    switch (FWaitingList.Put(std::move(APrintJobIDs))) {
    case THandOverResult::hoWake:
        QMetaObject::invokeMethod(this, &TfrmPrintJobs::ApplyWaitingList, Qt::AutoConnection);
        break;
    case THandOverResult::hoUnasked:
        // A server that sends lists on its own must not keep the window's thread busy.
        LogDebug(u"TfrmPrintJobs --> A print job list of " +
                 QString::number(count).toStdU16String() +
                 u" ids is dropped: no list was asked for");
        break;
    default:
        // An older list waited and is replaced: its wake-up is on the way.
        break;
    }
}

// Take yields nothing when no list waits, and then nothing is applied.
void TfrmPrintJobs::ApplyWaitingList()
{
    if (const auto ids = FWaitingList.Take())
        ApplyList(*ids);
}

void TfrmPrintJobs::DetailsArrived(TKarvexPrintJobDetails ADetails)
{
    // The id is read before ADetails is moved into the holder.
    const std::int32_t id = ADetails.PrintJobID;
    switch (FWaitingDetails.Put(id, std::move(ADetails))) {
    case THandOverResult::hoWake:
        QMetaObject::invokeMethod(this, &TfrmPrintJobs::ApplyWaitingDetails, Qt::AutoConnection);
        break;
    case THandOverResult::hoFull:
        LogDebug(u"TfrmPrintJobs --> The details of job " + QString::number(id).toStdU16String() +
                 u" are dropped: the details of too many jobs wait for the window");
        break;
    default:
        break;
    }
}

void TfrmPrintJobs::ApplyWaitingDetails()
{
    // Drains every job's waiting details at once: one wake-up can apply many answers.
    for (const TKarvexPrintJobDetails& details : FWaitingDetails.TakeAll())
        ApplyDetails(details);
}

void TfrmPrintJobs::PreviewArrived(QByteArray APreview)
{
    // Only the answer to the one request on the way is taken (ApplyPreview).
    if (FWaitingPreview.Put(std::move(APreview)) == THandOverResult::hoWake)
        QMetaObject::invokeMethod(this, &TfrmPrintJobs::ApplyWaitingPreview, Qt::AutoConnection);
}

void TfrmPrintJobs::ApplyWaitingPreview()
{
    if (const auto preview = FWaitingPreview.Take())
        ApplyPreview(*preview);
}

// The lambdas capture this, so they must not be called after the window is deleted. ListArrived
// and DetailsArrived take their arguments by value, so each call copies the data.
TPrintJobsListener TfrmPrintJobs::Listener()
{
    // The relay calls these on the link's thread; whoever attaches them detaches them before
    // the window goes.
    return {
        .List = [this](const TKarvexClientJobIDList& AIDs) { ListArrived(AIDs); },
        .Details = [this](const TKarvexPrintJobDetails& ADetails) { DetailsArrived(ADetails); },
        .Preview =
            [this](std::span<const std::uint8_t> APreview) {
                // Not even copied when no request waits for it.
                if (FWaitingPreview.AskedWithoutAnswer() == 0)
                    return;
                // Copies the bytes out of the span, which is only read during this call.
                PreviewArrived(QByteArray(reinterpret_cast<const char*>(APreview.data()),
                                          static_cast<qsizetype>(APreview.size())));
            },
    };
}

// Every Open asks for a new list, also when the window is already on screen.
void TfrmPrintJobs::Open()
{
    show();
    raise();
    activateWindow();
    Refresh();
}

void TfrmPrintJobs::ShowJob(std::int32_t APrintJobID)
{
    // Set before Open, so that ApplyList selects this job from the list that Refresh asks for.
    // SelectPrintJob already selects the job now if the current list holds it.
    FSelectAfterList = APrintJobID;
    SelectPrintJob(APrintJobID);
    Open();
}

void TfrmPrintJobs::Refresh()
{
    // The request is counted before it is sent, so an answer that comes back quickly is taken as
    // asked.
    FWaitingList.Asked();
    FListState = lsAsking;
    // Each Refresh restarts the list deadline. The status becomes "asking" until ApplyList or
    // ListTimeout.
    tmrList->start(FOptions.ReplyTimeout);
    UpdateStatus();
    if (FRequests.List)
        FRequests.List();
}

bool TfrmPrintJobs::ListPending() const
{
    return FListState == lsAsking;
}

void TfrmPrintJobs::ApplyList(const TKarvexClientJobIDList& APrintJobIDs)
{
    // A list is the server's truth whenever it comes, also after the time-out.
    tmrList->stop();
    FListState = lsArrived;
    FMissingJob.reset();
    // The job to select after the new list: a pending ShowJob target comes before the current
    // selection.
    const std::optional<std::int32_t> selected =
        FSelectAfterList ? FSelectAfterList : SelectedPrintJobID();
    // Without a selection the view keeps its place: the job at the top stays there.
    const int top = tvPrintJobs->rowAt(0);
    const std::optional<std::int32_t> topJob =
        top >= 0 ? std::optional(FModel->PrintJobID(top)) : std::nullopt;
    FModel->SetPrintJobIDs(APrintJobIDs);
    // The view lays out the new rows now, not on the next turn of the loop: scrolling to a row
    // needs the new scroll range.
    tvPrintJobs->doItemsLayout();
    // Scrolls the job that was at the top back to the top if it is still listed, so the view keeps
    // its place when rows come or go above it.
    if (topJob && FModel->RowOf(*topJob) >= 0)
        tvPrintJobs->scrollTo(FModel->index(FModel->RowOf(*topJob), 0),
                              QAbstractItemView::PositionAtTop);
    // A job that ShowJob asked for but that is not in the new list is noted for the status line.
    // In that case no other row is selected in its place.
    if (FSelectAfterList && FModel->RowOf(*FSelectAfterList) < 0)
        FMissingJob = FSelectAfterList;
    FSelectAfterList.reset();
    // For example, if job 42 was selected and is still listed, it stays selected. If it is gone
    // and nothing is missing, the row at the top (or row 0) is selected.
    if (selected && FModel->RowOf(*selected) >= 0)
        SelectPrintJob(*selected);
    else if (!FMissingJob && FModel->rowCount() > 0)
        // Enter and Delete act on a selected job: the row at the top is the one at hand.
        SelectPrintJob(FModel->PrintJobID(std::max(0, tvPrintJobs->rowAt(0))));
    // The new list may have changed which request is due first.
    ArmDetailsTimer();
    ShowSelectedDetails();
    UpdateStatus();
    UpdateButtons();
}

void TfrmPrintJobs::ApplyDetails(const TKarvexPrintJobDetails& ADetails)
{
    // Details for a job that is not listed are dropped without rearming or asking.
    if (!FModel->SetDetails(ADetails))
        return;
    // The answered request's deadline may have been the earliest one.
    ArmDetailsTimer();
    // A place on the way is free again.
    ScheduleAskVisible();
}

void TfrmPrintJobs::ListTimeout()
{
    // Only the status changes: a list that arrives later is still applied by ApplyList.
    FListState = lsTimedOut;
    UpdateStatus();
}

void TfrmPrintJobs::ScheduleAskVisible()
{
    FAskVisible->start();
}

void TfrmPrintJobs::AskVisibleDetails()
{
    // Hidden windows and empty lists ask for nothing.
    if (!isVisible() || FModel->rowCount() == 0)
        return;
    const int first = tvPrintJobs->rowAt(0);
    if (first < 0)
        return;
    // rowAt gives -1 when the viewport reaches past the last row. For example, with 10 rows and
    // room for 25, last becomes 9.
    int last = tvPrintJobs->rowAt(tvPrintJobs->viewport()->height() - 1);
    if (last < 0)
        last = FModel->rowCount() - 1;
    // The free places: with a limit of 32 and 30 requests on the way, at most 2 rows are taken.
    const std::size_t inFlight = FModel->InFlight();
    if (inFlight >= FOptions.MaxDetailsInFlight)
        return;
    const std::vector<std::int32_t> ids =
        FModel->TakeRowsToAsk(first, last, FOptions.MaxDetailsInFlight - inFlight,
                              TPrintJobListModel::TClock::now() + FOptions.ReplyTimeout);
    if (ids.empty())
        return;
    // The deadlines just given may be earlier than the one the timer waits for.
    ArmDetailsTimer();
    // The model counts these rows as asked even if the request function does not send them
    // (OpenPrintJobsWindow skips them while the link is down). They then end at their deadline.
    if (FRequests.Details)
        for (const std::int32_t id : ids)
            FRequests.Details(id);
}

void TfrmPrintJobs::ArmDetailsTimer()
{
    const auto next = FModel->NextDeadline();
    if (!next) {
        tmrDetails->stop();
        return;
    }
    // Rounded up so the timer never fires before the deadline. For example, 2.3 ms left gives 3
    // ms, where 2 ms would wake while Expire still finds nothing due.
    const auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(*next - TPrintJobListModel::TClock::now());
    // A deadline already past gives a negative wait, which is raised to 0.
    tmrDetails->start(std::max(wait, std::chrono::milliseconds(0)));
}

void TfrmPrintJobs::DetailsTimeout()
{
    // Requests that ended free places, so the rows in view may ask again. The timer is then armed
    // for the next deadline.
    if (FModel->Expire(TPrintJobListModel::TClock::now()) > 0)
        ScheduleAskVisible();
    ArmDetailsTimer();
}

std::optional<std::int32_t> TfrmPrintJobs::SelectedPrintJobID() const
{
    const QModelIndex current = tvPrintJobs->currentIndex();
    // The view can have a current row that is not selected. Only a selected current row counts,
    // and that keeps Preview and Delete off.
    if (!current.isValid() || !tvPrintJobs->selectionModel()->isRowSelected(current.row()))
        return std::nullopt;
    return FModel->PrintJobID(current.row());
}

void TfrmPrintJobs::SelectPrintJob(std::int32_t APrintJobID)
{
    const int row = FModel->RowOf(APrintJobID);
    // An id that is not listed is ignored.
    if (row < 0)
        return;
    const QModelIndex index = FModel->index(row, 0);
    // Makes the row current and the only selection, as a whole row.
    tvPrintJobs->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect |
                                                              QItemSelectionModel::Rows);
    tvPrintJobs->scrollTo(index, QAbstractItemView::EnsureVisible);
}

QString TfrmPrintJobs::JobName(std::int32_t APrintJobID) const
{
    const QString document = FModel->Text(APrintJobID, TPrintJobListModel::colDocument);
    // Details not yet known give an empty document name, so the id is shown instead.
    return document.isEmpty() ? QString::number(APrintJobID) : document;
}

void TfrmPrintJobs::PreviewSelected()
{
    const std::optional<std::int32_t> id = SelectedPrintJobID();
    // Only one preview is asked for at a time. A second call while one is on the way does nothing.
    if (!id || FPreviewPending)
        return;
    FPreviewPending = id;
    // Counted before the request, so that the Preview lambda in Listener copies the answer.
    FWaitingPreview.Asked();
    tmrPreview->start(FOptions.ReplyTimeout);
    // The preview window is created once, as this window's child with its own top-level frame.
    // FPreview becomes null if it is deleted, and it is then created again.
    if (!FPreview) {
        FPreview = new TfrmPrintJobPreview(this);
        FPreview->setWindowFlag(Qt::Window);
    }
    FPreview->ShowLoading(JobName(*id));
    FPreview->show();
    FPreview->raise();
    UpdateButtons();
    if (FRequests.Preview)
        FRequests.Preview(*id);
}

void TfrmPrintJobs::ApplyPreview(const QByteArray& APreview)
{
    // A preview that no request of ours waits for cannot be told apart from any other job's.
    if (!FPreviewPending)
        return;
    // The pending mark is cleared before decoding, so the Preview button is enabled again even
    // when FPreview no longer exists.
    FPreviewPending.reset();
    tmrPreview->stop();
    UpdateButtons();
    if (!FPreview)
        return;
    // Bytes that do not decode give a null image and a message instead of a picture.
    const QImage picture = DecodePrintJobPreview(APreview);
    if (picture.isNull())
        FPreview->ShowMessage(GetText(QStringLiteral("The preview cannot be shown.")));
    else
        FPreview->ShowPicture(picture);
}

void TfrmPrintJobs::PreviewTimeout()
{
    // A late answer cannot be told from the answer to the next request: it is not taken.
    FWaitingPreview.Forget();
    FPreviewPending.reset();
    UpdateButtons();
    if (FPreview)
        FPreview->ShowMessage(GetText(QStringLiteral("The server sent no preview in time.")));
}

void TfrmPrintJobs::DeleteSelected()
{
    const std::optional<std::int32_t> id = SelectedPrintJobID();
    if (!id)
        return;
    const QString question =
        GetText(QStringLiteral("Delete the print job \"%1\"?")).arg(JobName(*id));
    // A no stops here, and nothing is sent.
    if (!FOptions.ConfirmDelete(this, question))
        return;
    // The confirmation ran a loop of its own: a new list may have taken the job away.
    const int row = FModel->RowOf(*id);
    if (row < 0)
        return;
    // The deletion is sent and the row is removed at once, without waiting for the server to
    // confirm.
    if (FRequests.Delete)
        FRequests.Delete(*id);
    FModel->Remove(*id);
    if (FModel->rowCount() > 0)
        SelectPrintJob(FModel->PrintJobID(std::min(row, FModel->rowCount() - 1)));
    ShowSelectedDetails();
    UpdateStatus();
    UpdateButtons();
}

void TfrmPrintJobs::UpdateStatus()
{
    QString text;
    switch (FListState) {
    case lsIdle:
        break;
    case lsAsking:
        text = GetText(QStringLiteral("Asking the server for your print jobs..."));
        break;
    case lsTimedOut:
        text = GetText(QStringLiteral("The server does not answer. Try again with Refresh."));
        break;
    case lsArrived:
        text = FModel->rowCount() == 0
                   ? GetText(QStringLiteral("No print jobs are held for you."))
                   : GetText(QStringLiteral("Print jobs held for you: %1")).arg(FModel->rowCount());
        break;
    }
    // The note about a missing job is added only under a list that arrived, as a second line.
    if (FMissingJob && FListState == lsArrived)
        text += QLatin1Char('\n') +
                GetText(QStringLiteral("Print job %1 is no longer held.")).arg(*FMissingJob);
    lblStatus->setText(text);
}

void TfrmPrintJobs::UpdateButtons()
{
    const bool selected = SelectedPrintJobID().has_value();
    // Preview stays disabled while a preview request is on the way, to match the check in
    // PreviewSelected.
    btnPreview->setEnabled(selected && !FPreviewPending);
    btnDelete->setEnabled(selected);
}

void TfrmPrintJobs::ShowSelectedDetails()
{
    const std::optional<std::int32_t> id = SelectedPrintJobID();
    for (std::size_t i = 0; i < lblDetails.size(); ++i) {
        QString text;
        if (id) {
            const auto column = static_cast<TPrintJobListModel::TColumn>(
                TPrintJobListModel::colDocument + static_cast<int>(i));
            // Without details, the pane shows the model's display text for that cell, the same
            // text the table shows while details are unknown.
            text = FModel->HasDetails(*id)
                       ? FModel->Text(*id, column)
                       : FModel->data(FModel->index(FModel->RowOf(*id), column)).toString();
        }
        lblDetails[i]->setText(text);
    }
    // The group title gets the selected job's id, and falls back to plain "Details" when nothing
    // is selected.
    gbDetails->setTitle(id ? GetText(QStringLiteral("Details")) + QStringLiteral(": ") +
                                 QString::number(*id)
                           : GetText(QStringLiteral("Details")));
}

void TfrmPrintJobs::CloseWindow()
{
    close();
}

void TfrmPrintJobs::closeEvent(QCloseEvent* AEvent)
{
    // The base handler accepts the event. Only an accepted close clears the pending state.
    QWidget::closeEvent(AEvent);
    if (AEvent->isAccepted()) {
        // Answers to the requests of this opening are of no use to the next one, which asks anew.
        FWaitingList.Forget();
        FWaitingPreview.Forget();
        FPreviewPending.reset();
        tmrPreview->stop();
        if (FPreview)
            FPreview->close();
        // Closed leads OpenPrintJobsWindow's handler to detach the relay before WA_DeleteOnClose
        // deletes the window.
        emit Closed();
    }
}

void TfrmPrintJobs::showEvent(QShowEvent* AEvent)
{
    QWidget::showEvent(AEvent);
    // A shown window asks for its rows in view, because AskVisibleDetails does nothing while the
    // window is hidden.
    ScheduleAskVisible();
}

bool TfrmPrintJobs::eventFilter(QObject* AWatched, QEvent* AEvent)
{
    if (AWatched == tvPrintJobs->viewport() && AEvent->type() == QEvent::Resize)
        ScheduleAskVisible();
    return QWidget::eventFilter(AWatched, AEvent);
}

namespace {

// The QPointer becomes null when the window is deleted, so the next OpenPrintJobsWindow builds a
// new one.
QPointer<TfrmPrintJobs> ThePrintJobsWindow;

TBusinessServerInterface& Link()
{
    return PrintJobActionManager().BusinessServerInterface();
}

} // namespace

TfrmPrintJobs* OpenPrintJobsWindow(std::optional<std::int32_t> APrintJobID)
{
    // The window is built and wired only when none exists. Later calls reuse it.
    if (!ThePrintJobsWindow) {
        // While the link is down, details and previews are not queued: they could not come
        // in time, and a full send queue would hold up this thread. The list and a deletion
        // go out after the reconnect.
        TPrintJobsRequests requests{
            .List = [] { Link().GetPrintJobList(); },
            .Details =
                [](std::int32_t AID) {
                    if (Link().IsConnected())
                        Link().GetPrintJobDetails(AID);
                },
            .Preview =
                [](std::int32_t AID) {
                    if (Link().IsConnected())
                        Link().GetPrintJobPreview(AID);
                },
            .Delete = [](std::int32_t AID) { Link().DeletePrintJob(AID); },
        };
        auto* window = new TfrmPrintJobs(std::move(requests));
        window->setAttribute(Qt::WA_DeleteOnClose);
        ThePrintJobsWindow = window;
        // From here on, the link's thread may call the window's ...Arrived methods.
        ServerLinkStart().PrintJobs().Attach(window->Listener());
        // Detached before the window goes: the relay calls from the link's thread.
        QObject::connect(window, &TfrmPrintJobs::Closed,
                         [] { ServerLinkStart().PrintJobs().Reset(); });
        // Without a QApplication there is no aboutToQuit to hook.
        if (qApp)
            QObject::connect(qApp, &QCoreApplication::aboutToQuit, window,
                             [] { ClosePrintJobsWindow(); });
    }
    // Both paths show the window and ask for a new list. ShowJob also marks the job to select.
    if (APrintJobID)
        ThePrintJobsWindow->ShowJob(*APrintJobID);
    else
        ThePrintJobsWindow->Open();
    return ThePrintJobsWindow;
}

void ClosePrintJobsWindow()
{
    // Does nothing when no window exists.
    if (!ThePrintJobsWindow)
        return;
    // Deleting a widget does not run closeEvent, so Closed is not emitted. The relay is therefore
    // detached here first, before the window is deleted.
    ServerLinkStart().PrintJobs().Reset();
    delete ThePrintJobsWindow.data();
}
