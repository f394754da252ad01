// The real karvex-sim-server program, driven through its standard streams.

#include "SimTestClient.h"
#include "TempDataFolder.h"
#include "link/KarvexWireCodec.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// The program with pipes on its three standard streams.
class TSimProcess
{
public:
    // Builds argv from args before forking, so the child only rewires its streams and calls execv.
    // argv points into args, which lives until the constructor returns.
    explicit TSimProcess(const std::vector<std::string>& AArgs)
    {
        // A program that ended early must fail a test, not kill it through its input pipe.
        std::signal(SIGPIPE, SIG_IGN);
        // O_CLOEXEC closes the child's copies of every pipe end at execv, but dup2 makes the
        // standard stream copies without that flag. Without it the child would hold the write end
        // of its own input and never see end of file.
        int input[2], output[2], errors[2];
        if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0 ||
            pipe2(errors, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        std::vector<std::string> args = {KARVEX_SIM_SERVER_PROGRAM};
        args.insert(args.end(), AArgs.begin(), AArgs.end());
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        FPid = fork();
        if (FPid == 0) {
            dup2(input[0], STDIN_FILENO);
            dup2(output[1], STDOUT_FILENO);
            dup2(errors[1], STDERR_FILENO);
            execv(argv[0], argv.data());
            // Reached only when execv fails. _exit leaves alone the stdio buffers and exit
            // handlers copied from the parent, and Wait then reports 127.
            _exit(127);
        }
        // Closing the child's ends in the parent lets a read on output or errors see end of file
        // once the program exits.
        close(input[0]);
        close(output[1]);
        close(errors[1]);
        FInput = input[1];
        FOutput.Handle = output[0];
        FErrors.Handle = errors[0];
    }

    // Closing input first lets a program started with --exit-at-eof end on its own. A program not
    // yet reaped through Wait is killed and reaped, so no zombie remains.
    ~TSimProcess()
    {
        CloseInput();
        if (FPid > 0 && !FStatus) {
            kill(FPid, SIGKILL);
            waitpid(FPid, nullptr, 0);
        }
        close(FOutput.Handle);
        close(FErrors.Handle);
    }

    void WriteLine(const std::string& ALine)
    {
        const std::string text = ALine + "\n";
        // With SIGPIPE ignored, writing to a program that has exited returns an error instead of
        // killing the test, and the assertion reports it.
        ASSERT_EQ(write(FInput, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // Can be called more than once, because -1 marks the handle as closed. Closing it gives the
    // program end of file on its standard input.
    void CloseInput()
    {
        if (FInput >= 0)
            close(FInput);
        FInput = -1;
    }

    void Signal(int ASignal) { kill(FPid, ASignal); }

    // The next line of standard output (standard error); none when it does not come in time.
    std::optional<std::string> OutputLine(std::chrono::milliseconds AWait = 5s)
    {
        return ReadLine(FOutput, AWait);
    }
    std::optional<std::string> ErrorLine(std::chrono::milliseconds AWait = 5s)
    {
        return ReadLine(FErrors, AWait);
    }
    // Output lines up to the first that contains AText, which it returns.
    std::optional<std::string> OutputLineWith(const std::string& AText)
    {
        // Every line read here, the match included, is kept in FSeen; lines read through
        // OutputLine directly are not. Each line gets its own five-second wait, so a silent
        // program takes five seconds to give up.
        while (auto line = OutputLine()) {
            FSeen.push_back(*line);
            if (line->find(AText) != std::string::npos)
                return line;
        }
        return std::nullopt;
    }
    const std::vector<std::string>& Seen() const { return FSeen; }

    // The exit status once the program has ended within AWait.
    std::optional<int> Wait(std::chrono::milliseconds AWait = 5s)
    {
        // Polls waitpid without blocking every 10 ms until the deadline. The status is kept in
        // FStatus, so later calls return it at once. A program killed by a signal reports 128 plus
        // the signal number, e.g. 137 for SIGKILL (9); nullopt means it is still running.
        const auto deadline = std::chrono::steady_clock::now() + AWait;
        while (!FStatus && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(FPid, &status, WNOHANG) == FPid)
                FStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            else
                std::this_thread::sleep_for(10ms);
        }
        return FStatus;
    }

private:
    // Pending holds bytes read past the last complete line, so a read that brings several lines
    // also serves later calls.
    struct TStream
    {
        int Handle = -1;
        std::string Pending;
    };

    // Returns a buffered line first; otherwise waits in poll for what is left of AWait and appends
    // up to 4096 bytes. A timeout, end of file or read error gives nullopt, and a last line
    // without a newline is never returned.
    static std::optional<std::string> ReadLine(TStream& AStream, std::chrono::milliseconds AWait)
    {
        const auto deadline = std::chrono::steady_clock::now() + AWait;
        while (true) {
            const std::size_t end = AStream.Pending.find('\n');
            if (end != std::string::npos) {
                std::string line = AStream.Pending.substr(0, end);
                AStream.Pending.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{AStream.Handle, POLLIN, 0};
            if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) != 1)
                return std::nullopt;
            char chunk[4096];
            const ssize_t got = read(AStream.Handle, chunk, sizeof(chunk));
            if (got <= 0)
                return std::nullopt;
            AStream.Pending.append(chunk, static_cast<std::size_t>(got));
        }
    }

    pid_t FPid = -1;
    int FInput = -1;
    TStream FOutput, FErrors;
    // Set once the program has been reaped; the destructor uses it to skip the kill.
    std::optional<int> FStatus;
    std::vector<std::string> FSeen;
};

std::uint16_t ListeningPort(TSimProcess& AProcess)
{
    const auto line = AProcess.OutputLine();
    const std::string prefix = "listening on 127.0.0.1:";
    if (!line || !line->starts_with(prefix)) {
        ADD_FAILURE() << "first line: " << line.value_or("(none)");
        return 0;
    }
    return static_cast<std::uint16_t>(std::stoi(line->substr(prefix.size())));
}

TEST(SimProgramTest, ClientLogsInReceivesAPrintCodeAndAnswersWhileBadLinesAreSkipped)
{
    TSimProcess sim({"--port", "0", "--pre-shared-key", SimTestKeyHex, "--exit-at-eof"});
    const std::uint16_t port = ListeningPort(sim);
    ASSERT_NE(port, 0);

    TSimTestClient client(port);
    client.LogIn(u"PC1", u"bob");
    ASSERT_TRUE(sim.OutputLineWith("client 1 login computer=\"PC1\" user=\"bob\""));

    // The line has the wrong number of arguments. It is reported on standard error with its source
    // and line number, and the console goes on to the next line.
    sim.WriteLine("jobcode 7 x");
    const auto error = sim.ErrorLine();
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "error: stdin:1: jobcode: wrong number of arguments; usage: jobcode JOB "
                      "DOCUMENT CODE PRICE PAGES");

    // The document name has 19 code units, so its length at offset 4 is 38. The texts follow the
    // 20-byte fixed part in the order document, code, price, while the price's length sits at 16,
    // after the page count at 12.
    sim.WriteLine(R"(jobcode 7 "C:\docs\report.docx" 123456 "0.20 EUR" 3)");
    const TSimPacket packet = client.ReceivePacket();
    ASSERT_EQ(packet.Header.Command, 1011u);
    ASSERT_EQ(packet.Header.HeaderSize, 20u);
    const auto& payload = packet.Payload;
    const std::int32_t document = ReadPayloadInteger(payload, 4);
    const std::int32_t code = ReadPayloadInteger(payload, 8);
    EXPECT_EQ(ReadPayloadInteger(payload, 0), 7);
    EXPECT_EQ(ReadPayloadText(payload, 20, document), u"C:\\docs\\report.docx");
    EXPECT_EQ(ReadPayloadText(payload, 20 + document, code), u"123456");
    EXPECT_EQ(ReadPayloadInteger(payload, 12), 3);
    EXPECT_EQ(ReadPayloadText(payload, 20 + document + code, ReadPayloadInteger(payload, 16)),
              u"0.20 EUR");
    EXPECT_TRUE(sim.OutputLineWith("client 1 sent 1011 JobCode"));

    // Command 9 with a 16-byte fixed part. The log line masks the tag password, and the loop at
    // the end checks that no line read through OutputLineWith shows it.
    client.SendCommand(9, 16, SetUserDetailsPayload(8, u"4711", u"secret", false));
    const auto answer = sim.OutputLineWith("received 9");
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "client 1 received 9 SetUserDetails job=8 tag-data=\"4711\" "
                       "tag-password=*** cancel=false");

