/*
 * Tests the formatting of log records: `FormatLogLine` builds a record's UTF-16 line and
 * `AppendLogLineUtf8` appends the same line as UTF-8. `EscapeLogText` makes control characters
 * visible, and `FormatSystemLogText` gives the text for the system log. `Record` and `At` build
 * the inputs, with a fixed application version and date. Every case compares whole strings byte
 * for byte. A line holds the time with milliseconds, a 12-character version column, a six-digit
 * thread column and a nine-character tag column, then `"| "` and the message. Exceptions add
 * `|location|class` and OS errors add `|location` only.
 */
#include "log/LogMessages.h"
#include "platform/TextConv.h"

#include <gtest/gtest.h>

namespace {

// Location and class name default to empty, so only the exception and OS-error cases show them in
// the line.
TLogMessage Record(TLogLevel ALevel, std::int32_t ACode, std::uint32_t AThread, TDateTime ADateTime,
                   std::u16string AMessage, std::u16string ALocation = {},
                   std::u16string AExClassName = {})
{
    TLogMessage record;
    record.SetLogLevel(ALevel);
    record.SetLogCode(ACode);
    record.SetThreadID(AThread);
    record.SetDateTime(ADateTime);
    record.SetLogMessage(std::move(AMessage));
    record.SetLocation(std::move(ALocation));
    record.SetExClassName(std::move(AExClassName));
    record.SetApplicationName(u"KarvexMiniClient");
    record.SetApplicationVersion(u"2.1.0.17");
    return record;
}

// The date and hour are fixed, so cases differ only in time of day; for example, At(15, 2, 345)
// formats as 09:15:02.345.
TDateTime At(int AMinute, int ASecond, int AMilliSecond)
{
    return EncodeDateTime(2015, 6, 1, 9, AMinute, ASecond, AMilliSecond);
}

} // namespace

TEST(LogLineFormatTest, WorkedExamplesHoldByteForByte)
{
    struct Case
    {
        TLogMessage record;
        std::string line;
    };
    // In the last case, code -1 prints as the unsigned 4294967295 cut with its tag to `"ERR
    // 42949"`, and thread 1234567 keeps only its first six digits, 123456.
    const Case cases[] = {
        {Record(llMessage, 0, 4312, At(15, 2, 345), u"STARTED KarvexMiniClient 2.1.0.17"),
         "2015-06-01 09:15:02.345|2.1.0.17    |004312|MSG      | STARTED KarvexMiniClient "
         "2.1.0.17"},
        {Record(llError, 7, 5120, At(15, 7, 120),
                u"TSpoolerInterface --> System load is too high! The receive queue is full. CMD: "
                u"(1011)"),
         "2015-06-01 09:15:07.120|2.1.0.17    |005120|ERR 00007| TSpoolerInterface --> System "
         "load is too high! The receive queue is full. CMD: (1011)"},
        {Record(llDebug, 0, 2748, At(16, 40, 2), u"No primary monitor found"),
         "2015-06-01 09:16:40.002|2.1.0.17    |002748|DBG MSG  | No primary monitor found"},
        {Record(llDevDebug, 0, 2748, At(17, 0, 500), u"M"),
         "2015-06-01 09:17:00.500|2.1.0.17    |002748|DEV DBG  | M"},
        {Record(llNetworkTraffic, 0, 5120, At(17, 1, 0), u"M"),
         "2015-06-01 09:17:01.000|2.1.0.17    |005120|NETW TRAF| M"},
        {Record(llException, 0, 2748, At(17, 2, 0), u"M", u"L", u"C"),
         "2015-06-01 09:17:02.000|2.1.0.17    |002748|EXC      | M|L|C"},
        {Record(llOSError, 5, 2748, At(17, 3, 0), u"M", u"L", u"C"),
         "2015-06-01 09:17:03.000|2.1.0.17    |002748|OS  00005| M|L"},
        {Record(llError, -1, 1234567, At(17, 4, 0), u"M"),
         "2015-06-01 09:17:04.000|2.1.0.17    |123456|ERR 42949| M"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utf16ToUtf8(FormatLogLine(c.record)), c.line);
        // The writer's own form, straight to UTF-8, appends the same bytes.
        std::string appended = "before|";
        // Appending to a non-empty string proves the function adds to the text already there
        // instead of replacing it.
        AppendLogLineUtf8(appended, c.record);
        EXPECT_EQ(appended, "before|" + c.line);
    }
}

