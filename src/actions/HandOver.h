#pragma once

// Values that a link thread hands to the window's thread, without letting them pile up when the
// server sends faster than the window applies them. Of the values the window has not taken yet
// only the newest waits: a newer one replaces it (after an optional merge), so at most one value
// waits and one wake-up is on its way, however many come. The window's thread is woken once per
// value that finds nothing waiting, and takes whatever is newest when it gets there.
//
// Header only: the window (Qt) posts the wake-up; the rules here know no toolkit.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

// What became of a value handed over.
enum class THandOverResult
{
    hoWake,     // nothing waited: the caller wakes the receiver (once)
    hoReplaced, // an older value waited and was replaced; its wake-up is already on the way
    hoUnasked,  // nobody asked for one: dropped (TAskedHandOver only)
    hoQueued,   // others wait; their wake-up is already on the way
    hoFull      // as many as may wait already wait: one was dropped (see the class)
};

template <typename TValue>
class TNewestValueHandOver
{
public:
    // The newer value as it is, the older one dropped.
    struct TKeepNewer
    {
        void operator()(TValue&, TValue&&) const {}
    };

    // Any thread. AMerge(ANewer, AOlder) may take over parts of the value it replaces.
    template <typename TMerge = TKeepNewer>
    THandOverResult Put(TValue AValue, TMerge AMerge = {})
    {
        std::lock_guard hold(FLock);
        return PutLocked(std::move(AValue), AMerge);
    }

    // The receiver's thread: the newest value, if one waits.
    std::optional<TValue> Take()
    {
        std::lock_guard hold(FLock);
        return std::exchange(FWaiting, std::nullopt);
    }

    // Drops what waits.
    void Clear()
    {
        std::lock_guard hold(FLock);
        ClearLocked();
    }

    bool Waiting() const
    {
        std::lock_guard hold(FLock);
        return FWaiting.has_value();
    }
    // Values that were replaced before the receiver took them.
    std::uint64_t Replaced() const
    {
        std::lock_guard hold(FLock);
        return FReplaced;
    }

protected:
    template <typename TMerge>
    THandOverResult PutLocked(TValue AValue, TMerge& AMerge)
    {
        if (!FWaiting) {
            FWaiting.emplace(std::move(AValue));
            return THandOverResult::hoWake;
        }
        AMerge(AValue, std::move(*FWaiting));
        *FWaiting = std::move(AValue);
        ++FReplaced;
        return THandOverResult::hoReplaced;
    }
    void ClearLocked() { FWaiting.reset(); }

    mutable std::mutex FLock;

private:
    std::optional<TValue> FWaiting;
    std::uint64_t FReplaced = 0;
};

// Answers to the receiver's own requests: a value is taken only while a request is without an
// answer (each value answers one), otherwise dropped before it is copied anywhere. Answers that
// come together still coalesce to the newest.
template <typename TValue>
class TAskedHandOver : public TNewestValueHandOver<TValue>
{
public:
    // The receiver sent one more request.
    void Asked()
    {
        std::lock_guard hold(this->FLock);
        ++FAsked;
    }
    // The receiver waits for nothing any more (it was closed): later answers are dropped, and
    // what waits goes.
    void Forget()
    {
        std::lock_guard hold(this->FLock);
        FAsked = 0;
        this->ClearLocked();
    }
    std::uint64_t AskedWithoutAnswer() const
    {
        std::lock_guard hold(this->FLock);
        return FAsked;
    }

    // Any thread.
    THandOverResult Put(TValue AValue)
    {
        std::lock_guard hold(this->FLock);
        if (FAsked == 0)
            return THandOverResult::hoUnasked;
        --FAsked;
        typename TNewestValueHandOver<TValue>::TKeepNewer keep;
        return this->PutLocked(std::move(AValue), keep);
    }

private:
    std::uint64_t FAsked = 0;
};

// Values about different things (the details of different jobs) that the receiver takes all at
// once: per key only the newest waits, and at most AMaxWaiting keys wait; a value for another key
// beyond them is dropped. One wake-up is on its way while anything waits.
template <typename TKey, typename TValue>
class TNewestByKeyHandOver
{
public:
    explicit TNewestByKeyHandOver(std::size_t AMaxWaiting) : FMaxWaiting(AMaxWaiting) {}

    // Any thread.
    THandOverResult Put(const TKey& AKey, TValue AValue)
    {
        std::lock_guard hold(FLock);
        const auto same = std::find_if(FWaiting.begin(), FWaiting.end(),
                                       [&](const auto& AEntry) { return AEntry.first == AKey; });
        if (same != FWaiting.end()) {
            same->second = std::move(AValue);
            return THandOverResult::hoReplaced;
        }
        if (FWaiting.size() >= FMaxWaiting)
            return THandOverResult::hoFull;
        FWaiting.emplace_back(AKey, std::move(AValue));
        return FWaiting.size() == 1 ? THandOverResult::hoWake : THandOverResult::hoQueued;
    }

    // The receiver's thread: everything that waits, in the order the keys came.
    std::vector<TValue> TakeAll()
    {
        std::lock_guard hold(FLock);
        std::vector<TValue> values;
        values.reserve(FWaiting.size());
        for (auto& entry : FWaiting)
            values.push_back(std::move(entry.second));
        FWaiting.clear();
        return values;
    }

private:
    std::mutex FLock;
    const std::size_t FMaxWaiting;
    std::vector<std::pair<TKey, TValue>> FWaiting;
};

// Values that each stand on their own (messages to show one after the other), taken all at once:
// at most AMaxWaiting wait, and when they are that many the oldest gives way to the new one
// (hoFull). One wake-up is on its way while anything waits.
template <typename TValue>
class TQueueHandOver
{
public:
    explicit TQueueHandOver(std::size_t AMaxWaiting)
        : FMaxWaiting(std::max<std::size_t>(AMaxWaiting, 1))
    {
    }

    // Any thread.
    THandOverResult Put(TValue AValue)
    {
        std::lock_guard hold(FLock);
        const bool full = FWaiting.size() >= FMaxWaiting;
        if (full)
            FWaiting.pop_front();
        FWaiting.push_back(std::move(AValue));
        if (full)
            return THandOverResult::hoFull;
        return FWaiting.size() == 1 ? THandOverResult::hoWake : THandOverResult::hoQueued;
    }

    // The receiver's thread: everything that waits, oldest first.
    std::vector<TValue> TakeAll()
    {
        std::lock_guard hold(FLock);
        std::vector<TValue> values(std::make_move_iterator(FWaiting.begin()),
                                   std::make_move_iterator(FWaiting.end()));
        FWaiting.clear();
        return values;
    }

private:
    std::mutex FLock;
    const std::size_t FMaxWaiting;
    std::deque<TValue> FWaiting;
};
