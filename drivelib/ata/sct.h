// The drive's two identity queries: IDENTIFY DEVICE, and the controller's vendor diagnostic query
// over the SCT logs (write 0xE0, poll status 0xE0, read 0xE1), with the supported-controller test.
#pragma once
#include "ata/ata_command.h"

#include <cstdint>

// The 512-byte answer of the vendor diagnostic query (log 0xE1).
struct DiagInfo {
    uint8_t bytes[512];
};
// Offsets in DiagInfo.
constexpr int DiagOemIdOffset = 8;
constexpr int DiagCustomerIdOffset = 12;
constexpr int DiagConfigIdOffset = 16;
constexpr int DiagFamilyOffset = 240;

uint32_t Identify(CV_SATA* sata, uint8_t identifyData[512]);
// Gives CV_SATA_TIMEOUT_ERROR when the status poll gives up on a block whose extended status is
// 0 (the drive named no reason), or when the calling thread was asked to stop during one of the
// poll's pauses (the scan was abandoned): either way the query gave up waiting.
uint32_t GetDiagInfo(CV_SATA* sata, DiagInfo* info);
// A stop during one of its pauses ends the poll with 0 and `statusCode` CV_SATA_TIMEOUT_ERROR.
int Check_For_SCT_Response(CV_SATA* sata, uint32_t* statusCode);
int isSupportedController(CV_SATA* sata);

AtaCommand* BuildCheckSmartStatus();
AtaCommand* BuildGetDiagInfoRequest();
void BuildGetDiagInfoResponse(AtaCommand* command);
