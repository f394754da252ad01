/*
 * Protects a buffer for the current user with the Windows data protection API, adding an extra
 * entropy value so that the result unprotects only with that same value. An empty vector reports
 * that the system refused.
 */
#include "ProtectedElsewhere.h"

// The data protection API needs <windows.h> first.
// clang-format off
#include <windows.h>
#include <dpapi.h>
// clang-format on

std::vector<std::uint8_t> ProtectUnderAnotherKey(std::span<const std::uint8_t> APlain)
{
    DATA_BLOB input{static_cast<DWORD>(APlain.size()), const_cast<BYTE*>(APlain.data())};
    char otherKey[] = "another key";
    // sizeof counts the terminating zero, so the entropy is the text together with its null byte.
    DATA_BLOB entropy{sizeof(otherKey), reinterpret_cast<BYTE*>(otherKey)};
    DATA_BLOB protectedBlob{};
    if (!::CryptProtectData(&input, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &protectedBlob))
        return {};
    // The system allocates the output itself, so it is copied into the vector and then released
    // with LocalFree.
    std::vector<std::uint8_t> result(protectedBlob.pbData,
                                     protectedBlob.pbData + protectedBlob.cbData);
    ::LocalFree(protectedBlob.pbData);
    return result;
}
