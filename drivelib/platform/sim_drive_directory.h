// The files of simulated drives in a directory a user names: PHYSICALDRIVE<n> holds a drive's
// settings and the state the simulator changes, PHYSICALDRIVE<n>.image the image it is receiving.
// The small state file is rewritten whole (through a temporary file and a rename); the image is
// written chunk by chunk at its offset, so a 32 MiB download costs 1,024 small positioned writes.
#pragma once
#include "platform/sim_drive.h"

#include <optional>
#include <string>
#include <vector>

namespace cvplatform {

class SimDriveDirectory {
public:
    explicit SimDriveDirectory(std::string directory);

    // Drive n as its files left it, or nothing: no file (no drive), or a file that could not be
    // read, is larger than any of its kind can be, or does not parse (named in errors(), or the
    // drive would just seem missing).
    std::optional<SimDriveModel> load(int n);
    void saveState(int n, const SimulatedDrive& settings, const RuntimeState& runtime);
    // False (and the file named in errors()) when the bytes could not be written.
    bool saveImageChunk(int n, uint32_t offsetBytes, const uint8_t* data, size_t length);
    void removeImage(int n);
    // The bytes of drive n's image side file; empty when there is none.
    std::vector<uint8_t> readImage(int n) const;
    void removeDrive(int n);  // both files

    // The files that were skipped, or state that could not be written, one line each
    // ("<path>: <reason>").
    const std::vector<std::string>& errors() const { return errors_; }

private:
    std::string statePath(int n) const;
    std::string imagePath(int n) const;
    void noteError(const std::string& path, const std::string& why);

    std::string directory_;
    std::vector<std::string> errors_;
};

}  // namespace cvplatform
