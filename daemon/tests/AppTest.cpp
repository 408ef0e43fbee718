// SPDX-License-Identifier: MIT
// What the daemon shows its host: the metrics file, systemd's notify socket
// with its watchdog, and the hints of its error lines; in-process where the
// part stands alone, with the built daemon as a child where it needs the
// whole.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <log4cpp/AppenderSkeleton.hh>
#include <log4cpp/Category.hh>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "DaemonTestKit.h"
#include "config/Options.h"
#include "stats/Metrics.h"
#include "stats/Stats.h"
#include "util/DeviceAllowHint.h"
#include "util/ErrorText.h"
#include "util/HandlerWatch.h"
#include "util/UniqueFd.h"

using namespace daemontest;
using std::chrono::steady_clock;

namespace {

// ---- The Prometheus text format, read strictly ----

struct Sample {
    std::string name;
    std::string labels;  // "" or the text between the braces
    double value;
};

struct Exposition {
    std::map<std::string, std::string> types;  // family -> counter, gauge, summary...
    std::vector<Sample> samples;
    std::string error;  // "" when every line is well formed

    // The labels every series of a daemon without --name carries.
    static constexpr const char* kDefaultLabels = "name=\"tarnlinkd\"";
    double Value(const std::string& name, const std::string& labels = kDefaultLabels) const
    {
        for (const Sample& sample : samples)
            if (sample.name == name && sample.labels == labels)
                return sample.value;
        return -1;
    }
};

bool IsMetricName(const std::string& name, bool label = false)
{
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0])))
        return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || (c == ':' && !label)))
            return false;
    return true;
}

// A sample's value: a decimal number, NaN or +-Inf.
bool ParseValue(const std::string& text, double* value)
{
    if (text == "NaN" || text == "+Inf" || text == "-Inf") {
        *value = 0;
        return true;
    }
    if (text.empty() || text.find_first_not_of("0123456789.eE+-") != std::string::npos)
        return false;
    char* end = nullptr;
    *value = std::strtod(text.c_str(), &end);
    return *end == '\0';
}

// "{a="x",b="y"}" with valid label names and quoted values without escapes.
bool ValidLabels(const std::string& labels)
{
    size_t at = 0;
    while (at < labels.size()) {
        size_t equals = labels.find('=', at);
        if (equals == std::string::npos || !IsMetricName(labels.substr(at, equals - at), true) ||
            equals + 1 >= labels.size() || labels[equals + 1] != '"')
            return false;
        size_t close = labels.find('"', equals + 2);
        if (close == std::string::npos || labels.substr(equals + 2, close - equals - 2).find('\\') != std::string::npos)
            return false;
        at = close + 1;
        if (at < labels.size() && labels[at++] != ',')
            return false;
        if (at == labels.size() && labels.back() == ',')
            return false;
    }
    return !labels.empty();
}

// Every line a # HELP, a # TYPE or a sample; metric names valid; each family
// helped and typed once, before its samples; a sample's name its family's
// (with _sum or _count for a summary); no sample twice; text ends with a
// newline.
Exposition ParseExposition(const std::string& text)
{
    static const std::set<std::string> kTypes = {"counter", "gauge", "summary", "histogram", "untyped"};
    Exposition out;
    std::set<std::string> helped;
    std::set<std::string> seen;
    if (text.empty() || text.back() != '\n')
        out.error = "no newline at the end";
    std::istringstream lines(text);
    int number = 0;
    for (std::string line; std::getline(lines, line) && out.error.empty();) {
        ++number;
        std::string where = "line " + std::to_string(number) + " '" + line + "': ";
        if (line.compare(0, 7, "# HELP ") == 0) {
            size_t space = line.find(' ', 7);
            std::string name = line.substr(7, space == std::string::npos ? std::string::npos : space - 7);
            if (!IsMetricName(name) || space == std::string::npos || space + 1 >= line.size())
                out.error = where + "bad HELP";
            else if (!helped.insert(name).second)
                out.error = where + "second HELP";
        } else if (line.compare(0, 7, "# TYPE ") == 0) {
            size_t space = line.find(' ', 7);
            std::string name = line.substr(7, space == std::string::npos ? std::string::npos : space - 7);
            std::string type = space == std::string::npos ? "" : line.substr(space + 1);
            if (!IsMetricName(name) || kTypes.count(type) == 0)
                out.error = where + "bad TYPE";
            else if (!out.types.emplace(name, type).second)
                out.error = where + "second TYPE";
            else if (helped.count(name) == 0)
                out.error = where + "TYPE before HELP";
        } else {
            size_t nameEnd = line.find_first_of("{ ");
            std::string name = line.substr(0, nameEnd);
            std::string labels;
            size_t valueAt = nameEnd;
            if (nameEnd != std::string::npos && line[nameEnd] == '{') {
                size_t close = line.find('}', nameEnd);
                if (close == std::string::npos) {
                    out.error = where + "unclosed labels";
                    break;
                }
                labels = line.substr(nameEnd + 1, close - nameEnd - 1);
                valueAt = close + 1;
            }
            double value = 0;
            if (!IsMetricName(name) || (nameEnd != std::string::npos && line[nameEnd] == '{' && !ValidLabels(labels)) ||
                valueAt == std::string::npos || valueAt >= line.size() || line[valueAt] != ' ' ||
                !ParseValue(line.substr(valueAt + 1), &value)) {
                out.error = where + "neither HELP, TYPE nor sample";
                break;
            }
            std::string family = name;
            for (const char* suffix : {"_sum", "_count"}) {
                size_t length = std::strlen(suffix);
                if (out.types.count(name) == 0 && name.size() > length &&
                    name.compare(name.size() - length, length, suffix) == 0 &&
                    out.types.count(name.substr(0, name.size() - length)) != 0)
                    family = name.substr(0, name.size() - length);
            }
            if (out.types.count(family) == 0)
                out.error = where + "sample before its TYPE";
            else if (out.types[family] == "counter" &&
                     (name.size() < 6 || name.compare(name.size() - 6, 6, "_total") != 0))
                out.error = where + "counter without _total";
            else if (!seen.insert(name + "{" + labels + "}").second)
                out.error = where + "sample given twice";
            else
                out.samples.push_back(Sample{name, labels, value});
        }
    }
    for (const auto& type : out.types)
        if (out.error.empty() && helped.count(type.first) == 0)
            out.error = type.first + " has no HELP";
    return out;
}

