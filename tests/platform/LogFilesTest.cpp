#include "platform/LogFiles.h"

#include "TempDataFolder.h"
#include "platform/FileUtils.h"
#include "platform/TextConv.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::u16string U16(const fs::path& APath)
{
    return Utf8ToUtf16(APath.string());
}

} // namespace

TEST(LogFilesTest, AppendCreatesWithHeaderAndRefusesAHeldFile)
{
    TTempDataFolder folder;
    const fs::path file = folder.Root() / "out.log";
    AppendToLogFile(U16(file), "header\r\n", "one\r\n");
    AppendToLogFile(U16(file), "header\r\n", "two\r\n");
    EXPECT_EQ(ReadFileBytes(file), "header\r\none\r\ntwo\r\n");

    // Another writer holding the file: refused, and the file is left alone.
    const int other = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    EXPECT_THROW(AppendToLogFile(U16(file), "", "three\r\n"), EFileError);
    ::close(other);
    EXPECT_EQ(ReadFileBytes(file), "header\r\none\r\ntwo\r\n");

    // A folder where the file should be, and a missing folder.
    fs::create_directories(folder.Root() / "dir.log");
    try {
        AppendToLogFile(U16(folder.Root() / "dir.log"), "", "x");
        ADD_FAILURE() << "no exception";
    } catch (const EFileError& e) {
        EXPECT_NE(std::string(e.what()).find("dir.log"), std::string::npos);
    }
    EXPECT_THROW(AppendToLogFile(U16(folder.Root() / "no" / "x.log"), "", "x"), EFileError);
}
