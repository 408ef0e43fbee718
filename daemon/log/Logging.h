// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_LOGGING_H
#define TARNLINKD_LOGGING_H

// The daemon's log: the built-in log on stderr, or log4cpp's appenders from
// a --log-config file, each behind a RepeatCollapsingAppender.
//
// Every function here is for the main thread only. SetUpLogging runs before
// any other thread exists; the others run while the library's threads log.

#include <string>

#include "config/Options.h"

// The built-in log: one line per event on stderr, written with one write(2)
// so that lines from different threads never mix; with a time stamp, or
// with a "<N>" syslog priority in its place when stderr is the journal.
// With --log-config: its numbers that log4cpp would misread are refused,
// log4cpp's configurator reads it, and every file it names must open.
// False with the reason in *error.
bool SetUpLogging(const Options& options, std::string* error);

// For SIGHUP: reopens every log file (logrotate has renamed it) and logs
// one line about it.
void ReopenLogFiles();

// Readable when repeated lines start to be held back: the main thread
// polls it and then calls FlushRepeatedLogLines.
int LogWakeFd();

// Writes the "last message repeated N times" lines that are due, and
// empties LogWakeFd. Returns the milliseconds until the next one falls
// due, or -1 if none is held.
int FlushRepeatedLogLines();

// Writes what is held back and shuts log4cpp down. After every other
// thread that logs has ended.
void ShutDownLogging();

// Whether the JOURNAL_STREAM value ("device:inode", as systemd sets it)
// names the file open on `fd`.
bool IsJournalStream(const char* journalStream, int fd);

// "<3>" when stderr is the journal, else "": for the error lines written
// to stderr before the log exists (a bad option, a bad --log-config).
const char* StartErrorPrefix();

#endif
