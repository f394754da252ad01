#include "log/LogManager.h"

#include "platform/DataFolders.h"
#include "platform/EventLog.h"
#include "platform/FileUtils.h"
#include "platform/IniFile.h"
#include "platform/LogFiles.h"
#include "platform/TextConv.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

// Constant-initialised: they exist before anything can log and outlive the manager. MinGW's
// threads library has no constant initialiser for a mutex: there they are made with the other
// globals of the program, before main, and nothing logs before main.
#ifdef __MINGW32__
#define KARVEX_CONSTINIT_MUTEX
#else
#define KARVEX_CONSTINIT_MUTEX constinit
#endif
KARVEX_CONSTINIT_MUTEX std::mutex LogCacheLock;
KARVEX_CONSTINIT_MUTEX std::mutex LogFileLock;

namespace {

const std::u16string SectionGeneral = u"general";
const std::u16string SectionDebug = u"debug";
const std::u16string KeyMaxFileSize = u"Logging MaxFileSize";
const std::u16string KeyEnabled = u"Logging Enabled";
const std::u16string KeyPath = u"Logging Path";
const std::u16string KeyDebugEnabled = u"Debug Logging Enabled";
const std::u16string KeyNetworkTraffic = u"Logging Network Traffic";
const std::u16string KeyMonthsToKeep = u"Months to keep history";

constexpr std::int32_t DefaultMaxFileSize = 10000000;
constexpr std::int32_t DefaultMonthsToKeep = 3;
constexpr std::int64_t MaxMonthsToKeep = 1200;
// The ini folder holds the machine's settings of the client too: only its owner writes there.
constexpr std::uint32_t IniFolderMode = 0755;

fs::path ToPath(const std::u16string& AText)
{
    return fs::path(Utf16ToUtf8(AText));
}

std::u16string SettingsFileName()
{
    return GetIniPath() + u"logging.ini";
}

// The thread id is a system call; it never changes for a thread.
std::uint32_t CallingThreadID()
{
    thread_local const std::uint32_t id = GetCurrentThreadID();
    return id;
}

bool EndsWithLogExtension(const std::string& AName)
{
    if (AName.size() < 4)
        return false;
    std::string extension = AName.substr(AName.size() - 4);
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return extension == ".log";
}

// AText begins with APrefix, followed by nothing or by a '/'.
bool StartsWithFolder(const std::u16string& AText, std::u16string_view APrefix)
{
    return AText.starts_with(APrefix) &&
           (AText.size() == APrefix.size() || AText[APrefix.size()] == u'/');
}

std::u16string WithoutTrailingDelimiters(std::u16string AFolder)
{
    while (AFolder.size() > 1 && AFolder.back() == u'/')
        AFolder.pop_back();
    return AFolder;
}

std::u16string Environment(const char* AName)
{
    const char* value = std::getenv(AName);
    return value == nullptr ? std::u16string() : Utf8ToUtf16(value);
}

// The first line of a new log or error file.
std::string HeaderLine(TDateTime ANow)
{
    return "Log file created " + Utf16ToUtf8(FormatDateTime(u"yyyy-mm-dd hh:nn:ss", ANow)) + "\r\n";
}

// The error file beside ALogFileName, in AFolder (which ends with a delimiter).
std::u16string ErrorFileName(const std::u16string& AFolder, const std::u16string& ALogFileName)
{
    return AFolder + Utf8ToUtf16(ToPath(ALogFileName).stem().string()) + u"_ERROR.log";
}

TLogAccess LogAccess(bool APerUser)
{
    return APerUser ? PrivateLogAccess : SharedLogAccess;
}

} // namespace

TLoggingFolder ExpandLoggingPath(const std::u16string& AConfigured, const std::u16string& AHome,
                                 const std::u16string& AStateHome)
{
    std::u16string_view prefix;
    for (std::u16string_view form : {u"~", u"${XDG_STATE_HOME}", u"$XDG_STATE_HOME"})
        if (StartsWithFolder(AConfigured, form)) {
            prefix = form;
            break;
        }
    if (prefix.empty())
        return {AConfigured, false};

    std::u16string base;
    if (prefix != u"~" && AStateHome.starts_with(u'/'))
        base = AStateHome;
    else if (AHome.starts_with(u'/'))
        base = prefix == u"~" ? AHome : WithoutTrailingDelimiters(AHome) + u"/.local/state";
    else
        return {{}, true};
    base = WithoutTrailingDelimiters(base);
    const std::u16string rest = AConfigured.substr(prefix.size());
    return {base == u"/" && !rest.empty() ? rest : base + rest, true};
}

