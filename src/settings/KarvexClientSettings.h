#pragma once

// The client's settings, read from two INI files when the settings object is made:
// - the machine file, data folder + "ini/karvexclient.ini", set up by an administrator: server
//   address, whether users may keep their tag details, the details popup time-out, the language,
//   and the installation values shared with the server (pre-shared key, greeting); the site's
//   files in "ini/karvexclient.ini.d/" are read after it and override it, key by key;
// - the user file, "$XDG_CONFIG_HOME/karvex/ini/karvexclient.ini": the tag details the user chose
//   to keep. Only its owner may read it; the tag password in it is protected for the current
//   user and stored as Base64.
// Every key missing from a file is written with its default when the file is read, so a first
// start makes both files complete. Setters change memory only; SaveSettings and
// SaveUserSettings write. All use is on the user-interface thread; the object has no lock.

#include "platform/Secret.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// Section and key names as they stand in the files.
inline constexpr char16_t SettingsSectionConnection[] = u"connection";
inline constexpr char16_t SettingsSectionGeneral[] = u"general";
inline constexpr char16_t SettingsKeyServerAddress[] = u"server address";
inline constexpr char16_t SettingsKeyAllowDetailsStorage[] = u"allow user to store tag details";
inline constexpr char16_t SettingsKeyDetailsPopupTimeout[] = u"details popup timeout (ms)";
inline constexpr char16_t SettingsKeyLanguage[] = u"language";
inline constexpr char16_t SettingsKeyPreSharedKey[] = u"pre-shared key";
inline constexpr char16_t SettingsKeyGreeting[] = u"greeting";
inline constexpr char16_t SettingsKeyKeepUserDetails[] = u"keep user details";
inline constexpr char16_t SettingsKeyTagData[] = u"tag data";
inline constexpr char16_t SettingsKeyTagPassword[] = u"tag password";
inline constexpr char16_t SettingsKeyReconnectWindow[] = u"reconnect window (ms)";

enum TInstallationValueState : std::uint8_t
{
    ivsValid,
    ivsMissing,   // key absent or empty
    ivsMalformed, // not exactly the required number of hexadecimal digits
};

// An installation value shared with the server: its bytes only when State is ivsValid, all zero
// otherwise. The text of a malformed value is kept nowhere, so it cannot reach a log line.
template <std::size_t N>
struct TInstallationValue
{
    TInstallationValueState State = ivsMissing;
    std::array<std::uint8_t, N> Bytes{};
};
using TPreSharedKey = TInstallationValue<16>;
using TGreeting = TInstallationValue<8>;

// A kept tag password opened from its stored form (TKarvexClientSettings::OpenTagPassword).
struct TOpenedTagPassword
{
    TSecretText Password;
    // The stored form that goes with Password, written as it is at the next save; empty when it
    // is to be made anew (a password kept in the older form, or none).
    std::u16string StoredForm;
    // Why the password could not be read (the user's key cannot be trusted); empty when it was.
    std::u16string Problem;
};

// What a settings object reads when it is made.
enum TSettingsLoad : std::uint8_t
{
    slClient,          // both files, adding the keys they lack
    slMachineFileOnly, // the machine file alone, writing nothing: for the administrator's tools
};

class TKarvexClientSettings
{
public:
    // Reads the machine file, then the user file. Throws what the INI files throw
    // (EIniFileError), naming the file. The keys a file lacks are added in one save of it. Keys
    // missing from a machine file that cannot be written are taken at their defaults and reported
    // once (snInformation). A data protection key that cannot be trusted does not stop the load:
    // the kept tag password reads as absent and one line naming the key file is reported
    // (snProblem). With slMachineFileOnly only the machine file is read, nothing is written or
    // made, keys it lacks take their defaults, and the user's values stay at theirs.
    explicit TKarvexClientSettings(TSettingsLoad ALoad = slClient);
    // Writes nothing; the tag password and the pre-shared key are wiped from memory.
    ~TKarvexClientSettings();
    TKarvexClientSettings(const TKarvexClientSettings&) = delete;
    TKarvexClientSettings& operator=(const TKarvexClientSettings&) = delete;

    const std::u16string& ServerAddress() const { return FServerAddress; }
    void SetServerAddress(const std::u16string& AValue) { FServerAddress = AValue; }
    bool KeepUserDetails() const { return FKeepUserDetails; }
    void SetKeepUserDetails(bool AValue) { FKeepUserDetails = AValue; }
    bool AllowDetailsStorage() const { return FAllowDetailsStorage; }
    void SetAllowDetailsStorage(bool AValue) { FAllowDetailsStorage = AValue; }
    // Milliseconds; 0 or less: a popup filled from kept details never confirms itself.
    std::int32_t DetailsPopupTimeout() const { return FDetailsPopupTimeout; }
    void SetDetailsPopupTimeout(std::int32_t AValue) { FDetailsPopupTimeout = AValue; }
    // The previous password is wiped when a new one is set. Empty while the kept one is not
    // opened yet (TagPasswordOpen).
    const TSecretText& TagPassword() const { return FTagPassword; }
    // The next save protects it anew.
    void SetTagPassword(TSecretText AValue)
    {
        FTagPassword = std::move(AValue);
        FStoredTagPassword.clear();
        FTagPasswordOpen = true;
    }
    // With its stored form, made beforehand with ProtectTagPassword (on another thread): the
    // next save writes that and needs no key.
    void SetTagPassword(TSecretText AValue, std::u16string AStoredForm)
    {
        SetTagPassword(std::move(AValue));
        FStoredTagPassword = std::move(AStoredForm);
    }
    // False after a load that left the kept tag password to be opened elsewhere
    // (SetOpenTagPasswordOnLoad(false)), until TakeOpenedTagPassword or SetTagPassword. Until then
    // a save writes the stored form back as it was read.
    bool TagPasswordOpen() const { return FTagPasswordOpen; }
    // The kept tag password as the user file holds it (as read, or as last protected).
    const std::u16string& StoredTagPassword() const { return FStoredTagPassword; }
    // Takes a password opened with OpenTagPassword, unless one was set meanwhile. A problem is
    // reported as a load reports it.
    void TakeOpenedTagPassword(TOpenedTagPassword AOpened);
    const std::u16string& TagData() const { return FTagData; }
    void SetTagData(const std::u16string& AValue) { FTagData = AValue; }
    const std::u16string& Language() const { return FLanguage; }
    void SetLanguage(const std::u16string& AValue) { FLanguage = AValue; }

