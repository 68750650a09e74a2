#include "ata/ata_command.h"

#include "ata/ata_codes.h"
#include "core/cv_exception.h"
#include "core/diagnostics.h"
#include "core/errors.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

// ---------------------------------------------------------------------------------------------
// CV_SATA
// ---------------------------------------------------------------------------------------------

CV_SATA::CV_SATA(const char* devicePath) : DevicePath(nullptr), ScratchBuffer(nullptr)
{
    if (devicePath == nullptr || devicePath[0] == '\0')
        throw CV_Exception::atSite(
            "CV_SATA:: %d :: ERROR: Can not initialize the class, empty name supplied.", 42);
    // A path that does not fit the buffer with its NUL is refused rather than cut: a cut path
    // could name a different device. Never look further than the buffer could hold.
    if (strnlen(devicePath, DevicePathCapacity) >= static_cast<size_t>(DevicePathCapacity))
        throw CV_Exception::atSite(
            "CV_SATA:: %d :: ERROR: Can not initialize the class, name too long.", 44);

    DevicePath = new (std::nothrow) char[DevicePathCapacity];
    if (DevicePath == nullptr)
        throw CV_Exception::atSite("CV_SATA:: %d :: ERROR: Can not allocate memory.", 52);
    std::memset(DevicePath, 0, DevicePathCapacity);
    std::memcpy(DevicePath, devicePath, std::strlen(devicePath));

    ScratchBuffer = new (std::nothrow) char[ScratchBufferSize];
    if (ScratchBuffer == nullptr) {
        delete[] DevicePath;
        DevicePath = nullptr;
        throw CV_Exception::atSite("CV_SATA:: %d :: ERROR: Can not allocate memory.", 65);
    }
    std::memset(ScratchBuffer, 0, ScratchBufferSize);
}

CV_SATA::~CV_SATA()
{
    delete[] DevicePath;
    delete[] ScratchBuffer;
}

// ---------------------------------------------------------------------------------------------
// Building a command
// ---------------------------------------------------------------------------------------------

static_assert(sizeof(AtaCommand::InlineBuffer) == AtaSectorBytes, "InlineBuffer holds one sector");

void startPassThrough(AtaCommand& command, const char* name, uint32_t timeoutMs, uint8_t opcode,
                      uint8_t feature, uint8_t lbaLow, uint8_t lbaMid, uint8_t lbaHigh)
{
    std::memset(&command, 0, sizeof command);
    std::snprintf(command.CommandName, sizeof command.CommandName, "%s", name);
    command.Method = 1;
    command.Protocol = 3;
    command.Device = 0;
    command.Command = opcode;
    command.Feature = feature;
    command.LBALow = lbaLow;
    command.LBAMid = lbaMid;
    command.LBAHigh = lbaHigh;
    command.TimeoutMs = timeoutMs;
}

namespace {

void setInlineSector(AtaCommand& command, uint32_t flags)
{
    command.Flags = flags;
    command.Buffer = command.InlineBuffer;
    command.BufferSize = AtaSectorBytes;
    command.NumSectors = 1;
}

}  // namespace

void setInlineDataIn(AtaCommand& command) { setInlineSector(command, AtaFlagsDataIn); }

void setInlineDataOut(AtaCommand& command) { setInlineSector(command, AtaFlagsDataOut); }

void setDataOut(AtaCommand& command, uint8_t* data, uint32_t size)
{
    command.Flags = AtaFlagsDataOut;
    command.Buffer = data;
    command.BufferSize = size;
}

// ---------------------------------------------------------------------------------------------
// Senders
// ---------------------------------------------------------------------------------------------

uint32_t Send_ATA_Command(AtaCommand* command, CV_SATA* sata)
{
    switch (command->Method) {
        case 1: return sendAtaPassThrough(command, sata);
        case 2: return sendAtaExtendedCmd(command, sata);
        default:
            if (diagnosticsOn(DiagAtaDumps))
                std::printf(
                    "Send_ATA_Command: Can not send the requested ATA Command.  ERROR: Unknown "
                    "method for send: <%d>\n",
                    command->Method);
            return 0;
    }
}