    sim.WriteLine("list");
    EXPECT_TRUE(sim.OutputLineWith("client 1 127.0.0.1:"));

    // With --exit-at-eof, closing standard input ends the program with status 0 and closes the
    // client's connection.
    sim.CloseInput();
    EXPECT_EQ(sim.Wait(), 0);
    EXPECT_TRUE(sim.OutputLineWith("stopped"));
    EXPECT_TRUE(client.WaitForClose());
    for (const std::string& line : sim.Seen())
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST(SimProgramTest, ScriptWaitsForTheLoginAndSignalEndsTheProgram)
{
    TTempDataFolder folder;
    const auto machineFile = folder.Root() / "karvexclient.ini";
    // The key comes from a machine file instead of --pre-shared-key.
    WriteFileBytes(machineFile,
                   "[connection]\npre-shared key=" + std::string(SimTestKeyHex) + "\n");
    const auto script = folder.Root() / "script.txt";
    WriteFileBytes(script, "# a credential request, then the connection is dropped\n"
                           "wait-login\n"
                           "userdetails 8 \"C:\\docs\\plan.pdf\"\n"
                           "sleep 1\n"
                           "drop\n");
    // Standard input stays open: the program keeps serving after the script.
    TSimProcess sim(
        {"--port", "0", "--machine-file", machineFile.string(), "--script", script.string()});
    const std::uint16_t port = ListeningPort(sim);
    ASSERT_NE(port, 0);

    TSimTestClient client(port);
    client.LogIn();
    // The script's userdetails line arrives as command 1009: the job at 0, the text's byte length
    // at 4, the text at 8.
    const TSimPacket packet = client.ReceivePacket();
    EXPECT_EQ(packet.Header.Command, 1009u);
    EXPECT_EQ(ReadPayloadInteger(packet.Payload, 0), 8);
    EXPECT_EQ(ReadPayloadText(packet.Payload, 8, ReadPayloadInteger(packet.Payload, 4)),
              u"C:\\docs\\plan.pdf");
    EXPECT_TRUE(client.WaitForClose());
    EXPECT_TRUE(sim.OutputLineWith("client 1 dropped"));
    // Without --exit-at-eof and with standard input open, the program keeps running after its
    // script, so the short wait must find it still alive.
    EXPECT_FALSE(sim.Wait(100ms));

    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
    EXPECT_TRUE(sim.OutputLineWith("stopped"));
}

// Takes the next packet from the server as the answer, so nothing else may be pending for this
// client.
TKarvexServerCommand Answer(TSimTestClient& AClient, const TKarvexClientCommand& ARequest)
{
    AClient.SendPacket(ARequest.CommandHeader(), ARequest.Data());
    const TSimPacket packet = AClient.ReceivePacket();
    return DecodeServerCommand(packet.Header, packet.Payload).Command;
}

TEST(SimProgramTest, DemoAccountAnswersAndRequestLinesChangeIt)
{
    TSimProcess sim({"--port", "0", "--pre-shared-key", SimTestKeyHex, "--demo-account"});
    const std::uint16_t port = ListeningPort(sim);
    ASSERT_NE(port, 0);
    TSimTestClient client(port);
    client.LogIn();

    const auto info = std::get<TKarvexCustomerInfo>(Answer(client, EncodeGetCustomerInfo()));
    EXPECT_EQ(info.CustomerID, 4711);
    EXPECT_TRUE(sim.OutputLineWith("client 1 sent 1012 CustomerInfo size="));

    // The failing removejob is numbered stdin:1, and the lines after it are still carried out.
    sim.WriteLine("removejob 99");
    EXPECT_EQ(sim.ErrorLine(), "error: stdin:1: the account holds no job 99");
    sim.WriteLine("addjobs 2");
    sim.WriteLine("removejob 8");
    // The console carries out its lines in order: once list answers, the lines before it are done.
    sim.WriteLine("list");
    ASSERT_TRUE(sim.OutputLineWith("clients: 1"));
    // One job removed and two added leave five ids, expected in this order.
    EXPECT_EQ(std::get<TKarvexPrintJobList>(Answer(client, EncodeGetPrintJobList())).PrintJobIDs,
              (TKarvexClientJobIDList{7, 9, 10, 11, 12}));
    sim.WriteLine("quit");
    EXPECT_EQ(sim.Wait(), 0);
}

TEST(SimProgramTest, WithoutAnAccountOnlyTheCustomerInfoStartsOne)
{
    TSimProcess sim({"--port", "0", "--pre-shared-key", SimTestKeyHex, "--exit-at-eof"});
    ASSERT_NE(ListeningPort(sim), 0);
    // Cost centres need an account first, and the refusal names both ways to start one. After the
    // account line the same costcenter line is accepted, which the empty standard error at the end
    // confirms.
    sim.WriteLine("costcenter 1 Sales");
    EXPECT_EQ(sim.ErrorLine(),
              "error: stdin:1: there is no account yet: start one with account or --demo-account");
    sim.WriteLine("account 1 1 \"1.00 EUR\" \"\" en");
    sim.WriteLine("costcenter 1 Sales");
    sim.WriteLine("list");
    EXPECT_TRUE(sim.OutputLineWith("clients: 0"));
    sim.CloseInput();
    EXPECT_EQ(sim.Wait(), 0);
    // The program has exited and its pipe is closed, so this returns as soon as pending output is
    // drained. Any leftover error line would make it non-empty.
    EXPECT_FALSE(sim.ErrorLine(100ms));
}

TEST(SimProgramTest, QuitEndsAWaitAndHelpAndBadOptionsAnswerAtOnce)
{
    {
        TSimProcess sim({"--port", "0", "--pre-shared-key", SimTestKeyHex});
        ASSERT_NE(ListeningPort(sim), 0);
        // Something is written to standard error once the wait-login line is read; quit after it
        // must still end the program with status 0.
        sim.WriteLine("wait-login 1 20");
        EXPECT_TRUE(sim.ErrorLine());
        sim.WriteLine("quit");
        EXPECT_EQ(sim.Wait(), 0);
    }
    {
        TSimProcess sim({"--help"});
        // Wait comes before any reading, so the whole help text must fit in the pipe's buffer or
        // the program would block writing it.
        EXPECT_EQ(sim.Wait(), 0);
        EXPECT_TRUE(sim.OutputLineWith("--machine-file PATH"));
        EXPECT_TRUE(sim.OutputLineWith("jobcode JOB DOCUMENT CODE PRICE PAGES"));
    }
    {
        TSimProcess sim({"--port", "0"});
        // Without a pre-shared key the program refuses to start, exits with status 2 and explains
        // on standard error.
        EXPECT_EQ(sim.Wait(), 2);
        const auto error = sim.ErrorLine();
        ASSERT_TRUE(error);
        EXPECT_NE(error->find("no pre-shared key"), std::string::npos) << *error;
    }
}

} // namespace
