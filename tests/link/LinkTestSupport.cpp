/*
 * Shared helpers for the link tests. A global test environment owns one temporary data folder for
 * the process and frees the log manager when the run ends. Cost center and job lists are turned
 * into one-line event strings, which TEventRecorder collects under a lock and lets tests wait for.
 * TLogCapture brackets the log file between unique marker lines to return only what was logged in
 * between. THangingListener opens connections to its own listening socket until one times out.
 */
#include "LinkTestSupport.h"

#include "TempDataFolder.h"
#include "WaitUntil.h"
#include "log/KarvexLog.h"
#include "log/LogManager.h"
#include "platform/TcpClient.h"
#include "platform/TextConv.h"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <thread>

namespace {

// One data folder for the whole test process: the log manager is a process singleton that keeps
// the log folder it found at its first use.
class TLinkTestEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { FFolder = std::make_unique<TTempDataFolder>(); }
    // The log manager is freed before the folder is removed, so the folder it found at first use
    // outlives it.
    void TearDown() override
    {
        FreeLogManager();
        FFolder.reset();
    }

private:
    std::unique_ptr<TTempDataFolder> FFolder;
};

// Registers the environment during static initialization, before any test runs. Google Test takes
// ownership of the object.
[[maybe_unused]] ::testing::Environment* const GEnvironment =
    ::testing::AddGlobalTestEnvironment(new TLinkTestEnvironment);

std::atomic<int> GMarkerCount{0};

std::string NewMarker()
{
    // The process id and a counter make each marker unique. The search for a marker therefore
    // cannot match an older marker line in the same file.
    return "link test marker " + std::to_string(getpid()) + "-" + std::to_string(++GMarkerCount);
}

std::vector<std::string> SplitLines(const std::string& AText)
{
    std::vector<std::string> lines;
    std::istringstream in(AText);
    for (std::string line; std::getline(in, line);) {
        // Drops the carriage return of CRLF line ends so that ends_with compares against the
        // marker itself.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

} // namespace

std::string U8(const std::u16string& AText)
{
    return Utf16ToUtf8(AText);
}

std::string CostCentersEvent(const TKarvexClientCostCenters& ACostCenters)
{
    std::string event = "costcenters";
    for (const auto& costCenter : ACostCenters) {
        // The short name as sent: the code units up to the first NUL.
        const std::u16string name(costCenter.ShortName.begin(), costCenter.ShortName.end());
        event += " " + std::to_string(costCenter.CostCenterID) + ":" +
                 U8(name.substr(0, name.find(u'\0')));
    }
    return event;
}

std::string JobListEvent(const TKarvexClientJobIDList& AIDs)
{
    std::string event = "joblist";
    for (const auto id : AIDs)
        event += " " + std::to_string(id);
    return event;
}

void TEventRecorder::Add(const std::string& AEvent)
{
    {
        std::lock_guard lock(FLock);
        FEvents.push_back(AEvent);
    }
    // Notifies after the lock is released, so woken waiters do not block at once on it.
    FChanged.notify_all();
}

std::vector<std::string> TEventRecorder::Events() const
{
    std::lock_guard lock(FLock);
    return FEvents;
}

std::size_t TEventRecorder::Count(const std::string& AEvent) const
{
    std::lock_guard lock(FLock);
    return static_cast<std::size_t>(std::count(FEvents.begin(), FEvents.end(), AEvent));
}

bool WaitForCondition(const std::function<bool()>& ACondition, std::chrono::milliseconds AWait)
{
    return WaitUntil(ACondition, AWait);
}

bool TEventRecorder::WaitFor(const std::string& AEvent, std::size_t ACount,
                             std::chrono::milliseconds AWait) const
{
    std::unique_lock lock(FLock);
    // The wait is stretched by TestWaitScale. The predicate counts every matching event, including
    // those recorded before the call, and a timeout returns false.
    return FChanged.wait_for(lock, AWait * TestWaitScale(), [&] {
        return static_cast<std::size_t>(std::count(FEvents.begin(), FEvents.end(), AEvent)) >=
               ACount;
    });
}

TLogCapture::TLogCapture() : FStartMarker(NewMarker())
{
    // The captures count lines, floods included: nothing may be folded.
    TLogRepeatLimits everyLine;
    everyLine.LinesPerKind = 0;
    LogManager().SetRepeatLimits(everyLine);
    // The start marker is logged last, so only lines logged after construction fall between it and
    // the end marker.
    LogMessage(Utf8ToUtf16(FStartMarker));
}

std::vector<std::string> TLogCapture::Lines()
{
    // Each call logs a fresh end marker. It then rereads the whole file every 50 ms until that
    // marker appears, or fails after a scaled 10 seconds.
    const std::string endMarker = NewMarker();
    LogMessage(Utf8ToUtf16(endMarker));
    const std::string fileName = Utf16ToUtf8(LogManager().LogFileName());
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10) * TestWaitScale();
    std::vector<std::string> lines;
    bool started = false;
    while (std::chrono::steady_clock::now() < deadline) {
        lines.clear();
        started = false;
        for (const auto& line : SplitLines(ReadFileBytes(fileName))) {
            if (line.ends_with(FStartMarker)) {
                // Collection restarts at the start marker, so only the lines after the last start
                // marker are returned.
                started = true;
                lines.clear();
            } else if (line.ends_with(endMarker)) {
                if (!started)
                    ADD_FAILURE() << "the start marker never reached the log file";
                return lines;
            } else if (started) {
                lines.push_back(line);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the log writer did not write " << endMarker << " to " << fileName;
    return {};
}

std::vector<std::string> TLogCapture::LinesWith(const std::string& AText)
{
    std::vector<std::string> result;
    for (const auto& line : Lines())
        if (line.find(AText) != std::string::npos)
            result.push_back(line);
    return result;
}

// A backlog of 0 lets the system take in as few waiting connections as it may.
THangingListener::THangingListener() : FSocket(TTestSocket::Listen(TTestFamily::IPv4, 0)) {}

// Clearing in the body closes the filler connections before any member, including the listening
// socket, is destroyed.
THangingListener::~THangingListener()
{
    FFillers.clear();
}

// Connects up to eight clients with a 200 ms timeout and keeps each in FFillers so its connection
// stays open. The first timed-out connect shows the backlog is full and returns true. An invalid
// socket, or eight successful connects, returns false.
bool THangingListener::FillBacklog()
{
    if (!FSocket.Valid())
        return false;
    for (int attempt = 0; attempt < 8; ++attempt) {
        FFillers.push_back(std::make_unique<TTcpClient>());
        TTcpClient& client = *FFillers.back();
        client.SetHost(u"127.0.0.1");
        client.SetPort(FSocket.Port());
        client.SetConnectTimeout(std::chrono::milliseconds(200));
        try {
            client.Connect();
        } catch (const ETcpConnectTimeout&) {
            return true;
        }
    }
    return false;
}
