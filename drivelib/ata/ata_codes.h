// The ATA vocabulary shared by the senders, the simulated drive and the tests: command opcodes,
// SMART log addresses, the data-direction flags of an AtaCommand record, the pass-through
// protocols of the SCSI/ATA translation and the sector size. One place, one name for each.
#pragma once
#include <cstdint>

// Command opcodes (command register).
constexpr uint8_t AtaIdentifyDevice = 0xEC;
constexpr uint8_t AtaSmart = 0xB0;
constexpr uint8_t AtaDownloadMicrocode = 0x92;
constexpr uint8_t AtaDeviceReset = 0x08;

// SMART subcommands (features register) and the signature SMART expects in LBA mid/high.
constexpr uint8_t SmartReadLog = 0xD5;
constexpr uint8_t SmartWriteLog = 0xD6;
constexpr uint8_t SmartLbaMid = 0x4F;
constexpr uint8_t SmartLbaHigh = 0xC2;

// SCT logs (LBA low of SMART READ/WRITE LOG): the command/status log and the data log.
constexpr uint8_t SctCommandStatusLog = 0xE0;
constexpr uint8_t SctDataLog = 0xE1;
// The controller's vendor diagnostic query in an SCT command block (action code, little-endian).
constexpr uint16_t SctVendorActionCode = 0xC000;

// DOWNLOAD MICROCODE subcommand (features register): download with offsets, activate at reset.
constexpr uint8_t DownloadWithOffsetsFeature = 0x03;

// AtaCommand::Flags: the direction of the data phase.
constexpr uint32_t AtaFlagsDataIn = 4;
constexpr uint32_t AtaFlagsDataOut = 8;

// Protocols of the ATA PASS-THROUGH(16) CDB (byte 1, bits 1-4).
constexpr uint8_t PassThroughNonData = 3;
constexpr uint8_t PassThroughPioDataIn = 4;
constexpr uint8_t PassThroughPioDataOut = 5;

// Every transfer counts in sectors of this many bytes.
constexpr uint32_t AtaSectorBytes = 512;
