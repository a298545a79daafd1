// The TracePlugin protocol definition and its record codecs: the tables and
// the dictionary against the protocol's published names, the visit
// functions against the table formats, byte layouts against bodies written by
// hand, counts against the elements present, and the transcript forms.
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_protocol.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol_body.h"
#include "shared/gen_string.h"
#include "support/message_capture.h"

namespace {

using protocol_body::Body;
using protocol_body::bodyOf;
using protocol_body::Bytes;
using protocol_body::hexOf;
using protocol_body::received;

// Dictionary ids of the protocol's names (byte-sorted positions, worked
// out by hand from the tables' field formats).
enum : uint32_t {
    // The ids are positions in the sorted name list. Adding or renaming any protocol name shifts
    // every id after it, so these values, the plug-in information ids and the size 243 checked
    // below must change together.
    ID_ASP_SockEmuCall_addr = 0,
    ID__aid_tcs_id = 1,
    ID__tid_tcs_id = 2,
    ID_addr = 5,
    ID_arch = 10,
    ID_bigendian = 13,
    ID_bigendian_code = 14,
    ID_bss = 15,
    ID_bytes = 16,
    ID_bytestream_bytes = 17,
    ID_cannot_trigger_immediately = 22,
    ID_config_file_child_tree_name = 28,
    ID_core_num = 30,
    ID_cpuCoprocType = 31,
    ID_cpuMajorType = 32,
    ID_cpuMinorType = 33,
    ID_cpu_type = 34,
    ID_data = 36,
    ID_deadInLifeCycle = 37,
    ID_dotsyscall_addr = 45,
    ID_dotsyscall_inst_size = 46,
    ID_end_cookie = 50,
    ID_end_cookie_not_valid = 51,
    ID_end_offset = 52,
    ID_error = 53,
    ID_error_description = 54,
    ID_events = 59,
    ID_events_num = 60,
    ID_exceptions = 61,
    ID_exceptions_num = 62,
    ID_exec_name = 63,
    ID_external_input_num = 64,
    ID_extra = 65,
    ID_file_offset = 66,
    ID_file_offset_64 = 67,
    ID_flags = 70,
    ID_function_plus_callees_needs_delay = 71,
    ID_gui_label = 73,
    ID_has_address_spaces = 77,
    ID_has_counter = 79,
    ID_has_sequencer = 88,
    ID_have_os_config_name = 94,
    ID_have_secondary_sync = 96,
    ID_header = 97,
    ID_help_key = 98,
    ID_host_exec_name = 102,
    ID_info_string = 105,
    ID_init_data = 106,
    ID_inval_mem_on_write_to_unknown = 108,
    ID_is_TALVERINE_version_10_or_later = 109,
    ID_is_dsnap = 110,
    ID_items = 114,
    ID_lifeCycle = 120,
    ID_message = 127,
    ID_mmd_num = 129,
    ID_name = 130,
    ID_need_secondary_sync = 131,
    ID_num = 137,
    ID_num_markers = 147,
    ID_num_osa_commands = 149,
    ID_num_packets = 150,
    ID_num_registers = 151,
    ID_opcode_miss_addr = 154,
    ID_opcode_miss_aid = 155,
    ID_os = 156,
    ID_os_config_name = 157,
    ID_osa_commands = 158,
    ID_packet_offset = 160,
    ID_plugin_info = 164,
    ID_raw_packet_size = 166,
    ID_registers = 171,
    ID_reloc_info = 173,
    ID_result = 178,
    ID_rodata = 179,
    ID_rom_syscall_addr = 180,
    ID_scheduler_end_addr = 181,
    ID_scheduler_start_addr = 182,
    ID_shm_key = 187,
    ID_size = 189,
    ID_start_cookie = 193,
    ID_start_offset = 195,
    ID_stop_reason = 200,
    ID_supports_access_sizes = 202,
    ID_supports_address_bitmasks = 203,
    ID_supports_data_bitmasks = 204,
    ID_supports_data_values = 205,
    ID_supports_filtering = 207,
    ID_supports_limited_access_sizes = 208,
    ID_supports_pc_range_filtering = 209,
    ID_supports_shmid = 212,
    ID_supports_triggering = 213,
    ID_task_info = 216,
    ID_text = 218,
    ID_tgt_options_out = 220,
    ID_traceserv_can_accept_bytestream = 225,
    ID_traceserv_is_x86_64 = 226,
    ID_traceserv_max_bytestream_version = 227,
    ID_traceserv_min_bytestream_version = 228,
    ID_traceserv_tspe_max = 229,
    ID_trigger_caps = 230,
    ID_use_custom_utdl = 233,
    ID_utdl_string_out = 238,
    ID_version = 240,
};

// The plug-in information record's members in wire order, by id.
const uint32_t kPluginInfoIds[47] = {86,  72,  76,  81,  82,  92,  27,  80,  91,  222, 122, 236,
                                     74,  75,  78,  83,  93,  89,  90,  84,  4,   85,  42,  242,
                                     235, 132, 134, 136, 135, 133, 113, 234, 210, 38,  19,  20,
                                     211, 206, 101, 44,  223, 35,  159, 128, 21,  18,  121};

// Every encoder, decoder and tag map in these tests shares this one dictionary.
const STPFieldDictionary& dict()
{
    return TracePlugin_dictionary();
}

// A tag map for a peer with the same dictionary.
struct IdentityMap {
    // An identity map lets the decoder read the ids in the hand-built bodies as this dictionary's
    // own ids. The map is freed with gen_free_hook when the holder goes out of scope.
    int32_t* map = dict().newIdentityTagMap();
    ~IdentityMap() { gen_free_hook(map); }
};

std::unique_ptr<STPMessage> outgoing()
{
    // Gives each encode a fresh message, so bodyOf sees only the fields written by that test.
    return std::make_unique<STPMessage>(1, 2, 15, 0, 0, 2, 0, 0);
}

// ---- Tables and dictionary --------------------------------------------------------

TEST(TracePluginProtocol, DictionaryHas243NamesInByteOrder)
{
    const STPFieldDictionary& d = dict();
    ASSERT_EQ(d.size(), 243);
    EXPECT_STREQ(d.name(0), "ASP_SockEmuCall_addr");
    EXPECT_STREQ(d.name(1), "_aid_tcs_id");
    EXPECT_STREQ(d.name(2), "_tid_tcs_id");
    EXPECT_STREQ(d.name(3), "abort_on_opcode_failure");
    EXPECT_STREQ(d.name(241), "virt_start");
    EXPECT_STREQ(d.name(242), "write_to_unknown_addr_should_invalidate_all_mem");
    // Each name must compare strictly above the one before it, which proves both the byte order
    // and that there are no duplicates.
    for (int32_t i = 1; i < d.size(); ++i) EXPECT_LT(strcmp(d.name(i - 1), d.name(i)), 0) << i;
    // indexOf returns the position, 240 here, equal to ID_version above; an unknown name gives -1.
    EXPECT_EQ(d.indexOf("version"), 240);
    EXPECT_EQ(d.indexOf("no_such_field"), -1);
}

TEST(TracePluginProtocol, TablesAreSortedWithTheirFlags)
{
    const char* receive[] = {"AddMemoryRanges", "AddTaskInfo",
                             "AppInfoUpdated",  "CheckConfigItemChange",
                             "Configure",       "Decode",
                             "Initialize",      "LoadRawHeader",
                             "ShmDone",         "SymbolLookupResult",
                             "TraceStarted",    "ValidateReconstructorSetup"};
    const uint32_t receiveFlags[] = {2, 2, 1, 1, 1, 2, 1, 1, 2, 2, 2, 2};
    for (int32_t i = 0; i < TP_RECV_COUNT; ++i) {
        SCOPED_TRACE(receive[i]);
        EXPECT_STREQ(TracePlugin_plugin_receiveTable[i].name, receive[i]);
        // A receive row's id is its position in the sorted table.
        EXPECT_EQ(TracePlugin_plugin_receiveTable[i].id, static_cast<uint32_t>(i));
        EXPECT_EQ(TracePlugin_plugin_receiveTable[i].flags, receiveFlags[i]);
    }
    const char* send[] = {"AddTaskInfo", "DecodeResponse", "NotifyUserOfTraceProblem", "PrintToCommandPane",
                          "PrintToCommandPaneOnce"};
    const uint32_t sendFlags[] = {2, 0x12, 2, 2, 2};
    // stpPacketFlags turns a table's flags into the packet header's flags. The 0x12 row becomes
    // 0x22, while rows with 2 keep 2.
    const uint32_t headerFlags[] = {2, 0x22, 2, 2, 2};
    for (int32_t i = 0; i < TP_SEND_COUNT; ++i) {
        SCOPED_TRACE(send[i]);
        EXPECT_STREQ(TracePlugin_plugin_sendTable[i].name, send[i]);
        EXPECT_EQ(TracePlugin_plugin_sendTable[i].flags, sendFlags[i]);
        EXPECT_EQ(stpPacketFlags(TracePlugin_plugin_sendTable[i].flags), headerFlags[i]);
    }
}

TEST(TracePluginProtocol, PublishedSpecStrings)
{
    // Format syntax: each field is written as name:%type% and followed by a space, and a struct's
    // members sit inside braces. TraceStarted carries no fields, so its format is empty.
    EXPECT_STREQ(
        TracePlugin_plugin_sendTable[TP_SEND_AddTaskInfo].format,
        "task_info:{_tid_tcs_id:{} _aid_tcs_id:{} lifeCycle:%u4% deadInLifeCycle:%u4% name:%str% } ");
    EXPECT_STREQ(TracePlugin_plugin_receiveTable[TP_RECV_TraceStarted].format, "");
    EXPECT_STREQ(TracePlugin_plugin_receiveTable[TP_RECV_ShmDone].format, "shm_key:%u4% ");
}

// The visit functions that encode and decode describe exactly the table
// formats, field by field and type by type.
TEST(TracePluginProtocol, DefinitionMatchesEveryTableSpec)
{
    // specFromDefinition rebuilds a format string by walking the visit function for the named
    // message. true picks the receive side and false the send side, so a field added to only one
    // of the code and the table fails here.
    for (const STPMessageDesc& row : TracePlugin_plugin_receiveTable) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(TracePlugin_specFromDefinition(row.name, true), row.format);
    }
    for (const STPMessageDesc& row : TracePlugin_plugin_sendTable) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(TracePlugin_specFromDefinition(row.name, false), row.format);
    }
}

