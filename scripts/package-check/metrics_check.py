#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A strict parser of the Prometheus text exposition format (version 0.0.4),
as node_exporter's textfile collector reads it.

Usage: metrics_check.py FILE [FILE...]
Checks every line: HELP and TYPE comments, metric and label names, label
values and their escapes, sample values, optional time stamps; one TYPE per
family, before its samples; a family's samples together; no series twice;
counters, gauges and untyped only with plain samples; the file ends with a
newline. Prints the families found; exit 1 with the first fault."""
import math
import re
import sys

NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
LABEL = r"[a-zA-Z_][a-zA-Z0-9_]*"
LABEL_VALUE = r'"(?:[^"\\\n]|\\[\\"n])*"'
SAMPLE = re.compile(
    rf"^(?P<name>{NAME})(?:\{{(?P<labels>(?:{LABEL}={LABEL_VALUE}(?:,{LABEL}={LABEL_VALUE})*,?)?)\}})?"
    r" (?P<value>\S+)(?: (?P<ts>-?\d+))?$")
TYPES = {"counter", "gauge", "histogram", "summary", "untyped"}
SUFFIXES = ("_bucket", "_count", "_sum")


def parse_value(text):
    if text in ("NaN", "+Inf", "-Inf"):
        return float(text.replace("Inf", "inf").replace("NaN", "nan"))
    if not re.fullmatch(r"[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?", text):
        raise ValueError(f"not a sample value: {text!r}")
    return float(text)


def check(text):
    if not text.endswith("\n"):
        raise ValueError("the file does not end with a newline")
    types, helps, finished, series = {}, set(), set(), set()
    current = None
    families = {}
    for number, line in enumerate(text.split("\n")[:-1], 1):
        where = f"line {number}: "
        if line.startswith("#"):
            parts = line.split(" ", 3)
            if len(parts) >= 3 and parts[1] in ("HELP", "TYPE"):
                name = parts[2]
                if not re.fullmatch(NAME, name):
                    raise ValueError(where + f"bad metric name {name!r}")
                if parts[1] == "TYPE":
                    kind = parts[3] if len(parts) == 4 else ""
                    if kind not in TYPES:
                        raise ValueError(where + f"bad type {kind!r}")
                    if name in types:
                        raise ValueError(where + f"second TYPE for {name}")
                    if name in families:
                        raise ValueError(where + f"TYPE for {name} after its samples")
                    types[name] = kind
                else:
                    if name in helps:
                        raise ValueError(where + f"second HELP for {name}")
                    helps.add(name)
            continue
        if not line.strip():
            continue
        match = SAMPLE.match(line)
        if not match:
            raise ValueError(where + f"not a sample line: {line!r}")
        name = match["name"]
        family = name
        for suffix in SUFFIXES:
            if name.endswith(suffix) and types.get(name[: -len(suffix)]) in ("histogram", "summary"):
                family = name[: -len(suffix)]
        if types.get(family) in ("histogram", "summary") and family == name and types[family] == "histogram":
            raise ValueError(where + f"histogram {family} has a plain sample")
        if family != current:
            if family in finished:
                raise ValueError(where + f"samples of {family} are not together")
            if current is not None:
                finished.add(current)
            current = family
        labels = match["labels"] or ""
        pairs = re.findall(rf"({LABEL})=({LABEL_VALUE})", labels)
        names = [label for label, _ in pairs]
        if len(names) != len(set(names)):
            raise ValueError(where + "a label given twice")
        key = (name, tuple(sorted(pairs)))
        if key in series:
            raise ValueError(where + f"series {name}{{{labels}}} given twice")
        series.add(key)
        value = parse_value(match["value"])
        if types.get(family) == "counter" and (value < 0 or math.isnan(value)):
            raise ValueError(where + f"counter {name} is {value}")
        families.setdefault(family, 0)
        families[family] += 1
    if not families:
        raise ValueError("no samples")
    return families, types


def main():
    status = 0
    for path in sys.argv[1:]:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        try:
            families, types = check(text)
        except ValueError as error:
            print(f"metrics-check: {path}: {error}", file=sys.stderr)
            status = 1
            continue
        listed = ", ".join(f"{name} ({types.get(name, 'untyped')})" for name in families)
        print(f"metrics-check: {path}: {sum(families.values())} samples in {len(families)} families: {listed}")
    return status


if __name__ == "__main__":
    sys.exit(main())
