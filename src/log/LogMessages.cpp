/*
 * Turns records into a private binary form and back, and formats them as log-file lines and
 * system-log texts. TLogStreamWriter and TLogStreamReader handle single values. TLogMessage writes
 * and reads its fields in one fixed order, and TLogMessages wraps its entries with a signature, a
 * marker byte before each entry and an end marker. The same line comes out two ways: FormatLogLine
 * builds UTF-16 through AppendEscaped, and AppendLogLineUtf8 writes UTF-8 directly through
 * AppendEscapedUtf8. Both paths must escape in the same way, because the header promises identical
 * text.
 */
#include "log/LogMessages.h"

#include "platform/ByteOrder.h"
#include "platform/FileUtils.h"
#include "platform/TextConv.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <istream>
#include <ostream>
#include <sstream>
#include <vector>

namespace {

constexpr char Signature[4] = {'K', 'L', 'M', '1'};
constexpr std::uint8_t EntryMarker = 1;
constexpr std::uint8_t EndMarker = 0;

std::u16string Ascii(const char* AText)
{
    std::u16string out;
    for (; *AText != '\0'; ++AText)
        out += static_cast<char16_t>(static_cast<unsigned char>(*AText));
    return out;
}

std::u16string LevelTag(TLogLevel ALevel, std::int32_t ACode)
{
    // The code goes out as an unsigned 32-bit number: -1 shows as 4294967295.
    const auto code = static_cast<std::uint32_t>(ACode);
    char buffer[32];
    switch (ALevel) {
    case llException:
        return u"EXC";
    case llOSError:
        std::snprintf(buffer, sizeof buffer, "OS  %5.5u", code);
        return Ascii(buffer);
    case llError:
        std::snprintf(buffer, sizeof buffer, "ERR %5.5u", code);
        return Ascii(buffer);
    case llMessage:
        return u"MSG";
    case llDebug:
        return u"DBG MSG";
    case llDevDebug:
        return u"DEV DBG";
    case llNetworkTraffic:
        return u"NETW TRAF";
    }
    return {};
}

} // namespace

void TLogStreamWriter::WriteBytes(const void* ABytes, std::size_t ACount)
{
    // The stream state is not checked here; a failed write only shows up when Flush throws.
    FStream.write(static_cast<const char*>(ABytes), static_cast<std::streamsize>(ACount));
}

void TLogStreamWriter::WriteSignature()
{
    WriteBytes(Signature, sizeof Signature);
}

void TLogStreamWriter::WriteEntryStart()
{
    WriteUInt8(EntryMarker);
}

void TLogStreamWriter::WriteEndMarker()
{
    WriteUInt8(EndMarker);
}

void TLogStreamWriter::WriteUInt8(std::uint8_t AValue)
{
    WriteBytes(&AValue, 1);
}

void TLogStreamWriter::WriteInt32(std::int32_t AValue)
{
    WriteUInt32(static_cast<std::uint32_t>(AValue));
}

void TLogStreamWriter::WriteUInt32(std::uint32_t AValue)
{
    std::uint8_t bytes[4];
    // Each 32-bit value goes out least significant byte first, whatever the machine's byte order,
    // and LoadLittleEndian32 reverses this on reading.
    StoreLittleEndian32(bytes, AValue);
    WriteBytes(bytes, sizeof bytes);
}

void TLogStreamWriter::WriteDateTime(TDateTime AValue)
{
    // The date's 64 bits go out as two little-endian halves, low half first, and ReadDateTime
    // joins them in the same order.
    const auto bits = std::bit_cast<std::uint64_t>(AValue);
    WriteUInt32(static_cast<std::uint32_t>(bits));
    WriteUInt32(static_cast<std::uint32_t>(bits >> 32));
}