// ---- Golden bodies --------------------------------------------------------------

Body initializeRequest()
{
    // Fields go into the body in wire order; begin and end wrap a nested struct. dotsyscall_addr
    // uses both 32-bit halves, so a dropped or swapped word changes the bytes.
    Body b;
    b.begin(ID_init_data)
        .u4(ID_version, 5)
        .u4(ID_core_num, 1)
        .u4(ID_arch, 48)
        .begin(ID_cpu_type)
        .u4(ID_cpuMajorType, 24)
        .u4(ID_cpuMinorType, 7)
        .u4(ID_cpuCoprocType, 0)
        .end()
        .u1(ID_bigendian, 0)
        .u1(ID_bigendian_code, 1)
        .u1(ID_traceserv_is_x86_64, 1)
        .u1(ID_is_dsnap, 0)
        .u1(ID_supports_shmid, 1)
        .u4(ID_os, 3)
        .str(ID_os_config_name, "cfg")
        .u1(ID_have_os_config_name, 1)
        .u1(ID_has_address_spaces, 0)
        .u8(ID_dotsyscall_addr, 0x100000002ULL)
        .u4(ID_dotsyscall_inst_size, 4)
        .u8(ID_rom_syscall_addr, 0)
        .u8(ID_ASP_SockEmuCall_addr, 0x1234)
        .u1(ID_is_TALVERINE_version_10_or_later, 0)
        .u8(ID_scheduler_start_addr, 0x8000)
        .u8(ID_scheduler_end_addr, 0x9000)
        .u4(ID_traceserv_tspe_max, 66)
        .u1(ID_traceserv_can_accept_bytestream, 1)
        .u1(ID_inval_mem_on_write_to_unknown, 0)
        .u4(ID_traceserv_min_bytestream_version, 1)
        .u4(ID_traceserv_max_bytestream_version, 3)
        .end()
        .str(ID_exec_name, "/t/a.elf");
    return b;
}