TLogManager::TLogManager() : TLogManager(std::u16string()) {}

TLogManager::TLogManager(const std::u16string& ACustomLogFileName,
                         const TLogManagerOptions& AOptions)
    : FCustomLogFileName(ACustomLogFileName),
      FClock(AOptions.Clock ? AOptions.Clock : TClock::Instance()), FTimings(AOptions.Timings),
      FLockWait(AOptions.LockWait), FMaxPendingLines(AOptions.MaxPendingLines),
      FSystemLog(AOptions.SystemLog ? AOptions.SystemLog : TSystemLogEvent(WriteErrorToSystemLog))
{
    ReadSettings();
    UpdateLogFileName();

    FLogWriterThread = std::make_unique<TLogWriterThread>(FLogCache, FClock, FTimings);
    FWriterWake = FLogWriterThread->WakeSignal();
    FLogWriterThread->SetHasPendingLines([this] { return HasPendingLines(); });
    FLogWriterThread->SetOnLogMessages(
        [this](const TLogMessages* ALogMessages) { WriteLogMessages(ALogMessages); });
    FLogWriterThread->SetOnUpdateSettings([this](void* ASender) { DoUpdateSettings(ASender); });
    FLogWriterThread->SetOnCleanup([this](void* ASender) { DoCleanup(ASender); });
    FLogWriterThread->Start();

    // Every start marks itself in the file at once, logging enabled or not.
    for (int i = 0; i < 2; ++i) {
        try {
            WriteToLogFile(u"");
        } catch (...) {
            // Neither the log file nor the error file took it; nothing else can be done here.
        }
    }

    // The "STARTED" line goes into the file at once too, so that a run that ends early leaves
    // it all the same. Nothing can have been queued before it: the manager is not known yet.
    if (!FLoggingEnabled.load())
        return;
    auto started =
        MakeRecord(llMessage, u"STARTED " + ApplicationName() + u" " + ApplicationVersion(), 0);
    started->SetApplicationName(ApplicationName());
    started->SetApplicationVersion(ApplicationVersion());
    try {
        WriteToLogFile(FormatLogLine(*started));
    } catch (...) {
        // Both files refused it: the writer tries again with its first batch.
        Queue(std::move(started), false);
    }
}

TLogManager::~TLogManager()
{
    auto record =
        MakeRecord(llMessage, u"STOPPED " + ApplicationName() + u" " + ApplicationVersion(), 0);
    // The "STOPPED" record and the shut-down flag go in under one hold of the lock, so no record
    // of a racing thread can come after it.
    Queue(std::move(record), true);

    if (FLogWriterThread) {
        FLogWriterThread->Terminate();
        FLogWriterThread->WaitFor();
        FLogWriterThread.reset();
    }
}

void TLogManager::LogLine(TLogLevel ALogLevel, const std::u16string& ALogMessage,
                          std::int32_t ALogCode, const std::u16string& ALocation,
                          const std::u16string& AExClassName)
{
    if (FLogShuttingDown.load(std::memory_order_relaxed) || !FLoggingEnabled.load())
        return;
    auto record = MakeRecord(ALogLevel, ALogMessage, ALogCode);
    record->SetLocation(ALocation);
    record->SetExClassName(AExClassName);
    Queue(std::move(record), false);
}

std::unique_ptr<TLogMessage> TLogManager::MakeRecord(TLogLevel ALogLevel,
                                                     const std::u16string& ALogMessage,
                                                     std::int32_t ALogCode) const
{
    auto record = std::make_unique<TLogMessage>();
    record->SetLogLevel(ALogLevel);
    record->SetLogMessage(ALogMessage);
    record->SetLogCode(ALogCode);
    record->SetDateTime(FClock->Now());
    record->SetThreadID(CallingThreadID());
    return record;
}

