/*
 * Checks ParseSimOptions, which turns the command line and an optional machine file into
 * TSimOptions. The tests cover the defaults, each option's effect, how a key and greeting read
 * from the file yield to the command line, and the error raised for each kind of bad input. The
 * fixtures hold a second greeting and a second key, each both as hex text and as bytes, so a
 * parsed value can be compared with an array. MachineFile writes an ini file into a temporary
 * folder that each test gets fresh.
 */
#include "KarvexSimOptions.h"

#include "SimTestClient.h"
#include "TempDataFolder.h"

#include <gtest/gtest.h>

namespace {

using TArgs = std::vector<std::string>;

// Each hex string spells its array two digits per byte, in order, so parsing the string must give
// exactly the array.
const TSimGreeting OtherGreeting = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
constexpr char OtherGreetingHex[] = "0102030405060708";
constexpr char OtherKeyHex[] = "FFEEDDCCBBAA99887766554433221100";
const TAESDataBlock OtherKey = {0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99, 0x88,
                                0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00};

class SimOptionsTest : public ::testing::Test
{
protected:
    // Every call writes to the same path, so a later call replaces the file that an earlier
    // returned path names; each test parses one file before it writes the next.
    std::string MachineFile(const std::string& AContent)
    {
        const auto file = FFolder.Root() / "karvexclient.ini";
        WriteFileBytes(file, AContent);
        return file.string();
    }

    TTempDataFolder FFolder;
};

TEST_F(SimOptionsTest, DefaultsServeTheClientsPortOnTheLoopback)
{
    const TSimOptions options = ParseSimOptions({"--pre-shared-key", SimTestKeyHex});
    EXPECT_EQ(options.Server.Host, "127.0.0.1");
    // With no --port the port is the default held by TSimServerSettings.
    EXPECT_EQ(options.Server.Port, 10049);
    EXPECT_EQ(options.Server.PreSharedKey, SimTestKey);
    EXPECT_EQ(options.Server.Greeting, KarvexDefaultGreeting);
    EXPECT_EQ(options.ScriptFile, "");
    EXPECT_FALSE(options.ExitAtEof);
    EXPECT_FALSE(options.Server.DropLogins);
    EXPECT_FALSE(options.Server.Account.has_value());

    // An option takes its value either after "=" or as the next argument, and both forms are used
    // here.
    const TSimOptions given = ParseSimOptions(
        {"--host=::1", "--port", "0", "--pre-shared-key=" + std::string(SimTestKeyHex),
         "--greeting", OtherGreetingHex, "--script", "run.txt", "--exit-at-eof",
         "--handshake-timeout", "250", "--drop-logins", "--demo-account"});
    EXPECT_EQ(given.Server.Host, "::1");
    EXPECT_EQ(given.Server.Port, 0);
    EXPECT_EQ(given.Server.Greeting, OtherGreeting);
    EXPECT_EQ(given.ScriptFile, "run.txt");
    EXPECT_TRUE(given.ExitAtEof);
    EXPECT_EQ(given.Server.HandshakeTimeout, std::chrono::milliseconds(250));
    EXPECT_TRUE(given.Server.DropLogins);
    ASSERT_TRUE(given.Server.Account.has_value());
    // --demo-account fills in the demo account, which holds four jobs.
    EXPECT_EQ(given.Server.Account->Jobs().size(), 4u);

    EXPECT_TRUE(ParseSimOptions({"--help"}).Help);
}

TEST_F(SimOptionsTest, MachineFileGivesKeyAndGreetingAndTheCommandLineWins)
{
    // The key and greeting are found in a mixed-case [Connection] section, with spaces around "="
    // and CRLF line ends; the [general] section before it is passed over.
    const std::string file =
        MachineFile("[general]\r\nlanguage=de\r\n[Connection]\r\n"
                    "Pre-Shared Key = " +
                    std::string(SimTestKeyHex) + "\r\ngreeting=" + OtherGreetingHex + "\r\n");
    const TSimOptions fromFile = ParseSimOptions({"--machine-file", file});
    EXPECT_EQ(fromFile.Server.PreSharedKey, SimTestKey);
    EXPECT_EQ(fromFile.Server.Greeting, OtherGreeting);

    // In either order of --machine-file and --pre-shared-key the command line's key wins, while
    // the greeting still comes from the file.
    for (const TArgs& args : {TArgs{"--machine-file", file, "--pre-shared-key", OtherKeyHex},
                              TArgs{"--pre-shared-key", OtherKeyHex, "--machine-file", file}}) {
        const TSimOptions options = ParseSimOptions(args);
        EXPECT_EQ(options.Server.PreSharedKey, OtherKey);
        EXPECT_EQ(options.Server.Greeting, OtherGreeting);
    }

    // A machine file without a greeting keeps the protocol's.
    const TSimOptions keyOnly = ParseSimOptions(
        {"--machine-file",
         MachineFile("[connection]\npre-shared key=" + std::string(SimTestKeyHex) + "\n")});
    EXPECT_EQ(keyOnly.Server.Greeting, KarvexDefaultGreeting);
}

TEST_F(SimOptionsTest, BadOptionsAreRefusedWithoutShowingTheKey)
{
    const std::string key = SimTestKeyHex;
    // One digit more than the key makes the file's key 33 digits long.
    const std::string malformedFile = MachineFile("[connection]\npre-shared key=" + key + "0\n");
    struct TCase
    {
        TArgs Args;
        const char* Error;
    };
    // An empty argument list has no key from either source; the later cases give a valid key so
    // that only the option under test can fail.
    const TCase cases[] = {
        {{}, "no pre-shared key"},
        {{"--machine-file", FFolder.Root().string() + "/missing.ini"}, "does not exist"},
        {{"--pre-shared-key", key.substr(0, 31)}, "32 hexadecimal digits"},
        {{"--pre-shared-key", key.substr(0, 31) + "g"}, "32 hexadecimal digits"},
        {{"--machine-file", malformedFile}, "32 hexadecimal digits"},
        {{"--pre-shared-key", key, "--greeting", "0102"}, "16 hexadecimal digits"},
        {{"--pre-shared-key", key, "--port", "70000"}, "--port takes a number from 0 to 65535"},
        {{"--pre-shared-key", key, "--port", "ten"}, "--port takes a number"},
        {{"--pre-shared-key", key, "--host", ""}, "--host needs"},
        {{"--pre-shared-key", key, "--handshake-timeout", "0"}, "--handshake-timeout takes"},
        {{"--pre-shared-key", key, "--verbose"}, "unknown option \"--verbose\""},
        {{"--pre-shared-key", key, "--port"}, "--port needs a value"},
        {{"--pre-shared-key", key, "--pre-shared-key", key}, "--pre-shared-key is given twice"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Error);
        try {
            ParseSimOptions(c.Args);
            ADD_FAILURE() << "accepted";
        } catch (const ESimOptionError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(c.Error), std::string::npos) << message;
            // Searching for the key's first 31 digits also catches a message that echoes the whole
            // key, or the 31-digit values that some cases pass.
            EXPECT_EQ(message.find(key.substr(0, 31)), std::string::npos) << message;
        }
    }
}

} // namespace
