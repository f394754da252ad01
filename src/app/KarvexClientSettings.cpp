/*
 * Loads and saves the client's settings from two ini files. The machine file, readable by
 * everyone, holds the server address, display options, the pre-shared key and the greeting. The
 * user file, open to its owner only, holds the tag details and the tag password. Loading writes
 * each missing key's default before reading it back; the machine file may be read-only and only
 * reports the keys it could not add. The tag password is stored protected for the current user and
 * Base64-encoded, with a fallback for an older scrambled form. One shared instance is created
 * lazily under a lock, and notices go to an optional handler.
 */
#include "app/KarvexClientSettings.h"

#include "link/KarvexProtocol.h"
#include "platform/Base64.h"
#include "platform/DataFolders.h"
#include "platform/DataProtection.h"
#include "platform/FileUtils.h"
#include "platform/IniFile.h"
#include "platform/TextConv.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace {

// Wipes a byte buffer that held a password however the function that holds it is left.
struct TWipedBytes
{
    std::vector<std::uint8_t> Bytes;
    TWipedBytes() = default;
    explicit TWipedBytes(std::vector<std::uint8_t> ABytes) : Bytes(std::move(ABytes)) {}
    // Copying is disabled, so the bytes have one owner and are wiped once.
    TWipedBytes(const TWipedBytes&) = delete;
    TWipedBytes& operator=(const TWipedBytes&) = delete;
    ~TWipedBytes() { WipeMemory(Bytes.data(), Bytes.size()); }
};

void WipeText(std::u16string& AText)
{
    // Overwrites the characters in place, then empties the string.
    WipeMemory(AText.data(), AText.size() * sizeof(char16_t));
    AText.clear();
}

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

// Writes a missing key with its default. A file that cannot be written (an administrator's
// read-only machine file) only records the key in AUnwritten, when given; the caller then reads
// the default.
template <typename TWrite>
void DefaultKey(TIniFile& AIni, const char16_t* ASection, const char16_t* AKey, TWrite AWrite,
                std::vector<std::u16string>* AUnwritten)
{
    // An existing key is never overwritten. Without AUnwritten, a failed write propagates to the
    // caller; with it, only EIniFileError is caught and the key's name recorded.
    if (AIni.ValueExists(ASection, AKey))
        return;
    if (!AUnwritten) {
        AWrite();
        return;
    }
    try {
        AWrite();
    } catch (const EIniFileError&) {
        AUnwritten->push_back(AKey);
    }
}

void DefaultString(TIniFile& AIni, const char16_t* ASection, const char16_t* AKey,
                   const std::u16string& ADefault,
                   std::vector<std::u16string>* AUnwritten = nullptr)
{
    DefaultKey(
        AIni, ASection, AKey, [&] { AIni.WriteString(ASection, AKey, ADefault); }, AUnwritten);
}

void DefaultBool(TIniFile& AIni, const char16_t* ASection, const char16_t* AKey, bool ADefault,
                 std::vector<std::u16string>* AUnwritten = nullptr)
{
    DefaultKey(
        AIni, ASection, AKey, [&] { AIni.WriteBool(ASection, AKey, ADefault); }, AUnwritten);
}

void DefaultInteger(TIniFile& AIni, const char16_t* ASection, const char16_t* AKey,
                    std::int32_t ADefault, std::vector<std::u16string>* AUnwritten = nullptr)
{
    DefaultKey(
        AIni, ASection, AKey, [&] { AIni.WriteInteger(ASection, AKey, ADefault); }, AUnwritten);
}

// Two upper-case digits per byte, high nibble first: the byte 0x3C gives "3C".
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

// The value of a hexadecimal digit in either case, or -1 for any other character.
int HexDigit(char16_t AChar)
{
    if (AChar >= u'0' && AChar <= u'9')
        return AChar - u'0';
    if (AChar >= u'a' && AChar <= u'f')
        return AChar - u'a' + 10;
    if (AChar >= u'A' && AChar <= u'F')
        return AChar - u'A' + 10;
    return -1;
}