void TLogManager::Queue(std::unique_ptr<TLogMessage> ARecord, bool AShutDownAfter)
{
    bool first = false;
    {
        std::lock_guard lock(LogCacheLock);
        if (FLogShuttingDown.load())
            return;
        if (FLoggingEnabled.load()) {
            ARecord->SetApplicationName(FApplicationName);
            ARecord->SetApplicationVersion(FApplicationVersion);
            first = FLogCache.Count() == 0;
            FLogCache.Add(std::move(ARecord));
        }
        if (AShutDownAfter)
            FLogShuttingDown = true;
    }
    // The writer sleeps without a flush deadline while the cache is empty: the first record
    // gives it one. Later records find it set already.
    if (first && FWriterWake)
        FWriterWake->Notify();
}

bool TLogManager::HasPendingLines()
{
    std::lock_guard batchLock(FBatchLock);
    return !FPendingLines.empty() || FLostLines > 0;
}

bool TLogManager::WriteEventLog(const std::u16string& AEntry, std::uint16_t AEventType,
                                std::uint16_t AEventId, std::uint16_t AEventCategory)
{
    return ::WriteEventLog(AEntry, AEventType, AEventId, AEventCategory);
}

void TLogManager::SetDebugLogEnabled(bool AValue)
{
    TIniFile ini(SettingsFileName());
    FDebugLogEnabled = AValue;
    ini.WriteBool(SectionDebug, KeyDebugEnabled, AValue);
}

std::u16string TLogManager::LogFileName() const
{
    std::lock_guard lock(LogFileLock);
    return FLogFileName;
}

std::u16string TLogManager::LogFilePath() const
{
    std::lock_guard lock(LogFileLock);
    return FLogFilePath;
}

std::int32_t TLogManager::MaxLogFileSize() const
{
    std::lock_guard lock(LogFileLock);
    return FMaxLogFileSize;
}

std::u16string TLogManager::ApplicationName() const
{
    std::lock_guard lock(LogCacheLock);
    return FApplicationName;
}

std::u16string TLogManager::ApplicationVersion() const
{
    std::lock_guard lock(LogCacheLock);
    return FApplicationVersion;
}

void TLogManager::ReadSettings()
{
    CreateLogFolder(GetIniPath(), IniFolderMode);

    // A key that is missing is written with its default first, then read. A failure ends the
    // reading at that key: it and the later keys keep their values.
    try {
        TIniFile ini(SettingsFileName());

        const std::int32_t maxFileSize =
            ini.ReadOrAddInteger(SectionGeneral, KeyMaxFileSize, DefaultMaxFileSize);
        {
            std::lock_guard lock(LogFileLock);
            FMaxLogFileSize = maxFileSize;
        }

        FLoggingEnabled =
            ini.ReadOrAddBool(SectionGeneral, KeyEnabled, true) && !FGeneralLogDisabled;

        const TLoggingFolder folder =
            ExpandLoggingPath(ini.ReadOrAddString(SectionGeneral, KeyPath, u""), GetHomePath(),
                              Environment("XDG_STATE_HOME"));
        {
            std::lock_guard lock(LogFileLock);
            FLogFilePath = folder.Folder;
            FLogFolderPerUser = folder.PerUser;
        }

        FDebugLogEnabled =
            ini.ReadOrAddBool(SectionDebug, KeyDebugEnabled, false) || FDevDebugLogEnabled;
        FNetworkTrafficLogEnabled = ini.ReadOrAddBool(SectionDebug, KeyNetworkTraffic, false);
        FMonthsToKeepHistory =
            ini.ReadOrAddInteger(SectionGeneral, KeyMonthsToKeep, DefaultMonthsToKeep);
    } catch (...) {
    }
}

