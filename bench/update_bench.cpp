// CV_UpdateFlashware of a 32 MiB image onto a simulated drive on the virtual clock: the CPU time
// of the whole road (file read, padded copy, 1,024 chunks, reset) and the peak heap it needs.
#include "ata/controller_family.h"
#include "ata/download.h"
#include "firmware/update.h"
#include "platform/simulated.h"
#include "support/package_writer.h"

#include "heap_counter.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <unistd.h>

// --- The benchmark ------------------------------------------------------------------------------

namespace {

constexpr size_t ImageSize = size_t{MaxDownloadSectors} * 512;  // 32 MiB, the largest image

class Setup {
public:
    Setup()
    {
        auto backend = std::make_unique<cvplatform::SimulatedBackend>();
        sim = backend.get();
        previous_ = cvplatform::installBackend(std::move(backend));
        cvplatform::SimulatedDrive drive;
        std::memcpy(drive.controllerFamily.data(), ControllerFamilyA, sizeof ControllerFamilyA);
        sim->setDrive(0, drive);

        std::memset(&record, 0, sizeof record);
        sim->physicalDrivePath(0, record.DriveLabel, sizeof record.DriveLabel);
        std::snprintf(record.ConfigID, sizeof record.ConfigID, "%s", drive.configId.c_str());

        std::vector<uint8_t> image(ImageSize);
        for (size_t i = 0; i < image.size(); ++i)
            image[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
        std::memcpy(image.data(), "CVSIMFW:BENCH001", 16);
        path = (std::filesystem::temp_directory_path() /
                ("cvflash-update-bench-" + std::to_string(::getpid()) + ".vic"))
                   .string();
        ok = cvtest::writeBytes(path, image);
    }
    ~Setup()
    {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        cvplatform::installBackend(std::move(previous_));
    }

    cvplatform::SimulatedBackend* sim = nullptr;
    DriveRecord record{};
    std::string path;
    bool ok = false;

private:
    std::unique_ptr<cvplatform::Backend> previous_;
};

void BM_UpdateFlashware32MiB(benchmark::State& state)
{
    Setup setup;
    if (!setup.ok) {
        state.SkipWithError("cannot write the image file");
        return;
    }
    // The first update also grows the simulated drive's own store for the received image (its
    // stand-in for flash); it is measured apart from the steady state.
    size_t coldPeak = 0;
    {
        const size_t before = heapcount::startPeak();
        char* message = nullptr;
        CV_UpdateFlashware(setup.record, &message, setup.path.c_str());
        delete[] message;
        coldPeak = heapcount::peakBytes() - before;
    }
    size_t worstPeak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        setup.sim->clearEvents();  // the command log would otherwise grow across iterations
        state.ResumeTiming();
        const size_t before = heapcount::startPeak();
        char* message = nullptr;
        const uint32_t code = CV_UpdateFlashware(setup.record, &message, setup.path.c_str());
        const size_t peak = heapcount::peakBytes() - before;
        if (peak > worstPeak) worstPeak = peak;
        if (code != 0) {
            state.SkipWithError(message != nullptr ? message : "update failed");
            delete[] message;
            break;
        }
        delete[] message;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ImageSize));
    state.counters["peak_heap_MiB"] = static_cast<double>(worstPeak) / (1024.0 * 1024.0);
    state.counters["peak_per_image"] = static_cast<double>(worstPeak) / ImageSize;
    state.counters["cold_peak_per_image"] = static_cast<double>(coldPeak) / ImageSize;
}

// The download alone, from an image already in memory: the padded copy, the command records and
// the pass-through blocks.
void BM_DownloadMicroCode32MiB(benchmark::State& state)
{
    Setup setup;
    std::vector<uint8_t> image(ImageSize, 0x5A);
    std::memcpy(image.data(), "CVSIMFW:BENCH002", 16);
    CV_SATA sata(setup.record.DriveLabel);
    Feature3_DownloadMicroCode(&sata, image.data(), static_cast<uint32_t>(image.size()));
    size_t worstPeak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        setup.sim->clearEvents();  // the command log would otherwise grow across iterations
        state.ResumeTiming();
        const size_t before = heapcount::startPeak();
        const uint32_t code =
            Feature3_DownloadMicroCode(&sata, image.data(), static_cast<uint32_t>(image.size()));
        const size_t peak = heapcount::peakBytes() - before;
        if (peak > worstPeak) worstPeak = peak;
        if (code != 0) {
            state.SkipWithError("download failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ImageSize));
    state.counters["peak_heap_MiB"] = static_cast<double>(worstPeak) / (1024.0 * 1024.0);
    state.counters["peak_per_image"] = static_cast<double>(worstPeak) / ImageSize;
}

}  // namespace

BENCHMARK(BM_UpdateFlashware32MiB)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_DownloadMicroCode32MiB)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK_MAIN();
