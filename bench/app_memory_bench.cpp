// What the application keeps in memory when it updates simulated drives: three updates of three
// file-backed drives with a 32 MiB image through CV_UpdateFlashware, on the backend that
// CVFLASH_SIMULATED_DRIVES makes, as the update worker does it. Reports the heap still held after
// the first and after the last round (it must not grow with every update), the peak heap and the
// resident set.
#include "ata/controller_family.h"
#include "ata/download.h"
#include "firmware/update.h"
#include "platform/platform.h"
#include "platform/simulated.h"
#include "support/package_writer.h"

#include "heap_counter.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include <unistd.h>

// --- The benchmark ------------------------------------------------------------------------------

namespace {

constexpr size_t ImageSize = size_t{MaxDownloadSectors} * 512;  // 32 MiB, the largest image
constexpr int Devices[] = {0, 2, 5};
constexpr int Rounds = 3;
constexpr double MiB = 1024.0 * 1024.0;

// A "VmRSS:"-style line of /proc/self/status, in bytes (0 when it cannot be read).
size_t statusBytes(const char* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t keyLength = std::strlen(key);
    while (std::getline(in, line)) {
        if (line.compare(0, keyLength, key) == 0)
            return std::strtoull(line.c_str() + keyLength, nullptr, 10) * 1024;
    }
    return 0;
}

void BM_AppThreeUpdatesOfThreeSimulatedDrives(benchmark::State& state)
{
    namespace fs = std::filesystem;
    const fs::path dir =
        fs::temp_directory_path() / ("cvflash-app-memory-bench-" + std::to_string(::getpid()));
    std::error_code ignored;
    fs::create_directories(dir, ignored);
    {
        cvplatform::SimulatedBackend writer(dir.string());
        cvplatform::SimulatedDrive drive;
        std::memcpy(drive.controllerFamily.data(), ControllerFamilyA, sizeof ControllerFamilyA);
        for (int n : Devices) writer.setDrive(n, drive);
    }
    std::vector<uint8_t> image(ImageSize);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
    std::memcpy(image.data(), "CVSIMFW:MEMORY01", 16);
    const std::string path = (dir / "image.vic").string();
    const bool written = cvtest::writeBytes(path, image);
    image.clear();
    image.shrink_to_fit();

    // The backend the application gets: made from the environment on first use. Memory does not
    // depend on the clock; the virtual one spares the nine ten-second waits before the resets.
    setenv("CVFLASH_SIMULATED_DRIVES", dir.c_str(), 1);
    setenv("CVFLASH_SIMULATED_CLOCK", "virtual", 1);
    cvplatform::Backend& backend = cvplatform::activeBackend();

    std::vector<DriveRecord> records(sizeof Devices / sizeof Devices[0]);
    for (size_t i = 0; i < records.size(); ++i) {
        std::memset(&records[i], 0, sizeof records[i]);
        backend.physicalDrivePath(Devices[i], records[i].DriveLabel, sizeof records[i].DriveLabel);
        std::snprintf(records[i].ConfigID, sizeof records[i].ConfigID, "%s", "CFG00001");
    }

    size_t retainedFirst = 0;
    size_t retainedLast = 0;
    size_t peak = 0;
    size_t rssBefore = 0;
    size_t rssAfter = 0;
    for (auto _ : state) {
        if (!written) {
            state.SkipWithError("cannot write the image file");
            break;
        }
        rssBefore = statusBytes("VmRSS:");
        const size_t before = heapcount::startPeak();
        for (int round = 0; round < Rounds; ++round) {
            for (const DriveRecord& record : records) {
                char* message = nullptr;
                const uint32_t code = CV_UpdateFlashware(record, &message, path.c_str());
                if (code != 0) state.SkipWithError(message != nullptr ? message : "update failed");
                delete[] message;
            }
            const size_t held = heapcount::liveBytes() - before;
            if (round == 0) retainedFirst = held;
            retainedLast = held;
        }
        peak = heapcount::peakBytes() - before;
        rssAfter = statusBytes("VmRSS:");
    }
    state.counters["held_after_round1_MiB"] = static_cast<double>(retainedFirst) / MiB;
    state.counters["held_after_round3_MiB"] = static_cast<double>(retainedLast) / MiB;
    state.counters["peak_heap_MiB"] = static_cast<double>(peak) / MiB;
    state.counters["rss_before_MiB"] = static_cast<double>(rssBefore) / MiB;
    state.counters["rss_after_MiB"] = static_cast<double>(rssAfter) / MiB;
    state.counters["peak_rss_MiB"] = static_cast<double>(statusBytes("VmHWM:")) / MiB;

    fs::remove_all(dir, ignored);
}

}  // namespace

// One run: the measure is what nine updates leave behind in one process, like one session of
// the application.
BENCHMARK(BM_AppThreeUpdatesOfThreeSimulatedDrives)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
BENCHMARK_MAIN();