void TLogManager::UpdateLogFileName()
{
    try {
        const std::u16string name = GetApplicationName();
        const std::u16string version = GetApplicationVersion();
        {
            std::lock_guard lock(LogCacheLock);
            FApplicationName = name;
            FApplicationVersion = version;
        }

        std::u16string path;
        bool perUser = false;
        {
            std::lock_guard lock(LogFileLock);
            // A per-user folder that cannot be worked out (no home) never falls back on the
            // shared one.
            if (FLogFilePath.empty() && !FLogFolderPerUser)
                FLogFilePath = GetLogPath();
            path = FLogFilePath;
            perUser = FLogFolderPerUser;
        }
        if (path.empty() || !CreateLogFolder(path, LogAccess(perUser).FolderMode))
            return;

        const std::u16string fileName = IncludeTrailingPathDelimiter(path) +
                                        (FCustomLogFileName.empty() ? name : FCustomLogFileName) +
                                        u".log";
        std::string fileBytes = Utf16ToUtf8(fileName);
        std::lock_guard lock(LogFileLock);
        FLogFileName = fileName;
        FLogFileBytes = std::move(fileBytes);
    } catch (...) {
    }
}

void TLogManager::DoUpdateSettings(void* /*ASender*/)
{
    ReadSettings();
    UpdateLogFileName();
}

void TLogManager::DoCleanup(void* /*ASender*/)
{
    CleanupHistory(FMonthsToKeepHistory.load());
}

// How long the lines of one batch still wait for each file. Once a wait has run out, the rest of
// the batch takes that file only when it is free at once, so a client that holds it for long
// delays one line of a batch, not all of them.
struct TLogManager::TBatchWaits
{
    std::chrono::milliseconds LogFile;
    std::chrono::milliseconds ErrorFile;
};

void TLogManager::WriteLogMessages(const TLogMessages* ALogMessages)
{
    std::lock_guard batchLock(FBatchLock);
    // Lines that found both files held by other clients at the last flush go first.
    std::deque<std::string> lines;
    lines.swap(FPendingLines);
    if (ALogMessages != nullptr) {
        for (int i = 0; i < ALogMessages->Count(); ++i) {
            const TLogMessage& record = ALogMessages->Items(i);
            lines.push_back(Utf16ToUtf8(FormatLogLine(record)));
            if (IsErrorLevel(record.LogLevel())) {
                try {
                    FSystemLog(record.ApplicationName(), FormatSystemLogText(record));
                } catch (...) {
                    // The system log is a second copy; the file still gets the line.
                }
            }
        }
    }

    TBatchWaits waits{FLockWait, FLockWait};
    while (!lines.empty()) {
        try {
            WriteLine(lines.front(), waits);
        } catch (const ELogFileBusy&) {
            // Held elsewhere: this line and the rest wait for the next flush, in their order.
            break;
        } catch (...) {
            // Neither file can take it: this line is lost, the next ones are tried all the same.
            ++FLostLines;
        }
        lines.pop_front();
    }
    while (lines.size() > FMaxPendingLines) {
        lines.pop_back();
        ++FLostLines;
    }
    FPendingLines = std::move(lines);
    ReportLostLines(waits);
}

bool TLogManager::WriteToLogFile(const std::u16string& ALine)
{
    TBatchWaits waits{FLockWait, FLockWait};
    return WriteLine(Utf16ToUtf8(ALine), waits);
}

const std::string& TLogManager::HeaderLineFor(TDateTime ANow)
{
    const std::int64_t second = static_cast<std::int64_t>(std::floor(ANow * 86400.0));
    if (second != FHeaderSecond) {
        FHeader = HeaderLine(ANow);
        FHeaderSecond = second;
    }
    return FHeader;
}

