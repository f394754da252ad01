#include "platform/IniFile.h"

#include "platform/FileUtils.h"
#include "platform/TextConv.h"

#include <charconv>
#include <optional>
#include <string_view>

namespace {

constexpr std::size_t MaxValueLength = 2047;

// One line of the file: where it starts, how long its text is, and how long its line end is. The
// line end is the carriage returns that close the text and the line feed after them; the last line
// of a file may have no line feed (Terminated false).
struct TLine
{
    std::size_t Start = 0;
    std::size_t Length = 0;
    std::size_t EndLength = 0;
    bool Terminated = false;
};

enum class TLineKind
{
    Other,
    Section,
    Key
};

struct TParsedLine
{
    TLineKind Kind = TLineKind::Other;
    std::string Name;           // section or key name, trimmed
    std::size_t ValueStart = 0; // byte offset of the value text (after '=') within the file
};

bool IsBlank(char AChar)
{
    return AChar == ' ' || AChar == '\t';
}

std::string_view Trim(std::string_view AText)
{
    while (!AText.empty() && IsBlank(AText.front()))
        AText.remove_prefix(1);
    while (!AText.empty() && IsBlank(AText.back()))
        AText.remove_suffix(1);
    return AText;
}

char16_t FoldCase(char16_t AChar)
{
    if (AChar >= u'A' && AChar <= u'Z')
        return static_cast<char16_t>(AChar + 32);
    // Latin-1 capitals, except the multiplication sign.
    if (AChar >= 0xC0 && AChar <= 0xDE && AChar != 0xD7)
        return static_cast<char16_t>(AChar + 32);
    return AChar;
}

bool SameName(std::string_view AUtf8, const std::u16string& AName)
{
    const std::u16string left = Utf8ToUtf16(AUtf8);
    if (left.size() != AName.size())
        return false;
    for (std::size_t i = 0; i < left.size(); ++i)
        if (FoldCase(left[i]) != FoldCase(AName[i]))
            return false;
    return true;
}

std::u16string TrimName(const std::u16string& AName)
{
    std::size_t first = 0;
    std::size_t last = AName.size();
    while (first < last && (AName[first] == u' ' || AName[first] == u'\t'))
        ++first;
    while (last > first && (AName[last - 1] == u' ' || AName[last - 1] == u'\t'))
        --last;
    return AName.substr(first, last - first);
}

class TIniText
{
public:
    explicit TIniText(std::string ABytes) : FBytes(std::move(ABytes)) { Split(); }

    const std::string& Bytes() const { return FBytes; }
    std::string& Bytes() { return FBytes; }
    const std::vector<TLine>& Lines() const { return FLines; }

    std::string_view Text(const TLine& ALine) const
    {
        return std::string_view(FBytes).substr(ALine.Start, ALine.Length);
    }

    TParsedLine Parse(std::size_t AIndex) const
    {
        TParsedLine result;
        const TLine& line = FLines[AIndex];
        std::string_view text = Text(line);
        std::size_t offset = line.Start;
        // A byte-order mark at the very start belongs to no line.
        if (AIndex == 0 && text.substr(0, 3) == "\xEF\xBB\xBF") {
            text.remove_prefix(3);
            offset += 3;
        }
        const std::string_view trimmed = Trim(text);
        if (trimmed.empty() || trimmed.front() == ';')
            return result;
        if (trimmed.front() == '[') {
            std::string_view name = trimmed.substr(1);
            if (const auto close = name.rfind(']'); close != std::string_view::npos)
                name = name.substr(0, close);
            result.Kind = TLineKind::Section;
            result.Name = std::string(Trim(name));
            return result;
        }
        const auto equals = text.find('=');
        if (equals == std::string_view::npos)
            return result;
        result.Kind = TLineKind::Key;
        result.Name = std::string(Trim(text.substr(0, equals)));
        result.ValueStart = offset + equals + 1;
        return result;
    }

    // Index of the section's header line.
    std::optional<std::size_t> FindSection(const std::u16string& ASection) const
    {
        const std::u16string name = TrimName(ASection);
        for (std::size_t i = 0; i < FLines.size(); ++i) {
            const TParsedLine parsed = Parse(i);
            if (parsed.Kind == TLineKind::Section && SameName(parsed.Name, name))
                return i;
        }
        return std::nullopt;
    }

    // One past the section's last line (the next header or the end of the file).
    std::size_t SectionEnd(std::size_t AHeader) const
    {
        std::size_t i = AHeader + 1;
        while (i < FLines.size() && Parse(i).Kind != TLineKind::Section)
            ++i;
        return i;
    }

