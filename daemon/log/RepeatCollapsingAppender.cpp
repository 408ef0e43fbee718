// SPDX-License-Identifier: MIT
#include "log/RepeatCollapsingAppender.h"

#include <unistd.h>

#include <cerrno>
#include <log4cpp/LoggingEvent.hh>

#include "log/LinePriority.h"
#include "util/Clock.h"

// Filters, counts and forwards log lines to one inner appender. A line enters at _append, which
// gives it the daemon's priority or drops it; AppendAs then compares it with the last line
// written. A different line goes through at once, a repeat only raises held_. The count leaves
// through WriteHeldLocked, called for the next different line, for a repeat once the report period
// is up, and by FlushDue, FlushAll and close. One mutex covers both the comparison and the write,
// so a count always follows the line it belongs to.
RepeatCollapsingAppender::RepeatCollapsingAppender(log4cpp::Appender* inner, int wakeFd)
    // The registry knows appenders by name: this one must not replace the
    // inner one there.
    : AppenderSkeleton("tarnlinkd-collapsing:" + inner->getName()), inner_(inner), wakeFd_(wakeFd)
{
}

// The registry may delete the inner appender first: it is not touched here.
RepeatCollapsingAppender::~RepeatCollapsingAppender() = default;

bool RepeatCollapsingAppender::Reopen(int* savedErrno)
{
    MutexLock lock(mutex_);
    // A reopen that fails without setting errno then reports 0 and not a stale value.
    errno = 0;
    bool reopened = inner_->reopen();
    *savedErrno = errno;
    return reopened;
}

bool RepeatCollapsingAppender::reopen()
{
    int ignored = 0;
    return Reopen(&ignored);
}

void RepeatCollapsingAppender::close()
{
    MutexLock lock(mutex_);
    WriteHeldLocked();
    inner_->close();
}

void RepeatCollapsingAppender::setLayout(log4cpp::Layout* layout)
{
    // The inner appender has its own layout; this one takes ownership of
    // what it is given, as log4cpp's appenders do.
    delete layout;
}

void RepeatCollapsingAppender::_append(const log4cpp::LoggingEvent& given)
{
    log4cpp::Priority::Value priority = given.priority;
    if (!DaemonPriority(given.categoryName, given.message, given.priority, &priority))
        return;
    if (priority == given.priority) {
        AppendAs(given);
        return;
    }
    log4cpp::LoggingEvent event(given.categoryName, given.message, given.ndc, priority);
    // The new event got its own time when it was constructed; the line keeps the time it was
    // logged.
    event.timeStamp = given.timeStamp;
    AppendAs(event);
}

void RepeatCollapsingAppender::AppendAs(const log4cpp::LoggingEvent& event)
{
    const int64_t now = MonotonicNs();
    MutexLock lock(mutex_);
    // lastSeenNs_ moves with each repeat, so a line that comes every 0.9 s stays a repeat.
    if (haveLast_ && now - lastSeenNs_ < kRepeatWindowNs && event.priority == lastPriority_ &&
        event.message == lastMessage_ && event.categoryName == lastCategory_ && event.ndc == lastNdc_) {
        // Only the first repeat of a batch wakes the main thread; FlushDue then tells it the next
        // deadline.
        if (held_++ == 0) {
            heldSinceNs_ = now;
            uint64_t one = 1;
            ssize_t ignored = write(wakeFd_, &one, sizeof one);
            (void)ignored;
        }
        lastSeenNs_ = now;
        if (now - heldSinceNs_ >= kReportPeriodNs)
            WriteHeldLocked();
        return;
    }
    WriteHeldLocked();
    inner_->doAppend(event);
    haveLast_ = true;
    lastCategory_ = event.categoryName;
    lastMessage_ = event.message;
    lastNdc_ = event.ndc;
    lastPriority_ = event.priority;
    lastSeenNs_ = now;
}

void RepeatCollapsingAppender::WriteHeldLocked()
{
    if (held_ == 0)
        return;
    // One repeat is simply written again; more become one count.
    std::string message = held_ == 1 ? lastMessage_ : "last message repeated " + std::to_string(held_) + " times";
    held_ = 0;
    inner_->doAppend(log4cpp::LoggingEvent(lastCategory_, message, lastNdc_, lastPriority_));
}

int64_t RepeatCollapsingAppender::FlushDue(int64_t nowNs)
{
    MutexLock lock(mutex_);
    if (held_ > 0 && (nowNs - lastSeenNs_ >= kRepeatWindowNs || nowNs - heldSinceNs_ >= kReportPeriodNs))
        WriteHeldLocked();
    if (held_ == 0)
        return -1;
    // First repeat at 0 s, last at 9.5 s: stopped is 10.5 s, report 10 s, and 10 s is returned.
    int64_t stopped = lastSeenNs_ + kRepeatWindowNs;
    int64_t report = heldSinceNs_ + kReportPeriodNs;
    return stopped < report ? stopped : report;
}

void RepeatCollapsingAppender::FlushAll()
{
    MutexLock lock(mutex_);
    WriteHeldLocked();
}