bool TLogManager::WriteLine(std::string_view ALine, TBatchWaits& AWaits)
{
    std::lock_guard lock(LogFileLock);
    const TDateTime now = FClock->Now();
    // Without a file name (its folder could never be made) nothing is written anywhere, least of
    // all into the current folder.
    if (FLogFileName.empty() || FLogFilePath.empty())
        return false;
    const TLogAccess access = LogAccess(FLogFolderPerUser);
    const std::string& header = HeaderLineFor(now);

    // The folder is made again only when the file's open finds it gone, and the size comes from
    // the open file: a line costs no more than its open, lock, size, write and close.
    TLogAppend how;
    how.FileMode = access.FileMode;
    how.FolderMode = access.FolderMode;
    how.LockWait = AWaits.LogFile;
    how.MaxSize = FMaxLogFileSize;
    how.History = [&]() -> THistoryName* {
        const std::u16string history = IncludeTrailingPathDelimiter(FLogFilePath) + u"his";
        CreateLogFolder(history, access.FolderMode);
        const std::u16string stem = history + u"/" +
                                    Utf8ToUtf16(ToPath(FLogFileName).stem().string()) + u"_" +
                                    FormatDateTime(u"yyyy-mm-dd hh_nn_ss", now);
        if (FHistoryName.Stem != stem)
            FHistoryName = {stem, 0};
        // Other clients of the machine may write or move the same file: the copy and the delete
        // happen under its writer lock. A move that fails leaves the file in place and is tried
        // again before the next line.
        return &FHistoryName;
    };
    bool busy = false;
    try {
        AppendLogLine(FLogFileBytes, how, header, ALine, "\r\n");
        return true;
    } catch (const ELogFileBusy&) {
        busy = true;
        AWaits.LogFile = std::chrono::milliseconds(0);
    } catch (...) {
    }
    TLogAppend fallback;
    fallback.FileMode = access.FileMode;
    fallback.FolderMode = access.FolderMode;
    fallback.LockWait = AWaits.ErrorFile;
    try {
        AppendLogLine(
            Utf16ToUtf8(ErrorFileName(IncludeTrailingPathDelimiter(FLogFilePath), FLogFileName)),
            fallback, header, ALine, "\r\n");
        return true;
    } catch (const ELogFileBusy&) {
        AWaits.ErrorFile = std::chrono::milliseconds(0);
        throw;
    } catch (const EFileError& error) {
        // The log file will be free again: the line is not lost yet.
        if (busy)
            throw ELogFileBusy(error.what());
        throw;
    }
}

void TLogManager::ReportLostLines(TBatchWaits& AWaits)
{
    if (FLostLines == 0)
        return;
    auto record =
        MakeRecord(llError,
                   Utf8ToUtf16(std::to_string(FLostLines)) +
                       u" log lines lost: neither the log file nor the error file took them",
                   0);
    record->SetApplicationName(ApplicationName());
    record->SetApplicationVersion(ApplicationVersion());
    std::lock_guard lock(LogFileLock);
    const std::u16string folder = IncludeTrailingPathDelimiter(FLogFilePath);
    if (FLogFileName.empty() || folder.empty())
        return;
    try {
        AppendToLogFile(ErrorFileName(folder, FLogFileName), HeaderLine(record->DateTime()),
                        Utf16ToUtf8(FormatLogLine(*record)) + "\r\n",
                        LogAccess(FLogFolderPerUser).FileMode, AWaits.ErrorFile);
        FLostLines = 0;
    } catch (...) {
        // Reported with the next batch.
        return;
    }
    try {
        FSystemLog(record->ApplicationName(), FormatSystemLogText(*record));
    } catch (...) {
    }
}

void TLogManager::CleanupHistory(std::int32_t AMonthsToKeep)
{
    try {
        const fs::path history = ToPath(IncludeTrailingPathDelimiter(LogFilePath()) + u"his");
        // Clamped before it is negated: -(-2147483648) does not fit. Beyond a century either way
        // the limit would leave the range of the system's time points (and it lies before or
        // after every history file anyway).
        const std::int64_t monthsBack =
            std::clamp<std::int64_t>(AMonthsToKeep, -MaxMonthsToKeep, MaxMonthsToKeep);
        const auto limit =
            DateTimeToSystemTime(IncMonth(DateOf(FClock->Now()), -static_cast<int>(monthsBack)));
        for (const fs::directory_entry& entry : fs::directory_iterator(history)) {
            const std::string name = entry.path().filename().string();
            // Hidden files, folders and anything but plain files are left alone.
            if (name.empty() || name.front() == '.' || entry.is_symlink() ||
                !entry.is_regular_file() || !EndsWithLogExtension(name))
                continue;
            // A file that went away meanwhile is simply passed over.
            std::error_code error;
            const auto modified = entry.last_write_time(error);
            if (!error && std::chrono::file_clock::to_sys(modified) < limit)
                fs::remove(entry.path(), error);
        }
    } catch (...) {
    }
}