    std::optional<std::size_t> FindKey(const std::u16string& ASection,
                                       const std::u16string& AKey) const
    {
        const auto header = FindSection(ASection);
        if (!header)
            return std::nullopt;
        const std::u16string key = TrimName(AKey);
        const std::size_t end = SectionEnd(*header);
        for (std::size_t i = *header + 1; i < end; ++i) {
            const TParsedLine parsed = Parse(i);
            if (parsed.Kind == TLineKind::Key && SameName(parsed.Name, key))
                return i;
        }
        return std::nullopt;
    }

    // The line end this file uses; a new file gets the system's.
    std::string LineEnd() const
    {
        for (const TLine& line : FLines)
            if (line.Terminated)
                return line.EndLength > 1 ? "\r\n" : "\n";
        return "\n";
    }

private:
    void Split()
    {
        std::size_t start = 0;
        while (start < FBytes.size()) {
            const auto newline = FBytes.find('\n', start);
            TLine line;
            line.Start = start;
            line.Terminated = newline != std::string::npos;
            const std::size_t end = line.Terminated ? newline : FBytes.size();
            line.Length = end - start;
            // A stray carriage return before the line end belongs to the line end, not to a value.
            while (line.Length > 0 && FBytes[start + line.Length - 1] == '\r')
                --line.Length;
            line.EndLength = end - start - line.Length + (line.Terminated ? 1 : 0);
            FLines.push_back(line);
            start = end + 1;
        }
    }

    std::string FBytes;
    std::vector<TLine> FLines;
};

std::string FileNameForMessage(const std::u16string& AFileName)
{
    return Utf16ToUtf8(AFileName);
}

TIniText Load(const std::u16string& AFileName)
{
    try {
        return TIniText(ReadFileToString(AFileName));
    } catch (const EFileError& e) {
        throw EIniFileError(e.what());
    }
}

std::optional<std::u16string> FindValue(const std::u16string& AFileName,
                                        const std::u16string& ASection, const std::u16string& AKey)
{
    const TIniText text = Load(AFileName);
    const auto index = text.FindKey(ASection, AKey);
    if (!index)
        return std::nullopt;
    const TLine& line = text.Lines()[*index];
    const std::size_t start = text.Parse(*index).ValueStart;
    std::string_view value =
        Trim(std::string_view(text.Bytes()).substr(start, line.Start + line.Length - start));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    std::u16string result = Utf8ToUtf16(value);
    if (result.size() > MaxValueLength) {
        std::size_t length = MaxValueLength;
        // Never leave half of a surrogate pair at the end.
        if (result[length - 1] >= 0xD800 && result[length - 1] <= 0xDBFF)
            --length;
        result.resize(length);
    }
    return result;
}

bool HasLineBreak(const std::u16string& AText)
{
    return AText.find_first_of(u"\r\n") != std::u16string::npos;
}

void Save(const std::u16string& AFileName, const std::string& ABytes, TFileAccess AAccess)
{
    try {
        WriteFileAtomically(AFileName, ABytes, AAccess);
    } catch (const std::exception& e) {
        throw EIniFileError(e.what());
    }
}

} // namespace

TIniFile::TIniFile(std::u16string AFileName, TFileAccess ANewFileAccess)
    : FFileName(std::move(AFileName)), FNewFileAccess(ANewFileAccess)
{
}

std::u16string TIniFile::ReadString(const std::u16string& ASection, const std::u16string& AKey,
                                    const std::u16string& ADefault) const
{
    auto value = FindValue(FFileName, ASection, AKey);
    return value ? *value : ADefault;
}

std::int32_t TIniFile::ReadInteger(const std::u16string& ASection, const std::u16string& AKey,
                                   std::int32_t ADefault) const
{
    const auto value = FindValue(FFileName, ASection, AKey);
    if (!value)
        return ADefault;
    const std::string text = Utf16ToUtf8(*value);
    std::string_view digits(text);
    // from_chars takes no '+'; a sign that is followed by nothing numeric fails below.
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    std::int32_t result = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), result);
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty())
        return ADefault;
    return result;
}

bool TIniFile::ReadBool(const std::u16string& ASection, const std::u16string& AKey,
                        bool ADefault) const
{
    return ReadInteger(ASection, AKey, ADefault ? 1 : 0) != 0;
}

