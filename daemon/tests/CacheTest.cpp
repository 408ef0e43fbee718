// SPDX-License-Identifier: MIT
// The read cache in-process: its rules and their precedence, the age bound
// at its edge, the entry bound, which kept read answers a read and which
// is its block, a read's answer cut out of a larger one, and which entries a
// drop takes.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cache/CachePolicy.h"
#include "cache/ReadCache.h"
#include "protocol/ModbusFrame.h"

namespace {

// Drives the read cache by direct calls, with every moment passed in as a nanosecond count, so no
// test waits for a clock. The policy tests turn rule texts into CacheRule values and ask which age
// bound a given read gets. The cache tests build reads with Read, keep made-up answers through the
// Store helper and then look them up with Find, which heeds age, or Block, which does not. Window
// cutting is checked against SlaveAnswer, a second way to build the same frame. Apart from the
// single-scenario tests, each test walks a table of rows, and the cache rows that store entries
// start from a fresh cache.
constexpr int64_t kMs = 1000000;

// One rule text and its expected outcome. The field named does double duty: for "1=1000" it is the
// exact text Written must give back, for "248=5" it is a piece, '248' in its quotes, that the
// error must contain.
struct RuleCase {
    const char* text;
    bool ok;
    const char* named;  // ok: the rule, written back; else what the error names
};

// Turns a parsed rule back into text, so that one string comparison checks all its fields. Unit 1,
// function 3, range 0 to 99 and age 5000 give "1:3:0-99=5000"; a part the rule leaves open is left
// out.
std::string Written(const CacheRule& rule)
{
    std::string text = std::to_string(rule.unit);
    // Function 0 stands for a rule on the whole unit. That is unambiguous because the parser
    // refuses a written 0, as the row "1:0=5" shows.
    if (rule.function != 0)
        text += ":" + std::to_string(rule.function);
    // The flag is needed because first cannot tell: 0 is a valid start of a range. Both ends
    // belong to the range, so "150-151" is two addresses.
    if (rule.ranged)
        text += ":" + std::to_string(rule.first) + "-" + std::to_string(rule.last);
    return text + "=" + std::to_string(rule.ageMs);
}

TEST(CachePolicyTest, RulesParseOrSayWhatIsWrong)
{
    // The rows sit on the edges: unit 247 passes while 0 and 248 fail, age 3600000 passes and
    // 3600001 fails, address 65535 passes and 65536 fails. Age 0 is a valid rule, not a missing
    // one. The rows "+1:3=5", " 1=5" and "1=5ms" require a number to be digits alone, with no
    // sign, blank or unit of measure.
    const RuleCase cases[] = {
        {"1=1000", true, "1=1000"},
        {"247:4=0", true, "247:4=0"},
        {"1:3:0-99=5000", true, "1:3:0-99=5000"},
        {"1:3:150-151=0", true, "1:3:150-151=0"},
        {"2:1:65535-65535=3600000", true, "2:1:65535-65535=3600000"},
        {"1", false, "'=MS'"},
        {"=5", false, "''"},
        {"0=5", false, "'0'"},
        {"248=5", false, "'248'"},
        {"1:5=5", false, "'5'"},
        {"1:0=5", false, "'0'"},
        {"1:3:9-3=5", false, "'9-3'"},
        {"1:3:5=5", false, "'5'"},
        {"1:3:0-65536=5", false, "'0-65536'"},
        {"1:3:0-9:1=5", false, "too many"},
        {"1:3=3600001", false, "'3600001'"},
        {"1:3=-1", false, "'-1'"},
        {"1:3=", false, "''"},
        {"+1:3=5", false, "'+1'"},
        {" 1=5", false, "' 1'"},
        {"1:3:-5=5", false, "'-5'"},
        {"1=5ms", false, "'5ms'"},
    };
    for (const RuleCase& c : cases) {
        CacheRule rule;
        std::string error;
        bool parsed = ParseCacheRule(c.text, &rule, &error);
        EXPECT_EQ(parsed, c.ok) << c.text << ": " << error;
        // Branches on what the parser did, not on c.ok, so a row that goes the wrong way is still
        // compared with something meaningful: a filled rule or an error text.
        if (parsed) {
            EXPECT_EQ(Written(rule), c.named);
        } else {
            EXPECT_NE(error.find(c.named), std::string::npos) << c.text << ": " << error;
        }
    }
}

// Parses a rule that a test takes for granted. It uses EXPECT because the ASSERT macros return
// without a value and so cannot stand in a function that returns one; a bad text marks the test
// failed and the test goes on.
CacheRule Rule(const char* text)
{
    CacheRule rule;
    std::string error;
    EXPECT_TRUE(ParseCacheRule(text, &rule, &error)) << text << ": " << error;
    return rule;
}

// The numbers are plain int to keep the rows readable; the test narrows them to the widths AgeMs
// takes. The text only labels a failure.
struct PrecedenceCase {
    const char* read;  // unit function first quantity
    int unit, function, first, quantity;
    int ageMs;
};

// Rank goes by how narrow a rule is: an address range, then unit and function, then unit, then the
// default. A range counts only if it holds the whole read: 95+10 is 95 to 104, past 99, so the
// rule "1:3" gives 3000. Age decides only between equal widths: 5 to 9 lies in both 0-9 and 5-14,
// ten addresses each, and gets 400 rather than 900.
TEST(CachePolicyTest, TheMostSpecificRuleThatCoversTheReadWholeWins)
{
    // The order of the rules is chosen so that position cannot explain the results. Taking the
    // first match would give 5000 for addresses 40 to 59, where 200 is expected, and taking the
    // last would give 2000, from "1=2000".
    const CachePolicy policy(
        700, {Rule("1:3:0-99=5000"), Rule("1:3:150-151=0"), Rule("1:3:40-59=200"), Rule("1:3=3000"), Rule("1=2000"),
              Rule("2:4=100"), Rule("3:3:0-9=900"), Rule("3:3:5-14=400"), Rule("4=0")});
    const PrecedenceCase cases[] = {
        {"inside the wide range", 1, 3, 0, 10, 5000},
        {"the wide range to its last address", 1, 3, 90, 10, 5000},
        {"across the wide range's end: unit and function", 1, 3, 95, 10, 3000},
        {"inside both ranges: the narrower", 1, 3, 40, 20, 200},
        {"across the narrow range's edge: the wide one", 1, 3, 39, 2, 5000},
        {"a zero range", 1, 3, 150, 2, 0},
        {"wider than the zero range", 1, 3, 149, 4, 3000},
        {"another function of the unit", 1, 4, 0, 10, 2000},
        {"the function rule of another unit", 2, 4, 7, 1, 100},
        {"a function that unit has no rule for", 2, 3, 0, 1, 700},
        {"equal widths: the shorter age", 3, 3, 5, 5, 400},
        {"only the first of two equal widths", 3, 3, 0, 5, 900},
        {"a unit that is never cached", 4, 1, 0, 8, 0},
        {"no rule at all", 9, 3, 0, 1, 700},
    };
    for (const PrecedenceCase& c : cases)
        EXPECT_EQ(policy.AgeMs(static_cast<uint8_t>(c.unit), static_cast<uint8_t>(c.function),
                               static_cast<uint16_t>(c.first), static_cast<uint16_t>(c.quantity)),
                  c.ageMs)
            << c.read;
    // Caches tells whether any read at all could be kept. A default of 0 with only zero rules
    // means no; one range with an age of 1 ms is enough for yes.
    EXPECT_TRUE(policy.Caches());
    EXPECT_FALSE(CachePolicy(0, {Rule("1=0"), Rule("2:3:0-9=0")}).Caches());
    EXPECT_TRUE(CachePolicy(0, {Rule("2:3:0-9=1")}).Caches());
}

using modbus::Table;

// A read by function 1 (coils), 2 (discrete inputs), 3 (holding registers)
// or 4 (input registers).
ReadCache::Read Read(int unit, int function, int first, int quantity)
{
    // Ordered by function code, so that function 1 finds the coils at index 0. The function must
    // be 1 to 4, as nothing here checks the index.
    const Table tables[] = {Table::Coils, Table::DiscreteInputs, Table::HoldingRegisters, Table::InputRegisters};
    const Table table = tables[function - 1];
    return ReadCache::Read{static_cast<uint8_t>(unit), static_cast<uint8_t>(function), static_cast<uint16_t>(first),
                           static_cast<uint16_t>(quantity), table};
}

// An answer that tells the reads apart.
std::vector<unsigned char> AnswerFor(const ReadCache::Read& read)
{
    // Seven bytes in the layout SlaveAnswer uses, but with two fixed bytes at the end instead of a
    // computed CRC. The quantity is not in it and the address is cut to its low byte, so reads
    // that differ only in quantity get equal answers.
    return {read.unit, read.function, 2, static_cast<unsigned char>(read.first), static_cast<unsigned char>(read.table),
            0xAA,      0x55};
}

// Keeps AnswerFor(read) as if it had been stored at the very moment it was asked: askedNs is
// passed both as the time of asking and as the current time. The count that the cache returns is
// dropped here, so tests that check it call cache.Store themselves.
void Store(ReadCache& cache, const ReadCache::Read& read, int64_t askedNs, int ageMs = 1000)
{
    std::vector<unsigned char> answer = AnswerFor(read);
    cache.Store(read, askedNs, ageMs, answer.data(), static_cast<int>(answer.size()), askedNs);
}

TEST(ReadCacheTest, AnAnswerServesUntilItsAgeBoundAndNotAtIt)
{
    // Sixteen entries are far more than this test keeps, so nothing disappears because of the
    // entry bound.
    ReadCache cache(16);
    const ReadCache::Read read = Read(1, 3, 0, 10);
    const int64_t asked = 5000 * kMs;
    EXPECT_EQ(cache.Find(read, 1000, asked), nullptr);
    EXPECT_EQ(cache.Block(read), nullptr);
    Store(cache, read, asked, 1000);
    // One nanosecond short of 1000 ms still hits; the lookup further down at exactly 1000 ms
    // misses. The age bound is therefore exclusive.
    const ReadCache::Entry* hit = cache.Find(read, 1000, asked + 1000 * kMs - 1);
    ASSERT_NE(hit, nullptr);
    // Compares only the first length bytes, since length, not the size of the answer buffer, says
    // how much of it is the answer.
    EXPECT_EQ(std::vector<unsigned char>(hit->answer.begin(), hit->answer.begin() + hit->length), AnswerFor(read));
    EXPECT_EQ(hit->askedNs, asked);
    // A read of its addresses or fewer of them is covered; another function
    // or unit, or one that reaches past it, is not.
    for (const ReadCache::Read& inside : {Read(1, 3, 0, 9), Read(1, 3, 1, 9), Read(1, 3, 9, 1), Read(1, 3, 3, 4)})
        EXPECT_EQ(cache.Find(inside, 1000, asked), hit) << inside.first << "+" << inside.quantity;
    // The entry holds addresses 0 to 9. Both 0+11 and 1+10 end at address 10, one too far, and a
    // partial overlap is no hit.
    for (const ReadCache::Read& other : {Read(1, 3, 0, 11), Read(1, 3, 1, 10), Read(1, 4, 0, 10), Read(2, 3, 0, 10)})
        EXPECT_EQ(cache.Find(other, 1000, asked), nullptr) << other.first << "+" << other.quantity;
    // The age bound is the reader's own.
    EXPECT_EQ(cache.Find(read, 1000, asked + 1000 * kMs), nullptr);
    // The same entry that just missed under 1000 ms hits under 2000 ms, although it was stored
    // with 1000. Find goes by the age it is given, not by the one kept with the entry.
    EXPECT_NE(cache.Find(read, 2000, asked + 1000 * kMs), nullptr);
    EXPECT_EQ(cache.Find(read, 10, asked + 10 * kMs), nullptr);
    // Past its age the entry stays as the block to read again.
    EXPECT_EQ(cache.Size(), 1u);
    // Getting the same pointer back shows that the misses above did not remove or replace the
    // entry.
    EXPECT_EQ(cache.Block(Read(1, 3, 2, 3)), hit);
    // A new answer replaces the old one and counts nothing as dropped.
    std::vector<unsigned char> newer = {1, 3, 2, 9, 9, 0, 0};
    // The same read is stored again, so Size stays 1 and the returned count is 0. Byte 3 tells the
    // answers apart: AnswerFor put the address 0 there, the newer one has 9.
    EXPECT_EQ(cache.Store(read, asked + kMs, 1000, newer.data(), 7, asked + kMs), 0u);
    EXPECT_EQ(cache.Size(), 1u);
    EXPECT_EQ(cache.Find(read, 1000, asked + 2 * kMs)->answer[3], 9);
    // Forget takes the entry for this read and returns how many went, here 1, which leaves the
    // cache empty.
    EXPECT_EQ(cache.Forget(read, asked + 2 * kMs), 1u);
    EXPECT_EQ(cache.Size(), 0u);
}

// Usage order is changed by lookups as well as by stores. The count that Store returns covers only
// evicted answers that were still within their age.
TEST(ReadCacheTest, TheLeastRecentlyUsedGoesAtTheBound)
{
    ReadCache cache(3);
    const int64_t now = 100 * kMs;
    // Four single, separate addresses: no read covers another, so an entry can leave only through
    // the bound of three, never because a larger read replaced it.
    const ReadCache::Read a = Read(1, 3, 0, 1), b = Read(1, 3, 1, 1), c = Read(1, 3, 2, 1), d = Read(1, 3, 3, 1);
    Store(cache, a, now);
    Store(cache, b, now);
    Store(cache, c, now);
    // Without this lookup a, stored first, would be the one to go. With it the order from oldest
    // use is b, c, a, and storing d pushes out b.
    ASSERT_NE(cache.Find(a, 1000, now), nullptr);  // a is the most recently used now, b the least
    std::vector<unsigned char> answer = AnswerFor(d);
    EXPECT_EQ(cache.Store(d, now, 1000, answer.data(), static_cast<int>(answer.size()), now), 1u);
    EXPECT_EQ(cache.Size(), 3u);
    EXPECT_EQ(cache.Find(b, 1000, now), nullptr);
    for (const ReadCache::Read& kept : {a, c, d})
        EXPECT_NE(cache.Find(kept, 1000, now), nullptr);
    // An expired entry at the bound is no fresh answer lost.
    ReadCache small(1);
    // Here the age kept with the entry matters. The answer to a was asked at 100 ms with an age of
    // 1 ms, so when b arrives at 102 ms it has expired. It still makes room, but the returned
    // count is 0.
    Store(small, a, now, 1);
    answer = AnswerFor(b);
    EXPECT_EQ(small.Store(b, now + 2 * kMs, 1000, answer.data(), static_cast<int>(answer.size()), now + 2 * kMs), 0u);
}

// Kept reads of unit 1, function 3, by index: [first, first + quantity) and
// when each was asked (ms).
struct Kept {
    int first, quantity, askedMs;
};

// One arrangement of kept reads with one lookup. Find and Block get separate expectations because
// they can choose different entries, or only one of them may have an answer.
struct CoverCase {
    const char* what;
    std::vector<Kept> stored;  // in this order
    int first, quantity;       // the read
    int ageMs;                 // its rule's age, looked up at 1000 ms
    int found;                 // the entry Find gives (index into stored), -1 none
    int block;                 // the entry Block gives, -1 none
    size_t size;               // the entries left once all are stored
};

// Find picks, among the entries that hold the whole read and are young enough, the one asked last.
// Block ignores age and picks the widest, and of equal widths the younger. In the last row both
// entries hold 45 to 54 and are under 500 ms old: Find gives the one 100 ms old, Block the one
// with 80 addresses.
TEST(ReadCacheTest, AReadIsAnsweredByTheYoungestCoveringEntryAndItsBlockIsTheLargest)
{
    // Lookups happen at 1000 ms, so a block asked at 400 is 600 ms old: too old for a rule of 500,
    // good for one of 601. Two blocks that meet at address 50 are not joined to answer 45 to 54. A
    // larger read stored over one it covers leaves one entry; the reverse order leaves two.
    const CoverCase cases[] = {
        {"one block, a window inside", {{0, 100, 900}}, 10, 10, 500, 0, 0, 1},
        {"one block, its first address", {{0, 100, 900}}, 0, 1, 500, 0, 0, 1},
        {"one block, its last address", {{0, 100, 900}}, 99, 1, 500, 0, 0, 1},
        {"reaches past the block", {{0, 100, 900}}, 95, 10, 500, -1, -1, 1},
        {"starts before the block", {{10, 90, 900}}, 5, 10, 500, -1, -1, 1},
        {"spans two blocks", {{0, 50, 900}, {50, 50, 900}}, 45, 10, 500, -1, -1, 2},
        {"the block too old for the read's rule", {{0, 100, 400}}, 10, 10, 500, -1, 0, 1},
        {"the block old, but within a longer rule", {{0, 100, 400}}, 10, 10, 601, 0, 0, 1},
        {"a larger read takes the place of one it covers", {{10, 10, 800}, {0, 100, 900}}, 10, 10, 500, 1, 1, 1},
        {"a smaller read stays beside its block", {{0, 100, 800}, {10, 10, 900}}, 10, 10, 500, 1, 0, 2},
        {"of two old overlapping blocks, the larger", {{0, 60, 100}, {40, 80, 200}}, 45, 10, 500, -1, 1, 2},
        {"of two equal blocks, the younger", {{0, 60, 200}, {40, 60, 100}}, 45, 10, 500, -1, 0, 2},
        {"the younger answers, the larger is the block", {{0, 60, 900}, {40, 80, 700}}, 45, 10, 500, 0, 1, 2},
    };
    for (const CoverCase& c : cases) {
        ReadCache cache(16);
        // The age kept with each entry, 100000 ms, lies far beyond the times in the table, so only
        // the row's own ageMs can rule an entry out.
        for (const Kept& kept : c.stored)
            Store(cache, Read(1, 3, kept.first, kept.quantity), kept.askedMs * kMs, 100000);
        EXPECT_EQ(cache.Size(), c.size) << c.what;
        const ReadCache::Read read = Read(1, 3, c.first, c.quantity);
        // Translates an entry pointer into its position in the row, by address and quantity, which
        // no two reads of a row share. It gives -1 for no entry and -2 for an entry the row never
        // stored, so that such a stray cannot pass for an expected miss. The cast to int keeps the
        // return types alike, as the deduced type of the lambda requires.
        auto index = [&](const ReadCache::Entry* entry) {
            if (entry == nullptr)
                return -1;
            for (size_t i = 0; i < c.stored.size(); ++i)
                if (entry->read.first == c.stored[i].first && entry->read.quantity == c.stored[i].quantity)
                    return int(i);
            return -2;
        };
        EXPECT_EQ(index(cache.Find(read, c.ageMs, 1000 * kMs)), c.found) << c.what;
        EXPECT_EQ(index(cache.Block(read)), c.block) << c.what;
        // Another unit or function never covers it.
        EXPECT_EQ(cache.Block(Read(2, 3, c.first, c.quantity)), nullptr) << c.what;
        EXPECT_EQ(cache.Block(Read(1, 4, c.first, c.quantity)), nullptr) << c.what;
    }
}

// The values of a kept read as bits (coils, inputs) or registers, and the
// answer a slave gives to it.
std::vector<unsigned char> SlaveAnswer(const ReadCache::Read& read, const std::vector<int>& values)
{
    // Decides the packing: one bit per value for coils and discrete inputs, two bytes per value
    // for registers. The values are indexed by address, not by position in the read, so a block
    // and a window inside it draw on the same data.
    const bool bits = read.table == Table::Coils || read.table == Table::DiscreteInputs;
    std::vector<unsigned char> answer{read.unit, read.function, 0};
    if (bits) {
        // Rounds up to whole bytes: 19 coils need (19 + 7) / 8 = 3. Value k goes to bit k % 8 of
        // byte k / 8, lowest bit first, so value 10 is bit 2 of the second data byte. Filling with
        // 0 leaves the unused high bits of the last byte clear.
        answer.resize(3 + (read.quantity + 7) / 8, 0);
        for (int k = 0; k < read.quantity; ++k)
            if (values[read.first + k])
                answer[3 + k / 8] = static_cast<unsigned char>(answer[3 + k / 8] | (1 << (k % 8)));
    } else {
        // Registers go high byte first: 0x1234 is sent as 0x12, 0x34.
        for (int k = 0; k < read.quantity; ++k) {
            answer.push_back(static_cast<unsigned char>(values[read.first + k] >> 8));
            answer.push_back(static_cast<unsigned char>(values[read.first + k]));
        }
    }
    // The byte count must be taken before the two CRC bytes are added, or it would be 2 too high.
    // Ten registers make 23 bytes at this point and a count of 20.
    answer[2] = static_cast<unsigned char>(answer.size() - 3);
    answer.resize(answer.size() + 2);
    // The vector already has room for the CRC, so the length passed is that of the bytes it is
    // computed over, without those two.
    modbus::AppendCrc(answer.data(), static_cast<int>(answer.size()) - 2);
    return answer;
}

// For every window, the bytes cut from the block's answer must equal the frame SlaveAnswer builds
// for the window directly, including byte count, padding bits and CRC.
TEST(ReadCacheTest, AWindowIsCutOutOfItsBlockAsTheSlaveWouldAnswerIt)
{
    struct Window {
        int function, blockFirst, blockQuantity, first, quantity;
    };
    // For coils the offset of the window in its block matters, not its address: in a block from 5,
    // address 13 is offset 8 and starts on a byte, while address 6 is offset 1 and needs every bit
    // shifted. The rows also take whole blocks, the last value of a block (31 in 3+29) and windows
    // that cross a byte boundary (7+9).
    const Window windows[] = {
        {1, 0, 16, 0, 16},       {1, 0, 16, 3, 5},      {1, 0, 16, 7, 9},      {1, 5, 19, 6, 1},  {1, 5, 19, 13, 11},
        {1, 1, 2000, 1000, 999}, {1, 1, 2000, 1, 2000}, {2, 3, 29, 4, 17},     {2, 3, 29, 31, 1}, {3, 0, 125, 0, 125},
        {3, 0, 100, 10, 10},     {3, 0, 100, 99, 1},    {4, 100, 30, 117, 13},
    };
    // Values that differ from their neighbours in no regular way.
    std::vector<int> values(4096);
    // The mask keeps each value within a register's 16 bits. 4096 values are enough, as the
    // highest address in the table is 2000.
    for (size_t k = 0; k < values.size(); ++k)
        values[k] = static_cast<int>((k * 2654435761u) >> 7) & 0xFFFF;
    std::vector<int> bits(values.size());
    for (size_t k = 0; k < values.size(); ++k)
        bits[k] = (values[k] >> 3) & 1;
    for (const Window& w : windows) {
        const ReadCache::Read block = Read(7, w.function, w.blockFirst, w.blockQuantity);
        const ReadCache::Read read = Read(7, w.function, w.first, w.quantity);
        // Must split the functions just as SlaveAnswer does by table: 1 and 2 take the single
        // bits, 3 and 4 the registers.
        const std::vector<int>& source = w.function <= 2 ? bits : values;
        const std::vector<unsigned char> kept = SlaveAnswer(block, source);
        unsigned char window[ReadCache::kMaxAnswer];
        int length = ReadCache::WindowAnswer(block, kept.data(), read, window);
        EXPECT_EQ(std::vector<unsigned char>(window, window + length), SlaveAnswer(read, source))
            << "function " << w.function << ", " << w.first << "+" << w.quantity << " of " << w.blockFirst << "+"
            << w.blockQuantity;
        // The request this window would answer, with address and quantity high byte first: 1000
        // becomes 3 and 0xE8. The last two bytes start as 0 and are filled by AppendCrc, so
        // CheckAnswer can judge the window by the protocol's own rules as well.
        unsigned char request[8] = {7,
                                    static_cast<unsigned char>(w.function),
                                    static_cast<unsigned char>(w.first >> 8),
                                    static_cast<unsigned char>(w.first),
                                    static_cast<unsigned char>(w.quantity >> 8),
                                    static_cast<unsigned char>(w.quantity)};
        modbus::AppendCrc(request, 6);
        EXPECT_EQ(modbus::CheckAnswer(request, 8, window, length), modbus::Verdict::Good);
    }
}

// One way to drop entries and the primed reads that must survive it. The lambdas in the table
// capture nothing, which is what lets them convert to a plain function pointer.
struct DropCase {
    const char* what;
    size_t (*drop)(ReadCache& cache, int64_t now);
    std::vector<int> kept;  // indexes into the primed reads
};

TEST(ReadCacheTest, DropsTakeExactlyTheEntriesTheyOverlap)
{
    // No read here covers another, so all five stay as separate entries and the counts below start
    // from 5.
    const std::vector<ReadCache::Read> primed = {
        Read(1, 3, 10, 10),  // 0: holding 10..19 of unit 1
        Read(1, 4, 10, 10),  // 1: input registers, same addresses
        Read(1, 1, 10, 10),  // 2: coils, same addresses
        Read(2, 3, 10, 10),  // 3: holding 10..19 of unit 2
        Read(1, 3, 30, 1),   // 4: holding 30 of unit 1
    };
    // DropOverlapping takes a unit, a table, a first address and a quantity. Asking for 0+10 ends
    // at 9 and spares the entry from 10; 15+16 ends at 30 and takes both holding entries of unit
    // 1. The quantity 65536 covers the whole address space and is one more than 16 bits can hold.
    const DropCase cases[] = {
        {"the first address",
         [](ReadCache& c, int64_t n) { return c.DropOverlapping(1, Table::HoldingRegisters, 10, 1, n); },
         {1, 2, 3, 4}},
        {"the last address",
         [](ReadCache& c, int64_t n) { return c.DropOverlapping(1, Table::HoldingRegisters, 19, 1, n); },
         {1, 2, 3, 4}},
        {"just before",
         [](ReadCache& c, int64_t n) { return c.DropOverlapping(1, Table::HoldingRegisters, 0, 10, n); },
         {0, 1, 2, 3, 4}},
        {"just after",
         [](ReadCache& c, int64_t n) { return c.DropOverlapping(1, Table::HoldingRegisters, 20, 10, n); },
         {0, 1, 2, 3, 4}},
        {"across both",
         [](ReadCache& c, int64_t n) { return c.DropOverlapping(1, Table::HoldingRegisters, 15, 16, n); },
         {1, 2, 3}},
        {"up to the top",
         [](ReadCache& c, int64_t n) { return c.DropOverlapping(1, Table::HoldingRegisters, 0, 65536, n); },
         {1, 2, 3}},
        {"another table",
         [](ReadCache& c, int64_t n) { return c.DropOverlapping(1, Table::Coils, 12, 1, n); },
         {0, 1, 3, 4}},
        {"another unit",
         [](ReadCache& c, int64_t n) { return c.DropOverlapping(2, Table::HoldingRegisters, 12, 1, n); },
         {0, 1, 2, 4}},
        {"a unit", [](ReadCache& c, int64_t n) { return c.DropUnit(1, n); }, {3}},
        {"everything", [](ReadCache& c, int64_t n) { return c.DropAll(n); }, {}},
    };
    const int64_t now = 7 * kMs;
    for (const DropCase& c : cases) {
        ReadCache cache(16);
        for (const ReadCache::Read& read : primed)
            Store(cache, read, now);
        // The returned count must match the number of missing entries: for DropUnit(1), 5 - 1 = 4.
        // The drop happens at the moment the entries were asked, so none has expired.
        EXPECT_EQ(c.drop(cache, now), primed.size() - c.kept.size()) << c.what;
        for (size_t i = 0; i < primed.size(); ++i) {
            bool kept = std::find(c.kept.begin(), c.kept.end(), int(i)) != c.kept.end();
            // Each primed read is looked up by itself, so a drop that took the right number but
            // the wrong entries fails too.
            EXPECT_EQ(cache.Find(primed[i], 1000, now) != nullptr, kept) << c.what << ", read " << i;
        }
    }
}

}  // namespace
