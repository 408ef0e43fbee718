// SPDX-License-Identifier: MIT
// The config file: the input is the text of the file that --config names,
// served from memory (no file is read). Whatever it holds, ParseOptions
// returns an outcome; a refusal is one line, and one that names a line of
// the file names one that exists. A file that is taken means the same as
// its lines given on the command line: those are taken too.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzOptions.h"
#include "config/Options.h"

namespace {

const char kPath[] = "fuzz.conf";
std::string gText;  // the input, served as the file

bool ServeInput(const std::string& path, std::string* text, int*)
{
    FUZZ_CHECK(path == kPath);
    *text = gText;
    return true;
}

ParseResult Parse(std::vector<std::string> arguments, Options* options)
{
    return ParseArguments(std::move(arguments), options, ServeInput);
}

bool Blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

// The file's option lines as --NAME=VALUE or --NAME, as a user would type
// them.
std::vector<std::string> AsCommandLine(const std::string& text)
{
    std::vector<std::string> arguments{"tarnlinkd"};
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        size_t first = 0;
        while (first < line.size() && Blank(line[first]))
            ++first;
        size_t last = line.size();
        while (last > first && Blank(line[last - 1]))
            --last;
        if (first == last || line[first] == '#')
            continue;
        size_t nameEnd = first;
        while (nameEnd < last && !Blank(line[nameEnd]))
            ++nameEnd;
        size_t valueStart = nameEnd;
        while (valueStart < last && Blank(line[valueStart]))
            ++valueStart;
        std::string argument = "--" + line.substr(first, nameEnd - first);
        if (valueStart < last)
            argument += "=" + line.substr(valueStart, last - valueStart);
        arguments.push_back(argument);
    }
    return arguments;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    gText.assign(reinterpret_cast<const char*>(data), size);
    Options options;
    ParseResult result = Parse({"tarnlinkd", "--config", kPath}, &options);
    FUZZ_CHECK(result.outcome != ParseResult::ExitSuccess);
    if (result.outcome == ParseResult::ExitUsage) {
        FUZZ_CHECK(!result.message.empty());
        FUZZ_CHECK(result.message.find('\n') == std::string::npos);
        const std::string named = std::string("tarnlinkd: ") + kPath + ":";
        if (result.message.compare(0, named.size(), named) == 0) {
            long line = std::strtol(result.message.c_str() + named.size(), nullptr, 10);
            long lines = 1;
            for (char c : gText)
                lines += c == '\n' ? 1 : 0;
            FUZZ_CHECK(line >= 1 && line <= lines);
        }
        return 0;
    }
    // Every line was an option with an acceptable value: so is each
    // argument (a NUL byte, which no argument can hold, was refused).
    Options again;
    ParseResult same = Parse(AsCommandLine(gText), &again);
    FUZZ_CHECK(same.outcome == ParseResult::Run);
    FUZZ_CHECK(again.port == options.port && again.protocol == options.protocol &&
               again.timeoutMs == options.timeoutMs && again.readOnly == options.readOnly &&
               again.device == options.device && again.unitMap == options.unitMap &&
               again.cacheRules.size() == options.cacheRules.size());
    return 0;
}
