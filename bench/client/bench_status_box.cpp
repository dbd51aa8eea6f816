// The status box: appending N lines through CStatusBox beside Qt's own log append
// (QPlainTextEdit::appendPlainText with the same line limit) and beside rewriting the whole text
// per line. The cost per line is printed for each N; the fitted complexity shows how the total
// grows (O(N) for a box whose append costs the same at any length).
#include <QApplication>
#include <QPlainTextEdit>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "client/StatusBox.h"

namespace {

// A line as long as the client's usual ones.
QString LineOf(int i)
{
    return QStringLiteral("Layer Status: m_pSslLayer changed state from %1 to %2")
        .arg(i % 7)
        .arg(i);
}

std::unique_ptr<QPlainTextEdit> ShownBox()
{
    auto box = std::make_unique<QPlainTextEdit>();
    box->setReadOnly(true);
    box->setLineWrapMode(QPlainTextEdit::NoWrap);
    box->resize(460, 200);
    box->show();
    QApplication::processEvents();
    return box;
}

void SetPerLine(benchmark::State& state)
{
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetComplexityN(state.range(0));
    state.counters["per_line"] = benchmark::Counter(
        static_cast<double>(state.range(0)),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void StatusBoxAppend(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto widget = ShownBox();
        CStatusBox box;
        box.Attach(widget.get());
        state.ResumeTiming();
        for (int i = 0; i < state.range(0); ++i)
            box.AppendLine(LineOf(i));
        QApplication::processEvents();
        benchmark::DoNotOptimize(box.LineCount());
    }
    SetPerLine(state);
}

// Qt's own append for logs: a new block at the end, the oldest dropped past the limit.
void PlainTextAppend(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto widget = ShownBox();
        widget->setUndoRedoEnabled(false);
        widget->setMaximumBlockCount(CStatusBox::kDefaultLineLimit);
        state.ResumeTiming();
        for (int i = 0; i < state.range(0); ++i)
            widget->appendPlainText(LineOf(i));
        QApplication::processEvents();
        benchmark::DoNotOptimize(widget->blockCount());
    }
    SetPerLine(state);
}

// Reads the whole text, appends the line, sets the whole text: every line costs the box so far.
void WholeTextRewrite(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto widget = ShownBox();
        state.ResumeTiming();
        for (int i = 0; i < state.range(0); ++i)
            widget->setPlainText(widget->toPlainText() + LineOf(i) + QLatin1Char('\n'));
        QApplication::processEvents();
        benchmark::DoNotOptimize(widget->blockCount());
    }
    SetPerLine(state);
}

BENCHMARK(StatusBoxAppend)
    ->Arg(1250)
    ->Arg(2500)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(PlainTextAppend)
    ->Arg(1250)
    ->Arg(2500)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(WholeTextRewrite)
    ->Arg(250)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Complexity(benchmark::oNSquared);

// Keeps each run's real time per iteration by its full name, for the ratio at the end.
class TimesReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                times[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

void PrintRatio(const TimesReporter& r, const std::string& reference, const std::string& variant)
{
    const auto ref = r.times.find(reference);
    const auto var = r.times.find(variant);
    if (ref == r.times.end() || var == r.times.end() || var->second <= 0)
        return;
    std::printf("ratio %-24s / %-24s = %.3f (speed of the variant, reference = 1)\n",
                variant.c_str(), reference.c_str(), ref->second / var->second);
}

}  // namespace

int main(int argc, char** argv)
{
    // The box is measured without a screen: the same widget code, drawn off screen.
    qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen"));
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintRatio(reporter, "PlainTextAppend/10000", "StatusBoxAppend/10000");
    PrintRatio(reporter, "PlainTextAppend/20000", "StatusBoxAppend/20000");
    benchmark::Shutdown();
    return 0;
}
