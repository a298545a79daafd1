/*
 * Checks PacketNumber, a 64-bit counter type: its default and named values, arithmetic that stays
 * in range, and refusals that end the process. Each fatal case runs in a child process so the test
 * itself survives, and the child's exit code and error output are checked.
 */
#include "dbserv/trace/packet_number.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/test_support.h"

namespace {

// A default PacketNumber and a default PacketNumberPair hold all ones and count as invalid;
// maxOrdinary is the largest value with the top bit clear. fromParts places its first part in the
// upper 32 bits: 0x12 and 0x345678 give 0x0000001200345678.
TEST(PacketNumberTest, ConstantsAndDefaults)
{
    EXPECT_EQ(PacketNumber().value(), ~0ULL);
    EXPECT_FALSE(PacketNumber().isValid());
    EXPECT_EQ(PacketNumber::zero().value(), 0u);
    EXPECT_EQ(PacketNumber::maxOrdinary().value(), 0x7FFFFFFFFFFFFFFFULL);
    const PacketNumberPair pair;
    EXPECT_EQ(pair.value, ~0ULL);
    EXPECT_EQ(pair.pnum.value(), ~0ULL);
    EXPECT_EQ(PacketNumber::fromParts(0x12, 0x345678).value(), 0x0000001200345678ULL);
}

// These cases sit on the edges the fatal test probes. 0xFFFFFFFF still fits toU32, and minusU32
// may reach exactly 0. plusU32 may cross maxOrdinary into the top-bit range, and it may even
// produce the all-ones value that a default PacketNumber holds.
TEST(PacketNumberTest, ArithmeticWithinRange)
{
    EXPECT_EQ(PacketNumber(0xFFFFFFFF).toU32(), 0xFFFFFFFFu);
    EXPECT_EQ(PacketNumber::diff32(PacketNumber(10), PacketNumber(3)), 7u);
    EXPECT_EQ(PacketNumber::minusU32(PacketNumber(5), 5).value(), 0u);
    EXPECT_EQ(PacketNumber::plusI64(PacketNumber(5), -4).value(), 1u);
    EXPECT_EQ(PacketNumber::plusI64(PacketNumber(5), 7).value(), 12u);
    EXPECT_EQ(PacketNumber::plusU32(PacketNumber::maxOrdinary(), 1).value(), 0x8000000000000000ULL);
    EXPECT_EQ(PacketNumber::plusU32(PacketNumber(0xFFFFFFFFFFFFFFF0ULL), 0xF).value(), 0xFFFFFFFFFFFFFFFFULL);
}

// Every refusal ends the process with the assertion text and exit code 1.
TEST(PacketNumberTest, OverflowAndUnderflowAreFatal)
{
    // name labels the failure through SCOPED_TRACE, run makes the call that must end the process,
    // and text is the message expected after "assertion: ".
    struct Case {
        const char* name;
        std::function<void()> run;
        const char* text;
    };
    // Most cases sit one step past an edge of the previous test. 0x100000000 is one above the
    // toU32 limit. diff32 needs a >= b and a result within 32 bits. plusI64 may not land on 0,
    // though minusU32 may. ~1ULL + 2 would wrap 0xFFFFFFFFFFFFFFFE around to 0.
    const Case cases[] = {
        {"toU32 above 32 bits", [] { (void)PacketNumber(0x100000000ULL).toU32(); },
         "PacketNumber: Overflow!"},
        {"diff32 a < b", [] { (void)PacketNumber::diff32(PacketNumber(3), PacketNumber(10)); },
         "PacketNumber (diff): Underflow!"},
        {"diff32 above 32 bits",
         [] { (void)PacketNumber::diff32(PacketNumber(0x100000000ULL), PacketNumber(0)); },
         "PacketNumber: Overflow!"},
        {"plusU32 of the invalid number", [] { (void)PacketNumber::plusU32(PacketNumber(), 1); },
         "PacketNumber (+): Overflow!"},
        {"minusU32 below 0", [] { (void)PacketNumber::minusU32(PacketNumber(5), 6); },
         "PacketNumber (-): Underflow!"},
        {"plusI64 to 0", [] { (void)PacketNumber::plusI64(PacketNumber(5), -5); },
         "PacketNumber (+): Underflow!"},
        {"plusI64 most negative", [] { (void)PacketNumber::plusI64(PacketNumber(5), INT64_MIN); },
         "PacketNumber (+): Underflow!"},
        {"plusI64 wrapping", [] { (void)PacketNumber::plusI64(PacketNumber(~1ULL), 2); },
         "PacketNumber (+): Overflow!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The child returns 99 only if run came back, so an unexpected survival shows up as exit
        // code 99 against the expected 1.
        const kvt_test::ChildResult r = kvt_test::runInChild([&] {
            c.run();
            return 99;
        });
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 1);
        // The whole error output is searched, and printed on failure, because other text may
        // surround the assertion line.
        EXPECT_NE(r.err.find(std::string("assertion: ") + c.text), std::string::npos) << r.err;
    }
}

}  // namespace
