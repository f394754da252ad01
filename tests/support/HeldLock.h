#pragma once

#include <filesystem>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

// Another client of the machine in the middle of writing a log file: it holds the file's writer
// lock. That is an exclusive flock on POSIX and an open that denies writing on Windows.
class THeldLock
{
public:
    explicit THeldLock(const std::filesystem::path& AFile)
    {
#ifdef _WIN32
        FFile = ::CreateFileW(AFile.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(FFile, INVALID_HANDLE_VALUE) << AFile << " " << ::GetLastError();
#else
        FFile = ::open(AFile.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(FFile, 0) << AFile;
        EXPECT_EQ(::flock(FFile, LOCK_EX | LOCK_NB), 0) << AFile;
#endif
    }
    ~THeldLock()
    {
        Release();
    }
    THeldLock(const THeldLock&) = delete;
    THeldLock& operator=(const THeldLock&) = delete;
    void Release()
    {
#ifdef _WIN32
        if (FFile != INVALID_HANDLE_VALUE)
            ::CloseHandle(FFile);
        FFile = INVALID_HANDLE_VALUE;
#else
        if (FFile >= 0)
            ::close(FFile);
        FFile = -1;
#endif
    }

private:
#ifdef _WIN32
    HANDLE FFile;
#else
    int FFile;
#endif
};
