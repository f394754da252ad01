#include "log/LogManager.h"

#include "platform/DataFolders.h"
#include "platform/EventLog.h"
#include "platform/FileUtils.h"
#include "platform/IniFile.h"
#include "platform/LogFiles.h"
#include "platform/TextConv.h"

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

// Constant-initialised: they exist before anything can log and outlive the manager.
constinit std::mutex LogCacheLock;
constinit std::mutex LogFileLock;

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

std::int32_t ReadOrAddInteger(TIniFile& AIni, const std::u16string& ASection,
                              const std::u16string& AKey, std::int32_t ADefault)
{
    if (!AIni.ValueExists(ASection, AKey))
        AIni.WriteInteger(ASection, AKey, ADefault);
    return AIni.ReadInteger(ASection, AKey, ADefault);
}

bool ReadOrAddBool(TIniFile& AIni, const std::u16string& ASection, const std::u16string& AKey,
                   bool ADefault)
{
    if (!AIni.ValueExists(ASection, AKey))
        AIni.WriteBool(ASection, AKey, ADefault);
    return AIni.ReadBool(ASection, AKey, ADefault);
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

} // namespace

TLogManager::TLogManager() : TLogManager(std::u16string()) {}

TLogManager::TLogManager(const std::u16string& ACustomLogFileName,
                         const TLogManagerOptions& AOptions)
    : FCustomLogFileName(ACustomLogFileName),
      FClock(AOptions.Clock ? AOptions.Clock : TClock::Instance()), FTimings(AOptions.Timings)
{
    ReadSettings();
    UpdateLogFileName();

    FLogWriterThread = std::make_unique<TLogWriterThread>(FLogCache, FClock, FTimings);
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

    LogLine(llMessage, u"STARTED " + ApplicationName() + u" " + ApplicationVersion(), 0, {}, {});
}

TLogManager::~TLogManager()
{
    auto record = std::make_unique<TLogMessage>();
    record->SetLogLevel(llMessage);
    record->SetLogMessage(u"STOPPED " + ApplicationName() + u" " + ApplicationVersion());
    record->SetDateTime(FClock->Now());
    record->SetThreadID(CallingThreadID());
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
    auto record = std::make_unique<TLogMessage>();
    record->SetLogLevel(ALogLevel);
    record->SetLogMessage(ALogMessage);
    record->SetLogCode(ALogCode);
    record->SetDateTime(FClock->Now());
    record->SetLocation(ALocation);
    record->SetThreadID(CallingThreadID());
    record->SetExClassName(AExClassName);
    Queue(std::move(record), false);
}

void TLogManager::Queue(std::unique_ptr<TLogMessage> ARecord, bool AShutDownAfter)
{
    std::lock_guard lock(LogCacheLock);
    if (FLogShuttingDown.load())
        return;
    if (FLoggingEnabled.load()) {
        ARecord->SetApplicationName(FApplicationName);
        ARecord->SetApplicationVersion(FApplicationVersion);
        FLogCache.Add(std::move(ARecord));
    }
    if (AShutDownAfter)
        FLogShuttingDown = true;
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
    std::error_code ignored;
    fs::create_directories(ToPath(GetIniPath()), ignored);

    // A key that is missing is written with its default first, then read. A failure ends the
    // reading at that key: it and the later keys keep their values.
    try {
        TIniFile ini(SettingsFileName());

        const std::int32_t maxFileSize =
            ReadOrAddInteger(ini, SectionGeneral, KeyMaxFileSize, DefaultMaxFileSize);
        {
            std::lock_guard lock(LogFileLock);
            FMaxLogFileSize = maxFileSize;
        }

        FLoggingEnabled =
            ReadOrAddBool(ini, SectionGeneral, KeyEnabled, true) && !FGeneralLogDisabled;

        if (!ini.ValueExists(SectionGeneral, KeyPath))
            ini.WriteString(SectionGeneral, KeyPath, u"");
        const std::u16string path = ini.ReadString(SectionGeneral, KeyPath, u"");
        {
            std::lock_guard lock(LogFileLock);
            FLogFilePath = path;
        }

        FDebugLogEnabled =
            ReadOrAddBool(ini, SectionDebug, KeyDebugEnabled, false) || FDevDebugLogEnabled;
        FNetworkTrafficLogEnabled = ReadOrAddBool(ini, SectionDebug, KeyNetworkTraffic, false);
        FMonthsToKeepHistory =
            ReadOrAddInteger(ini, SectionGeneral, KeyMonthsToKeep, DefaultMonthsToKeep);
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
        {
            std::lock_guard lock(LogFileLock);
            if (FLogFilePath.empty())
                FLogFilePath = GetLogPath();
            path = FLogFilePath;
        }
        fs::create_directories(ToPath(path));

        const std::u16string fileName = IncludeTrailingPathDelimiter(path) +
                                        (FCustomLogFileName.empty() ? name : FCustomLogFileName) +
                                        u".log";
        std::lock_guard lock(LogFileLock);
        FLogFileName = fileName;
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

void TLogManager::WriteLogMessages(const TLogMessages* ALogMessages)
{
    if (ALogMessages == nullptr)
        return;
    for (int i = 0; i < ALogMessages->Count(); ++i)
        WriteToLogFile(FormatLogLine(ALogMessages->Items(i)));
}

bool TLogManager::WriteToLogFile(const std::u16string& ALine)
{
    std::lock_guard lock(LogFileLock);
    const TDateTime now = FClock->Now();
    const std::u16string folder = IncludeTrailingPathDelimiter(FLogFilePath);
    // Without a file name (its folder could never be made) nothing is written anywhere, least of
    // all into the current folder.
    if (FLogFileName.empty() || folder.empty())
        return false;

    std::error_code ignored;
    fs::create_directories(ToPath(FLogFilePath), ignored);

    const fs::path logFile = ToPath(FLogFileName);
    const std::u16string baseName = Utf8ToUtf16(logFile.stem().string());
    const std::u16string errorFile = folder + baseName + u"_ERROR.log";

    if (GetFileSizeOf(FLogFileName) > static_cast<std::int64_t>(FMaxLogFileSize)) {
        const std::u16string history = folder + u"his";
        fs::create_directories(ToPath(history), ignored);
        const std::u16string target = history + u"/" + baseName + u"_" +
                                      FormatDateTime(u"yyyy-mm-dd hh_nn_ss", now) + u".log";
        // Other clients of the machine may write or move the same file: the copy and the delete
        // happen under its writer lock. A move that is refused or fails leaves the file in place
        // and is tried again before the next line.
        MoveLogFileToHistory(FLogFileName, target, FMaxLogFileSize);
    }

    const std::string header =
        "Log file created " + Utf16ToUtf8(FormatDateTime(u"yyyy-mm-dd hh:nn:ss", now)) + "\r\n";
    const std::string line = Utf16ToUtf8(ALine) + "\r\n";
    try {
        AppendToLogFile(FLogFileName, header, line);
        return true;
    } catch (...) {
    }
    // Not caught: when the error file fails too, the line is lost and the writer drops the rest
    // of its batch.
    AppendToLogFile(errorFile, header, line);
    return true;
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