void TLogStreamWriter::WriteText(const std::u16string& AValue)
{
    // The count is in UTF-16 units, not bytes, so ReadText reads twice that many bytes.
    WriteUInt32(static_cast<std::uint32_t>(AValue.size()));
    std::vector<std::uint8_t> bytes;
    AppendUtf16LE(bytes, AValue);
    WriteBytes(bytes.data(), bytes.size());
}

void TLogStreamWriter::Flush()
{
    FStream.flush();
    // Writes do not check the stream on their own, so this is where a failed write is turned into
    // an error.
    if (!FStream)
        throw ELogStreamError("log record stream: write error");
}

void TLogStreamReader::ReadBytes(void* ABytes, std::size_t ACount)
{
    FStream.read(static_cast<char*>(ABytes), static_cast<std::streamsize>(ACount));
    // A short read, for example a stream that ends after 2 of 4 bytes, leaves gcount below ACount
    // and throws instead of returning partly filled data.
    if (static_cast<std::size_t>(FStream.gcount()) != ACount)
        throw ELogStreamError("log record stream: read beyond the end");
}

void TLogStreamReader::ReadSignature()
{
    char signature[sizeof Signature];
    ReadBytes(signature, sizeof signature);
    if (!std::equal(std::begin(signature), std::end(signature), std::begin(Signature)))
        throw ELogStreamError("log record stream: wrong signature");
}

bool TLogStreamReader::ReadEntryStartOrEnd()
{
    const std::uint8_t marker = ReadUInt8();
    // Only the two marker values are accepted; any other byte means the reader has lost its place
    // in the stream.
    if (marker != EntryMarker && marker != EndMarker)
        throw ELogStreamError("log record stream: wrong entry marker");
    return marker == EntryMarker;
}

std::uint8_t TLogStreamReader::ReadUInt8()
{
    std::uint8_t value = 0;
    ReadBytes(&value, 1);
    return value;
}

std::int32_t TLogStreamReader::ReadInt32()
{
    return static_cast<std::int32_t>(ReadUInt32());
}

std::uint32_t TLogStreamReader::ReadUInt32()
{
    std::uint8_t bytes[4];
    ReadBytes(bytes, sizeof bytes);
    return LoadLittleEndian32(bytes);
}

TDateTime TLogStreamReader::ReadDateTime()
{
    const std::uint64_t low = ReadUInt32();
    const std::uint64_t high = ReadUInt32();
    return std::bit_cast<TDateTime>(low | (high << 32));
}

std::u16string TLogStreamReader::ReadText()
{
    const std::uint32_t length = ReadUInt32();
    std::u16string text;
    // Grows with what actually arrives, so a garbled length cannot ask for gigabytes at once.
    constexpr std::uint32_t Chunk = 4096;
    std::uint8_t bytes[Chunk * 2];
    // With a garbled length such as 0xFFFFFFFF, this loop reads 4096 units at a time until
    // ReadBytes hits the end of the stream and throws, so the text grows only by what was really
    // read.
    for (std::uint32_t done = 0; done < length;) {
        const std::uint32_t count = std::min(Chunk, length - done);
        ReadBytes(bytes, std::size_t{count} * 2);
        text += LoadUtf16LE(bytes, count);
        done += count;
    }
    return text;
}

void TLogMessage::ReadData(TLogStreamReader& AReader)
{
    // The fields must be read in exactly the order WriteData writes them: code, level, three
    // texts, date, name, version, thread.
    FLogCode = AReader.ReadInt32();
    FLogLevel = static_cast<TLogLevel>(AReader.ReadUInt8());
    FLogMessage = AReader.ReadText();
    FLocation = AReader.ReadText();
    FExClassName = AReader.ReadText();
    FDateTime = AReader.ReadDateTime();
    FApplicationName = AReader.ReadText();
    FApplicationVersion = AReader.ReadText();
    FThreadID = AReader.ReadUInt32();
}

