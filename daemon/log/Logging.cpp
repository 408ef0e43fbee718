// SPDX-License-Identifier: MIT
#include "log/Logging.h"

#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <log4cpp/Category.hh>
#include <log4cpp/FileAppender.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/PropertyConfigurator.hh>
#include <map>
#include <memory>
#include <vector>

#include "cTarnlog.h"
#include "log/JournalLayout.h"
#include "log/LinePriority.h"
#include "log/RepeatCollapsingAppender.h"
#include "util/Clock.h"
#include "util/ErrorText.h"
#include "util/UniqueFd.h"

namespace {

// Main thread only: filled by SetUpLogging before any other thread exists,
// emptied by ShutDownLogging after they have ended.
std::vector<RepeatCollapsingAppender*> gAppenders;
// Created by SetUpLogging, closed by ShutDownLogging; main thread only.
UniqueFd gWakeFd;

log4cpp::Category& Log()
{
    return cTarnlog::getLog("tarnlinkd");
}

// log4cpp keeps a file appender's descriptor and file name to its
// subclasses; this one only reads them. Never constructed.
struct FileAppenderFields : log4cpp::FileAppender {
    static int Fd(const log4cpp::FileAppender& appender) { return appender.*(&FileAppenderFields::_fd); }
    static const std::string& FileName(const log4cpp::FileAppender& appender)
    {
        return appender.*(&FileAppenderFields::_fileName);
    }
};

std::string Trim(const std::string& text)
{
    const char* blanks = " \t\r\n";
    std::string::size_type first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A properties file as log4cpp's configurator reads it: "key = value"
// lines, '#' to the end of a line is a comment, the "log4cpp." or "log4j."
// at the front of a key is dropped, the first definition of a key holds,
// and ${NAME} in a value is the environment variable or an earlier key.
struct LogProperties {
    std::map<std::string, std::string> values;
    std::map<std::string, std::string> keysAsWritten;
};

std::string Substitute(const std::string& value, const LogProperties& properties)
{
    std::string result;
    std::string::size_type left = 0;
    for (;;) {
        std::string::size_type open = value.find("${", left);
        if (open == std::string::npos)
            break;
        std::string::size_type close = value.find('}', open + 2);
        if (close == std::string::npos)
            break;
        result.append(value, left, open - left);
        std::string name = value.substr(open + 2, close - open - 2);
        // NOLINTNEXTLINE(concurrency-mt-unsafe): main thread, before any other thread exists
        if (const char* environment = std::getenv(name.c_str())) {
            result += environment;
        } else {
            auto found = properties.values.find(name);
            if (found != properties.values.end())
                result += found->second;
        }
        left = close + 1;
    }
    result.append(value, left, std::string::npos);
    return result;
}

bool ReadLogProperties(const std::string& path, LogProperties* properties, std::string* error)
{
    std::ifstream in(path);
    if (!in) {
        int saved = errno;
        *error = "cannot read --log-config file '" + path + "': " + ErrorText(saved);
        return false;
    }
    for (std::string line; std::getline(in, line);) {
        line = line.substr(0, line.find('#'));
        std::string::size_type equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        std::string written = Trim(line.substr(0, equals));
        std::string key = written;
        std::string::size_type dot = key.find('.');
        std::string front = key.substr(0, dot);
        if (dot != std::string::npos && (front == "log4cpp" || front == "log4j"))
            key = key.substr(dot + 1);
        std::string value = Substitute(Trim(line.substr(equals + 1)), *properties);
        if (properties->values.emplace(key, value).second)
            properties->keysAsWritten.emplace(key, written);
    }
    return true;
}

// log4cpp reads these numbers with atoi and keeps some of them unsigned:
// "10MB" becomes 10 bytes, and a maxBackupIndex of -5 becomes about four
// thousand million backups that every roll-over renames one by one, which
// hangs the daemon at its first full file.
struct CheckedNumber {
    const char* appenderType;
    const char* property;
    long long low;
    long long high;
};
constexpr CheckedNumber kCheckedNumbers[] = {
    {"RollingFileAppender", "maxBackupIndex", 0, 1000},
    {"RollingFileAppender", "maxFileSize", 1, INT_MAX},
};

bool WholeNumberWithin(const std::string& text, long long low, long long high)
{
    if (text.empty() || text.find_first_not_of("0123456789-") != std::string::npos)
        return false;
    errno = 0;
    char* end = nullptr;
    long long number = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && number >= low && number <= high;
}

bool CheckLogConfigNumbers(const std::string& path, const LogProperties& properties, std::string* error)
{
    const std::string prefix = "appender.";
    const std::string log4jPackage = "org.apache.log4j.";
    for (const auto& entry : properties.values) {
        const std::string& key = entry.first;
        // "appender.NAME" names an appender's type; appender names have no dots.
        if (key.compare(0, prefix.size(), prefix) != 0 || key.find('.', prefix.size()) != std::string::npos)
            continue;
        std::string type = entry.second;
        if (type.compare(0, log4jPackage.size(), log4jPackage) == 0)
            type = type.substr(log4jPackage.size());
        for (const CheckedNumber& checked : kCheckedNumbers) {
            if (type != checked.appenderType)
                continue;
            std::string numberKey = key + "." + checked.property;
            auto found = properties.values.find(numberKey);
            if (found == properties.values.end() || WholeNumberWithin(found->second, checked.low, checked.high))
                continue;
            *error = "invalid value '" + found->second + "' for " + properties.keysAsWritten.at(numberKey) +
                     " in --log-config file '" + path + "': expected a whole number from " +
                     std::to_string(checked.low) + " to " + std::to_string(checked.high);
            return false;
        }
    }
    return true;
}

// Every category's appenders, each once.
std::vector<log4cpp::Appender*> AttachedAppenders()
{
    std::vector<log4cpp::Appender*> appenders;
    std::unique_ptr<std::vector<log4cpp::Category*>> categories(log4cpp::Category::getCurrentCategories());
    for (log4cpp::Category* category : *categories)
        for (log4cpp::Appender* appender : category->getAllAppenders())
            if (std::find(appenders.begin(), appenders.end(), appender) == appenders.end())
                appenders.push_back(appender);
    return appenders;
}

// log4cpp's file appenders fail to open silently and then drop every line.
bool CheckLogFilesOpen(const std::string& path, std::string* error)
{
    for (log4cpp::Appender* appender : AttachedAppenders()) {
        auto* file = dynamic_cast<log4cpp::FileAppender*>(appender);
        if (file == nullptr || FileAppenderFields::Fd(*file) >= 0 || FileAppenderFields::FileName(*file).empty())
            continue;
        errno = 0;
        if (file->reopen())
            continue;  // it opens now
        int saved = errno;
        *error = "cannot open log file '" + FileAppenderFields::FileName(*file) + "' of appender '" + file->getName() +
                 "' in --log-config file '" + path + "': " + ErrorText(saved);
        return false;
    }
    return true;
}

// Puts a RepeatCollapsingAppender in front of each appender, in every
// category that uses it. log4cpp's configurator attaches its appenders by
// reference, so they can be detached without being deleted.
void CollapseRepeats()
{
    std::map<log4cpp::Appender*, RepeatCollapsingAppender*> fronts;
    std::unique_ptr<std::vector<log4cpp::Category*>> categories(log4cpp::Category::getCurrentCategories());
    for (log4cpp::Category* category : *categories) {
        for (log4cpp::Appender* appender : category->getAllAppenders()) {
            if (category->ownsAppender(appender))
                continue;  // detaching would delete it
            RepeatCollapsingAppender*& front = fronts[appender];
            if (front == nullptr) {
                front = new RepeatCollapsingAppender(appender, gWakeFd.Get());  // owned by log4cpp's registry
                gAppenders.push_back(front);
            }
            category->removeAppender(appender);
            category->addAppender(*front);
        }
    }
}

log4cpp::Priority::Value PriorityOf(LogLevel level)
{
    switch (level) {
        case LogLevel::Error:
            return log4cpp::Priority::ERROR;
        case LogLevel::Debug:
            return log4cpp::Priority::DEBUG;
        case LogLevel::Info:
            break;
    }
    return log4cpp::Priority::INFO;
}

}  // namespace

bool IsJournalStream(const char* journalStream, int fd)
{
    if (journalStream == nullptr)
        return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char extra = 0;
    if (std::sscanf(journalStream, "%llu:%llu%c", &device, &inode, &extra) != 2)
        return false;
    struct stat status;
    if (fstat(fd, &status) != 0)
        return false;
    return static_cast<unsigned long long>(status.st_dev) == device &&
           static_cast<unsigned long long>(status.st_ino) == inode;
}

const char* StartErrorPrefix()
{
    // NOLINTNEXTLINE(concurrency-mt-unsafe): main thread, before any other thread exists
    return IsJournalStream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO) ? "<3>" : "";
}

