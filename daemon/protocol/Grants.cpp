// SPDX-License-Identifier: MIT
#include "protocol/Grants.h"

#include <algorithm>
#include <array>

#include "protocol/ModbusFunctions.h"
#include "util/AddressRange.h"

namespace {

// Decides which client may send which Modbus request to which unit, and parses, prints and
// compares the grants that say so. ParseGrant turns one text into a Grant, Grants::Add keeps it
// unless GrantsOverlap finds a clash with one already held, and Grants::Allows cuts a request into
// parts and looks for a covering grant for each. Parsing, overlap and permission all work on the
// same function keys through KindOf and IsRead, so a change there shifts all three together.
// Nothing here locks grants_: every Add has to be done before other threads call Allows.
constexpr int kMaxAddress = 65535;
constexpr int kMaxUnit = 247;
constexpr size_t kMaxRoleLength = 128;
// The function key of what a list cannot name: 43 with another MEI type
// than 14, a code from 128 up, a PDU too short for its function's fields.
constexpr int kUnnamed = 0;
constexpr int kDeviceIdentification = 43;  // in a list: 43 / 14

// What kind of part of a request a function key stands for: a range (the
// function table gives it one), a description of the device (a read for
// the whole unit), or the whole unit (a write).
enum class Kind : uint8_t { Ranged, Description, Whole };

// The descriptions are settled by the switch before the function table is asked. What the table
// does not know, or knows without a range, ends as Whole and so needs a write grant; an unknown
// function is thus never taken for a read.
Kind KindOf(int key)
{
    switch (key) {
        case 7:   // read exception status
        case 11:  // get comm event counter
        case 12:  // get comm event log
        case 17:  // report server id
        case kDeviceIdentification:
            return Kind::Description;
        default:
            break;
    }
    const unsigned char code = static_cast<unsigned char>(key);
    bool undecided = false;
    // kUnnamed is no function code, so it must not be looked up as code 0.
    const modbus::Function* function = key != kUnnamed ? modbus::FindFunction(&code, 1, &undecided) : nullptr;
    if (function != nullptr &&
        (function->read.table != modbus::Table::None || function->write.table != modbus::Table::None))
        return Kind::Ranged;
    return Kind::Whole;
}

// Functions a read grant may name: the reads and the descriptions.
bool IsRead(int key)
{
    // 23 reads too, but it also writes, so it is left out: no read grant covers even its read
    // part.
    return (key >= 1 && key <= 4) || (key != kUnnamed && KindOf(key) == Kind::Description);
}

// One part of a request: a function key and, for a range, its addresses.
struct Part {
    // The default part, unnamed and without a range, is the hardest to get allowed: only a write
    // grant with neither a function list nor a range covers it.
    int key = kUnnamed;
    bool ranged = false;
    modbus::Table table = modbus::Table::None;
    int first = 0;
    int last = 0;  // may pass 65535: then no range holds it
    // The quantity as asked. RangeText needs it, because last is the same for a quantity of 0 and
    // of 1.
    int quantity = 0;
};

Part RangePart(int key, const modbus::Range& range)
{
    // First 100 and quantity 10 give last 109; first 65530 and quantity 10 give 65539, which a
    // grant with a range never holds but one without a range still covers.
    Part part;
    part.key = key;
    part.ranged = true;
    part.table = range.table;
    part.first = range.first;
    part.quantity = range.quantity;
    // A quantity of 0 asks for nothing, but the slave still looks at its
    // first address: that one must be granted.
    part.last = range.first + std::max(range.quantity, 1) - 1;
    return part;
}

// The parts a PDU asks for: one, or two for 23 (read, then write).
int PartsOf(const unsigned char* pdu, int length, std::array<Part, 2>* parts)
{
    // An empty PDU has no code to read; it still yields one part, so that Allows has something to
    // refuse.
    if (length < 1) {
        (*parts)[0] = Part{};
        return 1;
    }
    const int code = pdu[0];
    const modbus::PduAccess access = modbus::AccessOf(pdu, length);
    switch (access.access) {
        case modbus::Access::Read:
            // A read without a table is the device identification, 43 / 14; it gets its key here
            // because the code 43 alone is not enough to name it.
            if (access.read.table == modbus::Table::None) {
                (*parts)[0] = Part{};
                (*parts)[0].key = kDeviceIdentification;
            } else {
                (*parts)[0] = RangePart(code, access.read);
            }
            return 1;
        case modbus::Access::Write:
            (*parts)[0] = RangePart(code, access.written);
            return 1;
        case modbus::Access::ReadWrite:
            (*parts)[0] = RangePart(code, access.read);
            (*parts)[1] = RangePart(code, access.written);
            return 2;
        case modbus::Access::Other:
            break;
    }
    Part part;
    // A function that normally has a range but arrives here came without a usable one. Under its
    // own key, a bare function 3 would pass a read grant without a range; as kUnnamed it takes a
    // write grant.
    const bool nameable = code <= kMaxGrantFunction && code != kDeviceIdentification && KindOf(code) != Kind::Ranged;
    part.key = nameable ? code : kUnnamed;
    (*parts)[0] = part;
    return 1;
}

// Whether the grant's function set holds `key`.
bool HasFunction(const Grant& grant, int key)
{
    // The code is the index into functions, so a key must not exceed kMaxGrantFunction. A list
    // never holds kUnnamed, even one that names every code.
    if (grant.listed)
        return key != kUnnamed && grant.functions[static_cast<size_t>(key)];
    // Without a list, a write grant holds every key, reads and kUnnamed included; a read grant
    // holds only what IsRead accepts.
    return grant.right == GrantRight::Write || IsRead(key);
}

// The addresses a grant covers for `key`: false for none; [*low, *high]
// for a ranged function; for one without a range, true with *whole set.
bool Coverage(const Grant& grant, int key, int* low, int* high, bool* whole)
{
    // Must give the same answers as Covers: this one finds clashes between grants, Covers decides
    // requests. A grant with a range covers no function that works on the whole unit, not even
    // when the range is 0-65535.
    if (!HasFunction(grant, key))
        return false;
    *whole = KindOf(key) != Kind::Ranged;
    if (*whole)
        return !grant.ranged;
    *low = grant.ranged ? grant.first : 0;
    *high = grant.ranged ? grant.last : kMaxAddress;
    return true;
}

// One grant has to hold the whole part. With ranges 0-99 and 100-199 in two grants, a read of
// 95-104 is covered by neither.
bool Covers(const Grant& grant, uint8_t unit, const Part& part)
{
    if (grant.unit != kGrantEveryUnit && grant.unit != unit)
        return false;
    if (!HasFunction(grant, part.key))
        return false;
    if (!part.ranged)
        return !grant.ranged;
    return !grant.ranged || (part.first >= grant.first && part.last <= grant.last);
}

// Decimal digits only, at most `digits` of them, within [low, high].
bool Number(const std::string& text, size_t digits, long long low, long long high, long long* value)
{
    // The limit on digits comes before std::stoll, which throws on a number too large for long
    // long. Leading zeros pass: "007" is 7.
    if (text.empty() || text.size() > digits || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *value = std::stoll(text);
    return *value >= low && *value <= high;
}

// Empty items are kept, and an empty text gives one empty item, so the result is never empty.
// ParseGrant relies on both: "read::3" has an empty unit between its colons, and parts[0] always
// exists.
std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> items;
    for (size_t start = 0;;) {
        size_t at = text.find(separator, start);
        items.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return items;
        start = at + 1;
    }
}

// a.b.c.d, each a decimal 0 to 255 without leading zeros (which some tools
// read as octal).
bool ParseIpv4(const std::string& text, uint32_t* address)
{
    const std::vector<std::string> octets = Split(text, '.');
    if (octets.size() != 4)
        return false;
    uint32_t value = 0;
    for (const std::string& octet : octets) {
        long long number = 0;
        if (!Number(octet, 3, 0, 255, &number) || (octet.size() > 1 && octet[0] == '0'))
            return false;
        value = (value << 8) | static_cast<uint32_t>(number);
    }
    *address = value;
    return true;
}

uint32_t Mask(int prefix)
{
    // Shifting a 32-bit value by 32 is undefined, so prefix 0 gets its own case. A prefix of 24
    // gives 0xFFFFFF00.
    return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
}

std::string Ipv4Text(uint32_t address)
{
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

bool ParseWho(const std::string& text, GrantWho* who, std::string* error)
{
    if (text == "*") {
        *who = GrantWho{};
        return true;
    }
    if (text.empty()) {
        *error = "no WHO before '=': expected *, an IPv4 address or prefix, or a role name";
        return false;
    }
    // Digits, dots and a slash only: an address or nothing.
    if (text.find_first_not_of("0123456789./") == std::string::npos) {
        const size_t slash = text.find('/');
        uint32_t address = 0;
        // An address without a slash stands for that one host.
        long long prefix = 32;
        if (!ParseIpv4(text.substr(0, slash), &address) ||
            (slash != std::string::npos && !Number(text.substr(slash + 1), 2, 0, 32, &prefix))) {
            *error = "'" + text + "' is not an IPv4 address a.b.c.d nor a prefix a.b.c.d/N (N from 0 to 32)";
            return false;
        }
        const int bits = static_cast<int>(prefix);
        if ((address & ~Mask(bits)) != 0) {
            *error = "'" + text + "' has bits set past its prefix; the network is " + Ipv4Text(address & Mask(bits)) +
                     "/" + std::to_string(bits);
            return false;
        }
        // The fields a kind does not use are reset, because operator== compares all four.
        who->kind = GrantWho::Address;
        who->network = address;
        who->prefix = bits;
        who->role.clear();
        return true;
    }
    // Bytes from 0x80 up pass, which lets UTF-8 names through; the cast keeps them from being
    // negative where char is signed. A ':' is allowed too, since ParseGrant splits at colons only
    // after the '='.
    const bool printable = std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte > 0x20 && byte < 0x7F && c != '=') || byte >= 0x80;
    });
    if (!printable || text.size() > kMaxRoleLength) {
        *error = "'" + text + "' is no role name: up to " + std::to_string(kMaxRoleLength) +
                 " characters, without spaces, control characters or '='";
        return false;
    }
    who->kind = GrantWho::Role;
    who->network = 0;
    who->prefix = 0;
    who->role = text;
    return true;
}

