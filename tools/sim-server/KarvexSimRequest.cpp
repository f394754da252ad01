/*
 * Turns one line of the simulator's request language into a TSimRequest. TokenizeSimRequest splits
 * the line into blank-separated tokens, with double-quoted arguments. ParseSimRequest strips an
 * optional @CLIENT prefix, finds the command in the Commands table, checks the argument count and
 * whether the command takes a client, then calls the table row's parser. Parsers either build a
 * server packet at once (srkSend), wrap a change to the simulated account in a function to be
 * applied later (srkAccount), or fill in fields for control kinds such as sleep or wait-login.
 * SimRequestGrammar prints its help from the same table, so the help and the parser list the same
 * commands.
 */
#include "KarvexSimRequest.h"

#include "KarvexSimOptions.h"
#include "link/KarvexClientReceiveThread.h"
#include "platform/TextConv.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <set>

namespace {

// The client drops larger packets; a bigger logo or preview would only test that.
constexpr std::uintmax_t MaxFileSize = std::uintmax_t{16} * 1024 * 1024;
// One day in milliseconds, 86400000, bounds every wait. Divided by 1000, it gives the 86400-second
// limit of outage.
constexpr std::int64_t MaxWaitMs = 24LL * 60 * 60 * 1000;

using TArguments = std::vector<std::string>;

bool IsBlank(char AChar)
{
    // Counting CR as a blank keeps a line with a CRLF ending from leaving a CR on its last token.
    return AChar == ' ' || AChar == '\t' || AChar == '\r' || AChar == '\n';
}

std::string Shown(const std::string& AText)
{
    // This only wraps the text in quotes for error messages and escapes nothing.
    return "\"" + AText + "\"";
}

template <typename T>
T Number(const std::string& AText, const char* AWhat, T AMin, T AMax)
{
    // An empty result covers both a malformed number and one out of range. For example,
    // Int32("3000000000", "JOB") raises "JOB must be a whole number from -2147483648 to
    // 2147483647, not "3000000000"".
    const std::optional<T> value = ParseWholeNumber(AText, AMin, AMax);
    if (!value)
        throw ESimRequestError(std::string(AWhat) + " must be a whole number from " +
                               std::to_string(AMin) + " to " + std::to_string(AMax) + ", not " +
                               Shown(AText));
    return *value;
}

std::int32_t Int32(const std::string& AText, const char* AWhat)
{
    return Number<std::int32_t>(AText, AWhat, std::numeric_limits<std::int32_t>::min(),
                                std::numeric_limits<std::int32_t>::max());
}

bool Flag(const std::string& AText, const char* AWhat)
{
    // Only these four exact spellings are accepted, case included.
    if (AText == "1" || AText == "true")
        return true;
    if (AText == "0" || AText == "false")
        return false;
    throw ESimRequestError(std::string(AWhat) + " must be 0 or 1, not " + Shown(AText));
}

std::vector<std::uint8_t> ReadFile(const std::string& AFileName)
{
    std::ifstream file(AFileName, std::ios::binary);
    if (!file)
        throw ESimRequestError("cannot open the file " + Shown(AFileName));
    std::vector<std::uint8_t> bytes;
    char chunk[65536];
    // read fails on the last partial chunk but still sets gcount, so that tail is appended. The
    // loop ends only when a read yields nothing. Checking after each chunk means at most one 64
    // KiB chunk beyond the limit is held before the error.
    while (file.read(chunk, sizeof(chunk)) || file.gcount() > 0) {
        bytes.insert(bytes.end(), chunk, chunk + file.gcount());
        if (bytes.size() > MaxFileSize)
            throw ESimRequestError("the file " + Shown(AFileName) + " is larger than " +
                                   std::to_string(MaxFileSize) + " bytes");
    }
    // End of file also sets the fail bit, so only bad() marks a real read error.
    if (file.bad())
        throw ESimRequestError("cannot read the file " + Shown(AFileName));
    return bytes;
}

std::vector<std::uint8_t> ReadBitmap(const std::string& AFileName)
{
    auto bytes = ReadFile(AFileName);
    // A bitmap file header alone takes 14 bytes.
    if (bytes.size() < 14 || bytes[0] != 'B' || bytes[1] != 'M')
        throw ESimRequestError("the file " + Shown(AFileName) + " is not a BMP picture");
    return bytes;
}

std::vector<std::uint8_t> HexBytes(const std::string& AText)
{
    // An odd digit count is rejected before the buffer is sized to half the digits.
    if (AText.size() % 2 != 0)
        throw ESimRequestError("HEX must hold an even number of hexadecimal digits");
    std::vector<std::uint8_t> bytes(AText.size() / 2);
    if (!ParseHexBytes(AText, bytes))
        throw ESimRequestError("HEX must hold hexadecimal digits only, not " + Shown(AText));
    return bytes;
}

std::u16string Text(const std::string& AText)
{
    return Utf8ToUtf16(AText);
}

TSimRequest Send(TSimPacket APacket)
{
    TSimRequest request;
    request.Kind = srkSend;
    // Client is left unset here; ParseSimRequest sets it after the parser returns.
    request.Packet = std::move(APacket);
    return request;
}

TSimRequest Only(TSimRequestKind AKind)
{
    TSimRequest request;
    request.Kind = AKind;
    return request;
}

// The "--option value" pairs of AArgs from AFirst on, each option at most once.
void ForEachOption(
    const TArguments& AArgs, std::size_t AFirst,
    const std::function<void(const std::string& AOption, const std::string& AValue)>& AHandle)
{
    // Options and values alternate from AFirst on, and a token in an option's place is taken as an
    // option whatever it looks like. A value that starts with "--" is still a value. The handler
    // rejects unknown names; a duplicate is caught here before the handler runs.
    std::set<std::string> seen;
    for (std::size_t i = AFirst; i < AArgs.size(); i += 2) {
        const std::string& option = AArgs[i];
        if (i + 1 >= AArgs.size())
            throw ESimRequestError("option " + option + " needs a value");
        if (!seen.insert(option).second)
            throw ESimRequestError("option " + option + " is given twice");
        AHandle(option, AArgs[i + 1]);
    }
}

TSimRequest ParseCostCenters(const TArguments& AArgs)
{
    // Arguments come in ID NAME pairs. Zero arguments give an empty list, sent with a count of 0.
    if (AArgs.size() % 2 != 0)
        throw ESimRequestError("every cost center needs an ID and a NAME");
    std::vector<TSimCostCenter> centers;
    for (std::size_t i = 0; i < AArgs.size(); i += 2) {
        TSimCostCenter center{Int32(AArgs[i], "ID"), Text(AArgs[i + 1])};
        // The limit counts UTF-16 code units after conversion, the same limit BuildCostCenterList
        // enforces, but this message names the argument as typed.
        if (center.ShortName.size() > 15)
            throw ESimRequestError("NAME " + Shown(AArgs[i + 1]) + " is longer than 15 characters");
        centers.push_back(std::move(center));
    }
    return Send(BuildCostCenterList(centers));
}

TSimRequest ParseJobList(const TArguments& AArgs)
{
    std::vector<std::int32_t> ids;
    for (const std::string& arg : AArgs)
        ids.push_back(Int32(arg, "JOB"));
    return Send(BuildPrintJobList(ids));
}

TSimRequest ParseCustomize(const TArguments& AArgs)
{
    std::vector<std::uint8_t> logo;
    std::string linkText, url, text;
    bool alwaysShowDetails = false, showBalance = false;
    // Options only store their values. One left out stays empty or false, and the builder sends it
    // as an empty text or 0.
    ForEachOption(AArgs, 0, [&](const std::string& AOption, const std::string& AValue) {
        if (AOption == "--logo")
            logo = ReadBitmap(AValue);
        else if (AOption == "--link-text")
            linkText = AValue;
        else if (AOption == "--url")
            url = AValue;
        else if (AOption == "--text")
            text = AValue;
        else if (AOption == "--always-show-details")
            alwaysShowDetails = Flag(AValue, AOption.c_str());
        else if (AOption == "--show-balance")
            showBalance = Flag(AValue, AOption.c_str());
        else
            throw ESimRequestError("unknown option " + Shown(AOption));
    });
    return Send(BuildCustomization(Text(linkText), Text(url), logo, Text(text), alwaysShowDetails,
                                   showBalance));
}

TSimRequest ParseRaw(const TArguments& AArgs)
{
    // CODE may be any 32-bit value, including codes the client does not know.
    const auto code =
        Number<std::uint32_t>(AArgs[0], "CODE", 0, std::numeric_limits<std::uint32_t>::max());
    // The payload is parsed first so the default HeaderSize can use its length. For example, "raw
    // 1005" sends Size 0 and HeaderSize 0, while "raw 1005 4 07000000" sends a 4-byte payload with
    // HeaderSize 4.
    std::vector<std::uint8_t> payload =
        AArgs.size() > 2 ? HexBytes(AArgs[2]) : std::vector<std::uint8_t>{};
    const auto headerSize = AArgs.size() > 1
                                ? Number<std::uint32_t>(AArgs[1], "HEADER-SIZE", 0,
                                                        std::numeric_limits<std::uint32_t>::max())
                                : static_cast<std::uint32_t>(payload.size());
    return Send(BuildRawCommand(code, headerSize, std::move(payload)));
}

// The change is captured as a function and applied to the account later. AStartsAccount is set
// only by the account command.
TSimRequest Edit(std::function<void(TSimAccount&)> AEdit, bool AStartsAccount = false)
{
    TSimRequest request = Only(srkAccount);
    request.AccountEdit = std::move(AEdit);
    request.StartsAccount = AStartsAccount;
    return request;
}

TSimRequest ParseAccount(const TArguments& AArgs)
{
    const TSimCustomer customer{Int32(AArgs[0], "CUSTOMER"), Int32(AArgs[1], "DEFAULT-COSTCENTER"),
                                Text(AArgs[2]), Text(AArgs[3]), Text(AArgs[4])};
    // The customer is captured by value, so the request keeps its own copy.
    return Edit([customer](TSimAccount& AAccount) { AAccount.Customer = customer; }, true);
}

TSimRequest ParseAddJob(const TArguments& AArgs)
{
    TSimJob job;
    job.PrintJobID = Int32(AArgs[0], "JOB");
    job.DocumentName = Text(AArgs[1]);
    job.PrinterName = Text(AArgs[2]);
    job.Status = Text(AArgs[3]);
    job.Submitted = Text(AArgs[4]);
    job.Price = Text(AArgs[5]);
    job.PaperItems = Text(AArgs[6]);
    // Options start after the seven positional arguments. MaxArgs 11 allows both option pairs once
    // each.
    ForEachOption(AArgs, 7, [&](const std::string& AOption, const std::string& AValue) {
        if (AOption == "--cost-center") {
            job.CostCenterID = Int32(AValue, "--cost-center");
        } else if (AOption == "--preview") {
            job.Preview = ReadFile(AValue);
            if (!IsPreviewPicture(job.Preview))
                throw ESimRequestError("the file " + Shown(AValue) +
                                       " is neither a BMP nor a PNG picture");
            // The preview's byte count comes in front of it.
            if (job.Preview.size() > static_cast<std::size_t>(MaxReceivedPayloadSize) - 4)
                throw ESimRequestError("the file " + Shown(AValue) +
                                       " is larger than a client takes as a preview");
        } else {
            throw ESimRequestError("unknown option " + Shown(AOption));
        }
    });
    // The job, preview bytes included, is copied into the function, so the request does not depend
    // on this frame.
    return Edit([job](TSimAccount& AAccount) { AAccount.AddJob(job); });
}

TSimRequest ParseCostCenter(const TArguments& AArgs)
{
    const std::int32_t id = Int32(AArgs[0], "ID");
    std::u16string name = Text(AArgs[1]);
    // This is the same 15-code-unit limit as in the cost center list.
    if (name.size() > 15)
        throw ESimRequestError("NAME " + Shown(AArgs[1]) + " is longer than 15 characters");
    return Edit([id, name](TSimAccount& AAccount) { AAccount.SetCostCenter(id, name); });
}

TSimRequest ParseAnswers(const TArguments& AArgs)
{
    TSimRequest request = Only(srkAnswers);
    if (AArgs[0] == "on")
        request.Answers = true;
    else if (AArgs[0] == "off")
        request.Answers = false;
    else
        throw ESimRequestError("answers takes on or off, not " + Shown(AArgs[0]));
    return request;
}

TSimRequest ParseSleep(const TArguments& AArgs)
{
    TSimRequest request = Only(srkSleep);
    request.Duration =
        std::chrono::milliseconds(Number<std::int64_t>(AArgs[0], "MS", 0, MaxWaitMs));
    return request;
}

// restart [DOWN-MS]: away for a moment (default 1 s); outage [SECONDS]: for longer (default
// two minutes).
TSimRequest ParseGoAway(const TArguments& AArgs, bool AOutage)
{
    TSimRequest request = Only(srkGoAway);
    // An outage is given in seconds from 0 to 86400 and defaults to 120. A restart is given in
    // milliseconds from 0 to 86400000 and defaults to 1000.
    if (AOutage)
        request.Duration = std::chrono::seconds(
            AArgs.empty() ? 120 : Number<std::int64_t>(AArgs[0], "SECONDS", 0, MaxWaitMs / 1000));
    else
        request.Duration = std::chrono::milliseconds(
            AArgs.empty() ? 1000 : Number<std::int64_t>(AArgs[0], "DOWN-MS", 0, MaxWaitMs));
    return request;
}

TSimRequest ParseWaitLogin(const TArguments& AArgs)
{
    TSimRequest request = Only(srkWaitLogin);
    // N runs from 1 to 1000000 and defaults to 1. Without a second argument, Duration is not set
    // here.
    request.Count = AArgs.empty() ? 1 : Number<std::uint32_t>(AArgs[0], "N", 1, 1000000);
    if (AArgs.size() > 1)
        request.Duration =
            std::chrono::milliseconds(Number<std::int64_t>(AArgs[1], "TIMEOUT-MS", 0, MaxWaitMs));
    return request;
}

// This is one row per command. MinArgs and MaxArgs count the arguments after the command's name,
// not @CLIENT. Parse receives only those arguments, already count-checked, so parsers index them
// without bounds checks. Only Targeted rows accept @CLIENT.
struct TCommandGrammar
{
    const char* Name;
    const char* Arguments;
    const char* Meaning;
    std::size_t MinArgs;
    std::size_t MaxArgs;
    // Takes @CLIENT.
    bool Targeted;
    TSimRequest (*Parse)(const TArguments& AArgs);
};

// Any marks a command with no upper bound on its argument count.
constexpr std::size_t Any = std::numeric_limits<std::size_t>::max();

// clang-format off
const TCommandGrammar Commands[] = {
    {"jobcode", "JOB DOCUMENT CODE PRICE PAGES", "print code (1011)", 5, 5, true,
     [](const TArguments& A) {
         // The arguments read JOB DOCUMENT CODE PRICE PAGES, but BuildJobCode takes the page count
         // before the price, hence A[4] before A[3].
         return Send(BuildJobCode(Int32(A[0], "JOB"), Text(A[1]), Text(A[2]), Int32(A[4], "PAGES"),
                                  Text(A[3])));
     }},
    {"userdetails", "JOB DOCUMENT", "credential request (1009)", 2, 2, true,
     [](const TArguments& A) { return Send(BuildUserDetailsRequired(Int32(A[0], "JOB"), Text(A[1]))); }},
    {"customize",
     "[--logo BMP-FILE] [--link-text TEXT] [--url URL] [--text TEXT]\n"
     "              [--always-show-details 0|1] [--show-balance 0|1]",
     "customization (1007); what is left out is sent empty or 0", 0, 12, true, ParseCustomize},
    {"popup", "TEXT", "simple popup (1001)", 1, 1, true,
     [](const TArguments& A) { return Send(BuildSimplePopup(Text(A[0]))); }},
    {"jobmessage", "JOB TYPE TEXT",
     "print job message with a popup type ordinal (1002): 0 inform, 1 accept,\n"
     "      2 accept or decline, 3 cost center", 3, 3, true,
     [](const TArguments& A) {
         return Send(BuildPrintJobMessageAction(Int32(A[0], "JOB"), Int32(A[1], "TYPE"), Text(A[2])));
     }},
    {"jobdetails", "JOB COSTCENTER DOCUMENT PRINTER STATUS SUBMITTED PRICE PAPER",
     "print job details (1003)", 8, 8, true,
     [](const TArguments& A) {
         return Send(BuildPrintJobDetails(Int32(A[0], "JOB"), Int32(A[1], "COSTCENTER"), Text(A[2]),
                                          Text(A[3]), Text(A[4]), Text(A[5]), Text(A[6]), Text(A[7])));
     }},
    {"costcenters", "[ID NAME]...", "cost center list, names of at most 15 characters (1004)", 0,
     Any, true, ParseCostCenters},
    {"detailsrequired", "JOB", "print job details required (1005)", 1, 1, true,
     [](const TArguments& A) { return Send(BuildPrintJobDetailsRequired(Int32(A[0], "JOB"))); }},
    {"joblist", "[JOB]...", "print job list (1006)", 0, Any, true, ParseJobList},
    {"preview", "FILE", "print job preview with the file's bytes (1008)", 1, 1, true,
     [](const TArguments& A) { return Send(BuildPreview(ReadFile(A[0]))); }},
    {"customerinfo", "CUSTOMER COSTCENTER PERSONAL-BALANCE BUDGET-BALANCE LANGUAGE",
     "customer info (1012)", 5, 5, true,
     [](const TArguments& A) {
         return Send(BuildCustomerInfo(Int32(A[0], "CUSTOMER"), Int32(A[1], "COSTCENTER"), Text(A[2]),
                                       Text(A[3]), Text(A[4])));
     }},
    {"account", "CUSTOMER DEFAULT-COSTCENTER PERSONAL-BALANCE BUDGET-BALANCE LANGUAGE",
     "the account's customer info, the answer to 12; starts the account, from which the\n"
     "      client's requests 12, 6, 3, 8, 4, 10 and 5 are answered from then on",
     5, 5, false, ParseAccount},
    {"addjob",
     "JOB DOCUMENT PRINTER STATUS SUBMITTED PRICE PAPER\n"
     "              [--cost-center ID] [--preview BMP-OR-PNG-FILE]",
     "a held job of the account; without --cost-center it is charged to the default cost\n"
     "      center, without --preview its preview is a picture drawn for it", 7, 11, false,
     ParseAddJob},
    {"addjobs", "N", "N held jobs with made-up details, numbered on from the highest job", 1, 1,
     false,
     [](const TArguments& A) {
         // N runs from 1 to MaxSimJobs and is parsed now, so a bad N fails before any change to
         // the account.
         const auto count = Number<std::size_t>(A[0], "N", 1, MaxSimJobs);
         return Edit([count](TSimAccount& AAccount) { AAccount.AddGeneratedJobs(count); });
     }},
    {"removejob", "JOB", "remove a job from the account", 1, 1, false,
     [](const TArguments& A) {
         const std::int32_t id = Int32(A[0], "JOB");
         return Edit([id](TSimAccount& AAccount) { AAccount.RemoveJob(id); });
     }},
    {"costcenter", "ID NAME",
     "add a cost center to the account, or rename it (at most 15 characters)", 2, 2, false,
     ParseCostCenter},
    {"answers", "on|off", "off: the client's requests go without answer (for time-outs)", 1, 1,
     false, ParseAnswers},
    {"raw", "CODE [HEADER-SIZE [HEX]]",
     "any command: its code, HeaderSize (default: the payload's length) and payload as hex digits",
     1, 3, true, ParseRaw},
    {"drop", "", "close the connection", 0, 0, true,
     [](const TArguments&) { return Only(srkDrop); }},
    {"list", "", "list the connected clients", 0, 0, false,
     [](const TArguments&) { return Only(srkList); }},
    {"sleep", "MS", "wait MS milliseconds", 1, 1, false, ParseSleep},
    {"wait-login", "[N [TIMEOUT-MS]]",
     "wait until N clients (default 1) are logged in, at most TIMEOUT-MS", 0, 2, false,
     ParseWaitLogin},
    {"restart", "[DOWN-MS]",
     "stop listening and drop every client, listen again after DOWN-MS (default 1000)", 0, 1,
     false, [](const TArguments& A) { return ParseGoAway(A, false); }},
    {"outage", "[SECONDS]",
     "stop listening and drop every client, listen again after SECONDS (default 120)", 0, 1,
     false, [](const TArguments& A) { return ParseGoAway(A, true); }},
    {"help", "", "print this list", 0, 0, false, [](const TArguments&) { return Only(srkHelp); }},
    {"quit", "", "end the simulator", 0, 0, false, [](const TArguments&) { return Only(srkQuit); }},
};
// clang-format on

std::string Usage(const TCommandGrammar& AGrammar)
{
    std::string usage = AGrammar.Name;
    // An empty Arguments string leaves only the name, without a trailing blank.
    if (*AGrammar.Arguments != '\0')
        usage += std::string(" ") + AGrammar.Arguments;
    return usage;
}

} // namespace