// The writer escapes and converts in one pass: byte for byte what escaping the UTF-16 line and
// converting it gives, whatever the texts hold.
TEST(LogLineFormatTest, TheUtf8LineIsTheConvertedLine)
{
    // The texts cover escapes, non-ASCII, a surrogate pair, unpaired surrogates in every position
    // and a very long text. The test requires only that both paths agree, whatever the conversion
    // makes of them.
    const std::u16string texts[] = {
        u"",
        u"plain ASCII | with bars",
        u"back\\slash, tab\t, CR\r, LF\n, NUL" + std::u16string(1, u'\0') + u", DEL\x7F, C1\x85",
        u"\u00E4\u00F6\u00FC \u20AC \u4E2D\u6587 \u2028 \u2029 \uFFFD",
        u"pair \U0001F600 end",
        std::u16string(u"lone high ") + char16_t(0xD83D) + u" then text",
        std::u16string(u"lone low ") + char16_t(0xDE00),
        std::u16string(u"high at the end ") + char16_t(0xD83D),
        std::u16string(1, char16_t(0xDE00)) + char16_t(0xD83D),
        std::u16string(10000, u'm'),
    };
    const TLogLevel levels[] = {llException, llOSError,  llError,         llMessage,
                                llDebug,     llDevDebug, llNetworkTraffic};
    for (const std::u16string& text : texts)
        for (const TLogLevel level : levels) {
            // The same text goes into message, location and class name. A negative code and an
            // eight-digit thread also pass through the cutting of their columns.
            TLogMessage record = Record(level, -7, 98765432, At(59, 59, 999), text, text, text);
            // A version starting with a non-ASCII character puts the version column's cut and fill
            // through the same inputs.
            record.SetApplicationVersion(u"\u00E4" + text);
            std::string line;
            AppendLogLineUtf8(line, record);
            EXPECT_EQ(line, Utf16ToUtf8(FormatLogLine(record))) << Utf16ToUtf8(text);
        }
}

