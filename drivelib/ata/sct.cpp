/*
 * Runs the drive's identity queries through ATA command records: IDENTIFY DEVICE as a one-sector
 * read, and a vendor diagnostic query over SMART log access. GetDiagInfo writes an SCT command
 * block with SMART WRITE LOG, then Check_For_SCT_Response reads the status log until it shows the
 * vendor command finished, and then the same record is rebuilt to read the data log into a
 * DiagInfo. isSupportedController runs that query and compares 16 bytes of the answer with the two
 * known controller-family identifiers. The Build functions hand out heap records that the caller
 * owns and frees.
 */
#include "ata/sct.h"

#include "ata/ata_codes.h"
#include "ata/controller_family.h"
#include "core/byte_order.h"
#include "core/diagnostics.h"
#include "core/errors.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

// At most 9 status reads, with a 1 s pause only between them: 8 pauses, about 8 s of waiting,
// before the poll gives up.
constexpr int StatusTries = 9;
constexpr uint32_t StatusPauseMs = 1000;

// SMART READ LOG or WRITE LOG of one SCT log: one sector through the record's own buffer.
void fillSctLogCommand(AtaCommand& command, const char* name, uint8_t smartFeature, uint8_t log)
{
    // The SMART subcommand goes in as the feature, followed by the log number and the fixed
    // SmartLbaMid and SmartLbaHigh values.
    startPassThrough(command, name, AtaQueryTimeoutMs, AtaSmart, smartFeature, log, SmartLbaMid,
                     SmartLbaHigh);
    // A write sends the record's inline sector to the drive; every other feature reads one sector
    // into it.
    if (smartFeature == SmartWriteLog)
        setInlineDataOut(command);
    else
        setInlineDataIn(command);
}

// The status block shows that our vendor command (function 0) has finished without error in the
// expected status format: format version 3, SCT version 0, device state 0, extended status 0.
bool sctStatusIsFinished(const uint8_t* status)
{
    // All fields are little-endian. Offset 0 is the format version, 2 the SCT version, 10 the
    // device state byte, 14 the extended status, 16 the action code and 18 the function code. A
    // block that fails any one of these tests counts as not finished yet.
    return readLe16(status + 0) == 0x0003 && readLe16(status + 2) == 0 && status[10] == 0 &&
           readLe16(status + 14) == 0 && readLe16(status + 16) == SctVendorActionCode &&
           readLe16(status + 18) == 0;
}

void printRanOutOfRetries(const uint8_t* status)
{
    if (!diagnosticsOn(DiagAtaDumps)) return;
    const char* const hyphens70 =
        "----------------------------------------------------------------------\n";
    std::printf("Check_For_SCT_Response:: ERROR: Ran out of retries while waiting for a SCT "
                "response.\n");
    std::printf("%s", hyphens70);
    std::printf("  Device State: %d           \n", status[10]);
    // Each two-byte field is printed high byte first, so it reads as the same hex value that
    // readLe16 gives.
    std::printf("   Action Code: 0x%02x%02x   \n", status[17], status[16]);
    std::printf(" Function Code: 0x%02x%02x   \n", status[19], status[18]);
    std::printf("   Exit Status: 0x%02x%02x   \n", status[15], status[14]);
    std::printf("         ERROR: Ran out of retries!   \n");
    std::printf("%s", hyphens70);
}

void printSendError(const char* operation, const AtaCommand& command)
{
    if (diagnosticsOn(DiagAtaDumps))
        std::printf("%s:: ERROR: %.*s\n", operation, static_cast<int>(sizeof command.ErrorText),
                    command.ErrorText);
}

}  // namespace

// Returns null when memory runs out; otherwise the caller deletes the record.
AtaCommand* BuildCheckSmartStatus()
{
    AtaCommand* command = new (std::nothrow) AtaCommand;
    if (command != nullptr)
        fillSctLogCommand(*command, "Check SMART Status", SmartReadLog, SctCommandStatusLog);
    return command;
}

AtaCommand* BuildGetDiagInfoRequest()
{
    AtaCommand* command = new (std::nothrow) AtaCommand;
    if (command != nullptr)
        fillSctLogCommand(*command, "GetDiagInfo Request", SmartWriteLog, SctCommandStatusLog);
    return command;
}

// The record must not be null. It is rebuilt in place, so a request record can be reused for the
// response.
void BuildGetDiagInfoResponse(AtaCommand* command)
{
    fillSctLogCommand(*command, "GetDiagInfo Response", SmartReadLog, SctDataLog);
}

