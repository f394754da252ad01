/*
 * Tests how the command line chooses what the program does, and how the display environment is
 * classified. ParseEntryRequest turns the parameters into a request kind, plus an error text for
 * usage errors and a timeout for --check. GetDisplayState reads variables through a supplied
 * look-up function, so the cases never touch the real environment.
 */
#include "app/ProgramEntry.h"

#include "platform/TextConv.h"

#include <chrono>
#include <gtest/gtest.h>
#include <map>

namespace {

using TParams = std::vector<std::u16string>;

// Help and version win over other parameters, and help wins over version; a misspelled option next
// to --help still gives help, and -? is left to the client. Options of --provision such as
// --server are errors without it, in both the separate and the = form.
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
        {{u"--provision", u"--server", u"h", u"--version"}, erkVersion, ""},
        {{u"--stauts", u"--help"}, erkHelp, ""},
        {{u"--greeting=0011223344556677", u"--provision"}, erkProvision, ""},
        // --provision judges its own options, values that begin with "/" included.
        {{u"--provision", u"--pre-shared-key-file", u"/root/k", u"--bogus"}, erkProvision, ""},
        {{u"--server", u"host1"}, erkUsageError, "--server is an option of --provision"},
        {{u"--pre-shared-key-file=/k"},
         erkUsageError,
         "--pre-shared-key-file is an option of --provision"},
        {{u"--pre-shared-key-file", u"/root/k"},
         erkUsageError,
         "--pre-shared-key-file is an option of --provision"},
        {{u"--check"}, erkCheck, ""},
        {{u"--check", u"--timeout", u"0.5"}, erkCheck, ""},
        {{u"--timeout=2", u"--check"}, erkCheck, ""},
        {{u"--status"}, erkStatus, ""},
    };
    // The first parameter labels a failing case, or nothing when the list is empty.
    for (const auto& c : cases) {
        const TEntryRequest request = ParseEntryRequest(c.params);
        EXPECT_EQ(request.Kind, c.kind) << Utf16ToUtf8(c.params.empty() ? u"" : c.params[0]);
        EXPECT_EQ(request.Error, c.error);
    }
    EXPECT_NE(UsageText().find("--pre-shared-key-file FILE"), std::string::npos);
    // Without --timeout the check waits 10 seconds; fractions are kept, so 0.5 becomes 500 ms, and
    // the maximum of 3600 equals one hour.
    EXPECT_EQ(ParseEntryRequest({u"--check"}).CheckTimeout, std::chrono::seconds(10));
    EXPECT_EQ(ParseEntryRequest({u"--check", u"--timeout", u"0.5"}).CheckTimeout,
              std::chrono::milliseconds(500));
    EXPECT_EQ(ParseEntryRequest({u"--check", u"--timeout=3600"}).CheckTimeout,
              std::chrono::hours(1));
}