// The parser itself refuses what a scraper would.
TEST(MetricsTest, StrictParserRefusesMalformedText)
{
    const char* const bad[] = {
        "# HELP a_total x\n# TYPE a_total counter\na_total 1",                 // no final newline
        "# HELP a_total x\n# TYPE a_total counter\na_total one\n",             // no number
        "# HELP a_total x\n# TYPE a_total counter\n# TYPE a_total counter\n",  // typed twice
        "# HELP a x\n# TYPE a counter\na 1\n",                                 // counter without _total
        "# HELP 9a_total x\n# TYPE 9a_total counter\n9a_total 1\n",            // bad name
        "b_total 1\n",                                                         // untyped sample
        "# HELP a_total x\n# TYPE a_total counter\na_total 1\na_total 2\n",    // twice
        "# HELP s x\n# TYPE s summary\ns{quantile=0.5} 1\n",                   // unquoted label
        "# HELP a_total x\n# TYPE a_total counter\n\na_total 1\n",             // empty line
    };
    for (const char* text : bad)
        EXPECT_NE(ParseExposition(text).error, "") << text;
    EXPECT_EQ(ParseExposition("# HELP s x\n# TYPE s summary\ns{quantile=\"0.5\"} 1e-3\ns_sum 2\ns_count 3\n").error,
              "");
}

Stats::Snapshot FilledSnapshot()
{
    Stats stats;
    stats.RecordRequest(true, false, 100000);  // 100 us
    stats.RecordRequest(true, false, 100000);
    stats.RecordRequest(false, true, 100000);
    stats.AddLateBytes(4);
    for (int i = 0; i < 5; ++i)
        stats.AddDeviceLoss();
    const Stats::Event events[] = {
        Stats::Event::Rejected,
        Stats::Event::CrcError,
        Stats::Event::Mismatch,
        Stats::Event::Broadcast,
        Stats::Event::Truncated,
        Stats::Event::GatewayNoResponse,
        Stats::Event::GatewayPathUnavailable,
        Stats::Event::ReadOnlyRefused,
        Stats::Event::PartialDropped,
        Stats::Event::EchoMismatch,
        Stats::Event::CacheHit,
        Stats::Event::CacheMiss,
        Stats::Event::CacheDropped,
        Stats::Event::TraceDropped,
        Stats::Event::AccessRefused,
    };
    // Each event a different number of times (6, 7, ... 20), so that a
    // counter in the wrong place shows.
    for (size_t e = 0; e < sizeof events / sizeof events[0]; ++e)
        for (size_t i = 0; i < 6 + e; ++i)
            stats.AddEvent(events[e]);
    return stats.Take();
}

// Scripts that read the stats line by position keep working: the first
// seventeen figures in their old order, and each event counted under its
// own name.
TEST(StatsTest, LineKeepsItsOrderAndCountsEachEventApart)
{
    EXPECT_EQ(Stats::Format(FilledSnapshot()),
              "stats: requests=3 answers=2 timeouts=1 late_bytes=4 device_losses=5 handler_us_p50=100 "
              "handler_us_p99=100 busy_us_mean=100.0 crc_errors=7 mismatches=8 rejected=6 broadcasts=9 "
              "truncated=10 gw_no_response=11 gw_path_unavailable=12 read_only_refused=13 partial_dropped=14 "
              "echo_mismatch=15 cache_hits=16 cache_misses=17 cache_dropped=18 trace_dropped=19 access_refused=20");
    EXPECT_EQ(Stats::FormatShort(FilledSnapshot()),
              "requests=3 answers=2 timeouts=1 device_losses=5 crc_errors=7 mismatches=8 truncated=10 "
              "gw_no_response=11 gw_path_unavailable=12 read_only_refused=13 echo_mismatch=15 cache_hits=16 "
              "cache_misses=17 cache_dropped=18 trace_dropped=19 access_refused=20");
}

