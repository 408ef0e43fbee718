// SPDX-License-Identifier: MIT
#include "stats/Metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <log4cpp/Category.hh>
#include <string>
#include <vector>

#include "cTarnlog.h"
#include "util/ErrorText.h"
#include "util/UniqueFd.h"

namespace {

// Turns a statistics snapshot into Prometheus text and puts it in a file that readers see only
// whole. FormatMetrics builds one string: the daemon's counters, the handler summary, then the
// per-unit series, with the same name label passed down to each sample. MetricsFile::Update hands
// that string to Replace, which writes a temporary file and renames it over the target. Between
// updates only the outcome of the last one is kept, so that the log records changes and not
// repeats.
log4cpp::Category& Log()
{
    return cTarnlog::getLog("tarnlinkd");
}

// Formats into a fixed buffer, so a result over 159 characters is cut; callers pass one number and
// a few fixed characters.
std::string Number(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Number(const char* format, ...)
{
    char text[160];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    return text;
}

// Must come once per family and before its samples. The help text goes in unescaped, so it may
// hold neither a line feed nor a backslash.
void Family(std::string* out, const std::string& name, const char* type, const char* help)
{
    *out += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// Continues after a short write from the first byte not yet taken. After a failed write errno is
// left as it was set, for Replace to put into its error text.
bool WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t written = write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += static_cast<size_t>(written);
    }
    return true;
}

// "{name=...,unit="N"}", with code="C" when `code` is 0 or more.
std::string Labels(const std::string& instance, int unit, int code = -1)
{
    // `instance` arrives quoted and escaped: name="m" with unit 18 and code 2 gives
    // {name="m",unit="18",code="2"}.
    return "{" + instance + ",unit=\"" + std::to_string(unit) + "\"" +
           (code >= 0 ? ",code=\"" + std::to_string(code) + "\"" : std::string()) + "}";
}

// One series per unit that a request has gone to, labelled with the unit
// on the line (the device's, under a unit map) beside `instance`.
void FormatUnitMetrics(const Stats::Snapshot& s, const std::string& instance, std::string* out)
{
    if (s.units.empty())
        return;
    struct Count {
        const char* name;
        const char* help;
        uint64_t Stats::UnitHealth::*count;
    };
    static const Count kCounts[] = {
        {"tarnlinkd_unit_requests_total", "Requests that went to the unit on the line", &Stats::UnitHealth::requests},
        {"tarnlinkd_unit_answers_total", "Answers the unit gave, exception answers included",
         &Stats::UnitHealth::answers},
        {"tarnlinkd_unit_timeouts_total",
         "Requests the unit gave no usable answer to (exception 0x0B to a Modbus TCP master)",
         &Stats::UnitHealth::timeouts},
    };
    // Families outside, units inside: the text format wants all samples of a family in one group
    // under its header.
    for (const Count& count : kCounts) {
        Family(out, count.name, "counter", count.help);
        for (const Stats::UnitHealth& unit : s.units)
            *out += count.name + Labels(instance, unit.unit) + Number(" %" PRIu64 "\n", unit.*count.count);
    }
    const char* exceptions = "tarnlinkd_unit_exceptions_total";
    // Looked up beforehand because the loop below writes only codes that occurred; with none, the
    // header would stand alone.
    const bool anyException = std::any_of(s.units.begin(), s.units.end(), [](const Stats::UnitHealth& unit) {
        return std::any_of(std::begin(unit.exceptions), std::end(unit.exceptions), [](uint64_t n) { return n > 0; });
    });
    if (anyException)
        Family(out, exceptions, "counter", "Exception answers of the unit, by exception code (0: a code above 15)");
    for (const Stats::UnitHealth& unit : s.units)
        for (int code = 0; code < Stats::kExceptionCodes; ++code)
            if (unit.exceptions[code] > 0)
                *out +=
                    exceptions + Labels(instance, unit.unit, code) + Number(" %" PRIu64 "\n", unit.exceptions[code]);
    const char* since = "tarnlinkd_unit_seconds_since_answer";
    Family(out, since, "gauge", "Seconds since the unit last answered, or since its first request if it never did");
    for (const Stats::UnitHealth& unit : s.units) {
        // A unit first asked at 8 s and silent since gives 2.000 in a snapshot taken at 10 s. The
        // max below keeps the gauge from going negative if a recorded time is later than takenNs.
        const int64_t from = unit.lastAnswerNs != 0 ? unit.lastAnswerNs : unit.firstRequestNs;
        *out += since + Labels(instance, unit.unit) +
                Number(" %.3f\n", static_cast<double>(std::max<int64_t>(0, s.takenNs - from)) / 1e9);
    }
    const char* answering = "tarnlinkd_unit_answering";
    Family(out, answering, "gauge", "1 unless the unit left its last 3 requests unanswered");
    for (const Stats::UnitHealth& unit : s.units)
        *out +=
            answering + Labels(instance, unit.unit) + (unit.missesInARow >= Stats::kMissesForSilent ? " 0\n" : " 1\n");
}

}  // namespace

