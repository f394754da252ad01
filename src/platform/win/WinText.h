#pragma once

// Helpers shared by the Windows implementations of the platform layer; not part of the platform's
// interface. The core's UTF-16 texts and the system's wide strings hold the same code units.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include <windows.h>

inline std::wstring ToWide(std::u16string_view AText)
{
    return {AText.begin(), AText.end()};
}

inline std::u16string FromWide(std::wstring_view AText)
{
    return {AText.begin(), AText.end()};
}

// The system's message for AError, without the line break at its end ("error <n>" when the
// system has none).
std::string SystemErrorText(DWORD AError);

// Owns a kernel handle and closes it on every way out.
class THandle
{
public:
    explicit THandle(HANDLE AHandle = nullptr) : FHandle(AHandle) {}
    ~THandle() { Close(); }
    THandle(const THandle&) = delete;
    THandle& operator=(const THandle&) = delete;
    THandle(THandle&& AOther) noexcept : FHandle(AOther.Detach()) {}
    THandle& operator=(THandle&& AOther) noexcept
    {
        if (this != &AOther) {
            Close();
            FHandle = AOther.Detach();
        }
        return *this;
    }

    HANDLE Get() const { return FHandle; }
    // Neither null nor INVALID_HANDLE_VALUE.
    bool Valid() const { return FHandle != nullptr && FHandle != INVALID_HANDLE_VALUE; }
    // Gives the handle up without closing it.
    HANDLE Detach()
    {
        HANDLE handle = FHandle;
        FHandle = nullptr;
        return handle;
    }
    void Close()
    {
        if (Valid())
            ::CloseHandle(FHandle);
        FHandle = nullptr;
    }

private:
    HANDLE FHandle;
};

// Security attributes that grant full access to the current user and the system, and to nobody
// else: the counterpart of the POSIX modes 0600 and 0700. The descriptor is protected, so nothing
// inherited from the folder widens it. Get() is null when the descriptor could not be built: the
// object then gets the inherited rights, and the caller decides whether that will do.
class TOwnerOnlySecurity
{
public:
    TOwnerOnlySecurity();
    ~TOwnerOnlySecurity();
    TOwnerOnlySecurity(const TOwnerOnlySecurity&) = delete;
    TOwnerOnlySecurity& operator=(const TOwnerOnlySecurity&) = delete;

    SECURITY_ATTRIBUTES* Get() { return FDescriptor != nullptr ? &FAttributes : nullptr; }

private:
    PSECURITY_DESCRIPTOR FDescriptor = nullptr;
    SECURITY_ATTRIBUTES FAttributes{};
};

// The TOKEN_USER of the process token; empty when it cannot be read.
std::vector<std::uint8_t> ProcessTokenUser();

// The string form ("S-1-5-21-...") of the process token's user; empty when it cannot be read.
std::wstring ProcessUserSidText();

// Whether the file's rights are those TOwnerOnlySecurity gives: an access list of its own that
// allows the process's user and the system, and nobody else. False when they cannot be read.
bool HasOwnerOnlyRights(const wchar_t* AFileName);