TEST(TracePluginProtocol, InitializeRequestGolden)
{
    // Fields not set here, such as bigendian and is_dsnap, must encode as 0 to match the zeros in
    // the hand-built body.
    TracePluginInitialize m;
    m.init_data.version = 5;
    m.init_data.core_num = 1;
    m.init_data.arch = 48;
    m.init_data.cpu_type = {24, 7, 0};
    m.init_data.bigendian_code = true;
    m.init_data.traceserv_is_x86_64 = true;
    m.init_data.supports_shmid = true;
    m.init_data.os = 3;
    m.init_data.os_config_name = gen_strdup("cfg");
    m.init_data.have_os_config_name = true;
    m.init_data.dotsyscall_addr = 0x100000002ULL;
    m.init_data.dotsyscall_inst_size = 4;
    m.init_data.ASP_SockEmuCall_addr = 0x1234;
    m.init_data.scheduler_start_addr = 0x8000;
    m.init_data.scheduler_end_addr = 0x9000;
    m.init_data.traceserv_tspe_max = 66;
    m.init_data.traceserv_can_accept_bytestream = true;
    m.init_data.traceserv_min_bytestream_version = 1;
    m.init_data.traceserv_max_bytestream_version = 3;
    m.exec_name = gen_strdup("/t/a.elf");

    auto msg = outgoing();
    STPFieldEncoder enc(*msg, dict());
    m.request(enc);
    // Comparing hex strings makes a mismatch print as readable bytes.
    EXPECT_EQ(hexOf(bodyOf(*msg)), hexOf(initializeRequest().bytes));

    // And the hand-written body decodes into the same record.
    IdentityMap tags;
    // The same hand-built body is decoded to check the reverse direction.
    auto in = received(initializeRequest().bytes);
    STPFieldDecoder dec(*in, dict(), tags.map);
    TracePluginInitialize got;
    got.request(dec);
    EXPECT_EQ(got.init_data.arch, 48);
    EXPECT_EQ(got.init_data.cpu_type.cpuMinorType, 7u);
    EXPECT_TRUE(got.init_data.bigendian_code);
    EXPECT_STREQ(got.init_data.os_config_name, "cfg");
    EXPECT_EQ(got.init_data.dotsyscall_addr, 0x100000002ULL);
    EXPECT_EQ(got.init_data.ASP_SockEmuCall_addr, 0x1234u);
    EXPECT_EQ(got.init_data.traceserv_max_bytestream_version, 3u);
    EXPECT_STREQ(got.exec_name, "/t/a.elf");
}

