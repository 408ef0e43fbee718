#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks the user documentation against the tree and the built daemon.

  docs_check.py --daemon build/daemon/tarnlinkd --source .

- Every relative link of README.md, docs/*.md and bench/README.md names a
  file that exists, and its #anchor a heading of that page.
- Every page of docs/ and bench/README.md is reachable from README.md, and
  README.md stays a newcomer's page of at most 200 lines.
- Every option the pages name for tarnlinkd is one its --help lists: a code
  span that begins with an option (`--late-ms 0`), and every option on a
  command line that runs tarnlinkd (in code spans, code blocks and
  TARNLINKD_OPTIONS="..." settings). The options reference is the man page,
  made from --help; the pages must not drift from it. In bench/README.md
  a code span that begins with an option may also be one of bench/run.py's.

Exits 1 with one line per fault.
"""
import argparse
import glob
import os
import re
import subprocess
import sys

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
SPAN = re.compile(r"`([^`\n]+)`")
OPTION = re.compile(r"^(--[A-Za-z0-9][A-Za-z0-9-]*|-[A-Za-z0-9])(=.*)?$")
# The daemon as a command (tarnlinkd, build/daemon/tarnlinkd, /usr/sbin/tarnlinkd)
# at the start of a command line, or after sudo, &&, ; or |.
RUNS_DAEMON = re.compile(r"(?:^\s*|(?:&&|;|\||\bsudo)\s+)(?:[\w./-]*/)?tarnlinkd(?=\s|$)")
SETTING = re.compile(r'TARNLINKD_OPTIONS="([^"]*)"')
README_LINES = 200
COMMAND_END = re.compile(r"\s(?:#|\||&&|;|>|2>)")


def help_options(command):
    text = subprocess.run(command, check=True, stdout=subprocess.PIPE, universal_newlines=True, timeout=60).stdout
    options = set(re.findall(r"(?<![\w-])(--[A-Za-z0-9][A-Za-z0-9-]*)", text))
    options |= set(re.findall(r"(?:^|[\s,])(-[A-Za-z0-9])(?=[\s,])", text, re.M))
    if "--help" not in options:
        raise SystemExit("no options found in the output of %s" % " ".join(command))
    return options


def slug(heading):
    # As GitHub makes heading anchors: lower case, punctuation dropped,
    # spaces to hyphens.
    text = re.sub(r"[`*_]", "", heading.strip().lower())
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def split_page(text):
    """(prose lines, code block lines) with line numbers."""
    prose, code, inside = [], [], False
    for number, line in enumerate(text.splitlines(), 1):
        if line.lstrip().startswith("```"):
            inside = not inside
            continue
        (code if inside else prose).append((number, line))
    return prose, code


def anchors(text):
    prose, _ = split_page(text)
    return {slug(line.lstrip("#")) for _, line in prose if re.match(r"#{1,6} ", line)}


def daemon_words(command_text):
    """The option words after each tarnlinkd in a command line."""
    words = []
    for match in RUNS_DAEMON.finditer(command_text):
        rest = command_text[match.end():]
        end = COMMAND_END.search(" " + rest)
        words += (rest if end is None else (" " + rest)[:end.start()]).split()
    return words


def check_words(words, known, where, faults):
    for word in words:
        match = OPTION.match(word)
        if match and match.group(1) not in known:
            faults.append("%s: %s is not an option of tarnlinkd --help" % (where, match.group(1)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    source = os.path.abspath(args.source)
    daemon_options = help_options([args.daemon, "--help"])
    bench_options = help_options([sys.executable, os.path.join(source, "bench", "run.py"), "--help"])

    pages = ["README.md", "bench/README.md"] + sorted(
        os.path.relpath(path, source) for path in glob.glob(os.path.join(source, "docs", "*.md")))
    texts = {page: open(os.path.join(source, page), encoding="utf-8").read() for page in pages}
    faults = []
    links = {page: set() for page in pages}
    for page, text in texts.items():
        prose, code = split_page(text)
        for number, line in prose:
            where = "%s:%d" % (page, number)
            for target in LINK.findall(line):
                if re.match(r"[a-z]+:", target):
                    continue
                path, _, anchor = target.partition("#")
                resolved = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
                if not os.path.exists(os.path.join(source, resolved)):
                    faults.append("%s: link to %s, which does not exist" % (where, target))
                    continue
                links[page].add(resolved)
                if anchor and resolved.endswith(".md"):
                    text_of = texts.get(resolved) or open(os.path.join(source, resolved), encoding="utf-8").read()
                    if anchor not in anchors(text_of):
                        faults.append("%s: link to %s, which has no heading for #%s" % (where, resolved, anchor))
            for span in SPAN.findall(line):
                first = span.split()[0]
                if OPTION.match(first) and first.startswith("--"):
                    known = daemon_options | bench_options if page == "bench/README.md" else daemon_options
                    check_words(span.split()[:1], known, where, faults)
                check_words(daemon_words(span), daemon_options, where, faults)
            for setting in SETTING.findall(line):
                check_words(setting.split(), daemon_options, where, faults)
        # A command continued with a backslash is one line.
        joined, start = "", None
        for number, line in code:
            if start is None:
                start = number
            joined += line.rstrip("\\") + " "
            if line.endswith("\\"):
                continue
            where = "%s:%d" % (page, start)
            check_words(daemon_words(joined), daemon_options, where, faults)
            for setting in SETTING.findall(joined):
                check_words(setting.split(), daemon_options, where, faults)
            joined, start = "", None

    reached, todo = {"README.md"}, ["README.md"]
    while todo:
        for target in links.get(todo.pop(), ()):
            if target in texts and target not in reached:
                reached.add(target)
                todo.append(target)
    for page in pages:
        if page not in reached:
            faults.append("%s: not reachable from README.md" % page)
    lines = texts["README.md"].count("\n")
    if lines > README_LINES:
        faults.append("README.md: %d lines, more than %d: move the detail to its page in docs/" % (lines, README_LINES))

    for fault in faults:
        print(fault)
    print("%d pages checked, %d faults" % (len(pages), len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
