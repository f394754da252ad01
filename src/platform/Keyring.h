#pragma once

// The desktop's keyring (the freedesktop Secret Service on the session bus) as the home of the
// data protection master key: one item of the client's own kind in the default collection.
// Every call waits at most ATimeout, also for a prompt that asks the user to unlock the keyring
// and that nobody answers; what has not finished by then is cancelled.

#include "platform/Secret.h"

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

enum class TKeyringStatus
{
    krFound,      // the key is in Key
    krNotFound,   // the keyring holds no key of ours
    krLocked,     // there is a key, but the keyring stayed locked (declined or not answered)
    krUnavailable // no Secret Service, or it failed; Reason says why
};

struct TKeyringAnswer
{
    TKeyringStatus Status = TKeyringStatus::krUnavailable;
    TSecretBytes Key;
    std::string Reason;
};

// Whether there is a session bus to ask at all. Without one nothing is started to find one (no
// bus is launched on the side), so a client without a desktop session never waits for it.
bool KeyringSessionBusPresent();

// Looks the key up, unlocking the keyring when it is locked (the user may be asked).
TKeyringAnswer KeyringLookupKey(std::chrono::milliseconds ATimeout);

// Stores AKey as the key, replacing one that is there. False, with the reason, when the keyring
// did not confirm the store.
bool KeyringStoreKey(std::span<const std::uint8_t> AKey, std::chrono::milliseconds ATimeout,
                     std::string& AReason);

// Removes the key. False, with the reason, when the keyring did not confirm it.
bool KeyringRemoveKey(std::chrono::milliseconds ATimeout, std::string& AReason);

// Ended: every call that waits for the keyring is cancelled now, and later calls fail at once
// ("the program is ending"). For the program's end; a new run, or false, asks as before.
void SetKeyringCallsEnded(bool AEnded);