std::string WhoText(const GrantWho& who)
{
    switch (who.kind) {
        case GrantWho::Everyone:
            break;
        case GrantWho::Address:
            return Ipv4Text(who.network) + "/" + std::to_string(who.prefix);
        case GrantWho::Role:
            return who.role;
    }
    return "*";
}

// An empty text or "*" leaves listed false, which HasFunction takes as all that the right allows.
// Any other text is a list, and an empty item in it, as in "3,,4", is refused by Number.
bool ParseFunctions(const std::string& text, GrantRight right, Grant* grant, std::string* error)
{
    if (text.empty() || text == "*")
        return true;
    grant->listed = true;
    for (const std::string& item : Split(text, ',')) {
        long long code = 0;
        if (!Number(item, 3, 1, kMaxGrantFunction, &code)) {
            *error = "'" + item + "' is not a function code from 1 to " + std::to_string(kMaxGrantFunction);
            return false;
        }
        const auto key = static_cast<size_t>(code);
        // Checked by number and not by text, so "3,03" counts as a duplicate as well.
        if (grant->functions[key]) {
            *error = "function " + item + " is listed twice";
            return false;
        }
        // Without this check, a listed 16 would make a read grant allow writes: HasFunction looks
        // only at the list once there is one.
        if (right == GrantRight::Read && !IsRead(static_cast<int>(code))) {
            *error = "function " + item +
                     " is no read; a read grant names 1, 2, 3, 4, 7, 11, 12, 17 or 43 (43 / 14), a write grant any";
            return false;
        }
        grant->functions[key] = true;
    }
    return true;
}

