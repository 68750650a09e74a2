// The drive file: how each value is read and written (one table of keys for both), and how a line
// splits into key, value and comment.
#include "platform/sim_drive_file.h"

#include "ata/ata_codes.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <functional>
#include <sstream>
#include <vector>

namespace cvplatform {
namespace drivefile {
namespace {

// ---- values ------------------------------------------------------------------------------------

std::string trim(const std::string& s)
{
    // The blanks are space, tab and carriage return; the '\r' matters because getline leaves it on
    // lines of a file with CRLF endings. Example: "  a b \r" gives "a b", and an all-blank string
    // gives "".
    const char* ws = " \t\r";
    const size_t first = s.find_first_not_of(ws);
    if (first == std::string::npos) return std::string();
    const size_t last = s.find_last_not_of(ws);
    return s.substr(first, last - first + 1);
}

// Accepts decimal, or hex after a "0x"/"0X" prefix, and only when every character is consumed and
// the value is at most `max`. Examples: "0x1F" gives 31, "12abc" and "-1" fail, and an overflow
// fails through from_chars' out-of-range error.
bool parseUnsigned(const std::string& text, uint64_t max, uint64_t& out)
{
    const char* first = text.data();
    const char* last = first + text.size();
    int base = 10;
    // The prefix needs at least one digit after it: "0x" alone stays base 10, from_chars stops at
    // the 'x', and the ptr check below rejects it.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        first += 2;
        base = 16;
    }
    // Rejects the empty string, which from_chars would otherwise report as an error anyway.
    if (first == last) return false;
    uint64_t v = 0;
    const auto r = std::from_chars(first, last, v, base);
    if (r.ec != std::errc() || r.ptr != last || v > max) return false;
    out = v;
    return true;
}

// A leading '-' is only accepted when `min` is negative, and the magnitude is then parsed as
// unsigned.
bool parseSigned(const std::string& text, int64_t min, int64_t max, int64_t& out)
{
    if (!text.empty() && text[0] == '-') {
        if (min >= 0) return false;
        uint64_t v = 0;
        // The limit on the magnitude is computed as -(min+1)+1 so it cannot overflow for the most
        // negative min. Example: min = -1 gives a limit of 1, so "-1" passes and "-2" fails.
        if (!parseUnsigned(text.substr(1), static_cast<uint64_t>(-(min + 1)) + 1, v)) return false;
        out = -static_cast<int64_t>(v);
        return out >= min;
    }
    uint64_t v = 0;
    // A negative `max` refuses every non-negative text.
    if (max < 0 || !parseUnsigned(text, static_cast<uint64_t>(max), v)) return false;
    out = static_cast<int64_t>(v);
    return true;
}

// Blanks are skipped anywhere, even inside a byte, so "DE AD" and "D EAD" both give {0xDE, 0xAD}.
// A "0x" prefix is refused because 'x' is not a hex digit. On failure `out` keeps the bytes read
// so far.
bool parseHexBytes(const std::string& text, std::vector<uint8_t>& out)
{
    out.clear();
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '\t') continue;
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            return false;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    // An odd count of digits leaves a half byte behind and fails.
    return high < 0;
}

// Two uppercase digits per byte with no separators. Example: {0x0A, 0xFF} gives "0AFF", the form
// parseHexBytes reads back.
std::string hexOf(const uint8_t* data, size_t length)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 0x0F];
    }
    return s;
}

