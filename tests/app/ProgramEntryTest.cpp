#include "app/ProgramEntry.h"

#include "platform/TextConv.h"

#include <gtest/gtest.h>
#include <map>

namespace {

using TParams = std::vector<std::u16string>;

TEST(ProgramEntryTest, RequestFromTheParameters)
{
    struct Case
    {
        TParams params;
        TEntryRequestKind kind;
        std::string error;
    };
    const Case cases[] = {
        {{}, erkRunClient, ""},
        {{u"-server", u"host1", u"-?"}, erkRunClient, ""},
        {{u"--help"}, erkHelp, ""},
        {{u"-server", u"x", u"-h"}, erkHelp, ""},
        {{u"--version", u"--help"}, erkHelp, ""},
        {{u"-V"}, erkVersion, ""},
        {{u"-v"}, erkRunClient, ""}, // the client ignores what it does not know, as before
        {{u"--provision", u"--server", u"h", u"--version"}, erkVersion, ""},
        {{u"--greeting=0011223344556677", u"--provision"}, erkProvision, ""},
        {{u"--server", u"host1"}, erkUsageError, "--server is an option of --provision"},
        {{u"--pre-shared-key-file=/k"},
         erkUsageError,
         "--pre-shared-key-file is an option of --provision"},
        {{u"--serverx"}, erkRunClient, ""},
    };
    for (const auto& c : cases) {
        const TEntryRequest request = ParseEntryRequest(c.params);
        EXPECT_EQ(request.Kind, c.kind) << Utf16ToUtf8(c.params.empty() ? u"" : c.params[0]);
        EXPECT_EQ(request.Error, c.error);
    }
    EXPECT_NE(UsageText().find("--pre-shared-key-file FILE"), std::string::npos);
}

TEST(ProgramEntryTest, DisplayStateFromTheEnvironment)
{
    using TEnv = std::map<std::string, std::string>;
    const std::pair<TEnv, TDisplayState> cases[] = {
        {{}, dsNone},
        {{{"DISPLAY", ":0"}}, dsDisplay},
        {{{"DISPLAY", ""}}, dsNone},
        {{{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ":1"}}, dsDisplay},
        {{{"QT_QPA_PLATFORM", "xcb"}, {"WAYLAND_DISPLAY", "wayland-0"}}, dsNone},
        {{{"QT_QPA_PLATFORM", "offscreen"}, {"DISPLAY", ":1"}}, dsHeadless},
        {{{"QT_QPA_PLATFORM", "minimal"}}, dsHeadless},
        {{{"QT_QPA_PLATFORM", "offscreen;xcb"}}, dsHeadless},
        {{{"QT_QPA_PLATFORM", "wayland"}, {"WAYLAND_DISPLAY", "wayland-0"}}, dsDisplay},
        {{{"QT_QPA_PLATFORM", "wayland"}, {"DISPLAY", ":0"}}, dsNone},
        {{{"QT_QPA_PLATFORM", "linuxfb"}}, dsDisplay},
    };
    for (const auto& [env, expected] : cases) {
        // clang before 16 cannot capture a structured binding itself.
        const TDisplayState state =
            GetDisplayState([&vars = env](const char* AName) -> const char* {
                const auto found = vars.find(AName);
                return found == vars.end() ? nullptr : found->second.c_str();
            });
        EXPECT_EQ(state, expected)
            << (env.count("QT_QPA_PLATFORM") ? env.at("QT_QPA_PLATFORM") : std::string("(unset)"));
    }
}

} // namespace
