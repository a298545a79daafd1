// JSON parse of objects whose member names repeat: a repeated name keeps the
// place of its first member and takes the last value given, and members keep
// their order. The reader looks names up by scanning small objects and
// through an index in larger ones, so every case runs on objects of a few
// members and of hundreds, and around the size where the index starts.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json_test_util.h"
#include "shared/gen_host.h"

namespace {

using json_test::parse;
using json_test::print;

// One member as written in the input: its name, its value's text, and the
// text the value prints as after the parse.
struct Entry {
    std::string name;
    std::string in;
    std::string out;
};

Entry member(const std::string& name, int64_t v)
{
    return {name, std::to_string(v), std::to_string(v)};
}

std::string name_of(int64_t i)
{
    return "m" + std::to_string(i);
}

// Members m<first> .. m<last - 1> with their index as value.
std::vector<Entry> members(int64_t first, int64_t last)
{
    std::vector<Entry> out;
    for (int64_t i = first; i < last; ++i) out.push_back(member(name_of(i), i));
    return out;
}

std::vector<Entry> operator+(std::vector<Entry> a, const std::vector<Entry>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string input_text(const std::vector<Entry>& entries)
{
    std::string s = "{";
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i) s += ",";
        s += "\"" + entries[i].name + "\":" + entries[i].in;
    }
    return s + "}";
}

// What the parse must give, worked out by a plain list: the first member of
// a name stays where it is and takes each later value of that name.
std::string expected_text(const std::vector<Entry>& entries)
{
    std::vector<std::pair<std::string, std::string>> kept;
    for (const Entry& e : entries) {
        bool found = false;
        for (auto& k : kept) {
            if (k.first != e.name) continue;
            k.second = e.out;
            found = true;
            break;
        }
        if (!found) kept.emplace_back(e.name, e.out);
    }
    if (kept.empty()) return "{  }";
    std::string s = "{ ";
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i) s += ", ";
        s += "\"" + kept[i].first + "\" : " + kept[i].second;
    }
    return s + " }";
}

Entry nested(const std::string& name, const std::vector<Entry>& entries)
{
    return {name, input_text(entries), expected_text(entries)};
}

struct Case {
    std::string name;
    std::vector<Entry> entries;
};

std::vector<Case> cases()
{
    std::vector<Case> out;
    // A few members, exactly as many as are scanned, one more, and hundreds.
    for (const int64_t n : {5, 16, 17, 300}) {
        const std::string size = " of " + std::to_string(n);
        const int64_t mid = n / 2;
        out.push_back({"repeat of the first" + size, members(0, n) + std::vector<Entry>{member("m0", 1000)}});
        out.push_back(
            {"repeat of the last" + size, members(0, n) + std::vector<Entry>{member(name_of(n - 1), 1000)}});
        out.push_back({"repeat of a middle member" + size,
                       members(0, n) + std::vector<Entry>{member(name_of(mid), 1000)}});
        out.push_back({"several repeats" + size,
                       members(0, n) + std::vector<Entry>{member(name_of(n - 1), 1000), member("m0", 1001),
                                                          member(name_of(mid), 1002), member("m0", 1003),
                                                          member(name_of(n - 1), 1004)}});
        out.push_back({"repeats among the new members" + size,
                       members(0, mid) + std::vector<Entry>{member("m0", 1000)} + members(mid, n) +
                           std::vector<Entry>{member("m0", 1001), member(name_of(mid), 1002)}});
        out.push_back({"one name many times" + size, std::vector<Entry>{member("m1", 1000)} + members(0, n) +
                                                         members(0, n) + members(0, n)});
    }
    out.push_back({"a repeat where the index would start, then new members",
                   members(0, 16) + std::vector<Entry>{member("m5", 1000)} + members(16, 18) +
                       std::vector<Entry>{member("m5", 1001), member("m16", 1002), member("m0", 1003)}});
    out.push_back({"names that are prefixes of each other",
                   std::vector<Entry>{member("m", 1), member("m1", 2), member("m10", 3), member("m100", 4)} +
                       members(0, 120) + std::vector<Entry>{member("m", 1000), member("m1", 1001)}});
    out.push_back({"the empty name", std::vector<Entry>{member("", 1)} + members(0, 40) +
                                         std::vector<Entry>{member("", 1000)}});
    out.push_back(
        {"a repeated name whose values are objects",
         std::vector<Entry>{nested("x", members(0, 50) + std::vector<Entry>{member("m3", 1000)})} +
             members(0, 30) +
             std::vector<Entry>{nested("x", members(0, 200) + std::vector<Entry>{member("m199", 1001)}),
                                member("m7", 1002)}});
    // Sibling objects use the same names: each has its own.
    out.push_back(
        {"sibling objects with the same names",
         std::vector<Entry>{
             nested("a", members(0, 100) + std::vector<Entry>{member("m10", 1000)}),
             nested("b", members(0, 100) + std::vector<Entry>{member("m20", 1001), member("m10", 1002)}),
             nested("a", members(0, 20) + std::vector<Entry>{member("m0", 1003)}),
         }});
    out.push_back(
        {"objects nested in objects",
         members(0, 20) +
             std::vector<Entry>{nested(
                 "m5", members(0, 20) + std::vector<Entry>{nested("m19", members(0, 40) + members(10, 20)),
                                                           member("m0", 1000)})} +
             members(15, 25)});
    return out;
}

