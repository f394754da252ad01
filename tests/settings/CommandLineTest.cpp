/*
 * Checks FindCommandLineSwitch against a table of parameter lists. A switch starts with '-' or '/'
 * and matches its name without regard to case, as a prefix of the parameter. Its value follows one
 * colon, is glued to the name, or comes from the next parameter unless that one is a switch. No
 * match gives nullopt; a match without a value gives an empty string.
 */
#include "settings/CommandLine.h"

#include <gtest/gtest.h>

namespace {

// One row of the table: the parameters, the switch asked for, the answer expected and a note
// printed when the row fails.
struct TSwitchCase
{
    std::vector<std::u16string> params;
    std::u16string name;
    std::optional<std::u16string> expected;
    const char* why;
};

} // namespace

TEST(CommandLineTest, MatchingRules)
{
    const TSwitchCase cases[] = {
        {{u"-server:host1"}, u"server", u"host1", "colon form"},
        {{u"-serverhost1"}, u"server", u"host1", "value glued to the name"},
        {{u"-SERVER:host1"}, u"server", u"host1", "case-insensitive name"},
        {{u"/SERVER", u"host1"}, u"server", u"host1", "slash prefix, value in next parameter"},
        {{u"-server::x"}, u"server", u":x", "only one colon dropped"},
        {{u"-server", u"-language"}, u"server", u"", "next parameter is a switch"},
        {{u"-server", u"/x"}, u"server", u"", "next parameter is a slash switch"},
        {{u"-language"}, u"language", u"", "last parameter, no value"},
        {{u"-languagede"}, u"language", u"de", "glued value"},
        {{u"-helpme"}, u"help", u"me", "longer parameter still matches"},
        {{u"/?"}, u"?", u"", "question mark switch"},
        {{u"server", u"host1"}, u"server", std::nullopt, "no prefix: not a switch"},
        {{u"", u"-"}, u"server", std::nullopt, "empty parameter and lone prefix"},
        {{u"-serv"}, u"server", std::nullopt, "shorter than the name"},
        {{u"-server:a", u"-server:b"}, u"server", u"a", "first match wins"},
        {{u"-x", u"-server", u""}, u"server", u"", "empty next parameter is the value"},
        {{u"-allowdetailsstorage"}, u"allowdetailsstorage", u"", "switch without value"},
    };
    // The note names the rule that a failing row breaks.
    for (const auto& c : cases)
        EXPECT_EQ(FindCommandLineSwitch(c.params, c.name), c.expected) << c.why;
}