TEST(MetricsTest, EveryCounterOnceInTheExpositionFormat)
{
    Stats::Snapshot snapshot = FilledSnapshot();
    Exposition metrics = ParseExposition(FormatMetrics(snapshot, "tarnlinkd"));
    ASSERT_EQ(metrics.error, "") << FormatMetrics(snapshot, "tarnlinkd");
    // Every counter of the stats line, under its own family, with its value.
    size_t counters = 0;
    for (const Stats::Field& field : Stats::Fields()) {
        if (field.kind != Stats::Field::Counter)
            continue;
        ++counters;
        std::string name = std::string("tarnlinkd_") + field.metric + "_total";
        EXPECT_EQ(metrics.types[name], "counter") << name;
        EXPECT_EQ(metrics.Value(name), double(snapshot.*field.count)) << name;
    }
    EXPECT_EQ(counters, 20u);
    EXPECT_EQ(metrics.Value("tarnlinkd_requests_total"), 3);
    EXPECT_EQ(metrics.Value("tarnlinkd_partial_requests_dropped_total"), 14);
    EXPECT_EQ(metrics.Value("tarnlinkd_echo_mismatches_total"), 15);
    EXPECT_EQ(metrics.Value("tarnlinkd_cache_hits_total"), 16);
    EXPECT_EQ(metrics.Value("tarnlinkd_cache_dropped_total"), 18);
    EXPECT_EQ(metrics.Value("tarnlinkd_trace_dropped_total"), 19);
    EXPECT_EQ(metrics.Value("tarnlinkd_access_refused_total"), 20);
    // The handler's time in seconds, the base unit.
    EXPECT_EQ(metrics.types["tarnlinkd_handler_seconds"], "summary");
    EXPECT_DOUBLE_EQ(metrics.Value("tarnlinkd_handler_seconds", "name=\"tarnlinkd\",quantile=\"0.5\""), 0.0001);
    EXPECT_DOUBLE_EQ(metrics.Value("tarnlinkd_handler_seconds", "name=\"tarnlinkd\",quantile=\"0.99\""), 0.0001);
    EXPECT_DOUBLE_EQ(metrics.Value("tarnlinkd_handler_seconds_sum"), 0.0003);
    EXPECT_EQ(metrics.Value("tarnlinkd_handler_seconds_count"), 3);
    EXPECT_EQ(metrics.types.size(), counters + 1);
}

