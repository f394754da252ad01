#pragma once

// The logging facade: every part of the client reports through these three calls. A call only
// queues a record in memory and returns at once; the log writer thread writes it to disk.

#include <cstdint>
#include <string>

class TLogManager;

// The one log manager, created on the first call from any thread (exactly once, also when
// several threads make their first call at the same moment).
TLogManager& LogManager();
// Frees the log manager at program end, after every part that logs has been shut down: the
// "STOPPED" line is written last and the writer ends. Happens by itself at exit when not called.
// Logging calls after it are dropped; LogManager() then throws std::logic_error.
void FreeLogManager();

// Level llError. Every CR LF pair of the text becomes ", ".
void LogError(std::int32_t ALogCode, const std::u16string& ALogMessage);
// Level llMessage, code 0.
void LogMessage(const std::u16string& ALogMessage);
// Level llDebug, code 0; queued only while debug logging is enabled.
void LogDebug(const std::u16string& ALogMessage);
