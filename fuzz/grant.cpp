// SPDX-License-Identifier: MIT
// --grant values and the decisions they give. The input holds grant texts,
// one a line, up to its first zero byte; after it, a client (4 address
// bytes, then a role up to the next zero byte), a unit and a PDU.
// Properties: a refusal carries its reason; a parsed grant written in its
// fullest form parses back to the same form; each grant overlaps itself and
// overlaps are symmetric; a set takes a grant only if it overlaps none of
// the set; with no grant everything is allowed; a request allowed by a set
// stays allowed when a grant is added.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "protocol/Grants.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 2048)
        return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t zero = input.find('\0');
    std::vector<std::string> texts;
    for (size_t start = 0, end = std::min(zero, input.size()); start <= end;) {
        size_t newline = input.find('\n', start);
        if (newline == std::string::npos || newline > end)
            newline = end;
        texts.push_back(input.substr(start, newline - start));
        start = newline + 1;
    }
    if (texts.size() > 8)
        return 0;

    std::vector<Grant> parsed;
    for (const std::string& text : texts) {
        Grant grant;
        std::string error;
        if (!ParseGrant(text, &grant, &error)) {
            FUZZ_CHECK(!error.empty());
            continue;
        }
        Grant again;
        FUZZ_CHECK(ParseGrant(FormatGrant(grant), &again, &error));
        FUZZ_CHECK(FormatGrant(again) == FormatGrant(grant));
        std::string where;
        FUZZ_CHECK(GrantsOverlap(grant, grant, &where));
        FUZZ_CHECK(!where.empty());
        parsed.push_back(grant);
    }
    for (const Grant& a : parsed)
        for (const Grant& b : parsed) {
            std::string where;
            FUZZ_CHECK(GrantsOverlap(a, b, &where) == GrantsOverlap(b, a, &where));
        }

    Grants grants;
    for (const Grant& grant : parsed) {
        bool overlapsOne = false;
        for (const Grant& held : grants.All()) {
            std::string where;
            overlapsOne = overlapsOne || GrantsOverlap(held, grant, &where);
        }
        std::string error;
        FUZZ_CHECK(grants.Add(grant, &error) == !overlapsOne);
    }

    if (zero == std::string::npos || input.size() - zero < 6)
        return 0;
    AccessClient client;
    size_t at = zero + 1;
    client.known = true;
    for (int i = 0; i < 4; ++i)
        client.address = (client.address << 8) | static_cast<uint8_t>(input[at++]);
    const size_t roleEnd = input.find('\0', at);
    if (roleEnd == std::string::npos || input.size() - roleEnd < 2)
        return 0;
    client.role = input.substr(at, roleEnd - at);
    const uint8_t unit = static_cast<uint8_t>(input[roleEnd + 1]);
    const auto* pdu = reinterpret_cast<const unsigned char*>(input.data() + roleEnd + 2);
    const int length = static_cast<int>(input.size() - roleEnd - 2);
    FUZZ_CHECK(Grants().Allows(client, unit, pdu, length));
    FUZZ_CHECK(!DescribeAccessRequest(unit, pdu, length).empty());
    if (grants.All().empty())
        return 0;
    const bool allowed = grants.Allows(client, unit, pdu, length);
    // The same set without its last grant allows no more.
    Grants fewer;
    std::string error;
    for (size_t i = 0; i + 1 < grants.All().size(); ++i)
        FUZZ_CHECK(fewer.Add(grants.All()[i], &error));
    if (!fewer.Empty() && fewer.Allows(client, unit, pdu, length))
        FUZZ_CHECK(allowed);
    return 0;
}
