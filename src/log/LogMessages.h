#pragma once

#include "platform/Clock.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// Level of a log record; the ordinal is stored in one byte.
enum TLogLevel : std::uint8_t
{
    llException,
    llOSError,
    llError,
    llMessage,
    llDebug,
    llDevDebug,
    llNetworkTraffic
};

// A streamed record list did not have the expected form.
class ELogStreamError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Writes the parts of the streamed form of a record list. The form never leaves the process; it
// is little-endian, texts as a 32-bit count of UTF-16 units followed by the units.
class TLogStreamWriter
{
public:
    explicit TLogStreamWriter(std::ostream& AStream) : FStream(AStream) {}
    void WriteSignature();
    void WriteEntryStart();
    void WriteEndMarker();
    void WriteUInt8(std::uint8_t AValue);
    void WriteInt32(std::int32_t AValue);
    void WriteUInt32(std::uint32_t AValue);
    void WriteDateTime(TDateTime AValue);
    void WriteText(const std::u16string& AValue);
    // Throws ELogStreamError when the stream refused a write.
    void Flush();

private:
    void WriteBytes(const void* ABytes, std::size_t ACount);
    std::ostream& FStream;
};

// Reads what TLogStreamWriter wrote; every read throws ELogStreamError at a premature end or a
// wrong marker.
class TLogStreamReader
{
public:
    explicit TLogStreamReader(std::istream& AStream) : FStream(AStream) {}
    void ReadSignature();
    // True when an entry follows, false at the end marker.
    bool ReadEntryStartOrEnd();
    std::uint8_t ReadUInt8();
    std::int32_t ReadInt32();
    std::uint32_t ReadUInt32();
    TDateTime ReadDateTime();
    std::u16string ReadText();

private:
    void ReadBytes(void* ABytes, std::size_t ACount);
    std::istream& FStream;
};

// One log record.
class TLogMessage
{
public:
    TLogMessage() = default;
    virtual ~TLogMessage() = default;
    TLogMessage(const TLogMessage&) = default;
    TLogMessage& operator=(const TLogMessage&) = default;

    TLogLevel LogLevel() const { return FLogLevel; }
    void SetLogLevel(TLogLevel AValue) { FLogLevel = AValue; }
    std::int32_t LogCode() const { return FLogCode; }
    void SetLogCode(std::int32_t AValue) { FLogCode = AValue; }
    const std::u16string& LogMessage() const { return FLogMessage; }
    void SetLogMessage(std::u16string AValue) { FLogMessage = std::move(AValue); }
    const std::u16string& Location() const { return FLocation; }
    void SetLocation(std::u16string AValue) { FLocation = std::move(AValue); }
    const std::u16string& ExClassName() const { return FExClassName; }
    void SetExClassName(std::u16string AValue) { FExClassName = std::move(AValue); }
    TDateTime DateTime() const { return FDateTime; }
    void SetDateTime(TDateTime AValue) { FDateTime = AValue; }
    const std::u16string& ApplicationName() const { return FApplicationName; }
    void SetApplicationName(std::u16string AValue) { FApplicationName = std::move(AValue); }
    const std::u16string& ApplicationVersion() const { return FApplicationVersion; }
    void SetApplicationVersion(std::u16string AValue) { FApplicationVersion = std::move(AValue); }
    std::uint32_t ThreadID() const { return FThreadID; }
    void SetThreadID(std::uint32_t AValue) { FThreadID = AValue; }

    // The record's nine properties in the order of the streamed form.
    virtual void ReadData(TLogStreamReader& AReader);
    virtual void WriteData(TLogStreamWriter& AWriter) const;

    friend bool operator==(const TLogMessage&, const TLogMessage&) = default;

private:
    TLogLevel FLogLevel = llException;
    std::int32_t FLogCode = 0;
    std::u16string FLogMessage;
    TDateTime FDateTime = 0;
    std::u16string FApplicationVersion;
    std::u16string FApplicationName;
    std::u16string FLocation;
    std::u16string FExClassName;
    std::uint32_t FThreadID = 0;
};

// A list that owns its records: removing, replacing or clearing frees the records concerned.
class TLogMessages
{
public:
    TLogMessages() = default;
    virtual ~TLogMessages() = default;
    TLogMessages(const TLogMessages&) = delete;
    TLogMessages& operator=(const TLogMessages&) = delete;

    // Appends; the list owns the record from now on. Returns its index.
    int Add(std::unique_ptr<TLogMessage> AObject);
    // Removes and frees the first occurrence; returns the index it had, or -1.
    int Remove(const TLogMessage* AObject);
    TLogMessage& Items(int AIndex) const { return *FItems.at(static_cast<std::size_t>(AIndex)); }
    // Replaces the record at AIndex, freeing the one that was there.
    void SetItems(int AIndex, std::unique_ptr<TLogMessage> AValue);
    int Count() const { return static_cast<int>(FItems.size()); }
    void Clear() { FItems.clear(); }
    // Exchanges the records of both lists; no record is copied.
    void Swap(TLogMessages& AOther) noexcept { FItems.swap(AOther.FItems); }

    // Appends one new record per entry of a whole streamed list read from the reader. At a
    // malformed stream ELogStreamError is thrown; the records read before stay in the list.
    virtual void ReadData(TLogStreamReader& AReader);
    virtual void WriteData(TLogStreamWriter& AWriter) const;
    void DeSerializeFromStream(std::istream& AStream);
    void SerializeToStream(std::ostream& AStream) const;
    // Appends deep copies of all records of ALogMessages (through the streamed form); nothing
    // happens when it is null.
    void CopyFrom(const TLogMessages* ALogMessages);

private:
    std::vector<std::unique_ptr<TLogMessage>> FItems;
};

// Receives a batch of records; the list may be null.
using TLogMessagesEvent = std::function<void(const TLogMessages* ALogMessages)>;
// A notification; the sender is null where the log writer raises it.
using TNotifyEvent = std::function<void(void* ASender)>;

// AText as one line: a control character (C0, DEL, C1, the line and paragraph separators)
// becomes a visible escape (\n, \r, \t, \xHH, \u2028), and a backslash two backslashes,
// so that no text can break a record into two or pass for a record of its own, and every text
// can be read back exactly.
std::u16string EscapeLogText(const std::u16string& AText);

// The line of one record in the log file, without the line end, for example
// "2015-06-01 09:15:07.120|2.1.0.17    |005120|ERR 00007| text". The message, location and
// exception class stand in it escaped (EscapeLogText).
std::u16string FormatLogLine(const TLogMessage& ALogMessage);

// Appends the line of one record, exactly as FormatLogLine gives it but in UTF-8, to AOut: the
// texts are escaped and converted in one pass, without a UTF-16 line in between.
void AppendLogLineUtf8(std::string& AOut, const TLogMessage& ALogMessage);

// Whether records of this level go to the system log as well: the error levels.
bool IsErrorLevel(TLogLevel ALevel);
// The text of a record for the system log, which stamps time and process itself: the level tag
// without padding, a blank, and the escaped message with its suffix, for example
// "ERR 00007 text".
std::u16string FormatSystemLogText(const TLogMessage& ALogMessage);