// Two daemons' files in one collector: every series carries its daemon's
// name, so no series of one is a series of the other.
TEST(MetricsTest, EverySeriesNamesItsInstance)
{
    const Stats::Snapshot snapshot = FilledSnapshot();
    std::set<std::string> series;
    size_t perFile = 0;
    for (const char* name : {"meter", "inverter"}) {
        Exposition metrics = ParseExposition(FormatMetrics(snapshot, name));
        ASSERT_EQ(metrics.error, "") << name;
        perFile = metrics.samples.size();
        const std::string label = std::string("name=\"") + name + "\"";
        for (const Sample& sample : metrics.samples) {
            EXPECT_EQ(sample.labels.compare(0, label.size(), label), 0) << sample.name << "{" << sample.labels << "}";
            series.insert(sample.name + "{" + sample.labels + "}");
        }
    }
    EXPECT_GT(perFile, 18u);
    EXPECT_EQ(series.size(), 2 * perFile);
    // A unit's instance name may hold what the text format escapes.
    EXPECT_EQ(LabelValue("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_NE(FormatMetrics(snapshot, "x\\2d").find("tarnlinkd_requests_total{name=\"x\\\\2d\"} 3\n"),
              std::string::npos);
}

// Each unit's requests and what became of them, apart from every other
// unit's: a table of requests, the snapshot, the status text and the series.
TEST(StatsTest, EachUnitCountedApartAndNamedOnceSilent)
{
    using O = Stats::UnitOutcome;
    constexpr int64_t kS = 1000000000;
    struct Step {
        uint8_t unit;
        O outcome;
        uint8_t exception;
        int64_t atNs;
    };
    const Step steps[] = {
        {18, O::Answered, 0, 1 * kS},     {18, O::NoAnswer, 0, 2 * kS}, {18, O::NoAnswer, 0, 3 * kS},
        {18, O::NoAnswer, 0, 4 * kS},     {7, O::Answered, 2, 5 * kS},  {7, O::Answered, 0, 6 * kS},
        {7, O::NotJudged, 0, 7 * kS},     {9, O::NoAnswer, 0, 8 * kS},  {9, O::NoAnswer, 0, 9 * kS},
        {200, O::Answered, 0x21, 9 * kS},  // a code above 15: counted under 0
    };
    Stats stats;
    for (const Step& step : steps)
        stats.RecordUnit(step.unit, step.outcome, step.exception, step.atNs);
    Stats::Snapshot snapshot = stats.Take();
    snapshot.takenNs = 10 * kS;
    struct Expected {
        uint8_t unit;
        uint64_t requests, answers, timeouts;
        unsigned misses;
    };
    const Expected expected[] = {{7, 3, 2, 0, 0}, {9, 2, 0, 2, 2}, {18, 4, 1, 3, 3}, {200, 1, 1, 0, 0}};
    ASSERT_EQ(snapshot.units.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(int(expected[i].unit));
        const Stats::UnitHealth& unit = snapshot.units[i];
        EXPECT_EQ(unit.unit, expected[i].unit);
        EXPECT_EQ(unit.requests, expected[i].requests);
        EXPECT_EQ(unit.answers, expected[i].answers);
        EXPECT_EQ(unit.timeouts, expected[i].timeouts);
        EXPECT_EQ(unit.missesInARow, expected[i].misses);
    }
    // Only 18 missed its last three; 9 missed two so far.
    EXPECT_EQ(Stats::FormatSilentUnits(snapshot), "units not answering: 18");
    stats.RecordUnit(9, O::NoAnswer, 0, 10 * kS);
    EXPECT_EQ(Stats::FormatSilentUnits(stats.Take()), "units not answering: 9, 18");
    stats.RecordUnit(18, O::Answered, 0, 10 * kS);
    EXPECT_EQ(Stats::FormatSilentUnits(stats.Take()), "units not answering: 9");
    EXPECT_EQ(Stats::FormatSilentUnits(Stats().Take()), "");

    Exposition metrics = ParseExposition(FormatMetrics(snapshot, "tarnlinkd"));
    ASSERT_EQ(metrics.error, "") << FormatMetrics(snapshot, "tarnlinkd");
    EXPECT_EQ(metrics.types["tarnlinkd_unit_requests_total"], "counter");
    EXPECT_EQ(metrics.types["tarnlinkd_unit_seconds_since_answer"], "gauge");
    EXPECT_EQ(metrics.Value("tarnlinkd_unit_requests_total", "name=\"tarnlinkd\",unit=\"18\""), 4);
    EXPECT_EQ(metrics.Value("tarnlinkd_unit_answers_total", "name=\"tarnlinkd\",unit=\"18\""), 1);
    EXPECT_EQ(metrics.Value("tarnlinkd_unit_timeouts_total", "name=\"tarnlinkd\",unit=\"18\""), 3);
    EXPECT_EQ(metrics.Value("tarnlinkd_unit_timeouts_total", "name=\"tarnlinkd\",unit=\"7\""), 0);
    EXPECT_EQ(metrics.Value("tarnlinkd_unit_exceptions_total", "name=\"tarnlinkd\",unit=\"7\",code=\"2\""), 1);
    EXPECT_EQ(metrics.Value("tarnlinkd_unit_exceptions_total", "name=\"tarnlinkd\",unit=\"200\",code=\"0\""), 1);
    EXPECT_EQ(metrics.Value("tarnlinkd_unit_exceptions_total", "name=\"tarnlinkd\",unit=\"18\",code=\"2\""), -1);
    // From the last answer; a unit that never answered, from its first request.
    EXPECT_DOUBLE_EQ(metrics.Value("tarnlinkd_unit_seconds_since_answer", "name=\"tarnlinkd\",unit=\"18\""), 9);
    EXPECT_DOUBLE_EQ(metrics.Value("tarnlinkd_unit_seconds_since_answer", "name=\"tarnlinkd\",unit=\"7\""), 4);
    EXPECT_DOUBLE_EQ(metrics.Value("tarnlinkd_unit_seconds_since_answer", "name=\"tarnlinkd\",unit=\"9\""), 2);
    EXPECT_EQ(metrics.Value("tarnlinkd_unit_answering", "name=\"tarnlinkd\",unit=\"18\""), 0);
    EXPECT_EQ(metrics.Value("tarnlinkd_unit_answering", "name=\"tarnlinkd\",unit=\"9\""), 1);
    // No unit, no unit series.
    EXPECT_EQ(FormatMetrics(Stats().Take(), "tarnlinkd").find("tarnlinkd_unit_"), std::string::npos);
}

// Names of the files in `folder`.
std::vector<std::string> FilesIn(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return names;
    while (dirent* entry = readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    closedir(dir);
    return names;
}

// A reader polling the file meanwhile sees one whole exposition or the
// other, never a mix or a cut; nothing but the file is left in the folder.
TEST(MetricsTest, ReplacedAtomically)
{
    TempDir dir;
    const std::string path = dir.path() + "/tarnlinkd.prom";
    MetricsFile file(path, "tarnlinkd");
    Stats::Snapshot small;
    Stats::Snapshot large = FilledSnapshot();
    large.requests = 123456789012345ull;
    const std::string texts[] = {FormatMetrics(small, "tarnlinkd"), FormatMetrics(large, "tarnlinkd")};
    std::string error;
    ASSERT_TRUE(file.Replace(texts[0], &error)) << error;
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            std::string seen = ReadFile(path);
            if (seen != texts[0] && seen != texts[1])
                ++torn;
            ++reads;
        }
    });
    for (int i = 0; i < 2000; ++i)
        ASSERT_TRUE(file.Replace(texts[i % 2], &error)) << error;
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    EXPECT_GT(reads, 0);
    EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"tarnlinkd.prom"});
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);  // node_exporter may run as another user
}

