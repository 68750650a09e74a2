// GUI-thread cost of showing a completed scan of 15 drives: the completion slot (new drive items,
// idle state, table rebuilt) and then everything the event loop does for it before it is idle
// again (old rows deleted, layout, painting). Goal: the window never stalls for 50 ms or more, so
// max_ms (slowest round, slot and event loop together) matters as much as the mean.
//
// Two cases: a later scan, which replaces the 15 rows of the previous one, and the first scan,
// which fills an empty table that has no style sheet yet.
#include "mainwindow.h"

#include "support/sim_fixture.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTableWidget>

#include "stdout_silenced.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

// Reaches the window's scan completion the way the scan thread's queued call does.
class DriveTableBench {
public:
    static QTableWidget* table(MainWindow& window)
    {
        return window.findChild<QTableWidget*>(QStringLiteral("tableWidget"));
    }

    // Puts the window back into the scanning state, waiting for the scan that last completed, so
    // that its list is delivered again.
    static void expectLastScanAgain(MainWindow& window)
    {
        window.setScanning(true);
        window.activeScan = window.thrEnumDrives.completedGeneration();
    }
    // The table as it is before the first scan completes: no rows, no style sheet. The items
    // still name the removed rows' widgets, but the completion only discards them.
    static void emptyTable(MainWindow& window)
    {
        table(window)->setRowCount(0);
        table(window)->setStyleSheet(QString());
    }
    Q_NEVER_INLINE static void deliverCompletion(MainWindow& window)
    {
        window._thrEnumDrives_EnumerateComplete(&window.thrEnumDrives.driveList);
    }
};

namespace {

// Runs the event loop until it has nothing left to do (deferred deletes, posted layout and paint
// requests, zero-time timers), with a cap in case something keeps posting.
void settle()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    for (int pass = 0; pass < 50; ++pass) {
        if (!dispatcher->processEvents(QEventLoop::AllEvents)) break;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// What the event loop does for the completion alone (a separate function, so that a profiler can
// tell it from the settling before each round).
Q_NEVER_INLINE void settleAfterCompletion() { settle(); }

// state.range(0): 0 for a later scan, 1 for the first scan.
void BM_ScanCompletion15Drives(benchmark::State& state)
{
    const bool firstScan = state.range(0) != 0;
    cvtest::SimulatedBackendScope scope;
    for (int n = 0; n < MaxDiscoveredDrives; ++n) {
        cvplatform::SimulatedDrive drive = cvtest::supportedDrive(n % 2 == 1);
        drive.model = "CV BENCH SSD " + std::to_string(n);
        drive.serial = "BENCH" + std::to_string(100000 + n);
        drive.oemId = static_cast<uint32_t>(n);
        scope.sim().setDrive(n, drive);
    }

    // The window's constructor starts the first (real, simulated) scan; wait until it is shown.
    std::unique_ptr<MainWindow> window;
    {
        StdoutSilenced quiet;
        window = std::make_unique<MainWindow>();
        window->show();
        auto* rescan = window->findChild<QPushButton*>(QStringLiteral("btnRescanForDrives"));
        QElapsedTimer waited;
        waited.start();
        while ((rescan->text() != QStringLiteral("Rescan For Drives") ||
                DriveTableBench::table(*window)->rowCount() != MaxDiscoveredDrives) &&
               waited.elapsed() < 30000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    if (DriveTableBench::table(*window)->rowCount() != MaxDiscoveredDrives) {
        state.SkipWithError("the first scan did not show 15 drives");
        return;
    }
    settle();

    double slotTotal = 0;
    double slotMax = 0;
    double max = 0;
    for (auto _ : state) {
        state.PauseTiming();
        DriveTableBench::expectLastScanAgain(*window);
        if (firstScan) DriveTableBench::emptyTable(*window);
        settle();
        state.ResumeTiming();

        QElapsedTimer timer;
        timer.start();
        DriveTableBench::deliverCompletion(*window);
        const double slot = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        settleAfterCompletion();
        const double total = static_cast<double>(timer.nsecsElapsed()) / 1e6;

        slotTotal += slot;
        slotMax = std::max(slotMax, slot);
        max = std::max(max, total);
    }
    state.counters["rows"] = DriveTableBench::table(*window)->rowCount();
    state.counters["slot_ms"] = benchmark::Counter(slotTotal, benchmark::Counter::kAvgIterations);
    state.counters["slot_max_ms"] = slotMax;
    state.counters["max_ms"] = max;
    window.reset();
    settle();
}
BENCHMARK(BM_ScanCompletion15Drives)
    ->ArgName("first")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    // No display: the window draws into memory, as it does in the application tests.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Only the program name reaches the application: a lone "-brand" would change the window.
    int appArgc = 1;
    QApplication app(appArgc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
