#include "ata/sct.h"

#include "ata/controller_family.h"
#include "core/diagnostics.h"
#include "core/errors.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t SectorBytes = 512;
constexpr uint32_t QueryTimeoutMs = 5000;
constexpr int StatusTries = 9;
constexpr uint32_t StatusPauseMs = 1000;

constexpr uint8_t AtaIdentifyDevice = 0xEC;
constexpr uint8_t AtaSmart = 0xB0;
constexpr uint8_t SmartReadLog = 0xD5;
constexpr uint8_t SmartWriteLog = 0xD6;
constexpr uint8_t SctCommandStatusLog = 0xE0;
constexpr uint8_t SctDataLog = 0xE1;
constexpr uint8_t SmartLbaMid = 0x4F;
constexpr uint8_t SmartLbaHigh = 0xC2;
constexpr uint32_t FlagsDataIn = 4;
constexpr uint32_t FlagsDataOut = 8;

// A zeroed one-sector record on the heap; nullptr when memory cannot be had.
AtaCommand* newSectorCommand()
{
    AtaCommand* command = new (std::nothrow) AtaCommand;
    if (command == nullptr)
        return nullptr;
    std::memset(command, 0, sizeof *command);
    return command;
}

void fillSectorCommand(AtaCommand* command, const char* name, uint8_t ataCommand, uint8_t feature,
                       uint8_t lbaLow, uint8_t lbaMid, uint8_t lbaHigh, uint32_t flags)
{
    std::snprintf(command->CommandName, sizeof command->CommandName, "%s", name);
    command->Method = 1;
    command->Protocol = 3;
    command->Device = 0;
    command->Command = ataCommand;
    command->Feature = feature;
    command->LBALow = lbaLow;
    command->LBAMid = lbaMid;
    command->LBAHigh = lbaHigh;
    command->Flags = flags;
    command->TimeoutMs = QueryTimeoutMs;
    command->BufferSize = SectorBytes;
    command->Buffer = command->InlineBuffer;
    command->NumSectors = static_cast<uint8_t>(SectorBytes / 512);
}

uint16_t little16(const uint8_t* bytes)
{
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

// The status block shows that our vendor command (action 0xC000, function 0) has finished
// without error in the expected status format.
bool sctStatusIsFinished(const uint8_t* status)
{
    return status[0] == 0x03 && status[1] == 0x00 && status[2] == 0 && status[3] == 0 &&
           status[10] == 0 && status[14] == 0 && status[15] == 0 && status[16] == 0x00 &&
           status[17] == 0xC0 && status[18] == 0 && status[19] == 0;
}

void printRanOutOfRetries(const uint8_t* status)
{
    if ((diagnosticsFlags & DiagAtaDumps) == 0)
        return;
    const char* const hyphens70 =
        "----------------------------------------------------------------------\n";
    std::printf("Check_For_SCT_Response:: ERROR: Ran out of retries while waiting for a SCT "
                "response.\n");
    std::printf("%s", hyphens70);
    std::printf("  Device State: %d           \n", status[10]);
    std::printf("   Action Code: 0x%02x%02x   \n", status[17], status[16]);
    std::printf(" Function Code: 0x%02x%02x   \n", status[19], status[18]);
    std::printf("   Exit Status: 0x%02x%02x   \n", status[15], status[14]);
    std::printf("         ERROR: Ran out of retries!   \n");
    std::printf("%s", hyphens70);
}

void printSendError(const char* operation, const AtaCommand* command)
{
    if (diagnosticsFlags & DiagAtaDumps)
        std::printf("%s:: ERROR: %.*s\n", operation, static_cast<int>(sizeof command->ErrorText),
                    command->ErrorText);
}

}  // namespace

AtaCommand* BuildCheckSmartStatus()
{
    AtaCommand* command = newSectorCommand();
    if (command != nullptr)
        fillSectorCommand(command, "Check SMART Status", AtaSmart, SmartReadLog,
                          SctCommandStatusLog, SmartLbaMid, SmartLbaHigh, FlagsDataIn);
    return command;
}

AtaCommand* BuildGetDiagInfoRequest()
{
    AtaCommand* command = newSectorCommand();
    if (command != nullptr)
        fillSectorCommand(command, "GetDiagInfo Request", AtaSmart, SmartWriteLog,
                          SctCommandStatusLog, SmartLbaMid, SmartLbaHigh, FlagsDataOut);
    return command;
}