void TLogMessage::WriteData(TLogStreamWriter& AWriter) const
{
    AWriter.WriteInt32(FLogCode);
    AWriter.WriteUInt8(FLogLevel);
    AWriter.WriteText(FLogMessage);
    AWriter.WriteText(FLocation);
    AWriter.WriteText(FExClassName);
    AWriter.WriteDateTime(FDateTime);
    AWriter.WriteText(FApplicationName);
    AWriter.WriteText(FApplicationVersion);
    AWriter.WriteUInt32(FThreadID);
}

int TLogMessages::Add(std::unique_ptr<TLogMessage> AObject)
{
    FItems.push_back(std::move(AObject));
    // The index is the last one, since the record was pushed to the end.
    return Count() - 1;
}

int TLogMessages::Remove(const TLogMessage* AObject)
{
    // Records are matched by address, not by content, so an equal record held elsewhere is not
    // removed.
    const auto found = std::find_if(FItems.begin(), FItems.end(), [AObject](const auto& AItem) {
        return AItem.get() == AObject;
    });
    if (found == FItems.end())
        return -1;
    const auto index = static_cast<int>(found - FItems.begin());
    FItems.erase(found);
    return index;
}

void TLogMessages::SetItems(int AIndex, std::unique_ptr<TLogMessage> AValue)
{
    // at() throws std::out_of_range when AIndex is outside the list; the old record is freed as
    // the new one is moved in.
    FItems.at(static_cast<std::size_t>(AIndex)) = std::move(AValue);
}

void TLogMessages::ReadData(TLogStreamReader& AReader)
{
    AReader.ReadSignature();
    // Each record read is appended to the list, which is not cleared first, so reading into a
    // non-empty list keeps its old records.
    while (AReader.ReadEntryStartOrEnd()) {
        auto record = std::make_unique<TLogMessage>();
        record->ReadData(AReader);
        Add(std::move(record));
    }
}

void TLogMessages::WriteData(TLogStreamWriter& AWriter) const
{
    AWriter.WriteSignature();
    for (const auto& item : FItems) {
        AWriter.WriteEntryStart();
        item->WriteData(AWriter);
    }
    AWriter.WriteEndMarker();
}

void TLogMessages::DeSerializeFromStream(std::istream& AStream)
{
    TLogStreamReader reader(AStream);
    ReadData(reader);
}

void TLogMessages::SerializeToStream(std::ostream& AStream) const
{
    TLogStreamWriter writer(AStream);
    WriteData(writer);
    writer.Flush();
}

void TLogMessages::CopyFrom(const TLogMessages* ALogMessages)
{
    if (ALogMessages == nullptr)
        return;
    // The stream must be open for both input and output; seekg(0) then rewinds the read position
    // to the signature before the records are read back as new objects.
    std::stringstream stream(std::ios::in | std::ios::out | std::ios::binary);
    ALogMessages->SerializeToStream(stream);
    stream.seekg(0);
    DeSerializeFromStream(stream);
}

namespace {

// Appends AText to AOut escaped as EscapeLogText does, without a copy of its own.
void AppendEscaped(std::u16string& AOut, const std::u16string& AText)
{
    // The characters with a short escape of their own; the other control characters get a code.
    static constexpr std::pair<char16_t, const char16_t*> Short[] = {
        {u'\\', u"\\\\"}, {u'\n', u"\\n"}, {u'\r', u"\\r"}, {u'\t', u"\\t"}};
    // Plain means no C0 or C1 control, no DEL, no line or paragraph separator and no backslash;
    // everything else, including any non-ASCII letter, is copied unchanged.
    const auto plain = [](char16_t c) {
        const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
        const bool separator = c == 0x2028 || c == 0x2029;
        return !control && !separator && c != u'\\';
    };
    for (auto it = AText.begin(); it != AText.end(); ++it) {
        // Runs of characters that need no escape, nearly every text, are appended in one go.
        const auto runEnd = std::find_if_not(it, AText.end(), plain);
        AOut.append(it, runEnd);
        if (runEnd == AText.end())
            break;
        it = runEnd;
        const char16_t c = *it;
        const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
        const auto* known = std::find_if(std::begin(Short), std::end(Short),
                                         [c](const auto& AEntry) { return AEntry.first == c; });
        if (known != std::end(Short)) {
            AOut += known->second;
        } else {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, control ? "\\x%02X" : "\\u%04X",
                          static_cast<unsigned>(c));
            AOut += Ascii(buffer);
        }
    }
}

} // namespace

