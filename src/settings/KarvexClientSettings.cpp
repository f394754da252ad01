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

// Reads keys of one file and collects those that are absent, with their defaults as the text
// they are written as, so that they can be added in one save: a large machine file is then
// written once at a first start, not once for every key it lacks.
class TKeyReader
{
public:
    explicit TKeyReader(const TIniFile& AIni) : FLayers{&AIni} {}
    // Files laid one over another: a key is read from the last one that has it (a present key
    // with an empty value counts).
    explicit TKeyReader(std::vector<const TIniFile*> ALayers) : FLayers(std::move(ALayers)) {}

    std::u16string String(const char16_t* ASection, const char16_t* AKey,
                          const std::u16string& ADefault)
    {
        const TIniFile* holder = Holder(ASection, AKey, ADefault);
        return holder ? holder->ReadString(ASection, AKey, ADefault) : ADefault;
    }
    bool Bool(const char16_t* ASection, const char16_t* AKey, bool ADefault)
    {
        const TIniFile* holder = Holder(ASection, AKey, ADefault ? u"1" : u"0");
        return holder ? holder->ReadBool(ASection, AKey, ADefault) : ADefault;
    }
    std::int32_t Integer(const char16_t* ASection, const char16_t* AKey, std::int32_t ADefault)
    {
        const TIniFile* holder = Holder(ASection, AKey, Utf8ToUtf16(std::to_string(ADefault)));
        return holder ? holder->ReadInteger(ASection, AKey, ADefault) : ADefault;
    }
    // A key that is read when present and never added.
    std::int32_t IntegerIfPresent(const char16_t* ASection, const char16_t* AKey,
                                  std::int32_t ADefault) const
    {
        const TIniFile* holder = Find(ASection, AKey);
        return holder ? holder->ReadInteger(ASection, AKey, ADefault) : ADefault;
    }

    const std::vector<TIniValue>& Missing() const { return FMissing; }

private:
    const TIniFile* Find(const char16_t* ASection, const char16_t* AKey) const
    {
        for (auto layer = FLayers.rbegin(); layer != FLayers.rend(); ++layer) {
            if ((*layer)->ValueExists(ASection, AKey))
                return *layer;
        }
        return nullptr;
    }
    // The file that has the key, or none: then the key is missing, to be added with AText.
    const TIniFile* Holder(const char16_t* ASection, const char16_t* AKey,
                           const std::u16string& AText)
    {
        const TIniFile* holder = Find(ASection, AKey);
        if (holder == nullptr)
            FMissing.push_back({ASection, AKey, AText});
        return holder;
    }

    std::vector<const TIniFile*> FLayers;
    std::vector<TIniValue> FMissing;
};

std::unique_ptr<TKarvexClientSettings> TheClientSettings;
std::mutex TheClientSettingsLock;
TSettingsNoticeHandler TheSettingsNoticeHandler;
bool TheOpenTagPasswordOnLoad = true;

void Report(TSettingsNotice AKind, const std::u16string& AText)
{
    if (TheSettingsNoticeHandler)
        TheSettingsNoticeHandler(AKind, AText);
}

// Whether a stored tag password is in the protected form (of UTF-16 text) rather than the older
// one, going by its layout alone.
bool InProtectedForm(const std::u16string& AStored)
{
    std::string ascii;
    for (const char16_t unit : AStored) {
        if (unit > 0x7F)
            return false;
        ascii += static_cast<char>(unit);
    }
    std::optional<std::vector<std::uint8_t>> decoded = TryBase64Decode(ascii);
    if (!decoded)
        return false;
    const TSecretBytes blob(std::move(*decoded));
    const std::optional<std::size_t> size = ProtectedDataSize(blob.Span());
    return HasProtectedLayout(blob.Span()) && (!size || *size % 2 == 0);
}

} // namespace

TKarvexClientSettings::TKarvexClientSettings(TSettingsLoad ALoad)
{
    if (ALoad == slMachineFileOnly) {
        LoadMachineFile(false);
        return;
    }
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
    LoadMachineFile(true);
}

