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
const std::u16string KeyMaxHistorySize = u"Logging MaxHistorySize";

constexpr std::int32_t DefaultMaxFileSize = 10000000;
constexpr std::int32_t DefaultMonthsToKeep = 3;
// Ten full log files of the default size.
constexpr std::int32_t DefaultMaxHistorySize = 100000000;
// The lines of a batch are gathered into a buffer of this size and written with one write each.
constexpr std::size_t BatchBufferSize = std::size_t{256} * 1024;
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
      FSystemLog(AOptions.SystemLog ? AOptions.SystemLog : TSystemLogEvent(WriteErrorToSystemLog)),
      FRepeats(AOptions.Repeats)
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

void TLogManager::SetRepeatLimits(const TLogRepeatLimits& ALimits)
{
    std::lock_guard batchLock(FBatchLock);
    FRepeats = TLogRepeatFilter(ALimits);
}

std::int32_t TLogManager::MaxHistorySize() const
{
    std::lock_guard lock(LogFileLock);
    return FMaxHistorySize;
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
        const std::int32_t maxHistorySize =
            ini.ReadOrAddInteger(SectionGeneral, KeyMaxHistorySize, DefaultMaxHistorySize);
        {
            std::lock_guard lock(LogFileLock);
            FMaxHistorySize = maxHistorySize;
        }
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
    // A flood that has stopped still gets its "suppressed" lines once its period is over.
    WriteLogMessages(nullptr);
}

void TLogManager::DoCleanup(void* /*ASender*/)
{
    CleanupHistory(FMonthsToKeepHistory.load());
}

// One batch on its way to the files. Its lines are gathered in FBuffer and written with one write
// per buffer into the log file, held under its writer lock for the whole batch. When the log file
// refuses them, the rest of the batch goes to the error file; when that is held by another client
// too, the lines wait for the next flush; when it fails otherwise, the buffer's lines are lost
// (and counted) and the next buffer tries the log file again.
struct TLogManager::TBatch
{
    enum TTarget : std::uint8_t
    {
        tgNone,  // the log file is taken at the first line
        tgLog,   // the log file, under its lock
        tgError, // the error file, under its lock
        tgHeld,  // kept for the next flush
        tgLost   // neither file takes them
    };
    TDateTime Now = 0;
    TTarget Target = tgNone;
    bool LogBusy = false;
    std::chrono::milliseconds LogWait{0};
    std::chrono::milliseconds ErrorWait{0};
    std::string Header;
    std::string ErrorName;
    TLogAppend LogHow;
    TLogAppend ErrorHow;
    std::size_t Lines = 0;
    std::deque<std::string> Held;
    std::uint64_t Moves = 0;
    // The application's name and version for the lines the writer makes itself.
    std::u16string Name;
    std::u16string Version;
};