const char* TableName(modbus::Table table, bool one)
{
    switch (table) {
        case modbus::Table::Coils:
            return one ? "coil" : "coils";
        case modbus::Table::DiscreteInputs:
            return one ? "discrete input" : "discrete inputs";
        case modbus::Table::HoldingRegisters:
            return one ? "holding register" : "holding registers";
        case modbus::Table::InputRegisters:
            return one ? "input register" : "input registers";
        case modbus::Table::None:
            break;
    }
    return "addresses";
}

// The end is printed as computed, so a request that runs past the last address can show
// "65530-65539".
std::string RangeText(const Part& part)
{
    if (part.quantity == 0)
        return std::string("no ") + TableName(part.table, false) + " (a quantity of 0) at " +
               std::to_string(part.first);
    if (part.quantity == 1)
        return std::string(TableName(part.table, true)) + " " + std::to_string(part.first);
    return std::string(TableName(part.table, false)) + " " + std::to_string(part.first) + "-" +
           std::to_string(part.last);
}

std::string FunctionKeyText(int key)
{
    if (key == kUnnamed)
        return "the functions the gateway does not know";
    if (key == kDeviceIdentification)
        return "function 43 / 14";
    return "function " + std::to_string(key);
}

}  // namespace

std::string DescribeClient(const AccessClient& client)
{
    // A client without a known address may still have a role, and grants for that role or for
    // everyone still apply to it.
    if (!client.known)
        return client.role.empty() ? "an unknown client" : "an unknown client (role " + client.role + ")";
    std::string text = Ipv4Text(client.address) + ":" + std::to_string(client.port);
    if (!client.role.empty())
        text += " (role " + client.role + ")";
    return text;
}

