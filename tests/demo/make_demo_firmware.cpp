// Writes firmware files that fit a directory of simulated drives, so the demo can run a whole
// update: an image file, a package with an image for every drive, the same kind of package
// enciphered (read through a .FFP.dfp path), and a package that lacks the last drive's image.
// Each kind carries its own revision, so a rescan shows which file a drive was updated from.
//
//   make_demo_firmware <simulated drive directory> <output directory>
#include "platform/simulated.h"
#include "support/package_writer.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using cvplatform::SimulatedBackend;
using cvplatform::SimulatedDrive;

namespace {

// An image the simulated drive accepts: after DEVICE RESET it reports `revision`.
std::vector<uint8_t> demoImage(const std::string& revision)
{
    std::vector<uint8_t> image(96 * 1024);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 31 + 7);
    const std::string head = "CVSIMFW:" + revision;
    std::memcpy(image.data(), head.data(), head.size());
    return image;
}

std::string imageName(const SimulatedDrive& d)
{
    char name[256];
    std::snprintf(name, sizeof name, "%s.%d.%d.vic", d.configId.c_str(), int32_t(d.oemId),
                  int32_t(d.customerId));
    return name;
}

std::vector<uint8_t> package(const std::vector<SimulatedDrive>& drives, size_t count,
                             const std::string& revision)
{
    cvtest::PackageSpec description;
    for (size_t i = 0; i < count && i < drives.size(); ++i) {
        cvtest::PackageEntrySpec entry;
        entry.name = imageName(drives[i]);
        entry.data = demoImage(revision);
        description.entries.push_back(entry);
    }
    return cvtest::buildPackage(description);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <simulated drive directory> <output directory>\n", argv[0]);
        return 2;
    }
    const std::string driveDir = argv[1];
    const std::string outDir = argv[2];

    std::vector<SimulatedDrive> drives;
    for (int n = 0; n < 32; ++n) {
        std::ifstream in(driveDir + "/PHYSICALDRIVE" + std::to_string(n));
        if (!in) continue;
        std::stringstream text;
        text << in.rdbuf();
        SimulatedDrive drive;
        std::string error;
        if (!SimulatedBackend::parseDriveFile(text.str(), drive, error)) {
            std::fprintf(stderr, "PHYSICALDRIVE%d skipped: %s\n", n, error.c_str());
            continue;
        }
        drives.push_back(drive);
    }
    if (drives.empty()) {
        std::fprintf(stderr, "no simulated drives in %s\n", driveDir.c_str());
        return 1;
    }

    struct Output {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const Output outputs[] = {
        {"demo.vic", demoImage("DEMOVIC2")},
        {"demo.FFP", package(drives, drives.size(), "DEMOPKG3")},
        {"demo.FFP.dfp", cvtest::encipherPackage(package(drives, drives.size(), "DEMODFP4"))},
        {"partial.FFP", package(drives, drives.size() - 1, "DEMOPRT5")},
    };
    for (const Output& o : outputs) {
        const std::string path = outDir + "/" + o.name;
        if (!cvtest::writeBytes(path, o.bytes)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        std::printf("%s\n", path.c_str());
    }
    return 0;
}