namespace {

// Protocol 2 or 3 has a data phase; with it, bit 0x08 of Flags sends data to the drive and every
// other value reads from it.
cvplatform::Direction directionOf(const AtaCommand& command)
{
    if (command.Protocol != 2 && command.Protocol != 3) return cvplatform::Direction::None;
    return (command.Flags & AtaFlagsDataOut) != 0 ? cvplatform::Direction::Out
                                                  : cvplatform::Direction::In;
}

// What the backend gets of a record whose data travels at `data`.
cvplatform::AtaRequest requestFor(const AtaCommand& command, cvplatform::Direction direction,
                                  uint8_t* data)
{
    cvplatform::AtaRequest request;
    // HOB bytes and the device register never go out: the drive gets a 28-bit task file with a
    // zero device register, whatever the caller left in the record.
    request.registers.feature = command.Feature;
    request.registers.sectorCount = command.NumSectors;
    request.registers.lbaLow = command.LBALow;
    request.registers.lbaMid = command.LBAMid;
    request.registers.lbaHigh = command.LBAHigh;
    request.registers.device = 0;
    request.registers.command = command.Command;
    request.data = data;
    request.length = command.BufferSize;
    request.timeoutSeconds = command.TimeoutMs / 1000;
    request.direction = direction;
    return request;
}

}  // namespace

uint32_t sendAtaPassThrough(AtaCommand* command, CV_SATA* sata)
{
    dumpAtaCommand(command, sata, "(Before Send)", DumpLayout::PassThrough);

    std::memset(sata->ScratchBuffer, 0, ScratchBufferSize);

    cvplatform::Backend& backend = cvplatform::activeBackend();
    const cvplatform::DeviceHandle handle = backend.openDevice(sata->DevicePath);
    if (handle == cvplatform::InvalidDeviceHandle) {
        std::snprintf(command->ErrorText, sizeof command->ErrorText,
                      "Could not open target device %s\n", sata->DevicePath);
        command->ErrorCode = CV_SATA_DEVICE_NOT_PRESENT_ERROR;
        return CV_SATA_DEVICE_NOT_PRESENT_ERROR;
    }

    const cvplatform::Direction direction = directionOf(*command);
    // Data sent to the drive goes straight from the caller's buffer (the backend only reads it).
    // Everything else travels in a zeroed block of our own, so that a failed read never touches
    // the caller's buffer; one spare byte keeps a zero-length block a real allocation.
    const bool sendsCallerBuffer =
        direction == cvplatform::Direction::Out && command->Buffer != nullptr;
    std::unique_ptr<uint8_t[]> block;
    if (!sendsCallerBuffer) {
        const size_t blockSize = static_cast<size_t>(command->BufferSize) + 1;
        block.reset(new (std::nothrow) uint8_t[blockSize]);
        if (!block) {
            std::snprintf(command->ErrorText, sizeof command->ErrorText,
                          "Could not open target device: %s\n", sata->DevicePath);
            command->ErrorCode = CV_SATA_LOW_MEMORY_ERROR;
            backend.closeDevice(handle);
            return CV_SATA_LOW_MEMORY_ERROR;
        }
        std::memset(block.get(), 0, blockSize);
    }

    cvplatform::AtaRequest request =
        requestFor(*command, direction, sendsCallerBuffer ? command->Buffer : block.get());
    const uint32_t result = backend.sendAta(handle, request, sata->ScratchBuffer,
                                            static_cast<size_t>(ScratchBufferSize));
    if (result != 0) {
        std::snprintf(command->ErrorText, sizeof command->ErrorText,
                      "Device IOCTL could not be properly executed.  ErrorCode: %d",
                      static_cast<int>(result));
        command->ErrorCode = result;
    } else if (direction == cvplatform::Direction::In && command->Buffer != nullptr &&
               command->BufferSize != 0) {
        std::memcpy(command->Buffer, block.get(), command->BufferSize);
    }

    block.reset();
    backend.closeDevice(handle);

    dumpAtaCommand(command, sata, "(After Return)", DumpLayout::PassThrough);
    return result;
}

uint32_t sendAtaExtendedCmd(AtaCommand* command, CV_SATA* sata)
{
    dumpAtaCommand(command, sata, "(Before Send)", DumpLayout::Extended);
    std::memset(sata->ScratchBuffer, 0, ScratchBufferSize);
    dumpAtaCommand(command, sata, "(After Return)", DumpLayout::Extended);
    return 0;
}