bool GrantWho::Matches(const AccessClient& client) const
{
    switch (kind) {
        case Everyone:
            return true;
        case Address:
            return client.known && (client.address & Mask(prefix)) == network;
        case Role:
            // An empty role means the client has none, so it must never equal a grant's role.
            return !client.role.empty() && client.role == role;
    }
    return false;
}

bool GrantWho::operator==(const GrantWho& other) const
{
    return kind == other.kind && network == other.network && prefix == other.prefix && role == other.role;
}

bool ParseGrant(const std::string& text, Grant* grant, std::string* error)
{
    const size_t equals = text.find('=');
    if (equals == std::string::npos) {
        *error = "no '=RIGHT'";
        return false;
    }
    Grant parsed;
    parsed.text = text;
    if (!ParseWho(text.substr(0, equals), &parsed.who, error))
        return false;
    const std::vector<std::string> parts = Split(text.substr(equals + 1), ':');
    if (parts.size() > 4) {
        *error = "too many parts after '='";
        return false;
    }
    if (parts[0] == "read") {
        parsed.right = GrantRight::Read;
    } else if (parts[0] == "write") {
        parsed.right = GrantRight::Write;
    } else {
        *error = "'" + parts[0] + "' is no right: read or write";
        return false;
    }
    long long value = 0;
    // A missing, empty or "*" unit leaves the Grant's default in place.
    if (parts.size() >= 2 && !parts[1].empty() && parts[1] != "*") {
        if (!Number(parts[1], 3, 0, kMaxUnit, &value)) {
            *error = "'" + parts[1] + "' is not a unit from 0 to " + std::to_string(kMaxUnit) + " nor *";
            return false;
        }
        parsed.unit = static_cast<int>(value);
    }
    // The right must be parsed before the list, which is checked against it.
    if (parts.size() >= 3 && !ParseFunctions(parts[2], parsed.right, &parsed, error))
        return false;
    if (parts.size() == 4) {
        if (!ParseAddressRange(parts[3], 5, &parsed.first, &parsed.last, error))
            return false;
        parsed.ranged = true;
        // Coverage never lets a ranged grant cover such a function, so naming it would grant
        // nothing. Without a list the range is accepted and simply leaves those functions out.
        for (int key = 1; key <= kMaxGrantFunction; ++key)
            if (parsed.listed && parsed.functions[static_cast<size_t>(key)] && KindOf(key) != Kind::Ranged) {
                *error = "function " + std::to_string(key) +
                         " has no addresses: it needs a grant without FIRST-LAST (for the whole unit)";
                return false;
            }
    }
    *grant = parsed;
    return true;
}

// Writes unit and functions even where they were left open, and the codes in rising order:
// "ops=write:1:16,3" comes out as "ops=write:1:3,16".
std::string FormatGrant(const Grant& grant)
{
    std::string text = WhoText(grant.who) + (grant.right == GrantRight::Read ? "=read:" : "=write:");
    text += grant.unit == kGrantEveryUnit ? "*" : std::to_string(grant.unit);
    text += ":";
    if (!grant.listed) {
        text += "*";
    } else {
        std::string list;
        for (int key = 1; key <= kMaxGrantFunction; ++key)
            if (grant.functions[static_cast<size_t>(key)])
                list += (list.empty() ? "" : ",") + std::to_string(key);
        text += list;
    }
    if (grant.ranged)
        text += ":" + std::to_string(grant.first) + "-" + std::to_string(grant.last);
    return text;
}

