/*
 * Gives each test a private temporary folder and points the data and config environment variables
 * into it. The previous value of each variable is remembered and restored on destruction. Small
 * helpers set and unset variables and read or write whole files. On Windows, local versions of
 * setenv, unsetenv and mkdtemp keep the code the same on both systems.
 */
#include "TempDataFolder.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
// The C runtime of Windows has neither setenv nor unsetenv; an empty value removes the variable.
int setenv(const char* AName, const char* AValue, int)
{
    // The overwrite flag is ignored: _putenv_s always replaces the value.
    return ::_putenv_s(AName, AValue);
}

int unsetenv(const char* AName)
{
    return ::_putenv_s(AName, "");
}

// A new folder of a random name under the temp folder, as mkdtemp makes one.
char* mkdtemp(char* APattern)
{
    std::string pattern(APattern);
    // Only the last run of six X's is replaced, with characters drawn from 36 symbols, for up to
    // 100 tries. create_directory fails on an existing name, so a clash just draws again.
    const auto xs = pattern.rfind("XXXXXX");
    if (xs == std::string::npos)
        return nullptr;
    std::random_device random;
    const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (std::size_t i = 0; i < 6; ++i)
            pattern[xs + i] = digits[random() % 36];
        std::error_code error;
        if (std::filesystem::create_directory(pattern, error)) {
            // The name has the same length as the pattern, so it fits. copy writes no terminator,
            // but the pattern's own terminator is still in place.
            pattern.copy(APattern, pattern.size());
            return APattern;
        }
    }
    return nullptr;
}
#endif

} // namespace

void SetTestEnvironment(const char* AName, const std::string& AValue)
{
    setenv(AName, AValue.c_str(), 1);
}

void UnsetTestEnvironment(const char* AName)
{
    unsetenv(AName);
}

TTempDataFolder::TTempDataFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "karvex-test-XXXXXX").string();
    // mkdtemp fills in the random part inside the string's own buffer.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    FRoot = pattern;
    std::filesystem::create_directories(DataPath());
    std::filesystem::create_directories(ConfigHome());
    std::filesystem::create_directories(DataHome());
    const std::pair<const char*, std::filesystem::path> variables[] = {
        {"KarvexDataPath", DataPath()},
        {"XDG_CONFIG_HOME", ConfigHome()},
        {"XDG_DATA_HOME", DataHome()},
#ifdef _WIN32
        // The user's roaming application data on Windows.
        {"APPDATA", ConfigHome()},
#endif
    };
    for (const auto& [name, folder] : variables) {
        const char* value = std::getenv(name);
        // Unset is recorded apart from empty, so the destructor can restore the exact earlier
        // state.
        FKept.push_back({name, value != nullptr, value != nullptr ? value : ""});
        SetTestEnvironment(name, folder.string());
    }
}

TTempDataFolder::~TTempDataFolder()
{
    // The variables are restored before the folder is deleted.
    for (const TKeptVariable& kept : FKept) {
        if (kept.Had)
            SetTestEnvironment(kept.Name, kept.Value);
        else
            UnsetTestEnvironment(kept.Name);
    }
    std::error_code ignored;
    // This overload reports errors instead of throwing, so a file still held open cannot make the
    // destructor throw.
    std::filesystem::remove_all(FRoot, ignored);
}

std::string ReadFileBytes(const std::filesystem::path& AFileName)
{
    std::ifstream in(AFileName, std::ios::binary);
    // A missing file leaves the stream failed, the iterators compare equal at once, and the result
    // is empty.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFileBytes(const std::filesystem::path& AFileName, const std::string& ABytes)
{
    // The parent folders are created first, because the stream does not create folders.
    std::filesystem::create_directories(AFileName.parent_path());
    std::ofstream out(AFileName, std::ios::binary | std::ios::trunc);
    out << ABytes;
}
