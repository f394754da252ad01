// printjobs_bench: the "My print jobs" window beside a plain QTableView over the same rows.
//
// BM_Load/N: a list of N ids arrives; the rows in view are asked for, answered and painted.
// BM_PlainLoad/N: the baseline, a QTableView of the same size over a bare table model whose N
// rows already hold every text: the model is reset to them and the rows in view painted.
// BM_ScrollThrough/N: the window's load, then page by page to the end, each page's details asked
// for, answered and painted; items_per_second counts rows passed. BM_PlainScrollThrough/N: the
// same pages through the plain view.
//
// printjobs_bench --first-open client|plain [N] (N default 10000) measures one first open in
// this fresh process and prints "first_rows_ms T cpu_ms C" (C: the process's CPU time over the
// same span, all its threads): for the client from building the window to
// the window exposed with the details of every row in view painted (the list and the details
// answered at once, as an instant server would); for the plain view from building it to the
// view exposed with its first rows painted.
//
// Runs on the display of QT_QPA_PLATFORM (offscreen when it is not set).

#include "ui/PrintJobsModel.h"
#include "ui/PrintJobsWindow.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QScrollBar>
#include <QTableView>
#include <QWindow>
#include <array>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

const std::u16string DocumentName = u"Quarterly report " + std::u16string(8, u'x');

TKarvexPrintJobDetails DetailsOf(std::int32_t AID)
{
    return {.PrintJobID = AID,
            .CostCenterID = 1,
            .DocumentName = DocumentName,
            .PrinterName = u"Floor 2 colour",
            .Status = u"held",
            .Submitted = u"2026-12-14 09:30",
            .Price = u"0,40",
            .PaperItems = u"4 x A4"};
}

struct TBench
{
    std::vector<std::int32_t> Asked;
    std::unique_ptr<TfrmPrintJobs> Window;

    TBench()
    {
        TPrintJobsRequests requests{
            .List = [] {},
            .Details = [this](std::int32_t AID) { Asked.push_back(AID); },
            .Preview = [](std::int32_t) {},
            .Delete = [](std::int32_t) {},
        };
        Window = std::make_unique<TfrmPrintJobs>(std::move(requests));
        Window->show();
        QApplication::processEvents();
    }

    // Answers what was asked, as the server would, and paints the rows in view.
    void AnswerAndPaint()
    {
        Window->AskVisibleDetails();
        for (const std::int32_t id : Asked)
            Window->DetailsArrived(DetailsOf(id));
        Asked.clear();
        Window->tvPrintJobs->viewport()->repaint();
    }

    void Load(const std::vector<std::int32_t>& AIDs)
    {
        // The window takes a list only as the answer to its own request.
        Window->Refresh();
        Window->ListArrived(AIDs);
        // The view lays out its rows and scroll range on the next turn of the loop.
        QApplication::processEvents();
        AnswerAndPaint();
    }
};

// The least a table of print jobs can be: every text known, nothing asked for.
class TPlainJobsModel : public QAbstractTableModel
{
public:
    TPlainJobsModel()
    {
        const TKarvexPrintJobDetails details = DetailsOf(0);
        FTexts = {QString::fromStdU16String(details.DocumentName),
                  QString::fromStdU16String(details.PrinterName),
                  QString::fromStdU16String(details.Status),
                  QString::fromStdU16String(details.Submitted),
                  QString::fromStdU16String(details.Price),
                  QString::fromStdU16String(details.PaperItems)};
    }

    void SetRows(std::vector<std::int32_t> AIDs)
    {
        beginResetModel();
        FIDs = std::move(AIDs);
        endResetModel();
    }

    int rowCount(const QModelIndex& AParent = {}) const override
    {
        return AParent.isValid() ? 0 : static_cast<int>(FIDs.size());
    }

    int columnCount(const QModelIndex& AParent = {}) const override
    {
        return AParent.isValid() ? 0 : TPrintJobListModel::ColumnCount;
    }

