#include "platform/IniFile.h"

#include "platform/FileUtils.h"
#include "platform/TextConv.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <string_view>

namespace {

constexpr std::size_t MaxValueLength = 2047;
constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";

// One line of the file: where it starts, how long its text is, and how long its line end is. The
// line end is the carriage returns that close the text and the line feed after them; the last line
// of a file may have no line feed (Terminated false).
struct TLine
{
    std::size_t Start = 0;
    std::size_t Length = 0;
    std::size_t EndLength = 0;
    bool Terminated = false;

    std::size_t Next() const { return Start + Length + EndLength; }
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
    std::string_view Name;      // section or key name, trimmed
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

// Compares names of the file with one name, ignoring case. Most names are ASCII: those are
// compared byte by byte, without converting the file's text (no other UTF-8 text, and no invalid
// byte, which reads as U+FFFD, can equal an ASCII name).
class TNameMatcher
{
public:
    explicit TNameMatcher(const std::u16string& AName) : FName(TrimName(AName))
    {
        for (const char16_t unit : FName) {
            if (unit >= 0x80) {
                FAscii = false;
                return;
            }
            FFolded += static_cast<char>(FoldCase(unit));
        }
    }

    const std::u16string& Name() const { return FName; }

    bool Matches(std::string_view AUtf8) const
    {
        if (FAscii) {
            if (AUtf8.size() != FFolded.size())
                return false;
            for (std::size_t i = 0; i < AUtf8.size(); ++i) {
                const auto byte = static_cast<unsigned char>(AUtf8[i]);
                if (byte >= 0x80 || static_cast<char>(FoldCase(byte)) != FFolded[i])
                    return false;
            }
            return true;
        }
        const std::u16string left = Utf8ToUtf16(AUtf8);
        if (left.size() != FName.size())
            return false;
        for (std::size_t i = 0; i < left.size(); ++i)
            if (FoldCase(left[i]) != FoldCase(FName[i]))
                return false;
        return true;
    }

private:
    std::u16string FName;
    std::string FFolded;
    bool FAscii = true;
};

std::string FileNameForMessage(const std::u16string& AFileName)
{
    return Utf16ToUtf8(AFileName);
}

bool HasLineBreak(const std::u16string& AText)
{
    return AText.find_first_of(u"\r\n") != std::u16string::npos;
}

} // namespace

// The bytes of one read of the file and where its sections lie, found in one pass when it is
// read. A key is looked for in its section's lines only; the answers are kept, so asking whether a
// key exists and then reading it walks the section once.
class TIniFileText
{
public:
    struct TSection
    {
        std::size_t Header = 0; // start of the header line
        std::size_t Body = 0;   // start of the line after it
        std::size_t End = 0;    // start of the next header, or the end of the file
        std::string_view Name;
    };

    explicit TIniFileText(std::string ABytes) : FBytes(std::move(ABytes)) { Index(); }
    // The section names point into the bytes.
    TIniFileText(const TIniFileText&) = delete;
    TIniFileText& operator=(const TIniFileText&) = delete;

    const std::string& Bytes() const { return FBytes; }
    const std::vector<TSection>& Sections() const { return FSections; }

    TLine LineAt(std::size_t AStart) const
    {
        TLine line;
        line.Start = AStart;
        const auto newline = FBytes.find('\n', AStart);
        line.Terminated = newline != std::string::npos;
        const std::size_t end = line.Terminated ? newline : FBytes.size();
        line.Length = end - AStart;
        // A stray carriage return before the line end belongs to the line end, not to a value.
        while (line.Length > 0 && FBytes[AStart + line.Length - 1] == '\r')
            --line.Length;
        line.EndLength = end - AStart - line.Length + (line.Terminated ? 1 : 0);
        return line;
    }

    std::string_view Text(const TLine& ALine) const
    {
        return std::string_view(FBytes).substr(ALine.Start, ALine.Length);
    }

