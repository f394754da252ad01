/*
 * Runs many action managers side by side and turns their connection callbacks into counters and
 * timestamped event lists guarded by one mutex. A condition variable wakes the Wait methods
 * whenever a count changes. The constructor builds and wires each manager, Start then starts them
 * in order, and the destructor tears them down before the state their callbacks write.
 * FleetTimeline and FormatFleetTimeline work afterwards on a copy of the login list: they bucket
 * logins by their offset from a chosen moment and print one line per bucket.
 */
#include "KarvexFleet.h"

#include "platform/TextConv.h"

#include <algorithm>
#include <cstdio>
#include <thread>

// FUp starts with one false entry per client, so Record can index it by the client number each
// callback captures.
TKarvexFleet::TKarvexFleet(const TFleetSettings& ASettings)
    : FUp(ASettings.Clients, false), FStartSpacing(ASettings.StartSpacing)
{
    FClients.reserve(ASettings.Clients);
    for (std::size_t i = 0; i < ASettings.Clients; ++i) {
        TPrintJobActionManagerOptions options = ASettings.Options;
        // Client i is named from i + 1, so with the default prefix client 0 logs in as fleet1.
        const std::u16string name = Utf8ToUtf16(ASettings.UserPrefix + std::to_string(i + 1));
        options.Link.UserName = name;
        // A computer name has at most 15 characters.
        options.Link.ComputerName = name.substr(0, 15);
        if (ASettings.Seed)
            options.Link.Reconnect.Seed = *ASettings.Seed + static_cast<std::uint32_t>(i);
        auto manager = std::make_unique<TPrintJobActionManager>(options);
        manager->OnConnectionEstablished = [this, i] { Record(i, true); };
        manager->OnConnectionRestored = [this, i] { Record(i, true); };
        manager->OnConnectionLost = [this, i] { Record(i, false); };
        manager->OnCustomerInfo = [this](const TKarvexCustomerInfo&) {
            {
                std::lock_guard lock(FLock);
                ++FAnswers;
            }
            FChanged.notify_all();
        };
        FClients.push_back(std::move(manager));
    }
}

// The explicit clear matters: FClients is declared before the mutex, the condition variable and
// the vectors, so it would otherwise be destroyed last, after the state its callbacks write.
TKarvexFleet::~TKarvexFleet()
{
    // Every client's threads stop before any recorder goes.
    FClients.clear();
}

void TKarvexFleet::Start()
{
    for (const auto& client : FClients) {
        client->Start();
        // A zero or negative spacing starts the clients back to back; otherwise the pause follows
        // every start, including the last one.
        if (FStartSpacing.count() > 0)
            std::this_thread::sleep_for(FStartSpacing);
    }
}

void TKarvexFleet::Record(std::size_t AClient, bool AUp)
{
    const auto now = TFleetClock::now();
    {
        std::lock_guard lock(FLock);
        // FUp filters repeats. A loss reported twice, or an establish followed by a restore, moves
        // FConnected only once, while every report still goes into the log below.
        if (FUp[AClient] != AUp) {
            FUp[AClient] = AUp;
            if (AUp)
                ++FConnected;
            else
                --FConnected;
        }
        (AUp ? FLogins : FLosses).push_back({AClient, now});
    }
    // Notifying after the lock is released lets woken waiters take FLock at once.
    FChanged.notify_all();
}

std::size_t TKarvexFleet::Connected() const
{
    std::lock_guard lock(FLock);
    return FConnected;
}

bool TKarvexFleet::WaitForConnected(std::size_t ACount, std::chrono::milliseconds AWait) const
{
    std::unique_lock lock(FLock);
    // The predicate is checked before any wait, so a count already reached returns true at once;
    // on timeout, wait_for returns the predicate's final value.
    return FChanged.wait_for(lock, AWait, [&] { return FConnected >= ACount; });
}

bool TKarvexFleet::WaitForFewerConnected(std::size_t ACount, std::chrono::milliseconds AWait) const
{
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, AWait, [&] { return FConnected < ACount; });
}

bool TKarvexFleet::WaitForAnswers(std::size_t ACount, std::chrono::milliseconds AWait) const
{
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, AWait, [&] { return FAnswers >= ACount; });
}

std::vector<TFleetEvent> TKarvexFleet::Logins() const
{
    std::lock_guard lock(FLock);
    // This returns a copy, so a caller can read it while clients keep recording.
    return FLogins;
}

std::vector<TFleetEvent> TKarvexFleet::Losses() const
{
    std::lock_guard lock(FLock);
    return FLosses;
}

TFleetTimeline FleetTimeline(const std::vector<TFleetEvent>& ALogins, TFleetClock::time_point AFrom,
                             std::chrono::milliseconds ABucket)
{
    TFleetTimeline timeline;
    timeline.Bucket = ABucket;
    std::vector<TFleetClock::duration> offsets;
    for (const TFleetEvent& login : ALogins)
        if (login.At >= AFrom)
            offsets.push_back(login.At - AFrom);
    std::sort(offsets.begin(), offsets.end());
    timeline.Total = offsets.size();
    for (const auto offset : offsets) {
        // Durations are divided as integers, so an offset of 250 ms in 100 ms buckets lands in
        // bucket 2. Counts grows only up to the last used bucket, so it never ends in empty
        // buckets.
        const auto index = static_cast<std::size_t>(offset / ABucket);
        if (timeline.Counts.size() <= index)
            timeline.Counts.resize(index + 1, 0);
        ++timeline.Counts[index];
    }
    if (!offsets.empty())
        timeline.Last = std::chrono::ceil<std::chrono::milliseconds>(offsets.back());
    for (const std::size_t count : timeline.Counts)
        timeline.MaxBucket = std::max(timeline.MaxBucket, count);
    // Two indices walk the sorted offsets. For each start, last moves past every offset less than
    // one bucket later, so last - first counts the logins in [offset, offset + bucket). With 100
    // ms buckets and logins at 80, 90, 110 and 120 ms, Counts is {2, 2} and MaxBucket is 2, but
    // the window from 80 ms holds all four, so MaxSliding is 4.
    for (std::size_t first = 0, last = 0; first < offsets.size(); ++first) {
        while (last < offsets.size() && offsets[last] < offsets[first] + ABucket)
            ++last;
        timeline.MaxSliding = std::max(timeline.MaxSliding, last - first);
    }
    return timeline;
}

std::string FormatFleetTimeline(const TFleetTimeline& ATimeline, std::size_t AFleet)
{
    std::string text;
    char line[160];
    const double bucketSeconds = static_cast<double>(ATimeline.Bucket.count()) / 1000.0;
    for (std::size_t i = 0; i < ATimeline.Counts.size(); ++i) {
        const std::size_t count = ATimeline.Counts[i];
        const double share =
            AFleet == 0 ? 0.0 : 100.0 * static_cast<double>(count) / static_cast<double>(AFleet);
        // Each line holds the bucket start, count, share and bar. Bucket 3 of 100 ms with 5 of 100
        // clients prints 0.3 s, 5 and 5.0 %, then five marks.
        std::snprintf(line, sizeof(line), "  %7.1f s %5zu %5.1f %% ",
                      static_cast<double>(i) * bucketSeconds, count, share);
        text += line;
        // The bar stops at 60 marks however full the bucket is.
        text += std::string(std::min<std::size_t>(count, 60), '#');
        text += '\n';
    }
    return text;
}
