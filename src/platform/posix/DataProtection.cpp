#include "platform/DataProtection.h"

#include "platform/Keyring.h"
#include "platform/posix/PosixFile.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <mutex>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr std::size_t KeySize = 32;
constexpr std::size_t NonceSize = 12;
constexpr std::size_t TagSize = 16;
constexpr std::uint8_t BlobVersion = 1;
constexpr std::size_t BlobOverhead = 1 + NonceSize + TagSize;

// In secret memory (out of core dumps), wiped however the function that holds it is left.
struct TMasterKey
{
    TSecret<std::array<std::uint8_t, KeySize>> Key;
    std::array<std::uint8_t, KeySize>& Bytes() { return Key.Mutable(); }
    const std::array<std::uint8_t, KeySize>& Bytes() const { return Key.Value(); }
};

struct TCipherContextFree
{
    void operator()(EVP_CIPHER_CTX* AContext) const { EVP_CIPHER_CTX_free(AContext); }
};
using TCipherContext = std::unique_ptr<EVP_CIPHER_CTX, TCipherContextFree>;

[[noreturn]] void Fail(const std::string& AWhat, const std::filesystem::path& AFileName, int AErrno)
{
    throw EDataProtectionError(AWhat + " " + AFileName.string() + ": " + std::strerror(AErrno));
}

std::filesystem::path KeyFolder()
{
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    // The XDG base directory rules ignore a relative value.
    if (dataHome != nullptr && dataHome[0] == '/')
        return std::filesystem::path(dataHome) / "karvex";
    const char* home = std::getenv("HOME");
    std::string homeFolder = home != nullptr && home[0] == '/' ? home : "";
    if (homeFolder.empty()) {
        if (const passwd* entry = getpwuid(geteuid()); entry != nullptr && entry->pw_dir != nullptr)
            homeFolder = entry->pw_dir;
    }
    if (homeFolder.empty())
        throw EDataProtectionError("no home folder for the data protection key");
    return std::filesystem::path(homeFolder) / ".local" / "share" / "karvex";
}

// A key file that cannot be trusted is never followed, replaced or written over: it may be the
// user's only way back to the passwords protected under it, or a file someone else put there.
[[noreturn]] void Untrusted(const std::filesystem::path& AFileName, const std::string& AWhy)
{
    throw EDataProtectionError("the data protection key " + AFileName.string() + " " + AWhy +
                               "; it is left as it is and nothing is protected or opened with it "
                               "until it is repaired or removed");
}