bool isPrintable(const std::string& s)
{
    // Bytes at or above 0x80 fail too: where char is signed they are negative and so below 0x20.
    // An empty string counts as printable.
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// A string for the file: cut to its field, unprintable bytes shown as '?', always quoted so that
// leading and trailing blanks survive. A quote inside would end the value early and leave a file
// that no longer parses, so it is shown as '?' too.
std::string quoted(const std::string& s, size_t width)
{
    // Cuts to the field's width before any replacement, so the written text never exceeds what
    // textKey accepts on reading.
    std::string r = s.substr(0, std::min(width, s.size()));
    for (char& c : r)
        if (c < 0x20 || c > 0x7E || c == '"') c = '?';
    return "\"" + r + "\"";
}

std::string hexNumber(uint64_t v, int digits)
{
    char buf[24];
    // The value is zero-padded to at least `digits` uppercase digits, and wider values keep all of
    // their digits. Examples: (0x5, 4) gives "0x0005" and (0x1FF, 2) gives "0x1FF". The 24-byte
    // buffer holds "0x", 16 digits and the terminator.
    std::snprintf(buf, sizeof buf, "0x%0*llX", digits, static_cast<unsigned long long>(v));
    return buf;
}

// ---- faults: "name=value" fields, one table for reading and writing them ----------------------

struct FaultField {
    const char* name;
    bool (*parse)(const std::string& value, CommandFault& f);
    std::string (*format)(const CommandFault& f);  // empty: the field is left out
};

// A number from 0 to `max` into a field of its width.
template <typename T>
bool parseUnsignedInto(const std::string& value, uint64_t max, T& field)
{
    // The value is checked against `max` before the cast, so the stored value is the one the text
    // gave whenever `max` fits T.
    uint64_t u = 0;
    if (!parseUnsigned(value, max, u)) return false;
    field = static_cast<T>(u);
    return true;
}

// A register the command must carry, or "any".
bool parseRegister(const std::string& value, int& field)
{
    uint64_t u = 0;
    if (value != "any" && !parseUnsigned(value, 0xFF, u)) return false;
    // "any" is stored as -1, and anything else must be 0 to 0xFF.
    field = value == "any" ? -1 : static_cast<int>(u);
    return true;
}

std::string registerText(int field)
{
    // A negative register gives an empty string, so faultText leaves that field out of the line.
    return field < 0 ? std::string() : hexNumber(static_cast<uint64_t>(field), 2);
}

// The order here is the order faultText writes the fields. Of them, only feature and lbaLow can
// format as empty and be left out.
const FaultField FaultFields[] = {
    {"command",
     [](const std::string& v, CommandFault& f) { return parseUnsignedInto(v, 0xFF, f.command); },
     [](const CommandFault& f) { return hexNumber(f.command, 2); }},
    {"feature", [](const std::string& v, CommandFault& f) { return parseRegister(v, f.feature); },
     [](const CommandFault& f) { return registerText(f.feature); }},
    {"lbaLow", [](const std::string& v, CommandFault& f) { return parseRegister(v, f.lbaLow); },
     [](const CommandFault& f) { return registerText(f.lbaLow); }},
    {"occurrence",
     [](const std::string& v, CommandFault& f) {
         int64_t s = 0;
         // With min 0, "-1" is refused; the 1e9 bound keeps the value inside int.
         if (!parseSigned(v, 0, 1000000000, s)) return false;
         f.occurrence = static_cast<int>(s);
         return true;
     },
     [](const CommandFault& f) { return std::to_string(f.occurrence); }},
    {"error",
     [](const std::string& v, CommandFault& f) {
         // The value is read as 32 bits and written back as exactly 8 hex digits.
         return parseUnsignedInto(v, 0xFFFFFFFF, f.error);
     },
     [](const CommandFault& f) { return hexNumber(f.error, 8); }},
};

// Returns why the fault cannot be read (empty: read).
std::string parseFault(const std::string& value, CommandFault& f)
{
    // Fields are split on whitespace, so "command = 0x01" breaks into tokens without '=' and is
    // refused. A field given twice is not refused; the later one wins. An empty value has no
    // tokens and fails for lack of a command.
    std::istringstream in(value);
    std::string token;
    bool haveCommand = false;
    while (in >> token) {
        const size_t eq = token.find('=');
        if (eq == std::string::npos) return "fault field '" + token + "' is not name=value";
        const std::string name = token.substr(0, eq);
        const auto field = std::find_if(std::begin(FaultFields), std::end(FaultFields),
                                        [&](const FaultField& ff) { return name == ff.name; });
        // A partly filled `f` is left behind on failure; faultKey only keeps the fault when the
        // returned reason is empty.
        if (field == std::end(FaultFields) || !field->parse(token.substr(eq + 1), f))
            return "bad fault field '" + token + "'";
        // The flag is set only after the command value itself has parsed.
        haveCommand = haveCommand || name == "command";
    }
    return haveCommand ? std::string() : "fault needs command=<code>";
}

std::string faultText(const CommandFault& f)
{
    // Writes name=value pairs joined by single spaces, which is exactly what parseFault splits on.
    // Example: "command=0x01 occurrence=2 error=0x00000000" when both registers are negative.
    std::string s;
    for (const FaultField& field : FaultFields) {
        const std::string value = field.format(f);
        if (value.empty()) continue;
        if (!s.empty()) s += ' ';
        s += std::string(field.name) + "=" + value;
    }
    return s;
}

const char* downloadStateName(DownloadState s)
{
    // Any value outside the listed cases also falls through to "none". downloadKey parses by
    // comparing against these same names, so the names and the parser cannot drift apart.
    switch (s) {
        case DownloadState::Receiving: return "receiving";
        case DownloadState::Aborted: return "aborted";
        case DownloadState::Applied: return "applied";
        case DownloadState::None: break;
    }
    return "none";
}

// ---- the keys ----------------------------------------------------------------------------------

// What the lines of a file set.
struct Fields {
    // Both start default-constructed, so a key missing from a file leaves its default in place.
    SimulatedDrive drive;
    RuntimeState runtime;
};

// A value as its line gave it: without quotes and comment; `quoted` tells whether it had quotes.
struct Value {
    std::string text;
    // Lets controllerFamily tell a quoted text from unquoted hex.
    bool quoted = false;
};

// The settings of a drive come first; the state the simulator changes follows them.
enum class Section { Settings, State };

using Lines = std::vector<std::string>;

struct Key {
    std::string name;
    // Only formatting looks at the section; parsing accepts a key of either section on any line
    // and in any order.
    Section section;
    bool repeats;  // may be given more than once, each line adding an entry
    // Stores the value, or returns why it cannot (empty: stored).
    std::function<std::string(const Value&, Fields&)> parse;
    // The values to write, one line each; none leaves the key out.
    std::function<Lines(const Fields&)> format;
};

Key settingKey(std::string name, std::function<std::string(const Value&, Fields&)> parse,
               std::function<Lines(const Fields&)> format)
{
    // Gives Section::Settings and one line per key.
    return {std::move(name), Section::Settings, false, std::move(parse), std::move(format)};
}

// A text of at most `width` printable characters; written quoted.
Key textKey(const std::string& name, std::string SimulatedDrive::*field, size_t width)
{
    // The lambdas capture name, field and width by value because they live on in the static table.
    // Reading refuses a text wider than `width` (a 21-character serial fails against 20), while
    // writing cuts the text down through quoted().
    return settingKey(
        name,
        [=](const Value& v, Fields& f) -> std::string {
            if (!isPrintable(v.text)) return name + " holds a character outside printable ASCII";
            if (v.text.size() > width)
                return name + " is longer than " + std::to_string(width) + " characters";
            f.drive.*field = v.text;
            return {};
        },
        [=](const Fields& f) { return Lines{quoted(f.drive.*field, width)}; });
}

// Chooses only how a value is written; reading accepts decimal and 0x forms for every key.
enum class Notation { Decimal, Hex4 };

// A number from 0 to `max`; `complaint` follows the key's name when the value is not one.
template <typename T>
Key unsignedKey(const std::string& name, T SimulatedDrive::*field, uint64_t max,
                const char* complaint, Notation notation)
{
    return settingKey(
        name,
        [=](const Value& v, Fields& f) -> std::string {
            if (!parseUnsignedInto(v.text, max, f.drive.*field)) return name + complaint;
            return {};
        },
        [=](const Fields& f) {
            // Widened to 64 bits first, so one formatting path serves fields of every width.
            const uint64_t v = f.drive.*field;
            return Lines{notation == Notation::Hex4 ? hexNumber(v, 4) : std::to_string(v)};
        });
}

// A number from `min` (0 or -1, as `complaint` says) to `max`.
Key signedKey(const std::string& name, int SimulatedDrive::*field, int64_t min, int64_t max,
              const char* complaint)
{
    return settingKey(
        name,
        [=](const Value& v, Fields& f) -> std::string {
            int64_t s = 0;
            if (!parseSigned(v.text, min, max, s)) return name + complaint;
            // The narrowing to int is exact because every max in the table is at most 1e9.
            f.drive.*field = static_cast<int>(s);
            return {};
        },
        [=](const Fields& f) { return Lines{std::to_string(f.drive.*field)}; });
}

std::string parseControllerFamily(const Value& v, Fields& f)
{
    std::vector<uint8_t> bytes;
    // A quoted value supplies its characters as the raw bytes and is not checked for printability
    // here. An unquoted value must be hex, so 32 digits make the 16 bytes.
    if (v.quoted)
        bytes.assign(v.text.begin(), v.text.end());
    else if (!parseHexBytes(v.text, bytes))
        return "controllerFamily is neither 32 hex digits nor a quoted text";
    if (bytes.size() != f.drive.controllerFamily.size())
        return "controllerFamily must be exactly 16 bytes";
    std::copy(bytes.begin(), bytes.end(), f.drive.controllerFamily.begin());
    return {};
}

Lines formatControllerFamily(const Fields& f)
{
    const auto& bytes = f.drive.controllerFamily;
    const std::string family(bytes.begin(), bytes.end());
    // Bytes that a quoted text cannot carry exactly go out in hex.
    if (isPrintable(family) && family.find('"') == std::string::npos) return {"\"" + family + "\""};
    return {hexOf(bytes.data(), bytes.size())};
}

std::string parseIdentifyData(const Value& v, Fields& f)
{
    std::vector<uint8_t>& data = f.drive.identifyData;
    // The vector is filled in place; on failure the half-filled drive is thrown away, because
    // parse assigns nothing after an error.
    if (!parseHexBytes(v.text, data) || data.size() != AtaSectorBytes)
        return "identifyData must be 512 bytes in hex";
    return {};
}

Lines formatIdentifyData(const Fields& f)
{
    const std::vector<uint8_t>& data = f.drive.identifyData;
    if (data.size() != AtaSectorBytes) return {};  // answered from the fields above
    return {hexOf(data.data(), data.size())};
}

Key faultKey()
{
    Key key = settingKey(
        "fault",
        [](const Value& v, Fields& f) {
            CommandFault fault;
            std::string why = parseFault(v.text, fault);
            if (why.empty()) f.drive.faults.push_back(fault);
            return why;
        },
        [](const Fields& f) {
            Lines lines;
            for (const CommandFault& fault : f.drive.faults) lines.push_back(faultText(fault));
            return lines;
        });
    // Repeating skips store's duplicate check, so each fault line appends one fault. Writing emits
    // one line per fault in vector order, so the order survives a round trip; with no faults the
    // key is omitted.
    key.repeats = true;
    return key;
}

Key sctRequestKey()
{
    return {"sctRequest", Section::State, false,
            [](const Value& v, Fields& f) -> std::string {
                // Only lowercase "yes" and "no" are accepted.
                if (v.text != "yes" && v.text != "no") return "sctRequest must be yes or no";
                f.runtime.sctRequest = v.text == "yes";
                return {};
            },
            [](const Fields& f) { return Lines{f.runtime.sctRequest ? "yes" : "no"}; }};
}

Key downloadKey()
{
    return {"download", Section::State, false,
            [](const Value& v, Fields& f) -> std::string {
                // Tries every state's name, so the accepted spellings are exactly those
                // downloadStateName writes.
                for (DownloadState s : {DownloadState::None, DownloadState::Receiving,
                                        DownloadState::Aborted, DownloadState::Applied}) {
                    if (v.text == downloadStateName(s)) {
                        f.runtime.download = s;
                        return {};
                    }
                }
                return "download must be none, receiving, aborted or applied";
            },
            [](const Fields& f) { return Lines{downloadStateName(f.runtime.download)}; }};
}

// Every key of the file, in the order they are written.
const std::vector<Key>& keys()
{
    using D = SimulatedDrive;
    // The lambdas keep these pointers, which remain valid because they point to string literals.
    static const char* const is32Bit = " is not a 32-bit number";
    static const char* const is16Bit = " is not a 16-bit number";
    static const char* const minusOneOrMore = " must be -1 or more";
    // Built once on first use; the initialization of a function-local static is thread-safe. The
    // sectors key allows the full 64-bit range.
    static const std::vector<Key> table = {
        textKey("model", &D::model, 40),
        textKey("serial", &D::serial, 20),
        textKey("firmwareRevision", &D::firmwareRevision, 8),
        unsignedKey("sectors", &D::sectors, UINT64_MAX, " is not a number", Notation::Decimal),
        unsignedKey("oemId", &D::oemId, 0xFFFFFFFF, is32Bit, Notation::Decimal),
        unsignedKey("customerId", &D::customerId, 0xFFFFFFFF, is32Bit, Notation::Decimal),
        textKey("configId", &D::configId, 8),
        settingKey("controllerFamily", parseControllerFamily, formatControllerFamily),
        settingKey("identifyData", parseIdentifyData, formatIdentifyData),
        signedKey("sctReadyAtTry", &D::sctReadyAtTry, 0, 1000000, " must be 0 or more"),
        unsignedKey("sctExtendedStatus", &D::sctExtendedStatus, 0xFFFF, is16Bit, Notation::Hex4),
        unsignedKey("sctExtendedStatusStep", &D::sctExtendedStatusStep, 0xFFFF, is16Bit,
                    Notation::Decimal),
        unsignedKey("sctFormatVersion", &D::sctFormatVersion, 0xFFFF, is16Bit, Notation::Decimal),
        unsignedKey("sctVersion", &D::sctVersion, 0xFFFF, is16Bit, Notation::Decimal),
        unsignedKey("sctActionCode", &D::sctActionCode, 0xFFFF, is16Bit, Notation::Hex4),
        unsignedKey("sctFunctionCode", &D::sctFunctionCode, 0xFFFF, is16Bit, Notation::Hex4),
        signedKey("abortChunk", &D::abortChunk, -1, 1000000000, minusOneOrMore),
        signedKey("vanishAfterCommands", &D::vanishAfterCommands, -1, 1000000000, minusOneOrMore),
        faultKey(),
        sctRequestKey(),
        downloadKey(),
    };
    return table;
}

// ---- lines -------------------------------------------------------------------------------------

// Splits a line that is neither blank nor a comment into key and value; returns why it cannot.
// A value may be followed by " # comment"; a quoted one may hold '#' itself.
std::string splitLine(const std::string& line, std::string& key, Value& value)
{
    // The split happens at the first '=', so a value may itself contain '='. Example: "fault =
    // command=0x01 occurrence=2" gives key "fault" and value "command=0x01 occurrence=2".
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return "expected 'key = value'";
    key = trim(line.substr(0, eq));
    std::string text = trim(line.substr(eq + 1));
    value.quoted = !text.empty() && text.front() == '"';
    if (value.quoted) {
        // There is no escape, so a quoted value ends at its next quote and can never contain one.
        const size_t close = text.find('"', 1);
        if (close == std::string::npos) return "missing closing quote";
        const std::string rest = trim(text.substr(close + 1));
        // After the closing quote only blanks or a comment may follow. Example: model = "A # B" #
        // note gives "A # B".
        if (!rest.empty() && rest[0] != '#') return "text after the closing quote";
        value.text = text.substr(1, close - 1);
    } else {
        // A comment needs a blank before its '#', so "abc#def" keeps the '#'. When neither pattern
        // is found, both finds return npos and the min is npos. Example: "0x10 # hex" gives
        // "0x10".
        const size_t cut = std::min(text.find(" #"), text.find("\t#"));
        value.text = cut != std::string::npos ? trim(text.substr(0, cut)) : text;
    }
    return {};
}

// Stores one line's value through its key; `seen` collects the keys given so far.
std::string store(const std::string& name, const Value& value, Fields& fields,
                  std::vector<const Key*>& seen)
{
    // A linear search over a table of about twenty keys.
    const auto& table = keys();
    const auto key =
        std::find_if(table.begin(), table.end(), [&](const Key& k) { return k.name == name; });
    if (key == table.end()) return "unknown key '" + name + "'";
    if (!key->repeats) {
        // The pointers into the static table stay valid because the table never changes after it
        // is built. A second line for any key other than fault is an error.
        if (std::find(seen.begin(), seen.end(), &*key) != seen.end())
            return "'" + name + "' given twice";
        seen.push_back(&*key);
    }
    return key->parse(value, fields);
}

std::string formatSection(const Fields& fields, Section section)
{
    std::string s;
    // Keys whose format returns no lines are left out of the file entirely.
    for (const Key& key : keys()) {
        if (key.section != section) continue;
        for (const std::string& value : key.format(fields)) s += key.name + " = " + value + "\n";
    }
    return s;
}

}  // namespace