bool TLogManager::BeginBatch(TBatch& ABatch)
{
    ABatch.Now = FClock->Now();
    // Without a file name (its folder could never be made) nothing is written anywhere, least of
    // all into the current folder.
    if (FLogFileName.empty() || FLogFilePath.empty())
        return false;
    const TLogAccess access = LogAccess(FLogFolderPerUser);
    ABatch.Header = HeaderLineFor(ABatch.Now);
    ABatch.LogWait = FLockWait;
    ABatch.ErrorWait = FLockWait;
    ABatch.ErrorName =
        Utf16ToUtf8(ErrorFileName(IncludeTrailingPathDelimiter(FLogFilePath), FLogFileName));

    ABatch.LogHow.FileMode = access.FileMode;
    ABatch.LogHow.FolderMode = access.FolderMode;
    ABatch.LogHow.LockWait = FLockWait;
    ABatch.LogHow.MaxSize = FMaxLogFileSize;
    const TDateTime now = ABatch.Now;
    ABatch.LogHow.History = [this, now, folderMode = access.FolderMode]() -> THistoryName* {
        const std::u16string history = IncludeTrailingPathDelimiter(FLogFilePath) + u"his";
        CreateLogFolder(history, folderMode);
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
    ABatch.ErrorHow.FileMode = access.FileMode;
    ABatch.ErrorHow.FolderMode = access.FolderMode;
    ABatch.ErrorHow.LockWait = FLockWait;
    return true;
}

void TLogManager::StartLogFile(TBatch& ABatch)
{
    ABatch.LogHow.LockWait = ABatch.LogWait;
    try {
        FLogFile.Begin(FLogFileBytes, ABatch.LogHow);
        ABatch.Target = TBatch::tgLog;
        return;
    } catch (const ELogFileBusy&) {
        ABatch.LogBusy = true;
        // The rest of the batch does not wait for that file again.
        ABatch.LogWait = std::chrono::milliseconds(0);
    } catch (...) {
    }
    SwitchToErrorFile(ABatch);
}

void TLogManager::SwitchToErrorFile(TBatch& ABatch)
{
    FLogFile.End();
    ABatch.ErrorHow.LockWait = ABatch.ErrorWait;
    try {
        FErrorFile.Begin(ABatch.ErrorName, ABatch.ErrorHow);
        ABatch.Target = TBatch::tgError;
    } catch (const ELogFileBusy&) {
        ABatch.ErrorWait = std::chrono::milliseconds(0);
        ABatch.Target = TBatch::tgHeld;
    } catch (...) {
        // The log file will be free again: its lines are not lost yet.
        ABatch.Target = ABatch.LogBusy ? TBatch::tgHeld : TBatch::tgLost;
    }
}

void TLogManager::BeforeLine(TBatch& ABatch)
{
    if (ABatch.Target == TBatch::tgNone)
        StartLogFile(ABatch);
    if (ABatch.Target != TBatch::tgLog)
        return;
    // The size test of every line: the file with the lines gathered before this one (and the
    // header they will bring along) against the limit.
    const std::int64_t limit = FMaxLogFileSize;
    const auto pending = static_cast<std::int64_t>(
        FBuffer.size() + (FLogFile.NeedsHeader() && !FBuffer.empty() ? ABatch.Header.size() : 0));
    if (FLogFile.Size() + pending <= limit)
        return;
    WriteBuffer(ABatch, FBuffer.size(), ABatch.Lines);
    if (ABatch.Target != TBatch::tgLog || FLogFile.Size() <= limit)
        return;
    try {
        // Moved: the line goes into a new file. Not moved: it goes into this one, and the move
        // is tried again before the next line.
        if (FLogFile.MoveToHistory() == hmMoved)
            ++ABatch.Moves;
    } catch (const ELogFileBusy&) {
        ABatch.LogBusy = true;
        SwitchToErrorFile(ABatch);
    } catch (...) {
        SwitchToErrorFile(ABatch);
    }
}

void TLogManager::AfterLine(TBatch& ABatch, std::size_t ALineStart)
{
    ++ABatch.Lines;
    if (FBuffer.size() < BatchBufferSize)
        return;
    // Full: what came before this line goes out, so a buffer holds 256 KiB at most unless one
    // line alone is longer.
    if (ALineStart > 0) {
        WriteBuffer(ABatch, ALineStart, ABatch.Lines - 1);
        if (FBuffer.size() < BatchBufferSize)
            return;
    }
    WriteBuffer(ABatch, FBuffer.size(), ABatch.Lines);
}

void TLogManager::WriteBuffer(TBatch& ABatch, std::size_t ABytes, std::size_t ALines)
{
    if (ABytes == 0)
        return;
    const std::string_view bytes(FBuffer.data(), ABytes);
    bool done = false;
    while (!done) {
        switch (ABatch.Target) {
        case TBatch::tgNone:
            StartLogFile(ABatch);
            break;
        case TBatch::tgLog:
            try {
                FLogFile.Write(ABatch.Header, bytes);
                done = true;
            } catch (const ELogFileBusy&) {
                ABatch.LogBusy = true;
                ABatch.LogWait = std::chrono::milliseconds(0);
                SwitchToErrorFile(ABatch);
            } catch (...) {
                SwitchToErrorFile(ABatch);
            }
            break;
        case TBatch::tgError:
            try {
                FErrorFile.Write(ABatch.Header, bytes);
                done = true;
            } catch (const ELogFileBusy&) {
                ABatch.ErrorWait = std::chrono::milliseconds(0);
                ABatch.Target = TBatch::tgHeld;
            } catch (...) {
                ABatch.Target = ABatch.LogBusy ? TBatch::tgHeld : TBatch::tgLost;
            }
            break;
        case TBatch::tgHeld: {
            // Every line ends with its own CR LF: escaped texts hold none.
            std::size_t start = 0;
            while (start < bytes.size()) {
                const std::size_t end = bytes.find("\r\n", start);
                ABatch.Held.emplace_back(bytes.substr(start, end - start));
                start = end + 2;
            }
            done = true;
            break;
        }
        case TBatch::tgLost:
            FLostLines += ALines;
            // The next buffer tries the log file again.
            FErrorFile.End();
            ABatch.Target = TBatch::tgNone;
            done = true;
            break;
        }
    }
    FBuffer.erase(0, ABytes);
    ABatch.Lines -= ALines;
}

void TLogManager::EndBatch(TBatch& ABatch)
{
    WriteBuffer(ABatch, FBuffer.size(), ABatch.Lines);
    FLogFile.End();
    FErrorFile.End();
    if (FBuffer.capacity() > 2 * BatchBufferSize)
        std::string().swap(FBuffer);
    if (ABatch.Moves > 0)
        TrimHistory(FMaxHistorySize);
}

void TLogManager::CopyToSystemLog(const TLogMessage& ARecord, TDateTime ANow)
{
    if (!IsErrorLevel(ARecord.LogLevel()) || !FRepeats.PassToSystemLog(ANow))
        return;
    try {
        FSystemLog(ARecord.ApplicationName(), FormatSystemLogText(ARecord));
    } catch (...) {
        // The system log is a second copy; the file still gets the line.
    }
}

void TLogManager::WriteLogMessages(const TLogMessages* ALogMessages)
{
    std::lock_guard batchLock(FBatchLock);
    const TDateTime now = FClock->Now();
    const bool shuttingDown = FLogShuttingDown.load();

    // The records to write, in their order: folded floods leave their first lines, and once a
    // period the line that counts the rest. The last batch counts them before its last line.
    const int count = ALogMessages != nullptr ? ALogMessages->Count() : 0;
    std::vector<const TLogMessage*> records;
    records.reserve(static_cast<std::size_t>(count) + 1);
    std::uint64_t notCopied = 0;
    std::vector<std::unique_ptr<TLogMessage>> suppressed = FRepeats.Due(now, false, notCopied);
    const auto addSuppressed = [&] {
        for (const auto& line : suppressed) {
            records.push_back(line.get());
            CopyToSystemLog(*line, now);
        }
    };
    addSuppressed();
    for (int i = 0; i < count; ++i) {
        const TLogMessage& record = ALogMessages->Items(i);
        if (shuttingDown && i == count - 1) {
            std::uint64_t more = 0;
            auto last = FRepeats.Due(now, true, more);
            notCopied += more;
            for (auto& line : last)
                suppressed.push_back(std::move(line));
            const std::size_t from = suppressed.size() - last.size();
            for (std::size_t j = from; j < suppressed.size(); ++j) {
                records.push_back(suppressed[j].get());
                CopyToSystemLog(*suppressed[j], now);
            }
        }
        if (!FRepeats.Pass(record, now))
            continue;
        records.push_back(&record);
        CopyToSystemLog(record, now);
    }
    if (notCopied > 0) {
        try {
            FSystemLog(ApplicationName(), u"... " + Utf8ToUtf16(std::to_string(notCopied)) +
                                              u" error lines not copied to the system log");
        } catch (...) {
        }
    }
    if (records.empty() && FPendingLines.empty() && FLostLines == 0)
        return;

    TBatch batch;
    batch.Name = ApplicationName();
    batch.Version = ApplicationVersion();
    {
        std::lock_guard fileLock(LogFileLock);
        if (!BeginBatch(batch))
            return;
        // Lines that found both files held by other clients at the last flush go first.
        std::deque<std::string> pending;
        pending.swap(FPendingLines);
        for (const std::string& line : pending) {
            BeforeLine(batch);
            const std::size_t start = FBuffer.size();
            FBuffer += line;
            FBuffer += "\r\n";
            AfterLine(batch, start);
        }
        for (const TLogMessage* record : records) {
            BeforeLine(batch);
            const std::size_t start = FBuffer.size();
            AppendLogLineUtf8(FBuffer, *record);
            FBuffer += "\r\n";
            AfterLine(batch, start);
        }
        EndBatch(batch);
    }
    while (batch.Held.size() > FMaxPendingLines) {
        batch.Held.pop_back();
        ++FLostLines;
    }
    FPendingLines = std::move(batch.Held);
    ReportLostLines(batch);
}

bool TLogManager::WriteToLogFile(const std::u16string& ALine)
{
    std::lock_guard batchLock(FBatchLock);
    std::lock_guard fileLock(LogFileLock);
    TBatch batch;
    if (!BeginBatch(batch))
        return false;
    const std::uint64_t lost = FLostLines;
    BeforeLine(batch);
    const std::size_t start = FBuffer.size();
    FBuffer += Utf16ToUtf8(ALine);
    FBuffer += "\r\n";
    AfterLine(batch, start);
    EndBatch(batch);
    // The caller decides what becomes of a line that neither file took.
    if (!batch.Held.empty())
        throw ELogFileBusy("cannot write the log line: both files are held by other programs");
    if (FLostLines != lost) {
        // Not counted: the caller learns of it.
        FLostLines = lost;
        throw EFileError("cannot write the log line: neither file takes it");
    }
    return true;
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

void TLogManager::ReportLostLines(TBatch& ABatch)
{
    if (FLostLines == 0)
        return;
    TLogMessage record;
    record.SetLogLevel(llError);
    record.SetLogCode(0);
    record.SetLogMessage(Utf8ToUtf16(std::to_string(FLostLines)) +
                         u" log lines lost: neither the log file nor the error file took them");
    record.SetDateTime(ABatch.Now);
    record.SetThreadID(CallingThreadID());
    record.SetApplicationName(ABatch.Name);
    record.SetApplicationVersion(ABatch.Version);
    std::string line;
    AppendLogLineUtf8(line, record);
    line += "\r\n";
    {
        std::lock_guard lock(LogFileLock);
        if (FLogFileName.empty() || FLogFilePath.empty() || ABatch.ErrorName.empty())
            return;
        ABatch.ErrorHow.LockWait = ABatch.ErrorWait;
        try {
            FErrorFile.Begin(ABatch.ErrorName, ABatch.ErrorHow);
            FErrorFile.Write(ABatch.Header, line);
            FErrorFile.End();
            FLostLines = 0;
        } catch (...) {
            FErrorFile.End();
            // Reported with the next batch.
            return;
        }
    }
    try {
        FSystemLog(record.ApplicationName(), FormatSystemLogText(record));
    } catch (...) {
    }
}

void TLogManager::TrimHistory(std::int32_t AMaxHistorySize)
{
    if (AMaxHistorySize <= 0)
        return;
    try {
        const fs::path history = ToPath(IncludeTrailingPathDelimiter(FLogFilePath) + u"his");
        struct TFile
        {
            fs::file_time_type Modified;
            std::uintmax_t Size;
            fs::path Path;
        };
        std::vector<TFile> files;
        std::uintmax_t total = 0;
        for (const fs::directory_entry& entry : fs::directory_iterator(history)) {
            const std::string name = entry.path().filename().string();
            if (name.empty() || name.front() == '.' || entry.is_symlink() ||
                !entry.is_regular_file() || !EndsWithLogExtension(name))
                continue;
            std::error_code error;
            const auto modified = entry.last_write_time(error);
            const auto size = entry.file_size(error);
            if (error)
                continue;
            files.push_back({modified, size, entry.path()});
            total += size;
        }
        // The oldest go first, until the rest fits.
        std::sort(files.begin(), files.end(), [](const TFile& AOne, const TFile& AOther) {
            return AOne.Modified < AOther.Modified;
        });
        const auto limit = static_cast<std::uintmax_t>(AMaxHistorySize);
        for (const TFile& file : files) {
            if (total <= limit)
                break;
            std::error_code error;
            if (fs::remove(file.Path, error))
                total -= file.Size;
        }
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
        std::lock_guard lock(LogFileLock);
        TrimHistory(FMaxHistorySize);
    } catch (...) {
    }
}