// Records the messages of the "tarnlinkd" category while it lives.
class CapturedLog : public log4cpp::AppenderSkeleton {
public:
    CapturedLog() : log4cpp::AppenderSkeleton("captured")
    {
        category_.setPriority(log4cpp::Priority::DEBUG);
        category_.addAppender(*this);  // by reference: not owned by the category
    }
    ~CapturedLog() override { category_.removeAppender(this); }
    int Count(log4cpp::Priority::Value priority, const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        int count = 0;
        for (const auto& line : lines_)
            count += line.first == priority && line.second.find(text) != std::string::npos;
        return count;
    }
    void close() override {}
    bool requiresLayout() const override { return false; }
    void setLayout(log4cpp::Layout*) override {}

protected:
    void _append(const log4cpp::LoggingEvent& event) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(event.priority, event.message);
    }

private:
    log4cpp::Category& category_ = log4cpp::Category::getInstance("tarnlinkd");
    std::mutex mutex_;  // guards lines_: logging threads and the test
    std::vector<std::pair<int, std::string>> lines_;
};

// A folder that goes away and comes back: one error line per streak of
// failures, one line when it works again.
TEST(MetricsTest, FailureLoggedOncePerStreak)
{
    CapturedLog log;
    TempDir dir;
    const std::string folder = dir.path() + "/metrics";
    MetricsFile file(folder + "/tarnlinkd.prom", "tarnlinkd");
    Stats::Snapshot snapshot = FilledSnapshot();
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(file.Update(snapshot));
    EXPECT_EQ(log.Count(log4cpp::Priority::ERROR, "Metrics file not written (cannot create a temporary file in " +
                                                      folder + ": No such file or directory)"),
              1);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    EXPECT_TRUE(file.Update(snapshot));
    EXPECT_TRUE(file.Update(snapshot));
    EXPECT_EQ(log.Count(log4cpp::Priority::INFO, "written again"), 1);
    EXPECT_EQ(ParseExposition(ReadFile(folder + "/tarnlinkd.prom")).error, "");
    ASSERT_EQ(unlink((folder + "/tarnlinkd.prom").c_str()), 0);
    ASSERT_EQ(rmdir(folder.c_str()), 0);
    EXPECT_FALSE(file.Update(snapshot));
    EXPECT_FALSE(file.Update(snapshot));
    EXPECT_EQ(log.Count(log4cpp::Priority::ERROR, "Metrics file not written"), 2);
}

// ---- The watchdog's view of the handler ----

TEST(HandlerWatchTest, StuckOnlyWhileACallOutlastsItsDeadline)
{
    HandlerWatch watch;
    const int64_t deadline = 1000;
    EXPECT_FALSE(watch.Stuck(5000, deadline));  // idle: never stuck, however long
    watch.Enter(5000);
    EXPECT_FALSE(watch.Stuck(5000, deadline));
    EXPECT_FALSE(watch.Stuck(6000, deadline));
    EXPECT_TRUE(watch.Stuck(6001, deadline));
    watch.Leave();
    EXPECT_FALSE(watch.Stuck(60000, deadline));
    {
        HandlerWatch::Scope call(&watch);
        EXPECT_TRUE(watch.Stuck(MonotonicNs() + 2 * deadline, deadline));
    }
    EXPECT_FALSE(watch.Stuck(MonotonicNs() + 2 * deadline, deadline));
    HandlerWatch::Scope none(nullptr);  // the daemons' tests construct them without a watch

    struct AliveCase {
        bool acceptLoopRunning;
        bool callInProgress;
        int64_t elapsed;
        bool alive;
    };
    const AliveCase cases[] = {
        {true, false, 0, true},   {true, true, deadline, true}, {true, true, deadline + 1, false},
        {false, false, 0, false}, {false, true, 1, false},
    };
    for (const AliveCase& c : cases) {
        HandlerWatch w;
        if (c.callInProgress)
            w.Enter(100);
        EXPECT_EQ(ServiceAlive(c.acceptLoopRunning, w, 100 + c.elapsed, deadline), c.alive)
            << c.acceptLoopRunning << c.callInProgress << " " << c.elapsed;
    }
}

