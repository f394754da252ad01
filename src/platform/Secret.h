#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// Overwrites memory that held a secret, in a way the compiler does not drop.
void WipeMemory(void* AData, std::size_t ASize);

// Zeroed memory for a secret of a fixed size (a key), on pages of their own that are left out of
// core dumps and kept out of swap where the system allows (ProcessHardening.h). Throws
// std::bad_alloc when there is none. FreeSecretMemory wipes it before it is used again.
void* AllocateSecretMemory(std::size_t ASize);
void FreeSecretMemory(void* AData, std::size_t ASize) noexcept;

// One block of a fixed size in secret memory, owned; all zero when made.
template <typename TBlock>
class TSecretBlock
{
public:
    TSecretBlock() : FData(new (AllocateSecretMemory(sizeof(TBlock))) TBlock{}) {}
    ~TSecretBlock() { FreeSecretMemory(FData, sizeof(TBlock)); }
    TSecretBlock(const TSecretBlock&) = delete;
    TSecretBlock& operator=(const TSecretBlock&) = delete;

    TBlock& Get() noexcept { return *FData; }
    const TBlock& Get() const noexcept { return *FData; }

private:
    TBlock* FData;
};

// A password or key held in memory. Its bytes are overwritten when it is destroyed, reassigned,
// cleared or moved from, so a secret lives only as long as the object that owns it. There is no
// mutable access to a growable buffer: a change goes through Assign, so no reallocation can leave
// an unwiped copy behind. A fixed-size block (a key) cannot move, so it may be written in place
// (Mutable), and clearing leaves it all zero. Copies are explicit (Copy) and each wipes itself in
// turn. A fixed-size block lives in secret memory (AllocateSecretMemory), out of core dumps.
template <typename TContainer>
class TSecret
{
public:
    using value_type = typename TContainer::value_type;
    // A string or vector, unlike a fixed-size array.
    static constexpr bool Growable = requires(TContainer & AValue) { AValue.clear(); };

    TSecret() = default;
    explicit TSecret(TContainer AValue) noexcept { Assign(std::move(AValue)); }
    TSecret(const value_type* AData, std::size_t ASize) : FValue(AData, AData + ASize) {}
    TSecret(TSecret&& AOther) noexcept
    {
        if constexpr (Growable)
            FValue = std::move(AOther.FValue);
        else
            Ref() = AOther.Ref();
        AOther.Clear();
    }
    TSecret& operator=(TSecret&& AOther) noexcept
    {
        if (this != &AOther) {
            Clear();
            if constexpr (Growable)
                FValue = std::move(AOther.FValue);
            else
                Ref() = AOther.Ref();
            AOther.Clear();
        }
        return *this;
    }
    TSecret(const TSecret&) = delete;
    TSecret& operator=(const TSecret&) = delete;
    ~TSecret() { Clear(); }

    [[nodiscard]] TSecret Copy() const { return TSecret(Ref()); }

    void Assign(TContainer AValue) noexcept
    {
        Clear();
        if constexpr (Growable) {
            FValue = std::move(AValue);
        } else {
            // A block cannot be moved, only copied: the argument's copy goes too.
            Ref() = AValue;
            WipeMemory(AValue.data(), AValue.size() * sizeof(value_type));
        }
    }

    // Overwrites the whole buffer (also what lies beyond the current size) and empties it; a
    // fixed-size block is zeroed.
    void Clear() noexcept
    {
        if constexpr (Growable) {
            FValue.resize(FValue.capacity());
            WipeMemory(FValue.data(), FValue.size() * sizeof(value_type));
            FValue.clear();
        } else {
            WipeMemory(Ref().data(), Ref().size() * sizeof(value_type));
        }
    }

    [[nodiscard]] TContainer& Mutable() noexcept requires(!Growable) { return Ref(); }

    [[nodiscard]] const TContainer& Value() const noexcept { return Ref(); }
    [[nodiscard]] const value_type* data() const noexcept { return Ref().data(); }
    [[nodiscard]] std::size_t size() const noexcept { return Ref().size(); }
    [[nodiscard]] bool empty() const noexcept { return Ref().empty(); }
    [[nodiscard]] std::span<const value_type> Span() const noexcept { return Ref(); }

    friend bool operator==(const TSecret& ALeft, const TSecret& ARight) noexcept
    {
        return ALeft.Ref() == ARight.Ref();
    }

private:
    TContainer& Ref() noexcept
    {
        if constexpr (Growable)
            return FValue;
        else
            return FValue.Get();
    }
    const TContainer& Ref() const noexcept
    {
        if constexpr (Growable)
            return FValue;
        else
            return FValue.Get();
    }

    std::conditional_t<Growable, TContainer, TSecretBlock<TContainer>> FValue;
};

// A password as the client handles it: UTF-16 text.
using TSecretText = TSecret<std::u16string>;
// A key or a password's bytes.
using TSecretBytes = TSecret<std::vector<std::uint8_t>>;
