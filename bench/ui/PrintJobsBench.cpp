// printjobs_bench: the "My print jobs" window with many jobs beside the same window with few.
//
// BM_Load/N: a list of N ids arrives; the rows in view are asked for, answered and painted.
// BM_ScrollThrough/N: the same, then page by page to the end, each page's details asked for,
// answered and painted; items_per_second counts rows passed.
// Run offscreen: QT_QPA_PLATFORM=offscreen build-bench/bin/printjobs_bench. The baseline is N =
// 100 in the same run: BM_Load/10000 over BM_Load/100 says what a long list costs at opening,
// the items_per_second of BM_ScrollThrough what it costs per row.

#include "ui/PrintJobsWindow.h"

#include <QApplication>
#include <QScrollBar>
#include <QTableView>
#include <benchmark/benchmark.h>
#include <memory>
#include <vector>

namespace {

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
            Window->DetailsArrived({.PrintJobID = id,
                                    .CostCenterID = 1,
                                    .DocumentName = u"Quarterly report " + std::u16string(8, u'x'),
                                    .PrinterName = u"Floor 2 colour",
                                    .Status = u"held",
                                    .Submitted = u"2026-12-14 09:30",
                                    .Price = u"0,40",
                                    .PaperItems = u"4 x A4"});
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

} // namespace

BENCHMARK(BM_Load)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScrollThrough)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