// Inside quotes, every character except a doubled quote is kept as is, backslashes included. For
// example, popup "say ""hi""" gives the tokens popup and say "hi", and "" gives one empty token.
std::vector<std::string> TokenizeSimRequest(std::string_view ALine)
{
    std::vector<std::string> tokens;
    std::size_t i = 0;
    while (true) {
        while (i < ALine.size() && IsBlank(ALine[i]))
            ++i;
        // An all-blank line, or the blanks after the last token, end the scan here.
        if (i == ALine.size())
            return tokens;
        std::string token;
        if (ALine[i] == '"') {
            ++i;
            while (true) {
                if (i == ALine.size())
                    throw ESimRequestError("a double quote is not closed");
                if (ALine[i] == '"') {
                    if (i + 1 < ALine.size() && ALine[i + 1] == '"') {
                        token += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                token += ALine[i++];
            }
            // A closing quote must be followed by a blank or the end of the line, so "a"b is
            // rejected instead of being joined into one token.
            if (i < ALine.size() && !IsBlank(ALine[i]))
                throw ESimRequestError("a closing double quote must be followed by a blank");
        } else {
            while (i < ALine.size() && !IsBlank(ALine[i])) {
                // A quote inside an unquoted token is rejected, so a typo cannot silently start or
                // end a quoted argument.
                if (ALine[i] == '"')
                    throw ESimRequestError("a double quote in the middle of " +
                                           Shown(std::string(token)) +
                                           "; quote the whole argument");
                token += ALine[i++];
            }
        }
        tokens.push_back(std::move(token));
    }
}

TSimRequest ParseSimRequest(std::string_view ALine)
{
    const auto first = std::find_if(ALine.begin(), ALine.end(), [](char c) { return !IsBlank(c); });
    // A blank line, or a line whose first non-blank character is #, gives a default request. Any
    // other line gives at least one token or an error, so tokens[0] below exists.
    if (first == ALine.end() || *first == '#')
        return {};
    TArguments tokens = TokenizeSimRequest(ALine);
    std::uint32_t client = 0;
    if (tokens[0].starts_with('@')) {
        // A client number runs from 1 up, and 0 stays the value meaning every logged-in client. A
        // bare "@" gives an empty number and fails.
        client = Number<std::uint32_t>(tokens[0].substr(1), "@CLIENT", 1,
                                       std::numeric_limits<std::uint32_t>::max());
        tokens.erase(tokens.begin());
        if (tokens.empty())
            throw ESimRequestError("@" + std::to_string(client) + " must be followed by a command");
    }
    const auto grammar =
        std::find_if(std::begin(Commands), std::end(Commands),
                     [&](const TCommandGrammar& AGrammar) { return tokens[0] == AGrammar.Name; });
    if (grammar == std::end(Commands))
        throw ESimRequestError("unknown command " + Shown(tokens[0]) + "; help lists the commands");
    if (client != 0 && !grammar->Targeted)
        throw ESimRequestError(std::string(grammar->Name) + " does not take a client number");
    const TArguments args(tokens.begin() + 1, tokens.end());
    // The count is checked before Parse, which is what lets each parser index its arguments
    // directly.
    if (args.size() < grammar->MinArgs || args.size() > grammar->MaxArgs)
        throw ESimRequestError(std::string(grammar->Name) +
                               ": wrong number of arguments; usage: " + Usage(*grammar));
    // Errors from parsing and from packet building are both rethrown with the command's name in
    // front, as in "jobcode: JOB must be ...".
    try {
        TSimRequest request = grammar->Parse(args);
        request.Client = client;
        return request;
    } catch (const ESimRequestError& e) {
        throw ESimRequestError(std::string(grammar->Name) + ": " + e.what());
    } catch (const ESimProtocolError& e) {
        throw ESimRequestError(std::string(grammar->Name) + ": " + e.what());
    }
}

std::string SimRequestGrammar()
{
    std::string text =
        "Requests, one per line, on standard input or in a script:\n"
        "  [@CLIENT] COMMAND ARGUMENT...\n"
        "@CLIENT sends a server command (or drop) to the client of that number only; without it\n"
        "it goes to every logged-in client. Arguments are separated by blanks; an argument with\n"
        "blanks goes in double quotes, inside which a backslash is an ordinary character and \"\"\n"
        "stands for one double quote. Empty lines and lines starting with # do nothing.\n"
        "\n";
    // Each row prints its usage and meaning in table order. Meanings and argument lists already
    // carry their own continuation indents after each embedded newline.
    for (const TCommandGrammar& grammar : Commands) {
        text += "  " + Usage(grammar) + "\n";
        text += "      " + std::string(grammar.Meaning) + "\n";
    }
    text += "\n"
            "Example:\n"
            "  jobcode 7 \"C:\\docs\\report.docx\" 123456 \"0.20 EUR\" 3\n"
            "  @2 userdetails 8 \"C:\\docs\\plan.pdf\"\n"
            "  customize --logo logo.bmp --link-text \"Our site\" --url https://example.org "
            "--text \"Custom text\" --always-show-details 0 --show-balance 0\n";
    return text;
}
