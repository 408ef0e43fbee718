// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_GRANTS_H
#define TARNLINKD_GRANTS_H

// Who may make which Modbus request: the --grant rules
// WHO=RIGHT[:UNIT[:FUNCTIONS[:FIRST-LAST]]].
//
// WHO is `*` (every client), an IPv4 address or prefix (192.168.1.0/24),
// or a role name (a client's role; no client carries one yet, so today a
// role grant matches nobody). RIGHT is `read` or `write`. UNIT is the unit
// the master sends, before the unit map: 0 (the broadcast) to 247, or `*`
// (every unit). FUNCTIONS is a comma list of function codes, or `*` for
// every function of the right; 43 in a list stands for 43 / 14. FIRST-LAST
// bounds the addresses, the same in whichever table a function addresses.
//
// What a request asks, by the function table (ModbusFunctions.h):
//   1, 2, 3, 4                 a read of a range
//   5, 6, 15, 16, 22           a write of a range
//   23                         a read of one range and a write of another:
//                              each part needs a grant for 23 that covers it
//   7, 11, 12, 17, 43 / 14     a description of the device: no range
//   8, 20, 21, 24, 43 / other, anything else: whatever it changes is not
//   any function without a row known, so it stands for the whole unit
// A grant covers one part of a request when its unit and function match
// and, for a range, the grant has none or the range lies inside FIRST-LAST
// whole (99-101 against 100-119 does not); a part without a range is
// covered only by a grant without one ("for the whole unit"). Functions a
// grant matches: those listed, or without a list, `read`: 1-4 and the
// descriptions; `write`: every function. A request is allowed when every
// part is covered by a grant whose WHO matches its client. No grants at
// all: everything is allowed.
//
// The broadcast (unit 0) reaches every slave on a serial line, but it is
// granted like any unit: by a grant for unit 0 or for every unit. A grant
// for some units only never covers it, and one for every unit covers it,
// since the broadcast changes nothing that grant does not let its client
// change one unit at a time.
//
// Two grants overlap when their WHO is the same (the same address and
// prefix length, the same role, or both `*`) and some unit, function and
// address is covered by both; an overlap is an option error, so that each
// thing a WHO may do is said once. Different WHOs that match one client
// (`*` and an address) do not overlap: their grants add up.
//
// Immutable once built: safe from any thread.

#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

// Who sent a request, as far as the gateway knows.
struct AccessClient {
    bool known = false;    // the address and port were read from the client's socket
    uint32_t address = 0;  // IPv4, host byte order
    uint16_t port = 0;
    std::string role;  // empty: none
};

// "192.168.10.5:50312", "192.168.10.5:50312 (role operator)" or "an unknown client".
std::string DescribeClient(const AccessClient& client);

enum class GrantRight : uint8_t { Read, Write };

struct GrantWho {
    enum Kind : uint8_t { Everyone, Address, Role } kind = Everyone;
    uint32_t network = 0;  // Address: host byte order, the bits past the prefix 0
    int prefix = 0;        // Address: 0 to 32
    std::string role;      // Role

    bool Matches(const AccessClient& client) const;
    bool operator==(const GrantWho& other) const;
};

constexpr int kGrantEveryUnit = -1;
constexpr int kMaxGrantFunction = 127;  // codes from 128 up are exception answers

struct Grant {
    GrantWho who;
    GrantRight right = GrantRight::Read;
    int unit = kGrantEveryUnit;  // 0 to 247, or kGrantEveryUnit
    bool listed = false;         // `functions` narrows the right
    std::bitset<kMaxGrantFunction + 1> functions;
    bool ranged = false;  // first..last bound the addresses
    uint16_t first = 0;
    uint16_t last = 0;
    std::string text;       // as given, for messages
    bool readOnly = false;  // --read-only's grant
};

// One --grant value; false with what is wrong in *error.
bool ParseGrant(const std::string& text, Grant* grant, std::string* error);
// The grant in its fullest form, e.g. "192.168.10.5/32=write:1:6,16:100-119";
// ParseGrant takes it back to the same grant.
std::string FormatGrant(const Grant& grant);
// Whether `a` and `b` overlap (above); if so, *where names one function,
// unit and address range that both cover: "function 6 of unit 1 at
// addresses 119-119", "function 1 of every unit".
bool GrantsOverlap(const Grant& a, const Grant& b, std::string* where);

// The grants a daemon applies.
class Grants {
public:
    Grants() = default;  // none: everything allowed

    // --read-only's grant: every client reads, as `*=read`.
    static Grant ReadOnly();

    // Adds a grant; false (and the set unchanged) when it overlaps one
    // already there, with both named in *error.
    bool Add(Grant grant, std::string* error);

    bool Empty() const { return grants_.empty(); }
    // Whether --read-only's grant is the only one.
    bool OnlyReadOnly() const;
    const std::vector<Grant>& All() const { return grants_; }

    // Whether `client` may send the request of `unit` (as the master sent
    // it) whose PDU (function code and data) is `length` bytes at `pdu`.
    bool Allows(const AccessClient& client, uint8_t unit, const unsigned char* pdu, int length) const;

private:
    std::vector<Grant> grants_;  // set while the options are read; const afterwards
};

// What a request asks, for the log: "unit 1, function 16, holding registers
// 99-101"; "unit 1, function 23, reading holding registers 0-9 and writing
// holding register 100"; "unit 1, function 8 (whole unit, write)".
std::string DescribeAccessRequest(uint8_t unit, const unsigned char* pdu, int length);

#endif
