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
    int32_t Method;       // 1 = pass-through ("ATA-8"), 2 = extended command ("ATA-12 Extended Cmd")
    uint32_t Flags;       // bit 0x08 set: data to the drive; otherwise from the drive
    uint32_t Protocol;    // 2 or 3: the command has a data phase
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

    char* DevicePath;       // 1,024 characters
    char* ScratchBuffer;    // 4,096 bytes: cleared at every send; holds the decoded sense text of a
                            // command the drive rejected with CHECK CONDITION
};

constexpr int DevicePathCapacity = 1024;
constexpr int ScratchBufferSize = 4096;

uint32_t Send_ATA_Command(AtaCommand* command, CV_SATA* sata);
uint32_t sendAtaPassThrough(AtaCommand* command, CV_SATA* sata);
uint32_t sendAtaExtendedCmd(AtaCommand* command, CV_SATA* sata);

enum class DumpLayout { PassThrough, Extended };
void dumpAtaCommand(const AtaCommand* command, const CV_SATA* sata, const char* label,
                    DumpLayout layout);
void hexDump(const uint8_t* data, uint32_t count);
