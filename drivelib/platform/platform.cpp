// The process-wide backend: chosen once, at first use, from the environment; replaceable by tests.
#include "platform/platform.h"

#include "platform/linux_sgio.h"
#include "platform/simulated.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace cvplatform {
namespace {

// Neither is ever destroyed: a worker thread may still be sending a command when the process
// exits (the "Exit" button ends it at once), and must not find its backend torn down by the
// static destructors. The objects stay reachable, so leak checkers do not report them.
std::mutex& backendMutex()
{
    static std::mutex* const mutex = new std::mutex;
    return *mutex;
}
std::unique_ptr<Backend>& ownedBackend()  // guarded by backendMutex()
{
    static std::unique_ptr<Backend>* const owned = new std::unique_ptr<Backend>;
    return *owned;
}
std::atomic<Backend*> currentBackend{nullptr};  // what activeBackend hands out

// The calling thread's stop check (StopCheckScope).
thread_local StopCheck threadStopCheck = nullptr;
thread_local void* threadStopContext = nullptr;

// Simulated drives pause in real time, so that the program on them looks and feels as it does on
// real drives, unless CVFLASH_SIMULATED_CLOCK asks for the virtual clock (programs that run the
// application on simulated drives as part of a test).
bool simulatedPausesInRealTime()
{
    const char* clock = std::getenv("CVFLASH_SIMULATED_CLOCK");
    if (clock == nullptr || clock[0] == '\0' || std::strcmp(clock, "real") == 0) return true;
    if (std::strcmp(clock, "virtual") == 0) return false;
    std::fprintf(stderr,
                 "simulated drives: CVFLASH_SIMULATED_CLOCK=%s is neither \"real\" nor "
                 "\"virtual\"; pausing in real time\n",
                 clock);
    return true;
}

std::unique_ptr<Backend> makeDefaultBackend()
{
    const char* directory = std::getenv("CVFLASH_SIMULATED_DRIVES");
    if (directory != nullptr && directory[0] != '\0') {
        auto simulated = std::make_unique<SimulatedBackend>(directory);
        simulated->setKeepLog(false);  // the log is for tests; here it would only grow
        // A drive file that does not parse is left out; say so, or the drive just seems missing.
        for (const std::string& line : simulated->fileErrors())
            std::fprintf(stderr, "simulated drives: %s\n", line.c_str());
        simulated->setRealTimePauses(simulatedPausesInRealTime());
        return simulated;
    }
    return std::make_unique<LinuxSgioBackend>();
}

}  // namespace

StopCheckScope::StopCheckScope(StopCheck check, void* context)
    : previousCheck_(threadStopCheck), previousContext_(threadStopContext)
{
    threadStopCheck = check;
    threadStopContext = context;
}

StopCheckScope::~StopCheckScope()
{
    threadStopCheck = previousCheck_;
    threadStopContext = previousContext_;
}

bool stopRequested() { return threadStopCheck != nullptr && threadStopCheck(threadStopContext); }

bool waitInSlices(uint32_t milliseconds, const std::function<void(uint32_t)>& wait)
{
    if (threadStopCheck == nullptr) {
        // Nothing can ask this thread to stop: one wait, as long as asked.
        if (milliseconds > 0) wait(milliseconds);
        return false;
    }
    uint32_t remaining = milliseconds;
    while (remaining > 0) {
        if (stopRequested()) return true;
        const uint32_t slice = remaining < PauseSliceMs ? remaining : PauseSliceMs;
        wait(slice);
        remaining -= slice;
    }
    return stopRequested();
}

Backend& activeBackend()
{
    Backend* backend = currentBackend.load(std::memory_order_acquire);
    if (backend != nullptr) return *backend;
    std::lock_guard<std::mutex> lock(backendMutex());
    backend = currentBackend.load(std::memory_order_relaxed);
    if (backend == nullptr) {
        ownedBackend() = makeDefaultBackend();
        backend = ownedBackend().get();
        currentBackend.store(backend, std::memory_order_release);
    }
    return *backend;
}

std::unique_ptr<Backend> installBackend(std::unique_ptr<Backend> backend)
{
    std::lock_guard<std::mutex> lock(backendMutex());
    std::unique_ptr<Backend> previous = std::move(ownedBackend());
    ownedBackend() = std::move(backend);
    // A null backend puts the choice back to first use.
    currentBackend.store(ownedBackend().get(), std::memory_order_release);
    return previous;
}

}  // namespace cvplatform