std::u16string EscapeLogText(const std::u16string& AText)
{
    std::u16string out;
    // Reserving the input length is enough for text with no escapes; each escape only makes the
    // output longer.
    out.reserve(AText.size());
    AppendEscaped(out, AText);
    return out;
}

namespace {

// Appends the message and the suffix of the level, columns 9 and 10 of a line, to AText.
void AppendMessageWithSuffix(std::u16string& AText, const TLogMessage& ALogMessage)
{
    AppendEscaped(AText, ALogMessage.LogMessage());
    // An exception line gets the location and the exception class after the message, an OS error
    // only the location, and all other levels the message alone, each part separated by "|".
    if (ALogMessage.LogLevel() == llException) {
        AText += u'|';
        AppendEscaped(AText, ALogMessage.Location());
        AText += u'|';
        AppendEscaped(AText, ALogMessage.ExClassName());
    } else if (ALogMessage.LogLevel() == llOSError) {
        AText += u'|';
        AppendEscaped(AText, ALogMessage.Location());
    }
}

} // namespace

std::u16string FormatLogLine(const TLogMessage& ALogMessage)
{
    char threadID[16];
    std::snprintf(threadID, sizeof threadID, "%6.6u",
                  static_cast<unsigned>(ALogMessage.ThreadID()));

    std::u16string line = FormatDateTime(u"yyyy-mm-dd hh:nn:ss.zzz", ALogMessage.DateTime());
    // The 40 covers the fixed columns after the date (12, 6 and 9 wide plus separators), so most
    // lines need no second allocation.
    line.reserve(line.size() + 40 + ALogMessage.LogMessage().size() +
                 ALogMessage.Location().size() + ALogMessage.ExClassName().size());
    line += u'|';
    line += PadRight(ALogMessage.ApplicationVersion(), 12);
    line += u'|';
    line += PadRight(Ascii(threadID), 6);
    line += u'|';
    line += PadRight(LevelTag(ALogMessage.LogLevel(), ALogMessage.LogCode()), 9);
    line += u"| ";
    AppendMessageWithSuffix(line, ALogMessage);
    return line;
}