TEST(HandlerWatchTest, DeadlineCoversEveryWaitOfAnExchange)
{
    Options options;
    options.timeoutMs = 500;
    options.gapMs = 20;
    options.lateMs = 700;
    options.turnaroundMs = 100;
    options.line.baud = 9600;  // 1284 bytes of 10 bits: 1338 ms
    EXPECT_EQ(HandlerDeadlineMs(options), 1338 + 500 + 20 + 700 + 100 + 1000);
    // RS-485 delays lengthen the request on the line; an echo is waited for
    // like a first answer byte: the request's wire time (1067 ms), the
    // delays and the timeout.
    options.rs485.enabled = true;
    options.rs485.delayBeforeSendMs = 30;
    options.rs485.delayAfterSendMs = 5;
    EXPECT_EQ(HandlerDeadlineMs(options), 1338 + 35 + 500 + 20 + 700 + 100 + 1000);
    options.echo = true;
    EXPECT_EQ(HandlerDeadlineMs(options), 1338 + 35 + (1067 + 35 + 500) + 500 + 20 + 700 + 100 + 1000);
}

// ---- Descriptors ----

bool IsOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFdTest, ClosesOnceWhereverItGoes)
{
    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    {
        UniqueFd reading(pipes[0]);
        UniqueFd writing(pipes[1]);
        UniqueFd moved(std::move(reading));
        EXPECT_FALSE(reading.Valid());
        EXPECT_EQ(moved.Get(), pipes[0]);
        writing = std::move(moved);  // closes the write end, holds the read end
        EXPECT_FALSE(IsOpen(pipes[1]));
        EXPECT_TRUE(IsOpen(pipes[0]));
        int kept = writing.Release();
        EXPECT_EQ(kept, pipes[0]);
        EXPECT_FALSE(writing.Valid());
        writing.Reset(kept);
        EXPECT_EQ(writing.Close(), 0);
        EXPECT_FALSE(IsOpen(pipes[0]));
        EXPECT_EQ(writing.Close(), 0);  // nothing held: nothing closed
    }
    // Neither number was closed again: a descriptor opened since keeps its own.
    int again = open("/dev/null", O_RDONLY);
    ASSERT_GE(again, 0);
    {
        UniqueFd holder(again);
    }
    EXPECT_FALSE(IsOpen(again));
}

// ---- The systemd hint of an open error ----

TEST(DeviceAllowHintTest, OnlyForEpermUnderSystemd)
{
    const std::string hint = DeviceAllowHint(EPERM, "/dev/ttyUSB3", true, "tarnlinkd@ttyUSB3.service");
    EXPECT_EQ(hint,
              "; the unit's DeviceAllow= does not allow this device: add it with 'systemctl edit "
              "tarnlinkd@ttyUSB3.service' and the lines '[Service]' and 'DeviceAllow=/dev/ttyUSB3 rw', then restart "
              "the unit");
    EXPECT_EQ(DeviceAllowHint(EPERM, "/dev/ttyUSB3", false, "tarnlinkd.service"), "");
    EXPECT_EQ(DeviceAllowHint(EACCES, "/dev/ttyUSB3", true, "tarnlinkd.service"), "");
    EXPECT_EQ(DeviceAllowHint(ENOENT, "/dev/ttyUSB3", true, "tarnlinkd.service"), "");

    const std::pair<const char*, const char*> cgroups[] = {
        {"0::/system.slice/tarnlinkd.service\n", "tarnlinkd.service"},
        {"0::/system.slice/system-tarnlinkd.slice/tarnlinkd@ttyACM0.service\n", "tarnlinkd@ttyACM0.service"},
        {"12:devices:/system.slice/meter.service\n0::/system.slice/meter.service\n", "meter.service"},
        {"0::/user.slice/user-1000.slice/session-2.scope\n", "tarnlinkd.service"},
        {"0::/system.slice/a.service/inner\n", "a.service"},
        {"", "tarnlinkd.service"},
    };
    for (const auto& c : cgroups)
        EXPECT_EQ(UnitFromCgroup(c.first), c.second) << c.first;
}

// ---- systemd's notify socket, with the daemon as a child ----

