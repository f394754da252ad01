/*
 * Wraps Win32 calls for system error text, the process user's SID and owner-only access rights.
 * ProcessTokenUser reads the token's TOKEN_USER, and ProcessUserSidText turns its SID into string
 * form. TOwnerOnlySecurity builds an SDDL access list around that string, and HasOwnerOnlyRights
 * reads a file's list back as SDDL and checks that it has that shape. When the SID text is empty,
 * the constructor leaves Get() null and the check returns false.
 */
#include "platform/win/WinText.h"

#include "platform/TextConv.h"

#include <aclapi.h>
#include <cstdint>
#include <sddl.h>
#include <vector>

std::string SystemErrorText(DWORD AError)
{
    wchar_t* buffer = nullptr;
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its address in
    // buffer, hence the cast of &buffer and the LocalFree below; length counts wide characters
    // without the terminator.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, AError, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0 || buffer == nullptr)
        return "error " + std::to_string(AError);
    std::wstring text(buffer, length);
    ::LocalFree(buffer);
    // System messages end in a line break such as "\r\n", and any trailing spaces are dropped
    // along with it.
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.pop_back();
    return Utf16ToUtf8(FromWide(text));
}

std::vector<std::uint8_t> ProcessTokenUser()
{
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw))
        return {};
    THandle token(raw);
    // The first call has no buffer and only reports the needed size; a size below TOKEN_USER means
    // the query itself failed.
    DWORD size = 0;
    ::GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &size);
    if (size < sizeof(TOKEN_USER))
        return {};
    // The buffer holds TOKEN_USER and the SID it points into, so that SID pointer is valid only
    // while the vector lives.
    std::vector<std::uint8_t> buffer(size);
    if (!::GetTokenInformation(token.Get(), TokenUser, buffer.data(), size, &size))
        return {};
    return buffer;
}

std::wstring ProcessUserSidText()
{
    std::vector<std::uint8_t> user = ProcessTokenUser();
    wchar_t* text = nullptr;
    if (user.empty() ||
        !::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text))
        return {};
    std::wstring result(text);
    ::LocalFree(text);
    return result;
}

TOwnerOnlySecurity::TOwnerOnlySecurity()
{
    const std::wstring user = ProcessUserSidText();
    if (user.empty())
        return;
    // Protected DACL: full access for the user and for the system, inherited by what is created
    // inside a folder of this kind.
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + user + L")(A;OICI;FA;;;SY)";
    // On failure FDescriptor is nulled, so Get() returns null and the destructor frees nothing.
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                &FDescriptor, nullptr))
        FDescriptor = nullptr;
    FAttributes.nLength = sizeof(FAttributes);
    FAttributes.lpSecurityDescriptor = FDescriptor;
    FAttributes.bInheritHandle = FALSE;
}

TOwnerOnlySecurity::~TOwnerOnlySecurity()
{
    if (FDescriptor != nullptr)
        ::LocalFree(FDescriptor);
}

bool HasOwnerOnlyRights(const wchar_t* AFileName)
{
    const std::wstring user = ProcessUserSidText();
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (user.empty() ||
        ::GetNamedSecurityInfoW(AFileName, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    wchar_t* text = nullptr;
    std::wstring dacl;
    // If the conversion fails, dacl stays empty and the "D:" test below returns false.
    if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(
            descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
        dacl = text;
        ::LocalFree(text);
    }
    ::LocalFree(descriptor);
    // Exactly the two entries, in either order, whatever their inheritance flags for the files of
    // a folder; an entry inherited from the folder ("ID") is not ours. (Not every file system
    // keeps the list's protected flag, "D:P", so it is not asked for.)
    if (!dacl.starts_with(L"D:") || dacl.find(L"ID;") != std::wstring::npos)
        return false;
    std::size_t entries = 0;
    bool userAllowed = false;
    bool systemAllowed = false;
    // Walks each parenthesised entry; setting at to end makes the next search start past ")".
    for (std::size_t at = dacl.find(L'('); at != std::wstring::npos; at = dacl.find(L'(', at)) {
        const std::size_t end = dacl.find(L')', at);
        if (end == std::wstring::npos)
            return false;
        const std::wstring entry = dacl.substr(at + 1, end - at - 1);
        ++entries;
        // Every entry must allow ("A;") full access (";FA;"); a deny entry or a narrower right
        // rejects the file.
        if (!entry.starts_with(L"A;") || entry.find(L";FA;") == std::wstring::npos)
            return false;
        // The trustee is the entry's last field, so ends_with compares it whole.
        userAllowed = userAllowed || entry.ends_with(L";" + user);
        systemAllowed = systemAllowed || entry.ends_with(L";SY");
        at = end;
    }
    // Two user entries would give entries == 2 with systemAllowed still false, so both flags are
    // needed.
    return entries == 2 && userAllowed && systemAllowed;
}
