/*
 * Reads the README, takes the first indented INI block under its provisioning heading and parses
 * that block on its own into sections, keys and values. It writes the block unchanged as the
 * machine file in a temporary data folder, then checks that a newly built TKarvexClientSettings
 * reports the same server address, pre-shared key and greeting. The helpers split text into lines,
 * find the block, lower-case names and turn hex digits into bytes, so the expected values never
 * come from the INI class under test.
 */
#include "TempDataFolder.h"
#include "settings/KarvexClientSettings.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using TExample = std::map<std::string, std::map<std::string, std::string>>; // section, key, value

// std::getline splits at '\n' only, so a trailing newline adds no empty last line and a '\r' of
// CRLF text stays at the end of its line.
std::vector<std::string> Lines(const std::string& AText)
{
    std::vector<std::string> lines;
    std::istringstream stream(AText);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// The first indented block under the heading that starts with AHeading and holds an INI section,
// without its indentation.
std::string IniBlockUnder(const std::string& AMarkdown, const std::string& AHeading)
{
    bool underHeading = false;
    std::string block;
    for (const std::string& line : Lines(AMarkdown)) {
        // A level-two heading ends the search once a block is held. Otherwise it only decides
        // whether the lines after it count, by prefix, so "## Provisioning a client" also matches.
        if (line.rfind("## ", 0) == 0) {
            if (!block.empty())
                break;
            underHeading = line.rfind(AHeading, 0) == 0;
            continue;
        }
        if (!underHeading)
            continue;
        // Blank lines fall through both branches: they neither end nor extend a block, so an
        // example split by empty lines comes back joined.
        if (line.rfind("    ", 0) == 0) {
            block += line.substr(4) + "\n";
        } else if (!line.empty() && !block.empty()) {
            // An indented block without a '[' is treated as some other listing, such as a shell
            // command, and the search goes on under the same heading. A block that reaches the
            // next heading or the end of the text is returned as it stands.
            if (block.find('[') != std::string::npos)
                break;
            block.clear();
        }
    }
    return block;
}

// Case-insensitive like the INI files, independent of the INI class under test.
std::string Lower(std::string AText)
{
    // The cast to unsigned char keeps bytes above 0x7F out of the negative range std::tolower does
    // not accept.
    for (char& c : AText)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return AText;
}

TExample ParseExample(const std::string& ABlock)
{
    TExample example;
    std::string section;
    for (const std::string& line : Lines(ABlock)) {
        // Keys and values are not trimmed: "Server Address = x" yields the key "server address "
        // and the value " x". Lines before any section land under the empty section name, and a
        // repeated key keeps its last value.
        if (line.size() > 2 && line.front() == '[' && line.back() == ']')
            section = Lower(line.substr(1, line.size() - 2));
        else if (const auto equals = line.find('='); equals != std::string::npos)
            example[section][Lower(line.substr(0, equals))] = line.substr(equals + 1);
    }
    return example;
}

std::vector<std::uint8_t> HexBytes(const std::string& AHex)
{
    std::vector<std::uint8_t> bytes;
    // Two digits make one byte: "0aff" gives {0x0a, 0xff}. An odd last digit is dropped, and a
    // non-hex pair makes std::stoul throw, which fails the test.
    for (std::size_t i = 0; i + 1 < AHex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(AHex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string ReadText(const fs::path& AFile)
{
    // A missing file leaves the stream failed and yields an empty string, which the first
    // assertion reports together with the path.
    std::ifstream stream(AFile, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

} // namespace

// An administrator copies the README's provisioning example into the machine file: every value
// in it must reach the client, so each key stands in the section the client reads it from.
TEST(ReadmeProvisioningTest, TheExampleMachineFileGivesTheClientItsInstallationValues)
{
    const std::string readme = ReadText(KARVEX_README_FILE);
    ASSERT_FALSE(readme.empty()) << KARVEX_README_FILE;
    const std::string block = IniBlockUnder(readme, "## Provisioning");
    ASSERT_FALSE(block.empty()) << "no INI example under the provisioning heading";
    const TExample example = ParseExample(block);

    std::string address, key, greeting;
    // Keys are matched in every section, because it is the settings class that shows whether each
    // key stands in the section it reads.
    for (const auto& [section, keys] : example) {
        for (const auto& [name, value] : keys) {
            if (name == "server address")
                address = value;
            else if (name == "pre-shared key")
                key = value;
            else if (name == "greeting")
                greeting = value;
        }
    }
    ASSERT_FALSE(address.empty()) << "the example sets no server address:\n" << block;
    // 32 hex digits make 16 key bytes, and the 16-digit greeting makes 8 bytes.
    ASSERT_EQ(key.size(), 32U) << "the example's pre-shared key is no 32-digit key:\n" << block;
    ASSERT_EQ(greeting.size(), 16U) << "the example's greeting is no 16-digit value:\n" << block;

    TTempDataFolder folder;
    const fs::path machineFile = folder.DataPath() / "ini" / "karvexclient.ini";
    fs::create_directories(machineFile.parent_path());
    // The extracted text is written rather than the parsed map, so the client parses the README's
    // own wording. The temporary stream closes at the end of this statement, before the settings
    // are built.
    std::ofstream(machineFile, std::ios::binary) << block;

    const TKarvexClientSettings settings;
    // Each char is widened to one UTF-16 unit, which matches only for an ASCII address.
    EXPECT_EQ(settings.ServerAddress(), std::u16string(address.begin(), address.end()));
    // State is checked first so that the bytes are compared only for a value the settings
    // accepted.
    ASSERT_EQ(settings.PreSharedKey().State, ivsValid);
    EXPECT_EQ(std::vector<std::uint8_t>(settings.PreSharedKey().Bytes.begin(),
                                        settings.PreSharedKey().Bytes.end()),
              HexBytes(key));
    ASSERT_EQ(settings.Greeting().State, ivsValid);
    EXPECT_EQ(std::vector<std::uint8_t>(settings.Greeting().Bytes.begin(),
                                        settings.Greeting().Bytes.end()),
              HexBytes(greeting));
}
