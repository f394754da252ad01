/*
 * Checks the UTF-8 and UTF-16 conversions both ways: text from every encoded length survives a
 * round trip, and ill-formed input on either side becomes U+FFFD instead of failing.
 */
#include "platform/TextConv.h"

#include <gtest/gtest.h>

TEST(TextConvTest, RoundTripsAllPlanes)
{
    // U+1F5A8 lies above U+FFFF, so it takes a surrogate pair in UTF-16 and four bytes in UTF-8.
    const std::u16string text = u"Schließen \u20AC \U0001F5A8 日本";
    EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(text)), text);
    EXPECT_EQ(Utf16ToUtf8(u"\u00DF"), "\xC3\x9F");
}

TEST(TextConvTest, IllFormedInputBecomesReplacementCharacters)
{
    struct Case
    {
        std::string utf8;
        std::u16string expected;
    };
    const Case cases[] = {
        {"a\xFFz", u"a\uFFFDz"},         // byte that starts nothing
        {"a\xC3", u"a\uFFFD"},           // cut off at the end
        {"\xC0\xAF", u"\uFFFD"},         // overlong form of '/'
        {"\xED\xA0\x80", u"\uFFFD"},     // encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD"}, // above U+10FFFF
    };
    for (const auto& c : cases)
        EXPECT_EQ(Utf8ToUtf16(c.utf8), c.expected) << c.utf8;
    // A lone high surrogate has no UTF-8 form and comes out as the three bytes of U+FFFD.
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}
