#include "platform/ProcessHardening.h"

#include "platform/Secret.h"

#include <array>
#include <cstdint>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <vector>

namespace {

// The VmFlags of the mapping that holds AAddress, from /proc/self/smaps ("dd": left out of core
// dumps); empty when no mapping holds it.
std::string FlagsOfMappingAt(const void* AAddress)
{
    const auto address = reinterpret_cast<std::uintptr_t>(AAddress);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t first = 0, end = 0;
        char dash = 0;
        std::istringstream range(line);
        if (range >> std::hex >> first >> dash >> end && dash == '-' &&
            line.find(':') > line.find(' ')) {
            inside = first <= address && address < end;
            continue;
        }
        if (inside && line.rfind("VmFlags:", 0) == 0)
            return line.substr(8) + " ";
    }
    return {};
}

bool LeftOutOfDumps(const void* AAddress)
{
    return FlagsOfMappingAt(AAddress).find(" dd ") != std::string::npos;
}

} // namespace

TEST(ProcessHardeningTest, TheProcessIsNotDumpableOnceMarked)
{
    ASSERT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1) << "a test process starts dumpable";
    EXPECT_TRUE(ProcessIsDumpable());
    EXPECT_TRUE(MakeProcessNonDumpable());
    EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
    EXPECT_FALSE(ProcessIsDumpable());
    prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
}

// A key block (the session key, the pre-shared key, the master key) lives on pages that a core
// dump leaves out, wherever the object that owns it lives, and is wiped when it goes.
TEST(ProcessHardeningTest, KeyBlocksLiveOnPagesLeftOutOfDumpsAndAreWiped)
{
    using TKey = TSecret<std::array<std::uint8_t, 16>>;
    TKey onStack(std::array<std::uint8_t, 16>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    std::array<std::uint8_t, 16> pattern{};
    pattern.fill(0xA5);
    auto onHeap = std::make_unique<TKey>(pattern);
    std::vector<TKey> many(100);
    for (const TKey* key : {&onStack, onHeap.get(), &many.front(), &many.back()}) {
        ASSERT_FALSE(FlagsOfMappingAt(key->data()).empty());
        EXPECT_TRUE(LeftOutOfDumps(key->data())) << FlagsOfMappingAt(key->data());
    }
    EXPECT_FALSE(LeftOutOfDumps(&onStack)) << "only the key's own pages";

    const std::uint8_t* bytes = onHeap->data();
    EXPECT_EQ(bytes[15], 0xA5);
    onHeap.reset();
    // The slot stays mapped for the next key: reading it is reading our own memory. Its first
    // bytes link it to the other free slots; the rest is zero.
    for (std::size_t i = sizeof(void*); i < 16; ++i)
        EXPECT_EQ(bytes[i], 0) << "not wiped at " << i;

    TKey moved(std::move(onStack));
    EXPECT_EQ(moved.Value()[14], 15);
    EXPECT_EQ(onStack.Value()[14], 0); // NOLINT(bugprone-use-after-move): the moved-from state
    EXPECT_TRUE(LeftOutOfDumps(moved.data()));
}

TEST(ProcessHardeningTest, AnyBufferCanBeLeftOutOfDumps)
{
    std::vector<std::uint8_t> buffer(3 * MemoryPageSize());
    std::uint8_t* middle = buffer.data() + MemoryPageSize() + 7;
    EXPECT_FALSE(LeftOutOfDumps(middle));
    ExcludeFromDumps(middle, 16);
    EXPECT_TRUE(LeftOutOfDumps(middle));
    ExcludeFromDumps(nullptr, 16);
}
