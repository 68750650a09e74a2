// Test helpers for code that talks to drives: a simulated backend installed in process for the
// life of one test (the previous backend and the diagnostics byte are restored afterwards), and
// ready-made simulated drives with a supported or unknown controller.
#pragma once
#include "ata/controller_family.h"
#include "core/diagnostics.h"
#include "platform/platform.h"
#include "platform/simulated.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace cvtest {

class SimulatedBackendScope {
public:
    SimulatedBackendScope() : savedFlags_(diagnosticsFlags)
    {
        // Make sure there is a process backend to give back afterwards.
        (void)cvplatform::activeBackend();
        auto backend = std::make_unique<cvplatform::SimulatedBackend>();
        sim_ = backend.get();
        previous_ = cvplatform::installBackend(std::move(backend));
        diagnosticsFlags = 0;
    }
    ~SimulatedBackendScope()
    {
        diagnosticsFlags = savedFlags_;
        cvplatform::installBackend(std::move(previous_));
    }
    SimulatedBackendScope(const SimulatedBackendScope&) = delete;
    SimulatedBackendScope& operator=(const SimulatedBackendScope&) = delete;

    cvplatform::SimulatedBackend& sim() { return *sim_; }

private:
    unsigned char savedFlags_;
    cvplatform::SimulatedBackend* sim_ = nullptr;
    std::unique_ptr<cvplatform::Backend> previous_;
};

// A drive whose controller answers with one of the two supported family identifiers.
inline cvplatform::SimulatedDrive supportedDrive(bool secondFamily = false)
{
    cvplatform::SimulatedDrive drive;
    const uint8_t* family = secondFamily ? controllerFamilyB : controllerFamilyA;
    std::copy(family, family + 16, drive.controllerFamily.begin());
    return drive;
}

// A drive that answers the diagnostic query with an all-zero (unknown) controller family.
inline cvplatform::SimulatedDrive unsupportedDrive()
{
    cvplatform::SimulatedDrive drive;
    drive.controllerFamily.fill(0);
    return drive;
}

// The path the simulated backend gives device n.
inline std::string simulatedDrivePath(int n)
{
    return "\\\\.\\PHYSICALDRIVE" + std::to_string(n);
}

// A stop request that arrives on the virtual clock: it answers true from the moment the clock
// shows `atMs` or the drives have been sent `afterCommands` commands, and keeps answering true.
// It notes what the clock showed and how many commands had been sent when it first answered, so
// that a test can tell whether anything was sent or waited after the stop.
struct VirtualStop {
    cvplatform::SimulatedBackend* sim = nullptr;
    uint64_t atMs = UINT64_MAX;
    size_t afterCommands = SIZE_MAX;

    bool stopped = false;
    uint64_t clockAtStop = 0;
    size_t commandsAtStop = 0;

    static bool check(void* context)
    {
        auto* self = static_cast<VirtualStop*>(context);
        if (self->stopped)
            return true;
        const uint64_t clock = self->sim->virtualTimeMs();
        const size_t commands = self->sim->commands().size();
        if (clock < self->atMs && commands < self->afterCommands)
            return false;
        self->stopped = true;
        self->clockAtStop = clock;
        self->commandsAtStop = commands;
        return true;
    }
};

}  // namespace cvtest
