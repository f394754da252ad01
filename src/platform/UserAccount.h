#pragma once

#include <string>

// The account the process runs as, from the user database (never from the environment, which the
// user may set to anything). Name and Home are empty when the database has no entry.
struct TUserAccount
{
    std::string Name;     // the login name, UTF-8
    std::string Home;     // the home folder from the database
    unsigned long Id = 0; // the effective user id
};

TUserAccount GetProcessUserAccount();

// The machine's host name as the system reports it (UTF-8, possibly with a domain part); empty
// when the system cannot tell.
std::string GetLocalHostName();
