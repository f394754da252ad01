#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Access to the log files that every client of the machine shares. All clients writing a file
// hold its writer lock for each write and for the move to the history (on Windows the file is
// opened "deny write"), so no line of one client can fall between another client's copy of the
// file and its deletion.

enum THistoryMove : std::uint8_t
{
    hmMoved,    // copied to the history file and deleted
    hmNotAbove, // missing, not above the limit, or already moved by another client
    hmBusy,     // another client holds the file: try again before the next line
    hmFailed    // the copy or the deletion failed; the file stays where it is
};

// Moves ALogFileName to AHistoryFileName (replacing a file of that name) when it is larger than
// AMaxLogFileSize bytes: copies it, then deletes it, both while holding the file's writer lock.
// Fails nothing: the result says what happened.
THistoryMove MoveLogFileToHistory(const std::u16string& ALogFileName,
                                  const std::u16string& AHistoryFileName,
                                  std::int64_t AMaxLogFileSize);

// Appends ABytes to the file with one write while holding its writer lock, and fails when another
// client holds it. A file that does not exist yet is created and gets AHeader in front of ABytes.
// The line always goes into the file that bears the name at that moment, never into one that
// another client has just moved away. Throws EFileError (platform/FileUtils.h).
void AppendToLogFile(const std::u16string& AFileName, std::string_view AHeader,
                     std::string_view ABytes);
