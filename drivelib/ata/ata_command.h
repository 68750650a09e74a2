// AtaCommand, one ATA command with its data and outcome, and CV_SATA, the target drive of the
// commands; the senders carry a command to the drive through the platform layer, and the dumps
// show a command before and after it is sent (bit 0x20 of diagnosticsFlags).
#pragma once
#include <cstdint>

struct AtaCommand {
    uint8_t Feature;
    uint8_t FeatureHOB;
    uint8_t NumSectors;
    uint8_t NumSectorsHOB;
    uint8_t LBALow;
    uint8_t LBALowHOB;
    uint8_t LBAMid;
    uint8_t LBAMidHOB;
    uint8_t LBAHigh;
    uint8_t LBAHighHOB;
    uint8_t Device;
    uint8_t Command;
    int32_t Method;  // 1 = pass-through ("ATA-8"), 2 = extended command ("ATA-12 Extended Cmd")
    uint32_t Flags;  // bit 0x08 set: data to the drive; otherwise from the drive
    uint32_t Protocol;  // 2 or 3: the command has a data phase
    uint32_t TimeoutMs;
    uint32_t ErrorCode;
    char ErrorText[4096];
    // Wide enough for the 92-character name of a download chunk.
    char CommandName[128];
    uint8_t InlineBuffer[512];
    uint32_t BufferSize;
    uint8_t* Buffer;
};

class CV_SATA {
public:
    // Copies `devicePath` (at most 1,023 characters); throws CV_Exception when it is null, empty,
    // too long, or memory cannot be had.
    explicit CV_SATA(const char* devicePath);
    ~CV_SATA();
    CV_SATA(const CV_SATA&) = delete;
    CV_SATA& operator=(const CV_SATA&) = delete;

    char* DevicePath;  // 1,024 characters
    char* ScratchBuffer;  // 4,096 bytes: cleared at every send; holds the decoded sense text of a
        // command the drive rejected with CHECK CONDITION, or the reason a pass-through call
        // failed with the errno that is its result
};

constexpr int DevicePathCapacity = 1024;
constexpr int ScratchBufferSize = 4096;

// Timeouts of the library's commands (the drive gets them in whole seconds).
constexpr uint32_t AtaQueryTimeoutMs = 5000;  // IDENTIFY and the SCT log commands
constexpr uint32_t DownloadChunkTimeoutMs = 90000;  // one chunk of DOWNLOAD MICROCODE
constexpr uint32_t DeviceResetTimeoutMs = 60000;

// Every command of the library is built the same way: startPassThrough clears the record and
// fills its head (pass-through: Method 1, Protocol 3, Device 0; the name, the command and
// features registers, the LBA registers and the timeout), then one of the setters below gives it
// its data phase. HOB bytes and the device register are never set.
void startPassThrough(AtaCommand& command, const char* name, uint32_t timeoutMs, uint8_t opcode,
                      uint8_t feature = 0, uint8_t lbaLow = 0, uint8_t lbaMid = 0,
                      uint8_t lbaHigh = 0);
// One sector read from the drive into, or written to it from, the record's own InlineBuffer:
// Buffer, BufferSize, Flags and the sector count (1) together.
void setInlineDataIn(AtaCommand& command);
void setInlineDataOut(AtaCommand& command);
// `size` bytes of the caller's memory sent to the drive: Buffer, BufferSize and Flags. The
// command's sector count registers are the caller's to set.
void setDataOut(AtaCommand& command, uint8_t* data, uint32_t size);

uint32_t Send_ATA_Command(AtaCommand* command, CV_SATA* sata);
uint32_t sendAtaPassThrough(AtaCommand* command, CV_SATA* sata);
uint32_t sendAtaExtendedCmd(AtaCommand* command, CV_SATA* sata);

enum class DumpLayout { PassThrough, Extended };
void dumpAtaCommand(const AtaCommand* command, const CV_SATA* sata, const char* label,
                    DumpLayout layout);
void hexDump(const uint8_t* data, uint32_t count);
