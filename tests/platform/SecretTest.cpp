#include "platform/Secret.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

// Whether the bytes AData..AData+ASize still hold ANeedle anywhere. Reads a buffer the secret
// still owns (its capacity is kept by clear()), so no freed memory is touched.
bool Holds(const void* AData, std::size_t ASize, std::string_view ANeedle)
{
    const std::string_view bytes(static_cast<const char*>(AData), ASize);
    return bytes.find(ANeedle) != std::string_view::npos;
}

TEST(SecretTest, ClearAndAssignOverwriteTheWholeBuffer)
{
    TSecretBytes secret(std::vector<std::uint8_t>{'k', 'e', 'y', '-', '1', '2', '3', '4'});
    const auto* buffer = secret.data();
    const std::size_t capacity = secret.Value().capacity();
    secret.Clear();
    EXPECT_TRUE(secret.empty());
    EXPECT_EQ(secret.data(), buffer) << "the buffer is kept, so the check below reads owned memory";
    EXPECT_FALSE(Holds(buffer, capacity, "key-1234"));

    TSecretBytes other(std::vector<std::uint8_t>{'o', 'l', 'd', '-', 'k', 'e', 'y', '!'});
    std::vector<std::uint8_t> replacement{'n', 'e', 'w'};
    other.Assign(std::move(replacement));
    EXPECT_EQ(other.Value(), (std::vector<std::uint8_t>{'n', 'e', 'w'}));
}

TEST(SecretTest, MovedFromSecretIsEmptyAndWiped)
{
    // Short enough to sit in the string object itself, where a move copies rather than steals.
    TSecretText source(std::u16string(u"pw12"));
    const auto* inside = source.data();
    TSecretText target(std::move(source));
    EXPECT_EQ(target.Value(), u"pw12");
    // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is what is checked
    EXPECT_TRUE(source.empty());
    EXPECT_FALSE(Holds(inside, 4 * sizeof(char16_t), std::string_view("p\0w\0", 4)));

    TSecretText assigned(std::u16string(u"before"));
    assigned = std::move(target);
    EXPECT_EQ(assigned.Value(), u"pw12");
    EXPECT_TRUE(target.empty()); // NOLINT(bugprone-use-after-move): as above
}

TEST(SecretTest, CopyIsIndependent)
{
    const TSecretText original(std::u16string(u"a longer password than any small buffer"));
    TSecretText copy = original.Copy();
    copy.Clear();
    EXPECT_EQ(original.Value(), u"a longer password than any small buffer");
    EXPECT_TRUE(copy.empty());
}

} // namespace
