// SPDX-License-Identifier: MIT
// The daemon's command line: ParseOptions on arguments cut from the input
// at its zero bytes. Whatever it is given, it returns an outcome (no crash,
// no read beyond an argument), and a refusal carries its message, without
// a newline of its own. --config reads no file: whatever FILE it names,
// kConfigText stands for a name ending in ".conf" and any other is missing,
// so an input reaches both paths and never the disk.

#include "config/Options.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzOptions.h"

namespace {

constexpr const char kConfigText[] =
    "# a meter\nprotocol modbus-tcp\ntimeout-ms 500\nunit-map 4=1\ncache 1:3:0-99=1000\nread-only\n";

bool ServeConfig(const std::string& path, std::string* text, int* error)
{
    const std::string suffix = ".conf";
    if (path.size() < suffix.size() || path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) {
        *error = ENOENT;
        return false;
    }
    *text = kConfigText;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    std::vector<std::string> arguments{"tarnlinkd"};
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            arguments.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (!current.empty())
        arguments.push_back(current);
    if (arguments.size() > 64)
        return 0;
    Options options;
    ParseResult result = ParseArguments(std::move(arguments), &options, ServeConfig);
    if (result.outcome == ParseResult::ExitUsage) {
        FUZZ_CHECK(!result.message.empty());
        FUZZ_CHECK(result.message.back() != '\n');
    }
    return 0;
}
