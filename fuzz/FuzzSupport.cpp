/*
 * Reports a violated property on stderr and aborts like a crash; FuzzFolder's first call makes one
 * temporary folder per process, points three environment variables at its subfolders, and removes
 * it at exit.
 */
#include "FuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

void FuzzFailure(const char* AFile, int ALine, const std::string& AWhat)
{
    std::fprintf(stderr, "%s:%d: property violated: %s\n", AFile, ALine, AWhat.c_str());
    std::abort();
}

namespace {

std::filesystem::path MakeFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "karvex-fuzz-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so pattern then names the created folder.
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    std::filesystem::path folder(pattern);
    for (const char* sub : {"data", "config", "share"})
        std::filesystem::create_directories(folder / sub);
    setenv("KarvexDataPath", (folder / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (folder / "share").c_str(), 1);
    return folder;
}

struct TFolder
{
    std::filesystem::path Path = MakeFolder();
    ~TFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(Path, ignored);
    }
};

} // namespace

const std::filesystem::path& FuzzFolder()
{
    // Created on the first call only; its destructor runs at exit.
    static TFolder folder;
    return folder.Path;
}