// A Configure reply with an empty item list, the constructed trigger
// capabilities, a plug-in information record with has_pcs and disabled,
// one OSA command and two registers.
TEST(TracePluginProtocol, ConfigureReplyGolden)
{
    // Only these fields are set, so every other byte in the expected body comes from the record's
    // construction.
    TracePluginConfigure m;
    m.plugin_info.has_pcs = 1;
    m.plugin_info.disabled = 1;
    m.plugin_info.cycle_period = 10;
    m.info_string = gen_strdup("STM");
    m.raw_packet_size = 1;
    m.result = 1;
    m.num_osa_commands = 1;
    m.osa_commands = static_cast<char**>(gen_alloc_hook(1, sizeof(char*)));
    m.osa_commands[0] = gen_strdup("ps");
    m.num_registers = 2;
    m.registers = static_cast<uint32_t*>(gen_alloc_hook(2, sizeof(uint32_t)));
    m.registers[0] = 13;
    m.registers[1] = 15;

    Body b;
    // tgt_options_out: num 0, the literal count 0, no elements, three strings.
    b.begin(ID_tgt_options_out)
        .u4(ID_num, 0)
        .u4(22, 0)
        .str(ID_gui_label, nullptr)
        .str(ID_config_file_child_tree_name, nullptr)
        .str(ID_help_key, nullptr)
        .end();
    // A reply string that was never set goes out as a null string.
    b.str(ID_utdl_string_out, nullptr);
    // The three supports_ flags are 1 although m does not set them. The event and exception lists
    // are empty, and each is followed by its own id 22 count of 0.
    b.begin(ID_trigger_caps)
        .u4(ID_events_num, 0)
        .u4(22, 0)
        .u4(ID_exceptions_num, 0)
        .u4(22, 0)
        .u1(ID_supports_triggering, 1)
        .u1(ID_supports_filtering, 1)
        .u1(ID_supports_pc_range_filtering, 1)
        .u1(ID_cannot_trigger_immediately, 0)
        .u1(ID_has_counter, 0)
        .u1(ID_has_sequencer, 0)
        .u1(ID_supports_address_bitmasks, 0)
        .u1(ID_supports_data_values, 0)
        .u1(ID_supports_access_sizes, 0)
        .u1(ID_supports_limited_access_sizes, 0)
        .u1(ID_supports_data_bitmasks, 0)
        .u4(ID_external_input_num, 0)
        .u4(ID_mmd_num, 0)
        .u1(ID_function_plus_callees_needs_delay, 0)
        .u1(ID_use_custom_utdl, 0)
        .end();
    b.begin(ID_plugin_info);
    // The first 41 plug-in information members are single bytes. Only two of them are 1, matching
    // the two flags set on m.
    for (int i = 0; i < 41; ++i) b.u1(kPluginInfoIds[i], i == 0 || i == 22 ? 1 : 0);  // #1 and #23
    // Four-byte members follow; the 10 is the cycle_period set on m.
    b.u4(kPluginInfoIds[41], 10).u4(kPluginInfoIds[42], 0).u4(kPluginInfoIds[43], 0);
    b.u1(kPluginInfoIds[44], 0).u4(kPluginInfoIds[45], 0).u4(kPluginInfoIds[46], 0);
    b.end();
    // The OSA command list writes num_osa_commands, then the id 22 count, then its one string
    // under id 23. The registers go out as one u4 array.
    b.str(ID_info_string, "STM")
        .u4(ID_raw_packet_size, 1)
        .u4(ID_result, 1)
        .u4(ID_num_osa_commands, 1)
        .u4(22, 1)
        .str(23, "ps")
        .u4(ID_num_registers, 2)
        .u4Array(ID_registers, {13, 15});

    auto msg = outgoing();
    STPFieldEncoder enc(*msg, dict());
    m.reply(enc);
    EXPECT_EQ(hexOf(bodyOf(*msg)), hexOf(b.bytes));
}