// Reads the key; none when there is no key file yet. A key file that anyone but its owner could
// read, that is not ours, not a plain file or not exactly 32 bytes long is refused.
bool ReadKey(const std::filesystem::path& AFileName, TMasterKey& AKey)
{
    // Non-blocking, so that a FIFO in the key's place cannot hold the caller.
    TFileDescriptor file(
        open(AFileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (file.Get() < 0) {
        if (errno == ENOENT)
            return false;
        if (errno == ELOOP)
            Untrusted(AFileName, "is a symbolic link");
        Fail("cannot open the data protection key", AFileName, errno);
    }
    struct stat info
    {
    };
    if (fstat(file.Get(), &info) != 0)
        Fail("cannot examine the data protection key", AFileName, errno);
    if (!S_ISREG(info.st_mode))
        Untrusted(AFileName, "is not a regular file");
    if (info.st_uid != geteuid())
        Untrusted(AFileName, "belongs to another user");
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        Untrusted(AFileName, "is open to other users (mode must be 0600)");
    if (info.st_size != static_cast<off_t>(KeySize))
        Untrusted(AFileName, "has the wrong size (must be 32 bytes)");
    std::size_t done = 0;
    while (done < KeySize) {
        const ssize_t got = read(file.Get(), AKey.Bytes().data() + done, KeySize - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            Fail("cannot read the data protection key", AFileName, got < 0 ? errno : EIO);
        done += static_cast<std::size_t>(got);
    }
    return true;
}

void NewKey(TMasterKey& AKey)
{
    if (RAND_bytes(AKey.Bytes().data(), static_cast<int>(KeySize)) != 1)
        throw EDataProtectionError("no random bytes for the data protection key");
}

// A new key is written completely into a file of a fresh name (O_EXCL, mode 0600) and then
// linked to the key name, which fails when the name exists. So no reader ever sees a partly
// written key, and when two instances race the first link wins and both use that key.
void LoadOrCreateKeyFile(TMasterKey& AKey)
{
    const std::filesystem::path folder = KeyFolder();
    const std::filesystem::path fileName = folder / "master.key";
    if (ReadKey(fileName, AKey))
        return;

    // The base folder too is the user's own (0700), as the XDG rules ask, whatever the umask.
    if (!MakeFolders(folder.string(), S_IRWXU))
        Fail("cannot create the folder of the data protection key", folder, errno);

    NewKey(AKey);
    std::array<std::uint8_t, 8> suffix{};
    if (RAND_bytes(suffix.data(), static_cast<int>(suffix.size())) != 1)
        throw EDataProtectionError("no random bytes for the data protection key");
    std::string suffixText;
    for (const std::uint8_t byte : suffix) {
        suffixText += "0123456789abcdef"[byte >> 4];
        suffixText += "0123456789abcdef"[byte & 15];
    }
    const std::filesystem::path tempName = folder / ("master.key." + suffixText + ".new");

    {
        TFileDescriptor file(open(tempName.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                  S_IRUSR | S_IWUSR));
        if (file.Get() < 0)
            Fail("cannot create the data protection key", tempName, errno);
        try {
            if (!WriteAll(
                    file.Get(),
                    std::string_view(reinterpret_cast<const char*>(AKey.Bytes().data()), KeySize)))
                Fail("cannot write the data protection key", tempName, errno);
            if (fsync(file.Get()) != 0)
                Fail("cannot write the data protection key", tempName, errno);
        } catch (...) {
            unlink(tempName.c_str());
            throw;
        }
    }
    const int linked = link(tempName.c_str(), fileName.c_str());
    const int linkError = errno;
    unlink(tempName.c_str());
    if (linked == 0)
        return;
    if (linkError != EEXIST)
        Fail("cannot create the data protection key", fileName, linkError);
    // Another instance made the key first: use that one.
    if (!ReadKey(fileName, AKey))
        Fail("cannot read the data protection key", fileName, ENOENT);
}

std::mutex TheKeyStoreLock;
TKeyStoreOptions TheKeyStoreOptions;
std::optional<TKeyStore> TheKeyStore;
TKeyStoreNoticeHandler TheKeyStoreNoticeHandler;

// The keys of the current user: the one to protect with and, rarely, a second one that only
// opens. The second is a key file that could not be moved because the keyring already holds a
// different key (the file was made while the keyring was locked or away): values protected
// under either stay readable, and neither key is thrown away.
struct TUserKeys
{
    TMasterKey Primary;
    std::optional<TMasterKey> Secondary;
};

// What a use of the key settled on, told to the notice handler after the lock is let go.
struct TKeyStoreNotice
{
    std::optional<std::string> Text;
    ~TKeyStoreNotice()
    {
        if (!Text)
            return;
        TKeyStoreNoticeHandler handler;
        {
            std::lock_guard hold(TheKeyStoreLock);
            handler = TheKeyStoreNoticeHandler;
        }
        if (handler)
            handler(*Text);
    }
};

void Settle(TKeyStore AStore, std::string AText, TKeyStoreNotice& ANotice)
{
    if (TheKeyStore == AStore)
        return;
    TheKeyStore = AStore;
    ANotice.Text = std::move(AText);
}

std::string KeyFileNotice(const std::string& AWhy)
{
    return "The data protection key is kept in the file " + DataProtectionKeyFileName().string() +
           " (" + AWhy + ")";
}

bool SameKey(const TMasterKey& ALeft, const TMasterKey& ARight)
{
    return CRYPTO_memcmp(ALeft.Bytes().data(), ARight.Bytes().data(), KeySize) == 0;
}

// A key file that cannot be trusted is left alone here: the keyring's key does the work.
bool ReadKeyFileBeside(TMasterKey& AKey)
{
    try {
        return ReadKey(DataProtectionKeyFileName(), AKey);
    } catch (const EDataProtectionError&) {
        return false;
    }
}

// Stores AKey in the keyring and reads it back: true only when the keyring holds exactly it.
bool StoreConfirmed(const TMasterKey& AKey, std::chrono::milliseconds ATimeout,
                    std::string& AReason)
{
    if (!KeyringStoreKey(AKey.Bytes(), ATimeout, AReason))
        return false;
    TKeyringAnswer answer = KeyringLookupKey(ATimeout);
    if (answer.Status == TKeyringStatus::krFound && answer.Key.size() == KeySize &&
        CRYPTO_memcmp(answer.Key.data(), AKey.Bytes().data(), KeySize) == 0)
        return true;
    AReason =
        answer.Reason.empty() ? "the keyring did not give the stored key back" : answer.Reason;
    return false;
}

enum TKeyringOutcome
{
    koKeys,      // AKeys hold the keyring's key
    koNoKey,     // neither the keyring nor a key file holds a key, and none was to be made
    koUseKeyFile // the keyring cannot be used: the key file serves
};

TKeyringOutcome KeysFromKeyring(bool ACreate, TUserKeys& AKeys, TKeyStoreNotice& ANotice)
{
    const std::chrono::milliseconds timeout = TheKeyStoreOptions.KeyringTimeout;
    TKeyringAnswer answer = KeyringLookupKey(timeout);
    switch (answer.Status) {
    case TKeyringStatus::krFound: {
        if (answer.Key.size() != KeySize)
            throw EDataProtectionError("the data protection key in the desktop's keyring has the "
                                       "wrong size (must be 32 bytes); it is left as it is");
        std::copy(answer.Key.Value().begin(), answer.Key.Value().end(),
                  AKeys.Primary.Bytes().begin());
        TMasterKey fileKey;
        if (ReadKeyFileBeside(fileKey)) {
            if (SameKey(fileKey, AKeys.Primary))
                unlink(DataProtectionKeyFileName().c_str()); // a move that ended before its end
            else
                AKeys.Secondary.emplace().Bytes() = fileKey.Bytes();
        }
        Settle(TKeyStore::ksKeyring, "The data protection key is kept in the desktop's keyring",
               ANotice);
        return koKeys;
    }
    case TKeyringStatus::krNotFound: {
        const std::filesystem::path fileName = DataProtectionKeyFileName();
        if (ReadKey(fileName, AKeys.Primary)) {
            std::string reason;
            if (!StoreConfirmed(AKeys.Primary, timeout, reason)) {
                Settle(TKeyStore::ksKeyFile, KeyFileNotice(reason), ANotice);
                return koKeys;
            }
            if (unlink(fileName.c_str()) != 0 && errno != ENOENT)
                Settle(TKeyStore::ksKeyring,
                       "The data protection key was copied into the desktop's keyring, but the "
                       "key file " +
                           fileName.string() + " could not be removed: " + std::strerror(errno),
                       ANotice);
            else
                Settle(TKeyStore::ksKeyring,
                       "The data protection key was moved from the file " + fileName.string() +
                           " into the desktop's keyring",
                       ANotice);
            return koKeys;
        }
        if (!ACreate)
            return koNoKey;
        NewKey(AKeys.Primary);
        std::string reason;
        if (StoreConfirmed(AKeys.Primary, timeout, reason)) {
            Settle(TKeyStore::ksKeyring, "The data protection key is kept in the desktop's keyring",
                   ANotice);
            return koKeys;
        }
        Settle(TKeyStore::ksKeyFile, KeyFileNotice(reason), ANotice);
        return koUseKeyFile;
    }
    case TKeyringStatus::krLocked:
    case TKeyringStatus::krUnavailable:
        break;
    }
    Settle(TKeyStore::ksKeyFile, KeyFileNotice(answer.Reason), ANotice);
    return koUseKeyFile;
}

// The current user's keys, from the keyring where one answers, else from the key file. With
// ACreate a missing key is made; without it, false when there is no key.
bool LoadKeysFromStore(bool ACreate, TUserKeys& AKeys, TKeyStoreNotice& ANotice)
{
    if (TheKeyStore != TKeyStore::ksKeyFile) {
        if (!TheKeyStoreOptions.UseKeyring)
            Settle(TKeyStore::ksKeyFile, KeyFileNotice("the keyring is not used"), ANotice);
        else if (!KeyringSessionBusPresent())
            Settle(TKeyStore::ksKeyFile, KeyFileNotice("there is no session bus"), ANotice);
        else {
            switch (KeysFromKeyring(ACreate, AKeys, ANotice)) {
            case koKeys:
                return true;
            case koNoKey:
                return false;
            case koUseKeyFile:
                break;
            }
        }
    }
    if (!ACreate)
        return ReadKey(DataProtectionKeyFileName(), AKeys.Primary);
    LoadOrCreateKeyFile(AKeys.Primary);
    return true;
}

// The keys once the keyring gave them, kept for the run: a keyring that answers slowly costs its
// wait once, not at every save. Callers wait on the lock while another thread asks. A key file
// is read at each use, as it costs no wait (and a damaged one is refused at once).
std::shared_ptr<const TUserKeys> TheKeys;

// The keys, or null without ACreate when there is none.
std::shared_ptr<const TUserKeys> LoadKeys(bool ACreate)
{
    TKeyStoreNotice notice;
    std::lock_guard hold(TheKeyStoreLock);
    if (TheKeys)
        return TheKeys;
    auto keys = std::make_shared<TUserKeys>();
    if (!LoadKeysFromStore(ACreate, *keys, notice))
        return nullptr;
    if (TheKeyStore == TKeyStore::ksKeyring)
        TheKeys = keys;
    return keys;
}

TCipherContext NewContext()
{
    TCipherContext context(EVP_CIPHER_CTX_new());
    if (!context)
        throw EDataProtectionError("cannot create a cipher context");
    return context;
}

int ToInt(std::size_t ASize)
{
    // Settings values are small; refuse what the cipher interface cannot count.
    if (ASize > static_cast<std::size_t>(std::numeric_limits<int>::max() / 2))
        throw EDataProtectionError("data too large to protect");
    return static_cast<int>(ASize);
}

// The data of a blob of the right layout, or none when it does not authenticate under AKey.
std::optional<std::vector<std::uint8_t>> OpenWith(const TMasterKey& AKey,
                                                  std::span<const std::uint8_t> ABlob)
{
    const std::size_t dataSize = ABlob.size() - BlobOverhead;
    const int cipherSize = ToInt(dataSize);
    const std::uint8_t* nonce = ABlob.data() + 1;
    const std::uint8_t* cipherText = nonce + NonceSize;
    std::array<std::uint8_t, TagSize> tag{};
    std::memcpy(tag.data(), cipherText + dataSize, TagSize);

    std::vector<std::uint8_t> plain(dataSize);
    TCipherContext context = NewContext();
    int length = 0;
    if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, NonceSize, nullptr) != 1 ||
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, AKey.Bytes().data(), nonce) != 1 ||
        EVP_DecryptUpdate(context.get(), nullptr, &length, ABlob.data(), 1) != 1 ||
        EVP_DecryptUpdate(context.get(), plain.data(), &length, cipherText, cipherSize) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, TagSize, tag.data()) != 1)
        throw EDataProtectionError("decryption failed");
    int finalLength = 0;
    if (EVP_DecryptFinal_ex(context.get(), plain.data() + length, &finalLength) != 1) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::nullopt;
    }
    return plain;
}

} // namespace

