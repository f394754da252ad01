#include "settings/KarvexClientSettings.h"

#include "link/KarvexProtocol.h"
#include "platform/Base64.h"
#include "platform/ByteOrder.h"
#include "platform/DataFolders.h"
#include "platform/DataProtection.h"
#include "platform/FileUtils.h"
#include "platform/IniFile.h"
#include "platform/Secret.h"
#include "platform/TextConv.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace {

std::filesystem::path ToPath(const std::u16string& AFileName)
{
    return std::filesystem::path(Utf16ToUtf8(AFileName));
}

// Creates the file's folder when it is missing, with the mode of AAccess whatever the umask;
// false when it neither exists nor can be made.
bool ForceFolderOf(const std::u16string& AFileName, TFileAccess AAccess)
{
    return ForceDirectories(Utf8ToUtf16(ToPath(AFileName).parent_path().string()), AAccess);
}

std::u16string HexText(std::span<const std::uint8_t> ABytes)
{
    static constexpr char16_t Digits[] = u"0123456789ABCDEF";
    std::u16string text;
    for (const std::uint8_t byte : ABytes) {
        text += Digits[byte >> 4];
        text += Digits[byte & 0x0F];
    }
    return text;
}

template <std::size_t N>
TInstallationValue<N> ParseInstallationValue(const TSecretText& ASecret)
{
    const std::u16string& AText = ASecret.Value();
    TInstallationValue<N> value;
    if (AText.empty()) {
        value.State = ivsMissing;
        return value;
    }
    value.State = ivsMalformed;
    if (AText.size() == 2 * N) {
        std::size_t i = 0;
        for (; i < N; ++i) {
            const int high = HexDigitValue(AText[2 * i]);
            const int low = HexDigitValue(AText[2 * i + 1]);
            if (high < 0 || low < 0)
                break;
            value.Bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
        }
        if (i == N)
            value.State = ivsValid;
    }
    if (value.State != ivsValid)
        value.Bytes.fill(0);
    return value;
}

std::u16string UnwrittenKeysNotice(const std::u16string& AFileName,
                                   const std::vector<std::u16string>& AKeys)
{
    std::u16string text = u"cannot write " + AFileName + u": the keys ";
    for (std::size_t i = 0; i < AKeys.size(); ++i)
        text += (i == 0 ? u"\"" : u", \"") + AKeys[i] + u"\"";
    return text + u" are missing and their defaults are used";
}

std::unique_ptr<TKarvexClientSettings> TheClientSettings;
std::mutex TheClientSettingsLock;
TSettingsNoticeHandler TheSettingsNoticeHandler;

void Report(TSettingsNotice AKind, const std::u16string& AText)
{
    if (TheSettingsNoticeHandler)
        TheSettingsNoticeHandler(AKind, AText);
}

// The machine file with the site's drop-in files over it, read as TIniFile's ReadOrAdd reads one
// file. A key is read from the last file that has it (a present key with an empty value counts);
// a key that no file has is written with its default into the file for the client's own writes
// (GetMachineWriteFileName), and read from there.
class TMachineIniLayers
{
public:
    explicit TMachineIniLayers(const std::u16string& AMachineFile)
        : FWriteFileName(TKarvexClientSettings::GetMachineWriteFileName())
    {
        FLayers.emplace_back(AMachineFile, faEveryoneReads);
        for (const std::u16string& name : TKarvexClientSettings::GetMachineDropInFileNames())
            FLayers.emplace_back(name, faEveryoneReads);
    }

    const std::u16string& WriteFileName() const { return FWriteFileName; }

    std::u16string ReadOrAddString(const std::u16string& ASection, const std::u16string& AKey,
                                   const std::u16string& ADefault,
                                   std::vector<std::u16string>* AUnwrittenKeys = nullptr)
    {
        if (const TIniFile* layer = Holder(ASection, AKey))
            return layer->ReadString(ASection, AKey, ADefault);
        return WriteLayer().ReadOrAddString(ASection, AKey, ADefault, AUnwrittenKeys);
    }
    std::int32_t ReadOrAddInteger(const std::u16string& ASection, const std::u16string& AKey,
                                  std::int32_t ADefault,
                                  std::vector<std::u16string>* AUnwrittenKeys = nullptr)
    {
        if (const TIniFile* layer = Holder(ASection, AKey))
            return layer->ReadInteger(ASection, AKey, ADefault);
        return WriteLayer().ReadOrAddInteger(ASection, AKey, ADefault, AUnwrittenKeys);
    }
    bool ReadOrAddBool(const std::u16string& ASection, const std::u16string& AKey, bool ADefault,
                       std::vector<std::u16string>* AUnwrittenKeys = nullptr)
    {
        if (const TIniFile* layer = Holder(ASection, AKey))
            return layer->ReadBool(ASection, AKey, ADefault);
        return WriteLayer().ReadOrAddBool(ASection, AKey, ADefault, AUnwrittenKeys);
    }

private:
    const TIniFile* Holder(const std::u16string& ASection, const std::u16string& AKey) const
    {
        for (auto layer = FLayers.rbegin(); layer != FLayers.rend(); ++layer) {
            if (layer->ValueExists(ASection, AKey))
                return &*layer;
        }
        return nullptr;
    }
    TIniFile& WriteLayer()
    {
        for (TIniFile& layer : FLayers) {
            if (layer.FileName() == FWriteFileName)
                return layer;
        }
        // The site file does not exist yet: it is made by the first key written.
        return FLayers.emplace_back(FWriteFileName, faEveryoneReads);
    }

