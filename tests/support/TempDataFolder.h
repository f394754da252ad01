#pragma once

#include <filesystem>
#include <string>
#include <vector>

// A fresh folder under the system temp folder, removed again on destruction. While it lives,
// KarvexDataPath, XDG_CONFIG_HOME and XDG_DATA_HOME (on Windows also APPDATA) point into it, so
// nothing a test does touches the real data folders of the machine or of the user.
class TTempDataFolder
{
public:
    TTempDataFolder();
    ~TTempDataFolder();
    TTempDataFolder(const TTempDataFolder&) = delete;
    TTempDataFolder& operator=(const TTempDataFolder&) = delete;

    const std::filesystem::path& Root() const { return FRoot; }
    std::filesystem::path DataPath() const { return FRoot / "data"; }
    std::filesystem::path ConfigHome() const { return FRoot / "config"; }
    std::filesystem::path DataHome() const { return FRoot / "share"; }

private:
    struct TKeptVariable
    {
        const char* Name;
        bool Had;
        std::string Value;
    };
    std::filesystem::path FRoot;
    std::vector<TKeptVariable> FKept;
};

// Sets an environment variable of the process, on both systems.
void SetTestEnvironment(const char* AName, const std::string& AValue);
// Removes it (on Windows an empty value is no value).
void UnsetTestEnvironment(const char* AName);

// Whole file contents as bytes; empty when the file is missing.
std::string ReadFileBytes(const std::filesystem::path& AFileName);
void WriteFileBytes(const std::filesystem::path& AFileName, const std::string& ABytes);
