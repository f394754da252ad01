#pragma once

#include <filesystem>

// Counts the saves of one file while it lives: every settings save writes a temporary file and
// renames it over the file, so each save is one file moved to the file's name. Watched through
// the system's file notifications (Linux inotify); where there are none, Available() is false
// and a test skips its count.
class TSaveCounter
{
public:
    explicit TSaveCounter(const std::filesystem::path& AFile);
    ~TSaveCounter();
    TSaveCounter(const TSaveCounter&) = delete;
    TSaveCounter& operator=(const TSaveCounter&) = delete;

    bool Available() const { return FNotify >= 0; }
    // The saves since the counter was made (or since the last call, which it adds to).
    int Count();

private:
    std::filesystem::path FFile;
    int FNotify = -1;
    int FCount = 0;
};
