// Loading a 32 MiB firmware package, plain and enciphered, against a yardstick of the same work
// done by OpenSSL's AES-128-CBC (AES-NI switched off, so both sides use table or vector code)
// and zlib's crc32 over the same bytes. After the timings it prints the ratio of our enciphered
// load to the yardstick (goal: at most 2) and the peak heap the load takes against the file size
// (goal: at most 2.2), measured by a counting allocator in this process. Nested composite lookups
// report their peak heap as counters.
#include "core/cv_exception.h"
#include "firmware/aes.h"
#include "firmware/crc32.h"
#include "firmware/package_key.h"
#include "firmware/package_manager.h"
#include "support/package_writer.h"

#include "heap_counter.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t PackageBytes = 32u << 20;

struct Fixture {
    std::string dir;
    std::string ffpPath;
    std::string dfpPath;
    std::vector<uint8_t> dfpBytes;

    Fixture()
    {
        char pattern[] = "/tmp/cvflash-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        dir = pattern;
        // One plain entry that fills the package to exactly 32 MiB.
        cvtest::PackageSpec description;
        cvtest::PackageEntrySpec entry;
        entry.name = "ABCD1234.5.7.vic";
        entry.data.resize(PackageBytes - cvtest::FfpHeaderSize - cvtest::FfpEntrySize);
        std::mt19937 rng(99);
        for (auto& b : entry.data) b = static_cast<uint8_t>(rng());
        description.entries.push_back(std::move(entry));
        const std::vector<uint8_t> plain = cvtest::buildPackage(description);
        dfpBytes = cvtest::encipherPackage(plain);
        ffpPath = dir + "/bench.FFP";
        dfpPath = dir + "/bench.FFP.dfp";
        if (plain.size() != PackageBytes || !cvtest::writeBytes(ffpPath, plain) ||
            !cvtest::writeBytes(dfpPath, dfpBytes)) {
            std::fprintf(stderr, "cannot write the benchmark packages\n");
            std::exit(1);
        }
    }
    ~Fixture()
    {
        std::remove(ffpPath.c_str());
        std::remove(dfpPath.c_str());
        rmdir(dir.c_str());
    }
};

Fixture* fixture = nullptr;

void loadOnce(const std::string& path)
{
    CV_Internal_PackageManager manager;
    try {
        manager.loadPackage(path.c_str());
    } catch (const CV_Exception& e) {
        std::fprintf(stderr, "load refused: %s\n", e.what());
        std::exit(1);
    }
}

void BM_LoadPlainPackage(benchmark::State& state)
{
    for (auto _ : state) loadOnce(fixture->ffpPath);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * PackageBytes);
}
BENCHMARK(BM_LoadPlainPackage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadEncipheredPackage(benchmark::State& state)
{
    for (auto _ : state) loadOnce(fixture->dfpPath);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * PackageBytes);
}
BENCHMARK(BM_LoadEncipheredPackage)->Unit(benchmark::kMillisecond)->UseRealTime();

// The yardstick: OpenSSL AES-128-CBC decryption of the whole blocks plus zlib's crc32.
void BM_OpensslAesPlusZlibCrc(benchmark::State& state)
{
    std::vector<uint8_t> work(fixture->dfpBytes.size());
    for (auto _ : state) {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, packageKey, packageIv);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        int n = 0;
        EVP_DecryptUpdate(ctx, work.data(), &n, fixture->dfpBytes.data(),
                          static_cast<int>(work.size()));
        EVP_CIPHER_CTX_free(ctx);
        const uLong c =
            ::crc32(::crc32(0L, Z_NULL, 0), work.data() + 8, static_cast<uInt>(work.size() - 8));
        benchmark::DoNotOptimize(c);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * PackageBytes);
}
BENCHMARK(BM_OpensslAesPlusZlibCrc)->Unit(benchmark::kMillisecond)->UseRealTime();