// The client's own switches keep every form of their first release; any other parameter that
// begins with "-" or "/" is an error instead of a client that starts unasked (--stauts).
TEST(ProgramEntryTest, UnknownOptionsAndSwitchesAreErrors)
{
    struct Case
    {
        TParams params;
        TEntryRequestKind kind;
        std::string error;
    };
    // Old switches start with - or /, ignore case, and take their value as the next parameter,
    // glued on, or after a colon; a parameter matches when it begins with the full switch name, so
    // -helpme and -serverhost2 match while -serv, -lang and -sever fail. A control character in an
    // echoed parameter is written as a \x escape. --timeout accepts 0.001 to 3600 seconds, and 0,
    // 3601 and non-numbers get the same message.
    const Case cases[] = {
        // The client's switches, as they always matched.
        {{u"-server", u"host1"}, erkRunClient, ""},
        {{u"/SERVER", u"host1"}, erkRunClient, ""},
        {{u"-server:host1", u"-serverhost2", u"-SERVER:host3"}, erkRunClient, ""},
        {{u"-language", u"de"}, erkRunClient, ""},
        {{u"-languagede", u"/Language:pt_BR"}, erkRunClient, ""},
        {{u"-allowdetailsstorage"}, erkRunClient, ""},
        {{u"-allowdetailsstorage", u"yes"}, erkRunClient, ""},
        {{u"-?"}, erkRunClient, ""},
        {{u"/?"}, erkRunClient, ""},
        {{u"-help"}, erkRunClient, ""},
        {{u"-helpme"}, erkRunClient, ""},
        {{u"-HELP"}, erkRunClient, ""},
        {{u"-server", u"-language"}, erkRunClient, ""},
        // Parameters without "-" or "/" are values or ignored, as before.
        {{u"stray", u"words"}, erkRunClient, ""},
        {{u""}, erkRunClient, ""},
        // Everything else that looks like an option.
        {{u"--stauts"}, erkUsageError, "unknown option \"--stauts\""},
        {{u"--serverx"}, erkUsageError, "unknown option \"--serverx\""},
        {{u"--HELP"}, erkUsageError, "unknown option \"--HELP\""},
        {{u"--"}, erkUsageError, "unknown option \"--\""},
        {{u"-v"}, erkUsageError, "unknown switch \"-v\""},
        {{u"-sever", u"host1"}, erkUsageError, "unknown switch \"-sever\""},
        {{u"-serv", u"host1"}, erkUsageError, "unknown switch \"-serv\""},
        {{u"-"}, erkUsageError, "unknown switch \"-\""},
        {{u"/tmp/file"}, erkUsageError, "unknown switch \"/tmp/file\""},
        {{u"-server", u"host1", u"-lang", u"de"}, erkUsageError, "unknown switch \"-lang\""},
        {{u"-x\x1b[2J"}, erkUsageError, "unknown switch \"-x\\x1B[2J\""},
        // The administrator's tools take nothing else.
        {{u"--check", u"--status"}, erkUsageError, "--check and --status are given together"},
        {{u"--status", u"-server", u"h"}, erkUsageError, "--status takes no \"-server\""},
        {{u"--check", u"host1"}, erkUsageError, "--check takes no \"host1\""},
        {{u"--timeout", u"5"}, erkUsageError, "--timeout is an option of --check"},
        {{u"--check", u"--timeout"}, erkUsageError, "--timeout needs a value"},
        {{u"--check", u"--timeout", u"soon"},
         erkUsageError,
         "--timeout \"soon\" is no number of seconds from 0.001 to 3600"},
        {{u"--check", u"--timeout", u"0"},
         erkUsageError,
         "--timeout \"0\" is no number of seconds from 0.001 to 3600"},
        {{u"--check", u"--timeout=3601"},
         erkUsageError,
         "--timeout \"3601\" is no number of seconds from 0.001 to 3600"},
    };
    // All parameters are joined for the failure message, since the deciding one may be anywhere.
    for (const auto& c : cases) {
        std::string shown;
        for (const std::u16string& param : c.params)
            shown += Utf16ToUtf8(param) + " ";
        const TEntryRequest request = ParseEntryRequest(c.params);
        EXPECT_EQ(request.Kind, c.kind) << shown;
        EXPECT_EQ(request.Error, c.error) << shown;
    }
}

// QT_QPA_PLATFORM decides first: offscreen or minimal, even as the first entry of a list, means
// headless; wayland needs WAYLAND_DISPLAY, while xcb or no setting needs a nonempty DISPLAY; any
// other platform, such as linuxfb, counts as a display.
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
                // A missing variable gives nullptr, as getenv does; the returned pointer stays
                // valid because the map outlives the call.
                const auto found = vars.find(AName);
                return found == vars.end() ? nullptr : found->second.c_str();
            });
        EXPECT_EQ(state, expected)
            << (env.count("QT_QPA_PLATFORM") ? env.at("QT_QPA_PLATFORM") : std::string("(unset)"));
    }
}

} // namespace