namespace {

// Four UTF-16 units in one 64-bit word, lane by lane (the order in memory is the same on every
// little- and big-endian machine for the tests below, which look at all lanes alike).
std::uint64_t Load4(const char16_t* AUnits)
{
    std::uint64_t word = 0;
    std::memcpy(&word, AUnits, sizeof word);
    return word;
}

// Whether a 16-bit lane of AWord is 0; AWord's lanes must all be below 0x8000.
bool AnyZeroLane(std::uint64_t AWord)
{
    // This is the usual zero-lane test: subtracting 1 from a lane of 0 borrows and sets its top
    // bit, and ~AWord removes lanes whose top bit was already set. With all lanes below 0x8000,
    // the result is non-zero exactly when some lane is 0.
    constexpr std::uint64_t Ones = 0x0001000100010001ULL;
    constexpr std::uint64_t Highs = 0x8000800080008000ULL;
    return ((AWord - Ones) & ~AWord & Highs) != 0;
}

// Whether the four units at AUnits are all printable ASCII but the backslash.
bool PlainAscii4(const char16_t* AUnits)
{
    constexpr std::uint64_t Lanes = 0x0001000100010001ULL;
    constexpr std::uint64_t Highs = 0x8000800080008000ULL;
    const std::uint64_t word = Load4(AUnits);
    // Any lane at 0x80 or above has a bit inside 0xFF80, so non-ASCII text leaves this fast path
    // here.
    if ((word & (0xFF80ULL * Lanes)) != 0) // 0x80 or above
        return false;
    // Since each lane is now below 0x80, subtracting 0x20 borrows from the lowest lane below 0x20
    // and sets its top bit; lanes at 0x20 or above never borrow.
    if (((word - 0x20 * Lanes) & Highs) != 0) // below 0x20
        return false;
    // XOR with 0x7F or 0x5C turns a DEL or backslash lane into 0. For "AB\C" (0x41 0x42 0x5C
    // 0x43), the second test finds a zero lane and the group goes to the one-at-a-time loop.
    return !AnyZeroLane(word ^ (0x7F * Lanes)) && !AnyZeroLane(word ^ (0x5C * Lanes));
}

// Narrows four ASCII units to four bytes.
void Narrow4(const char16_t* AUnits, char* AOut)
{
    for (int k = 0; k < 4; ++k)
        AOut[k] = static_cast<char>(AUnits[k]);
}

// AText escaped as AppendEscaped does and converted to UTF-8 (a lone surrogate as U+FFFD), in
// one pass.
void AppendEscapedUtf8(std::string& AOut, std::u16string_view AText)
{
    const char16_t* it = AText.data();
    const char16_t* const end = it + AText.size();
    const auto plain = [](char16_t AChar) {
        // Unsigned wrap-around turns the range 0x20 to 0x7E into one comparison: 0x1F - 0x20 wraps
        // to a huge value and fails.
        return static_cast<unsigned>(AChar) - 0x20u < 0x5Fu && AChar != u'\\';
    };
    while (it != end) {
        // Nearly every text is printable ASCII: such a run is narrowed four characters at a time
        // in the same pass that finds its end. Its room grows as the run goes on (doubling), so
        // a text of many short runs costs no more than one of a single long run.
        std::size_t room = 64;
        while (it != end && plain(*it)) {
            const std::size_t at = AOut.size();
            const std::size_t size = std::min(room, static_cast<std::size_t>(end - it));
            // The output is grown first and then trimmed back to what was written, so each chunk
            // is written with raw pointers without a bounds check on every byte.
            AOut.resize(at + size);
            char* const first = AOut.data() + at;
            char* const last = first + size;
            char* out = first;
            while (last - out >= 4 && PlainAscii4(it)) {
                Narrow4(it, out);
                it += 4;
                out += 4;
            }
            // Here it never reaches end, because size was capped at the characters remaining.
            while (out != last && plain(*it))
                *out++ = static_cast<char>(*it++);
            AOut.resize(at + static_cast<std::size_t>(out - first));
            // A chunk not filled completely means a character that needs escaping (or the end) was
            // found, so the run stops. A chunk filled completely doubles room: a plain text of 100
            // characters takes one chunk of 64 and then one of 36.
            if (out != last)
                break;
            room *= 2;
        }
        if (it == end)
            break;
        const char16_t c = *it++;
        switch (c) {
        case u'\\':
            AOut += "\\\\";
            continue;
        case u'\n':
            AOut += "\\n";
            continue;
        case u'\r':
            AOut += "\\r";
            continue;
        case u'\t':
            AOut += "\\t";
            continue;
        default:
            break;
        }
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, c < 0x2028 ? "\\x%02X" : "\\u%04X",
                          static_cast<unsigned>(c));
            AOut += buffer;
        } else if (c >= 0xD800 && c <= 0xDBFF && it != end && *it >= 0xDC00 && *it <= 0xDFFF) {
            // A high surrogate followed by a low one forms one code point; for D83D DE00 this
            // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            AppendUtf8(AOut, 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) +
                                 (static_cast<char32_t>(*it) - 0xDC00));
            ++it;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            AppendUtf8(AOut, 0xFFFD);
        } else {
            AppendUtf8(AOut, c);
        }
    }
}

