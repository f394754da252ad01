/*
 * Holds the rows of a print job table and fetches each job's details lazily. FIDs gives the row
 * order, FRowOf maps an id back to its row, FJobs holds each listed job's texts and flags, and
 * FInFlight holds the deadline of each outstanding request. The caller lists ids with
 * SetPrintJobIDs and takes the visible rows to request with TakeRowsToAsk. Replies go to
 * SetDetails, and once NextDeadline passes, Expire marks the unanswered rows as not available.
 */
#include "PrintJobsModel.h"

#include "ShownText.h"
#include "Translation.h"

#include <algorithm>

namespace {

QString ToQString(const std::u16string& AText)
{
    return QString::fromStdU16String(AText);
}

} // namespace

TPrintJobListModel::TPrintJobListModel(QObject* AParent) : QAbstractTableModel(AParent) {}

int TPrintJobListModel::rowCount(const QModelIndex& AParent) const
{
    return AParent.isValid() ? 0 : static_cast<int>(FIDs.size());
}

int TPrintJobListModel::columnCount(const QModelIndex& AParent) const
{
    return AParent.isValid() ? 0 : ColumnCount;
}

QVariant TPrintJobListModel::data(const QModelIndex& AIndex, int ARole) const
{
    // Rows past the end return nothing rather than reaching FJobs.at with an id that is not
    // listed.
    if (!AIndex.isValid() || AIndex.row() >= rowCount())
        return {};
    const std::int32_t id = PrintJobID(AIndex.row());
    const auto column = static_cast<TColumn>(AIndex.column());
    switch (ARole) {
    // The id comes back for every column, so a view can map any cell to its job.
    case PrintJobIDRole:
        return id;
    case Qt::TextAlignmentRole:
        return column == colJob
                   ? QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter))
                   : QVariant();
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
    case Qt::AccessibleTextRole:
        break;
    default:
        return {};
    }
    if (column == colJob)
        return QString::number(id);
    // Texts is indexed from colDocument, in the order SetDetails fills it: document, printer,
    // status, submitted, price, paper items.
    const TJob& job = FJobs.at(id);
    // The server's texts as they stand, also in a tool tip.
    if (job.HasDetails)
        return ARole == Qt::ToolTipRole ? PlainToolTip(job.Texts[column - colDocument])
                                        : job.Texts[column - colDocument];
    // The state of a row without details is told once, where the document name goes.
    if (column != colDocument)
        return QString();
    // A row that timed out shows not available, one with a request on the way shows Loading...,
    // and one never asked shows nothing.
    if (job.TimedOut)
        return NotAvailableText();
    return FInFlight.contains(id) ? LoadingText() : QString();
}

QVariant TPrintJobListModel::headerData(int ASection, Qt::Orientation AOrientation, int ARole) const
{
    if (AOrientation != Qt::Horizontal || ARole != Qt::DisplayRole || ASection < 0 ||
        ASection >= ColumnCount)
        return QAbstractTableModel::headerData(ASection, AOrientation, ARole);
    return ColumnTitle(static_cast<TColumn>(ASection));
}

QString TPrintJobListModel::ColumnTitle(TColumn AColumn)
{
    switch (AColumn) {
    case colJob:
        return GetText(QStringLiteral("Job"));
    case colDocument:
        return GetText(QStringLiteral("Document"));
    case colPrinter:
        return GetText(QStringLiteral("Printer"));
    case colStatus:
        return GetText(QStringLiteral("Status"));
    case colSubmitted:
        return GetText(QStringLiteral("Submitted"));
    case colPrice:
        return GetText(QStringLiteral("Price"));
    case colPaperItems:
    // ColumnCount falls through to the paper items title as well; headerData never passes it.
    case ColumnCount:
        break;
    }
    return GetText(QStringLiteral("Paper items"));
}

QString TPrintJobListModel::LoadingText()
{
    return GetText(QStringLiteral("Loading..."));
}

QString TPrintJobListModel::NotAvailableText()
{
    return GetText(QStringLiteral("not available"));
}

void TPrintJobListModel::SetPrintJobIDs(const std::vector<std::int32_t>& AIDs)
{
    beginResetModel();
    std::unordered_map<std::int32_t, TJob> jobs;
    jobs.reserve(AIDs.size());
    FIDs.clear();
    FIDs.reserve(AIDs.size());
    FRowOf.clear();
    FRowOf.reserve(AIDs.size());
    for (const std::int32_t id : AIDs) {
        // A repeated id keeps its first row and is skipped, so [5, 7, 5] gives rows 0 and 1 for 5
        // and 7.
        if (!FRowOf.emplace(id, static_cast<int>(FIDs.size())).second)
            continue;
        FIDs.push_back(id);
        TJob job;
        // A job that was listed before keeps its texts and details.
        if (const auto known = FJobs.find(id); known != FJobs.end())
            job = std::move(known->second);
        // Asked again once in view, unless a request for it is still on the way.
        job.Asked = FInFlight.contains(id);
        // Clearing the timeout means the job no longer shows not available and can be taken by
        // TakeRowsToAsk again.
        if (!job.Asked)
            job.TimedOut = false;
        jobs.emplace(id, std::move(job));
    }
    FJobs = std::move(jobs);
    // Requests for jobs that are no longer listed are forgotten, so Expire and NextDeadline ignore
    // them.
    std::erase_if(FInFlight, [this](const auto& AEntry) { return !FJobs.contains(AEntry.first); });
    endResetModel();
}