uint32_t Identify(CV_SATA* sata, uint8_t identifyData[512])
{
    // Cleared first, so that a memory failure leaves the caller all zeros.
    std::memset(identifyData, 0, AtaSectorBytes);
    std::unique_ptr<AtaCommand> command(new (std::nothrow) AtaCommand);
    if (!command) return CV_SATA_LOW_MEMORY_ERROR;
    startPassThrough(*command, "ATA CMD: Identify", AtaQueryTimeoutMs, AtaIdentifyDevice);
    setInlineDataIn(*command);

    const uint32_t result = sendAtaPassThrough(command.get(), sata);
    if (result != 0) printSendError("Identify", *command);
    // After a failure the sender has left the record's buffer as the builder cleared it.
    std::memcpy(identifyData, command->InlineBuffer, AtaSectorBytes);
    return result;
}

int Check_For_SCT_Response(CV_SATA* sata, uint32_t* statusCode)
{
    *statusCode = 0;
    std::unique_ptr<AtaCommand> command(BuildCheckSmartStatus());
    if (!command) {
        *statusCode = CV_SATA_LOW_MEMORY_ERROR;
        return 0;
    }

    cvplatform::Backend& backend = cvplatform::activeBackend();
    const uint8_t* status = command->InlineBuffer;
    // Each try renames the record for the dumps and clears the status sector, so a block left from
    // an earlier read cannot pass as finished.
    for (int attempt = 1; attempt <= StatusTries; ++attempt) {
        std::snprintf(command->CommandName, sizeof command->CommandName,
                      "Check SMART Status - Attempt #%d", attempt);
        std::memset(command->InlineBuffer, 0, AtaSectorBytes);

        const uint32_t result = Send_ATA_Command(command.get(), sata);
        if (result != 0) {
            printSendError("Check_For_SCT_Response", *command);
            *statusCode = result;
            // A send failure ends the poll at once with the sender's code; there are no further
            // tries.
            return 0;
        }

        // A pause that a stop cut short ends the query: the drive gets nothing further, not even
        // the data read of a finished query.
        if (sctStatusIsFinished(status)) {
            // Even a finished status waits one more pause before returning 1. A true result from
            // pause means the wait was cut short.
            if (backend.pause(StatusPauseMs)) {
                *statusCode = CV_SATA_TIMEOUT_ERROR;
                return 0;
            }
            return 1;
        }
        // There is no pause after the last try, so the loop ends as soon as the ninth read fails
        // the test.
        if (attempt < StatusTries && backend.pause(StatusPauseMs)) {
            *statusCode = CV_SATA_TIMEOUT_ERROR;
            return 0;
        }
    }

    printRanOutOfRetries(status);
    *statusCode = readLe16(status + 14);
    return 0;
}

uint32_t GetDiagInfo(CV_SATA* sata, DiagInfo* info)
{
    // Cleared first, so that every failure path leaves the caller zeros.
    std::memset(info->bytes, 0, sizeof info->bytes);

    std::unique_ptr<AtaCommand> command(BuildGetDiagInfoRequest());
    if (!command) return CV_SATA_LOW_MEMORY_ERROR;
    // SCT command block: the vendor action code, function code 0, no parameters.
    writeLe16(command->InlineBuffer + 0, SctVendorActionCode);
    writeLe16(command->InlineBuffer + 2, 0);

    uint32_t result = Send_ATA_Command(command.get(), sata);
    if (result != 0) {
        printSendError("GetDiagInfo", *command);
        return result;
    }

    uint32_t statusCode = 0;
    if (Check_For_SCT_Response(sata, &statusCode) == 0) {
        // A poll that gave up on a status block without an extended status must still fail.
        return statusCode != 0 ? statusCode : CV_SATA_TIMEOUT_ERROR;
    }

    // The request record is reused: it is rebuilt to read the data log into its own inline buffer.
    BuildGetDiagInfoResponse(command.get());
    result = Send_ATA_Command(command.get(), sata);
    if (result != 0) {
        printSendError("GetDiagInfo", *command);
        return result;
    }

    std::memcpy(info->bytes, command->InlineBuffer, sizeof info->bytes);
    return 0;
}

int isSupportedController(CV_SATA* sata)
{
    std::unique_ptr<DiagInfo> info(new (std::nothrow) DiagInfo);
    if (!info) return 0;
    std::memset(info.get(), 0, sizeof *info);

    // Any failure (memory, send or poll) counts as an unsupported controller.
    if (GetDiagInfo(sata, info.get()) != 0) return 0;
    // The 16 bytes at offset 240 must match one identifier exactly. For example, a family ending
    // in byte 'C' matches neither, and the result is 0.
    const uint8_t* family = info->bytes + DiagFamilyOffset;
    const bool knownFamily =
        std::memcmp(family, ControllerFamilyA, sizeof ControllerFamilyA) == 0 ||
        std::memcmp(family, ControllerFamilyB, sizeof ControllerFamilyB) == 0;
    return knownFamily ? 1 : 0;
}
