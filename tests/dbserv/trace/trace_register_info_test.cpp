// Register descriptions in JSON form.
#include "dbserv/trace/trace_register_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/gen_strbuf.h"
#include "shared/gen_string.h"
#include "shared/json/js_value.h"
#include "shared/json/json_parse.h"
#include "support/message_capture.h"

using kvt_test::MessageCapture;

namespace {

// Parses JSON text and marks the test failed, showing the text, when the parser returns null. The
// caller owns the result and frees it with JsValue_Free.
JsValue* parse(const char* text)
{
    UTString error;
    JsValue* v = JsParse(text, error);
    EXPECT_NE(v, nullptr) << text;
    return v;
}

// Prints through a StringBuffer so the tests can compare the exact text, spacing and key order of
// the written JSON.
std::string print(const JsValue* v)
{
    StringBuffer sb;
    JsValue_Print(&sb, v);
    return sb.text();
}

// Flattens one record into a single line, in the order name, num, fake, parent_num, bits,
// bit_offset, external_num, low_num, high_num, so one EXPECT compares every field. A null name
// shows as <null>.
std::string fields(const TraceRegisterInfo& r)
{
    return std::string(r.name ? r.name : "<null>") + " " + std::to_string(r.num) + " " +
           std::to_string(r.fake) + " " + std::to_string(r.parent_num) + " " + std::to_string(r.bits) + " " +
           std::to_string(r.bit_offset) + " " + std::to_string(r.external_num) + " " +
           std::to_string(r.low_num) + " " + std::to_string(r.high_num);
}

}  // namespace

TEST(TraceRegisterInfo, ArrayReadingWithDefaultsAndWarnings)
{
    JsValue* v = parse(R"([
        {"Name":"R0","Num":0},
        {"Name":"R1","Num":1,"Fake":false,"Parent Num":0,"Bit Offset":8,"External Num":99,"Bits":16},
        {"Name":"R2"},
        {"Num":3},
        {"Name":"D0","Num":4,"Low Num":5,"High Num":6,"Bits":64},
        {"Name":"S1","Num":7,"Fake":true,"Parent Num":4,"Bit Offset":32,"Bits":32}
    ])");
    int32_t count = -1;
    // Created before the read so that it gathers the reader's warnings: one per faulty entry, in
    // array order, with R2 first.
    MessageCapture cap;
    TraceRegisterInfo* infos = TraceRegisterInfo_ArrayFromJSON(v, &count);
    // Freed before any check, so the records' names must stay readable without the JSON value.
    JsValue_Free(v);
    ASSERT_NE(infos, nullptr);
    ASSERT_EQ(count, 6);
    // A missing Num stays 0 and Bits defaults to 32. For a register with Fake false, the Parent
    // Num, Bit Offset and External Num keys are dropped, so R1 reads parent -1, offset 0 and
    // external_num 1 (its own num, not 99). S1 is fake, so it keeps parent 4 and offset 32 and
    // takes its num 7 as external_num. The entry without a Name keeps every default, even num 0.
    const std::vector<std::string> want = {
        "R0 0 0 -1 32 0 0 -1 -1",     "R1 1 0 -1 16 0 1 -1 -1", "R2 0 0 -1 32 0 0 -1 -1",
        "<null> 0 0 -1 32 0 0 -1 -1", "D0 4 0 -1 64 0 4 5 6",   "S1 7 1 4 32 32 7 -1 -1",
    };
    for (int32_t i = 0; i < count; ++i) EXPECT_EQ(fields(infos[i]), want[i]) << i;
    EXPECT_EQ(cap.texts(), (std::vector<std::string>{"TraceRegisterInfo: missing num",
                                                     "TraceRegisterInfo: missing name"}));
    // The array is released with delete[], so the reader is expected to allocate it with new[].
    delete[] infos;

    // Null input yields null and sets count to 0. A JSON object instead of an array also yields
    // null.
    EXPECT_EQ(TraceRegisterInfo_ArrayFromJSON(nullptr, &count), nullptr);
    EXPECT_EQ(count, 0);
    JsValue* obj = parse("{}");
    EXPECT_EQ(TraceRegisterInfo_ArrayFromJSON(obj, &count), nullptr);
    JsValue_Free(obj);
}

TEST(TraceRegisterInfo, WritingAndReadingBack)
{
    TraceRegisterInfo part;
    part.name = gen_strdup("S3");
    part.num = 12;
    part.fake = 1;
    part.parent_num = 4;
    part.bits = 8;
    part.bit_offset = 24;
    part.external_num = 0x1000;
    part.low_num = 2;
    part.high_num = 3;
    TraceRegisterInfo whole;
    whole.name = gen_strdup("PC");
    whole.num = 15;
    whole.external_num = 77;  // not written for a register of its own
    whole.low_num = -1;

    const TraceRegisterInfo both[] = {part, whole};
    // Keys are written in the order Name, Num, Bits, Low Num, High Num. Fake, Parent Num, Bit
    // Offset and External Num follow only for a fake register, so PC (fake 0 by default) gets none
    // of them. Its unset Bits and High Num print as their defaults, 32 and -1.
    JsValue* a = TraceRegisterInfo_ArrayToJSON(both, 2);
    EXPECT_EQ(print(a),
              "[ { \"Name\" : \"S3\", \"Num\" : 12, \"Bits\" : 8, \"Low Num\" : 2, \"High Num\" : 3, "
              "\"Fake\" : true, "
              "\"Parent Num\" : 4, \"Bit Offset\" : 24, \"External Num\" : 4096 }, "
              "{ \"Name\" : \"PC\", \"Num\" : 15, \"Bits\" : 32, \"Low Num\" : -1, \"High Num\" : -1 } ]");
    int32_t count = 0;
    TraceRegisterInfo* back = TraceRegisterInfo_ArrayFromJSON(a, &count);
    JsValue_Free(a);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(fields(back[0]), fields(part));
    // PC's external_num reads back as its num 15, not the 77 it held, because that key was never
    // written.
    EXPECT_EQ(fields(back[1]), "PC 15 0 -1 32 0 15 -1 -1");

    TraceRegisterInfo copy;
    // A plain assignment, and then a self-assignment through a reference, must each leave every
    // field equal to the original's.
    copy = back[0];
    TraceRegisterInfo& same = copy;  // through a reference: the compiler warns of a plain copy = copy
    copy = same;
    EXPECT_EQ(fields(copy), fields(part));
    delete[] back;
}
