#pragma once

#include "log/KarvexLog.h"
#include "log/LogMessages.h"
#include "log/LogRepeatFilter.h"
#include "log/LogWriterThread.h"
#include "platform/Clock.h"
#include "platform/LogFiles.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

// Guards the manager's record cache. Held only to append one record or to take the whole cache.
extern std::mutex LogCacheLock;
// Serialises writing to the log files, and guards the log folder, file name and size limit.
// Never held together with LogCacheLock.
extern std::mutex LogFileLock;

// Receives the error lines for the system log: the application's name and the line's text.
using TSystemLogEvent =
    std::function<void(const std::u16string& AIdent, const std::u16string& AText)>;

struct TLogManagerOptions
{
    // Where "now" comes from; null takes the clock installed for the process.
    std::shared_ptr<const TClock> Clock;
    TLogWriterTimings Timings;
    // How long a line waits for another client to let go of the log file, and then of the error
    // file. After one such wait has run out, the rest of the batch tries that file without waiting.
    std::chrono::milliseconds LockWait{500};
    // Lines kept for the next flush while both files are held by other clients; what comes beyond
    // is lost and counted.
    std::size_t MaxPendingLines = 10000;
    // Where error lines go besides the log file; null sends them to the system log.
    TSystemLogEvent SystemLog;
    // How far a flood of similar lines is folded, in the files and in the system log.
    TLogRepeatLimits Repeats;
};

// The log folder that a "Logging Path" value stands for. A leading "~" stands for AHome, a leading
// "$XDG_STATE_HOME" or "${XDG_STATE_HOME}" for AStateHome when that is an absolute path, else for
// AHome + "/.local/state" (the XDG rule). Nothing else is expanded. PerUser tells that one of these
// forms was used; Folder is empty when it could not be worked out (no home).
struct TLoggingFolder
{
    std::u16string Folder;
    bool PerUser = false;
};
TLoggingFolder ExpandLoggingPath(const std::u16string& AConfigured, const std::u16string& AHome,
                                 const std::u16string& AStateHome);

// The process's log manager: stamps each record and queues it in memory; its writer thread puts
// the records into the log file, reloads "logging.ini" about once a minute and cleans the
// history folder about once an hour.
class TLogManager
{
public:
    // Reads "logging.ini", starts the writer, appends two empty lines and the "STARTED" line to
    // the log file.
    TLogManager();
    // The log file is then named ACustomLogFileName + ".log" (in the log folder).
    explicit TLogManager(const std::u16string& ACustomLogFileName,
                         const TLogManagerOptions& AOptions = {});
    // Queues the "STOPPED" line as the last record, stops the writer after it has written
    // everything queued.
    ~TLogManager();
    TLogManager(const TLogManager&) = delete;
    TLogManager& operator=(const TLogManager&) = delete;

    // Queues one record, stamped with the time, the calling thread and the application's name
    // and version; dropped when logging is disabled or the manager is shutting down. Thread-safe,
    // touches no file.
    void LogLine(TLogLevel ALogLevel, const std::u16string& ALogMessage, std::int32_t ALogCode,
                 const std::u16string& ALocation, const std::u16string& AExClassName);

    // Reports one event to the system's event log under the source "KarvexEventlog".
    bool WriteEventLog(const std::u16string& AEntry, std::uint16_t AEventType,
                       std::uint16_t AEventId, std::uint16_t AEventCategory);

    bool LoggingEnabled() const { return FLoggingEnabled.load(); }
    bool NetworkTrafficLogEnabled() const { return FNetworkTrafficLogEnabled.load(); }
    bool DevDebugLogEnabled() const { return FDevDebugLogEnabled; }
    bool DebugLogEnabled() const { return FDebugLogEnabled.load(); }
    // Sets the gate of LogDebug and stores it in "logging.ini"; throws EIniFileError when the file
    // cannot be written (the new value holds until the next reading of the settings).
    void SetDebugLogEnabled(bool AValue);

