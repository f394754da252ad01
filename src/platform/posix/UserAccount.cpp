/*
 * Looks up the effective user's id, name and home folder in the password database, and reads the
 * host name; on failure the name, home or host name stays empty.
 */
#include "platform/UserAccount.h"

#include <climits>
#include <pwd.h>
#include <unistd.h>
#include <vector>

TUserAccount GetProcessUserAccount()
{
    TUserAccount account;
    account.Id = ::geteuid();
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // When the system gives no limit (-1), 16384 bytes are used.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr)
        return account;
    account.Name = found->pw_name != nullptr ? found->pw_name : "";
    account.Home = found->pw_dir != nullptr ? found->pw_dir : "";
    return account;
}

std::string GetLocalHostName()
{
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof(host) - 1) != 0)
        return {};
    return host;
}