TEST(LogLineFormatTest, ColumnsAreCutAndFilled)
{
    struct Case
    {
        TLogMessage record;
        std::string line;
    };
    // "65535.65535.65535.65535" is cut to its first 12 characters, "65535.65535.", while "No
    // Version" (10 characters) is filled with two spaces.
    TLogMessage longVersion = Record(llMessage, 0, 7, At(0, 0, 0), u"x");
    longVersion.SetApplicationVersion(u"65535.65535.65535.65535");
    TLogMessage noVersion = Record(llMessage, 0, 7, At(0, 0, 0), u"x");
    noVersion.SetApplicationVersion(u"No Version");
    // "ERR " plus 123456 is ten characters and is cut to "ERR 12345". In the same way, 4294967
    // gives "OS  42949", and thread 4294967295 keeps "429496".
    const Case cases[] = {
        // Six digits and more are cut with the tag to nine characters.
        {Record(llError, 123456, 1, At(0, 0, 0), u"M"),
         "2015-06-01 09:00:00.000|2.1.0.17    |000001|ERR 12345| M"},
        {Record(llOSError, 4294967, 1, At(0, 0, 0), u"M", u"L"),
         "2015-06-01 09:00:00.000|2.1.0.17    |000001|OS  42949| M|L"},
        {Record(llError, 0, 4294967295u, At(0, 0, 0), u"M"),
         "2015-06-01 09:00:00.000|2.1.0.17    |429496|ERR 00000| M"},
        // The message is taken as it is: empty, with '|', not ASCII; a line break is escaped.
        {Record(llMessage, 0, 1, At(0, 0, 0), u""),
         "2015-06-01 09:00:00.000|2.1.0.17    |000001|MSG      | "},
        {Record(llMessage, 0, 1, At(0, 0, 0), u"a|b||"),
         "2015-06-01 09:00:00.000|2.1.0.17    |000001|MSG      | a|b||"},
        {Record(llDebug, 0, 1, At(0, 0, 0), u"one\r\ntwo"),
         "2015-06-01 09:00:00.000|2.1.0.17    |000001|DBG MSG  | one\\r\\ntwo"},
        {Record(llMessage, 0, 1, At(0, 0, 0), u"Größe €"),
         "2015-06-01 09:00:00.000|2.1.0.17    |000001|MSG      | Gr\xC3\xB6\xC3\x9F"
         "e \xE2\x82\xAC"},
        {Record(llException, 0, 1, At(0, 0, 0), u"", u"", u""),
         "2015-06-01 09:00:00.000|2.1.0.17    |000001|EXC      | ||"},
        {longVersion, "2015-06-01 09:00:00.000|65535.65535.|000007|MSG      | x"},
        {noVersion, "2015-06-01 09:00:00.000|No Version  |000007|MSG      | x"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utf16ToUtf8(FormatLogLine(c.record)), c.line);
}

namespace {

// Reads an escaped text back; fails the test at anything that is not a whole escape.
std::u16string Unescape(const std::u16string& AText)
{
    // Copies plain characters and turns each backslash escape back into the character it stands
    // for.
    std::u16string out;
    for (std::size_t i = 0; i < AText.size(); ++i) {
        if (AText[i] != u'\\') {
            out += AText[i];
            continue;
        }
        // A backslash as the last character gets the kind '?', which falls through to the failure
        // below.
        const char16_t kind = i + 1 < AText.size() ? AText[++i] : u'?';
        const std::size_t digits = kind == u'x' ? 2 : kind == u'u' ? 4 : 0;
        // `i` points at the kind character, so the digits start at i + 1. An escape cut short by
        // the end of the text fails the test.
        if (digits > 0 && i + digits < AText.size()) {
            // For example, "x85" reads the digits "85" in base 16 and gives the character U+0085.
            out += static_cast<char16_t>(
                std::stoul(Utf16ToUtf8(AText.substr(i + 1, digits)), nullptr, 16));
            // This skips only the digits, because the loop's own increment steps past the last
            // one.
            i += digits;
        } else if (kind == u'n' || kind == u'r' || kind == u't' || kind == u'\\') {
            // Only these four letters are whole escapes without digits; any other letter is a
            // stray escape.
            out += kind == u'n' ? u'\n' : kind == u'r' ? u'\r' : kind == u't' ? u'\t' : u'\\';
        } else {
            ADD_FAILURE() << "stray escape in " << Utf16ToUtf8(AText);
        }
    }
    return out;
}

} // namespace

// A text from outside (a document name, a server message) can neither break a record into two
// lines nor carry a line that passes for a record of its own; what it held can be read back.
TEST(LogLineFormatTest, ControlCharactersAreEscapedInEveryTextColumn)
{
    // This prefix is the same for every line built with At(0, 0, 0) and thread 1.
    const std::string prefix = "2015-06-01 09:00:00.000|2.1.0.17    |000001|";
    struct Case
    {
        std::u16string text;
        std::string escaped;
    };
    // In the first case, the escaped line break keeps the forged record inside the message on the
    // same line. The bars are left as they are, and the line stays readable.
    const Case cases[] = {
        {u"job\n2015-06-01 09:00:01.000|2.1.0.17    |000001|MSG      | forged",
         "job\\n2015-06-01 09:00:01.000|2.1.0.17    |000001|MSG      | forged"},
        {u"a\rb\tc", "a\\rb\\tc"},
        {u"C:\\new\\table", "C:\\\\new\\\\table"},
        {u"\\n is not a line break", "\\\\n is not a line break"},
        {std::u16string(u"nul\0bell\a esc\x1B del\x7F", 19), "nul\\x00bell\\x07 esc\\x1B del\\x7F"},
        {u"next line\u0085 csi\u009B", "next line\\x85 csi\\x9B"},
        {u"line\u2028para\u2029", "line\\u2028para\\u2029"},
        {u"Größe € | plain", "Gr\xC3\xB6\xC3\x9F"
                             "e \xE2\x82\xAC | plain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.escaped);
        EXPECT_EQ(Utf16ToUtf8(EscapeLogText(c.text)), c.escaped);
        // Reading the escaped text back must give the original, so escaping loses nothing.
        EXPECT_EQ(Unescape(EscapeLogText(c.text)), c.text);
        EXPECT_EQ(Utf16ToUtf8(FormatLogLine(Record(llMessage, 0, 1, At(0, 0, 0), c.text))),
                  prefix + "MSG      | " + c.escaped);
        // An exception line escapes its location and class name each on its own, after the
        // message.
        EXPECT_EQ(Utf16ToUtf8(
                      FormatLogLine(Record(llException, 0, 1, At(0, 0, 0), u"M", c.text, c.text))),
                  prefix + "EXC      | M|" + c.escaped + "|" + c.escaped);
        // An OS-error line shows message and location, both escaped; the class name passed in does
        // not appear.
        EXPECT_EQ(Utf16ToUtf8(FormatLogLine(Record(llOSError, 3, 1, At(0, 0, 0), c.text, c.text))),
                  prefix + "OS  00003| " + c.escaped + "|" + c.escaped);
    }
}

// The system-log text has the tag with its whole code and no column fill, a single space, and the
// escaped texts. Thus 123456 stays whole here, while the file line cuts it to 12345.
TEST(LogLineFormatTest, SystemLogTextHasTheWholeTagAndTheEscapedText)
{
    struct Case
    {
        TLogMessage record;
        bool error;
        std::string text;
    };
    const Case cases[] = {
        {Record(llError, 123456, 1, At(0, 0, 0), u"queue\nfull"), true, "ERR 123456 queue\\nfull"},
        {Record(llError, 7, 1, At(0, 0, 0), u"M"), true, "ERR 00007 M"},
        {Record(llException, 0, 1, At(0, 0, 0), u"M", u"L", u"C"), true, "EXC M|L|C"},
        {Record(llOSError, 5, 1, At(0, 0, 0), u"M", u"L", u"C"), true, "OS  00005 M|L"},
        {Record(llMessage, 0, 1, At(0, 0, 0), u"M"), false, "MSG M"},
        {Record(llDebug, 0, 1, At(0, 0, 0), u"M"), false, "DBG MSG M"},
        {Record(llNetworkTraffic, 0, 1, At(0, 0, 0), u"M"), false, "NETW TRAF M"},
    };
    for (const Case& c : cases) {
        // In these cases, only exception, OS-error and error levels count as errors.
        EXPECT_EQ(IsErrorLevel(c.record.LogLevel()), c.error) << c.text;
        EXPECT_EQ(Utf16ToUtf8(FormatSystemLogText(c.record)), c.text);
    }
}