    std::u16string FWriteFileName;
    std::vector<TIniFile> FLayers;
};

} // namespace

TKarvexClientSettings::TKarvexClientSettings()
{
    LoadMachineSettings();
    LoadUserSettings();
}

TKarvexClientSettings::~TKarvexClientSettings()
{
    WipeMemory(FPreSharedKey.Bytes.data(), FPreSharedKey.Bytes.size());
}

std::u16string TKarvexClientSettings::GetMachineIniFileName()
{
    return GetIniPath() + u"karvexclient.ini";
}

std::u16string TKarvexClientSettings::GetUserIniFileName()
{
    // karvex/ini/karvexclient.ini under the roaming folder, with the system's delimiter.
    const std::u16string ownFolder =
        IncludeTrailingPathDelimiter(GetRoamingAppDataPath() + u"karvex");
    return IncludeTrailingPathDelimiter(ownFolder + u"ini") + u"karvexclient.ini";
}

std::u16string TKarvexClientSettings::GetMachineDropInFolder()
{
    return IncludeTrailingPathDelimiter(GetMachineIniFileName() + u".d");
}

std::vector<std::u16string> TKarvexClientSettings::GetMachineDropInFileNames()
{
    std::vector<std::string> names;
    std::error_code error;
    const std::filesystem::path folder = ToPath(GetMachineDropInFolder());
    std::filesystem::directory_iterator entry(folder, error);
    for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        // Hidden files are a save's temporary files; a link to a file counts as the file.
        if (!name.starts_with('.') && name.ends_with(".ini") && entry->is_regular_file(error))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    std::vector<std::u16string> files;
    files.reserve(names.size());
    for (const std::string& name : names)
        files.push_back(Utf8ToUtf16((folder / name).string()));
    return files;
}

std::u16string TKarvexClientSettings::GetMachineWriteFileName()
{
    std::error_code error;
    if (std::filesystem::is_directory(ToPath(GetMachineDropInFolder()), error))
        return GetMachineDropInFolder() + u"50-site.ini";
    return GetMachineIniFileName();
}

void TKarvexClientSettings::LoadMachineSettings()
{
    const std::u16string fileName = GetMachineIniFileName();
    ForceFolderOf(fileName, faEveryoneReads);
    TMachineIniLayers ini(fileName);
    // The machine file is the administrator's: a user's client that cannot complete it still
    // starts, with the defaults of what is missing.
    std::vector<std::u16string> unwritten;

    FServerAddress = ini.ReadOrAddString(SettingsSectionConnection, SettingsKeyServerAddress,
                                         FServerAddress, &unwritten);
    FAllowDetailsStorage = ini.ReadOrAddBool(SettingsSectionGeneral, SettingsKeyAllowDetailsStorage,
                                             false, &unwritten);
    FDetailsPopupTimeout = ini.ReadOrAddInteger(SettingsSectionGeneral,
                                                SettingsKeyDetailsPopupTimeout, 3000, &unwritten);
    FLanguage =
        ini.ReadOrAddString(SettingsSectionGeneral, SettingsKeyLanguage, FLanguage, &unwritten);

    FPreSharedKey = ParseInstallationValue<16>(TSecretText(
        ini.ReadOrAddString(SettingsSectionConnection, SettingsKeyPreSharedKey, u"", &unwritten)));
    FGreeting = ParseInstallationValue<8>(
        TSecretText(ini.ReadOrAddString(SettingsSectionConnection, SettingsKeyGreeting,
                                        HexText(KarvexDefaultGreeting), &unwritten)));

    if (!unwritten.empty())
        Report(snInformation, UnwrittenKeysNotice(ini.WriteFileName(), unwritten));
}

