/*
 * Gathers the login names, the process user's and the host's first label, converted from UTF-8 to
 * UTF-16 and cut to fixed lengths.
 */
#include "link/KarvexSystemNames.h"

#include "platform/TextConv.h"
#include "platform/UserAccount.h"

namespace {

constexpr std::size_t MaxUserNameLength = 252;
constexpr std::size_t MaxComputerNameLength = 15;

std::u16string Shortened(std::u16string AName, std::size_t AMaxLength)
{
    if (AName.size() > AMaxLength)
        AName.resize(AMaxLength);
    return AName;
}

} // namespace

std::u16string GetCurrentUserName()
{
    return Shortened(Utf8ToUtf16(GetProcessUserAccount().Name), MaxUserNameLength);
}

std::u16string GetLocalComputerName()
{
    std::string name = GetLocalHostName();
    // Without a dot find gives npos and the whole name stays; "pc7.lan" becomes "pc7".
    name = name.substr(0, name.find('.'));
    return Shortened(Utf8ToUtf16(name), MaxComputerNameLength);
}
