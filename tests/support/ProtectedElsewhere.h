#pragma once

// Windows only: APlain protected for the current user as the system protects it, but under
// another key than the client's (other entropy, the nearest one account comes to another user's
// key). Empty when the system refused.

#include <cstdint>
#include <span>
#include <vector>

std::vector<std::uint8_t> ProtectUnderAnotherKey(std::span<const std::uint8_t> APlain);