TEST(JsonParse, RepeatedNamesKeepTheFirstPlaceAndTheLastValue)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        std::string err;
        json_test::Tree t = parse(input_text(c.entries), &err);
        ASSERT_TRUE(t) << err;
        EXPECT_EQ(print(t.get()), expected_text(c.entries));
    }
}

// Names compared as the parse decodes them, and errors in large objects.
TEST(JsonParse, RepeatedNamesAfterEscapesAndErrorsInLargeObjects)
{
    const std::string filler = input_text(members(0, 40)).substr(1);  // "\"m0\":0,...}"
    const std::string filler_out = expected_text(members(0, 40)).substr(2);
    struct Literal {
        const char* name;
        std::string in;
        std::string out;
    } literals[] = {
        {"a name given with an escape is the same name",
         R"({"A":1,"\u0041b":2,)" + filler.substr(0, filler.size() - 1) + R"(,"\u0041":3,"Ab":4})",
         R"({ "A" : 3, "Ab" : 4, )" + filler_out},
        {"a NUL made by an escape is dropped from the name",
         R"({"ab":1,)" + filler.substr(0, filler.size() - 1) + R"(,"a\u0000b":2})",
         R"({ "ab" : 2, )" + filler_out},
        {"a bad value after many members", R"({)" + filler.substr(0, filler.size() - 1) + R"(,"m40":x})",
         "Error: unexpected character 'x', expected a value, got: 'x}'\n"
         "Error: failed to set 'm40' property in object\n"
         "Error: unexpected 'x' after value in object contents, got 'x}'"},
        {"a cut after a repeated name in a large object",
         R"({)" + filler.substr(0, filler.size() - 1) + R"(,"m3":)",
         "Error: unexpected end of input while parsing object"},
    };
    for (const Literal& c : literals) {
        SCOPED_TRACE(c.name);
        std::string err;
        json_test::Tree t = parse(c.in, &err);
        EXPECT_EQ(t ? print(t.get()) : err, c.out);
    }
}

// The index keeps 32 bits of each name's hash and compares the names of
// equal hashes. The hash, written here from its rule: 64-bit FNV-1a of the
// name's bytes, from the FNV offset basis exclusive-or gen_hash_seed(), its
// halves folded by exclusive-or (MemberIndex::hashOf: a change there must
// be made here too, or the names found share no hash in the reader). The
// seed is this process's own, so names of one hash are searched for here.
uint64_t fnv1a64(const std::string& s, uint64_t start)
{
    uint64_t h = start;
    for (const unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;

uint32_t name_hash(const std::string& s)
{
    const uint64_t h = fnv1a64(s, kFnvOffsetBasis ^ gen_hash_seed());
    return static_cast<uint32_t>(h ^ (h >> 32));
}

// Two different names of one 32-bit hash: a birthday search, which meets
// one after about 80,000 names (that 4 million names hold none has a chance
// below e^-2000).
std::optional<std::pair<std::string, std::string>> names_of_one_hash()
{
    std::unordered_map<uint32_t, uint32_t> seen;
    seen.reserve(1u << 18);
    for (uint32_t i = 0; i < (1u << 22); ++i) {
        const auto [it, added] = seen.emplace(name_hash("c" + std::to_string(i)), i);
        if (!added) return std::make_pair("c" + std::to_string(it->second), "c" + std::to_string(i));
    }
    return std::nullopt;
}

TEST(JsonParse, DifferentNamesOfOneHashKeepTheirOwnMembers)
{
    // The FNV-1a above, from the plain offset basis, against published
    // values.
    EXPECT_EQ(fnv1a64("", kFnvOffsetBasis), 0xcbf29ce484222325ull);
    EXPECT_EQ(fnv1a64("a", kFnvOffsetBasis), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(fnv1a64("foobar", kFnvOffsetBasis), 0x85944171f73967e8ull);

    const auto pair = names_of_one_hash();
    ASSERT_TRUE(pair);
    const std::string& a = pair->first;
    const std::string& b = pair->second;
    ASSERT_NE(a, b);
    ASSERT_EQ(name_hash(a), name_hash(b));
    SCOPED_TRACE(a + " and " + b);

    // Around the size where the index starts: the first name scanned and
    // put in the index when it is built, or both met through the index.
    const Case cases[] = {
        {"both past the first 16", members(0, 20) + std::vector<Entry>{member(a, 1), member(b, 2)}},
        {"the 17th and the 18th", members(0, 16) + std::vector<Entry>{member(a, 1), member(b, 2)}},
        {"one among the first 16",
         std::vector<Entry>{member(a, 1)} + members(0, 30) + std::vector<Entry>{member(b, 2)}},
        {"each repeated", members(0, 20) + std::vector<Entry>{member(b, 1), member(a, 2)} + members(20, 40) +
                              std::vector<Entry>{member(a, 3), member(b, 4), member(a, 5)}},
        {"among hundreds", members(0, 150) + std::vector<Entry>{member(a, 1)} + members(150, 300) +
                               std::vector<Entry>{member(b, 2)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string err;
        json_test::Tree t = parse(input_text(c.entries), &err);
        ASSERT_TRUE(t) << err;
        EXPECT_EQ(print(t.get()), expected_text(c.entries));
    }
}

}  // namespace