bool SetUpLogging(const Options& options, std::string* error)
{
    gWakeFd.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!gWakeFd.Valid()) {
        int saved = errno;
        *error = std::string("cannot create an eventfd for the log: ") + ErrorText(saved);
        return false;
    }
    if (!options.logConfig.empty()) {
        LogProperties properties;
        if (!ReadLogProperties(options.logConfig, &properties, error) ||
            !CheckLogConfigNumbers(options.logConfig, properties, error))
            return false;
        try {
            log4cpp::PropertyConfigurator::configure(options.logConfig);
        } catch (const std::exception& failure) {
            *error = "cannot use --log-config file '" + options.logConfig + "': " + failure.what();
            return false;
        }
        if (!CheckLogFilesOpen(options.logConfig, error))
            return false;
        CollapseRepeats();
        SettleLinePriorities();
        return true;
    }
    int fd = dup(STDERR_FILENO);
    if (fd < 0) {
        int saved = errno;
        *error = std::string("cannot log to stderr: ") + ErrorText(saved);
        return false;
    }
    auto* appender = new log4cpp::FileAppender("stderr", fd);  // owned by log4cpp's registry
    // NOLINTNEXTLINE(concurrency-mt-unsafe): main thread, before any other thread exists
    if (IsJournalStream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO)) {
        appender->setLayout(new JournalLayout());
    } else {
        auto* layout = new log4cpp::PatternLayout();
        layout->setConversionPattern("%d{%Y-%m-%d %H:%M:%S.%l} %p %c: %m%n");
        appender->setLayout(layout);
    }
    auto* front = new RepeatCollapsingAppender(appender, gWakeFd.Get());  // owned by log4cpp's registry
    gAppenders.push_back(front);
    log4cpp::Category& root = log4cpp::Category::getRoot();
    root.removeAllAppenders();
    root.addAppender(*front);
    root.setPriority(PriorityOf(options.logLevel));
    SettleLinePriorities();
    return true;
}

