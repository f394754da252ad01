#include "TempDataFolder.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unistd.h>

namespace {

void Remember(const char* AName, std::string& AOld, bool& AHad)
{
    const char* value = std::getenv(AName);
    AHad = value != nullptr;
    if (AHad)
        AOld = value;
}

void Restore(const char* AName, const std::string& AOld, bool AHad)
{
    if (AHad)
        setenv(AName, AOld.c_str(), 1);
    else
        unsetenv(AName);
}

} // namespace

TTempDataFolder::TTempDataFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "karvex-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    FRoot = pattern;
    std::filesystem::create_directories(DataPath());
    std::filesystem::create_directories(ConfigHome());
    std::filesystem::create_directories(DataHome());
    Remember("KarvexDataPath", FOldDataPath, FHadDataPath);
    Remember("XDG_CONFIG_HOME", FOldConfigHome, FHadConfigHome);
    Remember("XDG_DATA_HOME", FOldDataHome, FHadDataHome);
    setenv("KarvexDataPath", DataPath().c_str(), 1);
    setenv("XDG_CONFIG_HOME", ConfigHome().c_str(), 1);
    setenv("XDG_DATA_HOME", DataHome().c_str(), 1);
}

TTempDataFolder::~TTempDataFolder()
{
    Restore("KarvexDataPath", FOldDataPath, FHadDataPath);
    Restore("XDG_CONFIG_HOME", FOldConfigHome, FHadConfigHome);
    Restore("XDG_DATA_HOME", FOldDataHome, FHadDataHome);
    std::error_code ignored;
    std::filesystem::remove_all(FRoot, ignored);
}

std::string ReadFileBytes(const std::filesystem::path& AFileName)
{
    std::ifstream in(AFileName, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFileBytes(const std::filesystem::path& AFileName, const std::string& ABytes)
{
    std::filesystem::create_directories(AFileName.parent_path());
    std::ofstream out(AFileName, std::ios::binary | std::ios::trunc);
    out << ABytes;
}
