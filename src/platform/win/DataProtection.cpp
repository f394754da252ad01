#include "platform/DataProtection.h"

#include "platform/FileUtils.h"
#include "platform/win/WinText.h"

#include <algorithm>
#include <dpapi.h>
#include <mutex>

// Windows: the system's data protection in the current user's scope (CryptProtectData, no extra
// entropy, no user interface). The system keeps the user's master key with the profile, so there
// is no key file and no keyring here.

namespace {

constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Every blob of the system's data protection starts with its version, 1 as a little-endian
// DWORD, and the GUID of its provider ({df9d8cd0-1501-11d1-8c7a-00c04fc297eb} on Windows; Wine
// writes one of its own), then the provider's own parts. The older stored form of the tag
// password is ANSI text, which never starts with three zero bytes.
constexpr std::uint8_t BlobVersion[] = {0x01, 0x00, 0x00, 0x00};
constexpr std::size_t BlobHeaderSize = sizeof(BlobVersion) + 16;

// The system's buffer, wiped before it is given back.
std::vector<std::uint8_t> TakeBlob(DATA_BLOB& ABlob)
{
    std::vector<std::uint8_t> bytes(ABlob.pbData, ABlob.pbData + ABlob.cbData);
    WipeMemory(ABlob.pbData, ABlob.cbData);
    ::LocalFree(ABlob.pbData);
    return bytes;
}

DATA_BLOB InputBlob(std::span<const std::uint8_t> AData)
{
    // The API takes a non-const pointer but only reads the input; empty input still needs one.
    static BYTE none = 0;
    return {static_cast<DWORD>(AData.size()),
            AData.empty() ? &none : const_cast<BYTE*>(AData.data())};
}

std::mutex NoticeLock;
TKeyStoreNoticeHandler NoticeHandler;

} // namespace

std::vector<std::uint8_t> ProtectForCurrentUser(std::span<const std::uint8_t> AData)
{
    if (AData.size() > 0x7fffffff)
        throw EDataProtectionError("data protection: the data is too large");
    DATA_BLOB input = InputBlob(AData);
    DATA_BLOB output{};
    if (!::CryptProtectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &output))
        throw EDataProtectionError("data protection failed: " + SystemErrorText(::GetLastError()));
    return TakeBlob(output);
}

std::vector<std::uint8_t> UnprotectForCurrentUser(std::span<const std::uint8_t> ABlob)
{
    if (!HasProtectedLayout(ABlob))
        throw EDataProtectionRejected("data protection: not a protected value");
    DATA_BLOB input = InputBlob(ABlob);
    DATA_BLOB output{};
    if (!::CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                              &output))
        // Another user's blob, a changed one, or one made with other entropy: all the same here.
        throw EDataProtectionRejected("data protection: the value does not open for this user: " +
                                      SystemErrorText(::GetLastError()));
    return TakeBlob(output);
}

bool HasProtectedLayout(std::span<const std::uint8_t> ABlob)
{
    return ABlob.size() > BlobHeaderSize &&
           std::equal(std::begin(BlobVersion), std::end(BlobVersion), ABlob.begin());
}

std::optional<std::size_t> ProtectedDataSize(std::span<const std::uint8_t>)
{
    // The data is inside the provider's cipher text, padded to its blocks.
    return std::nullopt;
}

std::filesystem::path DataProtectionKeyFileName()
{
    // The system keeps the key; there is no file of ours.
    return {};
}

void RestrictFileToCurrentUser(const std::filesystem::path& AFileName)
{
    TOwnerOnlySecurity ownerOnly;
    SECURITY_ATTRIBUTES* security = ownerOnly.Get();
    if (security == nullptr)
        return;
    // Made owner-only when it is new. An existing file with other rights is written anew,
    // owner-only, with the same contents: a new file takes exactly the rights it is created
    // with, where a change of the rights in place is not kept by every file system the system
    // runs on. One that is owner-only already is left alone.
    THandle file(::CreateFileW(AFileName.c_str(), FILE_READ_ATTRIBUTES, ShareAll, security,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    const bool existed = file.Valid() && ::GetLastError() == ERROR_ALREADY_EXISTS;
    file.Close();
    if (!existed || HasOwnerOnlyRights(AFileName.c_str()))
        return;
    try {
        const std::u16string name = AFileName.u16string();
        WriteFileAtomically(name, ReadFileToString(name), faOwnerOnly);
    } catch (const EFileError&) {
        // Left to the writer, which reports its own failure.
    }
}

void SetKeyStoreOptions(const TKeyStoreOptions&)
{
    // Nothing to choose: the system keeps the key.
}

std::optional<TKeyStore> KeyStoreInUse()
{
    return std::nullopt;
}

void SetKeyStoreNoticeHandler(TKeyStoreNoticeHandler AHandler)
{
    // Kept for the interface; the system's key store is never settled on, so it is not called.
    std::lock_guard lock(NoticeLock);
    NoticeHandler = std::move(AHandler);
}

void EndKeyStoreWaits() {}
