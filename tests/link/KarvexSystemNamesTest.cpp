#include "link/KarvexSystemNames.h"

#include "platform/TextConv.h"

#include <climits>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

TEST(KarvexSystemNamesTest, UserAndComputerNamesComeFromTheSystemWithinTheirLimits)
{
    const passwd* entry = getpwuid(geteuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(GetCurrentUserName(), Utf8ToUtf16(entry->pw_name).substr(0, 252));

    char host[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
    const std::string label = std::string(host).substr(0, std::string(host).find('.'));
    const std::u16string name = GetLocalComputerName();
    EXPECT_EQ(name, Utf8ToUtf16(label).substr(0, 15));
    EXPECT_LE(name.size(), 15u);
    EXPECT_EQ(name.find(u'.'), std::u16string::npos);
}