void TKarvexClientSettings::LoadMachineFile(bool AAddMissingKeys)
{
    const std::u16string fileName = GetMachineIniFileName();
    if (AAddMissingKeys)
        ForceFolderOf(fileName, faEveryoneReads);
    // The machine file, then the site's drop-in files over it, in the order of their names.
    std::vector<TIniFile> files;
    files.emplace_back(fileName, faEveryoneReads);
    for (const std::u16string& name : GetMachineDropInFileNames())
        files.emplace_back(name, faEveryoneReads);
    std::vector<const TIniFile*> layers;
    layers.reserve(files.size());
    for (const TIniFile& file : files)
        layers.push_back(&file);
    TKeyReader keys(std::move(layers));

    FServerAddress =
        keys.String(SettingsSectionConnection, SettingsKeyServerAddress, FServerAddress);
    FAllowDetailsStorage = keys.Bool(SettingsSectionGeneral, SettingsKeyAllowDetailsStorage, false);
    FDetailsPopupTimeout =
        keys.Integer(SettingsSectionGeneral, SettingsKeyDetailsPopupTimeout, 3000);
    FLanguage = keys.String(SettingsSectionGeneral, SettingsKeyLanguage, FLanguage);

    FPreSharedKey = ParseInstallationValue<16>(
        TSecretText(keys.String(SettingsSectionConnection, SettingsKeyPreSharedKey, u"")));
    FGreeting = ParseInstallationValue<8>(TSecretText(keys.String(
        SettingsSectionConnection, SettingsKeyGreeting, HexText(KarvexDefaultGreeting))));
    // A tuning value for large sites: read when present, never added to the file.
    FReconnectWindow =
        std::clamp(keys.IntegerIfPresent(SettingsSectionConnection, SettingsKeyReconnectWindow,
                                         DefaultReconnectWindow),
                   0, MaxReconnectWindow);

    if (!AAddMissingKeys || keys.Missing().empty())
        return;
    // Into the site's file where the drop-in folder exists: the machine file is then the
    // package's, which nobody edits.
    const std::u16string writeName = GetMachineWriteFileName();
    try {
        TIniFile(writeName, faEveryoneReads).WriteStrings(keys.Missing());
    } catch (const EIniFileError&) {
        // The machine file is the administrator's: a user's client that cannot complete it still
        // starts, with the defaults of what is missing.
        std::vector<std::u16string> unwritten;
        for (const TIniValue& missing : keys.Missing())
            unwritten.push_back(missing.Key);
        Report(snInformation, UnwrittenKeysNotice(writeName, unwritten));
    }
}

void TKarvexClientSettings::LoadUserSettings()
{
    const std::u16string fileName = GetUserIniFileName();
    if (ForceFolderOf(fileName, faOwnerOnly))
        RestrictFileToCurrentUser(ToPath(fileName));
    TIniFile ini(fileName, faOwnerOnly);
    TKeyReader keys(ini);

    FKeepUserDetails = keys.Bool(SettingsSectionGeneral, SettingsKeyKeepUserDetails, false);
    FTagData = keys.String(SettingsSectionGeneral, SettingsKeyTagData, u"");
    FStoredTagPassword = keys.String(SettingsSectionGeneral, SettingsKeyTagPassword, u"");
    ini.WriteStrings(keys.Missing());
    FTagPassword.Clear();
    FTagPasswordOpen = false;
    // Nothing to open needs no key.
    if (TheOpenTagPasswordOnLoad || FStoredTagPassword.empty())
        TakeOpenedTagPassword(OpenTagPassword(FStoredTagPassword));
}

TOpenedTagPassword TKarvexClientSettings::OpenTagPassword(const std::u16string& AStored)
{
    TOpenedTagPassword opened;
    try {
        opened.Password = UnprotectTagPassword(AStored);
        // Opened in the protected form (not the older one): written back as it stands.
        if (!opened.Password.empty() && InProtectedForm(AStored))
            opened.StoredForm = AStored;
    } catch (const EDataProtectionError& e) {
        // The user's key cannot be trusted: the client runs on without the kept password.
        opened.Password.Clear();
        opened.StoredForm.clear();
        opened.Problem = u"The kept tag password is not read: " + Utf8ToUtf16(e.what());
    }
    return opened;
}

void TKarvexClientSettings::TakeOpenedTagPassword(TOpenedTagPassword AOpened)
{
    if (FTagPasswordOpen)
        return;
    FTagPassword = std::move(AOpened.Password);
    FStoredTagPassword = std::move(AOpened.StoredForm);
    FTagPasswordOpen = true;
    if (!AOpened.Problem.empty())
        Report(snProblem, AOpened.Problem);
}

void TKarvexClientSettings::SaveUserSettings()
{
    const std::u16string fileName = GetUserIniFileName();
    if (!ForceFolderOf(fileName, faOwnerOnly))
        return;
    RestrictFileToCurrentUser(ToPath(fileName));
    TIniFile ini(fileName, faOwnerOnly);
    // Protected first: when the user's key is refused, nothing of the details is written. A
    // password protected before (or not opened at all) is written as it is stored, without the
    // key.
    if (FTagPasswordOpen && FStoredTagPassword.empty() && !FTagPassword.empty())
        FStoredTagPassword = ProtectTagPassword(FTagPassword);
    const std::u16string& stored = FStoredTagPassword;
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

void SetOpenTagPasswordOnLoad(bool AOpen)
{
    TheOpenTagPasswordOnLoad = AOpen;
}

void FreeClientSettings()
{
    std::lock_guard hold(TheClientSettingsLock);
    TheClientSettings.reset();
}
