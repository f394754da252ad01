#pragma once

// A fleet of client cores in one process: N action managers, each with its own server link and
// its own user name, no window. It records when each client logs in and loses its session, so
// that the arrival of a fleet at a server that restarted or came back can be measured.
//
// The managers read the client settings (server address, pre-shared key, greeting, reconnect
// window) from the machine file of the data folder, as the program does; the fleet tool makes
// that folder.

#include "actions/PrintJobActionManager.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct TFleetSettings
{
    std::size_t Clients = 100;
    // Client i logs in as this prefix followed by i (from 1), from a computer of the same name.
    std::string UserPrefix = "fleet";
    // The managers' link waits and queues; the reconnect window comes from the machine file.
    TPrintJobActionManagerOptions Options;
    // Client i draws its waits from a generator seeded with Seed + i; none: seeded by the system.
    std::optional<std::uint32_t> Seed;
    // The pause between the starts of two clients, so that the first logins do not all come at
    // once (they are not what the fleet measures).
    std::chrono::milliseconds StartSpacing{2};
};

using TFleetClock = std::chrono::steady_clock;

struct TFleetEvent
{
    std::size_t Client = 0;
    TFleetClock::time_point At;
};

class TKarvexFleet
{
public:
    // Makes the clients; nothing connects yet. Throws what the settings throw.
    explicit TKarvexFleet(const TFleetSettings& ASettings);
    // Stops every client.
    ~TKarvexFleet();
    TKarvexFleet(const TKarvexFleet&) = delete;
    TKarvexFleet& operator=(const TKarvexFleet&) = delete;

    // Starts the clients' links one after the other.
    void Start();
    std::size_t Size() const { return FClients.size(); }
    // Clients whose session is up now.
    std::size_t Connected() const;
    // True once at least ACount clients are up; false when AWait runs out first.
    bool WaitForConnected(std::size_t ACount, std::chrono::milliseconds AWait) const;
    // True once fewer than ACount clients are up; false when AWait runs out first.
    bool WaitForFewerConnected(std::size_t ACount, std::chrono::milliseconds AWait) const;
    // True once the server has sent ACount customer infos (the answer to the request every login
    // makes) in all; false when AWait runs out first.
    bool WaitForAnswers(std::size_t ACount, std::chrono::milliseconds AWait) const;
    // Every login (first and later) and every loss so far, in the order they came.
    std::vector<TFleetEvent> Logins() const;
    std::vector<TFleetEvent> Losses() const;

    // Threads each client runs: the link's receive, send, consumer and keep-alive threads and
    // the action manager's reaction handler.
    static constexpr std::size_t ThreadsPerClient = 5;

private:
    void Record(std::size_t AClient, bool AUp);

    std::vector<std::unique_ptr<TPrintJobActionManager>> FClients;
    mutable std::mutex FLock;
    mutable std::condition_variable FChanged;
    std::vector<bool> FUp;
    std::size_t FConnected = 0;
    std::size_t FAnswers = 0;
    std::vector<TFleetEvent> FLogins;
    std::vector<TFleetEvent> FLosses;
    std::chrono::milliseconds FStartSpacing;
};

// Logins counted per bucket of ABucket from AFrom on (logins before AFrom are left out).
struct TFleetTimeline
{
    std::chrono::milliseconds Bucket{100};
    std::vector<std::size_t> Counts;
    std::size_t Total = 0;
    // The fullest bucket, and the fullest window of one bucket's length wherever it starts.
    std::size_t MaxBucket = 0;
    std::size_t MaxSliding = 0;
    // From AFrom to the last login counted.
    std::chrono::milliseconds Last{0};
};

TFleetTimeline FleetTimeline(const std::vector<TFleetEvent>& ALogins, TFleetClock::time_point AFrom,
                             std::chrono::milliseconds ABucket);

// The timeline as text: one line per bucket with its start (seconds), its count, its share of
// AFleet and a bar; empty buckets at the end are left out.
std::string FormatFleetTimeline(const TFleetTimeline& ATimeline, std::size_t AFleet);
