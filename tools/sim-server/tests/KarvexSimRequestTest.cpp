/*
 * Tests the simulator's line parser. Lines are split into tokens under its quoting rules, and each
 * line becomes a typed request: a packet to send, a drop, list, sleep, wait-login, go-away, an
 * account edit, answers, help or quit. Arguments land at fixed payload offsets, and errors name
 * the cause. Account lines are parsed first and then applied to a TSimAccount through the
 * request's AccountEdit. File options such as --preview and --logo are read from a temporary
 * folder, and their content is checked before the parse succeeds.
 */
#include "KarvexSimRequest.h"

#include "TempDataFolder.h"
#include "link/KarvexClientReceiveThread.h"

#include <gtest/gtest.h>

namespace {

using TBytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Spaces, tabs and a trailing carriage return only separate tokens. Inside quotes a doubled quote
// stands for one quote, and a backslash is an ordinary character, so a backslash right before the
// closing quote does not escape it.
TEST(SimRequestTest, TokensFollowTheQuotingRules)
{
    struct TCase
    {
        const char* Line;
        std::vector<std::string> Tokens;
    };
    // An empty quoted argument still counts as a token, so "popup \"\"" gives two tokens, the
    // second one empty.
    const TCase cases[] = {
        {"", {}},
        {"  \t ", {}},
        {"drop", {"drop"}},
        {"  list  \r", {"list"}},
        {R"(jobcode 7 "C:\docs\report.docx" 123456 "0.20 EUR" 3)",
         {"jobcode", "7", R"(C:\docs\report.docx)", "123456", "0.20 EUR", "3"}},
        {R"(popup "")", {"popup", ""}},
        {R"(popup "say ""hi""")", {"popup", R"(say "hi")"}},
        {R"(popup "ends with a backslash\")", {"popup", R"(ends with a backslash\)"}},
        {R"(popup C:\unquoted\path)", {"popup", R"(C:\unquoted\path)"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Line);
        EXPECT_EQ(TokenizeSimRequest(c.Line), c.Tokens);
    }
    // These are a quote left open, a quote that starts in the middle of an unquoted token, and
    // text straight after a closing quote; each must throw rather than yield tokens.
    for (const char* bad : {R"(popup "open)", R"(popup ab"c")", R"(popup "ab"c)"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(TokenizeSimRequest(bad), ESimRequestError);
    }
}

// Client stays 0 unless the line starts with an @N prefix.
struct TGoodCase
{
    const char* Line;
    TSimRequestKind Kind;
    std::uint32_t Client;
    // Only checked when Kind is srkSend.
    std::uint32_t Command; // srkSend only
};

TEST(SimRequestTest, GoodLinesBecomeTheirRequests)
{
    // A line starting with # after blanks is a comment even with an unbalanced quote, so comment
    // lines are recognised before any tokenizing. Both restart and outage become srkGoAway, and
    // every account-shaping command becomes srkAccount.
    const TGoodCase cases[] = {
        {"", srkNothing, 0, 0},
        {"   # a comment with \"an open quote", srkNothing, 0, 0},
        {R"(jobcode 7 "C:\docs\report.docx" 123456 "0.20 EUR" 3)", srkSend, 0, 1011},
        {R"(@2 userdetails 8 "C:\docs\plan.pdf")", srkSend, 2, 1009},
        {"customize", srkSend, 0, 1007},
        {R"(customize --link-text "Our site" --url https://example.org --text "Custom text" )"
         R"(--always-show-details 0 --show-balance 1)",
         srkSend, 0, 1007},
        {R"(popup "hello there")", srkSend, 0, 1001},
        {R"(jobmessage 5 261 "text")", srkSend, 0, 1002},
        {"jobdetails 1 2 doc printer held 12:00 0.10 A4", srkSend, 0, 1003},
        {R"(costcenters 1 Sales 2 "IT dept")", srkSend, 0, 1004},
        {"costcenters", srkSend, 0, 1004},
        {"detailsrequired 4", srkSend, 0, 1005},
        {"joblist 1 2 3", srkSend, 0, 1006},
        {"customerinfo 1 2 3.00 4.00 de", srkSend, 0, 1012},
        {"raw 1010", srkSend, 0, 1010},
        {"@1 raw 1005 4 0000000A", srkSend, 1, 1005},
        {"drop", srkDrop, 0, 0},
        {"@3 drop", srkDrop, 3, 0},
        {"list", srkList, 0, 0},
        {"sleep 250", srkSleep, 0, 0},
        {"wait-login", srkWaitLogin, 0, 0},
        {"wait-login 2 5000", srkWaitLogin, 0, 0},
        {"restart", srkGoAway, 0, 0},
        {"outage 30", srkGoAway, 0, 0},
        {"account 4711 2 \"12.50 EUR\" \"40.00 EUR\" de", srkAccount, 0, 0},
        {"addjob 7 doc.pdf Floor held \"2026-12-14 09:00\" \"0.20 EUR\" \"3 x A4\"", srkAccount, 0,
         0},
        {"addjob 7 d p s t 0.20 A4 --cost-center 3", srkAccount, 0, 0},
        {"addjobs 10000", srkAccount, 0, 0},
        {"removejob 7", srkAccount, 0, 0},
        {"costcenter 3 Research", srkAccount, 0, 0},
        {"answers off", srkAnswers, 0, 0},
        {"answers on", srkAnswers, 0, 0},
        {"help", srkHelp, 0, 0},
        {"quit", srkQuit, 0, 0},
    };
    for (const TGoodCase& c : cases) {
        SCOPED_TRACE(c.Line);
        const TSimRequest request = ParseSimRequest(c.Line);
        EXPECT_EQ(request.Kind, c.Kind);
        EXPECT_EQ(request.Client, c.Client);
        // A send request must carry a complete packet: the client magic, and a header Size equal
        // to the payload actually built.
        if (c.Kind == srkSend) {
            EXPECT_EQ(request.Packet.Header.Command, c.Command);
            EXPECT_EQ(request.Packet.Header.Magic, ClientPacketMagic);
            EXPECT_EQ(request.Packet.Payload.size(), request.Packet.Header.Size);
        }
    }
}

TEST(SimRequestTest, ArgumentsReachTheirFields)
{
    const TSimRequest jobCode =
        ParseSimRequest(R"(jobcode 7 "C:\docs\report.docx" 123456 "0.20 EUR" 3)");
    const auto& payload = jobCode.Packet.Payload;
    // The jobcode header holds five integers: the job at 0, the byte lengths of document and code
    // at 4 and 8, the pages at 12 and the price length at 16. The texts follow back to back from
    // 20. The document has 19 UTF-16 units, which makes 38 bytes, so the code starts at 58. The
    // code has 6 units, which makes 12 bytes, so the price starts at 70.
    EXPECT_EQ(ReadPayloadInteger(payload, 0), 7);
    EXPECT_EQ(ReadPayloadInteger(payload, 12), 3);
    EXPECT_EQ(ReadPayloadText(payload, 20, ReadPayloadInteger(payload, 4)),
              u"C:\\docs\\report.docx");
    EXPECT_EQ(ReadPayloadText(payload, 20 + 38, ReadPayloadInteger(payload, 8)), u"123456");
    EXPECT_EQ(ReadPayloadText(payload, 20 + 38 + 12, ReadPayloadInteger(payload, 16)), u"0.20 EUR");

    // UTF-8 on the line becomes UTF-16 on the wire.
    const TSimRequest popup = ParseSimRequest("popup \"Gr\xC3\xBC\xC3\x9F\x65\"");
    // "Grüße" is five UTF-16 units, so its text is read as 10 bytes starting at offset 4.
    EXPECT_EQ(ReadPayloadText(popup.Packet.Payload, 4, 10), u"Gr\u00FC\u00DFe");

    const TSimRequest raw = ParseSimRequest("raw 1005 4 0000000A");
    // The arguments of raw are CODE, HEADERSIZE and hex bytes, taken as given. The expected header
    // lists Magic, Command, Size and HeaderSize, so four bytes of hex give Size 4.
    EXPECT_EQ(raw.Packet.Header, (TKarvexClientPacketHeader{ClientPacketMagic, 1005, 4, 4}));
    EXPECT_EQ(raw.Packet.Payload, (TBytes{0, 0, 0, 10}));
    // HeaderSize is taken as given even with no payload bytes at all.
    EXPECT_EQ(ParseSimRequest("raw 1005 12").Packet.Header.HeaderSize, 12u);

    // Without arguments, wait-login waits for one login and has no time limit.
    EXPECT_EQ(ParseSimRequest("sleep 250").Duration, 250ms);
    const TSimRequest wait = ParseSimRequest("wait-login");
    EXPECT_EQ(wait.Count, 1u);
    EXPECT_FALSE(wait.Duration.has_value());
    const TSimRequest waitTwo = ParseSimRequest("wait-login 2 5000");
    EXPECT_EQ(waitTwo.Count, 2u);
    EXPECT_EQ(waitTwo.Duration, 5000ms);

    // The number after restart is in milliseconds and defaults to 1000. The number after outage is
    // in seconds and defaults to 120.
    EXPECT_EQ(ParseSimRequest("restart").Duration, 1000ms);
    EXPECT_EQ(ParseSimRequest("restart 300").Duration, 300ms);
    EXPECT_EQ(ParseSimRequest("outage").Duration, 120s);
    EXPECT_EQ(ParseSimRequest("outage 30").Duration, 30s);
}

TEST(SimRequestTest, BadLinesGetAnErrorThatSaysWhy)
{
    struct TCase
    {
        const char* Line;
        const char* Error;
    };
    // Each Error is matched as a substring of what(), so a case can name just the distinctive
    // part. Whole numbers are range-checked against their field: signed 32-bit for JOB, unsigned
    // 32-bit for raw's CODE, 1 and up for @CLIENT and N. Names longer than 15 characters are
    // refused.
    const TCase cases[] = {
        {"bogus", R"(unknown command "bogus")"},
        {"jobcode 7 doc 1",
         "jobcode: wrong number of arguments; usage: jobcode JOB DOCUMENT CODE PRICE PAGES"},
        {"jobcode 7 doc 1 p 3 extra", "wrong number of arguments"},
        {"jobcode x doc 1 p 3",
         R"(jobcode: JOB must be a whole number from -2147483648 to 2147483647, not "x")"},
        {"jobcode 2147483648 doc 1 p 3", "JOB must be a whole number"},
        {"jobcode 7 doc 1 p 3.5", "PAGES must be a whole number"},
        {"jobcode 7 \"doc 1 p 3", "a double quote is not closed"},
        {"@0 drop", "@CLIENT must be a whole number from 1"},
        {"@x drop", "@CLIENT must be a whole number"},
        {"@2", "@2 must be followed by a command"},
        {"@2 list", "list does not take a client number"},
        {"@2 sleep 5", "sleep does not take a client number"},
        {"sleep -1", "MS must be a whole number from 0"},
        {"sleep", "wrong number of arguments; usage: sleep MS"},
        {"wait-login 0", "N must be a whole number from 1"},
        {"drop now", "wrong number of arguments"},
        {"raw", "wrong number of arguments"},
        {"raw -1", "CODE must be a whole number from 0 to 4294967295"},
        {"raw 1010 0 abc", "even number of hexadecimal digits"},
        {"raw 1010 0 zz", "hexadecimal digits only"},
        {"costcenters 1", "every cost center needs an ID and a NAME"},
        {"costcenters 1 ABCDEFGHIJKLMNOP", "longer than 15 characters"},
        {"customize --show-balance 2", "--show-balance must be 0 or 1"},
        {"customize --link-text", "option --link-text needs a value"},
        {"customize --colour red", R"(unknown option "--colour")"},
        {"customize --text a --text b", "option --text is given twice"},
        {"customize --logo /nonexistent/logo.bmp",
         R"(cannot open the file "/nonexistent/logo.bmp")"},
        {"preview /nonexistent/preview.png", "cannot open the file"},
        {"@1 account 1 2 a b c", "account does not take a client number"},
        {"account 1 2 a b", "wrong number of arguments"},
        {"account x 2 a b c", "CUSTOMER must be a whole number"},
        {"addjob 7 d p s t 0.20", "wrong number of arguments"},
        {"addjob 7 d p s t 0.20 A4 --cost-center", "option --cost-center needs a value"},
        {"addjob 7 d p s t 0.20 A4 --cost-center x", "--cost-center must be a whole number"},
        {"addjob 7 d p s t 0.20 A4 --colour red", R"(unknown option "--colour")"},
        {"addjob 7 d p s t 0.20 A4 --preview /nonexistent/p.png", "cannot open the file"},
        {"addjobs 0", "N must be a whole number from 1 to 100000"},
        {"addjobs 100001", "N must be a whole number from 1 to 100000"},
        {"costcenter 3 ABCDEFGHIJKLMNOP", "longer than 15 characters"},
        {"removejob", "wrong number of arguments"},
        {"answers maybe", R"(answers takes on or off, not "maybe")"},
    };
    // A parse that succeeds fails the case. An exception other than ESimRequestError escapes the
    // catch and fails the whole test.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Line);
        try {
            ParseSimRequest(c.Line);
            ADD_FAILURE() << "parsed";
        } catch (const ESimRequestError& e) {
            EXPECT_NE(std::string(e.what()).find(c.Error), std::string::npos) << e.what();
        }
    }
}

TEST(SimRequestTest, AccountLinesChangeTheAccount)
{
    TTempDataFolder folder;
    // The preview file holds the bytes JobPreview makes for job 3 as a PNG, so the job's Preview
    // can later be compared byte for byte.
    const std::vector<std::uint8_t> png = JobPreview(3, spfPng);
    WriteFileBytes(folder.Root() / "page.png", std::string(png.begin(), png.end()));
    // The text file is long enough that only its content, not its size, can get it refused as a
    // preview.
    WriteFileBytes(folder.Root() / "page.txt", "not a picture, but long enough");

    // Parses a line, checks that it is an account request, applies it, and returns whether the
    // line starts an account; in this test only the account line does.
    const auto apply = [](const std::string& ALine, TSimAccount& AAccount) {
        const TSimRequest request = ParseSimRequest(ALine);
        EXPECT_EQ(request.Kind, srkAccount) << ALine;
        request.AccountEdit(AAccount);
        return request.StartsAccount;
    };
    TSimAccount account;
    EXPECT_TRUE(apply("account 4711 2 \"12.50 EUR\" \"40.00 EUR\" de", account));
    EXPECT_EQ(account.Customer.CustomerID, 4711);
    EXPECT_EQ(account.Customer.DefaultCostCenterID, 2);
    EXPECT_EQ(account.Customer.PersonalBalance, u"12.50 EUR");
    EXPECT_EQ(account.Customer.BudgetBalance, u"40.00 EUR");
    EXPECT_EQ(account.Customer.LanguageCode, u"de");

    EXPECT_FALSE(apply(R"(addjob 7 "C:\docs\report.docx" "Floor 2" Held "2026-12-14 09:00" )"
                       R"("0.20 EUR" "3 x A4" --preview ")" +
                           (folder.Root() / "page.png").string() + "\" --cost-center 3",
                       account));
    // Jobs are kept by their ID, so the job added as 7 is looked up by that key.
    const TSimJob& job = account.Jobs().at(7);
    EXPECT_EQ(job.DocumentName, u"C:\\docs\\report.docx");
    EXPECT_EQ(job.PrinterName, u"Floor 2");
    EXPECT_EQ(job.Status, u"Held");
    EXPECT_EQ(job.Submitted, u"2026-12-14 09:00");
    EXPECT_EQ(job.Price, u"0.20 EUR");
    EXPECT_EQ(job.PaperItems, u"3 x A4");
    EXPECT_EQ(job.CostCenterID, 3);
    EXPECT_EQ(job.Preview, png);

    // addjobs 3 adds three generated jobs and removejob 7 takes out the one added by hand, which
    // leaves 3. A second costcenter line with ID 3 replaces the name instead of adding an entry.
    apply("addjobs 3", account);
    apply("removejob 7", account);
    apply("costcenter 3 Research", account);
    apply("costcenter 3 \"R & D\"", account);
    EXPECT_EQ(account.Jobs().size(), 3u);
    EXPECT_FALSE(account.Jobs().contains(7));
    ASSERT_EQ(account.CostCenters().size(), 1u);
    EXPECT_EQ(account.CostCenters()[0].ShortName, u"R & D");
    // Removing a missing job parses fine; the error comes from the account when the edit is
    // applied.
    EXPECT_THROW(apply("removejob 7", account), ESimAccountError);

    EXPECT_FALSE(ParseSimRequest("answers off").Answers);
    EXPECT_TRUE(ParseSimRequest("answers on").Answers);

    // A preview the client would drop for its size is refused at once.
    std::string huge = "BM";
    // A preview packet carries 4 bytes before the picture, as the server's Preview size line
    // shows. A BMP of MaxReceivedPayloadSize - 3 bytes would therefore exceed the limit by one
    // byte. The "BM" start makes it a BMP, so only its size can get it refused.
    huge.resize(static_cast<std::size_t>(MaxReceivedPayloadSize) - 3, '\x7F');
    WriteFileBytes(folder.Root() / "huge.bmp", huge);
    const struct
    {
        const char* File;
        const char* Error;
    } refused[] = {
        {"page.txt", "is neither a BMP nor a PNG picture"},
        {"huge.bmp", "is larger than a client takes as a preview"},
    };
    // Each file must be refused while the line is parsed, before any account is touched.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.File);
        try {
            ParseSimRequest("addjob 8 d p s t 0.20 A4 --preview " +
                            (folder.Root() / c.File).string());
            ADD_FAILURE() << "taken as a preview";
        } catch (const ESimRequestError& e) {
            EXPECT_NE(std::string(e.what()).find(c.Error), std::string::npos) << e.what();
        }
    }
    // One byte less fits.
    huge.pop_back();
    WriteFileBytes(folder.Root() / "huge.bmp", huge);
    EXPECT_NO_THROW(ParseSimRequest("addjob 8 d p s t 0.20 A4 --preview " +
                                    (folder.Root() / "huge.bmp").string()));
}

TEST(SimRequestTest, CustomizationCarriesTheLogoFileAndTheFlags)
{
    TTempDataFolder folder;
    std::string bitmap = "BM";
    // A 62-byte bitmap: "BM" plus 60 filler bytes, the exact logo length expected below.
    bitmap += std::string(60, '\x7F');
    WriteFileBytes(folder.Root() / "logo.bmp", bitmap);
    WriteFileBytes(folder.Root() / "logo.png", "\x89PNG\r\n\x1A\n" + std::string(40, '\0'));

    const TSimRequest request = ParseSimRequest(
        "customize --logo \"" + (folder.Root() / "logo.bmp").string() +
        "\" --link-text \"Our site\" --url https://example.org --text \"Custom text\" "
        "--always-show-details 1 --show-balance 0");
    const auto& payload = request.Packet.Payload;
    // customize uses a 24-byte header. It holds the lengths of link text, URL, logo and text at 0,
    // 4, 8 and 12, and the two flags at 16 and 20.
    ASSERT_EQ(request.Packet.Header.HeaderSize, 24u);
    const std::int32_t linkText = ReadPayloadInteger(payload, 0);
    const std::int32_t url = ReadPayloadInteger(payload, 4);
    const std::int32_t logo = ReadPayloadInteger(payload, 8);
    const std::int32_t text = ReadPayloadInteger(payload, 12);
    EXPECT_EQ(logo, 62);
    EXPECT_TRUE(ReadPayloadBoolean(payload, 16));
    EXPECT_FALSE(ReadPayloadBoolean(payload, 20));
    EXPECT_EQ(ReadPayloadText(payload, 24, linkText), u"Our site");
    EXPECT_EQ(ReadPayloadText(payload, 24 + linkText, url), u"https://example.org");
    // The logo follows the link text and URL unchanged, and the custom text comes after it.
    const auto logoStart = payload.begin() + 24 + linkText + url;
    EXPECT_EQ(std::string(logoStart, logoStart + logo), bitmap);
    EXPECT_EQ(ReadPayloadText(payload, 24 + linkText + url + logo, text), u"Custom text");

    // A logo must be a BMP, whereas a preview may also be a PNG.
    try {
        ParseSimRequest("customize --logo " + (folder.Root() / "logo.png").string());
        ADD_FAILURE() << "a PNG file was taken as a logo";
    } catch (const ESimRequestError& e) {
        EXPECT_NE(std::string(e.what()).find("is not a BMP picture"), std::string::npos);
    }
}

} // namespace
