/*
 * Checks that GetCurrentUserName and GetLocalComputerName agree with what the system reports. On
 * Windows the reference is the USERNAME and COMPUTERNAME environment variables, and computer names
 * are compared without regard to case. Elsewhere it is the effective user's passwd entry and the
 * host name up to its first dot. User names are compared after cutting to 252 code units and
 * computer names after cutting to 15.
 */
#include "link/KarvexSystemNames.h"

#include "platform/TextConv.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#ifdef _WIN32
namespace {

// Lowers byte by byte, so only ASCII letters change case. The cast to unsigned char keeps
// std::tolower defined for bytes above 127.
std::string Lower(std::string AText)
{
    std::transform(AText.begin(), AText.end(), AText.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return AText;
}

} // namespace
#endif

TEST(KarvexSystemNamesTest, UserAndComputerNamesComeFromTheSystemWithinTheirLimits)
{
#ifdef _WIN32
    // The names the system gives every program of the session, the computer's in capitals.
    const char* user = std::getenv("USERNAME");
    const char* computer = std::getenv("COMPUTERNAME");
    ASSERT_NE(user, nullptr);
    ASSERT_NE(computer, nullptr);
    EXPECT_EQ(GetCurrentUserName(), Utf8ToUtf16(user).substr(0, 252));
    const std::string label = computer;
    const std::u16string name = GetLocalComputerName();
    EXPECT_EQ(Lower(Utf16ToUtf8(name)), Lower(label).substr(0, 15));
#else
    const passwd* entry = getpwuid(geteuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(GetCurrentUserName(), Utf8ToUtf16(entry->pw_name).substr(0, 252));

    char host[HOST_NAME_MAX + 1] = {};
    // The length passed is one less than the zeroed buffer, so the last byte stays NUL even if the
    // name is truncated.
    ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
    // With no dot, find returns npos and substr keeps the whole host name.
    const std::string label = std::string(host).substr(0, std::string(host).find('.'));
    const std::u16string name = GetLocalComputerName();
    EXPECT_EQ(name, Utf8ToUtf16(label).substr(0, 15));
#endif
    // These limits are checked on both platforms, beyond the comparisons above.
    EXPECT_LE(name.size(), 15u);
    EXPECT_EQ(name.find(u'.'), std::u16string::npos);
}