bool TPrintJobListModel::SetDetails(const TKarvexPrintJobDetails& ADetails)
{
    const auto found = FJobs.find(ADetails.PrintJobID);
    // A reply for a job that is no longer listed is refused and changes nothing.
    if (found == FJobs.end())
        return false;
    TJob& job = found->second;
    job.Texts = {ToQString(ADetails.DocumentName), ToQString(ADetails.PrinterName),
                 ToQString(ADetails.Status),       ToQString(ADetails.Submitted),
                 ToQString(ADetails.Price),        ToQString(ADetails.PaperItems)};
    job.HasDetails = true;
    // A reply that arrives after Expire still fills the row and clears its not available state.
    job.TimedOut = false;
    job.Asked = true;
    FInFlight.erase(ADetails.PrintJobID);
    EmitRowChanged(ADetails.PrintJobID);
    return true;
}

bool TPrintJobListModel::Remove(std::int32_t APrintJobID)
{
    const int row = RowOf(APrintJobID);
    if (row < 0)
        return false;
    beginRemoveRows({}, row, row);
    FIDs.erase(FIDs.begin() + row);
    FRowOf.erase(APrintJobID);
    // Rows after the removed one move up by one, so removing 7 from [5, 7, 9] leaves 9 at row 1.
    // The loop starts at row because, after the erase, that index holds the next id.
    for (auto later = static_cast<std::size_t>(row); later < FIDs.size(); ++later)
        FRowOf[FIDs[later]] = static_cast<int>(later);
    FJobs.erase(APrintJobID);
    FInFlight.erase(APrintJobID);
    endRemoveRows();
    return true;
}

int TPrintJobListModel::RowOf(std::int32_t APrintJobID) const
{
    const auto found = FRowOf.find(APrintJobID);
    return found == FRowOf.end() ? -1 : found->second;
}

bool TPrintJobListModel::HasDetails(std::int32_t APrintJobID) const
{
    const auto found = FJobs.find(APrintJobID);
    return found != FJobs.end() && found->second.HasDetails;
}

bool TPrintJobListModel::DetailsNotAvailable(std::int32_t APrintJobID) const
{
    const auto found = FJobs.find(APrintJobID);
    return found != FJobs.end() && !found->second.HasDetails && found->second.TimedOut;
}

QString TPrintJobListModel::Text(std::int32_t APrintJobID, TColumn AColumn) const
{
    const auto found = FJobs.find(APrintJobID);
    if (found == FJobs.end() || AColumn == colJob || AColumn == ColumnCount)
        return {};
    return found->second.Texts[AColumn - colDocument];
}

std::vector<std::int32_t> TPrintJobListModel::TakeRowsToAsk(int AFirst, int ALast, std::size_t AMax,
                                                            TClock::time_point ADeadline)
{
    std::vector<std::int32_t> ids;
    // Clamped to the existing rows: AFirst -3 and ALast 100 over 10 rows cover rows 0 to 9. An
    // empty list or an AMax of 0 yields no ids.
    AFirst = std::max(AFirst, 0);
    ALast = std::min(ALast, rowCount() - 1);
    for (int row = AFirst; row <= ALast && ids.size() < AMax; ++row) {
        const std::int32_t id = PrintJobID(row);
        TJob& job = FJobs.at(id);
        // Rows already asked are skipped until SetPrintJobIDs resets them, whether they are in
        // flight, answered or timed out.
        if (job.Asked)
            continue;
        job.Asked = true;
        FInFlight[id] = ADeadline;
        ids.push_back(id);
        // Repaints the row so that it shows Loading... at once.
        EmitRowChanged(id);
    }
    return ids;
}

std::size_t TPrintJobListModel::Expire(TClock::time_point ANow)
{
    std::vector<std::int32_t> ended;
    // Ids are gathered first because erasing from FInFlight while iterating it would break the
    // loop; a deadline equal to ANow counts as passed.
    for (const auto& [id, deadline] : FInFlight)
        if (deadline <= ANow)
            ended.push_back(id);
    for (const std::int32_t id : ended) {
        FInFlight.erase(id);
        // Asked stays set, so TakeRowsToAsk does not request a timed-out job again.
        FJobs.at(id).TimedOut = true;
        EmitRowChanged(id);
    }
    return ended.size();
}

std::optional<TPrintJobListModel::TClock::time_point> TPrintJobListModel::NextDeadline() const
{
    // A linear scan for the earliest deadline, which gives none when nothing is in flight.
    std::optional<TClock::time_point> next;
    for (const auto& entry : FInFlight)
        if (!next || entry.second < *next)
            next = entry.second;
    return next;
}

void TPrintJobListModel::EmitRowChanged(std::int32_t APrintJobID)
{
    const int row = RowOf(APrintJobID);
    // Ids that are not listed are ignored; otherwise every column of the row is reported changed.
    if (row >= 0)
        emit dataChanged(index(row, 0), index(row, ColumnCount - 1));
}
