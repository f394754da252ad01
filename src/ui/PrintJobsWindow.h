#pragma once

#include "actions/HandOver.h"
#include "actions/ServerLinkStart.h"
#include "link/KarvexWireCodec.h"
#include "ui/PrintJobPreview.h"

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

class QGroupBox;
class QLabel;
class QPushButton;
class QTableView;
class QTimer;
class TPrintJobListModel;

// What the window asks of the server. Each is called on the user-interface thread and must
// return at once; the answers come back through the window's ...Arrived entry points.
struct TPrintJobsRequests
{
    std::function<void()> List;
    std::function<void(std::int32_t APrintJobID)> Details;
    std::function<void(std::int32_t APrintJobID)> Preview;
    std::function<void(std::int32_t APrintJobID)> Delete;
};

struct TPrintJobsOptions
{
    // How long the window waits for the list, a job's details or a preview before it says that
    // the server does not answer.
    std::chrono::milliseconds ReplyTimeout{5000};
    // Requests for details on the way at one time.
    std::size_t MaxDetailsInFlight = 32;
    // Asks the user whether to delete a job; true means yes. By default a message box.
    std::function<bool(QWidget* AParent, const QString& AQuestion)> ConfirmDelete;
};

// "My print jobs": the user's held print jobs, their details as their rows come into view, a
// preview on request, and deleting a job after a confirmation.
class TfrmPrintJobs : public QWidget
{
    Q_OBJECT

public:
    explicit TfrmPrintJobs(TPrintJobsRequests ARequests, TPrintJobsOptions AOptions = {},
                           QWidget* AParent = nullptr);
    ~TfrmPrintJobs() override;

    // The server's answers, from any thread: handed over to the user-interface thread. A list
    // is taken only as the answer to a list the window asked for (each list answers one
    // request); of the lists the window's thread has not applied yet only the newest waits.
    void ListArrived(TKarvexClientJobIDList APrintJobIDs);
    // Details wait per job (the newest), for a bounded number of jobs; a preview is taken only
    // while the window waits for one.
    void DetailsArrived(TKarvexPrintJobDetails ADetails);
    void PreviewArrived(QByteArray APreview);
    // The three above as the link's relay hands them on.
    TPrintJobsListener Listener();

    // Shows the window and asks for the list.
    void Open();
    // Opens the window and, once the list is here, selects that job and shows its details.
    void ShowJob(std::int32_t APrintJobID);
    void Refresh();
    // The selected job's preview, and deleting it after a confirmation.
    void PreviewSelected();
    void DeleteSelected();
    // Asks for the details of the rows in view that have none yet (as many as may be on the way).
    void AskVisibleDetails();

    std::optional<std::int32_t> SelectedPrintJobID() const;
    void SelectPrintJob(std::int32_t APrintJobID);
    TPrintJobListModel& Model() const { return *FModel; }
    // The preview window, once a preview was asked for.
    TfrmPrintJobPreview* PreviewWindow() const { return FPreview; }
    bool ListPending() const;
    bool PreviewPending() const { return FPreviewPending.has_value(); }

    // The window's caption: also the tray menu's entry.
    static QString Caption();

    QLabel* lblStatus = nullptr;
    QTableView* tvPrintJobs = nullptr;
    QGroupBox* gbDetails = nullptr;
    // The selected job's details, from the document name on.
    std::array<QLabel*, 6> lblDetails{};
    QPushButton* btnRefresh = nullptr;
    QPushButton* btnPreview = nullptr;
    QPushButton* btnDelete = nullptr;
    QPushButton* btnClose = nullptr;
    QTimer* tmrList = nullptr;
    QTimer* tmrDetails = nullptr;
    QTimer* tmrPreview = nullptr;

signals:
    // The window was closed: nothing more is to be handed to it.
    void Closed();

protected:
    void closeEvent(QCloseEvent* AEvent) override;
    void showEvent(QShowEvent* AEvent) override;
    bool eventFilter(QObject* AWatched, QEvent* AEvent) override;

private:
    enum TListState
    {
        lsIdle,
        lsAsking,
        lsTimedOut,
        lsArrived
    };

    void ApplyList(const TKarvexClientJobIDList& APrintJobIDs);
    void ApplyWaitingList();
    void ApplyWaitingDetails();
    void ApplyWaitingPreview();
    void ApplyDetails(const TKarvexPrintJobDetails& ADetails);
    void ApplyPreview(const QByteArray& APreview);
    // QWidget::close returns a value, which a shortcut cannot take.
    void CloseWindow();
    void ListTimeout();
    void DetailsTimeout();
    void PreviewTimeout();
    void ScheduleAskVisible();
    void ArmDetailsTimer();
    void UpdateStatus();
    void UpdateButtons();
    void ShowSelectedDetails();
    // The document name of a job, else its id.
    QString JobName(std::int32_t APrintJobID) const;

    TPrintJobsRequests FRequests;
    TPrintJobsOptions FOptions;
    TPrintJobListModel* FModel = nullptr;
    QPointer<TfrmPrintJobPreview> FPreview;
    QTimer* FAskVisible = nullptr;
    TListState FListState = lsIdle;
    // Lists asked for and not yet answered, and the newest answer not yet applied.
    TAskedHandOver<TKarvexClientJobIDList> FWaitingList;
    // Details not yet applied: the newest per job, of a bounded number of jobs.
    TNewestByKeyHandOver<std::int32_t, TKarvexPrintJobDetails> FWaitingDetails{256};
    // The preview asked for, not yet applied.
    TAskedHandOver<QByteArray> FWaitingPreview;
    std::optional<std::int32_t> FSelectAfterList;
    // A job that was to be shown and is not in the list.
    std::optional<std::int32_t> FMissingJob;
    // 1008 names no job: it is the answer to the one preview request on the way, if any.
    std::optional<std::int32_t> FPreviewPending;
};

// Opens the process's one "My print jobs" window, wired to the link (requests to the action
// manager's server interface, answers from ServerLinkStart().PrintJobs() while it is open), or
// raises it; with a job id it selects that job and shows its details. On the user-interface
// thread.
TfrmPrintJobs* OpenPrintJobsWindow(std::optional<std::int32_t> APrintJobID = {});
// Closes and frees that window, if open (program end, tests).
void ClosePrintJobsWindow();
