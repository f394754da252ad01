// ini_load_bench: how long the client's settings take to load from a large machine file. Writes
// a machine file of about 100 MB (the size can be given in MB as the first argument) into a fresh
// temporary data folder, loads the settings a few times and prints the median and the slowest
// load for each layout of the file. Removes the folder at the end.

#include "platform/IniFile.h"
#include "platform/TextConv.h"
#include "settings/KarvexClientSettings.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

fs::path MakeFolder()
{
    // mkdtemp swaps the trailing XXXXXX in place for a unique suffix and creates the folder, so
    // the string must stay writable; without a folder there is nothing to run in, hence the abort.
    std::string pattern = (fs::temp_directory_path() / "karvex-ini-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        std::abort();
    return pattern;
}

// Lines of about 60 bytes, in sections of 1000 keys.
std::string Bulk(std::size_t ABytes, bool AInOwnSections)
{
    std::string bytes;
    bytes.reserve(ABytes + 4096);
    // Lines are added until the size reaches ABytes, so the result overshoots by at most one line
    // plus one section header; the extra 4096 reserved bytes absorb that without a reallocation.
    for (std::size_t line = 0; bytes.size() < ABytes; ++line) {
        if (AInOwnSections && line % 1000 == 0)
            bytes += "[printer group " + std::to_string(line / 1000) + "]\n";
        // The queue number repeats every 977 lines, so many values are the same.
        bytes += "queue " + std::to_string(line) + " = \\\\printserver\\queue-" +
                 std::to_string(line % 977) + ", tray 2\n";
    }
    return bytes;
}

const char ClientKeys[] = "server address=127.0.0.1\n"
                          "pre-shared key=00112233445566778899AABBCCDDEEFF\n"
                          "greeting=0123456789ABCDEF\n";
const char GeneralKeys[] = "allow user to store tag details=0\n"
                           "details popup timeout (ms)=3000\n"
                           "language=\n";

struct TLayout
{
    const char* Name;
    std::string (*Make)(std::size_t);
};

// The layouts differ only in where the client's keys stand relative to the bulk: before it, split
// around it within [general], or after one huge comment line.
const TLayout Layouts[] = {
    {"bulk in sections of its own, after the client's",
     [](std::size_t ABytes) {
         return std::string("[connection]\n") + ClientKeys + "[general]\n" + GeneralKeys +
                Bulk(ABytes, true);
     }},
    {"bulk inside [general], the client's keys after it",
     [](std::size_t ABytes) {
         return std::string("[connection]\n") + ClientKeys + "[general]\n" + Bulk(ABytes, false) +
                GeneralKeys;
     }},
    {"one comment line of the whole size",
     [](std::size_t ABytes) {
         return "; " + std::string(ABytes, 'x') + "\n[connection]\n" + ClientKeys + "[general]\n" +
                GeneralKeys;
     }},
};

double Seconds(std::chrono::steady_clock::duration ADuration)
{
    return std::chrono::duration<double>(ADuration).count();
}

} // namespace

int main(int argc, char** argv)
{
    // A non-numeric size gives 0 MB, which leaves only the client's keys in each layout.
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    const fs::path folder = MakeFolder();
    // These variables are set before the machine file name is asked for, so that everything the
    // run writes lands in the temporary folder.
    setenv("KarvexDataPath", folder.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
    const fs::path machineFile = Utf16ToUtf8(TKarvexClientSettings::GetMachineIniFileName());
    fs::create_directories(machineFile.parent_path());

    std::printf("machine file of %zu MB, %d loads each (ClientSettings(): machine and user file)\n",
                megabytes, runs);
    for (const TLayout& layout : Layouts) {
        {
            // Sizes are in decimal megabytes, so 100 gives 100,000,000 bytes; the block closes the
            // stream and frees the string before any load is timed.
            const std::string bytes = layout.Make(megabytes * 1000 * 1000);
            std::ofstream(machineFile, std::ios::binary)
                .write(bytes.data(), std::streamsize(bytes.size()));
        }
        std::vector<double> times;
        for (int run = 0; run < runs; ++run) {
            const auto start = std::chrono::steady_clock::now();
            // Every layout holds the pre-shared key under [connection], so a load that parsed the
            // file must report it valid.
            const bool valid = ClientSettings().PreSharedKey().State == ivsValid;
            times.push_back(Seconds(std::chrono::steady_clock::now() - start));
            // The settings are freed before the abort check so that each run loads the files
            // again.
            FreeClientSettings();
            if (!valid)
                std::abort();
        }
        // After sorting, index size/2 is the median; with 5 runs that is the third-fastest,
        // times[2].
        std::sort(times.begin(), times.end());
        std::printf("  %-52s median %7.3f s  slowest %7.3f s\n", layout.Name,
                    times[times.size() / 2], times.back());
    }
    // This is reached only if no run aborted; an abort leaves the folder behind.
    fs::remove_all(folder);
    return 0;
}