// A backslash or quote gets a backslash before it and a line feed becomes a backslash and an n, so
// that the value can end neither its quotes nor its line.
std::string LabelValue(const std::string& value)
{
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '\\' || c == '"')
            quoted += '\\';
        quoted += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return quoted + "\"";
}

std::string FormatMetrics(const Stats::Snapshot& s, const std::string& name)
{
    const std::string instance = "name=" + LabelValue(name);
    std::string out;
    for (const Stats::Field& field : Stats::Fields()) {
        if (field.kind != Stats::Field::Counter)
            continue;
        std::string metric = std::string("tarnlinkd_") + field.metric + "_total";
        Family(&out, metric, "counter", field.help);
        out += metric + "{" + instance + "}" + Number(" %" PRIu64 "\n", s.*field.count);
    }
    const std::string handler = "tarnlinkd_handler_seconds";
    Family(&out, handler, "summary", "Time the request handler took per request, since start");
    // The quantile is a second label inside the braces, so the format string closes them. 100 us
    // is written as 0.000100; the sum gets nine decimals to keep its nanoseconds.
    out += handler + "{" + instance + Number(",quantile=\"0.5\"} %.6f\n", static_cast<double>(s.handlerUsP50) / 1e6);
    out += handler + "{" + instance + Number(",quantile=\"0.99\"} %.6f\n", static_cast<double>(s.handlerUsP99) / 1e6);
    out += handler + "_sum{" + instance + "}" + Number(" %.9f\n", static_cast<double>(s.handlerNsTotal) / 1e9);
    out += handler + "_count{" + instance + "}" + Number(" %" PRIu64 "\n", s.requests);
    FormatUnitMetrics(s, instance, &out);
    return out;
}

MetricsFile::MetricsFile(std::string path, std::string name) : path_(std::move(path)), name_(std::move(name)) {}

bool MetricsFile::Replace(const std::string& text, std::string* error) const
{
    // A dot file beside the target: the textfile collector reads *.prom only.
    size_t slash = path_.rfind('/');
    // "/var/m.prom" gives the folder "/var", "/m.prom" gives "/" and a bare "m.prom" gives ".".
    std::string folder = slash == std::string::npos ? "." : path_.substr(0, slash == 0 ? 1 : slash);
    std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    // A writable array, because mkostemp puts the chosen name in place of the six X; rename and
    // unlink below use that name.
    std::vector<char> temporary(folder.begin(), folder.end());
    const std::string tail = "/." + base + ".XXXXXX";
    temporary.insert(temporary.end(), tail.begin(), tail.end());
    temporary.push_back('\0');
    UniqueFd fd(mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd.Valid()) {
        // Saved first, since building the message may change errno.
        int saved = errno;
        *error = "cannot create a temporary file in " + folder + ": " + ErrorText(saved);
        return false;
    }
    // mkostemp makes it 0600; the collector may run as another user. The
    // file is written anew every interval, so no fsync: after a power cut
    // the next interval writes it again.
    bool ok = fchmod(fd.Get(), 0644) == 0 && WriteAll(fd.Get(), text);
    int saved = errno;
    // close can still report a failed write, so it has to succeed before the rename puts the new
    // text in place.
    if (ok && fd.Close() != 0) {
        saved = errno;
        ok = false;
    }
    if (ok && rename(temporary.data(), path_.c_str()) != 0) {
        saved = errno;
        ok = false;
    }
    // A failure after creation removes the temporary file, so that failed tries do not pile up,
    // and leaves the old target as it was.
    if (!ok) {
        unlink(temporary.data());
        *error = "cannot write " + path_ + ": " + ErrorText(saved);
    }
    return ok;
}

bool MetricsFile::Update(const Stats::Snapshot& snapshot)
{
    std::string error;
    bool ok = Replace(FormatMetrics(snapshot, name_), &error);
    if (!ok && !failing_)
        Log().error("Metrics file not written (%s); the next tries are logged only once they succeed", error.c_str());
    else if (ok && failing_)
        Log().info("Metrics file %s written again", path_.c_str());
    // Set after the comparisons above, which need the outcome of the try before.
    failing_ = !ok;
    return ok;
}
