#include "link/KarvexSystemNames.h"

#include "platform/TextConv.h"

#include <climits>
#include <pwd.h>
#include <unistd.h>
#include <vector>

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
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || entry.pw_name == nullptr)
        return {};
    return Shortened(Utf8ToUtf16(entry.pw_name), MaxUserNameLength);
}

std::u16string GetLocalComputerName()
{
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof(host) - 1) != 0)
        return {};
    std::string name(host);
    name = name.substr(0, name.find('.'));
    return Shortened(Utf8ToUtf16(name), MaxComputerNameLength);
}