// Turns 2N hex digits into N bytes: 32 digits for the 16-byte pre-shared key, 16 for the 8-byte
// greeting. Empty text gives ivsMissing; a wrong length or any non-hex digit gives ivsMalformed.
template <std::size_t N>
TInstallationValue<N> ParseInstallationValue(std::u16string AText)
{
    TInstallationValue<N> value;
    if (AText.empty()) {
        value.State = ivsMissing;
        return value;
    }
    value.State = ivsMalformed;
    if (AText.size() == 2 * N) {
        std::size_t i = 0;
        for (; i < N; ++i) {
            const int high = HexDigit(AText[2 * i]);
            const int low = HexDigit(AText[2 * i + 1]);
            // The first bad pair stops the loop with i below N, so the state stays malformed.
            if (high < 0 || low < 0)
                break;
            value.Bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
        }
        if (i == N)
            value.State = ivsValid;
    }
    // Bytes decoded before a bad digit are cleared, so a malformed value never carries part of a
    // key.
    if (value.State != ivsValid)
        value.Bytes.fill(0);
    // AText is a copy taken by value; it is wiped here so the hex text does not stay in memory.
    WipeText(AText);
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

// Created by ClientSettings on first use and destroyed by FreeClientSettings, both under
// TheClientSettingsLock.
std::unique_ptr<TKarvexClientSettings> TheClientSettings;
std::mutex TheClientSettingsLock;
// A notice raised while no handler is set is dropped, so the handler must be set before the first
// ClientSettings call to receive the loading notices.
TSettingsNoticeHandler TheSettingsNoticeHandler;

void Report(TSettingsNotice AKind, const std::u16string& AText)
{
    if (TheSettingsNoticeHandler)
        TheSettingsNoticeHandler(AKind, AText);
}

} // namespace

TKarvexClientSettings::TKarvexClientSettings()
{
    LoadMachineSettings();
    LoadUserSettings();
}

TKarvexClientSettings::~TKarvexClientSettings()
{
    // Wipes the two secrets kept in memory: the tag password and the pre-shared key's bytes.
    WipeText(FTagPassword);
    WipeMemory(FPreSharedKey.Bytes.data(), FPreSharedKey.Bytes.size());
}

std::u16string TKarvexClientSettings::GetMachineIniFileName()
{
    return GetIniPath() + u"karvexclient.ini";
}

std::u16string TKarvexClientSettings::GetUserIniFileName()
{
    return GetRoamingAppDataPath() + u"karvex/ini/karvexclient.ini";
}

void TKarvexClientSettings::LoadMachineSettings()
{
    const std::u16string fileName = GetMachineIniFileName();
    ForceFolderOf(fileName, faEveryoneReads);
    TIniFile ini(fileName, faEveryoneReads);
    // The machine file is the administrator's: a user's client that cannot complete it still
    // starts, with the defaults of what is missing.
    std::vector<std::u16string> unwritten;

    // Each key is handled the same way: write the default when missing, then read. The member's
    // current value serves as the default, so a key that could not be written still reads as that
    // value.
    DefaultString(ini, SettingsSectionConnection, SettingsKeyServerAddress, FServerAddress,
                  &unwritten);
    FServerAddress =
        ini.ReadString(SettingsSectionConnection, SettingsKeyServerAddress, FServerAddress);
    DefaultBool(ini, SettingsSectionGeneral, SettingsKeyAllowDetailsStorage, false, &unwritten);
    FAllowDetailsStorage =
        ini.ReadBool(SettingsSectionGeneral, SettingsKeyAllowDetailsStorage, false);
    DefaultInteger(ini, SettingsSectionGeneral, SettingsKeyDetailsPopupTimeout, 3000, &unwritten);
    FDetailsPopupTimeout =
        ini.ReadInteger(SettingsSectionGeneral, SettingsKeyDetailsPopupTimeout, 3000);
    DefaultString(ini, SettingsSectionGeneral, SettingsKeyLanguage, FLanguage, &unwritten);
    FLanguage = ini.ReadString(SettingsSectionGeneral, SettingsKeyLanguage, FLanguage);

    // The default is empty, so a missing key stays ivsMissing instead of becoming a usable key.
    DefaultString(ini, SettingsSectionConnection, SettingsKeyPreSharedKey, u"", &unwritten);
    FPreSharedKey = ParseInstallationValue<16>(
        ini.ReadString(SettingsSectionConnection, SettingsKeyPreSharedKey, u""));
    // The default is the protocol's default greeting written as hex, so a file without the key
    // still parses as ivsValid.
    const std::u16string defaultGreeting = HexText(KarvexDefaultGreeting);
    DefaultString(ini, SettingsSectionConnection, SettingsKeyGreeting, defaultGreeting, &unwritten);
    FGreeting = ParseInstallationValue<8>(
        ini.ReadString(SettingsSectionConnection, SettingsKeyGreeting, defaultGreeting));

    // One notice lists every key that could not be added.
    if (!unwritten.empty())
        Report(snInformation, UnwrittenKeysNotice(fileName, unwritten));
}