    TParsedLine Parse(const TLine& ALine) const
    {
        TParsedLine result;
        std::string_view text = Text(ALine);
        std::size_t offset = ALine.Start;
        // A byte-order mark at the very start belongs to no line.
        if (ALine.Start == 0 && text.starts_with(ByteOrderMark)) {
            text.remove_prefix(ByteOrderMark.size());
            offset += ByteOrderMark.size();
        }
        const std::string_view trimmed = Trim(text);
        if (trimmed.empty() || trimmed.front() == ';')
            return result;
        if (trimmed.front() == '[') {
            std::string_view name = trimmed.substr(1);
            if (const auto close = name.rfind(']'); close != std::string_view::npos)
                name = name.substr(0, close);
            result.Kind = TLineKind::Section;
            result.Name = Trim(name);
            return result;
        }
        const auto equals = text.find('=');
        if (equals == std::string_view::npos)
            return result;
        result.Kind = TLineKind::Key;
        result.Name = Trim(text.substr(0, equals));
        result.ValueStart = offset + equals + 1;
        return result;
    }

    // The first section of the name.
    const TSection* FindSection(const std::u16string& ASection) const
    {
        const TNameMatcher name(ASection);
        for (const TSection& section : FSections)
            if (name.Matches(section.Name))
                return &section;
        return nullptr;
    }

    // The section's first key line of the name.
    std::optional<TLine> FindKey(const std::u16string& ASection, const std::u16string& AKey) const
    {
        const TNameMatcher section(ASection);
        const TNameMatcher key(AKey);
        for (const TFoundKey& found : FFoundKeys)
            if (found.Section == section.Name() && found.Key == key.Name())
                return found.Line;
        std::optional<TLine> result;
        if (const TSection* header = FindSection(ASection)) {
            for (std::size_t at = header->Body; at < header->End;) {
                const TLine line = LineAt(at);
                const TParsedLine parsed = Parse(line);
                if (parsed.Kind == TLineKind::Key && key.Matches(parsed.Name)) {
                    result = line;
                    break;
                }
                at = line.Next();
            }
        }
        FFoundKeys.push_back({section.Name(), key.Name(), result});
        return result;
    }

    // The line end this file uses; a new file gets the system's.
    std::string LineEnd() const
    {
        const auto newline = FBytes.find('\n');
        if (newline == std::string::npos)
            return "\n";
        return newline > 0 && FBytes[newline - 1] == '\r' ? "\r\n" : "\n";
    }

