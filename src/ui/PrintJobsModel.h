#pragma once

#include "link/KarvexWireCodec.h"

#include <QAbstractTableModel>
#include <QString>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

// The user's held print jobs as the server lists them: one row per job id, in the server's
// order, and a cache of the details the server sent for them. Details are asked for by the
// window, a few rows at a time, only for rows that are in view: the model says which rows still
// need them and keeps the deadline of each request on the way, so that a list of thousands of
// jobs costs thousands of small entries, never thousands of requests or widgets.
class TPrintJobListModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    using TClock = std::chrono::steady_clock;

    enum TColumn
    {
        colJob,
        colDocument,
        colPrinter,
        colStatus,
        colSubmitted,
        colPrice,
        colPaperItems,
        ColumnCount
    };
    // The job id of a row, as an integer.
    static constexpr int PrintJobIDRole = Qt::UserRole + 1;

    explicit TPrintJobListModel(QObject* AParent = nullptr);

    int rowCount(const QModelIndex& AParent = {}) const override;
    int columnCount(const QModelIndex& AParent = {}) const override;
    QVariant data(const QModelIndex& AIndex, int ARole = Qt::DisplayRole) const override;
    QVariant headerData(int ASection, Qt::Orientation AOrientation,
                        int ARole = Qt::DisplayRole) const override;

    // A new list from the server. Rows follow its order; an id listed twice gets one row. Jobs
    // that are no longer listed go with their details. Details already known stay on screen
    // until newer ones come: each listed job is asked again once its row is in view.
    void SetPrintJobIDs(const std::vector<std::int32_t>& AIDs);
    // False for a job that is not listed (the answer comes too late, or is not ours).
    bool SetDetails(const TKarvexPrintJobDetails& ADetails);
    // Removes a job's row (deleted here); false when it is not listed.
    bool Remove(std::int32_t APrintJobID);

    int RowOf(std::int32_t APrintJobID) const;
    std::int32_t PrintJobID(int ARow) const { return FIDs.at(static_cast<std::size_t>(ARow)); }
    bool HasDetails(std::int32_t APrintJobID) const;
    // Whether the job's details were asked for and did not come in time (and none are known).
    bool DetailsNotAvailable(std::int32_t APrintJobID) const;
    // A detail column's text of a job: empty while unknown.
    QString Text(std::int32_t APrintJobID, TColumn AColumn) const;

    // Takes up to AMax rows between AFirst and ALast (inclusive) whose details have not been
    // asked for since the last list, marks them asked with ADeadline and returns their ids.
    std::vector<std::int32_t> TakeRowsToAsk(int AFirst, int ALast, std::size_t AMax,
                                            TClock::time_point ADeadline);
    // Requests on the way.
    std::size_t InFlight() const { return FInFlight.size(); }
    // Requests whose deadline is at or before ANow end: a job without details then shows that
    // they are not available. Returns how many ended.
    std::size_t Expire(TClock::time_point ANow);
    std::optional<TClock::time_point> NextDeadline() const;

    static QString ColumnTitle(TColumn AColumn);
    static QString LoadingText();
    static QString NotAvailableText();

private:
    struct TJob
    {
        // The six texts of the details, from colDocument on.
        std::array<QString, 6> Texts;
        bool HasDetails = false;
        bool TimedOut = false;
        // Asked for since the last list (on the way, answered or timed out).
        bool Asked = false;
    };

    void EmitRowChanged(std::int32_t APrintJobID);

    std::vector<std::int32_t> FIDs;
    std::unordered_map<std::int32_t, int> FRowOf;
    std::unordered_map<std::int32_t, TJob> FJobs;
    std::unordered_map<std::int32_t, TClock::time_point> FInFlight;
};
