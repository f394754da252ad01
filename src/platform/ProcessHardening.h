#pragma once

// Keeps the client's secrets (keys, passwords) out of reach of other processes of the same user
// and out of core dumps, as password managers do.
//
// POSIX (Linux): a process that is not dumpable writes no core dump, and processes of the same
// user can neither attach to it nor read its memory through /proc. Pages that hold keys are
// marked to be left out of a core dump all the same (one forced by root), kept out of swap where
// the system allows it, and are not inherited by a child process.
// Windows: there is no per-process switch of that kind; the calls are documented no-ops there
// (see each call), and secret pages are only kept out of the page file where the system allows.

#include <cstddef>

// Marks the process not dumpable. Call first thing in main, before any secret exists. False when
// the system refused (or, on Windows, has no such switch).
bool MakeProcessNonDumpable();

// Whether the system would write a core dump of this process (Windows: always true).
bool ProcessIsDumpable();

// The size of one memory page.
std::size_t MemoryPageSize();

// Leaves the whole pages that hold [AData, AData + ASize) out of core dumps (everything else on
// those pages too). Best effort; nothing happens on Windows.
void ExcludeFromDumps(const void* AData, std::size_t ASize);

// ASize bytes (a multiple of MemoryPageSize) of zeroed pages of their own for secrets: left out
// of core dumps, locked into memory where the system allows, and not inherited by a child
// process. Null when the system has no memory for them.
void* AllocateSecretPages(std::size_t ASize);

// Gives back pages of AllocateSecretPages (ASize as asked for then).
void FreeSecretPages(void* APages, std::size_t ASize) noexcept;
