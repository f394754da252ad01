#pragma once

// Helpers of the link tests: a recorder for events raised on worker threads, and a capture of
// the lines the link writes to the log file.

#include "TestSocket.h"
#include "link/KarvexClientCommands.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// How the log names a refused connection: with the system's code for it.
inline const std::string RefusedSocketError =
    "Socket error # " + std::to_string(ConnectionRefused) + ": ";

// An event's text as UTF-8, for the events the tests record.
std::string U8(const std::u16string& AText);
// How the tests record a cost center list ("costcenters 1:Sales 2:Marketing") and a job list
// ("joblist 3 4").
std::string CostCentersEvent(const TKarvexClientCostCenters& ACostCenters);
std::string JobListEvent(const TKarvexClientJobIDList& AIDs);

// True once ACondition holds; false when AWait (times the run's TestWaitScale) runs out first.
bool WaitForCondition(const std::function<bool()>& ACondition,
                      std::chrono::milliseconds AWait = std::chrono::seconds(5));

class TEventRecorder
{
public:
    void Add(const std::string& AEvent);
    std::vector<std::string> Events() const;
    std::size_t Count(const std::string& AEvent) const;
    // True once AEvent has been recorded ACount times; false when AWait (times the run's
    // TestWaitScale) runs out first.
    bool WaitFor(const std::string& AEvent, std::size_t ACount = 1,
                 std::chrono::milliseconds AWait = std::chrono::seconds(5)) const;

private:
    mutable std::mutex FLock;
    mutable std::condition_variable FChanged;
    std::vector<std::string> FEvents;
};

// The log lines (UTF-8, without line end) queued between the construction and Lines(). Works by
// logging a marker line at both ends and waiting until the writer has put the second one into
// the log file, so every line queued before it is there too.
class TLogCapture
{
public:
    TLogCapture();
    std::vector<std::string> Lines();
    // The lines that contain AText.
    std::vector<std::string> LinesWith(const std::string& AText);

private:
    std::string FStartMarker;
};

class TTcpClient;

// A loopback listener that never accepts, with the smallest backlog. Once that backlog is full
// the kernel drops further handshakes, so a connect to it hangs until the connect time-out.
class THangingListener
{
public:
    THangingListener();
    ~THangingListener();
    THangingListener(const THangingListener&) = delete;
    THangingListener& operator=(const THangingListener&) = delete;

    std::uint16_t Port() const { return FSocket.Port(); }
    // Connects until one attempt times out; false when this network stack never lets a loopback
    // connect hang.
    bool FillBacklog();

private:
    TTestSocket FSocket;
    std::vector<std::unique_ptr<TTcpClient>> FFillers;
};