void TKarvexClientSettings::LoadUserSettings()
{
    const std::u16string fileName = GetUserIniFileName();
    // The file is restricted to the current user only when its folder exists or could be made;
    // TIniFile opens it either way.
    if (ForceFolderOf(fileName, faOwnerOnly))
        RestrictFileToCurrentUser(ToPath(fileName));
    TIniFile ini(fileName, faOwnerOnly);

    // No list is passed here, so a failed write to the user's file propagates out of the load.
    DefaultBool(ini, SettingsSectionGeneral, SettingsKeyKeepUserDetails, false);
    FKeepUserDetails = ini.ReadBool(SettingsSectionGeneral, SettingsKeyKeepUserDetails, false);
    DefaultString(ini, SettingsSectionGeneral, SettingsKeyTagData, u"");
    FTagData = ini.ReadString(SettingsSectionGeneral, SettingsKeyTagData, u"");
    DefaultString(ini, SettingsSectionGeneral, SettingsKeyTagPassword, u"");
    std::u16string stored = ini.ReadString(SettingsSectionGeneral, SettingsKeyTagPassword, u"");
    try {
        // Text that is not ASCII or not Base64 gives an empty password without a notice; only
        // data-protection errors are reported.
        FTagPassword = UnprotectTagPassword(stored);
    } catch (const EDataProtectionError& e) {
        // The user's key cannot be trusted: the client runs on without the kept password.
        FTagPassword.clear();
        Report(snProblem, u"The kept tag password is not read: " + Utf8ToUtf16(e.what()));
    }
    WipeText(stored);
}

void TKarvexClientSettings::SaveUserSettings()
{
    const std::u16string fileName = GetUserIniFileName();
    // Without the folder, nothing is saved and no error is raised.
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
    // The user file is written first; the machine file then gets only the four shared values,
    // never the pre-shared key or the greeting.
    SaveUserSettings();

    const std::u16string fileName = GetMachineIniFileName();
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

std::u16string TKarvexClientSettings::ProtectTagPassword(const std::u16string& APassword)
{
    // An empty password is stored as empty text and is never protected.
    if (APassword.empty())
        return {};
    TWipedBytes plain;
    plain.Bytes.reserve(APassword.size() * 2);
    for (const char16_t unit : APassword) {
        // Each code unit becomes two bytes, low byte first, to match the decoding in
        // UnprotectTagPassword; TWipedBytes wipes them when this returns.
        plain.Bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        plain.Bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return Utf8ToUtf16(Base64Encode(ProtectForCurrentUser(plain.Bytes)));
}

std::u16string TKarvexClientSettings::UnprotectTagPassword(const std::u16string& AStored)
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
    // Any failure up to here returns an empty password instead of throwing.
    std::optional<std::vector<std::uint8_t>> decoded = TryBase64Decode(ascii);
    if (!decoded)
        return {};
    TWipedBytes blob(std::move(*decoded));

    std::u16string password;
    try {
        // For example, 6 plain bytes give 3 code units; with 7 bytes the last one is dropped.
        TWipedBytes plain(UnprotectForCurrentUser(blob.Bytes));
        // UTF-16LE; an odd last byte cannot be part of the text.
        for (std::size_t i = 0; i + 1 < plain.Bytes.size(); i += 2)
            password += static_cast<char16_t>(plain.Bytes[i] | plain.Bytes[i + 1] << 8);
        return password;
    } catch (const EDataProtectionRejected&) {
        // A protected UTF-16 password that no longer opens (the user's key was lost or replaced)
        // is no password: read as the older form it would pre-fill the prompt with garbage.
        if (HasProtectedLayout(blob.Bytes) && (blob.Bytes.size() - ProtectedBlobOverhead) % 2 == 0)
            return {};
        // The older form: scrambled text in a single-byte code page. ScrambleText looks only at
        // the low byte, so each byte is taken as the code unit of the same value (Latin-1).
        std::u16string scrambled(blob.Bytes.begin(), blob.Bytes.end());
        password = ScrambleText(scrambled);
        WipeText(scrambled);
        return password;
    }
}

TKarvexClientSettings& ClientSettings()
{
    // The lock covers creation only, not the use of the returned reference; later calls return the
    // same object.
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
    // A reference from an earlier ClientSettings call then no longer refers to a live object; the
    // next call builds a fresh one and reloads both files.
    TheClientSettings.reset();
}
