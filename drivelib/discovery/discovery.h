// Drive discovery: probes physical drives 0..31, keeps those with a supported controller, and
// describes each in a DriveRecord; CV_DriveIO is the handle through which a drive is commanded.
#pragma once
#include "ata/ata_command.h"

#include <cstdint>

struct DriveRecord {
    char DriveLabel[128];
    char ConfigID[128];
    uint32_t CustomerID;
    uint32_t OEMID;
    char ModelNumber[128];
    char SerialNumber[128];
    char FirmwareRevision[128];
    uint64_t RawCapacityMB;
};

constexpr int MaxDiscoveredDrives = 15;
constexpr int MaxDeviceNumbers = 32;

struct CV_DriveDiscoveryList {
    int32_t Count;
    DriveRecord Drives[MaxDiscoveredDrives];
};

class CV_DriveIO {
public:
    // Throws CV_Exception on a null, empty or too long path, or when memory cannot be had.
    explicit CV_DriveIO(const char* devicePath);
    ~CV_DriveIO();
    CV_DriveIO(const CV_DriveIO&) = delete;
    CV_DriveIO& operator=(const CV_DriveIO&) = delete;

    char* DeviceName;  // 1,024 characters
    CV_SATA* SATA;
};

// Optional cancellation: discovery asks `shouldStop(context)` between device numbers and between
// the queries of a drive, and installs it as its thread's stop check (platform.h) for the run, so
// that it also cuts the pauses of a drive's queries short. Once it answers true, the drive being
// probed gets no further command, no later device is probed, and discovery returns early,
// keeping the entries completed so far. It must keep answering true once it has.
using DiscoveryStopCheck = bool (*)(void* context);

int discoverDrives(CV_DriveDiscoveryList* list, DiscoveryStopCheck shouldStop = nullptr,
                   void* context = nullptr);

void swapIdentifyBytes(const uint8_t in[512], uint8_t out[512]);
void blankNonPrintable(const uint8_t in[512], uint8_t out[512]);