    // Installation values of the machine file (section connection), for the server link. They
    // are read only; the client never writes them back.
    const TPreSharedKey& PreSharedKey() const { return FPreSharedKey; }
    const TGreeting& Greeting() const { return FGreeting; }
    // Machine file, section connection: the window (milliseconds) over which the first reconnect
    // after a lost session is spread at random, so that the clients of a site whose server
    // restarted come back evenly. Read only, and not added to the file when absent; 0 to 600000
    // (values outside are taken at the nearer end), default 8000.
    std::int32_t ReconnectWindow() const { return FReconnectWindow; }

    // Writes keep user details, tag data, tag password, in this order. With a tag password
    // and a data protection key that cannot be trusted, writes nothing and throws
    // EDataProtectionError naming the key file; the key file is never replaced.
    void SaveUserSettings();
    // SaveUserSettings, then the machine file: server address, allow user to store tag details,
    // details popup timeout (ms), language, in this order. A file whose folder cannot be made is
    // skipped without error; a write that fails throws EIniFileError naming the file.
    void SaveSettings();
    void LoadMachineSettings();
    void LoadUserSettings();

    static std::u16string GetMachineIniFileName();
    static std::u16string GetUserIniFileName();

    // The site's layer over the machine file: the folder "karvexclient.ini.d" beside it. Its
    // *.ini files (regular files whose names do not start with a dot) are read after the machine
    // file in byte order of their names; a key is taken from the last file that has it. Without
    // the folder only the machine file is read.
    static std::u16string GetMachineDropInFolder();
    static std::vector<std::u16string> GetMachineDropInFileNames();
    // Where the client's own writes of machine keys go (SaveSettings, missing keys with their
    // defaults, --provision): the site file "50-site.ini" of the drop-in folder when that folder
    // exists, so that a packaged machine file stays as the package shipped it; otherwise the
    // machine file itself.
    static std::u16string GetMachineWriteFileName();

    // The character scramble of the older tag password form: every UTF-16 code unit becomes its
    // low byte XOR ScrambleMask. Applied twice it gives back any text below U+0100.
    static std::u16string ScrambleText(const std::u16string& AText);
    // The one-byte mask of the older form; it must stay the one existing user files were
    // written with.
    static constexpr std::uint8_t ScrambleMask = 0x5A;

    // The stored form of a tag password: its UTF-16LE bytes protected for the current user, as
    // Base64; the empty password is the empty text.
    static std::u16string ProtectTagPassword(const TSecretText& APassword);
    // Reads a stored tag password: the protected form, else the older scrambled form. A value
    // that is not valid Base64 reads as the empty password.
    static TSecretText UnprotectTagPassword(const std::u16string& AStored);
    // UnprotectTagPassword on any thread, with what goes with it; never throws for a key that
    // cannot be trusted (Problem says it). It may wait for the desktop's keyring.
    static TOpenedTagPassword OpenTagPassword(const std::u16string& AStored);

private:
    void LoadMachineFile(bool AAddMissingKeys);

    std::u16string FServerAddress = u"127.0.0.1";
    bool FKeepUserDetails = false;
    bool FAllowDetailsStorage = false;
    std::int32_t FDetailsPopupTimeout = 3000;
    TSecretText FTagPassword;
    std::u16string FStoredTagPassword;
    bool FTagPasswordOpen = true;
    std::u16string FTagData;
    std::u16string FLanguage;
    TPreSharedKey FPreSharedKey;
    TGreeting FGreeting;
    std::int32_t FReconnectWindow = DefaultReconnectWindow;

public:
    static constexpr std::int32_t DefaultReconnectWindow = 8000;
    static constexpr std::int32_t MaxReconnectWindow = 600000;
};

// The one settings object, made and loaded on first use. When loading fails the exception passes
// to the caller and nothing is kept, so the next call loads again.
TKarvexClientSettings& ClientSettings();
// Frees the settings object at program end: after the action manager, before the log manager.
// Nothing is written. A later ClientSettings() would load anew.
void FreeClientSettings();

// What loading the settings got past, one line naming the file, for the program's log: the
// settings sit beside the log and never write to it themselves. snInformation: an administrator's
// choice the client works with (keys missing from a read-only machine file); snProblem: something
// damaged. Set the handler before the first ClientSettings(); an unset handler drops the line.
enum TSettingsNotice
{
    snInformation,
    snProblem
};
using TSettingsNoticeHandler = std::function<void(TSettingsNotice, const std::u16string&)>;
void SetSettingsNoticeHandler(TSettingsNoticeHandler AHandler);

// Whether loading the user file opens the kept tag password at once (the default), or leaves it
// closed for the caller to open off its thread (OpenTagPassword, TakeOpenedTagPassword): opening
// may wait for the desktop's keyring, which must not hold up the start or the window.
void SetOpenTagPasswordOnLoad(bool AOpen);
