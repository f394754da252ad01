#pragma once

// The names the receive thread sends at login.

#include <string>

// The name of the user the process runs as (no domain part), at most 252 characters; empty when
// the system cannot tell.
std::u16string GetCurrentUserName();
// The computer's short name: the host name's first label, at most 15 characters; empty when the
// system cannot tell.
std::u16string GetLocalComputerName();
