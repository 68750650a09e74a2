// Test helpers for code that talks to drives: a backend installed in process for the life of one
// test or fixture (the previous backend and the diagnostics byte are restored afterwards), most
// often a simulated one, and ready-made simulated drives with a supported or unknown controller.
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
#include <vector>

namespace cvtest {

// Installs `backend` (any kind; nullptr leaves the choice to the next use again) with the
// diagnostics byte at 0; both are put back as they were when the scope ends.
class BackendScope {
public:
    explicit BackendScope(std::unique_ptr<cvplatform::Backend> backend)
        : savedFlags_(diagnosticsFlags), installed_(backend.get())
    {
        // Make sure there is a process backend to give back afterwards.
        (void)cvplatform::activeBackend();
        previous_ = cvplatform::installBackend(std::move(backend));
        diagnosticsFlags = 0;
    }
    ~BackendScope()
    {
        diagnosticsFlags = savedFlags_;
        cvplatform::installBackend(std::move(previous_));
    }
    BackendScope(const BackendScope&) = delete;
    BackendScope& operator=(const BackendScope&) = delete;

protected:
    cvplatform::Backend* installed() const { return installed_; }

private:
    unsigned char savedFlags_;
    cvplatform::Backend* installed_;
    std::unique_ptr<cvplatform::Backend> previous_;
};

// A fresh simulated backend (no drives, virtual clock) for the life of the scope.
class SimulatedBackendScope : public BackendScope {
public:
    SimulatedBackendScope() : BackendScope(std::make_unique<cvplatform::SimulatedBackend>()) {}

    cvplatform::SimulatedBackend& sim()
    {
        return *static_cast<cvplatform::SimulatedBackend*>(installed());
    }
};

// A drive whose controller answers with one of the two supported family identifiers.
inline cvplatform::SimulatedDrive supportedDrive(bool secondFamily = false)
{
    cvplatform::SimulatedDrive drive;
    const uint8_t* family = secondFamily ? ControllerFamilyB : ControllerFamilyA;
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

// One event of the simulated log as a letter: W = SCT command write (log 0xE0), S = SCT status
// read (log 0xE0), D = SCT data read (log 0xE1), I = IDENTIFY, P = a 1,000 ms pause, ? = anything
// else.
inline char trafficLetter(const cvplatform::SimEvent& e)
{
    using cvplatform::Direction;
    if (e.kind == cvplatform::SimEvent::Kind::Pause) return e.pauseMs == 1000 ? 'P' : '?';
    const auto& r = e.command.registers;
    const bool smart = r.command == 0xB0 && r.lbaMid == 0x4F && r.lbaHigh == 0xC2 &&
                       r.sectorCount == 1 && e.command.length == 512 &&
                       e.command.timeoutSeconds == 5;
    if (smart && r.feature == 0xD6 && r.lbaLow == 0xE0 && e.command.direction == Direction::Out)
        return 'W';
    if (smart && r.feature == 0xD5 && r.lbaLow == 0xE0 && e.command.direction == Direction::In)
        return 'S';
    if (smart && r.feature == 0xD5 && r.lbaLow == 0xE1 && e.command.direction == Direction::In)
        return 'D';
    if (r.command == 0xEC && e.command.direction == Direction::In) return 'I';
    return '?';
}

// The traffic of a query or scan as letters, one per event.
inline std::string traffic(const std::vector<cvplatform::SimEvent>& events)
{
    std::string out;
    for (const cvplatform::SimEvent& e : events) out += trafficLetter(e);
    return out;
}

// The path the simulated backend gives device n.
inline std::string simulatedDrivePath(int n) { return "\\\\.\\PHYSICALDRIVE" + std::to_string(n); }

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
        if (self->stopped) return true;
        const uint64_t clock = self->sim->virtualTimeMs();
        const size_t commands = self->sim->commands().size();
        if (clock < self->atMs && commands < self->afterCommands) return false;
        self->stopped = true;
        self->clockAtStop = clock;
        self->commandsAtStop = commands;
        return true;
    }
};

}  // namespace cvtest
