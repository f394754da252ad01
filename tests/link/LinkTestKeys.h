#pragma once

// The pre-shared key, session keys and greeting that most link tests' clients and peers share.

#include "link/KarvexClientReceiveThread.h"
#include "link/KarvexClientTypes.h"

inline const TAESDataBlock PreSharedKey = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                           0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
inline const TAESDataBlock FirstSessionKey = {1, 2,  3,  4,  5,  6,  7,  8,
                                              9, 10, 11, 12, 13, 14, 15, 16};
inline const TAESDataBlock SecondSessionKey = {16, 15, 14, 13, 12, 11, 10, 9,
                                               8,  7,  6,  5,  4,  3,  2,  1};
inline const TKarvexGreeting Greeting = {'t', 'e', 's', 't', 'g', 'r', 'e', 't'};