    std::u16string LogFileName() const;
    std::u16string LogFilePath() const;
    std::int32_t MaxLogFileSize() const;
    std::int32_t MonthsToKeepHistory() const { return FMonthsToKeepHistory.load(); }
    std::int32_t MaxHistorySize() const;
    // Replaces how floods of similar lines are folded from the next batch on (LinesPerKind 0:
    // every line is written); what was folded so far is dropped uncounted. Thread-safe.
    void SetRepeatLimits(const TLogRepeatLimits& ALimits);
    std::u16string ApplicationName() const;
    std::u16string ApplicationVersion() const;

private:
    friend class TLogManagerTestAccess;

    void ReadSettings();
    void UpdateLogFileName();
    void DoUpdateSettings(void* ASender);
    void DoCleanup(void* ASender);
    void WriteLogMessages(const TLogMessages* ALogMessages);
    bool WriteToLogFile(const std::u16string& ALine);
    void CleanupHistory(std::int32_t AMonthsToKeep);
    std::unique_ptr<TLogMessage> MakeRecord(TLogLevel ALogLevel, const std::u16string& ALogMessage,
                                            std::int32_t ALogCode) const;
    void Queue(std::unique_ptr<TLogMessage> ARecord, bool AShutDownAfter);
    struct TBatch;
    bool BeginBatch(TBatch& ABatch);
    void StartLogFile(TBatch& ABatch);
    void SwitchToErrorFile(TBatch& ABatch);
    void BeforeLine(TBatch& ABatch);
    void AfterLine(TBatch& ABatch, std::size_t ALineStart);
    void WriteBuffer(TBatch& ABatch, std::size_t ABytes, std::size_t ALines);
    void EndBatch(TBatch& ABatch);
    void ReportLostLines(TBatch& ABatch);
    void CopyToSystemLog(const TLogMessage& ARecord, TDateTime ANow);
    void TrimHistory(std::int32_t AMaxHistorySize);
    const std::string& HeaderLineFor(TDateTime ANow);
    bool HasPendingLines();

    std::unique_ptr<TLogWriterThread> FLogWriterThread;
    // Woken by a record queued into an empty cache; outlives the writer thread.
    std::shared_ptr<TLogWriterWake> FWriterWake;
    TLogMessages FLogCache;
    std::u16string FCustomLogFileName;
    std::u16string FApplicationName;
    std::u16string FApplicationVersion;
    std::atomic<bool> FLoggingEnabled{false};
    bool FGeneralLogDisabled = false;
    std::atomic<bool> FDebugLogEnabled{false};
    std::atomic<bool> FNetworkTrafficLogEnabled{false};
    bool FDevDebugLogEnabled = false;
    std::atomic<bool> FLogShuttingDown{false};
    std::u16string FLogFileName;
    // FLogFileName as the system takes it; guarded by LogFileLock too.
    std::string FLogFileBytes;
    std::u16string FLogFilePath;
    std::int32_t FMaxLogFileSize = 0;
    // Total bytes of the history folder's files; the oldest go first. 0 or less: no limit. The
    // default holds until a reading of the settings gives another value, so a read-only
    // "logging.ini" from before this key still limits the history.
    std::int32_t FMaxHistorySize = 100000000;
    std::atomic<std::int32_t> FMonthsToKeepHistory{0};
    std::shared_ptr<const TClock> FClock;
    TLogWriterTimings FTimings;
    std::chrono::milliseconds FLockWait;
    std::size_t FMaxPendingLines;
    TSystemLogEvent FSystemLog;
    // Guarded by LogFileLock, like the folder they belong to. A per-user folder and what is made
    // in it is for the user alone (PrivateLogAccess), the shared one for every session.
    bool FLogFolderPerUser = false;
    THistoryName FHistoryName;
    // The header line of a file made within the same second, worked out once for all of its
    // lines. Guarded by LogFileLock.
    std::int64_t FHeaderSecond = -1;
    std::string FHeader;
    // The writer's side of a batch: lines that wait for the files to be free again, and lines lost
    // since the last report in the error file. Guarded by FBatchLock.
    std::mutex FBatchLock;
    std::deque<std::string> FPendingLines;
    std::uint64_t FLostLines = 0;
    TLogRepeatFilter FRepeats;
    // The files kept open from one batch to the next, and the buffer that gathers a batch's
    // lines. Guarded by LogFileLock.
    TKeptLogFile FLogFile;
    TKeptLogFile FErrorFile;
    std::string FBuffer;
};
