// The firmware update of one drive: choose the image (.vic file or the drive's entry of a .FFP
// package), download it with DOWNLOAD MICROCODE and reset the drive; the outcome text goes into a
// new 8,192-byte message buffer.
#pragma once
#include "discovery/discovery.h"

#include <cstdint>

constexpr uint32_t UpdateMessageSize = 8192;

// *outMessage receives a new char[8192] on every way out; the caller releases it with delete[].
uint32_t CV_UpdateFlashware(const DriveRecord& TargetDrive, char** outMessage,
                            const char* firmwarePath);
