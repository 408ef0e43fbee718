// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_REPEAT_COLLAPSING_APPENDER_H
#define TARNLINKD_REPEAT_COLLAPSING_APPENDER_H

// Stands in front of one log4cpp appender for every category that wrote to
// it, and does three things that log4cpp's own appenders do not:
//
// - It serialises every write and every reopen of that appender. A file
//   appender's reopen closes its descriptor; without the lock a thread
//   could still be writing to that number when accept() hands it out to a
//   new client.
// - It gives the lines that are no error for this daemon their own
//   priority (LinePriority.h).
// - It holds back a line that repeats (same category, level and text) less
//   than a second after the previous one, as syslogd does. The first line is
//   written at once; the repeats are counted and written as one line "last
//   message repeated N times" when another line comes, when they have
//   stopped for a second (FlushDue), or every ten seconds while they go on.
//   When it starts to hold repeats back it wakes the main thread through
//   an eventfd, so that FlushDue is called in time.
//
// Threads: any logging thread calls doAppend; the main thread calls
// Reopen, FlushDue and FlushAll. log4cpp's appender registry owns this
// object and the appender behind it, and deletes both at exit.

#include <cstdint>
#include <log4cpp/AppenderSkeleton.hh>
#include <string>

#include "Mutex.h"

class RepeatCollapsingAppender : public log4cpp::AppenderSkeleton {
public:
    // A repeat is a line that comes this soon after the same line.
    static constexpr int64_t kRepeatWindowNs = 1000000000;
    // While repeats go on, their count is written this often.
    static constexpr int64_t kReportPeriodNs = 10000000000;

    // `inner` must stay alive as long as this object; it is not deleted
    // here. `wakeFd`: an eventfd to write to when repeats start to be held.
    RepeatCollapsingAppender(log4cpp::Appender* inner, int wakeFd);
    ~RepeatCollapsingAppender() override;

    log4cpp::Appender* inner() const { return inner_; }

    // Reopens the appender behind it; false with *savedErrno if it could
    // not. Thread safe.
    bool Reopen(int* savedErrno) EXCLUDES(mutex_);
    bool reopen() override;
    void close() override EXCLUDES(mutex_);
    bool requiresLayout() const override { return false; }
    void setLayout(log4cpp::Layout* layout) override;

    // Writes a held-back count whose repeats have stopped or that is due.
    // Returns the monotonic time at which the next one falls due, or -1 if
    // none is held. Thread safe.
    int64_t FlushDue(int64_t nowNs) EXCLUDES(mutex_);
    // Writes any held-back count now. Thread safe.
    void FlushAll() EXCLUDES(mutex_);

protected:
    void _append(const log4cpp::LoggingEvent& event) override;

private:
    // The line at the priority this daemon gives it (LinePriority.h).
    void AppendAs(const log4cpp::LoggingEvent& event) EXCLUDES(mutex_);
    void WriteHeldLocked() REQUIRES(mutex_);

    log4cpp::Appender* const inner_ PT_GUARDED_BY(mutex_);  // set by the constructor
    const int wakeFd_;                                      // set by the constructor
    // Guards every call into inner_ and the fields below: taken by the
    // logging threads and by the main thread.
    Mutex mutex_;
    bool haveLast_ GUARDED_BY(mutex_) = false;     // a line has been written
    std::string lastCategory_ GUARDED_BY(mutex_);  // of the last line written
    std::string lastMessage_ GUARDED_BY(mutex_);   // of the last line written
    std::string lastNdc_ GUARDED_BY(mutex_);       // of the last line written
    int lastPriority_ GUARDED_BY(mutex_) = 0;      // of the last line written
    int64_t lastSeenNs_ GUARDED_BY(mutex_) = 0;    // when that line, or its last repeat, came
    long long held_ GUARDED_BY(mutex_) = 0;        // repeats not written yet
    int64_t heldSinceNs_ GUARDED_BY(mutex_) = 0;   // when the first of them came
};

#endif