bool GrantsOverlap(const Grant& a, const Grant& b, std::string* where)
{
    // Only an equal WHO can clash. "*" and a role may both match one client, and their grants then
    // add up.
    if (!(a.who == b.who))
        return false;
    if (a.unit != kGrantEveryUnit && b.unit != kGrantEveryUnit && a.unit != b.unit)
        return false;
    // Either the units are equal or one grant is for every unit; the narrower one is where they
    // meet.
    const int unit = a.unit != kGrantEveryUnit ? a.unit : b.unit;
    // Starts at kUnnamed, since two write grants without lists also share the functions that have
    // no key. The first shared key ends the search, so *where names one clash and not all of them.
    for (int key = kUnnamed; key <= kMaxGrantFunction; ++key) {
        int lowA = 0, highA = 0, lowB = 0, highB = 0;
        bool wholeA = false, wholeB = false;
        if (!Coverage(a, key, &lowA, &highA, &wholeA) || !Coverage(b, key, &lowB, &highB, &wholeB))
            continue;
        std::string addresses;
        // Both grants were asked about the same key, so wholeA and wholeB agree. For ranges, 0-99
        // and 50-149 meet at 50-99, while 0-99 and 100-199 give low 100 above high 99 and do not
        // clash.
        if (!wholeA) {
            const int low = std::max(lowA, lowB);
            const int high = std::min(highA, highB);
            if (low > high)
                continue;
            if (low != 0 || high != kMaxAddress)
                addresses = " at addresses " + std::to_string(low) + "-" + std::to_string(high);
        }
        *where = FunctionKeyText(key) + " of " +
                 (unit == kGrantEveryUnit ? std::string("every unit") : "unit " + std::to_string(unit)) + addresses;
        return true;
    }
    return false;
}

Grant Grants::ReadOnly()
{
    Grant grant;
    grant.text = "*=read";
    // Only marks where the grant comes from, for Add's message and OnlyReadOnly; what it allows
    // follows from its other fields.
    grant.readOnly = true;
    return grant;
}

// Keeps the held grants free of overlaps between any two with the same WHO. A refused grant leaves
// the list as it was.
bool Grants::Add(Grant grant, std::string* error)
{
    auto name = [](const Grant& g) { return g.readOnly ? std::string("--read-only") : "--grant " + g.text; };
    for (const Grant& held : grants_) {
        std::string where;
        if (GrantsOverlap(held, grant, &where)) {
            *error = name(grant) + " overlaps " + name(held) + ": both grant " + WhoText(grant.who) + " " + where;
            return false;
        }
    }
    grants_.push_back(std::move(grant));
    return true;
}

bool Grants::OnlyReadOnly() const
{
    return grants_.size() == 1 && grants_[0].readOnly;
}

bool Grants::Allows(const AccessClient& client, uint8_t unit, const unsigned char* pdu, int length) const
{
    // No grants at all means no restriction, not a ban on everything.
    if (grants_.empty())
        return true;
    std::array<Part, 2> parts;
    const int count = PartsOf(pdu, length, &parts);
    for (int i = 0; i < count; ++i) {
        const Part& part = parts[static_cast<size_t>(i)];
        // Each part may be covered by a different grant: for function 23, one may hold the range
        // read and another the range written. If either part has no grant, the whole request is
        // refused.
        if (!std::any_of(grants_.begin(), grants_.end(),
                         [&](const Grant& g) { return g.who.Matches(client) && Covers(g, unit, part); }))
            return false;
    }
    return true;
}

std::string DescribeAccessRequest(uint8_t unit, const unsigned char* pdu, int length)
{
    std::array<Part, 2> parts;
    const int count = PartsOf(pdu, length, &parts);
    std::string text = "unit " + std::to_string(unit) + ", function ";
    if (length < 1)
        return text + "none";
    text += std::to_string(pdu[0]);
    // The second byte is the MEI type, which tells 43 / 14 from the other uses of 43; a PDU of one
    // byte has none to print.
    if (pdu[0] == kDeviceIdentification && length >= 2)
        text += " / " + std::to_string(pdu[1]);
    if (count == 2)
        return text + ", reading " + RangeText(parts[0]) + " and writing " + RangeText(parts[1]);
    const Part& part = parts[0];
    if (part.ranged)
        return text + ", " + RangeText(part);
    // An unnamed part is called a write because only a write grant can cover it.
    return text + (part.key != kUnnamed && KindOf(part.key) == Kind::Description ? " (whole unit, read)"
                                                                                 : " (whole unit, write)");
}
