/*
 * Tests the TCS_ID entity identifier: equality and ordering, the named constants and construction,
 * the four-word STP message form, the log text, conversions to and from process ids, and the
 * process-wide counters and host-only allowance. Warnings raised along the way are caught by a
 * MessageCapture and checked by text and code wherever a case expects them. The counter and
 * allowance scenarios run in a child process, so the state they change stays out of the other
 * tests.
 */
#include "tcserv/tcs_entity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/gen_strbuf.h"
#include "shared/stp_transport/byte_buffer.h"
#include "support/message_capture.h"
#include "support/test_support.h"

namespace {

// Shorthand whose defaults (uniquifier 0, host flag off) keep the table rows below short.
TCS_ID id(uint64_t n, uint32_t type, int32_t u = 0, bool host = false)
{
    return TCS_ID(n, type, u, host);
}

TEST(TcsIdTest, EqualityJoinsEveryInvalidId)
{
    kvt_test::MessageCapture cap;  // host-only ids warn when made
    struct Case {
        const char* name;
        TCS_ID a, b;
        bool equal, aBeforeB, bBeforeA;
    };
    // An invalid-typed id equals any other invalid id under == whatever its fields, yet < still
    // orders them by field, so the first row expects b < a. Ordering compares type first, as a
    // signed value (0x80000000 sorts before thread), then id unsigned, then uniquifier signed,
    // then host flag. The third row shows this: uniquifier 1 with the host flag set still sorts
    // before uniquifier 2.
    const Case cases[] = {
        {"invalid with fields vs invalid", id(5, TCS_ENTITY_INVALID, 3), TCS_ID(), true, false, true},
        {"default vs invalid constant", TCS_ID(), TCS_ID_Invalid, true, false, false},
        {"uniquifier decides before host flag", id(1, TCS_ENTITY_THREAD, 2),
         id(1, TCS_ENTITY_THREAD, 1, true), false, false, true},
        {"type before id", id(7, TCS_ENTITY_REMOTE), id(1, TCS_ENTITY_THREAD), false, true, false},
        {"id unsigned", id(1, TCS_ENTITY_THREAD), id(0xFFFFFFFFFFFFFFFFULL, TCS_ENTITY_THREAD), false, true,
         false},
        {"uniquifier signed", id(1, TCS_ENTITY_THREAD, -1), id(1, TCS_ENTITY_THREAD, 0), false, true, false},
        {"host flag last", id(1, TCS_ENTITY_THREAD), id(1, TCS_ENTITY_THREAD, 0, true), false, true, false},
        {"type signed", id(1, 0x80000000u), id(1, TCS_ENTITY_THREAD), false, true, false},
        {"same fields", id(4, TCS_ENTITY_CPU, 2), id(4, TCS_ENTITY_CPU, 2), true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Checking == with != and < in both directions pins each row to exactly one of equal,
        // before or after.
        EXPECT_EQ(c.a == c.b, c.equal);
        EXPECT_EQ(c.a != c.b, !c.equal);
        EXPECT_EQ(c.a < c.b, c.aBeforeB);
        EXPECT_EQ(c.b < c.a, c.bBeforeA);
    }
}

TEST(TcsIdTest, ConstantsAndConstruction)
{
    EXPECT_EQ(TCS_ID_AnyTask.getId(), 0xFFFFFFFFu);
    EXPECT_EQ(TCS_ID_AnyTask.getType(), TCS_ENTITY_THREAD);
    EXPECT_EQ(TCS_ID_KernelTask.getId(), 0xFFFFFFFEu);
    EXPECT_EQ(TCS_ID_ReservedTask.getId(), 0xFFFFFFFDu);
    EXPECT_EQ(TCS_ID_KernelAddressSpace.getId(), 0u);
    EXPECT_EQ(TCS_ID_KernelAddressSpace.getType(), TCS_ENTITY_ADDRESS_SPACE);
    EXPECT_EQ(TCS_ID_NoAddressSpace.getId(), 0xFFFFFFFFu);
    // A 32-bit id is zero-extended.
    EXPECT_EQ(TCS_ID(-1, TCS_ENTITY_THREAD).getId(), 0xFFFFFFFFu);
    // An int64_t argument keeps all 64 bits, so -1 becomes ~0 here, where the 32-bit -1 above gave
    // 0xFFFFFFFF.
    EXPECT_EQ(TCS_ID(int64_t{-1}, TCS_ENTITY_THREAD).getId(), ~0ULL);
    EXPECT_EQ(TCS_ID::defaultValue(), TCS_ID_Invalid);
    EXPECT_EQ(TCS_ID::defaultValue().getType(), TCS_ENTITY_INVALID);
    // Index 8 names the address-space type; 40 is past the table and yields the catch-all text.
    EXPECT_STREQ(TCS_ENTITY_TYPE_name(8), "Address Space");
    EXPECT_STREQ(TCS_ENTITY_TYPE_name(40), "MAX/INVALID");
}

// Four words: id low, id high, type, uniquifier, each an aligned u32.
TEST(TcsIdTest, MessageForm)
{
    {
        ByteBuffer m;
        m.putU32(0x10);
        m.putU32(0x1);
        m.putU32(9);
        m.putU32(0xFFFFFFFE);
        TCS_ID got;
        got.readSTP(m);
        // Low word 0x10 and high word 0x1 join into 0x1_00000010, and the uniquifier word
        // 0xFFFFFFFE reads back as the signed value -2.
        EXPECT_EQ(got.getId(), 0x100000010u);
        EXPECT_EQ(got.getType(), TCS_ENTITY_THREAD);
        EXPECT_EQ(got.getUniquifier(), -2);
        // The host flag is never taken from the message.
        EXPECT_FALSE(got.isHostOnly());
    }
    {
        ByteBuffer m;
        for (uint32_t w : {5u, 0u, 12u, 0u}) m.putU32(w);
        kvt_test::MessageCapture cap;
        TCS_ID got(3, TCS_ENTITY_CPU);
        got.readSTP(m);
        // An unknown type word (12) makes the type invalid but keeps the id 5, with one warning of
        // code 4.
        EXPECT_EQ(got.getType(), TCS_ENTITY_INVALID);
        EXPECT_EQ(got.getId(), 5u);
        ASSERT_EQ(cap.messages().size(), 1u);
        EXPECT_EQ(cap.messages()[0].code, 4u);
        EXPECT_EQ(cap.messages()[0].text, "Invalid TCS_ENTITY type 12 received.\n");
    }
    {
        // A short body reads as zeros: the invalid identifier.
        const uint8_t two[] = {1, 0};
        // Two bytes are not a whole word, so every field reads as zero and the preset CPU id is
        // overwritten entirely.
        ByteBuffer m(two, 2);
        TCS_ID got(3, TCS_ENTITY_CPU, 4);
        got.readSTP(m);
        EXPECT_EQ(got, TCS_ID_Invalid);
    }
    {
        kvt_test::MessageCapture cap;
        ByteBuffer m;
        // The leading byte forces three pad bytes before the first aligned word. The id follows
        // low word first, little-endian, then type 10 and -3 as 0xFFFFFFFD. The host flag is not
        // written: making the id warns once, and sending it warns again with code 3.
        m.putU8(0xAA);
        TCS_ID(0x1122334455667788ULL, TCS_ENTITY_GROUP, -3, true).writeSTP(m);
        const std::vector<uint8_t> want = {0xAA, 0,    0,  0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33,
                                           0x22, 0x11, 10, 0, 0,    0,    0xFD, 0xFF, 0xFF, 0xFF};
        EXPECT_EQ(std::vector<uint8_t>(m.base, m.write), want);
        ASSERT_EQ(cap.messages().size(), 2u);
        EXPECT_EQ(cap.messages()[0].text, "Attempting to create a host only TCS_ID.\n");
        EXPECT_EQ(cap.messages()[1].code, 3u);
        EXPECT_EQ(cap.messages()[1].text, "Attempting to send a TCS_ID with the host flag set.\n");
    }
}

TEST(TcsIdTest, LogText)
{
    struct Case {
        TCS_ID id;
        const char* text;
    };
    // An id of 0xFFFFFFFF or more prints as high and low halves, the low half space-padded in the
    // second row. A nonzero uniquifier is appended, an invalid type prints only the root-node
    // text, and type 11 has no name.
    const Case cases[] = {
        {TCS_ID(0x10u, TCS_ENTITY_THREAD), "(0x00000010, Thread)"},
        {TCS_ID(0x100000002ULL, TCS_ENTITY_ADDRESS_SPACE, 3),
         "(0x00000001_       2, Address Space, uniquifier: 3)"},
        {TCS_ID(0xFFFFFFFFu, TCS_ENTITY_THREAD), "(0x00000000_ffffffff, Thread)"},
        {TCS_ID(7u, TCS_ENTITY_INVALID, 2), "(Root node/INVALID ENTITY)"},
        {TCS_ID(7u, 11u), "(0x00000007, INVALID ENTITY TYPE)"},
        {TCS_ID(7u, TCS_ENTITY_CPU, -1), "(0x00000007, CPU, uniquifier: -1)"},
    };
    for (const Case& c : cases) {
        StringBuffer log;
        log.appendString("id ");
        c.id.toString(log);
        EXPECT_EQ(std::string(log.text()), std::string("id ") + c.text);
    }
}

TEST(TcsIdTest, PidConversions)
{
    kvt_test::MessageCapture cap;
    // A thread id with a nonzero uniquifier gives pid 0 and a warning; the third call keeps only
    // the low 32 bits, 0x42.
    EXPECT_EQ(TCS_ID::threadIdToPid(TCS_ID(42u, TCS_ENTITY_THREAD, 1)), 0u);
    EXPECT_EQ(TCS_ID::threadIdToPid(TCS_ID(42u, TCS_ENTITY_CPU)), 0u);
    EXPECT_EQ(TCS_ID::threadIdToPid(TCS_ID(0x100000042ULL, TCS_ENTITY_THREAD)), 0x42u);
    // An invalid id falls back to the given pid 7; the AnyUniquifier variant ignores the
    // uniquifier that makes the plain call give 0.
    EXPECT_EQ(TCS_ID::pidFromId(7, TCS_ID()), 7u);
    EXPECT_EQ(TCS_ID::pidFromId(7, TCS_ID(9u, TCS_ENTITY_THREAD, 1)), 0u);
    EXPECT_EQ(TCS_ID::pidFromIdAnyUniquifier(7, TCS_ID(9u, TCS_ENTITY_THREAD, 1)), 9u);
    EXPECT_EQ(TCS_ID::pidFromId(7, TCS_ID(9u, TCS_ENTITY_CPU)), 0u);
    EXPECT_EQ(TCS_ID::threadIdFromPidOrId(5, TCS_ID()), TCS_ID(5u, TCS_ENTITY_THREAD));
    EXPECT_EQ(TCS_ID::threadIdFromPidOrId(5, TCS_ID(8u, TCS_ENTITY_THREAD, 2)),
              TCS_ID(8u, TCS_ENTITY_THREAD, 2));
    EXPECT_EQ(TCS_ID::threadIdFromPidOrId(5, TCS_ID(8u, TCS_ENTITY_CPU)), TCS_ID_Invalid);
    // An invalid id maps to thread zero; a CPU id keeps its number, becomes a thread and loses its
    // uniquifier.
    EXPECT_EQ(TCS_ID::toThreadId(TCS_ID()), TCS_ID_ThreadZero);
    EXPECT_EQ(TCS_ID::toThreadId(TCS_ID(8u, TCS_ENTITY_CPU, 3)), TCS_ID(8u, TCS_ENTITY_THREAD));
    EXPECT_EQ(TCS_ID::fromPid(0xFFFFFFFF), TCS_ID_AnyTask);
    EXPECT_EQ(TCS_ID::pidToNum(0xFFFFFFFF), 0xFFFFFFFFu);
    // One warning each from the calls with ids 42/1, 42/CPU, 9/1, 9/CPU and 8/CPU, in call order;
    // the other calls stay silent.
    const std::vector<std::string> want = {
        "Attempting to convert a thread type TCS_ID with a non-0 uniquifier to a PID.\n",
        "Attempting to convert a non-thread type TCS_ID into a PID.\n",
        "Attempting to convert a thread type TCS_ID with a non-0 uniquifier to a PID.\n",
        "Unable to convert non-thread TCS_ID to a pid.\n",
        "Unable to interchange a non-thread TCS_ID and a pid.\n",
    };
    EXPECT_EQ(cap.texts(), want);
}

// Process-wide counters and the allowance: each scenario in a child.
TEST(TcsIdTest, UniqueIdsAndHostOnlyAllowance)
{
    kvt_test::ChildResult r = kvt_test::runInChild([] {
        // Counters run per type: threads start at 1 and 2, the group counter starts again at 1,
        // and the uniquifier counter gives 1 then 2.
        const TCS_ID a = TCS_ID::nextUniqueId(TCS_ENTITY_THREAD);
        const TCS_ID b = TCS_ID::nextUniqueId(TCS_ENTITY_THREAD);
        const TCS_ID g = TCS_ID::nextUniqueId(TCS_ENTITY_GROUP);
        const TCS_ID u1 = TCS_ID::withNextUniquifier(5, TCS_ENTITY_CPU, false);
        const TCS_ID u2 = TCS_ID::withNextUniquifier(5, TCS_ENTITY_CPU, false);
        const bool ok = a == TCS_ID(1u, TCS_ENTITY_THREAD) && b == TCS_ID(2u, TCS_ENTITY_THREAD) &&
                        g == TCS_ID(1u, TCS_ENTITY_GROUP) && u1.getUniquifier() == 1 &&
                        u2.getUniquifier() == 2;
        // Exit 2 means a counter was off or the allowance was already on before allowHostOnly.
        if (!ok || TCS_ID::isHostOnlyFlagAllowed()) return 2;
        TCS_ID::allowHostOnly();
        TCS_ID h(1u, TCS_ENTITY_THREAD, 0, true);  // no warning now
        TCS_ID s(1u, TCS_ENTITY_THREAD);
        s.setHostOnly();
        // The constructor flag and setHostOnly must give equal ids; otherwise the child exits 3.
        return h == s && s.isHostOnly() ? 0 : 3;
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");

    // Without allowHostOnly, setHostOnly fails an assertion, so this child exits with code 1 and
    // its error output names that assertion.
    r = kvt_test::runInChild([] {
        TCS_ID s(1u, TCS_ENTITY_THREAD);
        s.setHostOnly();
        return 0;
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("assertion: TCS_ID::isHostOnlyFlagAllowed()"), std::string::npos) << r.err;
}

}  // namespace