// The parts, for reading the figures above.
void BM_OwnAesCbc(benchmark::State& state)
{
    std::vector<uint8_t> work = fixture->dfpBytes;
    for (auto _ : state) {
        aesDecryptCbc(work.data(), static_cast<uint32_t>(work.size()));
        benchmark::DoNotOptimize(work.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * PackageBytes);
}
BENCHMARK(BM_OwnAesCbc)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OwnCrc32(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(
            crc32(fixture->dfpBytes.data(), static_cast<uint32_t>(fixture->dfpBytes.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * PackageBytes);
}
BENCHMARK(BM_OwnCrc32)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ZlibCrc32(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(
            ::crc32(0L, fixture->dfpBytes.data(), static_cast<uInt>(fixture->dfpBytes.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * PackageBytes);
}
BENCHMARK(BM_ZlibCrc32)->Unit(benchmark::kMillisecond)->UseRealTime();

// Looking up a composite entry of exactly 32 MiB (the most a download can send) whose image sits
// `depth` composite entries deep: c0 -> c1 -> ... -> the plain body. Counters: the peak heap the
// lookup takes beyond the loaded package, in MiB and against the entry's length (goal <= 1.1).
constexpr uint32_t CompositeBytes = 32u << 20;

void BM_LookupNestedComposite(benchmark::State& state)
{
    const int depth = static_cast<int>(state.range(0));
    CV_Internal_PackageManager manager;
    {
        cvtest::PackageSpec description;
        for (int i = 0; i < depth; ++i) {
            cvtest::PackageEntrySpec e;
            e.name = "c" + std::to_string(i);
            e.composite = true;
            e.head.assign(512, static_cast<uint8_t>('A' + i));
            e.bodyName = i + 1 < depth ? "c" + std::to_string(i + 1) : "body";
            description.entries.push_back(std::move(e));
        }
        cvtest::PackageEntrySpec body;
        body.name = "body";
        body.data.resize(CompositeBytes - 512u * static_cast<uint32_t>(depth));
        std::mt19937 rng(7);
        for (auto& b : body.data) b = static_cast<uint8_t>(rng());
        description.entries.push_back(std::move(body));
        std::vector<uint8_t> image = cvtest::buildPackage(description);
        try {
            manager.loadPackageImage("lookup.FFP", image.data(),
                                     static_cast<uint32_t>(image.size()));
        } catch (const CV_Exception& e) {
            state.SkipWithError(e.what());
            return;
        }
    }
    size_t peak = 0;
    for (auto _ : state) {
        const size_t before = heapcount::startPeak();
        uint8_t* data = nullptr;
        uint32_t length = 0;
        const uint32_t result = manager.GetFileEntryByName("c0", &data, &length);
        const size_t used = heapcount::peakBytes() - before;
        delete[] data;
        if (result != 0 || length != CompositeBytes) {
            state.SkipWithError("the composite entry was not assembled");
            return;
        }
        if (used > peak) peak = used;
    }
    state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1 << 20);
    state.counters["peak_heap_per_length"] = static_cast<double>(peak) / CompositeBytes;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * CompositeBytes);
}
BENCHMARK(BM_LookupNestedComposite)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Remembers each benchmark's real time per iteration, for the summary.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration) continue;
            const std::string name = run.benchmark_name();
            const std::string base = name.substr(0, name.find('/'));
            realTime[base] = run.GetAdjustedRealTime();
            cpuTime[base] = run.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> realTime;
    std::map<std::string, double> cpuTime;
};

double peakRatio(const std::string& path)
{
    const size_t before = heapcount::startPeak();
    loadOnce(path);
    return static_cast<double>(heapcount::peakBytes() - before) / static_cast<double>(PackageBytes);
}

}  // namespace

int main(int argc, char** argv)
{
    // Switch AES-NI (and carry-less multiply) off for OpenSSL. libcrypto reads the variable in its
    // load-time constructor, before main, so the process starts itself again with it set.
    const char* mask = "~0x200000200000000";
    const char* current = std::getenv("OPENSSL_ia32cap");
    if (current == nullptr || std::strcmp(current, mask) != 0) {
        setenv("OPENSSL_ia32cap", mask, 1);
        execv("/proc/self/exe", argv);
        std::perror("execv");
        return 1;
    }

    Fixture data;
    fixture = &data;

    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n");
    for (const auto* times : {&reporter.realTime, &reporter.cpuTime}) {
        const auto& t = *times;
        const char* kind = times == &reporter.realTime ? "real" : "cpu";
        auto has = [&t](const char* name) { return t.count(name) != 0; };
        if (has("BM_LoadEncipheredPackage") && has("BM_OpensslAesPlusZlibCrc"))
            std::printf("%s time: enciphered load / (OpenSSL AES-128-CBC without AES-NI + zlib "
                        "crc32): %.2f "
                        "(goal <= 2)\n",
                        kind, t.at("BM_LoadEncipheredPackage") / t.at("BM_OpensslAesPlusZlibCrc"));
        if (has("BM_LoadPlainPackage") && has("BM_ZlibCrc32"))
            std::printf("%s time: plain load / zlib crc32: %.2f\n", kind,
                        t.at("BM_LoadPlainPackage") / t.at("BM_ZlibCrc32"));
    }
    std::printf("peak heap of a plain load / file size: %.3f (goal <= 2.2)\n",
                peakRatio(data.ffpPath));
    std::printf("peak heap of an enciphered load / file size: %.3f (goal <= 2.2)\n",
                peakRatio(data.dfpPath));
    benchmark::Shutdown();
    return 0;
}