// The socket a unit's NOTIFY_SOCKET names, bound by the test.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path_(path)
    {
        fd_.Reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (bind(fd_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ADD_FAILURE() << "bind " << path << ": " << ErrorText(errno);
    }
    // The next message, or "" after `timeout`.
    std::string Receive(milliseconds timeout)
    {
        pollfd wait{fd_.Get(), POLLIN, 0};
        if (poll(&wait, 1, static_cast<int>(timeout.count())) != 1)
            return "";
        char buffer[4096];
        ssize_t got = recv(fd_.Get(), buffer, sizeof buffer, 0);
        return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "";
    }
    // Messages until one contains `text` (returned) or `timeout` passes ("").
    std::string WaitFor(const std::string& text, milliseconds timeout = milliseconds(10000))
    {
        auto end = steady_clock::now() + timeout;
        while (steady_clock::now() < end) {
            std::string message =
                Receive(std::chrono::duration_cast<milliseconds>(end - steady_clock::now()) + milliseconds(1));
            if (message.find(text) != std::string::npos)
                return message;
        }
        return "";
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    UniqueFd fd_;
};

std::string StatusValue(const std::string& message, const std::string& key)
{
    size_t at = message.find(" " + key + "=");
    if (at == std::string::npos)
        return "";
    size_t start = at + key.size() + 2;
    return message.substr(start, message.find_first_of(" \n", start) - start);
}

#ifdef TARNLINK_HAVE_SYSTEMD
TEST(NotifyTest, ReadyThenCountersThenWatchdogWhileAlive)
{
    TempDir dir;
    NotifySocket notify(dir.path() + "/notify");
    // A stats interval longer than the test: the status is refreshed on its own.
    ChildDaemon daemon({"-p", "0", "--sim-delay-us", "0", "--stats-interval", "3600"},
                       {"NOTIFY_SOCKET=" + notify.path(), "WATCHDOG_USEC=400000"});
    std::string ready = notify.WaitFor("READY=1");
    ASSERT_NE(ready, "");
    int port = daemon.WaitPort();
    ASSERT_GT(port, 0);
    EXPECT_NE(ready.find("STATUS=Listening on TCP port " + std::to_string(port) + "; requests=0 answers=0"),
              std::string::npos)
        << ready;
    EXPECT_NE(notify.WaitFor("WATCHDOG=1"), "");
    {
        LineClient client(port);
        for (int i = 0; i < 3; ++i) {
            client.Send("ping\n");
            ASSERT_EQ(client.ReceiveLine(), "ping\n");
        }
    }
    std::string status = notify.WaitFor("STATUS=Listening on TCP port " + std::to_string(port) + "; requests=3");
    ASSERT_NE(status, "");
    EXPECT_EQ(StatusValue(status, "answers"), "3") << status;
    EXPECT_EQ(StatusValue(status, "timeouts"), "0") << status;
    EXPECT_NE(notify.WaitFor("WATCHDOG=1"), "");
    daemon.Signal(SIGTERM);
    EXPECT_NE(notify.WaitFor("STOPPING=1"), "");
    int exitStatus = 0;
    ASSERT_TRUE(daemon.WaitExit(&exitStatus));
    EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0);
}

// The status names a unit once it has left its last three requests
// unanswered; the simulated slave
// serves unit 1 only, and --unit-map sends the client's unit 4 to it.
TEST(NotifyTest, StatusNamesTheUnitsThatStoppedAnswering)
{
    TempDir dir;
    NotifySocket notify(dir.path() + "/notify");
    ChildDaemon daemon({"-p", "0", "--protocol", "modbus-tcp", "--sim-units", "1", "-t", "20", "--unit-map", "4=1",
                        "--stats-interval", "3600"},
                       {"NOTIFY_SOCKET=" + notify.path()});
    ASSERT_NE(notify.WaitFor("READY=1"), "");
    int port = daemon.WaitPort();
    ASSERT_GT(port, 0);
    const int client = ConnectLoopback(port, true);
    ASSERT_GE(client, 0);
    auto read = [&](int transaction, unsigned char unit) {
        const unsigned char request[] = {0, static_cast<unsigned char>(transaction), 0, 0, 0, 6, unit, 3, 0, 0, 0, 1};
        EXPECT_EQ(send(client, request, sizeof request, MSG_NOSIGNAL), ssize_t(sizeof request));
        unsigned char answer[16];
        size_t got = 0;
        while (got < 9) {
            pollfd entry{client, POLLIN, 0};
            if (poll(&entry, 1, 10000) <= 0)
                break;
            ssize_t n = recv(client, answer + got, sizeof answer - got, 0);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        return got >= 8 ? answer[7] : 0;
    };
    EXPECT_EQ(read(1, 4), 3) << "unit 4 reaches the slave's unit 1";
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(read(2 + i, 9), 0x83) << "unit 9 is not served";
    // Two misses: not named yet.
    std::string status = notify.WaitFor("STATUS=Listening on TCP port " + std::to_string(port) + "; requests=3");
    ASSERT_NE(status, "");
    EXPECT_EQ(status.find("units not answering"), std::string::npos) << status;
    EXPECT_EQ(read(4, 9), 0x83);
    EXPECT_EQ(read(5, 7), 0x83);
    status = notify.WaitFor("requests=5");
    const std::string named = "; units not answering: ";
    const size_t at = status.find(named);
    ASSERT_NE(at, std::string::npos) << status;
    EXPECT_EQ(status.substr(at + named.size()), "9") << "unit 7 missed only one";
    close(client);
    StopCleanly(daemon);
}

// A handler call that outlasts its deadline (the simulated device answers
// after 8 s against a 100 ms timeout) starves the watchdog; its return
// feeds it again.
TEST(NotifyTest, NoWatchdogWhileAHandlerCallIsStuck)
{
    TempDir dir;
    NotifySocket notify(dir.path() + "/notify");
    ChildDaemon daemon({"-p", "0", "-t", "100", "--sim-delay-us", "8000000", "--stats-interval", "0"},
                       {"NOTIFY_SOCKET=" + notify.path(), "WATCHDOG_USEC=200000"});
    ASSERT_NE(notify.WaitFor("READY=1"), "");
    int port = daemon.WaitPort();
    ASSERT_GT(port, 0);
    ASSERT_NE(notify.WaitFor("WATCHDOG=1"), "");
    LineClient client(port);
    client.Send("slow\n");
    // Within the 8 s the watchdog falls silent for a whole second (ten of
    // its periods) once the deadline of about 1.2 s has passed.
    auto sent = steady_clock::now();
    bool silent = false;
    while (!silent && steady_clock::now() - sent < std::chrono::seconds(6)) {
        auto from = steady_clock::now();
        std::string message = notify.WaitFor("WATCHDOG=1", milliseconds(1000));
        silent = message.empty() && steady_clock::now() - from >= milliseconds(1000);
    }
    EXPECT_TRUE(silent) << "WATCHDOG=1 kept coming while the handler was stuck";
    EXPECT_TRUE(daemon.WaitLog("A request has been in the handler for more than"));
    EXPECT_EQ(client.ReceiveLine(milliseconds(15000)), "slow\n");
    EXPECT_NE(notify.WaitFor("WATCHDOG=1", milliseconds(5000)), "") << "the watchdog was not fed again";
    EXPECT_TRUE(daemon.WaitLog("The request handler returned"));
    StopCleanly(daemon);
}
#endif

// ---- The metrics file, with the daemon as a child ----

TEST(MetricsFileTest, WrittenAtStartEveryIntervalAndAtExit)
{
    TempDir dir;
    const std::string path = dir.path() + "/tarnlinkd.prom";
    ChildDaemon daemon({"-p", "0", "--sim-delay-us", "0", "--stats-interval", "1", "--metrics-file", path});
    int port = daemon.WaitPort();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(WaitFileContains(path, "tarnlinkd_requests_total{name=\"tarnlinkd\"} 0\n"));
    {
        LineClient client(port);
        client.Send("one\n");
        ASSERT_EQ(client.ReceiveLine(), "one\n");
    }
    ASSERT_TRUE(WaitFileContains(path, "tarnlinkd_requests_total{name=\"tarnlinkd\"} 1\n"));
    Exposition metrics = ParseExposition(ReadFile(path));
    EXPECT_EQ(metrics.error, "");
    EXPECT_EQ(metrics.Value("tarnlinkd_answers_total"), 1);
    EXPECT_EQ(metrics.Value("tarnlinkd_handler_seconds_count"), 1);
    {
        LineClient client(port);
        client.Send("two\n");
        ASSERT_EQ(client.ReceiveLine(), "two\n");
    }
    // At exit, even before the next interval.
    std::string last = StopCleanly(daemon);
    EXPECT_EQ(StatValue(last, "requests"), 2) << last;
    metrics = ParseExposition(ReadFile(path));
    EXPECT_EQ(metrics.error, "");
    EXPECT_EQ(metrics.Value("tarnlinkd_requests_total"), 2);
    EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"tarnlinkd.prom"});
}

// --name as an instance unit passes it: every series carries it; an empty
// one, as tarnlinkd.service's %i is, is the default.
TEST(MetricsFileTest, NameLabelFromTheCommandLine)
{
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"--name", "meter"}, "meter"},
        {{"--name="}, "tarnlinkd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        TempDir dir;
        const std::string path = dir.path() + "/tarnlinkd.prom";
        std::vector<std::string> args = {"-p", "0", "--stats-interval", "0", "--metrics-file", path};
        args.insert(args.end(), c.first.begin(), c.first.end());
        ChildDaemon daemon(args);
        ASSERT_GT(daemon.WaitPort(), 0);
        StopCleanly(daemon);
        Exposition metrics = ParseExposition(ReadFile(path));
        EXPECT_EQ(metrics.error, "");
        EXPECT_EQ(metrics.Value("tarnlinkd_requests_total", std::string("name=\"") + c.second + "\""), 0);
        EXPECT_EQ(metrics.Value("tarnlinkd_handler_seconds_count", std::string("name=\"") + c.second + "\""), 0);
    }
}

}  // namespace