    QVariant data(const QModelIndex& AIndex, int ARole) const override
    {
        if (ARole != Qt::DisplayRole || !AIndex.isValid())
            return {};
        if (AIndex.column() == 0)
            return QString::number(FIDs[static_cast<std::size_t>(AIndex.row())]);
        return FTexts[static_cast<std::size_t>(AIndex.column() - 1)];
    }

    QVariant headerData(int ASection, Qt::Orientation AOrientation, int ARole) const override
    {
        if (ARole != Qt::DisplayRole || AOrientation != Qt::Horizontal)
            return QAbstractTableModel::headerData(ASection, AOrientation, ARole);
        return TPrintJobListModel::ColumnTitle(static_cast<TPrintJobListModel::TColumn>(ASection));
    }

private:
    std::vector<std::int32_t> FIDs;
    std::array<QString, 6> FTexts;
};

// The size of the window's table, so that the plain view shows as many rows.
QSize ClientTableSize()
{
    static const QSize size = [] {
        TBench bench;
        return bench.Window->tvPrintJobs->size();
    }();
    return size;
}

struct TPlainBench
{
    TPlainJobsModel Model;
    QTableView View;

    TPlainBench()
    {
        View.setModel(&Model);
        View.resize(ClientTableSize());
        View.show();
        QApplication::processEvents();
    }

    void Load(std::vector<std::int32_t> AIDs)
    {
        Model.SetRows(std::move(AIDs));
        QApplication::processEvents();
        View.viewport()->repaint();
    }
};

std::vector<std::int32_t> Ids(std::int64_t ACount)
{
    std::vector<std::int32_t> ids(static_cast<std::size_t>(ACount));
    for (std::size_t i = 0; i < ids.size(); ++i)
        ids[i] = static_cast<std::int32_t>(100000 + i);
    return ids;
}

void BM_Load(benchmark::State& AState)
{
    TBench bench;
    const std::vector<std::int32_t> ids = Ids(AState.range(0));
    for (auto _ : AState) {
        AState.PauseTiming();
        bench.Load({});
        AState.ResumeTiming();
        bench.Load(ids);
    }
}

void BM_ScrollThrough(benchmark::State& AState)
{
    TBench bench;
    const std::vector<std::int32_t> ids = Ids(AState.range(0));
    QScrollBar* bar = bench.Window->tvPrintJobs->verticalScrollBar();
    for (auto _ : AState) {
        AState.PauseTiming();
        bench.Load({});
        AState.ResumeTiming();
        bench.Load(ids);
        std::int64_t pages = 1;
        while (bar->value() < bar->maximum()) {
            bar->setValue(bar->value() + bar->pageStep());
            bench.AnswerAndPaint();
            ++pages;
        }
        AState.counters["pages"] = static_cast<double>(pages);
    }
    AState.SetItemsProcessed(AState.iterations() * AState.range(0));
}

void BM_PlainLoad(benchmark::State& AState)
{
    TPlainBench bench;
    const std::vector<std::int32_t> ids = Ids(AState.range(0));
    for (auto _ : AState) {
        AState.PauseTiming();
        bench.Load({});
        AState.ResumeTiming();
        bench.Load(ids);
    }
}

void BM_PlainScrollThrough(benchmark::State& AState)
{
    TPlainBench bench;
    const std::vector<std::int32_t> ids = Ids(AState.range(0));
    QScrollBar* bar = bench.View.verticalScrollBar();
    for (auto _ : AState) {
        AState.PauseTiming();
        bench.Load({});
        AState.ResumeTiming();
        bench.Load(ids);
        std::int64_t pages = 1;
        while (bar->value() < bar->maximum()) {
            bar->setValue(bar->value() + bar->pageStep());
            bench.View.viewport()->repaint();
            ++pages;
        }
        AState.counters["pages"] = static_cast<double>(pages);
    }
    AState.SetItemsProcessed(AState.iterations() * AState.range(0));
}

