/*
 * Tests TracePluginDirect, the front end that takes newline-separated JSON messages through
 * feedInput. It writes its reports as one-line JSON on standard output and its Decode warnings on
 * standard error. Each test body runs in a child process through kvt_test::runInChild, so both
 * streams and the exit code can be captured. Rig links the front end to a QuietDecoder that
 * decodes nothing. The tests then inspect that decoder's state to see which messages took effect.
 * Tests that feed messages install the message hook first, and the state test packs each failed
 * check into a bit of the exit code.
 */
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_direct.h"

#include <gtest/gtest.h>

#include <string>

#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_hook.h"
#include "dbserv/trace/trace_plugins/tasktrace/trace_app_info.h"
#include "support/test_support.h"

namespace {

// A decoder with nothing to decode: it has null constructor arguments, a one-byte raw packet, and
// an empty decodeArch.
class QuietDecoder : public TracePlugin {
public:
    QuietDecoder() : TracePlugin(nullptr, nullptr) {}
    const char* getArchName() override { return "Quiet"; }
    const char* getInfoString() override { return "quiet"; }
    uint32_t getRawPacketSize() override { return 1; }
    void decodeArch(DecodeInfo*, struct DecodeResponse*) override {}
};

// A front end wired to a quiet decoder, as createFromInitFile links them.
struct Rig {
    TracePluginDirect* front = new TracePluginDirect;
    // This raw pointer is kept after setPlugin takes ownership, so the tests can still read the
    // decoder's state.
    QuietDecoder* decoder = new QuietDecoder;
    Rig() { front->setPlugin(std::unique_ptr<TracePlugin>(decoder)); }
    bool feed(const std::string& text)
    {
        // feedInput takes a pointer and a byte count, so the size is narrowed to int32_t.
        return front->feedInput(text.data(), static_cast<int32_t>(text.size()));
    }
};

// An empty tgt_options member. Configure params carry it because the config reader fails without
// one.
const char* kOptions = "\"tgt_options\":{\"items\":[],\"gui_label\":\"\"}";

}  // namespace

