// The text of a simulated drive's file PHYSICALDRIVE<n>: "key = value" lines (documented in the
// README). One table of keys serves reading and writing, so whatever is written reads back.
#pragma once
#include "platform/sim_drive.h"
#include "platform/simulated.h"

#include <string>

namespace cvplatform {
namespace drivefile {

// Reads a drive file into `drive` (starting from the defaults) and, when `runtime` is not null,
// the simulator's own state lines into it. On failure neither is touched and `error` names the
// line: "line <n>: <reason>".
bool parse(const std::string& text, SimulatedDrive& drive, RuntimeState* runtime,
           std::string& error);

// Every setting of `drive`, one line each.
std::string format(const SimulatedDrive& drive);

// The settings followed by the simulator's own state: the file as the simulator keeps it.
std::string formatWithState(const SimulatedDrive& drive, const RuntimeState& runtime);

}  // namespace drivefile
}  // namespace cvplatform