void BuildGetDiagInfoResponse(AtaCommand* command)
{
    std::memset(command, 0, sizeof *command);
    fillSectorCommand(command, "GetDiagInfo Response", AtaSmart, SmartReadLog, SctDataLog,
                      SmartLbaMid, SmartLbaHigh, FlagsDataIn);
}

uint32_t Identify(CV_SATA* sata, uint8_t identifyData[512])
{
    std::memset(identifyData, 0, SectorBytes);
    AtaCommand* command = newSectorCommand();
    if (command == nullptr)
        return CV_SATA_LOW_MEMORY_ERROR;
    fillSectorCommand(command, "ATA CMD: Identify", AtaIdentifyDevice, 0x00, 0x00, 0x00, 0x00,
                      FlagsDataIn);

    const uint32_t result = sendAtaPassThrough(command, sata);
    if (result != 0)
        printSendError("Identify", command);
    // After a failure the sender has left the record's buffer as the builder cleared it.
    std::memcpy(identifyData, command->InlineBuffer, SectorBytes);
    delete command;
    return result;
}

int Check_For_SCT_Response(CV_SATA* sata, uint32_t* statusCode)
{
    *statusCode = 0;
    AtaCommand* command = BuildCheckSmartStatus();
    if (command == nullptr) {
        *statusCode = CV_SATA_LOW_MEMORY_ERROR;
        return 0;
    }

    cvplatform::Backend& backend = cvplatform::activeBackend();
    const uint8_t* status = command->InlineBuffer;
    for (int attempt = 1; attempt <= StatusTries; ++attempt) {
        std::snprintf(command->CommandName, sizeof command->CommandName,
                      "Check SMART Status - Attempt #%d", attempt);
        std::memset(command->InlineBuffer, 0, SectorBytes);

        const uint32_t result = Send_ATA_Command(command, sata);
        if (result != 0) {
            printSendError("Check_For_SCT_Response", command);
            *statusCode = result;
            delete command;
            return 0;
        }

        // A pause that a stop cut short ends the query: the drive gets nothing further, not even
        // the data read of a finished query.
        if (sctStatusIsFinished(status)) {
            const bool stopped = backend.pause(StatusPauseMs);
            delete command;
            if (stopped) {
                *statusCode = SctQueryStoppedResult;
                return 0;
            }
            return 1;
        }
        if (attempt < StatusTries && backend.pause(StatusPauseMs)) {
            *statusCode = SctQueryStoppedResult;
            delete command;
            return 0;
        }
    }

    printRanOutOfRetries(status);
    *statusCode = little16(status + 14);
    delete command;
    return 0;
}

uint32_t GetDiagInfo(CV_SATA* sata, DiagInfo* info)
{
    std::memset(info->bytes, 0, sizeof info->bytes);

    AtaCommand* command = BuildGetDiagInfoRequest();
    if (command == nullptr)
        return CV_SATA_LOW_MEMORY_ERROR;
    // SCT command block: vendor action code 0xC000, function code 0, no parameters.
    command->InlineBuffer[0] = 0x00;
    command->InlineBuffer[1] = 0xC0;
    command->InlineBuffer[2] = 0x00;
    command->InlineBuffer[3] = 0x00;

    uint32_t result = Send_ATA_Command(command, sata);
    if (result != 0) {
        printSendError("GetDiagInfo", command);
        delete command;
        return result;
    }

    uint32_t statusCode = 0;
    if (Check_For_SCT_Response(sata, &statusCode) == 0) {
        delete command;
        // A poll that gave up on a status block without an extended status must still fail.
        return statusCode != 0 ? statusCode : SctNeverReadyResult;
    }

    BuildGetDiagInfoResponse(command);
    result = Send_ATA_Command(command, sata);
    if (result != 0) {
        printSendError("GetDiagInfo", command);
        delete command;
        return result;
    }

    std::memcpy(info->bytes, command->InlineBuffer, sizeof info->bytes);
    delete command;
    return 0;
}

int isSupportedController(CV_SATA* sata)
{
    DiagInfo* info = new (std::nothrow) DiagInfo;
    if (info == nullptr)
        return 0;
    std::memset(info, 0, sizeof *info);

    int supported = 0;
    if (GetDiagInfo(sata, info) == 0) {
        const uint8_t* family = info->bytes + DiagFamilyOffset;
        if (std::memcmp(family, controllerFamilyA, sizeof controllerFamilyA) == 0 ||
            std::memcmp(family, controllerFamilyB, sizeof controllerFamilyB) == 0)
            supported = 1;
    }
    delete info;
    return supported;
}