void RestrictFileToCurrentUser(const std::filesystem::path& AFileName)
{
    TFileDescriptor file(open(AFileName.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              S_IRUSR | S_IWUSR));
    if (file.Get() >= 0 || errno != EEXIST)
        return;
    struct stat info
    {
    };
    if (lstat(AFileName.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        (info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        chmod(AFileName.c_str(), info.st_mode & S_IRWXU);
}

std::filesystem::path DataProtectionKeyFileName()
{
    return KeyFolder() / "master.key";
}

std::vector<std::uint8_t> ProtectForCurrentUser(std::span<const std::uint8_t> AData)
{
    const int dataSize = ToInt(AData.size());
    const std::shared_ptr<const TUserKeys> keys = LoadKeys(true);
    const TMasterKey& key = keys->Primary;

    std::vector<std::uint8_t> blob(BlobOverhead + AData.size());
    blob[0] = BlobVersion;
    std::uint8_t* nonce = blob.data() + 1;
    std::uint8_t* cipherText = nonce + NonceSize;
    std::uint8_t* tag = cipherText + AData.size();
    if (RAND_bytes(nonce, static_cast<int>(NonceSize)) != 1)
        throw EDataProtectionError("no random bytes for the nonce");

    TCipherContext context = NewContext();
    int length = 0;
    if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, NonceSize, nullptr) != 1 ||
        EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.Bytes().data(), nonce) != 1 ||
        EVP_EncryptUpdate(context.get(), nullptr, &length, blob.data(), 1) != 1 ||
        EVP_EncryptUpdate(context.get(), cipherText, &length, AData.data(), dataSize) != 1 ||
        EVP_EncryptFinal_ex(context.get(), cipherText + length, &length) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, TagSize, tag) != 1)
        throw EDataProtectionError("encryption failed");
    return blob;
}

