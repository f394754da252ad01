#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Overwrites memory that held a secret, in a way the compiler does not drop.
void WipeMemory(void* AData, std::size_t ASize);

// A password or key held in memory. Its bytes are overwritten when it is destroyed, reassigned,
// cleared or moved from, so a secret lives only as long as the object that owns it. There is no
// mutable access to a growable buffer: a change goes through Assign, so no reallocation can leave
// an unwiped copy behind. A fixed-size block (a key) cannot move, so it may be written in place
// (Mutable), and clearing leaves it all zero. Copies are explicit (Copy) and each wipes itself in
// turn.
template <typename TContainer>
class TSecret
{
public:
    using value_type = typename TContainer::value_type;
    // A string or vector, unlike a fixed-size array.
    static constexpr bool Growable = requires(TContainer & AValue) { AValue.clear(); };

    TSecret() = default;
    explicit TSecret(TContainer AValue) noexcept : FValue(std::move(AValue)) {}
    TSecret(const value_type* AData, std::size_t ASize) : FValue(AData, AData + ASize) {}
    TSecret(TSecret&& AOther) noexcept : FValue(std::move(AOther.FValue)) { AOther.Clear(); }
    TSecret& operator=(TSecret&& AOther) noexcept
    {
        if (this != &AOther) {
            Clear();
            FValue = std::move(AOther.FValue);
            AOther.Clear();
        }
        return *this;
    }
    TSecret(const TSecret&) = delete;
    TSecret& operator=(const TSecret&) = delete;
    ~TSecret() { Clear(); }

    [[nodiscard]] TSecret Copy() const { return TSecret(FValue); }

    void Assign(TContainer AValue) noexcept
    {
        Clear();
        if constexpr (Growable) {
            FValue = std::move(AValue);
        } else {
            // A block cannot be moved, only copied: the argument's copy goes too.
            FValue = AValue;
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
            WipeMemory(FValue.data(), FValue.size() * sizeof(value_type));
        }
    }

    [[nodiscard]] TContainer& Mutable() noexcept requires(!Growable) { return FValue; }

    [[nodiscard]] const TContainer& Value() const noexcept { return FValue; }
    [[nodiscard]] const value_type* data() const noexcept { return FValue.data(); }
    [[nodiscard]] std::size_t size() const noexcept { return FValue.size(); }
    [[nodiscard]] bool empty() const noexcept { return FValue.empty(); }
    [[nodiscard]] std::span<const value_type> Span() const noexcept { return FValue; }

    friend bool operator==(const TSecret& ALeft, const TSecret& ARight) noexcept
    {
        return ALeft.FValue == ARight.FValue;
    }

private:
    TContainer FValue;
};

// A password as the client handles it: UTF-16 text.
using TSecretText = TSecret<std::u16string>;
// A key or a password's bytes.
using TSecretBytes = TSecret<std::vector<std::uint8_t>>;