// Turns the event loop until ADone, for at most 10 s; false when it did not come.
template <typename TDone>
bool RunUntil(TDone ADone)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ADone()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

bool Exposed(const QWidget& AWidget)
{
    return AWidget.windowHandle() != nullptr && AWidget.windowHandle()->isExposed();
}

// Whether every row in view has its details.
bool RowsInViewFilled(const TfrmPrintJobs& AWindow)
{
    const QTableView& view = *AWindow.tvPrintJobs;
    const int first = view.rowAt(0);
    if (first < 0)
        return false;
    int last = view.rowAt(view.viewport()->height() - 1);
    if (last < 0)
        last = AWindow.Model().rowCount() - 1;
    for (int row = first; row <= last; ++row)
        if (!AWindow.Model().HasDetails(AWindow.Model().PrintJobID(row)))
            return false;
    return true;
}

double ProcessCpuMilliseconds()
{
    timespec used{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    return static_cast<double>(used.tv_sec) * 1e3 + static_cast<double>(used.tv_nsec) / 1e6;
}

struct TFirstOpen
{
    double WallMilliseconds = -1;
    double CpuMilliseconds = -1;
};

// One first open in this process; negative times when it did not finish.
TFirstOpen FirstOpen(bool APlain, std::int64_t ACount)
{
    const std::vector<std::int32_t> ids = Ids(ACount);
    using TClock = std::chrono::steady_clock;
    TClock::time_point started;
    TClock::time_point painted;
    const double cpuAtStart = ProcessCpuMilliseconds();
    if (APlain) {
        started = TClock::now();
        TPlainJobsModel model;
        model.SetRows(ids);
        QTableView view;
        view.setModel(&model);
        view.resize(840, 520); // as large as the window
        view.show();
        if (!RunUntil([&] { return Exposed(view) && view.rowAt(0) >= 0; }))
            return {};
        view.viewport()->repaint();
        painted = TClock::now();
    } else {
        std::unique_ptr<TfrmPrintJobs> window;
        std::vector<std::int32_t> asked;
        started = TClock::now();
        TPrintJobsRequests requests{
            .List = [&] { window->ListArrived(ids); },
            .Details = [&](std::int32_t AID) { asked.push_back(AID); },
            .Preview = [](std::int32_t) {},
            .Delete = [](std::int32_t) {},
        };
        window = std::make_unique<TfrmPrintJobs>(std::move(requests));
        window->Open();
        if (!RunUntil([&] {
                // The server's answers to what was asked on the last turn.
                const std::vector<std::int32_t> answering = std::move(asked);
                asked.clear();
                for (const std::int32_t id : answering)
                    window->DetailsArrived(DetailsOf(id));
                return Exposed(*window) && RowsInViewFilled(*window);
            }))
            return {};
        window->tvPrintJobs->viewport()->repaint();
        painted = TClock::now();
    }
    return {std::chrono::duration<double, std::milli>(painted - started).count(),
            ProcessCpuMilliseconds() - cpuAtStart};
}

} // namespace

BENCHMARK(BM_Load)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainLoad)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScrollThrough)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainScrollThrough)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc >= 3 && std::strcmp(argv[1], "--first-open") == 0) {
        const bool plain = std::strcmp(argv[2], "plain") == 0;
        if (!plain && std::strcmp(argv[2], "client") != 0) {
            std::fprintf(stderr, "usage: printjobs_bench --first-open client|plain [N]\n");
            return 2;
        }
        const TFirstOpen took = FirstOpen(plain, argc >= 4 ? std::atoll(argv[3]) : 10000);
        if (took.WallMilliseconds < 0) {
            std::fprintf(stderr, "printjobs_bench: the first rows were not painted in 10 s\n");
            return 1;
        }
        std::printf("first_rows_ms %.3f cpu_ms %.3f\n", took.WallMilliseconds,
                    took.CpuMilliseconds);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