    std::u16string Value(const TLine& ALine) const
    {
        const std::size_t start = Parse(ALine).ValueStart;
        std::string_view value =
            Trim(std::string_view(FBytes).substr(start, ALine.Start + ALine.Length - start));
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

private:
    struct TFoundKey
    {
        std::u16string Section;
        std::u16string Key;
        std::optional<TLine> Line;
    };

    void Index()
    {
        for (std::size_t at = 0; at < FBytes.size();) {
            const TLine line = LineAt(at);
            // Only a line whose first character other than a blank is '[' can be a header.
            const std::string_view text = Text(line);
            const auto first = text.find_first_not_of(
                " \t", at == 0 && text.starts_with(ByteOrderMark) ? ByteOrderMark.size() : 0);
            if (first != std::string_view::npos && text[first] == '[') {
                if (!FSections.empty())
                    FSections.back().End = at;
                FSections.push_back({at, line.Next(), FBytes.size(), Parse(line).Name});
            }
            at = line.Next();
        }
    }

    std::string FBytes;
    std::vector<TSection> FSections;
    mutable std::vector<TFoundKey> FFoundKeys;
};

namespace {

std::unique_ptr<TIniFileText> Load(const std::u16string& AFileName, TFileStamp& AStamp)
{
    try {
        return std::make_unique<TIniFileText>(ReadFileToString(AFileName, &AStamp));
    } catch (const EFileError& e) {
        throw EIniFileError(e.what());
    }
}

// Writes a key that is absent with AWrite; a refused write is recorded in AUnwrittenKeys when
// that is given, else it throws.
template <typename TWrite>
void AddIfAbsent(const TIniFile& AIni, const std::u16string& ASection, const std::u16string& AKey,
                 std::vector<std::u16string>* AUnwrittenKeys, TWrite AWrite)
{
    if (AIni.ValueExists(ASection, AKey))
        return;
    if (!AUnwrittenKeys) {
        AWrite();
        return;
    }
    try {
        AWrite();
    } catch (const EIniFileError&) {
        AUnwrittenKeys->push_back(AKey);
    }
}

} // namespace

TIniFile::TIniFile(std::u16string AFileName, TFileAccess ANewFileAccess)
    : FFileName(std::move(AFileName)), FNewFileAccess(ANewFileAccess)
{
}

TIniFile::~TIniFile() = default;
TIniFile::TIniFile(TIniFile&&) noexcept = default;
TIniFile& TIniFile::operator=(TIniFile&&) noexcept = default;

const TIniFileText& TIniFile::Text() const
{
    if (!FText)
        FText = Load(FFileName, FStamp);
    return *FText;
}

TIniFileText& TIniFile::TextToChange()
{
    // Looked at first, so that something other than a file is refused whatever was kept.
    const TFileStamp now = GetFileStamp(FFileName);
    if (!FText || !(now == FStamp))
        FText = Load(FFileName, FStamp);
    return *FText;
}

void TIniFile::Save(std::unique_ptr<TIniFileText> AText)
{
    try {
        WriteFileAtomically(FFileName, AText->Bytes(), FNewFileAccess);
    } catch (const std::exception& e) {
        // What is on disk is unknown now: the next call reads it anew.
        FText.reset();
        throw EIniFileError(e.what());
    }
    FText = std::move(AText);
    FStamp = GetFileStamp(FFileName);
}

std::u16string TIniFile::ReadString(const std::u16string& ASection, const std::u16string& AKey,
                                    const std::u16string& ADefault) const
{
    const auto line = Text().FindKey(ASection, AKey);
    return line ? Text().Value(*line) : ADefault;
}

std::int32_t TIniFile::ReadInteger(const std::u16string& ASection, const std::u16string& AKey,
                                   std::int32_t ADefault) const
{
    const auto line = Text().FindKey(ASection, AKey);
    if (!line)
        return ADefault;
    const std::string text = Utf16ToUtf8(Text().Value(*line));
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

namespace {

// A section, key or value that would break the file's lines is refused.
void CheckWritable(const std::u16string& AFileName, const std::u16string& ASection,
                   const std::u16string& AKey, const std::u16string& AValue)
{
    const std::u16string section = TrimName(ASection);
    const std::u16string key = TrimName(AKey);
    if (HasLineBreak(section) || section.find(u']') != std::u16string::npos || HasLineBreak(key) ||
        key.empty() || key.find(u'=') != std::u16string::npos || key.front() == u'[' ||
        key.front() == u';' || HasLineBreak(AValue))
        throw EIniFileError("refused to write an unsafe section, key or value to " +
                            FileNameForMessage(AFileName));
}

// The lines of keys a batch adds to one section, in the order they came; a later value of a key
// already among them replaces its value, as a second write would.
struct TAddedKeys
{
    std::vector<std::pair<std::u16string, std::string>> Lines;

    void Add(const std::u16string& AKey, std::string AValue)
    {
        const TNameMatcher key(AKey);
        for (auto& [name, value] : Lines) {
            if (key.Matches(Utf16ToUtf8(name))) {
                value = std::move(AValue);
                return;
            }
        }
        Lines.emplace_back(AKey, std::move(AValue));
    }

    std::string Text(const std::string& AEol) const
    {
        std::string text;
        for (const auto& [name, value] : Lines) {
            text += Utf16ToUtf8(name);
            text += '=';
            text += value;
            text += AEol;
        }
        return text;
    }
};

// One change of the file's bytes: [Start, End) becomes Text.
struct TEdit
{
    std::size_t Start;
    std::size_t End;
    std::string Text;
};

} // namespace

void TIniFile::WriteStrings(const std::vector<TIniValue>& AValues)
{
    for (const TIniValue& value : AValues)
        CheckWritable(FFileName, value.Section, value.Key, value.Value);
    if (AValues.empty())
        return;

    // Every change is placed on the file as it is now, where the writes one by one would have
    // put it: a key that is there gets its value in place; a key that is not goes after the last
    // line of its section that holds anything, after those added to it before; a section that is
    // not there is appended at the end with its keys, in the order the values came.
    const TIniFileText& text = TextToChange();
    const std::string eol = text.LineEnd();
    std::vector<std::pair<TLine, std::string>> replaced; // key lines of the file, their values
    std::vector<std::pair<const TIniFileText::TSection*, TAddedKeys>> added;
    std::vector<std::pair<std::u16string, TAddedKeys>> appended;
    for (const TIniValue& value : AValues) {
        const std::u16string section = TrimName(value.Section);
        const std::u16string key = TrimName(value.Key);
        std::string bytes = Utf16ToUtf8(value.Value);
        if (const TIniFileText::TSection* header = text.FindSection(section)) {
            if (const auto line = text.FindKey(section, key)) {
                const auto same = std::find_if(replaced.begin(), replaced.end(), [&](auto& AOne) {
                    return AOne.first.Start == line->Start;
                });
                if (same == replaced.end())
                    replaced.emplace_back(*line, std::move(bytes));
                else
                    same->second = std::move(bytes);
                continue;
            }
            auto into = std::find_if(added.begin(), added.end(),
                                     [&](auto& AOne) { return AOne.first == header; });
            if (into == added.end())
                into = added.insert(added.end(), {header, {}});
            into->second.Add(key, std::move(bytes));
            continue;
        }
        const TNameMatcher name(section);
        auto into = std::find_if(appended.begin(), appended.end(),
                                 [&](auto& AOne) { return name.Matches(Utf16ToUtf8(AOne.first)); });
        if (into == appended.end())
            into = appended.insert(appended.end(), {section, {}});
        into->second.Add(key, std::move(bytes));
    }

    std::vector<TEdit> edits;
    for (const auto& [line, value] : replaced) {
        const std::size_t start = text.Parse(line).ValueStart;
        edits.push_back({start, line.Start + line.Length, value});
    }
    for (const auto& [header, keys] : added) {
        // After the section's last line that holds anything, so blank lines before the next
        // section stay where they are.
        TLine last = text.LineAt(header->Header);
        for (std::size_t at = header->Body; at < header->End;) {
            const TLine next = text.LineAt(at);
            if (!Trim(text.Text(next)).empty())
                last = next;
            at = next.Next();
        }
        edits.push_back({last.Next(), last.Next(), (last.Terminated ? "" : eol) + keys.Text(eol)});
    }
    // A value replaced at the very end of an unterminated last line goes before the keys added
    // after that line.
    std::stable_sort(edits.begin(), edits.end(), [](const TEdit& ALeft, const TEdit& ARight) {
        return ALeft.Start < ARight.Start;
    });

    const std::string& old = text.Bytes();
    std::string bytes;
    std::size_t copied = 0;
    for (const TEdit& edit : edits) {
        bytes.append(old, copied, edit.Start - copied);
        bytes += edit.Text;
        copied = edit.End;
    }
    bytes.append(old, copied, std::string::npos);
    for (const auto& [section, keys] : appended) {
        if (!bytes.empty() && bytes.back() != '\n')
            bytes += eol;
        bytes += "[" + Utf16ToUtf8(section) + "]" + eol + keys.Text(eol);
    }
    Save(std::make_unique<TIniFileText>(std::move(bytes)));
}

void TIniFile::WriteString(const std::u16string& ASection, const std::u16string& AKey,
                           const std::u16string& AValue)
{
    CheckWritable(FFileName, ASection, AKey, AValue);
    const std::u16string section = TrimName(ASection);
    const std::u16string key = TrimName(AKey);

    const TIniFileText& text = TextToChange();
    std::string bytes = text.Bytes();
    const std::string eol = text.LineEnd();
    const std::string value = Utf16ToUtf8(AValue);

    if (const auto line = text.FindKey(section, key)) {
        const std::size_t start = text.Parse(*line).ValueStart;
        bytes.replace(start, line->Start + line->Length - start, value);
    } else if (const TIniFileText::TSection* header = text.FindSection(section)) {
        // After the section's last line that holds anything, so blank lines before the next
        // section stay where they are.
        TLine last = text.LineAt(header->Header);
        for (std::size_t at = header->Body; at < header->End;) {
            const TLine next = text.LineAt(at);
            if (!Trim(text.Text(next)).empty())
                last = next;
            at = next.Next();
        }
        std::string insert = Utf16ToUtf8(key) + "=" + value + eol;
        if (!last.Terminated)
            insert = eol + insert;
        bytes.insert(last.Next(), insert);
    } else {
        if (!bytes.empty() && bytes.back() != '\n')
            bytes += eol;
        bytes += "[" + Utf16ToUtf8(section) + "]" + eol + Utf16ToUtf8(key) + "=" + value + eol;
    }
    Save(std::make_unique<TIniFileText>(std::move(bytes)));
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

std::u16string TIniFile::ReadOrAddString(const std::u16string& ASection, const std::u16string& AKey,
                                         const std::u16string& ADefault,
                                         std::vector<std::u16string>* AUnwrittenKeys)
{
    AddIfAbsent(*this, ASection, AKey, AUnwrittenKeys,
                [&] { WriteString(ASection, AKey, ADefault); });
    return ReadString(ASection, AKey, ADefault);
}

std::int32_t TIniFile::ReadOrAddInteger(const std::u16string& ASection, const std::u16string& AKey,
                                        std::int32_t ADefault,
                                        std::vector<std::u16string>* AUnwrittenKeys)
{
    AddIfAbsent(*this, ASection, AKey, AUnwrittenKeys,
                [&] { WriteInteger(ASection, AKey, ADefault); });
    return ReadInteger(ASection, AKey, ADefault);
}

bool TIniFile::ReadOrAddBool(const std::u16string& ASection, const std::u16string& AKey,
                             bool ADefault, std::vector<std::u16string>* AUnwrittenKeys)
{
    AddIfAbsent(*this, ASection, AKey, AUnwrittenKeys,
                [&] { WriteBool(ASection, AKey, ADefault); });
    return ReadBool(ASection, AKey, ADefault);
}

bool TIniFile::SectionExists(const std::u16string& ASection) const
{
    return Text().FindSection(ASection) != nullptr;
}

bool TIniFile::ValueExists(const std::u16string& ASection, const std::u16string& AKey) const
{
    return Text().FindKey(ASection, AKey).has_value();
}

std::vector<std::u16string> TIniFile::ReadSection(const std::u16string& ASection) const
{
    std::vector<std::u16string> result;
    const TIniFileText& text = Text();
    const TIniFileText::TSection* header = text.FindSection(ASection);
    if (!header)
        return result;
    for (std::size_t at = header->Body; at < header->End;) {
        const TLine line = text.LineAt(at);
        const TParsedLine parsed = text.Parse(line);
        if (parsed.Kind == TLineKind::Key)
            result.push_back(Utf8ToUtf16(parsed.Name));
        at = line.Next();
    }
    return result;
}

std::vector<std::u16string> TIniFile::ReadSections() const
{
    std::vector<std::u16string> result;
    for (const TIniFileText::TSection& section : Text().Sections())
        result.push_back(Utf8ToUtf16(section.Name));
    return result;
}

void TIniFile::EraseKey(const std::u16string& ASection, const std::u16string& AKey)
{
    const TIniFileText& text = TextToChange();
    const auto line = text.FindKey(ASection, AKey);
    if (!line)
        return;
    std::string bytes = text.Bytes();
    bytes.erase(line->Start, line->Length + line->EndLength);
    Save(std::make_unique<TIniFileText>(std::move(bytes)));
}

void TIniFile::EraseSection(const std::u16string& ASection)
{
    const TIniFileText& text = TextToChange();
    const TIniFileText::TSection* header = text.FindSection(ASection);
    if (!header)
        return;
    std::size_t start = header->Header;
    if (start == 0 && text.Bytes().starts_with(ByteOrderMark))
        start = ByteOrderMark.size();
    std::string bytes = text.Bytes();
    bytes.erase(start, header->End - start);
    Save(std::make_unique<TIniFileText>(std::move(bytes)));
}
