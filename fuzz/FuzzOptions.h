// SPDX-License-Identifier: MIT
#ifndef TARNLINK_FUZZ_OPTIONS_H
#define TARNLINK_FUZZ_OPTIONS_H

// What the targets that drive ParseOptions share: a fresh getopt for every
// input, and the call itself on an argument vector of strings.

#include <getopt.h>

#include <string>
#include <vector>

#include "config/Options.h"

// getopt keeps its position inside the previous argument vector between
// calls; optind 0 makes glibc start over, which one empty run does.
inline void ResetGetopt()
{
    char name[] = "tarnlinkd";
    char* argv[] = {name, nullptr};
    optind = 0;
    opterr = 0;
    getopt(1, argv, "");
}

// ParseOptions on arguments (the program's name first), with getopt reset.
inline ParseResult ParseArguments(std::vector<std::string> arguments, Options* options, ConfigReader readConfig)
{
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    ResetGetopt();
    return ParseOptions(static_cast<int>(arguments.size()), argv.data(), options, readConfig);
}

#endif