TEST(TracePluginProtocol, DecodeResponseGolden)
{
    DecodeResponse f;
    // Set fields and expected body are compared by hex.
    f.shm_key = 0x51;
    f.num_packets = 7;
    f.start_offset = 1;
    f.start_cookie_str = const_cast<char*>("{}");
    f.end_offset = 9;
    f.end_cookie_str = nullptr;
    f.end_cookie_not_valid = true;
    f.stop_reason = 3;
    f.opcode_miss_addr = 0x100000000ULL;
    f.opcode_miss_aid = 2;
    f.error_description = const_cast<char*>("bad");
    f.need_secondary_sync = true;
    f.num_markers = 4;
    f.packet_offset = 5;
    f.bytestream_bytes = 6;

    Body b;
    // have_secondary_sync is never set on f and goes out as 0. opcode_miss_aid travels as a u8
    // even though its value is 2.
    b.u4(ID_shm_key, 0x51)
        .u4(ID_num_packets, 7)
        .u4(ID_start_offset, 1)
        .str(ID_start_cookie, "{}")
        .u4(ID_end_offset, 9)
        .str(ID_end_cookie, nullptr)
        .u1(ID_end_cookie_not_valid, 1)
        .u4(ID_stop_reason, 3)
        .u8(ID_opcode_miss_addr, 0x100000000ULL)
        .u8(ID_opcode_miss_aid, 2)
        .str(ID_error_description, "bad")
        .u1(ID_have_secondary_sync, 0)
        .u1(ID_need_secondary_sync, 1)
        .u4(ID_num_markers, 4)
        .u4(ID_packet_offset, 5)
        .u4(ID_bytestream_bytes, 6);

    auto msg = outgoing();
    STPFieldEncoder enc(*msg, dict());
    tpDecodeResponseFields(enc, f);
    EXPECT_EQ(hexOf(bodyOf(*msg)), hexOf(b.bytes));

    // The null cookie comes back null, the strings as copies.
    IdentityMap tags;
    auto in = received(b.bytes);
    STPFieldDecoder dec(*in, dict(), tags.map);
    DecodeResponse got;
    tpDecodeResponseFields(dec, got);
    EXPECT_STREQ(got.start_cookie_str, "{}");
    EXPECT_EQ(got.end_cookie_str, nullptr);
    EXPECT_STREQ(got.error_description, "bad");
    EXPECT_EQ(got.opcode_miss_addr, 0x100000000ULL);
    EXPECT_TRUE(got.end_cookie_not_valid);
    // The decoded strings are copies, so the test frees them itself with gen_free_hook.
    gen_free_hook(got.start_cookie_str);
    gen_free_hook(got.error_description);
}

// The task id's struct comes first; an entity id is four plain words.
TEST(TracePluginProtocol, TaskRecordPutsTheTaskIdFirst)
{
    TraceTaskInfo task;
    // A thread id encodes as the words 5, 0, 9, 0 and an address-space id as 1, 0, 8, 0; the third
    // word carries the entity type.
    task._tid_tcs_id = TCS_ID(5u, TCS_ENTITY_THREAD);
    task._aid_tcs_id = TCS_ID(1u, TCS_ENTITY_ADDRESS_SPACE);
    task.lifeCycle = 2;
    task.name = gen_strdup("t");

    Body b;
    b.begin(ID_task_info)
        .begin(ID__tid_tcs_id)
        .word(5)
        .word(0)
        .word(9)
        .word(0)
        .end()
        .begin(ID__aid_tcs_id)
        .word(1)
        .word(0)
        .word(8)
        .word(0)
        .end()
        .u4(ID_lifeCycle, 2)
        .u4(ID_deadInLifeCycle, 0)
        .str(ID_name, "t")
        .end();
    auto msg = outgoing();
    STPFieldEncoder enc(*msg, dict());
    // tpRecord writes the whole task as one struct named task_info, the task id first.
    tpRecord(enc, "task_info", task);
    EXPECT_EQ(hexOf(bodyOf(*msg)), hexOf(b.bytes));
}

