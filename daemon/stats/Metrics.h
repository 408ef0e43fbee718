// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_METRICS_H
#define TARNLINKD_METRICS_H

// The counters in the Prometheus text exposition format, and the file that
// node_exporter's textfile collector reads them from.
//
// Main thread only.

#include <string>

#include "stats/Stats.h"

// "tarnlinkd_<metric>_total" for each counter of Stats::Fields(), and the
// handler's time per request as the summary "tarnlinkd_handler_seconds"
// (quantiles 0.5 and 0.99, _sum, _count); one # HELP and # TYPE each. Every
// series carries the label name="<name>", the daemon's --name, so that the
// files of several daemons in one collector hold no series twice.
std::string FormatMetrics(const Stats::Snapshot& snapshot, const std::string& name);

// `value` as a quoted label value, with the text format's escapes.
std::string LabelValue(const std::string& value);

// A file replaced as a whole: written to a temporary file in the same
// folder, then renamed over the old one, so that a reader sees the old text
// or the new, never a part.
class MetricsFile {
public:
    // `name` is the label every series carries (FormatMetrics).
    MetricsFile(std::string path, std::string name);

    // Writes the snapshot. A failure is logged once, until a write succeeds
    // again (which is logged too); returns whether this one succeeded.
    bool Update(const Stats::Snapshot& snapshot);

    // One replacement of the file with `text`; false with the reason.
    bool Replace(const std::string& text, std::string* error) const;

private:
    const std::string path_;  // set by the constructor, never changed
    const std::string name_;  // set by the constructor, never changed
    bool failing_ = false;    // main thread only; the last write failed and was logged
};

#endif