bool HasProtectedLayout(std::span<const std::uint8_t> ABlob)
{
    return ABlob.size() >= BlobOverhead && ABlob[0] == BlobVersion;
}

std::optional<std::size_t> ProtectedDataSize(std::span<const std::uint8_t> ABlob)
{
    if (!HasProtectedLayout(ABlob))
        return std::nullopt;
    return ABlob.size() - BlobOverhead;
}

std::vector<std::uint8_t> UnprotectForCurrentUser(std::span<const std::uint8_t> ABlob)
{
    if (!HasProtectedLayout(ABlob))
        throw EDataProtectionRejected("not a protected blob");
    const std::shared_ptr<const TUserKeys> keys = LoadKeys(false);
    if (!keys)
        throw EDataProtectionRejected("no data protection key for the current user");
    if (std::optional<std::vector<std::uint8_t>> plain = OpenWith(keys->Primary, ABlob))
        return std::move(*plain);
    if (keys->Secondary) {
        if (std::optional<std::vector<std::uint8_t>> plain = OpenWith(*keys->Secondary, ABlob))
            return std::move(*plain);
    }
    throw EDataProtectionRejected("the protected blob does not authenticate");
}

void SetKeyStoreOptions(const TKeyStoreOptions& AOptions)
{
    SetKeyringCallsEnded(false);
    std::lock_guard hold(TheKeyStoreLock);
    TheKeyStoreOptions = AOptions;
    TheKeyStore.reset();
    TheKeys.reset();
}

void EndKeyStoreWaits()
{
    SetKeyringCallsEnded(true);
}

std::optional<TKeyStore> KeyStoreInUse()
{
    std::lock_guard hold(TheKeyStoreLock);
    return TheKeyStore;
}

void SetKeyStoreNoticeHandler(TKeyStoreNoticeHandler AHandler)
{
    std::lock_guard hold(TheKeyStoreLock);
    TheKeyStoreNoticeHandler = std::move(AHandler);
}
