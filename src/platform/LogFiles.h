#pragma once

#include "platform/FileUtils.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Access to the log files that every client of the machine shares. All clients writing a file
// hold its writer lock for each write and for the move to the history (on Windows the file is
// opened "deny write"), so no line of one client can fall between another client's copy of the
// file and its deletion.

// Access modes of the folders and files the log layer creates. They are set exactly, whatever the
// umask of the process.
struct TLogAccess
{
    std::uint32_t FolderMode;
    std::uint32_t FileMode;
};
// A log folder of one user: nobody else (but root) reads it.
inline constexpr TLogAccess PrivateLogAccess{0700, 0600};
// The machine's shared data folder, written by the clients of every session: everyone may read,
// the owner and the folder's group may write. Nobody else can add, forge or remove lines.
inline constexpr TLogAccess SharedLogAccess{0775, 0664};

// Creates AFolder with its missing parents, each with AMode exactly (a set-group-ID bit that a
// new folder inherits from its parent stays). Folders that exist are left as they are. True when
// AFolder is a folder afterwards.
bool CreateLogFolder(const std::u16string& AFolder, std::uint32_t AMode);

// Another client held the file longer than this client was willing to wait.
class ELogFileBusy : public EFileError
{
public:
    using EFileError::EFileError;
};

enum THistoryMove : std::uint8_t
{
    hmMoved,    // copied to the history file and deleted
    hmNotAbove, // missing, not above the limit, or already moved by another client
    hmBusy,     // another client holds the file: try again before the next line
    hmFailed    // the copy or the deletion failed; the file stays where it is
};

// The name of the next history copy. A copy never replaces another one: when Stem + ".log" is
// taken (two moves within one second), the copy goes to Stem + "_<n>.log" with the first free n.
// Next remembers where to go on looking for the same Stem; 0 stands for the plain name.
struct THistoryName
{
    std::u16string Stem;
    std::uint32_t Next = 0;
};

// The file name of a history copy: AStem + ".log" for counter 0, else AStem + "_<n>.log".
std::u16string HistoryFileName(const std::u16string& AStem, std::uint32_t ACounter);

// Moves ALogFileName to the history when it is larger than AMaxLogFileSize bytes: copies it to a
// new file named after AHistoryName (created with AFileMode), then deletes it, both while holding
// the file's writer lock. A copy cut short is removed again. Fails nothing: the result says what
// happened; AHistoryName.Next moves past the name used.
THistoryMove MoveLogFileToHistory(const std::u16string& ALogFileName, THistoryName& AHistoryName,
                                  std::int64_t AMaxLogFileSize, std::uint32_t AFileMode);

// Appends ABytes to the file with one write while holding its writer lock, waiting up to
// ALockWait for another client to let go of it. A file that does not exist yet is created with
// AFileMode and gets AHeader in front of ABytes. A write cut short (a full disk) is taken back,
// so the file never keeps part of a line. The line always goes into the file that bears the name
// at that moment, never into one that another client has just moved away. Throws ELogFileBusy
// when the lock stayed taken, EFileError on any other failure.
void AppendToLogFile(const std::u16string& AFileName, std::string_view AHeader,
                     std::string_view ABytes, std::uint32_t AFileMode,
                     std::chrono::milliseconds ALockWait);

// How AppendLogLine writes one line of a log file.
struct TLogAppend
{
    std::uint32_t FileMode = 0600;
    // The folder is made again with this mode when it has gone (0: never).
    std::uint32_t FolderMode = 0;
    std::chrono::milliseconds LockWait{0};
    // When set: a file above this many bytes is moved to the history before the line is written,
    // under the same hold of its writer lock. History gives the name for the copy (and may make
    // the history folder); null leaves the file in place.
    std::optional<std::int64_t> MaxSize;
    std::function<THistoryName*()> History;
};

// Appends AHeader (only to a file this call creates), ALine and ALineEnd to AFileName with one
// write while holding the file's writer lock, as AppendToLogFile does, and keeps the file within
// AHow.MaxSize. A line costs an open, the lock, one fstat of the open file (its size, and whether
// another client has meanwhile moved it away), the write and the close; the folder is made, and
// the history copy is taken, only when they are due. Throws as AppendToLogFile.
void AppendLogLine(const std::string& AFileName, const TLogAppend& AHow, std::string_view AHeader,
                   std::string_view ALine, std::string_view ALineEnd = {});

// A log file kept open from one batch of lines to the next. A batch takes the file's writer lock
// once (Begin), looks once whether the file it holds still bears its name (another client may have
// moved it to the history, or somebody renamed or deleted it: the name is then opened again),
// writes its lines with one write per buffer and lets go of the lock (End); the file stays open.
// Other clients of the same file keep appending safely: every write is an O_APPEND write under the
// lock. Not thread-safe: one owner, which serialises its batches.
//
// On Windows no handle is kept yet: each Write opens, locks ("deny write"), appends and closes,
// as AppendLogLine does, so a batch costs one open per buffer instead of one per line.
class TKeptLogFile
{
public:
    TKeptLogFile();
    ~TKeptLogFile();
    TKeptLogFile(const TKeptLogFile&) = delete;
    TKeptLogFile& operator=(const TKeptLogFile&) = delete;

    // Takes the writer lock of AFileName for a batch, waiting up to AHow.LockWait: opens the name
    // unless the file held from the last batch still bears it, creating a missing file with
    // AHow.FileMode (and its folder with AHow.FolderMode when that has gone). Throws ELogFileBusy
    // when another client kept the lock, EFileError on any other failure.
    void Begin(const std::string& AFileName, const TLogAppend& AHow);
    // The file's size when the lock was taken, with what this batch has written since.
    std::int64_t Size() const;
    // Whether this batch created the file and nothing is in it yet: its header line goes first.
    bool NeedsHeader() const;
    // Appends AHeader (only while NeedsHeader()) and ABytes with one write. A write cut short (a
    // full disk) is taken back, so the file never keeps part of it. Throws EFileError.
    void Write(std::string_view AHeader, std::string_view ABytes);
    // The held file is above AHow.MaxSize: moves it to the history (AHow.History), under the lock,
    // and on hmMoved begins a new file under its lock (which may throw as Begin does).
    THistoryMove MoveToHistory();
    // Lets go of the writer lock; the file stays open for the next batch.
    void End();
    // Closes the file.
    void Close();

private:
    struct TState;
    std::unique_ptr<TState> FState;
};