void TIniFile::WriteString(const std::u16string& ASection, const std::u16string& AKey,
                           const std::u16string& AValue)
{
    const std::u16string section = TrimName(ASection);
    const std::u16string key = TrimName(AKey);
    if (HasLineBreak(section) || section.find(u']') != std::u16string::npos || HasLineBreak(key) ||
        key.empty() || key.find(u'=') != std::u16string::npos || key.front() == u'[' ||
        key.front() == u';' || HasLineBreak(AValue))
        throw EIniFileError("refused to write an unsafe section, key or value to " +
                            FileNameForMessage(FFileName));

    TIniText text = Load(FFileName);
    std::string& bytes = text.Bytes();
    const std::string eol = text.LineEnd();
    const std::string value = Utf16ToUtf8(AValue);

    if (const auto index = text.FindKey(section, key)) {
        const TLine& line = text.Lines()[*index];
        const std::size_t start = text.Parse(*index).ValueStart;
        bytes.replace(start, line.Start + line.Length - start, value);
    } else if (const auto header = text.FindSection(section)) {
        // After the section's last line that holds anything, so blank lines before the next
        // section stay where they are.
        std::size_t last = *header;
        for (std::size_t i = *header + 1; i < text.SectionEnd(*header); ++i)
            if (!Trim(text.Text(text.Lines()[i])).empty())
                last = i;
        const TLine& line = text.Lines()[last];
        std::string insert = Utf16ToUtf8(key) + "=" + value + eol;
        std::size_t at = line.Start + line.Length + line.EndLength;
        if (!line.Terminated)
            insert = eol + insert;
        bytes.insert(at, insert);
    } else {
        if (!bytes.empty() && bytes.back() != '\n')
            bytes += eol;
        bytes += "[" + Utf16ToUtf8(section) + "]" + eol + Utf16ToUtf8(key) + "=" + value + eol;
    }
    Save(FFileName, bytes, FNewFileAccess);
}

void TIniFile::WriteInteger(const std::u16string& ASection, const std::u16string& AKey,
                            std::int32_t AValue)
{
    const std::string text = std::to_string(AValue);
    WriteString(ASection, AKey, std::u16string(text.begin(), text.end()));
}

void TIniFile::WriteBool(const std::u16string& ASection, const std::u16string& AKey, bool AValue)
{
    WriteString(ASection, AKey, AValue ? u"1" : u"0");
}

bool TIniFile::SectionExists(const std::u16string& ASection) const
{
    return Load(FFileName).FindSection(ASection).has_value();
}

bool TIniFile::ValueExists(const std::u16string& ASection, const std::u16string& AKey) const
{
    return Load(FFileName).FindKey(ASection, AKey).has_value();
}

std::vector<std::u16string> TIniFile::ReadSection(const std::u16string& ASection) const
{
    std::vector<std::u16string> result;
    const TIniText text = Load(FFileName);
    const auto header = text.FindSection(ASection);
    if (!header)
        return result;
    const std::size_t end = text.SectionEnd(*header);
    for (std::size_t i = *header + 1; i < end; ++i) {
        const TParsedLine parsed = text.Parse(i);
        if (parsed.Kind == TLineKind::Key)
            result.push_back(Utf8ToUtf16(parsed.Name));
    }
    return result;
}

std::vector<std::u16string> TIniFile::ReadSections() const
{
    std::vector<std::u16string> result;
    const TIniText text = Load(FFileName);
    for (std::size_t i = 0; i < text.Lines().size(); ++i) {
        const TParsedLine parsed = text.Parse(i);
        if (parsed.Kind == TLineKind::Section)
            result.push_back(Utf8ToUtf16(parsed.Name));
    }
    return result;
}

void TIniFile::EraseKey(const std::u16string& ASection, const std::u16string& AKey)
{
    TIniText text = Load(FFileName);
    const auto index = text.FindKey(ASection, AKey);
    if (!index)
        return;
    const TLine& line = text.Lines()[*index];
    text.Bytes().erase(line.Start, line.Length + line.EndLength);
    Save(FFileName, text.Bytes(), FNewFileAccess);
}

void TIniFile::EraseSection(const std::u16string& ASection)
{
    TIniText text = Load(FFileName);
    const auto header = text.FindSection(ASection);
    if (!header)
        return;
    const std::size_t end = text.SectionEnd(*header);
    std::size_t start = text.Lines()[*header].Start;
    if (start == 0 && text.Bytes().starts_with("\xEF\xBB\xBF"))
        start = 3;
    const std::size_t stop =
        end < text.Lines().size() ? text.Lines()[end].Start : text.Bytes().size();
    text.Bytes().erase(start, stop - start);
    Save(FFileName, text.Bytes(), FNewFileAccess);
}
