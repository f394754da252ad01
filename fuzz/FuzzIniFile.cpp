// The INI layer: an arbitrary file is read, one key is written into it, and the file is read again.
// Properties: reading never fails on any file; a write that is refused leaves the file as it was;
// a write that is taken reads back as the value written (as a read returns it: blanks around it
// trimmed, one pair of matching quotes removed, at most 2047 code units); and the write changed
// nothing else: every other line of the file is still there, byte for byte and in order.

#include "FuzzSupport.h"
#include "platform/IniFile.h"
#include "platform/TextConv.h"

#include <fstream>
#include <fuzzer/FuzzedDataProvider.h>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string ReadAll(const std::filesystem::path& AFileName)
{
    std::ifstream in(AFileName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::filesystem::path& AFileName, const std::string& ABytes)
{
    std::ofstream out(AFileName, std::ios::binary | std::ios::trunc);
    out.write(ABytes.data(), static_cast<std::streamsize>(ABytes.size()));
}

// Lines with their line ends.
std::vector<std::string> SplitLines(const std::string& ABytes)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < ABytes.size()) {
        const auto newline = ABytes.find('\n', start);
        const std::size_t end = newline == std::string::npos ? ABytes.size() : newline + 1;
        lines.push_back(ABytes.substr(start, end - start));
        start = end;
    }
    return lines;
}

std::string WithoutLineEnd(std::string ALine)
{
    while (!ALine.empty() && (ALine.back() == '\n' || ALine.back() == '\r'))
        ALine.pop_back();
    return ALine;
}

// What a read returns for a value that was written as AValue.
std::u16string AsRead(std::u16string AValue)
{
    const auto blank = [](char16_t AChar) { return AChar == u' ' || AChar == u'\t'; };
    while (!AValue.empty() && blank(AValue.front()))
        AValue.erase(AValue.begin());
    while (!AValue.empty() && blank(AValue.back()))
        AValue.pop_back();
    if (AValue.size() >= 2 && (AValue.front() == u'"' || AValue.front() == u'\'') &&
        AValue.back() == AValue.front())
        AValue = AValue.substr(1, AValue.size() - 2);
    if (AValue.size() > 2047) {
        std::size_t length = 2047;
        if (AValue[length - 1] >= 0xD800 && AValue[length - 1] <= 0xDBFF)
            --length;
        AValue.resize(length);
    }
    return AValue;
}

// The write changed one line's value (the text up to its '=' unchanged) or inserted lines at one
// place (a key into its section, or a new section at the end, which may first end the file's
// last line); every other line is unchanged and in order.
void CheckOnlyTheKeyChanged(const std::string& ABefore, const std::string& AAfter)
{
    const auto before = SplitLines(ABefore);
    const auto after = SplitLines(AAfter);
    std::size_t head = 0;
    while (head < before.size() && head < after.size() && before[head] == after[head])
        ++head;
    std::size_t tail = 0;
    while (tail < before.size() - head && tail < after.size() - head &&
           before[before.size() - 1 - tail] == after[after.size() - 1 - tail])
        ++tail;
    const std::size_t removed = before.size() - head - tail;
    const std::size_t added = after.size() - head - tail;
    FUZZ_CHECK(removed <= 1, "more than one line of the file changed");
    if (removed == 0 && added == 0)
        return; // the key held this value already
    if (removed == 0) {
        FUZZ_CHECK(added >= 1 && added <= 2, "lines inserted: " + std::to_string(added));
        return;
    }
    const std::string& old = before[head];
    FUZZ_CHECK(added >= 1, "a line vanished");
    const std::string& changed = after[head];
    if (changed.size() > old.size() && changed.compare(0, old.size(), old) == 0 &&
        old.find('\n') == std::string::npos &&
        changed.find_first_not_of("\r\n", old.size()) == std::string::npos) {
        // The last line got its line end, then the key or the section with its key followed.
        FUZZ_CHECK(head + 1 == before.size() && added >= 2 && added <= 3,
                   "a line end was added in the middle of the file");
        return;
    }
    FUZZ_CHECK(added == 1, "a changed value took " + std::to_string(added) + " lines");
    const auto equals = old.find('=');
    FUZZ_CHECK(equals != std::string::npos, "a line without '=' changed");
    FUZZ_CHECK(changed.compare(0, equals + 1, old, 0, equals + 1) == 0,
               "the key part of the line changed");
    const auto oldEnd = old.size() - WithoutLineEnd(old).size();
    const auto newEnd = changed.size() - WithoutLineEnd(changed).size();
    FUZZ_CHECK(old.substr(old.size() - oldEnd) == changed.substr(changed.size() - newEnd),
               "the line end of the changed line changed");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize)
{
    static const std::filesystem::path fileName = FuzzFolder() / "fuzz.ini";
    FuzzedDataProvider input(AData, ASize);
    const std::u16string section = Utf8ToUtf16(input.ConsumeRandomLengthString(64));
    const std::u16string key = Utf8ToUtf16(input.ConsumeRandomLengthString(64));
    const std::u16string value = Utf8ToUtf16(input.ConsumeRandomLengthString(4096));
    const std::string before = input.ConsumeRemainingBytesAsString();
    WriteAll(fileName, before);

    TIniFile ini(fileName.u16string());
    // Reads of every section and key the file names, and of the key about to be written.
    for (const auto& name : ini.ReadSections())
        for (const auto& entry : ini.ReadSection(name))
            (void)ini.ReadString(name, entry, u"");
    (void)ini.ReadString(section, key, u"default");
    (void)ini.ReadInteger(section, key, 7);

    try {
        ini.WriteString(section, key, value);
    } catch (const EIniFileError&) {
        FUZZ_CHECK(ReadAll(fileName) == before, "a refused write changed the file");
        return 0;
    }
    const std::string after = ReadAll(fileName);
    FUZZ_CHECK(ini.ValueExists(section, key), "the written key is not found");
    FUZZ_CHECK(ini.ReadString(section, key, u"\uFFFF") == AsRead(value),
               "the written value does not read back");
    // The object answers from what it wrote; a new load must find the same on disk.
    FUZZ_CHECK(TIniFile(fileName.u16string()).ReadString(section, key, u"\uFFFF") == AsRead(value),
               "the written value does not read back from the file");
    CheckOnlyTheKeyChanged(before, after);
    return 0;
}
