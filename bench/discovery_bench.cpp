// CPU cost of one drive scan: 32 simulated devices, 15 of them supported, the others answering the
// diagnostic query with an unknown controller family. Pauses run on the virtual clock, so the
// figure is the library's own work per scan (goal: under 20 ms).
#include "discovery/discovery.h"

#include "support/sim_fixture.h"

#include "stdout_silenced.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <memory>

namespace {

void BM_DiscoverDrives32Devices15Supported(benchmark::State& state)
{
    cvtest::SimulatedBackendScope scope;
    for (int n = 0; n < MaxDeviceNumbers; ++n)
        scope.sim().setDrive(n, n % 2 == 0 && n < 30 ? cvtest::supportedDrive(n % 4 == 0)
                                                     : cvtest::unsupportedDrive());
    auto list = std::make_unique<CV_DriveDiscoveryList>();
    int kept = 0;
    {
        StdoutSilenced quiet;
        for (auto _ : state) {
            scope.sim().clearEvents();
            discoverDrives(list.get());
            kept = list->Count;
            benchmark::DoNotOptimize(list.get());
        }
    }
    state.counters["drives"] = kept;
    if (kept != MaxDiscoveredDrives) state.SkipWithError("expected 15 supported drives");
}
BENCHMARK(BM_DiscoverDrives32Devices15Supported)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