// AValue in decimal with zeros in front up to AWidth digits, as FormatDateTime writes it.
void AppendPadded(std::string& AOut, int AValue, std::size_t AWidth)
{
    char digits[16];
    const int length = std::snprintf(digits, sizeof digits, "%d", AValue);
    // Zeros are added only when the number is shorter than the width: month 7 with width 2 gives
    // "07", and year 2015 with width 4 stays "2015".
    if (length > 0 && static_cast<std::size_t>(length) < AWidth)
        AOut.append(AWidth - static_cast<std::size_t>(length), '0');
    AOut.append(digits, length > 0 ? static_cast<std::size_t>(length) : 0);
}

} // namespace

void AppendLogLineUtf8(std::string& AOut, const TLogMessage& ALogMessage)
{
    const TDateTimeParts parts = DecodeDateTime(ALogMessage.DateTime());
    AppendPadded(AOut, parts.Year, 4);
    AOut += '-';
    AppendPadded(AOut, parts.Month, 2);
    AOut += '-';
    AppendPadded(AOut, parts.Day, 2);
    AOut += ' ';
    AppendPadded(AOut, parts.Hour, 2);
    AOut += ':';
    AppendPadded(AOut, parts.Minute, 2);
    AOut += ':';
    AppendPadded(AOut, parts.Second, 2);
    AOut += '.';
    AppendPadded(AOut, parts.MilliSecond, 3);
    AOut += '|';
    // The version is the same in nearly every record: padded and converted once.
    thread_local std::u16string version;
    thread_local std::string versionColumn;
    // The empty check makes the first call on each thread fill the cache, even for an empty
    // version, since PadRight to 12 never gives an empty column.
    if (versionColumn.empty() || version != ALogMessage.ApplicationVersion()) {
        version = ALogMessage.ApplicationVersion();
        versionColumn = Utf16ToUtf8(PadRight(version, 12));
    }
    AOut += versionColumn;
    AOut += '|';
    char threadID[16];
    // Precision 6 pads the thread ID to six digits, so 5120 is written as "005120".
    std::snprintf(threadID, sizeof threadID, "%6.6u",
                  static_cast<unsigned>(ALogMessage.ThreadID()));
    AOut.append(threadID, 6);
    AOut += '|';
    // The level tags are pure ASCII, so each unit is narrowed to a byte directly instead of going
    // through a UTF-8 conversion.
    for (const char16_t c : PadRight(LevelTag(ALogMessage.LogLevel(), ALogMessage.LogCode()), 9))
        AOut += static_cast<char>(c);
    AOut += "| ";
    AppendEscapedUtf8(AOut, ALogMessage.LogMessage());
    if (ALogMessage.LogLevel() == llException) {
        AOut += '|';
        AppendEscapedUtf8(AOut, ALogMessage.Location());
        AOut += '|';
        AppendEscapedUtf8(AOut, ALogMessage.ExClassName());
    } else if (ALogMessage.LogLevel() == llOSError) {
        AOut += '|';
        AppendEscapedUtf8(AOut, ALogMessage.Location());
    }
}

bool IsErrorLevel(TLogLevel ALevel)
{
    // Exactly these three levels are errors; messages, debug, developer debug and network traffic
    // are not.
    return ALevel == llException || ALevel == llOSError || ALevel == llError;
}

std::u16string FormatSystemLogText(const TLogMessage& ALogMessage)
{
    // The tag is not padded here, so an OS error comes out as "OS  00005 text|location", with its
    // suffix added by AppendMessageWithSuffix.
    std::u16string text = LevelTag(ALogMessage.LogLevel(), ALogMessage.LogCode()) + u" ";
    AppendMessageWithSuffix(text, ALogMessage);
    return text;
}
