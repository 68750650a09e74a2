// make_sim_drives <dir>: writes a directory of simulated drives for the demo and for manual runs
// (CVFLASH_SIMULATED_DRIVES=<dir>): three supported drives with different signatures and one
// drive whose controller family is unknown, which discovery must leave out.
#include "ata/controller_family.h"
#include "platform/simulated.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

using cvplatform::SimulatedBackend;
using cvplatform::SimulatedDrive;

namespace {

// One simulated drive to write: `device` is the n of its PHYSICALDRIVE<n> path, and `family` picks
// the controller identifier; the other fields are copied straight into the SimulatedDrive.
struct DemoDrive {
    int device;
    const char* family;  // "A", "B" or nullptr (unknown)
    const char* model;
    const char* serial;
    const char* revision;
    uint64_t sectors;
    uint32_t oemId;
    uint32_t customerId;
    const char* configId;
};

// The device numbers skip 1 and 4, so the written set has gaps. Entry 3 has no family and gets a
// controller identifier that matches neither supported one.
const DemoDrive DemoDrives[] = {
    {0, "A", "CV SIMULATED SSD 256GB", "CVS0A0000000000001", "CV10A100", 500118192, 1, 100,
     "CVA10001"},
    {2, "B", "CV SIMULATED SSD 512GB", "CVS0B0000000000002", "CV10B200", 1000215216, 2, 200,
     "CVB20002"},
    {3, nullptr, "OTHER VENDOR SSD 128GB", "OTH00000000000000003", "OT000001", 250069680, 9, 0,
     "OTHER003"},
    {5, "A", "CV SIMULATED SSD 1TB", "CVS0A0000000000005", "CV10A105", 2000409264, 1, 300,
     "CVA10005"},
};

}  // namespace

int main(int argc, char** argv)
{
    // An empty argument counts as missing. Usage errors exit with 2, and creation or file errors
    // exit with 1.
    if (argc != 2 || argv[1][0] == '\0') {
        std::fprintf(stderr,
                     "usage: %s <directory>\n"
                     "Writes simulated drives PHYSICALDRIVE<n> into <directory>; run cvflash "
                     "with CVFLASH_SIMULATED_DRIVES=<directory> to use them.\n",
                     argc > 0 ? argv[0] : "make_sim_drives");
        return 2;
    }
    const std::string dir = argv[1];
    // An existing directory is accepted, so the tool can be run again on the same directory.
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "make_sim_drives: cannot create %s: %s\n", dir.c_str(),
                     std::strerror(errno));
        return 1;
    }

    // Drives set on this backend go to files under `dir`. File errors do not stop the loop; they
    // are collected and checked once after every drive has been set.
    SimulatedBackend drives(dir);
    for (const DemoDrive& d : DemoDrives) {
        SimulatedDrive drive;
        drive.model = d.model;
        drive.serial = d.serial;
        drive.firmwareRevision = d.revision;
        drive.sectors = d.sectors;
        drive.oemId = d.oemId;
        drive.customerId = d.customerId;
        drive.configId = d.configId;
        // Only a null `family` means unknown. Any first letter other than 'A' selects family B.
        const uint8_t* family = d.family == nullptr  ? nullptr
                                : d.family[0] == 'A' ? ControllerFamilyA
                                                     : ControllerFamilyB;
        if (family != nullptr)
            std::memcpy(drive.controllerFamily.data(), family, drive.controllerFamily.size());
        else
            std::memcpy(drive.controllerFamily.data(), "OTHER-CONTROLLER", 16);
        drives.setDrive(d.device, drive);

        char path[64];
        drives.physicalDrivePath(d.device, path, sizeof path);
        // The printed package entry name is configId.oemId.customerId.vic; for device 2 that is
        // CVB20002.2.200.vic.
        if (family != nullptr)
            std::printf(
                "%s  family %s  model \"%s\"  serial %s  revision %s  OEM ID %u  Customer ID %u"
                "  CONFIG ID %s  (package entry %s.%u.%u.vic)\n",
                path, d.family, d.model, d.serial, d.revision, d.oemId, d.customerId, d.configId,
                d.configId, d.oemId, d.customerId);
        else
            std::printf(
                "%s  unknown controller family  model \"%s\"  (not supported: not listed)\n", path,
                d.model);
    }
    for (const std::string& e : drives.fileErrors())
        std::fprintf(stderr, "make_sim_drives: %s\n", e.c_str());
    // Exits with 1 if any drive file could not be written, after listing every error.
    if (!drives.fileErrors().empty()) return 1;
    std::printf(
        "An image whose first bytes are \"CVSIMFW:\" and 8 more names the revision a drive "
        "reports after the update; any other image gives its CRC-32 as eight hex digits.\n");
    return 0;
}