TEST(TracePluginDirect, OutputLinesHaveTheirExactForm)
{
    kvt_test::ChildResult r = kvt_test::runInChild([] {
        Rig rig;
        rig.front->PrintToCommandPane(false, "x");
        rig.front->PrintToCommandPane(true, "a \"b\"\n");
        // The 3 is echoed as the "type" member.
        rig.front->PrintToCommandPaneOnce(3, "once");
        rig.front->NotifyUserOfTraceProblem("problem", nullptr);
        // help_key appears only when a key is passed, as the two expected lines show.
        rig.front->NotifyUserOfTraceProblem("problem", "help.key");
        // The top bit is set, so the expected line shows the address as the signed value
        // -9223372036854775807.
        rig.front->ReportMissingOpcode(0x8000000000000001ull);
        TraceTaskInfo t;
        t.set(2, 7, 0, "main", 0);
        rig.front->AddTaskInfo(&t);
        return 0;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
    // Quotes and the newline in the message come back escaped, and each report ends with a
    // newline.
    EXPECT_EQ(
        r.out,
        "{ \"msg\" : \"PrintToCommandPane\", \"error\" : false, \"message\" : \"x\" }\n"
        "{ \"msg\" : \"PrintToCommandPane\", \"error\" : true, \"message\" : \"a \\\"b\\\"\\n\" }\n"
        "{ \"msg\" : \"PrintToCommandPaneOnce\", \"type\" : 3, \"message\" : \"once\" }\n"
        "{ \"msg\" : \"NotifyUserOfTraceProblem\", \"message\" : \"problem\" }\n"
        "{ \"msg\" : \"NotifyUserOfTraceProblem\", \"message\" : \"problem\", \"help_key\" : \"help.key\" }\n"
        "{ \"msg\" : \"ReportMissingOpcode\", \"addr\" : -9223372036854775807 }\n"
        "{ \"msg\" : \"AddTaskInfo\", \"task_info\" : { \"_aid_tcs_id.num\" : 2, \"_aid_tcs_id.type\" : 8, "
        "\"_tid_tcs_id.num\" : 7, \"_tid_tcs_id.type\" : 9, \"name\" : \"main\" } }\n");
}

TEST(TracePluginDirect, MessagesChangeTheDecoderOnlyWhenComplete)
{
    kvt_test::ChildResult r = kvt_test::runInChild([] {
        Rig rig;
        tracePluginInstallMessageHook();
        int failed = 0;
        // Each failed check sets its own bit in the exit code. For example, a failure of check 5
        // alone exits with 32.
        auto check = [&failed](bool ok, int bit) {
            if (!ok) failed |= 1 << bit;
        };
        QuietDecoder& d = *rig.decoder;
        // The default gap is recorded so the test can show that max_gap without max_gap_set leaves
        // it unchanged.
        const uint32_t gap = d.decodeOptions().maxGap();

        // An unknown message name still lets feed return true.
        check(rig.feed("{\"msg\":\"Initialize\"}\n{\"msg\":\"NoSuchMessage\"}\n"), 0);
        check(rig.feed(std::string("{\"msg\":\"Configure\",\"params\":{\"max_gap\":5,") + kOptions + "}}\n"),
              1);
        check(d.decodeOptions().maxGap() == gap, 2);
        check(rig.feed(std::string("{\"msg\":\"Configure\",\"params\":{\"max_gap_set\":true,\"max_gap\":0,") +
                       kOptions + "}}\n"),
              3);
        check(d.decodeOptions().maxGap() == 0, 4);

        // An end array shorter than the start array: refused, nothing set.
        check(
            rig.feed("{\"msg\":\"ValidateReconstructorSetup\",\"seed\":7,\"device_range_start_addrs\":[1,2],"
                     "\"device_range_end_addrs\":[3]}\n"),
            5);
        check(!d.reconstructionCheck().on(), 6);
        // Empty range arrays are accepted. The check is turned on with seed 7 and with the gap 0
        // that the earlier Configure set.
        check(rig.feed("{\"msg\":\"ValidateReconstructorSetup\",\"seed\":7,\"device_range_start_addrs\":[],"
                       "\"device_range_end_addrs\":[]}\n"),
              7);
        check(d.reconstructionCheck().on() && d.reconstructionCheck().seed() == 7 &&
                  d.reconstructionCheck().gap() == 0 && d.decodeOptions().reconstructGaps() &&
                  !d.plugin_info.can_decode_in_parallel && !d.reconstructionCheck().deviceRangesGiven(),
              8);

        // A second set of overlap markers replaces the first, so the count is 2 and the cursor
        // starts at 0.
        check(rig.feed("{\"msg\":\"NextDecodeIsOverlapMerge\",\"overlap_markers\":[{\"timestamp\":1,"
                       "\"start_pnum\":2}]}\n"),
              9);
        check(rig.feed("{\"msg\":\"NextDecodeIsOverlapMerge\",\"overlap_markers\":[{\"timestamp\":3,"
                       "\"start_pnum\":4},{\"timestamp\":5,\"start_pnum\":6}]}\n"),
              10);
        check(d.overlapMerge().active() && d.overlapMerge().markerCount() == 2 &&
                  d.overlapMerge().cursor() == 0,
              11);

        // Registers address space 3, which is the one the first AddMemoryRanges below names.
        check(rig.feed("{\"msg\":\"AppInfoUpdated\",\"app_info\":{\"as_info\":[{\"_aid_tcs_id.num\":3,"
                       "\"_aid_tcs_id.type\":8,\"is_virtual\":true}]}}\n"),
              12);
        // No address space has aid 9, so only the range for aid 3 is stored, and feed still
        // returns true.
        check(
            rig.feed("{\"msg\":\"AddMemoryRanges\",\"aid\":3,\"mem_ranges\":[{\"addr\":4096,\"size\":16}]}\n"
                     "{\"msg\":\"AddMemoryRanges\",\"aid\":9,\"mem_ranges\":[{\"addr\":1,\"size\":1}]}\n"),
            13);
        const TraceAddressSpaceInfo* as = d.app_info->findAddressSpaceById(3);
        check(as && as->num_mem_ranges == 1 && as->mem_range_info[0].addr == 4096, 14);

        // Missing members: a warning line each, and nothing changes.
        check(rig.feed(
                  "{\"msg\":\"AppInfoUpdated\"}\n{\"msg\":\"ShmDone\",\"shm_key\":\"x\"}\n{\"params\":{}}\n"),
              15);
        check(d.app_info->num_address_spaces == 1, 16);
        return failed;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0) << "failed checks (bits): " << r.exitCode;
    // Only the warnings of the refused messages reach standard output, as
    // PrintToCommandPane lines.
    size_t lines = 0;
    // The search restarts one past each hit, so every matching line is counted once.
    for (size_t at = r.out.find("\"msg\" : \"PrintToCommandPane\", \"error\" : false");
         at != std::string::npos;
         at = r.out.find("\"msg\" : \"PrintToCommandPane\", \"error\" : false", at + 1))
        ++lines;
    EXPECT_EQ(lines, 4u) << r.out;
    // No Decode was fed, so no DecodeResponse may appear.
    EXPECT_EQ(r.out.find("DecodeResponse"), std::string::npos);
}

// A Decode with members that cannot be read is still decoded, with those
// members at their defaults; a warning line on standard error before its
// decode names each of them. A bool given as 1 is read and draws nothing.
TEST(TracePluginDirect, DecodeMembersOfAnotherKindAreNamedAndDecodedAtTheirDefaults)
{
    kvt_test::ChildResult r = kvt_test::runInChild([] {
        Rig rig;
        tracePluginInstallMessageHook();
        // num_packets and last_chunk are strings and start_cookie is an object, so each draws a
        // warning. first_chunk as 1 is read as a bool.
        return rig.feed(
                   "{\"msg\":\"Decode\",\"params\":{\"num_packets\":\"16\",\"first_chunk\":1,"
                   "\"last_chunk\":\"true\",\"start_cookie\":{}}}\n")
                   ? 0
                   : 1;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
    const std::string warning = "warning: Direct mode: Decode member ";
    const std::string warnings =
        warning + "\"num_packets\" is a string, not an integer; decoded with it at its default, 0\n" +
        warning +
        "\"last_chunk\" is a string, not a bool (true or false, or 1 or 0); decoded with it at its default, "
        "false\n" +
        warning +
        "\"start_cookie\" is an object, not a string (JSON text) or null; decoded with it at its default, "
        "null\n";
    // The warnings, on standard error, come first; the decode (of a segment
    // that does not exist here) reports after them and answers.
    EXPECT_EQ(r.err.substr(0, warnings.size()), warnings) << r.err;
    // The decode still answers on standard output after its warnings.
    EXPECT_NE(r.out.find("{ \"msg\" : \"DecodeResponse\""), std::string::npos) << r.out;
}
