/*
 * Tests the list of log records: that it owns and frees its records, that copies are deep, and
 * that records survive a round trip through the binary stream format unchanged. Malformed input is
 * also checked: it must raise ELogStreamError while keeping every record read before the fault.
 * Sample builds a varied record from a number, and Serialized turns a list into its stream bytes.
 */
#include "log/LogMessages.h"

#include <gtest/gtest.h>
#include <sstream>

namespace {

// Counts its own destruction, to see which records a list frees.
class TCountedMessage : public TLogMessage
{
public:
    explicit TCountedMessage(int& ACounter) : FCounter(ACounter) {}
    ~TCountedMessage() override { ++FCounter; }

private:
    // A reference, so the counter passed in must outlive the record.
    int& FCounter;
};

TLogMessage Sample(int ANumber)
{
    TLogMessage record;
    // The modulo keeps the ordinals within the levels 0 to 6 and cycles them across samples.
    record.SetLogLevel(static_cast<TLogLevel>(ANumber % 7));
    record.SetLogCode(-ANumber * 1000);
    // Holds non-ASCII letters and a character outside the basic plane, stored as a surrogate pair,
    // plus a last digit that differs per sample.
    record.SetLogMessage(u"Größe \U0001F5A8 #" + std::u16string(1, char16_t(u'0' + ANumber % 10)));
    // Odd and even numbers alternate empty and filled strings, so both cases go through the
    // stream.
    record.SetLocation(ANumber % 2 ? u"" : u"TReceiveThread.Execute");
    record.SetExClassName(ANumber % 3 ? u"" : u"ETcpError");
    record.SetDateTime(EncodeDateTime(2024, 2, 29, 23, 59, 59, 999) + ANumber);
    record.SetApplicationName(u"KarvexMiniClient");
    record.SetApplicationVersion(ANumber % 2 ? u"No Version" : u"2.1.0.17");
    // Stays at the top of the unsigned range: Sample(20) gives 4294967295 - 20 = 4294967275, the
    // value checked in the round trip test.
    record.SetThreadID(4294967295u - static_cast<std::uint32_t>(ANumber));
    return record;
}

std::string Serialized(const TLogMessages& AList)
{
    // Binary mode keeps the bytes untranslated. In and out modes let the same stream be written
    // and then read.
    std::stringstream stream(std::ios::in | std::ios::out | std::ios::binary);
    AList.SerializeToStream(stream);
    return stream.str();
}

} // namespace

TEST(LogMessagesTest, ListOwnsItsRecords)
{
    int freed = 0;
    {
        TLogMessages list;
        auto first = std::make_unique<TCountedMessage>(freed);
        const TLogMessage* firstPointer = first.get();
        EXPECT_EQ(list.Add(std::move(first)), 0);
        EXPECT_EQ(list.Add(std::make_unique<TCountedMessage>(freed)), 1);
        EXPECT_EQ(list.Add(std::make_unique<TCountedMessage>(freed)), 2);

        // Removing by pointer returns the former index and frees the record at once.
        EXPECT_EQ(list.Remove(firstPointer), 0);
        EXPECT_EQ(freed, 1);
        TLogMessage stranger;
        // A record that is not in the list gives -1, frees nothing and leaves the count at 2.
        EXPECT_EQ(list.Remove(&stranger), -1);
        EXPECT_EQ(list.Count(), 2);

        // Replacing a slot frees the record that was in it.
        list.SetItems(0, std::make_unique<TCountedMessage>(freed));
        EXPECT_EQ(freed, 2);
        list.Clear();
        // Clear freed the two remaining records, and the list frees the last one when it goes out
        // of scope.
        EXPECT_EQ(freed, 4);
        list.Add(std::make_unique<TCountedMessage>(freed));
    }
    EXPECT_EQ(freed, 5);
}

