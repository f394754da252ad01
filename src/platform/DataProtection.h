#pragma once

// Per-user data protection: a blob made by ProtectForCurrentUser can be opened again only by the
// same user (on Linux: with the same per-user master key), and any change to it is detected.
//
// POSIX: AES-256-GCM under a 32-byte master key, made on first use, held in secret memory
// (Secret.h). A key the keyring gave is kept for the run, so the keyring is asked once. Where the
// desktop's keyring (the Secret Service on the session bus) answers, the key lives there and no key
// file is written; a key file found then is moved into the keyring, and removed once the keyring
// has confirmed the store. Without a keyring, or when it stays locked, the key is kept in
// $XDG_DATA_HOME/karvex/ (else ~/.local/share/karvex/), file master.key of mode 0600. A blob is
// version byte | 12-byte random nonce | cipher text | 16-byte tag.

#include "platform/Secret.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

// The master key cannot be made, read or trusted, or the cipher failed.
class EDataProtectionError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The blob is not one of ours for this user: too short, unknown version, or it does not
// authenticate under the user's key (another user's, or changed).
class EDataProtectionRejected : public EDataProtectionError
{
public:
    using EDataProtectionError::EDataProtectionError;
};

std::vector<std::uint8_t> ProtectForCurrentUser(std::span<const std::uint8_t> AData);

// Throws EDataProtectionRejected for a blob that is not accepted, EDataProtectionError when the
// master key is unusable. Without a master key yet, every blob is rejected and no key is made.
std::vector<std::uint8_t> UnprotectForCurrentUser(std::span<const std::uint8_t> ABlob);

// Whether ABlob has the shape of a blob made by ProtectForCurrentUser (version byte and length),
// whether or not it opens for this user. Tells a protected value whose key is lost or changed from
// a value stored in some other form.
bool HasProtectedLayout(std::span<const std::uint8_t> ABlob);

// How many bytes of data a blob of that layout holds, where its layout tells without opening it
// (POSIX: the blob's size less what the layer adds); none for a blob of another layout, or where
// the system's form does not tell (Windows).
std::optional<std::size_t> ProtectedDataSize(std::span<const std::uint8_t> ABlob);

// Where the master key of the current user lives (for messages and tests).
std::filesystem::path DataProtectionKeyFileName();

// Makes sure the file exists and only its owner may read or write it (0600 on POSIX), so a
// secret written into it afterwards is never open to others. A file that exists with a wider
// mode is narrowed. Best effort: a file that cannot be made or narrowed is left to the writer,
// which reports its own failure.
void RestrictFileToCurrentUser(const std::filesystem::path& AFileName);

// Where the master key lives.
enum class TKeyStore
{
    ksKeyring, // the desktop's keyring
    ksKeyFile  // DataProtectionKeyFileName
};

struct TKeyStoreOptions
{
    // Off: the key file only, whatever the session offers.
    bool UseKeyring = true;
    // The longest wait for the keyring, an unlock prompt included; then the key file is used.
    std::chrono::milliseconds KeyringTimeout{20000};
};

// Also forgets the store settled on so far and the key read, so the next use looks again, and
// lifts EndKeyStoreWaits.
void SetKeyStoreOptions(const TKeyStoreOptions& AOptions);

// Ends every wait for the desktop's keyring now and lets no later call wait for it: the program
// ends, and what still needs the key (a last save) takes it from the key file. Windows: nothing
// waits there.
void EndKeyStoreWaits();

// The store this process settled on at the first use of the key; none before. A keyring that
// fails or stays locked is not asked again by this process.
std::optional<TKeyStore> KeyStoreInUse();

// Called with one line whenever the process settles on a store (the first use of the key, or a
// keyring that fails later): which store and, for the key file, why. The platform does not log;
// the program hands this on to its log. Called outside every lock of this layer.
using TKeyStoreNoticeHandler = std::function<void(const std::string& ANotice)>;
void SetKeyStoreNoticeHandler(TKeyStoreNoticeHandler AHandler);
