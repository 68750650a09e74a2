// Console dumps of an ATA command record and of its data, for looking at the traffic with a drive
// (bit 0x20 of diagnosticsFlags).
#include "ata/ata_command.h"

#include "core/diagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// At most 2048 bytes of a buffer are printed; the rest is only counted in the truncation line.
constexpr uint32_t HexDumpLimit = 2048;
constexpr int HexDumpBytesPerLine = 32;
// Used as the "%*s" width, so a label ending in a colon puts that colon in column 45.
constexpr int LabelColonColumn = 45;
// Capacity of the text printed before the hex dump: 40960 for the pass-through layout, 4096 for
// the extended one. Text beyond it is cut.
constexpr size_t PassThroughHeadSize = 40960;
constexpr size_t ExtendedHeadSize = 4096;

// A line of 113 asterisks, without its line end.
struct AsteriskLine {
    // 113 asterisks plus the terminating NUL.
    char text[114];
    AsteriskLine()
    {
        std::memset(text, '*', 113);
        text[113] = '\0';
    }
};

// Appends formatted text to a fixed buffer; text that does not fit is cut, never written past.
class HeadBuffer {
public:
    HeadBuffer(char* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity), used_(0)
    {
        // Zeroed up front, so the text is terminated even when nothing gets appended.
        std::memset(buffer_, 0, capacity_);
    }

#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    void
    append(const char* format, ...)
    {
        va_list args;
        va_start(args, format);
        appendV(format, args);
        va_end(args);
    }

    // A field line: the label right-aligned so that its closing colon stands in column 45.
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    void
    field(const char* label, const char* valueFormat, ...)
    {
        append("%*s", LabelColonColumn, label);
        va_list args;
        va_start(args, valueFormat);
        appendV(valueFormat, args);
        va_end(args);
    }

    void byteField(const char* label, unsigned value)
    {
        field(label, "  0x%02X  (%3d)  \n", value, static_cast<int>(value));
    }

private:
    // Bounded: a text that does not fit is cut, never written past the buffer.
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 0)))
#endif
    void
    appendV(const char* format, va_list args)
    {
        // Once only the terminator's slot is left, every later append is skipped.
        if (used_ + 1 >= capacity_) return;
        const int written = std::vsnprintf(buffer_ + used_, capacity_ - used_, format, args);
        if (written < 0) return;
        used_ += static_cast<size_t>(written);
        // vsnprintf returns the untruncated length, so a cut append would push used_ past the end.
        // It is clamped to the terminator's slot. For example, with capacity 10 and used 5, an
        // 8-character text gives 13, clamped to 9.
        if (used_ >= capacity_) used_ = capacity_ - 1;
    }

    char* buffer_;
    size_t capacity_;
    size_t used_;
};

}  // namespace

void dumpAtaCommand(const AtaCommand* command, const CV_SATA* sata, const char* label,
                    DumpLayout layout)
{
    // Returns before any allocation when the dump bit is off.
    if (!diagnosticsOn(DiagAtaDumps)) return;

    const bool extended = layout == DumpLayout::Extended;
    const size_t headSize = extended ? ExtendedHeadSize : PassThroughHeadSize;
    char* head = new (std::nothrow) char[headSize];
    // When memory runs out, the whole dump is skipped with no message.
    if (head == nullptr) return;

    // Record text fields are NUL-terminated by their builders; bound them anyway.
    char name[sizeof command->CommandName + 1] = {};
    // The copy goes into an array one byte longer and zero-filled, so the name stays terminated
    // even when the field is full.
    std::memcpy(name, command->CommandName, sizeof command->CommandName);
    // A null record or a null path prints as an empty target.
    const char* target = sata != nullptr && sata->DevicePath != nullptr ? sata->DevicePath : "";

    const AsteriskLine stars;
    HeadBuffer out(head, headSize);
    out.append("\n\n%s %s START:%50s\n", name, label, "");
    out.append("%s\n", stars.text);
    // Only method 1 is labelled ATA-8; every other value is labelled as the extended command.
    out.field("Method:", "  %d (%s)        \n", command->Method,
              command->Method == 1 ? "ATA-8" : "ATA-12 Extended Cmd");
    out.field("Target:", "  %s             \n", target);
    out.field("BufferSize :", "  %d             \n", static_cast<int>(command->BufferSize));
    // Integer division: a 2500 ms timeout prints as 2.
    out.field("Timeout Seconds:", "  %d             \n",
              static_cast<int>(command->TimeoutMs / 1000));
    out.byteField("Flags :", command->Flags);
    out.byteField("Protocol:", command->Protocol);
    out.byteField("Feature:", command->Feature);
    out.byteField("Num Sectors:", command->NumSectors);
    // The HOB bytes appear only in the extended layout, each just before its low-order byte.
    if (extended) out.byteField("LBA Low HOB:", command->LBALowHOB);
    out.byteField("LBA Low:", command->LBALow);
    if (extended) out.byteField("LBA Mid HOB:", command->LBAMidHOB);
    out.byteField("LBA Mid:", command->LBAMid);
    if (extended) out.byteField("LBA High HOB:", command->LBAHighHOB);
    out.byteField("LBA High:", command->LBAHigh);
    out.byteField("Command:", command->Command);
    out.append("----------------\nBuffer Content:\n----------------\n");

    // The head is printed and freed before the hex dump, which prints straight to the console.
    std::printf("%s", head);
    delete[] head;

    hexDump(command->Buffer, command->BufferSize);
    std::printf("------------------------------------------------ %s %s : END\n", name, label);
    std::printf("%s\n\n\n", stars.text);
}

void hexDump(const uint8_t* data, uint32_t count)
{
    // A null buffer prints no bytes, but the truncation line below still follows the count.
    const uint32_t shown = data == nullptr ? 0 : (count < HexDumpLimit ? count : HexDumpLimit);
    for (uint32_t i = 0; i < shown; ++i) {
        const uint32_t column = i % HexDumpBytesPerLine;
        // Each line opens with the range of its 32 bytes. For example, at i = 32 it prints "[
        // 32-63   ]". A short last line still shows the full range.
        if (column == 0)
            std::printf("[%5d-%-5d] %02X ", static_cast<int>(i),
                        static_cast<int>(i + HexDumpBytesPerLine - 1), data[i]);
        else
            std::printf("%02X ", data[i]);
        // The line ends after the 32nd byte; the newline after the loop ends a partial line.
        if (column == HexDumpBytesPerLine - 1) std::printf("\n");
    }
    // For example, a count of 3000 reports 952 bytes cut from 3000.
    if (count > HexDumpLimit)
        std::printf("\n Truncated the additional <%d> bytes of the <%d> bytes in the command "
                    "buffer...\n\n",
                    static_cast<int>(count - HexDumpLimit), static_cast<int>(count));
    else
        std::printf("\n");
}
