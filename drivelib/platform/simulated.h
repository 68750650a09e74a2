// Simulated drives: a backend that answers the commands of the drive library the way a supported
// (or unsupported, or faulty) drive would, with a virtual clock and a log of everything sent.
// Used by the tests (installed in process) and by the demo (CVFLASH_SIMULATED_DRIVES=<dir>, one
// hand-editable text file PHYSICALDRIVE<n> per drive; the format is documented in the README).
#pragma once
#include "platform/platform.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cvplatform {

// Makes a chosen command fail with a chosen error number.
struct CommandFault {
    uint8_t command = 0;  // ATA command code: 0xEC IDENTIFY, 0xB0 SMART, 0x92 DOWNLOAD, 0x08 RESET
    int feature =
        -1;  // -1: any; else the features register must match (0xD5 read log, 0xD6 write log)
    int lbaLow = -1;  // -1: any; else LBA low must match (the log address 0xE0 / 0xE1)
    int occurrence = 1;  // fail the k-th matching command (1-based); 0: every matching command
    uint32_t error = 5;  // the error number sendAta returns
};

// One simulated drive: its identity, its SCT behaviour and the faults it shows.
struct SimulatedDrive {
    // Identity. IDENTIFY strings are blank-padded to their field widths (serial 20, revision 8,
    // model 40) and stored with the ATA byte order (first character in the high byte of a word).
    std::string model = "CV SIMULATED SSD";
    std::string serial = "SIM0000000000001";
    std::string firmwareRevision = "SIMFW001";
    uint64_t sectors = 250069680;  // IDENTIFY words 100-103
    uint32_t oemId = 1;  // DiagInfo bytes 8-11
    uint32_t customerId = 0;  // DiagInfo bytes 12-15
    std::string configId = "CFG00001";  // DiagInfo bytes 16-23 (at most 8 characters)
    std::array<uint8_t, 16> controllerFamily{};  // DiagInfo bytes 240-255
    // When exactly 512 bytes, IDENTIFY answers these bytes verbatim instead of the fields above.
    std::vector<uint8_t> identifyData;

    // SCT behaviour: the status read number `sctReadyAtTry` (1-based, counted from each SCT
    // request) shows the finished status; 0 = never. Until then the status block shows device
    // state 1 and an extended status of `sctExtendedStatus` (0xFFFF: still executing) plus
    // `sctExtendedStatusStep` for every earlier read since the request, so that each read's block
    // can be told apart. `sctFormatVersion` (bytes 0-1) and `sctVersion` (bytes 2-3) go into every
    // status block; after a vendor request the block also names `sctActionCode` (bytes 16-17) and
    // `sctFunctionCode` (bytes 18-19). The defaults are the values of a finished vendor query.
    int sctReadyAtTry = 1;
    uint16_t sctExtendedStatus = 0xFFFF;
    uint16_t sctExtendedStatusStep = 0;
    uint16_t sctFormatVersion = 3;
    uint16_t sctVersion = 0;
    uint16_t sctActionCode = 0xC000;
    uint16_t sctFunctionCode = 0;

    // Faults.
    std::vector<CommandFault> faults;
    int abortChunk = -1;  // 0-based DOWNLOAD MICROCODE chunk the drive aborts (CHECK CONDITION)
    int vanishAfterCommands = -1;  // after this many commands the device no longer opens; -1: never
};

// One command as the simulated drive received it.
struct CommandRecord {
    int device = -1;  // device number n
    AtaTaskFile registers;
    Direction direction = Direction::None;
    uint32_t length = 0;
    uint32_t timeoutSeconds = 0;
    std::vector<uint8_t> dataOut;  // bytes sent to the drive (kept only after setRecordData(true))
    uint32_t result = 0;  // what sendAta returned
};

// The log keeps commands and pauses in the order they happened.
struct SimEvent {
    enum class Kind { Command, Pause } kind = Kind::Command;
    CommandRecord command;  // Kind::Command
    uint32_t pauseMs = 0;  // Kind::Pause
};

class SimulatedBackend : public Backend {
public:
    // In-memory drives only: nothing is read from or written to disk.
    SimulatedBackend();
    // File-backed: loads every PHYSICALDRIVE<n> (n = 0..31) of `directory` and writes state changes
    // (SCT request, download progress, reset) back. Files that do not parse are skipped.
    explicit SimulatedBackend(const std::string& directory);
    ~SimulatedBackend() override;

    void setDrive(int n,
                  const SimulatedDrive& drive);  // add or replace (file mode: writes the file)
    void removeDrive(int n);
    bool hasDrive(int n) const;
    SimulatedDrive drive(int n) const;  // current state (revision after a reset)

    // Bytes received by DOWNLOAD MICROCODE in the last download (a chunk at offset 0 starts a new
    // one); kept after the reset so tests can compare them with the image.
    std::vector<uint8_t> downloadedImage(int n) const;

    std::vector<SimEvent> events() const;
    std::vector<CommandRecord> commands() const;
    std::vector<uint32_t> pauses() const;
    void clearEvents();
    uint64_t virtualTimeMs() const;
    // true: CommandRecord::dataOut keeps a copy of every byte sent, for the tests that compare
    // them. Off by default: a 32 MiB download would otherwise stay in memory as long as the log.
    void setRecordData(bool keep);
    // false: nothing is added to the log any more (the clock still runs). The application's
    // backend keeps no log: nothing there reads it, and it would grow with every command.
    void setKeepLog(bool keep);

    // Pauses only advance the virtual clock (the default: tests never sleep), or, when set, also
    // take their real time, as they do on real drives (the program on simulated drives). Either
    // way a pause ends early when the calling thread's stop check asks to stop.
    void setRealTimePauses(bool realTime);
    bool realTimePauses() const;

    // Called at the start of every sendAta, outside the backend's lock, on the sending thread.
    // Tests use it to hold a worker at a known point.
    void setCommandHook(std::function<void(int device, const AtaRequest& request)> hook);

    // The revision a drive reports after DEVICE RESET applied `image`: the 8 bytes after a leading
    // "CVSIMFW:" marker (bytes outside printable ASCII shown as '?'), else "%08X" of the image's
    // CRC-32. The drive applies the bytes it received, i.e. the image padded with zeros to whole
    // 512-byte sectors.
    static std::string revisionOfImage(const uint8_t* image, size_t length);

    // The text format of a PHYSICALDRIVE<n> file: "key = value" lines (documented in the README).
    // parseDriveFile fills `drive` (starting from the defaults) or returns false with a one-line
    // `error` naming the line. formatDriveFile writes every field, so its output parses back.
    static bool parseDriveFile(const std::string& text, SimulatedDrive& drive, std::string& error);
    static std::string formatDriveFile(const SimulatedDrive& drive);

    // File mode: the drive files that were skipped, or state that could not be written back, one
    // line each ("<path>: <reason>"). Empty in memory mode.
    std::vector<std::string> fileErrors() const;

    // Backend
    DeviceHandle openDevice(const char* path) override;
    uint32_t sendAta(DeviceHandle handle, AtaRequest& request, char* detail,
                     size_t detailSize) override;
    void closeDevice(DeviceHandle handle) override;
    bool pause(uint32_t milliseconds) override;
    void physicalDrivePath(int n, char* out, size_t outSize) override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace cvplatform