void ReopenLogFiles()
{
    bool allReopened = true;
    for (RepeatCollapsingAppender* front : gAppenders) {
        int saved = 0;
        if (front->Reopen(&saved))
            continue;
        allReopened = false;
        auto* file = dynamic_cast<log4cpp::FileAppender*>(front->inner());
        std::string name = file != nullptr ? FileAppenderFields::FileName(*file) : front->inner()->getName();
        Log().error("Received SIGHUP, but cannot reopen log file '%s': %s; still writing to the old one", name.c_str(),
                    ErrorText(saved).c_str());
    }
    if (allReopened)
        Log().info("Received SIGHUP, reopened the log files");
}

int LogWakeFd()
{
    return gWakeFd.Get();
}

int FlushRepeatedLogLines()
{
    uint64_t wakes = 0;
    ssize_t ignored = read(gWakeFd.Get(), &wakes, sizeof wakes);
    (void)ignored;
    const int64_t now = MonotonicNs();
    int64_t next = -1;
    for (RepeatCollapsingAppender* front : gAppenders) {
        int64_t due = front->FlushDue(now);
        if (due >= 0 && (next < 0 || due < next))
            next = due;
    }
    if (next < 0)
        return -1;
    return static_cast<int>(next <= now ? 0 : (next - now + 999999) / 1000000);
}

void ShutDownLogging()
{
    for (RepeatCollapsingAppender* front : gAppenders)
        front->FlushAll();
    gAppenders.clear();
    log4cpp::Category::shutdown();
    // No category has an appender now that could still write to it.
    gWakeFd.Reset();
}