bool parse(const std::string& text, SimulatedDrive& drive, RuntimeState* runtime,
           std::string& error)
{
    // Everything is parsed into locals and copied out only at the end, which is why a failure
    // touches neither output.
    Fields fields;
    std::vector<const Key*> seen;
    std::istringstream in(text);
    std::string raw;
    int lineNumber = 0;
    while (std::getline(in, raw)) {
        ++lineNumber;
        const std::string line = trim(raw);
        // A comment is detected after trimming, so an indented '#' line is still a comment.
        if (line.empty() || line[0] == '#') continue;
        std::string key;
        Value value;
        std::string why = splitLine(line, key, value);
        if (why.empty()) why = store(key, value, fields, seen);
        if (!why.empty()) {
            // Lines are counted from 1, blank and comment lines included, and parsing stops at the
            // first bad line.
            error = "line " + std::to_string(lineNumber) + ": " + why;
            return false;
        }
    }
    drive = fields.drive;
    // With a null runtime, state lines are still checked but their values are dropped.
    if (runtime) *runtime = fields.runtime;
    return true;
}

std::string format(const SimulatedDrive& drive)
{
    static const char header[] =
        "# Simulated drive: one \"key = value\" per line; lines starting with '#' are comments.\n";
    // The default RuntimeState only fills the pair; the Settings keys do not read it.
    return header + formatSection(Fields{drive, RuntimeState()}, Section::Settings);
}

std::string formatWithState(const SimulatedDrive& drive, const RuntimeState& runtime)
{
    // The added line starts with '#', so parse skips it and the whole output reads back.
    return format(drive) + "# State kept by the simulator\n" +
           formatSection(Fields{drive, runtime}, Section::State);
}

}  // namespace drivefile
}  // namespace cvplatform
