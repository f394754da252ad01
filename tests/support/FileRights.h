#pragma once

// Who may use a file, and which file a name stands for, as tests check them on both systems.

#include <cstdint>
#include <filesystem>
#include <string>

// Only the file's owner may use it: on POSIX exactly AMode (0600 for a file, 0700 for a folder);
// on Windows a protected access list with the user and the system alone (AMode is not looked at).
bool IsOwnerOnly(const std::filesystem::path& APath, unsigned AMode = 0600);

// The identity of the file a name stands for (device and inode, or volume and file index): it
// changes when the file is replaced by another one, not when it is written in place.
std::uint64_t FileIdentity(const std::filesystem::path& APath);

#ifdef _WIN32
// The access list of a file in its string form, e.g. "D:P(A;;FA;;;S-1-5-21-...)(A;;FA;;;SY)".
std::string DaclText(const std::filesystem::path& APath);
// Two entries, nothing inherited, nothing denied: full access for the user's SID and the system's.
bool IsOwnerOnlyDacl(const std::string& ADacl);
#else
// The permission bits of a file.
unsigned FileMode(const std::filesystem::path& APath);
#endif
