#include "platform/UserAccount.h"

#include "platform/TextConv.h"
#include "platform/win/WinText.h"

#include <lmcons.h>
#include <shlobj.h>
#include <vector>

namespace {

// The relative identifier of the process token's user (the last part of its SID): the number that
// stands for the account where the POSIX systems give the user id.
unsigned long TokenUserRid()
{
    std::vector<std::uint8_t> user = ProcessTokenUser();
    if (user.empty())
        return 0;
    PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    const UCHAR count = *::GetSidSubAuthorityCount(sid);
    return count == 0 ? 0 : *::GetSidSubAuthority(sid, count - 1u);
}

} // namespace

TUserAccount GetProcessUserAccount()
{
    TUserAccount account;
    account.Id = TokenUserRid();
    wchar_t name[UNLEN + 1] = {};
    DWORD length = UNLEN + 1;
    if (::GetUserNameW(name, &length) && length > 0)
        account.Name = Utf16ToUtf8(FromWide(std::wstring_view(name, length - 1)));
    // The profile folder of the account from its token, not from %USERPROFILE%.
    PWSTR profile = nullptr;
    if (::SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, &profile) == S_OK)
        account.Home = Utf16ToUtf8(FromWide(profile));
    ::CoTaskMemFree(profile);
    return account;
}

std::string GetLocalHostName()
{
    DWORD length = 0;
    ::GetComputerNameExW(ComputerNameDnsFullyQualified, nullptr, &length);
    if (length == 0)
        return {};
    std::wstring host(length, L'\0');
    if (!::GetComputerNameExW(ComputerNameDnsFullyQualified, host.data(), &length))
        return {};
    host.resize(length);
    return Utf16ToUtf8(FromWide(host));
}
