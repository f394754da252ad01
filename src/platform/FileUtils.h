#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

// A file operation failed; the message names the file and the reason.
class EFileError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Who may read what a write creates. The mode is set exactly, whatever the process's umask.
enum TFileAccess : std::uint8_t
{
    faOwnerOnly,     // files 0600, folders 0700: the user's own settings and secrets
    faEveryoneReads, // files 0644, folders 0755: machine-wide files every user's client reads
};

// What tells one state of a file from another without reading it: the file itself (device and
// inode), its size and its modification and change times. Exists false when nothing readable stands
// at the name.
struct TFileStamp
{
    bool Exists = false;
    std::uint64_t Device = 0;
    std::uint64_t Inode = 0;
    std::int64_t Size = 0;
    std::int64_t ModifiedNs = 0;
    std::int64_t ChangedNs = 0;
    bool operator==(const TFileStamp&) const = default;
};

// The stamp of the file at the name, following a symbolic link as a read does.
TFileStamp GetFileStamp(const std::u16string& AFileName);

// The whole file as bytes; empty when it is missing or cannot be read. When something other than
// a regular file stands at the name (a FIFO, a device, a folder), nothing is read from it and
// EFileError says so: a FIFO is never waited on, a device never opened.
// AStamp, when given, gets the stamp of the file that was read (Exists false when nothing was).
std::string ReadFileToString(const std::u16string& AFileName, TFileStamp* AStamp = nullptr);

// A small file read whole, and whether users other than its owner may read it.
struct TSmallFile
{
    std::string Bytes;
    // Group or others have the read bit (POSIX). Always false on Windows, whose access lists are
    // not looked at here.
    bool OthersMayRead = false;
    // The file belongs to the user the process runs as (POSIX). Always true on Windows.
    bool OwnedByCurrentUser = true;
};

// Reads a regular file of at most AMaxSize bytes, for input an administrator names (a key file).
// The name is looked at before anything is opened, so a device is never opened; it is opened
// without blocking and looked at again through the open file, so a FIFO that took its place is
// never waited on. Throws EFileError naming the file: nothing at the name, no right to read it,
// something other than a regular file, more than AMaxSize bytes (also when it grows past that
// while it is read), or a read that fails. The message carries the name as given.
TSmallFile ReadSmallFile(const std::u16string& AFileName, std::size_t AMaxSize);

// Replaces the file's contents with ABytes: writes a temporary file in the same folder, flushes
// it to disk and renames it over the old file. A file that is replaced keeps its access mode (an
// owner-only one loses any group and other bits); a new one gets ANewFileAccess. The folder is not
// created. Something other than a regular file at the name is neither written through nor
// replaced. Temporary files of this file that an earlier save left behind (a crash midway) and
// that are older than StaleTemporaryFileAge are removed. Throws EFileError; the old file is then
// untouched.
void WriteFileAtomically(const std::u16string& AFileName, std::string_view ABytes,
                         TFileAccess ANewFileAccess = faEveryoneReads);

// The temporary file of one save of "name" is ".name.<process id>.<counter>.tmp" in the same
// folder; only regular files of this user with names of that shape are taken for leftovers, and
// only once they are this old, so a save under way in another process keeps its file.
inline constexpr std::chrono::seconds StaleTemporaryFileAge{300};

// Creates the folder and every missing folder above it, each with the mode of AAccess whatever
// the umask. Folders that exist are left as they are. True when the folder exists afterwards.
bool ForceDirectories(const std::u16string& AFolder, TFileAccess AAccess);

// Size in bytes; 0 when there is nothing of that name or it is a folder.
std::int64_t GetFileSizeOf(const std::u16string& AFileName);

// Full path of the running executable.
std::u16string GetApplicationFileName();
// The executable's path as the system's link to it gives it. When the file was replaced while the
// program runs (a package upgrade), Linux adds " (deleted)" to the link: the mark is dropped, so
// the program keeps its name (and its log file).
std::u16string ExecutablePathFromLink(std::string_view ALink);
// The running executable's file name without folder and extension, e.g. "KarvexMiniClient".
std::u16string GetApplicationName();

// The four-part version stamped into the file at build time as "major.minor.release.build",
// e.g. "2.1.0.17"; "No Version" when the file carries no stamp or cannot be read.
std::u16string GetFileVersion(const std::u16string& AFileName);
// The version stamped into the running executable. Read from the stamp in memory, which holds
// the same bytes as the file it was loaded from, so it costs no file access.
std::u16string GetApplicationVersion();
// The bytes of a version stamp with the given parts, as GetFileVersion finds it in a file.
std::string MakeVersionStamp(std::uint16_t AMajor, std::uint16_t AMinor, std::uint16_t ARelease,
                             std::uint16_t ABuild);

// AText cut to ALength characters, or filled with blanks on the right up to ALength.
std::u16string PadRight(const std::u16string& AText, std::uint8_t ALength);
// AFix + AText + AFix.
std::u16string SurroundString(const std::u16string& AText, const std::u16string& AFix);
