/*
 * Tests how TracePluginConfigData reads and writes JSON. fromJSON fills the ten settings and loads
 * the tgt_options items into the TraceConfigItems list that its items pointer names. toJSON writes
 * eleven members in a fixed order, and a second read and write of that output gives back the same
 * text. The second test checks that absent or mistyped members leave their fields unchanged. It
 * also checks that a missing or malformed tgt_options, a non-object root, or no item list makes
 * fromJSON fail.
 */
#include <gtest/gtest.h>

#include <string>

#include "dbserv/trace/trace_plugins/frontends/trace_plugin_init_file.h"
#include "dbserv/trace/traceconfigitems.h"
#include "shared/gen_strbuf.h"
#include "shared/json/js_value.h"
#include "shared/json/json_parse.h"

namespace {

// Parses the text and puts the parser's error message into the failing expectation. It can return
// null, and the caller frees the result with JsValue_Free.
JsValue* parse(const std::string& text)
{
    UTString err;
    JsValue* v = JsParse(text.c_str(), err);
    EXPECT_NE(v, nullptr) << err.c_str();
    return v;
}

// Renders a value tree as text so two trees can be compared as strings. The string is cut by the
// buffer's length, not by a terminator.
std::string print(const JsValue* v)
{
    StringBuffer sb;
    JsValue_Print(&sb, v);
    return std::string(sb.text(), static_cast<size_t>(sb.length()));
}

}  // namespace

TEST(TracePluginConfigData, ReadsTheTenSettingsAndTheOptions)
{
    TraceConfigItems items;
    TracePluginConfigData config;
    // fromJSON loads the tgt_options items into this list, and without a list reading fails, as
    // the end of the next test shows.
    config.items = &items;
    JsValue* v = parse(
        "{\"utdl_string\":\"u\",\"reconstruct_gaps\":true,\"reconstruction_aggressiveness\":257,"
        "\"read_target_opcodes\":true,\"abort_on_opcode_failure\":false,\"in_random_decompression\":true,"
        "\"display_raw_packets\":true,\"max_gap_set\":true,\"max_gap\":12,\"raw_packets_text_dir\":null,"
        "\"tgt_options\":{\"items\":[{\"type\":" +
        std::to_string(TRACE_CONFIG_BOOL) +
        ",\"name\":\"STM Output Enabled\",\"value\":\"On\"}],"
        "\"gui_label\":\"STM\"}}");
    ASSERT_TRUE(config.fromJSON(v));
    JsValue_Free(v);
    EXPECT_STREQ(config.utdlString, "u");
    EXPECT_TRUE(config.reconstructGaps);
    EXPECT_EQ(config.reconstructionAggressiveness, 1) << "the low 8 bits of 257";
    EXPECT_TRUE(config.readTargetOpcodes);
    EXPECT_FALSE(config.abortOnOpcodeFailure);
    EXPECT_TRUE(config.inRandomDecompression);
    EXPECT_TRUE(config.displayRawPackets);
    EXPECT_TRUE(config.maxGapSet);
    EXPECT_EQ(config.maxGap, 12u);
    EXPECT_EQ(config.rawPacketsTextDir, nullptr);
    EXPECT_EQ(items.count(), 1);
    EXPECT_TRUE(items.getBool("STM Output Enabled"));

    JsValue* out = config.toJSON();
    // The ten settings plus tgt_options make eleven members.
    ASSERT_EQ(out->count, 11u);
    const char* order[] = {"utdl_string",
                           "reconstruct_gaps",
                           "reconstruction_aggressiveness",
                           "read_target_opcodes",
                           "abort_on_opcode_failure",
                           "in_random_decompression",
                           "display_raw_packets",
                           "max_gap_set",
                           "max_gap",
                           "raw_packets_text_dir",
                           "tgt_options"};
    // Streaming i names the position of a member that is out of order.
    for (uint32_t i = 0; i < 11; ++i) EXPECT_STREQ(out->value.members[i]->key, order[i]) << i;
    TraceConfigItems items2;
    TracePluginConfigData again;
    again.items = &items2;
    ASSERT_TRUE(again.fromJSON(out));
    JsValue* out2 = again.toJSON();
    // Comparing the printed text checks the values and the member order in one step.
    EXPECT_EQ(print(out2), print(out));
    JsValue_Free(out);
    JsValue_Free(out2);
}

TEST(TracePluginConfigData, AbsentMembersStayAndOptionsAreNeeded)
{
    TraceConfigItems items;
    TracePluginConfigData config;
    config.items = &items;
    // Preset so the test can show that a read without max_gap leaves this field alone.
    config.maxGap = 40;
    // max_gap_set is given as the string "yes", not a bool.
    JsValue* v = parse("{\"max_gap_set\":\"yes\",\"tgt_options\":{\"items\":[],\"gui_label\":\"\"}}");
    ASSERT_TRUE(config.fromJSON(v));
    JsValue_Free(v);
    EXPECT_FALSE(config.maxGapSet) << "a mistyped member is left as it was";
    EXPECT_EQ(config.maxGap, 40u);

    // None of these has a usable tgt_options: an empty object, a number in its place, an array
    // root, and options without gui_label.
    for (const char* text : {"{}", "{\"tgt_options\":7}", "[1]", "{\"tgt_options\":{\"items\":[]}}"}) {
        SCOPED_TRACE(text);
        TraceConfigItems list;
        TracePluginConfigData c;
        c.items = &list;
        JsValue* bad = parse(text);
        EXPECT_FALSE(c.fromJSON(bad));
        JsValue_Free(bad);
    }
    // noList is never given an item list, so even well-formed options have nowhere to go.
    TracePluginConfigData noList;
    JsValue* ok = parse("{\"tgt_options\":{\"items\":[],\"gui_label\":\"\"}}");
    EXPECT_FALSE(noList.fromJSON(ok)) << "no item list to read into";
    JsValue_Free(ok);
}