void TKarvexClientSettings::LoadUserSettings()
{
    const std::u16string fileName = GetUserIniFileName();
    if (ForceFolderOf(fileName, faOwnerOnly))
        RestrictFileToCurrentUser(ToPath(fileName));
    TIniFile ini(fileName, faOwnerOnly);

    FKeepUserDetails = ini.ReadOrAddBool(SettingsSectionGeneral, SettingsKeyKeepUserDetails, false);
    FTagData = ini.ReadOrAddString(SettingsSectionGeneral, SettingsKeyTagData, u"");
    const TSecretText stored(
        ini.ReadOrAddString(SettingsSectionGeneral, SettingsKeyTagPassword, u""));
    try {
        FTagPassword = UnprotectTagPassword(stored.Value());
    } catch (const EDataProtectionError& e) {
        // The user's key cannot be trusted: the client runs on without the kept password.
        FTagPassword.Clear();
        Report(snProblem, u"The kept tag password is not read: " + Utf8ToUtf16(e.what()));
    }
}

void TKarvexClientSettings::SaveUserSettings()
{
    const std::u16string fileName = GetUserIniFileName();
    if (!ForceFolderOf(fileName, faOwnerOnly))
        return;
    RestrictFileToCurrentUser(ToPath(fileName));
    TIniFile ini(fileName, faOwnerOnly);
    // Protected first: when the user's key is refused, nothing of the details is written.
    std::u16string stored = ProtectTagPassword(FTagPassword);
    ini.WriteBool(SettingsSectionGeneral, SettingsKeyKeepUserDetails, FKeepUserDetails);
    ini.WriteString(SettingsSectionGeneral, SettingsKeyTagData, FTagData);
    ini.WriteString(SettingsSectionGeneral, SettingsKeyTagPassword, stored);
}

void TKarvexClientSettings::SaveSettings()
{
    SaveUserSettings();

    const std::u16string fileName = GetMachineWriteFileName();
    if (!ForceFolderOf(fileName, faEveryoneReads))
        return;
    TIniFile ini(fileName, faEveryoneReads);
    ini.WriteString(SettingsSectionConnection, SettingsKeyServerAddress, FServerAddress);
    ini.WriteBool(SettingsSectionGeneral, SettingsKeyAllowDetailsStorage, FAllowDetailsStorage);
    ini.WriteInteger(SettingsSectionGeneral, SettingsKeyDetailsPopupTimeout, FDetailsPopupTimeout);
    ini.WriteString(SettingsSectionGeneral, SettingsKeyLanguage, FLanguage);
}

std::u16string TKarvexClientSettings::ScrambleText(const std::u16string& AText)
{
    std::u16string result(AText.size(), u'\0');
    for (std::size_t i = 0; i < AText.size(); ++i)
        result[i] = static_cast<char16_t>((AText[i] & 0xFF) ^ ScrambleMask);
    return result;
}

std::u16string TKarvexClientSettings::ProtectTagPassword(const TSecretText& APassword)
{
    if (APassword.empty())
        return {};
    std::vector<std::uint8_t> bytes(APassword.size() * 2);
    StoreUtf16LE(bytes.data(), APassword.Value());
    const TSecretBytes plain(std::move(bytes));
    return Utf8ToUtf16(Base64Encode(ProtectForCurrentUser(plain.Span())));
}

TSecretText TKarvexClientSettings::UnprotectTagPassword(const std::u16string& AStored)
{
    if (AStored.empty())
        return {};
    // Base64 is ASCII: any other character makes the value invalid.
    std::string ascii;
    for (const char16_t unit : AStored) {
        if (unit > 0x7F)
            return {};
        ascii += static_cast<char>(unit);
    }
    std::optional<std::vector<std::uint8_t>> decoded = TryBase64Decode(ascii);
    if (!decoded)
        return {};
    const TSecretBytes blob(std::move(*decoded));

    try {
        const TSecretBytes plain(UnprotectForCurrentUser(blob.Span()));
        // UTF-16LE; an odd last byte cannot be part of the text.
        return TSecretText(LoadUtf16LE(plain.data(), plain.size() / 2));
    } catch (const EDataProtectionRejected&) {
        // A protected UTF-16 password that no longer opens (the user's key was lost or replaced)
        // is no password: read as the older form it would pre-fill the prompt with garbage.
        if (HasProtectedLayout(blob.Span())) {
            const std::optional<std::size_t> size = ProtectedDataSize(blob.Span());
            if (!size || *size % 2 == 0)
                return {};
        }
        // The older form: scrambled text in a single-byte code page. ScrambleText looks only at
        // the low byte, so each byte is taken as the code unit of the same value (Latin-1).
        const TSecretText scrambled(std::u16string(blob.Value().begin(), blob.Value().end()));
        return TSecretText(ScrambleText(scrambled.Value()));
    }
}

TKarvexClientSettings& ClientSettings()
{
    std::lock_guard hold(TheClientSettingsLock);
    if (!TheClientSettings)
        TheClientSettings = std::make_unique<TKarvexClientSettings>();
    return *TheClientSettings;
}

void SetSettingsNoticeHandler(TSettingsNoticeHandler AHandler)
{
    TheSettingsNoticeHandler = std::move(AHandler);
}

void FreeClientSettings()
{
    std::lock_guard hold(TheClientSettingsLock);
    TheClientSettings.reset();
}
