#pragma once

// Helpers shared by the fuzz targets.

#include <filesystem>
#include <string>

// A property of the code under test does not hold: reported like a crash, so libFuzzer keeps the
// input that shows it.
[[noreturn]] void FuzzFailure(const char* AFile, int ALine, const std::string& AWhat);

#define FUZZ_CHECK(ACondition, AWhat)                                                              \
    do {                                                                                           \
        if (!(ACondition))                                                                         \
            FuzzFailure(__FILE__, __LINE__, std::string(#ACondition) + ": " + (AWhat));            \
    } while (false)

// A fresh folder of the process, removed at exit. The data folder (KarvexDataPath), the user's
// configuration and data homes (XDG_CONFIG_HOME, XDG_DATA_HOME) all point into it, so a target
// never touches the machine's own settings, log or keys.
const std::filesystem::path& FuzzFolder();
