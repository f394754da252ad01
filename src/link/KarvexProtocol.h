#pragma once

// Constants of the wire protocol that client and server share. Header-only, so that the settings
// can offer the greeting as the default of the machine file without depending on the link.

#include <array>
#include <cstdint>

// The TCP port of the back-office server.
inline constexpr std::uint16_t KarvexServerPort = 10049;

// The 8 bytes the client sends in clear when it connects and later proves with the session key.
// An installation may configure another value (machine file, section connection, key greeting).
inline constexpr std::array<std::uint8_t, 8> KarvexDefaultGreeting = {0x4B, 0x56, 0x58, 0x50,
                                                                      0x52, 0x56, 0x30, 0x31};