// Opaque members are read inside their struct only: a short entity id reads
// zeros for its missing words, never the field behind it; a type of 11 or
// more becomes INVALID with the entity layer's warning.
TEST(TracePluginProtocol, OpaqueStructsReadOnlyTheirOwnWords)
{
    IdentityMap tags;
    struct Case {
        const char* name;
        Bytes body;
        TCS_ID tid;
        uint32_t lifeCycle;
    };
    Body shortId;
    // The id struct holds one word, and lifeCycle after it must still decode as 7 instead of being
    // taken as the missing id words. The test expects the id to come back as 5 with type INVALID.
    shortId.begin(ID_task_info).begin(ID__tid_tcs_id).word(5).end().u4(ID_lifeCycle, 7).end();
    Body badType;
    // Type word 11 gives INVALID together with the entity layer's warning. No lifeCycle is sent,
    // so it reads 0.
    badType.begin(ID_task_info).begin(ID__tid_tcs_id).word(5).word(0).word(11).word(0).end().end();
    Body absent;
    // With no id struct at all the task id stays a default TCS_ID.
    absent.begin(ID_task_info).u4(ID_lifeCycle, 3).end();
    const Case cases[] = {
        {"short", shortId.bytes, TCS_ID(5u, TCS_ENTITY_INVALID), 7},
        {"type 11", badType.bytes, TCS_ID(5u, TCS_ENTITY_INVALID), 0},
        {"absent", absent.bytes, TCS_ID(), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvt_test::MessageCapture capture;
        auto in = received(c.body);
        STPFieldDecoder dec(*in, dict(), tags.map);
        TraceTaskInfo task;
        tpRecord(dec, "task_info", task);
        EXPECT_EQ(task._tid_tcs_id.getId(), c.tid.getId());
        EXPECT_EQ(task._tid_tcs_id.getType(), c.tid.getType());
        EXPECT_EQ(task.lifeCycle, c.lifeCycle);
        const std::vector<std::string> texts = capture.texts();
        // Only the first captured message is checked, and only the type 11 case may warn.
        const bool warned =
            !texts.empty() && texts[0].find("Invalid TCS_ENTITY type 11") != std::string::npos;
        EXPECT_EQ(warned, strcmp(c.name, "type 11") == 0);
    }
}

// A relocation address goes out low word first and prints high word first.
TEST(TracePluginProtocol, RelocAddressWordsAndPrintForm)
{
    TraceAddressSpaceInfo as;
    // gadr{2, 1} goes out as word 2 then word 1 and prints as 0000000100000002, so the second
    // member is the high word.
    as.reloc_info.text = gadr{2, 1};
    auto msg = outgoing();
    STPFieldEncoder enc(*msg, dict());
    tpAddress(enc, "text", as.reloc_info.text);
    Body b;
    b.begin(ID_text).word(2).word(1).end();
    EXPECT_EQ(hexOf(bodyOf(*msg)), hexOf(b.bytes));

    STPLog log;
    STPFieldPrinter print(log);
    tpAddress(print, "text", as.reloc_info.text);
    EXPECT_STREQ(log.text(), "text:0000000100000002");
}

// ---- Counts against the elements present ------------------------------------------

// Every count that travels beside its array is lowered to the elements that
// were decoded, so nothing reads past an array; a count above the elements
// of a hostile body never allocates more than the body can hold.
TEST(TracePluginProtocol, CountsAreLoweredToTheElementsDecoded)
{
    IdentityMap tags;
    // An item list claiming 5 items with 2 present (field 22 says 2).
    {
        Body b;
        // num says 5 and the id 22 count says 2; two elements are present, so the count becomes 2.
        // gui_label, written after the elements, is still read as "g".
        b.begin(ID_tgt_options_out).u4(ID_num, 5).u4(22, 2);
        b.begin(23).str(ID_name, "a").end().begin(23).str(ID_name, "b").end();
        b.str(ID_gui_label, "g").end();
        auto in = received(b.bytes);
        STPFieldDecoder dec(*in, dict(), tags.map);
        TraceConfigItems items;
        tpRecord(dec, "tgt_options_out", items);
        EXPECT_EQ(items.count(), 2);
        EXPECT_STREQ(items.item(1)->name, "b");
        EXPECT_STREQ(items.guiLabel(), "g");
    }
    // An item list whose num is lower than its elements keeps num items.
    {
        Body b;
        // num 1 is lower than the two elements present, so only the first element, "a", is kept.
        b.begin(ID_tgt_options_out).u4(ID_num, 1).u4(22, 2);
        b.begin(23).str(ID_name, "a").end().begin(23).str(ID_name, "b").end().end();
        auto in = received(b.bytes);
        STPFieldDecoder dec(*in, dict(), tags.map);
        TraceConfigItems items;
        tpRecord(dec, "tgt_options_out", items);
        EXPECT_EQ(items.count(), 1);
        EXPECT_STREQ(items.item(0)->name, "a");
    }
    // AddMemoryRanges: num 4, one range present; field 22 claims 0xFFFFFFFF.
    {
        Body b;
        // The huge id 22 count must not size an allocation. One range is present, so num drops
        // from 4 to 1.
        b.u8(7, 1).u4(ID_num, 4).u4(22, 0xFFFFFFFFu);
        b.begin(23).u8(ID_addr, 0x100).u8(ID_size, 0x10).str(ID_host_exec_name, "x").end();
        auto in = received(b.bytes);
        STPFieldDecoder dec(*in, dict(), tags.map);
        TracePluginAddMemoryRanges m;
        m.fields(dec);
        EXPECT_EQ(m.num, 1u) << "only the element present counts";
        EXPECT_EQ(m.mem_ranges[0].addr, 0x100u);
        EXPECT_STREQ(m.mem_ranges[0].host_exec_name, "x");
    }
    // SymbolLookupResult: the pair count against both arrays.
    {
        Body b;
        // The last argument is the array's own stated count. There are 3 starts and 1 end, so the
        // pair count of 3 is lowered to 1.
        b.u4(138, 3).u8Array(192, {1, 2, 3}, 3).u8Array(49, {4}, 1);
        auto in = received(b.bytes);
        STPFieldDecoder dec(*in, dict(), tags.map);
        TracePluginSymbolLookupResult m;
        m.fields(dec);
        EXPECT_EQ(m.num_address_pairs, 1u);
        EXPECT_EQ(m.start_addresses[0], 1u);
        EXPECT_EQ(m.end_addresses[0], 4u);
    }
    // LoadRawHeader: bytes against the header array, whose own count says
    // more than it holds.
    {
        Body b;
        // The header array claims 0x7FFFFFFF bytes but holds 3, so bytes falls from 100 to 3. The
        // id 91 byte after the array still decodes into has_timestamps.
        b.u4(ID_bytes, 100).u1Array(ID_header, {1, 2, 3}, 0x7FFFFFFF).u1(91, 1);
        auto in = received(b.bytes);
        STPFieldDecoder dec(*in, dict(), tags.map);
        TracePluginLoadRawHeader m;
        m.request(dec);
        EXPECT_EQ(m.bytes, 3u);
        EXPECT_EQ(m.header[2], 3);
        EXPECT_TRUE(m.has_timestamps);
    }
    // ValidateReconstructorSetup: no arrays at all.
    {
        Body b;
        // Counts arrive but no arrays do, so num_device_ranges ends at 0 and its array pointer
        // stays null.
        b.u4(184, 9).u4(142, 2);
        auto in = received(b.bytes);
        STPFieldDecoder dec(*in, dict(), tags.map);
        TracePluginValidateReconstructorSetup m;
        m.fields(dec);
        EXPECT_EQ(m.num_device_ranges, 0u);
        EXPECT_EQ(m.device_range_start_addrs, nullptr);
    }
}

// The application record: the instrumentation word is held as a boolean
// and sent back as 1; a pv_map item keeps its is_reverse byte; the lists
// round-trip through a peer with the same dictionary.
TEST(TracePluginProtocol, AppInfoRoundTrip)
{
    IdentityMap tags;
    Body b;
    // The id 224 word is 7, and it must read as true. The one pv_map item carries an is_reverse
    // byte of 2, which must survive as 2 rather than be squeezed to a boolean.
    b.begin(9).u4(146, 1).u4(22, 1).begin(23).u1(111, 2).u8(241, 0x4000).end().u4(224, 7).end();
    auto in = received(b.bytes);
    STPFieldDecoder dec(*in, dict(), tags.map);
    TracePluginAppInfoUpdated m;
    m.request(dec);
    EXPECT_TRUE(m.app_info.trace_taskcontext_instrumentation);
    ASSERT_EQ(m.app_info.num_map_items, 1);
    EXPECT_EQ(m.app_info.pv_map[0].is_reverse, 2);
    EXPECT_EQ(m.app_info.pv_map[0].virt_start, 0x4000u);

    // Add a task and an address space with a range, then re-encode.
    TraceTaskInfo task;
    task.set(TCS_ID(3u, TCS_ENTITY_ADDRESS_SPACE), TCS_ID(4u, TCS_ENTITY_THREAD), 1, "main", 0);
    m.app_info.appendTask(task);
    m.app_info.num_address_spaces = 1;
    // as_info is allocated with new[]. addMemRanges stores the range, and its capacity is checked
    // after the round trip.
    m.app_info.as_info = new TraceAddressSpaceInfo[1];
    m.app_info.as_info[0].name = gen_strdup("as");
    TraceMemRange range;
    range.addr = 0x10;
    range.size = 0x20;
    ASSERT_TRUE(m.app_info.as_info[0].addMemRanges(&range, 1));

    auto out = outgoing();
    STPFieldEncoder enc(*out, dict());
    m.request(enc);
    // The re-encoded body is decoded again through the same identity map.
    auto back = received(bodyOf(*out));
    STPFieldDecoder dec2(*back, dict(), tags.map);
    TracePluginAppInfoUpdated again;
    again.request(dec2);
    EXPECT_TRUE(again.app_info.trace_taskcontext_instrumentation);
    EXPECT_EQ(again.app_info.pv_map[0].is_reverse, 2);
    ASSERT_EQ(again.app_info.num_tasks, 1);
    EXPECT_STREQ(again.app_info.task_info[0].name, "main");
    EXPECT_EQ(again.app_info.task_info[0]._tid_tcs_id, TCS_ID(4u, TCS_ENTITY_THREAD));
    ASSERT_EQ(again.app_info.num_address_spaces, 1);
    ASSERT_EQ(again.app_info.as_info[0].num_mem_ranges, 1);
    EXPECT_EQ(again.app_info.as_info[0].mem_range_info[0].size, 0x20u);
    EXPECT_GE(again.app_info.as_info[0].mem_range_capacity, 1);

    // The instrumentation word goes out as 1.
    Bytes sent = bodyOf(*out);
    Body one;
    one.u4(224, 1);
    const std::string needle = hexOf(one.bytes);
    // The 7 that came in must go out as 1, so the hex of a u4 1 under id 224 has to appear in the
    // sent body.
    EXPECT_NE(hexOf(sent).find(needle), std::string::npos);
}

// A small number that travels as %u1% keeps its byte; the flags read as
// booleans.
TEST(TracePluginProtocol, ConfigureRequestBytes)
{
    IdentityMap tags;
    Body b;
    // The id 169 byte of 3 keeps its value as reconstruction_aggressiveness. The bytes 1 and 2
    // under ids 168 and 186 both read as true.
    b.u1(168, 1).u1(169, 3).u1(186, 2).u4(123, 77);
    auto in = received(b.bytes);
    STPFieldDecoder dec(*in, dict(), tags.map);
    TracePluginConfigure m;
    m.request(dec);
    EXPECT_TRUE(m.reconstruct_gaps);
    EXPECT_EQ(m.reconstruction_aggressiveness, 3);
    EXPECT_TRUE(m.set_max_gap);
    EXPECT_EQ(m.max_gap, 77u);
    // The body carries no item list, so the incoming list stays empty.
    EXPECT_EQ(m.tgt_options_in.count(), 0);
}

// ---- Transcript forms ----------------------------------------------------------

TEST(TracePluginProtocol, TranscriptForms)
{
    {
        STPLog log;
        STPFieldPrinter p(log);
        uint32_t zero = 0;
        char* none = nullptr;
        bool yes = true;
        p.u4("shm_key", zero);
        p.str("start_cookie", none);
        p.u1("error", yes);
        // At top level, fields are separated by ", ". A u4 prints in hex, a null string prints as
        // "", and a true byte prints as 0x1.
        EXPECT_STREQ(log.text(), "shm_key:0x0, start_cookie:\"\", error:0x1");
    }
    {
        STPLog log;
        STPFieldPrinter p(log);
        uint32_t n = 2;
        uint32_t values[] = {5, 6};
        uint32_t* data = values;
        p.record("rn_list", [&] {
            p.u4("count", n);
            p.numArray("data", "count", "%u4%", n, data);
        });
        // Inside a record, fields are separated by a space. Each array element is followed by ",
        // ", including the last.
        EXPECT_STREQ(log.text(), "rn_list:{count:0x2 data:0x5, 0x6, }");
    }
    {
        STPLog log;
        STPFieldPrinter p(log);
        uint32_t n = 0;
        char** data = nullptr;
        p.record("list", [&] {
            p.u4("count", n);
            p.strArray("data", "count", n, data);
        });
        // An empty string array prints nothing after "data:".
        EXPECT_STREQ(log.text(), "list:{count:0x0 data:}");
    }
    {
        STPLog log;
        STPFieldPrinter p(log);
        TraceTaskInfo task;
        task._tid_tcs_id = TCS_ID(5u, TCS_ENTITY_THREAD);
        task.name = gen_strdup("t");
        tpRecord(p, "task_info", task);
        // A TCS id prints as eight hex digits followed by its type name. A fresh task's
        // _aid_tcs_id prints as id 0 with type Address Space.
        EXPECT_STREQ(log.text(),
                     "task_info:{_tid_tcs_id:(0x00000005, Thread) _aid_tcs_id:(0x00000000, Address Space) "
                     "lifeCycle:0x0 deadInLifeCycle:0x0 name:\"t\"}");
    }
}

}  // namespace