TEST(LogMessagesTest, StreamedFormKeepsAllNineFields)
{
    TLogMessages source;
    source.Add(std::make_unique<TLogMessage>()); // all empty and 0
    for (int i = 1; i <= 20; ++i)
        source.Add(std::make_unique<TLogMessage>(Sample(i)));
    TLogMessage odd;
    // A lone high surrogate, an embedded NUL and a long run of text show that raw UTF-16 units are
    // kept whatever their content.
    odd.SetLogMessage(std::u16string(1, char16_t(0xD800)) + std::u16string(u"\0x", 2) +
                      std::u16string(5000, u'y'));
    odd.SetLogLevel(static_cast<TLogLevel>(200)); // an ordinal is kept as it is
    source.Add(std::make_unique<TLogMessage>(odd));

    std::stringstream stream(std::ios::in | std::ios::out | std::ios::binary);
    stream << "prefix";
    source.SerializeToStream(stream);
    // Skips the six bytes of "prefix", so reading starts in the middle of the stream.
    stream.seekg(6);
    TLogMessages target;
    target.Add(std::make_unique<TLogMessage>(Sample(99)));
    // Reading appends to the record already in the list rather than replacing it, hence the extra
    // count.
    target.DeSerializeFromStream(stream);

    ASSERT_EQ(target.Count(), source.Count() + 1);
    EXPECT_EQ(target.Items(0), Sample(99));
    for (int i = 0; i < source.Count(); ++i)
        EXPECT_EQ(target.Items(i + 1), source.Items(i)) << i;
    EXPECT_EQ(target.Items(21).ThreadID(), 4294967275u);
}

TEST(LogMessagesTest, CopyFromMakesDeepCopies)
{
    TLogMessages source;
    for (int i = 0; i < 3; ++i)
        source.Add(std::make_unique<TLogMessage>(Sample(i)));
    TLogMessages copy;
    copy.CopyFrom(&source);
    // A null source leaves the copy unchanged.
    copy.CopyFrom(nullptr);
    ASSERT_EQ(copy.Count(), 3);
    source.Items(0).SetLogMessage(u"changed");
    source.Clear();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(copy.Items(i), Sample(i));

    TLogMessages empty;
    // Copying an empty list leaves the earlier records in place.
    copy.CopyFrom(&empty);
    EXPECT_EQ(copy.Count(), 3);
}

TEST(LogMessagesTest, MalformedStreamsFailAndKeepWhatWasRead)
{
    TLogMessages source;
    for (int i = 0; i < 3; ++i)
        source.Add(std::make_unique<TLogMessage>(Sample(i)));
    const std::string whole = Serialized(source);

    TLogMessages one;
    one.Add(std::make_unique<TLogMessage>(Sample(0)));
    // In a one-record stream the last byte is the end marker. In the longer stream the same offset
    // holds the marker that follows the first record.
    const std::size_t firstEntryEnd = Serialized(one).size() - 1; // before its end marker

    struct Case
    {
        std::string name;
        std::string bytes;
        int kept;
    };
    std::string badMarker = whole;
    badMarker[firstEntryEnd] = '\x07';
    std::string hugeText = whole.substr(0, 4 + 1 + 4 + 1);
    hugeText += std::string("\xFF\xFF\xFF\x7F", 4); // a text length far beyond the stream
    const Case cases[] = {
        {"empty", "", 0},
        {"wrong signature", "XXXX" + whole.substr(4), 0},
        {"cut inside the second record", whole.substr(0, firstEntryEnd + 20), 1},
        {"no end marker", whole.substr(0, whole.size() - 1), 3},
        {"wrong marker after the first record", badMarker, 1},
        {"text length beyond the end", hugeText, 0},
    };
    for (const Case& c : cases) {
        std::stringstream stream(c.bytes, std::ios::in | std::ios::binary);
        TLogMessages target;
        // Each case must throw, and the records read completely before the fault stay in the list.
        EXPECT_THROW(target.DeSerializeFromStream(stream), ELogStreamError) << c.name;
        ASSERT_EQ(target.Count(), c.kept) << c.name;
        for (int i = 0; i < c.kept; ++i)
            EXPECT_EQ(target.Items(i), Sample(i)) << c.name;
    }
}
